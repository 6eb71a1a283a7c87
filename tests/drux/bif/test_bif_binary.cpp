// The binary conversion BIFs and the binary module's BIFs called natively:
// tables of calls written as text, the byte list of a large binary built in
// slices against the one built at once, copies and longest-common
// comparisons across their traps, and compiled patterns.
#include <gtest/gtest.h>

#include <string>

#include "drux/bif/qrts_bif_binary.h"
#include "drux/bif/qrts_bin_search.h"
#include "drux/proc/qrts_nfunc.h"
#include "tests/drux/bif/bif_test_support.h"

namespace {

using BinaryBifs = BifTest;

// Rows are text on both sides: check_cases parses the arguments onto the process's heap, runs the
// BIF through its traps, and compares either the term with qrts_eq or, when the wanted text starts
// with '!', the failure's name. A new row therefore needs no code, but a wanted term must be
// written in the syntax that T parses.
TEST_F(BinaryBifs, ConversionTable)
{
    // Positions in binary_to_list/3 count from 1 and include both ends, so 2 and 3 on <<1, 2, 3>>
    // give [2, 3], while 0, a stop past the size or a start after the stop is badarg. Digits above
    // 9 come out as capitals: -255 in base 16 is "-FF", bytes 45, 70, 70. The value
    // 18446744073709551616 is 2^64, too wide for one 64-bit word, so that row needs a bignum
    // conversion.
    check_cases({
        {BIF_quimbo_binary_to_list_1, {"<<>>"}, "[]"},
        {BIF_quimbo_binary_to_list_1, {"<<1, 2, 3>>"}, "[1, 2, 3]"},
        {BIF_quimbo_binary_to_list_1, {"<<1:7>>"}, "!badarg"},
        {BIF_quimbo_binary_to_list_1, {"foo"}, "!badarg"},
        // The bytes after the first 3 bits of the data: shifted bytes.
        {BIF_quimbo_binary_to_list_1, {"<<1, 2, 3>>@3"}, "[1, 2, 3]"},
        {BIF_quimbo_bitstring_to_list_1, {"<<>>"}, "[]"},
        {BIF_quimbo_bitstring_to_list_1, {"<<1, 2, 3:4>>"}, "[1, 2, <<3:4>>]"},
        {BIF_quimbo_bitstring_to_list_1, {"<<5:3>>"}, "[<<5:3>>]"},
        {BIF_quimbo_bitstring_to_list_1, {"<<1, 2, 3:4>>@5"}, "[1, 2, <<3:4>>]"},
        {BIF_quimbo_binary_to_list_3, {"<<1, 2, 3>>", "2", "3"}, "[2, 3]"},
        {BIF_quimbo_binary_to_list_3, {"<<1, 2, 3>>", "3", "3"}, "[3]"},
        {BIF_quimbo_binary_to_list_3, {"<<1, 2, 3>>", "0", "2"}, "!badarg"},
        {BIF_quimbo_binary_to_list_3, {"<<1, 2, 3>>", "1", "4"}, "!badarg"},
        {BIF_quimbo_binary_to_list_3, {"<<1, 2, 3>>", "3", "2"}, "!badarg"},
        {BIF_quimbo_binary_to_list_3, {"<<1, 2, 3>>", "-1", "2"}, "!badarg"},
        {BIF_quimbo_integer_to_binary_2, {"-255", "16"}, "<<45, 70, 70>>"},
        {BIF_quimbo_integer_to_binary_1, {"0"}, "<<48>>"},
        {BIF_quimbo_integer_to_binary_1, {"-123456789012345678901234567890"},
         "<<45, 49, 50, 51, 52, 53, 54, 55, 56, 57, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 48, 49, 50, 51, 52, "
         "53, 54, 55, 56, 57, 48>>"},
        {BIF_quimbo_integer_to_binary_2, {"18446744073709551616", "36"}, "<<51, 87, 53, 69, 49, 49, 50, 54, 52, "
                                                                         "83, 71, 83, 71>>"},
        {BIF_quimbo_integer_to_binary_2, {"10", "37"}, "!badarg"},
        {BIF_quimbo_integer_to_binary_2, {"10", "1"}, "!badarg"},
        {BIF_quimbo_integer_to_binary_1, {"1.0"}, "!badarg"},
        {BIF_quimbo_split_binary_2, {"<<1, 2, 3>>", "0"}, "{<<>>, <<1, 2, 3>>}"},
        {BIF_quimbo_split_binary_2, {"<<1, 2, 3>>", "3"}, "{<<1, 2, 3>>, <<>>}"},
        {BIF_quimbo_split_binary_2, {"<<1, 2, 3, 4:4>>", "3"}, "{<<1, 2, 3>>, <<4:4>>}"},
        {BIF_quimbo_split_binary_2, {"<<1, 2, 3>>", "4"}, "!badarg"},
        {BIF_quimbo_split_binary_2, {"<<1, 2, 3>>@2", "1"}, "{<<1>>, <<2, 3>>}"},
    });
}

// n bytes, byte i being i mod 251.
std::string counting_bytes(Uint n)
{
    std::string s(n, '\0');
    // 251 shares no factor with a power of two, so a piece copied to a place that is off by 1, 256
    // or 4096 bytes shows as wrong values. An error of exactly 251 bytes or a multiple of it would
    // not show inside the data.
    for (Uint i = 0; i < n; i++)
        s[i] = (char)(i % 251);
    return s;
}

// A million bytes with few reductions left are listed over several slices
// with collection off in between; the list equals the one made at once.
TEST_F(BinaryBifs, LargeByteListInSlices)
{
    const Uint n = 1000000;
    const std::string s = counting_bytes(n);
    Term b = bin(s);
    // The 50 reductions are given afresh to each slice by run, so the number of traps measures how
    // the work is divided and not a single shortage at the start.
    Outcome sliced = run(BIF_quimbo_binary_to_list_1, {b}, 50);
    ASSERT_NE(sliced.result, THE_NON_VALUE);
    EXPECT_GT(sliced.traps, 10);
    // The two counts being equal means that no trap of this BIF left collection on; run itself
    // checks that the flag is cleared again at the end.
    EXPECT_EQ(sliced.gc_off_traps, sliced.traps);
    // A budget as large as the byte count lets the same BIF finish without a trap, which gives the
    // reference list for the sliced one.
    Outcome whole = run(BIF_quimbo_binary_to_list_1, {b}, 1000000);
    EXPECT_EQ(whole.traps, 0);
    EXPECT_TRUE(qrts_eq(sliced.result, whole.result));
    // The comparison above would also pass if both lists were wrong in the same way, so the
    // elements are checked against the formula of counting_bytes too. The walk stops at n elements
    // or at the first tail that is no list cell. A short list then fails the count, and a long or
    // improper one fails the check for nil.
    Uint i = 0;
    Term l = sliced.result;
    for (; is_list(l) && i < n; l = CDR(list_val(l)), i++)
        ASSERT_EQ(CAR(list_val(l)), make_small((Sint)(i % 251))) << i;
    EXPECT_EQ(i, n);
    EXPECT_TRUE(is_nil(l));

    // A smaller binary that the slice does not cover is retried whole after
    // a yield, through the BIF's own trap export.
    Term small = bin(s.substr(0, 100000));
    // The function is called from the table and not through run, because run would follow the trap
    // and hide the state that the first call leaves. The argument must be put in x[0] by hand for
    // the same reason.
    p->reds_left = 100;
    x[0] = small;
    EXPECT_EQ(bif_table[BIF_quimbo_binary_to_list_1].f(p, x, nullptr), THE_NON_VALUE);
    EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_TRAP);
    // The trap names the BIF's own export, so continuing means calling it again from the start,
    // unlike the million-byte case, which carries on with a partly built list.
    EXPECT_EQ(p->current_mfa, &bif_trap_exports__[BIF_quimbo_binary_to_list_1].info);
    // The yield gives up what was left of the 100 reductions, so the retry starts with a new
    // slice.
    EXPECT_EQ(p->reds_left, 0);
}

TEST_F(BinaryBifs, BinaryModuleTable)
{
    // abcabc, bc
    const char* abcabc = "<<97, 98, 99, 97, 98, 99>>";
    const char* bc = "<<98, 99>>";
    // A scope is a start and a length that may be negative: {6, -4} covers bytes 2 to 5, the same
    // as {2, 4}, so the first "bc" in it is at 4. At one position the longest pattern wins, and
    // matches do not overlap: "bcd" at 1 hides the "cd" at 2. For split, trim drops empty parts at
    // the end and trim_all drops them everywhere. Copying 2 bytes 2^60 times would take 2^64 bits,
    // one more than a 64-bit size can hold, hence system_limit.
    check_cases({
        {BIF_binary_match_2, {abcabc, bc}, "{1, 2}"},
        {BIF_binary_matches_2, {abcabc, bc}, "[{1, 2}, {4, 2}]"},
        {BIF_binary_match_3, {abcabc, bc, "[{scope, {2, 4}}]"}, "{4, 2}"},
        {BIF_binary_match_3, {abcabc, bc, "[{scope, {6, -4}}]"}, "{4, 2}"},
        {BIF_binary_match_3, {abcabc, bc, "[{scope, {3, 4}}]"}, "!badarg"},
        {BIF_binary_match_3, {abcabc, bc, "[{scope, {1, 0}}]"}, "nomatch"},
        {BIF_binary_match_3, {abcabc, bc, "[{scope, {1, -2}}]"}, "!badarg"},
        {BIF_binary_match_3, {abcabc, bc, "[global]"}, "!badarg"},
        {BIF_binary_match_3, {abcabc, bc, "foo"}, "!badarg"},
        // The tail after the last option is not examined.
        {BIF_binary_match_3, {abcabc, bc, "[{scope, {2, 4}} | foo]"}, "{4, 2}"},
        {BIF_binary_matches_3, {abcabc, bc, "[{scope, {0, 5}}]"}, "[{1, 2}]"},
        {BIF_binary_match_2, {abcabc, "<<100>>"}, "nomatch"},
        {BIF_binary_matches_2, {abcabc, "<<100>>"}, "[]"},
        {BIF_binary_match_2, {abcabc, "<<>>"}, "!badarg"},
        {BIF_binary_match_2, {abcabc, "[]"}, "!badarg"},
        {BIF_binary_match_2, {abcabc, "[<<98>> | <<99>>]"}, "!badarg"},
        {BIF_binary_match_2, {abcabc, "<<1:7>>"}, "!badarg"},
        {BIF_binary_match_2, {"<<1:7>>", bc}, "!badarg"},
        {BIF_binary_match_2, {abcabc, "[<<99>>, <<98, 99>>]"}, "{1, 2}"},
        {BIF_binary_matches_2, {abcabc, "[<<97>>, <<97, 98>>, <<99>>]"}, "[{0, 2}, {2, 1}, {3, 2}, {5, 1}]"},
        {BIF_binary_match_2, {"<<97, 98, 99, 100>>", "[<<97, 98, 99>>, <<98, 99>>]"}, "{0, 3}"},
        {BIF_binary_matches_2, {"<<97, 98, 99, 100, 101>>", "[<<98, 99, 100>>, <<99, 100>>]"}, "[{1, 3}]"},
        {BIF_binary_match_2, {"<<1, 2, 3>>@3", "<<2, 3>>"}, "{1, 2}"},
        // split: a,b,, and ,a,,b at the comma
        {BIF_binary_split_3, {"<<97, 44, 98, 44, 44>>", "<<44>>", "[global]"}, "[<<97>>, <<98>>, <<>>, <<>>]"},
        {BIF_binary_split_3, {"<<97, 44, 98, 44, 44>>", "<<44>>", "[global, trim]"}, "[<<97>>, <<98>>]"},
        {BIF_binary_split_3, {"<<97, 44, 98, 44, 44>>", "<<44>>", "[global, trim_all]"}, "[<<97>>, <<98>>]"},
        {BIF_binary_split_3, {"<<44, 97, 44, 44, 98>>", "<<44>>", "[global, trim_all]"}, "[<<97>>, <<98>>]"},
        {BIF_binary_split_3, {"<<44, 97, 44, 44, 98>>", "<<44>>", "[global, trim]"}, "[<<>>, <<97>>, <<>>, <<98>>]"},
        {BIF_binary_split_3, {"<<44, 97, 44, 44, 98>>", "<<44>>", "[global]"}, "[<<>>, <<97>>, <<>>, <<98>>]"},
        {BIF_binary_split_2, {"<<97, 44, 98, 44, 44>>", "<<44>>"}, "[<<97>>, <<98, 44, 44>>]"},
        {BIF_binary_split_3, {"<<97, 98>>", "<<97, 98>>", "[trim]"}, "[]"},
        {BIF_binary_split_2, {"<<97, 98>>", "<<97, 98>>"}, "[<<>>, <<>>]"},
        {BIF_binary_split_3, {"<<97, 98>>", "<<97, 98>>", "[trim_all]"}, "[]"},
        {BIF_binary_split_2, {"<<97, 98>>", "<<98>>"}, "[<<97>>, <<>>]"},
        {BIF_binary_split_3, {"<<97, 98>>", "<<98>>", "[trim]"}, "[<<97>>]"},
        {BIF_binary_split_3, {"<<98, 97>>", "<<98>>", "[trim_all]"}, "[<<97>>]"},
        {BIF_binary_split_3, {"<<>>", "<<98>>", "[trim]"}, "[]"},
        {BIF_binary_split_2, {"<<>>", "<<98>>"}, "[<<>>]"},
        {BIF_binary_split_3, {"<<97, 98>>", "<<99>>", "[global, trim]"}, "[<<97, 98>>]"},
        {BIF_binary_split_3, {"<<97, 44, 98, 44, 99>>", "<<44>>", "[global, {scope, {0, 3}}]"},
         "[<<97>>, <<98, 44, 99>>]"},
        {BIF_binary_split_3, {"<<97, 98>>", "<<98>>", "[foo]"}, "!badarg"},
        {BIF_binary_part_3, {"<<1, 2, 3>>", "3", "-2"}, "<<2, 3>>"},
        {BIF_binary_part_3, {"<<1, 2, 3>>", "1", "3"}, "!badarg"},
        {BIF_binary_part_2, {"<<1, 2, 3>>", "{0, 0}"}, "<<>>"},
        {BIF_binary_part_2, {"<<1, 2, 3>>", "{1, 2}"}, "<<2, 3>>"},
        {BIF_binary_part_2, {"<<1, 2, 3>>", "[1, 2]"}, "!badarg"},
        {BIF_binary_part_3, {"<<1, 2, 3>>", "0", "-1"}, "!badarg"},
        {BIF_binary_part_3, {"<<1, 2, 3:4>>", "0", "1"}, "!badarg"},
        {BIF_binary_part_3, {"<<1, 2, 3>>", "18446744073709551615", "1"}, "!badarg"},
        {BIF_quimbo_binary_part_3, {"<<1, 2, 3>>", "3", "-2"}, "<<2, 3>>"},
        {BIF_quimbo_binary_part_2, {"<<1, 2, 3>>", "{1, 1}"}, "<<2>>"},
        {BIF_binary_longest_common_prefix_1, {"[<<97, 98, 99>>, <<97, 98, 100>>]"}, "2"},
        {BIF_binary_longest_common_suffix_1, {"[<<120, 98, 99>>, <<97, 98, 99>>, <<99>>]"}, "1"},
        {BIF_binary_longest_common_prefix_1, {"[<<97>>]"}, "1"},
        {BIF_binary_longest_common_prefix_1, {"[<<97>>, <<>>]"}, "0"},
        {BIF_binary_longest_common_prefix_1, {"[]"}, "!badarg"},
        {BIF_binary_longest_common_prefix_1, {"[<<97>> | <<97>>]"}, "!badarg"},
        {BIF_binary_longest_common_suffix_1, {"[<<97, 98, 99>>@3, <<98, 99>>]"}, "2"},
        {BIF_binary_first_1, {"<<>>"}, "!badarg"},
        {BIF_binary_first_1, {"<<7, 8>>"}, "7"},
        {BIF_binary_last_1, {"<<7, 8>>@1"}, "8"},
        {BIF_binary_at_2, {"<<1, 2>>", "1"}, "2"},
        {BIF_binary_at_2, {"<<1, 2>>", "2"}, "!badarg"},
        {BIF_binary_copy_2, {"<<97, 98>>", "3"}, "<<97, 98, 97, 98, 97, 98>>"},
        {BIF_binary_copy_1, {"<<1:4>>"}, "!badarg"},
        {BIF_binary_copy_2, {"<<>>", "1000000"}, "<<>>"},
        {BIF_binary_copy_2, {"<<97>>", "0"}, "<<>>"},
        {BIF_binary_copy_2, {"<<97>>", "-1"}, "!badarg"},
        {BIF_binary_copy_2, {"<<97, 98>>", "1152921504606846976"}, "!system_limit"},
        {BIF_binary_copy_1, {"<<97, 98>>@5"}, "<<97, 98>>"},
        {BIF_binary_encode_unsigned_1, {"256"}, "<<1, 0>>"},
        {BIF_binary_encode_unsigned_2, {"256", "little"}, "<<0, 1>>"},
        {BIF_binary_encode_unsigned_1, {"0"}, "<<0>>"},
        {BIF_binary_encode_unsigned_1, {"-1"}, "!badarg"},
        {BIF_binary_encode_unsigned_2, {"1", "middle"}, "!badarg"},
        {BIF_binary_encode_unsigned_1, {"18446744073709551616"}, "<<1, 0, 0, 0, 0, 0, 0, 0, 0>>"},
        {BIF_binary_decode_unsigned_1, {"<<0, 0, 1>>"}, "1"},
        {BIF_binary_decode_unsigned_2, {"<<1, 0, 0>>", "little"}, "1"},
        {BIF_binary_decode_unsigned_1, {"<<>>"}, "0"},
        {BIF_binary_decode_unsigned_1, {"<<0, 1, 0, 0, 0, 0, 0, 0, 0, 0>>"}, "18446744073709551616"},
        {BIF_binary_decode_unsigned_2, {"<<255, 255, 255, 255, 255, 255, 255, 255>>", "little"},
         "18446744073709551615"},
        {BIF_binary_decode_unsigned_1, {"<<1, 0>>@4"}, "256"},
        {BIF_binary_decode_unsigned_1, {"<<1:4>>"}, "!badarg"},
        {BIF_binary_referenced_byte_size_1, {"<<1, 2, 3>>"}, "3"},
        {BIF_binary_referenced_byte_size_1, {"foo"}, "!badarg"},
    });
}

// The text of a bignum the time slice does not cover is written on a dirty
// CPU scheduler: the call moves there, and there it converts without
// charging.
TEST_F(BinaryBifs, LargeIntegerTextMovesToADirtyScheduler)
{
    // This is 10^3000, whose text has 3001 digits.
    Term big = T("1" + std::string(3000, '0'));
    static const byte call_site[8] = {};
    x[0] = big;
    p->reds_left = 10;
    p->fail_reason = 0;
    // The BIF is called directly, since run would continue the trap on this same thread as a
    // normal scheduler, and the test needs to see the move itself.
    EXPECT_EQ(integer_to_binary_1(p, x, (QrtsCodePtr)call_site), THE_NON_VALUE);
    EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_TRAP);
    // The trap alone could be an ordinary yield; this state flag is what tells that the process is
    // to go on under a dirty CPU scheduler.
    EXPECT_TRUE(qrts_proc_read_state(p) & QRTS_PSFLG_DIRTY_CPU_PROC);
    // The move is never carried out, so what it attached to the process is taken down by hand:
    // first the nfunc, then the block of process-specific data, and last the pointer, which would
    // otherwise still lead to freed memory.
    qrts_destroy_nfunc(p);
    qrts_free(QRTS_ALC_T_PROCESS_SPECIFIC_DATA, (void*)qthr_atomic_read(&p->proc_data));
    qthr_atomic_set(&p->proc_data, 0);

    // Changing the type of the scheduler data makes this thread pass for a dirty CPU scheduler, so
    // no second thread is needed.
    sched.data.type = QRTS_SCHED_TYPE_DIRTY_CPU;
    p->reds_left = 10;
    Term text = integer_to_binary_1(p, x, (QrtsCodePtr)call_site);
    // The type is put back before the assertion below, which leaves the test at once when it
    // fails.
    sched.data.type = QRTS_SCHED_TYPE_NORMAL;
    ASSERT_NE(text, THE_NON_VALUE);
    // The 10 reductions that were too few above are untouched here, which shows that the
    // conversion neither charged nor looked for a yield.
    EXPECT_EQ(p->reds_left, 10);
    // The size is in bits, hence 8 for each of the 3001 digits.
    EXPECT_EQ(qrts_bitstring_size(text), 8u * 3001);
    // With the reductions for it, at once on a normal scheduler.
    p->reds_left = 4000;
    EXPECT_TRUE(qrts_eq(integer_to_binary_1(p, x, (QrtsCodePtr)call_site), text));
    // On the normal scheduler the same conversion is paid for, so the count must fall.
    EXPECT_LT(p->reds_left, 4000);
}

// A sub-binary of an off-heap binary reports the whole binary's size.
TEST_F(BinaryBifs, ReferencedByteSize)
{
    Term whole = bin(counting_bytes(1000));
    // The part is 100 bytes long from byte 10; an answer of 100 would mean that the BIF measured
    // the part and not the binary it keeps alive.
    Term part = qrts_make_sub_binary(p, whole, 10, 100);
    Outcome o = run(BIF_binary_referenced_byte_size_1, {part});
    EXPECT_EQ(o.result, make_small(1000));
}

// Copies and the longest-common comparisons give the same result with a
// loop limit of 1 (a trap after every step) as without.
TEST_F(BinaryBifs, CopyAndLongestCommonAcrossTraps)
{
    Term subject = bin("abcdefghij");
    Term a = bin(counting_bytes(3000));
    Term b = bin(counting_bytes(2999));
    // Shifted by 4 bits: its first byte is 0 as a's, its second 16.
    Term c = qrts_make_sub_bitstring(p, bin(counting_bytes(3001)), 4, 8 * 3000);
    // The same bytes as a in a binary of its own, so that comparing the two has to go through the
    // contents to the end.
    Term d = bin(counting_bytes(3000));
    // The common prefix of a, d and b ends with b, the shortest, at 2999. With c in the list it
    // ends after one byte, as a has 1 where c has 16. For d and a it is the whole 3000.
    Term lists[] = {list_of({a, d, b}), list_of({a, b, c}), list_of({d, a})};
    for (Sint limit : {0, 1, 7}) {
        SCOPED_TRACE(limit);
        qrts_binary_set_loop_limit(limit);
        Outcome copy = run(BIF_binary_copy_2, {subject, make_small(1000)});
        ASSERT_NE(copy.result, THE_NON_VALUE);
        // A limit of 0 stands for the usual one, under which 10000 bytes are copied in one go; 1
        // and 7 must both trap.
        EXPECT_EQ(copy.traps > 0, limit != 0);
        // A copy in progress leaves collection on between its slices, in contrast to the byte list
        // above.
        EXPECT_EQ(copy.gc_off_traps, 0);
        EXPECT_EQ(qrts_bitstring_size(copy.result), 8u * 10000);
        byte* base;
        Uint offset, bits;
        // The offset comes back in bits, so it is divided by 8 before it indexes the bytes.
        qrts_get_bitstring(copy.result, &base, &offset, &bits);
        for (Uint i = 0; i < 10000; i++)
            ASSERT_EQ(base[offset / 8 + i], (byte)('a' + i % 10)) << i;

        const Sint want_prefix[] = {2999, 1, 3000};
        for (int k = 0; k < 3; k++) {
            Outcome pre = run(BIF_binary_longest_common_prefix_1, {lists[k]});
            EXPECT_EQ(pre.result, make_small(want_prefix[k])) << k;
            // Only the small limits promise a trap; with the usual limit the number of traps is
            // left open.
            if (limit) {
                EXPECT_GT(pre.traps, 0) << k;
            }
        }
        // The second binary is "xyz" and the last byte of a, 2999 mod 251 = 238. Before it stands
        // 'z' (122) against 237 in a, so the common suffix is one byte.
        Outcome suf = run(BIF_binary_longest_common_suffix_1, {list_of({a, bin("xyz" + counting_bytes(3000).substr(2999))})});
        EXPECT_EQ(suf.result, make_small(1));
    }
    // The limit outlives the calls, and the last round leaves it at 7, which would make later
    // tests in this process trap far more often.
    qrts_binary_set_loop_limit(0);
}

// A compiled pattern gives the results of the pattern it was made of; a
// compiled tuple of the wrong kind, or of another magic binary, is refused.
TEST_F(BinaryBifs, CompiledPatterns)
{
    Term subject = bin("the cat sat on the mat");
    // One pattern compiles to a tuple tagged bm, a list of two to one tagged ac; the second
    // element is a reference to the magic binary with the search data.
    Term bm = run(BIF_binary_compile_pattern_1, {bin("at")}).result;
    Term ac = run(BIF_binary_compile_pattern_1, {list_of({bin("at"), bin("the")})}).result;
    ASSERT_TRUE(is_tuple_arity(bm, 2) && tuple_val(bm)[1] == am_bm);
    ASSERT_TRUE(is_tuple_arity(ac, 2) && tuple_val(ac)[1] == am_ac);
    EXPECT_TRUE(qrts_eq(run(BIF_binary_matches_2, {subject, bm}).result, T("[{5, 2}, {9, 2}, {20, 2}]")));
    EXPECT_TRUE(qrts_eq(run(BIF_binary_matches_2, {subject, ac}).result,
                        T("[{0, 3}, {5, 2}, {9, 2}, {15, 3}, {20, 2}]")));
    EXPECT_TRUE(qrts_eq(run(BIF_binary_match_2, {subject, ac}).result, T("{0, 3}")));
    // The tag says how the data behind the reference is to be read, so a bm tag on the data of an
    // ac pattern must be refused before a search touches it.
    Term swapped = qrts_tuple2(qrts_halloc(p, 3, 0), am_bm, tuple_val(ac)[2]);
    EXPECT_EQ(failure_text(run(BIF_binary_match_2, {subject, swapped})), "!badarg");
    // Here the tag is valid but the reference was built from text and not by compile_pattern, so
    // the tag alone must not be enough.
    Term other = qrts_tuple2(qrts_halloc(p, 3, 0), am_ac, T("ref(1, 2, 3)"));
    EXPECT_EQ(failure_text(run(BIF_binary_match_2, {subject, other})), "!badarg");
    // An empty pattern is refused when it is compiled, just as match refuses it when given
    // directly.
    EXPECT_EQ(failure_text(run(BIF_binary_compile_pattern_1, {T("[<<>>]")})), "!badarg");

    // A one-byte string is searched by the byte scan alone: no tables.
    BmCompiled* one = (BmCompiled*)qrts_magic_bin_data(qrts_magic_ref_binary(
        tuple_val(run(BIF_binary_compile_pattern_1, {bin("t")}).result)[2]));
    EXPECT_EQ(one->length, 1);
    // Code that handles a compiled bm pattern must therefore accept null shift tables when the
    // length is 1.
    EXPECT_EQ(one->bad_shift, nullptr);
    EXPECT_EQ(one->good_shift, nullptr);
}

}  // namespace
