// Walks of whole hash tables as processes make them: select in chunks and
// with traps, match and match_object, select_count, select_delete and
// select_replace against lookups, continuations that no longer fit their
// table, first/next and slot, emptying, fixations and what qts:info tells,
// protection and heirs by setopts, and qts:delete/1 in steps.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/drux/db/db_test_support.h"
#include "drux/code/qrts_bif_table.h"
#include "drux/proc/qrts_proc_list.h"
#include "tests/support/thr_progress_support.h"

namespace {

std::string text(Term t) { return is_value(t) ? test_term_text(t) : "<failed>"; }

class QtsWalks : public ::testing::Test {
protected:
    DbCaller c{1};
    std::vector<Term> made;

    void SetUp() override { db_test_init(); }
    void TearDown() override
    {
        for (Term t : made)
            if (DbTable* tb = db_test_table(t))
                db_test_drop(c.p, tb);
    }

    Term make(const std::string& name, const std::string& opts)
    {
        Term t = c.callt(qts_new_2, {name, opts});
        EXPECT_TRUE(is_value(t)) << name << " " << opts;
        made.push_back(t);
        return t;
    }

    void fill(Term t, int n, const std::string& value = "")
    {
        for (int i = 0; i < n; i++) {
            std::string v = value.empty() ? std::to_string(i % 3) : value;
            ASSERT_EQ(c.call(qts_insert_2, {t, c.T("{" + std::to_string(i) + ", " + v + "}")}), am_true);
        }
    }

    // Calls f until it answers, following its traps (the arguments they
    // leave), with `reds` reductions a call; *traps counts them.
    Term call_to_end(DbCaller& who, QrtsBifFunction f, std::vector<Term> args, Sint32 reds, int* traps = nullptr)
    {
        for (int rounds = 0; rounds < 1000000; rounds++) {
            who.p->fail_reason = 0;
            who.p->reds_left = reds;
            Term r = f(who.p, args.data(), nullptr);
            if (is_value(r) || who.p->fail_reason != QRTS_FREASON_TRAP)
                return r;
            if (traps)
                ++*traps;
            // The trap goes on with the function it names (qts:select_trap/1
            // ...) and the arguments it left in the registers.
            for (int row = 0; row < QRTS_BIF_SIZE; row++)
                if (&bif_trap_exports__[row].info == who.p->current_mfa)
                    f = bif_table[row].f;
            Term* x = qrts_get_scheduler_data()->registers->x_reg_array;
            args.assign(x, x + who.p->live_args);
        }
        ADD_FAILURE() << "never answered";
        return THE_NON_VALUE;
    }

    Term lookup(Term t, int key) { return c.call(qts_lookup_2, {t, make_small(key)}); }
};

// select/3 in chunks of 100 over 100 000 objects returns every object
// once; select/2 traps along the way and returns them all too.
TEST_F(QtsWalks, ChunksReturnEveryObjectOnce)
{
    for (const char* opts : {"[public]", "[public, {write_concurrency, true}]"}) {
        Term t = make("t", opts);
        const int n = DRUX_TEST_EMULATED ? 20000 : 100000;
        fill(t, n);
        Term ms = c.T("[{{'$1', '_'}, [], ['$1']}]");
        std::set<Sint> seen;
        int chunks = 0;
        Term r = call_to_end(c, qts_select_3, {t, ms, make_small(100)}, 4000);
        while (r != am_dollar_end_of_table) {
            ASSERT_TRUE(is_tuple_arity(r, 2)) << text(r);
            Term list = tuple_val(r)[1];
            EXPECT_LE(qrts_list_length(list), 100 + 10) << "a chain may overfill a chunk";
            for (; is_list(list); list = CDR(list_val(list)))
                EXPECT_TRUE(seen.insert(signed_val(CAR(list_val(list)))).second) << "twice";
            chunks++;
            r = call_to_end(c, qts_select_1, {tuple_val(r)[2]}, 4000);
        }
        EXPECT_EQ((int)seen.size(), n) << opts;
        EXPECT_GE(chunks, n / 110);
        int traps = 0;
        Term all = call_to_end(c, qts_select_2, {t, ms}, 4000, &traps);
        EXPECT_EQ(qrts_list_length(all), n) << opts;
        EXPECT_GE(traps, n / 1000 - 1) << opts;
        // The trap fixed the table for the caller only while it ran.
        EXPECT_EQ(db_test_table(t)->fix_count.load(), 0) << opts;
        Term count = call_to_end(c, qts_select_count_2, {t, c.T("[{{'_', 0}, [], [true]}]")}, 4000);
        EXPECT_EQ(count, make_small((n + 2) / 3)) << opts;
    }
}

// A caller whose heap is far too small for the answer: select, match and
// select_count go on in heap fragments, through every trap.
TEST_F(QtsWalks, WalksOfACallerWithASmallHeap)
{
    Term t = make("t", "[public]");
    const int n = 20000;
    for (int i = 0; i < n; i++) {
        std::string obj = "{" + std::to_string(i) + ", " + std::to_string(i % 100) + ", " + std::to_string(2 * i) + "}";
        ASSERT_EQ(c.call(qts_insert_2, {t, c.T(obj)}), am_true);
    }
    DbCaller small(2, 1024);
    Term guarded = c.T("[{{'_', '$1', '_'}, [{'<', '$1', 10}], ['$_']}]");
    Term all = call_to_end(small, qts_select_2, {t, guarded}, 4000);
    EXPECT_EQ(qrts_list_length(all), n / 10) << text(all);
    Term bound = call_to_end(small, qts_match_2, {t, c.T("{'_', 7, '$1'}")}, 4000);
    EXPECT_EQ(qrts_list_length(bound), n / 100) << text(bound);
    Term count = call_to_end(small, qts_select_count_2, {t, c.T("[{{'_', '$1', '_'}, [{'<', '$1', 10}], [true]}]")}, 4000);
    EXPECT_EQ(count, make_small(n / 10));
}

// select_delete and select_replace, checked key by key with lookups.
TEST_F(QtsWalks, DeleteAndReplaceAgreeWithLookups)
{
    for (const char* opts : {"[public]", "[public, {write_concurrency, true}]", "[public, duplicate_bag]",
                             "[public, compressed]"}) {
        Term t = make("t", opts);
        const int n = 3000;
        fill(t, n);
        Term del = call_to_end(c, qts_internal_select_delete_2, {t, c.T("[{{'_', 0}, [], [true]}]")}, 200);
        EXPECT_EQ(del, make_small(n / 3)) << opts;
        Term rep = call_to_end(c, qts_select_replace_2,
                               {t, c.T("[{{'$1', 1}, [], [{{'$1', {const, one}}}]}]")}, 200);
        EXPECT_EQ(rep, make_small(n / 3)) << opts;
        for (int i = 0; i < n; i++) {
            std::string want = i % 3 == 0 ? "[]" : i % 3 == 1 ? "[{" + std::to_string(i) + ", one}]"
                                                                 : "[{" + std::to_string(i) + ", 2}]";
            Term r = lookup(t, i);
            ASSERT_TRUE(is_value(r) && qrts_eq(r, c.T(want))) << opts << " " << i << ": " << text(r);
        }
        EXPECT_EQ(db_test_objects(db_test_table(t)), 2 * n / 3) << opts;
    }
    // A replace that changes the key is refused; bags refuse replacing.
    Term t = make("t", "[public, named_table]");
    EXPECT_TRUE(is_non_value(c.callt(qts_select_replace_2, {"t", "[{{'$1', '$2'}, [], [{{'$2', '$1'}}]}]"})));
    Term bag = make("b", "[public, bag]");
    EXPECT_TRUE(db_failed_with_cause(c.p, c.call(qts_select_replace_2, {bag, c.T("[{'_', [], ['$_']}]")}),
                                     am_table_type));
    (void)t;
}

// match and match_object, the reverse forms, patterns that can match
// nothing, a bound key, and bad limits.
TEST_F(QtsWalks, MatchPatternsAndBoundKeys)
{
    Term t = make("t", "[bag, named_table]");
    ASSERT_EQ(c.callt(qts_insert_2, {"t", "[{a, 1, x}, {a, 2, y}, {b, 3, x}]"}), am_true);
    auto texts = [&](std::initializer_list<const char*> l) {
        std::multiset<std::string> s;
        for (const char* x : l)
            s.insert(text(c.T(x)));
        return s;
    };
    auto sorted = [&](Term l) {
        std::multiset<std::string> s;
        for (; is_list(l); l = CDR(list_val(l)))
            s.insert(text(CAR(list_val(l))));
        return s;
    };
    EXPECT_EQ(sorted(c.callt(qts_match_2, {"t", "{'$1', '_', x}"})), texts({"[a]", "[b]"}));
    EXPECT_EQ(sorted(c.callt(qts_match_object_2, {"t", "{a, '_', '_'}"})),
              texts({"{a, 1, x}", "{a, 2, y}"}));
    EXPECT_EQ(sorted(c.callt(qts_select_reverse_2, {"t", "[{{a, '$1', '_'}, [], ['$1']}]"})),
              texts({"1", "2"}));
    // Heads shorter than the key position match nothing.
    EXPECT_EQ(c.callt(qts_select_2, {"t", "[{{}, [], [x]}]"}), NIL);
    EXPECT_EQ(c.callt(qts_select_3, {"t", "[{{}, [], [x]}]", "10"}), am_dollar_end_of_table);
    EXPECT_EQ(c.callt(qts_select_count_2, {"t", "[{{}, [], [true]}]"}), make_small(0));
    EXPECT_EQ(c.callt(qts_select_2, {"t", "[{{zz, '_', '_'}, [], [x]}]"}), NIL);
    EXPECT_TRUE(is_non_value(c.callt(qts_select_3, {"t", "[{'_', [], [x]}]", "0"})));
    EXPECT_TRUE(is_non_value(c.callt(qts_match_3, {"t", "'_'", "-1"})));
    EXPECT_EQ(c.call(qts_select_1, {am_dollar_end_of_table}), am_dollar_end_of_table);
    EXPECT_TRUE(is_non_value(c.call(qts_select_1, {am_ok})));
    EXPECT_TRUE(is_non_value(c.callt(qts_select_2, {"t", "[{'_', [], [{foo}]}]"})));
    (void)t;
}

// A chunk size of 1 on a slot of three matching objects: one result and a
// continuation that holds the two others.
TEST_F(QtsWalks, ChunkRestStaysForTheNextCall)
{
    Term t = make("t", "[bag, named_table]");
    ASSERT_EQ(c.callt(qts_insert_2, {"t", "[{k, 1}, {k, 2}, {k, 3}]"}), am_true);
    Term r = c.callt(qts_select_3, {"t", "[{{k, '$1'}, [], ['$1']}]", "1"});
    ASSERT_TRUE(is_tuple_arity(r, 2)) << text(r);
    EXPECT_EQ(qrts_list_length(tuple_val(r)[1]), 1);
    Term cont = tuple_val(r)[2];
    ASSERT_TRUE(is_tuple_arity(cont, 6)) << text(cont);
    EXPECT_EQ(tuple_val(cont)[6], make_small(2));
    Term again = c.call(qts_select_1, {cont});
    ASSERT_TRUE(is_tuple_arity(again, 2)) << text(again);
    // The same continuation can be used twice.
    Term twice = c.call(qts_select_1, {cont});
    EXPECT_TRUE(qrts_eq(again, twice)) << text(again) << " " << text(twice);
    (void)t;
}

// Continuations whose table went, which name another table's slot beyond
// its end, or that were tampered with, are badarg.
TEST_F(QtsWalks, StaleAndForeignContinuationsAreBadarg)
{
    Term t = make("t", "[public, named_table]");
    fill(t, 2000);
    Term r = c.callt(qts_select_3, {"t", "[{'_', [], ['$_']}]", "5"});
    ASSERT_TRUE(is_tuple_arity(r, 2)) << text(r);
    Term cont = tuple_val(r)[2];
    // The same continuation on a small table: its slot is beyond the end.
    Term small = make("s", "[public]");
    Term* hp = qrts_halloc(c.p, 7, 0);
    memcpy(hp, tuple_val(cont), 7 * sizeof(Term));
    hp[1] = small;
    hp[2] = make_small(100000);
    EXPECT_TRUE(is_non_value(c.call(qts_select_1, {make_boxed(hp)})));
    Term* bad = qrts_halloc(c.p, 7, 0);
    memcpy(bad, tuple_val(cont), 7 * sizeof(Term));
    bad[4] = am_ok;
    EXPECT_TRUE(is_non_value(c.call(qts_select_1, {make_boxed(bad)})));
    // Deleted: the cause id.
    DbTable* tb = db_test_table(t);
    made.erase(made.begin());
    EXPECT_EQ(c.call(qts_delete_1, {t}), am_true);
    (void)tb;
    EXPECT_TRUE(db_failed_with_cause(c.p, c.call(qts_select_1, {cont}), am_id));
    EXPECT_TRUE(db_failed_with_cause(c.p, c.call(qts_info_2, {t, am_size}), am_id) ||
                c.call(qts_info_2, {t, am_size}) == am_undefined);
}

// first/next visit every key once; slot/2 ends at the number of slots.
TEST_F(QtsWalks, FirstNextAndSlots)
{
    for (const char* opts : {"[set]", "[bag, {write_concurrency, true}]"}) {
        Term t = make("t", opts);
        fill(t, 500);
        std::set<Sint> keys;
        Term k = c.call(qts_first_1, {t});
        while (k != am_dollar_end_of_table) {
            ASSERT_TRUE(is_small(k)) << text(k);
            EXPECT_TRUE(keys.insert(signed_val(k)).second);
            k = c.call(qts_next_2, {t, k});
        }
        EXPECT_EQ(keys.size(), 500u) << opts;
        EXPECT_TRUE(is_non_value(c.call(qts_next_2, {t, c.T("never")})));
        Term fl = c.call(qts_first_lookup_1, {t});
        ASSERT_TRUE(is_tuple_arity(fl, 2)) << text(fl);
        Uint objects = 0;
        Sint slot = 0;
        for (;; slot++) {
            Term s = c.call(qts_slot_2, {t, make_small(slot)});
            if (s == am_dollar_end_of_table)
                break;
            ASSERT_TRUE(is_list(s) || is_nil(s)) << text(s);
            objects += (Uint)qrts_list_length(s);
        }
        EXPECT_EQ(objects, 500u) << opts;
        EXPECT_TRUE(is_non_value(c.call(qts_slot_2, {t, make_small(slot + 1)})));
        EXPECT_TRUE(is_non_value(c.call(qts_slot_2, {t, make_small(-1)})));
        made.pop_back();
        EXPECT_EQ(c.call(qts_delete_1, {t}), am_true);
    }
}

// Fixations: counted per process, listed by qts:info, released by unfixing;
// a next on a key deleted while fixed goes on from it.
TEST_F(QtsWalks, FixationsAndInfo)
{
    Term t = make("t", "[public]");
    fill(t, 100);
    DbCaller other(2);
    EXPECT_EQ(c.call(qts_info_2, {t, c.T("fixed")}), am_false);
    EXPECT_EQ(c.call(qts_safe_fixtable_2, {t, am_true}), am_true);
    EXPECT_EQ(c.call(qts_safe_fixtable_2, {t, am_true}), am_true);
    EXPECT_EQ(other.call(qts_safe_fixtable_2, {t, am_true}), am_true);
    Term sf = c.call(qts_info_2, {t, c.T("safe_fixed")});
    ASSERT_TRUE(is_tuple_arity(sf, 2)) << text(sf);
    Term fixes = tuple_val(sf)[2];
    std::set<std::string> listed;
    for (; is_list(fixes); fixes = CDR(list_val(fixes)))
        listed.insert(text(CAR(list_val(fixes))));
    EXPECT_EQ(listed, (std::set<std::string>{"{" + text(c.p->id) + ",2}", "{" + text(other.p->id) + ",1}"}));
    Term k = c.call(qts_first_1, {t});
    EXPECT_EQ(c.call(qts_delete_2, {t, k}), am_true);
    EXPECT_TRUE(is_value(c.call(qts_next_2, {t, k}))) << "next goes on from a deleted key";
    EXPECT_EQ(c.call(qts_safe_fixtable_2, {t, am_false}), am_true);
    EXPECT_EQ(c.call(qts_safe_fixtable_2, {t, am_false}), am_true);
    EXPECT_EQ(c.call(qts_safe_fixtable_2, {t, am_false}), am_true) << "unfixing what one has not fixed";
    EXPECT_EQ(c.call(qts_info_2, {t, c.T("fixed")}), am_true);
    EXPECT_EQ(other.call(qts_safe_fixtable_2, {t, am_false}), am_true);
    EXPECT_EQ(c.call(qts_info_2, {t, c.T("fixed")}), am_false);
    EXPECT_TRUE(is_non_value(c.call(qts_safe_fixtable_2, {t, am_ok})));
    // The purge freed the deleted object.
    EXPECT_EQ(db_test_table(t)->hash.deleted_slots.load(), nullptr);
    // Information items.
    EXPECT_EQ(c.call(qts_info_2, {t, am_size}), make_small(99));
    EXPECT_EQ(c.call(qts_info_2, {t, am_type}), am_set);
    EXPECT_EQ(c.call(qts_info_2, {t, am_protection}), am_public);
    EXPECT_EQ(c.call(qts_info_2, {t, am_owner}), c.p->id);
    EXPECT_TRUE(is_non_value(c.call(qts_info_2, {t, am_ok})));
    Term info = c.call(qts_info_1, {t});
    EXPECT_EQ(qrts_list_length(info), 15) << text(info);
    Term mem = c.call(qts_info_2, {t, am_memory});
    EXPECT_EQ(signed_val(mem), (db_test_memory(db_test_table(t)) + 7) / 8);
    Term stats = c.call(qts_info_2, {t, c.T("stats")});
    EXPECT_TRUE(is_tuple_arity(stats, 8)) << text(stats);
    Term wc = make("w", "[{write_concurrency, {debug_hash_fixed_number_of_locks, 64}}]");
    EXPECT_TRUE(qrts_eq(c.call(qts_info_2, {wc, am_write_concurrency}),
                        c.T("{debug_hash_fixed_number_of_locks, 64}")));
}

// Protection and heirs by setopts, by the owner only; all checks first.
TEST_F(QtsWalks, SetoptsByTheOwner)
{
    Term t = make("t", "[]");
    DbCaller other(2);
    EXPECT_TRUE(is_non_value(other.call(qts_insert_2, {t, c.T("{a}")})));
    EXPECT_EQ(c.call(qts_setopts_2, {t, c.T("{protection, public}")}), am_true);
    EXPECT_EQ(other.call(qts_insert_2, {t, c.T("{a}")}), am_true);
    EXPECT_TRUE(is_non_value(other.call(qts_setopts_2, {t, c.T("{protection, private}")})));
    EXPECT_TRUE(is_non_value(c.call(qts_setopts_2, {t, c.T("[{heir, none}, {heir, none}]")})));
    EXPECT_TRUE(is_non_value(c.call(qts_setopts_2, {t, c.T("[{heir, none} | x]")})));
    EXPECT_TRUE(is_non_value(c.call(qts_setopts_2, {t, c.T("{protection, open}")})));
    EXPECT_EQ(c.call(qts_info_2, {t, am_protection}), am_public);
    EXPECT_EQ(c.call(qts_setopts_2, {t, c.T("[{heir, none}, {protection, private}]")}), am_true);
    EXPECT_TRUE(is_non_value(other.call(qts_lookup_2, {t, c.T("a")})));
    EXPECT_TRUE(db_failed_with_cause(c.p, c.call(qts_give_away_3, {t, c.p->id, am_ok}), am_owner) ||
                is_non_value(c.call(qts_give_away_3, {t, c.p->id, am_ok})));
}

// Deleting a table of 10^5 objects in steps; delete_all_objects empties
// in steps and counts what went.
TEST_F(QtsWalks, DeleteInSteps)
{
    Term t = make("t", "[public, named_table]");
    fill(t, DRUX_TEST_EMULATED ? 20000 : 100000);
    int traps = 0;
    Term r = call_to_end(c, qts_delete_1, {t}, 1000, &traps);
    EXPECT_EQ(r, am_true);
    EXPECT_GT(traps, 1);
    EXPECT_EQ(db_test_table(t), nullptr);
    made.clear();
    Term u = make("u", "[public]");
    fill(u, 5000);
    Term n = call_to_end(c, qts_internal_delete_all_2, {u, am_undefined}, 50, &traps);
    EXPECT_EQ(n, make_small(5000));
    EXPECT_EQ(c.call(qts_info_2, {u, am_size}), make_small(0));
}

}  // namespace
