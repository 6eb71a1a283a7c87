// Scheduler settings and their keywords.
//
// All of these are written on the main thread during start-up before any
// scheduler exists. The threshold and spin counts are atomics because
// schedulers read them while running and a later interface may change them;
// relaxed access suffices, each is a lone tuning value.
#include "drux/proc/qrts_sched_settings.h"

#include "drux/proc/qrts_aux_work.h"

#include <cerrno>
#include <cstring>

// Holds the scheduler tuning values as globals and turns option keywords into them. Each setter
// looks its keyword up in a constant table and writes only after the checks pass, so a rejected
// call changes nothing. qrts_early_init_scheduling gives the per-type settings their defaults
// through the same setters, so it has to run before option values are applied or it would
// overwrite them.
int qrts_sched_thread_suggested_stack_size QRTS_LOW_WRITE;
int qrts_dcpu_sched_thread_suggested_stack_size QRTS_LOW_WRITE;
int qrts_dio_sched_thread_suggested_stack_size QRTS_LOW_WRITE;
int qrts_modified_timing_level QRTS_LOW_WRITE = -1;
int qrts_port_parallelism QRTS_LOW_WRITE;
// Indexed by level: level 4 gives a delay of 1 and a budget of 1333. The level is -1 while the
// feature is off, so it must be tested before it is used as an index.
const QrtsModifiedTiming qrts_modified_timings[QRTS_MODIFIED_TIMING_LEVELS] = {
    {0, 4000}, {1, 3000}, {10, 2000}, {0, 3500}, {1, 1333}, {10, 3636}, {0, 1000}, {1, 2857}, {10, 800}, {0, 3428},
};
int qrts_sched_compact_load QRTS_LOW_WRITE = 1;
int qrts_sched_balance_util QRTS_LOW_WRITE = 0;
Uint64 qrts_runq_supervision_interval QRTS_LOW_WRITE = 0;

// Zero until early initialisation, which would read as level "very_high" here and as busy wait
// "none" below.
QrtsSchedWakeupOtherSettings qrts_sched_wakeup_other[QRTS_SCHED_TYPES];
QrtsSchedBusyWaitSettings qrts_sched_busy_wait[QRTS_SCHED_TYPES];
// Must match "medium" in wake_cleanup_keywords: early initialisation does not set this one, so the
// initialiser is the default.
Uint64 qrts_sched_wake_cleanup_threshold QRTS_LOW_WRITE = 65536;

struct SchedKeyword {
    const char* keyword;
    // 64 bits wide for the cleanup budgets; the wake-up levels and types, at most 4, are narrowed
    // to Uint32 without loss.
    Uint64 value;
};

static const SchedKeyword wakeup_threshold_keywords[] = {
    {"very_high", QRTS_SCHED_WAKEUP_OTHER_VERY_HIGH}, {"high", QRTS_SCHED_WAKEUP_OTHER_HIGH},
    {"medium", QRTS_SCHED_WAKEUP_OTHER_MEDIUM},       {"low", QRTS_SCHED_WAKEUP_OTHER_LOW},
    {"very_low", QRTS_SCHED_WAKEUP_OTHER_VERY_LOW},
};

static const SchedKeyword wakeup_type_keywords[] = {
    {"default", QRTS_SCHED_WAKEUP_OTHER_TYPE_DEFAULT},
    {"legacy", QRTS_SCHED_WAKEUP_OTHER_TYPE_LEGACY},
};

static const SchedKeyword wake_cleanup_keywords[] = {
    {"very_lazy", 4194304}, {"lazy", 524288}, {"medium", 65536}, {"eager", 16384}, {"very_eager", 1024},
};

// Busy-wait keywords: spins on later passes and on the first pass.
struct BusyWaitKeyword {
    const char* keyword;
    Uint32 aux_work_spins;
    Uint32 first_pass_spins;
};

static const BusyWaitKeyword busy_wait_keywords[] = {
    {"very_long", 40000, 40000}, {"long", 20000, 20000},   {"medium", 10000, 10000},
    {"short", 0, 10000},         {"very_short", 0, 5000}, {"none", 0, 0},
};

// Matches the whole keyword, case included; keyword must not be null. The result points into a
// static table and stays valid.
template <typename Entry, size_t N>
static const Entry* find_keyword(const Entry (&table)[N], const char* keyword)
{
    for (const Entry& e : table)
        if (strcmp(e.keyword, keyword) == 0)
            return &e;
    return nullptr;
}

static bool valid_type(int type)
{
    return type >= 0 && type < QRTS_SCHED_TYPES;
}

int qrts_sched_set_wakeup_other_threshold(int type, const char* keyword)
{
    const SchedKeyword* k = find_keyword(wakeup_threshold_keywords, keyword);
    // The type is checked before it indexes the settings array.
    if (!k || !valid_type(type))
        return EINVAL;
    qrts_sched_wakeup_other[type].threshold.store((Uint32)k->value, std::memory_order_relaxed);
    return 0;
}

int qrts_sched_set_wakeup_other_type(int type, const char* keyword)
{
    const SchedKeyword* k = find_keyword(wakeup_type_keywords, keyword);
    if (!k || !valid_type(type))
        return EINVAL;
    qrts_sched_wakeup_other[type].type = (Uint32)k->value;
    return 0;
}

int qrts_sched_set_busy_wait_threshold(int type, const char* keyword)
{
    const BusyWaitKeyword* k = find_keyword(busy_wait_keywords, keyword);
    if (!k || !valid_type(type))
        return EINVAL;
    // Two separate stores, so a running reader could pair a new count with an old one. "short"
    // stores 0 here and 10000 below.
    qrts_sched_busy_wait[type].aux_work_spins.store(k->aux_work_spins, std::memory_order_relaxed);
    qrts_sched_busy_wait[type].first_pass_spins.store(k->first_pass_spins, std::memory_order_relaxed);
    return 0;
}

int qrts_sched_set_wake_cleanup_threshold(const char* keyword)
{
    const SchedKeyword* k = find_keyword(wake_cleanup_keywords, keyword);
    if (!k)
        return EINVAL;
    qrts_sched_wake_cleanup_threshold = k->value;
    return 0;
}

void qrts_early_init_scheduling(int no_aux_work_threads)
{
    qrts_aux_work_timeout_early_init(no_aux_work_threads);
    for (int type = 0; type < QRTS_SCHED_TYPES; type++) {
        qrts_sched_set_wakeup_other_threshold(type, "medium");
        qrts_sched_set_wakeup_other_type(type, "default");
        qrts_sched_set_busy_wait_threshold(type, "medium");
    }
    // Has to follow the loop, which gave the dirty types "medium".
    qrts_sched_set_busy_wait_threshold(QRTS_SCHED_TYPE_DIRTY_CPU, "short");
    qrts_sched_set_busy_wait_threshold(QRTS_SCHED_TYPE_DIRTY_IO, "short");
}
