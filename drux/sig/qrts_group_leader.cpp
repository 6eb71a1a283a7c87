// Setting a process's group leader.
#include "drux/proc/qrts_proc_state.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_requests.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"

int qrts_set_group_leader(process* c_p, Term group_leader)
{
    Uint32 state = qrts_proc_read_state(c_p);
    if (state & QRTS_PSFLG_EXITING)
        return 0;
    if (is_immed(group_leader)) {
        c_p->group_leader = group_leader;
        return 1;
    }
    // A pid of another node is copied: onto the heap, unless a dirty
    // scheduler runs the process (its heap is in use there), which gets a
    // heap fragment of its own.
    Uint sz = size_object(group_leader);
    if (state & QRTS_PSFLG_DIRTY_RUNNING) {
        HeapFragment* hf = new_message_buffer(sz);
        Term* hp = hf->mem;
        c_p->group_leader = copy_struct(group_leader, sz, &hp, &hf->off_heap);
        qrts_link_mbuf_to_proc(c_p, hf);
    } else {
        Term* hp = qrts_halloc(c_p, sz, 0);
        c_p->group_leader = copy_struct(group_leader, sz, &hp, &c_p->off_heap);
    }
    return 1;
}
