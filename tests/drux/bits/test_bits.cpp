// Bitstring objects: the size rule of the constructors, views and their data
// addresses, writable-Binary pinning and shrinking, Binary reference counts,
// and the bit copy and compare against a bit-by-bit model.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "drux/bits/qrts_bits.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/support/term_support.h"

namespace {

// Builds bitstring terms and bit runs, then reads them back one bit at a time and compares them
// with source bytes or a simple model. Position 0 is the most significant bit of the first byte,
// so position 10 is bit 0x20 of byte 1, and the helpers and expected values count that way. Terms
// live in a TestProcess heap, in the word array of a Writable, or in a fixed factory buffer. Words
// outside a TestProcess need their OffHeap list cleaned up at the end, which drops the Binary
// references that the list holds.
int bit_of(const byte* p, size_t pos) { return (p[pos / 8] >> (7 - pos % 8)) & 1; }
void set_bit(byte* p, size_t pos, int v)
{
    byte m = (byte)(0x80 >> (pos % 8));
    p[pos / 8] = v ? (p[pos / 8] | m) : (p[pos / 8] & ~m);
}

// Depends only on n and seed, so a failing round can be rebuilt from its number. The i >> 3 term
// shifts the sequence every 8 bytes: with seed 1, byte 0 is 31, byte 1 is 48 and byte 8 is 168.
std::vector<byte> pattern(size_t n, unsigned seed)
{
    std::vector<byte> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (byte)(seed * 31 + i * 17 + (i >> 3));
    return v;
}

// The bits of a bitstring term, one per entry.
std::vector<int> bits_of(Term bs)
{
    byte* base;
    Uint offset, size;
    // The data of a view need not begin at the first bit of base, so offset, counted in bits like
    // size, has to be added to each index.
    qrts_get_bitstring(bs, &base, &offset, &size);
    std::vector<int> v;
    for (Uint i = 0; i < size; i++)
        v.push_back(bit_of(base, offset + i));
    return v;
}

std::vector<int> bits_of(const byte* data, size_t offset, size_t n)
{
    std::vector<int> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(bit_of(data, offset + i));
    return v;
}

}  // namespace

TEST(Bits, SizeRuleOfTheConstructors)
{
    TestProcess tp(200);
    process* p = &tp.p;
    std::vector<byte> src = pattern(65, 1);

    Term empty = qrts_new_bitstring_from_data(p, 0, src.data());
    // An empty bitstring still takes two words, header and size, with no data word.
    EXPECT_EQ(boxed_header(empty), 0x60u);
    EXPECT_EQ(p->htop - p->heap, 2);

    Term heap512 = qrts_new_bitstring_from_data(p, 512, src.data());
    EXPECT_EQ(p->htop - boxed_val(heap512), 10) << "header, size, 8 data words";
    EXPECT_TRUE(is_heap_bits(heap512));
    EXPECT_EQ(heap_bits_val(heap512)->size, 512u);
    EXPECT_EQ(memcmp(heap_bits_val(heap512)->data, src.data(), 64), 0);
    EXPECT_EQ(p->off_heap.first, nullptr);

    Term* before = p->htop;
    // One bit over the 512 that stay on the heap. 513 bits round up to 65 bytes, hence orig_size
    // 65 and an overhead of 65 / 8 = 8 words.
    Term refc513 = qrts_new_bitstring_from_data(p, 513, src.data());
    EXPECT_EQ(p->htop - before, 8) << "BinRef and SubBits";
    ASSERT_TRUE(is_sub_bits(refc513));
    SubBits* sb = sub_bits_val(refc513);
    EXPECT_EQ(sb->thing_word, 0x124u);
    EXPECT_EQ(sb->start, 0u);
    EXPECT_EQ(sb->end, 513u);
    BinRef* br = bin_ref_val(sb->orig);
    EXPECT_EQ(br->thing_word, 0xA8u);
    EXPECT_EQ(br->val->orig_size, 65u);
    EXPECT_EQ(br->val->refc.load(), 1);
    EXPECT_EQ(br->val->flags, 0u);
    EXPECT_EQ((QrtsOffHeapHeader*)br, p->off_heap.first);
    EXPECT_EQ(p->off_heap.overhead, 65u / 8);
    EXPECT_EQ(memcmp(br->val->orig_bytes, src.data(), 65), 0);
    EXPECT_EQ(bits_of(refc513), bits_of(src.data(), 0, 513));

    // Bytes, and a process without room on its heap.
    TestProcess full(4);
    // Three bytes need header, size and one data word. Those 3 words would fit the 4-word heap but
    // for the reserve, so they go to a heap fragment and htop stays put.
    Term b = qrts_new_binary_from_data(&full.p, 3, src.data());
    EXPECT_EQ(full.p.htop, full.p.heap) << "5 words do not fit below the reserve";
    EXPECT_EQ(full.p.heap_frag_words, 3u);
    EXPECT_EQ(bits_of(b), bits_of(src.data(), 0, 24));
}

TEST(Bits, SubBitstringsCopySmallAndShareLarge)
{
    TestProcess tp(300);
    process* p = &tp.p;
    std::vector<byte> src = pattern(500, 2);
    Term big = qrts_new_bitstring_from_data(p, 4000, src.data());
    Binary* bin = bin_ref_val(sub_bits_val(big)->orig)->val;

    // 100 bits are few enough to be copied into a heap bitstring of their own, while the 600 below
    // exceed 512 and become a view.
    Term small = qrts_make_sub_bitstring(p, big, 13, 100);
    ASSERT_TRUE(is_heap_bits(small));
    EXPECT_EQ(heap_bits_val(small)->size, 100u);
    EXPECT_EQ(bits_of(small), bits_of(src.data(), 13, 100));

    Term large = qrts_make_sub_bitstring(p, big, 21, 600);
    ASSERT_TRUE(is_sub_bits(large));
    EXPECT_EQ(sub_bits_val(large)->orig, sub_bits_val(big)->orig) << "shares the BinRef";
    EXPECT_EQ(bin->refc.load(), 1) << "a view takes no count: its original keeps the data alive";
    EXPECT_EQ(bits_of(large), bits_of(src.data(), 21, 600));

    // A view of a view counts its offset from the inner view's first bit.
    Term inner = qrts_make_sub_bitstring(p, large, 7, 520);
    // The inner view starts at 21 + 7 = 28 in the source.
    EXPECT_EQ(bits_of(inner), bits_of(src.data(), 28, 520));
    // This call counts in bytes: offset 2 and size 3 are bits 16 to 39.
    Term bytes = qrts_make_sub_binary(p, big, 2, 3);
    EXPECT_EQ(bits_of(bytes), bits_of(src.data(), 16, 24));
}

TEST(Bits, ViewBaseIsRoundedDownToFourBytes)
{
    alignas(8) byte data[16] = {};
    SubBits sb;
    // data + 6 is 2 bytes past a four-byte boundary, so the base drops to data + 4 and 16 bits go
    // onto the start: 16 + 3 = 19, and the end is 59. The rounding leaves the low address bits
    // free for the flags kept in base_flags.
    qrts_init_sub_bits(&sb, QRTS_SUB_BITS_PLAIN, data + 6, 3, 40, NIL);
    EXPECT_EQ(sb.base_flags, (Uint)(data + 4));
    EXPECT_EQ(sb.start, 16u + 3);
    EXPECT_EQ(sb.end, 16u + 3 + 40);
    EXPECT_EQ(qrts_sub_bits_base(&sb), data + 4);
}

TEST(Bits, CopyFiveBitsAcrossTwoBytes)
{
    byte src[2] = {0b00000011, 0b11100000};  // bits 6..10 are all ones
    byte dst[2] = {0b10101010, 0b10101010};
    // The five ones land on bit 7 of the first destination byte and bits 0 to 3 of the second.
    qrts_copy_bits_fwd(src, 6, dst, 7, 5);
    // Bits 0-6 and 12-15 of the destination keep their values.
    EXPECT_EQ(dst[0], 0b10101011);
    EXPECT_EQ(dst[1], 0b11111010);
}

TEST(Bits, CopyAndCompareAgreeWithABitModel)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; round++) {
        size_t n = rng() % 200;
        // Every fifth round stays below 12 bits, so that runs within one or two bytes come up
        // often.
        if (round % 5 == 0)
            n = rng() % 12;
        size_t soff = rng() % 40, doff = rng() % 40;
        std::vector<byte> src = pattern(40, (unsigned)round);
        // The destination starts with a pattern instead of zeros, so a bit written outside the
        // range shows up when whole buffers are compared.
        std::vector<byte> dst = pattern(48, (unsigned)round + 7);
        std::vector<byte> want = dst;
        for (size_t i = 0; i < n; i++)
            set_bit(want.data(), doff + i, bit_of(src.data(), soff + i));
        qrts_copy_bits_fwd(src.data(), soff, dst.data(), doff, n);
        ASSERT_EQ(dst, want) << "fwd n=" << n << " soff=" << soff << " doff=" << doff;

        // Reverse: the destination's bytes run backwards from dst - doff / 8.
        std::vector<byte> rdst = pattern(48, (unsigned)round + 9);
        std::vector<byte> rwant = rdst;
        byte* end = rdst.data() + 46;
        size_t first = 46 - doff / 8;
        for (size_t i = 0; i < n; i++) {
            // With doff 13 the first byte is 46 - 1 = 45 and at starts at 5. Bit i = 3 gives at =
            // 8, which is the top bit of byte 44: bytes run backwards, but the bits inside each
            // still run from the top down.
            size_t at = doff % 8 + i;  // bit position counted from the first byte
            size_t byte_ix = first - at / 8;
            set_bit(rwant.data(), byte_ix * 8 + at % 8, bit_of(src.data(), soff + i));
        }
        qrts_copy_bits_rev(src.data(), soff, end, doff, n);
        ASSERT_EQ(rdst, rwant) << "rev n=" << n << " soff=" << soff << " doff=" << doff;

        // Compare: equal after the copy; a flipped bit orders by that bit.
        size_t aoff = rng() % 8, boff = rng() % 8;
        std::vector<byte> a = pattern(40, (unsigned)round + 3), b(40, 0);
        qrts_copy_bits_fwd(a.data(), aoff, b.data(), boff, n);
        ASSERT_EQ(qrts_cmp_bits__(a.data(), aoff, b.data(), boff, n), 0);
        if (n) {
            // The runs were equal, so the flipped bit is the first difference. A one in a then
            // means a zero in b, and a must compare greater.
            size_t flip = rng() % n;
            int abit = bit_of(a.data(), aoff + flip);
            set_bit(b.data(), boff + flip, !abit);
            int r = qrts_cmp_bits__(a.data(), aoff, b.data(), boff, n);
            ASSERT_TRUE(abit ? r > 0 : r < 0) << "n=" << n << " flip=" << flip;
        }
    }
}

TEST(Bits, CompareSevenBitsDifferingInTheLast)
{
    byte a[1] = {0b10110100}, b[1] = {0b10110110};
    // Bit 6 is 0 in a and 1 in b, while the first six bits, 101101, are the same.
    EXPECT_LT(qrts_cmp_bits__(a, 0, b, 0, 7), 0);
    EXPECT_GT(qrts_cmp_bits__(b, 0, a, 0, 7), 0);
    EXPECT_EQ(qrts_cmp_bits__(a, 0, b, 0, 6), 0);
}

namespace {

// A writable Binary of alloc bytes using used of them, with its BinRef and a
// volatile view in words.
struct Writable {
    // Holds the BinRef and the SubBits. Both view and oh.first point into this array, so a
    // Writable must stay where it was built and must not be copied.
    alignas(8) Term words[QRTS_REFC_BITS_SIZE];
    OffHeap oh{};
    Term view;

    Writable(Uint alloc, Uint used)
    {
        Binary* bin = qrts_bin_nrml_alloc(alloc);
        // The flags must be set before the wrap, which gets no flag argument of its own and is
        // expected to return a volatile view.
        bin->flags = QRTS_BIN_WRITABLE | QRTS_BIN_APPENDING;
        bin->apparent_size = used;
        memset(bin->orig_bytes, 0x5A, alloc);
        Term* hp = words;
        view = qrts_wrap_refc_bitstring(&oh.first, &oh.overhead, &hp, bin, bin->orig_bytes, 0, used * 8);
    }
    ~Writable() { qrts_cleanup_offheap(&oh); }
    SubBits* sb() { return sub_bits_val(view); }
    BinRef* br() { return bin_ref_val(sb()->orig); }
};

}  // namespace

TEST(Bits, ViewsOfWritableBinariesFollowTheBinary)
{
    Writable w(256, 100);
    EXPECT_EQ(w.sb()->base_flags & QRTS_SUB_BITS_FLAGS_MASK, (Uint)QRTS_SUB_BITS_VOLATILE);
    // Overhead follows the 256 bytes allocated, not the 100 in use.
    EXPECT_EQ(w.oh.overhead, 256u / 8);
    // An append may move the Binary: the view reads the address again.
    Binary* moved = qrts_bin_realloc(w.br()->val, 300);
    // The BinRef must get the new address before anything reads the view or cleans up, because the
    // old block may be gone after the reallocation.
    w.br()->val = moved;
    EXPECT_EQ(qrts_sub_bits_base(w.sb()), moved->orig_bytes);
    EXPECT_EQ(w.sb()->base_flags & QRTS_SUB_BITS_FLAGS_MASK, (Uint)QRTS_SUB_BITS_VOLATILE);
    // Once it is no longer writable the view keeps the address.
    moved->flags = 0;
    // This call also updates the view: with the Binary no longer writable it drops the volatile
    // flag, so it has to run before base_flags is compared with the bare address.
    EXPECT_EQ(qrts_sub_bits_base(w.sb()), moved->orig_bytes);
    EXPECT_EQ(w.sb()->base_flags, (Uint)moved->orig_bytes);
}

TEST(Bits, PinningShrinksOnlyWithMoreThanSevenSpareBytes)
{
    Writable shrinks(256, 100);
    qrts_pin_writable_binary(shrinks.sb(), shrinks.br());
    // Fetched after pinning, since shrinking may move the Binary. 256 - 100 leaves 156 spare
    // bytes, so it shrinks; the second case has only 256 - 250 = 6 and keeps its size and address.
    Binary* bin = shrinks.br()->val;
    EXPECT_EQ(bin->orig_size, 100u);
    EXPECT_EQ(bin->flags, 0u);
    EXPECT_EQ(shrinks.sb()->base_flags, (Uint)bin->orig_bytes);
    EXPECT_EQ(bits_of(shrinks.view), std::vector<int>(bits_of(bin->orig_bytes, 0, 800)));

    Writable keeps(256, 250);
    Binary* before = keeps.br()->val;
    qrts_pin_writable_binary(keeps.sb(), keeps.br());
    EXPECT_EQ(keeps.br()->val, before);
    EXPECT_EQ(before->orig_size, 256u);
    EXPECT_EQ(before->flags, 0u);
    EXPECT_EQ(keeps.sb()->base_flags, (Uint)before->orig_bytes);
}

TEST(Bits, ShrinkingAFreshBitstring)
{
    TestProcess tp(100);
    process* p = &tp.p;
    byte* data;
    Term hb = qrts_new_binary(&tp.p, 40, &data);
    // A heap bitstring shrinks in place: the term stays the same and only its size changes, to 10
    // * 8 = 80 bits.
    EXPECT_EQ(qrts_shrink_binary_term(hb, 10), hb);
    EXPECT_EQ(heap_bits_val(hb)->size, 80u);

    Term big = qrts_new_binary(p, 1000, &data);
    memset(data, 7, 1000);
    qrts_shrink_binary_term(big, 70);
    SubBits* sb = sub_bits_val(big);
    // Read again after the shrink, as the Binary may have moved. The view's end must follow to 70
    // * 8 = 560 bits.
    Binary* bin = bin_ref_val(sb->orig)->val;
    EXPECT_EQ(sb->end, 560u);
    EXPECT_EQ(bin->orig_size, 70u);
    EXPECT_EQ(qrts_sub_bits_base(sb), bin->orig_bytes);
    EXPECT_EQ(bin->orig_bytes[69], 7);
}

namespace {

int destructor_calls;
int keep_alive;

// A nonzero result lets the release free the Binary; zero keeps its memory.
int test_destructor(Binary* bin)
{
    destructor_calls++;
    return !keep_alive;
}

}  // namespace

TEST(Binary, TheLastReferenceFrees)
{
    // The count starts at 1, so it goes to 2, back to 1, and the second release frees.
    Binary* bin = qrts_bin_nrml_alloc(10);
    qrts_bin_inc_refc(bin);
    qrts_bin_release(bin);
    EXPECT_EQ(bin->refc.load(), 1);
    qrts_bin_release(bin);  // freed: the sanitizer build sees any leak or reuse

    Binary* drv = qrts_bin_drv_alloc(10);
    EXPECT_EQ(drv->flags, (Uint)QRTS_BIN_DRIVER);
    qrts_bin_release(drv);

    MagicBinary* mb = test_new_magic_binary(16, test_destructor);
    destructor_calls = 0;
    keep_alive = 1;
    qrts_bin_release(qrts_magic_binary_as_binary(mb));
    EXPECT_EQ(destructor_calls, 1) << "the destructor kept it";
    keep_alive = 0;
    // The first release used up the only reference, so the count is set back to 1 for the next one
    // to reach zero and run the destructor again.
    mb->refc.store(1);
    qrts_bin_release(qrts_magic_binary_as_binary(mb));
    EXPECT_EQ(destructor_calls, 2);
}

TEST(BinaryDeathTest, HugeSizesAreOutOfMemory)
{
    // The size in the message is exactly 2 to the power 61, the size asked for, with no header
    // added.
    EXPECT_DEATH(qrts_bin_nrml_alloc(Uint(1) << 61), "Cannot allocate 2305843009213693952 bytes of memory \\(of type \"binary\"\\)");
}

TEST(Bits, HeapFactoryConstructors)
{
    alignas(8) Term buffer[20];
    OffHeap oh{};
    QrtsHeapFactory f;
    qrts_factory_static_init(&f, buffer, 20, &oh);
    std::vector<byte> src = pattern(80, 4);
    Term small = qrts_hfact_new_binary_from_data(&f, 0, 10, src.data());
    // 10 bytes take header, size and two data words. 80 bytes are 640 bits, over the heap limit,
    // and take the 8 words of a BinRef and a SubBits, so the buffer fills as 4, 12, 20.
    EXPECT_EQ(f.hp, buffer + 4);
    EXPECT_EQ(bits_of(small), bits_of(src.data(), 0, 80));
    Term large = qrts_hfact_new_binary_from_data(&f, 0, 80, src.data());
    EXPECT_EQ(f.hp, buffer + 12);
    EXPECT_EQ(oh.first, (QrtsOffHeapHeader*)bin_ref_val(sub_bits_val(large)->orig));
    EXPECT_EQ(oh.overhead, 10u);
    EXPECT_EQ(bits_of(large), bits_of(src.data(), 0, 640));
    qrts_hfact_new_binary_from_data(&f, 0, 80, src.data());
    EXPECT_EQ(f.hp, buffer + 20) << "exactly the words left fit";
    // The death test runs in a child process, so this process still has its list to clean up.
    EXPECT_DEATH(qrts_hfact_new_binary_from_data(&f, 0, 1, src.data()), "a fixed heap factory ran out of words");
    qrts_cleanup_offheap(&oh);
}
