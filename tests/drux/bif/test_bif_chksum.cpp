// The checksum BIFs: CRC-32 and Adler-32 of random I/O lists (nested lists,
// byte runs, binaries at bit offsets, binary tails, long enough to trap)
// against zlib over their bytes, the combine forms, MD5 in slices against
// one digest, and the bad arguments.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <zlib.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "drux/num/qrts_big_conv.h"
#include "tests/drux/bif/bif_test_support.h"

namespace {

class ChksumBifs : public BifTest {
protected:
    std::mt19937 rng{117};

    // A random I/O list whose bytes are appended to *bytes.
    Term random_iolist(std::string* bytes, int depth)
    {
        const int n = (int)(rng() % 6);
        std::vector<Term> elements;
        for (int i = 0; i < n; i++) {
            switch (rng() % 4) {
            case 0:
            case 1: {
                byte b = (byte)rng();
                bytes->push_back((char)b);
                elements.push_back(make_small(b));
                break;
            }
            case 2: {
                std::string s((size_t)(rng() % (rng() % 8 == 0 ? 3000 : 40)), '\0');
                for (char& c : s)
                    c = (char)rng();
                bytes->append(s);
                Term b = bin(s);
                elements.push_back(rng() % 2 ? b : offset_copy(s));
                break;
            }
            default:
                elements.push_back(depth < 4 ? random_iolist(bytes, depth + 1) : NIL);
            }
        }
        std::string tail_bytes;
        Term tail = NIL;
        if (rng() % 4 == 0) {
            tail_bytes = std::string((size_t)(rng() % 10), 'T');
            tail = bin(tail_bytes);
        }
        for (auto it = elements.rbegin(); it != elements.rend(); ++it)
            tail = CONS(qrts_halloc(p, 2, 0), *it, tail);
        bytes->append(tail_bytes);
        return tail;
    }

    // The bytes as a binary that starts 3 bits into its data.
    Term offset_copy(const std::string& s)
    {
        std::string shifted(s.size() + 1, '\0');
        for (size_t i = 0; i < s.size(); i++) {
            shifted[i] = (char)((byte)shifted[i] | ((byte)s[i] >> 3));
            shifted[i + 1] = (char)((byte)s[i] << 5);
        }
        return qrts_make_sub_bitstring(p, bin(shifted), 3, 8 * s.size());
    }

    Uint value_of(const Outcome& o)
    {
        EXPECT_NE(o.result, THE_NON_VALUE) << failure_text(o);
        Uint v = 0;
        if (o.result != THE_NON_VALUE)
            term_to_Uint(o.result, &v);
        return v;
    }
};

// crc32/1,2 and adler32/1,2 equal zlib's over the bytes, also continued
// from a value and across traps; the combines equal zlib's; md5 equals
// OpenSSL's digest.
TEST_F(ChksumBifs, RandomIolistsAgainstZlib)
{
    int traps = 0;
    for (int round = 0; round < 1000; round++) {
        std::string a, b;
        Term la = random_iolist(&a, 0);
        Term lb = random_iolist(&b, 0);
        const uLong crc_a = crc32(0, (const Bytef*)a.data(), (uInt)a.size());
        const uLong crc_b = crc32(0, (const Bytef*)b.data(), (uInt)b.size());
        const uLong adler_a = adler32(1, (const Bytef*)a.data(), (uInt)a.size());
        const uLong adler_b = adler32(1, (const Bytef*)b.data(), (uInt)b.size());
        ASSERT_EQ(value_of(run(BIF_quimbo_crc32_1, {la})), crc_a) << round;
        // md5 continues every 100 bytes: the rest of nested lists, binaries
        // fed in part and binary tails pass through its traps.
        byte md5_want[16];
        MD5((const byte*)a.data(), a.size(), md5_want);
        Outcome m = run(BIF_quimbo_md5_1, {la});
        traps += m.traps;
        ASSERT_TRUE(qrts_eq(m.result, qrts_new_binary_from_data(p, 16, md5_want))) << round;
        ASSERT_EQ(value_of(run(BIF_quimbo_crc32_2, {make_small((Sint)crc_a), lb})),
                  crc32(crc_a, (const Bytef*)b.data(), (uInt)b.size()));
        ASSERT_EQ(value_of(run(BIF_quimbo_adler32_1, {la})), adler_a) << round;
        ASSERT_EQ(value_of(run(BIF_quimbo_adler32_2, {make_small((Sint)adler_a), lb})),
                  adler32(adler_a, (const Bytef*)b.data(), (uInt)b.size()));
        const Term n = make_small((Sint)b.size());
        ASSERT_EQ(value_of(run(BIF_quimbo_crc32_combine_3, {make_small((Sint)crc_a), make_small((Sint)crc_b), n})),
                  crc32_combine(crc_a, crc_b, (z_off_t)b.size()));
        ASSERT_EQ(
            value_of(run(BIF_quimbo_adler32_combine_3, {make_small((Sint)adler_a), make_small((Sint)adler_b), n})),
            b.empty() ? adler_a : adler32_combine(adler_a, adler_b, (z_off_t)b.size()));
    }
    EXPECT_GT(traps, 1000);

    // A long binary continues through crc32/2 every 40000 bytes.
    std::string big(1000000, 'q');
    Outcome c = run(BIF_quimbo_crc32_1, {bin(big)});
    EXPECT_EQ(c.traps, 24);
    EXPECT_EQ(value_of(c), crc32(0, (const Bytef*)big.data(), (uInt)big.size()));
}

TEST_F(ChksumBifs, Table)
{
    check_cases({
        {BIF_quimbo_crc32_1, {"[]"}, "0"},
        {BIF_quimbo_adler32_1, {"[]"}, "1"},
        {BIF_quimbo_crc32_1, {"<<>>"}, "0"},
        {BIF_quimbo_crc32_1, {"[1, 256]"}, "!badarg"},
        {BIF_quimbo_crc32_1, {"<<1:7>>"}, "!badarg"},
        {BIF_quimbo_crc32_1, {"[1 | 2]"}, "!badarg"},
        {BIF_quimbo_crc32_1, {"foo"}, "!badarg"},
        {BIF_quimbo_crc32_1, {"[<<1>> | <<2>>]"}, "3066839698"},
        {BIF_quimbo_crc32_1, {"[[1], <<2>>]"}, "3066839698"},
        {BIF_quimbo_crc32_2, {"-1", "[]"}, "!badarg"},
        {BIF_quimbo_crc32_2, {"4294967296", "[]"}, "!badarg"},
        {BIF_quimbo_crc32_2, {"4294967295", "[]"}, "4294967295"},
        {BIF_quimbo_adler32_combine_3, {"123", "456", "0"}, "123"},
        {BIF_quimbo_crc32_combine_3, {"1", "2", "4294967296"}, "!badarg"},
        {BIF_quimbo_crc32_combine_3, {"1", "a", "3"}, "!badarg"},
        {BIF_quimbo_md5_1, {"[a]"}, "!badarg"},
        {BIF_quimbo_md5_1, {"<<>>"},
         "<<212, 29, 140, 217, 143, 0, 178, 4, 233, 128, 9, 152, 236, 248, 66, 126>>"},
    });
}

// md5 of 1000 bytes runs in ten portions of 100 and equals the digest of
// md5_update and md5_final, of OpenSSL's one call, and of a context binary
// that starts inside a byte; a context can be updated twice independently.
TEST_F(ChksumBifs, Md5InSlices)
{
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7);
    byte want[16];
    MD5((const byte*)data.data(), data.size(), want);
    Term digest_want = qrts_new_binary_from_data(p, 16, want);

    Outcome whole = run(BIF_quimbo_md5_1, {bin(data)});
    EXPECT_EQ(whole.traps, 9);
    EXPECT_TRUE(qrts_eq(whole.result, digest_want));

    // A context is exactly 92 bytes.
    EXPECT_EQ(failure_text(run(BIF_quimbo_md5_update_2, {bin(std::string(91, '\0')), NIL})), "!badarg");
    EXPECT_EQ(failure_text(run(BIF_quimbo_md5_final_1, {bin(std::string(93, '\0'))})), "!badarg");

    Term ctx = run(BIF_quimbo_md5_init_0, {}).result;
    EXPECT_EQ(qrts_bitstring_size(ctx), 92u * 8);
    Outcome updated = run(BIF_quimbo_md5_update_2, {ctx, offset_copy(data)});
    EXPECT_EQ(updated.traps, 9);
    EXPECT_TRUE(qrts_eq(run(BIF_quimbo_md5_final_1, {updated.result}).result, digest_want));

    // The same context at a bit offset, updated again from the start.
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(ctx, &base, &offset, &bits);
    Term shifted_ctx = offset_copy(std::string((const char*)base + offset / 8, 92));
    Term half1 = run(BIF_quimbo_md5_update_2, {shifted_ctx, bin(data.substr(0, 500))}).result;
    Term half2 = run(BIF_quimbo_md5_update_2, {half1, list_of({bin(data.substr(500, 10)), bin(data.substr(510))})}).result;
    EXPECT_TRUE(qrts_eq(run(BIF_quimbo_md5_final_1, {half2}).result, digest_want));
    // half1 is unchanged: finishing it digests the first half.
    MD5((const byte*)data.data(), 500, want);
    EXPECT_TRUE(qrts_eq(run(BIF_quimbo_md5_final_1, {half1}).result, qrts_new_binary_from_data(p, 16, want)));
}

}  // namespace
