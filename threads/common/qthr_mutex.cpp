// Mutexes, condition variables and the reader-optimised read/write mutex.
//
// Read/write mutex protocol (the flag word is described in qthr_mutex.h):
//
// - Fast paths touch only the flag word and, in the frequent kinds, the
//   reader's own slot line. Readers of the frequent kinds first count
//   themselves in their slot, then look at the flag word: READ_LOCKED alone
//   means the lock is theirs; a writer (held or queued) makes them back off.
//   A writer may take a READ_LOCKED mutex only after a checker has scanned
//   every slot, found them all zero and cleared READ_LOCKED. Both sides put
//   a full barrier between their own store and their load of the other
//   side's word, so that at least one of them sees the other.
// - Contended threads queue their own qthr_ts_event under the queue lock and
//   sleep on its event. Ownership is handed over before the wake-up: the
//   waker sets WRITE_LOCKED, the reader count or the readers' slot counters
//   on the sleeper's behalf, then clears its wait_state (release) and sets
//   its event. A sleeper re-reads wait_state (acquire) after every return
//   from its event, so spurious wake-ups are harmless.
// - The queue lock is always the innermost lock; nobody sleeps or calls out
//   while holding it. The normal kind may store the flag word plainly under
//   it, because then a wait bit or WRITE_LOCKED is set and every other writer
//   of the word either fails its compare-and-swap or takes the queue lock
//   too. The frequent kinds always compare-and-swap, since checkers change
//   the low bits without the queue lock.
#include <pthread.h>

#include <cerrno>
#include <climits>

#include "threads/include/internal/pthread/qthr_futex.h"
#include "threads/include/internal/qthr_mutex.h"
#include "threads/include/internal/qthr_rwmutex_fast.h"
#include "threads/include/internal/qthread.h"

static const char QTHR_SITE[] = "common/qthr_mutex";
#define QTHR_FATAL(err) qthr_fatal_error__(QTHR_SITE, __LINE__, __func__, (err))

// ---------------------------------------------------------------------------
// Library settings

#define QTHR_DEFAULT_MAIN_SPINCOUNT 800
#define QTHR_MAIN_SPINCOUNT_PER_MAIN_THREAD 50
#define QTHR_MAX_DEFAULT_MAIN_SPINCOUNT 2000
#define QTHR_DEFAULT_AUX_SPINCOUNT 50
#define QTHR_MAX_SPINCOUNT 32767
// A contended operation spins this many rounds on the flag word itself; the
// rest of its spin count is spent on its event (qthr_event_swait).
#define QTHR_OWN_SPIN_MAX 10

static int qthr_no_spin QRTS_LOW_WRITE;
static int qthr_default_main_spincount QRTS_LOW_WRITE = QTHR_DEFAULT_MAIN_SPINCOUNT;
static int qthr_default_aux_spincount QRTS_LOW_WRITE = QTHR_DEFAULT_AUX_SPINCOUNT;
static int qthr_reader_groups_slots QRTS_LOW_WRITE = 1;
static int qthr_main_threads_slots QRTS_LOW_WRITE = 1;

void qthr_mutex_lib_init(int configured_cpus)
{
    qthr_no_spin = configured_cpus == 1;
    qthr_default_main_spincount = QTHR_DEFAULT_MAIN_SPINCOUNT;
    qthr_default_aux_spincount = QTHR_DEFAULT_AUX_SPINCOUNT;
}

int qthr_mutex_lib_late_init(int reader_groups, int main_threads)
{
    int main_spin = QTHR_DEFAULT_MAIN_SPINCOUNT + QTHR_MAIN_SPINCOUNT_PER_MAIN_THREAD * main_threads;
    qthr_default_main_spincount = main_spin < QTHR_MAX_DEFAULT_MAIN_SPINCOUNT ? main_spin : QTHR_MAX_DEFAULT_MAIN_SPINCOUNT;
    qthr_reader_groups_slots = reader_groups <= 1 ? 1 : reader_groups + 1;
    qthr_main_threads_slots = main_threads <= 1 ? 1 : main_threads + 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Mutex and condition variable

int qthr_mutex_init(qthr_mutex* mtx)
{
    return qthr_mutex_init_opt(mtx, nullptr);
}

int qthr_mutex_init_opt(qthr_mutex* mtx, const qthr_mutex_opt* opt)
{
    mtx->rank = opt ? opt->rank : QTHR_LOCK_RANK_NONE;
    mtx->key = opt ? opt->key : 0;
    qthr_atomic32_init(&mtx->state, QTHR_MUTEX_FREE);
    return 0;
}

int qthr_mutex_destroy(qthr_mutex* mtx)
{
    return qthr_atomic32_read(&mtx->state) == QTHR_MUTEX_FREE ? 0 : EBUSY;
}

// Takes a mutex that was found held. The word is swapped to CONTENDED,
// never to LOCKED: a thread that took it after sleeping cannot know
// whether others still sleep, so its unlock must wake one.
static void mutex_take_contended(qthr_mutex* mtx)
{
    // Acquire: as the fast path's.
    while (qthr_atomic32_xchg_acqb(&mtx->state, QTHR_MUTEX_CONTENDED) != QTHR_MUTEX_FREE)
        qthr_futex_wait(&mtx->state, QTHR_MUTEX_CONTENDED);
}

void qthr_mutex_lock_wait__(qthr_mutex* mtx)
{
    // A holder that lets go at once is waited for a moment on the word
    // itself, without marking it: its unlock then stays the fast one.
    for (int spin = 0; !qthr_no_spin && spin < QTHR_OWN_SPIN_MAX; spin++) {
        // Acquire: as the fast path's.
        if (qthr_atomic32_read(&mtx->state) == QTHR_MUTEX_FREE &&
            qthr_atomic32_cmpxchg_acqb(&mtx->state, QTHR_MUTEX_LOCKED, QTHR_MUTEX_FREE) == QTHR_MUTEX_FREE)
            return;
    }
    mutex_take_contended(mtx);
}

void qthr_mutex_unlock_wake__(qthr_mutex* mtx)
{
    // The word is CONTENDED. Release: as the fast path's.
    qthr_atomic32_set_relb(&mtx->state, QTHR_MUTEX_FREE);
    qthr_futex_wake(&mtx->state, 1);
}

int qthr_cond_init(qthr_cond* cnd)
{
    qthr_atomic32_init(&cnd->seq, 0);
    qthr_atomic32_init(&cnd->waiters, 0);
    return 0;
}

int qthr_cond_init_opt(qthr_cond* cnd, const qthr_cond_opt* opt)
{
    (void)opt;
    return qthr_cond_init(cnd);
}

int qthr_cond_destroy(qthr_cond* cnd)
{
    return qthr_atomic32_read(&cnd->waiters) == 0 ? 0 : EBUSY;
}

// Advances the sequence, then wakes up to `count` waiters if there are
// any. Full barrier between the two: either the waiter's count is seen
// here or the waiter, which counts itself before it reads the sequence
// (full barrier too), reads the new sequence and does not sleep.
static void cond_wake(qthr_cond* cnd, int count)
{
    qthr_atomic32_inc_mb(&cnd->seq);
    if (qthr_atomic32_read(&cnd->waiters) != 0)
        qthr_futex_wake(&cnd->seq, count);
}

void qthr_cond_signal(qthr_cond* cnd)
{
    cond_wake(cnd, 1);
}

void qthr_cond_broadcast(qthr_cond* cnd)
{
    cond_wake(cnd, INT_MAX);
}

void qthr_cond_wait(qthr_cond* cnd, qthr_mutex* mtx)
{
    qthr_atomic32_inc_mb(&cnd->waiters);  // full barrier: see cond_wake
    Sint32 seq = qthr_atomic32_read(&cnd->seq);
    // The lock order's record keeps the mutex as held: the caller holds it
    // again on return.
    if (qthr_atomic32_cmpxchg_wb(&mtx->state, QTHR_MUTEX_FREE, QTHR_MUTEX_LOCKED) != QTHR_MUTEX_LOCKED)
        qthr_mutex_unlock_wake__(mtx);
    qthr_futex_wait(&cnd->seq, seq);
    // No barrier: a count only the wake-ups read.
    qthr_atomic32_dec(&cnd->waiters);
    // Others woken by the same broadcast contend for the mutex.
    mutex_take_contended(mtx);
}

// ---------------------------------------------------------------------------
// Read/write mutex helpers

// The queue lock; a failure is reported as the calling function's.
#define QTHR_QLOCK(rw)                                  \
    do {                                                \
        int qres_ = pthread_mutex_lock(&(rw)->qlock);   \
        if (qres_ != 0)                                 \
            QTHR_FATAL(qres_);                          \
    } while (0)
#define QTHR_QUNLOCK(rw)                                \
    do {                                                \
        int qres_ = pthread_mutex_unlock(&(rw)->qlock); \
        if (qres_ != 0)                                 \
            QTHR_FATAL(qres_);                          \
    } while (0)

#define W_LOCKED QTHR_RWMTX_WRITE_LOCKED
#define W_WAIT QTHR_RWMTX_WAIT_WRITE
#define R_WAIT QTHR_RWMTX_WAIT_READ
#define WAIT_FLAGS QTHR_RWMTX_WAIT_FLAGS
#define R_LOCKED QTHR_RWMTX_READ_LOCKED
#define RECHECK QTHR_RWMTX_RECHECK
#define CHECKERS QTHR_RWMTX_CHECKERS_MASK

static inline int is_w_waiter(qthr_ts_event* tse)
{
    return tse->wait_type == QTHR_RWMTX_WAIT_TYPE_WRITE;
}

// True when the word holds wait bits and nothing else.
static inline int only_wait_flags(Sint32 f)
{
    return (f & WAIT_FLAGS) != 0 && (f & ~WAIT_FLAGS) == 0;
}

static inline int slots_length(qthr_rwmutex* rw)
{
    return rw->type == QTHR_RWMUTEX_TYPE_FREQUENT_READ ? qthr_reader_groups_slots : qthr_main_threads_slots;
}

// A main thread's own slot in the extremely-frequent kind: only that thread
// writes its counter, so it stores instead of adding.
static inline int own_main_slot(qthr_rwmutex* rw, qthr_ts_event* tse)
{
    return rw->type == QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ && tse->main_thread_no != 0;
}

static inline int spincount_of(qthr_rwmutex* rw, qthr_ts_event* tse)
{
    return (tse->flags & QTHR_TS_EV_MAIN_THR) ? rw->main_spincount : rw->aux_spincount;
}

// The waiter queue: circular, doubly linked, `*queue` the oldest record.
static inline void enqueue(qthr_ts_event** queue, qthr_ts_event* start, qthr_ts_event* end)
{
    if (!*queue) {
        *queue = start;
        start->prev = end;
        end->next = start;
    } else {
        end->next = *queue;
        start->prev = (*queue)->prev;
        (*queue)->prev->next = start;
        (*queue)->prev = end;
    }
}

static inline void insert_after(qthr_ts_event* pred, qthr_ts_event* tse)
{
    tse->next = pred->next;
    tse->prev = pred;
    pred->next->prev = tse;
    pred->next = tse;
}

// Unlinks the run start..end (linked in queue order).
static inline void dequeue(qthr_ts_event** queue, qthr_ts_event* start, qthr_ts_event* end)
{
    if (start->prev == end) {
        QTHR_ASSERT(*queue == start && end->next == start);
        *queue = nullptr;
    } else {
        if (*queue == start)
            *queue = end->next;
        end->next->prev = start->prev;
        start->prev->next = end->next;
    }
}

// Enters the thread's slot. The caller then issues a full barrier before it
// reads the flag word.
static inline void freqread_rdrs_inc(qthr_rwmutex* rw, qthr_ts_event* tse)
{
    QthrRwmtxReaderSlot* slot = &rw->tdata.slots[qthr_rwmutex_slot_ix__(rw, tse)];
    if (own_main_slot(rw, tse)) {
        QTHR_ASSERT(qthr_atomic32_read(&slot->readers) == 0);
        qthr_atomic32_set(&slot->readers, 1);
    } else {
        qthr_atomic32_inc(&slot->readers);
    }
}

// Leaves the thread's slot; returns the slot's new count. Release: the
// reader's critical section stays before a checker that finds it gone.
static inline Sint32 freqread_rdrs_dec_read_relb(qthr_rwmutex* rw, qthr_ts_event* tse)
{
    QthrRwmtxReaderSlot* slot = &rw->tdata.slots[qthr_rwmutex_slot_ix__(rw, tse)];
    if (own_main_slot(rw, tse)) {
        qthr_atomic32_set_relb(&slot->readers, 0);
        return 0;
    }
    return qthr_atomic32_dec_read_relb(&slot->readers);
}

// EBUSY when any slot counts a reader, else 0; scans cyclically from `start`.
// Acquire on each read: a reader that has left is ordered before the caller.
static int check_readers_array(qthr_rwmutex* rw, int start, int length)
{
    // Full barrier: our own change of the flag word (a checker count, a
    // wait bit) is visible before we look at the slots; a reader entering
    // meanwhile then sees it, as it looks at the word after its own barrier.
    qthr_full_barrier();
    int ix = start;
    do {
        if (qthr_atomic32_read_acqb(&rw->tdata.slots[ix].readers) != 0)
            return EBUSY;
        if (++ix == length)
            ix = 0;
    } while (ix != start);
    return 0;
}

static void rwmutex_unlock_wake(qthr_rwmutex* rw, int writer_unlocking, Sint32 initial, int q_locked);

// ---------------------------------------------------------------------------
// Waking (called with the queue lock held; both release it)

// Hands the lock to the writer at the head of the queue.
static void wake_writer(qthr_rwmutex* rw, int writer_unlocking, Sint32 act)
{
    qthr_ts_event* tse = rw->queue;
    if (!writer_unlocking) {
        // The woken writer owns the lock from this moment. Acquire: the
        // word's history holds the releases of every reader that has left,
        // and our release of wait_state below passes them on to the writer.
        act = qthr_atomic32_read_bor_acqb(&rw->flags, W_LOCKED) | W_LOCKED;
    }

    // The wait bits change only when no other writer stays queued.
    Sint32 new_flags = 0;
    if (!rw->rq_end) {
        if (tse->next == tse)
            new_flags = W_LOCKED;
    } else if (!is_w_waiter(tse->next) && rw->rq_end->next == tse) {
        new_flags = W_LOCKED | R_WAIT;
    }
    if (new_flags) {
        // The wait bits go only once the queue they describe is final; the
        // full barrier and the release keep that order for threads that read
        // the word without the queue lock.
        qthr_full_barrier();
        if (rw->type == QTHR_RWMUTEX_TYPE_NORMAL) {
            qthr_atomic32_set_relb(&rw->flags, new_flags);
        } else {
            for (;;) {
                Sint32 exp = act;
                // Keep the checkers: they unregister by themselves.
                act = qthr_atomic32_cmpxchg_relb(&rw->flags, new_flags | (exp & CHECKERS), exp);
                if (act == exp)
                    break;
            }
        }
    }

    dequeue(&rw->queue, tse, tse);
    QTHR_QUNLOCK(rw);
    // Release: the lock handed over above, and all this thread did while it
    // held the lock, come before the writer's acquire read of wait_state.
    qthr_atomic32_set_relb(&tse->wait_state, 0);
    qthr_event_set(&tse->event);
}

// Hands the lock to the whole run of readers at the head of the queue.
static void wake_readers(qthr_rwmutex* rw, Sint32 act)
{
    Sint32 new_flags;
    if (rw->type == QTHR_RWMUTEX_TYPE_NORMAL) {
        new_flags = rw->tdata.queued_readers;
        rw->tdata.queued_readers = 0;
    } else {
        int length = slots_length(rw);
        for (int ix = 0; ix < length; ix++) {
            QthrRwmtxReaderSlot* slot = &rw->tdata.slots[ix];
            int waiting = slot->waiting_readers;
            if (!waiting)
                continue;
            slot->waiting_readers = 0;
            if (rw->type == QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ && ix != 0) {
                QTHR_ASSERT(waiting == 1);
                qthr_atomic32_set(&slot->readers, 1);
            } else {
                qthr_atomic32_add(&slot->readers, waiting);
            }
        }
        new_flags = R_LOCKED;
    }

    if (rw->rq_end->next != rw->queue)
        new_flags |= W_WAIT;  // writers follow the reader run

    // Full barrier, then release: the readers' counts above come before the
    // word that lets them (and any reader arriving after) in.
    qthr_full_barrier();
    if (rw->type == QTHR_RWMUTEX_TYPE_NORMAL) {
        qthr_atomic32_set_relb(&rw->flags, new_flags);
    } else {
        for (;;) {
            Sint32 exp = act;
            Sint32 want = new_flags | (exp & CHECKERS);
            if (exp & CHECKERS)
                want |= RECHECK;  // READ_LOCKED came back while they scan
            act = qthr_atomic32_cmpxchg_relb(&rw->flags, want, exp);
            if (act == exp)
                break;
        }
    }

    qthr_ts_event* tse = rw->queue;
    qthr_ts_event* end = rw->rq_end;
    dequeue(&rw->queue, tse, end);
    rw->rq_end = nullptr;
    QTHR_QUNLOCK(rw);

    for (;;) {
        // Read the link before the record's owner may run and reuse it.
        qthr_ts_event* next = tse->next;
        qthr_atomic32_set_relb(&tse->wait_state, 0);
        qthr_event_set(&tse->event);
        if (tse == end)
            break;
        tse = next;
    }
}

// Wakes whoever the queue says should run next. `writer_unlocking`: the
// caller holds the write lock and is releasing it. With `q_locked` the
// caller holds the queue lock and the head of the queue is a reader.
static void rwmutex_unlock_wake(qthr_rwmutex* rw, int writer_unlocking, Sint32 initial, int q_locked)
{
    Sint32 act = initial;
    if (!q_locked) {
        if ((act & WAIT_FLAGS) == 0) {
            if (!writer_unlocking)
                return;
            while ((act & WAIT_FLAGS) == 0) {
                Sint32 exp = act;
                // Release: this releases the write lock.
                act = qthr_atomic32_cmpxchg_relb(&rw->flags, exp & ~(W_LOCKED | WAIT_FLAGS), exp);
                if (act == exp)
                    return;
            }
        }

        QTHR_QLOCK(rw);
        if (!writer_unlocking) {
            if (!rw->queue) {
                QTHR_QUNLOCK(rw);
                return;
            }
            act = qthr_atomic32_read(&rw->flags);
            if (act != (R_LOCKED | R_WAIT) && !only_wait_flags(act)) {
                QTHR_QUNLOCK(rw);
                return;
            }
        }
    }

    QTHR_ASSERT(rw->queue);
    if (is_w_waiter(rw->queue))
        wake_writer(rw, writer_unlocking, act);
    else
        wake_readers(rw, act);
}

// Lets the queued readers in while the mutex is read-held (frequent kinds).
static void rwmutex_transfer_read_lock(qthr_rwmutex* rw)
{
    QTHR_QLOCK(rw);
    Sint32 act = qthr_atomic32_read(&rw->flags);
    qthr_ts_event* head = rw->queue;
    if (!(act & W_LOCKED) && head && !is_w_waiter(head))
        rwmutex_unlock_wake(rw, 0, act, 1);
    else
        QTHR_QUNLOCK(rw);
}

// ---------------------------------------------------------------------------
// Completing a read unlock (frequent kinds)

// Decides whether READ_LOCKED may be cleared, scanning every slot; with
// try_write it also takes the write lock (0) or gives EBUSY. Without
// try_write it returns 0.
static int rwmutex_try_complete_runlock(qthr_rwmutex* rw, Sint32 initial, qthr_ts_event* tse, int start_next,
                                        int check_first, int try_write)
{
    const int busy = try_write ? EBUSY : 0;
    Sint32 act = initial;

    QTHR_ASSERT((act & W_LOCKED) == 0);
    if (act & RECHECK)
        return busy;  // the last registered checker checks again
    if (only_wait_flags(act)) {
        rwmutex_unlock_wake(rw, 0, act, 0);
        return busy;
    }

    qthr_ts_event* own = tse ? tse : qthr_peek_ts_event();
    int length = slots_length(rw);
    int start = qthr_rwmutex_slot_ix__(rw, own);
    if (!tse)
        qthr_unpeek_ts_event(own);
    if (start_next && ++start >= length)
        start = 0;

    if (check_first) {
        int res = check_readers_array(rw, start, length);
        // Full barrier: the scan completes before what we do next.
        qthr_full_barrier();
        if (res == EBUSY)
            return busy;
    }

restart:
    // Register as a checker.
    for (;;) {
        Sint32 exp = act;
        act = qthr_atomic32_cmpxchg(&rw->flags, exp + 1, exp);
        if (act == exp) {
            act = exp + 1;
            break;
        }
        if (try_write) {
            if (act == 0) {
                // Acquire: taking the write lock.
                act = qthr_atomic32_cmpxchg_acqb(&rw->flags, W_LOCKED, 0);
                return act == 0 ? 0 : EBUSY;
            }
            if (act & (W_LOCKED | RECHECK))
                return EBUSY;
        } else {
            if (act == 0 || (act & (W_LOCKED | RECHECK)))
                return 0;
            if ((act & R_LOCKED) == 0) {
                if ((act & WAIT_FLAGS) && (act & CHECKERS) == 0)
                    rwmutex_unlock_wake(rw, 0, act, 0);
                return 0;
            }
        }
    }

    int res = check_readers_array(rw, start, length);
    // Full barrier: the scan completes before we unregister.
    qthr_full_barrier();

    // Unregister.
    int finished_recheck;
    for (;;) {
        Sint32 exp = act;
        Sint32 want = exp - 1;
        finished_recheck = 0;
        if (exp & RECHECK) {
            QTHR_ASSERT(exp & R_LOCKED);
            if ((want & CHECKERS) == 0) {
                want &= ~RECHECK;
                finished_recheck = 1;
            }
        } else if (res == 0) {
            want &= ~R_LOCKED;
        }
        // Release: clearing READ_LOCKED hands the mutex to the next locker,
        // after the readers this scan saw leave (acquire reads above).
        act = qthr_atomic32_cmpxchg_relb(&rw->flags, want, exp);
        if (act == exp) {
            act = want;
            break;
        }
    }

    if (act & W_LOCKED)
        return busy;
    if (finished_recheck && (act & WAIT_FLAGS))
        goto restart;
    if (act & (R_LOCKED | RECHECK | CHECKERS))
        return busy;
    if (act == 0) {
        if (!try_write)
            return 0;
        // Acquire: taking the write lock.
        act = qthr_atomic32_cmpxchg_acqb(&rw->flags, W_LOCKED, 0);
        return act == 0 ? 0 : EBUSY;
    }
    rwmutex_unlock_wake(rw, 0, act, 0);  // wait bits only
    return busy;
}

// Run by a reader that has just left its slot and seen the word `initial`.
static QRTS_NOINLINE void rwmutex_freqread_rdrs_dec_chk_wakeup(qthr_rwmutex* rw, qthr_ts_event* tse, Sint32 initial)
{
    Sint32 act = initial;
    if (act & (W_LOCKED | RECHECK))
        return;
    switch (act & WAIT_FLAGS) {
    case 0:
        // A writer that has just queued may depend on someone completing the
        // read unlock; having changed a slot, we take that on.
        if (act & CHECKERS)
            rwmutex_try_complete_runlock(rw, act, tse, 1, 0, 0);
        return;
    case R_WAIT:
        rwmutex_transfer_read_lock(rw);
        return;
    case W_WAIT:
        rwmutex_try_complete_runlock(rw, act, tse, 1, 0, 0);
        return;
    default:
        // Both kinds wait: the head of the queue decides.
        QTHR_QLOCK(rw);
        if (!rw->queue) {
            QTHR_QUNLOCK(rw);
        } else if (is_w_waiter(rw->queue)) {
            act = qthr_atomic32_read(&rw->flags);
            QTHR_QUNLOCK(rw);
            if ((act & W_LOCKED) == 0)
                rwmutex_try_complete_runlock(rw, act, tse, 1, 0, 0);
        } else {
            act = qthr_atomic32_read(&rw->flags);
            if (act & W_LOCKED)
                QTHR_QUNLOCK(rw);
            else
                rwmutex_unlock_wake(rw, 0, act, 1);
        }
        return;
    }
}

// Undoes a slot entry that found a writer.
static void rwmutex_freqread_restore_failed_tryrlock(qthr_rwmutex* rw, qthr_ts_event* tse)
{
    Sint32 left = freqread_rdrs_dec_read_relb(rw, tse);
    // Full barrier: leaving the slot is visible before we read the word, so
    // that either a checker sees the slot empty or we see the checker.
    qthr_full_barrier();
    if (left == 0)
        rwmutex_freqread_rdrs_dec_chk_wakeup(rw, tse, qthr_atomic32_read(&rw->flags));
}

// ---------------------------------------------------------------------------
// Queueing

// Queues `tse` (taken in use by the caller) as a reader or writer and sleeps
// until the lock has been handed over, or takes the lock at once when the
// word allows it by the time the queue lock is held.
static void event_wait(qthr_rwmutex* rw, qthr_ts_event* tse, int spincount, Uint32 type, int freq)
{
    Sint32 wait_bit = (Sint32)type;
    int transfer_read_lock = 0;
    int need_try_complete = 0;

    tse->wait_type = type;
    qthr_atomic32_set(&tse->wait_state, (Sint32)type);

    QTHR_QLOCK(rw);
    Sint32 act = qthr_atomic32_read(&rw->flags);
    if (act & wait_bit) {
        // Others of our kind already wait.
        if (type == QTHR_RWMTX_WAIT_TYPE_WRITE) {
            enqueue(&rw->queue, tse, tse);
        } else {
            QTHR_ASSERT(rw->rq_end);
            insert_after(rw->rq_end, tse);
            rw->rq_end = tse;
            if (freq)
                rw->tdata.slots[qthr_rwmutex_slot_ix__(rw, tse)].waiting_readers++;
            else
                rw->tdata.queued_readers++;
        }
    } else {
        for (;;) {
            Sint32 exp = act;
            Sint32 want;
            need_try_complete = 0;
            transfer_read_lock = 0;
            if (type == QTHR_RWMTX_WAIT_TYPE_WRITE) {
                if (freq && act == R_LOCKED)
                    need_try_complete = 1;
                want = act != 0 ? act | W_WAIT : W_LOCKED;
            } else if (!freq) {
                want = (act & (W_LOCKED | W_WAIT)) ? act | R_WAIT : act + 1;
            } else {
                want = act | R_WAIT;
                if ((act & (W_LOCKED | W_WAIT)) == 0)
                    transfer_read_lock = 1;
            }
            // Acquire: this may take the lock.
            act = qthr_atomic32_cmpxchg_acqb(&rw->flags, want, exp);
            if (act == exp) {
                act = want;
                break;
            }
        }
        if ((act & wait_bit) == 0) {
            // Got the lock without queueing.
            QTHR_QUNLOCK(rw);
            qthr_atomic32_set(&tse->wait_state, 0);
            return;
        }
        if (type == QTHR_RWMTX_WAIT_TYPE_READ) {
            QTHR_ASSERT(!rw->rq_end);
            rw->rq_end = tse;
            if (freq)
                rw->tdata.slots[qthr_rwmutex_slot_ix__(rw, tse)].waiting_readers++;
            else
                rw->tdata.queued_readers++;
        }
        enqueue(&rw->queue, tse, tse);
    }

    if (transfer_read_lock) {
        // Only readers (us among them) wait and no writer holds the lock:
        // wake the reader run, ourselves included. Releases the queue lock.
        rwmutex_unlock_wake(rw, 0, act, 1);
    } else {
        QTHR_QUNLOCK(rw);
        if (need_try_complete) {
            // We queued behind what looked like idle readers: unless someone
            // completes the read unlock we might wait forever. If it can be
            // completed we are woken by ourselves.
            rwmutex_try_complete_runlock(rw, act, tse, 0, 1, 0);
        }
    }

    for (;;) {
        qthr_event_reset(&tse->event);
        // Acquire: pairs with the waker's release of wait_state.
        if (qthr_atomic32_read_acqb(&tse->wait_state) == 0)
            return;
        qthr_event_swait(&tse->event, spincount);
        if (qthr_atomic32_read_acqb(&tse->wait_state) == 0)
            return;
    }
}

// ---------------------------------------------------------------------------
// Initialisation and destruction

static qthr_memory* lived_hooks(int lived)
{
    switch (lived) {
    case QTHR_RWMUTEX_LONG_LIVED:
        return &qthr_mem__.long_lived;
    case QTHR_RWMUTEX_SHORT_LIVED:
        return &qthr_mem__.short_lived;
    default:
        return &qthr_mem__.standard;
    }
}

int qthr_rwmutex_init_opt(qthr_rwmutex* rw, const qthr_rwmutex_opt* opt)
{
    rw->rq_end = nullptr;
    rw->rank = opt ? opt->rank : QTHR_LOCK_RANK_NONE;
    rw->key = opt ? opt->key : 0;
    int type = opt ? opt->type : QTHR_RWMUTEX_TYPE_NORMAL;
    int length = 1;
    switch (type) {
    case QTHR_RWMUTEX_TYPE_NORMAL:
        break;
    case QTHR_RWMUTEX_TYPE_FREQUENT_READ:
        length = qthr_reader_groups_slots;
        if (qthr_main_threads_slots <= length) {
            // Every main thread can have a slot of its own.
            type = QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ;
            length = qthr_main_threads_slots;
        }
        break;
    case QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ:
        length = qthr_main_threads_slots;
        break;
    default:
        return EINVAL;
    }
    if (length == 1)
        type = QTHR_RWMUTEX_TYPE_NORMAL;
    rw->type = type;

    if (type == QTHR_RWMUTEX_TYPE_NORMAL) {
        rw->tdata.queued_readers = 0;
    } else {
        int lived = opt->lived;
        size_t size = (size_t)(length + 1) * QRTS_CACHE_LINE_SIZE;
        char* mem = (char*)lived_hooks(lived)->alloc(size);
        if (!mem)
            return ENOMEM;
        QthrRwmtxReaderSlot* slots =
            (QthrRwmtxReaderSlot*)(((UWord)mem + QRTS_CACHE_LINE_SIZE - 1) & ~(UWord)(QRTS_CACHE_LINE_SIZE - 1));
        slots[0].byte_offset = (Sint32)((char*)slots - mem);
        slots[0].lived = lived;
        for (int ix = 0; ix < length; ix++) {
            qthr_atomic32_init(&slots[ix].readers, 0);
            slots[ix].waiting_readers = 0;
        }
        rw->tdata.slots = slots;
    }

    if (qthr_no_spin) {
        rw->main_spincount = 0;
        rw->aux_spincount = 0;
    } else {
        int main_spin = qthr_default_main_spincount;
        int aux_spin = qthr_default_aux_spincount;
        if (opt) {
            if (opt->main_spincount >= 0)
                main_spin = opt->main_spincount > QTHR_MAX_SPINCOUNT ? QTHR_MAX_SPINCOUNT : opt->main_spincount;
            if (opt->aux_spincount >= 0)
                aux_spin = opt->aux_spincount > QTHR_MAX_SPINCOUNT ? QTHR_MAX_SPINCOUNT : opt->aux_spincount;
        }
        if (main_spin < aux_spin)
            main_spin = aux_spin;
        rw->main_spincount = (Sint16)main_spin;
        rw->aux_spincount = (Sint16)aux_spin;
    }

    rw->queue = nullptr;
    qthr_atomic32_init(&rw->flags, 0);
    int res = pthread_mutex_init(&rw->qlock, nullptr);
    if (res != 0 && type != QTHR_RWMUTEX_TYPE_NORMAL) {
        QthrRwmtxReaderSlot* slots = rw->tdata.slots;
        lived_hooks(slots[0].lived)->free((char*)slots - slots[0].byte_offset);
    }
    return res;
}

int qthr_rwmutex_init(qthr_rwmutex* rw)
{
    return qthr_rwmutex_init_opt(rw, nullptr);
}

size_t qthr_rwmutex_size(qthr_rwmutex* rw)
{
    if (rw->type == QTHR_RWMUTEX_TYPE_NORMAL)
        return 0;
    return (size_t)(slots_length(rw) + 1) * QRTS_CACHE_LINE_SIZE;
}

// The queue-lock part of destroy: EINVAL while the mutex is locked or
// waited for.
static int mtxb_destroy(qthr_rwmutex* rw)
{
    QTHR_QLOCK(rw);
    Sint32 act = qthr_atomic32_read(&rw->flags);
    QTHR_QUNLOCK(rw);
    if (act != 0)
        return EINVAL;
    return pthread_mutex_destroy(&rw->qlock);
}

int qthr_rwmutex_destroy(qthr_rwmutex* rw)
{
    if (rw->type != QTHR_RWMUTEX_TYPE_NORMAL) {
        // Clear a sticky READ_LOCKED left by readers that have all gone.
        Sint32 act = qthr_atomic32_read(&rw->flags);
        if (act == R_LOCKED)
            rwmutex_try_complete_runlock(rw, act, nullptr, 0, 0, 0);
    }
    int res = mtxb_destroy(rw);
    if (res != 0)
        return res;
    if (rw->type != QTHR_RWMUTEX_TYPE_NORMAL) {
        QthrRwmtxReaderSlot* slots = rw->tdata.slots;
        lived_hooks(slots[0].lived)->free((char*)slots - slots[0].byte_offset);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Read lock

static QRTS_FORCE_INLINE int rwmutex_freqread_rlock(qthr_rwmutex* rw, qthr_ts_event* tse, int trylock);

// The calling thread's own record, for the read paths of the frequent kinds.
// It is the record bound to the thread, never a temporary copy, so it needs
// no peek mark (a mark only keeps a temporary copy from being freed while
// peeked at): the uncontended read lock and unlock read it and nothing more.
static QRTS_FORCE_INLINE qthr_ts_event* own_ts_event(void)
{
    return qthr_lookup_ts_event__(0);
}

// Blocking slow path of a frequent-kind reader that backed off.
static void rwmutex_freqread_rlock_wait(qthr_rwmutex* rw, qthr_ts_event* tse)
{
    int spincount = spincount_of(rw, tse);
    int own_spins = spincount < QTHR_OWN_SPIN_MAX ? spincount : QTHR_OWN_SPIN_MAX;
    int event_spins = spincount - own_spins;
    for (;;) {
        Sint32 act = qthr_atomic32_read(&rw->flags);
        while (act & (W_LOCKED | W_WAIT)) {
            if (own_spins <= 0) {
                qthr_ts_event* wtse = qthr_use_ts_event(tse);
                event_wait(rw, wtse, event_spins, QTHR_RWMTX_WAIT_TYPE_READ, 1);
                qthr_leave_ts_event(wtse);
                return;
            }
            qthr_spin_body();
            act = qthr_atomic32_read(&rw->flags);
            own_spins--;
        }
        if (rwmutex_freqread_rlock(rw, tse, 1) != EBUSY)
            return;
    }
}

// Frequent-kind read lock of a thread in its slot that read the word `act`
// other than READ_LOCKED (the rest of rwmutex_freqread_rlock).
static QRTS_NOINLINE int rwmutex_freqread_rlock_contended(qthr_rwmutex* rw, qthr_ts_event* tse, Sint32 act,
                                                          int trylock)
{
    int wake_other_readers;
    for (;;) {
        Sint32 want;
        wake_other_readers = 0;
        if (act == 0) {
            want = R_LOCKED;
        } else if (act == R_LOCKED) {
            break;
        } else if (act & (W_LOCKED | W_WAIT)) {
            rwmutex_freqread_restore_failed_tryrlock(rw, tse);
            if (trylock)
                return EBUSY;
            rwmutex_freqread_rlock_wait(rw, tse);
            return 0;
        } else if (act & RECHECK) {
            // Checkers are scanning and READ_LOCKED is set again: no writer
            // holds or waits, so our slot entry holds the lock.
            if ((act & R_LOCKED) == 0)
                QTHR_FATAL(EFAULT);
            if (act & R_WAIT)
                wake_other_readers = 1;
            break;
        } else {
            want = act | R_LOCKED;
            if (act & CHECKERS)
                want |= RECHECK;  // tell the checkers we came in meanwhile
            if (act & R_WAIT)
                wake_other_readers = 1;
        }
        Sint32 exp = act;
        // Acquire: taking the lock.
        act = qthr_atomic32_cmpxchg_acqb(&rw->flags, want, exp);
        if (act == exp)
            break;
    }
    if (wake_other_readers)
        rwmutex_transfer_read_lock(rw);
    return 0;
}

// Frequent-kind read lock of the thread whose own (or peeked) record is
// `tse`.
static QRTS_FORCE_INLINE int rwmutex_freqread_rlock(qthr_rwmutex* rw, qthr_ts_event* tse, int trylock)
{
    freqread_rdrs_inc(rw, tse);
    // Full barrier: our slot entry is visible before we read the word, so
    // that either a checker sees us or we see its writer.
    qthr_full_barrier();
    // Acquire: a READ_LOCKED seen here may have been set after a writer's
    // release, which must then be ordered before our critical section.
    Sint32 act = qthr_atomic32_read_acqb(&rw->flags);
    if (act == R_LOCKED)
        return 0;
    return rwmutex_freqread_rlock_contended(rw, tse, act, trylock);
}

void qthr_rwmutex_freqread_rlock_contended__(qthr_rwmutex* rw, qthr_ts_event* tse, Sint32 act)
{
    rwmutex_freqread_rlock_contended(rw, tse, act, 0);
}

// Blocking slow path of a normal-kind reader.
static void rwmutex_normal_rlock_wait(qthr_rwmutex* rw, Sint32 initial)
{
    qthr_ts_event* tse = qthr_get_ts_event();
    int spincount = spincount_of(rw, tse);
    int own_spins = spincount < QTHR_OWN_SPIN_MAX ? spincount : QTHR_OWN_SPIN_MAX;
    int event_spins = spincount - own_spins;
    Sint32 act = initial;
    for (;;) {
        while (act & (W_LOCKED | W_WAIT)) {
            if (own_spins <= 0) {
                event_wait(rw, tse, event_spins, QTHR_RWMTX_WAIT_TYPE_READ, 0);
                qthr_leave_ts_event(tse);
                return;
            }
            qthr_spin_body();
            act = qthr_atomic32_read(&rw->flags);
            own_spins--;
        }
        Sint32 exp = act;
        // Acquire: taking the lock.
        act = qthr_atomic32_cmpxchg_acqb(&rw->flags, exp + 1, exp);
        if (act == exp)
            break;
    }
    qthr_leave_ts_event(tse);
}

void qthr_rwmutex_rlock(qthr_rwmutex* rw)
{
    qthr_lock_check_wait(rw, rw->rank, rw->key);
    if (rw->type == QTHR_RWMUTEX_TYPE_NORMAL) {
        Sint32 exp = 0;
        for (;;) {
            // Acquire: taking the lock.
            Sint32 act = qthr_atomic32_cmpxchg_acqb(&rw->flags, exp + 1, exp);
            if (act == exp)
                return;
            if (act & (W_LOCKED | W_WAIT)) {
                rwmutex_normal_rlock_wait(rw, act);
                return;
            }
            exp = act;
        }
    } else {
        rwmutex_freqread_rlock(rw, own_ts_event(), 0);
    }
}

#define QTHR_NORMAL_TRYRLOCK_RETRIES 6

static int rwmutex_tryrlock(qthr_rwmutex* rw)
{
    if (rw->type == QTHR_RWMUTEX_TYPE_NORMAL) {
        // Acquire: taking the lock.
        Sint32 act = qthr_atomic32_cmpxchg_acqb(&rw->flags, 1, 0);
        if (act == 0)
            return 0;
        for (int tries = QTHR_NORMAL_TRYRLOCK_RETRIES; tries > 0 && !(act & (W_LOCKED | W_WAIT)); tries--) {
            Sint32 exp = act;
            act = qthr_atomic32_cmpxchg_acqb(&rw->flags, exp + 1, exp);
            if (act == exp)
                return 0;
        }
        return EBUSY;
    }
    return rwmutex_freqread_rlock(rw, own_ts_event(), 1);
}

int qthr_rwmutex_tryrlock(qthr_rwmutex* rw)
{
    int res = rwmutex_tryrlock(rw);
    if (res == 0)
        qthr_lock_check_held(rw, rw->rank, rw->key);
    return res;
}

void qthr_rwmutex_runlock(qthr_rwmutex* rw)
{
    qthr_lock_check_released(rw, rw->rank);
    if (rw->type == QTHR_RWMUTEX_TYPE_NORMAL) {
        // Release: the critical section stays before the next writer.
        Sint32 act = qthr_atomic32_dec_read_relb(&rw->flags);
        if (only_wait_flags(act))
            rwmutex_unlock_wake(rw, 0, act, 0);
        return;
    }
    qthr_ts_event* tse = own_ts_event();
    Sint32 left = freqread_rdrs_dec_read_relb(rw, tse);
    // Full barrier: as when backing off, leaving comes before the look.
    qthr_full_barrier();
    if (left == 0) {
        Sint32 act = qthr_atomic32_read(&rw->flags);
        if (act != R_LOCKED)
            rwmutex_freqread_rdrs_dec_chk_wakeup(rw, tse, act);
    }
}

void qthr_rwmutex_freqread_runlock_wake__(qthr_rwmutex* rw, qthr_ts_event* tse, Sint32 act)
{
    rwmutex_freqread_rdrs_dec_chk_wakeup(rw, tse, act);
}

// ---------------------------------------------------------------------------
// Write lock

static void rwmutex_write_lock_wait(qthr_rwmutex* rw, Sint32 initial, int freq)
{
    qthr_ts_event* tse = qthr_peek_ts_event();
    int spincount = spincount_of(rw, tse);
    int own_spins = spincount < QTHR_OWN_SPIN_MAX ? spincount : QTHR_OWN_SPIN_MAX;
    int event_spins = spincount - own_spins;
    Sint32 act = initial;
    for (;;) {
        while (act != 0) {
            if (freq && act == R_LOCKED) {
                own_spins--;
                if (rwmutex_try_complete_runlock(rw, act, tse, 0, 0, 1) != EBUSY)
                    goto done;
            }
            if (own_spins <= 0) {
                qthr_ts_event* wtse = qthr_use_ts_event(tse);
                event_wait(rw, wtse, event_spins, QTHR_RWMTX_WAIT_TYPE_WRITE, freq);
                qthr_leave_ts_event(wtse);
                goto done;
            }
            qthr_spin_body();
            act = qthr_atomic32_read(&rw->flags);
            own_spins--;
        }
        // Acquire: taking the lock.
        act = qthr_atomic32_cmpxchg_acqb(&rw->flags, W_LOCKED, 0);
        if (act == 0)
            break;
    }
done:
    qthr_unpeek_ts_event(tse);
}

void qthr_rwmutex_rwlock_wait__(qthr_rwmutex* rw, Sint32 act)
{
    rwmutex_write_lock_wait(rw, act, rw->type != QTHR_RWMUTEX_TYPE_NORMAL);
}

void qthr_rwmutex_rwlock(qthr_rwmutex* rw) { qthr_rwmutex_rwlock_fast(rw); }

static int rwmutex_tryrwlock(qthr_rwmutex* rw)
{
    Sint32 act;
    if (rw->type == QTHR_RWMUTEX_TYPE_NORMAL) {
        // Acquire: taking the lock.
        act = qthr_atomic32_cmpxchg_acqb(&rw->flags, W_LOCKED, 0);
        return act == 0 ? 0 : EBUSY;
    }
    act = qthr_atomic32_read(&rw->flags);
    while (act == 0) {
        act = qthr_atomic32_cmpxchg_acqb(&rw->flags, W_LOCKED, 0);
        if (act == 0)
            return 0;
    }
    if (act == R_LOCKED)
        return rwmutex_try_complete_runlock(rw, act, nullptr, 0, 1, 1);
    return EBUSY;
}

int qthr_rwmutex_tryrwlock(qthr_rwmutex* rw)
{
    int res = rwmutex_tryrwlock(rw);
    if (res == 0)
        qthr_lock_check_held(rw, rw->rank, rw->key);
    return res;
}

void qthr_rwmutex_rwunlock_wake__(qthr_rwmutex* rw, Sint32 act) { rwmutex_unlock_wake(rw, 1, act, 0); }

void qthr_rwmutex_rwunlock(qthr_rwmutex* rw) { qthr_rwmutex_rwunlock_fast(rw); }

// ---------------------------------------------------------------------------
// Reader groups

int qthr_rwmutex_set_reader_group(int group)
{
    if (group < 0 || group >= qthr_reader_groups_slots)
        return EINVAL;
    qthr_ts_event* tse = qthr_get_ts_event();
    if (!(tse->flags & (QTHR_TS_EV_QTHREAD | QTHR_TS_EV_TMP))) {
        qthr_leave_ts_event(tse);
        return EINVAL;
    }
    tse->reader_group = (Uint16)group;
    qthr_leave_ts_event(tse);
    return 0;
}
