// Running the system tasks that a process moved to a dirty scheduler: long
// collections, literal copies and hibernation.
#include "drux/gc/qrts_gc.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_sys_task_deps.h"
#include "drux/proc/qrts_sys_task_internal.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "sys/posix/qrts_exit.h"

// Hibernates the process unless messages or signals reached it meanwhile.
static void dirty_hibernate(process* c_p)
{
    // Moves what is in transit into the private queues first, since the test below looks only at
    // those.
    qrts_proc_sig_fetch(c_p);
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    if (q->msgq_first || q->middle_first) {
        c_p->flags &= ~(Uint32)F_DIRTY_HIBERNATE;
        return;
    }
    qrts_garbage_collect_hibernate(c_p);
}

// Works in a fixed order: the literal check may ask for the copy, then come the copy, hibernation
// and collection, and last the answers. Requesters thus hear of work already done, and
// DIRTY_ACTIVE_SYS is cleared once the list is empty.
void qrts_execute_dirty_system_task(process* c_p)
{
    Term cla_res = THE_NON_VALUE;
    if (c_p->flags & F_DIRTY_CHECK_LITERALS) {
        c_p->flags &= ~(Uint32)F_DIRTY_CHECK_LITERALS;
        // With no area left, or no reference into it, the copy is skipped and the answer is ok,
        // unless another task had already asked for an unconditional copy.
        QrtsLiteralArea* la = qrts_copy_literals_area();
        int reds = 0;
        if (la && qrts_check_copy_literals_gc_need(c_p, &reds, (char*)la->start,
                                                   (Uint)((char*)la->end - (char*)la->start)))
            c_p->flags |= F_DIRTY_COPY_LITERALS;
        else if (!(c_p->flags & F_DIRTY_COPY_LITERALS))
            cla_res = am_ok;
    }
    if (c_p->flags & F_DIRTY_COPY_LITERALS) {
        int reds = 0;
        cla_res = qrts_copy_literals_gc(c_p, &reds, c_p->reds_left);
    }
    if (c_p->flags & F_DIRTY_HIBERNATE)
        dirty_hibernate(c_p);
    if (c_p->flags & (F_DIRTY_MAJOR | F_DIRTY_MINOR)) {
        // Turns the request into the flag that makes the collector do a full sweep; a minor
        // request leaves it as it is.
        if (c_p->flags & F_DIRTY_MAJOR)
            c_p->flags |= F_FULLSWEEP_NEEDED;
        qrts_garbage_collect_switched_out(c_p, c_p->reds_left);
    }

    while (QrtsProcSysTask* st = c_p->dirty_task_list) {
        // Unlinked before the answer, because qrts_sys_task_reply frees the record.
        c_p->dirty_task_list = st->next;
        st->next = nullptr;
        Term res;
        switch (st->type) {
        case QRTS_SYS_TASK_GC_MAJOR:
        case QRTS_SYS_TASK_GC_MINOR:
            res = am_true;
            break;
        case QRTS_SYS_TASK_COPY_LITERALS:
            res = cla_res;
            break;
        default:
            QRTS_INTERNAL_ERROR("Not supported dirty system task");
        }
        qrts_sys_task_reply(c_p, st, res, false);
    }
    // Acquire and release: as every change of the state word.
    qthr_atomic32_read_band_mb(&c_p->state, ~(Sint32)QRTS_PSFLG_DIRTY_ACTIVE_SYS);
}
