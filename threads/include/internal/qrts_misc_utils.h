// Small services of the thread library's host layer: a millisecond sleep and
// the short names of lock types and lock options used in lock reports.
#pragma once

#include "base/qrts_base.h"

// Sleeps `ms` milliseconds: 0 done (at once for ms <= 0), 1 interrupted by a
// signal, -1 another error.
int qrts_milli_sleep(long ms);

// Lock flags: the type in the low three bits, bit 0x20 a read/write lock.
#define QRTS_LOCK_FLAGS_TYPE_MASK 0x7
#define QRTS_LOCK_FLAGS_READ_WRITE 0x20
// "spinlock", "rw_spinlock", "mutex", "rw_mutex", "proclock" or "garbage".
const char* qrts_lock_flags_get_type_name(Uint16 flags);

// Lock options: 2 read, 4 write. "r", "w", "rw", otherwise "none".
const char* qrts_lock_options_get_short_desc(Uint16 options);
