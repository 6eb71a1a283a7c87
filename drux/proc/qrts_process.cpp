// Setting a process record up and tearing it down outside the normal life
// cycle, and the process table's set-up of a new process.
#include "drux/proc/qrts_process.h"

#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_offheap.h"

process qrts_invalid_process;

static void init_empty_queues(process* p)
{
    QrtsSigPrivQueues* pq = &p->priv_queues;
    pq->msgq_last = &pq->msgq_first;
    pq->save = &pq->msgq_first;
    pq->middle_last = &pq->middle_first;
    p->in_queue.last = &p->in_queue.first;
}

void qrts_init_empty_process(process* p)
{
    // Every pointer null and every counter and atomic 0 (no barrier: the
    // record is not shared yet).
    memset((void*)p, 0, sizeof(*p));
    p->id = QRTS_INVALID_PID;
    p->group_leader = QRTS_INVALID_PID;
    p->fvalue = NIL;
    p->ftrace = NIL;
    p->seq_token = NIL;
    p->parent = am_undefined;
    p->bin_vheap_block = BIN_VH_MIN_SIZE;
    p->bin_old_vheap_block = BIN_VH_MIN_SIZE;
    p->live_frag_end = QRTS_INVALID_HFRAG_PTR;
    init_empty_queues(p);
    qthr_atomic32_init(&p->state, QRTS_PRIORITY_NORMAL);
    qrts_proc_lock_init(p);
    qrts_proc_unlock(p, QRTS_PROC_LOCKS_ALL);
    qthr_atomic_init(&p->run_queue, (Sint)qrts_aligned_run_queues);
}

void qrts_cleanup_empty_process(process* p)
{
    qrts_cleanup_offheap(&p->off_heap);
    qrts_cleanup_offheap_list(p->writable_bins);
    p->writable_bins = nullptr;
    free_message_buffer(p->heap_frags);
    p->heap_frags = nullptr;
    qrts_proc_lock_fin(p);
}

void qrts_free_proc(process* p)
{
    qrts_proc_lock_fin(p);
    if (p->flags & F_DELAYED_RELEASE)
        qrts_proc_final_cleanup(p);
    qrts_free(QRTS_ALC_T_PROC, p);
}

void qrts_proc_ptab_init_element(void* arg, Uint64 data)
{
    QrtsProcTabInit* init = (QrtsProcTabInit*)arg;
    process* p = init->proc;
    p->id = make_internal_pid_data(qrts_ptab_data2number(&qrts_proc, data));
    // No barriers: the table publishes the process with a release store.
    qthr_atomic32_init(&p->ext_state, 0);
    p->dirty_task_list = nullptr;
    qthr_atomic_init(&p->in_queue_buffers, 0);
    qthr_atomic_init(&p->run_queue, (Sint)init->run_queue | (init->bound ? 1 : 0));
    qthr_atomic32_init(&p->state, (Sint32)init->state);
    qrts_proc_lock_init(p);
}
