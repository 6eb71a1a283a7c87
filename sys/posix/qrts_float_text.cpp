// Floats to text and back.
#include "sys/posix/qrts_float_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/qrts_base.h"
#include "base/qrts_printf.h"

int sys_double_to_chars_ext(char* buffer, size_t size, int precision, double x)
{
    int len = qrts_snprintf(buffer, size, "%.*e", precision, x);
    if (len < 0 || (size_t)len >= size)
        return -1;
    // The separator comes after the sign and the one leading digit.
    char* s = buffer + (*buffer == '-' || *buffer == '+');
    while (*s >= '0' && *s <= '9')
        s++;
    if (*s == ',')
        *s = '.';
    return len;
}

int sys_double_to_chars(char* buffer, size_t size, double x) { return sys_double_to_chars_ext(buffer, size, 20, x); }

// Strips trailing zeros after the point of the text of len characters, down
// to one digit after it; the new length.
static int strip_zeros(char* buffer, int len)
{
    char* point = (char*)memchr(buffer, '.', (size_t)len);
    if (!point)
        return len;
    while (len > (point - buffer) + 2 && buffer[len - 1] == '0')
        len--;
    buffer[len] = '\0';
    return len;
}

// The powers of ten 10^0 .. 10^18, exact.
static constexpr struct Powers {
    Uint64 v[19];
    constexpr Powers() : v()
    {
        v[0] = 1;
        for (int i = 1; i < 19; i++)
            v[i] = v[i - 1] * 10;
    }
} powers;

// Rounds half away from zero (of a value that is not negative).
static double round_half_away(double v) { return std::floor(v + 0.5); }

int sys_double_to_chars_fast(char* buffer, size_t size, int decimals, int compact, double x)
{
    if (decimals < 0)
        return -1;
    double a = std::fabs(x);
    if (!(a <= 9007199254740992.0) || decimals > 18) {
        int len = qrts_snprintf(buffer, size, "%.*f", decimals, x);
        if (len < 0 || (size_t)len >= size)
            return -1;
        for (int i = 0; i < len; i++)
            if (buffer[i] == ',')
                buffer[i] = '.';
        return compact && decimals > 0 ? strip_zeros(buffer, len) : len;
    }

    // Built backwards: fraction digits, point, integer digits, sign.
    char* p = buffer;
    Uint64 ipart;
    if (decimals > 0) {
        double whole = std::floor(a);
        Uint64 frac = (Uint64)round_half_away((a - whole) * (double)powers.v[decimals]);
        ipart = (Uint64)whole;
        if (frac >= powers.v[decimals]) {
            ipart++;
            frac = 0;
        }
        for (int i = 0; i < decimals; i++) {
            *p++ = (char)('0' + frac % 10);
            frac /= 10;
        }
        *p++ = '.';
    } else {
        ipart = (Uint64)round_half_away(a);
    }
    do {
        *p++ = (char)('0' + ipart % 10);
        ipart /= 10;
    } while (ipart);
    if (std::signbit(x))
        *p++ = '-';
    int len = (int)(p - buffer);
    for (char *l = buffer, *r = p - 1; l < r; l++, r--) {
        char c = *l;
        *l = *r;
        *r = c;
    }
    buffer[len] = '\0';
    return compact && decimals > 0 ? strip_zeros(buffer, len) : len;
}

// Whether text is of the accepted form; *sep is set to its separator.
static bool float_syntax(const char* s, char** sep)
{
    auto digits = [&s] {
        const char* start = s;
        while (*s >= '0' && *s <= '9')
            s++;
        return s > start;
    };
    if (*s == '+' || *s == '-')
        s++;
    if (!digits() || (*s != '.' && *s != ','))
        return false;
    *sep = (char*)s++;
    if (!digits())
        return false;
    if (*s == 'e' || *s == 'E') {
        s++;
        if (*s == '+' || *s == '-')
            s++;
        if (!digits())
            return false;
    }
    return *s == '\0';
}

int sys_chars_to_double(char* text, double* x)
{
    char* sep;
    if (!float_syntax(text, &sep))
        return -1;
    const char* end = text + strlen(text);
    char* stop;
    errno = 0;
    double v = strtod(text, &stop);
    if (stop < end) {
        // The locale reads the other separator: use it.
        *sep = *sep == '.' ? ',' : '.';
        errno = 0;
        v = strtod(text, &stop);
    }
    if (!std::isfinite(v))
        return -1;
    if (errno == ERANGE) {
        // Underflow to zero is a value only when all of the text was read.
        if (v == 0.0 && stop < end)
            return -1;
        errno = 0;
    }
    *x = v;
    return 0;
}
