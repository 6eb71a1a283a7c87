// Exact equality and the term order.
//
// eq answers whether two terms are exactly equal (=:=): integers and floats
// never equal each other, floats only when bitwise equal (so 0.0 =/= -0.0).
// qrts_cmp_compound gives the total order of all terms (<, ==, sorting):
//
//   numbers < atoms < references < funs < ports < pids < tuples < maps
//           < [] < non-empty lists < bitstrings
//
// Local and external identifiers of one kind form one class. Without the exact
// flag integers and floats compare by value (1 == 1.0, 0.0 == -0.0); with it
// every integer is below every float and floats order by their bits, which
// makes the order total on terms that are not exactly equal.
//
// Both walk terms of any depth on work stacks that start in their own frame;
// neither recurses on the machine stack. They only read the terms, except
// that reading a bitstring over a Binary that is no longer writable stores
// its fixed data address in the view (drux/bits/qrts_bits.h).
#pragma once

#include "drux/qmb_term.h"

// 1 when a and b are exactly equal, else 0.
int eq(Term a, Term b);

// Negative, 0 or positive as a is below, equal to or above b. exact: the
// exact order above. eq_only: only zero against non-zero is meaningful, so the
// walk may stop at the first difference without deciding its direction.
Sint qrts_cmp_compound(Term a, Term b, int exact, int eq_only);

// Two atoms in atom order: by their ordering keys, then by their texts (the
// order of the characters' code points).
Sint qrts_cmp_atoms(Term a, Term b);

// The exact order, deciding small integers, atoms and floats at once: the
// order of map keys (hashmap collision nodes; flatmaps except that they order
// two atoms by index).
Sint qrts_cmp_term_exact(Term a, Term b);

// Exact equality where one side is often an immediate: an immediate equals
// only the identical word.
QRTS_FORCE_INLINE bool qrts_eq(Term a, Term b) { return a == b || (!is_immed(a) && !is_immed(b) && eq(a, b)); }

// The language's order (<, ==), deciding identical words and two small
// integers inline.
QRTS_FORCE_INLINE Sint qrts_cmp(Term a, Term b)
{
    if (a == b)
        return 0;
    if (is_both_small(a, b))
        return signed_val(a) - signed_val(b);
    return qrts_cmp_compound(a, b, 0, 0);
}
