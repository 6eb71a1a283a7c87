// The unicode conversion BIFs and the atom text BIFs: tables of calls,
// conversions of a million characters in slices against the unsliced
// result, random character data converted with a loop limit of a few units
// against the same without, and the fallback for other encodings.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "drux/bif/qrts_bif_unicode.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_utf8.h"
#include "tests/drux/bif/bif_test_support.h"

namespace {

// Calls the unicode and atom text BIFs and compares the terms they return. A table fixes exact
// results for good, faulty, cut-off and badly typed input, while the larger tests compare a
// conversion done in many slices with the same conversion done with few or no limits. Slices are
// forced by a small reduction budget given to run, or by a loop limit that is set outside the
// fixture and so has to be put back to 0 after use. Where a conversion stops at a fault, the
// characters left are flattened to plain numbers, so that their content is compared and not their
// nesting.
class UnicodeBifs : public BifTest {
protected:
    void TearDown() override
    {
        // The limit is not a member of the fixture, so it would outlive a test that returns early
        // through an ASSERT and slow down or change the tests after it.
        qrts_unicode_set_loop_limit(0);
        BifTest::TearDown();
    }

    // The code points of character data (binaries read as UTF-8, their
    // invalid bytes as -1 - byte), flattened.
    static void flatten(Term t, std::vector<Sint>* out)
    {
        // Code points are kept as they are, valid or not: 0x110000 stays 0x110000. The random data
        // holds no negative smalls, so a negative entry in the output can come from an invalid
        // byte alone.
        if (is_small(t)) {
            out->push_back(signed_val(t));
        } else if (is_list(t)) {
            // Head and tail go through the same function, so nested lists and a binary as the
            // tail, as in [97 | <<99>>], need no case of their own. NIL matches none of the
            // branches and adds nothing, which ends the recursion.
            flatten(CAR(list_val(t)), out);
            flatten(CDR(list_val(t)), out);
        } else if (is_bitstring(t)) {
            byte* base;
            Uint offset, bits;
            qrts_get_bitstring(t, &base, &offset, &bits);
            // Offset and size come in bits. Dividing both by 8 suits the binaries read here, which
            // start on a byte boundary and hold whole bytes.
            std::string s((const char*)base + offset / 8, bits / 8);
            const byte* p = (const byte*)s.data();
            const byte* lim = p + s.size();
            while (p < lim) {
                const byte* end;
                Uint n;
                // Splits the bytes at the first place that is not valid UTF-8: p to end is
                // decoded, the byte at end is recorded as invalid, and the scan starts again
                // behind it. The bytes 0x61 0xFF 0x62 give 0x61, -256, 0x62.
                qrts_analyze_utf8(p, (Uint)(lim - p), &end, &n, nullptr);
                const byte* q = end;
                std::vector<Sint> chars;
                // The decoder steps backwards from q, so characters come out last first and are
                // inserted at the front to restore their order.
                while (q > p)
                    chars.insert(chars.begin(), qrts_utf8_prev_char(p, &q));
                out->insert(out->end(), chars.begin(), chars.end());
                p = end;
                // Consuming the invalid byte guarantees progress even when the valid part was
                // empty and end equals p.
                if (p < lim)
                    out->push_back(-1 - *p++);
            }
        }
    }
};

TEST_F(UnicodeBifs, Table)
{
    // An expected text that starts with "!" names a failure instead of a result. A sequence that
    // merely runs out at the end of the data is incomplete, as <<228, 184>>, the first two of
    // three bytes; the same kind of start followed by something that cannot continue it is an
    // error, as <<195>> before 97. What is left begins with the offending item: [97, 55296, 98]
    // gives <<97>> and [55296, 98], since 55296 is 0xD800, a surrogate.
    check_cases({
        {BIF_unicode_characters_to_binary_2, {"[1114112]", "unicode"}, "{error, <<>>, [1114112]}"},
        {BIF_unicode_characters_to_binary_2, {"[256]", "latin1"}, "{error, <<>>, [256]}"},
        {BIF_unicode_characters_to_binary_2, {"<<228, 184>>", "unicode"}, "{incomplete, <<>>, <<228, 184>>}"},
        {BIF_unicode_characters_to_binary_2, {"[<<195>>, <<169>>]", "unicode"}, "<<195, 169>>"},
        {BIF_unicode_characters_to_binary_2, {"[97, <<98>> | <<99>>]", "utf8"}, "<<97, 98, 99>>"},
        {BIF_unicode_characters_to_binary_2, {"[233, [1000, 65536]]", "unicode"},
         "<<195, 169, 207, 168, 240, 144, 128, 128>>"},
        {BIF_unicode_characters_to_binary_2, {"<<233, 65>>", "latin1"}, "<<195, 169, 65>>"},
        {BIF_unicode_characters_to_binary_2, {"[97, 55296, 98]", "unicode"}, "{error, <<97>>, [55296, 98]}"},
        {BIF_unicode_characters_to_binary_2, {"[<<97, 255, 98>>, 99]", "unicode"},
         "{error, <<97>>, [<<255, 98>>, 99]}"},
        {BIF_unicode_characters_to_binary_2, {"[<<195>>, 97]", "unicode"}, "{error, <<>>, [<<195>>, [97]]}"},
        {BIF_unicode_characters_to_binary_2, {"[<<195>>, <<65>>]", "unicode"},
         "{error, <<>>, [<<195>>, [<<65>>]]}"},
        {BIF_unicode_characters_to_binary_2, {"[-1]", "unicode"}, "{error, <<>>, [-1]}"},
        {BIF_unicode_characters_to_binary_2, {"[123456789012345678901234567890]", "unicode"},
         "{error, <<>>, [123456789012345678901234567890]}"},
        {BIF_unicode_characters_to_binary_2, {"foo", "unicode"}, "!badarg"},
        {BIF_unicode_characters_to_binary_2, {"[foo]", "unicode"}, "!badarg"},
        {BIF_unicode_characters_to_binary_2, {"[<<1:7>>]", "unicode"}, "!badarg"},
        {BIF_unicode_characters_to_binary_2, {"[97 | 98]", "unicode"}, "!badarg"},
        {BIF_unicode_characters_to_list_2, {"<<97, 255, 98>>", "unicode"}, "{error, [97], <<255, 98>>}"},
        {BIF_unicode_characters_to_list_2, {"<<97, 195>>", "utf8"}, "{incomplete, [97], <<195>>}"},
        {BIF_unicode_characters_to_list_2, {"<<97, 228, 65>>", "utf8"}, "{error, [97], <<228, 65>>}"},
        {BIF_unicode_characters_to_list_2, {"<<97, 195, 169>>@2", "utf8"}, "[97, 233]"},
        {BIF_unicode_characters_to_list_2, {"<<97, 233>>", "latin1"}, "[97, 233]"},
        {BIF_unicode_characters_to_list_2, {"[<<240, 144>>, <<128, 128>>, 66]", "unicode"}, "[65536, 66]"},
        {BIF_unicode_characters_to_list_2, {"[97, 1114112]", "unicode"}, "{error, [97], [1114112]}"},
        {BIF_unicode_characters_to_list_2, {"[97, <<195>>]", "unicode"}, "{incomplete, [97], <<195>>}"},
        {BIF_unicode_characters_to_list_2, {"foo", "unicode"}, "!badarg"},
        {BIF_unicode_characters_to_list_2, {"<<1:7>>", "unicode"}, "!badarg"},
        {BIF_unicode_bin_is_7bit_1, {"<<>>"}, "true"},
        {BIF_unicode_bin_is_7bit_1, {"<<127, 0>>"}, "true"},
        {BIF_unicode_bin_is_7bit_1, {"<<128>>"}, "false"},
        {BIF_unicode_bin_is_7bit_1, {"foo"}, "false"},
        {BIF_quimbo_atom_to_binary_2, {"'h\\xC3\\xA9'", "latin1"}, "<<104, 233>>"},
        {BIF_quimbo_atom_to_binary_2, {"'h\\xC3\\xA9'", "utf8"}, "<<104, 195, 169>>"},
        {BIF_quimbo_atom_to_binary_2, {"'\\xC4\\x80'", "latin1"}, "!badarg"},
        {BIF_quimbo_atom_to_binary_2, {"'\\xC4\\x80'", "unicode"}, "<<196, 128>>"},
        {BIF_quimbo_atom_to_binary_2, {"abc", "latin1"}, "<<97, 98, 99>>"},
        {BIF_quimbo_atom_to_binary_2, {"abc", "utf16"}, "!badarg"},
        {BIF_quimbo_atom_to_binary_2, {"\"abc\"", "utf8"}, "!badarg"},
        {BIF_quimbo_binary_to_atom_2, {"<<104, 233>>", "latin1"}, "'h\\xC3\\xA9'"},
        {BIF_quimbo_binary_to_atom_2, {"<<104, 195, 169>>", "utf8"}, "'h\\xC3\\xA9'"},
        {BIF_quimbo_binary_to_atom_2, {"<<104, 233>>", "utf8"}, "!badarg"},
        {BIF_quimbo_binary_to_atom_2, {"<<104, 233>>", "foo"}, "!badarg"},
        {BIF_quimbo_binary_to_atom_2, {"<<97, 98>>@1", "latin1"}, "ab"},
        {BIF_quimbo_binary_to_existing_atom_2, {"<<116, 114, 117, 101>>", "utf8"}, "true"},
        {BIF_quimbo_binary_to_existing_atom_2, {"<<1, 2, 3, 4, 5, 6, 7, 8, 9>>", "latin1"}, "!badarg"},
    });
    // The stored text itself, and a binary of one UTF-8 binary as it is.
    Term atom = T("'h\\xC3\\xA9'");
    // EXPECT_EQ on terms compares the words themselves, so this and the two checks below pass just
    // when the very same term comes back; an equal copy would fail. Where a copy is acceptable the
    // tests use qrts_eq.
    EXPECT_EQ(run(BIF_quimbo_atom_to_binary_2, {atom, am_utf8}).result, atom_tab(atom_val(atom))->name);
    Term utf8 = T("<<104, 195, 169>>");
    EXPECT_EQ(run(BIF_unicode_characters_to_binary_2, {list_of({utf8}), am_unicode}).result, utf8);
    EXPECT_EQ(run(BIF_unicode_characters_to_binary_2, {utf8, am_utf8}).result, utf8);
    // 256 latin1 bytes are too long for an atom; 255 are not.
    EXPECT_EQ(failure_text(run(BIF_quimbo_binary_to_atom_2, {bin(std::string(256, 'z')), am_latin1})),
              "!system_limit");
    EXPECT_TRUE(is_atom(run(BIF_quimbo_binary_to_atom_2, {bin(std::string(255, 'z')), am_latin1}).result));
    // The name of an atom as characters.
    Term* hp = qrts_halloc(p, 2 * qrts_atom_to_string_length(atom), 0);
    // The buffer has two words per character, not per byte: the name takes three bytes in UTF-8
    // but has two characters, hence two list cells.
    EXPECT_TRUE(qrts_eq(qrts_atom_to_string(&hp, atom, NIL), T("[104, 233]")));
}

// Other encodings continue in the language's own conversion.
TEST_F(UnicodeBifs, OtherEncodingsContinueInTheLibrary)
{
    // The function is taken from bif_table and called directly, so that the trap can be examined:
    // no value, the trap reason, and in current_mfa the function that goes on with the same two
    // arguments.
    for (QrtsBifIndex row : {BIF_unicode_characters_to_list_2, BIF_unicode_characters_to_binary_2}) {
        x[0] = T("<<0, 97>>");
        x[1] = T("{utf16, big}");
        // Cleared so that a reason left by the previous row cannot satisfy the check below.
        p->fail_reason = 0;
        EXPECT_EQ(bif_table[row].f(p, x, nullptr), THE_NON_VALUE);
        EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_TRAP);
        EXPECT_EQ(p->current_mfa->module, am_unicode);
        EXPECT_EQ(p->current_mfa->function,
                  row == BIF_unicode_characters_to_list_2 ? am_characters_to_list_int : am_characters_to_binary_int);
        EXPECT_EQ(p->current_mfa->arity, 2u);
    }
}

// A million characters, as a list and as UTF-8, converted with few
// reductions per slice equal the conversion at once.
TEST_F(UnicodeBifs, MillionCharactersInSlices)
{
    const Uint n = 1000000;
    Term list = NIL;
    std::string utf8;
    // The characters cycle through one, two and three UTF-8 bytes, so slices can end at many
    // different positions; the million characters make 333334 + 666666 + 999999 = 1999999 bytes.
    for (Uint i = 0; i < n; i++) {
        Uint cp = i % 3 == 0 ? 0x61 : i % 3 == 1 ? 0xE9 : 0x4E2D;
        byte b[4];
        utf8.append((const char*)b, qrts_utf8_encode((Uint32)cp, b));
    }
    Term* hp = qrts_halloc(p, 2 * n, 0);
    // CONS puts an element in front, so the list is built from its last character to its first,
    // two heap words at a time.
    for (Uint i = n; i-- > 0; hp += 2)
        list = CONS(hp, make_small(i % 3 == 0 ? 0x61 : i % 3 == 1 ? 0xE9 : 0x4E2D), list);
    Term b = bin(utf8);
    struct Conversion {
        QrtsBifIndex row;
        Term data;
        Term want;
    };
    for (const Conversion& c : {Conversion{BIF_unicode_characters_to_binary_2, list, b},
                                Conversion{BIF_unicode_characters_to_list_2, b, list},
                                Conversion{BIF_unicode_characters_to_list_2, list, list},
                                Conversion{BIF_unicode_characters_to_binary_2, b, b}}) {
        // The last argument is the reduction budget of a slice; with 100, the million characters
        // cannot be done in a few calls.
        Outcome sliced = run(c.row, {c.data, am_unicode}, 100);
        ASSERT_NE(sliced.result, THE_NON_VALUE);
        EXPECT_TRUE(qrts_eq(sliced.result, c.want));
        // Data that is already in the wanted form may be returned without much work, so traps are
        // required just of the two real conversions.
        if (c.data != c.want) {
            EXPECT_GT(sliced.traps, 100);
        }
        Outcome whole = run(c.row, {c.data, am_unicode}, 100000000);
        EXPECT_TRUE(qrts_eq(whole.result, c.want));
    }
}

// Random character data with invalid code points and bytes, converted with
// loop limits of 1, 3 and 17 units per call, gives the result of the call
// without a limit: the same conversion, status and characters left.
TEST_F(UnicodeBifs, RandomDataAcrossLoopLimits)
{
    // The fixed seed gives the same data in each run, so the round number printed by a failure is
    // enough to find the case again.
    std::mt19937 rng(118);
    // The first four fit in a latin1 byte, which is why latin1 rounds index modulo 4. The rest sit
    // at the seams where the UTF-8 length changes (0x7F, 0x7FF, 0xFFFF) and on both sides of the
    // surrogate gap.
    const Sint code_points[] = {0x41, 0x7F, 0xE9, 0xFF, 0x100, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
    int traps = 0;
    for (int round = 0; round < 300; round++) {
        const bool latin1 = rng() % 4 == 0;
        const bool faulty = rng() % 3 == 0;
        std::vector<Term> elements;
        const int n = (int)(rng() % 30);
        for (int i = 0; i < n; i++) {
            if (rng() % 3) {
                Sint cp = code_points[rng() % (latin1 ? 4 : 12)];
                if (faulty && rng() % 20 == 0)
                    cp = rng() % 2 ? 0xD800 : 0x110000;
                elements.push_back(make_small(cp));
            } else {
                std::string s;
                for (int k = (int)(rng() % 6); k > 0; k--) {
                    byte u[4];
                    Sint cp = code_points[rng() % (latin1 ? 4 : 12)];
                    // A latin1 binary holds one byte per character, so 0xE9 is stored as is, where
                    // UTF-8 needs 0xC3 0xA9.
                    if (latin1)
                        s.push_back((char)cp);
                    else
                        s.append((const char*)u, qrts_utf8_encode((Uint32)cp, u));
                }
                // In a unicode round this byte of 0x80 to 0xFF may be a stray continuation or the
                // start of a sequence that the next element fails to complete. In latin1 it is an
                // ordinary character, so latin1 rounds get their faults from code points.
                if (faulty && rng() % 5 == 0)
                    s.push_back((char)(0x80 + rng() % 0x80));
                // A sequence split across two binaries now and then.
                if (!latin1 && s.size() > 2 && rng() % 3 == 0) {
                    // The cut is below the size, so the second part has at least one byte while
                    // the first may be empty. A cut inside a sequence makes one character span two
                    // list elements, which the conversion has to carry over.
                    size_t cut = rng() % s.size();
                    elements.push_back(bin(s.substr(0, cut)));
                    s = s.substr(cut);
                }
                elements.push_back(bin(s));
            }
        }
        Term data = NIL;
        for (auto it = elements.rbegin(); it != elements.rend(); ++it)
            data = CONS(qrts_halloc(p, 2, 0), *it, data);
        const Term enc = latin1 ? am_latin1 : am_unicode;
        for (QrtsBifIndex row : {BIF_unicode_characters_to_binary_2, BIF_unicode_characters_to_list_2}) {
            // This run, with the limit at 0, serves as the reference. The test therefore proves
            // that slicing changes nothing, and leaves the correctness of the result itself to the
            // table.
            Outcome whole = run(row, {data, enc});
            ASSERT_NE(whole.result, THE_NON_VALUE);
            std::vector<Sint> whole_rest;
            Term whole_done = whole.result;
            // A tuple means that the conversion stopped early: element 1 is the status, 2 the
            // converted part and 3 the characters left.
            if (is_tuple(whole.result)) {
                whole_done = tuple_val(whole.result)[2];
                flatten(tuple_val(whole.result)[3], &whole_rest);
            }
            for (Sint limit : {1, 3, 17}) {
                qrts_unicode_set_loop_limit(limit);
                Outcome sliced = run(row, {data, enc});
                // Switched off before the assertions, which may leave the test.
                qrts_unicode_set_loop_limit(0);
                traps += sliced.traps;
                ASSERT_NE(sliced.result, THE_NON_VALUE) << round << " " << limit;
                // Has to be an ASSERT: the lines below take both results apart as tuples.
                ASSERT_EQ(is_tuple(sliced.result), is_tuple(whole.result)) << round;
                if (!is_tuple(whole.result)) {
                    EXPECT_TRUE(qrts_eq(sliced.result, whole.result)) << round;
                    continue;
                }
                EXPECT_EQ(tuple_val(sliced.result)[1], tuple_val(whole.result)[1]) << round;
                EXPECT_TRUE(qrts_eq(tuple_val(sliced.result)[2], whole_done)) << round;
                std::vector<Sint> rest;
                flatten(tuple_val(sliced.result)[3], &rest);
                EXPECT_EQ(rest, whole_rest) << round;
            }
        }
    }
    // Without this the test would still pass if the loop limit had no effect and nothing was ever
    // sliced.
    EXPECT_GT(traps, 1000);
}

}  // namespace
