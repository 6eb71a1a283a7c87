// The back ends of the printf engine (stream, descriptor, DsBuf, fixed and
// bounded buffers) and the printf families built on them.
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "base/qrts_printf.h"

int qrts_printf_add_cr_to_stdout = 0;
int qrts_printf_add_cr_to_stderr = 0;

// Chunks longer than this go to fwrite() in one call; shorter ones go byte by
// byte through the stream's buffer.
#define QRTS_PRINTF_FP_DIRECT 64

static int qrts_printf_errno_result(void)
{
    return errno > 0 ? -errno : -EIO;
}

// A sink's success result for a chunk of len bytes; the engine counts the
// chunk in full whatever the non-negative value.
static int qrts_printf_taken(size_t len)
{
    return len > INT_MAX ? INT_MAX : (int)len;
}

// ---------------------------------------------------------------------------
// Streams. The caller holds the stream's lock.

// Standard output and standard error: the chunk goes straight to the
// descriptor in one write(), repeated after EINTR and EAGAIN. A short write
// is a failure: the stream may be shared with another writer, and the rest of
// a message must not turn up later out of place.
static int qrts_printf_write_std(FILE* stream, const char* buf, size_t len)
{
    int fd = fileno_unlocked(stream);
    for (;;) {
        ssize_t n = write(fd, buf, len);
        if (n >= 0)
            return (size_t)n == len ? qrts_printf_taken(len) : -EIO;
        if (errno != EINTR && errno != EAGAIN)
            return qrts_printf_errno_result();
    }
}

int qrts_write_fp(void* arg, const char* buf, size_t len)
{
    FILE* stream = (FILE*)arg;
    if (len == 0)
        return 0;
    if (stream == stdout || stream == stderr)
        return qrts_printf_write_std(stream, buf, len);
    if (len > QRTS_PRINTF_FP_DIRECT) {
        if (fwrite_unlocked(buf, 1, len, stream) != len)
            return qrts_printf_errno_result();
    } else {
        for (size_t i = 0; i < len; i++) {
            if (putc_unlocked((byte)buf[i], stream) == EOF)
                return qrts_printf_errno_result();
        }
    }
    return qrts_printf_taken(len);
}

// Standard output or standard error with a carriage return before every line
// feed (the terminal may be in raw mode). The expanded text is gathered in a
// local buffer and written as it fills.
static int qrts_printf_write_std_cr(FILE* stream, const char* buf, size_t len)
{
    char out[256];
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (n + 2 > sizeof(out)) {
            int res = qrts_printf_write_std(stream, out, n);
            if (res < 0)
                return res;
            n = 0;
        }
        if (buf[i] == '\n')
            out[n++] = '\r';
        out[n++] = buf[i];
    }
    if (n) {
        int res = qrts_printf_write_std(stream, out, n);
        if (res < 0)
            return res;
    }
    return qrts_printf_taken(len);
}

static int qrts_printf_write_stdout_cr(void* arg, const char* buf, size_t len)
{
    return qrts_printf_write_std_cr(stdout, buf, len);
}

static int qrts_printf_write_stderr_cr(void* arg, const char* buf, size_t len)
{
    return qrts_printf_write_std_cr(stderr, buf, len);
}

static QrtsPrintfWriteFn qrts_printf_stream_writer(FILE* stream)
{
    if (stream == stdout && qrts_printf_add_cr_to_stdout)
        return qrts_printf_write_stdout_cr;
    if (stream == stderr && qrts_printf_add_cr_to_stderr)
        return qrts_printf_write_stderr_cr;
    return qrts_write_fp;
}

// ---------------------------------------------------------------------------
// Descriptors: the whole chunk, continuing after partial writes.

int qrts_write_fd(void* arg, const char* buf, size_t len)
{
    int fd = (int)(intptr_t)arg;
    size_t left = len;
    while (left > 0) {
        ssize_t n = write(fd, buf, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return qrts_printf_errno_result();
        }
        if ((size_t)n > left)
            return -EIO;
        buf += n;
        left -= (size_t)n;
    }
    return qrts_printf_taken(len);
}

// ---------------------------------------------------------------------------
// DsBuf: keeps one free byte beyond the text for the closing NUL.

int qrts_write_ds(void* arg, const char* buf, size_t len)
{
    DsBuf* ds = (DsBuf*)arg;
    if (ds->size - ds->str_len < len + 1) {
        DsBuf* grown = ds->grow(ds, len + 1);
        if (!grown)
            return -ENOMEM;
        QRTS_ASSERT(grown == ds && ds->size - ds->str_len >= len + 1);
        ds = grown;
    }
    memcpy(ds->str + ds->str_len, buf, len);
    ds->str_len += len;
    return qrts_printf_taken(len);
}

// ---------------------------------------------------------------------------
// Fixed and bounded buffers

struct QrtsPrintfBuf {
    char* next;
    size_t left;  // bounded buffers only: bytes still free before the NUL
};

static int qrts_printf_write_buf(void* arg, const char* buf, size_t len)
{
    QrtsPrintfBuf* b = (QrtsPrintfBuf*)arg;
    memcpy(b->next, buf, len);
    b->next += len;
    return qrts_printf_taken(len);
}

// Takes what fits and reports the count it took; running out of room is not
// a failure.
static int qrts_printf_write_bounded(void* arg, const char* buf, size_t len)
{
    QrtsPrintfBuf* b = (QrtsPrintfBuf*)arg;
    size_t n = len < b->left ? len : b->left;
    memcpy(b->next, buf, n);
    b->next += n;
    b->left -= n;
    return qrts_printf_taken(n);
}

// ---------------------------------------------------------------------------
// The families

int qrts_vfprintf(FILE* stream, const char* format, va_list ap)
{
    errno = 0;
    flockfile(stream);
    int res = qrts_printf_format(qrts_printf_stream_writer(stream), stream, format, ap);
    funlockfile(stream);
    return res;
}

int qrts_vprintf(const char* format, va_list ap)
{
    return qrts_vfprintf(stdout, format, ap);
}

int qrts_vfdprintf(int fd, const char* format, va_list ap)
{
    errno = 0;
    return qrts_printf_format(qrts_write_fd, (void*)(intptr_t)fd, format, ap);
}

int qrts_vsprintf(char* buf, const char* format, va_list ap)
{
    errno = 0;
    QrtsPrintfBuf b = {buf, 0};
    int res = qrts_printf_format(qrts_printf_write_buf, &b, format, ap);
    *(res < 0 ? buf : b.next) = '\0';
    return res;
}

int qrts_vsnprintf(char* buf, size_t size, const char* format, va_list ap)
{
    errno = 0;
    if (size == 0)
        return -EINVAL;
    QrtsPrintfBuf b = {buf, size - 1};
    int res = qrts_printf_format(qrts_printf_write_bounded, &b, format, ap);
    // b.next is at the result when the text fit, at the last byte when cut.
    *(res < 0 ? buf : b.next) = '\0';
    return res;
}

int qrts_vdsprintf(DsBuf* ds, const char* format, va_list ap)
{
    errno = 0;
    if (!ds)
        return -EINVAL;
    int res = qrts_printf_format(qrts_write_ds, ds, format, ap);
    if (res >= 0 && ds->str_len >= ds->size) {
        // Nothing was written into a full buffer: make room for the NUL.
        if (!ds->grow(ds, 1))
            res = -ENOMEM;
    }
    if (ds->str && ds->size > 0)
        ds->str[res < 0 ? 0 : ds->str_len] = '\0';
    return res;
}

int qrts_vcbprintf(QrtsPrintfWriteFn fn, void* arg, const char* format, va_list ap)
{
    errno = 0;
    return qrts_printf_format(fn, arg, format, ap);
}

#define QRTS_PRINTF_VARIADIC(call) \
    va_list ap;                    \
    va_start(ap, format);          \
    int res = call;                \
    va_end(ap);                    \
    return res

int qrts_printf(const char* format, ...)
{
    QRTS_PRINTF_VARIADIC(qrts_vprintf(format, ap));
}

int qrts_fprintf(FILE* stream, const char* format, ...)
{
    QRTS_PRINTF_VARIADIC(qrts_vfprintf(stream, format, ap));
}

int qrts_fdprintf(int fd, const char* format, ...)
{
    QRTS_PRINTF_VARIADIC(qrts_vfdprintf(fd, format, ap));
}

int qrts_sprintf(char* buf, const char* format, ...)
{
    QRTS_PRINTF_VARIADIC(qrts_vsprintf(buf, format, ap));
}

int qrts_snprintf(char* buf, size_t size, const char* format, ...)
{
    QRTS_PRINTF_VARIADIC(qrts_vsnprintf(buf, size, format, ap));
}

int qrts_dsprintf(DsBuf* ds, const char* format, ...)
{
    QRTS_PRINTF_VARIADIC(qrts_vdsprintf(ds, format, ap));
}

int qrts_cbprintf(QrtsPrintfWriteFn fn, void* arg, const char* format, ...)
{
    QRTS_PRINTF_VARIADIC(qrts_vcbprintf(fn, arg, format, ap));
}
