// qrts_debug:get_internal_state/1 and qrts_debug:set_internal_state/2: the
// runtime's test hooks. They are off at start: until
// set_internal_state(available_internal_state, true) switches them on
// (logging a warning), every other call fails as an undefined function.
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_atoms.h"
#include "drux/bif/qrts_bif_ext.h"
#include "drux/bif/qrts_bif_info.h"
#include "drux/bif/qrts_bif_re.h"
#include "drux/bif/qrts_bif_unicode.h"
#include "drux/bif/qrts_bin_search.h"
#include "drux/bits/qrts_binary.h"
#include "drux/code/drux_load_settings.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_persistent_term.h"
#include "drux/db/qrts_flxctr.h"
#include "drux/dist/qrts_node_tables.h"
#include "drux/gc/qrts_gc.h"
#include "drux/mem/qrts_alloc_stats.h"
#include "drux/mem/qrts_mmap_info.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_ptab_list.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/sig/qrts_process_info.h"
#include "drux/sig/qrts_sig_queue_buffers.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_hash.h"
#include "drux/term/qrts_unique.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/common/qrts_check_io_info.h"
#include "sys/posix/qrts_exit.h"

// 1 while the hooks are available. Relaxed: the flag orders nothing else.
static qthr_atomic internal_state_enabled;

// The most reductions a time slice gives.
#define STATE_SLICE_REDS 4000

void qrts_internal_state_init(void) { qthr_atomic_init(&internal_state_enabled, 0); }

// The test magic binary's destructor: nothing to release.
static int test_magic_ref_destructor(Binary*) { return 1; }

#define TEST_MAGIC_PAYLOAD 24

// The atom of index n, making atoms "am<count in hex>" until it exists. A
// name that is taken already gets a suffix, so that every round adds an
// atom; an index the table can never reach is refused.
static Term state_atom(process* p, Term n)
{
    if (!is_small(n) || signed_val(n) < 0 || signed_val(n) >= qrts_get_atom_limit())
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Uint ix = (Uint)signed_val(n);
    while ((Uint)atom_table_size() <= ix) {
        int count = atom_table_size();
        char name[32];
        int len = snprintf(name, sizeof name, "am%x", count);
        am_atom_put(name, len);
        for (int k = 1; atom_table_size() == count; k++) {
            len = snprintf(name, sizeof name, "am%x_%d", count, k);
            am_atom_put(name, len);
        }
    }
    return make_atom(ix);
}

static Term state_magic_ref(Term ref)
{
    if (!is_internal_ref(ref))
        return am_false;
    const Term* obj = boxed_val(ref);
    if (!is_magic_ref_thing_with_hdr(obj)) {
        if (is_pid_ref_thing_header(obj[0]))
            return am_false;
        return (((const RefThing*)obj)->num[1] & QRTS_REF_MAGIC_FLAG) ? am_true : am_false;
    }
    return THE_NON_VALUE;  // built by the caller: it needs the heap
}

static Term state_magic_ref_info(process* p, Term ref)
{
    const MagicBinary* mb = qrts_magic_ref_binary(ref);
    Term a = qrts_make_integer((UWord)mb, p);
    Term r = qrts_make_integer((Uint)mb->refc.load(std::memory_order_relaxed), p);
    Term test = mb->destructor == test_magic_ref_destructor ? am_true : am_false;
    return qrts_tuple3(qrts_halloc(p, 4, 0), a, r, test);
}

// Runs fn with the caller's main lock released, so that no thread waits on
// it while fn waits for other threads.
template <typename F>
static auto state_unlocked(process* p, F fn)
{
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    auto res = fn();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    return res;
}

static Term state_sint(process* p, Sint64 v)
{
    Uint sz = 0;
    qrts_bld_sint64(nullptr, &sz, v);
    Term* hp = qrts_halloc(p, sz, 0);
    return qrts_bld_sint64(&hp, nullptr, v);
}

// The atom keys of get_internal_state besides those of the process
// tables; 0 for any other key.
static Term state_get_atom_key(process* p, Term key)
{
    if (key == qrts_am_force_heap_frags || key == qrts_am_scheduler_dump || key == qrts_am_hashmap_collision_bonanza)
        return am_false;
    if (key == qrts_am_re_yield_coverage)
        return am_undefined;
    if (key == qrts_am_lc_graph)
        return am_notsup;
    if (key == qrts_am_check_io_debug) {
        QrtsCheckIoDebugCounts counts{};
        int res = state_unlocked(p, [&] { return qrts_check_io_debug(&counts); });
        Uint sz = 5;
        for (Uint v : {counts.used_fds, counts.driver_select_structs, counts.nif_select_structs})
            qrts_bld_uint(nullptr, &sz, v);
        Term* hp = qrts_halloc(p, sz, 0);
        Term c1 = qrts_bld_uint(&hp, nullptr, counts.used_fds);
        Term c2 = qrts_bld_uint(&hp, nullptr, counts.driver_select_structs);
        Term c3 = qrts_bld_uint(&hp, nullptr, counts.nif_select_structs);
        return qrts_bld_tuple(&hp, nullptr, 4, make_small(res), c1, c2, c3);
    }
    if (key == am_processes)
        return qrts_debug_ptab_list(p, &qrts_proc);
    if (key == qrts_am_processes_bif_info)
        return qrts_debug_ptab_list_bif_info(p, &qrts_proc);
    if (key == qrts_am_nbalance)
        return qrts_make_integer(state_unlocked(p, [] { return qrts_debug_nbalance(); }), p);
    if (key == am_memory) {
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        qrts_thr_progress_block();
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        Term res = qrts_memory(nullptr, nullptr, p, THE_NON_VALUE);
        qrts_thr_progress_unblock();
        return res;
    }
    if (key == qrts_am_mmap)
        return qrts_mmap_debug_info(p);
    if (key == qrts_am_unique_monotonic_integer_state)
        return qrts_debug_get_unique_monotonic_integer_state(p);
    if (key == qrts_am_min_unique_monotonic_integer)
        return state_sint(p, qrts_get_min_unique_monotonic_integer());
    if (key == qrts_am_min_unique_integer)
        return state_sint(p, qrts_get_min_unique_integer());
    if (key == qrts_am_flxctr_memory_usage) {
        Sint bytes = qrts_flxctr_debug_memory_usage();
        return bytes == -1 ? am_notsup : qrts_make_integer((Uint)bytes, p);
    }
    if (key == am_persistent_term)
        return qrts_debug_persistent_term_xtra_info(p);
    if (key == qrts_am_debugger_support)
        return (qrts_debugger_flags & QRTS_DEBUGGER_ENABLED) ? am_true : am_false;
    return 0;
}

// The loop limits: default (-1) or a small integer; the previous limit.
static Term state_loop_limit(process* p, Term value, Sint (*set)(Sint))
{
    if (value != am_default && (!is_small(value) || signed_val(value) < 0))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return state_sint(p, set(value == am_default ? -1 : signed_val(value)));
}

static Sint state_binary_loop_limit(Sint limit) { return (Sint)qrts_binary_set_loop_limit(limit); }

static Term state_process_info_args(process* p)
{
    Term* hp = qrts_halloc(p, 2 * QRTS_PI_ITEMS, 0);
    Term list = NIL;
    for (int i = QRTS_PI_ITEMS; i-- > 0;) {
        hp[0] = process_info_items[i].name;
        hp[1] = list;
        list = make_list(hp);
        hp += 2;
    }
    return list;
}

static Term state_next_id(process* p, QrtsPTab* t, int set, Uint64 data)
{
    Sint64 id = qrts_ptab_test_next_id(t, set, data);
    return id < 0 ? am_false : qrts_make_integer((Uint64)id, p);
}

Term qrts_debug_get_internal_state_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!qthr_atomic_read(&internal_state_enabled))
        return qrts_bif_fail(p, QRTS_FREASON_UNDEF);
    Term key = args[0];
    if (is_atom(key)) {
        if (key == qrts_am_reds_left)
            return make_small(p->reds_left);
        if (key == qrts_am_available_internal_state)
            return am_true;
        if (key == qrts_am_process_info_args)
            return state_process_info_args(p);
        if (key == qrts_am_next_pid)
            return state_next_id(p, &qrts_proc, 0, 0);
        if (key == qrts_am_next_port)
            return state_next_id(p, &qrts_port, 0, 0);
        if (Term res = state_get_atom_key(p, key))
            return res;
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    if (is_tuple_arity(key, 3)) {
        const Term* t = tuple_val(key);
        if (t[1] == qrts_am_check_time_config) {
            int mode = t[3] == qrts_am_no_time_warp      ? 0
                       : t[3] == qrts_am_single_time_warp ? 1
                       : t[3] == qrts_am_multi_time_warp  ? 2
                                                          : -1;
            if ((t[2] != am_true && t[2] != am_false) || mode < 0)
                return qrts_bif_fail(p, QRTS_FREASON_BADARG);
            return qrts_check_time_adj_support(t[2] == am_true, mode) ? am_true : am_false;
        }
        if (t[1] == qrts_am_make_unique_integer) {
            Term res = qrts_debug_make_unique_integer(p, t[2], t[3]);
            return is_non_value(res) ? qrts_bif_fail(p, QRTS_FREASON_BADARG) : res;
        }
        if (t[1] == am_term_to_binary)
            return qrts_debug_term_to_binary(p, t[2], t[3]);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    if (is_tuple_arity(key, 2)) {
        Term what = tuple_val(key)[1];
        Term arg = tuple_val(key)[2];
        if (what == am_atom)
            return state_atom(p, arg);
        if (what == qrts_am_internal_hash)
            return qrts_make_integer(qrts_internal_hash(arg), p);
        if (what == qrts_am_process_status && is_internal_pid(arg))
            return qrts_process_status(nullptr, arg);
        if (what == am_magic_ref) {
            Term res = state_magic_ref(arg);
            return is_non_value(res) ? state_magic_ref_info(p, arg) : res;
        }
    }
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

// set_internal_state(available_internal_state, Bool): allowed while the
// hooks are off.
static Term state_switch(process* p, Term on)
{
    if (on != am_true && on != am_false)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Sint old = qthr_atomic_xchg(&internal_state_enabled, on == am_true);
    if (on == am_true) {
        DsBuf* ds = qrts_create_logger_dsbuf();
        qrts_dsprintf(ds, "Process %T ", p->id);
        if (qrts_this_node->sysname != am_nonode_at_nohost)
            qrts_dsprintf(ds, "on node %T ", qrts_this_node->sysname);
        qrts_dsprintf(ds, "enabled access to the emulator internal state.\n"
                          "NOTE: This is an qrts internal test feature and should *only* be used by KIV "
                          "test-suites.\n");
        qrts_send_warning_to_logger(p->group_leader, ds);
    }
    return old ? am_true : am_false;
}

// Sleeps ms milliseconds on the calling thread, also when interrupted.
static void state_sleep(Sint64 ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A test magic binary behind a new magic reference: {Ref, Address}.
static Term state_make_magic_ref(process* p)
{
    MagicBinary* mb = qrts_create_magic_binary(TEST_MAGIC_PAYLOAD, test_magic_ref_destructor);
    Term a = qrts_make_integer((UWord)mb, p);
    Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE + 3, 0);
    Term ref = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
    return qrts_tuple2(hp, ref, a);
}

Term qrts_debug_set_internal_state_2(process* p, Term* args, QrtsCodePtr I)
{
    Term key = args[0];
    Term value = args[1];
    if (key == qrts_am_available_internal_state)
        return state_switch(p, value);
    if (!qthr_atomic_read(&internal_state_enabled))
        return qrts_bif_fail(p, QRTS_FREASON_UNDEF);
    if (key == qrts_am_reds_left) {
        if (!is_small(value))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        Sint n = signed_val(value);
        if (n <= STATE_SLICE_REDS) {
            p->reds_left = (Sint32)(n > 0 ? n : 0);
            if (QrtsSchedulerData* esdp = qrts_proc_sched_data(p))
                esdp->virtual_reds = 0;
        }
        return am_true;
    }
    if (key == qrts_am_sleep || key == qrts_am_block_scheduler) {
        if (!is_small(value))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        if (signed_val(value) > 0) {
            qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
            state_sleep(signed_val(value));
            qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        }
        return am_true;
    }
    if ((key == qrts_am_next_pid || key == qrts_am_next_port) && is_small(value) && signed_val(value) >= 0)
        return state_next_id(p, key == qrts_am_next_pid ? &qrts_proc : &qrts_port, 1, (Uint64)signed_val(value));
    if (key == qrts_am_gc_state && (value == am_true || value == am_false)) {
        bool was_enabled = !(p->flags & F_DISABLE_GC);
        qrts_set_gc_state(p, value == am_true);
        return was_enabled ? am_true : am_false;
    }
    if (key == qrts_am_make && value == am_magic_ref)
        return state_make_magic_ref(p);
    if (key == qrts_am_block && is_small(value)) {
        if (signed_val(value) > 0) {
            qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
            qrts_thr_progress_block();
            state_sleep(signed_val(value));
            qrts_thr_progress_unblock();
            qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        }
        return am_true;
    }
    if (key == qrts_am_binary_loop_limit)
        return state_loop_limit(p, value, state_binary_loop_limit);
    if (key == qrts_am_re_loop_limit)
        return state_loop_limit(p, value, qrts_re_set_loop_limit);
    if (key == qrts_am_unicode_loop_limit)
        return state_loop_limit(p, value, qrts_unicode_set_loop_limit);
    if (key == qrts_am_test_long_gc_sleep && is_small(value) && signed_val(value) >= 0) {
        qrts_test_long_gc_sleep = (Uint)signed_val(value);
        return am_true;
    }
    if (key == qrts_am_unique_monotonic_integer_state)
        return qrts_debug_set_unique_monotonic_integer_state(value) ? am_true : am_false;
    if (key == qrts_am_jit_asm_dump && (value == am_true || value == am_false)) {
        int old = qrts_jit_asm_dump;
        qrts_jit_asm_dump = value == am_true;
        return old ? am_true : am_false;
    }
    if (key == qrts_am_debugger_support) {
        if (value != am_true)
            return am_badarg;
        qrts_debugger_flags |= QRTS_DEBUGGER_ENABLED;
        return am_ok;
    }
    if (key == qrts_am_proc_sig_buffers)
        return value == am_true ? (qrts_proc_sig_queue_force_buffers(p) ? am_true : am_false) : am_notsup;
    if (key == qrts_am_code_mod_permission && value == am_false) {
        qrts_release_code_mod_permission();
        return am_true;
    }
    if (key == qrts_am_code_mod_permission && value == am_true) {
        if (qrts_try_seize_code_mod_permission(p))
            return am_true;
        // Queued and suspended: the call runs again once resumed.
        qrts_bif_yield_reds(p);
        return qrts_bif_trap(p, &bif_trap_exports__[BIF_qrts_debug_set_internal_state_2], args, 2);
    }
    if (key == qrts_am_abort)
        qrts_exit(-2, "%T\n", value);
    if (key == qrts_am_process_uniq_counter && is_small(value)) {
        p->unique_counter = (Uint64)signed_val(value);
        return am_ok;
    }
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}
