// What check-I/O tells about itself: one information list per poll set, the
// memory it uses, and a consistency dump of every descriptor it knows.
#pragma once

#include "base/qrts_printf.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

// A list with one entry per poll set, in the order fallback, scheduler poll
// set (when there is one), kernel poll sets 0 .. n - 1. Each entry is a list
// of 13 {Key, Value} tuples: name, primary, kernel_poll, memory_size,
// total_poll_set_size, lazy_updates, pending_updates, batch_updates,
// concurrent_updates, fallback, max_fds, active_fds, poll_threads. Built
// on p's heap; the caller holds p's main lock.
Term qrts_check_io_info(process* p);

// Bytes used by the poll sets and the descriptor table.
Uint qrts_check_io_size(void);

// What the dump counted.
struct QrtsCheckIoDebugCounts {
    Uint used_fds;
    Uint driver_select_structs;
    Uint nif_select_structs;
};

// Logs one error text describing every descriptor check-I/O or its poll
// sets know, and returns the number of descriptors found inconsistent.
// With counts, thread progress is blocked while the table is read (no
// scheduler or poll thread changes it meanwhile) and the counts are filled.
int qrts_check_io_debug(QrtsCheckIoDebugCounts* counts);
// The dump itself, written into ds, with its counts (counts may be null).
// The table is read without its locks: the caller keeps it still.
int qrts_check_io_dump(DsBuf* ds, QrtsCheckIoDebugCounts* counts);
