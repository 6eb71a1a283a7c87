// Outer-queue buffers: installing, enqueueing into a slot, the flush into
// the in-queue and removal.
#include "drux/sig/qrts_sig_queue_buffers.h"

#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_term_hash.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/posix/qrts_exit.h"

#define SIGQ_BUFFER_SLOTS 64
#define SIGQ_BUFFER_SLOT_MASK (SIGQ_BUFFER_SLOTS - 1)
// A usage period: this many flushes, which must see at least
// SIGQ_BUFFERS_MIN_PERIOD_ENQUEUES enqueues (1.5 per flush) for the
// buffers to stay.
#define SIGQ_BUFFERS_PERIOD_FLUSHES 8192
#define SIGQ_BUFFERS_MIN_PERIOD_ENQUEUES (3 * 4096)

// One slot: a queue in the in-queue's own form (len counts the messages
// behind its last non-message signal). Guarded by mtx.
struct QrtsSigQueueBufferSlot {
    qthr_mutex mtx;
    int alive;     // 1 until the array is being removed
    Uint enqueues;  // enqueue operations since the slot's last flush
    QrtsSigInQueue queue;
};

// Each slot is padded to whole cache lines so that senders on different
// slots do not write the same line (the array's start is as the fixed-size
// allocator aligns it).
union QrtsSigQueueBufferSlotPad {
    QrtsSigQueueBufferSlot slot;
    char pad[2 * QRTS_CACHE_LINE_SIZE];
};
static_assert(sizeof(QrtsSigQueueBufferSlot) <= 2 * QRTS_CACHE_LINE_SIZE);

// Invariants: bit i of nonempty is set whenever slot i may hold elements
// (a sender sets it, with the content flags, before its slot's mutex is
// released; only a flush clears it, by taking the whole mask); the content
// flags are 1 whenever a slot holds something of their kind that was put
// there since the last flush began. flushes_left, enqueues_in_period and
// alive are changed under the owner's QRTS_PROC_LOCK_MSGQ.
struct QrtsSigQueueBuffers {
    QrtsSigQueueBufferSlotPad slots[SIGQ_BUFFER_SLOTS];
    QrtsThrPrgrLaterOp later_op;  // frees the array after removal
    qthr_atomic nonempty;         // mask of the slots that may hold elements
    qthr_atomic32 nmsigs_in_slots;
    qthr_atomic32 msgs_in_slots;
    // 1 for the array itself (dropped after thread progress once removed)
    // plus one per unmanaged thread using it now; the last one frees it.
    qthr_atomic dirty_refc;
    Uint flushes_left;
    Uint enqueues_in_period;
    int alive;
};
// The size of the fixed-size memory type process_signal_queue_buffers.
static_assert(sizeof(QrtsSigQueueBuffers) == 8272);

// ---------------------------------------------------------------------------
// The lock and its contention counter


// ---------------------------------------------------------------------------
// Reading the pointer

// The installed array, or null. A managed thread reads it bare (thread
// progress keeps the array until the thread's next progress point); any
// other thread takes a reference inside a thread-progress delay, and
// *refd tells it to drop the reference when done.
static QrtsSigQueueBuffers* get_buffers(process* p, bool* refd)
{
    *refd = false;
    if (qrts_thr_progress_is_managed_thread()) {
        // Acquire: the array was set up before it was published.
        return (QrtsSigQueueBuffers*)qthr_atomic_read_acqb(&p->in_queue_buffers);
    }
    QrtsThrPrgrDelayHandle dhndl = qrts_thr_progress_unmanaged_delay();
    // Acquire: as above; the delay keeps the array until the reference is
    // taken.
    QrtsSigQueueBuffers* b = (QrtsSigQueueBuffers*)qthr_atomic_read_acqb(&p->in_queue_buffers);
    if (b && dhndl != QRTS_THR_PRGR_DHANDLE_MANAGED) {
        qrts_proc_sig_queue_buffers_refc_inc(b);
        *refd = true;
    }
    qrts_thr_progress_unmanaged_continue(dhndl);
    return b;
}

static void destroy_buffers(QrtsSigQueueBuffers* b)
{
    for (QrtsSigQueueBufferSlotPad& s : b->slots) {
        int res = qthr_mutex_destroy(&s.slot.mtx);
        if (res != 0)
            qrts_thr_fatal_error(res, "destroy mutex");
    }
    qrts_free(QRTS_ALC_T_PROCESS_SIGNAL_QUEUE_BUFFERS, b);
}

void qrts_proc_sig_queue_buffers_refc_inc(QrtsSigQueueBuffers* b)
{
    // No barrier: the caller already holds the array alive (a delay or a
    // reference); the count only decides who frees it.
    qthr_atomic_inc(&b->dirty_refc);
}

void qrts_proc_sig_queue_buffers_refc_dec(QrtsSigQueueBuffers* b)
{
    // Acquire and release: the last holder sees every use of the others
    // before it frees the array.
    if (qthr_atomic_dec_read_mb(&b->dirty_refc) == 0)
        destroy_buffers(b);
}

void qrts_proc_sig_queue_buffers_foreach(QrtsSigQueueBuffers* b, void (*fn)(qmb_mesg*))
{
    for (QrtsSigQueueBufferSlotPad& s : b->slots) {
        qthr_mutex_lock(&s.slot.mtx);
        for (qmb_mesg* m = s.slot.queue.first; m; m = m->next)
            fn(m);
        qthr_mutex_unlock(&s.slot.mtx);
    }
}

// ---------------------------------------------------------------------------
// Installing

static void slot_queue_reset(QrtsSigInQueue* q)
{
    q->first = nullptr;
    q->last = &q->first;
    q->len = 0;
    q->nmsig_next = nullptr;
    q->nmsig_last = nullptr;
}

// Caller holds QRTS_PROC_LOCK_MSGQ; p has no array.
static void install_buffers(process* p)
{
    QrtsSigQueueBuffers* b =
        (QrtsSigQueueBuffers*)qrts_alloc(QRTS_ALC_T_PROCESS_SIGNAL_QUEUE_BUFFERS, sizeof(QrtsSigQueueBuffers));
    // No barriers below: the array is private until it is published.
    qthr_atomic_init(&b->nonempty, 0);
    qthr_atomic32_init(&b->nmsigs_in_slots, 0);
    qthr_atomic32_init(&b->msgs_in_slots, 0);
    qthr_atomic_init(&b->dirty_refc, 1);
    b->flushes_left = SIGQ_BUFFERS_PERIOD_FLUSHES;
    b->enqueues_in_period = 0;
    b->alive = 1;
    for (QrtsSigQueueBufferSlotPad& s : b->slots) {
        int res = qthr_mutex_init(&s.slot.mtx);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize mutex");
        s.slot.alive = 1;
        s.slot.enqueues = 0;
        slot_queue_reset(&s.slot.queue);
    }
    p->inq_contention = 0;
    // Release: a reader that sees the pointer sees the array set up.
    qthr_atomic_set_relb(&p->in_queue_buffers, (Sint)b);
}

void qrts_proc_sig_queue_maybe_install_buffers(process* p, Uint32 state)
{
    // No barrier: installing and removing happen under the lock we hold.
    if ((state & QRTS_PSFLG_OFF_HEAP_MSGQ) && p->inq_contention >= QRTS_SIGQ_BUFFERS_INSTALL_CONTENTION &&
        !qthr_atomic_read(&p->in_queue_buffers))
        install_buffers(p);
}

int qrts_proc_sig_queue_force_buffers(process* p)
{
    qrts_proc_lock(p, QRTS_PROC_LOCK_MSGQ);
    p->inq_contention = QRTS_SIGQ_BUFFERS_INSTALL_CONTENTION;
    qrts_proc_sig_queue_maybe_install_buffers(p, qrts_proc_read_state(p));
    // No barrier: as above.
    QrtsSigQueueBuffers* b = (QrtsSigQueueBuffers*)qthr_atomic_read(&p->in_queue_buffers);
    if (b)
        b->flushes_left = ~(Uint)0;  // never removed for low use: no period ends
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
    return b != nullptr;
}

// ---------------------------------------------------------------------------
// Enqueueing into a slot

// Sets a content flag unless it is set.
static void announce_flag(qthr_atomic32* flag)
{
    // Acquire: pairs with the flush's clearing (see announce below).
    if (!qthr_atomic32_read_acqb(flag))
        // Acquire and release: ordered before the mask bit the sender sets
        // next, so a flush that takes the bit finds the flag.
        qthr_atomic32_set_mb(flag, 1);
}

// Makes the slot's coming content visible to the flush: the content flags,
// then the slot's bit in the mask. Repeats while a flush cleared a flag
// meanwhile. Returns the mask as it was before the first pass set the bit.
static Uint64 announce(QrtsSigQueueBuffers* b, QrtsSigQueueBufferSlot* slot, int ix, bool msgs, bool nmsig)
{
    const Uint64 bit = (Uint64)1 << ix;
    Uint64 first_old = 0;
    bool first_pass = true;
    for (;;) {
        if (msgs)
            announce_flag(&b->msgs_in_slots);
        if (nmsig)
            announce_flag(&b->nmsigs_in_slots);
        Uint64 old;
        if (!slot->queue.first) {
            // Acquire and release with a full barrier: the flags above are
            // seen by whoever takes the mask with the bit.
            old = (Uint64)qthr_atomic_read_bor_mb(&b->nonempty, (Sint)bit);
        } else {
            // Acquire: a flush that took the mask cleared the flags before.
            old = (Uint64)qthr_atomic_read_acqb(&b->nonempty);
            if (!(old & bit)) {
                // A flush took the mask and will take this slot (its mutex
                // is ours now), with what we add.
                if (first_pass)
                    first_old = old;
                return first_old;
            }
        }
        if (first_pass)
            first_old = old;
        first_pass = false;
        // Acquire: a flush that cleared a flag after we set it is seen.
        bool lost = (msgs && !qthr_atomic32_read_acqb(&b->msgs_in_slots)) ||
                    (nmsig && !qthr_atomic32_read_acqb(&b->nmsigs_in_slots));
        if (!lost)
            return first_old;
    }
}

// Appends the chain to the slot queue; returns the state flags it needs.
static Uint32 slot_append(QrtsSigQueueBufferSlot* slot, qmb_mesg* first, qmb_mesg** last, qmb_mesg** last_nmsig,
                          Uint msg_count)
{
    QrtsSigInQueue* q = &slot->queue;
    qmb_mesg** at = q->last;
    *at = first;
    q->last = last;
    Uint32 flags = msg_count ? QRTS_PSFLG_MSG_SIG_IN_Q : 0;
    if (qrts_proc_sig_is_non_msg(first)) {
        qrts_proc_sig(first)->prev_msgs = q->len;
        q->len = 0;
        if (!q->nmsig_next)
            q->nmsig_next = at;
        else
            qrts_proc_sig(*q->nmsig_last)->next_nmsig = at;
        flags |= QRTS_PSFLG_NMSG_SIG_IN_Q;
        q->nmsig_last = last_nmsig ? last_nmsig : at;
    } else if (last_nmsig) {
        q->nmsig_last = last_nmsig;
    }
    q->len += (Sint)msg_count;
    slot->enqueues++;
    return flags;
}

// Makes the receiver handle what was buffered: signals ask for system work,
// messages make it runnable.
static void notify_receiver(process* rp, Uint32 rp_locks, bool nmsig, Uint msg_count)
{
    Uint32 state = qrts_proc_read_state(rp);
    if (nmsig) {
        bool schedule =
            !(state & (QRTS_PSFLG_EXITING | QRTS_PSFLG_ACTIVE_SYS)) || (msg_count && !(state & QRTS_PSFLG_ACTIVE));
        qrts_proc_sig_signals_queued(rp, state, schedule, msg_count ? QRTS_PSFLG_ACTIVE : 0, rp_locks);
        return;
    }
    if (!(state & QRTS_PSFLG_ACTIVE)) {
        qrts_schedule_process(rp, state, rp_locks);
        state = qrts_proc_read_state(rp);
    }
    if ((state & QRTS_PSFLG_SIG_IN_Q_MASK) && qrts_state_dirty_not_running(state))
        qrts_ensure_dirty_proc_signals_handled(rp, state, -1, rp_locks);
}

int qrts_proc_sig_queue_try_enqueue_to_buffer(Term from, process* rp, Uint32 rp_locks, qmb_mesg* first,
                                              qmb_mesg** last, qmb_mesg** last_nmsig, Uint msg_count)
{
    if (rp_locks & QRTS_PROC_LOCK_MSGQ)
        return 0;
    bool refd;
    QrtsSigQueueBuffers* b = get_buffers(rp, &refd);
    if (!b)
        return 0;

    int ix = (int)(qrts_internal_hash(from) & SIGQ_BUFFER_SLOT_MASK);
    QrtsSigQueueBufferSlot* slot = &b->slots[ix].slot;
    qthr_mutex_lock(&slot->mtx);
    if (!slot->alive) {
        qthr_mutex_unlock(&slot->mtx);
        if (refd)
            qrts_proc_sig_queue_buffers_refc_dec(b);
        return 0;
    }
    bool nmsig = qrts_proc_sig_is_non_msg(first);
    Uint64 old_nonempty = announce(b, slot, ix, msg_count != 0, nmsig);
    Uint32 flags = slot_append(slot, first, last, last_nmsig, msg_count);
    Uint32 state = qrts_proc_read_state(rp);
    if (flags & ~state) {
        // Acquire and release: the scheduling code reads the same word.
        qthr_atomic32_read_bor_mb(&rp->state, (Sint32)flags);
    }
    qthr_mutex_unlock(&slot->mtx);

    if (!old_nonempty && (qrts_proc_raw_lock_flags(rp) & QRTS_PROC_LOCK_MSGQ)) {
        // The first slot filled since the last flush, while the receiver
        // may be fetching: let that fetch finish before going on, so that
        // what it misses is flagged for the next one.
        qrts_proc_lock(rp, QRTS_PROC_LOCK_MSGQ);
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MSGQ);
    }
    notify_receiver(rp, rp_locks, nmsig, msg_count);
    if (refd)
        qrts_proc_sig_queue_buffers_refc_dec(b);
    return 1;
}

// ---------------------------------------------------------------------------
// Flushing

// Where an in-queue link pointing at the slot queue's head points once the
// slot's chain hangs at `joined`.
static qmb_mesg** rebase_link(QrtsSigInQueue* sq, qmb_mesg** link, qmb_mesg** joined)
{
    return link == &sq->first ? joined : link;
}

// Appends a non-empty slot queue to p's in-queue and empties it. The state
// flags of what it moves were raised by its senders (a fetch that cleared
// them since finds them again in the content flags).
static void append_slot_to_in_queue(process* p, QrtsSigInQueue* sq)
{
    QrtsSigInQueue* iq = &p->in_queue;
    qmb_mesg** joined = iq->last;
    *joined = sq->first;
    iq->last = rebase_link(sq, sq->last, joined);
    if (sq->nmsig_next) {
        qmb_mesg** nmsig_next = rebase_link(sq, sq->nmsig_next, joined);
        qrts_proc_sig(*nmsig_next)->prev_msgs += iq->len;
        iq->len = sq->len;
        if (!iq->nmsig_next)
            iq->nmsig_next = nmsig_next;
        else
            qrts_proc_sig(*iq->nmsig_last)->next_nmsig = nmsig_next;
        iq->nmsig_last = rebase_link(sq, sq->nmsig_last, joined);
    } else {
        iq->len += sq->len;
    }
    slot_queue_reset(sq);
}

void qrts_proc_sig_queue_buffers_flush_all(process* p, QrtsSigQueueBuffers* b)
{
    // Release: senders that set a flag again after this see the flush;
    // the full barrier after orders the clearing before taking the mask.
    qthr_atomic32_set_mb(&b->msgs_in_slots, 0);
    qthr_atomic32_set_mb(&b->nmsigs_in_slots, 0);
    // Acquire and release: whoever set a bit finds it taken.
    Uint64 mask = (Uint64)qthr_atomic_xchg_mb(&b->nonempty, 0);
    for (int ix = 0; mask; ix++, mask >>= 1) {
        if (!(mask & 1))
            continue;
        QrtsSigQueueBufferSlot* slot = &b->slots[ix].slot;
        Uint enqueues = 0;
        qthr_mutex_lock(&slot->mtx);
        if (slot->queue.first) {
            enqueues = slot->enqueues;
            slot->enqueues = 0;
            if (slot->alive)
                append_slot_to_in_queue(p, &slot->queue);
        }
        qthr_mutex_unlock(&slot->mtx);
        b->enqueues_in_period += enqueues;
    }

    if (--b->flushes_left == 0) {
        if (b->enqueues_in_period < SIGQ_BUFFERS_MIN_PERIOD_ENQUEUES) {
            qrts_proc_sig_queue_flush_and_deinstall_buffers(p);
        } else {
            b->flushes_left = SIGQ_BUFFERS_PERIOD_FLUSHES;
            b->enqueues_in_period = 0;
        }
    }
}

Uint32 qrts_proc_sig_queue_buffers_content(QrtsSigQueueBuffers* b)
{
    Uint32 content = 0;
    // Acquire: the flags were set before the senders' slot appends were
    // published by the slot mutexes.
    if (qthr_atomic32_read_acqb(&b->msgs_in_slots))
        content |= QRTS_PSFLG_MSG_SIG_IN_Q;
    if (qthr_atomic32_read_acqb(&b->nmsigs_in_slots))
        content |= QRTS_PSFLG_NMSG_SIG_IN_Q;
    return content;
}

void qrts_proc_sig_queue_flush_buffers(process* p)
{
    bool refd;
    QrtsSigQueueBuffers* b = get_buffers(p, &refd);
    if (!b)
        return;
    qrts_proc_sig_queue_buffers_flush_all(p, b);
    if (refd)
        qrts_proc_sig_queue_buffers_refc_dec(b);
}

// ---------------------------------------------------------------------------
// Removing

static void drop_array_reference(void* arg) { qrts_proc_sig_queue_buffers_refc_dec((QrtsSigQueueBuffers*)arg); }

// Waits for thread progress before the array's own reference goes: no
// managed thread may still read it then.
static void schedule_drop_after_progress(void* arg)
{
    QrtsSigQueueBuffers* b = (QrtsSigQueueBuffers*)arg;
    qrts_schedule_thr_prgr_later_cleanup_op(drop_array_reference, b, &b->later_op, sizeof(QrtsSigQueueBuffers));
}

void qrts_proc_sig_queue_flush_and_deinstall_buffers(process* p)
{
    bool refd;
    QrtsSigQueueBuffers* b = get_buffers(p, &refd);
    if (!b)
        return;
    if (b->alive) {
        b->alive = 0;
        p->inq_contention = 0;
        for (QrtsSigQueueBufferSlotPad& s : b->slots) {
            qthr_mutex_lock(&s.slot.mtx);
            if (s.slot.queue.first)
                append_slot_to_in_queue(p, &s.slot.queue);
            s.slot.alive = 0;
            qthr_mutex_unlock(&s.slot.mtx);
        }
        // No barriers: no sender adds anything to a dead slot.
        qthr_atomic_set(&b->nonempty, 0);
        qthr_atomic32_set(&b->msgs_in_slots, 0);
        qthr_atomic32_set(&b->nmsigs_in_slots, 0);
        // Sequentially consistent with a full barrier after: a sender that
        // reads the pointer after this finds none.
        qthr_atomic_set_mb(&p->in_queue_buffers, 0);
        if (refd)
            qrts_proc_sig_queue_buffers_refc_dec(b);
        QrtsSchedulerData* esdp = qrts_get_scheduler_data();
        if (esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL)
            schedule_drop_after_progress(b);
        else
            qrts_schedule_misc_aux_work(1, schedule_drop_after_progress, b);
        return;
    }
    if (refd)
        qrts_proc_sig_queue_buffers_refc_dec(b);
}
