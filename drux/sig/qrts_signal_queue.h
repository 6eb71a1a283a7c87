// Signal queues: how every message and every other signal reaches a
// process.
//
// Senders on any thread append to the receiver's in-queue (process field
// in_queue) under its QRTS_PROC_LOCK_MSGQ; the receiver alone moves the
// whole in-queue in one step into its private queues (priv_queues): the
// message queue that receive scans, and the middle queue where messages wait
// behind non-message signals until those are handled.
//
// Queue invariants (in-queue and middle queue alike):
//   - every link is the address of a `next` field or of the queue head;
//     `last` is the link to append at;
//   - the non-message signals of a queue form a chain of their own: the
//     queue's nmsig_next is the link through which the first one is reached
//     (null: none), each signal's nmsig link the link through which the next
//     one is reached (null for the last), nmsig_last the link of the last;
//   - each signal's preceding message count is the number of messages
//     between it and the previous signal (or the queue start); the queue's
//     len counts the messages behind its last signal (all, with none).
// So messages are counted in O(1) per signal, and the fetch moves any
// in-queue in constant time.
//
// State flags: QRTS_PSFLG_MSG_SIG_IN_Q and QRTS_PSFLG_NMSG_SIG_IN_Q are set
// by the first appender of their kind (an atomic OR, only when missing) and
// cleared only by the fetch; QRTS_PSFLG_SIG_Q is set by the fetch and
// cleared by signal handling once the middle queue is done.
#pragma once

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_sig_queue_buffers.h"
#include "drux/thr/qrts_thr_progress.h"

// ---------------------------------------------------------------------------
// The signal tag word: bits 0-5 = 0x30 (a header pattern no term has, which
// tells a signal from a message), bits 6-13 the op, 14-21 the type, 22 and
// up op-specific extra bits. Op numbers are fixed (ORDER MATTERS).
#define QRTS_SIG_OP_LIST(X)   \
    X(EXIT)                   \
    X(LINK_EXIT)              \
    X(MONITOR_DOWN)           \
    X(MONITOR)                \
    X(DEMONITOR)              \
    X(LINK)                   \
    X(UNLINK)                 \
    X(GROUP_LEADER)           \
    X(TRACE_CHANGE_STATE)     \
    X(PERSISTENT_MON_MSG)     \
    X(IS_ALIVE)               \
    X(PROCESS_INFO)           \
    X(SYNC_SUSPEND)           \
    X(RPC)                    \
    X(DIST_SPAWN_REPLY)       \
    X(ALTACT_MSG)             \
    X(RECV_MARKER)            \
    X(UNLINK_ACK)             \
    X(ADJUST_MSGQ)            \
    X(FLUSH)                  \
    X(NIF_SELECT)

enum QrtsSigOp : Uint32 {
#define QRTS_SIG_OP_X(name) QRTS_SIG_OP_##name,
    QRTS_SIG_OP_LIST(QRTS_SIG_OP_X)
#undef QRTS_SIG_OP_X
        QRTS_SIG_OP_COUNT
};
static_assert(QRTS_SIG_OP_NIF_SELECT == 20);

// Types 0-9 are the monitor types and 10-13 the link types
// (drux/sig/qrts_monitor_link.h); numbers above 13 mean something only
// together with the op.
#define QRTS_SIG_TYPE_NONE 14
#define QRTS_SIG_TYPE_DIST_UNLINK_OP 15
#define QRTS_SIG_TYPE_EXIT_DATA 16
#define QRTS_SIG_TYPE_DIST_DEMONITOR 17
#define QRTS_SIG_TYPE_TRACE_CHANGE_STATE 18
#define QRTS_SIG_TYPE_ALTACT_DIST_COMBINED 19
#define QRTS_SIG_TYPE_ALTACT_DIST_FRAG 20
#define QRTS_SIG_TYPE_ALTACT_ON_HEAP 21
#define QRTS_SIG_TYPE_ALTACT_OFF_HEAP 22
#define QRTS_SIG_TYPE_ALTACT_FRAG 23
#define QRTS_SIG_TYPE_MOVE_MSGQ_OFF_HEAP 22  // under QRTS_SIG_OP_ADJUST_MSGQ
#define QRTS_SIG_TYPE_COPY_LITERAL_AREA 24   // under QRTS_SIG_OP_ADJUST_MSGQ

#define QRTS_SIG_TAG_PATTERN ((Term)0x30)
#define QRTS_SIG_TAG_PATTERN_MASK ((Term)0x3f)
#define QRTS_SIG_OP_SHIFT 6
#define QRTS_SIG_TYPE_SHIFT 14
#define QRTS_SIG_EXTRA_SHIFT 22

QRTS_FORCE_INLINE constexpr Term qrts_proc_sig_make_tag(Uint op, Uint type, Uint extra)
{
    return QRTS_SIG_TAG_PATTERN | ((Term)(op & 0xff) << QRTS_SIG_OP_SHIFT) | ((Term)(type & 0xff) << QRTS_SIG_TYPE_SHIFT) |
           ((Term)extra << QRTS_SIG_EXTRA_SHIFT);
}
static_assert(qrts_proc_sig_make_tag(QRTS_SIG_OP_TRACE_CHANGE_STATE, QRTS_SIG_TYPE_TRACE_CHANGE_STATE, 0) == 0x48230);

QRTS_FORCE_INLINE Uint qrts_proc_sig_op(Term tag) { return (tag >> QRTS_SIG_OP_SHIFT) & 0xff; }
QRTS_FORCE_INLINE Uint qrts_proc_sig_type(Term tag) { return (tag >> QRTS_SIG_TYPE_SHIFT) & 0xff; }
QRTS_FORCE_INLINE Uint qrts_proc_sig_extra(Term tag) { return tag >> QRTS_SIG_EXTRA_SHIFT; }

// Whether a queue element is a non-message signal.
QRTS_FORCE_INLINE bool qrts_proc_sig_is_non_msg(const qmb_mesg* m)
{
    return (m->m[0] & QRTS_SIG_TAG_PATTERN_MASK) == QRTS_SIG_TAG_PATTERN;
}

// The common head of a non-message signal: the first four words of its
// queue element; op-specific data follows.
struct QrtsSignal {
    qmb_mesg* next;
    qmb_mesg** next_nmsig;  // the link that reaches the next non-message signal; null for the last
    Term tag;
    Sint prev_msgs;  // messages between the previous non-message signal and this one
};
static_assert(offsetof(QrtsSignal, next) == offsetof(qmb_mesg, next) &&
              offsetof(QrtsSignal, next_nmsig) == offsetof(qmb_mesg, data) &&
              offsetof(QrtsSignal, tag) == offsetof(qmb_mesg, m));

QRTS_FORCE_INLINE QrtsSignal* qrts_proc_sig(qmb_mesg* m) { return (QrtsSignal*)m; }
QRTS_FORCE_INLINE qmb_mesg* qrts_proc_sig_mesg(QrtsSignal* s) { return (qmb_mesg*)s; }

// Bits of sigq_flags.
#define QRTS_SIGQ_OFF_HEAP 0x1
#define QRTS_SIGQ_ON_HEAP 0x2
#define QRTS_SIGQ_MQ_MODE_MASK 0x3
#define QRTS_SIGQ_CHANGING 0x4
#define QRTS_SIGQ_HANDLING 0x10
#define QRTS_SIGQ_WAIT_HANDLING 0x20
#define QRTS_SIGQ_FLUSHING 0x80
#define QRTS_SIGQ_FLUSHED 0x100
#define QRTS_SIGQ_DEFERRED_FETCHES 0xe00
#define QRTS_SIGQ_LONG_MSGQ_ON 0x1000
#define QRTS_SIGQ_LONG_MSGQ_OFF 0x2000
#define QRTS_SIGQ_RECV_STATE 0xc000
#define QRTS_SIGQ_PRIO_SAVE_BACK 0x10000
#define QRTS_SIGQ_PRIO_ITEMS 0x20000
#define QRTS_SIGQ_PRIO_SECTION 0x40000
// The private queues may hold an element that is neither a plain message
// (qrts_msg_is_plain) nor a receive marker: a collection must walk them.
// Set wherever such an element can enter them (the fetch from the in-queue,
// a signal turned into a message, a priority insert); cleared only by the
// collector's walk that moves message data onto the heap, when it finds
// none. Clear, the collector skips its walks of the queues.
#define QRTS_SIGQ_GC_VISIT 0x80000

// Bits of ext_state.
#define QRTS_XSFLG_SELF_SIGNAL 0x100  // the process has sent itself a signal or message
// A request to the dirty-process signal handler of one priority is on its
// way and that handler has not yet taken it (see
// qrts_ensure_dirty_proc_signals_handled).
#define QRTS_XSFLG_DIRTY_SIG_REQ_MAX 0x200
#define QRTS_XSFLG_DIRTY_SIG_REQ_HIGH 0x400
#define QRTS_XSFLG_DIRTY_SIG_REQ_NORMAL 0x800

// A running state: a scheduler runs the process or system work for it.
#define QRTS_PSFLG_RUNNING_MASK (QRTS_PSFLG_RUNNING | QRTS_PSFLG_RUNNING_SYS | QRTS_PSFLG_DIRTY_RUNNING_SYS)
#define QRTS_PSFLG_SIG_IN_Q_MASK (QRTS_PSFLG_SIG_Q | QRTS_PSFLG_NMSG_SIG_IN_Q | QRTS_PSFLG_MSG_SIG_IN_Q)

QRTS_FORCE_INLINE bool qrts_state_dirty_not_running(Uint32 state)
{
    return (state & QRTS_PSFLG_DIRTY_MASK) && !(state & QRTS_PSFLG_RUNNING_MASK);
}

// ---------------------------------------------------------------------------
// Queues

// Start-up hook; nothing to set up.
void qrts_proc_sig_queue_init(void);

// The common enqueue of a non-message signal: sender is the sending process
// when the caller runs in one (else null), from the identity the receiver
// sees, to the receiver pid, signal prepared with its tag, direct true to
// bypass the outer-queue buffers. True when the signal was delivered, held
// back or answered for the receiver; false when the receiver does not exist
// or is freed, and the caller still owns the signal.
bool sig_enqueue(process* sender, Term from, Term to, QrtsSignal* signal, int direct, Uint op);

// Enqueues one message (first == last) or a chain of count messages,
// possibly headed by the scheduler's pending monitor signal. Consumes the
// elements in every case: messages to an exiting process are dropped.
void enqueue_messages(Term from, process* receiver, Uint32 receiver_locks, qmb_mesg* first, qmb_mesg* last,
                      Uint count);

// Appends a chain (its first element may be a non-message signal, the
// others are count messages); the caller holds the receiver's
// QRTS_PROC_LOCK_MSGQ and passes the state it read. Returns the state word
// as the setting of the flags found it, with the flags: the one on which
// to decide whether the receiver must be scheduled.
Uint32 qrts_enqueue_signals(process* receiver, qmb_mesg* first, qmb_mesg** last, Uint count, Uint32 state);

// Moves the in-queue into the private queues; the owner holds
// QRTS_PROC_LOCK_MAIN and QRTS_PROC_LOCK_MSGQ. buffers: the outer-queue
// buffers read from in_queue_buffers, or null; release: drop the
// reference the caller took on them.
struct QrtsSigQueueBuffers;
void qrts_proc_sig_fetch__(process* p, QrtsSigQueueBuffers* buffers, int release);

// The owner's fetch as every caller does it: takes QRTS_PROC_LOCK_MSGQ
// (counting contention as every sender's acquisition does), reads the
// buffers (under a thread-progress delay and a reference off the managed
// threads), fetches when there is anything, releases the lock. The _locked
// form (inline, at the end: a receive fetches through it on every pass
// that finds its message queue exhausted) returns with the lock still
// held.
void qrts_proc_sig_fetch(process* p);

// Gets the signals of p, which executes on a dirty scheduler, handled by a
// dirty-process signal handler process. priority -1: p's user priority;
// locks: what the caller holds on p. No request is sent while one to the
// same handler is outstanding: that one covers the signals queued before
// the handler takes it.
void qrts_ensure_dirty_proc_signals_handled(process* p, Uint32 state, int priority, Uint32 locks);

// After signals were queued to rp (state: its word since; rp_locks: what
// the caller holds on rp): schedules rp for system work when `schedule`
// (with extra_state), and asks the dirty-process signal handler to come
// when rp executes dirty, also when it is not scheduled. A process running
// dirty keeps ACTIVE_SYS for the whole call, also after its handler took
// the earlier signals, so a standing request is no sign that anyone will
// come for these.
void qrts_proc_sig_signals_queued(process* rp, Uint32 state, bool schedule, Uint32 extra_state, Uint32 rp_locks);

// Sets the state flags of `flags` that `state` (read under the queue lock)
// does not show yet. Returns the word to decide on: the one the OR found,
// with the flags; `state` when nothing was missing (the flags were set
// before and only the fetch, which needs the queue lock, clears them).
// A decision on `state` after an OR would be stale: a scheduler may have
// scheduled the process out meanwhile, clearing ACTIVE_SYS because no
// signal flag was set yet, and the signal would never be handled.
QRTS_FORCE_INLINE Uint32 qrts_sig_set_missing_flags(process* p, Uint32 state, Uint32 flags)
{
    if (!(flags & ~state))
        return state;
    // Acquire and release: the scheduling code reads the same word and must
    // see the queued signals behind the flag. No full fence: whoever acts on
    // the flag changes the word itself or reads the queue under its lock
    // (drux/proc/qrts_proc_state.cpp, change_process_state).
    return (Uint32)qthr_atomic32_read_bor_acqrelb(&p->state, (Sint32)flags) | flags;
}

// Frees messages that reached an exiting process; a pending monitor signal
// heading the chain goes back into the calling scheduler's slot.
void qrts_drop_messages_to_exiting(process* rp, qmb_mesg* first);

// The body of enqueue_messages, inline in the local send, which enqueues
// one message per call: its call and, with first == last, the chain's
// branches go. release: locks of rp_locks (the main lock the send took to
// build on the receiver's heap) that go with the queue lock, in the one
// atomic operation that releases it.
QRTS_FORCE_INLINE void qrts_enqueue_messages_inline(Term from, process* rp, Uint32 rp_locks, qmb_mesg* first,
                                                    qmb_mesg* last, Uint count, Uint32 release)
{
    bool single = first == last && !qrts_proc_sig_is_non_msg(first);
    // Most receivers have no buffers: the offer is made only when the
    // pointer is set. No barrier: a null seen here while a sender installs
    // them under the queue lock is as if this send came first, and the
    // append below flushes the buffers ahead of it; a pointer seen here is
    // read again, as it must be, by the offer.
    if (qthr_atomic_read(&rp->in_queue_buffers) &&
        qrts_proc_sig_queue_try_enqueue_to_buffer(from, rp, rp_locks, first, &last->next, nullptr, count)) {
        if (release)
            qrts_proc_unlock(rp, release);
        return;
    }

    bool locked_here = !(rp_locks & QRTS_PROC_LOCK_MSGQ);
    if (locked_here)
        qrts_proc_sig_queue_lock(rp);
    Uint32 unlock = (locked_here ? QRTS_PROC_LOCK_MSGQ : 0) | release;
    // No barrier: the queue lock is held, and what the writers of the flags
    // read here (EXITING, OFF_HEAP_MSGQ) did before they let it go is seen
    // through its acquisition.
    Uint32 state = (Uint32)qthr_atomic32_read(&rp->state);

    if (state & QRTS_PSFLG_EXITING) {
        if (unlock)
            qrts_proc_unlock(rp, unlock);
        // Messages to an exiting process are dropped without notice.
        qrts_drop_messages_to_exiting(rp, first);
        return;
    }

    if (state & QRTS_PSFLG_OFF_HEAP_MSGQ)
        qrts_proc_sig_queue_maybe_install_buffers(rp, state);
    if (single) {
        if (state & QRTS_PSFLG_OFF_HEAP_MSGQ)
            qrts_proc_sig_queue_flush_buffers(rp);
        *rp->in_queue.last = first;
        rp->in_queue.last = &first->next;
        rp->in_queue.len++;
        qrts_sig_set_missing_flags(rp, state, QRTS_PSFLG_MSG_SIG_IN_Q);
    } else {
        qrts_enqueue_signals(rp, first, &last->next, count, state);
    }
    if (unlock)
        qrts_proc_unlock(rp, unlock);
    rp_locks &= ~release;

    // No barrier: the receiver clears ACTIVE before it releases the queue
    // lock with nothing left to fetch, so a sender whose message came later
    // took the lock after that and sees the flag cleared; one whose message
    // was fetched needs no wake-up. What follows changes the word with a
    // compare-and-swap, which orders what it needs.
    state = (Uint32)qthr_atomic32_read(&rp->state);
    if (single) {
        bool dirty = (state & QRTS_PSFLG_SIG_IN_Q_MASK) && qrts_state_dirty_not_running(state);
        if (!(state & QRTS_PSFLG_ACTIVE)) {
            // The wake-up is the last call when nothing follows it: a tail
            // call, whose return goes straight back to the sender's caller.
            if (!dirty)
                return qrts_schedule_process(rp, state, rp_locks);
            qrts_schedule_process(rp, state, rp_locks);
        }
        if (dirty)
            qrts_ensure_dirty_proc_signals_handled(rp, state, -1, rp_locks);
    } else {
        bool schedule = !((state & QRTS_PSFLG_ACTIVE) && (state & (QRTS_PSFLG_EXITING | QRTS_PSFLG_ACTIVE_SYS)));
        qrts_proc_sig_signals_queued(rp, state, schedule, QRTS_PSFLG_ACTIVE, rp_locks);
    }
}

// A dirty-process signal handler takes the requests for p: clears its
// outstanding-request flag. It must do so before it looks at p's signals,
// so that a signal queued after that look asks it again.
void qrts_proc_sig_dirty_request_taken(process* handler, process* p);

// The dirty-process signal handler processes (max, high, and normal/low
// priority), set by start-up.
extern process* qrts_dirty_process_signal_handler_max;
extern process* qrts_dirty_process_signal_handler_high;
extern process* qrts_dirty_process_signal_handler;

// Sends the monitor signal held in the scheduler's pending slot; the
// scheduler calls it when the process that produced it is scheduled out.
void qrts_proc_sig_send_pending(process* c_p, QrtsSchedulerData* esdp);

// The owner's fetch, returning with QRTS_PROC_LOCK_MSGQ held.
QRTS_FORCE_INLINE void qrts_proc_sig_fetch_locked(process* p)
{
    qrts_proc_sig_queue_lock(p);
    p->priv_queues.sigq_flags &= ~QRTS_SIGQ_DEFERRED_FETCHES;
    QrtsSigQueueBuffers* buffers;
    int release = 0;
    if (qrts_thr_progress_is_managed_thread()) {
        // Acquire: the buffers were set up before they were published;
        // thread progress keeps them while this managed thread runs.
        buffers = (QrtsSigQueueBuffers*)qthr_atomic_read_acqb(&p->in_queue_buffers);
    } else {
        QrtsThrPrgrDelayHandle dhndl = qrts_thr_progress_unmanaged_delay();
        // Acquire: as above; the delay keeps them until the reference is
        // taken.
        buffers = (QrtsSigQueueBuffers*)qthr_atomic_read_acqb(&p->in_queue_buffers);
        if (buffers) {
            qrts_proc_sig_queue_buffers_refc_inc(buffers);
            release = 1;
        }
        qrts_thr_progress_unmanaged_continue(dhndl);
    }
    if (buffers || p->in_queue.first)
        qrts_proc_sig_fetch__(p, buffers, release);
}
