// Bit syntax: construction and matching as inverses over random segment
// lists, the layouts of single segments, appending in place and by copy,
// refused sizes, and the half-precision conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "drux/bits/qrts_bits.h"
#include "drux/bits/qrts_bs_construct.h"
#include "drux/bits/qrts_bs_match.h"
#include "drux/bits/qrts_float16.h"
#include "drux/num/qrts_big.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/support/term_support.h"

namespace {

// Drives the bit syntax functions from both sides. Put functions write segments into a bitstring
// through a state of data pointer and bit offset, and get functions read them back through a match
// context whose start moves towards its end. Random round trips check that the two sides agree,
// while fixed byte layouts and small models in plain bit arithmetic check that they agree on the
// right bits. The append tests follow a writable Binary through growth in place, copying and
// pinning, and they need the state to sit directly before the registers they pass.
typedef unsigned __int128 U128;

// A test process that also releases the Binaries on its writable list.
struct BsProcess : TestProcess {
    explicit BsProcess(Uint heap_size) : TestProcess(heap_size) {}
    // Runs before the TestProcess part is destroyed, while p is still there to read. Writable
    // Binaries are not on the ordinary off-heap list, so they need this release of their own.
    ~BsProcess() { qrts_cleanup_offheap_list(p.writable_bins); }
};

// The construction state right before the X registers, as the scheduler's
// register block holds them.
struct Regs {
    qmb_bits_state st;
    Term x[8];
};
// The append functions receive the address of x alone and leave the construction state in st, so
// padding or a new field between the two would make the tests read the wrong place.
static_assert(offsetof(Regs, x) == sizeof(qmb_bits_state));

// An integer term of the sign and magnitude in canonical form, its bignum
// (if any) at *hpp.
Term make_int(Term** hpp, bool negative, U128 mag)
{
    if (mag == 0)
        return make_small(0);
    // The small range is lopsided, from -2^59 to 2^59 - 1. A magnitude of exactly 2^59 is
    // therefore a small when negative and a one-digit bignum when positive.
    if (negative ? mag <= (U128(1) << 59) : mag < (U128(1) << 59))
        return make_small(negative ? -(Sint)(Uint64)mag : (Sint)(Uint64)mag);
    Term* hp = *hpp;
    Uint n = (mag >> 64) ? 2 : 1;
    // The sign lives in the header and the digits hold the plain magnitude, least significant
    // first. The pointer is moved past the words used, so a further integer could follow in the
    // same buffer.
    hp[0] = make_big_header(n, negative);
    hp[1] = (Uint64)mag;
    if (n == 2)
        hp[2] = (Uint64)(mag >> 64);
    *hpp = hp + 1 + n;
    return make_boxed(hp);
}

// Whether two integer terms have the same value (both canonical).
bool int_equal(Term a, Term b)
{
    // In canonical form a value has one representation, so a small can equal nothing but the
    // identical word.
    if (is_small(a) || is_small(b))
        return a == b;
    // Equal headers mean equal sign and equal digit count, which makes it correct for the memcmp
    // below to take its length from a alone.
    if (!is_big(a) || !is_big(b) || boxed_header(a) != boxed_header(b))
        return false;
    return memcmp(big_digits(a), big_digits(b), 8 * big_arity(a)) == 0;
}

std::vector<byte> bits_of(Term bs)
{
    byte* base;
    Uint offset, size;
    qrts_get_bitstring(bs, &base, &offset, &size);
    std::vector<byte> v(size);
    // One entry per bit, the highest bit of a byte first, at whatever offset the bitstring starts:
    // with offset 3, entry 0 is bit 4 of the first byte, counted from the low end.
    for (Uint i = 0; i < size; i++)
        v[i] = (base[(offset + i) / 8] >> (7 - (offset + i) % 8)) & 1;
    return v;
}

std::vector<byte> bytes_of(Term bs)
{
    byte* base;
    Uint offset, size;
    qrts_get_bitstring(bs, &base, &offset, &size);
    // An EXPECT, because the ASSERT macros need a function that returns void. The size is rounded
    // up, so a last partial byte is returned with its unused low bits as they are in memory;
    // callers must mask those or know their content.
    EXPECT_EQ(offset % 8, 0u);
    return std::vector<byte>(base + offset / 8, base + offset / 8 + (size + 7) / 8);
}

// A construction buffer of n bits; its bytes are poisoned so that a writer
// that relies on zeroed memory shows.
struct Built {
    Term term;
    qmb_bits_state st;
};
Built new_construction(process* p, Uint bits, byte poison = 0xA5)
{
    byte* data;
    Built b;
    b.term = qrts_new_bitstring(p, bits, &data);
    // The poison covers the last partial byte too. Tests that compare whole bytes after writing
    // less than the full size pass their own fill value, so that the untouched bits are known.
    memset(data, poison, (bits + 7) / 8);
    b.st = {data, 0};
    return b;
}

// ---------------------------------------------------------------------------
// Random segments

enum SegKind { SEG_INT, SEG_FLOAT, SEG_BINARY, SEG_UTF8, SEG_UTF16, SEG_UTF32 };

// Just the fields of its kind carry meaning; the makers start from Segment s{}, so the others are
// zero. For an integer, negative and mag together are the value, not the raw field.
struct Segment {
    SegKind kind;
    Uint size;  // bits (for UTF segments: filled in when built)
    Uint flags;
    bool negative;
    U128 mag;            // integers and code points
    double d;            // floats
    std::vector<byte> bits;  // binaries, one bit per entry
};

class SegmentMaker {
public:
    explicit SegmentMaker(Uint64 seed) : rng_(seed) {}

    Uint below(Uint n) { return (Uint)(rng_() % n); }

    Segment make()
    {
        Segment s{};
        // Of six equal chances, two go to integers of 0 to 128 bits, one to floats, one to
        // binaries and two to the three UTF kinds.
        switch (below(6)) {
        case 0:
        case 1:
            return integer(below(129));
        case 2: {
            s.kind = SEG_FLOAT;
            // Shifting by 0, 1 or 2 gives 16, 32 or 64, the float sizes that can be built.
            s.size = 16 << below(3);
            s.flags = below(2) ? QRTS_BSF_LITTLE : 0;
            s.d = random_float(s.size);
            return s;
        }
        case 3: {
            // Mostly short; now and then around the heap-bits limit.
            static const Uint sizes[] = {0, 1, 7, 8, 9, 63, 64, 65, 511, 512, 513, 700};
            // Two times in three the size is 0 to 79 bits. Otherwise it comes from the table,
            // which has both sides of 512 bits, where a new bitstring stops being stored on the
            // heap itself.
            return binary(below(3) ? below(80) : sizes[below(12)]);
        }
        default:
            s.kind = (SegKind)(SEG_UTF8 + below(3));
            s.flags = below(2) ? QRTS_BSF_LITTLE : 0;
            s.mag = code_point();
            // UTF-8 and UTF-16 sizes depend on the code point and stay 0 until seg_bits fills them
            // in.
            s.size = s.kind == SEG_UTF32 ? 32 : 0;
            return s;
        }
    }

    // Random flags unless given.
    Segment integer(Uint n, int flags = -1)
    {
        Segment s{};
        s.kind = SEG_INT;
        s.size = n;
        s.flags = flags >= 0 ? (Uint)flags : (below(2) ? QRTS_BSF_LITTLE : 0) | (below(2) ? QRTS_BSF_SIGNED : 0);
        // A field of no bits can give back nothing but 0, so the value must stay 0 for the round
        // trip to hold.
        if (n == 0)
            return s;
        U128 r = (U128)rng_() << 64 | rng_();
        // Half the values are short, to reach the small/bignum seams.
        unsigned width = below(2) ? (unsigned)n : (unsigned)(1 + below(n));
        // Shifting a 128-bit value by 128 is undefined in C++, so the full mask is written out
        // instead of computed.
        U128 mask = width == 128 ? ~U128(0) : (U128(1) << width) - 1;
        U128 field = r & mask;
        // The value has to be what a signed match will return, so a field with its top bit set is
        // turned into sign and magnitude. With n = 4 and the field 1101, the inverse is 0010, plus
        // one is 3, and the segment holds -3. A width shorter than n leaves the top bit clear and
        // the value non-negative.
        if (s.flags & QRTS_BSF_SIGNED && (field >> (n - 1)) & 1 && width == n) {
            // Negative: the field is the two's complement of the magnitude.
            s.negative = true;
            U128 full = n == 128 ? ~U128(0) : (U128(1) << n) - 1;
            s.mag = ((~field) & full) + 1;
        } else {
            s.mag = field;
        }
        return s;
    }

    Segment binary(Uint n)
    {
        Segment s{};
        s.kind = SEG_BINARY;
        s.size = n;
        s.bits.resize(n);
        for (Uint i = 0; i < n; i++)
            s.bits[i] = (byte)below(2);
        return s;
    }

private:
    double random_float(Uint size)
    {
        // Draws a bit pattern of the wanted size and widens it, so the double is exactly
        // representable in that size and must return unchanged, zeros of both signs and subnormals
        // included. Infinities and NaNs are drawn again because a match refuses them.
        for (;;) {
            Uint64 r = rng_();
            double d;
            if (size == 16) {
                d = qrts_half_to_double((Uint16)r);
            } else if (size == 32) {
                float f;
                Uint32 w = (Uint32)r;
                memcpy(&f, &w, 4);
                d = f;
            } else {
                memcpy(&d, &r, 8);
            }
            if (std::isfinite(d))
                return d;
        }
    }
    U128 code_point()
    {
        // A third of the code points come from the seams: the ends of the one-, two- and
        // three-byte UTF-8 ranges, both sides of the surrogates, and the largest code point.
        static const Uint32 seams[] = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
        if (below(3) == 0)
            return seams[below(10)];
        // Surrogates are no code points of their own and cannot be encoded, so they are drawn
        // again.
        for (;;) {
            Uint32 cp = (Uint32)below(0x110000);
            if (cp < 0xD800 || cp > 0xDFFF)
                return cp;
        }
    }

    std::mt19937_64 rng_;
};

// A separate encoder, so that the UTF-8 matcher is checked against something other than the code
// under test. It expects a valid code point. 0x20AC takes the three-byte form: 0xE0 | 2, 0x80 | 2
// and 0x80 | 0x2C give E2 82 AC.
std::vector<byte> utf8_encode(Uint32 cp)
{
    if (cp < 0x80)
        return {(byte)cp};
    if (cp < 0x800)
        return {(byte)(0xC0 | cp >> 6), (byte)(0x80 | (cp & 0x3F))};
    if (cp < 0x10000)
        return {(byte)(0xE0 | cp >> 12), (byte)(0x80 | ((cp >> 6) & 0x3F)), (byte)(0x80 | (cp & 0x3F))};
    return {(byte)(0xF0 | cp >> 18), (byte)(0x80 | ((cp >> 12) & 0x3F)), (byte)(0x80 | ((cp >> 6) & 0x3F)),
            (byte)(0x80 | (cp & 0x3F))};
}

// Stores the size in the segment as well as returning it. It has to run before s.size is relied
// on; until then UTF-8 and UTF-16 segments say 0, which is also what a trace made beforehand shows
// for them.
Uint seg_bits(Segment& s)
{
    if (s.kind == SEG_UTF8)
        s.size = 8 * utf8_encode((Uint32)s.mag).size();
    else if (s.kind == SEG_UTF16)
        s.size = s.mag >= 0x10000 ? 32 : 16;
    return s.size;
}

// Builds the segments with the put functions and matches them back with the
// get functions, expecting the same values.
void round_trip(std::vector<Segment>& segs, std::string* trace)
{
    // The total must be known first, because the bitstring is created at its full size and the put
    // functions merely fill it.
    Uint total = 0;
    for (Segment& s : segs)
        total += seg_bits(s);

    BsProcess tp(8192);
    process* p = &tp.p;
    Term scratch[8];
    Built b = new_construction(p, total);
    for (size_t i = 0; i < segs.size(); i++) {
        Segment& s = segs[i];
        Term* hp = scratch;
        Uint before = b.st.offset;
        switch (s.kind) {
        case SEG_INT: {
            Term v = make_int(&hp, s.negative, s.mag);
            int ok = s.flags & QRTS_BSF_LITTLE ? qrts_bs_put_integer_le(&b.st, v, s.size)
                                               : qrts_bs_put_integer_be(&b.st, v, s.size);
            ASSERT_EQ(ok, 1) << *trace;
            break;
        }
        case SEG_FLOAT:
            // The float writer reports success with THE_NON_VALUE; any other result is the term it
            // refused.
            ASSERT_EQ(qrts_bs_put_float(&b.st, p, make_float(hp, s.d), s.size, s.flags), THE_NON_VALUE) << *trace;
            break;
        case SEG_BINARY: {
            // The extra byte gives a segment of 0 bits a real buffer to point to.
            std::vector<byte> bytes((s.size + 7) / 8 + 1);
            for (Uint k = 0; k < s.size; k++)
                bytes[k / 8] |= (byte)(s.bits[k] << (7 - k % 8));
            Term src = qrts_new_bitstring_from_data(p, s.size, bytes.data());
            ASSERT_EQ(qrts_bs_put_binary(&b.st, p, src, s.size), 1) << *trace;
            break;
        }
        case SEG_UTF8: {
            std::vector<byte> enc = utf8_encode((Uint32)s.mag);
            // UTF-8 is written as ready-made bytes, whereas UTF-16 and UTF-32 go through writers
            // that take the code point.
            qrts_bs_put_string(&b.st, enc.data(), enc.size());
            break;
        }
        case SEG_UTF16:
            ASSERT_EQ(qrts_bs_put_utf16(&b.st, make_small((Sint)s.mag), s.flags), 1) << *trace;
            break;
        case SEG_UTF32:
            ASSERT_EQ(s.flags & QRTS_BSF_LITTLE ? qrts_bs_put_integer_le(&b.st, make_small((Sint)s.mag), 32)
                                                : qrts_bs_put_integer_be(&b.st, make_small((Sint)s.mag), 32),
                      1);
            break;
        }
        // Checks the offset after each segment, so a writer that moves too far is caught where it
        // happens and not at the next mismatch.
        ASSERT_EQ(b.st.offset, before + s.size) << "segment " << i << *trace;
    }
    ASSERT_EQ(b.st.offset, total);
    EXPECT_EQ(is_heap_bits(b.term), total <= 512) << "the size rule of new bitstrings";

    SubBits* ctx = qrts_bs_start_match_3(p, b.term);
    for (size_t i = 0; i < segs.size(); i++) {
        Segment& s = segs[i];
        Uint before = ctx->start;
        std::string where = " segment " + std::to_string(i) + *trace;
        switch (s.kind) {
        case SEG_INT: {
            Term got = qrts_bs_get_integer_2(p, s.size, s.flags, ctx);
            Term* hp = scratch;
            // The scratch words can be used again: what was put has been copied into the bitstring
            // as bits.
            Term want = make_int(&hp, s.negative, s.mag);
            ASSERT_TRUE(int_equal(got, want)) << where;
            break;
        }
        case SEG_FLOAT: {
            Term got = qrts_bs_get_float_2(p, s.size, s.flags, ctx);
            ASSERT_TRUE(is_float(got)) << where;
            double d = float_val(got);
            // Compares the bytes, since == would accept -0.0 for 0.0.
            ASSERT_EQ(memcmp(&d, &s.d, 8), 0) << d << " vs " << s.d << where;
            break;
        }
        case SEG_BINARY: {
            Term got = qrts_bs_get_binary_2(p, s.size, ctx);
            ASSERT_TRUE(is_bitstring(got)) << where;
            ASSERT_EQ(is_heap_bits(got), s.size <= 512) << where;
            ASSERT_EQ(bits_of(got), s.bits) << where;
            break;
        }
        case SEG_UTF8:
            ASSERT_EQ(qrts_bs_get_utf8(ctx), make_small((Sint)s.mag)) << where;
            break;
        case SEG_UTF16:
            ASSERT_EQ(qrts_bs_get_utf16(ctx, s.flags), make_small((Sint)s.mag)) << where;
            break;
        case SEG_UTF32:
            ASSERT_EQ(qrts_bs_get_integer_2(p, 32, s.flags, ctx), make_small((Sint)s.mag)) << where;
            break;
        }
        ASSERT_EQ(ctx->start, before + s.size) << where;
    }
    EXPECT_EQ(ctx->start, ctx->end);
}

std::string describe(const std::vector<Segment>& segs)
{
    static const char* names[] = {"int", "float", "binary", "utf8", "utf16", "utf32"};
    std::string out = " [";
    for (const Segment& s : segs)
        out += std::string(names[s.kind]) + ":" + std::to_string(s.size) + "/" + std::to_string(s.flags) + " ";
    return out + "]";
}

}  // namespace

// ---------------------------------------------------------------------------
// Round trips

TEST(BitSyntax, RandomSegmentsRoundTrip)
{
    SegmentMaker maker(20240611);
    for (int iter = 0; iter < 4000; iter++) {
        std::vector<Segment> segs;
        Uint count = 1 + maker.below(8);
        for (Uint i = 0; i < count; i++)
            segs.push_back(maker.make());
        std::string trace = describe(segs);
        round_trip(segs, &trace);
        // A failed ASSERT leaves round_trip but not this loop; the check stops here instead of
        // reporting the remaining iterations as well.
        if (HasFatalFailure())
            return;
    }
}

TEST(BitSyntax, EveryIntegerSizeInBothOrdersAndSignedness)
{
    // Each size from 0 to 128 bits, at every bit offset 0..7, in all four
    // flag combinations, with extreme and random values.
    SegmentMaker maker(77);
    for (Uint n = 0; n <= 128; n++) {
        for (Uint lead = 0; lead < 8; lead++) {
            // Steps of 2 visit the four combinations and nothing else as long as the two flags are
            // the bits 2 and 4; changing those values means changing this loop.
            for (Uint flags = 0; flags <= (QRTS_BSF_LITTLE | QRTS_BSF_SIGNED); flags += 2) {
                std::vector<Segment> segs;
                // The leading bits push the integers off the byte boundary, and the 0 to 8 bits at
                // the end check that the writer and the reader stop where the field stops.
                segs.push_back(maker.binary(lead));
                Segment s = maker.integer(n, (int)flags);
                segs.push_back(s);
                // The largest magnitudes of the field.
                Segment top = s;
                top.negative = flags & QRTS_BSF_SIGNED && n > 0;
                // For n = 8 this is 255 unsigned and -128 signed. The 128-bit case is written as
                // ~0 because a shift by 128 is undefined.
                top.mag = n == 0 ? 0 : top.negative ? U128(1) << (n - 1)
                                  : flags & QRTS_BSF_SIGNED ? (U128(1) << (n - 1)) - 1
                                  : n == 128 ? ~U128(0) : (U128(1) << n) - 1;
                segs.push_back(top);
                segs.push_back(maker.binary(maker.below(9)));
                std::string trace = " n=" + std::to_string(n) + " lead=" + std::to_string(lead) +
                                    " flags=" + std::to_string(flags);
                round_trip(segs, &trace);
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

TEST(BitSyntax, HeapBitsAndOffHeapBoundaries)
{
    BsProcess tp(4096);
    process* p = &tp.p;
    for (Uint total : {0u, 8u, 64u, 512u, 513u, 4096u}) {
        Built b = new_construction(p, total);
        EXPECT_EQ(is_heap_bits(b.term), total <= 512) << total;
    }
    // Sub-bitstrings of a large Binary: up to 64 bytes copied, beyond shared.
    std::vector<byte> data(200);
    // Multiples of 7 modulo 256 repeat after 256 steps at the earliest, so the 200 bytes are all
    // different and a part taken from the wrong place shows.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (byte)(i * 7);
    Term big = qrts_new_binary_from_data(p, data.size(), data.data());
    Term owner = sub_bits_val(big)->orig;
    SubBits* ctx = qrts_bs_start_match_3(p, big);
    Term b64 = qrts_bs_get_binary_2(p, 512, ctx);
    Term b65 = qrts_bs_get_binary_2(p, 520, ctx);
    EXPECT_TRUE(is_heap_bits(b64));
    ASSERT_TRUE(is_sub_bits(b65));
    EXPECT_EQ(sub_bits_val(b65)->orig, owner) << "shares the Binary";
    // The first match took bytes 0 to 63, so this one of 65 bytes is 64 to 128, and the rest below
    // is the 71 bytes from 129 on.
    EXPECT_EQ(bytes_of(b65), std::vector<byte>(data.begin() + 64, data.begin() + 129));
    Term rest = qrts_bs_get_binary_all_2(p, ctx);
    EXPECT_EQ(bytes_of(rest), std::vector<byte>(data.begin() + 129, data.end()));
    EXPECT_EQ(ctx->start, ctx->end);
    EXPECT_EQ(qrts_bs_get_binary_2(p, 1, ctx), THE_NON_VALUE);
}

// ---------------------------------------------------------------------------
// Matching single segments

namespace {

struct Matcher {
    // Owns the heap that ctx and the matched terms live in, so neither may be used after the
    // Matcher is gone. It must stay declared before ctx, which is set up from it.
    BsProcess tp{1024};
    SubBits* ctx;
    Matcher(std::vector<byte> bytes, Uint bits = ~Uint(0), Uint skip = 0)
    {
        // The largest Uint stands for "the whole buffer". It has to be resolved before the padding
        // byte is added, or that byte would count as data.
        if (bits == ~Uint(0))
            bits = 8 * bytes.size();
        bytes.push_back(0);  // never an empty buffer
        Term t = qrts_new_bitstring_from_data(&tp.p, bits, bytes.data());
        ctx = qrts_bs_start_match_3(&tp.p, t);
        // Moves the match position directly, so that a field can begin in the middle of a byte.
        ctx->start += skip;
    }
    process* p() { return &tp.p; }
};

Term get_int(std::vector<byte> bytes, Uint n, Uint flags, Uint skip = 0)
{
    // Static, because the returned bignum must survive this call. The results of all calls share
    // its 1024 words and are not given back, so a test with many or very wide integers needs a
    // larger heap here.
    static BsProcess keep(1024);
    Matcher m(bytes, ~Uint(0), skip);
    Term t = qrts_bs_get_integer_2(m.p(), n, flags, m.ctx);
    if (is_big(t)) {
        // Move it somewhere that outlives the matcher.
        Term* hp = keep.p.htop;
        // A bignum is position independent, a header followed by its digits, so copying its words
        // moves it. A small is the value itself and needs no move.
        memcpy(hp, boxed_val(t), 8 * big_size(t));
        keep.p.htop += big_size(t);
        t = make_boxed(hp);
    }
    return t;
}

}  // namespace

TEST(BitSyntax, MatchIntegers)
{
    const Uint S = QRTS_BSF_SIGNED, L = QRTS_BSF_LITTLE;
    EXPECT_EQ(get_int({0xFF}, 8, S), make_small(-1));
    EXPECT_EQ(get_int({0xFF}, 8, 0), make_small(255));
    EXPECT_EQ(get_int({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, 60, S), make_small(-1));
    // In a little-endian field the first byte is the lowest: 0x34 gives bits 0 to 7, and the
    // remaining four bits, taken from the top of 0x10, are bits 8 to 11, hence 0x134. Big-endian
    // below simply reads the twelve bits in order.
    EXPECT_EQ(get_int({0x34, 0x10}, 12, L), make_small(0x134));
    EXPECT_EQ(get_int({0x12, 0x34}, 12, 0), make_small(0x123));
    EXPECT_EQ(get_int({0x0F, 0xF0}, 8, 0, 4), make_small(0xFF)) << "across a byte boundary";

    Term all_ones = get_int(std::vector<byte>(8, 0xFF), 64, 0);
    ASSERT_TRUE(is_big(all_ones));
    EXPECT_EQ(boxed_header(all_ones), make_pos_bignum_header(1));
    EXPECT_EQ(big_digits(all_ones)[0], ~Uint64(0));
    // The smallest signed 64-bit value, whose magnitude 2^63 still fits in one digit because the
    // sign is kept in the header.
    Term min64 = get_int({0x80, 0, 0, 0, 0, 0, 0, 0}, 64, S);
    ASSERT_TRUE(is_big(min64));
    EXPECT_EQ(boxed_header(min64), make_neg_bignum_header(1));
    EXPECT_EQ(big_digits(min64)[0], Uint64(1) << 63);
    // The seams of the small range: 2^59 - 1 and -2^59 are smalls, 2^59 is not.
    EXPECT_EQ(get_int({0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 64, S), make_small(MAX_SMALL));
    EXPECT_EQ(get_int({0xF8, 0, 0, 0, 0, 0, 0, 0}, 64, S), make_small(MIN_SMALL));
    EXPECT_TRUE(is_big(get_int({0x08, 0, 0, 0, 0, 0, 0, 0}, 64, S)));
    // One below the smallest small, -2^59 - 1, so it must become a bignum.
    EXPECT_TRUE(is_big(get_int({0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 64, S)));

    // Larger than 64 bits: bignums, or smalls when the value is small.
    std::vector<byte> ones(17, 0xFF);
    EXPECT_EQ(get_int(ones, 130, S), make_small(-1));
    // 130 one-bits fill two digits and leave two bits for the third, whose value is 3. Read as
    // signed above, the same bits are -1 and shrink to a small.
    Term big130 = get_int(ones, 130, 0);
    ASSERT_TRUE(is_big(big130));
    EXPECT_EQ(big_arity(big130), 3u);
    EXPECT_EQ(big_digits(big130)[2], 3u);
    std::vector<byte> small_le(20, 0);
    small_le[0] = 42;
    EXPECT_EQ(get_int(small_le, 160, L | S), make_small(42));

    // Zero bits: 0 without moving; too few bits: no match, no move.
    Matcher m({0xAB});
    EXPECT_EQ(qrts_bs_get_integer_2(m.p(), 0, 0, m.ctx), make_small(0));
    EXPECT_EQ(m.ctx->start, 0u);
    EXPECT_EQ(qrts_bs_get_integer_2(m.p(), 9, 0, m.ctx), THE_NON_VALUE);
    EXPECT_EQ(m.ctx->start, 0u);

    // An integer of more than 512 bits goes through temporary memory.
    std::vector<byte> wide(100, 0);
    wide[0] = 0x80;
    Term w = get_int(wide, 800, 0);
    ASSERT_TRUE(is_big(w));
    EXPECT_EQ(big_arity(w), 13u);
    // The top bit of 800 is bit 799, which is bit 799 - 12 * 64 = 31 of the thirteenth digit.
    EXPECT_EQ(big_digits(w)[12], Uint64(1) << 31);
}

TEST(BitSyntax, MatchIntegerBeyondTheBignumLimitFails)
{
    // 65536 digits of 64 bits is one digit too many.
    Uint n = 64 * (BIG_MAX_DIGITS + 1);
    std::vector<byte> data(n / 8, 0);
    // Sets a bit in the first digit of the big-endian field, so the value really needs one digit
    // more than is allowed.
    data[0] = 1;
    BsProcess tp(BIG_MAX_DIGITS + 64);
    Term t = qrts_new_bitstring_from_data(&tp.p, n, data.data());
    SubBits* ctx = qrts_bs_start_match_3(&tp.p, t);
    // Kept to show that the refused match leaves no words behind on the heap and the context where
    // it was.
    Term* htop = tp.p.htop;
    EXPECT_EQ(qrts_bs_get_integer_2(&tp.p, n, 0, ctx), THE_NON_VALUE);
    EXPECT_EQ(ctx->start, 0u);
    EXPECT_EQ(tp.p.htop, htop);
    // The largest value of BIG_MAX_DIGITS digits fits.
    data[0] = 0;
    // The field is as wide as before, but its first eight bytes are now zero and the next digit
    // has its top bit set. The limit thus applies to the digits of the value, not to the width of
    // the field.
    data[8] = 0x80;
    t = qrts_new_bitstring_from_data(&tp.p, n, data.data());
    ctx = qrts_bs_start_match_3(&tp.p, t);
    htop = tp.p.htop;
    Term r = qrts_bs_get_integer_2(&tp.p, n, 0, ctx);
    ASSERT_TRUE(is_big(r));
    EXPECT_EQ(big_arity(r), BIG_MAX_DIGITS);
    // Header plus used digits: the zero digit at the top does not stay on the heap. htop is read
    // after the context is made, so that just the integer is counted.
    EXPECT_EQ(tp.p.htop, htop + 1 + BIG_MAX_DIGITS);
}

TEST(BitSyntax, MatchFloats)
{
    Matcher inf32({0x7F, 0x80, 0x00, 0x00});
    EXPECT_EQ(qrts_bs_get_float_2(inf32.p(), 32, 0, inf32.ctx), THE_NON_VALUE);
    EXPECT_EQ(inf32.ctx->start, 0u);
    Matcher nan16({0x7E, 0x00});
    EXPECT_EQ(qrts_bs_get_float_2(nan16.p(), 16, 0, nan16.ctx), THE_NON_VALUE);
    // 1.0 as a half is 0x3C00, stored here once in each byte order.
    Matcher one16({0x3C, 0x00, 0x00, 0x3C});
    Term f = qrts_bs_get_float_2(one16.p(), 16, 0, one16.ctx);
    ASSERT_TRUE(is_float(f));
    EXPECT_EQ(float_val(f), 1.0);
    f = qrts_bs_get_float_2(one16.p(), 16, QRTS_BSF_LITTLE, one16.ctx);
    ASSERT_TRUE(is_float(f));
    EXPECT_EQ(float_val(f), 1.0);
    EXPECT_EQ(one16.ctx->start, 32u);
    // Zero bits: 0.0 even with nothing left; other sizes fail.
    f = qrts_bs_get_float_2(one16.p(), 0, 0, one16.ctx);
    ASSERT_TRUE(is_float(f));
    EXPECT_EQ(float_val(f), 0.0);
    // Nine bytes, so 72 bits are available and the refusal below is about the size, not about
    // missing data. The 64-bit match that follows finds 1.0 at the start, which shows that the
    // refused sizes did not move the context.
    Matcher m({0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(qrts_bs_get_float_2(m.p(), 24, 0, m.ctx), THE_NON_VALUE);
    EXPECT_EQ(qrts_bs_get_float_2(m.p(), 72, 0, m.ctx), THE_NON_VALUE);
    f = qrts_bs_get_float_2(m.p(), 64, 0, m.ctx);
    ASSERT_TRUE(is_float(f));
    EXPECT_EQ(float_val(f), 1.0);
    EXPECT_EQ(qrts_bs_get_float_2(m.p(), 16, 0, m.ctx), THE_NON_VALUE) << "only 8 bits left";
}

TEST(BitSyntax, MatchUtf8AndUtf16)
{
    struct Utf8Case {
        std::vector<byte> bytes;
        Term want;
        Uint bits;
    };
    // Refused, in order: overlong forms of two and three bytes, a surrogate, an overlong form of
    // four bytes, a value above 0x10FFFF, a start byte that UTF-8 does not have, a lone
    // continuation, a wrong continuation and a sequence cut short. A refused match must leave the
    // context in place, hence 0 bits.
    const Utf8Case utf8[] = {
        {{0x41}, make_small(0x41), 8},
        {{0xC3, 0xA9}, make_small(0xE9), 16},
        {{0xE2, 0x82, 0xAC}, make_small(0x20AC), 24},
        {{0xF0, 0x9F, 0x98, 0x80}, make_small(0x1F600), 32},
        {{0xF4, 0x8F, 0xBF, 0xBF}, make_small(0x10FFFF), 32},
        {{0xC0, 0x80}, THE_NON_VALUE, 0},
        {{0xC1, 0xBF}, THE_NON_VALUE, 0},
        {{0xE0, 0x9F, 0xBF}, THE_NON_VALUE, 0},
        {{0xED, 0xA0, 0x80}, THE_NON_VALUE, 0},
        {{0xF0, 0x8F, 0xBF, 0xBF}, THE_NON_VALUE, 0},
        {{0xF4, 0x90, 0x80, 0x80}, THE_NON_VALUE, 0},
        {{0xF8, 0x80, 0x80, 0x80}, THE_NON_VALUE, 0},
        {{0x80}, THE_NON_VALUE, 0},
        {{0xC3, 0x41}, THE_NON_VALUE, 0},
        {{0xE2, 0x82}, THE_NON_VALUE, 0},
    };
    for (const Utf8Case& c : utf8) {
        // At a byte boundary and three bits in.
        for (Uint skip : {0u, 3u}) {
            std::vector<byte> data(c.bytes.size() + 1, 0);
            for (size_t i = 0; i < c.bytes.size(); i++) {
                data[i] |= (byte)(c.bytes[i] >> skip);
                // Spreads a byte over two when it is shifted: 0xC3 at skip 3 becomes 0x18 and
                // 0x60. With skip 0 the shift by 8 leaves nothing after the cast, so the extra
                // byte stays zero.
                data[i + 1] |= (byte)(c.bytes[i] << (8 - skip));
            }
            // The bit count leaves out the padding behind the last byte, so a cut-off sequence
            // really ends with the data.
            Matcher m(data, skip + 8 * c.bytes.size(), skip);
            EXPECT_EQ(qrts_bs_get_utf8(m.ctx), c.want) << std::hex << (int)c.bytes[0] << " skip " << skip;
            EXPECT_EQ(m.ctx->start, skip + c.bits);
        }
    }
    Matcher empty({});
    EXPECT_EQ(qrts_bs_get_utf8(empty.ctx), THE_NON_VALUE);

    const Uint L = QRTS_BSF_LITTLE;
    struct Utf16Case {
        std::vector<byte> bytes;
        Uint flags;
        Term want;
        Uint bits;
    };
    // 0xD83D 0xDE00 is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A low surrogate alone, a high one
    // at the end and a high one before an ordinary unit are refused. In the last case 0xFFFF
    // stands alone, so the match takes 16 bits and does not look at the surrogate after it.
    const Utf16Case utf16[] = {
        {{0x00, 0x41}, 0, make_small(0x41), 16},
        {{0x41, 0x00}, L, make_small(0x41), 16},
        {{0xD8, 0x3D, 0xDE, 0x00}, 0, make_small(0x1F600), 32},
        {{0x3D, 0xD8, 0x00, 0xDE}, L, make_small(0x1F600), 32},
        {{0xDE, 0x00}, 0, THE_NON_VALUE, 0},
        {{0xD8, 0x3D}, 0, THE_NON_VALUE, 0},
        {{0xD8, 0x3D, 0x00, 0x41}, 0, THE_NON_VALUE, 0},
        {{0xFF, 0xFF, 0xD8, 0x00}, 0, make_small(0xFFFF), 16},
    };
    for (const Utf16Case& c : utf16) {
        for (Uint skip : {0u, 5u}) {
            std::vector<byte> data(c.bytes.size() + 1, 0);
            for (size_t i = 0; i < c.bytes.size(); i++) {
                data[i] |= (byte)(c.bytes[i] >> skip);
                data[i + 1] |= (byte)(c.bytes[i] << (8 - skip));
            }
            Matcher m(data, skip + 8 * c.bytes.size(), skip);
            EXPECT_EQ(qrts_bs_get_utf16(m.ctx, c.flags), c.want) << std::hex << (int)c.bytes[0];
            EXPECT_EQ(m.ctx->start, skip + c.bits);
        }
    }

    Matcher u32({0xF1, 0x23, 0x45, 0x67, 0x89}, 40, 4);
    // Reads 32 bits from bit 4 on without consuming them: the start is still 4 afterwards.
    EXPECT_EQ(qrts_bs_get_unaligned_uint32(u32.ctx), 0x12345678u);
    EXPECT_EQ(u32.ctx->start, 4u);
}

// ---------------------------------------------------------------------------
// Constructing single segments

TEST(BitSyntax, PutIntegerLayouts)
{
    BsProcess tp(256);
    process* p = &tp.p;
    Term scratch[8];

    // Big-endian 16 bits of 0x1234 at bit offset 4: the other half-bytes stay.
    Built b = new_construction(p, 24, 0xAB);
    b.st.offset = 4;
    ASSERT_EQ(qrts_bs_put_integer_be(&b.st, make_small(0x1234), 16), 1);
    // The poison 0xAB shows at both ends: its high half A remains before the field and its low
    // half B after it.
    EXPECT_EQ(bytes_of(b.term), (std::vector<byte>{0xA1, 0x23, 0x4B}));
    EXPECT_EQ(b.st.offset, 20u);

    // Little-endian 12 bits of 0x134: 0x34, then the top 4 bits high.
    b = new_construction(p, 16, 0);
    ASSERT_EQ(qrts_bs_put_integer_le(&b.st, make_small(0x134), 12), 1);
    EXPECT_EQ(bytes_of(b.term), (std::vector<byte>{0x34, 0x10}));

    // A field inside one byte keeps the bits on both sides.
    b = new_construction(p, 8, 0xFF);
    b.st.offset = 2;
    ASSERT_EQ(qrts_bs_put_integer_be(&b.st, make_small(0), 3), 1);
    // Bits 2 to 4 are cleared and the others kept: 11 000 111 is 0xC7.
    EXPECT_EQ(bytes_of(b.term), (std::vector<byte>{0xC7}));

    // Negative bignum -(2^64 + 1), wider field: sign-extended with 0xFF.
    Term* hp = scratch;
    Term neg = make_int(&hp, true, (U128(1) << 64) + 1);
    b = new_construction(p, 96, 0);
    ASSERT_EQ(qrts_bs_put_integer_be(&b.st, neg, 96), 1);
    // In 96 bits the value is 2^96 - 2^64 - 1: the low 64 bits are ones, the next 32 are
    // 0xFFFFFFFE.
    EXPECT_EQ(bytes_of(b.term), (std::vector<byte>{0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0xFF}));
    // Narrower: only its low bits.
    b = new_construction(p, 16, 0);
    ASSERT_EQ(qrts_bs_put_integer_le(&b.st, neg, 16), 1);
    EXPECT_EQ(bytes_of(b.term), (std::vector<byte>{0xFF, 0xFF}));
    // A negative small in a field wider than a word.
    b = new_construction(p, 72, 0);
    ASSERT_EQ(qrts_bs_put_integer_le(&b.st, make_small(-2), 72), 1);
    EXPECT_EQ(bytes_of(b.term), (std::vector<byte>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Not an integer: nothing stored, even with 0 bits.
    b = new_construction(p, 8, 0x5A);
    EXPECT_EQ(qrts_bs_put_integer_be(&b.st, NIL, 8), 0);
    // The type is checked before the size, so a field of 0 bits still refuses a term that is no
    // integer, while the small 1 below is accepted and stores nothing.
    EXPECT_EQ(qrts_bs_put_integer_le(&b.st, NIL, 0), 0);
    EXPECT_EQ(qrts_bs_put_integer_be(&b.st, make_small(1), 0), 1);
    EXPECT_EQ(b.st.offset, 0u);
    EXPECT_EQ(bytes_of(b.term), std::vector<byte>{0x5A});
}

// ---------------------------------------------------------------------------
// Integer fields wider than 128 bits, and wide values in narrow fields

namespace {

// An integer of any width: sign and magnitude, least significant digit first.
struct WideInt {
    bool negative;
    // Kept without zero digits at the top, so 0 is the empty vector. wide_term relies on this when
    // it picks between small and bignum.
    std::vector<Uint64> mag;
};

// Bit i of the two's complement form, sign-extended without end.
bool tc_bit(const WideInt& v, Uint i)
{
    // The two's complement of a negative number is ~(mag - 1).
    Uint d = i / 64;
    // Beyond the top digit the magnitude reads as 0; for a negative number the inversion at the
    // end turns that into ones, which is the endless sign extension.
    Uint64 digit = d < v.mag.size() ? v.mag[d] : 0;
    if (!v.negative)
        return (digit >> (i % 64)) & 1;
    bool borrow = true;  // mag - 1: a borrow runs through the zero digits below
    // Subtracting one reaches digit d just when the digits below it are zero. For -2^192, digits
    // 0, 0, 0, 1, the borrow passes three digits and turns the 1 into 0, so after inversion the
    // bits from 192 up are set and those below are clear.
    for (Uint k = 0; k < d && k < v.mag.size(); k++)
        borrow = borrow && v.mag[k] == 0;
    Uint64 minus_one = borrow ? digit - 1 : digit;
    return !((minus_one >> (i % 64)) & 1);
}

// The field's bits in the order they are stored: big-endian from the top
// bit down; little-endian byte by byte from the lowest, the last byte's
// n mod 8 bits being the value's top bits.
std::vector<byte> field_bits(const WideInt& v, Uint n, bool little)
{
    std::vector<byte> out;
    if (!little) {
        for (Uint j = 0; j < n; j++)
            out.push_back(tc_bit(v, n - 1 - j));
        return out;
    }
    for (Uint k = 0; 8 * k < n; k++) {
        // The last byte may be short. For 0x134 in 12 bits the first round gives 0x34 as 0011 0100
        // and the second has width 4 and gives 0001, the layout the fixed cases above expect as
        // 0x34 0x10.
        Uint width = n - 8 * k < 8 ? n - 8 * k : 8;
        for (Uint j = width; j-- > 0;)
            out.push_back(tc_bit(v, 8 * k + j));
    }
    return out;
}

// The value a match of the n stored bits gives: the field as unsigned, or
// as two's complement when signed.
WideInt field_value(const WideInt& v, Uint n, bool is_signed)
{
    WideInt r{false, std::vector<Uint64>((n + 63) / 64, 0)};
    for (Uint i = 0; i < n; i++)
        if (tc_bit(v, i))
            r.mag[i / 64] |= Uint64(1) << (i % 64);
    // Inverts the field and adds one, bit by bit, with the carry starting as that one. For n = 4
    // and 1101 this gives 0011, so -3. The sign bit is set, so the field is not zero and the carry
    // cannot run out of the top.
    if (is_signed && n > 0 && tc_bit(v, n - 1)) {
        // Negative: the magnitude is 2^n minus the field.
        r.negative = true;
        bool carry = true;
        for (Uint i = 0; i < n; i++) {
            Uint64 bit = Uint64(1) << (i % 64);
            bool b = !(r.mag[i / 64] & bit);  // invert, then add one
            bool sum = b != carry;
            carry = b && carry;
            r.mag[i / 64] = sum ? r.mag[i / 64] | bit : r.mag[i / 64] & ~bit;
        }
    }
    // Brings the result to the form wide_term needs; a field of zeros ends up empty.
    while (!r.mag.empty() && r.mag.back() == 0)
        r.mag.pop_back();
    return r;
}

// The canonical term of v, its bignum (if any) at *hpp.
Term wide_term(Term** hpp, const WideInt& v)
{
    if (v.mag.empty())
        return make_small(0);
    // The same lopsided range as in make_int: 2^59 is a small when negative and a bignum when
    // positive.
    if (v.mag.size() == 1 && (v.negative ? v.mag[0] <= (Uint64(1) << 59) : v.mag[0] < (Uint64(1) << 59)))
        return make_small(v.negative ? -(Sint)v.mag[0] : (Sint)v.mag[0]);
    Term* hp = *hpp;
    hp[0] = make_big_header(v.mag.size(), v.negative);
    memcpy(hp + 1, v.mag.data(), 8 * v.mag.size());
    *hpp = hp + 1 + v.mag.size();
    return make_boxed(hp);
}

}  // namespace

// Fields of up to 333 bits at every bit offset, in both byte orders: the
// stored bits against a model of the layout (sign extension of negative and
// short values, truncation of a 300-bit value to a narrower field), the bits
// around the field untouched, and the match of the field, signed and
// unsigned, giving the field's value back.
TEST(BitSyntax, WideIntegerFieldsAtEveryOffset)
{
    // The top digit has 12 bits, so the magnitude takes 4 * 64 + 12 = 268. Fields of up to 256
    // bits cut it off, and those of 301 and 333 bits extend it with zeros or, for the negative
    // value, with ones.
    const std::vector<Uint64> b300 = {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 0x8000000000000001ull,
                                      0xA5A5A5A5A5A5A5A5ull, 0x0000000000000F0Full};  // 300 bits
    const WideInt values[] = {
        {false, b300},
        {true, b300},
        {false, {0, 0, 0, 1}},                    // 2^192
        {true, {0, 0, 0, 1}},                     // -2^192: a borrow through three zero digits
        {true, {5}},                              // a negative small, sign-extended
        {false, {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x1}},  // 2^129 - 1
    };
    const Uint sizes[] = {5, 64, 100, 129, 130, 200, 256, 301, 333};
    for (const WideInt& v : values) {
        for (Uint n : sizes) {
            for (Uint lead = 0; lead < 8; lead++) {
                for (bool little : {false, true}) {
                    SCOPED_TRACE(testing::Message() << (v.negative ? "-" : "+") << v.mag.size() << " digits, n=" << n
                                                    << " at " << lead << (little ? " little" : " big"));
                    BsProcess tp(4096);
                    process* p = &tp.p;
                    Term scratch[16];
                    Term* hp = scratch;
                    Term term = wide_term(&hp, v);
                    // Up to seven bits lie before the field and eight behind it, so a writer that
                    // touches its neighbours at either end is seen.
                    const Uint total = lead + n + 8;
                    Built b = new_construction(p, total, 0xA5);
                    std::vector<byte> before = bits_of(b.term);
                    b.st.offset = lead;
                    ASSERT_EQ(little ? qrts_bs_put_integer_le(&b.st, term, n) : qrts_bs_put_integer_be(&b.st, term, n),
                              1);
                    ASSERT_EQ(b.st.offset, lead + n);
                    // The expected bits are the poisoned ones with the field laid over them;
                    // comparing the whole bitstring checks the field and its surroundings at once.
                    std::vector<byte> want = before;
                    std::vector<byte> field = field_bits(v, n, little);
                    std::copy(field.begin(), field.end(), want.begin() + lead);
                    ASSERT_EQ(bits_of(b.term), want);

                    for (Uint sign : {Uint(0), Uint(QRTS_BSF_SIGNED)}) {
                        // A new context for each reading, since a match moves the start.
                        SubBits* ctx = qrts_bs_start_match_3(p, b.term);
                        ctx->start += lead;
                        Term got = qrts_bs_get_integer_2(p, n, sign | (little ? QRTS_BSF_LITTLE : 0), ctx);
                        Term* whp = scratch;
                        // The same bits have two readings: -5 in 5 bits is stored as 11011, which
                        // is 27 unsigned and -5 signed. The scratch words may be overwritten
                        // because the term put above has already been written out.
                        Term expect = wide_term(&whp, field_value(v, n, sign != 0));
                        EXPECT_TRUE(int_equal(got, expect)) << (sign ? "signed" : "unsigned");
                        EXPECT_EQ(ctx->start, lead + n);
                    }
                }
            }
        }
    }
}

TEST(BitSyntax, PutUtf16FloatsBinariesAndStrings)
{
    BsProcess tp(1024);
    process* p = &tp.p;
    Term scratch[4];

    Built b = new_construction(p, 64, 0);
    ASSERT_EQ(qrts_bs_put_utf16(&b.st, make_small(0x1F600), 0), 1);
    ASSERT_EQ(qrts_bs_put_utf16(&b.st, make_small(0xE9), QRTS_BSF_LITTLE), 1);
    EXPECT_EQ(qrts_bs_put_utf16(&b.st, make_small(0xD800), 0), 0);
    EXPECT_EQ(qrts_bs_put_utf16(&b.st, make_small(0x110000), 0), 0);
    EXPECT_EQ(qrts_bs_put_utf16(&b.st, make_small(-1), 0), 0);
    // 32 bits for the surrogate pair and 16 for the second character; the three refused values
    // added nothing.
    EXPECT_EQ(b.st.offset, 48u);
    EXPECT_EQ(bytes_of(b.term), (std::vector<byte>{0xD8, 0x3D, 0xDE, 0x00, 0xE9, 0x00, 0, 0}));

    // Floats: 1e300 as 32 bits is an infinity; size 24 is invalid.
    b = new_construction(p, 64, 0);
    ASSERT_EQ(qrts_bs_put_float(&b.st, p, make_float(scratch, 1e300), 32, 0), THE_NON_VALUE);
    ASSERT_EQ(qrts_bs_put_float(&b.st, p, make_small(1), 16, QRTS_BSF_LITTLE), THE_NON_VALUE);
    ASSERT_EQ(qrts_bs_put_float(&b.st, p, make_small(-2), 16, 0), THE_NON_VALUE);
    EXPECT_EQ(bytes_of(b.term), (std::vector<byte>{0x7F, 0x80, 0x00, 0x00, 0x00, 0x3C, 0xC0, 0x00}));
    // A failure returns the offending term, here the size itself, and leaves the reason in
    // p->fvalue: am_invalid for a size, am_type for a term that is no number, am_no_float for an
    // integer too large for a double.
    EXPECT_EQ(qrts_bs_put_float(&b.st, p, make_small(1), 24, 0), make_small(24));
    EXPECT_EQ(p->fvalue, am_invalid);
    EXPECT_EQ(qrts_bs_put_float(&b.st, p, NIL, 32, 0), NIL);
    EXPECT_EQ(p->fvalue, am_type);
    // Seventeen digits of ones are 2^1088 - 1, beyond the largest double, which is just below
    // 2^1024.
    std::vector<Term> big_words(1 + 17, ~Uint64(0));
    big_words[0] = make_pos_bignum_header(17);  // about 2^1088
    Term huge = make_boxed(big_words.data());
    EXPECT_EQ(qrts_bs_put_float(&b.st, p, huge, 64, 0), huge);
    EXPECT_EQ(p->fvalue, am_no_float);
    EXPECT_EQ(b.st.offset, 64u) << "failures store nothing";
    // A bignum that a double holds; a small beyond 2^53 rounds once.
    b = new_construction(p, 64, 0);
    Term two64[2] = {make_pos_bignum_header(1), Uint64(1) << 63};
    ASSERT_EQ(qrts_bs_put_float(&b.st, p, make_boxed(two64), 64, QRTS_BSF_LITTLE), THE_NON_VALUE);
    double d;
    // The little-endian bytes are copied straight into a double, which gives the value on a
    // little-endian host. The temporary vector lives until the end of the statement.
    memcpy(&d, bytes_of(b.term).data(), 8);
    EXPECT_EQ(d, 9223372036854775808.0);
    b = new_construction(p, 32, 0);
    ASSERT_EQ(qrts_bs_put_float(&b.st, p, make_small((Sint(1) << 58) + 1), 32, QRTS_BSF_LITTLE), THE_NON_VALUE);
    float f;
    memcpy(&f, bytes_of(b.term).data(), 4);
    EXPECT_EQ(f, 288230376151711744.0f);

    // Binary segments: too short or not a bitstring fail with the term.
    Term src = qrts_new_bitstring_from_data(p, 12, (const byte*)"\xAB\xC0");
    b = new_construction(p, 32, 0);
    b.st.offset = 1;
    EXPECT_EQ(qrts_bs_put_binary(&b.st, p, src, 13), 0);
    EXPECT_EQ(p->fvalue, src);
    EXPECT_EQ(qrts_bs_put_binary(&b.st, p, NIL, 0), 0);
    EXPECT_EQ(p->fvalue, NIL);
    // The last argument is the unit: 12 bits are no multiple of 8, so this fails, while unit 4
    // below fits three times.
    EXPECT_EQ(qrts_bs_put_binary_all(&b.st, p, src, 8), 0);
    EXPECT_EQ(p->fvalue, src);
    ASSERT_EQ(qrts_bs_put_binary_all(&b.st, p, src, 4), 1);
    ASSERT_EQ(qrts_bs_put_binary(&b.st, p, src, 4), 1);
    qrts_bs_put_string(&b.st, (const byte*)"\xFF", 1);
    EXPECT_EQ(b.st.offset, 1u + 12 + 4 + 8);
    // One zero bit, then 0xABC, 0xA, 0xFF and seven untouched zeros: 0 1010 1011 1100 1010 1111
    // 1111 0000000 regrouped into bytes.
    EXPECT_EQ(bytes_of(b.term), (std::vector<byte>{0x55, 0xE5, 0x7F, 0x80}));
}

TEST(BitSyntax, CopiesChargeReductions)
{
    BsProcess tp(1024);
    process* p = &tp.p;
    std::vector<byte> data(4096, 0x11);
    Term src = qrts_new_binary_from_data(p, data.size(), data.data());
    Built b = new_construction(p, 3 * 8 * 4096);
    p->reds_left = 10;
    ASSERT_EQ(qrts_bs_put_binary_all(&b.st, p, src, 1), 1);
    // One reduction per 8192 bits, so 32768 bits cost 4. The next copy of 3 * 8192 - 1 bits costs
    // 2, which shows that the division rounds down.
    EXPECT_EQ(p->reds_left, 6) << "32768 bits";
    ASSERT_EQ(qrts_bs_put_binary(&b.st, p, src, 8192 * 3 - 1), 1);
    EXPECT_EQ(p->reds_left, 4);
    p->reds_left = 1;
    ASSERT_EQ(qrts_bs_put_binary_all(&b.st, p, src, 1), 1);
    EXPECT_EQ(p->reds_left, 0) << "never below 0";
}

// ---------------------------------------------------------------------------
// Appending

namespace {

// Goes from the view through its reference to the Binary, so it is meant for terms that are
// sub-bitstrings, not for heap bits.
Binary* binary_of(Term view) { return bin_ref_val(sub_bits_val(view)->orig)->val; }
Uint base_flags_of(Term view) { return sub_bits_val(view)->base_flags & QRTS_SUB_BITS_FLAGS_MASK; }

// Appends a byte to x[0] as generated code does (append, then store).
Term append_byte(process* p, Regs* r, byte value, Uint unit = 8)
{
    // The append merely makes room for 8 bits and leaves r->st at the old end; the new byte has no
    // defined value until the put below. On failure x[0] keeps the old term, which the refusal
    // tests depend on.
    Term t = qrts_bs_append_checked(p, r->x, 0, 8, 0, unit);
    if (is_value(t)) {
        EXPECT_EQ(qrts_bs_put_integer_be(&r->st, make_small(value), 8), 1);
        r->x[0] = t;
    }
    return t;
}

}  // namespace

TEST(BitSyntax, AppendReusesTheWritableBinaryWhileItMay)
{
    BsProcess tp(16384);
    process* p = &tp.p;
    Regs r{};
    byte* unused;
    // An empty bitstring is not writable, so the first append has to copy, which is where the 256
    // bytes come from.
    r.x[0] = qrts_new_bitstring(p, 0, &unused);

    ASSERT_TRUE(is_value(append_byte(p, &r, 0)));
    Binary* bin = binary_of(r.x[0]);
    EXPECT_EQ(bin->orig_size, 256u) << "a copy gets at least 256 bytes";
    EXPECT_EQ(bin->apparent_size, 1u);
    EXPECT_EQ(bin->flags, (Uint)(QRTS_BIN_WRITABLE | QRTS_BIN_APPENDING));
    EXPECT_EQ(base_flags_of(r.x[0]), (Uint)QRTS_SUB_BITS_APPENDABLE);
    EXPECT_EQ(p->writable_bins, (QrtsOffHeapHeader*)bin_ref_val(sub_bits_val(r.x[0])->orig));

    Term first_view = r.x[0];
    // The 255 further bytes exactly use up the 256, so the Binary must not be replaced before the
    // 257th.
    for (int i = 1; i < 256; i++) {
        ASSERT_TRUE(is_value(append_byte(p, &r, (byte)i)));
        ASSERT_EQ(binary_of(r.x[0]), bin) << "in place at " << i;
    }
    EXPECT_EQ(base_flags_of(first_view), (Uint)QRTS_SUB_BITS_VOLATILE) << "older views only read";
    EXPECT_EQ(bin->apparent_size, 256u);
    ASSERT_TRUE(is_value(append_byte(p, &r, 0)));
    // Twice the size needed after the append, not twice the old size: 2 * 257 = 514.
    EXPECT_EQ(binary_of(r.x[0])->orig_size, 514u) << "doubled for 257 bytes";
    EXPECT_EQ(binary_of(r.x[0])->apparent_size, 257u);
    std::vector<byte> want(257);
    for (int i = 0; i < 256; i++)
        want[i] = (byte)i;
    EXPECT_EQ(bytes_of(r.x[0]), want);
    // An older view still reads its own bits from the moved Binary.
    EXPECT_EQ(bytes_of(first_view), std::vector<byte>{0});
}

TEST(BitSyntax, AppendCopiesWhenAnotherReferenceSeesTheBinary)
{
    BsProcess tp(16384);
    process* p = &tp.p;
    Regs r{};
    r.x[0] = qrts_new_binary_from_data(p, 2, (const byte*)"ab");
    ASSERT_TRUE(is_value(append_byte(p, &r, 'c')));
    Term v1 = r.x[0];
    ASSERT_TRUE(is_value(append_byte(p, &r, 'd')));
    Term v2 = r.x[0];
    ASSERT_EQ(binary_of(v1), binary_of(v2));

    // Appending to the older view (not the latest appendable one) copies.
    r.x[0] = v1;
    ASSERT_TRUE(is_value(append_byte(p, &r, 'X')));
    EXPECT_NE(binary_of(r.x[0]), binary_of(v2));
    EXPECT_EQ(bytes_of(r.x[0]), (std::vector<byte>{'a', 'b', 'c', 'X'}));
    // Both continuations of the shared "abc" stay intact; writing X in place would have
    // overwritten the d that v2 sees.
    EXPECT_EQ(bytes_of(v2), (std::vector<byte>{'a', 'b', 'c', 'd'}));

    // Matching the latest view pins its Binary, exact-sized; the next append
    // copies.
    Binary* before = binary_of(v2);
    // Checked before the match, which may replace the Binary; the old pointer is not used after
    // it.
    EXPECT_EQ(before->orig_size, 256u);
    qrts_bs_start_match_3(p, v2);
    Binary* pinned = binary_of(v2);
    EXPECT_EQ(pinned->orig_size, 4u) << "more than 7 spare bytes shrink";
    EXPECT_EQ(pinned->flags, 0u);
    EXPECT_EQ(base_flags_of(v2), 0u);
    // The pinned Binary has lost its flags and the view is no longer appendable, so the append
    // below has to build a new one and leave v2 alone.
    r.x[0] = v2;
    ASSERT_TRUE(is_value(append_byte(p, &r, 'e')));
    EXPECT_NE(binary_of(r.x[0]), pinned);
    EXPECT_EQ(bytes_of(r.x[0]), (std::vector<byte>{'a', 'b', 'c', 'd', 'e'}));
    EXPECT_EQ(bytes_of(v2), (std::vector<byte>{'a', 'b', 'c', 'd'}));
}

TEST(BitSyntax, AppendEdgeCases)
{
    BsProcess tp(4096);
    process* p = &tp.p;
    Regs r{};

    // Zero bits: the same term.
    r.x[0] = qrts_new_binary_from_data(p, 1, (const byte*)"z");
    EXPECT_EQ(qrts_bs_append_checked(p, r.x, 0, 0, 0, 1), r.x[0]);
    ASSERT_TRUE(is_value(append_byte(p, &r, 'y')));
    Term view = r.x[0];
    EXPECT_EQ(qrts_bs_append_checked(p, r.x, 0, 0, 0, 8), view);
    // Even with nothing to add, the state is set to the end of the two bytes.
    EXPECT_EQ(r.st.offset, 16u);

    // Unit and type failures.
    r.x[0] = qrts_new_bitstring_from_data(p, 3, (const byte*)"\xE0");
    EXPECT_EQ(qrts_bs_append_checked(p, r.x, 0, 8, 0, 8), THE_NON_VALUE);
    EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_BADARG);
    EXPECT_EQ(p->fvalue, am_unit);
    EXPECT_TRUE(is_value(qrts_bs_append_checked(p, r.x, 0, 5, 0, 1))) << "unit 1 takes any size";
    r.x[0] = view;
    EXPECT_EQ(qrts_bs_append_checked(p, r.x, 0, 8, 0, 3), THE_NON_VALUE) << "16 bits, unit 3, in place";
    EXPECT_EQ(p->fvalue, am_unit);
    r.x[0] = make_small(1);
    // Overwritten so that am_type below must come from this call.
    p->fvalue = NIL;
    EXPECT_EQ(qrts_bs_append_checked(p, r.x, 0, 8, 0, 1), THE_NON_VALUE);
    EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_BADARG);
    EXPECT_EQ(p->fvalue, am_type);

    // The register index is the bitstring's, and the words asked for stay free.
    Regs r2{};
    r2.x[0] = NIL;
    r2.x[2] = qrts_new_binary_from_data(p, 2, (const byte*)"hi");
    Term t = qrts_bs_append_checked(p, r2.x, 2, 16, 100, 8);
    ASSERT_TRUE(is_value(t));
    // The fifth argument asks for heap words that the caller can use after the append; the reserve
    // at the top of the heap does not count towards them.
    EXPECT_GE(p->stop - p->htop - QRTS_HEAP_TOP_RESERVE, 100);
    EXPECT_EQ(r2.st.offset, 16u);
    // The state is the one before x[0] although the bitstring was in x[2]. Its data is the start
    // of the Binary, and the offset of 16 skips "hi".
    EXPECT_EQ(r2.st.data, binary_of(t)->orig_bytes);
}

TEST(BitSyntax, RefusedSizesGiveSystemLimitNotTheOutOfMemoryStop)
{
    BsProcess tp(4096);
    process* p = &tp.p;
    Regs r{};
    struct SizeCase {
        Uint bits;
        const char* what;
    };
    // The sizes go from failing in the arithmetic to failing at allocation. For instance 2^64 - 21
    // plus the 32 bits already present passes 2^64, while 2^56 bits add up without trouble but are
    // 2^53 bytes.
    const SizeCase cases[] = {
        {~Uint(0), "a negative count seen as unsigned overflows the total"},
        {~Uint(0) - 20, "the total overflows a word"},
        {Uint(1) << 63, "more bytes than any Binary holds"},
        {Uint(1) << 62, "more than the allocator gives"},
        {Uint(1) << 56, "8 PiB, more than the address space"},
    };
    for (const SizeCase& c : cases) {
        // By copy, and in place.
        r.x[0] = qrts_new_binary_from_data(p, 4, (const byte*)"abcd");
        // Reset before each attempt, since the previous one left the same reason behind.
        p->fail_reason = 0;
        EXPECT_EQ(qrts_bs_append_checked(p, r.x, 0, c.bits, 0, 1), THE_NON_VALUE) << c.what;
        EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_SYSTEM_LIMIT) << c.what;
        EXPECT_EQ(p->fvalue, am_size);

        // Turns x[0] into a view of a writable Binary, so the same size is now refused on the path
        // that grows in place; the checks after it make sure that nothing was half changed.
        ASSERT_TRUE(is_value(append_byte(p, &r, 'e')));
        Term view = r.x[0];
        Binary* bin = binary_of(view);
        p->fail_reason = 0;
        EXPECT_EQ(qrts_bs_append_checked(p, r.x, 0, c.bits, 0, 1), THE_NON_VALUE) << c.what;
        EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_SYSTEM_LIMIT) << c.what;
        EXPECT_EQ(p->fvalue, am_size);
        EXPECT_EQ(r.x[0], view) << "left as it was";
        EXPECT_EQ(binary_of(view), bin);
        EXPECT_EQ(base_flags_of(view), (Uint)QRTS_SUB_BITS_APPENDABLE);
        EXPECT_TRUE(is_value(append_byte(p, &r, 'f'))) << "and still appendable";
    }

    // The size of a new writable bitstring: a term that is no non-negative
    // small, or a size that cannot be had, gives the default.
    Term big_words[2] = {make_pos_bignum_header(1), Uint64(1) << 62};
    // The last size is a proper small that passes the type check, but asks for 2^58 bytes.
    for (Term size : {make_small(-1), NIL, make_boxed(big_words), make_small(Sint(1) << 58)}) {
        Term w = qrts_bs_init_writable(p, size);
        ASSERT_TRUE(is_sub_bits(w));
        EXPECT_EQ(binary_of(w)->orig_size, (Uint)QRTS_BS_WRITABLE_DEFAULT_SIZE);
    }
    Term w = qrts_bs_init_writable(p, make_small(10));
    EXPECT_EQ(binary_of(w)->orig_size, 10u);
    EXPECT_EQ(sub_bits_val(w)->end, 0u);
    EXPECT_EQ(base_flags_of(w), (Uint)QRTS_SUB_BITS_APPENDABLE);
}

TEST(BitSyntax, InitWritableThenAppendInPlace)
{
    BsProcess tp(4096);
    process* p = &tp.p;
    Uint64 overhead = p->off_heap.overhead;
    Regs r{};
    r.x[0] = qrts_bs_init_writable(p, make_small(64));
    // Overhead is counted in words: 64 bytes are 8.
    EXPECT_EQ(p->off_heap.overhead, overhead + 8);
    EXPECT_EQ(p->off_heap.first, nullptr) << "writable Binaries are on their own list";
    Binary* bin = binary_of(r.x[0]);
    // The Binary was made with exactly 64 bytes, without the minimum of 256 that a copying append
    // uses, so 64 appends fill it and the next one needs 2 * 65 = 130.
    for (int i = 0; i < 64; i++)
        ASSERT_TRUE(is_value(append_byte(p, &r, (byte)('a' + i % 26))));
    EXPECT_EQ(binary_of(r.x[0]), bin);
    EXPECT_EQ(bin->apparent_size, 64u);
    ASSERT_TRUE(is_value(append_byte(p, &r, '!')));
    EXPECT_EQ(binary_of(r.x[0])->orig_size, 130u);
}

TEST(BitSyntax, PrivateAppend)
{
    BsProcess tp(4096);
    process* p = &tp.p;
    Regs r{};
    r.x[0] = qrts_bs_init_writable(p, make_small(2));
    Term view = r.x[0];
    for (int i = 0; i < 5; i++) {
        // Takes the view itself instead of a register and moves its end, so no new view is made
        // per append. Other holders of the view would see it grow, unlike with the ordinary
        // append.
        Term t = qrts_bs_private_append_checked(&r.st, p, view, 8);
        ASSERT_EQ(t, view) << "the same view, its end moved";
        ASSERT_EQ(qrts_bs_put_integer_be(&r.st, make_small('0' + i), 8), 1);
    }
    EXPECT_EQ(bytes_of(view), (std::vector<byte>{'0', '1', '2', '3', '4'}));
    // The third byte did not fit into 2, so the Binary grew to 2 * 3 = 6, which holds the
    // remaining two as well.
    EXPECT_EQ(binary_of(view)->orig_size, 6u) << "2 bytes, doubled from 3 bytes";

    // Once a match pinned the Binary, a private append continues in a copy.
    qrts_bs_start_match_3(p, view);
    Binary* pinned = binary_of(view);
    Term t = qrts_bs_private_append_checked(&r.st, p, view, 12);
    ASSERT_NE(t, view);
    EXPECT_NE(binary_of(t), pinned);
    EXPECT_EQ(r.st.offset, 40u);
    ASSERT_EQ(qrts_bs_put_integer_be(&r.st, make_small(0xABC), 12), 1);
    EXPECT_EQ(bits_of(t).size(), 52u);
    std::vector<byte> got = bytes_of(t);
    EXPECT_EQ(std::vector<byte>(got.begin(), got.begin() + 5), (std::vector<byte>{'0', '1', '2', '3', '4'}));
    EXPECT_EQ(got[5], 0xAB);
    // 52 bits leave the low half of the last byte unused and undefined, so it is shifted out.
    EXPECT_EQ(got[6] >> 4, 0xC);
}

// ---------------------------------------------------------------------------
// Half precision

TEST(BitSyntax, HalfPrecisionConversions)
{
    // Every half widens exactly and narrows back to itself.
    for (Uint32 h = 0; h < 0x10000; h++) {
        double d = qrts_half_to_double((Uint16)h);
        // An exponent of ones with a fraction that is not zero. For these just the exponent is
        // compared on the way back, not the fraction bits.
        bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF);
        if (nan) {
            EXPECT_TRUE(std::isnan(d));
            EXPECT_EQ(qrts_double_to_half(d) & 0x7C00, 0x7C00);
            continue;
        }
        ASSERT_EQ(qrts_double_to_half(d), h) << std::hex << h;
        // Halfway to the next half up in magnitude rounds to the even one.
        Uint32 next = h + 1;
        // Stops at the step to infinity, where there is no finite midpoint; the rounding there is
        // checked with fixed values below.
        if ((h & 0x7FFF) >= 0x7C00 || (next & 0x7FFF) >= 0x7C00)
            continue;
        double dn = qrts_half_to_double((Uint16)next);
        double mid = d + (dn - d) / 2;
        // The even one has a last bit of 0. Between 0x3C00, which is 1.0, and 0x3C01, which is 1 +
        // 2^-10, the midpoint 1 + 2^-11 goes to 0x3C00. The next doubles on either side of the
        // midpoint must go to their nearer neighbour.
        Uint16 even = (h & 1) ? (Uint16)next : (Uint16)h;
        EXPECT_EQ(qrts_double_to_half(mid), even) << std::hex << h;
        EXPECT_EQ(qrts_double_to_half(std::nextafter(mid, d)), (Uint16)h) << std::hex << h;
        EXPECT_EQ(qrts_double_to_half(std::nextafter(mid, dn)), (Uint16)next) << std::hex << h;
    }
    EXPECT_EQ(qrts_double_to_half(65504.0), 0x7BFF);
    EXPECT_EQ(qrts_double_to_half(65519.99), 0x7BFF);
    // 65504 is the largest half and the next step would be 65536, so 65520 is the midpoint. 0x7BFF
    // is odd, and the tie goes up to infinity.
    EXPECT_EQ(qrts_double_to_half(65520.0), 0x7C00);
    EXPECT_EQ(qrts_double_to_half(-1e300), 0xFC00);
    EXPECT_EQ(qrts_double_to_half(1e-300), 0);
    EXPECT_EQ(qrts_double_to_half(-0.0), 0x8000);
    // The smallest subnormal is 2^-24, so 2^-25 is a tie between 0 and 1 and goes to 0, while one
    // and a half times that is nearer to 1.
    EXPECT_EQ(qrts_double_to_half(std::ldexp(1.0, -25)), 0) << "half the smallest subnormal: to even";
    EXPECT_EQ(qrts_double_to_half(std::ldexp(1.5, -25)), 1);
}
