// Running system tasks on the process's own scheduler before its code, the
// garbage collections held back while collection is disabled, and the
// answers to the requesters. (The tasks moved to a dirty scheduler run in
// qrts_sys_task_dirty.cpp, a file of its own so that tests of the dirty
// scheduler loop can bring their own.)
#include <climits>

#include "drux/gc/qrts_gc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_sched_deps.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/proc/qrts_sys_task_deps.h"
#include "drux/proc/qrts_sys_task_internal.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_copy.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/posix/qrts_exit.h"

// A collection asked for by a process that saves its calls leaves room for
// the calls it records.
#define SAVED_CALLS_GC_RESERVE 4000

// A thread without scheduler data counts as not normal, so answers from it take the
// reference-counted lookup.
static bool on_normal_scheduler(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL;
}

// ---------------------------------------------------------------------------
// Answers

bool qrts_sys_task_reply(process* c_p, QrtsProcSysTask* st, Term result, bool on_normal)
{
    bool delivered = false;
    if (is_internal_pid(st->requester)) {
        process* rp;
        if (on_normal) {
            // The raw lookup takes no reference and also finds exiting processes, so these are
            // sorted out by hand.
            rp = qrts_proc_lookup_raw(st->requester);
            if (rp && (qrts_proc_read_state(rp) & QRTS_PSFLG_EXITING))
                rp = nullptr;
        } else {
            // Away from a normal scheduler the requester is pinned by a reference, dropped again
            // once the message is queued. No lock on it is asked for here.
            rp = qrts_pid2proc_opt(c_p, QRTS_PROC_LOCK_MAIN, st->requester, 0, QRTS_P2P_FLG_INC_REFC);
        }
        if (rp) {
            // A process may have asked itself; its main lock is then already held and must still
            // be held on return.
            Uint32 held = rp == c_p ? QRTS_PROC_LOCK_MAIN : 0;
            Uint32 rp_locks = held;
            Uint32 state = qrts_proc_read_state(rp);
            // Immediate terms fit in the tuple element itself and need no heap words.
            Uint rsz = is_immed(result) ? 0 : size_object(result);
            Uint isz = is_immed(st->req_id) ? 0 : size_object(st->req_id);
            Term* hp;
            OffHeap* ohp;
            int on_heap;
            // Four words hold the tuple: its header and three elements. With result true and a
            // request id of 3 words, 4 + 0 + 3 = 7 words are asked for. The call may add locks to
            // rp_locks.
            qmb_mesg* m = qrts_try_alloc_message_on_heap(rp, &state, &rp_locks, 4 + rsz + isz, &hp, &ohp, &on_heap);
            // Each copy moves hp past the words it used, so both must be made before the tuple is
            // written into the four words that remain.
            Term req_id = isz ? copy_struct(st->req_id, isz, &hp, ohp) : st->req_id;
            Term res = rsz ? copy_struct(result, rsz, &hp, ohp) : result;
            hp[0] = make_arityval(3);
            hp[1] = st->reply_tag;
            hp[2] = req_id;
            hp[3] = res;
            Term msg = make_boxed(hp);
            qrts_msg_token(m) = am_undefined;
            qrts_queue_proc_message(c_p, rp, rp_locks, m, msg);
            // Releases just the locks gained during allocation, not the main lock the caller came
            // with.
            if (rp_locks & ~held)
                qrts_proc_unlock(rp, rp_locks & ~held);
            if (!on_normal)
                qrts_proc_dec_refc(rp);
            delivered = true;
        }
    }
    // Done last, as the request id is copied out of this record, and done also when nobody is
    // there to answer. The caller must not touch st afterwards.
    qrts_sys_task_free(st);
    return delivered;
}

// ---------------------------------------------------------------------------
// Delayed garbage collections

void qrts_sys_task_raise_prio(process* p, Uint32 set, int prio, bool user)
{
    // Lower numbers are more urgent. With user and actual priority both 2, prio 1 with user set
    // makes both 1, while prio 3 changes neither; if `set` is present too, nothing is written.
    Uint32 a = qrts_proc_read_state(p);
    for (;;) {
        Uint32 n = a | set;
        if (user && prio < qrts_psflgs_get_usr_prio(n))
            n = (n & ~QRTS_PSFLGS_USR_PRIO) | ((Uint32)prio << QRTS_PSFLGS_USR_PRIO_OFFSET);
        if (prio < qrts_psflgs_get_act_prio(n))
            n = (n & ~QRTS_PSFLGS_ACT_PRIO) | ((Uint32)prio << QRTS_PSFLGS_ACT_PRIO_OFFSET);
        if (n == a)
            return;
        // Acquire and release: as every change of the state word.
        Uint32 found = (Uint32)qthr_atomic32_cmpxchg_mb(&p->state, (Sint32)n, (Sint32)a);
        if (found == a)
            return;
        // Another thread changed the word meanwhile: start again from the value found, so that its
        // change is kept and the priorities are compared afresh.
        a = found;
    }
}

// Holds a task back until collection is enabled again.
static void save_gc_task(process* p, QrtsProcSysTask* st, int prio)
{
    // The queues are created with the first task held back and stay in the slot until
    // qrts_set_gc_state puts their tasks back.
    auto* dq = (QrtsProcSysTaskQueues*)qrts_psd_get(p, QRTS_PSD_DELAYED_GC_TASK_QS);
    if (!dq) {
        dq = qrts_sys_task_queues_alloc();
        qrts_psd_set(p, QRTS_PSD_DELAYED_GC_TASK_QS, dq);
    }
    dq->qmask |= 1u << prio;
    qrts_sys_task_enqueue(&dq->q[prio], st);
    // Raises the actual priority but not the user priority, so the process's own setting is
    // untouched.
    qrts_sys_task_raise_prio(p, QRTS_PSFLG_DELAYED_SYS, prio, false);
}

// Appends the circular queue `tail` to the circular queue *qp.
static void join_queues(QrtsProcSysTask** qp, QrtsProcSysTask* tail)
{
    QrtsProcSysTask* head = *qp;
    if (!head) {
        *qp = tail;
        return;
    }
    // Both last records are read before any link changes, since each is reached through a prev
    // pointer overwritten below. Joining A B with C D gives the circle A B C D, where D leads to A
    // and A's prev is D. The tail must not be empty.
    QrtsProcSysTask* head_last = head->prev;
    QrtsProcSysTask* tail_last = tail->prev;
    head_last->next = tail;
    tail->prev = head_last;
    tail_last->next = head;
    head->prev = tail_last;
}

// Returns 1 when enabling put delayed tasks back in the process's queues, otherwise 0. The tasks
// do not run here; they wait for execute_sys_tasks.
int qrts_set_gc_state(process* p, int enable)
{
    if (!enable) {
        p->flags |= F_DISABLE_GC;
        return 0;
    }
    p->flags &= ~(Uint32)F_DISABLE_GC;
    auto* dq = (QrtsProcSysTaskQueues*)qrts_psd_get(p, QRTS_PSD_DELAYED_GC_TASK_QS);
    if (!dq)
        return 0;

    // Needed for sys_tasks and its mask, which other threads change when they queue tasks.
    qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    QrtsProcSysTaskQueues* stqs = p->sys_tasks;
    if (!stqs) {
        // With no queues present the delayed record itself becomes sys_tasks, so it must not be
        // freed below.
        p->sys_tasks = dq;
    } else {
        // Takes the set bits from the lowest up, the most urgent priority first. Mask 6 gives bit
        // 2, priority 1, then with mask 4 left bit 4, priority 2. A set bit promises a non-empty
        // queue, which join_queues relies on.
        for (Uint32 mask = dq->qmask; mask; mask &= mask - 1) {
            Uint32 bit = mask & (~mask + 1);
            if (bit > (1u << QRTS_PRIORITY_LOW))
                QRTS_INTERNAL_ERROR("Invalid qmask");
            int prio = __builtin_ctz(bit);
            join_queues(&stqs->q[prio], dq->q[prio]);
            stqs->qmask |= bit;
        }
    }
    Uint32 a = qrts_proc_read_state(p);
    for (;;) {
        // One exchange sets SYS_TASKS and clears DELAYED_SYS, so no thread sees the tasks in
        // neither place. It happens under the status lock, which keeps the flag in step with
        // sys_tasks.
        Uint32 n = (a | QRTS_PSFLG_SYS_TASKS | QRTS_PSFLG_ACTIVE_SYS) & ~QRTS_PSFLG_DELAYED_SYS;
        // Acquire and release: as every change of the state word.
        Uint32 found = (Uint32)qthr_atomic32_cmpxchg_mb(&p->state, (Sint32)n, (Sint32)a);
        if (found == a)
            break;
        a = found;
    }
    qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
    qrts_psd_set(p, QRTS_PSD_DELAYED_GC_TASK_QS, nullptr);
    // The records were linked into the existing queues, so just the emptied container is released.
    if (stqs)
        qrts_sys_task_queues_free(dq);
    return 1;
}

// ---------------------------------------------------------------------------
// Running on the process's scheduler

static void push_dirty_task(process* p, QrtsProcSysTask* st)
{
    // Singly linked, newest first; the dirty scheduler therefore answers in reverse order of
    // arrival. The caller's main lock guards the list.
    st->next = p->dirty_task_list;
    st->prev = nullptr;
    p->dirty_task_list = st;
}

// Handling incoming signals at the task's priority. Returns true when the
// task was queued again (the handling is not finished).
static bool run_signal_priority(process* c_p, QrtsProcSysTask* st, int prio, int* reds)
{
    // arg[0] tells the first run from later ones. Once it is true, a requeued task does not fetch
    // again, so signals arriving later do not prolong it.
    if (st->arg[0] == am_false) {
        // Everything in transit now is handled at the raised priority.
        qrts_proc_sig_fetch(c_p);
        st->arg[0] = am_true;
    }
    Uint32 state = qrts_proc_read_state(c_p);
    // Goes in as the budget and comes back as the reductions used, which are then subtracted.
    int used = *reds;
    int done = qrts_proc_sig_handle_incoming(c_p, &state, &used, *reds, 0);
    *reds -= used;
    if (state & QRTS_PSFLG_EXITING) {
        // The exit goes on at the priority the signals asked for.
        qrts_sys_task_raise_prio(c_p, 0, prio, true);
    }
    if (done)
        return false;
    // An unfinished task goes back at the same priority. If the process is exiting the queue
    // refuses it, and the caller then frees it through the reply.
    Uint32 fail = QRTS_PSFLG_EXITING;
    if (schedule_sys_task_unless(c_p, prio, st, &fail))
        return true;
    qrts_sys_task_raise_prio(c_p, 0, prio, true);
    return false;
}

// Each round fetches one task, runs it, and either answers and frees it or hands it on to the
// delayed queues, the dirty list or its own queue again. An exiting process runs none, and its
// tasks stay queued.
int execute_sys_tasks(process* c_p, Uint32* statep, int in_reds)
{
    const bool on_normal = on_normal_scheduler();
    Uint32 state = *statep;
    int reds = in_reds;
    // Lets several queued requests share one collection: after a major one both kinds are answered
    // at once, after a minor one just further minor requests.
    enum { GC_NONE, GC_MINOR, GC_MAJOR } gc_done = GC_NONE;

    while (!(state & QRTS_PSFLG_EXITING)) {
        Uint32 qmask;
        int prio;
        QrtsProcSysTask* st = fetch_sys_task(c_p, state, &qmask, &prio);
        if (!st)
            break;
        Term res = am_true;
        bool keep = false;  // the task lives on (delayed, dirty, requeued)

        switch (st->type) {
        case QRTS_SYS_TASK_GC_MAJOR:
        case QRTS_SYS_TASK_GC_MINOR: {
            const bool major = st->type == QRTS_SYS_TASK_GC_MAJOR;
            // Checked before anything else, so a request made while collection is disabled is held
            // back and answered after it is enabled again.
            if (c_p->flags & F_DISABLE_GC) {
                save_gc_task(c_p, st, prio);
                keep = true;
                reds--;
            } else if (gc_done == GC_MAJOR || (gc_done == GC_MINOR && !major) || (c_p->flags & F_IS_HIBERNATED)) {
                // Collected already in this call, as thoroughly as asked.
            } else {
                if (major)
                    c_p->flags |= F_FULLSWEEP_NEEDED;
                // Signed, because the reserve can exceed what is left: 1000 reductions minus 4000
                // gives -3000.
                Sint budget = reds;
                if (qrts_psd_get(c_p, QRTS_PSD_SAVED_CALLS_BUF))
                    budget -= SAVED_CALLS_GC_RESERVE;
                reds -= (int)qrts_garbage_collect_switched_out(c_p, budget);
                // The collector left the work to a dirty scheduler, so the requester's answer must
                // wait on the dirty list until it is done.
                if (c_p->flags & (F_DIRTY_MAJOR | F_DIRTY_MINOR)) {
                    push_dirty_task(c_p, st);
                    keep = true;
                } else {
                    gc_done = major ? GC_MAJOR : (gc_done == GC_NONE ? GC_MINOR : gc_done);
                }
            }
            break;
        }
        case QRTS_SYS_TASK_CHECK_PROCESS_CODE: {
            int used = 0;
            res = qrts_check_process_code(c_p, st->arg[0], &used, reds);
            reds -= used;
            // No value means the check could not finish now; the task waits with the delayed
            // collections.
            if (is_non_value(res)) {
                save_gc_task(c_p, st, prio);
                keep = true;
            }
            break;
        }
        case QRTS_SYS_TASK_COPY_LITERALS:
            if (st->arg[0] == am_true) {
                keep = true;
                if (c_p->flags & F_DISABLE_GC) {
                    save_gc_task(c_p, st, prio);
                } else {
                    // The search for references is left to the dirty scheduler, which copies only
                    // if it finds one. The flag says what to do, the list entry whom to answer,
                    // and the call marks the process as having dirty system work.
                    c_p->flags |= F_DIRTY_CHECK_LITERALS;
                    push_dirty_task(c_p, st);
                    qrts_set_dirty_active_sys(c_p);
                }
            } else {
                int used = 0;
                res = qrts_copy_literals_gc(c_p, &used, reds);
                reds -= used;
                if (is_value(res)) {
                    // A finished literal copy counts as a major collection, so later collection
                    // requests in this call are answered without another.
                    gc_done = GC_MAJOR;
                } else {
                    keep = true;
                    // Tells the two reasons for a missing result apart: moved to a dirty
                    // scheduler, or held back until collection is enabled.
                    if (c_p->flags & F_DIRTY_COPY_LITERALS)
                        push_dirty_task(c_p, st);
                    else
                        save_gc_task(c_p, st, prio);
                }
            }
            break;
        case QRTS_SYS_TASK_FLUSH_TRACE_MESSAGES:
            reds -= qrts_flush_trace_messages(c_p, QRTS_PROC_LOCK_MAIN);
            break;
        case QRTS_SYS_TASK_FREE_FIXATION:
            // Here arg[0] carries a raw pointer, not a term, and must not be copied or inspected
            // as one.
            reds -= qrts_db_execute_free_fixation(c_p, (void*)(UWord)st->arg[0]);
            break;
        case QRTS_SYS_TASK_SIGNAL_PRIORITY:
            keep = run_signal_priority(c_p, st, prio, &reds);
            res = am_false;
            break;
        case QRTS_SYS_TASK_TEST:
            break;
        default:
            QRTS_INTERNAL_ERROR("Invalid process sys task type");
        }

        // Internal tasks have no requester, so for them this just frees the record. A delivered
        // answer costs one reduction.
        if (!keep && qrts_sys_task_reply(c_p, st, res, on_normal))
            reds--;
        // Read again because the task may have changed the state, for instance when a handled
        // signal made the process exit.
        state = qrts_proc_read_state(c_p);
        if (!qmask || reds <= 0)
            break;
    }
    *statep = state;
    // May exceed in_reds, as a task can overrun its budget: starting at 100 and ending at -20
    // gives 120. A negative use is reported as 0.
    return reds > in_reds ? 0 : in_reds - reds;
}

// ---------------------------------------------------------------------------
// Requests from other subsystems

void qrts_schedule_cla_gc(process* c_p, Term pid, Term req_id, int check_cla)
{
    // The request id is copied into the task's own heap words, as the task is run later by another
    // process.
    Uint isz = is_immed(req_id) ? 0 : size_object(req_id);
    QrtsProcSysTask* st = qrts_sys_task_alloc(QRTS_SYS_TASK_COPY_LITERALS, QRTS_PRIORITY_NORMAL, isz);
    Term* hp = st->heap;
    st->requester = c_p->id;
    st->reply_tag = am_copy_literals;
    st->req_id = isz ? copy_struct(req_id, isz, &hp, &st->off_heap) : req_id;
    st->req_id_sz = isz;
    st->arg[0] = check_cla ? am_true : am_false;

    // No lock or reference is held on the target, so thread progress is delayed to keep its record
    // from being freed between lookup and queuing.
    QrtsThrPrgrDelayHandle dhndl = qrts_thr_progress_unmanaged_delay();
    process* rp = qrts_proc_lookup_raw(pid);
    bool queued = false;
    if (rp) {
        int prio = qrts_psflgs_get_usr_prio(qrts_proc_read_state(rp));
        st->prio = qrts_sys_task_prio_atoms[prio];
        Uint32 fail = QRTS_PSFLG_FREE;
        queued = schedule_sys_task_unless(rp, prio, st, &fail);
    }
    qrts_thr_progress_unmanaged_continue(dhndl);
    // The task was not handed over and is still owned here; the reply sends ok and frees it.
    if (!queued)
        qrts_sys_task_reply(c_p, st, am_ok, on_normal_scheduler());
}

// Misc aux work: flushes the trace messages of a process found running
// dirty when the flush was asked for.
static void flush_trace_messages_callback(void* arg)
{
    // The argument is a pid rather than a pointer, as the process may be gone when the work runs;
    // the lookup then gives null and nothing is done.
    Term pid = (Term)(UWord)arg;
    process* p = qrts_pid2proc(nullptr, 0, pid, QRTS_PROC_LOCK_MAIN);
    if (p) {
        qrts_flush_trace_messages(p, QRTS_PROC_LOCK_MAIN);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    }
}

// A process not running dirty gets a system task. One that is gets the callback, which takes the
// main lock itself, and with force the task as well.
void qrts_schedule_flush_trace_messages(process* p, int force)
{
    const Uint32 dirty_running = QRTS_PSFLG_DIRTY_RUNNING | QRTS_PSFLG_DIRTY_RUNNING_SYS;
    QrtsThrPrgrDelayHandle dhndl = qrts_thr_progress_unmanaged_delay();
    Term pid = p->id;
    Uint32 state = qrts_proc_read_state(p);
    bool dirty = (state & dirty_running) != 0;
    if (force || !dirty) {
        QrtsProcSysTask* st = qrts_sys_task_alloc(QRTS_SYS_TASK_FLUSH_TRACE_MESSAGES, QRTS_PRIORITY_NORMAL, 0);
        st->arg[0] = NIL;
        int prio = qrts_psflgs_get_usr_prio(state);
        st->prio = qrts_sys_task_prio_atoms[prio];
        Uint32 fail = QRTS_PSFLG_EXITING;
        // A refused task has no other owner and no requester, so it is freed directly.
        if (!schedule_sys_task_unless(p, prio, st, &fail))
            qrts_sys_task_free(st);
        // The process may have started to run dirty after the first read; without this second look
        // the flush could wait until that run ends.
        dirty = dirty || (qrts_proc_read_state(p) & dirty_running);
    }
    if (dirty)
        qrts_schedule_misc_aux_work(1, flush_trace_messages_callback, (void*)(UWord)pid);
    qrts_thr_progress_unmanaged_continue(dhndl);
}
