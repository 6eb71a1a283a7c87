// The printf engine: parses a format and writes the text in chunks through a
// write callback. Everything lives in locals; the engine is reentrant and
// takes no locks.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/qrts_printf.h"

QrtsPrintfTermFn qrts_printf_eterm_func = nullptr;

// ---------------------------------------------------------------------------
// The directive word: bits 0-3 the conversion, bits 4-7 the size, bits 8 and
// up the flags. One word is all a conversion routine needs besides width and
// precision.

#define QRTS_FMT_CONVERSION_LIST(CONV)  \
    CONV(d, 0)                          \
    CONV(i, 0)                          \
    CONV(o, 2)                          \
    CONV(u, 3)                          \
    CONV(x, 4)                          \
    CONV(X, 5)                          \
    CONV(e, 6)                          \
    CONV(E, 7)                          \
    CONV(f, 8)                          \
    CONV(T, 9)                          \
    CONV(g, 10)                         \
    CONV(G, 11)                         \
    CONV(c, 12)                         \
    CONV(s, 13)                         \
    CONV(p, 14)                         \
    CONV(n, 15)

enum : Uint32 {
#define QRTS_FMT_X(letter, code) FMTC_##letter = code,
    QRTS_FMT_CONVERSION_LIST(QRTS_FMT_X)
#undef QRTS_FMT_X
    FMTC_MASK = 0xF,

    FMTL_none = 0x00,
    FMTL_hh = 0x10,  // also b8
    FMTL_h = 0x20,   // also b16
    FMTL_l = 0x30,   // also b64, be, bp
    FMTL_ll = 0x40,
    FMTL_L = 0x50,
    FMTL_j = 0x60,
    FMTL_t = 0x70,
    FMTL_MASK = 0xF0,

    FMTF_alt = 0x100,    // #
    FMTF_zero = 0x200,   // 0
    FMTF_left = 0x400,   // -
    FMTF_space = 0x800,  // space
    FMTF_sign = 0x1000,  // +
    FMTF_quote = 0x2000, // ' (accepted, no effect)
    FMTF_I = 0x4000,     // I (accepted, no effect)
};

// Conversion letter -> code + 1; 0 for a letter that is not a conversion.
struct QrtsFmtConvTable {
    byte code[256];
};

static constexpr QrtsFmtConvTable qrts_fmt_make_conv_table()
{
    QrtsFmtConvTable t{};
#define QRTS_FMT_X(letter, code_) t.code[(byte)(#letter)[0]] = (code_) + 1;
    QRTS_FMT_CONVERSION_LIST(QRTS_FMT_X)
#undef QRTS_FMT_X
    return t;
}

static constexpr QrtsFmtConvTable qrts_fmt_conv = qrts_fmt_make_conv_table();

static constexpr Uint32 qrts_fmt_flag(char c)
{
    switch (c) {
    case '#': return FMTF_alt;
    case '0': return FMTF_zero;
    case '-': return FMTF_left;
    case ' ': return FMTF_space;
    case '+': return FMTF_sign;
    case '\'': return FMTF_quote;
    case 'I': return FMTF_I;
    default: return 0;
    }
}

#define QRTS_FMT_UNSET (-1)  // width or precision not given

static const char qrts_fmt_spaces[] = "                                ";
static const char qrts_fmt_zeros[] = "00000000000000000000000000000000";
#define QRTS_FMT_PAD_CHUNK 32
static_assert(sizeof(qrts_fmt_spaces) == QRTS_FMT_PAD_CHUNK + 1);
static_assert(sizeof(qrts_fmt_zeros) == QRTS_FMT_PAD_CHUNK + 1);

static const char qrts_fmt_lower_digits[] = "0123456789abcdef";
static const char qrts_fmt_upper_digits[] = "0123456789ABCDEF";

// Floating-point text that fits here needs no allocation.
#define QRTS_FMT_FLOAT_LOCAL 32

// The term printer's budget for a %T without precision.
#define QRTS_FMT_TERM_DEFAULT_LIMIT 100000

// ---------------------------------------------------------------------------
// Output

struct QrtsFmtOut {
    QrtsPrintfWriteFn fn;
    void* arg;
    Sint64 count;  // characters produced so far
};

// 0 or a negative error. A successful chunk counts in full.
static int qrts_fmt_write(QrtsFmtOut* out, const char* buf, size_t len)
{
    int res = out->fn(out->arg, buf, len);
    if (res < 0)
        return res;
    out->count += (Sint64)len;
    return 0;
}

static int qrts_fmt_pad(QrtsFmtOut* out, const char* pad, Sint64 n)
{
    while (n > 0) {
        Sint64 chunk = n < QRTS_FMT_PAD_CHUNK ? n : QRTS_FMT_PAD_CHUNK;
        int res = qrts_fmt_write(out, pad, (size_t)chunk);
        if (res < 0)
            return res;
        n -= chunk;
    }
    return 0;
}

// Text padded with spaces to width: after it with -, before it otherwise.
static int qrts_fmt_padded(QrtsFmtOut* out, Uint32 dw, int width, const char* text, size_t len)
{
    Sint64 fill = width > (Sint64)len ? width - (Sint64)len : 0;
    int res;
    if (!(dw & FMTF_left) && (res = qrts_fmt_pad(out, qrts_fmt_spaces, fill)) < 0)
        return res;
    if (len && (res = qrts_fmt_write(out, text, len)) < 0)
        return res;
    if ((dw & FMTF_left) && (res = qrts_fmt_pad(out, qrts_fmt_spaces, fill)) < 0)
        return res;
    return 0;
}

static int qrts_fmt_errno_result(void)
{
    return errno > 0 ? -errno : -EIO;
}

// ---------------------------------------------------------------------------
// Conversions. Each returns 0 or a negative error.

// d i o u x X (and p): mag is the magnitude, neg its sign (d and i only).
static int qrts_fmt_integer(QrtsFmtOut* out, Uint32 dw, int width, int prec, Uint64 mag, bool neg)
{
    Uint32 conv = dw & FMTC_MASK;
    unsigned base = conv == FMTC_o ? 8 : (conv == FMTC_x || conv == FMTC_X) ? 16 : 10;
    const char* set = conv == FMTC_X ? qrts_fmt_upper_digits : qrts_fmt_lower_digits;

    // Digits fill from the end; a prefix without zero padding goes just
    // before them so that both leave in one chunk. 22 octal digits hold 64
    // bits, plus room for a two-character prefix.
    char buf[24];
    char* end = buf + sizeof(buf);
    char* p = end;
    if (mag == 0) {
        if (prec != 0)
            *--p = '0';
    } else {
        do {
            *--p = set[mag % base];
            mag /= base;
        } while (mag);
    }
    Sint64 ndigits = end - p;

    const char* prefix = "";
    if (conv == FMTC_d) {
        prefix = neg ? "-" : (dw & FMTF_sign) ? "+" : (dw & FMTF_space) ? " " : "";
    } else if (dw & FMTF_alt) {
        if (conv == FMTC_o) {
            prefix = "0";
            if (prec > 1)
                prec--;
        } else if (conv == FMTC_x) {
            prefix = "0x";
        } else if (conv == FMTC_X) {
            prefix = "0X";
        }
    }
    Sint64 plen = (Sint64)strlen(prefix);
    Sint64 zeros = prec > ndigits ? prec - ndigits : 0;
    Sint64 fill = width > plen + ndigits + zeros ? width - (plen + ndigits + zeros) : 0;

    int res;
    if (!(dw & FMTF_left)) {
        if ((dw & FMTF_zero) && prec == QRTS_FMT_UNSET) {
            zeros = fill;  // zero-fill between prefix and digits
        } else if ((res = qrts_fmt_pad(out, qrts_fmt_spaces, fill)) < 0) {
            return res;
        }
        fill = 0;
    }
    if (zeros == 0) {
        p -= plen;
        memcpy(p, prefix, (size_t)plen);
    } else if (plen && (res = qrts_fmt_write(out, prefix, (size_t)plen)) < 0) {
        return res;
    }
    if ((res = qrts_fmt_pad(out, qrts_fmt_zeros, zeros)) < 0)
        return res;
    if (end > p && (res = qrts_fmt_write(out, p, (size_t)(end - p))) < 0)
        return res;
    return qrts_fmt_pad(out, qrts_fmt_spaces, fill);
}

static int qrts_fmt_signed(QrtsFmtOut* out, Uint32 dw, int width, int prec, Sint64 value)
{
    if ((dw & FMTC_MASK) != FMTC_d)  // o x X of a signed value: its bit pattern
        return qrts_fmt_integer(out, dw, width, prec, (Uint64)value, false);
    Uint64 mag = value < 0 ? (Uint64)0 - (Uint64)value : (Uint64)value;
    return qrts_fmt_integer(out, dw, width, prec, mag, value < 0);
}

static int qrts_fmt_pointer(QrtsFmtOut* out, int width, int prec, const void* ptr)
{
    return qrts_fmt_integer(out, FMTC_x | FMTF_alt | FMTF_zero, width == QRTS_FMT_UNSET ? 16 : width,
                            prec == QRTS_FMT_UNSET ? 16 : prec, (Uint64)(UWord)ptr, false);
}

// e E f g G through the C library, one number into a bounded buffer. g and G
// pick e or f style from the decimal exponent themselves, so they keep their
// trailing zeros.
static int qrts_fmt_double(QrtsFmtOut* out, Uint32 dw, int width, int prec, double value)
{
    if ((dw & FMTL_MASK) == FMTL_L)
        return -EINVAL;
    if (prec < 0)
        prec = 6;

    char letter;
    switch (dw & FMTC_MASK) {
    case FMTC_e: letter = 'e'; break;
    case FMTC_E: letter = 'E'; break;
    case FMTC_f: letter = 'f'; break;
    case FMTC_g:
    case FMTC_G: {
        bool upper = (dw & FMTC_MASK) == FMTC_G;
        double mag = fabs(value);
        bool exp_style;
        if (!std::isfinite(value)) {
            exp_style = true;  // keeps the letter case of inf and nan
        } else if (mag == 0.0) {
            exp_style = 0 >= prec;
        } else {
            double lg = log10(mag);
            exp_style = lg < -4 || (int)lg >= prec;
        }
        if (exp_style) {
            letter = upper ? 'E' : 'e';
            prec = prec - 1 > 1 ? prec - 1 : 1;
        } else {
            letter = 'f';
        }
        break;
    }
    default: return -EINVAL;
    }

    // "%" ["#"] ["+" | " "] ".*" letter
    char directive[8];
    char* d = directive;
    *d++ = '%';
    if (dw & FMTF_alt)
        *d++ = '#';
    if (dw & FMTF_sign)
        *d++ = '+';
    else if (dw & FMTF_space)
        *d++ = ' ';
    *d++ = '.';
    *d++ = '*';
    *d++ = letter;
    *d = '\0';

    char local[QRTS_FMT_FLOAT_LOCAL];
    char* text = local;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int len = snprintf(local, sizeof(local), directive, prec, value);
    if (len < 0)
        return qrts_fmt_errno_result();
    if ((size_t)len >= sizeof(local)) {
        // The whole result, however long the precision makes it, from the C
        // library's allocator: it works before the allocators start and on
        // the exit path.
        text = (char*)malloc((size_t)len + 1);
        if (!text)
            return -ENOMEM;
        len = snprintf(text, (size_t)len + 1, directive, prec, value);
    }
#pragma GCC diagnostic pop
    int res = len < 0 ? qrts_fmt_errno_result() : qrts_fmt_padded(out, dw, width, text, (size_t)len);
    if (text != local)
        free(text);
    return res;
}

// The measuring sink of a right-justified %T: takes nothing, reports all.
static int qrts_fmt_measure(void* arg, const char* buf, size_t len)
{
    return len > INT_MAX ? INT_MAX : (int)len;
}

static int qrts_fmt_term(QrtsFmtOut* out, Uint32 dw, int width, int prec, Uint term)
{
    QrtsPrintfTermFn print = qrts_printf_eterm_func;
    if (!print)
        return -EINVAL;
    Sint64 limit = prec == QRTS_FMT_UNSET ? QRTS_FMT_TERM_DEFAULT_LIMIT : prec == INT_MAX ? INT64_MAX : prec;
    int res;
    if (width > 0 && !(dw & FMTF_left)) {
        Sint64 len = print(qrts_fmt_measure, nullptr, term, limit);
        if (len < 0)
            return (int)len;
        if ((res = qrts_fmt_pad(out, qrts_fmt_spaces, width - len)) < 0)
            return res;
    }
    // The term counts as the printer reports it, not by chunk length.
    Sint64 len = print(out->fn, out->arg, term, limit);
    if (len < 0)
        return (int)len;
    out->count += len;
    if (dw & FMTF_left)
        return qrts_fmt_pad(out, qrts_fmt_spaces, width - len);
    return 0;
}

// ---------------------------------------------------------------------------
// Parsing

// Decimal digits at *pp into *value; -EINVAL if the number passes INT_MAX.
static int qrts_fmt_number(const char** pp, int* value)
{
    const char* p = *pp;
    Sint64 n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p++ - '0');
        if (n > INT_MAX)
            return -EINVAL;
    }
    *pp = p;
    *value = (int)n;
    return 0;
}

// The size letters at *pp; FMTL_* or -EINVAL for a b-size of another width.
static Sint64 qrts_fmt_size(const char** pp)
{
    const char* p = *pp;
    Sint64 size = FMTL_none;
    switch (*p) {
    case 'h':
        p++;
        size = FMTL_h;
        if (*p == 'h') {
            p++;
            size = FMTL_hh;
        }
        break;
    case 'l':
        p++;
        size = FMTL_l;
        if (*p == 'l') {
            p++;
            size = FMTL_ll;
        }
        break;
    case 'L': p++; size = FMTL_L; break;
    case 'j': p++; size = FMTL_j; break;
    case 't': p++; size = FMTL_t; break;
    case 'b': {
        p++;
        if (*p == 'e' || *p == 'p') {
            p++;
            size = FMTL_l;
            break;
        }
        int bits;
        const char* start = p;
        if (qrts_fmt_number(&p, &bits) < 0 || p == start)
            return -EINVAL;
        switch (bits) {
        case 8: size = FMTL_hh; break;
        case 16: size = FMTL_h; break;
        case 32: size = FMTL_none; break;
        case 64: size = FMTL_l; break;
        default: return -EINVAL;
        }
        break;
    }
    default: break;
    }
    *pp = p;
    return size;
}

// 8, 16, 32 or 64: how many bits an integer argument of this size has. j, t
// and L (as with integers) are the platform's 64-bit intmax_t, ptrdiff_t and
// long long.
static unsigned qrts_fmt_int_bits(Uint32 dw)
{
    switch (dw & FMTL_MASK) {
    case FMTL_hh: return 8;
    case FMTL_h: return 16;
    case FMTL_none: return 32;
    default: return 64;
    }
}

int qrts_printf_format(QrtsPrintfWriteFn fn, void* arg, const char* format, va_list ap)
{
    QrtsFmtOut out = {fn, arg, 0};
    const char* p = format;
    const char* text = format;  // start of pending ordinary text
    int res;

    errno = 0;
    for (;;) {
        while (*p && *p != '%')
            p++;
        if (p > text && (res = qrts_fmt_write(&out, text, (size_t)(p - text))) < 0)
            return res;
        if (!*p)
            break;
        p++;  // the %

        Uint32 dw = 0;
        for (Uint32 flag; (flag = qrts_fmt_flag(*p)) != 0; p++)
            dw |= flag;

        int width = QRTS_FMT_UNSET;
        if (*p == '*') {
            p++;
            width = va_arg(ap, int);
            if (width < 0)
                width = QRTS_FMT_UNSET;
        } else if (*p >= '1' && *p <= '9') {  // a leading 0 is the flag
            if ((res = qrts_fmt_number(&p, &width)) < 0)
                return res;
        }

        int prec = QRTS_FMT_UNSET;
        if (*p == '.') {
            p++;
            if (*p == '*') {
                p++;
                prec = va_arg(ap, int);
                if (prec < 0)
                    prec = QRTS_FMT_UNSET;
            } else if (*p >= '0' && *p <= '9') {
                if ((res = qrts_fmt_number(&p, &prec)) < 0)
                    return res;
            }
        }

        Sint64 size = qrts_fmt_size(&p);
        if (size < 0)
            return (int)size;
        dw |= (Uint32)size;

        if (*p == '%') {
            p++;
            text = p - 1;  // one percent sign, as ordinary text
            continue;
        }
        if (!*p) {
            text = p;  // a lone % at the end writes nothing
            break;
        }
        unsigned code = qrts_fmt_conv.code[(byte)*p];
        if (code == 0) {
            text = p;  // not a conversion: the letter is ordinary text
            continue;
        }
        dw |= code - 1;
        p++;
        text = p;

        switch (dw & FMTC_MASK) {
        case FMTC_d: {
            Sint64 v;
            switch (qrts_fmt_int_bits(dw)) {
            case 8: v = (signed char)va_arg(ap, int); break;
            case 16: v = (short)va_arg(ap, int); break;
            case 32: v = va_arg(ap, int); break;
            default: v = va_arg(ap, Sint64); break;
            }
            res = qrts_fmt_signed(&out, dw, width, prec, v);
            break;
        }
        case FMTC_o:
        case FMTC_u:
        case FMTC_x:
        case FMTC_X: {
            Uint64 v;
            switch (qrts_fmt_int_bits(dw)) {
            case 8: v = (unsigned char)va_arg(ap, unsigned); break;
            case 16: v = (unsigned short)va_arg(ap, unsigned); break;
            case 32: v = va_arg(ap, unsigned); break;
            default: v = va_arg(ap, Uint64); break;
            }
            res = qrts_fmt_integer(&out, dw, width, prec, v, false);
            break;
        }
        case FMTC_e:
        case FMTC_E:
        case FMTC_f:
        case FMTC_g:
        case FMTC_G: res = qrts_fmt_double(&out, dw, width, prec, va_arg(ap, double)); break;
        case FMTC_T: res = qrts_fmt_term(&out, dw, width, prec, va_arg(ap, Uint)); break;
        case FMTC_c: {
            char c = (char)va_arg(ap, int);
            res = qrts_fmt_padded(&out, dw, width, &c, prec == 0 ? 0 : 1);
            break;
        }
        case FMTC_s: {
            const char* s = va_arg(ap, const char*);
            if (!s)
                return -EINVAL;
            size_t len = prec == QRTS_FMT_UNSET ? strlen(s) : strnlen(s, (size_t)prec);
            res = qrts_fmt_padded(&out, dw, width, s, len);
            break;
        }
        case FMTC_p: res = qrts_fmt_pointer(&out, width, prec, va_arg(ap, void*)); break;
        default:
            // %n would make a format string write to memory; formats here
            // are only ever read.
            return -EINVAL;
        }
        if (res < 0)
            return res;
    }
    return out.count > INT_MAX ? -EOVERFLOW : (int)out.count;
}

// ---------------------------------------------------------------------------
// Single values

static int qrts_fmt_result(const QrtsFmtOut* out, int res)
{
    if (res < 0)
        return res;
    return out->count > INT_MAX ? -EOVERFLOW : (int)out->count;
}

int qrts_printf_char(QrtsPrintfWriteFn fn, void* arg, char c)
{
    return fn(arg, &c, 1);
}

int qrts_printf_string(QrtsPrintfWriteFn fn, void* arg, const char* str)
{
    return fn(arg, str, strlen(str));
}

int qrts_printf_buf(QrtsPrintfWriteFn fn, void* arg, const char* buf, size_t len)
{
    return fn(arg, buf, len);
}

int qrts_printf_pointer(QrtsPrintfWriteFn fn, void* arg, const void* ptr)
{
    QrtsFmtOut out = {fn, arg, 0};
    errno = 0;
    return qrts_fmt_result(&out, qrts_fmt_pointer(&out, QRTS_FMT_UNSET, QRTS_FMT_UNSET, ptr));
}

// The directive word of a single-value conversion letter, or 0 when the
// letter is not among those allowed.
static Uint32 qrts_fmt_single_conv(char conv, const char* allowed)
{
    if (!conv || !strchr(allowed, conv))
        return 0;
    return (Uint32)qrts_fmt_conv.code[(byte)conv];  // code + 1, never 0
}

int qrts_printf_uword64(QrtsPrintfWriteFn fn, void* arg, char conv, int pad, int width, Uint64 value)
{
    Uint32 code = qrts_fmt_single_conv(conv, "Xoux");
    if (!code)
        return -EINVAL;
    QrtsFmtOut out = {fn, arg, 0};
    errno = 0;
    return qrts_fmt_result(&out, qrts_fmt_integer(&out, code - 1, width, pad ? width : QRTS_FMT_UNSET, value, false));
}

int qrts_printf_uword(QrtsPrintfWriteFn fn, void* arg, char conv, int pad, int width, Uint value)
{
    return qrts_printf_uword64(fn, arg, conv, pad, width, value);
}

int qrts_printf_sword64(QrtsPrintfWriteFn fn, void* arg, char conv, int pad, int width, Sint64 value)
{
    Uint32 code = qrts_fmt_single_conv(conv, "Xdiox");
    if (!code)
        return -EINVAL;
    QrtsFmtOut out = {fn, arg, 0};
    errno = 0;
    return qrts_fmt_result(&out, qrts_fmt_signed(&out, code - 1, width, pad ? width : QRTS_FMT_UNSET, value));
}

int qrts_printf_sword(QrtsPrintfWriteFn fn, void* arg, char conv, int pad, int width, Sint value)
{
    return qrts_printf_sword64(fn, arg, conv, pad, width, value);
}

int qrts_printf_double(QrtsPrintfWriteFn fn, void* arg, char conv, int precision, int width, double value)
{
    Uint32 code = qrts_fmt_single_conv(conv, "EGefg");
    if (!code)
        return -EINVAL;
    QrtsFmtOut out = {fn, arg, 0};
    errno = 0;
    return qrts_fmt_result(&out, qrts_fmt_double(&out, code - 1, width, precision, value));
}
