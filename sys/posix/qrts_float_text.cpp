// Floating-point text conversions.
#include "sys/posix/qrts_float_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "drux/print/qrts_printf.h"

int sys_double_to_chars_ext(char* buffer, size_t size, int precision, double x)
{
    int len = qrts_snprintf(buffer, size, "%.*e", precision, x);
    if (len < 0 || (size_t)len >= size)
        return -1;
    // A locale with a decimal comma: the separator follows the sign and the
    // leading digit.
    char* s = buffer;
    if (*s == '-' || *s == '+')
        s++;
    while (*s >= '0' && *s <= '9')
        s++;
    if (*s == ',')
        *s = '.';
    return len;
}

int sys_double_to_chars(char* buffer, size_t size, double x)
{
    return sys_double_to_chars_ext(buffer, size, 20, x);
}

// Removes trailing zeros after the point of a text of len characters, keeping
// one digit after it; the new length.
static int strip_trailing_zeros(char* text, int len)
{
    const char* point = (const char*)memchr(text, '.', (size_t)len);
    if (!point)
        return len;
    int keep = (int)(point - text) + 2;
    while (len > keep && text[len - 1] == '0')
        len--;
    text[len] = '\0';
    return len;
}

// The powers of ten a double holds exactly, up to the most decimals of the
// exact path.
static const double exact_pow10[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                       1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};

int sys_double_to_chars_fast(char* buffer, size_t size, int decimals, int compact, double x)
{
    if (decimals < 0)
        return -1;
    const double a = std::fabs(x);
    if (a > 9007199254740992.0 || decimals > 18) {
        int len = qrts_snprintf(buffer, size, "%.*f", decimals, x);
        if (len < 0 || (size_t)len >= size)
            return -1;
        if (compact && decimals > 0)
            len = strip_trailing_zeros(buffer, len);
        return len;
    }

    // Built backwards (least significant digit first), then reversed. With
    // |x| <= 2^53 the integer part has at most 16 digits.
    char* p = buffer;
    Uint64 whole;
    if (decimals > 0) {
        const double fl = std::floor(a);
        const Uint64 scale = (Uint64)exact_pow10[decimals];
        Uint64 frac = (Uint64)std::round((a - fl) * exact_pow10[decimals]);
        whole = (Uint64)fl;
        if (frac >= scale) {
            whole++;
            frac = 0;
        }
        for (int i = 0; i < decimals; i++) {
            *p++ = (char)('0' + frac % 10);
            frac /= 10;
        }
        *p++ = '.';
    } else {
        whole = (Uint64)std::round(a);
    }
    do {
        *p++ = (char)('0' + whole % 10);
        whole /= 10;
    } while (whole);
    if (std::signbit(x))
        *p++ = '-';
    int len = (int)(p - buffer);
    for (char *l = buffer, *r = p - 1; l < r; l++, r--) {
        char c = *l;
        *l = *r;
        *r = c;
    }
    buffer[len] = '\0';
    if (compact && decimals > 0)
        len = strip_trailing_zeros(buffer, len);
    return len;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips the optional sign (when signed) and the one or more digits at s: the
// character after them, or null when there is no digit.
static char* skip_digits(char* s, bool sign)
{
    if (sign && (*s == '+' || *s == '-'))
        s++;
    if (!is_digit(*s))
        return nullptr;
    while (is_digit(*s))
        s++;
    return s;
}

// The end of a syntactically valid text, or null. *separator is set to the
// decimal separator's address.
static char* float_syntax_end(char* s, char** separator)
{
    s = skip_digits(s, true);
    if (!s || (*s != '.' && *s != ','))
        return nullptr;
    *separator = s;
    s = skip_digits(s + 1, false);
    if (s && (*s == 'e' || *s == 'E'))
        s = skip_digits(s + 1, true);
    return s && *s == '\0' ? s : nullptr;
}

// strtod with errno cleared first; false for a result beyond the double
// range.
static bool read_double(const char* text, double* d, char** stop)
{
    errno = 0;
    *d = strtod(text, stop);
    return std::isfinite(*d);
}

int sys_chars_to_double(char* text, double* x)
{
    char* separator;
    char* end = float_syntax_end(text, &separator);
    if (!end)
        return -1;
    char* stop;
    double d;
    if (!read_double(text, &d, &stop))
        return -1;
    if (stop != end) {
        // The locale reads the other separator.
        *separator = *separator == '.' ? ',' : '.';
        if (!read_double(text, &d, &stop))
            return -1;
    }
    if (errno == ERANGE) {
        // A result too small for a double is 0.0 when the whole text was read.
        if (d == 0.0 && stop != end)
            return -1;
        errno = 0;
    }
    *x = d;
    return 0;
}
