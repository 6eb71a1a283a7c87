// The list BIFs called round after round, as the scheduler calls a BIF that
// traps, with few reductions per round and small or large heaps: append and
// subtract give the one-shot result in every case (array and tree forms of
// subtract alike), their continuation states belong to the process and call
// that made them, a failure after yields reports the call as made, and an
// abandoned state frees what it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "drux/bif/qrts_bif.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_term_build.h"
#include "tests/support/bif_trap_support.h"
#include "tests/support/live_blocks.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_support.h"
#include "tests/support/term_text.h"

namespace {

class ListBifs : public ::testing::Test {
protected:
    ListBifs()
    {
        drux_shared_code.bif_export_trap = test_export_trap_code;
        test_terms_init();
    }
    ~ListBifs() override { drux_shared_code.bif_export_trap = nullptr; }
    TestScheduler sched{1};
};

// The outcome of running a BIF to its end.
struct Outcome {
    Term result = THE_NON_VALUE;
    Uint fail_reason = 0;
    Term args[3] = {};  // the argument registers when it ended (restored on a failure)
    int rounds = 0;
};

// Calls the BIF of row with args round after round, each with reds
// reductions, feeding each trap's arguments back, until it returns or
// fails. Every trap must go to the row's own trap export.
Outcome run(process* p, QrtsBifIndex row, std::vector<Term> args, Sint32 reds)
{
    Outcome r;
    for (;;) {
        for (size_t i = 0; i < args.size(); i++)
            r.args[i] = args[i];
        p->reds_left = reds;
        p->fail_reason = 0;
        r.result = bif_table[row].f(p, r.args, nullptr);
        r.rounds++;
        if (r.result != THE_NON_VALUE || p->fail_reason != QRTS_FREASON_TRAP) {
            r.fail_reason = p->fail_reason;
            return r;
        }
        Trap trap = trap_of(p);
        EXPECT_EQ(trap.row, (int)row);
        if (trap.row != (int)row || r.rounds > 10000000)
            return r;
        args = trap.args;
    }
}

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

Term list_of(process* p, const std::vector<Sint>& values, Term tail = NIL)
{
    Term* hp = qrts_halloc(p, 2 * values.size(), 0);
    Term list = tail;
    for (size_t i = values.size(); i-- > 0; hp += 2)
        list = CONS(hp, make_small(values[i]), list);
    return list;
}

std::vector<Sint> values_of(Term list)
{
    std::vector<Sint> v;
    for (; is_list(list); list = CDR(list_val(list)))
        v.push_back(signed_val(CAR(list_val(list))));
    EXPECT_TRUE(is_nil(list));
    return v;
}

std::vector<Sint> random_values(size_t n, Sint range, unsigned seed)
{
    std::mt19937 rnd(seed);
    std::vector<Sint> v(n);
    for (Sint& x : v)
        x = (Sint)(rnd() % (unsigned)range);
    return v;
}

// A with, for each element of B, its first remaining occurrence removed.
std::vector<Sint> subtracted(std::vector<Sint> a, const std::vector<Sint>& b)
{
    for (Sint x : b) {
        auto at = std::find(a.begin(), a.end(), x);
        if (at != a.end())
            a.erase(at);
    }
    return a;
}

// Heaps with no room (every copy goes to heap fragments, counted) and with
// plenty (cells straight at the heap top); a few reductions per round up
// to a whole slice.
const Uint HEAPS[] = {16, 1 << 18};
const Sint32 BUDGETS[] = {1, 3, 40, 4000};

TEST_F(ListBifs, AppendGivesTheOneShotResultInEveryRound)
{
    const std::vector<Sint> a = random_values(6000, 100, 1);
    for (Uint heap : HEAPS) {
        for (Sint32 reds : BUDGETS) {
            SCOPED_TRACE(testing::Message() << "heap " << heap << " reds " << reds);
            TestProcess tp(heap);
            process* p = &tp.p;
            p->id = make_internal_pid_data(1);
            Term lhs = list_of(p, a), rhs = test_term(p, "[x, y]");
            for (QrtsBifIndex row : {BIF_quimbo_plus_plus_2, BIF_quimbo_append_2}) {
                Outcome r = run(p, row, {lhs, rhs}, reds);
                ASSERT_NE(r.result, THE_NON_VALUE) << r.fail_reason;
                // The copy ends in rhs itself.
                Term tail = r.result;
                std::vector<Sint> got;
                for (; tail != rhs && is_list(tail); tail = CDR(list_val(tail)))
                    got.push_back(signed_val(CAR(list_val(tail))));
                EXPECT_EQ(tail, rhs);
                EXPECT_EQ(got, a);
                EXPECT_FALSE(p->flags & F_DISABLE_GC);
                if (reds < 40) {
                    EXPECT_GT(r.rounds, 1);
                }
                if (reds == 4000 && heap > 16) {
                    EXPECT_EQ(r.rounds, 1);
                }
            }
            // Appending [] copies nothing: the result is lhs itself, once
            // it is known to be proper.
            Outcome same = run(p, BIF_quimbo_plus_plus_2, {lhs, NIL}, reds);
            EXPECT_EQ(same.result, lhs);
        }
    }
}

TEST_F(ListBifs, SubtractGivesTheOneShotResultInEveryRound)
{
    // Each side empty, one element, at the array limit of 16, just above it
    // (the tree), and long.
    const size_t sizes[] = {0, 1, 16, 17, 2500};
    for (Uint heap : HEAPS) {
        for (size_t na : sizes) {
            for (size_t nb : sizes) {
                const std::vector<Sint> a = random_values(na, 40, (unsigned)(na * 31 + nb));
                const std::vector<Sint> b = random_values(nb, 40, (unsigned)(nb * 17 + na + 5));
                const std::vector<Sint> want = subtracted(a, b);
                for (Sint32 reds : BUDGETS) {
                    SCOPED_TRACE(testing::Message() << "heap " << heap << " |A| " << na << " |B| " << nb << " reds "
                                                    << reds);
                    TestProcess tp(heap);
                    process* p = &tp.p;
                    p->id = make_internal_pid_data(1);
                    Term lhs = list_of(p, a), rhs = list_of(p, b);
                    Outcome r = run(p, BIF_quimbo_minus_minus_2, {lhs, rhs}, reds);
                    ASSERT_NE(r.result, THE_NON_VALUE) << r.fail_reason;
                    EXPECT_EQ(values_of(r.result), want);
                    EXPECT_FALSE(p->flags & F_DISABLE_GC);
                    if (nb == 0) {
                        EXPECT_EQ(r.result, lhs);  // nothing to remove: A itself
                    }
                }
            }
        }
    }
}

// Subtract compares exactly, in the array and in the tree: 1 and 1.0 are
// different elements, as are 0.0 and -0.0.
TEST_F(ListBifs, SubtractComparesExactly)
{
    TestProcess tp(1 << 12);
    process* p = &tp.p;
    p->id = make_internal_pid_data(1);
    struct Case {
        const char* a;
        const char* b;
        const char* want;
    } cases[] = {
        {"[1, 2, 3, 2, 1]", "[2, 1]", "[3, 2, 1]"},
        {"[1, 1.0]", "[1.0]", "[1]"},
        {"[0.0, -0.0, a, {1}]", "[-0.0, {1.0}]", "[0.0, a, {1}]"},
        // B above 16 elements: the tree.
        {"[1, 1.0, b, a, {x}, \"s\"]", "[1.0, \"s\", c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15, c16]",
         "[1, b, a, {x}]"},
        {"[a, a, a, b]", "[a, a, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15, c16, c17]",
         "[a, b]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + std::string(" -- ") + c.b);
        for (Sint32 reds : {1, 4000}) {
            Outcome r = run(p, BIF_quimbo_subtract_2, {test_term(p, c.a), test_term(p, c.b)}, reds);
            ASSERT_NE(r.result, THE_NON_VALUE);
            EXPECT_TRUE(eq(r.result, test_term(p, c.want))) << test_term_text(r.result);
        }
    }
}

// An improper list fails where its walk reaches the tail, also after many
// rounds: the failure names the call's own arguments, and collection is on
// again.
TEST_F(ListBifs, ImproperListsFailWithTheCallsArguments)
{
    for (Uint heap : HEAPS) {
        TestProcess tp(heap);
        process* p = &tp.p;
        p->id = make_internal_pid_data(1);
        Term improper = list_of(p, random_values(3000, 100, 7), atom("t"));
        Term proper = list_of(p, random_values(40, 100, 8));
        struct Case {
            QrtsBifIndex row;
            Term a, b;
        } cases[] = {
            {BIF_quimbo_plus_plus_2, improper, proper},
            {BIF_quimbo_plus_plus_2, improper, NIL},
            {BIF_quimbo_minus_minus_2, improper, proper},
            {BIF_quimbo_minus_minus_2, proper, improper},
            {BIF_quimbo_minus_minus_2, improper, NIL},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "heap " << heap << " row " << c.row);
            Outcome r = run(p, c.row, {c.a, c.b}, 1);
            EXPECT_EQ(r.result, THE_NON_VALUE);
            EXPECT_EQ(r.fail_reason, (Uint)QRTS_FREASON_BADARG);
            EXPECT_GT(r.rounds, 1);
            EXPECT_EQ(r.args[0], c.a);
            EXPECT_EQ(r.args[1], c.b);
            EXPECT_FALSE(p->flags & F_DISABLE_GC);
        }
    }
    // The edges that fail or answer at once.
    TestProcess tp(1 << 10);
    process* p = &tp.p;
    Term x = test_term(p, "{x}");
    EXPECT_EQ(run(p, BIF_quimbo_plus_plus_2, {NIL, x}, 10).result, x);  // [] ++ X is X, any X
    Term a_b = run(p, BIF_quimbo_plus_plus_2, {test_term(p, "[a]"), atom("b")}, 10).result;
    EXPECT_TRUE(eq(a_b, test_term(p, "[a | b]")));
    EXPECT_EQ(run(p, BIF_quimbo_plus_plus_2, {atom("a"), NIL}, 10).fail_reason, (Uint)QRTS_FREASON_BADARG);
    EXPECT_EQ(run(p, BIF_quimbo_minus_minus_2, {NIL, atom("a")}, 10).fail_reason, (Uint)QRTS_FREASON_BADARG);
}

// A parked state continues only in the process and call that parked it,
// once per park; anywhere else the reference is the plain term it is, which
// no list BIF takes.
TEST_F(ListBifs, AStateContinuesOnlyWhereItWasParked)
{
    TestProcess owner(1 << 10), other(1 << 10);
    owner.p.id = make_internal_pid_data(1);
    other.p.id = make_internal_pid_data(2);
    Term a = list_of(&owner.p, random_values(2000, 50, 3)), b = list_of(&owner.p, random_values(30, 50, 4));
    Term args[2] = {a, b};
    owner.p.reds_left = 1;
    ASSERT_EQ(bif_table[BIF_quimbo_minus_minus_2].f(&owner.p, args, nullptr), THE_NON_VALUE);
    Trap trap = trap_of(&owner.p);
    ASSERT_EQ(trap.row, (int)BIF_quimbo_minus_minus_2);
    Term state = trap.args[0];
    EXPECT_TRUE(owner.p.flags & F_DISABLE_GC);

    // Another process, or the other list BIF of the owner: badarg, and the
    // state stays parked for its owner.
    Term foreign[2] = {state, NIL};
    other.p.reds_left = 4000;
    EXPECT_EQ(bif_table[BIF_quimbo_minus_minus_2].f(&other.p, foreign, nullptr), THE_NON_VALUE);
    EXPECT_EQ(other.p.fail_reason, (Uint)QRTS_FREASON_BADARG);
    Term wrong[2] = {state, NIL};
    owner.p.reds_left = 4000;
    EXPECT_EQ(bif_table[BIF_quimbo_plus_plus_2].f(&owner.p, wrong, nullptr), THE_NON_VALUE);
    EXPECT_EQ(owner.p.fail_reason, (Uint)QRTS_FREASON_BADARG);

    // The owner finishes it; a second resume is refused.
    Outcome r = run(&owner.p, BIF_quimbo_minus_minus_2, {state, NIL}, 4000);
    ASSERT_NE(r.result, THE_NON_VALUE);
    Outcome again = run(&owner.p, BIF_quimbo_minus_minus_2, {state, NIL}, 4000);
    EXPECT_EQ(again.fail_reason, (Uint)QRTS_FREASON_BADARG);
}

// A state dropped before it finished frees its tree when its binary goes.
TEST_F(ListBifs, AnAbandonedSubtractFreesItsTree)
{
    DruxTestLiveBlocks blocks({QRTS_ALC_T_LIST_BIF_TRAP_STATE});
    {
        TestProcess tp(1 << 12);
        tp.p.id = make_internal_pid_data(1);
        Term args[2] = {list_of(&tp.p, random_values(3000, 500, 5)), list_of(&tp.p, random_values(300, 500, 6))};
        // Enough to build the tree, not to walk all of A.
        tp.p.reds_left = 100;
        ASSERT_EQ(bif_table[BIF_quimbo_subtract_2].f(&tp.p, args, nullptr), THE_NON_VALUE);
        tp.p.reds_left = 100;
        Term more[2] = {trap_of(&tp.p).args[0], NIL};
        ASSERT_EQ(bif_table[BIF_quimbo_subtract_2].f(&tp.p, more, nullptr), THE_NON_VALUE);
        EXPECT_EQ(blocks.live(), 1);
    }
    EXPECT_EQ(blocks.live(), 0);
}

// member, reverse and the key searches continue with the rest of the list.
TEST_F(ListBifs, WalksContinueWithTheRest)
{
    TestProcess tp(1 << 20);
    process* p = &tp.p;
    std::vector<Sint> values = random_values(100000, 1000000, 9);
    Term list = list_of(p, values);
    Term last = make_small(values.back());

    Outcome member = run(p, BIF_lists_member_2, {last, list}, 10);
    EXPECT_EQ(member.result, am_true);
    EXPECT_GT(member.rounds, 100);
    EXPECT_EQ(run(p, BIF_lists_member_2, {atom("a"), list}, 4000).result, am_false);

    for (Sint32 reds : {1, 4000}) {
        Outcome rev = run(p, BIF_lists_reverse_2, {list, atom("tail")}, reds);
        std::vector<Sint> got;
        Term t = rev.result;
        for (; is_list(t); t = CDR(list_val(t)))
            got.push_back(signed_val(CAR(list_val(t))));
        EXPECT_EQ(t, atom("tail"));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), values.rbegin(), values.rend()));
    }

    // 100000 tuples that do not match and one that does: the search
    // continues over three calls of 40000.
    Term* hp = qrts_halloc(p, 3 * 100001 + 2 * 100001, 0);
    Term key_list = NIL;
    for (int i = 0; i <= 100000; i++) {
        Term tuple = qrts_bld_tuple(&hp, nullptr, 2, i == 0 ? atom("k") : atom("other"), make_small(i));
        key_list = CONS(hp, tuple, key_list);
        hp += 2;
    }
    Outcome found = run(p, BIF_lists_keyfind_3, {atom("k"), make_small(1), key_list}, 4000);
    EXPECT_EQ(found.rounds, 3);
    EXPECT_TRUE(eq(found.result, test_term(p, "{k, 0}")));
}

}  // namespace
