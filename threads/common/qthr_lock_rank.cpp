// The lock-order check: each thread's record of the ranked locks it holds.
#include "threads/include/internal/qthr_lock_rank.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

struct QthrHeldLock {
    const void* lock;
    qthr_lock_rank rank;
    Uint64 key;
};

// The ranked locks a thread holds, in the order it took them. Only the owning
// thread reads or writes its record. A few fit in the record itself, which
// is small: static thread storage takes room from every thread's stack. More
// (check-I/O's table growth holds all 128 stripes) move to the C library's
// heap, and back once few are held again, so that nothing outlives the
// thread.
#define QTHR_HELD_IN_RECORD 16

struct QthrHeldLocks {
    int count;
    int heap_capacity;
    QthrHeldLock* heap;  // null while the locks fit in `own`
    QthrHeldLock own[QTHR_HELD_IN_RECORD];
};

static thread_local QthrHeldLocks qthr_held_locks;

static QthrHeldLock* held(QthrHeldLocks* h)
{
    return h->heap ? h->heap : h->own;
}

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
    int capacity = h->heap ? h->heap_capacity : QTHR_HELD_IN_RECORD;
    if (h->count == capacity) {
        QthrHeldLock* grown = (QthrHeldLock*)malloc(2 * (size_t)capacity * sizeof(QthrHeldLock));
        if (!grown) {
            fprintf(stderr, "Lock order check: no memory to record %s\n", qthr_lock_rank_name(rank));
            fflush(stderr);
            qthr_abort__();
        }
        memcpy(grown, held(h), (size_t)h->count * sizeof(QthrHeldLock));
        free(h->heap);
        h->heap = grown;
        h->heap_capacity = 2 * capacity;
    }
    held(h)[h->count++] = QthrHeldLock{lock, rank, key};
}

void qthr_lock_check_wait__(const void* lock, qthr_lock_rank rank, Uint64 key)
{
    QthrHeldLocks* h = &qthr_held_locks;
    for (int i = 0; i < h->count; i++) {
        const QthrHeldLock* other = &held(h)[i];
        if (other->rank > rank || (other->rank == rank && other->key >= key))
            lock_order_violated(other, rank, key);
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
    QthrHeldLock* locks = held(h);
    for (int i = h->count - 1; i >= 0; i--) {
        if (locks[i].lock == lock) {
            memmove(&locks[i], &locks[i + 1], (size_t)(h->count - i - 1) * sizeof(QthrHeldLock));
            h->count--;
            break;
        }
    }
    if (h->heap && h->count <= QTHR_HELD_IN_RECORD) {
        memcpy(h->own, h->heap, (size_t)h->count * sizeof(QthrHeldLock));
        free(h->heap);
        h->heap = nullptr;
    }
}
