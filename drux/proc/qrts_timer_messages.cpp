// The messages timers send: a BIF timer's time-out hands its own heap
// fragment to the receiver; answers to cancel and read are copied. Both come
// from the sender clock_service. A receiver that is exiting gets nothing
// (the enqueue drops the message and frees its data).
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_timer_owner.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_copy.h"

void qrts_timer_send_message(process* p, Term msg, HeapFragment* bp)
{
    qmb_mesg* m = qrts_alloc_message_ref();
    if (bp)
        m->data = (UWord)bp;
    qrts_queue_message(p, 0, m, msg, am_clock_service);
}

void qrts_timer_send_copy(process* p, Uint32 p_locks, Term msg)
{
    Uint32 locks = p_locks;
    Uint sz = is_immed(msg) ? 0 : size_object(msg);
    Term* hp;
    OffHeap* ohp;
    qmb_mesg* m = qrts_alloc_message_for(p, &locks, sz, &hp, &ohp);
    if (sz)
        msg = copy_struct(msg, sz, &hp, ohp);
    qrts_queue_message(p, locks, m, msg, am_clock_service);
    if (Uint32 taken = locks & ~p_locks)
        qrts_proc_unlock(p, taken);
}
