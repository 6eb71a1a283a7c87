// The counter addition of update_counter and the predicates on match
// patterns.
#include <cstring>

#include "drux/db/qrts_db_term.h"
#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_stacks.h"

Term db_add_counter(Term** hpp, Term counter, Term incr)
{
    if (is_both_small(counter, incr)) {
        Sint sum = signed_val(counter) + signed_val(incr);
        if (is_small_value(sum))
            return make_small(sum);
        Term big = small_to_big(sum, *hpp);
        *hpp += big_size(big);
        return big;
    }
    if (!is_integer(counter) || !is_integer(incr))
        return THE_NON_VALUE;
    // One small operand takes the bignum form in a local buffer.
    Term buffer[2];
    if (is_small(counter))
        counter = small_to_big(signed_val(counter), buffer);
    else if (is_small(incr))
        incr = small_to_big(signed_val(incr), buffer);
    Term sum = big_plus(counter, incr, *hpp);
    if (is_big(sum))
        *hpp += big_size(sum);
    return sum;
}

// An atom whose text is '$' followed by decimal digits.
static bool db_is_match_variable(Term t)
{
    if (!is_atom(t))
        return false;
    const AtomEntry* ae = atom_tab(atom_val(t));
    const byte* text = qrts_atom_get_name(ae);
    if (ae->len < 2 || text[0] != '$')
        return false;
    for (Sint16 i = 1; i < ae->len; i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Walks the term's lists and tuples; stops at the first subterm for which
// `found` holds and answers whether there was one.
template <typename Found>
static bool db_walk_finds(Term t, Found found)
{
    Term array[QSTACK_DEFAULT_SIZE];
    QStack s = qstack_on(array);
    qstack_push(&s, t);
    bool hit = false;
    while (!hit && !qstack_is_empty(&s)) {
        Term x = qstack_pop(&s);
        if (found(x)) {
            hit = true;
        } else if (is_list(x)) {
            for (; is_list(x); x = CDR(list_val(x)))
                qstack_push(&s, CAR(list_val(x)));
            qstack_push(&s, x);
        } else if (is_tuple(x)) {
            Term* tp = tuple_val(x);
            Uint arity = arityval(tp[0]);
            qstack_reserve(&s, arity);
            for (Uint i = 1; i <= arity; i++)
                qstack_fast_push(&s, tp[i]);
        }
    }
    qstack_destroy(&s);
    return hit;
}

bool db_has_map(Term t)
{
    return db_walk_finds(t, [](Term x) { return is_map(x); });
}

bool db_is_fully_bound(Term t)
{
    return !db_walk_finds(t, [](Term x) { return is_map(x) || x == am_underscore || db_is_match_variable(x); });
}
