// The compressed form: kept only when not larger, read back through the
// prepare and create steps, and refused when its declared size is wrong or
// unreachable (a 4 GiB claim over a few bytes is refused before anything is
// allocated or inflated); the zlib glue's result codes.
#include <gtest/gtest.h>

#include <random>

#include "drux/bits/qrts_bits.h"
#include "drux/dist/qrts_ext_compress.h"
#include "drux/dist/qrts_ext_internal.h"
#include "tests/drux/dist/test_ext_support.h"
#include "tests/support/live_blocks.h"

namespace {

Bytes binary_bytes(Term bin)
{
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(bin, &base, &offset, &bits);
    EXPECT_EQ(offset % 8, 0u);
    return Bytes(base + offset / 8, base + offset / 8 + bits / 8);
}

// Prepares and creates; THE_NON_VALUE when either refuses.
Term read_back(const Bytes& b, std::unique_ptr<DecodeHeap>& heap)
{
    QrtsBinary2TermState st;
    const Sint words = qrts_binary2term_prepare(&st, b.data(), b.size());
    if (words < 0) {
        EXPECT_EQ(st.owned, nullptr);
        return THE_NON_VALUE;
    }
    heap = std::make_unique<DecodeHeap>((Uint)words);
    return qrts_binary2term_create(&st, &heap->factory);
}

Bytes zlib_stream(const Bytes& data, int level = 6)
{
    Bytes out(data.size() + 64);
    Uint len = out.size();
    EXPECT_EQ(qmb_zlib_compress2(out.data(), &len, data.data(), data.size(), level), Z_OK);
    out.resize(len);
    return out;
}

Bytes compressed_form(Uint32 declared, const Bytes& stream)
{
    return cat({Bytes{131, 80}, be32(declared), stream});
}

}  // namespace

TEST(ExtCompress, KeptOnlyWhenNotLarger)
{
    TestProcess tp(1 << 16);
    TestHeap h(32);
    // Short and incompressible terms come out as the plain encoding.
    const Term small = h.tuple({am_ok, make_small(1)});
    EXPECT_EQ(binary_bytes(qrts_term_to_binary(&tp.p, small, 9, QRTS_DFLAGS_TTB)), ttb(small));
    Bytes noise(200);
    std::mt19937 rng(7);
    for (byte& x : noise)
        x = (byte)rng();
    const Term noisy = h.heap_bits(noise.data(), 8 * 60);
    EXPECT_EQ(binary_bytes(qrts_term_to_binary(&tp.p, noisy, 9, QRTS_DFLAGS_TTB)), ttb(noisy));

    // A compressible term: 131, 80, the uncompressed size, the stream.
    Term l = NIL;
    TestHeap big(20000);
    for (int i = 0; i < 5000; i++)
        l = big.cons(am_ok, l);
    const Bytes plain = ttb(l);
    const Bytes packed = binary_bytes(qrts_term_to_binary(&tp.p, l, -1, QRTS_DFLAGS_TTB));
    ASSERT_GT(packed.size(), 6u);
    EXPECT_LT(packed.size(), plain.size() / 10);
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 2), (Bytes{131, 80}));
    EXPECT_EQ(ext_get32(packed.data() + 2), plain.size() - 1);

    std::unique_ptr<DecodeHeap> heap;
    Term back = read_back(packed, heap);
    ASSERT_TRUE(is_value(back));
    EXPECT_TRUE(test_terms_equal(back, l));
    EXPECT_TRUE(test_terms_equal(read_back(plain, heap), l));

    // Level 0 never compresses.
    EXPECT_EQ(binary_bytes(qrts_term_to_binary(&tp.p, l, 0, QRTS_DFLAGS_TTB)), plain);
}

TEST(ExtCompress, DeclaredSizeMustMatch)
{
    // A list of 1000 small integers.
    Bytes body = cat({Bytes{108}, be32(1000)});
    for (int i = 0; i < 1000; i++)
        body = cat({body, Bytes{97, (byte)i}});
    body.push_back(106);
    const Bytes stream = zlib_stream(body);
    std::unique_ptr<DecodeHeap> heap;
    Term t = read_back(compressed_form((Uint32)body.size(), stream), heap);
    ASSERT_TRUE(is_value(t));
    EXPECT_EQ(test_list_to_vector(t).size(), 1000u);

    EXPECT_TRUE(is_non_value(read_back(compressed_form((Uint32)body.size() + 1, stream), heap))) << "larger";
    EXPECT_TRUE(is_non_value(read_back(compressed_form((Uint32)body.size() - 1, stream), heap))) << "smaller";
    EXPECT_TRUE(is_non_value(read_back(compressed_form(0, stream), heap)));
    Bytes corrupt = compressed_form((Uint32)body.size(), stream);
    corrupt[corrupt.size() / 2] ^= 0x55;
    EXPECT_TRUE(is_non_value(read_back(corrupt, heap)));
    Bytes cut = compressed_form((Uint32)body.size(), stream);
    cut.resize(cut.size() - 3);
    EXPECT_TRUE(is_non_value(read_back(cut, heap)));
}

TEST(ExtCompress, HugeClaimsOverFewBytes)
{
    // 4 GiB (minus one byte) claimed over a tiny stream: refused at once, as
    // no stream of that length can inflate that far.
    const Bytes tiny = zlib_stream(Bytes{106});
    std::unique_ptr<DecodeHeap> heap;
    {
        DruxTestLiveBlocks buffers({QRTS_ALC_T_EXTERNAL_TERM_DATA, QRTS_ALC_T_TMP});
        EXPECT_TRUE(is_non_value(read_back(compressed_form(0xFFFFFFFFu, tiny), heap)));
        EXPECT_TRUE(is_non_value(read_back(compressed_form(1u << 31, tiny), heap)));
        EXPECT_EQ(buffers.allocated(), 0) << "no output or inflation buffer";
    }

    // 33 MiB of zeros compress to about 33 KB: a claim above the direct
    // limit that the stream can reach is verified by counting first.
    const Uint n = 33u << 20;
    Bytes zeros(n, 0);
    zeros[0] = 109;  // a binary of n - 5 bytes
    ext_put32(zeros.data() + 1, (Uint32)(n - 5));
    const Bytes stream = zlib_stream(zeros, 9);
    ASSERT_LT(stream.size(), n / QRTS_ZLIB_MAX_RATIO * 2);
    QrtsBinary2TermState st;
    ASSERT_EQ(binary2term_prepare_data(&st, compressed_form((Uint32)n, stream).data(), 6 + stream.size()), 0);
    EXPECT_EQ(st.size, n);
    qrts_binary2term_abort(&st);
    // Claims one byte short of or past the real size are refused by the count.
    Bytes claim = compressed_form((Uint32)(n - 1), stream);
    EXPECT_EQ(binary2term_prepare_data(&st, claim.data(), claim.size()), -1);
    claim = compressed_form((Uint32)(n + 1), stream);
    EXPECT_EQ(binary2term_prepare_data(&st, claim.data(), claim.size()), -1);
}

TEST(ExtCompress, ZlibGlueCodes)
{
    const Bytes data(1000, 'x');
    const Bytes stream = zlib_stream(data);
    Bytes out(1000);
    Uint len = out.size();
    EXPECT_EQ(qmb_zlib_uncompress(out.data(), &len, stream.data(), stream.size()), Z_OK);
    EXPECT_EQ(len, 1000u);
    EXPECT_EQ(out, data);

    // Output room too small: the stream has more.
    len = 999;
    EXPECT_EQ(qmb_zlib_uncompress(out.data(), &len, stream.data(), stream.size()), Z_BUF_ERROR);
    // Input that ends early.
    len = out.size();
    EXPECT_EQ(qmb_zlib_uncompress(out.data(), &len, stream.data(), stream.size() - 5), Z_DATA_ERROR);
    // Not a zlib stream.
    const Bytes junk{1, 2, 3, 4, 5, 6};
    len = out.size();
    EXPECT_EQ(qmb_zlib_uncompress(out.data(), &len, junk.data(), junk.size()), Z_DATA_ERROR);
    // A compressed form that does not fit.
    Bytes small(10);
    len = small.size();
    EXPECT_EQ(qmb_zlib_compress2(small.data(), &len, data.data(), data.size(), 6), Z_BUF_ERROR);
    // Lengths above 32 bits.
    len = Uint(1) << 32;
    EXPECT_EQ(qmb_zlib_uncompress(out.data(), &len, stream.data(), stream.size()), Z_BUF_ERROR);
}
