// Queueing system tasks on processes.
#include "drux/proc/qrts_sys_task.h"

#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_sys_task_internal.h"

#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/trace/qrts_sys_monitor.h"
#include "sys/posix/qrts_exit.h"

// Hangs system tasks on processes and hands them out again by urgency, where a lower priority
// number is more urgent. A task goes into one of the circular queues, one per priority level,
// under p->sys_tasks; a mask records which queues hold something, and the state word carries the
// SYS_TASKS flag and the actual priority. The status lock guards queues and mask, while the state
// word changes by compare-and-swap. schedule_process_sys_task raises the priority and links the
// task; fetch_sys_task unlinks one, recomputes the priority and drops an emptied queue set.
// qrts_init_sys_tasks must run before a queue set is allocated.
#define SYS_TASK_QUEUES_PREALLOC_PER_SCHEDULER 50
// One low-priority task runs after this many normal ones while both wait.
#define SYS_TASK_LOW_PRIO_SKIPS 8

static QrtsSspa* sys_task_queues_sspa QRTS_LOW_WRITE;
Term qrts_am_system_task_test QRTS_LOW_WRITE;

// Indexed by priority level, so the order must match the QRTS_PRIORITY_ numbers.
const Term qrts_sys_task_prio_atoms[QRTS_NO_PROC_PRIO_LEVELS] = {am_max, am_high, am_normal, am_low};

int qrts_sys_task_prio_of_atom(Term prio)
{
    for (int p = QRTS_PRIORITY_MAX; p <= QRTS_PRIORITY_LOW; p++)
        if (prio == qrts_sys_task_prio_atoms[p])
            return p;
    return -1;
}

void qrts_init_sys_tasks(void)
{
    qrts_am_system_task_test = am_atom_put("system_task_test", 16);
    sys_task_queues_sspa =
        qrts_sspa_create(sizeof(QrtsProcSysTaskQueues), SYS_TASK_QUEUES_PREALLOC_PER_SCHEDULER, 0, nullptr);
}

QrtsProcSysTaskQueues* qrts_sys_task_queues_alloc(void)
{
    int ix = qrts_sched_sspa_ix();
    // A negative index skips the preallocated blocks; the general allocator serves that case and
    // also a preallocator that returns null.
    void* blk = ix >= 0 ? qrts_sspa_alloc(sys_task_queues_sspa, ix) : nullptr;
    QrtsProcSysTaskQueues* stqs = (QrtsProcSysTaskQueues*)(blk ? blk
                                        : qrts_alloc(QRTS_ALC_T_PROC_SYS_TASK_QUEUES, sizeof(QrtsProcSysTaskQueues)));
    stqs->qmask = 0;
    stqs->ncount = 0;
    for (QrtsProcSysTask*& q : stqs->q)
        q = nullptr;
    return stqs;
}

void qrts_sys_task_queues_free(QrtsProcSysTaskQueues* stqs)
{
    qrts_sspa_free(sys_task_queues_sspa, qrts_sched_sspa_ix(), stqs, QRTS_ALC_T_PROC_SYS_TASK_QUEUES);
}

// prio indexes the atom table and must be a valid level. The words asked for behind the structure
// are left unset for the caller to fill.
QrtsProcSysTask* qrts_sys_task_alloc(Uint32 type, int prio, Uint words)
{
    QrtsProcSysTask* st = (QrtsProcSysTask*)qrts_alloc(QRTS_ALC_T_PROC_SYS_TASK,
                                                       sizeof(QrtsProcSysTask) + words * sizeof(Term));
    st->next = st->prev = nullptr;
    st->type = type;
    st->prio = qrts_sys_task_prio_atoms[prio];
    st->requester = NIL;
    st->reply_tag = NIL;
    st->req_id = NIL;
    st->req_id_sz = 0;
    st->arg[0] = st->arg[1] = 0;
    // An empty off-heap list lets qrts_sys_task_free clean up a task that was never filled in.
    st->off_heap.first = nullptr;
    st->off_heap.overhead = 0;
    return st;
}

void qrts_sys_task_free(QrtsProcSysTask* task)
{
    qrts_cleanup_offheap(&task->off_heap);
    qrts_free(QRTS_ALC_T_PROC_SYS_TASK, task);
}

// Returns the lowest set bit: a mask of binary 1100 gives 2, normal. An empty mask also gives low,
// so callers check for emptiness first.
int qrts_sys_task_qmask2prio(Uint32 qmask)
{
    for (int prio = QRTS_PRIORITY_MAX; prio < QRTS_PRIORITY_LOW; prio++)
        if (qmask & (1u << prio))
            return prio;
    return QRTS_PRIORITY_LOW;
}

// ---------------------------------------------------------------------------
// Circular queues

void qrts_sys_task_enqueue(QrtsProcSysTask** qp, QrtsProcSysTask* st)
{
    QrtsProcSysTask* first = *qp;
    if (!first) {
        // A lone task links to itself, which is how dequeue_task recognises the last one.
        st->next = st->prev = st;
        *qp = st;
        return;
    }
    // Linking in just before the head makes the task the tail, so each queue is first in, first
    // out.
    st->next = first;
    st->prev = first->prev;
    first->prev->next = st;
    first->prev = st;
}

// The queue must not be empty. The caller clears the level's mask bit when the last task leaves.
static QrtsProcSysTask* dequeue_task(QrtsProcSysTask** qp)
{
    QrtsProcSysTask* st = *qp;
    if (st->next == st) {
        *qp = nullptr;
    } else {
        st->next->prev = st->prev;
        st->prev->next = st->next;
        *qp = st->next;
    }
    st->next = st->prev = nullptr;
    return st;
}

// ---------------------------------------------------------------------------
// Queueing

static bool is_running(Uint32 state)
{
    return state & (QRTS_PSFLG_RUNNING | QRTS_PSFLG_RUNNING_SYS | QRTS_PSFLG_DIRTY_RUNNING |
                    QRTS_PSFLG_DIRTY_RUNNING_SYS);
}

Uint32 schedule_process_sys_task(process* p, QrtsProcSysTask* task, int prio, Uint32 extra_state, Uint32 state,
                                 Uint32* fail_state)
{
    Uint32 fail = *fail_state;
    // Held from before the state change until the task is linked, so fetch_sys_task, which takes
    // the same lock, cannot see SYS_TASKS set with the task still missing.
    if (task)
        qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);

    Uint32 a = state;
    Uint32 n;
    int decision;
    int enq_prio = -1;
    for (;;) {
        // Tested again on every round, since the state passed in may be stale. On failure the task
        // is neither queued nor freed and stays with the caller.
        if (a & fail) {
            *fail_state = a & fail;
            if (task)
                qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
            return a;
        }
        n = a | extra_state | QRTS_PSFLG_ACTIVE_SYS;
        // Only a more urgent task changes the actual priority: a task of level 1 on a process at 2
        // makes it 1, while one of level 3 leaves it at 2.
        if (task && prio < qrts_psflgs_get_act_prio(n))
            n = (n & ~QRTS_PSFLGS_ACT_PRIO) | ((Uint32)prio << QRTS_PSFLGS_ACT_PRIO_OFFSET);
        decision = QRTS_ENQUEUE_NOT;
        // A process already running is not put in a run queue. enqueue_decision may alter n, so
        // both are worked out afresh for each state tried.
        if (!is_running(n)) {
            enq_prio = qrts_psflgs_get_act_prio(n);
            decision = enqueue_decision(a, &n, enq_prio);
        }
        // Acquire and release: the state word orders the work of every
        // thread that changes it.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&p->state, (Sint32)n, (Sint32)a);
        // If another thread has already stored exactly n, nothing is left to change. That shortcut
        // is closed when an enqueue is due, because only the thread whose swap succeeded may
        // enqueue the process.
        if (act == a || (decision == QRTS_ENQUEUE_NOT && act == n))
            break;
        a = act;
    }
    // The profile hears of a process that a message makes runnable.
    if (QRTS_UNLIKELY(qrts_system_profile_flags & QRTS_PROFILE_RUNNABLE_PROCS) && (n & ~a & QRTS_PSFLG_ACTIVE) &&
        !(n & QRTS_PSFLG_EXITING))
        profile_runnable_proc(p, am_active);

    if (task) {
        QrtsProcSysTaskQueues* stqs = p->sys_tasks;
        if (!stqs) {
            stqs = qrts_sys_task_queues_alloc();
            p->sys_tasks = stqs;
        }
        stqs->qmask |= 1u << prio;
        qrts_sys_task_enqueue(&stqs->q[prio], task);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
    }
    // Comes after the task is linked, so a scheduler that picks the process up finds it.
    if (decision != QRTS_ENQUEUE_NOT)
        enqueue_process(decision, enq_prio, p);
    return n;
}

Uint32 qrts_proc_sys_schedule(process* p, Uint32 state, Uint32 extra_state)
{
    // Without a task the priority argument is unused and no lock is taken; a returned state with
    // FREE set means nothing was scheduled.
    Uint32 fail = QRTS_PSFLG_FREE;
    return schedule_process_sys_task(p, nullptr, QRTS_PRIORITY_LOW, extra_state, state, &fail);
}

// On false the task still belongs to the caller and *fail_state holds the fail bits that were
// found. The mask must not include SYS_TASKS or ACTIVE_SYS, which successful queueing sets itself.
bool schedule_sys_task_unless(process* p, int prio, QrtsProcSysTask* task, Uint32* fail_state)
{
    Uint32 state = qrts_proc_read_state(p);
    if (state & *fail_state) {
        *fail_state &= state;
        return false;
    }
    // Copied because the call narrows *fail_state when it fails.
    Uint32 fail = *fail_state;
    // The state returned shows a fail bit only when queueing failed.
    return !(schedule_process_sys_task(p, task, prio, QRTS_PSFLG_SYS_TASKS, state, fail_state) & fail);
}

// ---------------------------------------------------------------------------
// Fetching

QrtsProcSysTask* fetch_sys_task(process* p, Uint32 state, Uint32* qmask, int* prio)
{
    qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    QrtsProcSysTaskQueues* stqs = p->sys_tasks;
    QrtsProcSysTask* st = nullptr;
    *qmask = stqs ? stqs->qmask : 0;
    *prio = -1;
    if (!stqs)
        goto done;
    {
        Uint32 mask = stqs->qmask;
        // An active process with its own work runs only tasks at least as
        // urgent as its user priority.
        if ((state & (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_DIRTY_MASK | QRTS_PSFLG_SUSPENDED | QRTS_PSFLG_EXITING)) ==
            QRTS_PSFLG_ACTIVE) {
            int uprio = qrts_psflgs_get_usr_prio(state);
            // For user priority 1 the mask becomes (2 << 1) - 1 = 3, which keeps max and high.
            // Processes at normal or low run tasks of every level.
            if (uprio < QRTS_PRIORITY_NORMAL)
                mask &= (2u << uprio) - 1;
        }
        // With tasks waiting that are all too low, the result is null with a non-zero *qmask,
        // which tells the caller that work remains. A wholly empty set cannot occur, because it is
        // freed when its last task is taken.
        if (!(mask & QRTS_PSTQ_MASK_ALL)) {
            if (!(stqs->qmask & QRTS_PSTQ_MASK_ALL))
                QRTS_INTERNAL_ERROR("Invalid qmask");
            goto done;
        }
        int tprio = qrts_sys_task_qmask2prio(mask);
        // The count moves only while both levels wait and nothing more urgent does. Eight fetches
        // take normal tasks and bring it to 8; the ninth makes it 9, resets it and takes a low
        // one.
        if (tprio == QRTS_PRIORITY_NORMAL && (mask & (1u << QRTS_PRIORITY_LOW))) {
            // One low task after every SYS_TASK_LOW_PRIO_SKIPS normal ones.
            if (++stqs->ncount > SYS_TASK_LOW_PRIO_SKIPS) {
                stqs->ncount = 0;
                tprio = QRTS_PRIORITY_LOW;
            }
        }
        st = dequeue_task(&stqs->q[tprio]);
        *prio = tprio;
        if (!stqs->q[tprio])
            stqs->qmask &= ~(1u << tprio);
        *qmask = stqs->qmask;

        // The actual priority: the user's, or that of the most urgent task
        // left (delayed ones included).
        Uint32 left = stqs->qmask;
        // Delayed tasks sit in a separate queue set, so the mask of p->sys_tasks does not show
        // them.
        if (state & QRTS_PSFLG_DELAYED_SYS) {
            if (auto* dq = (QrtsProcSysTaskQueues*)qrts_psd_get(p, QRTS_PSD_DELAYED_GC_TASK_QS))
                left |= dq->qmask;
        }
        int act = qrts_psflgs_get_usr_prio(state);
        // With user priority 2 and a level 1 task left, the actual priority is 1; once no such
        // task is left it falls back to 2.
        if (left) {
            int qprio = qrts_sys_task_qmask2prio(left);
            act = qprio < act ? qprio : act;
        }
        if (!stqs->qmask) {
            // *qmask was copied above, so the freed block is not read again; below only its
            // address is compared.
            p->sys_tasks = nullptr;
            qrts_sys_task_queues_free(stqs);
        }
        // The flag stays while queues remain to be handled.
        Uint32 clear = 0;
        if (stqs != p->sys_tasks)
            clear = QRTS_PSFLG_SYS_TASKS;
        // Only the priority field and the cleared flag are replaced; the other bits come from the
        // latest state read. The status lock is still held, so no task can be queued between
        // dropping the set and clearing the flag.
        Uint32 a = qrts_proc_read_state(p);
        for (;;) {
            Uint32 n = (a & ~(clear | QRTS_PSFLGS_ACT_PRIO)) | ((Uint32)act << QRTS_PSFLGS_ACT_PRIO_OFFSET);
            // Acquire and release: as every change of the state word.
            Uint32 found = (Uint32)qthr_atomic32_cmpxchg_mb(&p->state, (Sint32)n, (Sint32)a);
            if (found == a)
                break;
            a = found;
        }
    }
done:
    qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
    return st;
}

// locks names what the caller already holds on p; the status lock is taken here only if it is not
// among them. Delayed tasks are not looked at.
bool qrts_have_non_prio_elev_sys_tasks(process* p, Uint32 locks)
{
    if (!(locks & QRTS_PROC_LOCK_STATUS))
        qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    bool found = false;
    if (QrtsProcSysTaskQueues* stqs = p->sys_tasks) {
        for (int prio = 0; prio < QRTS_NO_PROC_PRIO_LEVELS && !found; prio++) {
            QrtsProcSysTask* first = stqs->q[prio];
            QrtsProcSysTask* st = first;
            while (st && !found) {
                found = st->type != QRTS_SYS_TASK_SIGNAL_PRIORITY;
                // The queue is circular, so the walk ends when the next task is the first again.
                st = st->next == first ? nullptr : st->next;
            }
        }
    }
    if (!(locks & QRTS_PROC_LOCK_STATUS))
        qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
    return found;
}

// ---------------------------------------------------------------------------
// Internal tasks

// Queues an internal task on the process with that pid; frees it when it
// cannot be queued.
static bool schedule_internal_task(Term pid, QrtsProcSysTask* st, int prio, Uint32 fail_state)
{
    // The raw lookup takes neither a lock nor a reference, so the delay must span every use of p.
    QrtsThrPrgrDelayHandle dhndl = qrts_thr_progress_unmanaged_delay();
    process* p = qrts_proc_lookup_raw(pid);
    bool queued = false;
    if (p) {
        // A negative prio stands for the process's own user priority, known only now, so the atom
        // set at allocation is replaced.
        if (prio < 0)
            prio = qrts_psflgs_get_usr_prio(qrts_proc_read_state(p));
        st->prio = qrts_sys_task_prio_atoms[prio];
        queued = schedule_sys_task_unless(p, prio, st, &fail_state);
    }
    qrts_thr_progress_unmanaged_continue(dhndl);
    if (!queued)
        qrts_sys_task_free(st);
    return queued;
}

bool qrts_sig_prio(Term pid, int prio)
{
    QrtsProcSysTask* st = qrts_sys_task_alloc(QRTS_SYS_TASK_SIGNAL_PRIORITY, prio, 0);
    st->arg[0] = am_false;
    // Only FREE refuses the task, so an exiting process still gets it.
    return schedule_internal_task(pid, st, prio, QRTS_PSFLG_FREE);
}

bool qrts_schedule_qts_free_fixation(Term pid, void* fixation)
{
    QrtsProcSysTask* st = qrts_sys_task_alloc(QRTS_SYS_TASK_FREE_FIXATION, QRTS_PRIORITY_NORMAL, 0);
    // The pointer travels as a raw word, not as a term. If queueing fails only the task is freed,
    // and the fixation stays with the caller.
    st->arg[0] = (Term)(UWord)fixation;
    return schedule_internal_task(pid, st, -1, QRTS_PSFLG_EXITING);
}
