// Thread progress: the runtime's global epoch.
//
// One 64-bit value advances step by step. It moves from V to the next value
// only after every managed thread has confirmed that it has seen V (or is
// waiting), and after every unmanaged thread that began a delay before the
// step has ended it. Memory unlinked from a shared structure may therefore be
// freed once the value has reached the later value computed after the
// unlinking:
//
//   unlink(obj);
//   QrtsThrPrgrVal at = qrts_thr_progress_later(nullptr);
//   ... once qrts_thr_progress_has_reached(at): free(obj)
//
// Managed threads (schedulers, the aux-work thread, poll threads, the
// system-message dispatcher) confirm values as they pass safe points, may
// become the leader that advances the value, and stop at their next safe
// point while some thread blocks the system. Unmanaged threads (dirty
// schedulers, async threads) never confirm; they hold a delay around code
// that reads shared memory. Every registered thread gives callbacks through
// which thread progress wakes it and through which it sleeps while stopped;
// the callbacks run without any lock of thread progress held.
#pragma once

#include "base/qrts_base.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthread.h"

struct QrtsSchedulerData;

// ---------------------------------------------------------------------------
// Values

typedef Uint64 QrtsThrPrgrVal;

// Confirmed by a managed thread that sleeps; never a current value.
#define QRTS_THR_PRGR_WAITING (~(QrtsThrPrgrVal)0)

// The step after v: v + 1, except that 0xFFFFFFFFFFFFFFFE is followed by 0,
// so that values never take the WAITING pattern.
QRTS_FORCE_INLINE QrtsThrPrgrVal qrts_thr_progress_val_inc(QrtsThrPrgrVal v)
{
    return v == QRTS_THR_PRGR_WAITING - 1 ? 0 : v + 1;
}

// Whether `value` counts as reached when the current value is `current`:
// equal; or before it in wrap-around order, where two values that differ in
// their top bit compare directly unless the value lies in the last quarter
// of the range and the current value in the first (a previous turn).
// The common answer, both in one half of the range, takes two tests.
QRTS_FORCE_INLINE int qrts_thr_progress_has_reached_this(QrtsThrPrgrVal value, QrtsThrPrgrVal current)
{
    if (((value ^ current) >> 63) == 0 || value < current)
        return value <= current;
    return value > 0xC000000000000000 && current < 0x4000000000000000;
}

// The current value; written only by the leader.
extern qthr_atomic qrts_thr_prgr__;

QRTS_FORCE_INLINE QrtsThrPrgrVal qrts_thr_progress_current(void)
{
    // Acquire: whatever was done before the value was published (the
    // leader's wake-up lists, frees ordered after it) is seen afterwards.
    return (QrtsThrPrgrVal)qthr_atomic_read_acqb(&qrts_thr_prgr__);
}

QRTS_FORCE_INLINE int qrts_thr_progress_has_reached(QrtsThrPrgrVal value)
{
    return qrts_thr_progress_has_reached_this(value, qrts_thr_progress_current());
}

// ---------------------------------------------------------------------------
// Callbacks and per-thread records

// Copied into thread progress at registration. wakeup makes the thread run
// its thread-progress code soon (from any thread); prepare_wait, wait and
// finalize_wait are called on the thread itself around a sleep, in the
// pattern prepare_wait, (check), wait, ..., finalize_wait, so that a wakeup
// between prepare_wait and wait is not lost.
struct QrtsThrPrgrCallbacks {
    void* arg;
    void (*wakeup)(void* arg);
    void (*prepare_wait)(void* arg);
    void (*wait)(void* arg);
    void (*finalize_wait)(void* arg);
};

// A leader's pass: checking that every managed thread has confirmed `next`.
struct QrtsThrPrgrLeaderState {
    QrtsThrPrgrVal next;     // the value the pass publishes
    QrtsThrPrgrVal current;  // the value when the pass began; WAITING: no pass
    int chk_mgd_ix;          // next managed id to check; past the last: unmanaged phase
    int umrefc_ix_current;   // unmanaged delay counter new delays use
    int umrefc_ix_waiting;   // counter the pass waits to drain, -1 none
};

// One per registered thread, written only by that thread. Unmanaged records
// end before `leader`, temporary records (a thread that blocked without
// being registered) before `wakeup_request`; neither touches the rest.
struct QrtsThrPrgrData {
    int id;            // managed or unmanaged id; -1 in a temporary record
    int is_managed;
    int is_blocking;   // block nesting
    int is_temporary;
    // Slot v & 3: the value last requested in that slot.
    QrtsThrPrgrVal wakeup_request[4];
    // Managed threads only:
    int leader;
    int active;
    int hand_off_waker;  // on its last sleep with wake-ups pending, wake managed thread 1
    QrtsThrPrgrVal confirmed;  // also published to the leader (on its own line)
    QrtsThrPrgrLeaderState leader_state;
};

// The key "qrts_thr_prgr_data_key" under which each thread keeps its record,
// and the same record in a thread-local variable that is set with the key:
// every enqueue on a lock-free queue asks whether its thread is managed, and
// a thread-local read costs a load where the key lookup costs a library call.
extern qthr_tsd_key qrts_thr_prgr_data_key__;
extern constinit thread_local QrtsThrPrgrData* qrts_thr_prgr_data_fast__;

// The calling thread's record, null when it is not registered (nor blocking).
QRTS_FORCE_INLINE QrtsThrPrgrData* qrts_thr_progress_data(void)
{
    return qrts_thr_prgr_data_fast__;
}

QRTS_FORCE_INLINE int qrts_thr_progress_is_managed_thread(void)
{
    QrtsThrPrgrData* tpd = qrts_thr_progress_data();
    return tpd && tpd->is_managed;
}

// Owners of lock-free structures that free memory after thread progress
// also wait for the threads thread progress does not track. Such a thread
// counts itself, for as long as it touches the structure, on the one of two
// counters that the owner's index names; the owner switches the index and
// waits for the old counter to drain. Returns the counter's index, or -1
// on a managed thread (nothing counted).
QRTS_FORCE_INLINE int qrts_thr_progress_um_enter(qthr_atomic um_refc[2], qthr_atomic32* um_refc_ix)
{
    if (qrts_thr_progress_is_managed_thread())
        return -1;
    // Acquire: the index is read before the counter changes.
    int ix = qthr_atomic32_read_acqb(um_refc_ix);
    for (;;) {
        // Full barrier after: counted before the structure is touched.
        qthr_atomic_inc_mb(&um_refc[ix]);
        int now = qthr_atomic32_read_acqb(um_refc_ix);
        if (now == ix)
            return ix;
        // The owner switched counters: move to the new one.
        // Release: pairs with the owner's acquire read of the counter.
        qthr_atomic_dec_relb(&um_refc[ix]);
        ix = now;
    }
}

// The later value: two steps after the calling thread's own confirmed value
// (managed threads) or after the current value (others). Data unlinked
// before the call may be freed once the value has been reached. `tpd` may
// be null: the calling thread's record is then looked up.
QRTS_FORCE_INLINE QrtsThrPrgrVal qrts_thr_progress_later(QrtsThrPrgrData* tpd)
{
    QrtsThrPrgrVal val;
    if (!tpd)
        tpd = qrts_thr_progress_data();
    if (tpd && tpd->is_managed) {
        // A running managed thread has confirmed the current value or the
        // one after; the leader cannot pass two steps beyond that before
        // the thread confirms again, after the barrier.
        QRTS_ASSERT(tpd->confirmed != QRTS_THR_PRGR_WAITING);
        val = tpd->confirmed;
        qthr_full_barrier();
    } else {
        // The unlinking stores are ordered before the read of the value.
        qthr_full_barrier();
        val = qrts_thr_progress_current();
    }
    return qrts_thr_progress_val_inc(qrts_thr_progress_val_inc(val));
}

// ---------------------------------------------------------------------------
// Start-up and registration

// Creates the thread-specific key "qrts_thr_prgr_data_key"; once, before
// any thread uses thread progress.
void qrts_thr_progress_pre_init(void);

// Upward hooks, filled by start-up (sys/start/qrts_layers.cpp, the threads'
// first step) before any thread uses thread progress:
//   finalize_wait   a managed thread leaves a wait or a block: while blocking
//                   code barriers are outstanding, an instruction barrier so
//                   that it sees newly written code
//                   (drux/load/qrts_code_change.h, qrts_code_ix_finalize_wait);
//   msacc_sleep     the thread that blocks the others waits for them: its
//                   microstate accounting state becomes sleep; returns the
//                   state it left, which msacc_restore sets again
//                   (drux/proc/qrts_msacc.h);
//   sched_record    a scheduler's thread-progress record, which lives in its
//                   scheduler data, and the scheduler's number
//                   (drux/proc/qrts_scheduler.h).
struct QrtsThrPrgrHooks {
    void (*finalize_wait)(void);
    int (*msacc_sleep)(void);
    void (*msacc_restore)(int state);
    QrtsThrPrgrData* (*sched_record)(QrtsSchedulerData* esdp, int* no);
};
extern QrtsThrPrgrHooks qrts_thr_prgr_hooks;
// Sizes thread progress: `managed` threads will register as managed,
// at most `unmanaged` as unmanaged; scheduler k takes managed id k.
void qrts_thr_progress_init(int no_schedulers, int managed, int unmanaged);

// Registers the calling thread as managed. A scheduler passes its scheduler
// data (its record lives there and its id is its number); `pref_wakeup`
// asks for id 0 (the aux-work thread), `hand_off_waker` is set by the poll
// threads. Returns only once every managed thread has registered.
QrtsThrPrgrData* qrts_thr_progress_register_managed_thread(QrtsSchedulerData* esdp,
                                                           const QrtsThrPrgrCallbacks* callbacks,
                                                           int pref_wakeup, int hand_off_waker);
void qrts_thr_progress_register_unmanaged_thread(const QrtsThrPrgrCallbacks* callbacks);
// After this returns, no callback of the calling thread runs any more and
// the thread must not use thread progress.
void qrts_thr_progress_unregister_unmanaged_thread(void);

// ---------------------------------------------------------------------------
// The managed-thread protocol
//
//   if (qrts_thr_progress_update(tpd))
//       qrts_thr_progress_leader_update(tpd);   // often, at safe points
//   ...
//   qrts_thr_progress_prepare_wait(tpd);        // before sleeping
//   sleep until woken
//   qrts_thr_progress_finalize_wait(tpd);       // after waking

// Confirms the current value; nonzero when the caller must call
// qrts_thr_progress_leader_update (it leads, or a block is in effect). The
// leader's answer is inline: with one scheduler it leads on every pass.
int qrts_thr_progress_update__(QrtsThrPrgrData* tpd);
QRTS_FORCE_INLINE int qrts_thr_progress_update(QrtsThrPrgrData* tpd)
{
    return tpd->leader ? 1 : qrts_thr_progress_update__(tpd);
}
// Leads (advances the value when every thread has confirmed it, runs the
// wake-ups due) or stops for a block. Nonzero: the caller leads and must
// come back soon.
int qrts_thr_progress_leader_update(QrtsThrPrgrData* tpd);
// The flag word's bit that says a block is in effect or being set up.
#define QRTS_THR_PRGR_LFLG_BLOCK ((Sint32)0x80000000)
// The flag word and the wake-up hint of thread progress, set once at init:
// read by qrts_thr_progress_pass_wanted, which a leading scheduler asks at
// nearly every switch, inline so that a switch makes no call for it.
extern qthr_atomic32* qrts_thr_prgr_lflgs__;
extern qthr_atomic32* qrts_thr_prgr_wakeup_hint__;
// Nonzero while a block is in effect or being set up, or when a thread may
// wait for a wake-up: a leader that leaves some of its passes out runs
// qrts_thr_progress_leader_update at once then, to stop or to wake it.
QRTS_FORCE_INLINE int qrts_thr_progress_pass_wanted(void)
{
    // Relaxed: a block seen late is obeyed at a later safe point, as with
    // the flag read of a confirmation; a wake-up seen late waits for a
    // later pass.
    return (qthr_atomic32_read(qrts_thr_prgr_lflgs__) & QRTS_THR_PRGR_LFLG_BLOCK) ||
           qthr_atomic32_read(qrts_thr_prgr_wakeup_hint__);
}
// Only active threads take the leader post (or anyone when none is
// active). Turning inactive returns the leader flag.
int qrts_thr_progress_active(QrtsThrPrgrData* tpd, int on);
void qrts_thr_progress_prepare_wait(QrtsThrPrgrData* tpd);
int qrts_thr_progress_finalize_wait(QrtsThrPrgrData* tpd);

// Asks that the thread be woken through its wakeup callback once `value` is
// reached: at once, before returning, when it already is. `value` lies at
// most three steps ahead of the current value (a later value).
void qrts_thr_progress_wakeup(QrtsThrPrgrData* tpd, QrtsThrPrgrVal value);

// ---------------------------------------------------------------------------
// Unmanaged delays
//
//   QrtsThrPrgrDelayHandle h = qrts_thr_progress_unmanaged_delay();
//   ... read shared memory ...
//   qrts_thr_progress_unmanaged_continue(h);

typedef int QrtsThrPrgrDelayHandle;
#define QRTS_THR_PRGR_DHANDLE_MANAGED ((QrtsThrPrgrDelayHandle)-1)

QrtsThrPrgrDelayHandle qrts_thr_progress_unmanaged_delay__(void);
void qrts_thr_progress_unmanaged_continue__(QrtsThrPrgrDelayHandle handle);

// A managed thread needs no delay: its confirmations already hold progress.
QRTS_FORCE_INLINE QrtsThrPrgrDelayHandle qrts_thr_progress_unmanaged_delay(void)
{
    if (qrts_thr_progress_is_managed_thread())
        return QRTS_THR_PRGR_DHANDLE_MANAGED;
    return qrts_thr_progress_unmanaged_delay__();
}

QRTS_FORCE_INLINE void qrts_thr_progress_unmanaged_continue(QrtsThrPrgrDelayHandle handle)
{
    if (handle != QRTS_THR_PRGR_DHANDLE_MANAGED)
        qrts_thr_progress_unmanaged_continue__(handle);
}

// ---------------------------------------------------------------------------
// Blocking the system

// Stops every managed thread other than the caller at its next safe point
// and returns once they all are stopped or asleep in thread progress. Blocks
// nest per thread; a block asked for while another thread blocks waits for
// that thread's unblock. A thread holding a block does not sleep in thread
// progress (prepare_wait/finalize_wait) until it unblocks.
void qrts_thr_progress_block(void);
void qrts_thr_progress_unblock(void);
int qrts_thr_progress_is_blocking(void);

// The fatal-error path: blocks without waiting, using `tmp` as the record of
// an unregistered thread; returns the number of managed threads that still
// run. Allocates nothing.
int qrts_thr_progress_fatal_error_block(QrtsThrPrgrData* tmp);
// Waits, in sleeps of 100 ms, until every managed thread has stopped or
// `timeout_ms` has passed.
void qrts_thr_progress_fatal_error_wait(Sint64 timeout_ms);

// Prints the current value and every managed thread's confirmed value to
// standard error.
void qrts_thr_progress_dbg_print_state(void);
