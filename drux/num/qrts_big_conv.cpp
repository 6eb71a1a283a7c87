// Integers to and from machine words, doubles, bytes and text.
#include "drux/num/qrts_big_conv.h"

#include <cmath>
#include <cstring>

#include "drux/bits/qrts_bits.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big_digits.h"
#include "drux/qmb_process.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_term_build.h"

// ---------------------------------------------------------------------------
// Per-base constants of the text conversions

struct BigBase {
    // log2(base) cut (never rounded up) to six significant digits, so that
    // the length estimate is an upper bound at every size.
    double log2;
    // Digits per chunk k: floor(63 / log2(base)) - 1; the text conversion
    // divides by base^k, which stays below 2^63.
    unsigned chunk_digits;
    // The most digits L with base^L <= 2^59: any text of at most L
    // significant digits fits a small integer.
    unsigned small_digits;
    Uint64 chunk_power;
};

static constexpr Uint64 big_ipow(Uint64 b, unsigned e)
{
    Uint64 p = 1;
    while (e-- > 0)
        p *= b;
    return p;
}

#define BIG_BASE(b, lg, k, l) {lg, k, l, big_ipow(b, k)}
static constexpr BigBase big_bases[37] = {
    {},
    {},
    BIG_BASE(2, 1.0, 62, 59),
    BIG_BASE(3, 1.58496, 38, 37),
    BIG_BASE(4, 2.0, 30, 29),
    BIG_BASE(5, 2.32192, 26, 25),
    BIG_BASE(6, 2.58496, 23, 22),
    BIG_BASE(7, 2.80735, 21, 21),
    BIG_BASE(8, 3.0, 20, 19),
    BIG_BASE(9, 3.16992, 18, 18),
    BIG_BASE(10, 3.32192, 17, 17),
    BIG_BASE(11, 3.45943, 17, 17),
    BIG_BASE(12, 3.58496, 16, 16),
    BIG_BASE(13, 3.70043, 16, 15),
    BIG_BASE(14, 3.80735, 15, 15),
    BIG_BASE(15, 3.90689, 15, 15),
    BIG_BASE(16, 4.0, 14, 14),
    BIG_BASE(17, 4.08746, 14, 14),
    BIG_BASE(18, 4.16992, 14, 14),
    BIG_BASE(19, 4.24792, 13, 13),
    BIG_BASE(20, 4.32192, 13, 13),
    BIG_BASE(21, 4.39231, 13, 13),
    BIG_BASE(22, 4.45943, 13, 13),
    BIG_BASE(23, 4.52356, 12, 13),
    BIG_BASE(24, 4.58496, 12, 12),
    BIG_BASE(25, 4.64385, 12, 12),
    BIG_BASE(26, 4.70043, 12, 12),
    BIG_BASE(27, 4.75488, 12, 12),
    BIG_BASE(28, 4.80735, 12, 12),
    BIG_BASE(29, 4.85798, 11, 12),
    BIG_BASE(30, 4.90689, 11, 12),
    BIG_BASE(31, 4.95419, 11, 11),
    BIG_BASE(32, 5.0, 11, 11),
    BIG_BASE(33, 5.04439, 11, 11),
    BIG_BASE(34, 5.08746, 11, 11),
    BIG_BASE(35, 5.12928, 11, 11),
    BIG_BASE(36, 5.16992, 11, 11),
};
#undef BIG_BASE

static constexpr bool big_bases_consistent()
{
    for (Uint64 b = 2; b <= 36; b++) {
        const BigBase& e = big_bases[b];
        // The chunk count follows from the logarithm and its power fits.
        if (e.chunk_digits != (unsigned)(63 / e.log2) - 1 || e.chunk_power >= (Uint64)1 << 63)
            return false;
        // base^L <= 2^59 < base^(L+1).
        if (big_ipow(b, e.small_digits) > (Uint64)1 << 59)
            return false;
        if ((unsigned __int128)big_ipow(b, e.small_digits) * b <= (Uint64)1 << 59)
            return false;
    }
    return true;
}
static_assert(big_bases_consistent(), "per-base constants disagree");

static QRTS_FORCE_INLINE bool big_valid_base(Sint base) { return base >= 2 && base <= 36; }

// ---------------------------------------------------------------------------
// From machine words

Term qrts_make_integer(Uint v, process* p)
{
    if (v <= (Uint)MAX_SMALL)
        return make_small((Sint)v);
    return uint_to_big(v, qrts_halloc(p, BIG_UINT_HEAP_SIZE, 0));
}

Term qrts_make_integer_fact(Uint v, QrtsHeapFactory* factory)
{
    if (v <= (Uint)MAX_SMALL)
        return make_small((Sint)v);
    if (factory->hp + BIG_UINT_HEAP_SIZE > factory->hp_end)
        qrts_reserve_heap__(factory, BIG_UINT_HEAP_SIZE, 0);
    Term t = uint_to_big(v, factory->hp);
    factory->hp += BIG_UINT_HEAP_SIZE;
    return t;
}

Term uint_to_big(Uint v, Term* hp)
{
    hp[0] = make_pos_bignum_header(1);
    hp[1] = v;
    return make_boxed(hp);
}

Term small_to_big(Sint v, Term* hp)
{
    bool neg = v < 0;
    hp[0] = make_big_header(1, neg);
    hp[1] = neg ? 0 - (Uint)v : (Uint)v;
    return make_boxed(hp);
}

Term qrts_uint64_to_big(Uint64 v, Term** hpp)
{
    Term t = uint_to_big(v, *hpp);
    *hpp += BIG_UINT_HEAP_SIZE;
    return t;
}

Term qrts_sint64_to_big(Sint64 v, Term** hpp)
{
    Term t = small_to_big(v, *hpp);
    *hpp += BIG_UINT_HEAP_SIZE;
    return t;
}

Term qrts_uint64_array_to_big(Term** hpp, int negative, Sint count, const Uint64* values)
{
    Term* hp = *hpp;
    Uint n = 0;
    for (Sint i = 0; i < count; i++) {
        hp[i + 1] = values[i];
        if (values[i] != 0)
            n = (Uint)i + 1;
    }
    QRTS_ASSERT(n > 0);
    hp[0] = make_big_header(n, negative);
    *hpp = hp + n + 1;
    return make_boxed(hp);
}

// ---------------------------------------------------------------------------
// To machine words

int term_to_Uint(Term term, Uint* up)
{
    if (is_small(term)) {
        Sint v = signed_val(term);
        if (v < 0) {
            *up = QRTS_FREASON_BADARG;
            return 0;
        }
        *up = (Uint)v;
        return 1;
    }
    if (!is_big(term) || big_sign(term)) {
        *up = QRTS_FREASON_BADARG;
        return 0;
    }
    if (big_arity(term) > 1) {
        *up = QRTS_FREASON_SYSTEM_LIMIT;
        return 0;
    }
    *up = big_digits(term)[0];
    return 1;
}

int term_to_Uint_mask(Term term, Uint* up)
{
    if (is_small(term) && signed_val(term) >= 0) {
        *up = (Uint)signed_val(term);
        return 1;
    }
    if (is_big(term) && !big_sign(term)) {
        *up = big_digits(term)[0];
        return 1;
    }
    *up = QRTS_FREASON_BADARG;
    return 0;
}

int term_to_Uint32(Term term, Uint32* up)
{
    if (is_small(term) && signed_val(term) >= 0) {
        *up = (Uint32)signed_val(term);
        return 1;
    }
    *up = (Uint32)QRTS_FREASON_BADARG;
    return 0;
}

int term_to_Sint(Term term, Sint* sp)
{
    if (is_small(term)) {
        *sp = signed_val(term);
        return 1;
    }
    if (!is_big(term) || big_arity(term) != 1)
        return 0;
    Uint v = big_digits(term)[0];
    const Uint top = (Uint)1 << 63;
    if (big_sign(term)) {
        if (v > top)
            return 0;
        *sp = (Sint)(0 - v);
    } else {
        if (v >= top)
            return 0;
        *sp = (Sint)v;
    }
    return 1;
}

Uint32 big_to_uint32(Term term)
{
    Uint v;
    return term_to_Uint(term, &v) ? (Uint32)v : 0;
}

int term_equals_2pow32(Term term)
{
    Uint v;
    return term_to_Uint(term, &v) && v == (Uint)1 << 32;
}

// ---------------------------------------------------------------------------
// Doubles

#define BIG_TWO_POW_64 18446744073709551616.0
#define BIG_TWO_POW_MINUS_64 (1.0 / BIG_TWO_POW_64)

int big_to_double(Term x, double* out)
{
    const BigDigit* xd = big_digits(x);
    double d = 0.0;
    // From the top digit down, one rounding per digit.
    for (Uint i = big_arity(x); i-- > 0;) {
        d = std::fma(d, BIG_TWO_POW_64, (double)xd[i]);
        if (!std::isfinite(d))
            return -1;
    }
    *out = big_sign(x) ? -d : d;
    return 0;
}

Term double_to_big(double x, Term* hp)
{
    bool neg = x < 0;
    double a = neg ? -x : x;
    QRTS_ASSERT(std::isfinite(a) && a >= 1.0);
    Uint n = 0;
    do {
        a *= BIG_TWO_POW_MINUS_64;
        n++;
    } while (a >= 1.0);
    QRTS_ASSERT(n + 1 <= BIG_DOUBLE_HEAP_SIZE);
    // Scaling by powers of two and taking off the integer part are exact.
    BigDigit* d = (BigDigit*)(hp + 1);
    for (Uint i = n; i-- > 0;) {
        a *= BIG_TWO_POW_64;
        BigDigit digit = (BigDigit)a;
        d[i] = digit;
        a -= (double)digit;
    }
    hp[0] = make_big_header(n, neg);
    return make_boxed(hp);
}

// ---------------------------------------------------------------------------
// Text

Uint big_integer_estimate(Term x, int base)
{
    QRTS_ASSERT(big_valid_base(base));
    const BigDigit* xd = big_digits(x);
    Uint n = big_arity(x);
    BigDigit top = xd[n - 1];
    Uint bits = BIG_DIGIT_BITS * (n - 1) + (top ? BIG_DIGIT_BITS - (Uint)__builtin_clzll(top) : 0);
    Uint estimate = (Uint)((double)bits / big_bases[base].log2) + 1;
    if (big_sign(x))
        estimate++;
    return estimate + 1;  // the NUL
}

static const char big_digit_chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
static const char big_decimal_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The text is written backwards: each writer takes the end of the room
// left for it, puts its characters right before it and returns where they
// start.

// The digits of v before end, none for 0, then zeros up to `width`
// characters in all. Decimal digits go two at a time through a table, so
// a 17-digit chunk takes nine divisions by a constant rather than 17.
static char* big_word_text(Uint64 v, unsigned base, unsigned width, char* end)
{
    char* p = end;
    if (base == 10) {
        while (v >= 100) {
            p -= 2;
            memcpy(p, big_decimal_pairs + 2 * (v % 100), 2);
            v /= 100;
        }
        if (v >= 10) {
            p -= 2;
            memcpy(p, big_decimal_pairs + 2 * v, 2);
        } else if (v > 0) {
            *--p = (char)('0' + v);
        }
    } else {
        for (; v != 0; v /= base)
            *--p = big_digit_chars[v % base];
    }
    while (p > end - width)
        *--p = '0';
    return p;
}

// The digits of the magnitude xd[0..nx) in base 2^shift (shift 1 to 5):
// each character is the next shift bits, so one pass over the digits makes
// the whole text.
static char* big_pow2_text(const BigDigit* xd, Uint nx, unsigned shift, char* end)
{
    nx = big_normalize(xd, nx);
    const BigDigit top = xd[nx - 1];
    char* p = end;
    if (top == 0) {
        *--p = '0';
        return p;
    }
    const BigDigit mask = ((BigDigit)1 << shift) - 1;
    if (BIG_DIGIT_BITS % shift == 0) {
        // Every digit but the top one makes 64 / shift characters.
        for (Uint i = 0; i + 1 < nx; i++) {
            BigDigit v = xd[i];
            for (unsigned c = 0; c < BIG_DIGIT_BITS / shift; c++, v >>= shift)
                *--p = big_digit_chars[v & mask];
        }
        for (BigDigit v = top; v != 0; v >>= shift)
            *--p = big_digit_chars[v & mask];
        return p;
    }
    const Uint bits = BIG_DIGIT_BITS * (nx - 1) + BIG_DIGIT_BITS - (Uint)__builtin_clzll(top);
    for (Uint pos = 0; pos < bits; pos += shift) {
        const Uint i = pos / BIG_DIGIT_BITS;
        const unsigned in_digit = (unsigned)(pos % BIG_DIGIT_BITS);
        BigDigit v = xd[i] >> in_digit;
        // A character that straddles two digits takes its high bits from
        // the next one (shifts 3 and 5 do not divide 64).
        if (in_digit + shift > BIG_DIGIT_BITS && i + 1 < nx)
            v |= xd[i + 1] << (BIG_DIGIT_BITS - in_digit);
        *--p = big_digit_chars[v & mask];
    }
    return p;
}

// The text of x[0..nx) by dividing it by base^k over and over, k digits a
// pass, padded with zeros to `width` characters (0: no padding). x is
// consumed.
static char* big_chunked_text(BigDigit* x, Uint nx, const BigBase* b, unsigned base, Uint width, char* end)
{
    BigDigitDivisor chunk_power;
    big_digit_divisor_init(&chunk_power, b->chunk_power);
    char* p = end;
    for (;;) {
        BigDigit chunk = big_div_digit_by(x, nx, &chunk_power, x, &nx);
        if (big_is_zero_digits(x, nx)) {
            p = big_word_text(chunk, base, 0, p);
            break;
        }
        p = big_word_text(chunk, base, b->chunk_digits, p);
    }
    while ((Uint)(end - p) < width)
        *--p = '0';
    return p;
}

// Below this many digits a number's text is made chunk by chunk; above it
// the number is split in two by a power of the base near its square root,
// and each half made alone. The split turns most of the work into long
// division by many-digit divisors, whose inner loop does more per step than
// the one-digit division of the chunks. Measured under the emulator on
// 1024-digit numbers: 16 to 64 digits all came within a few per cent.
#define BIG_TEXT_SPLIT_THRESHOLD 32
#define BIG_TEXT_MAX_POWERS 24

// base^(k 2^i) for i = 0..count-1, k the chunk digits: the divisors of the
// split, each the square of the one before.
struct BigTextPowers {
    BigDigit* d[BIG_TEXT_MAX_POWERS];
    Uint n[BIG_TEXT_MAX_POWERS];
    Uint chars[BIG_TEXT_MAX_POWERS];
    int count;
};

static char* big_split_text(BigDigit* x, Uint nx, const BigBase* b, unsigned base, const BigTextPowers* pw,
                            Uint width, char* end)
{
    // The largest power of at most half the digits: x (nx digits, the top
    // one not zero) is then well above it, and the quotient is not zero.
    int i = pw->count - 1;
    while (i > 0 && pw->n[i] > (nx + 1) / 2)
        i--;
    if (nx < BIG_TEXT_SPLIT_THRESHOLD || i == 0)
        return big_chunked_text(x, nx, b, base, width, end);
    const Uint nq_max = nx - pw->n[i] + 1;
    BigDigit* q = (BigDigit*)qrts_alloc(QRTS_ALC_T_TMP, nq_max * sizeof(BigDigit));
    Uint nq, nr;
    // The remainder takes x's place.
    big_div_digits(x, nx, pw->d[i], pw->n[i], q, &nq, x, &nr);
    char* p = big_split_text(x, nr, b, base, pw, pw->chars[i], end);
    Uint rest = width > pw->chars[i] ? width - pw->chars[i] : 0;
    p = big_split_text(q, nq, b, base, pw, rest, p);
    qrts_free(QRTS_ALC_T_TMP, q);
    return p;
}

// The text of bignum x in the base, written right before end; returns its
// start. In a power-of-two base every character is a fixed group of bits;
// in any other base the number is made in chunks of k digits, split first
// when it is long.
static char* big_text(Term x, int base, char* end)
{
    QRTS_ASSERT(big_valid_base(base));
    const BigBase* b = &big_bases[base];
    const BigDigit* xd = big_digits(x);
    Uint nx = big_arity(x);
    char* p;
    if (nx == 1 && xd[0] < b->chunk_power) {
        p = big_word_text(xd[0], (unsigned)base, 1, end);
    } else if ((base & (base - 1)) == 0) {
        p = big_pow2_text(xd, nx, (unsigned)__builtin_ctz((unsigned)base), end);
    } else {
        nx = big_normalize(xd, nx);
        BigDigit* copy = (BigDigit*)qrts_alloc(QRTS_ALC_T_TMP, nx * sizeof(BigDigit));
        memcpy(copy, xd, nx * sizeof(BigDigit));
        if (nx < BIG_TEXT_SPLIT_THRESHOLD) {
            p = big_chunked_text(copy, nx, b, (unsigned)base, 0, end);
        } else {
            BigTextPowers pw;
            pw.d[0] = (BigDigit*)qrts_alloc(QRTS_ALC_T_TMP, sizeof(BigDigit));
            pw.d[0][0] = b->chunk_power;
            pw.n[0] = 1;
            pw.chars[0] = b->chunk_digits;
            pw.count = 1;
            while (pw.n[pw.count - 1] <= (nx + 1) / 2) {
                QRTS_ASSERT(pw.count < BIG_TEXT_MAX_POWERS);
                int i = pw.count++;
                Uint n = 2 * pw.n[i - 1];
                pw.d[i] = (BigDigit*)qrts_alloc(QRTS_ALC_T_TMP, n * sizeof(BigDigit));
                pw.n[i] = big_mul_digits(pw.d[i - 1], pw.n[i - 1], pw.d[i - 1], pw.n[i - 1], pw.d[i]);
                pw.chars[i] = 2 * pw.chars[i - 1];
            }
            p = big_split_text(copy, nx, b, (unsigned)base, &pw, 0, end);
            for (int i = 0; i < pw.count; i++)
                qrts_free(QRTS_ALC_T_TMP, pw.d[i]);
        }
        qrts_free(QRTS_ALC_T_TMP, copy);
    }
    if (big_sign(x))
        *--p = '-';
    return p;
}

// Room for the text of x on the stack when it is short, else from the
// temporary allocator.
#define BIG_TEXT_STACK_ROOM 256

Term qrts_big_to_list(Term x, int base, Term** hpp)
{
    Uint size = big_integer_estimate(x, base);
    char stack_room[BIG_TEXT_STACK_ROOM];
    char* room = size <= sizeof stack_room ? stack_room : (char*)qrts_alloc(QRTS_ALC_T_TMP, size);
    char* end = room + size;
    char* p = big_text(x, base, end);
    Term* hp = *hpp;
    Term list = NIL;
    while (end > p) {
        list = CONS(hp, make_small((byte)*--end), list);
        hp += 2;
    }
    *hpp = hp;
    if (room != stack_room)
        qrts_free(QRTS_ALC_T_TMP, room);
    return list;
}

char* qrts_big_to_string(Term x, int base, char* buffer, Uint size)
{
    QRTS_ASSERT(size >= 1);
    buffer[size - 1] = '\0';
    char* p = big_text(x, base, buffer + size - 1);
    QRTS_ASSERT(p >= buffer);
    return p;
}

Uint qrts_big_to_binary_bytes(Term x, int base, char* buffer, Uint size)
{
    char* p = big_text(x, base, buffer + size);
    QRTS_ASSERT(p >= buffer);
    return (Uint)(buffer + size - p);
}

static int big_digit_value(Uint c, int base)
{
    int v;
    if (c >= '0' && c <= '9')
        v = (int)(c - '0');
    else if (c >= 'A' && c <= 'Z')
        v = (int)(c - 'A') + 10;
    else if (c >= 'a' && c <= 'z')
        v = (int)(c - 'a') + 10;
    else
        return -1;
    return v < base ? v : -1;
}

QrtsIntParse qrts_bytes_to_small(const byte* text, Uint size, int base, Sint* value)
{
    QRTS_ASSERT(big_valid_base(base));
    const byte* p = text;
    const byte* end = text + size;
    if (p == end)
        return QRTS_INT_PARSE_BADARG;
    bool neg = false;
    if (*p == '-' || *p == '+') {
        neg = *p == '-';
        if (++p == end)
            return QRTS_INT_PARSE_BADARG;
    }
    while (p < end && *p == '0')
        p++;
    if (p == end) {
        *value = 0;
        return QRTS_INT_PARSE_OK;
    }
    if ((Uint)(end - p) > big_bases[base].small_digits)
        return QRTS_INT_PARSE_BIG;
    Sint v = 0;
    for (; p < end; p++) {
        int d = big_digit_value(*p, base);
        if (d < 0)
            return QRTS_INT_PARSE_BADARG;
        v = v * base + d;
    }
    *value = neg ? -v : v;
    return QRTS_INT_PARSE_OK;
}

// The digit value of a list element: only a small whose value is the
// character code counts.
static int big_list_digit(Term c, int base)
{
    if (!is_small(c) || signed_val(c) < 0 || signed_val(c) > 255)
        return -1;
    return big_digit_value((Uint)signed_val(c), base);
}

QrtsIntParse qrts_list_to_small(Term list, Term base_term, Sint* value, Term* rest)
{
    if (is_nil(list))
        return QRTS_INT_PARSE_NO_INTEGER;
    if (!is_list(list))
        return QRTS_INT_PARSE_NOT_A_LIST;
    if (!is_small(base_term) || !big_valid_base(signed_val(base_term)))
        return QRTS_INT_PARSE_BADARG;
    int base = (int)signed_val(base_term);

    bool neg = false;
    Term head = CAR(list_val(list));
    if (head == make_small('-') || head == make_small('+')) {
        neg = head == make_small('-');
        list = CDR(list_val(list));
        if (!is_list(list))
            return QRTS_INT_PARSE_NO_INTEGER;
    }

    bool zeros = false;
    while (is_list(list) && CAR(list_val(list)) == make_small('0')) {
        zeros = true;
        list = CDR(list_val(list));
    }
    if (!is_list(list) || big_list_digit(CAR(list_val(list)), base) < 0) {
        if (!zeros)
            return QRTS_INT_PARSE_NO_INTEGER;
        *value = 0;
        *rest = list;
        return QRTS_INT_PARSE_OK;
    }

    Sint v = 0;
    unsigned count = 0;
    int d;
    while (is_list(list) && (d = big_list_digit(CAR(list_val(list)), base)) >= 0) {
        if (++count > big_bases[base].small_digits)
            return QRTS_INT_PARSE_BIG;
        v = v * base + d;
        list = CDR(list_val(list));
    }
    *value = neg ? -v : v;
    *rest = list;
    return QRTS_INT_PARSE_OK;
}

Term qrts_internal_binary_to_integer_2(process* p, Term* args, QrtsCodePtr I)
{
    Term bin = args[0], base = args[1];
    if (!is_small(base) || !big_valid_base(signed_val(base)) || !is_bitstring(bin))
        return am_badarg;
    byte* data;
    Uint offset, bits;
    qrts_get_bitstring(bin, &data, &offset, &bits);
    if (bits % 8 != 0)
        return am_badarg;
    Uint size = bits / 8;
    // Text that does not start on a byte boundary is read from a copy.
    byte* copy = nullptr;
    if (offset % 8 != 0 && size > 0) {
        copy = (byte*)qrts_alloc(QRTS_ALC_T_TMP, size);
        qrts_copy_bits_fwd(data, offset, copy, 0, bits);
        data = copy;
    } else {
        data += offset / 8;
    }
    Sint value;
    QrtsIntParse outcome = qrts_bytes_to_small(data, size, (int)signed_val(base), &value);
    if (copy)
        qrts_free(QRTS_ALC_T_TMP, copy);
    switch (outcome) {
    case QRTS_INT_PARSE_OK:
        return make_small(value);
    case QRTS_INT_PARSE_BIG:
        return am_big;
    default:
        return am_badarg;
    }
}

Term qrts_internal_list_to_integer_2(process* p, Term* args, QrtsCodePtr I)
{
    Sint value;
    Term rest;
    switch (qrts_list_to_small(args[0], args[1], &value, &rest)) {
    case QRTS_INT_PARSE_OK: {
        Term* hp = qrts_halloc(p, 3, 0);
        hp[0] = make_arityval(2);
        hp[1] = make_small(value);
        hp[2] = rest;
        return make_boxed(hp);
    }
    case QRTS_INT_PARSE_BIG:
        return am_big;
    case QRTS_INT_PARSE_NO_INTEGER:
        return am_no_integer;
    case QRTS_INT_PARSE_NOT_A_LIST:
        return am_not_a_list;
    case QRTS_INT_PARSE_BADARG:
        break;
    }
    return am_badarg;
}

// ---------------------------------------------------------------------------
// Little-endian magnitude bytes

static unsigned big_digit_bytes(BigDigit d) { return d ? (BIG_DIGIT_BITS - __builtin_clzll(d) + 7) / 8 : 1; }

Uint big_bytes(Term x)
{
    Uint n = big_arity(x);
    return 8 * (n - 1) + big_digit_bytes(big_digits(x)[n - 1]);
}

byte* big_to_bytes(Term x, byte* buffer)
{
    const BigDigit* xd = big_digits(x);
    Uint n = big_arity(x);
    byte* p = buffer;
    for (Uint i = 0; i < n; i++) {
        BigDigit d = xd[i];
        unsigned bytes = i + 1 < n ? 8 : big_digit_bytes(d);
        for (unsigned j = 0; j < bytes; j++) {
            *p++ = (byte)d;
            d >>= 8;
        }
    }
    return p;
}

Term bytes_to_big(const byte* bytes, Uint count, int negative, Term* hp)
{
    QRTS_ASSERT(count >= 1);
    // Zero top bytes would leave zero top digits (and a multi-digit form of
    // a value that fits fewer digits or a small), so they are dropped here.
    while (count > 1 && bytes[count - 1] == 0)
        count--;
    if (count <= 8) {
        Uint64 v = 0;
        for (Uint i = count; i-- > 0;)
            v = (v << 8) | bytes[i];
        if (negative ? v <= (Uint64)1 << 59 : v < (Uint64)1 << 59)
            return make_small(negative ? -(Sint)v : (Sint)v);
    }
    Uint n = (count + 7) / 8;
    if (n > BIG_MAX_DIGITS)
        return NIL;
    BigDigit* d = (BigDigit*)(hp + 1);
    for (Uint i = 0; i < n; i++) {
        Uint first = 8 * i;
        Uint last = first + 8 < count ? first + 8 : count;
        BigDigit v = 0;
        for (Uint j = last; j-- > first;)
            v = (v << 8) | bytes[j];
        d[i] = v;
    }
    hp[0] = make_big_header(n, negative);
    return make_boxed(hp);
}
