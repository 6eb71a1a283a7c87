// System messages: messages built where they cannot be delivered (a logger
// report in the middle of loading code, a reply promised by a BIF) are
// queued here with the heap fragment holding them, and the dispatcher
// thread "qrts_smsg_disp" delivers them in queue order.
//
// Producers hold the queue's mutex only to append; the dispatcher only to
// take the whole pending list at once, so delivery never holds producers
// up. The dispatcher is no scheduler: it delivers each message inside an
// unmanaged thread-progress delay, so that a process it looks up, and
// anything released after thread progress, stays valid for the delivery.
#include "drux/trace/qrts_sys_msg.h"

#include <cerrno>
#include <cstdio>

#include "base/qrts_printf.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_register.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"
#include "threads/include/internal/qthread.h"

#define QRTS_NO_LOGGER_PRESENT "(no logger present)"

enum SysMsgKind { SYS_MSG_LOGGER, SYS_MSG_PROC };

struct SysMsg {
    SysMsg* next;
    SysMsgKind kind;
    Term from;  // the sender
    Term to;    // the receiver chosen when queued
    Term msg;
    HeapFragment* bp;
    bool pooled;
};

// The queue. The pool serves the common case without allocation.
#define SYS_MSG_POOL 20
static struct {
    qthr_mutex mtx;
    qthr_cond cnd;
    SysMsg* first;
    SysMsg** last;
    SysMsg* free;
    SysMsg pool[SYS_MSG_POOL];
} sys_msg_q;

// Set once the dispatcher runs; until then (early start-up, and programs
// that run no schedulers) messages are handled on the calling thread.
// Acquire and release: the queue is initialised before it is seen.
static qthr_atomic32 dispatcher_running;

// The system logger: a local pid, logger (the process registered under that
// name) or undefined. Replaced whole by exchange.
static qthr_atomic system_logger = {(Sint)am_logger};

Term qrts_get_system_logger(void)
{
    // Acquire: the pid's process was made before it was named here.
    return (Term)qthr_atomic_read_acqb(&system_logger);
}

Term qrts_set_system_logger(Term logger)
{
    if (logger != am_logger && logger != am_undefined && !is_internal_pid(logger))
        return THE_NON_VALUE;
    return (Term)qthr_atomic_xchg_mb(&system_logger, (Sint)logger);
}

// {_, {A, _, {_, _, [B | _]}}}: A and B.
static bool sys_msg_old_shape(Term msg, Term* a, Term* b)
{
    if (!is_tuple_arity(msg, 2))
        return false;
    Term inner = tuple_val(msg)[2];
    if (!is_tuple_arity(inner, 3))
        return false;
    Term report = tuple_val(inner)[3];
    if (!is_tuple_arity(report, 3) || !is_list(tuple_val(report)[3]))
        return false;
    *a = tuple_val(inner)[1];
    *b = CAR(list_val(tuple_val(report)[3]));
    return true;
}

// A logger message that no process takes goes to standard error, once: as
// the readable text of its format and arguments, and as the raw term when
// it has no such text.
static void sys_msg_print_unreceived(Term msg)
{
    DsBuf* ds = qrts_create_tmp_dsbuf(0);
    if (qrts_logger_message_text(ds, msg)) {
        qrts_fprintf(stderr, "%s", ds->str);
        qrts_destroy_tmp_dsbuf(ds);
        return;
    }
    qrts_destroy_tmp_dsbuf(ds);
    Term a, b;
    if (sys_msg_old_shape(msg, &a, &b))
        qrts_fprintf(stderr, "%s %T: %T\n", QRTS_NO_LOGGER_PRESENT, a, b);
    else
        qrts_fprintf(stderr, "%s unexpected logger message: %T\n", QRTS_NO_LOGGER_PRESENT, msg);
}

// Queues msg with its fragments on the process rp, whose message-queue lock
// the caller holds, as a message from the system.
static void queue_on(process* rp, Term msg, HeapFragment* bp)
{
    qmb_mesg* m = qrts_alloc_message_ref();
    m->data = bp ? (UWord)bp : QRTS_MSG_DATA_NONE;
    qrts_msg_token(m) = NIL;
    qrts_queue_message(rp, QRTS_PROC_LOCK_MSGQ, m, msg, am_system);
}

// Delivers to the local pid to; false when there is no such process.
static bool deliver_to_pid(Term to, Term msg, HeapFragment* bp)
{
    process* rp = qrts_proc_lookup_inc_refc(to);
    if (!rp)
        return false;
    qrts_proc_lock(rp, QRTS_PROC_LOCK_MSGQ);
    queue_on(rp, msg, bp);
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MSGQ);
    qrts_proc_dec_refc(rp);
    return true;
}

// Delivers one message; answers whether its fragments went with it.
static bool deliver(SysMsg* sm)
{
    if (sm->kind == SYS_MSG_PROC)
        return is_internal_pid(sm->to) && deliver_to_pid(sm->to, sm->msg, sm->bp);

    Term to = sm->to;
    if (is_internal_pid(to)) {
        if (deliver_to_pid(to, sm->msg, sm->bp))
            return true;
        // The logger process is gone: the registered logger takes over.
        Term expected = to;
        qthr_atomic_cmpxchg_mb(&system_logger, (Sint)am_logger, (Sint)expected);
        to = am_logger;
    }
    if (to == am_undefined)
        return false;
    if (process* rp = qrts_whereis_process(nullptr, 0, am_logger, QRTS_PROC_LOCK_MSGQ, 0)) {
        // A report of the logger about itself is not sent back to it.
        bool own = rp->id == sm->from;
        if (!own)
            queue_on(rp, sm->msg, sm->bp);
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MSGQ);
        return !own;
    }
    sys_msg_print_unreceived(sm->msg);
    return false;
}

static void release(SysMsg* sm, bool delivered)
{
    if (!delivered && sm->bp)
        free_message_buffer(sm->bp);
    if (sm->pooled) {
        sm->next = sys_msg_q.free;
        sys_msg_q.free = sm;
    } else {
        qrts_free(QRTS_ALC_T_SYSTEM_MESSAGES_QUEUE, sm);
    }
}

static void* sys_msg_dispatcher(void*)
{
    qthr_mutex_lock(&sys_msg_q.mtx);
    for (;;) {
        while (!sys_msg_q.first)
            qthr_cond_wait(&sys_msg_q.cnd, &sys_msg_q.mtx);
        SysMsg* batch = sys_msg_q.first;
        sys_msg_q.first = nullptr;
        sys_msg_q.last = &sys_msg_q.first;
        qthr_mutex_unlock(&sys_msg_q.mtx);
        for (SysMsg* sm = batch; sm; sm = sm->next) {
            QrtsThrPrgrDelayHandle delay = qrts_thr_progress_unmanaged_delay();
            bool delivered = deliver(sm);
            qrts_thr_progress_unmanaged_continue(delay);
            if (!delivered && sm->bp) {
                free_message_buffer(sm->bp);
                sm->bp = nullptr;
            }
        }
        qthr_mutex_lock(&sys_msg_q.mtx);
        while (batch) {
            SysMsg* next = batch->next;
            batch->bp = nullptr;
            release(batch, true);
            batch = next;
        }
    }
}

void qrts_start_sys_msg_dispatcher(void)
{
    qthr_mutex_opt opt = {};
    opt.rank = QTHR_LOCK_RANK_SYS_MSG_Q;
    if (int res = qthr_mutex_init_opt(&sys_msg_q.mtx, &opt))
        qrts_thr_fatal_error(res, "initialize mutex");
    if (int res = qthr_cond_init(&sys_msg_q.cnd))
        qrts_thr_fatal_error(res, "initialize condition variable");
    sys_msg_q.first = nullptr;
    sys_msg_q.last = &sys_msg_q.first;
    sys_msg_q.free = nullptr;
    for (SysMsg& sm : sys_msg_q.pool) {
        sm.pooled = true;
        sm.next = sys_msg_q.free;
        sys_msg_q.free = &sm;
    }
    qthr_thr_opts opts = QTHR_THR_OPTS_DEFAULT_INITER;
    opts.detached = 1;
    opts.name = "qrts_smsg_disp";
    qthr_tid tid;
    if (int res = qthr_thr_create(&tid, sys_msg_dispatcher, nullptr, &opts))
        qrts_thr_fatal_error(res, "create thread");
    qthr_atomic32_set_relb(&dispatcher_running, 1);
}

// Appends a message for the dispatcher; false when it does not run yet.
static bool enqueue(SysMsgKind kind, Term from, Term to, Term msg, HeapFragment* bp)
{
    if (!qthr_atomic32_read_acqb(&dispatcher_running))
        return false;
    qthr_mutex_lock(&sys_msg_q.mtx);
    SysMsg* sm = sys_msg_q.free;
    if (sm) {
        sys_msg_q.free = sm->next;
    } else {
        sm = (SysMsg*)qrts_alloc(QRTS_ALC_T_SYSTEM_MESSAGES_QUEUE, sizeof(SysMsg));
        sm->pooled = false;
    }
    sm->next = nullptr;
    sm->kind = kind;
    sm->from = from;
    sm->to = to;
    sm->msg = msg;
    sm->bp = bp;
    *sys_msg_q.last = sm;
    sys_msg_q.last = &sm->next;
    qthr_cond_signal(&sys_msg_q.cnd);
    qthr_mutex_unlock(&sys_msg_q.mtx);
    return true;
}

int qrts_queue_error_logger_message(Term from, Term msg, HeapFragment* bp)
{
    Term logger = qrts_get_system_logger();
    // With no logger process the report is printed where it arose, in order
    // with what the program prints and before a halt that may follow.
    // Relaxed: a hint (see qrts_logger_registered).
    bool none = logger == am_undefined || (logger == am_logger && !qthr_atomic32_read(&qrts_logger_registered));
    if (none || !enqueue(SYS_MSG_LOGGER, from, logger, msg, bp)) {
        if (logger != am_undefined)
            sys_msg_print_unreceived(msg);
        free_message_buffer(bp);
    }
    return 0;
}

void qrts_send_sys_msg_proc(Term from, Term to, Term msg, HeapFragment* bp)
{
    if (!enqueue(SYS_MSG_PROC, from, to, msg, bp))
        QRTS_INTERNAL_ERROR("a system message to a process before the dispatcher runs");
}

void qrts_debug_sys_msg_foreach(void (*fn)(Term to, HeapFragment* bp, void* arg), void* arg)
{
    qthr_mutex_lock(&sys_msg_q.mtx);
    for (SysMsg* m = sys_msg_q.first; m; m = m->next)
        fn(m->to, m->bp, arg);
    qthr_mutex_unlock(&sys_msg_q.mtx);
}
