// Taking lists and tuples apart.
#include "drux/bif/qrts_bif_term.h"

static Term badarg(process* p)
{
    p->fail_reason = QRTS_FREASON_BADARG;
    return THE_NON_VALUE;
}

// hd/1 and tl/1 want a list cell: [] has neither head nor tail.
Term hd_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_list(args[0]))
        return badarg(p);
    return CAR(list_val(args[0]));
}

Term tl_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_list(args[0]))
        return badarg(p);
    return CDR(list_val(args[0]));
}

// element(N, Tuple): N a small integer from 1 to the arity. The index is
// compared unsigned, so 0 and every negative N fall above the arity.
Term element_2(process* p, Term* args, QrtsCodePtr I)
{
    Term index = args[0], tuple = args[1];
    if (!is_small(index) || !is_tuple(tuple))
        return badarg(p);
    const Term* tp = tuple_val(tuple);
    Uint n = (Uint)signed_val(index);
    if (n - 1 >= arityval(tp[0]))
        return badarg(p);
    return tp[n];
}

Term tuple_size_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_tuple(args[0]))
        return badarg(p);
    return make_small((Sint)arityval(tuple_val(args[0])[0]));
}
