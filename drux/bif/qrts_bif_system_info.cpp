// system_info/1: build constants, versions, scheduler and processor counts,
// table limits, process defaults and memory and allocator information.
#include <unistd.h>

#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_atoms.h"
#include "drux/bif/qrts_bif_info.h"
#include "drux/gc/qrts_gc.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_alloc_stats.h"
#include "drux/print/qrts_logger.h"
#include "drux/print/qrts_print_target.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_suspend.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_term_build.h"
#include "sys/common/qrts_check_io_info.h"

int qrts_info_async_threads = 1;

// The architecture this runtime was built for and runs on.
#if defined(__aarch64__)
#define INFO_CPU "aarch64"
#elif defined(__x86_64__)
#define INFO_CPU "x86_64"
#else
#error "unknown processor"
#endif
#if defined(__APPLE__)
#define INFO_OS "apple-darwin"
#else
#define INFO_OS "unknown-linux-gnu"
#endif
#define INFO_ARCHITECTURE INFO_CPU "-" INFO_OS

int qrts_print_system_version(PrintTarget to, void* arg)
{
    Uint total, online, dirty_cpu, dirty_cpu_online, dirty_io;
    qrts_schedulers_state(&total, &online, nullptr, &dirty_cpu, &dirty_cpu_online, nullptr, &dirty_io, nullptr);
    return qrts_print(to, arg,
                      "Quimbo/KIV 28 [qrts-16.3.1] [source] [64-bit] [smp:%beu:%beu] [ds:%beu:%beu:%beu] "
                      "[async-threads:%d] [jit]\n",
                      total, online, dirty_cpu, dirty_cpu_online, dirty_io, qrts_info_async_threads);
}

static Term info_string(process* p, const char* text, size_t len)
{
    Term* hp = qrts_halloc(p, 2 * len, 0);
    return qrts_bld_string_n(&hp, nullptr, (const byte*)text, (Sint)len);
}

static Term info_cstring(process* p, const char* text) { return info_string(p, text, strlen(text)); }

static Term info_uint(process* p, Uint64 v)
{
    Uint sz = 0;
    qrts_bld_uint64(nullptr, &sz, v);
    Term* hp = qrts_halloc(p, sz, 0);
    return qrts_bld_uint64(&hp, nullptr, v);
}

static Term info_system_version(process* p)
{
    DsBuf* ds = qrts_create_tmp_dsbuf(0);
    qrts_print_system_version(QRTS_PRINT_DSBUF, ds);
    Term s = info_string(p, ds->str, ds->str_len);
    qrts_destroy_tmp_dsbuf(ds);
    return s;
}

// The largest integer: 65535 digit words with every bit set.
#define INFO_MAX_INTEGER_WORDS 65535
static Term info_max_integer(process* p)
{
    Term* hp = qrts_halloc(p, INFO_MAX_INTEGER_WORDS + 1, 0);
    hp[0] = make_pos_bignum_header(INFO_MAX_INTEGER_WORDS);
    memset(hp + 1, 0xFF, INFO_MAX_INTEGER_WORDS * sizeof(Term));
    return make_boxed(hp);
}

// The count of entries of a process or port table: a table of the largest
// capacity counts one less.
#define INFO_PTAB_LARGEST 0x8000000
static Term info_ptab_count(QrtsPTab* t)
{
    Sint32 n = qrts_ptab_count(t);
    Uint32 max = qrts_ptab_max(t);
    if ((Uint32)n > max)
        n = (Sint32)max;
    return make_small(max == INFO_PTAB_LARGEST && n > 0 ? n - 1 : n);
}
static Term info_ptab_limit(QrtsPTab* t)
{
    Uint32 max = qrts_ptab_max(t);
    return make_small(max == INFO_PTAB_LARGEST ? max - 1 : max);
}

static Term info_logical_processors(void)
{
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n < 1 ? qrts_am_unknown : make_small(n);
}

static Term info_logical_processors_online(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? qrts_am_unknown : make_small(n);
}

static Term info_pair(process* p, Term key, Term value)
{
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_tuple2(hp, key, value);
}

// Constant answers: the key's text and the atom it answers.
struct InfoConstant {
    Term key;
    Term value;
};

Term system_info_1(process* p, Term* args, QrtsCodePtr I)
{
    Term key = args[0];
    static const InfoConstant constants[] = {
        {am_build_type, am_opt},      {am_emu_type, am_opt},          {am_emu_flavor, qrts_am_jit},
        {am_endian, am_little},       {am_heap_type, am_private},     {am_threads, am_true},
        {qrts_am_smp_support, am_true},    {qrts_am_kernel_poll, am_true},      {qrts_am_io_thread, am_false},
        {qrts_am_lock_checking, am_false}, {qrts_am_lock_counting, am_false},   {qrts_am_debug_compiled, am_false},
        {qrts_am_dynamic_trace, am_none},  {qrts_am_dynamic_trace_probes, am_false},
    };
    for (const InfoConstant& c : constants) {
        if (key == c.key)
            return c.value;
    }
    Uint total, online, active, dirty_cpu, dirty_cpu_online, dirty_io;
    qrts_schedulers_state(&total, &online, &active, &dirty_cpu, &dirty_cpu_online, nullptr, &dirty_io, nullptr);
    if (key == am_wordsize)
        return make_small(sizeof(Term));
    if (key == qrts_am_context_reductions)
        return make_small(4000);
    if (key == qrts_am_kiv_release)
        return info_cstring(p, "28");
    if (key == am_version)
        return info_cstring(p, "16.3.1");
    if (key == am_machine)
        return info_cstring(p, "DRUX");
    if (key == am_system_architecture)
        return info_cstring(p, INFO_ARCHITECTURE);
    if (key == am_system_version)
        return info_system_version(p);
    if (key == qrts_am_schedulers || key == qrts_am_schedulers_total)
        return make_small(total);
    if (key == am_schedulers_online)
        return make_small(online);
    if (key == qrts_am_schedulers_active)
        return make_small(active);
    if (key == qrts_am_dirty_cpu_schedulers)
        return make_small(dirty_cpu);
    if (key == am_dirty_cpu_schedulers_online)
        return make_small(dirty_cpu_online);
    if (key == qrts_am_dirty_io_schedulers)
        return make_small(dirty_io);
    if (key == qrts_am_run_queues)
        return make_small(qrts_no_run_queues);
    if (key == am_scheduler_id) {
        QrtsSchedulerData* esdp = qrts_proc_sched_data(p);
        return make_small(esdp ? esdp->no : 0);
    }
    if (key == qrts_am_logical_processors || key == qrts_am_logical_processors_available)
        return info_logical_processors();
    if (key == qrts_am_logical_processors_online)
        return info_logical_processors_online();
    if (key == am_thread_pool_size)
        return make_small(qrts_info_async_threads);
    if (key == am_process_count)
        return info_ptab_count(&qrts_proc);
    if (key == am_process_limit)
        return info_ptab_limit(&qrts_proc);
    if (key == am_port_count)
        return info_ptab_count(&qrts_port);
    if (key == am_port_limit)
        return info_ptab_limit(&qrts_port);
    if (key == qrts_am_atom_count)
        return make_small(atom_table_size());
    if (key == qrts_am_atom_limit)
        return make_small(qrts_get_atom_limit());
    if (key == qrts_am_max_integer)
        return info_max_integer(p);
    if (key == am_fullsweep_after)
        return info_pair(p, am_fullsweep_after, make_small(qrts_max_gen_gcs));
    if (key == am_min_heap_size)
        return info_pair(p, am_min_heap_size, info_uint(p, H_MIN_SIZE));
    if (key == am_min_bin_vheap_size)
        return info_pair(p, am_min_bin_vheap_size, info_uint(p, BIN_VH_MIN_SIZE));
    if (key == am_heap_sizes)
        return qrts_heap_sizes(p);
    if (key == am_allocator)
        return qrts_allocator_options(p);
    if (key == am_alloc_util_allocators)
        return qrts_alloc_util_allocators(p);
    if (key == am_allocated_areas)
        return qrts_allocated_areas(nullptr, nullptr, p);
    if (key == qrts_am_check_io)
        return qrts_check_io_info(p);
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}
