// Stand-ins for the services of other layers that the module reader calls and
// that are not in the tree yet (see drux/drux_file_deps.h). Include this in
// exactly one source file of a test program; remove each stand-in when its
// layer arrives.
#pragma once

#include <cstring>

#include "drux/drux_file_deps.h"

// Equality for the terms module files hold in these tests: immediates,
// lists, tuples and objects without terms inside (bignums, floats, heap
// bitstrings).
int eq(Term a, Term b)
{
    if (a == b)
        return 1;
    if (is_immed(a) || is_immed(b) || primary_tag(a) != primary_tag(b))
        return 0;
    if (is_list(a))
        return eq(CAR(list_val(a)), CAR(list_val(b))) && eq(CDR(list_val(a)), CDR(list_val(b)));
    Term* pa = boxed_val(a);
    Term* pb = boxed_val(b);
    if (pa[0] != pb[0])
        return 0;
    if (is_arity_value(pa[0])) {
        for (Uint i = 1; i <= arityval(pa[0]); i++)
            if (!eq(pa[i], pb[i]))
                return 0;
        return 1;
    }
    return memcmp(pa, pb, (1 + header_arity_bits(pa[0])) * sizeof(Term)) == 0;
}
