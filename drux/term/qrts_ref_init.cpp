// Start-up of references and unique integers: the shared counters and the
// unique-integer layout.
#include <sys/time.h>

#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_ref_internal.h"
#include "drux/term/qrts_term_build.h"

// Each item on a cache line of its own: the counters change all the time,
// the rest never after start-up.
QRTS_CACHE_ALIGNED Uint64 qrts_ref_start_value;
QRTS_CACHE_ALIGNED qthr_atomic qrts_global_ref_counter;
QRTS_CACHE_ALIGNED QrtsUniqueLayout qrts_unique_layout;
QRTS_CACHE_ALIGNED qthr_atomic qrts_unique_global_counter;
QRTS_CACHE_ALIGNED qthr_atomic qrts_unique_monotonic_counter;

#define QRTS_REF_START_MULTIPLIER 268438039u

QrtsTermSchedData* (*qrts_term_sched_data_hook)(const process* p) QRTS_LOW_WRITE;

void qrts_bif_unique_init(int schedulers, int dirty_cpu_schedulers, int dirty_io_schedulers)
{
    QRTS_ASSERT(schedulers >= 1 && dirty_cpu_schedulers >= 0 && dirty_io_schedulers >= 0);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    Uint64 s = (Uint64)tv.tv_sec, u = (Uint64)tv.tv_usec;
    qrts_ref_start_value = (s | (u << 32)) * QRTS_REF_START_MULTIPLIER + u;

    qrts_magic_ref_tables_init(schedulers);

    Uint32 highest = (Uint32)(schedulers + dirty_cpu_schedulers + dirty_io_schedulers);
    int bits = qrts_fit_in_bits_int64((Sint64)highest);
    qrts_unique_layout.left_shift = bits;
    qrts_unique_layout.right_shift = 64 - bits;
    qrts_unique_layout.mask = (Uint64(1) << bits) - 1;
    qrts_unique_layout.highest_thr_id = highest;

    // No barrier: start-up is single-threaded, and the threads that use the
    // counters are created later, which orders these stores before their
    // first use.
    qthr_atomic_init(&qrts_global_ref_counter, (Sint)qrts_ref_start_value);
    qthr_atomic_init(&qrts_unique_global_counter, -1);
    qthr_atomic_init(&qrts_unique_monotonic_counter, -1);
}

void qrts_sched_bif_unique_init(QrtsTermSchedData* sd)
{
    sd->unique = 0;
    sd->ref = qrts_ref_start_value;
}
