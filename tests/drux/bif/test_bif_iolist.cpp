// The I/O-list BIFs: a table of calls, random I/O lists (nested lists,
// bytes, binaries at bit offsets, bitstrings for list_to_bitstring, binary
// tails) converted with few reductions per slice against the conversion at
// once and against their bytes, a failure found after traps reported for
// the BIF called, and iolist_to_iovec's sharing of large binaries.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "drux/num/qrts_big_conv.h"
#include "tests/drux/bif/bif_test_support.h"

namespace {

class IolistBifs : public BifTest {
protected:
    std::mt19937 rng{120};

    // Bits as a string of '0' and '1'.
    static std::string bits_of(Term bs)
    {
        byte* base;
        Uint offset, size;
        qrts_get_bitstring(bs, &base, &offset, &size);
        std::string s;
        for (Uint i = offset; i < offset + size; i++)
            s.push_back(base[i / 8] >> (7 - i % 8) & 1 ? '1' : '0');
        return s;
    }

    // A bitstring of the bits, starting shift bits into its data.
    Term bitstring(const std::string& bits, Uint shift)
    {
        std::string bytes((shift + bits.size() + 7) / 8 + 1, '\0');
        for (Uint i = 0; i < bits.size(); i++)
            if (bits[i] == '1')
                bytes[(shift + i) / 8] = (char)((byte)bytes[(shift + i) / 8] | (0x80 >> ((shift + i) % 8)));
        return qrts_make_sub_bitstring(p, bin(bytes), shift, bits.size());
    }

    // A random I/O list whose bits are appended to *bits; whole bytes only
    // unless bitstrings may be partial.
    Term random_iolist(std::string* bits, int depth, bool partial)
    {
        std::vector<Term> elements;
        for (int i = (int)(rng() % 6); i > 0; i--) {
            switch (rng() % 5) {
            case 4: {
                // Now and then long enough to park: a long run of bytes or a
                // binary larger than a slice copies.
                if (rng() % 8)
                    break;
                Uint n = rng() % 2 ? 5000 : 8 * 300000;
                std::string s;
                if (n == 5000) {
                    Term* hp = qrts_halloc(p, 2 * n, 0);
                    Term run = NIL;
                    std::vector<byte> bs(n);
                    for (byte& b : bs)
                        b = (byte)rng();
                    for (Uint k = n; k-- > 0; hp += 2)
                        run = CONS(hp, make_small(bs[k]), run);
                    for (byte b : bs)
                        for (int k = 7; k >= 0; k--)
                            s.push_back(b >> k & 1 ? '1' : '0');
                    elements.push_back(run);
                } else {
                    for (Uint k = 0; k < n; k++)
                        s.push_back(rng() % 2 ? '1' : '0');
                    elements.push_back(bitstring(s, rng() % 2 ? 0 : 5));
                }
                bits->append(s);
                break;
            }
            case 0: {
                byte b = (byte)rng();
                for (int k = 7; k >= 0; k--)
                    bits->push_back(b >> k & 1 ? '1' : '0');
                elements.push_back(make_small(b));
                break;
            }
            case 1:
            case 2: {
                Uint n = rng() % 8 == 0 ? 8 * (600 + rng() % 300) : 8 * (rng() % 20);
                if (partial)
                    n += rng() % 8;
                std::string s;
                for (Uint k = 0; k < n; k++)
                    s.push_back(rng() % 2 ? '1' : '0');
                bits->append(s);
                elements.push_back(bitstring(s, rng() % 3 ? 0 : rng() % 8));
                break;
            }
            default:
                elements.push_back(depth < 4 ? random_iolist(bits, depth + 1, partial) : NIL);
            }
        }
        Term tail = NIL;
        std::string tail_bits;
        if (rng() % 4 == 0) {
            tail_bits = std::string(8 * (rng() % 4), '1');
            tail = bitstring(tail_bits, 0);
        }
        for (auto it = elements.rbegin(); it != elements.rend(); ++it)
            tail = CONS(qrts_halloc(p, 2, 0), *it, tail);
        bits->append(tail_bits);
        return tail;
    }
};

TEST_F(IolistBifs, Table)
{
    check_cases({
        {BIF_quimbo_list_to_binary_1, {"[]"}, "<<>>"},
        {BIF_quimbo_iolist_to_binary_1, {"<<>>"}, "<<>>"},
        {BIF_quimbo_list_to_binary_1, {"<<1>>"}, "!badarg"},
        {BIF_quimbo_iolist_to_binary_1, {"<<1>>"}, "<<1>>"},
        {BIF_quimbo_iolist_to_binary_1, {"<<1:3>>"}, "!badarg"},
        {BIF_quimbo_list_to_bitstring_1, {"[<<1:3>>, <<2:5>>]"}, "<<34>>"},
        {BIF_quimbo_list_to_bitstring_1, {"[<<1:3>>, 255, <<2:5>>]"}, "<<63, 226>>"},
        {BIF_quimbo_list_to_binary_1, {"[<<1:3>>, <<2:5>>]"}, "!badarg"},
        {BIF_quimbo_list_to_binary_1, {"[1, 2 | <<3>>]"}, "<<1, 2, 3>>"},
        {BIF_quimbo_list_to_binary_1, {"[256]"}, "!badarg"},
        {BIF_quimbo_list_to_binary_1, {"[a]"}, "!badarg"},
        {BIF_quimbo_list_to_binary_1, {"[1 | 2]"}, "!badarg"},
        {BIF_quimbo_list_to_binary_1, {"[[], [[1], <<2, 3>>@3], 4]"}, "<<1, 2, 3, 4>>"},
        {BIF_binary_list_to_bin_1, {"[1, [2]]"}, "<<1, 2>>"},
        {BIF_quimbo_iolist_size_1, {"[<<1, 2, 3>>, [4, [5]] | <<6>>]"}, "6"},
        {BIF_quimbo_iolist_size_1, {"<<1, 2>>"}, "2"},
        {BIF_quimbo_iolist_size_1, {"[<<1:3>>]"}, "!badarg"},
        {BIF_quimbo_iolist_size_1, {"foo"}, "!badarg"},
        {BIF_quimbo_iolist_to_iovec_1, {"<<>>"}, "[]"},
        {BIF_quimbo_iolist_to_iovec_1, {"[<<>>]"}, "[]"},
        {BIF_quimbo_iolist_to_iovec_1, {"[]"}, "[]"},
        {BIF_quimbo_iolist_to_iovec_1, {"<<1>>"}, "[<<1>>]"},
        {BIF_quimbo_iolist_to_iovec_1, {"<<1:3>>"}, "!badarg"},
        {BIF_quimbo_iolist_to_iovec_1, {"[1, [2], <<3>>@1]"}, "[<<1, 2, 3>>]"},
        {BIF_quimbo_iolist_to_iovec_1, {"[1, <<1:3>>]"}, "!badarg"},
        {BIF_quimbo_iolist_to_iovec_1, {"foo"}, "!badarg"},
    });
    // A list of one binary gives that binary itself.
    Term b = bin("abc");
    EXPECT_EQ(run(BIF_quimbo_list_to_binary_1, {list_of({b})}).result, b);
    Term l = list_of({b});
    EXPECT_EQ(run(BIF_quimbo_iolist_to_iovec_1, {l}).result, l);
}

// iolist_to_iovec keeps a large binary as the same term between the
// gathered small pieces.
TEST_F(IolistBifs, IovecSharesLargeBinaries)
{
    Term big = bin(std::string(1000, 'B'));
    Term l = list_of({bin("a"), bin("b"), big, T("\"c\"")});
    Outcome o = run(BIF_quimbo_iolist_to_iovec_1, {l});
    ASSERT_NE(o.result, THE_NON_VALUE);
    Term* cell = list_val(o.result);
    EXPECT_EQ(bits_of(CAR(cell)), bits_of(bin("ab")));
    cell = list_val(CDR(cell));
    EXPECT_EQ(CAR(cell), big);
    cell = list_val(CDR(cell));
    EXPECT_EQ(bits_of(CAR(cell)), bits_of(bin("c")));
    EXPECT_TRUE(is_nil(CDR(cell)));
}

// Random I/O lists, built at once and with 101 reductions per slice (the
// budget's floor, so that large ones park many times): the same bits, for
// every BIF; every element of an I/O vector a binary.
TEST_F(IolistBifs, RandomListsInSlices)
{
    int traps = 0;
    for (int round = 0; round < 200; round++) {
        const bool partial = round % 2;
        std::string bits;
        Term l = CONS(qrts_halloc(p, 2, 0), random_iolist(&bits, 0, partial), NIL);
        SCOPED_TRACE(round);
        for (Sint reds : {101, 4000000}) {
            if (partial) {
                Outcome o = run(BIF_quimbo_list_to_bitstring_1, {l}, reds);
                traps += o.traps;
                ASSERT_NE(o.result, THE_NON_VALUE);
                EXPECT_EQ(bits_of(o.result), bits);
                continue;
            }
            Outcome b = run(BIF_quimbo_list_to_binary_1, {l}, reds);
            Outcome s = run(BIF_quimbo_iolist_size_1, {l}, reds);
            Outcome v = run(BIF_quimbo_iolist_to_iovec_1, {l}, reds);
            traps += b.traps + s.traps + v.traps;
            ASSERT_NE(b.result, THE_NON_VALUE);
            EXPECT_EQ(bits_of(b.result), bits);
            EXPECT_EQ(s.result, make_small((Sint)bits.size() / 8));
            ASSERT_NE(v.result, THE_NON_VALUE);
            std::string vbits;
            for (Term t = v.result; is_list(t); t = CDR(list_val(t))) {
                ASSERT_TRUE(is_bitstring(CAR(list_val(t))));
                EXPECT_GT(qrts_bitstring_size(CAR(list_val(t))), 0u);
                vbits += bits_of(CAR(list_val(t)));
            }
            EXPECT_EQ(vbits, bits);
        }
    }
    EXPECT_GT(traps, 100);
}

// A shape error found after the first park is reported for the BIF called
// with its whole argument, and collection is on again.
TEST_F(IolistBifs, FailureAfterTrapsNamesTheBif)
{
    const Uint n = 100000;
    Term* hp = qrts_halloc(p, 2 * n, 0);
    Term l = make_small(999);
    for (Uint i = 0; i < n; i++, hp += 2)
        l = CONS(hp, make_small((Sint)(i % 256)), l);
    for (QrtsBifIndex row : {BIF_quimbo_list_to_binary_1, BIF_quimbo_iolist_size_1, BIF_quimbo_iolist_to_iovec_1,
                             BIF_quimbo_list_to_bitstring_1}) {
        Outcome o = run(row, {l}, 200);
        EXPECT_EQ(o.result, THE_NON_VALUE);
        EXPECT_EQ(o.reason, (Uint)QRTS_FREASON_BADARG);
        EXPECT_GT(o.traps, 10);
        EXPECT_EQ(o.failed_in, &bif_trap_exports__[row].info);
        EXPECT_EQ(x[0], l);
    }
}

// A list nested 20000 deep around a binary of 40000 bytes,
// [[[[Big], 1], 2], ...], outgrows the walkers' work stacks, which then
// travel through the traps: sliced at 101 reductions every I/O-list BIF,
// the checksum walker (stopping inside Big) and the character-data walker
// give what they give at once and what they give for the flat binary.
TEST_F(IolistBifs, DeepListsInSlices)
{
    const Uint depth = 20000;
    const std::string big_bytes(40000, 'a');
    Term big = bin(big_bytes);
    Term* hp = qrts_halloc(p, 4 * depth + 2, 0);
    Term l = CONS(hp, big, NIL);
    hp += 2;
    std::string bytes;
    for (Uint k = 1; k <= depth; k++, hp += 4) {
        Term tail = CONS(hp, make_small((Sint)(k & 255)), NIL);
        l = CONS(hp + 2, l, tail);
        bytes.push_back((char)(k & 255));
    }
    Term flat = bin(big_bytes + bytes);
    for (QrtsBifIndex row : {BIF_quimbo_list_to_binary_1, BIF_quimbo_iolist_to_binary_1, BIF_quimbo_list_to_bitstring_1,
                             BIF_quimbo_iolist_size_1, BIF_quimbo_iolist_to_iovec_1, BIF_quimbo_crc32_1,
                             BIF_quimbo_adler32_1, BIF_quimbo_md5_1}) {
        SCOPED_TRACE(bif_name(row));
        Outcome sliced = run(row, {l}, 101);
        Outcome whole = run(row, {l}, 100000000);
        Outcome of_flat = run(row, {list_of({flat})}, 100000000);
        ASSERT_NE(sliced.result, THE_NON_VALUE);
        EXPECT_GT(sliced.traps, 0);
        EXPECT_TRUE(qrts_eq(sliced.result, whole.result));
        if (row == BIF_quimbo_iolist_to_iovec_1) {
            EXPECT_TRUE(qrts_eq(sliced.result, list_of({big, bin(bytes)})));
            EXPECT_EQ(CAR(list_val(sliced.result)), big);
        } else {
            EXPECT_TRUE(qrts_eq(sliced.result, of_flat.result));
        }
    }
    for (Term encoding : {am_latin1, am_unicode}) {
        Outcome sliced = run(BIF_unicode_characters_to_binary_2, {l, encoding}, 101);
        Outcome whole = run(BIF_unicode_characters_to_binary_2, {l, encoding}, 100000000);
        ASSERT_NE(sliced.result, THE_NON_VALUE);
        EXPECT_GT(sliced.traps, 2);
        EXPECT_TRUE(qrts_eq(sliced.result, whole.result));
        // Bytes 128 to 255 take two bytes in UTF-8.
        EXPECT_EQ(qrts_bitstring_size(sliced.result), 8 * (big_bytes.size() + depth + depth / 256 * 128));
    }
}

}  // namespace
