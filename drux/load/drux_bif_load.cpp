// The code-loading built-in functions, the common end of every code change
// they make, and the start-up of code loading's run-time state.
#include "drux/load/drux_bif_load.h"

#include <atomic>
#include <cstring>

#include "base/qrts_printf.h"
#include "drux/code/drux_load.h"
#include "drux/code/drux_shared_code.h"
#include "drux/code/qrts_bif_table.h"
#include "drux/code/qrts_export.h"
#include "drux/load/qrts_code_change.h"
#include "drux/load/qrts_literal_area.h"
#include "drux/load/qrts_purge.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_hash_util.h"
#include "sys/posix/qrts_exit.h"
// The largest outstanding system requests limit.
#define MAX_SYSTEM_REQUESTS_LIMIT 0x7FFFFFF

// Read and written atomically by any process (system_info, system_flag);
// relaxed: it is a setting, ordered with nothing else.
static std::atomic<Uint> outstanding_system_requests_limit;

// The process that waits for the commit of its code change after a code
// barrier. One slot is enough: it holds the code load permission until the
// commit has run, and the commit releases it.
static process* committer;
static QrtsCodeBarrier commit_barrier;

static Term fail(process* c_p, Uint reason)
{
    c_p->fail_reason = reason;
    return THE_NON_VALUE;
}

Term qrts_code_bif_retry(process* c_p, int bif, const Term* args)
{
    qrts_bif_yield_reds(c_p);
    return qrts_bif_trap(c_p, &bif_trap_exports__[bif], args, bif_table[bif].arity);
}

Term qrts_code_bif_answer_when_resumed(process* c_p, Term answer)
{
    const Term args[2] = {answer, am_undefined};
    return qrts_bif_trap(c_p, &bif_return_trap_export, args, 2);
}

// ---------------------------------------------------------------------------
// Start-up and the outstanding system requests limit

void qrts_drux_bif_load_init(Uint limit)
{
    // Internal error text, source line and function as this runtime has
    // always reported them.
    if (limit < 1 || limit > MAX_SYSTEM_REQUESTS_LIMIT)
        qrts_internal_error("drux/drux_bif_load", 105, "qrts_drux_bif_load_init",
                            "invalid system process outstanding requests limit");
    // Relaxed: start-up, before any other thread reads it.
    outstanding_system_requests_limit.store(limit, std::memory_order_relaxed);
    qrts_init_release_literal_area_switch();
    qrts_purge_init();
}

Uint qrts_set_outstanding_system_requests_limit(Uint value)
{
    if (value < 1 || value > MAX_SYSTEM_REQUESTS_LIMIT)
        return 0;
    // Relaxed: see the variable.
    return outstanding_system_requests_limit.exchange(value, std::memory_order_relaxed);
}

Uint qrts_get_outstanding_system_requests_limit(void)
{
    // Relaxed: see the variable.
    return outstanding_system_requests_limit.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// The end of a code change

// One element of a finish_loading list (memory type loader_tmp).
struct FinishRecord {
    MagicBinary* state;
    Term module;
    QrtsModule* entry;
    Term outcome;  // 0, duplicated, not_purged or on_load
};

static void code_change_commit_callback(void*)
{
    qrts_commit_staging_code_ix();
    qrts_release_code_load_permission();
    process* p = committer;
    committer = nullptr;
    qrts_code_waiter_resume(p);
}

// The staging period over the modules named is committed (loaded) or
// aborted; the permission is released and the result answered, at once
// when nothing was loaded or thread progress is blocked (blocked), else
// once the commit has run after a code barrier.
static Term code_change_epilogue(process* c_p, bool loaded, Term result, bool blocked, FinishRecord* records,
                                 Sint count)
{
    if (loaded && !blocked) {
        if (records)
            qrts_free(QRTS_ALC_T_LOADER_TMP, records);
        qrts_end_staging_code_ix();
        committer = c_p;
        qrts_code_waiter_suspend(c_p);
        qrts_schedule_code_barrier(&commit_barrier, code_change_commit_callback, nullptr);
        qrts_bif_yield_reds(c_p);
        return qrts_code_bif_answer_when_resumed(c_p, result);
    }
    if (loaded) {
        qrts_end_staging_code_ix();
        qrts_commit_staging_code_ix();
        const unsigned code_ix = qrts_active_code_ix();
        for (Sint i = 0; i < count; i++) {
            const QrtsModule* modp = qrts_get_module(records[i].module, code_ix);
            if (records[i].outcome != am_on_load && modp && modp->curr.code_hdr)
                qrts_set_on_load_trace_patterns(records[i].module);
        }
        qrts_blocking_code_barrier();
    } else {
        qrts_abort_staging_code_ix();
    }
    if (records)
        qrts_free(QRTS_ALC_T_LOADER_TMP, records);
    if (blocked)
        qrts_thr_progress_unblock();
    qrts_release_code_load_permission();
    return result;
}

// Blocks thread progress for a change that touches breakpoints; the
// caller's main lock is let go meanwhile, so that the block cannot wait on
// it.
static void block_thread_progress(process* c_p)
{
    qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
    qrts_thr_progress_block();
    qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
}

static bool has_breakpoints(const QrtsModule* modp)
{
    return modp->curr.num_breakpoints > 0 || modp->curr.num_traced_exports > 0;
}

// ---------------------------------------------------------------------------
// Prepared code

// The loader state of a prepared code term that holds generated code, or
// null.
static MagicBinary* prepared_code(Term t)
{
    if (!qrts_magic_ref_data_of(t, drux_load_prepared_dtor))
        return nullptr;
    return qrts_magic_ref_binary(t);
}

// A binary argument's whole bytes, aligned: false for anything that is no
// bitstring of whole bytes. The bytes are copied (into copy, for the
// caller to free) when they start inside a byte.
static bool binary_bytes(Term t, const byte** bytes, Uint* size, byte** copy)
{
    if (!is_bitstring(t))
        return false;
    QrtsHashBits bits = qrts_hash_bits_of(t);
    if (bits.trailing)
        return false;
    *bytes = qrts_hash_bits_aligned(&bits, copy, QRTS_ALC_T_TMP);
    *size = bits.bytes;
    return true;
}

static void free_copy(byte* copy)
{
    if (copy)
        qrts_free(QRTS_ALC_T_TMP, copy);
}

Term qrts_internal_prepare_loading_2(process* c_p, Term* args, QrtsCodePtr)
{
    Term module = args[0];
    const byte* code;
    Uint size;
    byte* copy;
    if (!is_atom(module) || !binary_bytes(args[1], &code, &size, &copy))
        return fail(c_p, QRTS_FREASON_BADARG);
    MagicBinary* mb = qrts_alloc_loader_state();
    Term result = qrts_prepare_loading(mb, c_p, c_p->group_leader, &module, code, size);
    free_copy(copy);
    if (result != NIL) {
        Term* hp = qrts_halloc(c_p, 3, 0);
        return qrts_bld_tuple(&hp, nullptr, 2, am_error, result);
    }
    Term* hp = qrts_halloc(c_p, MAGIC_REF_THING_SIZE, 0);
    Term ref = qrts_mk_magic_ref(&hp, &c_p->off_heap, mb);
    // The term takes over the state's only reference. Relaxed: the state
    // is still this process's alone.
    mb->refc.fetch_sub(1, std::memory_order_relaxed);
    c_p->off_heap.overhead += mb->apparent_size / sizeof(Uint);
    return ref;
}

Term has_prepared_code_on_load_1(process* c_p, Term* args, QrtsCodePtr)
{
    if (!qrts_magic_ref_data_of(args[0], drux_load_prepared_dtor))
        return fail(c_p, QRTS_FREASON_BADARG);
    return qrts_has_code_on_load(qrts_magic_ref_binary(args[0]));
}

// The module atoms of the records with outcome, each prepended in record
// order.
static Term modules_with(process* c_p, const FinishRecord* records, Sint count, Term outcome)
{
    Sint n = 0;
    for (Sint i = 0; i < count; i++)
        n += records[i].outcome == outcome;
    Term* hp = qrts_halloc(c_p, 2 * (Uint)n, 0);
    Term list = NIL;
    for (Sint i = 0; i < count; i++) {
        if (records[i].outcome == outcome) {
            list = CONS(hp, records[i].module, list);
            hp += 2;
        }
    }
    return list;
}

static Term outcome_result(process* c_p, const FinishRecord* records, Sint count, Term outcome)
{
    Term modules = modules_with(c_p, records, count, outcome);
    Term* hp = qrts_halloc(c_p, 3, 0);
    return qrts_bld_tuple(&hp, nullptr, 2, outcome, modules);
}

Term finish_loading_1(process* c_p, Term* args, QrtsCodePtr)
{
    if (!qrts_try_seize_code_load_permission(c_p))
        return qrts_code_bif_retry(c_p, BIF_quimbo_finish_loading_1, args);
    const Sint count = qrts_list_length(args[0]);
    if (count < 0) {
        qrts_release_code_load_permission();
        return fail(c_p, QRTS_FREASON_BADARG);
    }
    if (count == 0) {
        qrts_start_staging_code_ix(0);
        return code_change_epilogue(c_p, true, am_ok, false, nullptr, 0);
    }

    auto* records = (FinishRecord*)qrts_alloc(QRTS_ALC_T_LOADER_TMP, (Uint)count * sizeof(FinishRecord));
    bool any_on_load = false;
    Term list = args[0];
    for (Sint i = 0; i < count; i++, list = CDR(list_val(list))) {
        MagicBinary* mb = prepared_code(CAR(list_val(list)));
        Term module = mb ? qrts_module_for_prepared_code(mb) : NIL;
        if (!is_atom(module) || module == NIL) {
            qrts_free(QRTS_ALC_T_LOADER_TMP, records);
            qrts_release_code_load_permission();
            return fail(c_p, QRTS_FREASON_BADARG);
        }
        records[i] = {mb, module, nullptr, 0};
        any_on_load |= qrts_has_code_on_load(mb) == am_true;
    }
    // Code with an on_load function is installed alone: its load is not
    // finished until the function has run.
    if (count > 1 && any_on_load) {
        qrts_free(QRTS_ALC_T_LOADER_TMP, records);
        qrts_release_code_load_permission();
        return fail(c_p, QRTS_FREASON_SYSTEM_LIMIT);
    }

    qrts_start_staging_code_ix((int)count);
    for (Sint i = 0; i < count; i++) {
        records[i].entry = qrts_put_module(records[i].module);
        records[i].entry->seen = 0;
    }
    bool duplicates = false;
    for (Sint i = 0; i < count; i++) {
        if (records[i].entry->seen) {
            records[i].outcome = am_duplicated;
            duplicates = true;
        }
        records[i].entry->seen = 1;
    }
    if (duplicates)
        return code_change_epilogue(c_p, false, outcome_result(c_p, records, count, am_duplicated), false, records,
                                    count);

    bool not_purged = false;
    for (Sint i = 0; i < count; i++) {
        const QrtsModule* modp = records[i].entry;
        if (modp->curr.code_hdr && modp->old.code_hdr) {
            records[i].outcome = am_not_purged;
            not_purged = true;
        }
    }
    if (not_purged)
        return code_change_epilogue(c_p, false, outcome_result(c_p, records, count, am_not_purged), false, records,
                                    count);

    bool blocked = false;
    for (Sint i = 0; i < count && !blocked; i++)
        blocked = has_breakpoints(records[i].entry);
    blocked |= qrts_is_on_load_trace_enabled();
    if (blocked) {
        block_thread_progress(c_p);
        for (Sint i = 0; i < count; i++)
            if (records[i].entry->curr.num_breakpoints != 0)
                qrts_clear_module_break(records[i].entry);
    }

    bool on_load = false;
    for (Sint i = 0; i < count; i++) {
        // The term keeps its reference; finishing drops the one added.
        // Relaxed: the term keeps the state alive meanwhile.
        records[i].state->refc.fetch_add(1, std::memory_order_relaxed);
        Term module;
        if (qrts_finish_loading(records[i].state, c_p, QRTS_PROC_LOCK_MAIN, &module) == am_on_load) {
            records[i].outcome = am_on_load;
            on_load = true;
        }
    }
    Term result = on_load ? outcome_result(c_p, records, count, am_on_load) : am_ok;
    return code_change_epilogue(c_p, true, result, blocked, records, count);
}

// ---------------------------------------------------------------------------
// Deleting, asking and finishing on_load

Term delete_module_1(process* c_p, Term* args, QrtsCodePtr)
{
    Term module = args[0];
    if (!is_atom(module))
        return fail(c_p, QRTS_FREASON_BADARG);
    if (!qrts_try_seize_code_load_permission(c_p))
        return qrts_code_bif_retry(c_p, BIF_quimbo_delete_module_1, args);
    qrts_start_staging_code_ix(0);
    QrtsModule* modp = qrts_get_module(module, qrts_staging_code_ix());
    if (!modp)
        return code_change_epilogue(c_p, false, am_undefined, false, nullptr, 0);
    if (modp->old.code_hdr) {
        DsBuf* ds = qrts_create_logger_dsbuf();
        qrts_dsprintf(ds, "Module %T must be purged before deleting\n", module);
        qrts_send_error_to_logger(c_p->group_leader, ds);
        code_change_epilogue(c_p, false, am_undefined, false, nullptr, 0);
        return fail(c_p, QRTS_FREASON_BADARG);
    }
    bool blocked = has_breakpoints(modp);
    if (blocked) {
        block_thread_progress(c_p);
        if (modp->curr.num_breakpoints != 0)
            qrts_clear_module_break(modp);
    }
    module_delete_current_code(modp);
    return code_change_epilogue(c_p, true, am_true, blocked, nullptr, 0);
}

Term module_loaded_1(process* c_p, Term* args, QrtsCodePtr)
{
    Term module = args[0];
    if (!is_atom(module))
        return fail(c_p, QRTS_FREASON_BADARG);
    const QrtsModule* modp = qrts_get_module(module, qrts_active_code_ix());
    return modp && modp->curr.code_hdr && !modp->curr.code_hdr->on_load ? am_true : am_false;
}

Term loaded_0(process* c_p, Term* args, QrtsCodePtr)
{
    const unsigned code_ix = qrts_active_code_ix();
    const int n = module_code_size(code_ix);
    auto has_code = [&](int i) {
        const QrtsModule* modp = module_code(i, code_ix);
        return modp->curr.code_hdr || modp->old.code_hdr;
    };
    Uint count = 0;
    for (int i = 0; i < n; i++)
        count += has_code(i);
    Term* hp = qrts_halloc(c_p, 2 * count, 0);
    Term list = NIL;
    for (int i = 0; i < n; i++) {
        if (has_code(i)) {
            list = CONS(hp, make_atom(module_code(i, code_ix)->module), list);
            hp += 2;
        }
    }
    return list;
}

Term call_on_load_function_1(process* c_p, Term* args, QrtsCodePtr) { return fail(c_p, QRTS_FREASON_BADARG); }

// The module's pending on_load code in the active table: its deferred
// export addresses are dropped (keep false), or it becomes the current
// code (keep true).
Term finish_after_on_load_2(process* c_p, Term* args, QrtsCodePtr)
{
    Term module = args[0], keep = args[1];
    if ((keep != am_true && keep != am_false) || !is_atom(module))
        return fail(c_p, QRTS_FREASON_BADARG);
    if (!qrts_try_seize_code_load_permission(c_p))
        return qrts_code_bif_retry(c_p, BIF_quimbo_finish_after_on_load_2, args);
    const unsigned active_ix = qrts_active_code_ix();
    const QrtsModule* active = qrts_get_module(module, active_ix);
    if (!active || !active->on_load || !active->on_load->code_hdr || !active->on_load->code_hdr->on_load) {
        qrts_release_code_load_permission();
        return fail(c_p, QRTS_FREASON_BADARG);
    }

    if (keep == am_false) {
        const int n = export_list_size(active_ix);
        for (int i = 0; i < n; i++) {
            export_* ep = export_list(i, active_ix);
            if (ep && ep->info.module == module && ep->bif_number == -1)
                ep->trampoline.address = nullptr;
        }
        qrts_release_code_load_permission();
        return am_true;
    }

    qrts_start_staging_code_ix(0);
    QrtsModule* modp = qrts_put_module(module);
    bool blocked = qrts_is_on_load_trace_enabled();
    if (blocked)
        block_thread_progress(c_p);
    if (modp->curr.code_hdr)
        modp->old = modp->curr;
    modp->curr = *modp->on_load;
    qrts_free(QRTS_ALC_T_PREPARED_CODE, modp->on_load);
    modp->on_load = nullptr;

    const unsigned code_ix = qrts_staging_code_ix();
    const int n = export_list_size(code_ix);
    for (int i = 0; i < n; i++) {
        export_* ep = export_list(i, code_ix);
        if (!ep || ep->info.module != module)
            continue;
        if (ep->trampoline.address) {
            ep->addresses[code_ix] = ep->trampoline.address;
            ep->trampoline.address = nullptr;
        } else if (ep->bif_number == -1) {
            ep->trampoline.op = DRUX_OP_call_error_handler;
            ep->addresses[code_ix] = drux_shared_code.export_trampoline;
        }
    }
    // The header no longer names an on_load function: the module counts
    // as loaded.
    qrts_unseal_module(&modp->curr);
    auto* header = (drux_code_header*)qrts_writable_code_ptr(&modp->curr, modp->curr.code_hdr);
    header->on_load = nullptr;
    qrts_seal_module(&modp->curr);
    return code_change_epilogue(c_p, true, am_true, blocked, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Looking into module files

Term qrts_internal_druxfile_chunk_2(process* c_p, Term* args, QrtsCodePtr)
{
    Term bin = args[0];
    Uint32 id = 0;
    Term list = args[1];
    for (int i = 0; i < 4; i++, list = CDR(list_val(list))) {
        if (!is_list(list) || !is_small(CAR(list_val(list))))
            return fail(c_p, QRTS_FREASON_BADARG);
        Sint b = signed_val(CAR(list_val(list)));
        if (b < 0 || b > 255)
            return fail(c_p, QRTS_FREASON_BADARG);
        id = id << 8 | (Uint32)b;
    }
    const byte* bytes;
    Uint size;
    byte* copy;
    if (list != NIL || !binary_bytes(bin, &bytes, &size, &copy))
        return fail(c_p, QRTS_FREASON_BADARG);
    IFF_File form;
    IFF_Chunk chunk;
    Term result = am_undefined;
    if (iff_init(bytes, size, &form) && iff_read_chunk(&form, id, &chunk) && chunk.size > 0)
        result = qrts_make_sub_binary(c_p, bin, (Uint)(chunk.data - bytes), chunk.size);
    free_copy(copy);
    return result;
}

Term qrts_internal_druxfile_module_md5_1(process* c_p, Term* args, QrtsCodePtr)
{
    const byte* bytes;
    Uint size;
    byte* copy;
    if (!binary_bytes(args[0], &bytes, &size, &copy))
        return fail(c_p, QRTS_FREASON_BADARG);
    // The whole file is read, every table decoded and checked, for the
    // checksum.
    DruxFile file;
    Term result = am_undefined;
    if (druxfile_read(bytes, size, &file) == DRUXFILE_READ_SUCCESS) {
        result = qrts_new_binary_from_data(c_p, sizeof file.checksum, file.checksum);
        druxfile_free(&file);
    }
    free_copy(copy);
    return result;
}

// ---------------------------------------------------------------------------
// Debug information

// {Kind, V} of a variable's value: an X or Y register by number, else the
// value itself.
static Term debug_value(Term** hpp, Term value)
{
    Uint tag = value & 0xF;
    if (tag == 3 || tag == 7)
        return qrts_bld_tuple(hpp, nullptr, 2, tag == 3 ? am_x : am_y, make_small(value >> 4));
    return qrts_bld_tuple(hpp, nullptr, 2, am_value, value);
}

Term code_get_debug_info_1(process* c_p, Term* args, QrtsCodePtr)
{
    Term module = args[0];
    if (!is_atom(module))
        return fail(c_p, QRTS_FREASON_BADARG);
    const QrtsModule* modp = qrts_get_module(module, qrts_active_code_ix());
    if (!modp || !modp->curr.code_hdr)
        return fail(c_p, QRTS_FREASON_BADARG);
    const drux_code_header* hdr = modp->curr.code_hdr;
    const auto* table = (const DruxDebugTable*)hdr->debug;
    const DruxLineTable* lines = hdr->line_table;
    if (!table || !lines)
        return am_none;

    Uint words = 0;
    for (Uint32 i = 0; i < table->count; i++)
        words += 8 + 8 * (Uint)table->items[i].num_vars;
    Term* start = qrts_halloc(c_p, words, 0);
    Term* hp = start;
    Term result = NIL;
    for (Uint32 i = table->count; i-- > 0;) {
        const DruxDebugItemRecord& item = table->items[i];
        if (item.location_index == (Uint32)-1)
            continue;
        Uint32 loc = lines->loc_size == 2 ? lines->loc_tab.p2[item.location_index]
                                          : lines->loc_tab.p4[item.location_index];
        Term frame = item.frame_size == -2   ? am_entry
                     : item.frame_size == -1 ? am_none
                                             : make_small(item.frame_size);
        Term vars = NIL;
        for (Uint16 v = item.num_vars; v-- > 0;) {
            Term var = qrts_bld_tuple(&hp, nullptr, 2, item.first[2 * v], debug_value(&hp, item.first[2 * v + 1]));
            vars = CONS(hp, var, vars);
            hp += 2;
        }
        Term info = qrts_bld_tuple(&hp, nullptr, 2, frame, vars);
        Term element = qrts_bld_tuple(&hp, nullptr, 2, make_small(qrts_loc_line(loc)), info);
        result = CONS(hp, element, result);
        hp += 2;
    }
    // Items without a line record took no words.
    qrts_hrelease(c_p, start + words, hp);
    return result;
}
