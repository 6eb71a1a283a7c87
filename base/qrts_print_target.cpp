// Printing to a print target.
#include "base/qrts_print_target.h"

#include <cstdint>

// Picks the printf back end from one pointer-sized value, which holds either a small target number
// or a callback address. The variadic, single-character and byte-dump forms all funnel through
// this switch, so they accept the same targets.
int qrts_vprint(PrintTarget to, void* arg, const char* format, va_list ap)
{
    switch ((UWord)to) {
    case QRTS_PRINT_TARGET_STDERR:
        return qrts_vfprintf(stderr, format, ap);
    case QRTS_PRINT_TARGET_STDOUT:
        return qrts_vprintf(format, ap);
    case QRTS_PRINT_TARGET_FILE:
        return qrts_vfprintf((FILE*)arg, format, ap);
    case QRTS_PRINT_TARGET_SBUF:
        return qrts_vsprintf((char*)arg, format, ap);
    case QRTS_PRINT_TARGET_SNBUF: {
        QrtsPrintSnBuf* sn = (QrtsPrintSnBuf*)arg;
        return qrts_vsnprintf(sn->buf, sn->size, format, ap);
    }
    case QRTS_PRINT_TARGET_DSBUF:
        return qrts_vdsprintf((DsBuf*)arg, format, ap);
    case QRTS_PRINT_TARGET_FD:
        return qrts_vfdprintf((int)(intptr_t)arg, format, ap);
    // Any value outside the listed kinds is called as a function, so a new kind needs its own
    // case.
    default:
        return qrts_vcbprintf((QrtsPrintfWriteFn)to, arg, format, ap);
    }
}

int qrts_print(PrintTarget to, void* arg, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int res = qrts_vprint(to, arg, format, ap);
    va_end(ap);
    return res;
}

int qrts_putc(PrintTarget to, void* arg, char c) { return qrts_print(to, arg, "%c", c); }

void bin_write(PrintTarget to, void* arg, const byte* buf, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        byte b = buf[i];
        bool digit = b >= '0' && b <= '9';
        // Digits print as numbers so they can't be mistaken for byte values: 'A', '7', 10 give
        // "A,55,10,".
        if (!digit && b != 127 && (b & 0x60))
            qrts_print(to, arg, "%c,", b);
        else
            qrts_print(to, arg, "%d,", b);
    }
    qrts_print(to, arg, "\n");
}
