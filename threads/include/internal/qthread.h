// The thread library: the runtime's only layer over POSIX threads.
//
// This header offers the core: the two-step initialisation, thread creation
// with a start handshake, thread names, thread-specific data, exit handlers,
// main-thread status, the per-thread event record qthr_ts_event on which
// every blocking operation of the library sleeps, the spinning locks
// (qthr_spinlock and the spinning read/write lock qthr_rwlock) and the
// library's monotonic clock. Atomics are in qthr_atomic.h, one-shot events in
// pthread/qthr_event.h, mutexes, condition variables and the reader-optimised
// read/write mutex in qthr_mutex.h.
//
// Start-up order: qthr_init before any allocator exists (the library then
// allocates nothing), qthr_late_init once the allocators are up, with the
// memory hooks the library uses from then on. No library thread may be
// created before qthr_late_init.
//
// Error convention: misuse the caller can handle returns an error number
// (EINVAL, ENOMEM, EBUSY, EACCES); a platform call that must not fail and
// does is fatal (qthr_fatal_error__).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstddef>

#include "base/qrts_base.h"
#include "threads/include/internal/pthread/qthr_event.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthr_fatal.h"

struct QrtsCpuInfo;

typedef pthread_t qthr_tid;
typedef pthread_key_t qthr_tsd_key;

// The longest thread name the platform keeps.
#define QTHR_THR_NAME_MAX 15

// One set of memory hooks. Null hooks at late init fall back to the
// platform's malloc, realloc and free.
typedef struct {
    void* (*alloc)(size_t size);
    void* (*realloc)(void* ptr, size_t size);
    void (*free)(void* ptr);
} qthr_memory;

// Given to qthr_init (may be null). The prepare function runs on the creator
// before every thread creation; its result goes to the parent function (on
// the creator, after the creation, also after a failed one) and to the child
// function (on the new thread, before the thread function).
typedef struct {
    void* (*thread_create_prepare_func)(void);
    void (*thread_create_parent_func)(void* prep);
    void (*thread_create_child_func)(void* prep);
} qthr_init_data;

// Given to qthr_late_init (may be null).
typedef struct {
    qthr_memory mem_standard;
    qthr_memory mem_short_lived;
    qthr_memory mem_long_lived;
    int reader_groups;  // read/write mutex reader groups (0 or 1: none)
    int main_threads;   // threads that may take main-thread status (0..65535)
} qthr_late_init_data;

// Options of qthr_thr_create (the pointer may be null).
typedef struct {
    int detached;              // nonzero: created detached
    int suggested_stack_size;  // kilowords (1024 words of 8 bytes); negative: platform default
    const char* name;          // null or at most QTHR_THR_NAME_MAX characters
} qthr_thr_opts;

#define QTHR_THR_OPTS_DEFAULT_INITER {0, -1, nullptr}

// ---------------------------------------------------------------------------
// Library state

extern int qthr_not_inited__;             // 1 until qthr_init succeeds
extern int qthr_not_completely_inited__;  // 1 until qthr_late_init succeeds

// The memory hooks, set by qthr_late_init.
typedef struct {
    qthr_memory standard;
    qthr_memory short_lived;
    qthr_memory long_lived;
} QthrMemHooks;
extern QthrMemHooks qthr_mem__;

extern QrtsCpuInfo* qthr_cpu_info__;
extern UWord qthr_pagesize__;
extern UWord qthr_min_stack_size__;  // 140 KiB rounded up to pages, plus one page
extern UWord qthr_max_stack_size__;  // 64 MiB rounded up to pages
extern pthread_key_t qthr_ts_event_key__;

// ---------------------------------------------------------------------------
// Initialisation and threads

int qthr_init(const qthr_init_data* data);            // 0, EINVAL (second call) or an error
int qthr_late_init(const qthr_late_init_data* data);  // 0 or an error

// Creates a thread running func(arg); returns only after the thread has
// started (0) or failed to (an error number; nothing runs then).
int qthr_thr_create(qthr_tid* tid, void* (*func)(void*), void* arg, const qthr_thr_opts* opts);
int qthr_thr_join(qthr_tid tid, void** res);
int qthr_thr_detach(qthr_tid tid);
// Runs the exit handlers, then ends the calling thread.
QRTS_NORETURN void qthr_thr_exit(void* res);
qthr_tid qthr_self(void);
int qthr_equal_tids(qthr_tid a, qthr_tid b);

// Thread names: at most QTHR_THR_NAME_MAX characters.
int qthr_getname(qthr_tid tid, char* buf, size_t size);
// Names the calling thread; a longer name is ignored.
void qthr_setname(const char* name);

// Exit handlers run, the last installed first, when a library thread's
// function returns and in qthr_thr_exit; never on other threads.
int qthr_install_exit_handler(void (*func)(void));  // 0, EINVAL (null), ENOMEM

// The calling thread's stack limit (the lowest usable address), or null
// when unknown. Library threads get theirs at creation; other threads may
// set it once.
void* qthr_get_stacklimit(void);
int qthr_set_stacklimit(void* limit);  // 0, EACCES (already set), EINVAL (null)

// Marks (on) or unmarks the calling thread as main thread n, 1 <= n <= the
// main-thread count of late init. A main thread has its own reader slot in
// extremely-frequent-read mutexes and spins with the main spin count.
int qthr_set_main_thr_status(int on, int n);  // 0 or EINVAL
int qthr_get_main_thr_status(int* on);        // 0

// Thread-specific data: thin wrappers of the platform's keys; the name is
// only a label.
int qthr_tsd_key_create(qthr_tsd_key* key, const char* name);
int qthr_tsd_key_delete(qthr_tsd_key key);
int qthr_tsd_set(qthr_tsd_key key, void* value);
void* qthr_tsd_get(qthr_tsd_key key);

int qthr_sigmask(int how, const sigset_t* set, sigset_t* oset);
int qthr_sigwait(const sigset_t* set, int* sig);  // 0 or the error of the wait
int qthr_kill(qthr_tid tid, int sig);

// The library's monotonic clock in nanoseconds; 0 when the clock is broken.
Sint64 qthr_get_monotonic_time(void);
int qthr_get_monotonic_time_is_broken(void);

// Whether the kernel `sysname` at `release` has a monotonic clock that cannot
// be used (Linux before 2.6.33, SunOS up to 5.7). Checked once by qthr_init.
int qthr_monotonic_clock_broken__(const char* sysname, const char* release);

// ---------------------------------------------------------------------------
// Per-thread event records
//
// Every thread has one record, made on its first need and returned to the
// library's pool when the thread ends. A blocking operation takes the record
// "in use"; when it is already in use (a lock wait inside a callback of
// another wait) the operation works on a temporary copy instead, freed when
// released. Only the owning thread touches a record, except that wakers
// clear wait_state and set the event of a record queued for waiting (under
// the waiter queue's lock for next/prev).

#define QTHR_TS_EV_QTHREAD 0x1   // the thread was created by the library
#define QTHR_TS_EV_TMP 0x4       // a temporary copy, freed when released
#define QTHR_TS_EV_MAIN_THR 0x8  // the thread has main-thread status
#define QTHR_TS_EV_BUSY 0x10     // held by a blocking operation
#define QTHR_TS_EV_PEEK 0x20     // being inspected

struct QRTS_CACHE_ALIGNED qthr_ts_event {
    // Queue links: next also links the pool's free list.
    qthr_ts_event* next;
    qthr_ts_event* prev;
    qthr_event event;
    void* user_data;           // null in a new record; for the record's users
    qthr_atomic32 wait_state;  // wait type still waited for; cleared by the waker
    Uint32 wait_type;          // wait type the record is queued for
    Uint32 flags;              // QTHR_TS_EV_*; owner only
    Uint16 reader_group;       // read/write mutex reader group, 0 by default
    Uint16 main_thread_no;     // 0: not a main thread
};
static_assert(sizeof(qthr_ts_event) % QRTS_CACHE_LINE_SIZE == 0, "records fill whole cache lines");

// Number of records taken from the pool and not returned.
Sint qthr_no_used_tse(void);

// Takes a record from the pool: a temporary copy of *tsep when it holds a
// record, else a new record, bound to the calling thread unless temporary.
// 0 or an error number (ENOMEM). The record's event is reset.
int qthr_make_ts_event__(qthr_ts_event** tsep, int temporary);
// Returns a record to the pool; 0. Its event stays initialised there (see
// the pool in qthr_aux.cpp for why).
int qthr_free_ts_event__(qthr_ts_event* tse);

// A thread's record is bound to it under qthr_ts_event_key__, whose
// destructor returns the record to the pool when the thread ends (library
// thread or not), and in this thread-local variable, set together with the
// key: every read lock of the frequent kinds looks its thread's record up,
// and a thread-local read costs a load where the key lookup costs a call.
extern constinit thread_local qthr_ts_event* qthr_ts_event_fast__;

QRTS_FORCE_INLINE qthr_ts_event* qthr_get_tse__(void)
{
    return qthr_ts_event_fast__;
}

// Binds tse (null: none) to the calling thread, in the key and in the
// thread-local variable.
QRTS_FORCE_INLINE int qthr_set_tse__(qthr_ts_event* tse)
{
    int res = pthread_setspecific(qthr_ts_event_key__, tse);
    if (res == 0)
        qthr_ts_event_fast__ = tse;
    return res;
}

// The slow path of qthr_lookup_ts_event__: a temporary copy of tse, or a
// new record bound to the calling thread when tse is null. Out of line, so
// that the lookup's callers keep the record in a register.
qthr_ts_event* qthr_lookup_ts_event_slow__(qthr_ts_event* tse);

// The calling thread's record, made and bound when it has none; with
// copy_if_busy, a temporary copy when the record is in use.
QRTS_FORCE_INLINE qthr_ts_event* qthr_lookup_ts_event__(int copy_if_busy)
{
    qthr_ts_event* tse = qthr_get_tse__();
    if (QRTS_LIKELY(tse && (!copy_if_busy || !(tse->flags & QTHR_TS_EV_BUSY))))
        return tse;
    return qthr_lookup_ts_event_slow__(tse);
}

#define QTHR_TSE_SITE__ "../include/internal/qthread"

QRTS_FORCE_INLINE qthr_ts_event* qthr_get_ts_event(void)
{
    qthr_ts_event* tse = qthr_lookup_ts_event__(1);
    tse->flags |= QTHR_TS_EV_BUSY;
    return tse;
}

QRTS_FORCE_INLINE void qthr_leave_ts_event(qthr_ts_event* tse)
{
    tse->flags &= ~QTHR_TS_EV_BUSY;
    if ((tse->flags & (QTHR_TS_EV_TMP | QTHR_TS_EV_PEEK)) == QTHR_TS_EV_TMP)
        qthr_free_ts_event__(tse);
}

QRTS_FORCE_INLINE qthr_ts_event* qthr_peek_ts_event(void)
{
    qthr_ts_event* tse = qthr_lookup_ts_event__(0);
    tse->flags |= QTHR_TS_EV_PEEK;
    return tse;
}

QRTS_FORCE_INLINE void qthr_unpeek_ts_event(qthr_ts_event* tse)
{
    tse->flags &= ~QTHR_TS_EV_PEEK;
    if ((tse->flags & (QTHR_TS_EV_TMP | QTHR_TS_EV_BUSY)) == QTHR_TS_EV_TMP)
        qthr_free_ts_event__(tse);
}

// Takes `tse` (the caller's record) in use; when it already is, a temporary
// copy is taken in use instead and returned.
inline qthr_ts_event* qthr_use_ts_event(qthr_ts_event* tse)
{
    if (tse->flags & QTHR_TS_EV_BUSY) {
        int res = qthr_make_ts_event__(&tse, 0);
        if (res != 0)
            qthr_fatal_error__(QTHR_TSE_SITE__, __LINE__, __func__, res);
    }
    tse->flags |= QTHR_TS_EV_BUSY;
    return tse;
}

#undef QTHR_TSE_SITE__

// ---------------------------------------------------------------------------
// Spinning locks: never yield, never sleep. For very short critical sections.

// 0 free, 1 held.
typedef struct {
    qthr_atomic32 lock;
} qthr_spinlock;

QRTS_FORCE_INLINE int qthr_spinlock_init(qthr_spinlock* l)
{
    qthr_atomic32_init(&l->lock, 0);
    return 0;
}

QRTS_FORCE_INLINE int qthr_spinlock_destroy(qthr_spinlock* l)
{
    return qthr_atomic32_read(&l->lock) != 0 ? EBUSY : 0;
}

QRTS_FORCE_INLINE void qthr_spin_lock(qthr_spinlock* l)
{
    // Acquire: the critical section stays after the lock is taken.
    while (qthr_atomic32_cmpxchg_acqb(&l->lock, 1, 0) != 0) {
        while (qthr_atomic32_read(&l->lock) != 0)  // spin on reads, not swaps
            qthr_spin_body();
    }
}

QRTS_FORCE_INLINE void qthr_spin_unlock(qthr_spinlock* l)
{
    // Release: the critical section stays before the lock is freed.
    qthr_atomic32_set_relb(&l->lock, 0);
}

// Spinning read/write lock: bit 30 while a writer holds or claims it, bits
// 0-29 count the readers. A writer that has claimed the bit keeps new
// readers out; readers already in keep it until they leave.
#define QTHR_RWLOCK_WRITER ((Sint32)0x40000000)

typedef struct {
    qthr_atomic32 lock;
} qthr_rwlock;

QRTS_FORCE_INLINE int qthr_rwlock_init(qthr_rwlock* l)
{
    qthr_atomic32_init(&l->lock, 0);
    return 0;
}

QRTS_FORCE_INLINE int qthr_rwlock_destroy(qthr_rwlock* l)
{
    return qthr_atomic32_read(&l->lock) != 0 ? EBUSY : 0;
}

QRTS_FORCE_INLINE void qthr_read_lock(qthr_rwlock* l)
{
    // Acquire on every swap that lets the reader in.
    Sint32 exp = 0;
    for (;;) {
        Sint32 act = qthr_atomic32_cmpxchg_acqb(&l->lock, exp + 1, exp);
        if (act == exp)
            return;
        while (act & QTHR_RWLOCK_WRITER) {
            qthr_spin_body();
            act = qthr_atomic32_read(&l->lock);
        }
        exp = act;
    }
}

QRTS_FORCE_INLINE void qthr_read_unlock(qthr_rwlock* l)
{
    // Release: the reader's accesses stay before a writer's.
    qthr_atomic32_dec_relb(&l->lock);
}

QRTS_FORCE_INLINE void qthr_write_lock(qthr_rwlock* l)
{
    // Acquire on the swap that claims the writer bit; readers still inside
    // are waited for with acquire reads, ordering their releases before us.
    Sint32 act = qthr_atomic32_cmpxchg_acqb(&l->lock, QTHR_RWLOCK_WRITER, 0);
    if (act == 0)
        return;
    for (;;) {
        while (act & QTHR_RWLOCK_WRITER) {
            qthr_spin_body();
            act = qthr_atomic32_read(&l->lock);
        }
        Sint32 exp = act;
        act = qthr_atomic32_cmpxchg_acqb(&l->lock, exp | QTHR_RWLOCK_WRITER, exp);
        if (act == exp)
            break;
    }
    if (act != 0) {
        while (qthr_atomic32_read_acqb(&l->lock) != QTHR_RWLOCK_WRITER)
            qthr_spin_body();
    }
}

QRTS_FORCE_INLINE void qthr_write_unlock(qthr_rwlock* l)
{
    qthr_atomic32_set_relb(&l->lock, 0);
}
