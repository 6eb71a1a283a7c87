// The block hash: values computed independently (tests/drux/data/
// block_hash_lookup2.py), and the resumable forms agreeing with the one-shot
// form over every split of the input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "drux/term/qrts_block_hash.h"

namespace {

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on. As 7 is odd, no value repeats within 256
// bytes, so reading a wrong position changes the input seen by the hash.
std::string ramp(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)((i * 7 + 3) & 0xFF);
    return s;
}

// Bytes with the top bit set: a sign-extending read would turn each into -1 instead of 255 and
// change the hash.
std::string ones(size_t n)
{
    return std::string(n, '\xff');
}

Uint32 hash_of(const std::string& s, Uint32 initval)
{
    return block_hash_bytes((const byte*)s.data(), s.size(), initval);
}

// The resumable hash with the given budget for every call.
Uint32 resumable(const std::string& s, Uint32 initval, Uint budget, int* calls)
{
    BlockHashRun run;
    qrts_block_hash_init(&run, (const byte*)s.data(), s.size(), initval);
    Uint32 hash = 0;
    Uint64 consumed = 0;
    *calls = 0;
    for (;;) {
        // The second argument works both ways: the budget goes in and the number of bytes consumed
        // comes out, so it is loaded afresh for each call.
        Uint b = budget;
        int done = qrts_block_hash(&hash, &b, &run);
        (*calls)++;
        consumed += b;
        // A call may finish the block it is in but goes no further: budget 11 allows 12 bytes,
        // budgets 12 and 13 allow 24.
        EXPECT_LE(b, budget / 12 * 12 + 12);
        if (done)
            break;
        EXPECT_EQ(b % 12, 0u);
        EXPECT_GT(b, budget);  // whole blocks, at least one more than the budget
    }
    EXPECT_EQ(consumed, s.size());
    return hash;
}

}  // namespace

TEST(BlockHash, KnownValues)
{
    // The lengths cover the block edges: nothing, less than a block, exactly 12, 12 + 1, 12 + 11
    // (the longest tail) and 100 = 8 * 12 + 4.
    static const struct {
        std::string bytes;
        Uint32 initval;
        Uint32 hash;
    } cases[] = {
        // Output of tests/drux/term/data/block_hash_lookup2.py.
        {"", 0x00000000u, 0xBD49D10Du},
        {"", 0x12345678u, 0x3DF641A9u},
        {"a", 0x00000000u, 0x29EEC818u},
        {"abc", 0x00000001u, 0x52188305u},
        {"hello world", 0x00000000u, 0x1AA919E6u},
        {"0123456789ab", 0x00000000u, 0x92F31AD0u},
        {"0123456789abc", 0xDEADBEEFu, 0xDF7BFA70u},
        {ramp(100), 0x0000002Au, 0x80EDBD6Fu},
        {ones(23), 0xFFFFFFFFu, 0x1C13025Cu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hash_of(c.bytes, c.initval), c.hash) << c.bytes.size() << " bytes";
        int calls;
        // Budget 0 stops after each block, so the 100 byte case carries its state across nine
        // calls.
        EXPECT_EQ(resumable(c.bytes, c.initval, 0, &calls), c.hash) << c.bytes.size() << " bytes";
    }
}

TEST(BlockHash, EmptyInputIsOneMixOfTheStartState)
{
    // With no bytes and length 0 the tail adds nothing, which leaves one mix of the two constants
    // and the initial value. The macro updates its arguments in place, so c ends up as the hash.
    Uint32 a = BLOCK_HASH_GOLDEN, b = BLOCK_HASH_GOLDEN, c = 77;
    BLOCK_HASH_MIX(a, b, c);
    EXPECT_EQ(hash_of("", 77), c);
}

TEST(BlockHash, LengthEntersOnlyTheTailModulo32Bits)
{
    const byte tail[5] = {1, 2, 3, 4, 5};
    // 2^32 + 5 is 5 modulo 2^32, so both calls must agree; the next line shows that the length
    // does count when its low 32 bits differ.
    EXPECT_EQ(block_hash_tail(tail, 5, 5, 1, 2, 3), block_hash_tail(tail, 5, (1ULL << 32) + 5, 1, 2, 3));
    EXPECT_NE(block_hash_tail(tail, 5, 5, 1, 2, 3), block_hash_tail(tail, 5, 6, 1, 2, 3));
}

TEST(BlockHash, ResumableOverAnyBudget)
{
    std::string data = ramp(300);
    // Each length up to 40, then steps of 7, ending at 299. As 7 and 12 share no factor, the
    // longer inputs also run through every tail length.
    for (size_t len = 0; len <= data.size(); len += (len < 40 ? 1 : 7)) {
        std::string s = data.substr(0, len);
        Uint32 want = hash_of(s, 5);
        for (Uint budget : {0, 1, 11, 12, 13, 24, 100, 299, 300, 1000}) {
            int calls;
            ASSERT_EQ(resumable(s, 5, budget, &calls), want) << len << " bytes, budget " << budget;
            if (budget == 0) {  // one block a call, the last call finishing up to 12 bytes
                // 12 bytes take one call, 13 and 24 take two, 25 take three. Length 0 needs the
                // first branch, because len - 1 would wrap around.
                EXPECT_EQ(calls, len <= 12 ? 1 : (int)((len - 1) / 12) + 1) << len;
            }
        }
    }
}

namespace {

// Hashes the pieces as an I/O vector with a fresh random budget per call.
Uint32 iov_hash(const std::vector<std::string>& pieces, Uint32 initval, std::mt19937& rng, int max_budget)
{
    // The elements point into the strings of pieces, which must stay unchanged during the run.
    // Empty pieces get a null base, so a zero length has to be enough to skip them.
    std::vector<struct iovec> iov;
    for (const std::string& p : pieces)
        iov.push_back({p.empty() ? nullptr : (void*)p.data(), p.size()});
    IovBlockHashRun run;
    qrts_iov_block_hash_init(&run, iov.data(), iov.size(), initval);
    Uint32 hash = 0;
    Uint64 consumed = 0, total = 0;
    for (const std::string& p : pieces)
        total += p.size();
    for (int calls = 0;; calls++) {
        Uint budget = (Uint)(rng() % (unsigned)(max_budget + 1));
        Uint b = budget;
        int done = qrts_iov_block_hash(&hash, &b, &run);
        consumed += b;
        EXPECT_LE(b, budget / 12 * 12 + 12);
        if (done)
            break;
        // An unfinished call consumes exactly this much even when a block is gathered from several
        // elements: budget 5 gives 12 bytes, budget 40 gives 48.
        EXPECT_EQ(b, budget / 12 * 12 + 12);
        EXPECT_LT(calls, 1000);
    }
    EXPECT_EQ(consumed, total);
    return hash;
}

}  // namespace

TEST(BlockHash, IoVectorOverAnySplit)
{
    std::mt19937 rng(1234);
    std::string data = ramp(200) + ones(50);
    for (int round = 0; round < 3000; round++) {
        size_t len = rng() % (data.size() + 1);
        std::string s = data.substr(rng() % (data.size() - len + 1), len);
        // Cut into pieces of 0 to 30 bytes, empty ones included.
        std::vector<std::string> pieces;
        size_t pos = 0;
        // Once the data is used up, the loop still goes on one time in four; n is then cut to 0,
        // which yields empty elements at the end.
        while (pos < len || rng() % 4 == 0) {
            size_t n = rng() % 31;
            if (rng() % 5 == 0)
                n = 0;
            n = std::min(n, len - pos);
            pieces.push_back(s.substr(pos, n));
            pos += n;
            if (pieces.size() > 100)
                break;
        }
        // Reached with data left only when the piece limit ended the loop; the rest becomes one
        // last piece, so the pieces always join up to s.
        if (pos < len)
            pieces.push_back(s.substr(pos));
        Uint32 initval = (Uint32)rng();
        // Every third round has budget 0 throughout, stopping at every block; the others draw 0 to
        // 40 anew for each call.
        ASSERT_EQ(iov_hash(pieces, initval, rng, round % 3 == 0 ? 0 : 40), hash_of(s, initval))
            << "round " << round << ", " << len << " bytes in " << pieces.size() << " pieces";
    }
}

TEST(BlockHash, IoVectorEdgeShapes)
{
    std::mt19937 rng(7);
    std::string s = ramp(40);
    const std::vector<std::vector<std::string>> shapes = {
        {},                                                 // no elements
        {"", "", ""},                                       // only empty ones
        {s.substr(0, 5), s.substr(5, 3), s.substr(8, 4)},   // one block from three elements
        {s.substr(0, 5), s.substr(5, 3), s.substr(8, 2)},   // a tail from three elements
        {s.substr(0, 1), "", s.substr(1, 1), "", s.substr(2, 38)},
        {s.substr(0, 24), "", s.substr(24, 16), ""},
    };
    for (const auto& pieces : shapes) {
        std::string joined;
        for (const std::string& p : pieces)
            joined += p;
        for (int max_budget : {0, 5, 1000})
            EXPECT_EQ(iov_hash(pieces, 9, rng, max_budget), hash_of(joined, 9)) << pieces.size() << " pieces";
    }
}
