// The encoder of the external term format: the exact bytes of every kind of
// term under each flag word, the node-local form and the internal variant,
// deterministic map order, the atom cache map, the I/O vector with its
// fragments, and slices of the budget that give the same bytes as one pass.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "drux/bits/qrts_bits.h"
#include "drux/dist/qrts_ext_internal.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_block_hash.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_ref.h"
#include "tests/drux/dist/test_ext_env.h"
#include "tests/drux/dist/test_ext_support.h"

namespace {

// Checks the encoder byte for byte: terms are laid out by hand on a TestHeap, encoded, and
// compared with bytes written out in the test. Results of ttb start with the version byte 131,
// those of encode_with at the first tag. Tests that call the encoder directly run a size pass
// first, allocate from its result, and then write with the same term and flags. When a budget is
// given, a context carries the position from one call to the next. This constant is the encoded
// atom that identifiers of this node carry outside the node-local and internal forms.
const Bytes NODE = atom_bytes("nonode@nohost");

// Lays out a bignum by hand: a header that holds the digit count and the sign, then 64-bit digits
// with the least significant first. Nothing is normalised, so {0, 1} with the sign set stands for
// -2^64.
Term big_of(TestHeap& h, std::vector<Uint64> digits, bool negative)
{
    Term* p = h.take(1 + digits.size());
    p[0] = make_big_header(digits.size(), negative);
    for (size_t i = 0; i < digits.size(); i++)
        p[1 + i] = digits[i];
    return make_boxed(p);
}

// Picks the representation by size: up to the heap limit the bits sit on the test heap, above it
// they go into an off-heap Binary seen through a SubBits view. Tests that call sub_bits_val on the
// result depend on data longer than that limit.
Term binary_of(TestHeap& h, const Bytes& data)
{
    static const byte none = 0;
    // An empty vector may give a null data pointer, so the address of a real byte is passed
    // instead. Lengths are in bits, hence the factor 8.
    if (data.size() <= QRTS_HEAP_BITS_LIMIT_BYTES)
        return h.heap_bits(data.empty() ? &none : data.data(), 8 * data.size());
    Binary* bin = qrts_bin_nrml_alloc(data.size());
    memcpy(bin->orig_bytes, data.data(), data.size());
    Term br = h.bin_ref(bin);
    qrts_bin_release(bin);  // the handle holds it
    return h.sub_bits(br, 0, 8 * data.size());
}

}  // namespace

TEST(ExtEncode, Integers)
{
    // The rows sit on the borders between forms. 0 to 255 take tag 97 and one byte, other values
    // in the signed 32-bit range take tag 98 and four big-endian bytes, and the rest take tag 110
    // with a length, a sign byte and a little-endian magnitude. MAX_SMALL is 2^59 - 1, seven bytes
    // of 255 and a 7. The next value, 2^59, is already a bignum but is written in the same form.
    TestHeap h(128);
    struct {
        Term t;
        Bytes bytes;
    } cases[] = {
        {make_small(0), {97, 0}},
        {make_small(255), {97, 255}},
        {make_small(256), {98, 0, 0, 1, 0}},
        {make_small(-1), {98, 255, 255, 255, 255}},
        {make_small(2147483647), {98, 127, 255, 255, 255}},
        {make_small(-2147483648), {98, 128, 0, 0, 0}},
        {make_small(2147483648), {110, 4, 0, 0, 0, 0, 128}},
        {make_small(-2147483649), {110, 4, 1, 1, 0, 0, 128}},
        {make_small(MAX_SMALL), {110, 8, 0, 255, 255, 255, 255, 255, 255, 255, 7}},
        {big_of(h, {Uint64(1) << 59}, false), {110, 8, 0, 0, 0, 0, 0, 0, 0, 0, 8}},
        {big_of(h, {0, 1}, true), {110, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ttb(c.t), cat({Bytes{131}, c.bytes})) << std::hex << c.t;
    }

    // 256 bytes of magnitude and more: the 4-byte count.
    std::vector<Uint64> digits(32, 0);
    // The top digit 0x80 needs one byte and the 31 below it eight each, so the magnitude is 31 * 8
    // + 1 = 249 bytes. Leading zero bytes of the top digit are not written.
    digits[31] = 0x80;
    Bytes b = ttb(big_of(h, digits, false));
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{131, 110, 249}));
    // A 33rd digit makes 32 * 8 + 1 = 257 bytes, which no longer fits a one-byte length. Tag 111
    // holds it as 0, 0, 1, 1, followed by the sign.
    digits.push_back(0x80);
    b = ttb(big_of(h, digits, false));
    ASSERT_EQ(b.size(), 1 + 1 + 4 + 1 + 257u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 7), (Bytes{131, 111, 0, 0, 1, 1, 0}));
    EXPECT_EQ(b.back(), 0x80);
}

TEST(ExtEncode, FloatsByFlagWord)
{
    TestHeap h(16);
    Term one = h.flt(1.0);
    EXPECT_EQ(ttb(one), (Bytes{131, 70, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    // The text form has a fixed field of 31 bytes after its tag: 26 characters here, padded with 5
    // zero bytes.
    Bytes text = cat({Bytes{131, 99}, text_bytes("1.00000000000000000000e+00"), Bytes(5, 0)});
    EXPECT_EQ(ttb(one, QRTS_DFLAGS_TTB_MINOR_0), text);
    Bytes neg = ttb(h.flt(-1.7976931348623157e308), QRTS_DFLAGS_TTB_MINOR_0);
    ASSERT_EQ(neg.size(), 33u);
    // The 28 characters leave 3 zero bytes of padding, and these end the C string that is read
    // from behind the version byte and the tag.
    EXPECT_EQ(std::string((const char*)neg.data() + 2), "-1.79769313486231570815e+308");
}

TEST(ExtEncode, AtomsByFlagWord)
{
    const Term latin1 = utf8_atom("h\xC3\xA9llo");  // all characters below 256
    const Term wide = utf8_atom("\xE2\x82\xAC");     // one character above 255
    const Uint64 minor1 = QRTS_DFLAGS_TTB_MINOR_1;
    EXPECT_EQ(ttb(latin1), (Bytes{131, 119, 6, 'h', 0xC3, 0xA9, 'l', 'l', 'o'}));
    // Under the minor 1 word an atom is written in Latin-1 when its characters allow it. The two
    // bytes C3 A9 become the single E9, so the length drops from 6 to 5. SMALL_ATOMS then shortens
    // the length field from two bytes to one, and the wide atom stays in UTF-8.
    EXPECT_EQ(ttb(latin1, minor1), (Bytes{131, 100, 0, 5, 'h', 0xE9, 'l', 'l', 'o'}));
    EXPECT_EQ(ttb(latin1, minor1 | QRTS_DFLAG_SMALL_ATOMS), (Bytes{131, 115, 5, 'h', 0xE9, 'l', 'l', 'o'}));
    EXPECT_EQ(ttb(wide, minor1), (Bytes{131, 119, 3, 0xE2, 0x82, 0xAC}));
    EXPECT_EQ(ttb(wide), (Bytes{131, 119, 3, 0xE2, 0x82, 0xAC}));

    // 255 bytes of UTF-8 still take the 1-byte length; 256 take 2.
    std::string s255, s256;
    for (int i = 0; i < 85; i++)
        s255 += "\xE2\x82\xAC";
    // 84 characters of three bytes make 252, and two of two bytes bring the total to 256. The
    // length field counts bytes, not characters: this atom has 86.
    s256 = s255.substr(0, 252) + "\xC3\xA9\xC3\xA9";
    ASSERT_EQ(s255.size(), 255u);
    ASSERT_EQ(s256.size(), 256u);
    Bytes b255 = ttb(utf8_atom(s255));
    Bytes b256 = ttb(utf8_atom(s256));
    EXPECT_EQ(Bytes(b255.begin(), b255.begin() + 3), (Bytes{131, 119, 255}));
    EXPECT_EQ(b255.size(), 3 + 255u);
    EXPECT_EQ(Bytes(b256.begin(), b256.begin() + 4), (Bytes{131, 118, 1, 0}));
    EXPECT_EQ(b256.size(), 4 + 256u);

    // The internal variant writes atom-table indices.
    const Uint ix = atom_val(latin1);
    // An index that fits 16 bits takes tag 73 and two bytes. 70000 is 0x011170, so it needs tag 75
    // and three bytes.
    EXPECT_EQ(encode_with(latin1, QRTS_DFLAGS_INTERNAL), cat({Bytes{73}, be16(ix)}));
    EXPECT_EQ(encode_with(make_atom(70000), QRTS_DFLAGS_INTERNAL), (Bytes{75, 0x01, 0x11, 0x70}));
}

TEST(ExtEncode, ListsAndTuples)
{
    TestHeap h(400000);
    EXPECT_EQ(ttb(NIL), (Bytes{131, 106}));
    EXPECT_EQ(ttb(QRTS_GLOBAL_LIT_EMPTY_TUPLE), (Bytes{131, 104, 0}));
    // The count leaves out the tail, which is written after the elements: 3 here, and 106 for a
    // proper list. The compact form 107 needs a proper list of integers from 0 to 255, so the
    // single element 256 below rules it out.
    EXPECT_EQ(ttb(h.list({make_small(1), make_small(2)}, make_small(3))),
              (Bytes{131, 108, 0, 0, 0, 2, 97, 1, 97, 2, 97, 3}));
    EXPECT_EQ(ttb(h.list({make_small(256)})), (Bytes{131, 108, 0, 0, 0, 1, 98, 0, 0, 1, 0, 106}));
    EXPECT_EQ(ttb(h.list({make_small(1), make_small(2)})), (Bytes{131, 107, 0, 2, 1, 2}));
    EXPECT_EQ(ttb(h.tuple({am_ok, NIL})), cat({Bytes{131, 104, 2}, atom_bytes("ok"), Bytes{106}}));

    // 65535 bytes make a byte list; one more makes an ordinary list.
    Term l = NIL;
    for (int i = 0; i < 65535; i++)
        l = h.cons(make_small(i & 255), l);
    Bytes b = ttb(l);
    EXPECT_EQ(b.size(), 4 + 65535u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{131, 107, 255, 255}));
    l = h.cons(make_small(7), l);
    b = ttb(l);
    // Each small element now costs two bytes, its tag and its value. Around them stand 6 bytes of
    // version, tag and count, and the closing 106.
    EXPECT_EQ(b.size(), 6 + 2 * 65536u + 1);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{131, 108, 0, 1, 0, 0, 97, 7}));
    EXPECT_EQ(b.back(), 106);

    // An arity above 255 takes tag 105 and a 4-byte count, 300 = 1 * 256 + 44. Each atom true
    // takes 6 bytes: tag, length and four letters.
    std::vector<Term> elems(300, am_true);
    b = ttb(h.tuplev(elems));
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{131, 105, 0, 0, 1, 44}));
    EXPECT_EQ(b.size(), 6 + 300 * 6u);
}

TEST(ExtEncode, BinariesAndBitstrings)
{
    TestHeap h(64);
    EXPECT_EQ(ttb(binary_of(h, {})), (Bytes{131, 109, 0, 0, 0, 0}));
    EXPECT_EQ(ttb(binary_of(h, {1, 2, 3})), (Bytes{131, 109, 0, 0, 0, 3, 1, 2, 3}));
    const byte ff = 0xFF;
    EXPECT_EQ(ttb(h.heap_bits(&ff, 7)), (Bytes{131, 77, 0, 0, 0, 1, 7, 0xFE})) << "the unused low bit is 0";

    // A bit range starting inside a byte of an off-heap binary.
    Bytes data(100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (byte)(i * 37 + 1);
    Term whole = binary_of(h, data);
    // 8 * 70 + 5 = 565 bits starting at bit 3 fill 70 bytes and 5 bits of a 71st. The header
    // therefore says 71 bytes with 5 bits used in the last.
    Term sub = h.sub_bits(sub_bits_val(whole)->orig, 3, 8 * 70 + 5);
    Bytes b = ttb(sub);
    ASSERT_EQ(b.size(), 7 + 71u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 7), (Bytes{131, 77, 0, 0, 0, 71, 5}));
    std::vector<byte> expect(71, 0);
    // The expected bytes come from the bit copier, which shifts the range to a byte boundary. The
    // mask 0xF8 then keeps the upper five bits of the last byte, as the encoder must write zeros
    // in the unused ones.
    qrts_copy_bits_fwd(data.data(), 3, expect.data(), 0, 8 * 70 + 5);
    expect[70] &= 0xF8;
    EXPECT_EQ(Bytes(b.begin() + 7, b.end()), expect);
}

TEST(ExtEncode, IdentifiersOfThisNodeAndOthers)
{
    TestHeap h(64);
    ExtIds ids;
    const Bytes other = atom_bytes("other@host");
    EXPECT_EQ(ttb(local_pid(5, 7)), cat({Bytes{131, 88}, NODE, be32(5), be32(7), be32(0)}));
    // The helper takes the creation before the two numbers, but the encoding puts it last: 3, 9,
    // 10 becomes 9, 10, 3. In references the creation comes straight after the node, ahead of the
    // numbers.
    EXPECT_EQ(ttb(ids.pid(atom("other@host"), 3, 9, 10)), cat({Bytes{131, 88}, other, be32(9), be32(10), be32(3)}));
    EXPECT_EQ(ttb(make_internal_port_data(Uint(1) << 40)),
              cat({Bytes{131, 120}, NODE, be64(Uint(1) << 40), be32(0)}));
    EXPECT_EQ(ttb(ids.port(atom("other@host"), 4, 0xFFFFFFFFFFFFull)),
              cat({Bytes{131, 120}, other, be64(0xFFFFFFFFFFFFull), be32(4)}));
    EXPECT_EQ(ttb(h.ref_thing(1, 2, 3)), cat({Bytes{131, 90, 0, 3}, NODE, be32(0), be32(1), be32(2), be32(3)}));
    EXPECT_EQ(ttb(ids.ref(atom("other@host"), 5, {1, 2, 3, 4})),
              cat({Bytes{131, 90, 0, 4}, other, be32(5), be32(1), be32(2), be32(3), be32(4)}));

    // A pid reference: the three numbers, then the pid word's halves.
    PidRefThing* pr = (PidRefThing*)h.take(PID_REF_THING_SIZE);
    // The 64-bit pid word is split into two 32-bit halves, low half first, which raises the count
    // of numbers from 3 to 5.
    const Term owner = local_pid(12, 1);
    *pr = PidRefThing{PID_REF_THING_HEADER, QRTS_REF_MARKER, {1, 0x10000, 3}, {(Uint32)owner, (Uint32)(owner >> 32)}};
    EXPECT_EQ(ttb(make_boxed((Term*)pr)), cat({Bytes{131, 90, 0, 5}, NODE, be32(0), be32(1), be32(0x10000), be32(3),
                                               be32((Uint32)owner), be32((Uint32)(owner >> 32))}));


    // A magic reference writes its binary's numbers and registers the binary,
    // so that decoding the numbers on this node finds it again.
    MagicBinary* mb = test_new_magic_binary(8);
    // The numbers have to be in place before the reference is made and encoded, because the
    // expected bytes are read back from refn.
    qrts_make_magic_ref_in_array(mb->refn);
    Term mref = h.magic_ref(mb);
    const Bytes mb_bytes = ttb(mref);
    EXPECT_EQ(mb_bytes, cat({Bytes{131, 90, 0, 3}, NODE, be32(0), be32(mb->refn[0]), be32(mb->refn[1]),
                             be32(mb->refn[2])}));
    // This lookup must follow the encoding, since it is the encoding that registers the binary.
    // Its result carries a count of its own, released apart from the test's.
    MagicBinary* found = qrts_magic_ref_lookup_bin__(mb->refn);
    EXPECT_EQ(found, mb);
    if (found)
        qrts_bin_release(qrts_magic_binary_as_binary(found));
    qrts_bin_release(qrts_magic_binary_as_binary(mb));
}

TEST(ExtEncode, NodeLocalForm)
{
    TestHeap h(16);
    const Term t = h.tuple({local_pid(5, 7), am_ok});
    const Bytes b = ttb(t, QRTS_DFLAGS_TTB | QRTS_DFLAG_LOCAL);
    // The body is put together by hand, so the hash check below also fixes its range: it starts
    // after the 6 bytes of version, tag 121 and hash. The seed is this node's own,
    // qrts_ext_local_seed.
    const Bytes body = cat({Bytes{104, 2, 88, 106}, be32(5), be32(7), be32(0), atom_bytes("ok")});
    ASSERT_EQ(b.size(), 6 + body.size());
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{131, 121}));
    EXPECT_EQ(Bytes(b.begin() + 6, b.end()), body) << "this node's pid: EXT_NIL and creation 0";
    EXPECT_EQ(ext_get32(b.data() + 2), block_hash_bytes(body.data(), body.size(), qrts_ext_local_seed));
}

TEST(ExtEncode, InternalVariant)
{
    TestHeap h(64);
    // This node's identifiers name no node.
    EXPECT_EQ(encode_with(local_pid(5, 7), QRTS_DFLAGS_INTERNAL), cat({Bytes{88, 106}, be32(5), be32(7), be32(0)}));

    // Off-heap binaries are referenced: the copies hold a count each and are
    // linked, aligned, into the given list.
    Bytes data(200, 0x5A);
    Term whole = binary_of(h, data);
    Term part = h.sub_bits(sub_bits_val(whole)->orig, 8, 800);
    Binary* bin = bin_ref_val(sub_bits_val(whole)->orig)->val;
    const Sint64 refc = test_refc(bin);
    OffHeap oh{};
    // Both tuple elements share one Binary, yet each gets its own copy of the handle, so the count
    // rises by 2. The list entries lie inside the storage of b, which must stay alive and in place
    // until the cleanup below has walked them.
    Bytes b = encode_with(h.tuple({whole, part}), QRTS_DFLAGS_INTERNAL, &oh);
    EXPECT_EQ(test_refc(bin), refc + 2);
    EXPECT_EQ(test_offheap_length(&oh), 2u);
    for (QrtsOffHeapHeader* u = oh.first; u; u = u->next) {
        EXPECT_EQ((UWord)u % 8, 0u);
        EXPECT_EQ(u->thing_word, HEADER_BIN_REF);
        EXPECT_GE((byte*)u, b.data());
        EXPECT_LT((byte*)u, b.data() + b.size());
    }
    EXPECT_EQ(b[0], 104);
    EXPECT_EQ(b[2], EXT_INTERNAL_BINARY_REF);
    qrts_cleanup_offheap(&oh);
    EXPECT_EQ(test_refc(bin), refc);
}

TEST(ExtEncode, Funs)
{
    // The export and fun entries made below need the code tables, so these are set up first.
    test_boot_code_tables();
    TestHeap h(64);
    export_* ep = qrts_export_get_or_make_stub(atom("lists"), atom("map"), 2);
    EXPECT_EQ(ttb(qrts_export_fun(ep)), cat({Bytes{131, 113}, atom_bytes("lists"), atom_bytes("map"), Bytes{97, 2}}));

    byte md5[16];
    for (int i = 0; i < 16; i++)
        md5[i] = (byte)(0xA0 + i);
    // The entry carries both generations of identity. -5 and 3 come out near the end of the
    // encoding as ordinary integers, while the md5 and the index 4 come out at its start in
    // fixed-width fields.
    qmb_fun_entry* fe = qrts_fun_entry_get_or_make_stub(atom("mod"), -5, 3, md5, 4, 2);
    for (Uint nfree : {0u, 2u}) {
        Term* p = h.take(FUN_HEADER_SIZE + nfree);
        // A local fun is a header, the entry pointer and then its free variables. Running with 0
        // and 2 of them covers an empty environment as well as one of two 5-byte integers.
        p[0] = make_fun_header(2, nfree, FUN_KIND_LOCAL);
        p[1] = (Term)fe;
        for (Uint i = 0; i < nfree; i++)
            p[2 + i] = make_small((Sint)(300 + i));
        const Bytes b = ttb(make_boxed(p));
        const Bytes env = nfree ? cat({Bytes{98}, be32(300), Bytes{98}, be32(301)}) : Bytes{};
        const Bytes body = cat({Bytes{2}, Bytes(md5, md5 + 16), be32(4), be32(nfree), atom_bytes("mod"), Bytes{97, 3},
                                Bytes{98, 255, 255, 255, 251}, Bytes{88}, NODE, be32(0), be32(0), be32(0), env});
        // The size field counts its own four bytes, hence 4 + body.size().
        EXPECT_EQ(b, cat({Bytes{131, 112}, be32((Uint32)(4 + body.size())), body}))
            << "Size counts the fun's encoding without its tag; the creator is the first process";
    }
}

TEST(ExtEncode, DeterministicMapOrder)
{
    TestHeap h(256);
    const Term a = atom("a"), b = atom("b"), ab = atom("ab");
    // Equal maps of different shapes: a flatmap in key order, and a hashmap
    // whose walk meets the keys in another order.
    Term flat = h.flatmap(h.tuple({a, ab, b}), {make_small(1), make_small(2), make_small(3)});
    // The nodes are placed by hand and not by key hash. That is enough here because encoding only
    // walks the map and looks nothing up. The slots hold b, a and a node with ab.
    Term hamt = h.hashmap_head(0x7, 3, {h.cons(b, make_small(3)), h.cons(a, make_small(1)),
                                        h.hashmap_node(0x1, {h.cons(ab, make_small(2))})});
    const Uint64 det = QRTS_DFLAGS_TTB | QRTS_DFLAG_DETERMINISTIC;
    const Bytes sorted = cat({Bytes{131, 116, 0, 0, 0, 3}, atom_bytes("a"), Bytes{97, 1}, atom_bytes("ab"),
                              Bytes{97, 2}, atom_bytes("b"), Bytes{97, 3}});
    EXPECT_EQ(ttb(flat, det), sorted);
    EXPECT_EQ(ttb(hamt, det), sorted);
    // Without the bit a hashmap writes its last slot first.
    EXPECT_EQ(ttb(hamt), cat({Bytes{131, 116, 0, 0, 0, 3}, atom_bytes("ab"), Bytes{97, 2}, atom_bytes("a"),
                              Bytes{97, 1}, atom_bytes("b"), Bytes{97, 3}}));

    // Float keys by bit pattern: -0.0 before 0.0; small integers by value.
    Term fm = h.flatmap(h.tuple({h.flt(0.0), h.flt(-0.0), h.flt(-2.0)}), {atom("a"), atom("b"), atom("c")});
    // After 6 bytes of version, tag and count, a pair takes 9 bytes for the float key and 3 for
    // the atom, so the keys start at 6, 18 and 30. Their order is -2.0, -0.0, 0.0, although the
    // map was given the reverse.
    Bytes fb = ttb(fm, det);
    EXPECT_EQ(Bytes(fb.begin() + 6, fb.begin() + 15), (Bytes{70, 0xC0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(fb.begin() + 18, fb.begin() + 27), (Bytes{70, 0x80, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(fb.begin() + 30, fb.begin() + 39), (Bytes{70, 0, 0, 0, 0, 0, 0, 0, 0}));
    Term im = h.flatmap(h.tuple({make_small(10), make_small(-3), make_small(2)}), {atom("a"), atom("b"), atom("c")});
    Bytes ib = ttb(im, det);
    // -3 comes first, and its tag 98 with four sign-extended bytes shows that the value decides,
    // not the order of the encoded bytes, since 2 and 10 would use the lower tag 97.
    EXPECT_EQ(Bytes(ib.begin() + 6, ib.begin() + 11), (Bytes{98, 255, 255, 255, 253}));
}

TEST(ExtEncode, AtomCacheMap)
{
    QrtsAtomCacheMap* acmp = new QrtsAtomCacheMap;
    qrts_atom_cache_map_init(acmp);
    TestHeap h(16);
    // Two atoms in one slot (their indices differ by 2039): the second has
    // no cache index and is written in full.
    const Term first = atom("cache_first");
    Term second = THE_NON_VALUE;
    char name[32];
    // Creates atoms until one has the index that shares a slot with first. This relies on new
    // atoms taking successive indices. The name buffer keeps the text of the match for the
    // expected bytes below.
    for (int i = 0; is_non_value(second); i++) {
        snprintf(name, sizeof name, "cache_filler_%d", i);
        Term t = atom(name);
        if (atom_val(t) == atom_val(first) + QRTS_ATOM_CACHE_SLOTS)
            second = t;
    }
    const Term t = h.tuple({first, second, first});
    const Uint64 dflags = QRTS_DFLAGS_DEFAULT;
    Uint size = 0;
    // The size pass is what enters atoms into the map, so it has to run before the write pass,
    // which looks up the indices given here. The slot went to first and stays with it.
    ASSERT_EQ(encode_size_struct_int(nullptr, acmp, t, dflags, nullptr, &size), 0);
    EXPECT_EQ(acmp->sz, 1);
    EXPECT_EQ(acmp->cix[0], (int)(atom_val(first) % QRTS_ATOM_CACHE_SLOTS));
    Bytes buf(size);
    byte* end;
    ASSERT_EQ(encode_term_struct(nullptr, acmp, t, buf.data(), dflags, nullptr, nullptr, &end), 0);
    // The buffer is cut to what was written before the comparison, so the size pass may count more
    // than the writer uses.
    buf.resize(end - buf.data());
    EXPECT_EQ(buf, cat({Bytes{104, 3, 82, 0}, atom_bytes(name), Bytes{82, 0}}));
    // The reset must clear the used slots too, not just the count. A stale index would make the
    // next message refer to an atom it never introduced.
    qrts_atom_cache_map_reset(acmp);
    EXPECT_EQ(acmp->sz, 0);
    EXPECT_EQ(acmp->cache[atom_val(first) % QRTS_ATOM_CACHE_SLOTS].cix, -1);
    delete acmp;
}

namespace {

// A term for the slice tests: every kind the writer has work-stack codes for.
Term mixed_term(TestHeap& h, ExtIds& ids)
{
    Bytes big(3000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (byte)(i * 7);
    Term l = NIL;
    for (int i = 0; i < 500; i++)
        l = h.cons(h.tuple({make_small(i), h.flt(i / 3.0)}), l);
    Term bytes_list = NIL;
    for (int i = 0; i < 300; i++)
        bytes_list = h.cons(make_small(i % 200), bytes_list);
    std::vector<Term> wide(300);
    for (size_t i = 0; i < wide.size(); i++)
        wide[i] = make_small((Sint)i * 1000);
    Term flat = h.flatmap(h.tuple({atom("a"), atom("b")}), {binary_of(h, big), l});
    std::vector<Term> ks(300), vs(300);
    for (size_t i = 0; i < ks.size(); i++) {
        // Mixing integer and tuple keys makes the deterministic sort compare keys of different
        // kinds. With 300 pairs the map is too large for the sort to finish within a small budget.
        ks[i] = i % 2 ? make_small((Sint)i) : h.tuple({make_small((Sint)i), am_ok});
        vs[i] = h.flt((double)i);
    }
    QrtsHeapFactory f;
    // The factory builds straight into what is left of the test heap. Its final position must be
    // copied back to h.hp before the tuple below is allocated, or that tuple would overwrite the
    // map.
    qrts_factory_static_init(&f, h.hp, (Uint)(h.end - h.hp), &h.off_heap);
    Term hamt = qrts_map_from_ks_and_vs(&f, ks.data(), vs.data(), ks.size());
    h.hp = f.hp;
    return h.tuple({flat, bytes_list, h.tuplev(wide), ids.pid(atom("slice@host"), 1, 2, 3),
                    h.list({am_ok}, make_small(5)), h.heap_bits(big.data(), 61), hamt});
}

}  // namespace

TEST(ExtEncode, SlicesGiveTheSameBytes)
{
    TestHeap h(16384);
    ExtIds ids;
    const Term t = mixed_term(h, ids);
    // Both words put extra state between slices: the node-local form has a hash over the whole
    // body, and the deterministic one a sort that can stop halfway.
    for (Uint64 dflags : {QRTS_DFLAGS_TTB | QRTS_DFLAG_LOCAL, QRTS_DFLAGS_TTB | QRTS_DFLAG_DETERMINISTIC}) {
        const Bytes whole = encode_with(t, dflags);
        for (Sint budget : {1, 2, 3, 7, 50, 1000}) {
            // Sizing in slices gives the same size.
            TtbSizeContext sctx;
            qrts_ttb_size_context_init(&sctx, dflags, 0, 0, 0);
            // The size adds up across slices, so it is set once before the loop, while the budget
            // r is renewed for each call.
            Uint size = 0;
            int res;
            do {
                Sint r = budget;
                res = encode_size_struct_int(&sctx, nullptr, t, sctx.dflags, &r, &size);
            } while (res == QRTS_EXT_SIZE_YIELD);
            EXPECT_EQ(res, QRTS_EXT_SIZE_OK);
            EXPECT_EQ(size, whole.size()) << budget;
            // A finished pass must have given up its saved work stack, so a context that ran to
            // the end holds nothing.
            EXPECT_EQ(sctx.wstack.start, nullptr);

            // Writing in slices gives the same bytes.
            TtbEncodeContext ectx;
            qrts_ttb_encode_context_init(&ectx, dflags, 0);
            Bytes buf(size);
            byte* end;
            int writes = 0;
            do {
                Sint r = budget;
                // The same start of the buffer is passed each time; the context knows where to go
                // on. The buffer must not move between slices.
                res = encode_term_struct(&ectx, nullptr, t, buf.data(), ectx.dflags, nullptr, &r, &end);
                writes++;
            } while (res == -1);
            EXPECT_EQ(Bytes(buf.data(), end), whole) << budget;
            // Guards the test itself: if small budgets never made the writer stop, the byte
            // comparison would pass without testing a resume.
            if (budget < 50) {
                EXPECT_GT(writes, 10);
            }
        }
    }

    // An abandoned slice releases what it holds: its work stack, and in the
    // middle of a deterministic map also the pairs and the suspended sort
    // (300 pairs: partitioning them spends more than a budget of 100).
    for (bool in_sort : {false, true}) {
        TtbEncodeContext ectx;
        qrts_ttb_encode_context_init(&ectx, QRTS_DFLAGS_TTB | QRTS_DFLAG_DETERMINISTIC, 0);
        Bytes buf(encode_with(t, ectx.dflags).size());
        byte* end;
        int res;
        // With in_sort false the loop ends after one slice, before any sort is suspended. With
        // true it goes on until a slice stops inside the sort; finishing first would give a result
        // other than -1 and fail below.
        do {
            Sint r = 100;
            res = encode_term_struct(&ectx, nullptr, t, buf.data(), ectx.dflags, nullptr, &r, &end);
        } while (in_sort && res == -1 && !ectx.sort_state);
        EXPECT_EQ(res, -1);
        EXPECT_EQ(ectx.sort_state != nullptr, in_sort);
        qrts_ttb_encode_context_destroy(&ectx);
    }
}

TEST(ExtEncode, IoVectorReferencesLargeBinaries)
{
    TestHeap h(64);
    Bytes data(1 << 20);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (byte)(i >> 3);
    const Term bin = binary_of(h, data);
    const Term t = h.tuple({atom("a"), bin, atom("b")});

    TtbSizeContext sctx;
    qrts_ttb_size_context_init(&sctx, QRTS_DFLAGS_TTB, 0, 1, 0);
    // The size pass adds to the value it is given, so starting at 1 reserves the version byte. The
    // rest is 2 for the tuple head, 3 for each atom and 5 for the binary's tag and length.
    Uint size = 1;
    ASSERT_EQ(encode_size_struct_int(&sctx, nullptr, t, sctx.dflags, nullptr, &size), 0);
    EXPECT_EQ(sctx.extra_size, data.size());
    EXPECT_EQ(size, 1 + 2 + 3 + 5 + 3u) << "the binary's bytes are not in the buffer";
    EXPECT_EQ(sctx.vlen, 3);

    // Unlimited fragments: one fragment, two empty entries, then the bytes
    // before the binary, the binary itself and the bytes after it.
    const Uint frags = 1;
    // Three entries per fragment are reserved on top of the counted ones. That gives room for 6
    // here, of which 5 are used.
    const Sint entries = sctx.vlen + 3 * (Sint)frags;
    std::vector<byte> block(qrts_ttb_iov_size(1, entries, frags));
    TtbEncodeContext ectx;
    qrts_ttb_encode_context_init(&ectx, QRTS_DFLAGS_TTB, 0);
    qrts_ttb_iov_init(&ectx, 1, block.data(), entries, frags, QRTS_TTB_FRAGMENT_UNLIMITED);
    ectx.iovec = 1;
    ectx.result_bin = qrts_bin_nrml_alloc(size);
    ectx.result_bin->orig_bytes[0] = 131;
    // cptr marks the first byte not yet covered by an entry. It starts at the version byte, one
    // before the writer's start, so that the first data entry is 11 bytes long and includes it.
    ectx.cptr = ectx.result_bin->orig_bytes;
    byte* end;
    ASSERT_EQ(encode_term_struct(&ectx, nullptr, t, ectx.result_bin->orig_bytes + 1, ectx.dflags, nullptr, nullptr,
                                 &end),
              0);
    ASSERT_EQ(ectx.vlen, 5);
    EXPECT_EQ(ectx.frag_ix, 0);
    EXPECT_EQ(ectx.iov[0].iov_len + ectx.iov[1].iov_len, 0u);
    EXPECT_EQ(ectx.iov[2].iov_len, 1 + 2 + 3 + 5u);
    EXPECT_EQ(ectx.iov[3].iov_len, data.size());
    // In this mode an entry keeps the term it came from, and only the result buffer is released by
    // the test. The fragmented case below uses binv and counted references instead.
    EXPECT_EQ(ectx.termv[3], bin);
    EXPECT_EQ(memcmp(ectx.iov[3].iov_base, data.data(), data.size()), 0);
    EXPECT_EQ(ectx.iov[4].iov_len, 3u);
    EXPECT_EQ(ectx.size, size + data.size());
    EXPECT_EQ(ectx.fragments[0].vsize, 5u);
    qrts_bin_release(ectx.result_bin);

    // Fragments of 64 KiB: every fragment starts with two empty entries and
    // holds at most that many bytes; Binary references are counted.
    TtbSizeContext dctx;
    qrts_ttb_size_context_init(&dctx, QRTS_DFLAGS_DEFAULT & ~QRTS_DFLAG_ATOM_CACHE, 0, 0, 0);
    Uint dsize = 0, nfrags = 0;
    Sint dentries = 0;
    ASSERT_EQ(qrts_encode_dist_ext_size(t, nullptr, &dctx, &dsize, nullptr, &dentries, &nfrags), 0);
    // This is division rounded up. 1 MiB alone fills 16 fragments of 64 KiB, so the few bytes in
    // the buffer push the count to 17.
    EXPECT_EQ(nfrags, (dsize + data.size() - 1) / QRTS_DIST_FRAGMENT_SIZE + 1);
    std::vector<byte> dblock(qrts_ttb_iov_size(0, dentries, nfrags));
    TtbEncodeContext d;
    qrts_ttb_encode_context_init(&d, dctx.dflags, 0);
    qrts_ttb_iov_init(&d, 0, dblock.data(), dentries, nfrags, dctx.fragment_size);
    d.iovec = 1;
    d.result_bin = qrts_bin_nrml_alloc(dsize);
    byte* ep = d.result_bin->orig_bytes;
    Uint written_frags = 0;
    Binary* data_bin = bin_ref_val(sub_bits_val(bin)->orig)->val;
    // Read before encoding as the baseline. The few bytes ahead of the binary shift it, so it
    // reaches into all 17 fragments with one piece and one count in each.
    const Sint64 refc = test_refc(data_bin);
    Sint budget = 1000000;
    ASSERT_EQ(qrts_encode_dist_ext(t, &ep, d.dflags, nullptr, &d, &written_frags, &budget), 0);
    EXPECT_EQ(written_frags, nfrags);
    EXPECT_LE(d.vlen, dentries);
    Uint total = 0;
    for (Uint f = 0; f < written_frags; f++) {
        EXPECT_LE(d.fragments[f].size, (Uint)QRTS_DIST_FRAGMENT_SIZE);
        EXPECT_EQ(d.fragments[f].iov[0].iov_len + d.fragments[f].iov[1].iov_len, 0u);
        total += d.fragments[f].size;
    }
    EXPECT_EQ(total, d.size);
    EXPECT_EQ(d.iov[2].iov_base, d.result_bin->orig_bytes) << "the buffer first";
    EXPECT_EQ(*(byte*)d.iov[2].iov_base, 104) << "fragments: no version byte";
    EXPECT_EQ(test_refc(data_bin), refc + (Sint64)nfrags) << "one count per entry of the binary";
    // An entry that refers to a Binary owns a count, so these are dropped one by one. The buffer's
    // original count is released separately at the end.
    for (Sint i = 0; i < d.vlen; i++)
        if (d.binv[i])
            qrts_bin_release(d.binv[i]);
    qrts_bin_release(d.result_bin);
}

TEST(ExtEncode, TooLargeBitstring)
{
    TestHeap h(16);
    // A view claiming more than 4294967294 bytes (never read).
    Binary* bin = qrts_bin_nrml_alloc(8);
    Term br = h.bin_ref(bin);
    qrts_bin_release(bin);
    Term* p = h.take(SUB_BITS_SIZE);
    // One bit above the limit rounds up to one more byte, which is enough to be refused. The
    // 8-byte Binary can back such a view because sizing uses the length and does not touch the
    // data.
    qrts_init_sub_bits((SubBits*)p, QRTS_SUB_BITS_PLAIN, bin->orig_bytes, 0, (Uint)EXT_BINARY_MAX_BYTES * 8 + 1, br);
    Uint size;
    EXPECT_EQ(qrts_encode_ext_size(make_boxed(p), &size), QRTS_EXT_SIZE_SYSTEM_LIMIT);
    qrts_init_sub_bits((SubBits*)p, QRTS_SUB_BITS_PLAIN, bin->orig_bytes, 0, (Uint)EXT_BINARY_MAX_BYTES * 8, br);
    EXPECT_EQ(qrts_encode_ext_size(make_boxed(p), &size), QRTS_EXT_SIZE_OK);
    // The internal variant references it and has no limit.
    EXPECT_EQ(qrts_encode_ext_size_qts(make_boxed(p)), 1 + 7 + sizeof(SubBits) + sizeof(BinRef));
}
