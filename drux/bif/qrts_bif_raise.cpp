// The BIFs that raise: error/1,2,3 (nif_error/1,2 are error/1,2), exit/1,
// throw/1, and raise/3, which raises with a stack trace the program gives.
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_process.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/term/qrts_term_build.h"

static Term fail(process* p, Uint reason, Term value)
{
    p->fail_reason = reason;
    p->fvalue = value;
    return THE_NON_VALUE;
}

Term error_1(process* p, Term* args, QrtsCodePtr I) { return fail(p, QRTS_FREASON_ERROR, args[0]); }

static Term reason_and_args(process* p, Term reason, Term arguments)
{
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_bld_tuple(&hp, nullptr, 2, reason, arguments);
}

Term error_2(process* p, Term* args, QrtsCodePtr I)
{
    return fail(p, QRTS_FREASON_ERROR_ARGS, reason_and_args(p, args[0], args[1]));
}

// error(Reason, Args, Options): the last {error_info, Map} of a proper list
// made only of such pairs becomes the error information; any other list
// leaves the options unused.
Term error_3(process* p, Term* args, QrtsCodePtr I)
{
    Term info = THE_NON_VALUE;
    Term options = args[2];
    for (; is_list(options); options = CDR(list_val(options))) {
        Term option = CAR(list_val(options));
        if (!is_tuple_arity(option, 2) || tuple_val(option)[1] != am_error_info || !is_map(tuple_val(option)[2]))
            break;
        info = tuple_val(option)[2];
    }
    if (!is_nil(options) || info == THE_NON_VALUE)
        return error_2(p, args, I);
    Term* hp = qrts_halloc(p, 4, 0);
    return fail(p, QRTS_FREASON_ERROR_INFO, qrts_bld_tuple(&hp, nullptr, 3, args[0], args[1], info));
}

Term exit_1(process* p, Term* args, QrtsCodePtr I) { return fail(p, QRTS_FREASON_EXIT, args[0]); }

Term throw_1(process* p, Term* args, QrtsCodePtr I) { return fail(p, QRTS_FREASON_THROW, args[0]); }

// ---------------------------------------------------------------------------
// raise/3

// What an element of a given stack trace is: already in the canonical form,
// in an old form that needs rebuilding, or none of them.
enum class TraceItem { Canonical, OldMfa, OldFun, Bad };

static TraceItem classify(Term item)
{
    if (!is_tuple(item))
        return TraceItem::Bad;
    const Term* tp = tuple_val(item);
    switch (arityval(tp[0])) {
    case 4:
        // {Module, Function, ArityOrArgs, Location}
        return is_atom(tp[1]) && is_atom(tp[2]) && (is_list(tp[4]) || is_nil(tp[4])) ? TraceItem::Canonical : TraceItem::Bad;
    case 3:
        // {Fun, Args, Location}, or the old {Module, Function, ArityOrArgs}.
        if (is_any_fun(tp[1]))
            return (is_list(tp[3]) || is_nil(tp[3])) ? TraceItem::Canonical : TraceItem::Bad;
        return is_atom(tp[1]) && is_atom(tp[2]) ? TraceItem::OldMfa : TraceItem::Bad;
    case 2:
        // The old {Fun, Args}.
        return is_any_fun(tp[1]) ? TraceItem::OldFun : TraceItem::Bad;
    default:
        return TraceItem::Bad;
    }
}

Term raise_3(process* p, Term* args, QrtsCodePtr I)
{
    Term cls = args[0], value = args[1], trace = args[2];
    Uint reason;
    if (cls == am_error)
        reason = QRTS_EXC_ERROR | QRTS_FREASON_F_LOG;
    else if (cls == am_exit)
        reason = QRTS_EXC_EXIT;
    else if (cls == am_throw)
        reason = QRTS_EXC_THROWN | QRTS_FREASON_F_THROWN;
    else
        return am_badarg;

    Uint depth = 0;
    bool rebuild = false;
    Term t = trace;
    for (; is_list(t); t = CDR(list_val(t)), depth++) {
        TraceItem kind = classify(CAR(list_val(t)));
        if (kind == TraceItem::Bad)
            return am_badarg;
        rebuild |= kind != TraceItem::Canonical;
    }
    if (!is_nil(t))
        return am_badarg;

    const Uint limit = qrts_backtrace_depth > 1 ? (Uint)qrts_backtrace_depth : 1;
    if (depth > (Uint)qrts_backtrace_depth)
        rebuild = true;
    Uint keep = depth > (Uint)qrts_backtrace_depth ? limit : depth;

    // The worst case in one piece: the record, the tuple, and per kept
    // element a cell and a 4-tuple; what rebuilding leaves unused goes back.
    const Uint record_words = 1 + 4;
    Uint need = record_words + 4 + (rebuild ? keep * (2 + 5) : 0);
    Term* start = qrts_halloc(p, need, 0);
    Term* hp = start;

    QrtsStackTrace* s = (QrtsStackTrace*)hp;
    s->header = make_neg_bignum_header(record_words - 1);
    s->freason = reason;
    s->pc = nullptr;
    s->current = nullptr;
    s->depth = 0;
    s->max_depth = 0;
    hp += record_words;

    if (rebuild) {
        // The first kept elements in their order, each cell's tail filled
        // in when the next cell exists.
        Term list = NIL;
        Term* tail = &list;
        t = trace;
        for (Uint i = 0; i < keep; i++, t = CDR(list_val(t))) {
            Term item = CAR(list_val(t));
            const Term* tp = tuple_val(item);
            switch (classify(item)) {
            case TraceItem::OldMfa:
                item = qrts_bld_tuple(&hp, nullptr, 4, tp[1], tp[2], tp[3], NIL);
                break;
            case TraceItem::OldFun:
                item = qrts_bld_tuple(&hp, nullptr, 3, tp[1], tp[2], NIL);
                break;
            default:
                break;
            }
            Term* cell = hp;
            *tail = qrts_bld_cons(&hp, nullptr, item, NIL);
            tail = &cell[1];
        }
        trace = list;
    }
    Term raw = qrts_bld_tuple(&hp, nullptr, 3, make_boxed(&s->header), trace, NIL);
    qrts_hrelease(p, start + need, hp);

    p->fvalue = value;
    p->ftrace = raw;
    p->fail_reason = reason;
    return THE_NON_VALUE;
}
