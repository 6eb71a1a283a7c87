// Scheduler settings fixed at start-up: the scheduler counts, the balancing
// switches and the tuning keywords of each scheduler type (wake-up threshold
// and strategy, busy wait, wake-cleanup threshold).
//
// Scheduler types: 0 normal, 1 dirty CPU, 2 dirty I/O.
#pragma once

#include <atomic>

#include "base/qrts_base.h"
#include "drux/thr/qrts_sched_counts.h"

#define QRTS_SCHED_TYPE_NORMAL 0
#define QRTS_SCHED_TYPE_DIRTY_CPU 1
#define QRTS_SCHED_TYPE_DIRTY_IO 2
#define QRTS_SCHED_TYPES 3

// Largest number of schedulers of any kind, and of async threads.
#define QRTS_MAX_NO_OF_SCHEDULERS 1024
#define QRTS_MAX_NO_OF_DIRTY_IO_SCHEDULERS 1024

// Wake-up threshold levels and strategies.
#define QRTS_SCHED_WAKEUP_OTHER_VERY_HIGH 0
#define QRTS_SCHED_WAKEUP_OTHER_HIGH 1
#define QRTS_SCHED_WAKEUP_OTHER_MEDIUM 2
#define QRTS_SCHED_WAKEUP_OTHER_LOW 3
#define QRTS_SCHED_WAKEUP_OTHER_VERY_LOW 4
#define QRTS_SCHED_WAKEUP_OTHER_TYPE_DEFAULT 0
#define QRTS_SCHED_WAKEUP_OTHER_TYPE_LEGACY 1


// Suggested stack sizes of the scheduler threads in kilowords: normal
// (128, -sss), dirty CPU and dirty I/O (40, -sssdcpu, -sssdio).
extern int qrts_sched_thread_suggested_stack_size;
extern int qrts_dcpu_sched_thread_suggested_stack_size;
extern int qrts_dio_sched_thread_suggested_stack_size;
// The default of the port parallelism scheduling hint (-spp): 1 when port
// tasks of one port may run in parallel.
extern int qrts_port_parallelism;
// The modified timing level, -1 off (-T), and its settings by level: the
// milliseconds a spawn makes its caller wait, and the budget of a time
// slice.
extern int qrts_modified_timing_level;
struct QrtsModifiedTiming {
    int delay;
    int reds;
};
#define QRTS_MODIFIED_TIMING_LEVELS 10
extern const QrtsModifiedTiming qrts_modified_timings[QRTS_MODIFIED_TIMING_LEVELS];

extern int qrts_sched_compact_load;  // -scl
extern int qrts_sched_balance_util;  // -sub
// Milliseconds between run-queue supervisor checks; 0: no supervisor (-sfwi).
extern Uint64 qrts_runq_supervision_interval;

// Keyword settings per scheduler type. Only the level and the strategy come
// from the keywords; the rest of the wake-up rule is derived from them when
// the run queues are made.
struct QrtsSchedWakeupOtherSettings {
    std::atomic<Uint32> threshold;  // QRTS_SCHED_WAKEUP_OTHER_*
    Uint32 type;                    // QRTS_SCHED_WAKEUP_OTHER_TYPE_*
};

struct QrtsSchedBusyWaitSettings {
    // Spins before sleeping on a later pass of the idle path, after a wake-up
    // that brought no run-queue work.
    std::atomic<Uint32> aux_work_spins;
    // Spins before sleeping on the first pass of the idle path.
    std::atomic<Uint32> first_pass_spins;
};

extern QrtsSchedWakeupOtherSettings qrts_sched_wakeup_other[QRTS_SCHED_TYPES];
extern QrtsSchedBusyWaitSettings qrts_sched_busy_wait[QRTS_SCHED_TYPES];
// Budget of later-op cleanup per aux-work run (default 65536).
extern Uint64 qrts_sched_wake_cleanup_threshold;

// Keyword setters: 0 when the keyword is known, else EINVAL (22) and the
// setting stays as it was.
int qrts_sched_set_wakeup_other_threshold(int type, const char* keyword);
int qrts_sched_set_wakeup_other_type(int type, const char* keyword);
int qrts_sched_set_busy_wait_threshold(int type, const char* keyword);
int qrts_sched_set_wake_cleanup_threshold(const char* keyword);

// Before the flags are read: every type gets wake-up threshold "medium",
// strategy "default" and busy wait "medium"; the dirty types then busy wait
// "short".
void qrts_early_init_scheduling(int no_aux_work_threads);
