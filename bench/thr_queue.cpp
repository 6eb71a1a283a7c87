// Many producers, one consumer: the thread queue against a std::deque behind
// a std::mutex. Producers are plain threads (the queue's unmanaged path);
// the consumer is the only managed thread, confirms thread progress between
// batches and cleans the queue, so the queue's figures include freeing every
// element. Both consumers poll: neither side sleeps.
//
//   bench_thr_queue [producers] [items per producer]
//
// Prints the items per second of each queue and their ratio.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sched.h>

#include "drux/mem/qrts_alloc.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/thr/qrts_thr_queue.h"
#include "sys/common/qrts_layers.h"
#include "threads/include/internal/qthread.h"

namespace {

struct Queue {
    const char* name;
    void (*enqueue)(void* q, void* data);
    void* (*dequeue)(void* q);  // null when empty
    void (*idle)(void* q);      // the consumer between batches and when empty
    void* q;
};

struct Run {
    const Queue* queue;
    long per_producer;
    std::atomic<int> ready{0};
    std::atomic<int> go{0};
};

struct Producer {
    Run* run;
    int no;
};

void* produce(void* arg)
{
    Producer* p = (Producer*)arg;
    Run* run = p->run;
    run->ready++;
    while (!run->go.load(std::memory_order_acquire))
        ;
    for (long seq = 0; seq < run->per_producer; seq++)
        run->queue->enqueue(run->queue->q, (void*)(((UWord)p->no << 32 | (UWord)seq) + 1));
    return nullptr;
}

// Items per second; exits on a lost, duplicated or reordered item.
double measure(const Queue* queue, int producers, long per_producer)
{
    Run run;
    run.queue = queue;
    run.per_producer = per_producer;
    qthr_tid tids[64];
    Producer prods[64];
    for (int t = 0; t < producers; t++) {
        prods[t] = {&run, t};
        if (qthr_thr_create(&tids[t], produce, &prods[t], nullptr) != 0) {
            fprintf(stderr, "cannot create threads\n");
            exit(1);
        }
    }
    while (run.ready.load() != producers)
        ;
    long next_seq[64] = {};
    const long total = producers * per_producer;
    Sint64 t0 = qthr_get_monotonic_time();
    run.go.store(1, std::memory_order_release);
    for (long received = 0; received < total;) {
        UWord d = (UWord)queue->dequeue(queue->q);
        if (!d) {
            queue->idle(queue->q);
            sched_yield();
            continue;
        }
        d--;
        int p = (int)(d >> 32);
        if (p >= producers || (long)(d & 0xFFFFFFFF) != next_seq[p]++) {
            fprintf(stderr, "%s: item lost or out of order\n", queue->name);
            exit(1);
        }
        if (++received % 1024 == 0)
            queue->idle(queue->q);
    }
    Sint64 t1 = qthr_get_monotonic_time();
    for (int t = 0; t < producers; t++)
        qthr_thr_join(tids[t], nullptr);
    return (double)total / ((double)(t1 - t0) / 1e9);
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

// The reference.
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

void d_idle(void*) {}

}  // namespace

int main(int argc, char** argv)
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    int producers = argc > 1 ? atoi(argv[1]) : (int)(online > 2 ? (online < 8 ? online - 1 : 7) : 1);
    long per_producer = argc > 2 ? atol(argv[2]) : 1000000;
    if (producers < 1 || producers > 64 || per_producer < 1 || per_producer > 0xFFFFFFFF) {
        fprintf(stderr, "usage: %s [producers 1..64] [items per producer]\n", argv[0]);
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
    Locked locked;
    const Queue queues[] = {
        {"thread queue", q_enqueue, q_dequeue, q_idle, thr_q},
        {"mutex + std::deque", d_enqueue, d_dequeue, d_idle, &locked},
    };
    printf("%d producers, %ld items each, one consumer\n", producers, per_producer);
    double rate[2];
    for (int i = 0; i < 2; i++) {
        rate[i] = measure(&queues[i], producers, per_producer);
        printf("%-20s %14.0f items/s\n", queues[i].name, rate[i]);
    }
    printf("thread queue / mutex + std::deque: %.2f\n", rate[0] / rate[1]);

    // The queue goes once thread progress lets its last elements go.
    QrtsThrQCleanState st = qrts_thr_q_destroy(thr_q);
    while (st != QRTS_THR_Q_STATE_CLEAN) {
        confirm();
        st = qrts_thr_q_clean(thr_q);
    }
    return 0;
}
