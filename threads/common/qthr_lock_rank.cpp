// The lock-order check: each thread's record of the ranked locks it holds.
#include "threads/include/internal/qthr_lock_rank.h"

#include <cinttypes>
#include <cstdio>

#include "threads/include/internal/qthr_fatal.h"

static const char* const qthr_lock_rank_names[QTHR_LOCK_RANK_COUNT] = {
    "unranked",
#define QTHR_LOCK_RANK_NAME(id, name) name,
    QTHR_LOCK_RANK_LIST(QTHR_LOCK_RANK_NAME)
#undef QTHR_LOCK_RANK_NAME
};

const char* qthr_lock_rank_name(qthr_lock_rank rank)
{
    return (unsigned)rank < QTHR_LOCK_RANK_COUNT ? qthr_lock_rank_names[rank] : "garbage";
}

// More locks than this held at once is itself a fault worth a report.
#define QTHR_LOCK_CHECK_MAX_HELD 32

struct QthrHeldLock {
    const void* lock;
    qthr_lock_rank rank;
    Uint64 key;
};

// Only the owning thread reads or writes its record.
struct QthrHeldLocks {
    int count;
    QthrHeldLock lock[QTHR_LOCK_CHECK_MAX_HELD];
};

static thread_local QthrHeldLocks qthr_held_locks;

// The report: both locks by name and rank (and key, where one was given).
QRTS_NORETURN static void lock_order_violated(const QthrHeldLock* held, qthr_lock_rank rank, Uint64 key)
{
    fprintf(stderr,
            "Lock order violated: taking %s (rank %d, key %" PRIu64 ") while holding %s (rank %d, key %" PRIu64
            ")\n",
            qthr_lock_rank_name(rank), (int)rank, key, qthr_lock_rank_name(held->rank), (int)held->rank,
            held->key);
    fflush(stderr);
    qthr_abort__();
}

static void record(const void* lock, qthr_lock_rank rank, Uint64 key)
{
    QthrHeldLocks* h = &qthr_held_locks;
    if (h->count == QTHR_LOCK_CHECK_MAX_HELD) {
        fprintf(stderr, "Lock order check: more than %d locks held at once, taking %s\n",
                QTHR_LOCK_CHECK_MAX_HELD, qthr_lock_rank_name(rank));
        fflush(stderr);
        qthr_abort__();
    }
    h->lock[h->count++] = QthrHeldLock{lock, rank, key};
}

void qthr_lock_check_wait__(const void* lock, qthr_lock_rank rank, Uint64 key)
{
    QthrHeldLocks* h = &qthr_held_locks;
    for (int i = 0; i < h->count; i++) {
        const QthrHeldLock* held = &h->lock[i];
        if (held->rank > rank || (held->rank == rank && held->key >= key))
            lock_order_violated(held, rank, key);
    }
    record(lock, rank, key);
}

void qthr_lock_check_held__(const void* lock, qthr_lock_rank rank, Uint64 key)
{
    record(lock, rank, key);
}

// Locks are released in any order; the latest record of the lock goes.
void qthr_lock_check_released__(const void* lock)
{
    QthrHeldLocks* h = &qthr_held_locks;
    for (int i = h->count - 1; i >= 0; i--) {
        if (h->lock[i].lock == lock) {
            for (int j = i + 1; j < h->count; j++)
                h->lock[j - 1] = h->lock[j];
            h->count--;
            return;
        }
    }
}
