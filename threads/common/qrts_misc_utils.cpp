// Millisecond sleep and the names used in lock reports.
#include "threads/include/internal/qrts_misc_utils.h"

#include <sys/select.h>

#include <cerrno>

// Sleeps by calling select with no descriptors, only a timeout, and maps lock flags and options to
// static strings for reports.
int qrts_milli_sleep(long ms)
{
    if (ms <= 0)
        return 0;
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    // The remainder keeps the microseconds below one million: 1500 ms becomes 1 s and 500000 us.
    tv.tv_usec = (ms % 1000) * 1000;
    if (select(0, nullptr, nullptr, nullptr, &tv) == 0)
        return 0;
    // Returns 1 when a signal cut the sleep short; the remaining time is not slept.
    return errno == EINTR ? 1 : -1;
}

// Lock type names by flags & 7 (rows) and bit 0x20 (columns).
static const char* const qrts_lock_type_names[QRTS_LOCK_FLAGS_TYPE_MASK + 1][2] = {
    {"garbage", "garbage"},
    {"spinlock", "rw_spinlock"},
    {"mutex", "rw_mutex"},
    {"proclock", "proclock"},
    {"garbage", "garbage"},
    {"garbage", "garbage"},
    {"garbage", "garbage"},
    {"garbage", "garbage"},
};

const char* qrts_lock_flags_get_type_name(Uint16 flags)
{
    return qrts_lock_type_names[flags & QRTS_LOCK_FLAGS_TYPE_MASK][(flags & QRTS_LOCK_FLAGS_READ_WRITE) != 0];
}

const char* qrts_lock_options_get_short_desc(Uint16 options)
{
    // Matches whole values, so 6 is both bits together and any extra bit gives "none".
    switch (options) {
    case 2:
        return "r";
    case 4:
        return "w";
    case 6:
        return "rw";
    default:
        return "none";
    }
}
