// ordered_set tables, as the ordered tree and as the contention-adapting tree
// (write_concurrency): a long random run against a sorted model kept here,
// the key order (1 and 1.0 one key, atoms by text), stepping and slots,
// select with key ranges, chunks and continuations in both directions,
// select_delete and select_replace, in-place updates, emptying, the tree's
// shape kept by its rebalancing, and the contention-adapting tree's base
// nodes split by force and joined again as they empty.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "tests/drux/db/db_test_support.h"
#include "drux/code/qrts_bif_table.h"
#include "drux/code/qrts_export.h"
#include "drux/db/qrts_db_catree.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/support/thr_progress_support.h"
#include <cstring>

namespace {

std::string text(Term t) { return is_value(t) ? test_term_text(t) : "<failed>"; }

// The two kinds of ordered table.
const char* const KINDS[] = {"[ordered_set, public]", "[ordered_set, public, {write_concurrency, true}]"};

class QtsOrdered : public ::testing::Test {
protected:
    DbCaller c{1, 1 << 18};
    std::vector<Term> made;

    void SetUp() override { db_test_init(); }
    void TearDown() override
    {
        for (Term t : made)
            if (DbTable* tb = db_test_table(t))
                db_test_drop(c.p, tb);
    }

    Term make(const std::string& opts)
    {
        Term t = c.callt(qts_new_2, {"o", opts});
        EXPECT_TRUE(is_value(t)) << opts;
        made.push_back(t);
        return t;
    }

    // Calls f until it answers, following its traps to the function each
    // names with the arguments it left; each call gets `reds` reductions.
    Term run(QrtsBifFunction f, std::vector<Term> args, int* traps = nullptr, Sint32 reds = 4000)
    {
        for (int rounds = 0; rounds < 1000000; rounds++) {
            c.p->fail_reason = 0;
            c.p->reds_left = reds;
            Term r = f(c.p, args.data(), nullptr);
            if (is_value(r) || c.p->fail_reason != QRTS_FREASON_TRAP)
                return r;
            if (traps)
                ++*traps;
            // A built-in function's own trap export, or another (qts:reverse/3).
            const export_* ep = (const export_*)((const char*)c.p->current_mfa - offsetof(export_, info));
            f = ep->trampoline.bif;
            for (int row = 0; row < QRTS_BIF_SIZE; row++)
                if (&bif_trap_exports__[row].info == c.p->current_mfa)
                    f = bif_table[row].f;
            Term* x = qrts_get_scheduler_data()->registers->x_reg_array;
            args.assign(x, x + c.p->live_args);
        }
        ADD_FAILURE() << "never answered";
        return THE_NON_VALUE;
    }
    // Drops every term built since the marks, releasing what the new part
    // of the off-heap list holds (continuations' program references).
    void reuse_heap(Term* mark, QrtsOffHeapHeader* oh_mark)
    {
        QrtsOffHeapHeader* first = c.p->off_heap.first;
        if (first != oh_mark) {
            QrtsOffHeapHeader* h = first;
            while (h->next != oh_mark)
                h = h->next;
            h->next = nullptr;
            qrts_cleanup_offheap_list(first);
            c.p->off_heap.first = oh_mark;
        }
        c.p->htop = mark;
    }

    // Through the switch the internal-state hook uses, which takes the
    // table's write lock itself.
    void force_split(Term t, int on) { EXPECT_EQ(qrts_qts_force_split(t, on), 1); }

    CATreeStats stats(Term t)
    {
        CATreeStats st;
        db_calc_stats_catree(db_test_table(t), &st);
        return st;
    }

    // Every object of a chunked select, chunk by chunk through its
    // continuations.
    std::string chunks(Term t, const std::string& ms, int size, bool reverse, int* calls = nullptr)
    {
        std::string all;
        Term r = run(reverse ? qts_select_reverse_3 : qts_select_3, {t, c.T(ms), make_small(size)});
        for (int n = 0; is_tuple_arity(r, 2); n++) {
            if (calls)
                ++*calls;
            all += text(tuple_val(r)[1]);
            Term cont = tuple_val(r)[2];
            if (cont == am_dollar_end_of_table)
                break;
            r = run(reverse ? qts_select_reverse_1 : qts_select_1, {cont});
        }
        return all;
    }
};

// The sorted model: key -> value, keys {G, N} with G in 0..9, N in 0..99.
std::string object_text(long k, long v) { return "{{" + std::to_string(k / 100) + "," + std::to_string(k % 100) + "}," + std::to_string(v) + "}"; }
std::string key_text(long k) { return "{" + std::to_string(k / 100) + "," + std::to_string(k % 100) + "}"; }

std::string model_range(const std::map<long, long>& m, long lo, long hi, bool reverse)
{
    std::string s;
    auto add = [&](long k, long v) { s += (s.empty() ? "" : ",") + object_text(k, v); };
    if (!reverse) {
        for (auto it = m.lower_bound(lo); it != m.end() && it->first <= hi; ++it)
            add(it->first, it->second);
    } else {
        for (auto it = m.upper_bound(hi); it != m.begin();) {
            --it;
            if (it->first < lo)
                break;
            add(it->first, it->second);
        }
    }
    return "[" + s + "]";
}

// A random run of inserts, deletes, lookups, next/prev and selects over a
// key range gives the model's answers, on both kinds; the contention-
// adapting tree runs split into many base nodes (forced), so its walks
// cross them all the time.
TEST_F(QtsOrdered, RandomOperationsAgreeWithASortedModel)
{
    const int OPS = DRUX_TEST_EMULATED ? 10000 : 100000;
    for (const char* opts : KINDS) {
        Term t = make(opts);
        bool ca = strstr(opts, "write_concurrency") != nullptr;
        if (ca)
            force_split(t, 1);
        std::map<long, long> model;
        std::mt19937 rng(12345);
        // Each operation's terms are garbage after it: the heap is reused.
        Term* mark = c.p->htop;
        QrtsOffHeapHeader* oh_mark = c.p->off_heap.first;
        for (int i = 0; i < OPS; i++) {
            reuse_heap(mark, oh_mark);
            long k = (long)(rng() % 1000);
            int op = (int)(rng() % 100);
            std::string what = std::string(opts) + " op " + std::to_string(i);
            if (op < 35) {
                long v = (long)(rng() % 1000);
                ASSERT_EQ(c.call(qts_insert_2, {t, c.T(object_text(k, v))}), am_true) << what;
                model[k] = v;
            } else if (op < 55) {
                ASSERT_EQ(c.call(qts_delete_2, {t, c.T(key_text(k))}), am_true) << what;
                model.erase(k);
            } else if (op < 70) {
                auto it = model.find(k);
                ASSERT_EQ(text(c.call(qts_lookup_2, {t, c.T(key_text(k))})),
                          it == model.end() ? "[]" : "[" + object_text(k, it->second) + "]")
                    << what;
            } else if (op < 80) {
                auto it = model.upper_bound(k);
                ASSERT_EQ(text(c.call(qts_next_2, {t, c.T(key_text(k))})),
                          it == model.end() ? "'$end_of_table'" : key_text(it->first))
                    << what;
            } else if (op < 90) {
                auto it = model.lower_bound(k);
                ASSERT_EQ(text(c.call(qts_prev_2, {t, c.T(key_text(k))})),
                          it == model.begin() ? "'$end_of_table'" : key_text(std::prev(it)->first))
                    << what;
            } else {
                // Groups g1..g2 by their heads, which narrow the walk to
                // that key range, and a guard on N.
                long g1 = (long)(rng() % 10), g2 = g1 + (long)(rng() % 3);
                long nmax = (long)(rng() % 100);
                std::string ms = "[{{{" + std::to_string(g1) + ", '$1'}, '_'}, [{'=<', '$1', " + std::to_string(nmax) +
                                 "}], ['$_']}, {{{" + std::to_string(g2) + ", '$1'}, '_'}, [{'=<', '$1', " +
                                 std::to_string(nmax) + "}], ['$_']}]";
                std::map<long, long> want;
                for (auto& [key, v] : model)
                    if ((key / 100 == g1 || key / 100 == g2) && key % 100 <= nmax)
                        want[key] = v;
                bool reverse = op % 2;
                std::string expect = model_range(want, 0, 999, reverse);
                if (op < 95) {
                    ASSERT_EQ(text(run(reverse ? qts_select_reverse_2 : qts_select_2, {t, c.T(ms)})), expect)
                        << what;
                } else {
                    std::string got = chunks(t, ms, 1 + (int)(rng() % 7), reverse);
                    std::string flat;
                    // Chunks concatenated: "[a,b][c]" against "[a,b,c]".
                    for (size_t j = 0; j < got.size(); j++) {
                        if (got[j] == ']' && j + 1 < got.size() && got[j + 1] == '[') {
                            flat += ',';
                            j++;
                        } else {
                            flat += got[j];
                        }
                    }
                    ASSERT_EQ(flat.empty() ? "[]" : flat, expect) << what;
                }
            }
        }
        ASSERT_EQ(db_test_objects(db_test_table(t)), (Sint)model.size()) << opts;
        ASSERT_EQ(text(run(qts_select_count_2, {t, c.T("[{'_', [], [true]}]")})), std::to_string(model.size()));
        if (ca) {
            EXPECT_GT(stats(t).base_nodes, 8u);
            EXPECT_LE(stats(t).max_depth, (Uint)CATREE_MAX_ROUTE_DEPTH);
        }
    }
}

// 1 and 1.0 are one key; atoms order by their text; first/last/next/prev
// and the *_lookup forms; next of a key that is not there.
TEST_F(QtsOrdered, KeyOrderAndStepping)
{
    for (const char* opts : KINDS) {
        Term t = make(opts);
        for (const char* o : {"{1, a}", "{abcd, x}", "{abc, y}", "{abd, z}", "{[1,2], l}", "{{1,2}, t}"})
            ASSERT_EQ(c.call(qts_insert_2, {t, c.T(o)}), am_true);
        ASSERT_EQ(c.call(qts_insert_2, {t, c.T("{1.0, b}")}), am_true);
        Term one = c.call(qts_lookup_2, {t, c.T("1")});
        EXPECT_EQ(text(one), "[{1,'b'}]") << opts;
        EXPECT_TRUE(is_float(tuple_val(CAR(list_val(one)))[1])) << "the newer object, keyed 1.0";
        EXPECT_EQ(text(run(qts_select_2, {t, c.T("[{{'$1','_'}, [], ['$1']}]")})),
                  "[1,'abc','abcd','abd',{1,2},[1,2]]")
            << opts;
        EXPECT_EQ(text(c.call(qts_first_1, {t})), "1");
        EXPECT_EQ(text(c.call(qts_last_1, {t})), "[1,2]");
        EXPECT_EQ(text(c.call(qts_next_2, {t, c.T("abcc")})), "'abcd'");
        EXPECT_EQ(text(c.call(qts_prev_2, {t, c.T("0")})), "'$end_of_table'");
        EXPECT_EQ(text(c.call(qts_next_2, {t, c.T("[1,2]")})), "'$end_of_table'");
        EXPECT_EQ(text(c.call(qts_prev_2, {t, c.T("abd")})), "'abcd'");
        EXPECT_EQ(text(c.call(qts_first_lookup_1, {t})), "{1,[{1,'b'}]}");
        EXPECT_EQ(text(c.call(qts_next_lookup_2, {t, c.T("abc")})), "{'abcd',[{'abcd','x'}]}");
        EXPECT_EQ(text(c.call(qts_prev_lookup_2, {t, c.T("abc")})), "{1,[{1,'b'}]}");
        Term r = c.call(qts_next_2, {t, am_dollar_end_of_table});
        EXPECT_TRUE(is_non_value(r) && c.p->fail_reason == QRTS_FREASON_BADARG);
        // delete_object of a different object leaves the stored one.
        EXPECT_EQ(c.call(qts_delete_object_2, {t, c.T("{abc, other}")}), am_true);
        EXPECT_EQ(text(c.call(qts_lookup_2, {t, c.T("abc")})), "[{'abc','y'}]");
        EXPECT_EQ(c.call(qts_delete_object_2, {t, c.T("{abc, y}")}), am_true);
        EXPECT_EQ(text(c.call(qts_lookup_2, {t, c.T("abc")})), "[]");
        EXPECT_EQ(c.call(qts_insert_new_2, {t, c.T("{1, c}")}), am_false);
        EXPECT_EQ(text(c.call(qts_take_2, {t, c.T("abd")})), "[{'abd','z'}]");
        EXPECT_EQ(text(c.call(qts_lookup_element_3, {t, c.T("abcd"), make_small(2)})), "'x'");
        r = c.call(qts_lookup_element_3, {t, c.T("abcd"), make_small(3)});
        EXPECT_TRUE(is_non_value(r) && c.p->fail_reason == QRTS_FREASON_BADARG);
    }
}

// slot/2 walks the table in key order, steps back as well as forward, and
// answers '$end_of_table' at the object count.
TEST_F(QtsOrdered, SlotsWalkInKeyOrder)
{
    for (const char* opts : KINDS) {
        Term t = make(opts);
        if (strstr(opts, "write_concurrency"))
            force_split(t, 1);
        EXPECT_EQ(text(c.call(qts_slot_2, {t, make_small(0)})), "'$end_of_table'") << opts;
        for (int i = 0; i < 50; i++)
            ASSERT_EQ(c.call(qts_insert_2, {t, c.T("{" + std::to_string(2 * i) + "}")}), am_true);
        for (int n : {0, 1, 7, 5, 49, 20, 21})
            EXPECT_EQ(text(c.call(qts_slot_2, {t, make_small(n)})), "[{" + std::to_string(2 * n) + "}]")
                << opts << " " << n;
        EXPECT_EQ(text(c.call(qts_slot_2, {t, make_small(50)})), "'$end_of_table'") << opts;
        Term r = c.call(qts_slot_2, {t, make_small(51)});
        EXPECT_TRUE(is_non_value(r) && c.p->fail_reason == QRTS_FREASON_BADARG) << opts;
        r = c.call(qts_slot_2, {t, c.T("-1")});
        EXPECT_TRUE(is_non_value(r) && c.p->fail_reason == QRTS_FREASON_BADARG) << opts;
    }
}

// Selects over 2500 matching objects trap on their way and return them all
// in order; chunks of 3 over 7 objects come as 3, 3, 1; select_delete and
// select_replace go through every object; a body that changes the key is
// refused before anything changes.
TEST_F(QtsOrdered, SelectFamilyWithTrapsChunksAndRanges)
{
    for (const char* opts : KINDS) {
        Term t = make(opts);
        if (strstr(opts, "write_concurrency"))
            force_split(t, 1);
        for (int i = 0; i < 2500; i++)
            ASSERT_EQ(c.call(qts_insert_2, {t, c.T("{" + std::to_string(i) + ", " + std::to_string(i % 7) + "}")}),
                      am_true);
        int traps = 0;
        Term all = run(qts_select_2, {t, c.T("[{{'$1','_'}, [], ['$1']}]")}, &traps);
        EXPECT_EQ(traps, 2) << opts;
        ASSERT_EQ(qrts_list_length(all), 2500);
        EXPECT_EQ(CAR(list_val(all)), make_small(0));
        all = run(qts_select_reverse_2, {t, c.T("[{{'$1','_'}, [], ['$1']}]")});
        EXPECT_EQ(CAR(list_val(all)), make_small(2499)) << opts;
        // Fully bound heads: one lookup each; keys 10 and 15 as a range.
        EXPECT_EQ(text(run(qts_select_2, {t, c.T("[{{10, '$1'}, [], ['$1']}]")})), "[3]");
        EXPECT_EQ(text(run(qts_select_count_2, {t, c.T("[{{'$1','_'}, [{'>=','$1',10},{'=<','$1',15}], [true]}]")})),
                  "6");
        EXPECT_EQ(text(run(qts_select_2, {t, c.T("[{{10, '_'}, [], ['$_']}, {{15, '_'}, [], ['$_']}]")})),
                  "[{10,3},{15,1}]");
        EXPECT_EQ(text(run(qts_select_reverse_2, {t, c.T("[{{10, '_'}, [], ['$_']}, {{15, '_'}, [], ['$_']}]")})),
                  "[{15,1},{10,3}]");
        EXPECT_EQ(text(run(qts_select_2, {t, c.T("[]")})), "[]");
        EXPECT_EQ(text(run(qts_select_count_2, {t, c.T("[]")})), "0");
        EXPECT_EQ(text(run(qts_select_3, {t, c.T("[]"), make_small(3)})), "'$end_of_table'");
        EXPECT_EQ(text(run(qts_select_2, {t, c.T("[{foo, [], ['$_']}, {{1}, [], ['$_']}]")})), "[]");
        // 7 matches (value 0 below 49) in chunks of 3, both ways.
        std::string ms = "[{{'$1', 0}, [{'<', '$1', 49}], ['$1']}]";
        int calls = 0;
        EXPECT_EQ(chunks(t, ms, 3, false, &calls), "[0,7,14][21,28,35][42]") << opts;
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(chunks(t, ms, 3, true), "[42,35,28][21,14,7][0]") << opts;
        EXPECT_EQ(chunks(t, "[{{'$1', 0}, [{'<', '$1', 42}], ['$1']}]", 3, false), "[0,7,14][21,28,35]");
        // select_replace keeps keys; one that changes them is refused.
        Term r = run(qts_select_replace_2, {t, c.T("[{{'$1','_'}, [], [{{'$1', '$1'}}]}]")});
        EXPECT_EQ(text(r), "2500") << opts;
        EXPECT_EQ(text(c.call(qts_lookup_2, {t, c.T("2499")})), "[{2499,2499}]");
        r = run(qts_select_replace_2, {t, c.T("[{{'$1','$2'}, [], [{{'$2', '$1'}}]}]")});
        EXPECT_TRUE(is_non_value(r) && c.p->fail_reason == QRTS_FREASON_BADARG);
        EXPECT_EQ(text(c.call(qts_lookup_2, {t, c.T("7")})), "[{7,7}]");
        traps = 0;
        EXPECT_EQ(text(run(qts_internal_select_delete_2, {t, c.T("[{{'$1','_'}, [{'>=','$1',500}], [true]}]")},
                           &traps)),
                  "2000")
            << opts;
        EXPECT_GE(traps, 2);
        EXPECT_EQ(db_test_objects(db_test_table(t)), 500);
        EXPECT_EQ(text(c.call(qts_last_1, {t})), "499");
        // A continuation from another table kind is refused.
        r = run(qts_select_1, {c.T("{a, b}")});
        EXPECT_TRUE(is_non_value(r));
    }
}

// qts:reverse/3, the trap that turns a chunk, yields on long lists.
TEST_F(QtsOrdered, ReverseTrapYieldsOnLongLists)
{
    Term t = make(KINDS[0]);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(c.call(qts_insert_2, {t, c.T("{" + std::to_string(i) + "}")}), am_true);
    // A chunk as large as the table ends at once.
    Term r = run(qts_select_3, {t, c.T("[{'$1', [], ['$1']}]"), make_small(100000)});
    ASSERT_TRUE(is_tuple_arity(r, 2));
    EXPECT_EQ(tuple_val(r)[2], am_dollar_end_of_table);
    EXPECT_EQ(qrts_list_length(tuple_val(r)[1]), 100);
    EXPECT_EQ(text(CAR(list_val(tuple_val(r)[1]))), "{0}");
}

// In-place updates: update_counter with a default creates the object,
// update_element changes one, a failing update changes nothing.
TEST_F(QtsOrdered, UpdatesInPlace)
{
    for (const char* opts : KINDS) {
        Term t = make(opts);
        EXPECT_EQ(text(c.call(qts_update_counter_4, {t, c.T("k"), c.T("{2, 5}"), c.T("{k, 10}")})), "15") << opts;
        EXPECT_EQ(text(c.call(qts_update_element_3, {t, c.T("k"), c.T("{2, {a, tuple, to, grow, it}}")})), "'true'");
        EXPECT_EQ(text(c.call(qts_lookup_2, {t, c.T("k")})), "[{'k',{'a','tuple','to','grow','it'}}]");
        Term r = c.call(qts_update_counter_4, {t, c.T("m"), c.T("{2, 1}"), c.T("{m, notanumber}")});
        EXPECT_TRUE(is_non_value(r)) << opts;
        EXPECT_EQ(text(c.call(qts_lookup_2, {t, c.T("m")})), "[]") << opts;
        EXPECT_EQ(db_test_objects(db_test_table(t)), 1);
    }
}

// Emptying answers the number of objects and leaves a usable table; a
// contention-adapting table goes back to one base node.
TEST_F(QtsOrdered, DeleteAllObjects)
{
    for (const char* opts : KINDS) {
        Term t = make(opts);
        bool ca = strstr(opts, "write_concurrency") != nullptr;
        if (ca)
            force_split(t, 1);
        for (int i = 0; i < 3000; i++)
            ASSERT_EQ(c.call(qts_insert_2, {t, c.T("{" + std::to_string(i) + ", \"val\"}")}), am_true);
        Sint mem_before = db_test_memory(db_test_table(t));
        // In steps of 100 objects: the call traps to itself until done.
        int traps = 0;
        Term n = run(qts_internal_delete_all_2, {t, am_undefined}, &traps, 100);
        EXPECT_EQ(text(n), "3000") << opts;
        EXPECT_GT(traps, 10) << opts;
        EXPECT_EQ(db_test_objects(db_test_table(t)), 0);
        EXPECT_LT(db_test_memory(db_test_table(t)), mem_before);
        if (ca) {
            EXPECT_EQ(stats(t).base_nodes, 1u);
            force_split(t, 0);
        }
        ASSERT_EQ(c.call(qts_insert_2, {t, c.T("{x}")}), am_true);
        EXPECT_EQ(text(c.call(qts_first_1, {t})), "'x'");
    }
}

// Deleting a table frees its objects in steps, each call within its
// reductions.
TEST_F(QtsOrdered, DeletedInSteps)
{
    for (const char* opts : KINDS) {
        Term t = make(opts);
        if (strstr(opts, "write_concurrency"))
            force_split(t, 1);
        for (int i = 0; i < 3000; i++)
            ASSERT_EQ(c.call(qts_insert_2, {t, c.T("{" + std::to_string(i) + "}")}), am_true);
        int traps = 0;
        EXPECT_EQ(run(qts_delete_1, {t}, &traps, 100), am_true) << opts;
        EXPECT_GT(traps, 10) << opts;
        EXPECT_EQ(db_test_table(t), nullptr);
    }
}

// Force-split divides the table into base nodes of one object, a select
// over them gives what one base node gives, and deleting every object joins
// them back into one.
TEST_F(QtsOrdered, BaseNodesSplitAndJoinAgain)
{
    Term t = make(KINDS[1]);
    EXPECT_EQ(stats(t).base_nodes, 1u);
    EXPECT_EQ(stats(t).route_nodes, 0u);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(c.call(qts_insert_2, {t, c.T("{" + std::to_string(i) + "}")}), am_true);
    std::string one = text(run(qts_select_2, {t, c.T("[{'$1', [], ['$1']}]")}));
    EXPECT_EQ(stats(t).base_nodes, 1u) << "one writer never contends";
    force_split(t, 1);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(c.call(qts_insert_2, {t, c.T("{" + std::to_string(i) + "}")}), am_true);
    CATreeStats st = stats(t);
    EXPECT_GT(st.base_nodes, 30u);
    EXPECT_EQ(st.route_nodes, st.base_nodes - 1);
    EXPECT_LE(st.max_depth, (Uint)CATREE_MAX_ROUTE_DEPTH);
    EXPECT_EQ(text(run(qts_select_2, {t, c.T("[{'$1', [], ['$1']}]")})), one);
    EXPECT_EQ(text(c.call(qts_next_2, {t, c.T("150")})), "151");
    EXPECT_EQ(text(c.call(qts_prev_2, {t, c.T("150")})), "149");
    force_split(t, 0);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(c.call(qts_delete_2, {t, make_small(i)}), am_true);
    // Each emptied base node joined a neighbour at its unlock; the last
    // empty ones join when written to again.
    for (int round = 0; round < 40 && stats(t).base_nodes > 1; round++)
        for (int i = 0; i < 200; i += 3)
            c.call(qts_delete_2, {t, make_small(i)});
    EXPECT_EQ(stats(t).base_nodes, 1u);
    EXPECT_EQ(text(c.call(qts_first_1, {t})), "'$end_of_table'");
}

// The test switches act on contention-adapting trees only: another table, a
// term that is no table id and a deleted table answer 0 and change nothing.
TEST_F(QtsOrdered, SplitSwitchesNeedALivingTree)
{
    Term tree = make(KINDS[1]);
    Term plain = make(KINDS[0]);
    EXPECT_EQ(qrts_qts_debug_random_split_join(tree, 1), 1);
    EXPECT_NE(db_test_table(tree)->catree.debug_flags & QRTS_DB_CATREE_RANDOM_SPLIT_JOIN, 0u);
    EXPECT_EQ(qrts_qts_debug_random_split_join(tree, 0), 1);
    EXPECT_EQ(db_test_table(tree)->catree.debug_flags & QRTS_DB_CATREE_RANDOM_SPLIT_JOIN, 0u);
    EXPECT_EQ(qrts_qts_force_split(tree, 1), 1);
    EXPECT_NE(db_test_table(tree)->catree.debug_flags & QRTS_DB_CATREE_FORCE_SPLIT, 0u);
    EXPECT_EQ(qrts_qts_force_split(tree, 0), 1);
    EXPECT_EQ(qrts_qts_force_split(plain, 1), 0);
    EXPECT_EQ(qrts_qts_debug_random_split_join(plain, 1), 0);
    EXPECT_EQ(qrts_qts_force_split(am_true, 1), 0);
    EXPECT_EQ(c.call(qts_delete_1, {tree}), am_true);
    EXPECT_EQ(qrts_qts_force_split(tree, 1), 0);
}

}  // namespace
