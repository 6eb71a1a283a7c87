// Building tuples: setelement/3, make_tuple/2,3, append_element/2,
// insert_element/3, delete_element/2, tuple_to_list/1 and list_to_tuple/1.
// Each builds its result on the caller's heap and copies nothing when it
// fails.
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_term.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_term_build.h"

// The largest arity a tuple can have: the arity field of its header.
#define MAX_TUPLE_ARITY 0xFFFFFF

// A tuple's elements and arity, when t is a tuple.
static bool tuple_of(Term t, const Term** elements, Uint* arity)
{
    if (!is_tuple(t))
        return false;
    const Term* tp = tuple_val(t);
    *arity = arityval(tp[0]);
    *elements = tp + 1;
    return true;
}

// The position a small integer names among 1..limit, or 0. Compared unsigned,
// so 0 and every negative number fall above the limit.
static Uint position(Term index, Uint limit)
{
    if (!is_small(index))
        return 0;
    Uint n = (Uint)signed_val(index);
    return n - 1 < limit ? n : 0;
}

// The position index names in tuple, 1..arity + extra, with the tuple's
// elements and arity; 0 when tuple is no tuple or index no such position.
// A tuple that grows (extra 1) must have room for one more element.
static Uint tuple_position(Term index, Term tuple, Uint extra, const Term** elements, Uint* arity)
{
    if (!tuple_of(tuple, elements, arity) || *arity + extra > MAX_TUPLE_ARITY)
        return 0;
    return position(index, *arity + extra);
}

// A fresh tuple of arity with its elements left to the caller.
static Term* new_tuple(process* p, Uint arity)
{
    Term* hp = qrts_halloc(p, arity + 1, 0);
    hp[0] = make_arityval(arity);
    return hp;
}

Term setelement_3(process* p, Term* args, QrtsCodePtr I)
{
    const Term* el;
    Uint arity;
    Uint n = tuple_position(args[0], args[1], 0, &el, &arity);
    if (!n)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term* hp = new_tuple(p, arity);
    for (Uint i = 0; i < arity; i++)
        hp[i + 1] = el[i];
    hp[n] = args[2];
    return make_boxed(hp);
}

// The arity make_tuple/2,3 accept: a small integer 0..MAX_TUPLE_ARITY.
static bool tuple_arity(Term n, Uint* arity)
{
    if (!is_small(n) || signed_val(n) < 0 || signed_val(n) > MAX_TUPLE_ARITY)
        return false;
    *arity = (Uint)signed_val(n);
    return true;
}

static Term filled_tuple(process* p, Uint arity, Term init)
{
    if (arity == 0)
        return QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    Term* hp = new_tuple(p, arity);
    for (Uint i = 1; i <= arity; i++)
        hp[i] = init;
    return make_boxed(hp);
}

Term make_tuple_2(process* p, Term* args, QrtsCodePtr I)
{
    Uint arity;
    if (!tuple_arity(args[0], &arity))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return filled_tuple(p, arity, args[1]);
}

// make_tuple(N, Default, [{Pos, Term}]): later entries win. The tuple is
// built first; a bad entry drops it (the words are given back).
Term make_tuple_3(process* p, Term* args, QrtsCodePtr I)
{
    Uint arity;
    if (!tuple_arity(args[0], &arity))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term* hp = arity ? new_tuple(p, arity) : nullptr;
    for (Uint i = 1; i <= arity; i++)
        hp[i] = args[1];
    Term list = args[2];
    for (; is_list(list); list = CDR(list_val(list))) {
        Term pair = CAR(list_val(list));
        Uint n = is_tuple_arity(pair, 2) ? position(tuple_val(pair)[1], arity) : 0;
        if (!n)
            break;
        hp[n] = tuple_val(pair)[2];
    }
    if (!is_nil(list)) {
        if (hp)
            qrts_hrelease(p, hp + arity + 1, hp);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    return arity ? make_boxed(hp) : QRTS_GLOBAL_LIT_EMPTY_TUPLE;
}

// Tuple with term inserted at position n (1..arity + 1).
static Term insert(process* p, const Term* el, Uint arity, Uint n, Term term)
{
    Term* hp = new_tuple(p, arity + 1);
    for (Uint i = 1; i < n; i++)
        hp[i] = el[i - 1];
    hp[n] = term;
    for (Uint i = n; i <= arity; i++)
        hp[i + 1] = el[i - 1];
    return make_boxed(hp);
}

Term append_element_2(process* p, Term* args, QrtsCodePtr I)
{
    const Term* el;
    Uint arity;
    if (!tuple_of(args[0], &el, &arity) || arity >= MAX_TUPLE_ARITY)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return insert(p, el, arity, arity + 1, args[1]);
}

Term insert_element_3(process* p, Term* args, QrtsCodePtr I)
{
    const Term* el;
    Uint arity;
    Uint n = tuple_position(args[0], args[1], 1, &el, &arity);
    if (!n)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return insert(p, el, arity, n, args[2]);
}

Term delete_element_2(process* p, Term* args, QrtsCodePtr I)
{
    const Term* el;
    Uint arity;
    Uint n = tuple_position(args[0], args[1], 0, &el, &arity);
    if (!n)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (arity == 1)
        return QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    Term* hp = new_tuple(p, arity - 1);
    for (Uint i = 1, j = 1; i <= arity; i++)
        if (i != n)
            hp[j++] = el[i - 1];
    return make_boxed(hp);
}

Term tuple_to_list_1(process* p, Term* args, QrtsCodePtr I)
{
    const Term* el;
    Uint arity;
    if (!tuple_of(args[0], &el, &arity))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term* hp = qrts_halloc(p, 2 * arity, 0);
    Term list = NIL;
    for (Uint i = arity; i > 0; i--) {
        list = CONS(hp, el[i - 1], list);
        hp += 2;
    }
    return list;
}

Term list_to_tuple_1(process* p, Term* args, QrtsCodePtr I)
{
    Sint len = qrts_list_length(args[0]);
    if (len < 0 || len > MAX_TUPLE_ARITY)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (len == 0)
        return QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    Term* hp = new_tuple(p, (Uint)len);
    Term list = args[0];
    for (Sint i = 1; i <= len; i++, list = CDR(list_val(list)))
        hp[i] = CAR(list_val(list));
    return make_boxed(hp);
}
