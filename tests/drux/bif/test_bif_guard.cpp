// The guard, operator and type-test BIFs and the guard BIFs that take terms
// apart called natively: a table of calls written as text with the result
// each must give (or badarg), the map BIFs' badmap and badkey, length/1
// across its traps, and the conversions at the edges of the small range.
#include <gtest/gtest.h>

#include <string>

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_guard.h"
#include "drux/code/drux_shared_code.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_map.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_text.h"

namespace {

// Rows are written as text: T builds each term, and p is the process the BIFs run in and leave
// their failure reason in.
class GuardBifs : public TermTextTest {
protected:
    // Calls the BIF of a row with the arguments' texts; the result, or
    // THE_NON_VALUE with the reason left in the process.
    Term call(QrtsBifIndex bif, std::initializer_list<const char*> texts)
    {
        // Four zeroed slots are enough because the longest rows, those for is_record/3, pass three
        // arguments. A BIF with more than four would need a larger array, as the loop below does
        // not check the bound.
        Term args[4] = {};
        int n = 0;
        for (const char* t : texts)
            args[n++] = T(t);
        // The BIF receives only a pointer to the arguments and no count, so a row with too few
        // would make it read a zero slot as a term. The check reports such a row, but the call
        // still goes ahead.
        EXPECT_EQ((Uint)n, bif_table[bif].arity);
        // All rows share one process, so a badarg left by an earlier row could otherwise satisfy
        // the check of a later one.
        p->fail_reason = 0;
        return bif_table[bif].f(p, args, nullptr);
    }
};

// Some rows pin down choices that plain results would not show. On a tie max/2 and min/2 return
// their first argument, so max of 1 and 1.0 is 1 and min of 1.0 and 1 is 1.0. The boolean
// operators look at both operands, so false and 42 is badarg rather than false. For <<1:9>> size/1
// rounds 9 bits down to 1 byte and byte_size/1 rounds up to 2.
TEST_F(GuardBifs, TableOfCalls)
{
    // An initializer_list only refers to its elements. They live as long as the cases array
    // because each row is brace-initialised in place; rows built elsewhere and copied in would be
    // left with dangling lists.
    struct Case {
        QrtsBifIndex bif;
        std::initializer_list<const char*> args;
        const char* want;  // null: badarg
    };
    // The large numbers sit at word and small boundaries. 576460752303423488 is 2^59, one past the
    // top of a signed 60-bit range, so abs of its negation has to leave that range.
    // 18446744073709551617 is 2^64 + 1, which cut to one word would be index 1 and wrongly pick an
    // element. As an arity, 2^64 is merely one that no function has and gives false, while its
    // negation is badarg like -1. 1.0e20 lies above 2^64, so truncating it cannot go through a
    // machine word.
    const Case cases[] = {
        {BIF_quimbo_abs_1, {"-576460752303423488"}, "576460752303423488"},
        {BIF_quimbo_abs_1, {"-123456789012345678901234567890"}, "123456789012345678901234567890"},
        {BIF_quimbo_abs_1, {"-0.0"}, "0.0"},
        {BIF_quimbo_abs_1, {"-2.5"}, "2.5"},
        {BIF_quimbo_abs_1, {"a"}, nullptr},
        {BIF_quimbo_float_1, {"3"}, "3.0"},
        {BIF_quimbo_float_1, {"123456789012345678901234567890"}, "1.2345678901234568e29"},
        {BIF_quimbo_float_1, {"a"}, nullptr},
        {BIF_quimbo_round_1, {"2.5"}, "3"},
        {BIF_quimbo_round_1, {"-2.5"}, "-3"},
        {BIF_quimbo_trunc_1, {"-2.7"}, "-2"},
        {BIF_quimbo_floor_1, {"-2.5"}, "-3"},
        {BIF_quimbo_ceil_1, {"2.1"}, "3"},
        {BIF_quimbo_trunc_1, {"1.0e20"}, "100000000000000000000"},
        {BIF_quimbo_trunc_1, {"-1.0e20"}, "-100000000000000000000"},
        {BIF_quimbo_floor_1, {"576460752303423488.0"}, "576460752303423488"},
        {BIF_quimbo_trunc_1, {"12345678901234567890123"}, "12345678901234567890123"},
        {BIF_quimbo_round_1, {"[]"}, nullptr},
        {BIF_quimbo_size_1, {"<<1:9>>"}, "1"},
        {BIF_quimbo_size_1, {"{a, b}"}, "2"},
        {BIF_quimbo_size_1, {"[a]"}, nullptr},
        {BIF_quimbo_byte_size_1, {"<<1:9>>"}, "2"},
        {BIF_quimbo_bit_size_1, {"<<1:9>>"}, "9"},
        {BIF_quimbo_byte_size_1, {"<<1, 2, 3>>@3"}, "3"},
        {BIF_quimbo_bit_size_1, {"{}"}, nullptr},
        {BIF_quimbo_max_2, {"1", "1.0"}, "1"},
        {BIF_quimbo_min_2, {"1.0", "1"}, "1.0"},
        {BIF_quimbo_max_2, {"a", "100"}, "a"},
        {BIF_quimbo_min_2, {"{b}", "{a}"}, "{a}"},
        {BIF_quimbo_eq_2, {"1", "1.0"}, "true"},
        {BIF_quimbo_eq_exact_2, {"1", "1.0"}, "false"},
        {BIF_quimbo_ne_2, {"1", "1.0"}, "false"},
        {BIF_quimbo_ne_exact_2, {"1", "1.0"}, "true"},
        {BIF_quimbo_lt_2, {"1", "a"}, "true"},
        {BIF_quimbo_lt_2, {"a", "b"}, "true"},
        {BIF_quimbo_lt_2, {"abcd", "abce"}, "true"},
        {BIF_quimbo_lt_2, {"abc", "abcd"}, "true"},
        {BIF_quimbo_gt_2, {"1.5", "1"}, "true"},
        {BIF_quimbo_ge_2, {"5", "5"}, "true"},
        {BIF_quimbo_le_2, {"2", "1.5"}, "false"},
        {BIF_quimbo_lt_2, {"-1180591620717411303424", "-576460752303423488"}, "true"},
        {BIF_quimbo_and_2, {"true", "true"}, "true"},
        {BIF_quimbo_and_2, {"true", "false"}, "false"},
        {BIF_quimbo_and_2, {"false", "42"}, nullptr},
        {BIF_quimbo_or_2, {"false", "false"}, "false"},
        {BIF_quimbo_or_2, {"true", "42"}, nullptr},
        {BIF_quimbo_xor_2, {"true", "false"}, "true"},
        {BIF_quimbo_xor_2, {"true", "true"}, "false"},
        {BIF_quimbo_xor_2, {"true", "42"}, nullptr},
        {BIF_quimbo_not_1, {"false"}, "true"},
        {BIF_quimbo_not_1, {"0"}, nullptr},
        {BIF_quimbo_is_list_1, {"[]"}, "true"},
        {BIF_quimbo_is_list_1, {"[a | b]"}, "true"},
        {BIF_quimbo_is_tuple_1, {"{}"}, "true"},
        {BIF_quimbo_is_binary_1, {"<<1:7>>"}, "false"},
        {BIF_quimbo_is_binary_1, {"<<1, 2>>@3"}, "true"},
        {BIF_quimbo_is_bitstring_1, {"<<1:7>>"}, "true"},
        {BIF_quimbo_is_integer_1, {"123456789012345678901234567890"}, "true"},
        {BIF_quimbo_is_integer_1, {"1.0"}, "false"},
        {BIF_quimbo_is_number_1, {"1.0"}, "true"},
        {BIF_quimbo_is_float_1, {"1"}, "false"},
        {BIF_quimbo_is_atom_1, {"[]"}, "false"},
        {BIF_quimbo_is_boolean_1, {"true"}, "true"},
        {BIF_quimbo_is_boolean_1, {"undefined"}, "false"},
        {BIF_quimbo_is_pid_1, {"pid(1, 0)"}, "true"},
        {BIF_quimbo_is_pid_1, {"xpid(n@h, 1, 2, 3)"}, "true"},
        {BIF_quimbo_is_port_1, {"xport(n@h, 1, 2)"}, "true"},
        {BIF_quimbo_is_port_1, {"pid(1, 0)"}, "false"},
        {BIF_quimbo_is_reference_1, {"ref(1, 2, 3)"}, "true"},
        {BIF_quimbo_is_reference_1, {"xref(n@h, 1, 2, 3)"}, "true"},
        {BIF_quimbo_is_map_1, {"#{}"}, "true"},
        {BIF_quimbo_is_function_1, {"efun(m, f, 2)"}, "true"},
        {BIF_quimbo_is_function_2, {"efun(m, f, 2)", "2"}, "true"},
        {BIF_quimbo_is_function_2, {"efun(m, f, 2)", "1"}, "false"},
        {BIF_quimbo_is_function_2, {"efun(m, f, 2)", "-1"}, nullptr},
        {BIF_quimbo_is_function_2, {"efun(m, f, 2)", "18446744073709551616"}, "false"},
        {BIF_quimbo_is_function_2, {"efun(m, f, 2)", "-18446744073709551616"}, nullptr},
        {BIF_quimbo_is_function_2, {"a", "a"}, nullptr},
        {BIF_quimbo_is_record_2, {"{foo, 1}", "foo"}, "true"},
        {BIF_quimbo_is_record_2, {"{}", "foo"}, "false"},
        {BIF_quimbo_is_record_3, {"{}", "foo", "0"}, "false"},
        {BIF_quimbo_is_record_3, {"{foo, 1}", "foo", "2"}, "true"},
        {BIF_quimbo_is_record_3, {"{foo, 1}", "foo", "3"}, "false"},
        {BIF_quimbo_is_record_3, {"{foo}", "42", "1"}, nullptr},
        {BIF_quimbo_is_record_3, {"{foo}", "foo", "a"}, nullptr},
        {BIF_quimbo_hd_1, {"[a | b]"}, "a"},
        {BIF_quimbo_tl_1, {"[a | b]"}, "b"},
        {BIF_quimbo_hd_1, {"[]"}, nullptr},
        {BIF_quimbo_tl_1, {"[]"}, nullptr},
        {BIF_quimbo_tl_1, {"{a}"}, nullptr},
        {BIF_quimbo_element_2, {"1", "{a, b}"}, "a"},
        {BIF_quimbo_element_2, {"2", "{a, b}"}, "b"},
        {BIF_quimbo_element_2, {"0", "{a, b}"}, nullptr},
        {BIF_quimbo_element_2, {"3", "{a, b}"}, nullptr},
        {BIF_quimbo_element_2, {"-1", "{a, b}"}, nullptr},
        {BIF_quimbo_element_2, {"1", "{}"}, nullptr},
        {BIF_quimbo_element_2, {"1.0", "{a}"}, nullptr},
        {BIF_quimbo_element_2, {"18446744073709551617", "{a}"}, nullptr},
        {BIF_quimbo_element_2, {"1", "[a]"}, nullptr},
        {BIF_quimbo_tuple_size_1, {"{}"}, "0"},
        {BIF_quimbo_tuple_size_1, {"{a, b, c}"}, "3"},
        {BIF_quimbo_tuple_size_1, {"[a]"}, nullptr},
        {BIF_quimbo_node_1, {"pid(1, 0)"}, "'nonode@nohost'"},
        {BIF_quimbo_node_1, {"port(7)"}, "'nonode@nohost'"},
        {BIF_quimbo_node_1, {"ref(1, 2, 3)"}, "'nonode@nohost'"},
        {BIF_quimbo_node_1, {"pidref(1, 2, 3, 4, 5)"}, "'nonode@nohost'"},
        {BIF_quimbo_node_1, {"xpid(n@h, 1, 2, 3)"}, "'n@h'"},
        {BIF_quimbo_node_1, {"xport(m@h, 1, 2)"}, "'m@h'"},
        {BIF_quimbo_node_1, {"xref(n@h, 2, 1, 2, 3)"}, "'n@h'"},
        {BIF_quimbo_node_1, {"n@h"}, nullptr},
        {BIF_quimbo_node_1, {"#{}"}, nullptr},
    };
    for (const Case& c : cases) {
        // The trace names the BIF and its arguments in each failure message, since all rows fail
        // at the same few source lines.
        std::string text = test_term_text(bif_table[c.bif].name);
        for (const char* a : c.args)
            text += std::string(" ") + a;
        SCOPED_TRACE(text);
        Term got = call(c.bif, c.args);
        // Both checks are needed: THE_NON_VALUE is also what a trap or a failure with another
        // reason returns, and only fail_reason tells them apart.
        if (!c.want) {
            EXPECT_EQ(got, THE_NON_VALUE);
            EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_BADARG);
            continue;
        }
        // This ends the whole test rather than the row, because the lines below would treat
        // THE_NON_VALUE as a term. A mere mismatch in value lets the remaining rows run.
        ASSERT_NE(got, THE_NON_VALUE);
        EXPECT_TRUE(eq(got, T(c.want))) << test_term_text(got);
        // Integers come out normalised: smalls where they fit.
        if (is_integer(got)) {
            // The term parsed from the expected text serves as the yardstick, so the test need not
            // know where the small range ends.
            EXPECT_EQ(is_small(got), is_small(T(c.want)));
        }
    }
}

// map_size/1 and map_get/2 fail with {badmap, Term} for anything but a
// whole map (an inner node of a large map is no map) and map_get/2 with
// {badkey, Key}; keys compare exactly.
TEST_F(GuardBifs, MapBifsFailWithTheTermAtFault)
{
    // Builds the text of a map from 0 => v0 to 39 => v39. The map must be large enough to be
    // stored as a hash tree, because the loop below reads the first word of its box as a hash node
    // header.
    std::string text = "#{";
    for (int i = 0; i < 40; i++)
        text += (i ? ", " : "") + std::to_string(i) + " => v" + std::to_string(i);
    Term big = T(text + "}");
    Term inner = THE_NON_VALUE;
    const Term* node = boxed_val(big);
    // Among the root's children the boxed ones are taken as nodes one level down. The last one
    // found is kept; any of them would do.
    for (Uint i = 0; i < hashmap_header_children(node[0]); i++) {
        Term child = hashmap_node_children((Term*)node)[i];
        if (is_boxed(child))
            inner = child;
    }
    // Without a node the rows using inner would pass THE_NON_VALUE to the BIFs as an argument, so
    // the test stops here.
    ASSERT_NE(inner, THE_NON_VALUE);  // 40 keys in 16 slots share one

    // Arguments are terms here and not texts, because an inner node can only be taken out of a
    // built map. Rows that succeed leave reason and value unused and fill them with 0 and NIL.
    struct Case {
        QrtsBifIndex bif;
        std::initializer_list<Term> args;
        Term want;     // THE_NON_VALUE: fails
        UWord reason;  // the failure's reason word
        Term value;    // its value; THE_NON_VALUE: the key passed
    };
    // The key 1 is there for the row that looks up 1.0: the two are equal by value, so only an
    // exact comparison gives badkey.
    const Term key = T("k"), small = T("#{k => v, 1 => one}");
    const Case cases[] = {
        {BIF_quimbo_map_size_1, {small}, make_small(2), 0, NIL},
        {BIF_quimbo_map_size_1, {big}, make_small(40), 0, NIL},
        {BIF_quimbo_map_size_1, {inner}, THE_NON_VALUE, QRTS_FREASON_BADMAP, inner},
        {BIF_quimbo_map_size_1, {NIL}, THE_NON_VALUE, QRTS_FREASON_BADMAP, NIL},
        {BIF_quimbo_map_get_2, {key, small}, T("v"), 0, NIL},
        {BIF_quimbo_map_get_2, {make_small(39), big}, T("v39"), 0, NIL},
        {BIF_quimbo_map_get_2, {key, big}, THE_NON_VALUE, QRTS_FREASON_BADKEY, key},
        {BIF_quimbo_map_get_2, {T("1.0"), small}, THE_NON_VALUE, QRTS_FREASON_BADKEY, THE_NON_VALUE},
        {BIF_quimbo_map_get_2, {key, T("#{}")}, THE_NON_VALUE, QRTS_FREASON_BADKEY, key},
        {BIF_quimbo_map_get_2, {key, inner}, THE_NON_VALUE, QRTS_FREASON_BADMAP, inner},
        {BIF_quimbo_map_get_2, {key, NIL}, THE_NON_VALUE, QRTS_FREASON_BADMAP, NIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(test_term_text(bif_table[c.bif].name) + " " + test_term_text(*c.args.begin()));
        // Two slots fit map_get/2, the widest BIF in this table.
        Term args[2] = {};
        std::copy(c.args.begin(), c.args.end(), args);
        // Reason and value are both cleared, as the rows share a process and leftovers from one
        // could match the next.
        p->fail_reason = 0;
        p->fvalue = NIL;
        Term got = bif_table[c.bif].f(p, args, nullptr);
        if (c.want != THE_NON_VALUE) {
            EXPECT_TRUE(eq(got, c.want)) << test_term_text(got);
            continue;
        }
        EXPECT_EQ(got, THE_NON_VALUE);
        EXPECT_EQ(p->fail_reason, c.reason);
        // This compares the term words themselves, not their contents, so the BIF has to hand back
        // the very term it was given. Where the row holds THE_NON_VALUE, as for the key 1.0 built
        // inside the row, the first argument is expected.
        EXPECT_EQ(p->fvalue, c.value == THE_NON_VALUE ? args[0] : c.value);
    }
}

// A long list is counted in slices of the reductions, continuing through
// quimbo:length/3; a failure found after a trap names length/1 and the list
// it was called with.
TEST_F(GuardBifs, LengthTrapsAndReportsTheOriginalList)
{
    // Only the address of these bytes matters: it is installed as the trap code and compared with
    // p->pc after each trap.
    static const byte export_trap[4] = {};
    drux_shared_code.bif_export_trap = export_trap;
    qrts_init_bif();
    TestScheduler sched(1);
    // The x registers serve as the argument array throughout. The first call reads the list from
    // x[0], and a trap leaves the arguments of length/3 there for the next call.
    Term* x = sched.regs.x_reg_array;

    // Two lists of 100000 cells at two words a cell, since both tails are built on the same heap.
    TestHeap heap(2 * 2 * 100000);
    // Cells are added at the front, so the list runs from n - 1 down to 0 and then ends in tail.
    // With a tail other than NIL the list is improper, which shows only once the last cell has
    // been passed.
    auto build = [&](Uint n, Term tail) {
        Term list = tail;
        for (Uint i = 0; i < n; i++)
            list = heap.cons(make_small((Sint)i), list);
        return list;
    };
    for (Term tail : {NIL, am_undefined}) {
        Term list = build(100000, tail);
        x[0] = list;
        p->reds_left = 1000;
        Term r = bif_table[BIF_quimbo_length_1].f(p, x, nullptr);
        int traps = 0;
        // Plays the part of the scheduler: as long as the BIF asks for a trap, it gets a fresh
        // budget and is called again. The reason must be tested too, because the final badarg also
        // returns THE_NON_VALUE.
        while (r == THE_NON_VALUE && p->fail_reason == QRTS_FREASON_TRAP) {
            traps++;
            EXPECT_EQ(p->reds_left, 0);
            EXPECT_EQ(p->pc, (QrtsCodePtr)export_trap);
            EXPECT_EQ(p->live_args, 3);
            EXPECT_EQ(p->current_mfa->arity, 3u);
            EXPECT_EQ(p->current_mfa->function, am_length);
            p->reds_left = 1000;
            // After a trap current_mfa points at the info member inside an export entry. Stepping
            // back by that member's offset gives the entry itself, whose trampoline holds the
            // function to continue with.
            const export_* ep = (const export_*)((const char*)p->current_mfa - offsetof(export_, info));
            r = ep->trampoline.bif(p, x, nullptr);
        }
        // A budget of 1000 reductions at 16 cells each covers 16000 cells, so six full slices
        // count 96000 and the seventh call finishes the last 4000.
        EXPECT_EQ(traps, 6);  // 16000 cells per slice
        if (tail == NIL) {
            EXPECT_EQ(r, make_small(100000));
            // The last 4000 cells cost 250 reductions, which leaves 750 of the final budget.
            EXPECT_EQ(p->reds_left, 1000 - (100000 - 6 * 16000) / 16);
        } else {
            EXPECT_EQ(r, THE_NON_VALUE);
            EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_BADARG);
            // The pointer must be to the export entry of length/1, although the failing call was
            // made through that of length/3.
            EXPECT_EQ(p->current_mfa, &bif_trap_exports__[BIF_quimbo_length_1].info);
            // The register must hold the head of the whole list again, not a cell reached along
            // the way.
            EXPECT_EQ(x[0], list);
        }
    }
    // An empty list and a single improper cell are too short to need a trap, so a plain local
    // array can take the place of the registers.
    Term args[1] = {T("[]")};
    EXPECT_EQ(length_1(p, args, nullptr), make_small(0));
    args[0] = T("[a | b]");
    EXPECT_EQ(length_1(p, args, nullptr), THE_NON_VALUE);
    // drux_shared_code is global, so the trap address is taken out again for tests that run later
    // in the same program.
    drux_shared_code.bif_export_trap = nullptr;
}

}  // namespace
