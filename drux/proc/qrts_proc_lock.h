// Process locks, lookups of processes by pid, and reference counts.
//
// Each process has five locks, bits 0-4 of its lock word, always taken in
// bit order (a lower bit before a higher one); for the same bit of two
// processes, the one with the lower pid first. Bits 5-9 are the locks'
// waiter flags: a flag is set while its lock has queued waiters (and
// briefly while a thread that holds the pid-hashed mutex tests the lock on
// its way into the queue). Bits 10-31 are 0.
//
// An uncontended take or release is one compare-and-swap, from the word
// as read (also when the taker holds other locks of the process). A contended
// taker spins a bounded number of rounds (taking the free locks below the
// lowest busy one as it goes), then queues its thread event record on the
// lock's FIFO waiter queue and sleeps. A release that finds the waiter flag
// set does not free the lock: it hands it to the oldest waiter, which it
// wakes once that waiter holds every lock it asked for. So a lock with
// waiters never becomes free, and waiters are served in arrival order.
//
// The waiter queues of all processes and the wanted-locks words of queued
// records are guarded by 1024 pid-hashed mutexes (qrts_pix_locks), held only
// for queue operations, never while a thread sleeps.
//
// Deadlock freedom rests on the order: a thread blocks on lock L of process
// X only while every lock it holds comes earlier (a lower bit on any
// process, or the same bit on a process with a lower pid);
// qrts_proc_safelock and qrts_pid2proc_opt release and retake locks to keep
// it so.
#pragma once

#include <cerrno>

#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_ptab.h"
#include "threads/include/internal/qthr_mutex.h"

// ORDER MATTERS: the lock order is the bit order.
#define QRTS_PROC_LOCK_MAIN 0x1    // the process itself: heap, registers, dictionary; held while it runs
#define QRTS_PROC_LOCK_MSGQ 0x2    // the signal in-queue
#define QRTS_PROC_LOCK_BTM 0x4     // BIF-timer data
#define QRTS_PROC_LOCK_STATUS 0x8  // scheduling, suspension, priority, system tasks
#define QRTS_PROC_LOCK_TRACE 0x10  // trace data
#define QRTS_PROC_LOCKS_ALL 0x1f
#define QRTS_PROC_LOCK_COUNT 5
#define QRTS_PROC_LOCK_WAITER_SHIFT 5
#define QRTS_PROC_LOCKS_WAITERS (QRTS_PROC_LOCKS_ALL << QRTS_PROC_LOCK_WAITER_SHIFT)

// Options of qrts_pid2proc_opt.
#define QRTS_P2P_FLG_ALLOW_OTHER_X 1  // an exiting process too (it must still be in its slot)
#define QRTS_P2P_FLG_TRY_LOCK 2       // never wait: &qrts_invalid_process when a lock is busy
#define QRTS_P2P_FLG_INC_REFC 4       // take a reference for the caller

#define QRTS_NO_OF_PIX_LOCKS 1024

struct QRTS_CACHE_ALIGNED QrtsPixLock {
    qthr_mutex mtx;
};
extern QrtsPixLock qrts_pix_locks[QRTS_NO_OF_PIX_LOCKS];

// The process table's invalid element, and the result of a lookup that
// would have had to wait.
extern process qrts_invalid_process;

// Once at start-up: the pid-hashed mutexes, the exit handler that gives back
// an exiting thread's event record, and the spin limits for `cpus`
// processors (0 or less: unknown).
void qrts_init_proc_lock(int cpus);
// The spin limits for `cpus` processors and the current number of normal
// schedulers: for main threads of the thread library, and for others.
void qrts_proc_lock_spin_limits(int cpus, int* main_limit, int* other_limit);

// Every normal, dirty CPU and dirty I/O scheduler thread calls this when it
// starts, so that it never makes its event record while contending for a
// lock.
void qrts_proc_lock_prepare_proc_lock_waiter(void);

// All five locks held (a new process stays unreachable until its creator
// releases them), no waiters.
void qrts_proc_lock_init(process* p);
QRTS_FORCE_INLINE void qrts_proc_lock_fin(process* p) {}

QRTS_FORCE_INLINE QrtsPixLock* qrts_pid2pixlock(Term pid)
{
    return &qrts_pix_locks[internal_pid_decoded(pid) % QRTS_NO_OF_PIX_LOCKS];
}

// The slow paths. pix_lock: the pid-hashed mutex when the caller knows it,
// else null. lock_failed returns with all of `locks` held; observed is the
// lock word the fast path saw. unlock_failed hands `locks`, each held by the
// caller with its waiter flag set, to their waiters.
void qrts_proc_lock_failed(process* p, QrtsPixLock* pix_lock, Uint32 locks, Uint32 observed);
void qrts_proc_unlock_failed(process* p, QrtsPixLock* pix_lock, Uint32 locks);

// The lock order's record (threads/include/internal/qthr_lock_rank.h): lock
// bit 1 << i of p has the rank QTHR_LOCK_RANK_PROC_MAIN + i and p's pid as its
// key, so that the record's order is the order above; its waiter queue's
// address stands for it. The three forms check every bit of `locks`, in bit
// order, before a wait, record them after a trylock, and drop them after a
// release. Builds without the check compile them to nothing.
static_assert(QTHR_LOCK_RANK_PROC_TRACE == QTHR_LOCK_RANK_PROC_MAIN + QRTS_PROC_LOCK_COUNT - 1);

QRTS_FORCE_INLINE const void* qrts_proc_lock_check_id(process* p, int ix) { return &p->lock.queue[ix]; }
QRTS_FORCE_INLINE qthr_lock_rank qrts_proc_lock_rank(int ix) { return (qthr_lock_rank)(QTHR_LOCK_RANK_PROC_MAIN + ix); }

QRTS_FORCE_INLINE void qrts_proc_lock_check_wait(process* p, Uint32 locks)
{
    for (int ix = 0; QTHR_LOCK_CHECK && ix < QRTS_PROC_LOCK_COUNT; ix++)
        if (locks & ((Uint32)1 << ix))
            qthr_lock_check_wait(qrts_proc_lock_check_id(p, ix), qrts_proc_lock_rank(ix), (Uint64)p->id);
}

QRTS_FORCE_INLINE void qrts_proc_lock_check_held(process* p, Uint32 locks)
{
    for (int ix = 0; QTHR_LOCK_CHECK && ix < QRTS_PROC_LOCK_COUNT; ix++)
        if (locks & ((Uint32)1 << ix))
            qthr_lock_check_held(qrts_proc_lock_check_id(p, ix), qrts_proc_lock_rank(ix), (Uint64)p->id);
}

QRTS_FORCE_INLINE void qrts_proc_lock_check_released(process* p, Uint32 locks)
{
    for (int ix = 0; QTHR_LOCK_CHECK && ix < QRTS_PROC_LOCK_COUNT; ix++)
        if (locks & ((Uint32)1 << ix))
            qthr_lock_check_released(qrts_proc_lock_check_id(p, ix), qrts_proc_lock_rank(ix));
}

// The lock word as it is. No barrier: a snapshot for tests and
// diagnostics, and the value a take's swap starts from (the swap checks
// it). A take starts from the word as read, not 0: a thread that takes
// locks of a process while it holds others of it (a scheduler scheduling
// the process out, a sender holding the receiver's main lock, a receive
// holding its own) would otherwise always pay for a swap that fails.
QRTS_FORCE_INLINE Uint32 qrts_proc_raw_lock_flags(process* p)
{
    return (Uint32)qthr_atomic32_read(&p->lock.flags);
}

QRTS_FORCE_INLINE void qrts_proc_lock(process* p, Uint32 locks)
{
    qrts_proc_lock_check_wait(p, locks);
    Uint32 exp = qrts_proc_raw_lock_flags(p);
    for (;;) {
        if (exp & locks) {
            qrts_proc_lock_failed(p, nullptr, locks, exp);
            return;
        }
        // Acquire: the guarded data is read after the locks are taken.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_acqb(&p->lock.flags, (Sint32)(exp | locks), (Sint32)exp);
        if (act == exp)
            return;
        exp = act;
    }
}

// 0 with every lock of `locks` taken, or EBUSY with none of them.
QRTS_FORCE_INLINE int qrts_proc_trylock(process* p, Uint32 locks)
{
    Uint32 exp = qrts_proc_raw_lock_flags(p);
    for (;;) {
        if (exp & locks)
            return EBUSY;
        // Acquire: as in qrts_proc_lock.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_acqb(&p->lock.flags, (Sint32)(exp | locks), (Sint32)exp);
        if (act == exp) {
            qrts_proc_lock_check_held(p, locks);
            return 0;
        }
        exp = act;
    }
}

// Releases `locks`; those with waiters pass to them instead.
QRTS_FORCE_INLINE void qrts_proc_unlock(process* p, Uint32 locks)
{
    qrts_proc_lock_check_released(p, locks);
    // No barrier on the first read; the swap carries release (the guarded
    // data is read and written before the locks are let go). Release order
    // alone, without the full fence of the _relb form: the waiters' flags
    // live in the same word, so no earlier store of ours has to be ordered
    // before the swap's load, and a fence on every release is a fence on
    // every send, wait and scheduling pass.
    Uint32 w = (Uint32)qthr_atomic32_read(&p->lock.flags);
    Uint32 want;
    for (;;) {
        // A lock whose waiter flag is set stays set.
        want = w & ((w >> QRTS_PROC_LOCK_WAITER_SHIFT) | ~locks);
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_wb(&p->lock.flags, (Sint32)want, (Sint32)w);
        if (act == w)
            break;
        w = act;
    }
    if (want & locks)
        qrts_proc_unlock_failed(p, nullptr, want & locks);
}

// Locks two processes without deadlock. a_proc may be null; b_proc may
// not. On return the caller holds have | need on each. Locks it held may
// have been released and retaken meanwhile: what they guard must be read
// again.
void qrts_proc_safelock(process* a_proc, Uint32 a_have, Uint32 a_need, process* b_proc, Uint32 b_have,
                        Uint32 b_need);

// The local process with that pid, with need_locks taken (c_p: the caller's
// process or null, holding c_p_have_locks). Null when there is none, the pid
// is not a local pid, the process is exiting (unless
// QRTS_P2P_FLG_ALLOW_OTHER_X) or it went away while the caller waited for its
// locks; &qrts_invalid_process with QRTS_P2P_FLG_TRY_LOCK when a lock was
// busy (nothing taken on it then).
process* qrts_pid2proc_opt(process* c_p, Uint32 c_p_have_locks, Term pid, Uint32 need_locks, int flags);

QRTS_FORCE_INLINE process* qrts_pid2proc(process* c_p, Uint32 c_p_have_locks, Term pid, Uint32 need_locks)
{
    return qrts_pid2proc_opt(c_p, c_p_have_locks, pid, need_locks, 0);
}

// The process in pid's table slot, exiting or not; null when the slot holds
// none with that pid. The caller keeps it from being freed: a managed
// thread by thread progress, others by a delay or a reference.
QRTS_FORCE_INLINE process* qrts_proc_lookup_raw(Term pid)
{
    if (!is_internal_pid(pid))
        return nullptr;
    return (process*)qrts_ptab_lookup(&qrts_proc, pid);
}

// ---------------------------------------------------------------------------
// Reference counts: one for the table, one for each holder that may use the
// pointer after the process left the table.

QRTS_FORCE_INLINE void qrts_proc_inc_refc(process* p)
{
    // No barrier: the caller already has the process by a lock, a reference
    // or thread progress.
    qthr_atomic_inc(&p->ref_count);
}

// Drops a reference; the last one frees the process.
QRTS_FORCE_INLINE void qrts_proc_dec_refc(process* p)
{
    // Release: this holder's use of the process ends before the count drops.
    if (qthr_atomic_dec_read_relb(&p->ref_count) == 0) {
        // Acquire: every other holder's use ended before the record goes.
        (void)qthr_atomic_read_acqb(&p->ref_count);
        qrts_free_proc(p);
    }
}

// The process with that pid (and for the first, not exiting) with a
// reference taken, or null. Neither takes a lock.
process* qrts_proc_lookup_inc_refc(Term pid);
process* qrts_proc_lookup_raw_inc_refc(Term pid);
