// Calls resolved at run time: apply with an argument list or a fixed arity,
// the call of a function that is not loaded (through the process's error
// handler) and of a fun whose code is gone, the full BIF call, the built-in
// test of is_builtin/3, and the preparation of a process for hibernation.
#include "drux/bif/qrts_bif.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_fun.h"
#include "drux/code/qrts_module.h"
#include "drux/gc/qrts_gc.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/load/qrts_purge.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_term_build.h"

// The most arguments an apply can pass.
static constexpr Uint MAX_APPLY_ARGS = 1023;
static constexpr Uint FREASON_UNDEF = (9 << QRTS_FREASON_INDEX_SHIFT) | QRTS_FREASON_ERROR;
static constexpr Uint FREASON_BADFUN = (10 << QRTS_FREASON_INDEX_SHIFT) | QRTS_FREASON_ERROR;
static_assert(FREASON_UNDEF == 0x2450 && FREASON_BADFUN == 0x2850);

// The words free between the heap top and the stack; three are never counted.
static Sint free_heap_words(const process* p) { return (p->stop - p->htop) - 3; }

// The BIFs that only raise: applied in a tail position they would leave no
// trace of the function that applied them.
static bool always_raises(const export_* ep)
{
    switch (ep->bif_number) {
    case BIF_quimbo_exit_1:
    case BIF_quimbo_throw_1:
    case BIF_quimbo_error_1:
    case BIF_quimbo_error_2:
    case BIF_quimbo_error_3:
        return true;
    default:
        return false;
    }
}

// Before a tail apply of a raising BIF: leaves the applying function's
// return address I on the stack, so that the exception's stack trace shows
// it. stack_offset is the bytes of the frame the instruction drops next.
static void keep_return_address(process* p, Term* reg, Uint live, QrtsCodePtr I, Uint stack_offset)
{
    const Uint need = stack_offset < sizeof(Term) ? 1 : stack_offset / sizeof(Term);
    if (free_heap_words(p) < (Sint)need)
        qrts_garbage_collect(p, need, reg, (int)live);
    if (stack_offset == 0) {
        *--p->stop = (Term)I;
    } else {
        *p->stop = (Term)I;
        p->stop -= need;
    }
}

// {M, F, A} out of a proper list of exactly three elements.
static bool three_elements(Term list, Term* m, Term* f, Term* a)
{
    Term* out[3] = {m, f, a};
    for (Term* o : out) {
        if (!is_list(list))
            return false;
        *o = CAR(list_val(list));
        list = CDR(list_val(list));
    }
    return is_nil(list);
}

const export_* apply(process* p, Term* reg, QrtsCodePtr I, Uint stack_offset)
{
    Term module = reg[0], function = reg[1], args = reg[2];
    Uint arity = 0;

    if (!is_atom(function))
        goto badarg;
    for (;;) {
        if (!is_atom(module))
            goto badarg;
        Term m, f, a;
        // quimbo:apply(M, F, A) applied is M:F(A) itself.
        if (module != am_quimbo || function != am_apply || !three_elements(args, &m, &f, &a))
            break;
        module = m;
        function = f;
        args = a;
        if (!is_atom(function))
            goto badarg;
    }

    for (Term list = args; !is_nil(list); list = CDR(list_val(list))) {
        if (!is_list(list))
            goto badarg;
        if (arity == MAX_APPLY_ARGS) {
            p->fail_reason = QRTS_FREASON_SYSTEM_LIMIT;
            goto error;
        }
        reg[arity++] = CAR(list_val(list));
    }

    {
        const export_* ep = qrts_export_get_or_make_stub(module, function, arity);
        if (I && always_raises(ep))
            keep_return_address(p, reg, arity + 1, I, stack_offset);
        return ep;
    }

badarg:
    p->fail_reason = QRTS_FREASON_BADARG;
error:
    reg[0] = module;
    reg[1] = function;
    reg[2] = args;
    return nullptr;
}

const export_* fixed_apply(process* p, Term* reg, Uint arity, QrtsCodePtr I, Uint stack_offset)
{
    Term module = reg[arity], function = reg[arity + 1];
    if (!is_atom(module) || !is_atom(function)) {
        Term args = make_arg_list(p, reg, (int)arity);
        p->fail_reason = QRTS_FREASON_BADARG;
        reg[0] = module;
        reg[1] = function;
        reg[2] = args;
        return nullptr;
    }
    if (arity == 3 && module == am_quimbo && function == am_apply)
        return apply(p, reg, I, stack_offset);

    const export_* ep = qrts_export_get_or_make_stub(module, function, arity);
    if (I && always_raises(ep))
        keep_return_address(p, reg, arity + 1, I, stack_offset);
    return ep;
}

// The function func/3 of the process's error handler in the code index,
// or null with undef raised in current (null: none).
static const export_* error_handler_function(process* p, Term func, unsigned code_ix, const QrtsCodeMFA_* current)
{
    Term handler = (Term)qrts_psd_get(p, QRTS_PSD_ERROR_HANDLER);
    if (!handler)
        handler = am_error_handler;
    const export_* ep = qrts_find_function(handler, func, 3, code_ix);
    if (!ep) {
        p->current_mfa = current;
        p->fail_reason = FREASON_UNDEF;
    }
    return ep;
}

const export_* call_error_handler(process* p, const QrtsCodeMFA_* mfa, Term* reg, Term func)
{
    const export_* ep = error_handler_function(p, func, qrts_active_code_ix(), mfa);
    if (!ep)
        return nullptr;

    const Uint arity = mfa->arity;
    if (free_heap_words(p) < (Sint)(2 * arity))
        qrts_garbage_collect(p, 2 * arity, reg, (int)arity);
    Term args = make_arg_list(p, reg, (int)arity);
    reg[0] = mfa->module;
    reg[1] = mfa->function;
    reg[2] = args;
    return ep;
}

const export_* drux_jit_handle_unloaded_fun(process* c_p, Term* reg, Uint arity, Term fun, Uint code_ix)
{
    qmb_fun_entry* fe = fun_val(fun)->entry.fe;
    const Term module = fe->module;
    if (code_ix >= QRTS_NUM_CODE_IX)
        code_ix = qrts_active_code_ix();
    const export_* ep;
    if (qrts_is_fun_purge_pending(fe)) {
        ep = qrts_suspend_process_on_pending_purge_lambda(c_p, fe);
    } else {
        const QrtsModule* modp = qrts_get_module(module, (unsigned)code_ix);
        if (modp && modp->curr.code_hdr) {
            c_p->current_mfa = nullptr;
            c_p->fail_reason = FREASON_BADFUN;
            c_p->fvalue = fun;
            return nullptr;
        }
        ep = error_handler_function(c_p, am_undefined_lambda, (unsigned)code_ix, nullptr);
        if (!ep)
            return nullptr;
    }
    // The arguments go to a list that the collector cannot move meanwhile:
    // at the heap top or in a heap fragment.
    Term args = make_arg_list(c_p, reg, (int)arity);
    reg[0] = module;
    reg[1] = fun;
    reg[2] = args;
    reg[3] = NIL;
    return ep;
}

Term drux_jit_collect_after_call(process* c_p, HeapFragment* live_frag_end, Term result, Term* reg, Uint arity)
{
    // The fragments the call left are collected when a collection is due
    // anyway, or when they outgrow the free heap.
    if ((c_p->flags & (F_GC_PENDING | F_DISABLE_GC)) || c_p->off_heap.overhead > c_p->bin_vheap_block ||
        (c_p->stop - c_p->htop) < (Sint)c_p->heap_frag_words)
        return qrts_gc_after_bif_call_lhf(c_p, live_frag_end, result, reg, arity);
    return result;
}

Term drux_jit_call_bif(process* c_p, Term* reg, QrtsCodePtr I, QrtsBifFunction bif, Uint arity)
{
    HeapFragment* live_frag_end = c_p->heap_frags;
    Term result = bif(c_p, reg, I);
    return drux_jit_collect_after_call(c_p, live_frag_end, result, reg, arity);
}

