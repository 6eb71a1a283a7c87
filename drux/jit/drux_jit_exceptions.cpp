// Exceptions as the program sees them: the failure that generated code or a
// BIF describes in fail_reason and fvalue becomes an exception term with a
// stack trace, the innermost catch on the process stack takes it, or the
// process ends with it.
#include <vector>

#include "drux/bif/qrts_bif.h"
#include "drux/code/drux_catches.h"
#include "drux/code/qrts_ranges.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_nfunc.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utils.h"
#include "drux/tracing/qrts_breakpoints.h"
#include "sys/posix/qrts_exit.h"

static constexpr Uint FREASON_PRIMARY_MASK = 0x3f;
static constexpr Uint ERROR_INDEX_FUNCTION_CLAUSE = 6;

// ---------------------------------------------------------------------------
// The raw trace

static QrtsStackTrace* trace_record(Term exc)
{
    if (!is_tuple_arity(exc, 3))
        return nullptr;
    Term record = tuple_val(exc)[1];
    return record == make_boxed(nullptr) ? nullptr : (QrtsStackTrace*)boxed_val(record);
}

// The error_info map of a BIF of one of the modules that format their own
// errors, or THE_NON_VALUE.
static Term error_info_map(process* c_p, Term module)
{
    static const struct {
        Term module;
        Term formatter;
    } formatters[] = {
        {am_binary, am_qmb_stdlib_errors},   {am_qts, am_qmb_stdlib_errors},
        {am_re, am_qmb_stdlib_errors},       {am_unicode, am_qmb_stdlib_errors},
        {am_math, am_qmb_stdlib_errors},     {am_lists, am_qmb_stdlib_errors},
        {am_maps, am_qmb_stdlib_errors},     {am_code, am_qmb_kernel_errors},
        {am_os, am_qmb_kernel_errors},       {am_counters, am_qmb_qrts_errors},
        {am_quimbo, am_qmb_qrts_errors},     {am_qrts_internal, am_qmb_qrts_errors},
        {am_persistent_term, am_qmb_qrts_errors}, {am_atomics, am_qmb_qrts_errors},
    };
    for (const auto& f : formatters) {
        if (f.module != module)
            continue;
        // A flatmap: header, size, the keys tuple, the values.
        const bool with_cause = (c_p->fail_reason & QRTS_FREASON_F_CAUSE) != 0;
        const Uint n = with_cause ? 2 : 1;
        Term* hp = qrts_halloc(c_p, 3 + n + 1 + n, 0);
        Term keys = make_boxed(hp);
        *hp++ = make_arityval(n);
        if (with_cause)
            *hp++ = am_cause;
        *hp++ = am_module;
        Term map = make_boxed(hp);
        *hp++ = MAP_HEADER_FLATMAP;
        *hp++ = n;
        *hp++ = keys;
        if (with_cause)
            *hp++ = c_p->fvalue;
        *hp++ = f.formatter;
        return map;
    }
    return THE_NON_VALUE;
}

// The functions through which a program raises on purpose: their MFA says
// nothing about where the exception came from.
static bool is_raising_bif(const QrtsCodeMFA_* mfa)
{
    if (mfa->module != am_quimbo)
        return false;
    return (mfa->function == am_throw && mfa->arity == 1) || (mfa->function == am_exit && mfa->arity == 1) ||
           (mfa->function == am_error && mfa->arity >= 1 && mfa->arity <= 3);
}

// Records the stack trace of the exception being handled into ftrace.
// caller_on_stack: the failing BIF's caller is found on the stack, where a
// call that was rescheduled through the native-function record left its
// return address when it trapped; pc is then not recorded again.
static void save_stacktrace(process* c_p, QrtsCodePtr pc, Term* reg, const QrtsCodeMFA_* bif_mfa, Term args,
                            bool caller_on_stack)
{
    const Sint32 max_depth = qrts_backtrace_depth > 1 ? qrts_backtrace_depth - 1 : 0;
    Term* hp = qrts_halloc(c_p, (Uint)max_depth + 5, 0);
    QrtsStackTrace* s = (QrtsStackTrace*)hp;
    s->header = make_pos_bignum_header((Uint)max_depth + 4);
    s->freason = c_p->fail_reason;
    s->depth = 0;
    s->max_depth = max_depth;
    Term error_info = THE_NON_VALUE;

    if (bif_mfa && !is_raising_bif(bif_mfa)) {
        // A BIF failed: it is the top entry, called from pc.
        s->current = bif_mfa;
        if (max_depth > 0 && !caller_on_stack)
            s->trace[s->depth++] = pc;
        s->pc = nullptr;
        error_info = error_info_map(c_p, bif_mfa->module);
        args = make_arg_list(c_p, reg, (int)bif_mfa->arity);
    } else {
        if ((c_p->fail_reason & QRTS_FREASON_F_CAUSE) && is_map(c_p->fvalue))
            error_info = c_p->fvalue;
        s->current = c_p->current_mfa;
        if (QRTS_FREASON_INDEX(c_p->fail_reason) == ERROR_INDEX_FUNCTION_CLAUSE && s->current) {
            args = make_arg_list(c_p, reg, (int)s->current->arity);
            s->pc = nullptr;
        } else {
            s->pc = pc;
        }
    }
    if (c_p->fail_reason == QRTS_FREASON_ERROR_INFO)
        error_info = c_p->fvalue;

    Term location = NIL;
    if (error_info != THE_NON_VALUE) {
        Term* lp = qrts_halloc(c_p, 5, 0);
        Term entry = qrts_bld_tuple(&lp, nullptr, 2, am_error_info, error_info);
        location = CONS(lp, entry, NIL);
    }
    Term* tp = qrts_halloc(c_p, 4, 0);
    c_p->ftrace = qrts_bld_tuple(&tp, nullptr, 3, make_boxed(&s->header), args, location);
    qrts_save_stacktrace(c_p, s);
}

// ---------------------------------------------------------------------------
// The exception value and stack trace

Term expand_error_value(process* c_p, Uint freason, Term value)
{
    const Uint index = QRTS_FREASON_INDEX(freason);
    QRTS_ASSERT(index < QRTS_ERROR_ATOM_COUNT);
    if (index == 0)
        return value;
    if (QRTS_ERROR_ATOM_TUPLE_MASK & (1u << index)) {
        Term* hp = qrts_halloc(c_p, 3, 0);
        return qrts_bld_tuple(&hp, nullptr, 2, qrts_error_atom[index], value);
    }
    return qrts_error_atom[index];
}

// An argument as it was passed: a match context that took its place (a
// function's head matching a bitstring) gives the bitstring it was started
// on, not the bits left at its position.
static Term passed_argument(Term arg)
{
    if (is_boxed(arg) && boxed_header(arg) == HEADER_SUB_BITS &&
        (sub_bits_val(arg)->base_flags & QRTS_SUB_BITS_FLAGS_MASK) == QRTS_SUB_BITS_MATCH_CONTEXT)
        return sub_bits_val(arg)->orig;
    return arg;
}

Term make_arg_list(process* c_p, const Term* reg, int n)
{
    if (n <= 0)
        return NIL;
    Term* hp = qrts_halloc(c_p, 2 * (Uint)n, 0);
    Term list = NIL;
    for (int i = n - 1; i >= 0; i--) {
        list = CONS(hp, passed_argument(reg[i]), list);
        hp += 2;
    }
    return list;
}

Term add_stacktrace(process* c_p, Term value, Term exc)
{
    Term trace = build_stacktrace(c_p, exc);
    Term* hp = qrts_halloc(c_p, 3, 0);
    return qrts_bld_tuple(&hp, nullptr, 2, value, trace);
}

Term build_stacktrace(process* c_p, Term exc)
{
    QrtsStackTrace* s = trace_record(exc);
    if (!s)
        return NIL;
    Term args = tuple_val(exc)[2];
    Term location = tuple_val(exc)[3];
    if (big_header_is_negative(s->header))
        return args;

    FunctionInfo top = {};
    if (s->pc)
        qrts_lookup_function_info(&top, s->pc, 1);
    else if (QRTS_FREASON_INDEX(s->freason) == ERROR_INDEX_FUNCTION_CLAUSE && s->current)
        qrts_lookup_function_info(&top, s->current + 1, 1);
    else if (s->current)
        qrts_set_current_function(&top, s->current);
    if (!top.mfa && s->depth == 0) {
        // Nothing known about where the process stands: its initial call.
        qrts_set_current_function(&top, &c_p->start_mfa);
        args = am_true;
        location = NIL;
    }

    std::vector<FunctionInfo> frames;
    frames.reserve((size_t)s->depth);
    Uint need = top.mfa ? top.needed + 2 : 0;
    for (Sint32 i = 0; i < s->depth; i++) {
        FunctionInfo fi;
        qrts_lookup_function_info(&fi, s->trace[i], 1);
        if (fi.mfa) {
            frames.push_back(fi);
            need += fi.needed + 2;
        }
    }

    Term* hp = qrts_halloc(c_p, need, 0);
    Term* end = hp + need;
    Term list = NIL;
    for (size_t i = frames.size(); i-- > 0;) {
        Term item;
        hp = qrts_build_mfa_item(&frames[i], hp, am_true, &item, NIL);
        list = CONS(hp, item, list);
        hp += 2;
    }
    if (top.mfa) {
        Term item;
        hp = qrts_build_mfa_item(&top, hp, args, &item, location);
        list = CONS(hp, item, list);
        hp += 2;
    }
    qrts_hrelease(c_p, end, hp);
    return list;
}

// ---------------------------------------------------------------------------
// Raising again

void qrts_sanitize_freason(process* c_p, Term exc)
{
    QrtsStackTrace* s = trace_record(exc);
    c_p->fail_reason = s ? (s->freason & FREASON_PRIMARY_MASK) : QRTS_FREASON_ERROR;
}

int raw_raise(Term stacktrace, Term exc_class, Term value, process* c_p)
{
    Uint freason;
    if (exc_class == am_error)
        freason = QRTS_EXC_ERROR | QRTS_FREASON_F_LOG;
    else if (exc_class == am_exit)
        freason = QRTS_EXC_EXIT;
    else if (exc_class == am_throw)
        freason = QRTS_EXC_THROWN | QRTS_FREASON_F_THROWN;
    else
        return 1;
    c_p->fail_reason = freason;
    if (QrtsStackTrace* s = trace_record(stacktrace))
        s->freason = freason;
    c_p->fvalue = value;
    c_p->ftrace = stacktrace;
    return 0;
}

// ---------------------------------------------------------------------------
// The search for a catch

// Walks the stack from its top for the innermost catch. Found: the catch
// word is cleared, the stack cut back to the catch's frame and the handler
// returned. Return-trace frames passed on the way are dropped from the count,
// and an exception-trace frame reports the exception (its class tag and
// value in reg[3] and reg[1]) as leaving its function.
static QrtsCodePtr find_catch(process* c_p, const Term* reg)
{
    Term* ptr = c_p->stop;
    // The raise pushed the faulting address, so the walk starts on a
    // return address.
    Term* last_return = ptr;
    while (ptr < c_p->hend) {
        Term word = *ptr;
        if (is_catch(word)) {
            if (c_p->catch_count <= 0) {
                ptr++;
                continue;
            }
            c_p->stop = last_return;
            QrtsCodePtr handler = drux_catches_car((unsigned)catch_val(word));
            *ptr = NIL;
            if (!handler)
                break;
            c_p->stop++;
            c_p->ftrace = NIL;
            return handler;
        }
        if (int words = qrts_trace_frame_words(word)) {
            QrtsCodePtr address = (QrtsCodePtr)word;
            if (address == drux_shared_code.exception_trace || address == drux_shared_code.return_trace)
                c_p->return_trace_count--;
            if (address == drux_shared_code.exception_trace)
                qrts_trace_exception(c_p, (const QrtsCodeMFA_*)ptr[1], reg[3], reg[1], ptr[2], ptr[3]);
            last_return = ptr;
            ptr += words;
            continue;
        }
        if (qrts_is_return_address(word))
            last_return = ptr;
        ptr++;
    }
    if (c_p->catch_count > 0)
        qrts_exit(QRTS_EXIT_ERROR, "Catch not found");
    return nullptr;
}

static void log_process_error(process* c_p, Term value)
{
    const bool alive = qrts_this_node && qrts_this_node->sysname != am_nonode_at_nohost;
    DsBuf* ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds, "Error in process ~p ");
    if (alive)
        qrts_dsprintf(ds, "on node ~p ");
    qrts_dsprintf(ds, "with exit value:~n~p~n");
    Term* hp = qrts_halloc(c_p, 6, 0);
    Term args = CONS(hp, value, NIL);
    if (alive) {
        args = CONS(hp + 2, qrts_this_node->sysname, args);
        hp += 2;
    }
    args = CONS(hp + 2, c_p->id, args);
    qrts_send_error_term_to_logger(c_p->group_leader, ds, args);
}

QrtsCodePtr handle_error(process* c_p, QrtsCodePtr pc, Term* reg, const QrtsCodeMFA_* bif_mfa)
{
    Term value = c_p->fvalue;
    Term args = am_true;
    const bool rescheduled = c_p->fail_reason & QRTS_FREASON_F_RESTORE_NFUNC;

    if (rescheduled) {
        // The failing call ran through the native-function record: the
        // exception belongs to the call that was rescheduled there.
        QrtsNativeFunc* nf = qrts_proc_nfunc(c_p);
        QRTS_ASSERT(nf && nf->saved_argc >= 0);
        pc = nf->saved_pc;
        bif_mfa = nf->saved_mfa;
        for (Sint32 i = 0; i < nf->saved_argc; i++)
            reg[i] = nf->argv[i];
        c_p->current_mfa = nf->saved_current;
        nf->saved_argc = -1;
    }
    c_p->pc = pc;

    if (c_p->fail_reason & QRTS_FREASON_F_ARGLIST) {
        Term* tp = tuple_val(value);
        args = tp[2];
        if (arityval(tp[0]) == 3)
            c_p->fvalue = tp[3];
        value = tp[1];
    }
    if (c_p->fail_reason & QRTS_FREASON_F_SAVETRACE)
        save_stacktrace(c_p, pc, reg, bif_mfa, args, rescheduled);

    if ((c_p->fail_reason & QRTS_FREASON_F_THROWN) && c_p->catch_count <= 0) {
        Term* hp = qrts_halloc(c_p, 3, 0);
        value = qrts_bld_tuple(&hp, nullptr, 2, am_nocatch, value);
        c_p->fail_reason = QRTS_FREASON_ERROR;
    }

    value = expand_error_value(c_p, c_p->fail_reason, value);
    const Uint logged = c_p->fail_reason & QRTS_FREASON_F_LOG;
    c_p->fail_reason &= FREASON_PRIMARY_MASK;
    c_p->fvalue = NIL;
    const Uint exc_class = c_p->fail_reason & QRTS_EXC_CLASS_MASK;

    if ((c_p->catch_count > 0 || c_p->return_trace_count > 0) && !(c_p->fail_reason & QRTS_FREASON_F_NOCATCH)) {
        reg[0] = THE_NON_VALUE;
        reg[1] = value;
        reg[2] = c_p->ftrace;
        reg[3] = qrts_exception_tag[exc_class];
        if (QrtsCodePtr handler = find_catch(c_p, reg))
            return handler;
    }

    if (exc_class == QRTS_EXC_ERROR) {
        value = add_stacktrace(c_p, value, c_p->ftrace);
        c_p->ftrace = NIL;
    }
    if (logged)
        log_process_error(c_p, value);
    c_p->live_args = 0;
    qrts_do_exit_process(c_p, value);
    return nullptr;
}
