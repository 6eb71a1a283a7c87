// The loader: preparing (the file read and checked, the code loop),
// finishing (installing into the staging code index), preloading, the load
// error report and the release of a module's literal area.
#include "drux/code/drux_load.h"

#include <cstdarg>
#include <cstring>

#include "drux/code/drux_catches.h"
#include "drux/code/drux_load_settings.h"
#include "drux/code/drux_ops_reader.h"
#include "drux/code/drux_shared_code.h"
#include "drux/code/drux_transform.h"
#include "drux/code/qrts_code_deps.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_ranges.h"
#include "drux/print/qrts_logger.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_node_tables.h"
#include "sys/posix/qrts_exit.h"

// Takes a module file from bytes to installed code in two steps that share one DruxPreparedCode,
// held in a magic binary. Preparing decodes and checks the file, then moves instructions through a
// linked window: read, transformed, matched to a specific instruction, emitted and freed.
// Finishing makes the module's current code old, or parks the new instance aside when there is an
// on_load function, and hands the generated code to the back end. A failed prepare and every
// finish release the state, so neither may be followed by another use of it. The rest answers
// queries on prepared code and frees literal areas.
int qrts_debugger_flags QRTS_LOW_WRITE = QRTS_DEBUGGER_LINE_BREAKPOINTS;
int qrts_jit_asm_dump QRTS_LOW_WRITE;
int qrts_jit_single_map QRTS_LOW_WRITE;
int qrts_coverage_mode QRTS_LOW_WRITE;
int qrts_no_line_info QRTS_LOW_WRITE;

Uint qrts_total_code_size;

// The source path error reports name.
#define DRUX_LOAD_SOURCE "drux/drux_load"

// The catch tables and the code ranges come up with the code tables
// (qrts_init_code_tables), before any module is loaded.
void init_load(void)
{
    qrts_total_code_size = 0;
    drux_transform_init();
}

MagicBinary* qrts_alloc_loader_state(void)
{
    // The destructor given here also serves as the type mark: the query functions below compare it
    // to tell a loader state from other magic binaries.
    MagicBinary* mb = qrts_create_magic_binary(sizeof(DruxPreparedCode), drux_load_prepared_dtor);
    // The creator holds the first reference until it makes a term of it.
    mb->refc.store(1, std::memory_order_relaxed);
    DruxPreparedCode* stp = drux_load_state(mb);
    // Zeroing leaves pointers null and counts 0. The fields set after it are those for which zero
    // would not mean "none"; specific, for instance, needs -1 because 0 is a valid index.
    memset(stp, 0, sizeof *stp);
    stp->module = THE_NON_VALUE;
    stp->function = THE_NON_VALUE;
    stp->specific = -1;
    druxopallocator_init(&stp->op_allocator);
    return mb;
}

// ---------------------------------------------------------------------------
// Error reports

void drux_load_report_error(int line, DruxPreparedCode* stp, const char* fmt, ...)
{
    // A state that has not been given its module yet stays silent, which is why prepare stores the
    // module before its first check.
    if (is_non_value(stp->module))
        return;
    DsBuf* ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds, "%s(%d): Error loading ", DRUX_LOAD_SOURCE, line);
    if (is_atom(stp->function))
        qrts_dsprintf(ds, "function %T:%T/%d", stp->module, stp->function, stp->arity);
    else
        qrts_dsprintf(ds, "module %T", stp->module);
    // The operation part appears only while an instruction is waiting. With an empty window,
    // module foo and no current function, an invalid opcode reads "drux/drux_load(431): Error
    // loading module foo:", then "invalid opcode" indented on the next line.
    if (DruxOp* head = stp->window) {
        qrts_dsprintf(ds, ": op %s", gen_opc[head->op].name);
        if (stp->specific >= 0) {
            qrts_dsprintf(ds, ": %s", opc[stp->specific].sign);
        } else {
            // No specific instruction was chosen, so the operand kinds are listed instead, one
            // letter each, to show which combination was being matched.
            for (int i = 0; i < head->arity; i++)
                qrts_dsprintf(ds, " %c", DRUX_TAG_LETTERS[head->a[i].type]);
        }
    }
    qrts_dsprintf(ds, ":\n  ");
    va_list ap;
    va_start(ap, fmt);
    qrts_vdsprintf(ds, fmt, ap);
    va_end(ap);
    qrts_dsprintf(ds, "\n");
    qrts_send_error_to_logger(stp->group_leader, ds);
}

// The texts and report lines of the module file reader's result codes.
static const struct {
    const char* text;
    int line;
} read_errors[] = {
    {nullptr, 0},
    {"corrupt file header", 146},
    {"missing atom table", 148},
    {DRUX_SELECT_TEXT_OBSOLETE, 150},
    {"corrupt atom table", 152},
    {"missing code chunk", 154},
    {"corrupt code chunk", 156},
    {"missing export table", 158},
    {"corrupt export table", 160},
    {"missing import table", 162},
    {"corrupt import table", 164},
    {"corrupt locals table", 172},
    {"corrupt lambda table", 166},
    {"corrupt line table", 168},
    {"corrupt literal table", 170},
    {"corrupt type table", 174},
    {"corrupt DRUX debug information table", 176},
};
// Catches a result code added without a row (codes 0 to 16 need 17 rows), but not two rows in the
// wrong order.
static_assert(sizeof read_errors / sizeof read_errors[0] == DRUXFILE_READ_CORRUPT_DEBUG_TABLE + 1);

// ---------------------------------------------------------------------------
// The code loop

// Chooses the specific instruction for the window's head; false after
// reporting.
static bool select_specific(DruxPreparedCode* stp)
{
    // A result of 0 or more is an index into the specific instructions; the negative ones name the
    // reason for refusal, and each gets its own report.
    DruxOp* head = stp->window;
    int specific = drux_select_specific(head);
    if (specific >= 0) {
        stp->specific = specific;
        return true;
    }
    switch (specific) {
    case DRUX_SELECT_OBSOLETE:
        drux_load_report_error(596, stp, DRUX_SELECT_TEXT_OBSOLETE);
        break;
    case DRUX_SELECT_BAD_BS_MATCH: {
        // The report names the command, not the instruction.
        DruxOpArg cmd = head->a[0];
        DruxOp* rest = head->next;
        // With the window empty the report leaves out its operation part. The operand and the rest
        // of the list were copied out first, because the head is freed before the report is made.
        stp->window = nullptr;
        druxopallocator_free_op(&stp->op_allocator, head);
        if (cmd.type == DRUX_TAG_a)
            drux_load_report_error(626, stp, DRUX_SELECT_TEXT_BAD_BS_MATCH_ATOM, cmd.val);
        else
            drux_load_report_error(628, stp, DRUX_SELECT_TEXT_BAD_BS_MATCH);
        // The remaining instructions go back into the window so that end_code_loop can free them.
        stp->window = rest;
        break;
    }
    default:
        drux_load_report_error(632, stp, DRUX_SELECT_TEXT_NO_SPECIFIC);
        break;
    }
    return false;
}

// Reads one more instruction onto the end of the window; false after
// reporting.
static bool read_more(DruxPreparedCode* stp, DruxCodeReader* reader)
{
    DruxOp* op;
    if (!druxcodereader_next(reader, &op)) {
        drux_load_report_error(DRUX_LOAD_LINE_INVALID_OPCODE, stp, DRUX_LOAD_TEXT_INVALID_OPCODE);
        return false;
    }
    // Walking the links by address lets an empty window and a filled one take the same path: the
    // new instruction lands either in stp->window or in the last record's next.
    DruxOp** tail = &stp->window;
    while (*tail)
        tail = &(*tail)->next;
    *tail = op;
    return true;
}

static bool code_loop(DruxPreparedCode* stp, DruxCodeReader* reader)
{
    // From here each failure simply returns, leaving unprocessed instructions in the window for
    // end_code_loop to free.
    if (!drux_load_prepare_emit(stp))
        return false;
    for (;;) {
        if (!stp->window && !read_more(stp, reader))
            return false;
        DruxOp* head = stp->window;
        // Transformations match sequences, so the engine is not asked until the head has at least
        // one successor.
        if (gen_opc[head->op].transform) {
            if (!head->next) {
                if (!read_more(stp, reader))
                    return false;
                continue;
            }
            int answer = qrts_transform_engine(stp);
            // The engine needs to see more instructions before it can decide; one is appended and
            // the same head is tried again.
            if (answer == -2) {
                if (!read_more(stp, reader))
                    return false;
                continue;
            }
            // The window was rewritten, so the loop starts over with whatever now stands first,
            // which may need transforming itself or may be nothing at all. Any other answer lets
            // the head go on to selection as it is.
            if (answer == 0)
                continue;
        }
        if (!select_specific(stp))
            return false;
        // Noted before emitting, because this instruction ends the loop: the head then stays in
        // the window and is freed by end_code_loop.
        bool code_end = head->op == DRUX_GENOP_int_code_end_0;
        if (!drux_load_emit_op(stp, head))
            return false;
        if (code_end)
            return drux_load_finish_emit(stp);
        // Reset before the window moves on, so that a later error report does not pair the old
        // signature with the next instruction.
        stp->specific = -1;
        stp->window = head->next;
        druxopallocator_free_op(&stp->op_allocator, head);
    }
}

// The records of the window belong to the instruction allocator, whose
// blocks are freed together.
static void end_code_loop(DruxPreparedCode* stp, DruxCodeReader* reader)
{
    druxcodereader_close(reader);
    // Records give back their operand arrays one by one.
    while (DruxOp* op = stp->window) {
        stp->window = op->next;
        druxopallocator_free_op(&stp->op_allocator, op);
    }
    druxopallocator_dtor(&stp->op_allocator);
    // The state outlives the code loop, so its allocator is left initialised and empty rather than
    // destroyed.
    druxopallocator_init(&stp->op_allocator);
}

// ---------------------------------------------------------------------------
// Preparing and finishing

static bool prepare(DruxPreparedCode* stp, Term group_leader, Term module, const byte* code, Uint size)
{
    stp->group_leader = group_leader;
    stp->module = module;
    int result = druxfile_read(code, size, &stp->file);
    if (result != DRUXFILE_READ_SUCCESS) {
        drux_load_report_error(read_errors[result].line, stp, read_errors[result].text);
        return false;
    }
    // The name inside the file decides: asking for module a with a file that holds b is refused
    // here, before any code is generated.
    if (stp->file.module != module) {
        drux_load_report_error(DRUX_LOAD_LINE_MODULE_NAME, stp, DRUX_LOAD_TEXT_MODULE_NAME, stp->file.module);
        return false;
    }
    if (stp->file.code.max_opcode > DRUX_MAX_FILE_OPCODE) {
        drux_load_report_error(DRUX_LOAD_LINE_TOO_NEW, stp, DRUX_LOAD_TEXT_TOO_NEW, stp->file.code.max_opcode,
                               DRUX_MAX_FILE_OPCODE);
        return false;
    }
    // The limit itself is accepted: a highest opcode of 169 passes, 168 is refused.
    if (stp->file.code.max_opcode < DRUX_MIN_FILE_OPCODE) {
        drux_load_report_error(DRUX_LOAD_LINE_TOO_OLD, stp, DRUX_LOAD_TEXT_TOO_OLD);
        return false;
    }
    DruxCodeReader* reader = druxfile_get_code(&stp->file, &stp->op_allocator);
    bool ok = code_loop(stp, reader);
    // Runs on success and failure alike, since the reader and any leftover records are not needed
    // after the loop.
    end_code_loop(stp, reader);
    return ok;
}

Term qrts_prepare_loading(MagicBinary* mb, process* c_p, Term group_leader, Term* modp, const byte* code, Uint size)
{
    if (!prepare(drux_load_state(mb), group_leader, *modp, code, size)) {
        drux_load_prepared_free(mb);
        return am_badfile;
    }
    return NIL;
}

// The module's exports in the staging copy get back the addresses that
// breakpoints on their trampolines kept, and lose the breakpoints.
static void clear_export_breakpoints(QrtsModule* modp, Term module)
{
    unsigned code_ix = qrts_staging_code_ix();
    int n = export_list_size(code_ix);
    for (int i = 0; i < n; i++) {
        export_* ep = export_list(i, code_ix);
        if (!ep || ep->info.module != module)
            continue;
        // Both conditions are needed: the trampoline is also used for exports without code, where
        // its operation is the error handler and no address was kept.
        if (ep->addresses[code_ix] == drux_shared_code.export_trampoline && ep->trampoline.op == DRUX_OP_i_generic_breakpoint) {
            qrts_clear_all_export_break(modp, ep);
            ep->addresses[code_ix] = ep->trampoline.address;
            ep->trampoline.address = nullptr;
        }
        ep->is_bif_traced = 0;
    }
}

Term qrts_finish_loading(MagicBinary* mb, process* c_p, Uint32 c_p_locks, Term* modp)
{
    DruxPreparedCode* stp = drux_load_state(mb);
    Term module = stp->module;
    *modp = module;
    QrtsModule* entry = qrts_put_module(module);
    QrtsModuleInstance* inst;
    Term answer = NIL;
    // Read out now, as is the module atom, because the state is released before the final answer
    // is built.
    bool on_load = stp->on_load != nullptr;
    if (on_load) {
        // The current code stays in use on this path, so its exports are kept and only freed of
        // breakpoints. Old code is not checked for, so not_purged cannot be the answer here.
        clear_export_breakpoints(entry, module);
        inst = (QrtsModuleInstance*)qrts_alloc(QRTS_ALC_T_PREPARED_CODE, sizeof(QrtsModuleInstance));
        qrts_module_instance_init(inst);
        entry->on_load = inst;
    } else {
        answer = drux_make_current_old(c_p, c_p_locks, module);
        if (answer == am_not_purged) {
            // The current code stays: it cannot become old while old code
            // is still there.
            drux_load_prepared_free(mb);
            return answer;
        }
        inst = &entry->curr;
    }
    drux_load_finalize_code(stp, inst);
    drux_load_prepared_free(mb);
    return on_load ? am_on_load : answer;
}

Term qrts_preload_module(process* c_p, Uint32 c_p_locks, Term group_leader, Term* modp, const byte* code, Uint size)
{
    MagicBinary* mb = qrts_alloc_loader_state();
    Term result = qrts_prepare_loading(mb, c_p, group_leader, modp, code, size);
    // A failed prepare has already released the state, so there is nothing to free here.
    if (result != NIL)
        return result;
    return qrts_finish_loading(mb, c_p, c_p_locks, modp);
}

// ---------------------------------------------------------------------------
// Queries on prepared code

Term qrts_has_code_on_load(MagicBinary* mb)
{
    // The data may be read as a loader state only after this check, since other kinds of magic
    // binary hold different data.
    if (mb->destructor != drux_load_prepared_dtor)
        return NIL;
    return drux_load_state(mb)->on_load ? am_true : am_false;
}

Term qrts_module_for_prepared_code(MagicBinary* mb)
{
    if (mb->destructor != drux_load_prepared_dtor)
        return NIL;
    DruxPreparedCode* stp = drux_load_state(mb);
    // code_hdr is null until code has been generated, so a state that is still empty answers NIL.
    return stp->code_hdr ? stp->module : NIL;
}

// ---------------------------------------------------------------------------
// Literal areas

void qrts_release_literal_area(QrtsLiteralArea* area)
{
    if (!area)
        return;
    // Outside references are given up first; the area holds the list's head and is freed last.
    for (QrtsOffHeapHeader* oh = area->off_heap; oh;) {
        QrtsOffHeapHeader* next = oh->next;
        switch (header_subtag(oh->thing_word)) {
        case BIN_REF_SUBTAG:
        case REF_SUBTAG: {
            Binary* bin = header_subtag(oh->thing_word) == BIN_REF_SUBTAG ? ((BinRef*)oh)->val
                                                                           : (Binary*)((MagicRefThing*)oh)->mb;
            // The last holder frees it; acq_rel orders every holder's use of
            // the binary before the free.
            if (bin->refc.fetch_sub(1, std::memory_order_acq_rel) == 1)
                qrts_ref_bin_free(bin);
            break;
        }
        default:
            // Other entries are treated as external terms, which hold a reference to their node's
            // table entry instead of a binary.
            qrts_deref_node_entry(((ExternalThing*)oh)->node);
            break;
        }
        oh = next;
    }
    qrts_free(QRTS_ALC_T_LITERAL, area);
}

// ---------------------------------------------------------------------------
// Making current code old

void module_delete_current_code(QrtsModule* modp)
{
    const unsigned code_ix = qrts_staging_code_ix();
    const Term module = make_atom(modp->module);
    const int n = export_list_size(code_ix);
    for (int i = 0; i < n; i++) {
        export_* ep = export_list(i, code_ix);
        if (!ep || ep->info.module != module)
            continue;
        // Breakpoints are cleared before the trampoline is overwritten below, while it still holds
        // the breakpoint operation.
        if (ep->addresses[code_ix] == drux_shared_code.export_trampoline &&
            ep->trampoline.op == DRUX_OP_i_generic_breakpoint)
            qrts_clear_all_export_break(modp, ep);
        ep->is_bif_traced = 0;
        ep->trampoline.op = DRUX_OP_call_error_handler;
        ep->trampoline.address = nullptr;
        ep->addresses[code_ix] = drux_shared_code.export_trampoline;
    }
    // Overwrites the old instance without looking at it, so the caller must know that it holds no
    // code; drux_make_current_old checks this first.
    modp->old = modp->curr;
    qrts_module_instance_init(&modp->curr);
}

Term drux_make_current_old(process* c_p, Uint32 c_p_locks, Term module)
{
    QrtsModule* modp = qrts_put_module(module);
    // A module without current code answers NIL even if it has old code, as nothing has to move.
    // Only current and old code together give not_purged, and then nothing has been changed.
    if (modp->curr.code_hdr) {
        if (modp->old.code_hdr)
            return am_not_purged;
        module_delete_current_code(modp);
    }
    return NIL;
}
