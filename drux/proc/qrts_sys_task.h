// System tasks: work that must run in the context of one process, with its
// main lock held, although someone else asks for it (garbage collections,
// code checks, literal copies, trace flushes, table fixations, raised
// signal priority, a test task). qrts_sys_task.cpp queues tasks on a
// process and makes it runnable for them; qrts_sys_task_exec.cpp runs them
// on the process's scheduler and answers the requester, and
// qrts_sys_task_dirty.cpp runs those moved to a dirty scheduler (long
// collections, literal copies);
// qrts_sys_task_request.cpp holds the built-in functions that request them.
//
// Invariants: a process's task queues (sys_tasks), their mask and the
// low-priority skip counter change only under its QRTS_PROC_LOCK_STATUS;
// sys_tasks is null exactly when no task is queued, and SYS_TASKS is set in
// the state word exactly while it is not null. The dirty task list
// (dirty_task_list) and the delayed GC queues (process-specific data slot
// DELAYED_GC_TASK_QS, present while DELAYED_SYS is set) belong to whoever
// holds the main lock.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

// Kinds (ORDER MATTERS: the numbers are fixed).
#define QRTS_SYS_TASK_LIST(X) \
    X(GC_MAJOR)               \
    X(GC_MINOR)               \
    X(CHECK_PROCESS_CODE)     \
    X(COPY_LITERALS)          \
    X(FLUSH_TRACE_MESSAGES)   \
    X(FREE_FIXATION)          \
    X(SIGNAL_PRIORITY)        \
    X(TEST)

enum QrtsSysTaskKind : Uint32 {
#define QRTS_SYS_TASK_X(name) QRTS_SYS_TASK_##name,
    QRTS_SYS_TASK_LIST(QRTS_SYS_TASK_X)
#undef QRTS_SYS_TASK_X
};
static_assert(QRTS_SYS_TASK_TEST == 7);

// One block: the record, then the heap words of its copied terms.
struct QrtsProcSysTask {
    QrtsProcSysTask* next;  // circular queue (next only on the dirty list and the delayed queues)
    QrtsProcSysTask* prev;
    Uint32 type;      // QrtsSysTaskKind
    Term prio;        // max, high, normal or low
    Term requester;   // pid to answer, NIL for internal tasks
    Term reply_tag;   // NIL for internal tasks
    Term req_id;
    Uint64 req_id_sz;  // words of the request id's copy
    Term arg[2];       // 0 when absent
    OffHeap off_heap;  // of the copies
    Term heap[];
};

// Bit of priority p in a queue mask: 1 << p (1 max, 2 high, 4 normal, 8 low).
#define QRTS_PSTQ_MASK_ALL 0xfu

struct QrtsProcSysTaskQueues {
    Uint32 qmask;
    Uint32 ncount;  // normal tasks taken while low ones wait
    QrtsProcSysTask* q[QRTS_NO_PROC_PRIO_LEVELS];
};

// Start-up: the pre-allocator of queue records (50 per scheduler).
void qrts_init_sys_tasks(void);

// A task of kind with room for `words` heap words, no requester, priority
// atom prio, arguments 0. Memory type proc_sys_task.
QrtsProcSysTask* qrts_sys_task_alloc(Uint32 type, int prio, Uint words);
// Releases the task's off-heap list and frees it.
void qrts_sys_task_free(QrtsProcSysTask* task);

// The priority of the most urgent bit of a queue mask (3 for an empty one).
int qrts_sys_task_qmask2prio(Uint32 qmask);

// Queues task (null: none, only making the process runnable for system
// work) at prio, setting extra_state and ACTIVE_SYS from the state the
// caller knows; raises the actual priority to prio when that is more
// urgent. Returns the new state word; when the state shows a bit of
// *fail_state, *fail_state is narrowed to the bits found, nothing changes
// and the state found is returned.
Uint32 schedule_process_sys_task(process* p, QrtsProcSysTask* task, int prio, Uint32 extra_state, Uint32 state,
                                 Uint32* fail_state);
// Makes the process runnable to handle its signals (fail state FREE).
Uint32 qrts_proc_sys_schedule(process* p, Uint32 state, Uint32 extra_state);
// Queues task at prio with SYS_TASKS unless the state shows a bit of
// *fail_state already; true on success.
bool schedule_sys_task_unless(process* p, int prio, QrtsProcSysTask* task, Uint32* fail_state);

// Takes the next task to run, as a scheduler about to run system work does
// (under the status lock, taken here): null when none may run now. *qmask
// receives the remaining mask, *prio the task's priority.
QrtsProcSysTask* fetch_sys_task(process* p, Uint32 state, Uint32* qmask, int* prio);

// Whether a queued task is of another kind than signal priority; locks:
// what the caller holds on p.
bool qrts_have_non_prio_elev_sys_tasks(process* p, Uint32 locks);

// Sends {reply tag, request id, result} to the task's requester from c_p
// (main lock held) when the requester is a live local process, then frees
// the task. on_normal: the caller runs on a normal scheduler. True when an
// answer was delivered.
bool qrts_sys_task_reply(process* c_p, QrtsProcSysTask* task, Term result, bool on_normal);
// The priority of a priority atom (max, high, normal, low), -1 for any
// other term.
int qrts_sys_task_prio_of_atom(Term prio);
// Sets `set` in p's state and raises its actual priority (and with user,
// its user priority too) to prio when that is more urgent.
void qrts_sys_task_raise_prio(process* p, Uint32 set, int prio, bool user);
// Internal tasks: handling signals at priority prio (kind
// SIGNAL_PRIORITY), and freeing a term-table fixation (kind
// FREE_FIXATION, at the target's user priority, refused once it exits).
// True when queued.
bool qrts_sig_prio(Term pid, int prio);
bool qrts_schedule_qts_free_fixation(Term pid, void* fixation);

// ---------------------------------------------------------------------------
// Running

// Runs p's system tasks (main lock held) within `reds` reductions; returns
// the reductions used and updates *statep.
int execute_sys_tasks(process* p, Uint32* statep, int reds);

// Asks p to flush its trace messages (a system task); force: also while p
// runs dirty.
void qrts_schedule_flush_trace_messages(process* p, int force);

// Asks the process `pid` to copy the literals of the area being released
// out of its heap: a copy-literals task at its user priority that answers
// {copy_literals, req_id, Result} to c_p; check_cla true: collect only when
// the process refers to the area. Answers ok at once when the process is
// gone.
void qrts_schedule_cla_gc(process* c_p, Term pid, Term req_id, int check_cla);

// ---------------------------------------------------------------------------
// The built-in functions qrts_internal:request_system_task/3,4

Term qrts_internal_request_system_task_3(process* c_p, Term* args, QrtsCodePtr I);
Term qrts_internal_request_system_task_4(process* c_p, Term* args, QrtsCodePtr I);
