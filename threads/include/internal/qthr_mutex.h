// Blocking locks of the thread library: the plain mutex qthr_mutex and the
// condition variable qthr_cond (one atomic word each, threads that must
// wait sleep on it through qthr_futex.h), and the reader-optimised
// read/write mutex qthr_rwmutex, the lock of most shared tables of the
// runtime.
//
// A read/write mutex comes in three kinds:
//   normal                    one atomic word counts the readers;
//   frequent read             readers count themselves in one counter per
//                             reader group, each on its own cache line;
//   extremely frequent read   one counter per main thread, written by that
//                             thread alone (other threads share slot 0).
// A contended thread spins for its spin count (main threads the main count,
// others the aux count) and then sleeps on its own qthr_ts_event in the
// mutex's waiter queue. Writers are preferred: a queued writer stops new
// readers. Queued readers form one run that is woken at once.
#pragma once

#include <pthread.h>

#include <cerrno>

#include "base/qrts_base.h"
#include "threads/include/internal/qthr_lock_rank.h"
#include "threads/include/internal/qthread.h"

// ---------------------------------------------------------------------------
// Mutex and condition variable

// The mutex word: QTHR_MUTEX_FREE, QTHR_MUTEX_LOCKED (held, nobody asleep
// on it) or QTHR_MUTEX_CONTENDED (held, and a thread may sleep on it). An
// uncontended lock is one acquire compare-and-swap FREE -> LOCKED and its
// unlock one release compare-and-swap LOCKED -> FREE; a thread that finds
// the mutex held marks it CONTENDED before it sleeps, so the unlock that
// finds CONTENDED frees the word and wakes one sleeper. A woken thread
// takes the word as CONTENDED: others may still sleep on it.
#define QTHR_MUTEX_FREE 0
#define QTHR_MUTEX_LOCKED 1
#define QTHR_MUTEX_CONTENDED 2

typedef struct {
    qthr_atomic32 state;  // QTHR_MUTEX_*
    qthr_lock_rank rank;  // fixed at init
    Uint32 key;           // its order among the locks of its rank
} qthr_mutex;

// A condition variable: a wake-up sequence, advanced by every signal and
// broadcast (a waiter sleeps only while it is unchanged since the waiter
// read it under the mutex, so no wake-up between that read and its sleep
// is lost), and the number of waiters, so that a signal without waiters
// makes no system call.
typedef struct {
    qthr_atomic32 seq;
    qthr_atomic32 waiters;
} qthr_cond;

// Options of the *_init_opt forms. A mutex's options are its place in the
// lock order (qthr_lock_rank.h): its rank and, among mutexes of one rank
// that a thread may hold together (lock stripes, say), its key;
// qthr_mutex_init makes an unranked one. A condition variable's options are
// accepted and ignored.
typedef struct qthr_mutex_opt {
    qthr_lock_rank rank = QTHR_LOCK_RANK_NONE;
    Uint32 key = 0;
} qthr_mutex_opt;
typedef struct {
    int unused;
} qthr_cond_opt;

int qthr_mutex_init(qthr_mutex* mtx);  // 0
int qthr_mutex_init_opt(qthr_mutex* mtx, const qthr_mutex_opt* opt);
int qthr_mutex_destroy(qthr_mutex* mtx);  // 0, or EBUSY while it is held

// The slow paths: the lock of a held mutex (returns with it held) and the
// unlock of a contended one.
void qthr_mutex_lock_wait__(qthr_mutex* mtx);
void qthr_mutex_unlock_wake__(qthr_mutex* mtx);

QRTS_FORCE_INLINE int qthr_mutex_trylock(qthr_mutex* mtx)
{
    // Acquire: the guarded data is read after the lock is taken.
    if (qthr_atomic32_cmpxchg_acqb(&mtx->state, QTHR_MUTEX_LOCKED, QTHR_MUTEX_FREE) != QTHR_MUTEX_FREE)
        return EBUSY;
    qthr_lock_check_held(mtx, mtx->rank, mtx->key);
    return 0;
}

QRTS_FORCE_INLINE void qthr_mutex_lock(qthr_mutex* mtx)
{
    qthr_lock_check_wait(mtx, mtx->rank, mtx->key);
    // Acquire: as in qthr_mutex_trylock.
    if (QRTS_UNLIKELY(qthr_atomic32_cmpxchg_acqb(&mtx->state, QTHR_MUTEX_LOCKED, QTHR_MUTEX_FREE) !=
                      QTHR_MUTEX_FREE))
        qthr_mutex_lock_wait__(mtx);
}

QRTS_FORCE_INLINE void qthr_mutex_unlock(qthr_mutex* mtx)
{
    qthr_lock_check_released(mtx, mtx->rank);
    // Release: the guarded data is written before the lock is let go. The
    // waiter mark lives in the word itself, so the swap that frees it also
    // sees whether anybody may sleep: no store has to be ordered before a
    // load of another word.
    if (QRTS_UNLIKELY(qthr_atomic32_cmpxchg_wb(&mtx->state, QTHR_MUTEX_FREE, QTHR_MUTEX_LOCKED) !=
                      QTHR_MUTEX_LOCKED))
        qthr_mutex_unlock_wake__(mtx);
}

int qthr_cond_init(qthr_cond* cnd);  // 0
int qthr_cond_init_opt(qthr_cond* cnd, const qthr_cond_opt* opt);
int qthr_cond_destroy(qthr_cond* cnd);  // 0, or EBUSY while a thread waits on it
void qthr_cond_signal(qthr_cond* cnd);
void qthr_cond_broadcast(qthr_cond* cnd);
// Spurious wake-ups happen: re-check the condition.
void qthr_cond_wait(qthr_cond* cnd, qthr_mutex* mtx);

// ---------------------------------------------------------------------------
// Mutex-library settings

// From qthr_init: spinning is off on a machine with one processor.
void qthr_mutex_lib_init(int configured_cpus);
// From qthr_late_init: spin counts and reader-slot counts.
int qthr_mutex_lib_late_init(int reader_groups, int main_threads);

// ---------------------------------------------------------------------------
// Read/write mutex

#define QTHR_RWMUTEX_TYPE_NORMAL 0
#define QTHR_RWMUTEX_TYPE_FREQUENT_READ 1
#define QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ 2

// Which memory hook set holds the reader slots.
#define QTHR_RWMUTEX_LONG_LIVED 0
#define QTHR_RWMUTEX_SHORT_LIVED 1
#define QTHR_RWMUTEX_UNKNOWN_LIVED 2  // the standard set

typedef struct qthr_rwmutex_opt {
    int type;             // QTHR_RWMUTEX_TYPE_*
    int lived;            // QTHR_RWMUTEX_*_LIVED
    int main_spincount;   // negative: the library default
    int aux_spincount;    // negative: the library default
    qthr_lock_rank rank;  // in the lock order; qthr_rwmutex_init: unranked
    Uint32 key = 0;       // its order among the locks of its rank held together (as a mutex's)
} qthr_rwmutex_opt;

#define QTHR_RWMUTEX_OPT_DEFAULT_INITER \
    {QTHR_RWMUTEX_TYPE_NORMAL, QTHR_RWMUTEX_UNKNOWN_LIVED, -1, -1, QTHR_LOCK_RANK_NONE}

// The flag word.
#define QTHR_RWMTX_WRITE_LOCKED ((Sint32)0x80000000)  // a writer holds the lock
#define QTHR_RWMTX_WAIT_WRITE ((Sint32)0x40000000)    // a writer is queued
#define QTHR_RWMTX_WAIT_READ ((Sint32)0x20000000)     // a reader is queued
#define QTHR_RWMTX_WAIT_FLAGS (QTHR_RWMTX_WAIT_WRITE | QTHR_RWMTX_WAIT_READ)
// Frequent kinds: readers may hold the lock through their slots. Sticky:
// it stays after the last reader leaves until a thread that scanned every
// slot and found them all zero clears it.
#define QTHR_RWMTX_READ_LOCKED ((Sint32)0x10000000)
// Frequent kinds: READ_LOCKED was set again while slot checkers ran.
#define QTHR_RWMTX_RECHECK ((Sint32)0x08000000)
// Frequent kinds: threads currently scanning the reader slots.
#define QTHR_RWMTX_CHECKERS_MASK ((Sint32)0x07ffffff)
// Normal kind: readers holding the lock.
#define QTHR_RWMTX_READERS_MASK ((Sint32)0x1fffffff)

// Values of a waiting record's wait_type and wait_state.
#define QTHR_RWMTX_WAIT_TYPE_READ ((Uint32)QTHR_RWMTX_WAIT_READ)
#define QTHR_RWMTX_WAIT_TYPE_WRITE ((Uint32)QTHR_RWMTX_WAIT_WRITE)

// One reader slot of the frequent kinds, alone on its cache line.
typedef struct QRTS_CACHE_ALIGNED {
    // Readers that hold the lock through this slot. A main thread's own slot
    // (extremely frequent kind, slot n for main thread n) is written by that
    // thread alone, with plain atomic stores.
    qthr_atomic32 readers;
    Sint32 waiting_readers;  // readers of this slot in the queue; queue lock
    // Meaningful in slot 0 only: how to free the array.
    Sint32 byte_offset;  // from the allocated address to slot 0
    Sint32 lived;
} QthrRwmtxReaderSlot;
static_assert(sizeof(QthrRwmtxReaderSlot) == QRTS_CACHE_LINE_SIZE, "one slot per cache line");

typedef struct {
    // Changed by every lock operation: fast paths touch only this word (and
    // in the frequent kinds the reader's own slot).
    qthr_atomic32 flags;
    Sint16 aux_spincount;
    Sint16 main_spincount;
    // Guards the waiter queue, the reader-run end and the queued-reader
    // counts. Always the innermost lock; nobody sleeps or runs a callback
    // while holding it.
    pthread_mutex_t qlock;
    // Waiters: circular, doubly linked through next/prev, oldest first.
    // Writers are queued in arrival order; all queued readers form one run
    // that sits where the first of them arrived.
    qthr_ts_event* queue;
    int type;  // the kind actually used
    qthr_lock_rank rank;  // fixed at init
    Uint32 key;           // fixed at init
    qthr_ts_event* rq_end;  // last record of the reader run; null: no reader queued
    union {
        int queued_readers;          // normal kind (queue lock)
        QthrRwmtxReaderSlot* slots;  // frequent kinds
    } tdata;
} qthr_rwmutex;

// 0, EINVAL (unknown type), ENOMEM (slot array) or the platform's error.
int qthr_rwmutex_init_opt(qthr_rwmutex* rwmtx, const qthr_rwmutex_opt* opt);
int qthr_rwmutex_init(qthr_rwmutex* rwmtx);  // normal kind, default spin counts
// Bytes of the reader-slot array: (slots + 1) * 64, or 0 for the normal kind.
size_t qthr_rwmutex_size(qthr_rwmutex* rwmtx);
// 0, EINVAL while locked or waited for, or the platform's error.
int qthr_rwmutex_destroy(qthr_rwmutex* rwmtx);

void qthr_rwmutex_rlock(qthr_rwmutex* rwmtx);
int qthr_rwmutex_tryrlock(qthr_rwmutex* rwmtx);  // 0 or EBUSY
void qthr_rwmutex_runlock(qthr_rwmutex* rwmtx);
void qthr_rwmutex_rwlock(qthr_rwmutex* rwmtx);
int qthr_rwmutex_tryrwlock(qthr_rwmutex* rwmtx);  // 0 or EBUSY
void qthr_rwmutex_rwunlock(qthr_rwmutex* rwmtx);

// Puts the calling thread, which the library must have created, in reader
// group `group` (0 <= group < the reader-group slot count): 0 or EINVAL.
int qthr_rwmutex_set_reader_group(int group);
