// The list BIFs: append, lists:member/2, lists:reverse/2 and the key
// searches, with the continuation states that append and subtract share
// (subtract itself is drux/bif/qrts_bif_subtract.cpp).
#include "drux/bif/qrts_bif_lists.h"

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_list_state.h"
#include "drux/bits/qrts_binary.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_term_build.h"

// ---------------------------------------------------------------------------
// Continuation states

void* qrts_list_state_of(process* p, Term t, QrtsMagicBinDestructor dtor)
{
    QrtsListStateHead* head = (QrtsListStateHead*)qrts_magic_ref_data_of(t, dtor);
    if (!head || head->owner != p->id)
        return nullptr;
    head->owner = NIL;
    return head;
}

Term qrts_list_state_yield(process* p, const Term* args, QrtsListStateHead* head, bool parked, Uint size,
                           QrtsMagicBinDestructor dtor, QrtsBifIndex row)
{
    Term ref = args[0];
    if (!parked) {
        MagicBinary* mb = qrts_create_magic_binary(size, dtor);
        auto* copy = (QrtsListStateHead*)qrts_magic_bin_data(mb);
        memcpy(copy, head, size);
        if (head->tail_slot == &head->result)
            copy->tail_slot = &copy->result;
        Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
        ref = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
        p->off_heap.overhead += mb->orig_size / sizeof(Uint);
        // The partial result is reachable only from the binary: nothing may
        // move it until the operation ends.
        qrts_set_gc_state(p, 0);
        head = copy;
    }
    head->owner = p->id;
    qrts_bif_yield_reds(p);
    const Term trap_args[2] = {ref, NIL};
    return qrts_bif_trap(p, &bif_trap_exports__[row], trap_args, 2);
}

Uint qrts_list_walk(process* p, Term* it, Uint per_red)
{
    const Uint budget = per_red * (Uint)p->reds_left;
    Uint n = 0;
    Term t = *it;
    for (; n < budget && is_list(t); n++)
        t = CDR(list_val(t));
    *it = t;
    qrts_charge_reds(p, n / per_red);
    return n;
}

Term qrts_list_state_end(process* p, Term* args, QrtsListStateHead* head, bool parked, Term result)
{
    if (parked)
        qrts_set_gc_state(p, 1);
    if (is_value(result))
        return result;
    // The exception shows the call as it was made.
    args[0] = head->lhs;
    args[1] = head->rhs;
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

// The words free for the caller at its heap top.
static Sint free_heap_words(process* p)
{
    return p->heap ? (p->stop - p->htop) - QRTS_HEAP_TOP_RESERVE : 0;
}

// ---------------------------------------------------------------------------
// Append

// The partial copy of lhs: cells linked through tail_slot, which always
// holds a proper end ([] while more is to come) before the call returns.
struct AppendState {
    QrtsListStateHead head;
    Term iterator;     // the cell of lhs not yet copied (or walked)
};

enum Step { STEP_DONE, STEP_MORE, STEP_FAIL };

// The state binary holds nothing to release.
static int append_dtor(Binary*) { return 1; }

// rhs is []: only checks that lhs is proper, 32 cells per reduction; the
// result is lhs itself.
static Step append_check(process* p, AppendState* s)
{
    (void)qrts_list_walk(p, &s->iterator, 32);
    if (is_list(s->iterator))
        return STEP_MORE;
    s->head.result = s->head.lhs;
    return is_nil(s->iterator) ? STEP_DONE : STEP_FAIL;
}

// Ends the copy where the iterator stands: rhs at the end of lhs, [] while
// more is to come or after an improper tail.
static Step append_end(AppendState* s)
{
    if (is_nil(s->iterator)) {
        *s->head.tail_slot = s->head.rhs;
        return STEP_DONE;
    }
    *s->head.tail_slot = NIL;
    return is_list(s->iterator) ? STEP_MORE : STEP_FAIL;
}

// Copies n cells from the iterator into the words at hp, linked through the
// tail slot.
static void append_cells(AppendState* s, Term* hp, Uint n)
{
    Term it = s->iterator;
    for (Uint i = 0; i < n; i++, hp += 2) {
        Term* cell = list_val(it);
        hp[0] = CAR(cell);
        *s->head.tail_slot = make_list(hp);
        s->head.tail_slot = hp + 1;
        it = CDR(cell);
    }
    s->iterator = it;
}

// The copy when the heap is short: counts up to 40 cells per reduction,
// then copies them into one piece (a heap fragment when the heap has no
// room).
static Step append_counted(process* p, AppendState* s)
{
    Term it = s->iterator;
    const Uint n = qrts_list_walk(p, &it, 40);
    if (!is_list(it) && !is_nil(it)) {
        *s->head.tail_slot = NIL;
        return STEP_FAIL;
    }
    if (n)
        append_cells(s, qrts_halloc(p, 2 * n, 0), n);
    return append_end(s);
}

// Copies straight onto the heap top, 60 cells per reduction, while the heap
// has room; the counted copy takes over when the room runs out first.
static Step append_copy(process* p, AppendState* s)
{
    Sint room = free_heap_words(p);
    if (room <= 8)
        return append_counted(p, s);
    Uint budget = 60 * (Uint)p->reds_left;
    Uint max = (Uint)(room - 2) / 2 < budget ? (Uint)(room - 2) / 2 : budget;
    Uint n = 0;
    for (Term it = s->iterator; n < max && is_list(it); it = CDR(list_val(it)))
        n++;
    Term* hp = p->htop;
    p->htop += 2 * n;
    append_cells(s, hp, n);
    qrts_charge_reds(p, n / 60);
    if (is_list(s->iterator) && budget > n + 60)
        return append_counted(p, s);
    return append_end(s);
}

static Term append(process* p, Term* args, QrtsBifIndex row)
{
    AppendState first;
    AppendState* s = (AppendState*)qrts_list_state_of(p, args[0], append_dtor);
    const bool parked = s != nullptr;
    if (!s) {
        if (is_nil(args[0]))
            return args[1];
        if (!is_list(args[0]))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        first.head = QrtsListStateHead{args[0], args[1], NIL, NIL, &first.head.result};
        first.iterator = args[0];
        s = &first;
    }

    Step step = is_nil(s->head.rhs) ? append_check(p, s) : append_copy(p, s);
    if (step != STEP_MORE)
        return qrts_list_state_end(p, args, &s->head, parked, step == STEP_DONE ? s->head.result : THE_NON_VALUE);

    return qrts_list_state_yield(p, args, &s->head, parked, sizeof first, append_dtor, row);
}

Term plus_plus_2(process* p, Term* args, QrtsCodePtr I) { return append(p, args, BIF_quimbo_plus_plus_2); }
Term append_2(process* p, Term* args, QrtsCodePtr I) { return append(p, args, BIF_quimbo_append_2); }

// ---------------------------------------------------------------------------
// lists:member/2: 16 elements per reduction.

Term lists_member_2(process* p, Term* args, QrtsCodePtr I)
{
    Term elem = args[0], list = args[1];
    if (is_nil(list))
        return am_false;
    if (!is_list(list))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Uint budget = 16 * (Uint)p->reds_left, n = 0;
    for (; is_list(list); list = CDR(list_val(list)), n++) {
        if (n == budget) {
            p->reds_left = 0;
            const Term trap_args[2] = {elem, list};
            return qrts_bif_trap(p, &bif_trap_exports__[BIF_lists_member_2], trap_args, 2);
        }
        if (qrts_eq(CAR(list_val(list)), elem)) {
            qrts_charge_reds(p, n / 16);
            return am_true;
        }
    }
    qrts_charge_reds(p, n / 16);
    return is_nil(list) ? am_false : qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

// ---------------------------------------------------------------------------
// lists:reverse/2: 60 cells per reduction straight onto the heap, 40 when
// counted into one piece.

// Builds n reversed cells from *list at hp in front of *result.
static void reverse_cells(Term* hp, Uint n, Term* list, Term* result)
{
    Term l = *list, r = *result;
    for (Uint i = 0; i < n; i++, hp += 2) {
        r = CONS(hp, CAR(list_val(l)), r);
        l = CDR(list_val(l));
    }
    *list = l;
    *result = r;
}

Term lists_reverse_2(process* p, Term* args, QrtsCodePtr I)
{
    Term list = args[0], result = args[1];
    if (is_nil(list))
        return result;
    if (!is_list(list))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);

    Sint room = free_heap_words(p);
    bool counted = room <= 8;
    if (!counted) {
        Uint budget = 60 * (Uint)p->reds_left;
        Uint max = (Uint)(room - 2) / 2 < budget ? (Uint)(room - 2) / 2 : budget;
        Uint n = 0;
        for (Term it = list; n < max && is_list(it); it = CDR(list_val(it)))
            n++;
        Term* hp = p->htop;
        p->htop += 2 * n;
        reverse_cells(hp, n, &list, &result);
        qrts_charge_reds(p, n / 60);
        counted = is_list(list) && budget > n + 60;
    }
    if (counted) {
        Term it = list;
        const Uint n = qrts_list_walk(p, &it, 40);
        if (!is_list(it) && !is_nil(it))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        if (n)
            reverse_cells(qrts_halloc(p, 2 * n, 0), n, &list, &result);
    }
    if (is_nil(list))
        return result;
    if (!is_list(list))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    p->reds_left = 0;
    const Term trap_args[2] = {list, result};
    return qrts_bif_trap(p, &bif_trap_exports__[BIF_lists_reverse_2], trap_args, 2);
}

// ---------------------------------------------------------------------------
// Key searches: 40000 elements per call, whatever the reductions.

#define KEY_SEARCH_BUDGET 40000

// Whether el is a tuple whose element pos equals key: a small key equals
// the same small or a float of its value; another immediate only itself;
// any other key what compares equal (==).
static bool key_matches(Term el, Uint pos, Term key)
{
    if (!is_tuple(el) || arityval(tuple_val(el)[0]) < pos)
        return false;
    Term k = tuple_val(el)[pos];
    if (k == key)
        return true;
    if (is_small(key))
        return is_float(k) && float_val(k) == (double)signed_val(key);
    if (is_immed(key))
        return false;
    return qrts_cmp_compound(key, k, 0, 1) == 0;
}

// The tuple found, false at the end, or the non-value (failure or trap).
static Term key_search(process* p, Term* args, QrtsBifIndex row)
{
    Term key = args[0], pos = args[1], list = args[2];
    if (!is_small(pos) || signed_val(pos) < 1)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Uint n = (Uint)signed_val(pos);
    for (Uint i = 0; is_list(list); i++, list = CDR(list_val(list))) {
        if (i == KEY_SEARCH_BUDGET) {
            p->reds_left = 0;
            const Term trap_args[3] = {key, pos, list};
            return qrts_bif_trap(p, &bif_trap_exports__[row], trap_args, 3);
        }
        Term el = CAR(list_val(list));
        if (key_matches(el, n, key))
            return el;
    }
    return is_nil(list) ? am_false : qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

Term lists_keymember_3(process* p, Term* args, QrtsCodePtr I)
{
    Term found = key_search(p, args, BIF_lists_keymember_3);
    return is_tuple(found) ? am_true : found;
}

Term lists_keysearch_3(process* p, Term* args, QrtsCodePtr I)
{
    Term found = key_search(p, args, BIF_lists_keysearch_3);
    if (!is_tuple(found))
        return found;
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_bld_tuple(&hp, nullptr, 2, am_value, found);
}

Term lists_keyfind_3(process* p, Term* args, QrtsCodePtr I) { return key_search(p, args, BIF_lists_keyfind_3); }
