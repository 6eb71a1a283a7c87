// term_to_binary/1,2, binary_to_term/1,2 and external_size/1,2: the slices
// of drux/dist/qrts_ext_yield.h run under the BIF frame, with traps between
// them.
#include "drux/bif/qrts_bif_ext.h"

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_atoms.h"
#include "drux/dist/qrts_ext.h"
#include "drux/dist/qrts_ext_yield.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_term_build.h"

static export_ term_to_binary_trap_export;
static export_ binary_to_term_trap_export;

// The end of a call that trapped: collection back on. When a collection is
// now due (held-back system work, or the off-heap binaries past their
// limit) the process gives up its slice and the result goes out through
// bif_return_trap, so that the collection runs first.
static Term deliver_after_trap(process* p, Term result)
{
    const bool due = qrts_set_gc_state(p, 1) || p->off_heap.overhead >= p->bin_vheap_block;
    if (!due)
        return result;
    qrts_bif_yield_reds(p);
    const Term args[2] = {result, am_undefined};
    return qrts_bif_trap(p, &bif_return_trap_export, args, 2);
}

// A failure found after a trap, reported against the function first called
// and its arguments (arg1 is ignored for arity 1); collection back on.
static Term fail_after_trap(process* p, int bif, Term arg0, Term arg1, Uint reason)
{
    qrts_set_gc_state(p, 1);
    const Term args[2] = {arg0, arg1};
    qrts_bif_fail(p, reason);
    return qrts_bif_fail_as(p, (QrtsBifIndex)bif, args);
}

// ---------------------------------------------------------------------------
// term_to_binary: the trap carries {Term, Opts, StateRef, BifNumber}.

static Term ttb_call(process* p, int bif, Term term, Term opts, const QrtsTtbOptions* o, Term ref)
{
    const bool trapped = ref != NIL;
    QrtsExtSlice how;
    const Term result = qrts_ttb_slice(p, term, o, &ref, &how);
    switch (how) {
    case QRTS_EXT_DONE:
        return trapped ? deliver_after_trap(p, result) : result;
    case QRTS_EXT_YIELD: {
        Term* hp = qrts_halloc(p, 5, 0);
        hp[0] = make_arityval(4);
        hp[1] = term;
        hp[2] = opts;
        hp[3] = ref;
        hp[4] = make_small(bif);
        const Term tuple = make_boxed(hp);
        return qrts_bif_trap(p, &term_to_binary_trap_export, &tuple, 1);
    }
    case QRTS_EXT_SYSTEM_LIMIT:
        return trapped ? fail_after_trap(p, bif, term, opts, QRTS_FREASON_SYSTEM_LIMIT)
                       : qrts_bif_fail(p, QRTS_FREASON_SYSTEM_LIMIT);
    case QRTS_EXT_BADARG:
        break;
    }
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

static Term ttb_trap_continue(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_tuple_arity(args[0], 4) || !is_small(tuple_val(args[0])[4]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const Term* t = tuple_val(args[0]);
    return ttb_call(p, (int)signed_val(t[4]), t[1], t[2], nullptr, t[3]);
}

// term_to_binary/1,2 and term_to_iovec/1,2: the options of arity 2, then
// the first slice.
static Term ttb_start(process* p, Term* args, QrtsBifIndex bif, bool iovec)
{
    QrtsTtbOptions o = {0, QRTS_DFLAGS_TTB, false, QRTS_TTB_FRAGMENT_UNLIMITED};
    const bool with_opts = bif_table[bif].arity == 2;
    if (with_opts && !qrts_ttb_options(args[1], &o, nullptr))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    o.iovec = iovec;
    return ttb_call(p, bif, args[0], with_opts ? args[1] : am_undefined, &o, NIL);
}

Term term_to_binary_1(process* p, Term* args, QrtsCodePtr I)
{
    return ttb_start(p, args, BIF_quimbo_term_to_binary_1, false);
}

Term term_to_binary_2(process* p, Term* args, QrtsCodePtr I)
{
    return ttb_start(p, args, BIF_quimbo_term_to_binary_2, false);
}

Term term_to_iovec_1(process* p, Term* args, QrtsCodePtr I) { return ttb_start(p, args, BIF_quimbo_term_to_iovec_1, true); }

Term term_to_iovec_2(process* p, Term* args, QrtsCodePtr I) { return ttb_start(p, args, BIF_quimbo_term_to_iovec_2, true); }

// The debug entry's own options: iovec, and {fragment, N} with N a positive
// unsigned word (a fragment of no bytes could never hold any).
static bool debug_ttb_option(Term opt, QrtsTtbOptions* o)
{
    if (opt == am_iovec) {
        o->iovec = true;
        return true;
    }
    Uint n;
    if (!is_tuple_arity(opt, 2) || tuple_val(opt)[1] != qrts_am_fragment || !term_to_Uint(tuple_val(opt)[2], &n) ||
        n == 0)
        return false;
    o->fragment_size = n;
    return true;
}

Term qrts_debug_term_to_binary(process* p, Term term, Term opts)
{
    QrtsTtbOptions o;
    if (!qrts_ttb_options(opts, &o, debug_ttb_option))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return ttb_call(p, BIF_quimbo_term_to_binary_2, term, opts, &o, NIL);
}

// ---------------------------------------------------------------------------
// external_size

static Term external_size(process* p, Term term, Uint64 dflags)
{
    Uint size = 1;
    if (encode_size_struct_int(nullptr, nullptr, term, dflags, nullptr, &size) != QRTS_EXT_SIZE_OK)
        return qrts_bif_fail(p, QRTS_FREASON_SYSTEM_LIMIT);
    return qrts_make_integer(size, p);
}

Term external_size_1(process* p, Term* args, QrtsCodePtr I) { return external_size(p, args[0], QRTS_DFLAGS_TTB); }

// Compression is accepted and ignored: the size is the uncompressed one.
Term external_size_2(process* p, Term* args, QrtsCodePtr I)
{
    QrtsTtbOptions o;
    if (!qrts_ttb_options(args[1], &o, nullptr))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return external_size(p, args[0], o.dflags);
}

// ---------------------------------------------------------------------------
// binary_to_term: the trap carries the state's reference.

static Term b2t_end(process* p, Term result, QrtsExtSlice how, bool trapped, const QrtsExtCaller* c)
{
    switch (how) {
    case QRTS_EXT_DONE:
        return trapped ? deliver_after_trap(p, result) : result;
    case QRTS_EXT_YIELD:
        return qrts_bif_trap(p, &binary_to_term_trap_export, &result, 1);
    case QRTS_EXT_BADARG:
    case QRTS_EXT_SYSTEM_LIMIT:
        break;
    }
    if (trapped && c->bif >= 0)
        return fail_after_trap(p, c->bif, c->arg0, c->arg1, QRTS_FREASON_BADARG);
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

static Term b2t_trap_continue(process* p, Term* args, QrtsCodePtr I)
{
    QrtsExtSlice how;
    QrtsExtCaller caller;
    const Term r = qrts_b2t_continue(p, args[0], &how, &caller);
    return b2t_end(p, r, how, true, &caller);
}

static Term b2t_call(process* p, const QrtsExtCaller* caller, Uint32 flags, bool used)
{
    QrtsExtSlice how;
    const Term r = qrts_b2t_start(p, caller, flags, used, &how);
    return b2t_end(p, r, how, false, caller);
}

Term binary_to_term_1(process* p, Term* args, QrtsCodePtr I)
{
    const QrtsExtCaller caller = {BIF_quimbo_binary_to_term_1, args[0], NIL};
    return b2t_call(p, &caller, 0, false);
}

// Options: safe (only existing atoms and exports) and used; anything else
// fails with the cause badopt.
Term binary_to_term_2(process* p, Term* args, QrtsCodePtr I)
{
    Uint32 flags = 0;
    bool used = false;
    Term opts = args[1];
    for (; is_list(opts); opts = CDR(list_val(opts))) {
        const Term opt = CAR(list_val(opts));
        if (opt == am_safe)
            flags |= QRTS_EXT_DEC_SAFE;
        else if (opt == am_used)
            used = true;
        else
            break;
    }
    if (!is_nil(opts)) {
        p->fvalue = am_badopt;
        return qrts_bif_fail(p, QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE);
    }
    const QrtsExtCaller caller = {BIF_quimbo_binary_to_term_2, args[0], args[1]};
    return b2t_call(p, &caller, flags, used);
}

void qrts_init_external(void)
{
    qrts_init_trap_export(&term_to_binary_trap_export, am_qrts_internal, am_term_to_binary_trap, 1, ttb_trap_continue);
    qrts_init_trap_export(&binary_to_term_trap_export, am_qrts_internal, am_binary_to_term_trap, 1, b2t_trap_continue);
}
