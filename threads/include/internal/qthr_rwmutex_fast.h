// Inline fast paths of the read/write mutex (qthr_mutex.h), for callers that
// lock on every operation of a hot path: the uncontended read lock and
// unlock of the frequent kinds and the uncontended write lock and unlock
// of every kind, each an atomic or two on the caller's side and a call only
// when the flag word says the lock is contended. They act as
// qthr_rwmutex_rlock, _runlock, _rwlock and _rwunlock and may be mixed with
// them on one mutex; the protocol is described in
// threads/common/qthr_mutex.cpp, which holds the out-of-line remainders.
#pragma once

#include "threads/include/internal/qthr_mutex.h"

// The remainders, each taking over where the fast path stopped.
// A reader of a frequent kind counted in its slot that read `act`, not
// READ_LOCKED alone, from the flag word.
void qthr_rwmutex_freqread_rlock_contended__(qthr_rwmutex* rw, qthr_ts_event* tse, Sint32 act);
// A reader of a frequent kind that left its slot, leaving it empty, and then read
// `act`, not READ_LOCKED alone.
void qthr_rwmutex_freqread_runlock_wake__(qthr_rwmutex* rw, qthr_ts_event* tse, Sint32 act);
// A writer whose compare-and-swap found `act`, not 0.
void qthr_rwmutex_rwlock_wait__(qthr_rwmutex* rw, Sint32 act);
// A writer leaving the lock whose word held `act`, not WRITE_LOCKED alone.
void qthr_rwmutex_rwunlock_wake__(qthr_rwmutex* rw, Sint32 act);

// The reader-slot index of the thread whose record is tse in a mutex of a
// frequent kind: its reader group, or in the extremely frequent kind its
// main-thread number (0 for threads that share slot 0).
QRTS_FORCE_INLINE int qthr_rwmutex_slot_ix__(qthr_rwmutex* rw, qthr_ts_event* tse)
{
    return rw->type == QTHR_RWMUTEX_TYPE_FREQUENT_READ ? tse->reader_group : tse->main_thread_no;
}

QRTS_FORCE_INLINE void qthr_rwmutex_rlock_fast(qthr_rwmutex* rw)
{
    // A thread without a record yet gets one in the out-of-line lock.
    qthr_ts_event* tse = qthr_get_tse__();
    if (rw->type == QTHR_RWMUTEX_TYPE_NORMAL || !tse) {
        qthr_rwmutex_rlock(rw);
        return;
    }
    qthr_lock_check_wait(rw, rw->rank, rw->key);
    int ix = qthr_rwmutex_slot_ix__(rw, tse);
    // A main thread's own slot (extremely frequent kind) is written by that
    // thread alone: a store; shared slots count.
    if (rw->type == QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ && ix != 0)
        qthr_atomic32_set(&rw->tdata.slots[ix].readers, 1);
    else
        qthr_atomic32_inc(&rw->tdata.slots[ix].readers);
    // Full barrier: our slot entry is visible before we read the word, so
    // that either a checker sees us or we see its writer.
    qthr_full_barrier();
    // Acquire: a READ_LOCKED seen here may have been set after a writer's
    // release, which must then be ordered before our critical section.
    Sint32 act = qthr_atomic32_read_acqb(&rw->flags);
    if (QRTS_UNLIKELY(act != QTHR_RWMTX_READ_LOCKED))
        qthr_rwmutex_freqread_rlock_contended__(rw, tse, act);
}

QRTS_FORCE_INLINE void qthr_rwmutex_runlock_fast(qthr_rwmutex* rw)
{
    // A reader of the frequent kinds has its record since its lock.
    qthr_ts_event* tse = qthr_get_tse__();
    if (rw->type == QTHR_RWMUTEX_TYPE_NORMAL || !tse) {
        qthr_rwmutex_runlock(rw);
        return;
    }
    qthr_lock_check_released(rw, rw->rank);
    int ix = qthr_rwmutex_slot_ix__(rw, tse);
    // Release: the reader's critical section stays before a checker that
    // finds it gone.
    Sint32 left = 0;
    if (rw->type == QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ && ix != 0)
        qthr_atomic32_set_relb(&rw->tdata.slots[ix].readers, 0);
    else
        left = qthr_atomic32_dec_read_relb(&rw->tdata.slots[ix].readers);
    // Full barrier: leaving comes before the look at the word.
    qthr_full_barrier();
    if (left == 0) {
        Sint32 act = qthr_atomic32_read(&rw->flags);
        if (QRTS_UNLIKELY(act != QTHR_RWMTX_READ_LOCKED))
            qthr_rwmutex_freqread_runlock_wake__(rw, tse, act);
    }
}

QRTS_FORCE_INLINE void qthr_rwmutex_rwlock_fast(qthr_rwmutex* rw)
{
    qthr_lock_check_wait(rw, rw->rank, rw->key);
    // Acquire: taking the lock.
    Sint32 act = qthr_atomic32_cmpxchg_acqb(&rw->flags, QTHR_RWMTX_WRITE_LOCKED, 0);
    if (QRTS_UNLIKELY(act != 0))
        qthr_rwmutex_rwlock_wait__(rw, act);
}

QRTS_FORCE_INLINE void qthr_rwmutex_rwunlock_fast(qthr_rwmutex* rw)
{
    qthr_lock_check_released(rw, rw->rank);
    // Full barrier, then release: the critical section stays before the
    // next holder.
    Sint32 act = qthr_atomic32_cmpxchg_relb(&rw->flags, 0, QTHR_RWMTX_WRITE_LOCKED);
    if (QRTS_UNLIKELY(act != QTHR_RWMTX_WRITE_LOCKED))
        qthr_rwmutex_rwunlock_wake__(rw, act);
}
