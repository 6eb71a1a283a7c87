// system_info/1: build constants, versions, the modules that loaded native
// libraries, scheduler and processor counts, the processor topology, table
// limits, process defaults, memory and allocator information, and the
// settings of distribution, tracing and logging.

#include <cstring>

#include "base/qrts_print_target.h"
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_atoms.h"
#include "drux/bif/qrts_bif_info.h"
#include "drux/trace/qrts_crash_dump.h"
#include "drux/tracing/qrts_crash_dump_writer.h"
#include "drux/bif/qrts_bif_system.h"
#include "drux/code/drux_load_settings.h"
#include "drux/db/qrts_db.h"
#include "drux/db/qrts_db_match.h"
#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/load/drux_bif_load.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/meminfo/qrts_alloc_stats.h"
#include "drux/nif/qrts_nif_taint.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_alloc_requests.h"
#include "drux/proc/qrts_cpu_topology.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_bind.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/proc/qrts_sched_suspend.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utils.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/bits/qrts_bits.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/trace/qrts_sys_msg.h"
#include "drux/trace/qrts_trace.h"
#include "sys/common/qrts_check_io_info.h"
#include "sys/posix/qrts_exit.h"
#include "sys/unix/qrts_signals.h"
#include "sys/unix/qrts_sys_init.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthread.h"

// The version line prints this count and the key thread_pool_size answers it, so both give the
// same number for as long as they read it from here.
int qrts_info_async_threads = 1;

// What qrts_delayed_node_table_gc reports when entries are never deleted
// after a delay.
#define INFO_NEVER_DELETED 100000001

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
// Adjacent string literals join at compile time, so an x86_64 Linux build gets
// "x86_64-unknown-linux-gnu". Both parts must stay plain literals for this to work.
#define INFO_ARCHITECTURE INFO_CPU "-" INFO_OS

// Writes the one-line version text to any print target and returns what qrts_print returns. With 8
// schedulers, 4 of them online, the smp field reads [smp:8:4]; the ds field holds the dirty CPU
// total, the dirty CPU online count and the dirty I/O total. The newline is part of the text, so
// the string answered for system_version ends with it too.
int qrts_print_system_version(PrintTarget to, void* arg)
{
    Uint total, online, dirty_cpu, dirty_cpu_online, dirty_io;
    // The null arguments stand in the places of the three active counts, which the line does not
    // print.
    qrts_schedulers_state(&total, &online, nullptr, &dirty_cpu, &dirty_cpu_online, nullptr, &dirty_io, nullptr);
    return qrts_print(to, arg,
                      "Quimbo/KIV 28 [qrts-16.3.1] [source] [64-bit] [smp:%beu:%beu] [ds:%beu:%beu:%beu] "
                      "[async-threads:%d] [jit]\n",
                      total, online, dirty_cpu, dirty_cpu_online, dirty_io, qrts_info_async_threads);
}

// Builds a list of len byte values on p's heap. Each element takes one list cell of two words, so
// "28" needs 4 words. The length decides where the text ends, so text needs no terminating zero
// here.
static Term info_string(process* p, const char* text, size_t len)
{
    Term* hp = qrts_halloc(p, 2 * len, 0);
    return qrts_bld_string_n(&hp, nullptr, (const byte*)text, (Sint)len);
}

static Term info_cstring(process* p, const char* text) { return info_string(p, text, strlen(text)); }

// Prints into a temporary buffer first because the heap space needed depends on the finished
// length. The list is a copy, so the buffer can be destroyed before the return.
static Term info_system_version(process* p)
{
    DsBuf* ds = qrts_create_tmp_dsbuf(0);
    qrts_print_system_version(QRTS_PRINT_DSBUF, ds);
    Term s = info_string(p, ds->str, ds->str_len);
    qrts_destroy_tmp_dsbuf(ds);
    return s;
}

// A text report (procs, loaded, info, dist) as a binary. The caller's main lock
// is let go and other threads are stopped meanwhile, so that the printer
// locks and prints the caller like any other process while nothing moves.
static Term info_report(process* p, void (*printer)(PrintTarget, void*))
{
    DsBuf* ds = qrts_create_tmp_dsbuf(0);
    // Fetched while p is still the scheduler's current process, since the pointer is needed again
    // after that field has been cleared.
    QrtsSchedulerData* esdp = qrts_proc_sched_data(p);
    // The steps nest: unlock, clear, block, print, then unblock, lock, restore. The lock is given
    // up before the block and taken back only after the unblock, so p never holds its own main
    // lock while it waits for other threads or while the printer wants that lock.
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    // For as long as p's main lock is not held here, the scheduler shows no current process. The
    // field is set back only once the lock has been retaken.
    esdp->current_process = nullptr;
    qrts_thr_progress_block();
    printer(QRTS_PRINT_DSBUF, ds);
    qrts_thr_progress_unblock();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    esdp->current_process = p;
    // This allocates for p, so it comes after the main lock is held again. The bytes are copied
    // out before the buffer is destroyed on the next line.
    Term bin = qrts_new_binary_from_data(p, ds->str_len, (const byte*)ds->str);
    qrts_destroy_tmp_dsbuf(ds);
    return bin;
}

// Joins the two listings behind the printer signature that info_report takes, so that processes
// and ports are printed under one block and describe the same moment.
static void info_procs(PrintTarget to, void* arg)
{
    qrts_list_processes(to, arg);
    qrts_list_ports(to, arg);
}

// The largest integer: 65535 digit words with every bit set.
#define INFO_MAX_INTEGER_WORDS 65535
static Term info_max_integer(process* p)
{
    // One word more than the digits, for the header: 65536 words of 8 bytes, so each call takes
    // 512 KiB of heap. With 64 bits in a digit word the value is 2^4194240 - 1.
    Term* hp = qrts_halloc(p, INFO_MAX_INTEGER_WORDS + 1, 0);
    hp[0] = make_pos_bignum_header(INFO_MAX_INTEGER_WORDS);
    memset(hp + 1, 0xFF, INFO_MAX_INTEGER_WORDS * sizeof(Term));
    return make_boxed(hp);
}

// The count of entries of a process or port table: a table of the largest
// capacity counts one less.
#define INFO_PTAB_LARGEST 0x8000000
// Answers the count so that it never exceeds what info_ptab_limit answers for the same table. With
// a capacity of 0x8000000 a count of 5 is answered as 4; with any other capacity it stays 5.
static Term info_ptab_count(QrtsPTab* t)
{
    Sint32 n = qrts_ptab_count(t);
    Uint32 max = qrts_ptab_max(t);
    // The count is cut to the capacity before one is taken off below. A full table of the largest
    // capacity thus answers 134217727, the same number as its limit.
    if ((Uint32)n > max)
        n = (Sint32)max;
    // The test for n > 0 keeps an empty table at 0 instead of -1.
    return make_small(max == INFO_PTAB_LARGEST && n > 0 ? n - 1 : n);
}
// Takes one off the largest capacity just as info_ptab_count does; the two must change together,
// or a full table would no longer show a count equal to its limit.
static Term info_ptab_limit(QrtsPTab* t)
{
    Uint32 max = qrts_ptab_max(t);
    return make_small(max == INFO_PTAB_LARGEST ? max - 1 : max);
}

// A processor count, or unknown when the processor information has none.
static Term info_processor_count(int n)
{
    // Turning counts below 1 into an atom also means that info_logical_processors never answers
    // the 0 that its caller reads as "not my key".
    return n < 1 ? qrts_am_unknown : make_small(n);
}

// The processor counts; 0 for any other key.
static Term info_logical_processors(Term key)
{
    int configured, online, available, quota;
    // All four counts come from one call, made before the key is looked at, so it also runs for
    // keys that this helper then declines.
    qrts_get_logical_processors(&configured, &online, &available, &quota);
    if (key == qrts_am_logical_processors)
        return info_processor_count(configured);
    if (key == qrts_am_logical_processors_online)
        return info_processor_count(online);
    if (key == qrts_am_logical_processors_available)
        return info_processor_count(available);
    if (key == qrts_am_cpu_quota)
        return info_processor_count(quota);
    return 0;
}

// Both elements must be finished terms. When a call that builds the value is nested in the
// argument list, its heap allocation is complete before these three words are taken.
static Term info_pair(process* p, Term key, Term value)
{
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_tuple2(hp, key, value);
}

// [head | tail] on p's heap.
static Term info_cons(process* p, Term head, Term tail)
{
    Term* hp = qrts_halloc(p, 2, 0);
    hp[0] = head;
    hp[1] = tail;
    return make_list(hp);
}

static Term info_all_schedulers_state(process* p)
{
    Uint total, online, active, dcpu, dcpu_online, dcpu_active, dio, dio_active;
    qrts_schedulers_state(&total, &online, &active, &dcpu, &dcpu_online, &dcpu_active, &dio, &dio_active);
    // Room for three entries of 7 words each: a 4-tuple takes 5 words with its header, and its
    // list cell takes 2.
    Term* hp = qrts_halloc(p, 3 * (5 + 2), 0);
    Term list = NIL;
    // The dirty I/O entry repeats its total as the online count; a kind
    // without schedulers is left out.
    const struct {
        Term kind;
        Uint total, online, active;
    } kinds[] = {{am_dirty_io, dio, dio, dio_active}, {am_dirty_cpu, dcpu, dcpu_online, dcpu_active},
                 {am_normal, total, online, active}};
    // Each entry goes in front of the list, so the answer runs opposite to the table: normal
    // first, then dirty_cpu, then dirty_io. A new kind needs its own 7 words in the allocation
    // above.
    for (const auto& k : kinds) {
        // The normal kind is listed whatever its total; only the dirty kinds can drop out.
        if (k.kind != am_normal && k.total == 0)
            continue;
        hp[0] = make_arityval(4);
        hp[1] = k.kind;
        hp[2] = make_small(k.total);
        hp[3] = make_small(k.online);
        hp[4] = make_small(k.active);
        // The list cell lies directly behind the tuple: hp[5] is its head and points back to the
        // tuple at hp, and hp[6] is its tail, which is why the list pointer is made from hp + 5.
        hp[5] = make_boxed(hp);
        hp[6] = list;
        list = make_list(hp + 5);
        hp += 7;
    }
    return list;
}

// The time keys; 0 for any other key.
static Term info_time(process* p, Term key)
{
    if (key == am_time_offset)
        return qrts_time_offset_state_atom(qrts_time_offset_state());
    if (key == qrts_am_time_warp_mode) {
        // Modes 0, 1 and 2 return from the switch; any other value reaches the internal error
        // below it and ends the runtime instead of answering a wrong atom.
        switch (qrts_time_warp_mode()) {
        case 0:
            return qrts_am_no_time_warp;
        case 1:
            return qrts_am_single_time_warp;
        case 2:
            return qrts_am_multi_time_warp;
        }
        QRTS_INTERNAL_ERROR("Invalid time warp mode");
    }
    if (key == qrts_am_time_correction)
        return qrts_has_time_correction() ? am_true : am_false;
    // Enabled needs both time correction and a final offset (state 1). With a preliminary or
    // volatile offset the answer is disabled even when correction is on.
    if (key == qrts_am_tolerant_timeofday)
        return qrts_has_time_correction() && qrts_time_offset_state() == 1 ? am_enabled : am_disabled;
    if (key == qrts_am_start_time)
        return qrts_get_monotonic_start_time();
    if (key == qrts_am_end_time)
        return qrts_get_monotonic_end_time(p);
    if (key == qrts_am_os_monotonic_time_source)
        return qrts_monotonic_time_source(p);
    if (key == qrts_am_os_system_time_source)
        return qrts_system_time_source(p);
    return 0;
}

// The process defaults; 0 for any other key.
static Term info_defaults(process* p, Term key)
{
    if (key == am_max_heap_size) {
        QrtsHeapFactory hfact;
        qrts_factory_proc_init(&hfact, p);
        // Built by the same function and from the same two settings as the old value that
        // system_flag(max_heap_size, _) answers, so the two maps have the same form.
        Term map = qrts_max_heap_size_map(&hfact, H_MAX_SIZE, H_MAX_FLAGS);
        qrts_factory_close(&hfact);
        return map;
    }
    if (key == am_garbage_collection) {
        // Keys and values are matched by index, so both arrays must keep the same order and
        // length. Here max_heap_size is the bare size; its flags appear only under the key of its
        // own.
        const Term keys[] = {am_max_heap_size, am_min_bin_vheap_size, am_min_heap_size, am_fullsweep_after};
        const Uint values[] = {H_MAX_SIZE, BIN_VH_MIN_SIZE, H_MIN_SIZE, qrts_max_gen_gcs};
        Term list = NIL;
        // Counting down while consing in front leaves the list in the order of keys. The test
        // reads i before lowering it, so four entries are visited as 3, 2, 1, 0 and the unsigned
        // index is never used below 0.
        for (size_t i = std::size(keys); i-- > 0;) {
            // The integer is made first, as a large one may need heap of its own. The 5 words that
            // follow hold the pair in hp[0] to hp[2] and the list cell in hp[3] and hp[4].
            Term v = qrts_make_integer(values[i], p);
            Term* hp = qrts_halloc(p, 5, 0);
            hp[3] = qrts_tuple2(hp, keys[i], v);
            hp[4] = list;
            list = make_list(hp + 3);
        }
        return list;
    }
    if (key == am_message_queue_data) {
        // Exactly one of the two flags has to be set. With both or neither no case matches, and
        // the internal error below ends the runtime.
        switch (qrts_default_spo_flags & (QRTS_SPO_OFF_HEAP_MSGQ | QRTS_SPO_ON_HEAP_MSGQ)) {
        case QRTS_SPO_OFF_HEAP_MSGQ:
            return am_off_heap;
        case QRTS_SPO_ON_HEAP_MSGQ:
            return am_on_heap;
        }
        QRTS_INTERNAL_ERROR("Inconsistent message queue management state");
    }
    if (key == am_async_dist)
        return (qrts_default_spo_flags & QRTS_SPO_ASYNC_DIST) ? am_true : am_false;
    return 0;
}

// {Module, Name, Arity} of every BIF whose module name has no '.', the last
// row first.
static Term info_snifs(process* p)
{
    Term list = NIL;
    for (int i = 0; i < QRTS_BIF_SIZE; i++) {
        const BifEntry* e = &bif_table[i];
        const AtomEntry* ae = atom_tab(atom_val(e->module));
        // The search is bounded by the atom's stored length rather than by a terminating zero. A
        // module named quimbo is kept; one with a dot anywhere in its name is skipped.
        if (memchr(qrts_atom_get_name(ae), '.', (size_t)ae->len))
            continue;
        // Four words for the tuple {Module, Name, Arity} and two for the list cell behind it,
        // taken only for rows that are kept.
        Term* hp = qrts_halloc(p, 4 + 2, 0);
        Term mfa = qrts_tuple3(hp, e->module, e->name, make_small(e->arity));
        hp[4] = mfa;
        hp[5] = list;
        list = make_list(hp + 4);
    }
    return list;
}

// The build's constants, versions, tables and settings read elsewhere; 0
// for any other key.
static Term info_build(process* p, Term key)
{
    if (key == am_os_type)
        return QRTS_GLOBAL_LIT_OS_TYPE;
    if (key == am_os_version)
        return QRTS_GLOBAL_LIT_OS_VERSION;
    if (key == qrts_am_c_compiler_used) {
        // Seven words: four for {4, 2, 1} and three for the pair around it. The answer is {gnuc,
        // {4, 2, 1}} with these fixed numbers, whichever compiler built the runtime.
        Term* hp = qrts_halloc(p, 4 + 3, 0);
        Term version = qrts_tuple3(hp, make_small(4), make_small(2), make_small(1));
        return qrts_tuple2(hp + 4, qrts_am_gnuc, version);
    }
    if (key == qrts_am_driver_version)
        return info_cstring(p, "3.3");
    if (key == qrts_am_nif_version)
        return info_cstring(p, "2.17");
    if (key == qrts_am_snifs)
        return info_snifs(p);
    if (key == qrts_am_taints)
        return qrts_nif_taints(p);
    if (key == qrts_am_emu_args)
        return qrts_get_emu_args(p);
    // A negative setting means no timeout and is answered as infinity. The sign has to be tested
    // before the cast to Uint, which would turn -1 into a huge number.
    if (key == qrts_am_halt_flush_timeout)
        return qrts_halt_flush_timeout < 0 ? am_infinity : qrts_make_integer((Uint)qrts_halt_flush_timeout, p);
    if (key == qrts_am_delayed_node_table_gc) {
        Uint secs = qrts_delayed_node_table_gc();
        return secs == INFO_NEVER_DELETED ? am_infinity : qrts_make_integer(secs, p);
    }
    // Reading the limit works although system_flag answers notsup to any attempt to change it.
    if (key == am_outstanding_system_requests_limit)
        return qrts_make_integer(qrts_get_outstanding_system_requests_limit(), p);
    if (key == qrts_am_qts_count)
        return qrts_make_integer(qrts_qts_table_count(), p);
    if (key == qrts_am_qts_limit)
        return qrts_make_integer(qrts_db_get_max_tabs(), p);
    // Asked for its side effect: the state is printed by the call, and the caller gets only true.
    if (key == qrts_am_thread_progress) {
        qrts_thr_progress_dbg_print_state();
        return am_true;
    }
    return 0;
}

// One text per operation of ops, formatted with fmt and consed in front
// of list: the operations come out in reverse order.
static Term info_atomic_ops(process* p, const char* fmt, const char** ops, Term list)
{
    // The array ends with a null pointer, so an empty one gives list back unchanged. With the
    // format "qthr_native_atomic32_%s()" an operation named read becomes
    // "qthr_native_atomic32_read()".
    for (; *ops; ops++) {
        char text[1024];
        int len = snprintf(text, sizeof text, fmt, *ops);
        Term s = info_string(p, text, (size_t)len);
        list = info_cons(p, s, list);
    }
    return list;
}

// Answers a list of five entries: three triples {Name, Implementation, Operations} for the atomics
// and two pairs {Name, Implementation} for the spinlocks.
Term qrts_get_qthread_info(process* p)
{
    const char* impl = "gcc_atomic_and_sync_builtins";
    Term dw_ops = NIL;
    // Without native double-word atomics the operations stay an empty list, and the entry below
    // says "no" in place of the implementation. The entry itself is always present.
    if (qthr_have_native_dw_atomic()) {
        dw_ops = info_atomic_ops(p, "qthr_native_dw_atomic_%s()", qthr_native_dw_atomic_ops(), NIL);
        // The first list is passed on as the tail, so the su_dw operations stand in front of the
        // dw ones in a single list.
        dw_ops = info_atomic_ops(p, "qthr_native_su_dw_atomic_%s()", qthr_native_su_dw_atomic_ops(), dw_ops);
    }
    Term entries[] = {
        qrts_tuple3(qrts_halloc(p, 4, 0), info_cstring(p, "32-bit native atomics"), info_cstring(p, impl),
                    info_atomic_ops(p, "qthr_native_atomic32_%s()", qthr_native_atomic32_ops(), NIL)),
        qrts_tuple3(qrts_halloc(p, 4, 0), info_cstring(p, "64-bit native atomics"), info_cstring(p, impl),
                    info_atomic_ops(p, "qthr_native_atomic64_%s()", qthr_native_atomic64_ops(), NIL)),
        qrts_tuple3(qrts_halloc(p, 4, 0), info_cstring(p, "Double word native atomics"),
                    info_cstring(p, qthr_have_native_dw_atomic() ? impl : "no"), dw_ops),
        info_pair(p, info_cstring(p, "Native spinlocks"), info_cstring(p, "native-atomics")),
        info_pair(p, info_cstring(p, "Native rw-spinlocks"), info_cstring(p, "native-atomics")),
    };
    Term list = NIL;
    // Walks from the last entry to the first, because consing in front would otherwise turn the
    // order of the table around.
    for (size_t i = std::size(entries); i-- > 0;)
        list = info_cons(p, entries[i], list);
    return list;
}

// {Node, Controller} of every connected node: the visible connections, then
// the hidden ones, each in reverse list order.
static Term info_dist_ctrl(process* p)
{
    // The read lock is held from the counting to the last entry, since the heap space is sized
    // from the counts. A node linked in between would make the loop write past the end of that
    // space.
    qthr_rwmutex_rlock(&qrts_dist_table_rwmtx);
    Uint n = (Uint)(qrts_no_of_visible_dist_entries + qrts_no_of_hidden_dist_entries);
    // Five words for each node, three for the pair and two for its list cell, so 3 connected nodes
    // take 15. The loop moves hp past each pair by hand, while qrts_bld_cons moves it past the
    // cell.
    Term* hp = qrts_halloc(p, 5 * n, 0);
    Term list = NIL;
    // The hidden nodes are walked first so that they end up behind the visible ones, as each pair
    // goes in front of the list.
    for (DistEntry* dep : {qrts_hidden_dist_entries, qrts_visible_dist_entries}) {
        for (; dep; dep = dep->next) {
            Term pair = qrts_tuple2(hp, dep->sysname, dep->cid);
            hp += 3;
            list = qrts_bld_cons(&hp, nullptr, pair, list);
        }
    }
    qthr_rwmutex_runlock(&qrts_dist_table_rwmtx);
    return list;
}

// The topology of which (used, detected or defined), formatted by
// quimbo:format_cpu_topology/1 through a trap; badarg for any other which.
static Term info_cpu_topology(process* p, Term which)
{
    Term topology = qrts_get_cpu_topology_term(p, which);
    // A topology term of 0 means that which was not accepted, and it becomes badarg before
    // anything is handed to the trap.
    if (!topology)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return qrts_bif_trap(p, qrts_format_cpu_topology_trap, &topology, 1);
}

// The scheduler bindings and the group maps; 0 for any other key.
static Term info_cpu(process* p, Term key)
{
    if (key == qrts_am_update_cpu_info)
        return qrts_update_cpu_info() ? qrts_am_changed : qrts_am_unchanged;
    if (key == qrts_am_scheduler_bind_type)
        return qrts_bound_schedulers_term();
    if (key == qrts_am_scheduler_bindings)
        return qrts_get_schedulers_binds(p);
    if (key == qrts_am_reader_groups_map)
        return qrts_get_reader_groups_map(p);
    if (key == qrts_am_decentralized_counter_groups_map)
        return qrts_get_decentralized_counter_groups_map(p);
    return 0;
}

// Settings of other subsystems read as they stand; 0 for any other key.
static Term info_settings(process* p, Term key)
{
    if (key == am_compat_rel)
        return make_small(qrts_compat_rel);
    // Negative is the mark for a level that is not set; 0 and above are answered as numbers.
    if (key == qrts_am_modified_timing_level)
        return qrts_modified_timing_level < 0 ? am_undefined : make_small(qrts_modified_timing_level);
    if (key == qrts_am_port_parallelism)
        return qrts_port_parallelism ? am_true : am_false;
    if (key == qrts_am_drux_jump_table)
        return qrts_drux_jump_table() ? am_true : am_false;
    if (key == am_break_ignored)
        return qrts_break_ignored() ? am_true : am_false;
    if (key == am_trace_control_word)
        return qrts_make_integer(db_get_trace_control_word(), p);
    if (key == qrts_am_qts_realloc_moves)
        return qrts_qts_realloc_always_moves ? am_true : am_false;
    if (key == qrts_am_qts_always_compress)
        return qrts_qts_always_compress ? am_true : am_false;
    if (key == am_creation)
        return qrts_make_integer(qrts_this_node->creation, p);
    if (key == qrts_am_dist_ctrl)
        return info_dist_ctrl(p);
    if (key == qrts_am_dist_buf_busy_limit)
        return qrts_make_integer(qrts_dist_buf_busy_limit, p);
    // This answer is wrapped as {sequential_tracer, Tracer}, unlike the system logger below, which
    // is answered bare.
    if (key == am_sequential_tracer)
        return info_pair(p, am_sequential_tracer, qrts_system_seq_tracer_term(p));
    if (key == qrts_am_system_logger)
        return qrts_get_system_logger();
    if (key == qrts_am_qthread_info)
        return qrts_get_qthread_info(p);
    if (key == qrts_am_qthread_used_tse)
        return qrts_make_integer((Uint64)qthr_no_used_tse(), p);
    if (key == qrts_am_compile_info) {
        const Term keys[] = {am_ldflags, am_cflags, am_config_h};
        const char* texts[] = {qrts_build_ldflags, qrts_build_cflags, qrts_build_config_h};
        Term list = NIL;
        // The two arrays are matched by index, and the downward walk makes the list come out as
        // ldflags, cflags, config_h.
        for (size_t i = std::size(keys); i-- > 0;)
            list = info_cons(p, info_pair(p, keys[i], info_cstring(p, texts[i])), list);
        return list;
    }
    return 0;
}

// The tuple keys.
static Term info_tuple_key(process* p, Term key)
{
    const Term* t = tuple_val(key);
    Uint arity = arityval(t[0]);
    // The arity is compared before any element is read: t[0] is the header, and t[2] and t[3]
    // exist only in tuples of at least that size. Keep this order in new branches, as && stops at
    // the first false test.
    if (arity == 2 && t[1] == qrts_am_cpu_topology)
        return info_cpu_topology(p, t[2]);
    if (arity == 2 && t[1] == qrts_am_internal_cpu_topology) {
        Term topology = qrts_get_cpu_topology_term(p, t[2]);
        return topology ? topology : qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    // Internal and external word size are the same here, both the size of a term; any other second
    // element falls through to badarg.
    if (arity == 2 && t[1] == am_wordsize && (t[2] == am_internal || t[2] == am_external))
        return make_small(sizeof(Term));
    // Fixed answers, as no check is run: ok for test_leak and 0 for test_overflow. Any other
    // second element drops out of this block and ends in badarg.
    if (arity == 2 && t[1] == qrts_am_memory_checker) {
        if (t[2] == qrts_am_test_leak)
            return am_ok;
        if (t[2] == qrts_am_test_overflow)
            return make_small(0);
    }
    // The pairs for allocator and allocator_sizes trap with the second element as the only
    // argument, so the process gets its answer from the function trapped to and not from here.
    if (arity == 2 && t[1] == am_allocator)
        return qrts_bif_trap(p, qrts_alloc_info_trap, &t[2], 1);
    if (arity == 2 && t[1] == am_allocator_sizes)
        return qrts_bif_trap(p, qrts_alloc_sizes_trap, &t[2], 1);
    if (arity == 3 && (t[1] == am_allocator || t[1] == am_allocator_sizes || t[1] == am_memory_internal)) {
        // The sizes-only mode is on for allocator_sizes and memory_internal and off for allocator;
        // the last argument of the request then tells memory_internal from the other two.
        int only_sizes = t[1] != am_allocator;
        // The answer true says only that the request was accepted and carries no figures. A
        // refused request falls through to badarg.
        if (qrts_request_alloc_info(p, t[2], t[3], only_sizes, t[1] == am_memory_internal))
            return am_true;
    }
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

// Constant answers: the key and the atom it answers.
struct InfoConstant {
    Term key;
    Term value;
};

// Tries the key in stages: the table of constants, the keys answered in place, the helpers that
// return 0 for keys not theirs, and last the tuple keys. The first match returns, and a key that
// nobody claims fails the caller with badarg.
Term system_info_1(process* p, Term* args, QrtsCodePtr I)
{
    Term key = args[0];
    // A static local is initialized once, when control first gets here, even if several schedulers
    // call at the same time. The atoms it lists must have their values before that first call.
    static const InfoConstant constants[] = {
        {am_build_type, am_opt},      {am_emu_type, am_opt},          {am_emu_flavor, qrts_am_jit},
        {am_endian, am_little},       {am_heap_type, am_private},     {am_threads, am_true},
        {qrts_am_smp_support, am_true},    {qrts_am_kernel_poll, am_true},      {qrts_am_io_thread, am_false},
        {qrts_am_lock_checking, am_false}, {qrts_am_lock_counting, am_false},   {qrts_am_debug_compiled, am_false},
        {qrts_am_dynamic_trace, am_none},  {qrts_am_dynamic_trace_probes, am_false},
        {qrts_am_hipq_architecture, am_undefined}, {qrts_am_literal_test, qrts_am_range},
        {qrts_am_eager_check_io, am_true}, {qrts_am_port_tasks, am_true}, {qrts_am_constant_pool_support, am_true},
    };
    for (const InfoConstant& c : constants) {
        if (key == c.key)
            return c.value;
    }
    Uint total, online, active, dirty_cpu, dirty_cpu_online, dirty_io;
    // One call supplies all scheduler counts for the keys below, so schedulers_state answers three
    // numbers from the same reading. It runs for every key that is not in the constants table.
    qrts_schedulers_state(&total, &online, &active, &dirty_cpu, &dirty_cpu_online, nullptr, &dirty_io, nullptr);
    if (key == am_wordsize)
        return make_small(sizeof(Term));
    if (key == qrts_am_context_reductions)
        return make_small(4000);
    // This release and the version below also stand as literals in the text of
    // qrts_print_system_version; change them together.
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
    if (key == am_procs)
        return info_report(p, info_procs);
    if (key == am_loaded)
        return info_report(p, loaded);
    if (key == am_info)
        return info_report(p, info);
    if (key == am_dist)
        return info_report(p, qrts_distribution_info);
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
        // Answers 0 when the caller has no scheduler data.
        return make_small(esdp ? esdp->no : 0);
    }
    if (Term t = info_logical_processors(key))
        return t;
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
        return info_pair(p, am_min_heap_size, qrts_make_integer(H_MIN_SIZE, p));
    if (key == am_min_bin_vheap_size)
        return info_pair(p, am_min_bin_vheap_size, qrts_make_integer(BIN_VH_MIN_SIZE, p));
    if (key == am_heap_sizes)
        return qrts_heap_sizes(p);
    // Only the bare atom is answered here; the tuple keys that begin with allocator go to
    // info_tuple_key.
    if (key == am_allocator)
        return qrts_allocator_options(p);
    if (key == am_alloc_util_allocators)
        return qrts_alloc_util_allocators(p);
    if (key == am_allocated_areas)
        return qrts_allocated_areas(nullptr, nullptr, p);
    if (key == qrts_am_check_io)
        return qrts_check_io_info(p);
    if (key == qrts_am_schedulers_state) {
        Term* hp = qrts_halloc(p, 4, 0);
        return qrts_tuple3(hp, make_small(total), make_small(online), make_small(active));
    }
    if (key == qrts_am_all_schedulers_state)
        return info_all_schedulers_state(p);
    if (key == am_multi_scheduling) {
        int blocked = qrts_is_multi_scheduling_blocked();
        // The sign carries the kind of block: 0 is enabled, positive is blocked, negative is
        // blocked_normal. These are the same atoms that system_flag(multi_scheduling, _) answers.
        return blocked == 0 ? am_enabled : blocked > 0 ? am_blocked : am_blocked_normal;
    }
    // With a single scheduler the list is empty without asking. Otherwise the second argument
    // selects the blockers of the normal kind.
    if (key == qrts_am_multi_scheduling_blockers || key == qrts_am_normal_multi_scheduling_blockers)
        return total == 1 ? NIL : qrts_multi_scheduling_blockers(p, key == qrts_am_normal_multi_scheduling_blockers);
    if (key == qrts_am_scheduling_statistics || key == qrts_am_total_scheduling_statistics)
        return qrts_sched_stat_term(p, key == qrts_am_total_scheduling_statistics);
    // The helpers below answer 0 for a key not theirs, so none may trap
    // or fail (the non-value is 0).
    if (key == qrts_am_cpu_topology)
        return info_cpu_topology(p, am_used);
    if (Term t = info_time(p, key))
        return t;
    if (Term t = info_defaults(p, key))
        return t;
    if (Term t = info_build(p, key))
        return t;
    if (Term t = info_settings(p, key))
        return t;
    if (Term t = info_cpu(p, key))
        return t;
    // The result is returned directly and not tested against 0, so info_tuple_key may trap or fail
    // where the helpers above may not.
    if (is_tuple(key))
        return info_tuple_key(p, key);
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}
