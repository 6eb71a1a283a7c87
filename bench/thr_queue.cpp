// Many producers, one consumer: the thread queue against the lock-free
// multi-producer queue a C++ user would pick (moodycamel::ConcurrentQueue)
// and a std::deque behind a std::mutex, twice:
// - scheduler producers: the producers are normal schedulers, as the
//   queue's busiest users are, and take short-lived elements from their
//   pools of the elements' pre-allocator; they confirm thread progress
//   every 16 items, as a scheduler does between processes;
// - plain producers: plain threads (the queue's unmanaged path), whose
//   elements come from the allocators.
// The consumer is a managed thread that is no scheduler; it confirms thread
// progress between batches (16 items on the scheduler rows, 1024 on the
// plain ones) and cleans the queue. Pooled elements come back to their
// pools only after thread progress has moved, so on the scheduler rows the
// confirmations decide how often a pool runs dry. The thread queue's
// figures include freeing every element (scheduler elements go back to
// their pools through the pools' remote-free queues), where ConcurrentQueue
// keeps items in blocks it reuses. All consumers poll: no side sleeps while
// it runs. The unit is one item through the queue; the consumer checks that
// none is lost, duplicated or reordered.
//
//   bench_thr_queue [producers]
#include <concurrentqueue/concurrentqueue.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "bench/bench_threads.h"
#include "bench/bench_timing.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_thr_queue.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/start/qrts_layers.h"
#include "threads/include/internal/qthread.h"

namespace {

struct Queue {
    const char* name;
    void (*enqueue)(void* q, void* data);
    void* (*dequeue)(void* q);  // null when empty
    void (*idle)(void* q);      // the consumer between batches and when empty
    void* q;
    Uint batch;  // items between the consumer's idle calls
};

// Runs producer(no), no = 1..threads, on threads, and consume() on the
// calling thread; the nanoseconds from their release to the end of all.
typedef std::function<double(int threads, const std::function<void(int)>& producer,
                             const std::function<void()>& consume)>
    RunThreads;

double plain_threads(int threads, const std::function<void(int)>& producer, const std::function<void()>& consume)
{
    return bench_run_threads(threads, [](int) {}, producer, consume);
}

// n items from producers producers through queue; the nanoseconds they took.
// Exits on a lost, duplicated or reordered item.
double run_items(const Queue& queue, const RunThreads& run, int producers, Uint n)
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
            if (++received % queue.batch == 0)
                queue.idle(queue.q);
        }
    };
    return run(producers, produce, consume) * (double)n / (double)total;
}

// The thread queue; the consumer confirms thread progress between batches.
QrtsThrPrgrData* consumer_tpd;

void noop(void*) {}
void q_enqueue(void* q, void* data) { qrts_thr_q_enqueue((QrtsThrQ*)q, data); }
void* q_dequeue(void* q) { return qrts_thr_q_dequeue((QrtsThrQ*)q); }

// A scheduler's enqueue: it confirms thread progress every 16 items.
void s_enqueue(void* q, void* data)
{
    static thread_local Uint items = 0;
    qrts_thr_q_enqueue((QrtsThrQ*)q, data);
    if (++items % 16 == 0) {
        QrtsThrPrgrData* tpd = qrts_thr_progress_data();
        if (qrts_thr_progress_update(tpd))
            qrts_thr_progress_leader_update(tpd);
    }
}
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

// Normal schedulers 1..count as producers: threads made once (a managed
// thread registers once), each with its scheduler data. Between runs they
// sleep outside thread progress; a run wakes them, they wait at the start
// line, and, released together, produce, confirming every 16 items.
struct Schedulers {
    int count;
    std::vector<QrtsSchedulerData*> data;
    std::vector<qthr_tid> tids;
    std::mutex mtx;
    std::condition_variable cnd;
    Uint64 run_no = 0;  // under mtx
    bool quit = false;  // under mtx
    const std::function<void(int)>* producer = nullptr;
    std::atomic<int> ready{0};
    std::atomic<int> go{0};
    std::atomic<int> done{0};
};

Schedulers schedulers;

void* scheduler_main(void* arg)
{
    int no = (int)(UWord)arg;
    QrtsSchedulerData* esdp = schedulers.data[no - 1];
    esdp->type = QRTS_SCHED_TYPE_NORMAL;
    esdp->no = (Uint)no;
    qrts_set_scheduler_data(esdp);
    QrtsThrPrgrCallbacks cb = {nullptr, noop, noop, noop, noop};
    QrtsThrPrgrData* tpd = qrts_thr_progress_register_managed_thread(esdp, &cb, 0, 0);
    Uint64 seen = 0;
    for (;;) {
        qrts_thr_progress_active(tpd, 0);
        qrts_thr_progress_prepare_wait(tpd);
        {
            std::unique_lock<std::mutex> lock(schedulers.mtx);
            schedulers.cnd.wait(lock, [&] { return schedulers.quit || schedulers.run_no != seen; });
            if (schedulers.quit)
                return nullptr;
            seen = schedulers.run_no;
        }
        qrts_thr_progress_finalize_wait(tpd);
        qrts_thr_progress_active(tpd, 1);
        // Release: pairs with the starter's acquire of ready.
        schedulers.ready.fetch_add(1, std::memory_order_release);
        // Acquire: pairs with the starter's release of go.
        while (!schedulers.go.load(std::memory_order_acquire))
            ;
        (*schedulers.producer)(no);
        // Release: the run's items are enqueued before the starter sees it.
        schedulers.done.fetch_add(1, std::memory_order_release);
    }
}

void start_schedulers(int count)
{
    schedulers.count = count;
    schedulers.tids.resize(count);
    for (int i = 0; i < count; i++)
        schedulers.data.push_back(new QrtsSchedulerData());
    for (int i = 0; i < count; i++)
        if (qthr_thr_create(&schedulers.tids[i], scheduler_main, (void*)(UWord)(i + 1), nullptr) != 0) {
            fprintf(stderr, "cannot create threads\n");
            exit(1);
        }
}

void stop_schedulers(void)
{
    {
        std::lock_guard<std::mutex> lock(schedulers.mtx);
        schedulers.quit = true;
    }
    schedulers.cnd.notify_all();
    for (qthr_tid tid : schedulers.tids)
        qthr_thr_join(tid, nullptr);
}

double scheduler_threads(int threads, const std::function<void(int)>& producer, const std::function<void()>& consume)
{
    if (threads != schedulers.count)
        abort();
    schedulers.producer = &producer;
    schedulers.ready.store(0, std::memory_order_relaxed);
    schedulers.go.store(0, std::memory_order_relaxed);
    schedulers.done.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(schedulers.mtx);
        schedulers.run_no++;
    }
    schedulers.cnd.notify_all();
    // Acquire: pairs with each thread's release of ready.
    while (schedulers.ready.load(std::memory_order_acquire) != threads)
        ;
    double start = bench_wall_ns();
    // Release: the threads start after everything the starter set up.
    schedulers.go.store(1, std::memory_order_release);
    consume();
    // Acquire: pairs with each thread's release of done.
    while (schedulers.done.load(std::memory_order_acquire) != threads)
        sched_yield();
    return bench_wall_ns() - start;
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
    // Producers 1..producers are normal schedulers on the scheduler rows;
    // the consumer takes managed id 0.
    qrts_no_schedulers = producers;
    qrts_thr_progress_init(producers, producers + 1, 0);
    qrts_thr_q_init();
    start_schedulers(producers);
    QrtsThrPrgrCallbacks cb = {nullptr, noop, noop, noop, noop};
    consumer_tpd = qrts_thr_progress_register_managed_thread(nullptr, &cb, 1, 0);

    QrtsThrQInit init = {QRTS_THR_Q_LIVE_UNDEF, QRTS_THR_Q_LIVE_UNDEF, nullptr, nullptr, 1};
    QrtsThrQ* thr_q = qrts_thr_q_create(&init);
    QrtsThrQInit sl_init = {QRTS_THR_Q_LIVE_SHORT, QRTS_THR_Q_LIVE_SHORT, nullptr, nullptr, 1};
    QrtsThrQ* sl_thr_q = qrts_thr_q_create(&sl_init);
    LockFree lock_free;
    Locked locked;
    const Queue sched_queue = {"thread queue", s_enqueue, q_dequeue, q_idle, sl_thr_q, 16};
    const Queue thread_queue = {"thread queue", q_enqueue, q_dequeue, q_idle, thr_q, 1024};
    const Queue concurrent = {"ConcurrentQueue", c_enqueue, c_dequeue, no_idle, &lock_free, 1024};
    const Queue mutex_deque = {"mutex + std::deque", d_enqueue, d_dequeue, no_idle, &locked, 1024};

    printf("# thr_queue: %d producers, one consumer, time per item\n", producers);
    auto side = [&](const Queue& queue, RunThreads run) {
        return [&queue, run, producers](Uint n) { return run_items(queue, run, producers, n); };
    };
    bench_compare("item, scheduler producers", "moodycamel::ConcurrentQueue",
                  "the thread queue takes and frees a pooled element per item", side(sched_queue, scheduler_threads),
                  side(concurrent, plain_threads));
    bench_compare("item, scheduler producers", "std::mutex + std::deque",
                  "the thread queue takes and frees a pooled element per item", side(sched_queue, scheduler_threads),
                  side(mutex_deque, plain_threads));
    bench_compare("item, many producers", "moodycamel::ConcurrentQueue",
                  "the thread queue allocates and frees a node per item", side(thread_queue, plain_threads),
                  side(concurrent, plain_threads));
    bench_compare("item, many producers", "std::mutex + std::deque", "the thread queue allocates and frees a node per item",
                  side(thread_queue, plain_threads), side(mutex_deque, plain_threads));

    // The queues go once thread progress lets their last elements go.
    for (QrtsThrQ* q : {sl_thr_q, thr_q}) {
        QrtsThrQCleanState st = qrts_thr_q_destroy(q);
        while (st != QRTS_THR_Q_STATE_CLEAN) {
            confirm();
            st = qrts_thr_q_clean(q);
        }
    }
    stop_schedulers();
    return 0;
}
