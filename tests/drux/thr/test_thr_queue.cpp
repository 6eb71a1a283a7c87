// Thread queues: the empty and one-item cases, when dequeued elements are
// freed (only after thread progress, and the last one only once the marker
// stands behind it), the unmanaged-enqueuer counters, postponed frees,
// disposal, inspection, short-lived elements from the schedulers' pools,
// and many producers against one consumer, also plain threads against an
// owner that is no scheduler.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drux/mem/qrts_alloc_internal.h"
#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_thr_queue.h"
#include "drux/thr/qrts_thr_progress.h"
#include "tests/support/live_blocks.h"
#include "tests/support/thr_progress_support.h"

namespace {

void advance_to(QrtsThrPrgrData* tpd, QrtsThrPrgrVal value)
{
    while (!qrts_thr_progress_has_reached(value))
        drux_test_confirm(tpd);
}

// Cleans while there is work that needs no progress.
QrtsThrQCleanState settle(QrtsThrQ* q)
{
    QrtsThrQCleanState st;
    while ((st = qrts_thr_q_clean(q)) == QRTS_THR_Q_STATE_DIRTY)
        ;
    return st;
}

// Takes the postponed frees and counts them; frees them 50 at a time.
std::vector<void*> take_postponed(QrtsThrQ* q)
{
    std::vector<void*> elements;
    QrtsThrQFinDeQ fd;
    if (!qrts_thr_q_get_finalize_dequeue_data(q, &fd))
        return elements;
    for (QrtsThrQElement* e = fd.start; e; e = (QrtsThrQElement*)qthr_atomic_read(&e->next))
        elements.push_back(e);
    while (qrts_thr_q_finalize_dequeue(&fd))
        ;
    return elements;
}

struct Notified {
    std::atomic<int> count{0};
    static void fn(void* arg) { ((Notified*)arg)->count++; }
};

QrtsAlcType queue_type_of(int live)
{
    return live == QRTS_THR_Q_LIVE_SHORT  ? QRTS_ALC_T_SHORT_LIVED_THR_QUEUE
           : live == QRTS_THR_Q_LIVE_LONG ? QRTS_ALC_T_LONG_LIVED_THR_QUEUE
                                          : QRTS_ALC_T_THR_QUEUE;
}

QrtsThrQInit init_for(Notified* n, int auto_finalize, int live_objects = QRTS_THR_Q_LIVE_UNDEF)
{
    return {QRTS_THR_Q_LIVE_UNDEF, live_objects, n, Notified::fn, auto_finalize};
}

TEST(ThrQueue, EmptyOneItemEmpty)
{
    QrtsThrPrgrData* tpd = drux_test_main_thread_leads();
    Notified n;
    QrtsThrQInit init = init_for(&n, 1);
    QrtsThrQ* q = qrts_thr_q_create(&init);
    EXPECT_EQ(qrts_thr_q_dequeue(q), nullptr);
    EXPECT_EQ(qrts_thr_q_inspect(q, 1), QRTS_THR_Q_STATE_CLEAN);
    int item;
    qrts_thr_q_enqueue(q, &item);
    EXPECT_EQ(n.count.load(), 1) << "an enqueue into an idle queue notifies";
    EXPECT_EQ(qrts_thr_q_inspect(q, 1), QRTS_THR_Q_STATE_DIRTY);
    EXPECT_EQ(qrts_thr_q_dequeue(q), &item);
    EXPECT_EQ(qrts_thr_q_dequeue(q), nullptr);
    QrtsThrQCleanState st;
    while ((st = settle(q)) != QRTS_THR_Q_STATE_CLEAN)
        advance_to(tpd, qrts_thr_q_need_thr_progress(q));
    EXPECT_EQ(qrts_thr_q_inspect(q, 1), QRTS_THR_Q_STATE_CLEAN);
    // Disposal of an empty queue: the block goes at once (a leak otherwise).
    EXPECT_EQ(qrts_thr_q_destroy(q), QRTS_THR_Q_STATE_CLEAN);
}

TEST(ThrQueue, LastDequeuedElementWaitsForTwoStepsAndTheMarker)
{
    QrtsThrPrgrData* tpd = drux_test_main_thread_leads();
    Notified n;
    QrtsThrQInit init = init_for(&n, 0);
    QrtsThrQ* q = qrts_thr_q_create(&init);
    int item;
    qrts_thr_q_enqueue(q, &item);
    QrtsThrQElement* element = (QrtsThrQElement*)qthr_atomic_read(&q->tail.last);
    EXPECT_EQ(qrts_thr_q_dequeue(q), &item);

    // First step: from the time the element was dequeued.
    EXPECT_EQ(settle(q), QRTS_THR_Q_STATE_WAIT_PROGRESS);
    EXPECT_FALSE(qrts_thr_progress_has_reached(qrts_thr_q_need_thr_progress(q)));
    EXPECT_TRUE(take_postponed(q).empty());
    advance_to(tpd, qrts_thr_q_need_thr_progress(q));

    // Second step: from the time the marker stood behind it.
    EXPECT_EQ(settle(q), QRTS_THR_Q_STATE_WAIT_PROGRESS);
    EXPECT_EQ((QrtsThrQElement*)qthr_atomic_read(&element->next), &q->tail.marker);
    EXPECT_TRUE(take_postponed(q).empty());
    advance_to(tpd, qrts_thr_q_need_thr_progress(q));

    EXPECT_EQ(settle(q), QRTS_THR_Q_STATE_CLEAN);
    std::vector<void*> freed = take_postponed(q);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0], element);
    EXPECT_EQ(qrts_thr_q_destroy(q), QRTS_THR_Q_STATE_CLEAN);
}

TEST(ThrQueue, PostponedFreesFiftyAtATime)
{
    QrtsThrPrgrData* tpd = drux_test_main_thread_leads();
    Notified n;
    QrtsThrQInit init = init_for(&n, 0);
    QrtsThrQ* q = qrts_thr_q_create(&init);
    const int count = 120;
    std::vector<int> items(count);
    for (int& i : items)
        qrts_thr_q_enqueue(q, &i);
    for (int& i : items)
        EXPECT_EQ(qrts_thr_q_dequeue(q), &i);
    while (settle(q) != QRTS_THR_Q_STATE_CLEAN)
        advance_to(tpd, qrts_thr_q_need_thr_progress(q));

    QrtsThrQFinDeQ fd, more;
    qrts_thr_q_finalize_dequeue_state_init(&fd);
    ASSERT_TRUE(qrts_thr_q_get_finalize_dequeue_data(q, &more));
    EXPECT_FALSE(qrts_thr_q_get_finalize_dequeue_data(q, &more)) << "the queue's list was handed over";
    qrts_thr_q_append_finalize_dequeue_data(&fd, &more);
    int listed = 0;
    for (QrtsThrQElement* e = fd.start; e; e = (QrtsThrQElement*)qthr_atomic_read(&e->next))
        listed++;
    EXPECT_EQ(listed, count);
    EXPECT_EQ(qrts_thr_q_finalize_dequeue(&fd), 1);  // 50
    EXPECT_EQ(qrts_thr_q_finalize_dequeue(&fd), 1);  // 100
    EXPECT_EQ(qrts_thr_q_finalize_dequeue(&fd), 0);  // all 120
    EXPECT_EQ(fd.start, nullptr);
    EXPECT_EQ(qrts_thr_q_destroy(q), QRTS_THR_Q_STATE_CLEAN);
}

TEST(ThrQueue, UnmanagedEnqueuerHoldsCleaningAndCountersAlternate)
{
    QrtsThrPrgrData* tpd = drux_test_main_thread_leads();
    Notified n;
    QrtsThrQInit init = init_for(&n, 1);
    QrtsThrQ* q = qrts_thr_q_create(&init);
    int items[2];
    qrts_thr_q_enqueue(q, &items[0]);
    EXPECT_EQ(qrts_thr_q_dequeue(q), &items[0]);
    // The step that began at the dequeue waits for the counter that
    // unmanaged enqueuers used before it; new ones use the other.
    int tail_ix = qthr_atomic32_read(&q->tail.um_refc_ix);
    int waited = q->head.next.um_refc_ix;
    EXPECT_NE(tail_ix, waited);

    // An unmanaged enqueuer still linking on the waited counter.
    qthr_atomic_inc(&q->tail.um_refc[waited]);
    advance_to(tpd, qrts_thr_q_need_thr_progress(q));
    EXPECT_EQ(settle(q), QRTS_THR_Q_STATE_WAIT_PROGRESS) << "progress alone is not enough";
    EXPECT_EQ(settle(q), QRTS_THR_Q_STATE_WAIT_PROGRESS);
    qthr_atomic_dec(&q->tail.um_refc[waited]);
    EXPECT_EQ(qrts_thr_q_clean(q), QRTS_THR_Q_STATE_DIRTY);
    EXPECT_NE(q->head.clean_limit, &q->tail.marker) << "the clean limit moved once the counter drained";

    // An enqueue from a thread thread progress does not know counts itself
    // on the counter in use and leaves it at zero, notifying the owner.
    int before = n.count;
    DruxTestThread unregistered([&] { qrts_thr_q_enqueue(q, &items[1]); });
    unregistered.join();
    EXPECT_GE(n.count, before + 1);
    EXPECT_EQ(qthr_atomic_read(&q->tail.um_refc[0]) + qthr_atomic_read(&q->tail.um_refc[1]), 0);
    EXPECT_EQ(qrts_thr_q_dequeue(q), &items[1]);
    while (settle(q) != QRTS_THR_Q_STATE_CLEAN)
        advance_to(tpd, qrts_thr_q_need_thr_progress(q));
    EXPECT_EQ(qrts_thr_q_destroy(q), QRTS_THR_Q_STATE_CLEAN);
}

// With automatic finalize the elements are freed by the cleaning; without
// it they collect on the queue's postponed list, which the owner fetches
// before every clean here, and whatever is still listed when the queue's
// block goes is freed with it. Either way every element comes back.
TEST(ThrQueue, FinalizeDiscardsDataAndFreesTheQueue)
{
    QrtsThrPrgrData* tpd = drux_test_main_thread_leads();
    Notified n;
    for (int auto_finalize : {1, 0}) {
        for (int live : {QRTS_THR_Q_LIVE_UNDEF, QRTS_THR_Q_LIVE_SHORT, QRTS_THR_Q_LIVE_LONG}) {
            SCOPED_TRACE("automatic finalize " + std::to_string(auto_finalize) + ", queue kind " +
                         std::to_string(live));
            DruxTestLiveBlocks blocks({QRTS_ALC_T_THR_Q_ELEMENT, queue_type_of(live)});
            QrtsThrQInit init = init_for(&n, auto_finalize);
            init.live_queue = live;
            QrtsThrQ* q = qrts_thr_q_create(&init);
            int items[5];
            for (int& i : items)
                qrts_thr_q_enqueue(q, &i);
            EXPECT_EQ(qrts_thr_q_dequeue(q), &items[0]);
            // The rest is discarded; the elements wait for progress, and the
            // cleaning that finds the queue empty frees it.
            size_t fetched = take_postponed(q).size();
            QrtsThrQCleanState st = qrts_thr_q_finalize(q);
            EXPECT_EQ(st, QRTS_THR_Q_STATE_WAIT_PROGRESS);
            while (st != QRTS_THR_Q_STATE_CLEAN) {
                if (st == QRTS_THR_Q_STATE_WAIT_PROGRESS)
                    advance_to(tpd, qrts_thr_q_need_thr_progress(q));
                fetched += take_postponed(q).size();
                st = qrts_thr_q_clean(q);
            }
            EXPECT_EQ(blocks.allocated(), 6) << "five elements and the queue";
            EXPECT_EQ(blocks.live(), 0);
            if (auto_finalize)
                EXPECT_EQ(fetched, 0u);
            else
                EXPECT_LE(fetched, 5u);
        }
    }
}

TEST(ThrQueue, InspectChangesNothingButTheReadPosition)
{
    QrtsThrPrgrData* tpd = drux_test_main_thread_leads();
    Notified n;
    QrtsThrQInit init = init_for(&n, 1);
    QrtsThrQ* q = qrts_thr_q_create(&init);
    int item;
    qrts_thr_q_enqueue(q, &item);
    EXPECT_EQ(qrts_thr_q_inspect(q, 0), QRTS_THR_Q_STATE_CLEAN) << "nothing to free yet";
    EXPECT_EQ(qrts_thr_q_inspect(q, 1), QRTS_THR_Q_STATE_DIRTY) << "data waits";
    EXPECT_EQ(qrts_thr_q_inspect(q, 1), QRTS_THR_Q_STATE_DIRTY);
    EXPECT_EQ(qrts_thr_q_dequeue(q), &item);
    EXPECT_EQ(qrts_thr_q_inspect(q, 0), QRTS_THR_Q_STATE_WAIT_PROGRESS);
    advance_to(tpd, qrts_thr_q_need_thr_progress(q));
    EXPECT_EQ(qrts_thr_q_inspect(q, 0), QRTS_THR_Q_STATE_DIRTY);
    while (settle(q) != QRTS_THR_Q_STATE_CLEAN)
        advance_to(tpd, qrts_thr_q_need_thr_progress(q));
    EXPECT_EQ(qrts_thr_q_inspect(q, 1), QRTS_THR_Q_STATE_CLEAN);
    EXPECT_EQ(qrts_thr_q_destroy(q), QRTS_THR_Q_STATE_CLEAN);
}

TEST(ThrQueueDeath, DestroyingAQueueInitialisedInPlace)
{
    static QrtsThrQ q;
    QrtsThrQInit init = init_for(nullptr, 1);
    init.notify = nullptr;
    qrts_thr_q_initialize(&q, &init);
    EXPECT_EXIT(qrts_thr_q_destroy(&q), testing::KilledBySignal(SIGABRT),
                "Trying to destroy not created thread queue\n");
}

// Two normal schedulers: the short-lived elements they enqueue come from
// their own pools of the elements' pre-allocator; the owner frees the other
// scheduler's element into that scheduler's remote-free queue; a thread that
// is no scheduler gets an element from the allocator.
TEST(ThrQueue, ShortLivedElementsComeFromTheSchedulersPools)
{
    drux_test_in_own_process([] {
        qrts_no_schedulers = 2;
        QrtsSspa* sspa = qrts_thr_q_init();
        ASSERT_EQ(sspa->nthreads, 2);
        qrts_thr_progress_init(2, 3, 0);

        QrtsSchedulerData sched[2] = {};
        DruxTestActor threads[2];
        DruxTestActor aux;
        for (int i = 0; i < 2; i++)
            threads[i].post_register_scheduler(&sched[i], i + 1);
        aux.post_register_managed(1);
        for (DruxTestActor* a : {&threads[0], &threads[1], &aux})
            a->wait();
        EXPECT_EQ(threads[1].tpd, &sched[1].thr_progress_data);
        EXPECT_EQ(threads[1].tpd->id, 2) << "a scheduler's managed id is its number";

        Notified n;
        QrtsThrQInit init = init_for(&n, 1, QRTS_THR_Q_LIVE_SHORT);
        QrtsThrQ* q = qrts_thr_q_create(&init);
        auto last_element = [&] { return (char*)qthr_atomic_read(&q->tail.last); };
        auto in_pool = [&](char* e, int ix) {
            char* pool = (char*)qrts_sspa_pool(sspa, ix);
            return e >= pool && e < pool + sspa->size;
        };
        int items[3];
        char* element[3];
        threads[0].run([&] {
            qrts_thr_q_enqueue(q, &items[0]);
            element[0] = last_element();
        });
        threads[1].run([&] {
            qrts_thr_q_enqueue(q, &items[1]);
            element[1] = last_element();
        });
        aux.run([&] {
            qrts_thr_q_enqueue(q, &items[2]);
            element[2] = last_element();
        });
        EXPECT_TRUE(in_pool(element[0], 0));
        EXPECT_TRUE(in_pool(element[1], 1));
        EXPECT_TRUE(element[2] < sspa->first_blk || element[2] >= sspa->last_blk);

        // Scheduler 1 owns the queue; everybody keeps confirming meanwhile.
        QrtsSspaPool* pool1 = qrts_sspa_pool(sspa, 1);
        threads[0].run([&] {
            for (int& i : items)
                EXPECT_EQ(qrts_thr_q_dequeue(q), &i);
            QrtsThrQCleanState st;
            while ((st = qrts_thr_q_clean(q)) != QRTS_THR_Q_STATE_CLEAN) {
                threads[1].run([&] { drux_test_confirm(threads[1].tpd); });
                aux.run([&] { drux_test_confirm(aux.tpd); });
                drux_test_confirm(threads[0].tpd);
            }
            EXPECT_EQ(qrts_thr_q_destroy(q), QRTS_THR_Q_STATE_CLEAN);
        });
        EXPECT_EQ((char*)qthr_atomic_read(&pool1->remote.tail.last), element[1])
            << "scheduler 2's element went to its remote-free queue";
    });
}

// Producers, managed and not, enqueue numbered items; one consumer checks
// that each producer's items arrive once each and in order, and that every
// element is freed in the end.
TEST(ThrQueueStress, ManyProducersOneConsumer)
{
    drux_test_in_own_process([] {
        const int producers = 4;  // 0 and 1 managed, 2 and 3 not registered
        const long per_producer = 250000;
        qrts_thr_progress_init(0, 3, 0);

        DruxTestSleeper owner_sleeper;
        struct Wake {
            static void fn(void* arg) { qthr_event_set(&((DruxTestSleeper*)arg)->event); }
        };
        QrtsThrQInit init = {QRTS_THR_Q_LIVE_UNDEF, QRTS_THR_Q_LIVE_UNDEF, &owner_sleeper, Wake::fn, 0};
        QrtsThrQ* q = qrts_thr_q_create(&init);

        DruxTestActor prod[producers];
        prod[0].post_register_managed(0);
        prod[1].post_register_managed(0);
        QrtsThrPrgrCallbacks cb = owner_sleeper.callbacks();
        QrtsThrPrgrData* tpd = qrts_thr_progress_register_managed_thread(nullptr, &cb, 1, 0);
        prod[0].wait();
        prod[1].wait();

        for (int p = 0; p < producers; p++)
            prod[p].post([&, p] {
                for (long seq = 0; seq < per_producer; seq++) {
                    qrts_thr_q_enqueue(q, (void*)(((UWord)p << 32 | (UWord)seq) + 1));
                    if (p < 2 && seq % 256 == 0)
                        drux_test_confirm(prod[p].tpd);
                }
                if (p < 2)
                    drux_test_leave(prod[p].tpd);
            });

        long next_seq[producers] = {};
        long received = 0, out_of_order = 0, unknown = 0, reclaimed = 0;
        const long total = producers * per_producer;
        auto reclaim = [&] {
            QrtsThrQFinDeQ fd;
            if (qrts_thr_q_get_finalize_dequeue_data(q, &fd)) {
                for (QrtsThrQElement* e = fd.start; e; e = (QrtsThrQElement*)qthr_atomic_read(&e->next))
                    reclaimed++;
                while (qrts_thr_q_finalize_dequeue(&fd))
                    ;
            }
        };
        while (received < total) {
            UWord d = (UWord)qrts_thr_q_dequeue(q);
            if (d) {
                d--;
                int p = (int)(d >> 32);
                long seq = (long)(d & 0xFFFFFFFF);
                if (p >= producers)
                    unknown++;
                else if (seq != next_seq[p]++)
                    out_of_order++;
                received++;
                if (received % 1024 == 0) {
                    drux_test_confirm(tpd);
                    reclaim();
                }
                continue;
            }
            drux_test_confirm(tpd);
            reclaim();
            qthr_event_reset(&owner_sleeper.event);
            if (qrts_thr_q_inspect(q, 1) != QRTS_THR_Q_STATE_DIRTY)
                qthr_event_twait(&owner_sleeper.event, 1000000);
        }
        for (DruxTestActor& p : prod)
            p.wait();
        EXPECT_EQ(qrts_thr_q_dequeue(q), nullptr);

        // Now alone: every element goes once progress lets it.
        QrtsThrQCleanState st;
        while ((st = qrts_thr_q_clean(q)) != QRTS_THR_Q_STATE_CLEAN || reclaimed < total) {
            drux_test_confirm(tpd);
            reclaim();
        }
        reclaim();
        EXPECT_EQ(unknown, 0);
        EXPECT_EQ(out_of_order, 0);
        for (int p = 0; p < producers; p++)
            EXPECT_EQ(next_seq[p], per_producer) << "producer " << p;
        EXPECT_EQ(reclaimed, total);
        EXPECT_EQ(qrts_thr_q_destroy(q), QRTS_THR_Q_STATE_CLEAN);
    });
}

// Short-lived elements under concurrency, with automatic freeing: a queue
// owned by scheduler 1 gets items from scheduler 1 itself and scheduler 2
// (elements from their pools), from a managed thread that is no scheduler
// and from an unregistered thread (elements from the allocator). Every
// item arrives once and in its producer's order; no scheduler takes a
// block of another's pool; at the end every element from the allocator and
// the queue itself have been freed, and each scheduler gets every block of
// its pool back, scheduler 2 through its remote-free queue.
TEST(ThrQueueStress, ShortLivedElementsTravelBackToTheirPools)
{
    drux_test_in_own_process([] {
        const long per_producer = DRUX_TEST_EMULATED ? 20000 : 100000;
        qrts_no_schedulers = 2;
        QrtsSspa* sspa = qrts_thr_q_init();
        qrts_thr_progress_init(2, 3, 0);
        DruxTestLiveBlocks blocks({QRTS_ALC_T_SL_THR_Q_ELEMENT, QRTS_ALC_T_SHORT_LIVED_THR_QUEUE});

        // Actors 0 and 1 are schedulers 1 and 2; actor 2 is managed, no scheduler.
        QrtsSchedulerData sched[2] = {};
        DruxTestActor actor[3];
        for (int i = 0; i < 2; i++)
            actor[i].post_register_scheduler(&sched[i], i + 1);
        actor[2].post_register_managed(1);
        for (DruxTestActor& a : actor)
            a.wait();

        struct Wake {
            static void fn(void* arg) { qthr_event_set(&((DruxTestSleeper*)arg)->event); }
        };
        QrtsThrQInit init = {QRTS_THR_Q_LIVE_SHORT, QRTS_THR_Q_LIVE_SHORT, &actor[0].sleeper, Wake::fn, 1};
        QrtsThrQ* q = qrts_thr_q_create(&init);
        const int producers = 4;  // the owner, scheduler 2, the managed thread, the unregistered one
        auto item = [](int p, long seq) { return (void*)(((UWord)p << 32 | (UWord)seq) + 1); };
        auto pool_of = [&](void* e) {
            return (char*)e >= sspa->first_blk && (char*)e < sspa->last_blk
                       ? (int)((Uint)((char*)e - sspa->first_blk) / sspa->size)
                       : -1;
        };
        std::atomic<long> in_own_pool[producers] = {};
        std::atomic<long> in_other_pool{0};
        auto produce = [&](int p, long seq, QrtsThrPrgrData* tpd, int own_pool) {
            QrtsThrQPrepEnQ* e = qrts_thr_q_prepare_enqueue(q);
            int pool = pool_of(e);
            if (pool == own_pool && pool >= 0)
                in_own_pool[p]++;
            else if (pool >= 0)
                in_other_pool++;
            qrts_thr_q_enqueue_prepared(q, item(p, seq), e);
            if (tpd && seq % 64 == 0)
                drux_test_confirm(tpd);
        };

        // Scheduler 2 and the managed thread produce, then wait in thread
        // progress so that the owner's steps go on without them. Scheduler 2
        // stays at most 256 items ahead of the owner, so that its pool's
        // blocks must come back for it to go on taking them.
        std::atomic<long> received_from[producers] = {};
        for (int i : {1, 2})
            actor[i].post([&, i] {
                for (long seq = 0; seq < per_producer; seq++) {
                    while (i == 1 && seq - received_from[1].load() > 256) {
                        drux_test_confirm(actor[i].tpd);
                        std::this_thread::yield();
                    }
                    produce(i, seq, actor[i].tpd, i == 1 ? 1 : -2);
                }
                drux_test_leave(actor[i].tpd);
            });
        DruxTestThread unregistered([&] {
            for (long seq = 0; seq < per_producer; seq++)
                produce(3, seq, nullptr, -2);
        });

        // The owner produces its own share between dequeues.
        long next_seq[producers] = {};
        long out_of_order = 0;
        actor[0].run([&] {
            QrtsThrPrgrData* tpd = actor[0].tpd;
            long received = 0, own = 0;
            const long total = producers * per_producer;
            while (received < total) {
                if (own < per_producer)
                    produce(0, own++, tpd, 0);
                UWord d = (UWord)qrts_thr_q_dequeue(q);
                if (!d) {
                    drux_test_confirm(tpd);
                    qthr_event_reset(&actor[0].sleeper.event);
                    if (own >= per_producer && qrts_thr_q_inspect(q, 1) != QRTS_THR_Q_STATE_DIRTY)
                        qthr_event_twait(&actor[0].sleeper.event, 1000000);
                    continue;
                }
                d--;
                int p = (int)(d >> 32);
                if (p >= producers || (long)(d & 0xFFFFFFFF) != next_seq[p]++)
                    out_of_order++;
                else
                    received_from[p]++;
                received++;
                if (received % 256 == 0)
                    drux_test_confirm(tpd);
            }
            // Alone now: the last elements go once progress lets them.
            QrtsThrQCleanState st;
            while ((st = qrts_thr_q_clean(q)) != QRTS_THR_Q_STATE_CLEAN)
                drux_test_confirm(tpd);
            EXPECT_EQ(qrts_thr_q_destroy(q), QRTS_THR_Q_STATE_CLEAN);
            drux_test_leave(tpd);
        });
        unregistered.join();
        for (DruxTestActor& a : actor)
            a.wait();

        // Each scheduler, back in thread progress and alone in it, takes
        // blocks from its pool until it holds every block once, confirming
        // whenever the pool looks empty so that the blocks waiting in its
        // remote-free queue become takeable (alone, it moves the value on
        // itself, and the queue is looked at every eleventh empty call: the
        // bound is many times what the last blocks need). After that
        // the pool must stay empty. A block lost on the way, stuck in the
        // queue or freed twice shows here.
        const int per_pool = qrts_sspa_blocks_per_pool(1000, 2);
        for (int ix : {0, 1})
            actor[ix].run([&, ix] {
                QrtsThrPrgrData* tpd = actor[ix].tpd;
                qrts_thr_progress_finalize_wait(tpd);
                std::set<void*> taken;
                long foreign = 0, again = 0;
                auto take = [&] {
                    void* b = qrts_sspa_alloc(sspa, ix);
                    if (!b)
                        drux_test_confirm(tpd);
                    else if (pool_of(b) != ix)
                        foreign++;
                    else if (!taken.insert(b).second)
                        again++;
                    return b != nullptr;
                };
                for (int empty = 0; (int)taken.size() < per_pool && empty < 1000;)
                    empty += !take();
                for (int round = 0; round < 200; round++)
                    take();
                EXPECT_EQ((int)taken.size(), per_pool) << "pool " << ix << " did not get every block back";
                EXPECT_EQ(again, 0) << "pool " << ix << " handed out a block twice";
                EXPECT_EQ(foreign, 0) << "pool " << ix;
                for (void* b : taken)
                    qrts_sspa_free(sspa, ix, b, QRTS_ALC_T_SL_THR_Q_ELEMENT);
                drux_test_leave(tpd);
            });

        EXPECT_EQ(out_of_order, 0);
        for (int p = 0; p < producers; p++)
            EXPECT_EQ(next_seq[p], per_producer) << "producer " << p;
        EXPECT_EQ(in_other_pool.load(), 0) << "a scheduler took an element from another's pool";
        // A pool serves its blocks until it runs dry; a block freed by
        // another thread becomes takeable again only after thread progress
        // has moved on twice, once before the queue frees it and once more
        // before its remote-free queue gives it up, and progress waits for
        // every managed thread to pass a safe point. How many blocks are in
        // flight, and so how often scheduler 2 takes elements from the
        // allocator instead, is up to the machine's scheduling: under load
        // a run may take no block twice. What holds in every run is
        // checked: each pool served its blocks, and got all of them back.
        EXPECT_GE(in_own_pool[0].load(), per_pool);
        EXPECT_GE(in_own_pool[1].load(), per_pool);
        EXPECT_EQ(blocks.live(), 0) << "elements from the allocator, or the queue, not freed";
        EXPECT_GT(blocks.allocated(), 1);
    });
}

// Blocks of a fixed-size type in use in fix_alloc's instance 0, the one
// threads that are no scheduler share.
Sint fix_alloc_used(QrtsAlcType type)
{
    const QrtsAllctrThrSpec* ts = &qrts_allctr_thr_spec[QRTS_ALC_A_FIX_ALLOC];
    QrtsAllctr* a = ts->enabled ? ts->allctr[0] : (QrtsAllctr*)qrts_allctrs_info[QRTS_ALC_A_FIX_ALLOC].extra;
    QrtsAlcFixList* f = &a->fix[(qrts_alc_type_number(type) & 255) - QRTS_ALC_FIX_TYPE_FIRST];
    return qrts_alcu_cpool_enabled(a) ? (Sint)f->u.cpool.used : (Sint)f->u.nocpool.used;
}

// Unregistered threads produce into a queue with automatic freeing whose
// owner is a managed thread that is no scheduler: every element comes from
// the allocators and the owner frees them together, as many as a cleaning
// releases. Every item arrives once and in order, and every element is
// freed once: counted by a front of the memory types, or, without a front,
// by the fixed-size list of the instance the freeing thread shares (the
// owner's chains then take that instance's lock once each).
TEST(ThrQueueStress, PlainProducersAndAnOwnerThatIsNoScheduler)
{
    struct Case {
        int live;
        bool front;
    };
    for (Case c : {Case{QRTS_THR_Q_LIVE_UNDEF, true}, Case{QRTS_THR_Q_LIVE_SHORT, true},
                   Case{QRTS_THR_Q_LIVE_SHORT, false}}) {
        SCOPED_TRACE(std::string(c.live == QRTS_THR_Q_LIVE_SHORT ? "short-lived" : "standard") +
                     (c.front ? " elements, counted by a front" : " elements, counted by the fixed-size list"));
        drux_test_in_own_process([c] {
            const int producers = 3;
            static const long per_producer = DRUX_TEST_EMULATED ? 20000 : 100000;
            qrts_thr_q_init();
            QrtsThrPrgrData* tpd = drux_test_main_thread_leads();
            std::unique_ptr<DruxTestLiveBlocks> blocks;
            if (c.front)
                blocks.reset(new DruxTestLiveBlocks({QRTS_ALC_T_THR_Q_ELEMENT, QRTS_ALC_T_SL_THR_Q_ELEMENT}));
            const Sint used_before = fix_alloc_used(QRTS_ALC_T_SL_THR_Q_ELEMENT);

            QrtsThrQInit init = {QRTS_THR_Q_LIVE_UNDEF, c.live, nullptr, nullptr, 1};
            QrtsThrQ* q = qrts_thr_q_create(&init);
            long next_seq[producers] = {};
            long received = 0, out_of_order = 0;
            {
                std::vector<std::unique_ptr<DruxTestThread>> threads;
                for (int p = 0; p < producers; p++)
                    threads.emplace_back(new DruxTestThread([q, p] {
                        for (long seq = 0; seq < per_producer; seq++)
                            qrts_thr_q_enqueue(q, (void*)(((UWord)p << 32 | (UWord)seq) + 1));
                    }));
                while (received < producers * per_producer) {
                    UWord d = (UWord)qrts_thr_q_dequeue(q);
                    if (!d) {
                        drux_test_confirm(tpd);
                        settle(q);
                        std::this_thread::yield();
                        continue;
                    }
                    d--;
                    int p = (int)(d >> 32);
                    if (p >= producers || (long)(d & 0xFFFFFFFF) != next_seq[p]++)
                        out_of_order++;
                    if (++received % 512 == 0) {
                        drux_test_confirm(tpd);
                        settle(q);
                    }
                }
            }
            EXPECT_EQ(out_of_order, 0);
            while (qrts_thr_q_clean(q) != QRTS_THR_Q_STATE_CLEAN)
                drux_test_confirm(tpd);
            QrtsThrQCleanState st = qrts_thr_q_destroy(q);
            while (st != QRTS_THR_Q_STATE_CLEAN) {
                drux_test_confirm(tpd);
                st = qrts_thr_q_clean(q);
            }
            if (c.front) {
                EXPECT_EQ(blocks->live(), 0) << "every element was freed once";
                EXPECT_GE(blocks->allocated(), producers * per_producer);
            } else {
                EXPECT_EQ(fix_alloc_used(QRTS_ALC_T_SL_THR_Q_ELEMENT), used_before) << "every element was freed once";
            }
        });
    }
}

}  // namespace
