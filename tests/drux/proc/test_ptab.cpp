// The process and port table: sizing, the slot shuffle of identifiers, full
// tables, reuse of slots in both modes, dead identifiers, the debug
// operations, processes_next, and the yielding listing against insertions
// and deletions made between its rounds and by concurrent threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <memory>
#include <vector>

#include "drux/proc/qrts_ptab_list.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_support.h"
#include "tests/support/thr_progress_support.h"
#include "tests/support/thread_init.h"

namespace {

QrtsPTabElement invalid_element = {QRTS_INVALID_PID, {}, {}, {}};

// Tables live for the whole program, as the runtime's do.
QrtsPTab* new_table(Sint size, bool legacy)
{
    static QrtsPTab tables[32];
    static int used;
    if (used == 32)
        abort();
    QrtsPTab* t = &tables[used++];
    qrts_ptab_init_table(t, QRTS_ALC_T_PROC_TAB, nullptr, &invalid_element, size, sizeof(QrtsPTabElement),
                         "test_table", legacy, 1, nullptr);
    return t;
}

struct InitArg {
    QrtsPTab* t;
    QrtsPTabElement* el;
};

void init_element(void* arg, Uint64 data)
{
    InitArg* a = (InitArg*)arg;
    a->el->id = make_internal_pid_data(qrts_ptab_data2number(a->t, data));
}

// The element's data, or -1 when the table refused it.
Sint64 insert(QrtsPTab* t, QrtsPTabElement* el)
{
    InitArg arg = {t, el};
    if (!qrts_ptab_new_element(t, el, &arg, init_element))
        return -1;
    return (Sint64)qrts_ptab_number2data(t, internal_pid_data(el->id));
}

Uint pix_of(QrtsPTab* t, QrtsPTabElement* el) { return qrts_ptab_id2pix(t, el->id); }

std::vector<Term> sorted(std::vector<Term> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// ---------------------------------------------------------------------------
// Sizes, identifiers and slots

TEST(PTab, SizeIsTheNextPowerOfTwoUpTo2To27)
{
    const struct {
        Sint size;
        Uint32 max;
    } cases[] = {{1, 1}, {8, 8}, {1024, 1024}, {1025, 2048}, {134217727, 1u << 27}, {Sint(1) << 28, 1u << 27}};
    for (auto c : cases)
        EXPECT_EQ(qrts_ptab_size_to_max(c.size), c.max) << c.size;
}

TEST(PTab, FullSizeTableKeepsTheInvalidElementInItsSlot)
{
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "counter mode" : "free-list mode");
        QrtsPTab* t = new_table(134217727, legacy);
        Uint32 max = qrts_ptab_max(t);
        ASSERT_EQ(max, 1u << 27);
        // One element less than slots: the invalid element counts.
        EXPECT_EQ(qrts_ptab_count(t), 1);
        EXPECT_EQ(qrts_ptab_pix2intptr_acqb(t, max - 1), &invalid_element);
        EXPECT_EQ(qrts_ptab_test_next_id(t, 0, 0), 0);

        QrtsPTabElement el{};
        EXPECT_EQ(insert(t, &el), 0);
        EXPECT_EQ(qrts_ptab_count(t), 2);
        EXPECT_EQ(qrts_ptab_lookup(t, el.id), &el);
        qrts_ptab_delete_element(t, &el);
        EXPECT_EQ(qrts_ptab_count(t), 1);
    }
}

TEST(PTab, ShuffleIsInvertibleAndSpreadsConsecutiveDataOverCacheLines)
{
    std::mt19937_64 rng(20);
    for (Sint size : {1, 4, 8, 64, 1024, 1 << 20}) {
        SCOPED_TRACE(size);
        QrtsPTab* t = new_table(size, true);
        Uint32 max = qrts_ptab_max(t);
        std::vector<Uint64> data = {0, 1, max - 1u, max, QRTS_PTAB_INVALID_DATA - 1};
        for (int i = 0; i < 200; i++)
            data.push_back(rng() & QRTS_PTAB_DATA_MASK);
        for (Uint64 d : data) {
            Uint number = qrts_ptab_data2number(t, d);
            EXPECT_EQ(qrts_ptab_number2data(t, number), d);
            EXPECT_EQ(number & (max - 1), qrts_ptab_data2pix(t, d));
            EXPECT_EQ(number >> __builtin_ctz(max), d >> __builtin_ctz(max));  // the serial stays
        }
        // Every slot is reached once by max consecutive data.
        std::vector<bool> reached(max);
        Uint32 slots = 0;
        for (Uint64 d = 5; d < 5 + max; d++) {
            Uint pix = qrts_ptab_data2pix(t, d);
            slots += pix < max && !reached[pix];
            reached[pix] = true;
        }
        EXPECT_EQ(slots, max);
        if (max >= 64) {
            std::set<Uint> lines;
            for (Uint64 d = 17; d < 25; d++)
                lines.insert(qrts_ptab_data2pix(t, d) / 8);
            EXPECT_EQ(lines.size(), 8u);
        }
    }
}

// ---------------------------------------------------------------------------
// Insertion and deletion

TEST(PTab, FullTableRefusesTheNextInsertAndKeepsItsCount)
{
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "counter mode" : "free-list mode");
        QrtsPTab* t = new_table(1024, legacy);
        std::vector<QrtsPTabElement> els(1025);
        std::set<Uint> slots;
        for (int i = 0; i < 1024; i++) {
            ASSERT_GE(insert(t, &els[i]), 0) << i;
            slots.insert(pix_of(t, &els[i]));
        }
        EXPECT_EQ(slots.size(), 1024u);
        EXPECT_EQ(insert(t, &els[1024]), -1);
        EXPECT_EQ(qrts_ptab_count(t), 1024);
        EXPECT_EQ(qrts_ptab_test_next_id(t, 0, 0), -1);

        qrts_ptab_delete_element(t, &els[500]);
        EXPECT_EQ(qrts_ptab_count(t), 1023);
        ASSERT_GE(insert(t, &els[1024]), 0);
        EXPECT_EQ(pix_of(t, &els[1024]), pix_of(t, &els[500]));
        EXPECT_EQ(qrts_ptab_count(t), 1024);
        for (int i = 0; i < 1025; i++)
            if (i != 500)
                qrts_ptab_delete_element(t, &els[i]);
        EXPECT_EQ(qrts_ptab_count(t), 0);
    }
}

// A freed slot comes back only when every other free data was handed out
// once, with the next serial; the old identifier stays dead.
TEST(PTab, SlotsAreReusedAfterTheRingWrapsWithTheNextSerial)
{
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "counter mode" : "free-list mode");
        QrtsPTab* t = new_table(1024, legacy);
        QrtsPTabElement first{};
        ASSERT_EQ(insert(t, &first), 0);
        Term old_id = first.id;
        Uint old_pix = pix_of(t, &first);
        EXPECT_EQ(qrts_ptab_lookup(t, old_id), &first);
        qrts_ptab_delete_element(t, &first);
        EXPECT_EQ(qrts_ptab_lookup(t, old_id), nullptr);

        std::vector<QrtsPTabElement> els(1024);
        for (int i = 0; i < 1023; i++) {
            ASSERT_EQ(insert(t, &els[i]), i + 1);
            EXPECT_NE(pix_of(t, &els[i]), old_pix);
        }
        EXPECT_EQ(insert(t, &els[1023]), 1024);  // data 0 + max: serial 1
        EXPECT_EQ(pix_of(t, &els[1023]), old_pix);
        EXPECT_NE(els[1023].id, old_id);
        EXPECT_EQ(qrts_ptab_lookup(t, old_id), nullptr);
        EXPECT_EQ(qrts_ptab_lookup(t, els[1023].id), &els[1023]);
        for (auto& el : els)
            qrts_ptab_delete_element(t, &el);
    }
}

TEST(PTab, NextIdCanBeSetAndSkipsTakenSlots)
{
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "counter mode" : "free-list mode");
        QrtsPTab* t = new_table(1024, legacy);
        QrtsPTabElement a{}, b{}, c{};
        ASSERT_EQ(insert(t, &a), 0);
        EXPECT_EQ(qrts_ptab_test_next_id(t, 1, 499), 500);
        ASSERT_EQ(insert(t, &b), 500);
        // From 1023 on: 1024 maps to a's slot, which is taken.
        EXPECT_EQ(qrts_ptab_test_next_id(t, 1, 1022), 1023);
        ASSERT_EQ(insert(t, &c), 1023);
        EXPECT_EQ(qrts_ptab_test_next_id(t, 1, 1023), 1025);
        for (QrtsPTabElement* el : {&a, &b, &c})
            qrts_ptab_delete_element(t, el);
    }
}

// ---------------------------------------------------------------------------
// processes_next and the debug operations

TEST(PTab, ProcessesNextWalksTheTableInRounds)
{
    QrtsPTab* t = new_table(1024, false);
    std::vector<QrtsPTabElement> els(300);
    std::vector<Term> ids;
    for (auto& el : els) {
        ASSERT_GE(insert(t, &el), 0);
        ids.push_back(el.id);
    }
    TestProcess tp(4096);
    process* p = &tp.p;

    std::vector<Term> seen;
    Term index = make_small(0);
    int rounds = 0;
    for (;;) {
        p->reds_left = 3;  // at most 75 slots and 3 identifiers a round
        Term res = qrts_ptab_processes_next(p, t, index);
        ASSERT_NE(res, THE_NON_VALUE);
        if (res == am_none)
            break;
        ASSERT_TRUE(is_tuple_arity(res, 2));
        Term next = boxed_val(res)[1];
        ASSERT_TRUE(is_small(next));
        EXPECT_GT(signed_val(next), signed_val(index));
        for (Term id : test_list_to_vector(boxed_val(res)[2]))
            seen.push_back(id);
        index = next;
        ASSERT_LT(++rounds, 1000);
    }
    EXPECT_EQ(sorted(seen), sorted(ids));
    EXPECT_EQ(signed_val(index), 1024);

    const Term bad[] = {make_small(1025), make_small(-1), am_none, NIL};
    for (Term b : bad) {
        p->fail_reason = 0;
        EXPECT_EQ(qrts_ptab_processes_next(p, t, b), THE_NON_VALUE);
        EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_BADARG);
    }
    for (auto& el : els)
        qrts_ptab_delete_element(t, &el);
}

TEST(PTab, DebugListIsInSlotOrder)
{
    QrtsPTab* t = new_table(2048, false);
    std::vector<QrtsPTabElement> els(40);
    std::vector<std::pair<Uint, Term>> by_slot;
    for (auto& el : els) {
        ASSERT_GE(insert(t, &el), 0);
        by_slot.push_back({pix_of(t, &el), el.id});
    }
    std::sort(by_slot.begin(), by_slot.end());
    TestProcess tp(4096);
    std::vector<Term> listed = test_list_to_vector(qrts_debug_ptab_list(&tp.p, t));
    ASSERT_EQ(listed.size(), by_slot.size());
    for (size_t i = 0; i < listed.size(); i++)
        EXPECT_EQ(listed[i], by_slot[i].second);

    Term info = qrts_debug_ptab_list_bif_info(&tp.p, t);
    ASSERT_TRUE(is_tuple_arity(info, 10));
    EXPECT_EQ(boxed_val(info)[3], make_small(3));  // chunks of 1000 slots
    EXPECT_EQ(boxed_val(info)[9], make_small(75));
    for (auto& el : els)
        qrts_ptab_delete_element(t, &el);
}

// ---------------------------------------------------------------------------
// Listings

// The arguments a listing trapped with (the list so far and the state),
// from the X registers of the test thread's scheduler.
std::vector<Term> trap_args(process* p)
{
    EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_TRAP);
    EXPECT_EQ(p->current_mfa, &ptab_list_continue_export.info);
    EXPECT_EQ(p->live_args, 2);
    const Term* x = qrts_proc_sched_data(p)->registers->x_reg_array;
    return std::vector<Term>(x, x + 2);
}

// Continues a listing that trapped with args to its end through its trap
// export, giving the process `reds` reductions per round and calling
// between(round) before each round.
template <typename F>
Term finish_listing(process* p, std::vector<Term> args, Sint32 reds, F between)
{
    Term res = THE_NON_VALUE;
    for (int round = 0; res == THE_NON_VALUE; round++) {
        if (round > 100000) {
            ADD_FAILURE() << "the listing does not end";
            return NIL;
        }
        between(round);
        p->reds_left = reds;
        res = ptab_list_continue_export.trampoline.bif(p, args.data(), nullptr);
        if (res == THE_NON_VALUE)
            args = trap_args(p);
    }
    return res;
}

// Listings trap: the test thread is a scheduler with a register block.
struct PTabList : testing::Test {
    TestScheduler sched{1};
    PTabList() { qrts_ptab_init(); }
};

// A whole listing, as finish_listing runs it.
template <typename F>
Term run_listing(process* p, QrtsPTab* t, Sint32 reds, F between)
{
    p->reds_left = reds;
    Term res = qrts_ptab_list(p, t);
    return res != THE_NON_VALUE ? res : finish_listing(p, trap_args(p), reds, between);
}

// A table of `live` elements at start; between rounds the callback deletes
// and inserts. The listing holds exactly the elements alive when it began.
TEST_F(PTabList, HoldsExactlyTheElementsAliveWhenItBegan)
{
    for (Sint32 reds : {41, 60, 1000000}) {
        SCOPED_TRACE(reds);
        QrtsPTab* t = new_table(4096, false);  // five chunks
        std::vector<QrtsPTabElement> els(3000), born(400);
        for (auto& el : els)
            ASSERT_GE(insert(t, &el), 0);
        // Deleted before the listing: absent.
        for (int i = 0; i < 3000; i += 7)
            qrts_ptab_delete_element(t, &els[i]);
        std::vector<Term> expected;
        for (int i = 0; i < 3000; i++)
            if (i % 7)
                expected.push_back(els[i].id);

        TestProcess tp(8192);
        size_t next_born = 0;
        std::mt19937 rng(reds);
        int rounds = 0;
        Term res = run_listing(&tp.p, t, reds, [&](int round) {
            rounds++;
            // Elements alive at the start die in scanned and unscanned
            // chunks alike; new ones are born.
            for (int n = 0; n < 20; n++) {
                int i = (int)(rng() % 3000);
                if (i % 7 && qrts_ptab_lookup(t, els[i].id)) {
                    qrts_ptab_delete_element(t, &els[i]);
                }
            }
            for (int n = 0; n < 5 && next_born < born.size(); n++)
                ASSERT_GE(insert(t, &born[next_born++]), 0);
        });
        std::vector<Term> listed = test_list_to_vector(res);
        EXPECT_EQ(sorted(listed), sorted(expected));
        EXPECT_EQ(rounds >= 4, reds < 1000);  // small budgets yield between the five chunks
        EXPECT_EQ(t->deleted_first, nullptr);  // no listing runs any more
        for (int i = 0; i < 3000; i++)
            if (qrts_ptab_lookup(t, els[i].id))
                qrts_ptab_delete_element(t, &els[i]);
        for (size_t i = 0; i < next_born; i++)
            qrts_ptab_delete_element(t, &born[i]);
    }
}

// Two listings that overlap: each sees its own start, and the records they
// shared are freed once both are done.
TEST_F(PTabList, OverlappingListingsEachSeeTheirOwnStart)
{
    QrtsPTab* t = new_table(4096, false);
    std::vector<QrtsPTabElement> els(2000);
    for (auto& el : els)
        ASSERT_GE(insert(t, &el), 0);
    TestProcess a(8192), b(8192);

    // a starts; 100 die; b starts; 100 more die; both finish.
    a.p.reds_left = 41;
    ASSERT_EQ(qrts_ptab_list(&a.p, t), THE_NON_VALUE);
    std::vector<Term> a_args = trap_args(&a.p);
    std::vector<Term> at_a;
    for (auto& el : els)
        at_a.push_back(el.id);
    for (int i = 1000; i < 1100; i++)
        qrts_ptab_delete_element(t, &els[i]);
    b.p.reds_left = 41;
    ASSERT_EQ(qrts_ptab_list(&b.p, t), THE_NON_VALUE);
    std::vector<Term> b_args = trap_args(&b.p);
    std::vector<Term> at_b;
    for (int i = 0; i < 2000; i++)
        if (i < 1000 || i >= 1100)
            at_b.push_back(els[i].id);
    for (int i = 1500; i < 1600; i++)
        qrts_ptab_delete_element(t, &els[i]);

    auto finish = [&](process* p, std::vector<Term> args) {
        return test_list_to_vector(finish_listing(p, args, 41, [](int) {}));
    };
    EXPECT_EQ(sorted(finish(&a.p, a_args)), sorted(at_a));
    EXPECT_NE(t->deleted_first, nullptr);  // b still needs its records
    EXPECT_EQ(sorted(finish(&b.p, b_args)), sorted(at_b));
    EXPECT_EQ(t->deleted_first, nullptr);
    for (int i = 0; i < 2000; i++)
        if ((i < 1000 || i >= 1100) && (i < 1500 || i >= 1600))
            qrts_ptab_delete_element(t, &els[i]);
}

// A listing whose process goes away mid-way releases its marker with its
// state; later deletions leave no records.
TEST_F(PTabList, AbandonedListingLeavesNoMarker)
{
    QrtsPTab* t = new_table(4096, false);
    std::vector<QrtsPTabElement> els(100);
    for (auto& el : els)
        ASSERT_GE(insert(t, &el), 0);
    {
        TestProcess tp(8192);
        tp.p.reds_left = 41;
        ASSERT_EQ(qrts_ptab_list(&tp.p, t), THE_NON_VALUE);
        qrts_ptab_delete_element(t, &els[0]);
        EXPECT_NE(t->deleted_first, nullptr);
    }  // the process's heap and its reference to the listing state go
    EXPECT_EQ(t->deleted_first, nullptr);
    qrts_ptab_delete_element(t, &els[1]);
    EXPECT_EQ(t->deleted_first, nullptr);
    for (size_t i = 2; i < els.size(); i++)
        qrts_ptab_delete_element(t, &els[i]);
}

// Threads insert and delete while the test thread lists again and again:
// every listing holds each element that lived through it, none that was
// deleted before it started, and none inserted after it started.
TEST_F(PTabList, SnapshotsWhileElementsComeAndGo)
{
    QrtsPTab* t = new_table(4096, false);
    const int threads = 3, per_thread = DRUX_TEST_EMULATED ? 300 : 1500, window = 200;
    enum { NEW, INSERTED, DELETING, DELETED };
    struct El {
        QrtsPTabElement head{};
        std::atomic<int> phase{NEW};
        Term id = 0;
        int listings_before = 0;  // listings begun before its insertion began
    };
    std::vector<std::unique_ptr<El[]>> els;
    for (int w = 0; w < threads; w++)
        els.emplace_back(new El[per_thread]);
    // The number of listings whose first round (and so their start) is over.
    std::atomic<int> listings_started{0};
    std::atomic<int> done{0};

    std::vector<std::unique_ptr<DruxTestThread>> workers;
    for (int w = 0; w < threads; w++) {
        workers.push_back(std::make_unique<DruxTestThread>([&, w] {
            El* mine = els[w].get();
            for (int i = 0; i < per_thread; i++) {
                El& e = mine[i];
                // Acquire: the listings counted began before this insertion.
                e.listings_before = listings_started.load(std::memory_order_acquire);
                if (insert(t, &e.head) < 0) {
                    ADD_FAILURE() << "table full";
                    break;
                }
                e.id = e.head.id;
                // Release: id and listings_before are read after the phase.
                e.phase.store(INSERTED, std::memory_order_release);
                if (i >= window) {
                    El& old = mine[i - window];
                    old.phase.store(DELETING, std::memory_order_release);
                    qrts_ptab_delete_element(t, &old.head);
                    old.phase.store(DELETED, std::memory_order_release);
                }
            }
            for (int i = per_thread - window; i < per_thread; i++) {
                mine[i].phase.store(DELETING, std::memory_order_release);
                qrts_ptab_delete_element(t, &mine[i].head);
                mine[i].phase.store(DELETED, std::memory_order_release);
            }
            done.fetch_add(1, std::memory_order_release);
        }));
    }

    TestProcess tp(1 << 14);
    auto each = [&](auto fn) {
        for (auto& arr : els)
            for (int i = 0; i < per_thread; i++)
                fn(arr[i], arr[i].phase.load(std::memory_order_acquire));
    };
    for (int number = 1; done.load(std::memory_order_acquire) < threads || number <= 3; number++) {
        std::set<Term> before, deleted_before;
        each([&](El& e, int phase) {
            if (phase == INSERTED)
                before.insert(e.id);
            else if (phase == DELETED)
                deleted_before.insert(e.id);
        });
        Term res = run_listing(&tp.p, t, 45, [&](int round) {
            if (round == 0)
                listings_started.store(number, std::memory_order_release);
        });
        listings_started.store(number, std::memory_order_release);
        std::vector<Term> listed = test_list_to_vector(res);
        std::set<Term> set(listed.begin(), listed.end());
        EXPECT_EQ(set.size(), listed.size()) << "duplicates";
        each([&](El& e, int phase) {
            if (phase == INSERTED && before.count(e.id)) {
                EXPECT_TRUE(set.count(e.id)) << "misses an element that lived through it";
            }
            if (phase != NEW && e.listings_before >= number) {
                EXPECT_FALSE(set.count(e.id)) << "holds an element inserted after it began";
            }
        });
        for (Term id : deleted_before)
            EXPECT_FALSE(set.count(id)) << "holds an element deleted before it began";
        // A fresh heap for the next listing; the finished state goes.
        qrts_cleanup_offheap(&tp.p.off_heap);
        tp.p.off_heap = OffHeap{};
        free_message_buffer(tp.p.heap_frags);
        tp.p.heap_frags = nullptr;
        tp.p.heap_frag_words = 0;
        tp.p.htop = tp.p.heap;
        ASSERT_LT(number, 100000);
    }
    for (auto& w : workers)
        w->join();
    EXPECT_EQ(qrts_ptab_count(t), 0);
    EXPECT_EQ(t->deleted_first, nullptr);
}

}  // namespace
