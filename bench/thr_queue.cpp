// Many producers, one consumer: the thread queue against the lock-free
// multi-producer queue a C++ user would pick (moodycamel::ConcurrentQueue)
// and a std::deque behind a std::mutex. Producers are plain threads (the
// queue's unmanaged path); the consumer is the only managed thread, confirms
// thread progress between batches and cleans the queue, so the thread
// queue's figures include freeing every element, where ConcurrentQueue keeps
// items in blocks it reuses. All consumers poll: no side sleeps. The unit is
// one item through the queue; the consumer checks that none is lost,
// duplicated or reordered.
//
//   bench_thr_queue [producers]
#include <concurrentqueue/concurrentqueue.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "bench/bench_threads.h"
#include "bench/bench_timing.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/thr/qrts_thr_queue.h"
#include "sys/start/qrts_layers.h"
#include "threads/include/internal/qthread.h"

namespace {

struct Queue {
    const char* name;
    void (*enqueue)(void* q, void* data);
    void* (*dequeue)(void* q);  // null when empty
    void (*idle)(void* q);      // the consumer between batches and when empty
    void* q;
};

// n items from producers producers through queue; the nanoseconds they took.
// Exits on a lost, duplicated or reordered item.
double run_items(const Queue& queue, int producers, Uint n)
{
    const Uint per_producer = (n + (Uint)producers - 1) / (Uint)producers;
    const Uint total = per_producer * (Uint)producers;
    std::vector<Uint> next_seq(producers + 1, 0);
    auto produce = [&](int no) {
        for (Uint seq = 0; seq < per_producer; seq++)
            queue.enqueue(queue.q, (void*)(((UWord)no << 32 | (UWord)seq) + 1));
    };
    auto consume = [&] {
        for (Uint received = 0; received < total;) {
            UWord d = (UWord)queue.dequeue(queue.q);
            if (!d) {
                queue.idle(queue.q);
                sched_yield();
                continue;
            }
            d--;
            int p = (int)(d >> 32);
            if (p < 1 || p > producers || (Uint)(d & 0xFFFFFFFF) != next_seq[p]++) {
                fprintf(stderr, "%s: item lost or out of order\n", queue.name);
                exit(1);
            }
            if (++received % 1024 == 0)
                queue.idle(queue.q);
        }
    };
    return bench_run_threads(producers, [](int) {}, produce, consume) * (double)n / (double)total;
}

// The thread queue; the consumer leads thread progress alone.
QrtsThrPrgrData* consumer_tpd;

void noop(void*) {}
void q_enqueue(void* q, void* data) { qrts_thr_q_enqueue((QrtsThrQ*)q, data); }
void* q_dequeue(void* q) { return qrts_thr_q_dequeue((QrtsThrQ*)q); }
void confirm(void)
{
    if (qrts_thr_progress_update(consumer_tpd))
        qrts_thr_progress_leader_update(consumer_tpd);
}

void q_idle(void* q)
{
    confirm();
    while (qrts_thr_q_clean((QrtsThrQ*)q) == QRTS_THR_Q_STATE_DIRTY)
        ;
}

// The lock-free peer, with an implicit producer per producing thread.
typedef moodycamel::ConcurrentQueue<void*> LockFree;

void c_enqueue(void* q, void* data) { ((LockFree*)q)->enqueue(data); }
void* c_dequeue(void* q)
{
    void* data;
    return ((LockFree*)q)->try_dequeue(data) ? data : nullptr;
}

// The locked peer.
struct Locked {
    std::mutex mtx;
    std::deque<void*> items;
};

void d_enqueue(void* q, void* data)
{
    Locked* l = (Locked*)q;
    std::lock_guard<std::mutex> lock(l->mtx);
    l->items.push_back(data);
}

void* d_dequeue(void* q)
{
    Locked* l = (Locked*)q;
    std::lock_guard<std::mutex> lock(l->mtx);
    if (l->items.empty())
        return nullptr;
    void* data = l->items.front();
    l->items.pop_front();
    return data;
}

void no_idle(void*) {}

}  // namespace

int main(int argc, char** argv)
{
    // The consumer is a thread of its own.
    int producers = argc > 1 ? atoi(argv[1]) : std::max(1, bench_default_threads() - 1);
    if (producers < 1 || producers > 64) {
        fprintf(stderr, "usage: %s [producers 1..64]\n", argv[0]);
        return 2;
    }

    const qthr_late_init_data late = qrts_thread_late_init_data(1, 1);
    const QrtsLayersInit layers = {nullptr, &late, nullptr, nullptr};
    qrts_init_layers(&layers);
    qrts_thr_progress_init(0, 1, 0);
    QrtsThrPrgrCallbacks cb = {nullptr, noop, noop, noop, noop};
    consumer_tpd = qrts_thr_progress_register_managed_thread(nullptr, &cb, 1, 0);

    QrtsThrQInit init = {QRTS_THR_Q_LIVE_UNDEF, QRTS_THR_Q_LIVE_UNDEF, nullptr, nullptr, 1};
    QrtsThrQ* thr_q = qrts_thr_q_create(&init);
    LockFree lock_free;
    Locked locked;
    const Queue thread_queue = {"thread queue", q_enqueue, q_dequeue, q_idle, thr_q};
    const Queue concurrent = {"ConcurrentQueue", c_enqueue, c_dequeue, no_idle, &lock_free};
    const Queue mutex_deque = {"mutex + std::deque", d_enqueue, d_dequeue, no_idle, &locked};

    printf("# thr_queue: %d producers, one consumer, time per item\n", producers);
    auto side = [&](const Queue& queue) { return [&](Uint n) { return run_items(queue, producers, n); }; };
    bench_compare("item, many producers", "moodycamel::ConcurrentQueue",
                  "the thread queue allocates and frees a node per item", side(thread_queue), side(concurrent));
    bench_compare("item, many producers", "std::mutex + std::deque", "the thread queue allocates and frees a node per item",
                  side(thread_queue), side(mutex_deque));

    // The queue goes once thread progress lets its last elements go.
    QrtsThrQCleanState st = qrts_thr_q_destroy(thr_q);
    while (st != QRTS_THR_Q_STATE_CLEAN) {
        confirm();
        st = qrts_thr_q_clean(thr_q);
    }
    return 0;
}
