// Runtime routines that generated code calls by address.
#include "drux/bif/qrts_bif.h"
#include "drux/jit/drux_jit_common.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

void drux_nyi(const char* message)
{
    qrts_exit(QRTS_EXIT_ERROR, "NYI: %s\n", message);
}

const QrtsCodeMFA_* ubif2mfa(QrtsBifFunction function)
{
    // The BIFs callable by number from guards and operators are the guard
    // rows of the BIF table.
    for (int i = 0; i < QRTS_BIF_SIZE; i++)
        if (bif_table[i].kind == BIF_KIND_GUARD && bif_table[i].f == function)
            return &bif_trap_exports__[i].info;
    qrts_exit(QRTS_EXIT_ERROR, "bad u bif: %p\n", (void*)function);
}

Term get_map_element(Term map, Term key)
{
    const Term* value = qrts_maps_get(key, map);
    return value ? *value : THE_NON_VALUE;
}

bool drux_jit_is_list_of_immediates(Term term)
{
    if (!is_list(term))
        return false;
    while (is_list(term)) {
        if (!is_immed(CAR(list_val(term))))
            return false;
        term = CDR(list_val(term));
    }
    return is_nil(term);
}

bool drux_jit_is_shallow_boxed(Term term)
{
    if (is_float(term) || is_big(term))
        return true;
    if (!is_tuple(term))
        return false;
    Term* tp = tuple_val(term);
    for (Uint i = 1; i <= arityval(tp[0]); i++)
        if (!is_immed(tp[i]))
            return false;
    return true;
}

Term drux_jit_int128_to_big(process* c_p, Uint sign, Uint64 low, Uint64 high)
{
    const Uint digits = high ? 2 : 1;
    // Spare words in the fragment for the results that follow.
    Term* hp = qrts_heap_alloc(c_p, digits + 1, 512);
    hp[0] = sign ? make_neg_bignum_header(digits) : make_pos_bignum_header(digits);
    hp[1] = low;
    if (high)
        hp[2] = high;
    return make_boxed(hp);
}
