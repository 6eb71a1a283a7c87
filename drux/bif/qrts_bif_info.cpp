// statistics/1, fun_info/2, fun_info_mfa/1, is_process_alive/1 and the BIF
// it continues in, is_system_process/1, the error-logger warning map,
// get_module_info/1,2, the lock-counting stubs, and the start-up of the
// introspection BIFs.
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_atoms.h"
#include "drux/bif/qrts_bif_info.h"
#include "drux/code/drux_code_header.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_module.h"
#include "drux/code/qrts_ranges.h"
#include "drux/dist/qrts_ext.h"
#include "drux/dist/qrts_ext_deps.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_alloc_requests.h"
#include "drux/proc/qrts_io_bytes_request.h"
#include "drux/proc/qrts_proc_dump.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/proc/qrts_time_util.h"
#include "drux/bits/qrts_bits.h"
#include "drux/gc/qrts_gc.h"
#include "drux/sig/qrts_process_info.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_term_build.h"
#include "sys/unix/qrts_sys_init.h"

// Answers questions about the running system: statistics, funs, whether processes live, allocator
// scans and the contents of loaded modules. What can be read at once is built on the caller's
// heap; what other threads or processes must supply is requested first, and the caller then traps
// to an export that collects the replies, or gets a reference or reply count to wait on.
// qrts_bif_info_init fills the trap pointers below and the shared static terms, so it must run
// before any of these functions is called. This list holds the default items of process_info/1.
Term qrts_process_info_default_items;

// Looked up once by qrts_bif_info_init and only read afterwards. A BIF that traps passes the
// pointer on as it stands, so each must be set before the first trap.
const export_* qrts_alloc_info_trap;
const export_* qrts_alloc_sizes_trap;
const export_* qrts_gather_sched_wall_time_res_trap;
const export_* qrts_gather_gc_info_res_trap;
const export_* qrts_gather_io_bytes_trap;
const export_* qrts_gather_msacc_res_trap;
const export_* qrts_is_process_alive_trap;
const export_* qrts_get_internal_state_blocked_trap;

// ---------------------------------------------------------------------------
// statistics/1

// {A, B} of two unsigned 64-bit numbers on p's heap.
static Term info_uint_pair(process* p, Uint64 a, Uint64 b)
{
    Term ta = qrts_make_integer(a, p);
    Term tb = qrts_make_integer(b, p);
    return qrts_tuple2(qrts_halloc(p, 3, 0), ta, tb);
}

// The run queue lengths as a list, or as a tuple with as_tuple.
static Term info_run_queues(process* p, int with_active, int with_dirty_io, bool as_tuple)
{
    // One entry per run queue, one more in every case, and another with with_dirty_io: 4 run
    // queues give 5 or 6 entries.
    Uint n = (Uint)qrts_no_run_queues + 1 + (with_dirty_io ? 1 : 0);
    Uint* lengths = (Uint*)qrts_alloc(QRTS_ALC_T_TMP, n * sizeof(Uint));
    qrts_run_queues_len(lengths, 0, with_active, with_dirty_io);
    // Words for the frame of the result: a header and n elements for a tuple, or two words per
    // list cell. The loop below adds what lengths too large for a small integer need. Both it and
    // the building pass read the saved lengths, so the size still fits when the queues change
    // meanwhile.
    Uint sz = as_tuple ? n + 1 : 2 * n;
    for (Uint i = 0; i < n; i++)
        qrts_bld_uint(nullptr, &sz, lengths[i]);
    Term* hp = qrts_halloc(p, sz, 0);
    Term res;
    if (as_tuple) {
        // The elements are collected outside the heap first, because the tuple builder takes them
        // as one array.
        Term* elems = (Term*)qrts_alloc(QRTS_ALC_T_TMP, n * sizeof(Term));
        for (Uint i = 0; i < n; i++)
            elems[i] = qrts_bld_uint(&hp, nullptr, lengths[i]);
        res = qrts_bld_tuplev(&hp, nullptr, n, elems);
        qrts_free(QRTS_ALC_T_TMP, elems);
    } else {
        res = NIL;
        // Built from the last entry to the first, so that the list comes out in queue order.
        for (Uint i = n; i-- > 0;)
            res = qrts_bld_cons(&hp, nullptr, qrts_bld_uint(&hp, nullptr, lengths[i]), res);
    }
    qrts_free(QRTS_ALC_T_TMP, lengths);
    return res;
}

static Term info_total_run_queues(process* p, int locked, int with_active, int with_dirty_io)
{
    // Without an array to fill, only the returned total is used.
    return qrts_make_integer(qrts_run_queues_len(nullptr, locked, with_active, with_dirty_io), p);
}

static Term info_wall_time(process* p, int dirty)
{
    // The dirty flag goes in twice, so the two kinds of dirty scheduler are included or left out
    // together.
    Term ref = qrts_sched_wall_time_request(p, 0, 0, dirty, dirty);
    // No reference means that no request was made and no reply will come. Trapping would then wait
    // for nothing, so the answer is undefined.
    if (is_non_value(ref))
        return am_undefined;
    return qrts_bif_trap(p, qrts_gather_sched_wall_time_res_trap, &ref, 1);
}

Term statistics_1(process* p, Term* args, QrtsCodePtr I)
{
    Term key = args[0];
    // Context switches have no count since the last call, so the second element is a constant 0
    // that keeps the shape of a pair.
    if (key == am_context_switches)
        return info_uint_pair(p, qrts_get_total_context_switches(), 0);
    if (key == am_reductions || key == am_exact_reductions) {
        Uint64 total, since;
        if (key == am_reductions)
            qrts_get_total_reductions(&total, &since);
        else
            qrts_get_exact_total_reductions(p, &total, &since);
        return info_uint_pair(p, total, since);
    }
    if (key == am_runtime) {
        Uint user, sys, user_diff, sys_diff;
        qrts_runtime_elapsed_both(&user, &sys, &user_diff, &sys_diff);
        // User and system time are added, both in the totals and in the differences.
        return info_uint_pair(p, (Uint64)user + sys, (Uint64)user_diff + sys_diff);
    }
    if (key == am_wall_clock) {
        Uint total, diff;
        qrts_wall_clock_elapsed_both(&total, &diff);
        return info_uint_pair(p, total, diff);
    }
    // The only key that asks for the lengths with locked set; the totals below read them without
    // it and so may mix different moments.
    if (key == am_run_queue)
        return info_total_run_queues(p, 1, 0, 0);
    if (key == am_total_run_queue_lengths)
        return info_total_run_queues(p, 0, 0, 0);
    if (key == am_total_run_queue_lengths_all)
        return info_total_run_queues(p, 0, 0, 1);
    if (key == am_total_active_tasks)
        return info_total_run_queues(p, 0, 1, 0);
    if (key == am_total_active_tasks_all)
        return info_total_run_queues(p, 0, 1, 1);
    if (key == am_run_queue_lengths)
        return info_run_queues(p, 0, 0, false);
    if (key == am_run_queue_lengths_all)
        return info_run_queues(p, 0, 1, false);
    if (key == am_active_tasks)
        return info_run_queues(p, 1, 0, false);
    if (key == am_active_tasks_all)
        return info_run_queues(p, 1, 1, false);
    // The same figures as run_queue_lengths_all, but as a tuple.
    if (key == qrts_am_run_queues)
        return info_run_queues(p, 0, 1, true);
    if (key == am_scheduler_wall_time)
        return info_wall_time(p, 0);
    if (key == am_scheduler_wall_time_all)
        return info_wall_time(p, 1);
    if (key == am_garbage_collection) {
        Term ref = qrts_gc_info_request(p);
        if (is_non_value(ref))
            return am_undefined;
        return qrts_bif_trap(p, qrts_gather_gc_info_res_trap, &ref, 1);
    }
    if (key == am_io) {
        Term targs[2] = {qrts_request_io_bytes(p), make_small(qrts_no_schedulers)};
        return qrts_bif_trap(p, qrts_gather_io_bytes_trap, targs, 2);
    }
    if (key == am_microstate_accounting) {
        Term targs[2];
        // The request also writes the second trap argument through the pointer, so it must run
        // before targs is used.
        targs[0] = qrts_msacc_request(p, QRTS_MSACC_GATHER, &targs[1]);
        if (is_non_value(targs[0]))
            return am_undefined;
        return qrts_bif_trap(p, qrts_gather_msacc_res_trap, targs, 2);
    }
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

// ---------------------------------------------------------------------------
// fun_info/2 and fun_info_mfa/1

// The module and function name a fun reports: a local fun's from the code
// it runs in the active code index (the fun entry's module and [] while
// that code is not loaded), an export fun's from its export.
static void info_fun_mfa(const FunThing* ft, Term* module, Term* name)
{
    // The header word tells which member of entry is in use. An export fun has ep and a local one
    // fe, so nothing in entry may be read before this test.
    if (!is_local_fun_header(ft->thing_word)) {
        *module = ft->entry.ep->info.module;
        *name = ft->entry.ep->info.function;
        return;
    }
    const qmb_fun_entry* fe = ft->entry.fe;
    // The code address is taken for the active code index, so the answer follows the code that is
    // current now, not the code that was current when the fun was made.
    const QrtsCodeMFA_* mfa = qrts_find_function_from_pc(fe->addresses[qrts_active_code_ix()]);
    *module = mfa ? mfa->module : fe->module;
    *name = mfa ? mfa->function : NIL;
}

Term fun_info_2(process* p, Term* args, QrtsCodePtr I)
{
    Term fun = args[0];
    Term what = args[1];
    if (!is_any_fun(fun))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const FunThing* ft = fun_val(fun);
    bool local = is_local_fun_header(ft->thing_word);
    // Null for an export fun, so fe may be read only after local has been tested.
    const qmb_fun_entry* fe = local ? ft->entry.fe : nullptr;
    Uint env_size = fun_header_env_size(ft->thing_word);
    Term* hp;
    Term val;
    if (what == am_arity) {
        val = make_small(fun_header_arity(ft->thing_word));
    } else if (what == am_env) {
        // Two words for each cell and three for the tuple around the list: an environment of 2
        // terms takes 7 words.
        hp = qrts_halloc(p, 2 * env_size + 3, 0);
        val = NIL;
        // Goes backwards so that the list keeps the order of the environment. Afterwards hp stands
        // at the three words left for the tuple.
        for (Uint i = env_size; i-- > 0;) {
            hp[0] = ft->env[i];
            hp[1] = val;
            val = make_list(hp);
            hp += 2;
        }
        // Returns here, because the pair is already paid for in this allocation; the other items
        // get theirs at the end.
        return qrts_tuple2(hp, am_env, val);
    } else if (what == am_module || what == am_name) {
        Term module, name;
        info_fun_mfa(ft, &module, &name);
        val = what == am_module ? module : name;
    } else if (what == am_index || what == am_new_index || what == am_uniq || what == am_pid || what == am_refc) {
        // These items exist only for local funs; an export fun answers undefined to all of them.
        // For a local fun, pid and refc are fixed answers, the init process and 1, and do not come
        // from the fun entry.
        if (!local)
            val = am_undefined;
        else if (what == am_index)
            val = make_small(fe->old_index);
        else if (what == am_new_index)
            val = make_small(fe->index);
        else if (what == am_uniq)
            val = make_small(fe->old_uniq);
        else if (what == am_pid)
            val = qrts_init_process_id;
        else
            val = make_small(1);
    } else if (what == am_new_uniq) {
        // The identifier is 16 raw bytes, copied into a new binary.
        val = local ? qrts_new_binary_from_data(p, 16, fe->uniq) : am_undefined;
    } else if (what == am_type) {
        val = local ? am_local : am_external;
    } else {
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    hp = qrts_halloc(p, 3, 0);
    return qrts_tuple2(hp, what, val);
}

Term fun_info_mfa_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_any_fun(args[0]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const FunThing* ft = fun_val(args[0]);
    Term module, name;
    // Uses the same lookup as fun_info_2, so module and name agree between the two. The arity
    // comes from the fun's own header and is known even when its code is not loaded.
    info_fun_mfa(ft, &module, &name);
    Term* hp = qrts_halloc(p, 4, 0);
    return qrts_tuple3(hp, module, name, make_small(fun_header_arity(ft->thing_word)));
}

// ---------------------------------------------------------------------------
// Processes

static bool info_caller_has_signals(process* p)
{
    // The masked state converts to true when at least one of the three flags is set.
    return qrts_proc_read_state(p) & (QRTS_PSFLG_MSG_SIG_IN_Q | QRTS_PSFLG_NMSG_SIG_IN_Q | QRTS_PSFLG_SIG_Q);
}

// An answer about pid, returned only after the caller has handled the
// signals waiting for it.
static Term info_after_signals(process* p, Term pid, Term answer)
{
    // With nothing waiting the answer goes back at once. Otherwise pid and answer travel through
    // the trap, so the caller cannot see the answer before the effects of signals that had already
    // reached it.
    if (!info_caller_has_signals(p))
        return answer;
    Term targs[2] = {pid, answer};
    return qrts_bif_trap(p, &qrts_bif_handle_signals_return_export, targs, 2);
}

// A pid of an earlier incarnation of this node.
static bool info_is_old_local_pid(Term pid)
{
    // Such a pid carries this node's name but counts as external, as it belongs to an earlier
    // start. Its process cannot be running now, so callers answer false instead of badarg.
    return is_external_pid(pid) && external_thing_ptr(pid)->node->dist_entry == qrts_this_dist_entry;
}

Term is_process_alive_1(process* p, Term* args, QrtsCodePtr I)
{
    Term pid = args[0];
    // The caller is running, so it is alive whatever its flags say; no lookup is needed.
    if (pid == p->id)
        return am_true;
    if (!is_internal_pid(pid)) {
        if (info_is_old_local_pid(pid))
            return am_false;
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    process* rp = qrts_proc_lookup_raw(pid);
    if (!rp)
        return info_after_signals(p, pid, am_false);
    // With signals pending, one of them may be about to end the target, and an exiting target is
    // not yet gone. A plain true or false from here could contradict the order of signals.
    if (qrts_proc_read_state(rp) &
        (QRTS_PSFLG_MSG_SIG_IN_Q | QRTS_PSFLG_NMSG_SIG_IN_Q | QRTS_PSFLG_SIG_Q | QRTS_PSFLG_EXITING)) {
        // The answer must follow the target's signals: it is asked by signal.
        return qrts_bif_trap(p, qrts_is_process_alive_trap, &pid, 1);
    }
    return info_after_signals(p, pid, am_true);
}

static bool info_is_ordinary_ref(Term t)
{
    // The order matters: the header may be read only once the term is known to be an internal
    // reference. Magic references are refused although they are references too.
    return is_internal_ref(t) && is_ref_thing_header(boxed_header(t)) && !is_magic_ref_thing(boxed_val(t));
}

Term qrts_internal_is_process_alive_2(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_internal_pid(args[0]) || !info_is_ordinary_ref(args[1]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // A request that could not be sent still answers ok, but only after the caller's own waiting
    // signals are handled. The ok says nothing about whether the process is alive.
    if (!qrts_proc_sig_send_is_alive_request(p, args[0], args[1]))
        return info_after_signals(p, args[0], am_ok);
    return am_ok;
}

Term qrts_internal_is_system_process_1(process* p, Term* args, QrtsCodePtr I)
{
    Term pid = args[0];
    if (is_internal_pid(pid)) {
        process* rp = qrts_proc_lookup_raw(pid);
        // The lookup result is tested before its state is read. A process that is gone or exiting
        // is not reported as a system process, even with the flag set.
        bool system = rp && !(qrts_proc_read_state(rp) & QRTS_PSFLG_EXITING) &&
                      (rp->fixed_flags & QRTS_PROC_FIXED_SYSTEM);
        return system ? am_true : am_false;
    }
    if (info_is_old_local_pid(pid))
        return am_false;
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

Term error_logger_warning_map_0(process* p, Term* args, QrtsCodePtr I) { return qrts_error_logger_warnings; }

// Prints p's stack dump to standard error, in p's own context.
static Term info_display_backtrace(process* p)
{
    // A process on its way out is not dumped; the atom is the answer, not a raised error.
    if (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING)
        return am_badarg;
    // The running process already holds its main lock, so only the others are taken. With all of
    // them held, nothing can change the process while it is printed.
    const Uint32 others = QRTS_PROC_LOCKS_ALL & ~QRTS_PROC_LOCK_MAIN;
    qrts_proc_lock(p, others);
    qrts_stack_dump(QRTS_PRINT_STDERR, nullptr, p);
    qrts_proc_unlock(p, others);
    return am_true;
}

static Term info_display_rpc(process* p, void* arg, int* redsp, HeapFragment** bpp)
{
    *redsp = 1;
    // Runs in the target process, so p here is the process to print, not the one that asked. The
    // returned atom is the result of the request.
    return info_display_backtrace(p);
}

// qrts_internal:process_display(Pid, backtrace): errors are answered as the
// atoms badopt and badarg, for the caller to raise.
Term qrts_internal_process_display_2(process* p, Term* args, QrtsCodePtr I)
{
    if (args[1] != am_backtrace)
        return am_badopt;
    // A process asking about itself needs no signal: it prints directly and pays the one reduction
    // that the remote path also reports.
    if (args[0] == p->id) {
        qrts_charge_reds(p, 1);
        return info_display_backtrace(p);
    }
    if (!is_internal_pid(args[0]))
        return am_badarg;
    // On success the caller gets a reference, not the result, and has to wait for the reply that
    // carries it.
    Term ref = qrts_proc_sig_send_rpc_request(p, args[0], 1, info_display_rpc, nullptr);
    return is_non_value(ref) ? am_badarg : ref;
}

// ---------------------------------------------------------------------------
// Allocator scans: {Type, SchedulerId, HistogramWidth, HistogramStart,
// Option, Ref} starts a scan of one allocator instance; the answer is the
// number of replies that will follow (0 or 1).

static Term info_gather(process* p, Term arg, bool histograms)
{
    if (!is_tuple_arity(arg, 6))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const Term* t = tuple_val(arg);
    // All four numbers must be small integers, although a carrier scan does not use the fifth
    // element. The sixth is passed on without a check here.
    if (!is_atom(t[1]) || !is_small(t[2]) || !is_small(t[3]) || !is_small(t[4]) || !is_small(t[5]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const AtomEntry* ae = atom_tab(atom_val(t[1]));
    int alloc_no = 0;
    // Kind 0 is skipped, so alloc_no can use 0 for no match; the loop ends at the first match.
    for (int a = 1; a < QRTS_ALC_A_COUNT && !alloc_no; a++) {  // the kinds 1 to 12
        const char* name = qrts_alc_a2ad[a];
        // Lengths are compared before bytes, so a name that is only the beginning of a kind does
        // not match.
        if (strlen(name) == (size_t)ae->len && memcmp(name, qrts_atom_get_name(ae), (size_t)ae->len) == 0)
            alloc_no = a;
    }
    Sint sched_id = signed_val(t[2]);
    // The thread number is checked while still a Sint, before the cast to int below could cut a
    // large value down into the range.
    if (!alloc_no || sched_id < 0 || sched_id >= qrts_no_aux_work_threads)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    int width = (int)signed_val(t[3]);
    Sint start = signed_val(t[4]);
    int replies = histograms
                      ? qrts_request_alloc_histograms(p, alloc_no, (int)sched_id, width, start, (int)signed_val(t[5]), t[6])
                      : qrts_request_carrier_info(p, alloc_no, (int)sched_id, width, start, t[6]);
    return make_small(replies);
}

Term qrts_internal_gather_alloc_histograms_1(process* p, Term* args, QrtsCodePtr I)
{
    return info_gather(p, args[0], true);
}

Term qrts_internal_gather_carrier_info_1(process* p, Term* args, QrtsCodePtr I)
{
    return info_gather(p, args[0], false);
}

// ---------------------------------------------------------------------------
// get_module_info/1,2

// [{F, A} | list]
static Term info_cons_fa(process* p, Term f, Uint a, Term list)
{
    // One block for both parts: the tuple takes words 0 to 2 and the list cell words 3 and 4,
    // which is why the list pointer is hp + 3.
    Term* hp = qrts_halloc(p, 5, 0);
    hp[3] = qrts_tuple2(hp, f, make_small(a));
    hp[4] = list;
    return make_list(hp + 3);
}

// {F, A} of every exported function of module that is defined, in reverse
// export-table order.
static Term info_exports(process* p, Term module)
{
    unsigned ix = qrts_active_code_ix();
    int n = export_list_size(ix);
    Term list = NIL;
    for (int i = 0; i < n; i++) {
        const export_* ep = export_list(i, ix);
        // The export table also holds stubs for functions that are not defined, so the name must
        // be found in the code of this index too.
        if (ep->info.module != module ||
            !qrts_find_function(module, ep->info.function, ep->info.arity, ix))
            continue;
        list = info_cons_fa(p, ep->info.function, ep->info.arity, list);
    }
    return list;
}

static Term info_functions(process* p, const drux_code_header* hdr)
{
    Term list = NIL;
    // Walks from the last function to the first, so the list follows the order of the table. A
    // module without functions gives [].
    for (Uint i = hdr->num_functions; i-- > 0;) {
        const QrtsCodeInfo* ci = (const QrtsCodeInfo*)hdr->functions[i];
        // Entries whose name is not an atom have no {F, A} form and are left out.
        if (!is_atom(ci->mfa.function))
            continue;
        list = info_cons_fa(p, ci->mfa.function, ci->mfa.arity, list);
    }
    return list;
}

// A stored chunk in the external format, decoded on p's heap; [] when the
// module has none, the non-value when it does not decode.
static Term info_decode_chunk(process* p, const byte* ext, UWord size, UWord heap_size)
{
    if (!ext || !size)
        return NIL;
    QrtsHeapFactory hfact;
    // The chunk's size on the heap is stored in the module header, so all words are reserved
    // before decoding starts and the factory builds inside them.
    Term* hp = qrts_halloc(p, heap_size, 0);
    qrts_factory_proc_taken_init(&hfact, p, hp, heap_size);
    const byte* at = ext;
    Term t = qrts_decode_ext(&hfact, &at, 0);
    // Closed whether or not the decoding worked; the non-value then goes up to the caller.
    qrts_factory_close(&hfact);
    return t;
}

static Term info_module_item(process* p, Term module, const drux_code_header* hdr, Term what)
{
    if (what == am_module)
        return module;
    if (what == am_md5)
        return qrts_new_binary_from_data(p, 16, hdr->md5_ptr);
    if (what == am_exports)
        return info_exports(p, module);
    if (what == am_functions)
        return info_functions(p, hdr);
    if (what == am_attributes)
        return info_decode_chunk(p, hdr->attr_ptr, hdr->attr_size, hdr->attr_size_on_heap);
    if (what == am_compile)
        return info_decode_chunk(p, hdr->compile_ptr, hdr->compile_size, hdr->compile_size_on_heap);
    if (what == am_nifs || what == am_native_addresses)
        return NIL;  // no NIF library is ever loaded for a module in this runtime
    if (what == am_native)
        return am_false;
    // An item that is not known gives the non-value, which both get_module_info functions turn
    // into badarg.
    return THE_NON_VALUE;
}

static const drux_code_header* info_module_code(Term module)
{
    if (!is_atom(module))
        return nullptr;
    const QrtsModule* modp = qrts_get_module(module, qrts_active_code_ix());
    // A module entry can exist without current code. The header is null then, and callers treat
    // that like an unknown module.
    return modp ? modp->curr.code_hdr : nullptr;
}

Term get_module_info_1(process* p, Term* args, QrtsCodePtr I)
{
    const drux_code_header* hdr = info_module_code(args[0]);
    if (!hdr)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // The order here is the order of the answer.
    const Term items[] = {am_module, am_exports, am_attributes, am_compile, am_md5};
    Term values[std::size(items)];
    for (size_t i = 0; i < std::size(items); i++) {
        // All values are made before the pairs, as each does its own allocation. One that fails,
        // such as a chunk that does not decode, fails the whole call.
        values[i] = info_module_item(p, args[0], hdr, items[i]);
        if (is_non_value(values[i]))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    // Each item takes 5 words, three for its pair and two for its cell, so the five items take 25.
    Term* hp = qrts_halloc(p, 5 * std::size(items), 0);
    Term list = NIL;
    // Goes backwards to keep the order of items. Each round uses one 5-word group and then steps
    // hp to the next.
    for (size_t i = std::size(items); i-- > 0;) {
        Term pair = qrts_tuple2(hp, items[i], values[i]);
        hp[3] = pair;
        hp[4] = list;
        list = make_list(hp + 3);
        hp += 5;
    }
    return list;
}

Term get_module_info_2(process* p, Term* args, QrtsCodePtr I)
{
    const drux_code_header* hdr = info_module_code(args[0]);
    // The header is checked first, since info_module_item reads through it without a test of its
    // own.
    if (!hdr || !is_atom(args[1]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term val = info_module_item(p, args[0], hdr, args[1]);
    return is_non_value(val) ? qrts_bif_fail(p, QRTS_FREASON_BADARG) : val;
}

// ---------------------------------------------------------------------------
// Lock counting: this build has none.

Term qrts_debug_lcnt_clear_0(process* p, Term* args, QrtsCodePtr I) { return am_error; }
// Here error is an ordinary return value, while the two control functions below raise badarg.
Term qrts_debug_lcnt_collect_0(process* p, Term* args, QrtsCodePtr I) { return am_error; }
Term qrts_debug_lcnt_control_1(process* p, Term* args, QrtsCodePtr I)
{
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}
Term qrts_debug_lcnt_control_2(process* p, Term* args, QrtsCodePtr I)
{
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

// ---------------------------------------------------------------------------
// Start-up

void qrts_bif_info_init(void)
{
    qrts_internal_state_init();
    // Pairs each trap pointer with the function it stands for. The arity must equal the number of
    // arguments passed at the trap: the microstate gatherer, for example, is trapped to with two.
    static const struct {
        const export_** ep;
        Term module;
        const char* function;
        Uint arity;
    } lookups[] = {
        {&qrts_alloc_info_trap, am_quimbo, "alloc_info", 1},
        {&qrts_alloc_sizes_trap, am_quimbo, "alloc_sizes", 1},
        {&qrts_gather_sched_wall_time_res_trap, am_qrts_internal, "gather_sched_wall_time_result", 1},
        {&qrts_gather_gc_info_res_trap, am_qrts_internal, "gather_gc_info_result", 1},
        {&qrts_gather_io_bytes_trap, am_qrts_internal, "gather_io_bytes", 2},
        {&qrts_gather_msacc_res_trap, am_qrts_internal, "gather_microstate_accounting_result", 2},
        {&qrts_is_process_alive_trap, am_qrts_internal, "is_process_alive", 1},
        {&qrts_get_internal_state_blocked_trap, am_qrts_internal, "get_internal_state_blocked", 1},
    };
    // A stub is made when the export does not exist yet, so this works before the modules that
    // define these functions are loaded.
    for (const auto& l : lookups)
        *l.ep = qrts_export_get_or_make_stub(l.module, am_atom_put(l.function, (Sint)strlen(l.function)), l.arity);

    // The default items of process_info/1, as a static list.
    static const int defaults[] = {
        QRTS_PI_registered_name, QRTS_PI_current_function, QRTS_PI_initial_call, QRTS_PI_status,
        QRTS_PI_message_queue_len, QRTS_PI_links, QRTS_PI_dictionary, QRTS_PI_trap_exit,
        QRTS_PI_error_handler, QRTS_PI_priority, QRTS_PI_group_leader, QRTS_PI_total_heap_size,
        QRTS_PI_heap_size, QRTS_PI_stack_size, QRTS_PI_reductions, QRTS_PI_garbage_collection,
        QRTS_PI_suspending,
    };
    // Two words per list cell, in static storage: the list belongs to no process heap and lasts as
    // long as the runtime.
    static Term cells[2 * std::size(defaults)];
    Term list = NIL;
    // Cell i holds its head in word 2 * i and its tail in the next. Linking from the end leaves
    // list at cell 0, so the items keep the order of defaults.
    for (size_t i = std::size(defaults); i-- > 0;) {
        cells[2 * i] = process_info_items[defaults[i]].name;
        cells[2 * i + 1] = list;
        list = make_list(&cells[2 * i]);
    }
    qrts_process_info_default_items = list;

    // The system_info answers of os_type and os_version, made once.
    if (is_non_value(QRTS_GLOBAL_LIT_OS_TYPE)) {
        // Reached only while the OS type is unset, so a second call does not build the literals
        // again. That one test covers both, since the two are always made together.
        char flavor[1024];
        os_flavor(flavor, sizeof flavor);
        Term name = am_atom_put(flavor, (Sint)strlen(flavor));
        QrtsOffHeapHeader** ohp;
        // Three words for the pair, and four below for the version triple: a header and the
        // elements.
        Term* hp = qrts_global_literal_allocate(3, &ohp);
        QRTS_GLOBAL_LIT_OS_TYPE = qrts_tuple2(hp, qrts_am_unix_, name);
        // Registration takes the address of the variable, so the finished tuple is stored there
        // first.
        qrts_global_literal_register(&QRTS_GLOBAL_LIT_OS_TYPE);
        int major, minor, build;
        os_version(&major, &minor, &build);
        hp = qrts_global_literal_allocate(4, &ohp);
        QRTS_GLOBAL_LIT_OS_VERSION = qrts_tuple3(hp, make_small(major), make_small(minor), make_small(build));
        qrts_global_literal_register(&QRTS_GLOBAL_LIT_OS_VERSION);
    }
}
