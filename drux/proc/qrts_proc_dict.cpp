// The process dictionary: a linear-hashing index outside the heap over
// {Key, Value} tuples on the heap.
#include "drux/proc/qrts_proc_dict.h"

#include "drux/gc/qrts_gc.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_pd_settings.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_hash.h"
#include "sys/posix/qrts_exit.h"

// The used-slot count never grows past this.
#define PD_MAX_SLOTS 1342177280u
#define PD_HEAD_BYTES offsetof(QrtsProcDict, data)

// Exact equality; two different immediates are never equal.
static bool pd_eq(Term a, Term b) { return a == b || (!is_immed(a) && !is_immed(b) && eq(a, b)); }

static Uint pd_index(const QrtsProcDict* pd, Uint hx)
{
    // Part way through a round of splits only some of the upper half exists, so a hash landing
    // past the used slots falls back to the lower half. With 10 slots and mask 15, hash 9 stays at
    // 9, while 13 becomes 13 & 7 = 5, the bucket that is split when slot 13 is added.
    Uint i = hx & pd->size_mask;
    return i < pd->used_slots ? i : hx & (pd->size_mask >> 1);
}

static Term pd_tuple_key(Term t) { return tuple_val(t)[1]; }
static Term& pd_tuple_value(Term t) { return tuple_val(t)[2]; }

// A bucket is NIL when empty, a bare tuple for one element and a list for two or more; the
// operations end here on finding anything else.
QRTS_NORETURN static void pd_damaged(const char* op)
{
    qrts_exit(QRTS_EXIT_ERROR, "Damaged process dictionary found during %s.", op);
}

// Array sizes: n up to 10 as asked, then 20, 40, 80, ... 10 * 2^28; beyond
// that exactly n.
static Uint32 pd_array_size(Uint32 n)
{
    if (n <= 10)
        return n;
    Uint lo = 1, hi = 28;  // the answer is 10 << k for the smallest such k
    if (n > (10u << 28))
        return n;
    // For n = 50 the search ends at k = 3: 10 << 2 = 40 is too small, 10 << 3 = 80 is enough.
    while (lo < hi) {
        Uint mid = (lo + hi) / 2;
        if ((10u << mid) >= n)
            hi = mid;
        else
            lo = mid + 1;
    }
    return (Uint32)(10u << lo);
}

static Uint pd_bytes(Uint32 array_size) { return PD_HEAD_BYTES + array_size * sizeof(Term); }

static void pd_create(process* p)
{
    Uint32 slots = (Uint32)qrts_pd_initial_size;
    Uint32 size = pd_array_size(slots);
    QrtsProcDict* pd = (QrtsProcDict*)qrts_alloc(QRTS_ALC_T_PROC_DICT, pd_bytes(size));
    // The mask spans twice the slots, ready for the first round of splits: 8 slots give mask 15,
    // and pd_index folds 8 to 15 back onto 0 to 7. This works only for a power of two.
    pd->size_mask = 2 * slots - 1;
    pd->used_slots = slots;
    pd->array_size = size;
    pd->split_pos = 0;
    pd->num_elements = 0;
    for (Uint32 i = 0; i < size; i++)
        pd->data[i] = NIL;
    p->dictionary = pd;
}

// The index with room for at least n buckets (new ones NIL).
static void pd_ensure_array(process* p, Uint32 n)
{
    QrtsProcDict* pd = p->dictionary;
    if (n <= pd->array_size)
        return;
    Uint32 size = pd_array_size(n);
    pd = (QrtsProcDict*)qrts_realloc(QRTS_ALC_T_PROC_DICT, pd, pd_bytes(size));
    // A slot must be NIL before it comes into use, because pd_split_bucket writes nothing to the
    // new slot when no tuple moves there.
    for (Uint32 i = pd->array_size; i < size; i++)
        pd->data[i] = NIL;
    pd->array_size = size;
    p->dictionary = pd;
}

static Uint pd_free_words(const process* p) { return (Uint)(p->stop - p->htop); }

// Makes need words free at the heap top, collecting with the given roots.
static void pd_ensure_heap(process* p, Uint need, Term* roots, int nroots)
{
    // A collection can move heap data, so a bucket or term read earlier must be read again
    // afterwards or passed in roots.
    if (qrts_gc_needed(pd_free_words(p), need))
        qrts_garbage_collect(p, need, roots, nroots);
}

static Term* pd_take(process* p, Uint words)
{
    // There is no check for room here; the caller must have made sure of the words beforehand.
    Term* hp = p->htop;
    p->htop = hp + words;
    return hp;
}

// ---------------------------------------------------------------------------
// Growing and shrinking

// Rehashes bucket pos between pos and pos + home with the current mask.
static void pd_split_bucket(process* p, Uint pos, Uint home)
{
    QrtsProcDict* pd = p->dictionary;
    Term b = pd->data[pos];
    if (is_nil(b))
        return;
    if (is_boxed(b)) {
        if (pd_index(pd, qrts_pd_make_hx(pd_tuple_key(b))) != pos) {
            pd->data[pos + home] = b;
            pd->data[pos] = NIL;
        }
        return;
    }
    Term lists[2] = {NIL, NIL};
    Uint counts[2] = {0, 0};
    // Every tuple gets a new list cell of two words, which pd_grow has made room for; the tuples
    // themselves are shared, and their order is reversed.
    for (Term l = b; is_list(l); l = CDR(list_val(l))) {
        Term t = CAR(list_val(l));
        int side = pd_index(pd, qrts_pd_make_hx(pd_tuple_key(t))) != pos;
        lists[side] = CONS(pd_take(p, 2), t, lists[side]);
        counts[side]++;
    }
    for (int side = 0; side < 2; side++) {
        // A side left with one tuple goes back to the bare form, and a side with none stays NIL.
        Term v = counts[side] == 1 ? CAR(list_val(lists[side])) : lists[side];
        pd->data[pos + side * home] = v;
    }
}

static Uint pd_list_length(Term l)
{
    Uint n = 0;
    for (; is_list(l); l = CDR(list_val(l)))
        n++;
    return n;
}

static void pd_grow(process* p)
{
    QrtsProcDict* pd = p->dictionary;
    // A quarter of the slots modulo 16, and at least 1: 8 slots grow by 2, 60 by 15, but 64 by 1,
    // because 16 & 0xF is 0.
    Uint32 steps = (pd->used_slots / 4) & 0xF;
    if (steps == 0)
        steps = 1;
    // At the cap elements are still accepted; the buckets just get longer.
    if (pd->used_slots >= PD_MAX_SLOTS - steps)
        return;
    pd_ensure_array(p, pd->used_slots + steps);
    pd = p->dictionary;
    // Two words per element of the list buckets that will be split.
    Uint need = 0;
    Uint home = (pd->size_mask + 1) / 2;
    // This visits the same positions as the split loop below, wrap included, without changing
    // anything. The whole need is thus reserved at once, and no collection can happen between
    // splits.
    for (Uint32 i = 0, sp = pd->split_pos; i < steps; i++, sp++) {
        if (sp == home) {
            home *= 2;
            sp = 0;
        }
        if (is_list(pd->data[sp]))
            need += 2 * pd_list_length(pd->data[sp]);
    }
    pd_ensure_heap(p, need, nullptr, 0);
    pd = p->dictionary;
    for (Uint32 i = 0; i < steps; i++) {
        home = (pd->size_mask + 1) / 2;
        // When every bucket of the lower half has been split, the next round starts at 0 with one
        // more mask bit: mask 15 with split_pos 8 becomes mask 31, and home becomes 16.
        if (pd->split_pos == home) {
            pd->size_mask = (Uint32)(4 * home - 1);
            pd->split_pos = 0;
            home *= 2;
        }
        Uint pos = pd->split_pos++;
        // The new slot, pos + home, must be counted before the split, or pd_index would fold its
        // hashes back to pos and nothing would move.
        pd->used_slots++;
        pd_split_bucket(p, pos, home);
    }
}

// Merges the last bucket into bucket to.
static void pd_merge_bucket(process* p, Uint to)
{
    QrtsProcDict* pd = p->dictionary;
    Uint from = pd->used_slots - 1;
    Term hi = pd->data[from];
    Term lo = pd->data[to];
    if (!is_nil(hi) && !is_nil(lo)) {
        // Two lists need a new cell for each element of hi. Otherwise 4 words cover the worst
        // case, two bare tuples that become a list of two cells; a tuple joining a list takes only
        // 2.
        Uint need = is_list(hi) && is_list(lo) ? 2 * pd_list_length(hi) : 4;
        pd_ensure_heap(p, need, nullptr, 0);
        pd = p->dictionary;
        hi = pd->data[from];
        lo = pd->data[to];
        if (is_boxed(lo) && is_boxed(hi)) {
            Term* hp = pd_take(p, 4);
            lo = CONS(hp, lo, CONS(hp + 2, hi, NIL));
        } else if (is_boxed(hi)) {
            lo = CONS(pd_take(p, 2), hi, lo);
        } else if (is_boxed(lo)) {
            lo = CONS(pd_take(p, 2), lo, hi);
        } else {
            for (Term l = hi; is_list(l); l = CDR(list_val(l)))
                lo = CONS(pd_take(p, 2), CAR(list_val(l)), lo);
        }
        pd->data[to] = lo;
    } else if (is_nil(lo)) {
        pd->data[to] = hi;
    }
    // The slot may come back into use through pd_grow, which expects it to be NIL.
    pd->data[from] = NIL;
    pd->used_slots--;
}

static void pd_shrink(process* p)
{
    QrtsProcDict* pd = p->dictionary;
    const Uint32 initial = (Uint32)qrts_pd_initial_size;
    // Shrinking waits until less than half the slots' worth of elements is left, while growing
    // starts at one element per slot; the gap keeps alternating puts and erases from resizing each
    // time.
    if (pd->used_slots <= initial || pd->num_elements >= pd->used_slots / 2)
        return;
    // Three tenths of the slots go, but never below the initial size: 100 slots become 70, while 9
    // slots with an initial size of 8 would lose 2 and lose only 1.
    Uint32 steps = pd->used_slots * 3 / 10;
    if (pd->used_slots - steps < initial)
        steps = pd->used_slots - initial;
    for (Uint32 i = 0; i < steps; i++) {
        pd = p->dictionary;
        // At the start of a round the previous one is reopened from its end: 16 slots with mask 31
        // get mask 15 and split_pos 8, so the first merge puts bucket 15 into bucket 7.
        if (pd->split_pos == 0) {
            pd->size_mask = pd->used_slots - 1;
            pd->split_pos = pd->used_slots / 2;
        }
        pd->split_pos--;
        pd_merge_bucket(p, pd->split_pos);
    }
    pd = p->dictionary;
    // The array is cut only when at least four times too large, and keeps spare slots for growth:
    // 20 slots in an array of 80 ask for 30 and get 40.
    if (pd->used_slots <= pd->array_size / 4) {
        Uint32 size = pd_array_size(pd->used_slots + pd->used_slots / 2);
        if (size < pd->array_size) {
            pd = (QrtsProcDict*)qrts_realloc(QRTS_ALC_T_PROC_DICT, pd, pd_bytes(size));
            pd->array_size = size;
            p->dictionary = pd;
        }
    }
}

// ---------------------------------------------------------------------------
// Operations

static Term pd_hash_put(process* p, Term key, Term value)
{
    if (!p->dictionary)
        pd_create(p);
    const Uint hx = qrts_pd_make_hx(key);
    Uint ix = pd_index(p->dictionary, hx);
    Term bucket = p->dictionary->data[ix];
    Term old = am_undefined;
    Uint need;
    bool replace = false;
    if (is_nil(bucket)) {
        need = 3;
    } else if (is_boxed(bucket)) {
        if (pd_eq(pd_tuple_key(bucket), key)) {
            old = pd_tuple_value(bucket);
            // An immediate refers to no heap data, so it can overwrite the old value without
            // allocating; any other value gets a new tuple.
            if (is_immed(value)) {
                pd_tuple_value(bucket) = value;
                return old;
            }
            replace = true;
            need = 3;
        } else {
            // Three words for the new tuple and two for each of the two cells that turn the bare
            // tuple into a list.
            need = 7;
        }
    } else if (is_list(bucket)) {
        need = 5;
        // Unlink the cell of the key, unless the value goes in place.
        Term* link = &p->dictionary->data[ix];
        // link points at the word that leads to the current cell, first the bucket slot and then
        // the tail of the previous cell, so unlinking is one store and the head needs no special
        // case.
        for (Term l = bucket; is_list(l); l = *link) {
            Term* cell = list_val(l);
            Term t = CAR(cell);
            if (pd_eq(pd_tuple_key(t), key)) {
                old = pd_tuple_value(t);
                if (is_immed(value)) {
                    pd_tuple_value(t) = value;
                    return old;
                }
                *link = CDR(cell);
                replace = true;
                break;
            }
            link = &CDR(cell);
        }
    } else {
        pd_damaged("put/2");
    }
    if (qrts_gc_needed(pd_free_words(p), need)) {
        // These terms are live only in local variables, so they are passed as roots and read back;
        // the bucket is fetched again from the dictionary below.
        Term roots[3] = {key, value, old};
        qrts_garbage_collect(p, need, roots, 3);
        key = roots[0];
        value = roots[1];
        old = roots[2];
    }
    QrtsProcDict* pd = p->dictionary;
    bucket = pd->data[ix];
    Term* hp = pd_take(p, 3);
    Term tuple = qrts_bld_tuple(&hp, nullptr, 2, key, value);
    if (is_nil(bucket))
        pd->data[ix] = tuple;
    else if (is_list(bucket))
        pd->data[ix] = CONS(pd_take(p, 2), tuple, bucket);
    else if (replace)
        pd->data[ix] = tuple;
    else {
        Term* cells = pd_take(p, 4);
        pd->data[ix] = CONS(cells, tuple, CONS(cells + 2, bucket, NIL));
    }
    // A replaced key leaves the count alone. On the other path old is still undefined, an
    // immediate, so a collection inside pd_grow cannot make it stale.
    if (!replace) {
        pd->num_elements++;
        if (pd->num_elements >= pd->used_slots)
            pd_grow(p);
    }
    return old;
}

static Term pd_hash_erase(process* p, Term key)
{
    QrtsProcDict* pd = p->dictionary;
    if (!pd)
        return am_undefined;
    Uint ix = pd_index(pd, qrts_pd_make_hx(key));
    Term bucket = pd->data[ix];
    Term old = am_undefined;
    if (is_nil(bucket)) {
        return am_undefined;
    } else if (is_boxed(bucket)) {
        if (!pd_eq(pd_tuple_key(bucket), key))
            return am_undefined;
        old = pd_tuple_value(bucket);
        pd->data[ix] = NIL;
        pd->num_elements--;
    } else if (is_list(bucket)) {
        Term* link = &pd->data[ix];
        for (Term l = bucket; is_list(l); l = *link) {
            Term* cell = list_val(l);
            if (pd_eq(pd_tuple_key(CAR(cell)), key)) {
                old = pd_tuple_value(CAR(cell));
                *link = CDR(cell);
                pd->num_elements--;
            } else {
                link = &CDR(cell);
            }
        }
        // A list must hold at least two elements, so a single one left over goes back to being a
        // bare tuple.
        Term rest = pd->data[ix];
        if (is_list(rest) && is_nil(CDR(list_val(rest))))
            pd->data[ix] = CAR(list_val(rest));
    } else {
        pd_damaged("erase/1");
    }
    pd_shrink(p);
    return old;
}

Term qrts_pd_hash_get_with_hx(process* p, Uint hx, Term key)
{
    // hx must be qrts_pd_make_hx(key), since it alone picks the bucket. A missing key gives
    // undefined, just as a key stored with that value does.
    QrtsProcDict* pd = p->dictionary;
    if (!pd)
        return am_undefined;
    Term bucket = pd->data[pd_index(pd, hx)];
    if (is_boxed(bucket))
        return pd_eq(pd_tuple_key(bucket), key) ? pd_tuple_value(bucket) : am_undefined;
    if (is_list(bucket)) {
        for (Term l = bucket; is_list(l); l = CDR(list_val(l))) {
            Term t = CAR(list_val(l));
            if (pd_eq(pd_tuple_key(t), key))
                return pd_tuple_value(t);
        }
        return am_undefined;
    }
    if (!is_nil(bucket))
        pd_damaged("get/1");
    return am_undefined;
}

Term qrts_pd_hash_get(process* p, Term key) { return qrts_pd_hash_get_with_hx(p, qrts_pd_make_hx(key), key); }

// Calls fn(tuple) for every stored tuple, from the first bucket on.
template <typename Fn>
static void pd_each(QrtsProcDict* pd, Fn fn)
{
    if (!pd)
        return;
    // fn must not add or remove elements, as the walk holds on to the index and its list cells.
    for (Uint32 i = 0; i < pd->used_slots; i++) {
        Term b = pd->data[i];
        if (is_boxed(b))
            fn(b);
        else
            for (Term l = b; is_list(l); l = CDR(list_val(l)))
                fn(CAR(list_val(l)));
    }
}

// ---------------------------------------------------------------------------
// Built-in functions

Term put_2(process* p, Term* args, QrtsCodePtr) { return pd_hash_put(p, args[0], args[1]); }

Term get_1(process* p, Term* args, QrtsCodePtr) { return qrts_pd_hash_get(p, args[0]); }

Term get_0(process* p, Term*, QrtsCodePtr)
{
    QrtsProcDict* pd = p->dictionary;
    // Each element takes 3 words for a tuple and 2 for a cell. The tuples are copied because put/2
    // may later overwrite a value inside the stored one, which would change a list already
    // returned.
    Term* hp = qrts_halloc(p, pd ? 5 * pd->num_elements : 0, 0);
    Term res = NIL;
    pd_each(pd, [&](Term t) {
        Term copy = qrts_bld_tuple(&hp, nullptr, 2, pd_tuple_key(t), pd_tuple_value(t));
        res = CONS(hp, copy, res);
        hp += 2;
    });
    return res;
}

Term get_keys_0(process* p, Term*, QrtsCodePtr)
{
    QrtsProcDict* pd = p->dictionary;
    Term* hp = qrts_halloc(p, pd ? 2 * pd->num_elements : 0, 0);
    Term res = NIL;
    pd_each(pd, [&](Term t) {
        res = CONS(hp, pd_tuple_key(t), res);
        hp += 2;
    });
    return res;
}

Term get_keys_1(process* p, Term* args, QrtsCodePtr)
{
    const Term value = args[0];
    Uint n = 0;
    // A first pass counts the matches so that exactly two words per match are allocated; the
    // second pass must apply the same test.
    pd_each(p->dictionary, [&](Term t) { n += pd_eq(pd_tuple_value(t), value); });
    Term* hp = qrts_halloc(p, 2 * n, 0);
    Term res = NIL;
    pd_each(p->dictionary, [&](Term t) {
        if (pd_eq(pd_tuple_value(t), value)) {
            res = CONS(hp, pd_tuple_key(t), res);
            hp += 2;
        }
    });
    return res;
}

Term erase_0(process* p, Term*, QrtsCodePtr)
{
    QrtsProcDict* pd = p->dictionary;
    // Unlike get/0 this hands out the stored tuples themselves, at 2 words per element: the index
    // is dropped right after, so no later put/2 can change them.
    Term* hp = qrts_halloc(p, pd ? 2 * pd->num_elements : 0, 0);
    Term res = NIL;
    pd_each(pd, [&](Term t) {
        res = CONS(hp, t, res);
        hp += 2;
    });
    qrts_erase_dicts(p);
    return res;
}

Term erase_1(process* p, Term* args, QrtsCodePtr) { return pd_hash_erase(p, args[0]); }

// ---------------------------------------------------------------------------
// Copies, dumps and sizes

Term qrts_dictionary_copy(QrtsHeapFactory* factory, QrtsProcDict* pd)
{
    if (!pd || pd->num_elements == 0)
        return NIL;
    const Uint n = pd->num_elements;
    Uint* sizes = (Uint*)qrts_alloc(QRTS_ALC_T_TMP, n * sizeof(Uint));
    Uint i = 0, total = 0;
    // The sizes are kept for the copying pass, which visits the tuples in the same order and so
    // pairs them by position; 2 * n adds the list cells.
    pd_each(pd, [&](Term t) { total += sizes[i++] = size_object(t); });
    Term* hp = qrts_reserve_heap(factory, total + 2 * n);
    Term res = NIL;
    i = 0;
    pd_each(pd, [&](Term t) {
        Term copy = copy_struct(t, sizes[i++], &hp, factory->off_heap);
        res = CONS(hp, copy, res);
        hp += 2;
    });
    factory->hp = hp;
    qrts_free(QRTS_ALC_T_TMP, sizes);
    return res;
}

void qrts_dictionary_dump(PrintTarget to, void* arg, QrtsProcDict* pd)
{
    qrts_print(to, arg, "[");
    bool first = true;
    pd_each(pd, [&](Term t) {
        qrts_print(to, arg, first ? "%T" : ",%T", t);
        first = false;
    });
    qrts_print(to, arg, "]");
}

void qrts_deep_dictionary_dump(PrintTarget to, void* arg, QrtsProcDict* pd, void (*fn)(PrintTarget, void*, Term))
{
    pd_each(pd, [&](Term t) { fn(to, arg, t); });
}

Uint qrts_dicts_mem_size(process* p)
{
    QrtsProcDict* pd = p->dictionary;
    // This counts the whole allocated array, spare slots included, but not the tuples and list
    // cells on the heap.
    return pd ? PD_HEAD_BYTES + pd->array_size * sizeof(Term) : 0;
}

void qrts_erase_dicts(process* p)
{
    // Only the index is freed; the tuples live on the process heap, and the next put/2 creates a
    // new index.
    if (p->dictionary)
        qrts_free(QRTS_ALC_T_PROC_DICT, p->dictionary);
    p->dictionary = nullptr;
}
