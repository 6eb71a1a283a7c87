// The decoder of the external term format: what each tag decodes to, the
// heap words of the size pass, every refusal of crafted input (with the
// build undone and nothing leaked), safe mode, budget slices, and
// distribution messages with their header flag, atom translation and
// message binary.
#include <gtest/gtest.h>

#include <cmath>

#include "drux/bits/qrts_bits.h"
#include "drux/dist/qrts_ext_internal.h"
#include "drux/num/qrts_big.h"
#include "drux/term/qrts_block_hash.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_ref.h"
#include "tests/drux/dist/test_ext_env.h"
#include "tests/drux/dist/test_ext_support.h"

namespace {

// The encoded atom of this node's own name. Identifiers that carry it with creation 0 decode to
// internal terms, and with another creation such as 9 to external ones.
const Bytes NODE = atom_bytes("nonode@nohost");

// Joins the parts behind one version byte, for encodings assembled from helpers. Literal byte
// lists in the tests spell out 131 themselves.
Bytes v(std::initializer_list<Bytes> parts) { return cat({Bytes{EXT_VERSION}, cat(parts)}); }

// The returned term may point into d.heap, so d must outlive its use, and decoding into the same d
// again drops the heap of the term before. A failed decode is reported but does not stop the test:
// the caller then gets THE_NON_VALUE, hence the ASSERTs before boxed terms are taken apart.
Term decode_ok(const Bytes& b, Decoded& d, Uint32 flags = 0)
{
    d = decode(b, flags);
    EXPECT_TRUE(is_value(d.term)) << "words " << d.words;
    return d.term;
}

// True whichever pass refuses, the size pass or the build. A test that cares which of them did it
// has to call decode() and look at words, as RefusedBuildIsUndone does.
bool refused(const Bytes& b, Uint32 flags = 0)
{
    Decoded d = decode(b, flags);
    return is_non_value(d.term);
}

// The hash covers the body alone, not the version byte, the tag or itself. The body therefore
// starts at offset 1 + 1 + 4 = 6. A seed other than qrts_ext_local_seed yields a header that this
// instance refuses.
Bytes local_form(const Bytes& body, Uint32 seed)
{
    return cat({Bytes{EXT_VERSION, EXT_LOCAL}, be32(block_hash_bytes(body.data(), body.size(), seed)), body});
}

// The text field has a fixed width of 31 bytes after the tag, filled up with zeros. The resize
// would cut a longer text silently, so callers must stay within 31 characters.
Bytes float_text(const char* text)
{
    Bytes b{EXT_FLOAT_TEXT};
    Bytes t = text_bytes(text);
    t.resize(31, 0);
    return cat({b, t});
}

// An absent entry gives -100, a value far from any real count, so that callers can tell "no entry"
// (below 0) from an entry whose count is 0.
Sint64 node_refc(Term name, Uint32 creation)
{
    NodeEntry* ne = qrts_find_node(name, creation);
    return ne ? ne->refc.load() : -100;
}

}  // namespace

TEST(ExtDecode, ImmediatesAndNumbers)
{
    Decoded d;
    // Bytes after the term are left alone.
    Bytes trailing{131, 97, 1, 0, 0};
    EXPECT_EQ(decode_ok(trailing, d), make_small(1));
    // The end pointer refers to the caller's bytes, which is why trailing is a named vector and
    // not a temporary. It passes the version byte, the tag and the value, 3 bytes, and leaves the
    // two zeros unread.
    EXPECT_EQ(d.end, trailing.data() + 3);
    EXPECT_EQ(d.words, 0);

    EXPECT_EQ(decode_ok(Bytes{131, 108, 0, 0, 0, 0, 97, 5}, d), make_small(5)) << "a list of no cells is its tail";
    EXPECT_EQ(decode_ok(Bytes{131, 107, 0, 0}, d), NIL);
    EXPECT_EQ(decode_ok(Bytes{131, 98, 255, 255, 255, 255}, d), make_small(-1));
    EXPECT_EQ(decode_ok(Bytes{131, 104, 0}, d), QRTS_GLOBAL_LIT_EMPTY_TUPLE);
    // The empty tuple is one shared literal, so it takes no heap, unlike tuples with elements,
    // which need a header word and one word for each element.
    EXPECT_EQ(d.words, 0);

    // Bignums: zero bytes at the top are dropped; a value in the small range
    // is a small; no bytes is 0.
    EXPECT_EQ(decode_ok(Bytes{131, 110, 3, 1, 5, 0, 0}, d), make_small(-5));
    // The layout is count, sign, then the magnitude with its lowest byte first. Here the count is
    // 0 and the sign negative, which must still give plain 0.
    EXPECT_EQ(decode_ok(Bytes{131, 110, 0, 1}, d), make_small(0));
    EXPECT_EQ(decode_ok(Bytes{131, 111, 0, 0, 0, 2, 0, 0, 0}, d), make_small(0));
    // Eight zero bytes and then a 1 make a magnitude of 2^64, the smallest that needs a second
    // 64-bit digit: digit 0 is 0 and digit 1 is 1. The sign byte 1 makes it negative.
    Term big = decode_ok(Bytes{131, 110, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, d);
    ASSERT_TRUE(is_big(big));
    EXPECT_TRUE(big_sign(big));
    EXPECT_EQ(big_arity(big), 2u);
    EXPECT_EQ(big_digits(big)[1], 1u);

    Term f = decode_ok(cat({Bytes{131}, float_text("1.0")}), d);
    ASSERT_TRUE(is_float(f));
    EXPECT_EQ(float_val(f), 1.0);
    f = decode_ok(cat({Bytes{131}, float_text("-2,5e-3")}), d);
    EXPECT_EQ(float_val(f), -2.5e-3) << "a decimal comma is read as a point";
    // A result below the normal range is accepted as long as it is not zero. The counterpart
    // 1.0e-400, which rounds to zero, is among the refusals further down.
    f = decode_ok(cat({Bytes{131}, float_text("4.9406564584124654e-324")}), d);
    EXPECT_GT(float_val(f), 0.0) << "the smallest subnormal";
    // Big-endian IEEE 754: 0xBFF8 holds the sign bit, an exponent of 0 after the bias, and the
    // fraction one half, so the value is -(1 + 0.5).
    f = decode_ok(Bytes{131, 70, 0xBF, 0xF8, 0, 0, 0, 0, 0, 0}, d);
    EXPECT_EQ(float_val(f), -1.5);
}

TEST(ExtDecode, AtomsInEveryForm)
{
    Decoded d;
    // The character after the h is one byte, 0xE9, in Latin-1 and two bytes, C3 A9, in UTF-8. The
    // length fields below count bytes, hence 2 for tags 100 and 115 and 3 for tags 118 and 119,
    // yet all four name one atom.
    const Term e = utf8_atom("h\xC3\xA9");
    EXPECT_EQ(decode_ok(Bytes{131, 100, 0, 2, 'h', 0xE9}, d), e);
    EXPECT_EQ(decode_ok(Bytes{131, 115, 2, 'h', 0xE9}, d), e);
    EXPECT_EQ(decode_ok(Bytes{131, 119, 3, 'h', 0xC3, 0xA9}, d), e);
    EXPECT_EQ(decode_ok(Bytes{131, 118, 0, 3, 'h', 0xC3, 0xA9}, d), e);
    EXPECT_EQ(decode_ok(cat({Bytes{131, 73}, be16(atom_val(e))}), d), e) << "an atom index names an existing atom";
    // A new atom in normal mode; refused in safe mode.
    EXPECT_TRUE(refused(Bytes{131, 119, 8, 'n', 'e', 'w', '_', 's', 'a', 'f', 'e'}, QRTS_EXT_DEC_SAFE));
    // This text ends in "ff", so it differs from the one above and below and is not created by
    // this test. The refusal is thus checked for the Latin-1 tag as well.
    EXPECT_TRUE(refused(Bytes{131, 100, 0, 8, 'n', 'e', 'w', '_', 's', 'a', 'f', 'f'}, QRTS_EXT_DEC_SAFE));
    // Has to come after the safe-mode refusals: atoms stay in the table once made, and it is this
    // that lets the safe decode of the same bytes succeed next.
    EXPECT_EQ(decode_ok(Bytes{131, 119, 8, 'n', 'e', 'w', '_', 's', 'a', 'f', 'e'}, d), atom("new_safe"));
    EXPECT_EQ(decode_ok(Bytes{131, 119, 8, 'n', 'e', 'w', '_', 's', 'a', 'f', 'e'}, d, QRTS_EXT_DEC_SAFE),
              atom("new_safe"));
}

// One term repeating atoms: each element is the atom its own tag and bytes
// name, however often a text came before and in whatever form.
TEST(ExtDecode, RepeatedAtomsInOneTerm)
{
    struct Case {
        Bytes bytes;
        Term atom;
    };
    std::vector<Case> cases = {
        {Bytes{115, 2, 'h', 0xE9}, utf8_atom("h\xC3\xA9")},
        {Bytes{119, 3, 'h', 0xC3, 0xA9}, utf8_atom("h\xC3\xA9")},
        // The same bytes as the last, read as Latin-1: another atom.
        {Bytes{115, 3, 'h', 0xC3, 0xA9}, utf8_atom("h\xC3\x83\xC2\xA9")},
        {Bytes{100, 0, 3, 'h', 0xC3, 0xA9}, utf8_atom("h\xC3\x83\xC2\xA9")},
    };
    // More texts than a small cache holds, so that slots are shared.
    for (int i = 0; i < 300; i++) {
        // Gives 150 texts, each used twice in a round at a distance of 150 elements, so other
        // texts come between two uses. The call to atom() also creates each atom beforehand, which
        // the safe-mode checks at the end rely on for rep_1.
        const std::string text = "rep_" + std::to_string(i % 150);
        cases.push_back({atom_bytes(text), atom(text.c_str())});
    }
    Bytes elements;
    // The second round repeats every text after all the others have been seen, so an atom
    // remembered from round one may have lost its slot by then.
    for (int round = 0; round < 2; round++)
        for (const Case& c : cases)
            elements = cat({elements, c.bytes});
    // 4 special cases and 300 numbered ones give 304, so the list has 608 elements, and element i
    // must match case i % 304.
    const Uint n = 2 * cases.size();
    Decoded d;
    Term list = decode_ok(v({Bytes{EXT_LIST}, be32((Uint32)n), elements, Bytes{EXT_NIL}}), d);
    // The step takes the CDR only after the body has run, and the ASSERT in the body leaves the
    // test on anything but a cell, so a short list cannot make it read past the tail.
    for (Uint i = 0; i < n; i++, list = CDR(list_val(list))) {
        ASSERT_TRUE(is_list(list));
        EXPECT_EQ(CAR(list_val(list)), cases[i % cases.size()].atom) << "element " << i;
    }
    EXPECT_EQ(list, NIL);

    // Safe mode: a text it refuses is refused again after known ones.
    const Bytes known = atom_bytes("rep_1");
    // Encoded here but decoded in safe mode alone, so no atom of this text comes into being and
    // both refusals below hold.
    const Bytes unknown = atom_bytes("rep_not_there");
    EXPECT_TRUE(refused(v({Bytes{EXT_LIST}, be32(3), known, unknown, known, Bytes{EXT_NIL}}), QRTS_EXT_DEC_SAFE));
    // The same unknown text twice in a row: the failed lookup of the first must not be taken for a
    // hit by the second.
    EXPECT_TRUE(refused(v({Bytes{EXT_TUPLE8, 2}, unknown, unknown}), QRTS_EXT_DEC_SAFE));
    decode_ok(v({Bytes{EXT_TUPLE8, 3}, known, known, known}), d, QRTS_EXT_DEC_SAFE);
}

TEST(ExtDecode, IdentifiersOfThisNodeAndOthers)
{
    Decoded d;
    // Tags 88 and 103 carry the same pid and differ in the creation, four bytes against one. Both
    // must give the identical immediate, since internal pids are compared as plain terms.
    EXPECT_EQ(decode_ok(v({Bytes{88}, NODE, be32(5), be32(7), be32(0)}), d), local_pid(5, 7));
    EXPECT_EQ(decode_ok(v({Bytes{103}, NODE, be32(5), be32(7), Bytes{0}}), d), local_pid(5, 7));
    // 2^59 is the highest power of two allowed for a local port, as 2^60 is refused below. Tag 120
    // has room for 64-bit numbers, while tag 89 carries 32 bits.
    EXPECT_EQ(decode_ok(v({Bytes{120}, NODE, be64(Uint(1) << 59), be32(0)}), d),
              make_internal_port_data(Uint(1) << 59));
    EXPECT_EQ(decode_ok(v({Bytes{89}, NODE, be32(9), be32(0)}), d), make_internal_port_data(9));

    // This node's name with another creation is another node incarnation.
    const Sint64 before = node_refc(am_nonode_at_nohost, 9);
    Term p = decode_ok(v({Bytes{88}, NODE, be32(5), be32(7), be32(9)}), d);
    ASSERT_TRUE(is_external_pid(p));
    ExternalThing* et = external_thing_ptr(p);
    EXPECT_EQ(et->node, qrts_find_node(am_nonode_at_nohost, 9));
    // node_refc gave a negative value if the entry did not exist, in which case the pid just
    // decoded is its first holder and the count is 1. Otherwise the count has grown by one.
    EXPECT_EQ(et->node->refc.load(), before < 0 ? 1 : before + 1) << "the decoded pid holds its node entry";
    // One data word packs the number into the low 32 bits and the serial into the high 32.
    EXPECT_EQ(et->data[0], 5u | (Uint(7) << 32));
    // The external pid is linked into the heap's off-heap list. This is how its hold on the node
    // entry is found and given back when the heap goes away.
    EXPECT_EQ(test_offheap_length(&d.heap->off_heap), 1u);
    EXPECT_EQ(d.heap->used(), (Uint)EXTERNAL_PID_SIZE);

    // 0x123456789 needs 33 bits, so a decoder that kept only the low half of the number would be
    // caught.
    Term port = decode_ok(v({Bytes{120}, atom_bytes("far@host"), be64(0x123456789ull), be32(2)}), d);
    ASSERT_TRUE(is_external_port(port));
    EXPECT_EQ(external_thing_ptr(port)->data[0], 0x123456789ull);

    // References: external ones keep their words (and a zero after an even
    // count); this node's by their second word.
    Term r4 = decode_ok(v({Bytes{90, 0, 4}, atom_bytes("far@host"), be32(2), be32(1), be32(2), be32(3), be32(4)}), d);
    ASSERT_TRUE(is_external_ref(r4));
    // The data is read as 32-bit words: the count 4, the four reference words and a zero to fill
    // the last 64-bit word. That is 6 * 4 = 24 bytes or three data words, the 3 in the header.
    // With the three fixed words of an external thing this comes to 6.
    const Uint32* w = (const Uint32*)external_thing_ptr(r4)->data;
    EXPECT_EQ(boxed_header(r4), make_external_ref_header(3));
    EXPECT_EQ((std::vector<Uint32>(w, w + 6)), (std::vector<Uint32>{4, 1, 2, 3, 4, 0}));
    EXPECT_EQ(d.words, 2 + 4);

    Term r = decode_ok(v({Bytes{90, 0, 3}, NODE, be32(0), be32(1), be32(2), be32(3)}), d);
    ASSERT_TRUE(is_internal_ref(r));
    EXPECT_EQ(boxed_header(r), REF_THING_HEADER);
    EXPECT_EQ(((RefThing*)boxed_val(r))->num[2], 3u);
    r = decode_ok(v({Bytes{90, 0, 1}, NODE, be32(0), be32(77)}), d);
    EXPECT_EQ(((RefThing*)boxed_val(r))->num[0], 77u) << "absent words are 0";
    EXPECT_EQ(((RefThing*)boxed_val(r))->num[1], 0u);
    // The second word 0x10000 below selects a reference that carries a pid. The pid's 64 bits
    // travel as words four and five, low half first.
    const Term owner = local_pid(3, 4);
    r = decode_ok(v({Bytes{90, 0, 5}, NODE, be32(0), be32(1), be32(0x10000), be32(3), be32((Uint32)owner),
                     be32((Uint32)(owner >> 32))}),
                  d);
    EXPECT_TRUE(is_internal_pid_ref(r));
    EXPECT_EQ(((PidRefThing*)boxed_val(r))->pid[0], (Uint32)owner);
    r = decode_ok(v({Bytes{101}, NODE, be32(12), Bytes{0}}), d);
    EXPECT_EQ(((RefThing*)boxed_val(r))->num[0], 12u);

    // A magic reference finds its binary when registered, else is ordinary.
    MagicBinary* mb = test_new_magic_binary(16);
    // Gives the binary its reference numbers without registering it. Decoding them at this point
    // must therefore yield an ordinary reference.
    qrts_make_magic_ref_in_array(mb->refn);
    const Bytes mref = v({Bytes{90, 0, 3}, NODE, be32(0), be32(mb->refn[0]), be32(mb->refn[1]), be32(mb->refn[2])});
    r = decode_ok(mref, d);
    EXPECT_FALSE(is_internal_magic_ref(r));
    {
        TestHeap h(8);
        // Registers the binary. The reference term itself dies with h at the end of the block, so
        // after it the count is back to the test's own 1, and the registration adds nothing to it.
        qrts_magic_ref_save_bin__(h.magic_ref(mb));
    }
    r = decode_ok(mref, d);
    ASSERT_TRUE(is_internal_magic_ref(r));
    EXPECT_EQ(((MagicRefThing*)boxed_val(r))->mb, mb);
    // One reference is the test's and one belongs to the decoded term. Dropping d below gives the
    // second back.
    EXPECT_EQ(test_refc(qrts_magic_binary_as_binary(mb)), 2);
    // Off-heap memory is charged to the heap in 8-byte words, not bytes.
    EXPECT_EQ(d.heap->off_heap.overhead, mb->orig_size / 8);
    d = Decoded{};
    EXPECT_EQ(test_refc(qrts_magic_binary_as_binary(mb)), 1);
    qrts_bin_release(qrts_magic_binary_as_binary(mb));
}

TEST(ExtDecode, BinariesOnAndOffHeap)
{
    Decoded d;
    // 64 bytes is the largest binary built on the heap: 8 words of data and 2 more in front make
    // the 10 words expected. One byte more and the data moves off the heap.
    Bytes small = v({Bytes{109}, be32(64), Bytes(64, 7)});
    Term b = decode_ok(small, d);
    ASSERT_TRUE(is_heap_bits(b));
    EXPECT_EQ(heap_bits_val(b)->size, 512u);
    EXPECT_EQ(d.words, 10);
    Bytes large = v({Bytes{109}, be32(65), Bytes(65, 9)});
    b = decode_ok(large, d);
    ASSERT_TRUE(is_sub_bits(b));
    EXPECT_EQ(sub_bits_val(b)->end - sub_bits_val(b)->start, 520u);
    // The 65 bytes count as 65 / 8 = 8 words of off-heap overhead. The 8 heap words checked next
    // are a separate matter: they hold the terms that refer to the data and do not grow with it.
    EXPECT_EQ(d.heap->off_heap.overhead, 65u / 8);
    EXPECT_EQ(d.words, 8);
    // Two bytes of which the last has 3 bits in use: 8 + 3 = 11 bits. They are the top bits of
    // that byte, 0xE0.
    b = decode_ok(v({Bytes{77}, be32(2), Bytes{3, 0xAB, 0xE0}}), d);
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(b, &base, &offset, &bits);
    EXPECT_EQ(bits, 11u);
    EXPECT_EQ(base[offset / 8], 0xAB);
}

TEST(ExtDecode, HeapWordsOfTheSizePass)
{
    // The size pass counts exactly what the build uses (a 4-byte bignum count
    // adds one word to the bound).
    struct {
        Bytes bytes;
        // Some counts: a pair takes 1 + 2 = 3 words, and a list 2 for each cell, so the 3-byte
        // list gives 6. A 17-byte bignum needs three digits and a header, 4 words, but is sized at
        // 5. 9 bytes with one bit used in the last are 65 bits, two data words and 2 more.
        Sint words;
    } cases[] = {
        {v({Bytes{104, 2, 97, 1, 106}}), 3},
        {v({Bytes{108, 0, 0, 0, 2, 97, 1, 97, 2, 106}}), 4},
        {v({Bytes{107, 0, 3, 1, 2, 3}}), 6},
        {v({Bytes{70}, Bytes(8, 0)}), 2},
        {v({Bytes{110, 9, 0}, Bytes(8, 0), Bytes{1}}), 3},
        {v({Bytes{111, 0, 0, 0, 17, 0}, Bytes(16, 0), Bytes{1}}), 5},  // uses 4
        {v({Bytes{77}, be32(9), Bytes{1}, Bytes(9, 0xFF)}), 4},
        {v({Bytes{116, 0, 0, 0, 0}}), 3},
        {v({Bytes{88}, atom_bytes("w@h"), be32(1), be32(2), be32(3)}), 4},
        {v({Bytes{90, 0, 5}, atom_bytes("w@h"), be32(1), be32(1), be32(2), be32(3), be32(4), be32(5)}), 6},
    };
    for (auto& c : cases) {
        Decoded d = decode(c.bytes);
        EXPECT_EQ(d.words, c.words);
        ASSERT_TRUE(is_value(d.term));
        // bytes[1] is the tag after the version byte. For the 4-byte bignum count the comparison
        // is 1 and takes off the extra word of the bound, 5 - 1 = 4; for the other tags the two
        // numbers must agree exactly.
        EXPECT_EQ(d.heap->used(), (Uint)c.words - (c.bytes[1] == EXT_BIGNUM32));
    }
}

TEST(ExtDecode, RefusalsOfCraftedInput)
{
    // The length bytes 1, 0 mean 256, one character over the limit of 255.
    const Bytes latin1_256 = cat({Bytes{131, 100, 1, 0}, Bytes(256, 'a')});
    // The length bytes 3, 253 mean 3 * 256 + 253 = 1021. An atom of 255 characters at up to 4
    // bytes each has at most 1020.
    const Bytes utf8_1021 = cat({Bytes{131, 118, 3, 253}, Bytes(1021, 'a')});
    Bytes nonzero_pad = cat({Bytes{131}, float_text("1.0")});
    // Sets the last of the 31 text bytes, far behind the terminated "1.0", so the number itself
    // stays valid and only the padding is wrong.
    nonzero_pad.back() = '1';
    struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"no version byte", {97, 1}},
        {"version byte only", {131}},
        {"tag 117", {131, 117, 0}},
        {"compressed tag inside", {131, 104, 1, 80, 0, 0, 0, 1}},
        {"tag 0", {131, 0}},
        {"distribution header tag", {131, 68, 0}},
        {"Latin-1 atom of 256", latin1_256},
        {"UTF-8 atom of 1021 bytes", utf8_1021},
        {"invalid UTF-8 atom", {131, 119, 2, 0xC3, 0x28}},
        {"float text without a point", cat({Bytes{131}, float_text("1")})},
        {"float text not finite", cat({Bytes{131}, float_text("1.0e400")})},
        {"float text underflowing to zero", cat({Bytes{131}, float_text("1.0e-400")})},
        {"float text with trailing junk", cat({Bytes{131}, float_text("1.0x")})},
        {"float text with a non-zero pad", nonzero_pad},
        {"float64 infinity", {131, 70, 0x7F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"float64 NaN", {131, 70, 0xFF, 0xF8, 0, 0, 0, 0, 0, 1}},
        {"local pid number 2^28", v({Bytes{88}, NODE, be32(1u << 28), be32(0), be32(0)})},
        {"local port number 2^60", v({Bytes{120}, NODE, be64(Uint64(1) << 60), be32(0)})},
        {"pid with a nil node", v({Bytes{88, 106}, be32(1), be32(0), be32(0)})},
        {"pid node not an atom", v({Bytes{88, 97, 1}, be32(1), be32(0), be32(0)})},
        {"pid V1 creation 4", v({Bytes{103}, NODE, be32(1), be32(0), Bytes{4}})},
        {"port V1 creation 4", v({Bytes{102}, NODE, be32(1), Bytes{4}})},
        {"reference of 6 words", v({Bytes{90, 0, 6}, NODE, be32(0), Bytes(24, 0)})},
        {"local reference first word 2^18", v({Bytes{90, 0, 3}, NODE, be32(0), be32(1u << 18), be32(0), be32(0)})},
        {"reference V2 creation 4", v({Bytes{114, 0, 1}, NODE, Bytes{4}, be32(1)})},
        {"reference V1 word 2^18", v({Bytes{101}, atom_bytes("x@y"), be32(1u << 18), Bytes{0}})},
        {"pid reference without a pid", v({Bytes{90, 0, 5}, NODE, be32(0), be32(1), be32(0x10000), be32(3),
                                           be32(0xF), be32(0)})},
        {"internal binary handle from outside", cat({Bytes{131, 74}, Bytes(31, 0)})},
        {"internal bit range from outside", cat({Bytes{131, 76}, Bytes(71, 0)})},
        {"internal magic reference from outside", cat({Bytes{131, 78}, Bytes(31, 0)})},
        {"atom index beyond the table", {131, 75, 0xFF, 0xFF, 0xFF}},
        {"atom cache reference without a header", {131, 82, 0}},
        {"tuple arity beyond the data", {131, 105, 0xFF, 0xFF, 0xFF, 0xFF, 97, 1}},
        {"list length beyond the data", {131, 108, 0x7F, 0xFF, 0xFF, 0xFF, 106}},
        {"map arity beyond the data", {131, 116, 0x7F, 0xFF, 0xFF, 0xFF, 97, 1, 97, 2}},
        {"map arity at 2^31", {131, 116, 0x80, 0, 0, 0}},
        {"binary length beyond the data", {131, 109, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}},
        {"byte list beyond the data", {131, 107, 0xFF, 0xFF, 1}},
        {"bignum of 524281 bytes", {131, 111, 0, 8, 0, 0xF9, 0}},
        {"bitstring with 0 bits in its last byte", {131, 77, 0, 0, 0, 1, 0, 0xFF}},
        {"bitstring with 9 bits in its last byte", {131, 77, 0, 0, 0, 1, 9, 0xFF}},
        {"empty bitstring with bits", {131, 77, 0, 0, 0, 0, 1}},
        {"fun with 256 free variables", cat({Bytes{131, 112}, Bytes(25, 0), be32(256)})},
        {"fun whose old index is not an integer",
         cat({Bytes{131, 112}, be32(0), Bytes{0}, Bytes(16, 0), be32(0), be32(0), atom_bytes("m"), Bytes{106},
              Bytes{97, 0}, Bytes{88}, NODE, be32(0), be32(0), be32(0)})},
        {"export arity negative", cat({Bytes{131, 113}, atom_bytes("m"), atom_bytes("f"), Bytes{98}, be32(-1u)})},
        {"export module nil", cat({Bytes{131, 113, 106}, atom_bytes("f"), Bytes{97, 0}})},
        {"nested node-local terms", cat({Bytes{131, 121}, be32(0), Bytes{121}, be32(0), Bytes{106}})},
        {"node-local hash of another instance",
         local_form(cat({Bytes{88, 106}, be32(1), be32(0), be32(0)}), qrts_ext_local_seed + 1)},
    };
    for (auto& c : cases) {
        EXPECT_TRUE(refused(c.bytes)) << c.what;
    }

    // Every strict prefix of a valid encoding is refused.
    ExtIds ids;
    TestHeap h(64);
    // Mixes a node name, 32-bit fields, a list with a tail, a float and a UTF-8 atom, so that the
    // cuts below fall inside length fields, numbers and texts as well as between terms.
    const Bytes good = ttb(h.tuple({ids.pid(atom("trunc@host"), 1, 2, 3), h.list({make_small(300)}, am_ok),
                                    make_small(-7), h.flt(2.5), utf8_atom("\xC3\xA9t\xC3\xA9")}));
    Decoded whole = decode(good);
    ASSERT_TRUE(is_value(whole.term));
    for (size_t n = 0; n < good.size(); n++) {
        EXPECT_TRUE(refused(Bytes(good.begin(), good.begin() + n))) << n;
    }

    // The same body under a node-local header, with any byte after the hash
    // changed, is refused; as made, it decodes.
    const Bytes body = cat({Bytes{104, 2, 88, 106}, be32(1), be32(2), be32(0), atom_bytes("ok")});
    const Bytes lf = local_form(body, qrts_ext_local_seed);
    Decoded ld = decode(lf);
    ASSERT_TRUE(is_value(ld.term));
    // The body gives nil for the node of the pid, which stands for this node. That is accepted
    // only under a node-local header; the table above has the same nil refused without one.
    EXPECT_EQ(tuple_val(ld.term)[1], local_pid(1, 2));
    for (size_t i = 6; i < lf.size(); i++) {
        Bytes bad = lf;
        // Some of these flips leave a body that is well formed, for example pid number 1 turned
        // into 0. Nothing but the hash can refuse those.
        bad[i] ^= 0x01;
        EXPECT_TRUE(refused(bad)) << i;
    }
}

TEST(ExtDecode, RefusedBuildIsUndone)
{
    // Objects built before the refusal (an external pid with its node entry
    // reference, an off-heap binary) are released again.
    const Term node = atom("undo@host");
    // Taken before the decode so that the pid, which has the same name and creation 4, shares this
    // entry. The test's own hold keeps the entry alive for the comparison after the failure.
    NodeEntry* ne = qrts_find_or_insert_node(node, 4);  // kept: the delay is infinity
    const Sint64 refc = ne->refc.load();
    // The order matters: the pid and the 100-byte binary, too large for the heap, are built first,
    // and the float text without a point fails last. The size pass does not look at the text and
    // lets it through.
    const Bytes bad = v({Bytes{104, 3, 88}, atom_bytes("undo@host"), be32(1), be32(2), be32(4), Bytes{109}, be32(100),
                         Bytes(100, 1), float_text("1")});
    Decoded d = decode(bad);
    EXPECT_GT(d.words, 0) << "the size pass accepts it";
    EXPECT_TRUE(is_non_value(d.term));
    EXPECT_EQ(ne->refc.load(), refc);
    EXPECT_EQ(d.heap->off_heap.first, nullptr);
    // The binary had been charged 100 / 8 = 12 words, so undoing the build has to take back the
    // charge as well as the list entry.
    EXPECT_EQ(d.heap->off_heap.overhead, 0u);
    qrts_deref_node_entry(ne);
}

TEST(ExtDecode, SafeModeAndFuns)
{
    test_boot_code_tables();
    Decoded d;
    const Bytes exp = cat({Bytes{131, 113}, atom_bytes("lists"), atom_bytes("reverse"), Bytes{97, 1}});
    EXPECT_TRUE(refused(exp, QRTS_EXT_DEC_SAFE)) << "not an existing export";
    // Normal mode makes a stub export for the missing function, along with any missing atoms. The
    // first safe-mode refusal must therefore come before this line.
    Term f = decode_ok(exp, d);
    ASSERT_TRUE(is_export_fun(f));
    export_* ep = qrts_export_get_or_make_stub(atom("lists"), atom("reverse"), 1);
    EXPECT_EQ(f, qrts_export_fun(ep));
    // Both atoms exist by now, so the refusal can rest only on the state of the export.
    EXPECT_TRUE(refused(exp, QRTS_EXT_DEC_SAFE)) << "a stub the active code index does not list yet";
    test_commit_code();
    // Comparing with the f of an earlier decode is sound although d is overwritten here: the term
    // is the export's own fun and does not lie in the heap of d.
    EXPECT_EQ(decode_ok(exp, d, QRTS_EXT_DEC_SAFE), f);

    // A local fun is accepted in safe mode and gets a stub entry; its creator
    // pid is checked, not kept.
    byte md5[16] = {1, 2, 3};
    atom("maker@host");  // safe mode takes existing atoms only
    // In order: arity 1, the 16-byte hash, index 6, one free variable, the module, old index 2,
    // old unique value 9, the creator pid and the free variable 42. The checks below read these
    // back from the fun and its entry.
    const Bytes body = cat({Bytes{1}, Bytes(md5, md5 + 16), be32(6), be32(1), atom_bytes("ok"), Bytes{97, 2},
                            Bytes{97, 9}, Bytes{88}, atom_bytes("maker@host"), be32(1), be32(1), be32(1),
                            Bytes{97, 42}});
    // The size field counts its own four bytes as well as the body, hence the 4 added.
    const Bytes fun = cat({Bytes{131, 112}, be32((Uint32)(4 + body.size())), body});
    f = decode_ok(fun, d, QRTS_EXT_DEC_SAFE);
    ASSERT_TRUE(is_local_fun(f));
    FunThing* ft = fun_val(f);
    EXPECT_EQ(fun_header_arity(ft->thing_word), 1u);
    EXPECT_EQ(fun_header_env_size(ft->thing_word), 1u);
    EXPECT_EQ(ft->env[0], make_small(42));
    const qmb_fun_entry* fe = ft->entry.fe;
    EXPECT_EQ(fe->module, am_ok);
    EXPECT_EQ(fe->old_index, 2);
    EXPECT_EQ(fe->old_uniq, 9u);
    EXPECT_EQ(fe->index, 6u);
    EXPECT_EQ(memcmp(fe->uniq, md5, 16), 0);
    EXPECT_EQ(test_offheap_length(&d.heap->off_heap), 0u) << "the creator pid was not built";
}

namespace {

// Decodes in slices of the budget through a context, both passes.
struct SlicedDecode {
    Sint words = -1;
    Term term = THE_NON_VALUE;
    int slices = 0;
    // Holds what term points to, so the two must be kept together. It stays null when the size
    // pass refuses.
    std::unique_ptr<DecodeHeap> heap;
};

SlicedDecode decode_sliced(const Bytes& b, Sint budget, int internal = 0, Uint32 flags = 0)
{
    SlicedDecode r;
    // The internal variant has no version byte, while for the external format it is skipped here,
    // since the two passes start at the tag.
    const byte* start = b.data() + (internal ? 0 : 1);
    const byte* end = b.data() + b.size();
    B2tContext ctx{};
    ctx.state = B2T_SIZE_INIT;
    ctx.flags = flags;
    do {
        // The budget is used up by a slice and has to be filled again before each call. The state
        // B2T_SIZE afterwards means that the pass stopped early and wants to be called again with
        // the same arguments.
        ctx.budget = budget;
        r.words = ext_decoded_size(start, end, internal, &ctx);
        r.slices++;
    } while (ctx.state == B2T_SIZE);
    // The size pass ends either ready to build or refused. Refused input returns here with term
    // still THE_NON_VALUE and no heap allocated.
    if (ctx.state != B2T_DECODE_INIT)
        return r;
    // A heap is allocated from the size in the context, so it must agree with what the last slice
    // returned.
    EXPECT_EQ(r.words, ctx.heap_size);
    r.heap = std::make_unique<DecodeHeap>((Uint)ctx.heap_size);
    Term result = THE_NON_VALUE;
    do {
        ctx.budget = budget;
        dec_term(nullptr, &r.heap->factory, start, &result, &ctx, internal);
        r.slices++;
    } while (ctx.state != B2T_DONE && ctx.state != B2T_DECODE_FAIL);
    // Result is taken over only from a finished build. After a failure r.term keeps its initial
    // THE_NON_VALUE.
    if (ctx.state == B2T_DONE)
        r.term = result;
    return r;
}

}  // namespace

TEST(ExtDecode, SlicesGiveTheSameTerm)
{
    TestHeap h(4096);
    ExtIds ids;
    Term l = NIL;
    for (int i = 0; i < 300; i++)
        l = h.cons(h.tuple({make_small(i), h.flt(i * 0.5)}), l);
    Term bl = NIL;
    // The mask keeps each element within 0..255, so that this list can travel in the byte-list
    // form, unlike the list of tuples above.
    for (int i = 0; i < 500; i++)
        bl = h.cons(make_small(i & 255), bl);
    // 400 elements do not fit the one-byte arity of tag 104, so the tuple needs the form with a
    // four-byte arity.
    std::vector<Term> wide(400);
    for (size_t i = 0; i < wide.size(); i++)
        wide[i] = make_small((Sint)i);
    Bytes big(5000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (byte)(i * 13);
    Binary* bin = qrts_bin_nrml_alloc(big.size());
    memcpy(bin->orig_bytes, big.data(), big.size());
    Term br = h.bin_ref(bin);
    // br holds its own reference to the binary, so the one from the allocation can go at once. The
    // heap h releases the rest.
    qrts_bin_release(bin);
    const Term t = h.tuple({l, bl, h.tuplev(wide), h.sub_bits(br, 0, 8 * big.size()), ids.pid(atom("sl@h"), 1, 2, 3),
                            h.list({am_ok}, make_small(1))});
    // The local flag puts the node-local header with its hash in front, which the broken copy
    // further down depends on.
    const Bytes b = ttb(t, QRTS_DFLAGS_TTB | QRTS_DFLAG_LOCAL);
    Decoded whole = decode(b);
    ASSERT_TRUE(is_value(whole.term));
    for (Sint budget : {1, 2, 3, 17, 100, 100000}) {
        SlicedDecode s = decode_sliced(b, budget);
        ASSERT_TRUE(is_value(s.term)) << budget;
        EXPECT_EQ(s.words, whole.words);
        EXPECT_TRUE(test_terms_equal(s.term, whole.term)) << budget;
        EXPECT_TRUE(test_terms_equal(s.term, t)) << budget;
        EXPECT_EQ(s.heap->used(), whole.heap->used());
        // Guards against a decoder that ignores the budget: the terms would still be right, but
        // there would be few slices. The larger budgets are left out because they may finish in
        // fewer than 1000.
        if (budget <= 3) {
            EXPECT_GT(s.slices, 1000);
        }
    }
    // Safe mode through the context.
    const Bytes unknown = cat({Bytes{131, 104, 2}, atom_bytes("ok"), atom_bytes("sliced_unknown_atom")});
    // Must run before the next line, which decodes the same bytes in normal mode and thereby
    // creates the atom.
    EXPECT_TRUE(is_non_value(decode_sliced(unknown, 1, 0, QRTS_EXT_DEC_SAFE).term));
    EXPECT_TRUE(is_value(decode_sliced(unknown, 1).term));
    // A refusal found in a later slice undoes the build.
    Bytes bad = b;
    bad.back() ^= 1;  // breaks the node-local hash
    EXPECT_TRUE(is_non_value(decode_sliced(bad, 7).term));
    Bytes bad2 = ttb(h.tuple({l, h.tuple({am_ok, NIL})}));
    // The encoding ends in 119, 2, 'o', 'k', 106: the atom's tag, length and text, then the nil.
    // The fifth byte from the end is the tag, and 117 is one that the decoder refuses. The long
    // list before it is built by then.
    bad2[bad2.size() - 5] = 117;  // the tag of the atom ok
    SlicedDecode s = decode_sliced(bad2, 5);
    EXPECT_TRUE(is_non_value(s.term));
}

TEST(ExtDecode, InternalVariantRoundTrip)
{
    TestHeap h(256);
    ExtIds ids;
    Bytes data(300, 0x3C);
    Binary* bin = qrts_bin_nrml_alloc(data.size());
    memcpy(bin->orig_bytes, data.data(), data.size());
    Term br = h.bin_ref(bin);
    Term whole = h.sub_bits(br, 0, 8 * data.size());
    Term part = h.sub_bits(br, 5, 1001);
    MagicBinary* mb = test_new_magic_binary(8);
    Term mref = h.magic_ref(mb);
    const Term t = h.tuple({whole, part, mref, local_pid(1, 2), make_internal_port_data(3), h.ref_thing(1, 2, 3),
                            ids.pid(atom("int@host"), 2, 3, 4), make_atom(1000)});
    // Collects the references that the encoded bytes hold to binaries. It must stay until the last
    // decode of the buffer and be cleaned up afterwards.
    OffHeap oh{};
    // An upper bound, not the exact length: the encoder returns the real end, and that is what the
    // decoder is given.
    const Uint size = qrts_encode_ext_size_qts(t);
    std::vector<Term> storage(size / 8 + 2);  // 8-byte aligned bytes
    byte* buf = (byte*)storage.data();
    byte* end = qrts_encode_ext_qts(t, buf, &oh);
    ASSERT_LE((Uint)(end - buf), size);
    // One reference from the allocation, one held by br, which both ranges share, and two taken by
    // the encoded bytes, one for each range.
    EXPECT_EQ(test_refc(bin), 1 + 1 + 2);
    EXPECT_EQ(test_refc(qrts_magic_binary_as_binary(mb)), 1 + 1 + 1);

    const Sint words = qrts_decode_ext_size_qts(buf, (Uint)(end - buf));
    ASSERT_GT(words, 0);
    {
        DecodeHeap dh((Uint)words);
        Term d = qrts_decode_ext_qts(&dh.factory, buf);
        ASSERT_TRUE(is_value(d));
        EXPECT_TRUE(test_terms_equal(d, t));
        // Decoding adds two references of its own and leaves those of the encoded bytes in place,
        // so the same buffer can be decoded again below.
        EXPECT_EQ(test_refc(bin), 1 + 1 + 2 + 2);
        EXPECT_EQ(tuple_val(d)[4], local_pid(1, 2));
        EXPECT_EQ(((MagicRefThing*)boxed_val(tuple_val(d)[3]))->mb, mb);
        // Sliced, too.
        SlicedDecode s = decode_sliced(Bytes(buf, end), 2, 1);
        ASSERT_TRUE(is_value(s.term));
        EXPECT_TRUE(test_terms_equal(s.term, t));
    }
    // The decoded heaps are gone at this point, so giving up the references of the buffer leaves
    // only those of the allocation and br, 2 in all.
    qrts_cleanup_offheap(&oh);
    EXPECT_EQ(test_refc(bin), 2);
    qrts_bin_release(bin);
    qrts_bin_release(qrts_magic_binary_as_binary(mb));
}

TEST(ExtDecode, DistributionMessages)
{
    // A message with a header: no version bytes, atoms through the header's
    // translation table, a control message followed by a payload.
    Bytes big(400, 0x11);
    // The control tuple takes 6 bytes, two for its header and two for each cache reference. The
    // 400-byte payload follows directly, with no version byte between them.
    const Bytes msg = cat({Bytes{104, 2, 82, 0, 82, 1}, Bytes{109}, be32((Uint32)big.size()), big});
    Binary* mbin = qrts_bin_nrml_alloc(msg.size());
    memcpy(mbin->orig_bytes, msg.data(), msg.size());
    // The start and end pointers lie within mbin, and the Binary is passed along so that a decoded
    // payload can refer to it in place of copying.
    QrtsDistExternalData frag{0, 1, mbin->orig_bytes, mbin->orig_bytes + msg.size(), mbin};
    QrtsDistExternal ede{};
    ede.data = &frag;
    ede.flags = QRTS_DIST_EXT_DFLAG_HDR | QRTS_DIST_EXT_ATOM_TRANS;
    ede.attab_size = 2;
    ede.attab[0] = am_ok;
    ede.attab[1] = am_error;

    Sint words = qrts_decode_dist_ext_size(&ede, 0, 0);
    ASSERT_EQ(words, 3);
    DecodeHeap h1((Uint)words);
    Term ctl = qrts_decode_dist_ext(&h1.factory, &ede, 0);
    ASSERT_TRUE(is_tuple_arity(ctl, 2));
    EXPECT_EQ(tuple_val(ctl)[1], am_ok);
    EXPECT_EQ(tuple_val(ctl)[2], am_error);
    // The decode moves extp past the term it has read. The next size call needs this, since it
    // starts at extp and so finds the payload.
    EXPECT_EQ(frag.extp, mbin->orig_bytes + 6);

    // The payload is most of the message: it refers into the message Binary.
    words = qrts_decode_dist_ext_size(&ede, 0, 0);
    ASSERT_EQ(words, 8);
    {
        DecodeHeap h2((Uint)words);
        Term payload = qrts_decode_dist_ext(&h2.factory, &ede, 0);
        ASSERT_TRUE(is_sub_bits(payload));
        EXPECT_EQ(bin_ref_val(sub_bits_val(payload)->orig)->val, mbin);
        // The second reference belongs to the payload term in h2 and goes away with it at the end
        // of the block.
        EXPECT_EQ(test_refc(mbin), 2);
        EXPECT_EQ(frag.extp, frag.ext_endp);
    }
    EXPECT_EQ(test_refc(mbin), 1);

    // Without the header flag the version byte is required; with it, forbidden.
    ede.data[0].extp = mbin->orig_bytes;
    // With the header flag gone the message must start with a version byte, but its first byte is
    // the tuple tag 104.
    ede.flags = QRTS_DIST_EXT_ATOM_TRANS;
    EXPECT_EQ(qrts_decode_dist_ext_size(&ede, 0, 0), -1);
    const Bytes with_version{131, 97, 1};
    QrtsDistExternalData f2{0, 1, with_version.data(), with_version.data() + 3, nullptr};
    ede.data = &f2;
    EXPECT_EQ(qrts_decode_dist_ext_size(&ede, 0, 0), 0);
    ede.flags |= QRTS_DIST_EXT_DFLAG_HDR;
    EXPECT_EQ(qrts_decode_dist_ext_size(&ede, 0, 0), -1);
    // A cache reference beyond the translated atoms.
    const Bytes beyond{82, 2};
    QrtsDistExternalData f3{0, 1, beyond.data(), beyond.data() + 2, nullptr};
    ede.data = &f3;
    // No words are needed, because the build is expected to refuse: two atoms are translated, so
    // indexes 0 and 1 are valid and 2 is not.
    DecodeHeap h3(0);
    EXPECT_TRUE(is_non_value(qrts_decode_dist_ext(&h3.factory, &ede, 0)));

    // Fragments are joined into one Binary; theirs are released.
    Binary* b1 = qrts_bin_nrml_alloc(3);
    Binary* b2 = qrts_bin_nrml_alloc(2);
    // Together the fragments are 104, 2, 97, 7, 106, the tuple of 7 and nil. The cut falls between
    // the tag 97 and its value, so neither part can be decoded alone.
    memcpy(b1->orig_bytes, "\x68\x02\x61", 3);
    memcpy(b2->orig_bytes, "\x07\x6a", 2);
    QrtsDistExternalData frags[2] = {{9, 2, b1->orig_bytes, b1->orig_bytes + 3, b1},
                                     {9, 1, b2->orig_bytes, b2->orig_bytes + 2, b2}};
    QrtsDistExternal jd{};
    jd.data = frags;
    jd.flags = QRTS_DIST_EXT_DFLAG_HDR;
    ASSERT_EQ(qrts_decode_dist_ext_size(&jd, 0, 1), 3);
    EXPECT_EQ(frags[0].frag_id, 1u);
    DecodeHeap h4(3);
    Term joined = qrts_decode_dist_ext(&h4.factory, &jd, 0);
    ASSERT_TRUE(is_tuple_arity(joined, 2));
    EXPECT_EQ(tuple_val(joined)[1], make_small(7));
    // After the join frags[0] holds the new Binary, which is the test's to release. b1 and b2 were
    // released by the join and must not be released again.
    qrts_bin_release(frags[0].binp);

    ede.data = &frag;
    qrts_bin_release(mbin);
}
