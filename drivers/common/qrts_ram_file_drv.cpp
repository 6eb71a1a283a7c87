// The ram_file driver (see qrts_ram_file_drv.h).
#include "drivers/common/qrts_ram_file_drv.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/qrts_base.h"
#include "sys/posix/qrts_errno_id.h"

// Requests: the first byte of a port command.
enum RamFileCommand : unsigned char {
    RAMF_OPEN = 1,
    RAMF_READ = 2,
    RAMF_SEEK = 3,
    RAMF_WRITE = 4,
    RAMF_NOP_SYNC = 9,
    RAMF_TRUNCATE = 14,
    RAMF_PREAD = 17,
    RAMF_PWRITE = 18,
    RAMF_NOP_ADVISE = 19,
    RAMF_GET = 30,
    RAMF_SIZE = 37,
    RAMF_NOP_ALLOCATE = 38,
    RAMF_NOP_DATASYNC = 39,
};

// Replies: the first byte of the answer.
enum : unsigned char { RAMF_REPLY_OK = 0, RAMF_REPLY_ERROR = 1, RAMF_REPLY_DATA = 2, RAMF_REPLY_NUMBER = 3 };

enum { RAMF_READ_BIT = 1, RAMF_WRITE_BIT = 2 };

// One in-memory file. Invariants: end <= size, and every byte from end to
// size is zero (so growing the file over them needs no clearing).
struct RamFileData {
    // Where replies are sent; set once by ram_file_start.
    QmbDrvPort port;
    int flags;         // RAMF_READ_BIT | RAMF_WRITE_BIT as opened; 0 before
    QmbDrvBinary* bin;  // the contents, null before open
    // Points at the bytes of bin and must be refreshed whenever bin is reallocated.
    char* buf;
    Sint size;  // capacity of bin
    // May lie beyond end after a seek; the length stays as it is until a write or truncate there.
    Sint cur;   // the position
    Sint end;   // the length
};

static uint32_t get_u32(const char* p)
{
    const unsigned char* b = (const unsigned char*)p;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

static void put_u32(char* p, uint32_t v)
{
    p[0] = (char)(v >> 24);
    p[1] = (char)(v >> 16);
    p[2] = (char)(v >> 8);
    p[3] = (char)v;
}

static void reply_ok(RamFileData* f)
{
    char h = RAMF_REPLY_OK;
    driver_output2(f->port, &h, 1, nullptr, 0);
}

// The error goes out as the text of its name behind the reply byte, not as a number.
static void reply_error(RamFileData* f, int err)
{
    char h = RAMF_REPLY_ERROR;
    const char* name = qmb_errno_id(err);
    driver_output2(f->port, &h, 1, (char*)name, strlen(name));
}

static void reply_number(RamFileData* f, Sint n)
{
    char h[5];
    h[0] = RAMF_REPLY_NUMBER;
    put_u32(h + 1, (uint32_t)n);
    driver_output2(f->port, h, 5, nullptr, 0);
}

// DATA with len bytes from p, in a binary of their own.
static void reply_data(RamFileData* f, const char* p, Sint len)
{
    // A copy, so that later writes to the file cannot alter data already on its way to the reader.
    QmbDrvBinary* bin = driver_alloc_binary(len);
    if (!bin) {
        reply_error(f, ENOMEM);
        return;
    }
    memcpy(bin->orig_bytes, p, (size_t)len);
    char h[5];
    h[0] = RAMF_REPLY_DATA;
    put_u32(h + 1, (uint32_t)len);
    driver_output_binary(f->port, h, 5, bin, 0, len);
    driver_free_binary(bin);
}

// The capacity for n bytes: the smallest multiple of 1024 above n + 512.
static Sint capacity(Sint n)
{
    if (n > LONG_MAX - 1536)
        return INT_MAX;
    return (n + 1536) / 1024 * 1024;
}

// Grows the buffer to hold n bytes, the new part zeroed: false without memory.
static bool ensure(RamFileData* f, Sint n)
{
    if (n <= f->size)
        return true;
    const Sint size = capacity(n);
    QmbDrvBinary* bin = f->bin ? driver_realloc_binary(f->bin, size) : driver_alloc_binary(size);
    if (!bin)
        return false;
    // Clears from the old capacity up, not from end: the bytes between end and size are zero
    // already. This keeps the invariant on which writes beyond the end depend.
    memset(bin->orig_bytes + f->size, 0, (size_t)(size - f->size));
    f->bin = bin;
    f->buf = bin->orig_bytes;
    f->size = size;
    return true;
}

static void ram_open(RamFileData* f, char* req, Sint len)
{
    if (len < 5) {
        reply_error(f, EINVAL);
        return;
    }
    // The request is the command byte, four bytes of flags and then the initial contents, which
    // may be empty.
    const Sint n = len - 5;
    const Sint size = capacity(n);
    // Opening again reuses the binary and replaces the contents. The fields change after the
    // allocation has succeeded, so a failure leaves flags, cur and end as they were.
    QmbDrvBinary* bin = f->bin ? driver_realloc_binary(f->bin, size) : driver_alloc_binary(size);
    if (!bin) {
        reply_error(f, ENOMEM);
        return;
    }
    f->flags = (int)get_u32(req + 1);
    f->bin = bin;
    f->buf = bin->orig_bytes;
    f->size = size;
    memset(f->buf, 0, (size_t)size);
    memcpy(f->buf, req + 5, (size_t)n);
    f->cur = 0;
    f->end = n;
    if (n >= (Sint)1 << 31)
        reply_error(f, 0);
    else
        reply_number(f, 0);
}

static void ram_read(RamFileData* f, Sint at, Sint count, bool move)
{
    if (!(f->flags & RAMF_READ_BIT)) {
        reply_error(f, EBADF);
        return;
    }
    // Cut to what the file holds: with end 10, reading 8 bytes at 6 gives 4, and at 10 or beyond
    // gives an empty DATA reply, not an error. Comparing with end - at avoids adding count to the
    // offset.
    const Sint n = at >= f->end ? 0 : (count < f->end - at ? count : f->end - at);
    reply_data(f, f->buf ? f->buf + at : "", n);
    if (move)
        f->cur += n;
}

static void ram_write(RamFileData* f, Sint at, const char* data, Sint n, bool move)
{
    if (!(f->flags & RAMF_WRITE_BIT)) {
        reply_error(f, EBADF);
        return;
    }
    // A write may start beyond the end; the gap then reads as zeros, by the invariant. With end
    // 10, five bytes written at 100 make end 105, and bytes 10 to 99 are zero.
    if (!ensure(f, at + n)) {
        reply_error(f, ENOMEM);
        return;
    }
    memcpy(f->buf + at, data, (size_t)n);
    if (at + n > f->end)
        f->end = at + n;
    if (move)
        f->cur = at + n;
    reply_number(f, n);
}

static void ram_seek(RamFileData* f, Sint offset, uint32_t whence)
{
    if (!f->flags) {
        reply_error(f, EBADF);
        return;
    }
    // whence is 0 for the start, 1 for the position and 2 for the end; larger values are refused
    // below. With end 10, offset -3 from the end gives position 7.
    const Sint base = whence == 0 ? 0 : whence == 1 ? f->cur : f->end;
    if (whence > 2 || base + offset < 0) {
        reply_error(f, EINVAL);
        return;
    }
    f->cur = base + offset;
    reply_number(f, f->cur);
}

static void ram_truncate(RamFileData* f)
{
    if (!(f->flags & RAMF_WRITE_BIT)) {
        reply_error(f, EACCES);
        return;
    }
    // Truncating at a position beyond the end makes the file longer, so there has to be room for
    // it.
    if (!ensure(f, f->cur)) {
        reply_error(f, ENOMEM);
        return;
    }
    // The cut-off bytes are cleared to keep everything behind end zero; otherwise a later write
    // further on would bring the old contents back in the gap.
    if (f->cur < f->end)
        memset(f->buf + f->cur, 0, (size_t)(f->end - f->cur));
    f->end = f->cur;
    reply_ok(f);
}

static QmbDrvData ram_file_start(QmbDrvPort port, char* command, QmbDrvOpenOpts* opts)
{
    RamFileData* f = (RamFileData*)driver_alloc(sizeof(RamFileData));
    if (!f) {
        errno = ENOMEM;
        return QMB_DRV_ERROR_ERRNO;
    }
    // All zero is the state before open: no flags, so reads, writes and seeks are refused, and a
    // null bin, which ram_file_stop checks.
    memset((void*)f, 0, sizeof(*f));
    f->port = port;
    return (QmbDrvData)f;
}

static void ram_file_stop(QmbDrvData data)
{
    RamFileData* f = (RamFileData*)data;
    if (f->bin)
        driver_free_binary(f->bin);
    driver_free(f);
}

static void ram_file_output(QmbDrvData data, char* req, QmbDrvSizeT len)
{
    RamFileData* f = (RamFileData*)data;
    if (len == 0)
        return;
    const Sint n = (Sint)len;
    // The arguments each request needs; shorter requests are refused.
    auto need = [&](Sint bytes) {
        if (n >= bytes)
            return true;
        reply_error(f, EINVAL);
        return false;
    };
    switch ((unsigned char)req[0]) {
    case RAMF_OPEN:
        ram_open(f, req, n);
        break;
    case RAMF_READ:
        if (need(5))
            ram_read(f, f->cur, get_u32(req + 1), true);
        break;
    case RAMF_PREAD:
        if (need(9)) {
            // Offsets are limited to 31 bits; one with the top bit set, a negative number in
            // signed form, is refused.
            const uint32_t at = get_u32(req + 1);
            if (at & 0x80000000u)
                reply_error(f, EINVAL);
            else
                ram_read(f, at, get_u32(req + 5), false);
        }
        break;
    case RAMF_WRITE:
        ram_write(f, f->cur, req + 1, n - 1, true);
        break;
    case RAMF_PWRITE:
        if (need(5)) {
            const uint32_t at = get_u32(req + 1);
            if (at & 0x80000000u)
                reply_error(f, EINVAL);
            else
                ram_write(f, at, req + 5, n - 5, false);
        }
        break;
    case RAMF_SEEK:
        // The offset is converted to signed first, so that 0xFFFFFFFF moves back by one and not
        // forward by 4 GB.
        if (need(9))
            ram_seek(f, (int32_t)get_u32(req + 1), get_u32(req + 5));
        break;
    case RAMF_TRUNCATE:
        ram_truncate(f);
        break;
    case RAMF_NOP_SYNC:
    case RAMF_NOP_ADVISE:
    case RAMF_NOP_ALLOCATE:
    case RAMF_NOP_DATASYNC:
        // Nothing needs flushing or reserving in memory, so these requests succeed at once,
        // provided the file is open.
        if (f->flags)
            reply_ok(f);
        else
            reply_error(f, EBADF);
        break;
    case RAMF_GET:
        // Answers the whole contents whatever the flags and position are. Before open there is no
        // buffer and end is 0, so the reply carries no data.
        reply_data(f, f->buf ? f->buf : "", f->end);
        break;
    case RAMF_SIZE:
        reply_number(f, f->end);
        break;
    default:
        break;  // unknown requests get no answer
    }
}

// Requests come in through output alone and are answered from within that call, so the driver
// needs no polling, timer or control callbacks.
QmbDrvEntry ram_file_driver_entry = {
    .init = nullptr,
    .start = ram_file_start,
    .stop = ram_file_stop,
    .output = ram_file_output,
    .ready_input = nullptr,
    .ready_output = nullptr,
    .driver_name = "ram_file_drv",
    .finish = nullptr,
    .handle = nullptr,
    .control = nullptr,
    .timeout = nullptr,
    .outputv = nullptr,
    .ready_async = nullptr,
    .flush = nullptr,
    .call = nullptr,
    .unused_event = nullptr,
    .extended_marker = (int)QMB_DRV_EXTENDED_MARKER,
    .major_version = QMB_DRV_EXTENDED_MAJOR_VERSION,
    .minor_version = QMB_DRV_EXTENDED_MINOR_VERSION,
    .driver_flags = 0,
    .handle2 = nullptr,
    .process_exit = nullptr,
    .stop_select = nullptr,
    .emergency_close = nullptr,
};
