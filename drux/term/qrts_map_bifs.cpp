// The map BIFs that never yield.
#include "drux/term/qrts_map_bifs.h"

#include "drux/num/qrts_big.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_map_internal.h"
#include "drux/term/qrts_term_build.h"

// Fails with {Reason, value}: badmap with the map, badkey with the key.
static Term fail_with(process* p, UWord reason, Term value)
{
    p->fail_reason = reason;
    p->fvalue = value;
    return THE_NON_VALUE;
}

Term map_size_1(process* p, Term* args, QrtsCodePtr I)
{
    Sint size = qrts_map_size(args[0]);
    if (size < 0)
        return fail_with(p, QRTS_FREASON_BADMAP, args[0]);
    return make_small(size);
}

Term map_get_2(process* p, Term* args, QrtsCodePtr I)
{
    Term key = args[0], map = args[1];
    if (qrts_map_size(map) < 0)
        return fail_with(p, QRTS_FREASON_BADMAP, map);
    const Term* value = qrts_maps_get(key, map);
    if (!value)
        return fail_with(p, QRTS_FREASON_BADKEY, key);
    return *value;
}

// badmap unless map is a flatmap or a hashmap head.
#define REQUIRE_MAP(p, map)                                   \
    do {                                                      \
        if (qrts_map_size(map) < 0)                           \
            return fail_with(p, QRTS_FREASON_BADMAP, (map));  \
    } while (0)

static Term fail_badarg(process* p)
{
    p->fail_reason = QRTS_FREASON_BADARG;
    return THE_NON_VALUE;
}

// {a, b} (3 words) and {a, b, c} (4 words) at hp.
QRTS_FORCE_INLINE static Term tuple2_at(Term* hp, Term a, Term b)
{
    hp[0] = make_arityval(2);
    hp[1] = a;
    hp[2] = b;
    return make_boxed(hp);
}
QRTS_FORCE_INLINE static Term tuple3_at(Term* hp, Term a, Term b, Term c)
{
    hp[0] = make_arityval(3);
    hp[1] = a;
    hp[2] = b;
    hp[3] = c;
    return make_boxed(hp);
}

static Term tuple2(process* p, Term a, Term b) { return tuple2_at(qrts_halloc(p, 3, 0), a, b); }

Term maps_find_2(process* p, Term* args, QrtsCodePtr I)
{
    REQUIRE_MAP(p, args[1]);
    const Term* value = qrts_maps_get(args[0], args[1]);
    return value ? tuple2(p, am_ok, *value) : am_error;
}

Term maps_is_key_2(process* p, Term* args, QrtsCodePtr I)
{
    REQUIRE_MAP(p, args[1]);
    return qrts_maps_get(args[0], args[1]) ? am_true : am_false;
}

Term maps_put_3(process* p, Term* args, QrtsCodePtr I)
{
    REQUIRE_MAP(p, args[2]);
    return qrts_maps_put(p, args[0], args[1], args[2]);
}

Term maps_update_3(process* p, Term* args, QrtsCodePtr I)
{
    REQUIRE_MAP(p, args[2]);
    Term result;
    if (!qrts_maps_update(p, args[0], args[1], args[2], &result))
        return fail_with(p, QRTS_FREASON_BADKEY, args[0]);
    return result;
}

Term maps_remove_2(process* p, Term* args, QrtsCodePtr I)
{
    REQUIRE_MAP(p, args[1]);
    Term result;
    qrts_maps_take(p, args[0], args[1], &result, nullptr);
    return result;
}

Term maps_take_2(process* p, Term* args, QrtsCodePtr I)
{
    REQUIRE_MAP(p, args[1]);
    Term result, value;
    if (!qrts_maps_take(p, args[0], args[1], &result, &value))
        return am_error;
    return tuple2(p, value, result);
}

Term qrts_internal_map_to_tuple_keys_1(process* p, Term* args, QrtsCodePtr I)
{
    Term map = args[0];
    if (is_flatmap(map))
        return flatmap_val(map)->keys;
    if (is_hashmap(map))
        return fail_badarg(p);
    return fail_with(p, QRTS_FREASON_BADMAP, map);
}

Term qrts_internal_map_hashmap_children_1(process* p, Term* args, QrtsCodePtr I)
{
    Term node = args[0];
    if (!is_boxed(node) || !is_map_header(boxed_header(node)))
        return fail_with(p, QRTS_FREASON_BADMAP, node);
    if (is_flatmap(node))
        return fail_badarg(p);
    Term* obj = boxed_val(node);
    Uint n = hashmap_node_size(obj[0]);
    const Term* children = hashmap_node_slots(obj);
    Term* hp = qrts_halloc(p, 2 * n, 0);
    Term list = NIL;
    for (Uint i = 0; i < n; i++, hp += 2)
        list = CONS(hp, children[i], list);
    return list;
}

// ---------------------------------------------------------------------------
// qrts_internal:map_next(Path, Map, Acc): the next batch of a walk over Map.
// In iterator mode (Acc = iterator) the batch is a chain {K, V, Next} ending
// in none, or in [NextPath | Map] when elements remain; in list mode (Acc a
// list) the elements are put as {K, V} in front of Acc, and when elements
// remain the result is [NextPath, Map | Elements]. A hashmap batch is bounded
// by the reductions left; a flatmap's is all of it. Path is a position as
// qrts_hashmap_cursor_seek takes it (0 for the first element), a small
// integer for up to 14 levels, else a positive bignum of one digit per 16
// levels (and one more when the levels fill a digit).

#define MAP_NEXT_MAX_WORDS 2  // 17 levels at most

// One element in iterator mode (4 words): chained behind *link, whose place
// the new element's Next takes.
QRTS_FORCE_INLINE static void emit_chained(Term** hpp, Term** link, Term key, Term value)
{
    Term* hp = *hpp;
    **link = tuple3_at(hp, key, value, NIL);
    *link = hp + 3;
    *hpp = hp + 4;
}

// One element in list mode (5 words): {K, V} put in front of *list.
QRTS_FORCE_INLINE static void emit_consed(Term** hpp, Term* list, Term key, Term value)
{
    Term* hp = *hpp;
    Term t = tuple2_at(hp, key, value);
    *list = CONS(hp + 3, t, *list);
    *hpp = hp + 5;
}

// The path of the leaf the cursor returned last.
static Term map_next_path(process* p, const QrtsHashmapCursor* c)
{
    Uint64 words[MAP_NEXT_MAX_WORDS] = {0, 0};
    for (Uint d = 0; d < c->depth; d++)
        words[d / 16] |= (Uint64)(c->next[d] - 1) << (4 * (d % 16));
    if (c->depth <= 14)
        return make_small((Sint)words[0]);
    Uint digits = (c->depth + 1 + 15) / 16;
    Term* hp = qrts_halloc(p, 1 + digits, 0);
    hp[0] = make_pos_bignum_header(digits);
    for (Uint i = 0; i < digits; i++)
        hp[1 + i] = words[i];
    return make_boxed(hp);
}

// Path's words; 0 when it is no path.
static Uint map_next_path_words(Term path, Uint64* words)
{
    if (is_small(path))
        return signed_val(path) < 0 ? 0 : (words[0] = (Uint64)signed_val(path), 1);
    if (!is_big(path) || big_sign(path) || big_arity(path) > MAP_NEXT_MAX_WORDS)
        return 0;
    Uint n = big_arity(path);
    for (Uint i = 0; i < n; i++)
        words[i] = big_digits(path)[i];
    return n;
}

static Term map_next_flatmap(process* p, Term path, Term map, Term acc, bool iterator)
{
    Flatmap* mp = flatmap_val(map);
    Uint n = flatmap_get_size(mp);
    if (!is_small(path) || signed_val(path) < 0 || (Uint)signed_val(path) > n)
        return fail_badarg(p);
    const Term* ks = flatmap_get_keys(mp);
    const Term* vs = flatmap_get_values(mp);
    if (iterator) {
        Term* hp = qrts_halloc(p, 4 * n, 0);
        Term first = am_none;
        Term* link = &first;
        for (Uint i = 0; i < n; i++)
            emit_chained(&hp, &link, ks[i], vs[i]);
        *link = am_none;
        return first;
    }
    Term* hp = qrts_halloc(p, 5 * n, 0);
    for (Uint i = n; i-- > 0;)
        emit_consed(&hp, &acc, ks[i], vs[i]);
    return acc;
}

static Term map_next_hashmap(process* p, Term path, Term map, Term acc, bool iterator)
{
    Uint size = hashmap_size(map);
    Uint reds = p->reds_left > 0 ? (Uint)p->reds_left : 0;
    Uint quota = reds < 8 ? 1 : reds / 4;
    if (quota > size)
        quota = size;
    if (path == make_small(0) && quota > 31)
        quota = 32;

    Uint64 words[MAP_NEXT_MAX_WORDS];
    Uint nwords = map_next_path_words(path, words);
    if (!nwords)
        return fail_badarg(p);
    QrtsHashmapCursor c;
    const Term* leaf = qrts_hashmap_cursor_seek(&c, map, words, nwords);
    if (!leaf)
        return fail_badarg(p);

    const Uint per = iterator ? 4 : 5;
    Uint reserved = quota * per;
    Term* start = qrts_halloc(p, reserved, 0);
    Term* hp = start;
    Uint left = quota, emitted = 0;
    Term first = THE_NON_VALUE;
    Term* link = &first;
    while (leaf) {
        // A collision node is handed out whole: the batch grows to hold it.
        Uint d = c.depth - 1;
        if (d == HAMT_MAX_LEVELS - 1 && c.next[d] == 1 && left < c.count[d]) {
            map_heap_give_back(p, start, reserved, (Uint)(hp - start));
            left = c.count[d];
            reserved = left * per;
            start = hp = qrts_halloc(p, reserved, 0);
        }
        if (left == 0)
            break;
        if (iterator)
            emit_chained(&hp, &link, leaf[0], leaf[1]);
        else
            emit_consed(&hp, &acc, leaf[0], leaf[1]);
        left--;
        emitted++;
        leaf = qrts_hashmap_cursor_next(&c);
    }
    map_heap_give_back(p, start, reserved, (Uint)(hp - start));
    qrts_charge_reds(p, 4 * emitted);
    if (!leaf) {
        if (!iterator)
            return acc;
        *link = am_none;
        return first;
    }
    Term next = map_next_path(p, &c);
    if (iterator) {
        Term* cell = qrts_halloc(p, 2, 0);
        *link = CONS(cell, next, map);
        return first;
    }
    Term* cells = qrts_halloc(p, 4, 0);
    return CONS(cells, next, CONS(cells + 2, map, acc));
}

// The ordered-key mode: the elements of the keys of a list, in its order.
static Term map_next_keys(process* p, Term keys, Term map)
{
    Uint reds = p->reds_left > 0 ? (Uint)p->reds_left : 0;
    Uint quota = reds < 32 ? 1 : reds / 32;
    Uint reserved = 4 * quota + 2;
    Term* start = qrts_halloc(p, reserved, 0);
    Term* hp = start;
    Term first = am_none;
    Term* link = &first;
    Uint used = 0;
    for (; used < quota && is_list(keys); used++, keys = CDR(list_val(keys))) {
        Term key = CAR(list_val(keys));
        const Term* value = qrts_maps_get(key, map);
        if (!value) {
            map_heap_give_back(p, start, reserved, 0);
            return fail_badarg(p);
        }
        emit_chained(&hp, &link, key, *value);
    }
    if (is_list(keys)) {
        *link = CONS(hp, keys, map);
        p->reds_left = 0;
        return first;
    }
    if (keys != NIL) {
        map_heap_give_back(p, start, reserved, 0);
        return fail_badarg(p);
    }
    *link = am_none;
    map_heap_give_back(p, start, reserved, (Uint)(hp - start));
    qrts_charge_reds(p, 32 * used);
    return first;
}

Term qrts_internal_map_next_3(process* p, Term* args, QrtsCodePtr I)
{
    Term path = args[0], map = args[1], acc = args[2];
    if (qrts_map_size(map) < 0)
        return fail_badarg(p);
    bool iterator = acc == am_iterator;
    if (!iterator && !is_list(acc) && acc != NIL)
        return fail_badarg(p);
    if (iterator && (is_list(path) || path == NIL))
        return map_next_keys(p, path, map);
    if (is_flatmap(map))
        return map_next_flatmap(p, path, map, acc, iterator);
    return map_next_hashmap(p, path, map, acc, iterator);
}

// ---------------------------------------------------------------------------
// qrts_debug:map_info(Map): the shape of a hashmap's trie.

struct MapInfoCounts {
    Uint max_depth, arrays, collisions, bitmaps, leaves;
    Uint collision_counts[16];  // [i]: collision nodes of i + 1 leaves (16 and more in the last)
    Uint bitmap_counts[16];     // [i]: bitmap nodes of i + 1 children
    Uint leaf_counts[HAMT_MAX_LEVELS + 1];  // [d]: leaves at depth d
};

static void map_info_count(Term head, MapInfoCounts* k)
{
    // Depth first; a node pushes at most 16 children, a level at most 15
    // siblings stay behind.
    struct Item {
        Uint depth;
        Term t;
    } stack[16 * (HAMT_MAX_LEVELS + 1)];
    Uint sp = 0;
    stack[sp++] = {0, head};
    while (sp) {
        Item it = stack[--sp];
        if (is_list(it.t)) {
            k->leaves++;
            k->leaf_counts[it.depth]++;
            continue;
        }
        const Term* obj = boxed_val(it.t);
        Uint n = hashmap_node_size(obj[0]);
        if (it.depth + 1 > k->max_depth)
            k->max_depth = it.depth + 1;
        if (!is_map_header(obj[0])) {
            k->collisions++;
            k->collision_counts[(n < 16 ? n : 16) - 1]++;
        } else if (obj[0] == MAP_HEADER_HAMT_HEAD_ARRAY) {
            k->arrays++;
        } else {
            k->bitmaps++;
            k->bitmap_counts[n - 1]++;
        }
        const Term* children = hashmap_node_slots(obj);
        for (Uint i = 0; i < n; i++)
            stack[sp++] = {it.depth + 1, children[i]};
    }
}

// A tuple of the counters, each a small or a bignum.
static Term map_info_counts_tuple(Term** hpp, Uint* szp, const Uint* counts, Uint n)
{
    Term elements[HAMT_MAX_LEVELS + 1];
    for (Uint i = 0; i < n; i++)
        elements[i] = qrts_bld_uint(hpp, szp, counts[i]);
    return qrts_bld_tuplev(hpp, szp, n, elements);
}

static Term map_info_build(Term** hpp, Uint* szp, const MapInfoCounts& k)
{
    Term items[5];
    items[0] = qrts_bld_tuple(hpp, szp, 2, am_atom_put("depth", 5), qrts_bld_uint(hpp, szp, k.max_depth));
    items[1] = qrts_bld_tuple(hpp, szp, 3, am_atom_put("arrays", 6), qrts_bld_uint(hpp, szp, k.arrays), NIL);
    items[2] = qrts_bld_tuple(hpp, szp, 3, am_atom_put("collisions", 10), qrts_bld_uint(hpp, szp, k.collisions),
                              map_info_counts_tuple(hpp, szp, k.collision_counts, 16));
    items[3] = qrts_bld_tuple(hpp, szp, 3, am_atom_put("bitmaps", 7), qrts_bld_uint(hpp, szp, k.bitmaps),
                              map_info_counts_tuple(hpp, szp, k.bitmap_counts, 16));
    items[4] = qrts_bld_tuple(hpp, szp, 3, am_atom_put("leafs", 5), qrts_bld_uint(hpp, szp, k.leaves),
                              map_info_counts_tuple(hpp, szp, k.leaf_counts, HAMT_MAX_LEVELS + 1));
    return qrts_bld_list(hpp, szp, 5, items);
}

Term qrts_debug_map_info_1(process* p, Term* args, QrtsCodePtr I)
{
    Term map = args[0];
    if (is_flatmap(map))
        return fail_badarg(p);
    if (!is_hashmap(map))
        return fail_with(p, QRTS_FREASON_BADMAP, map);
    MapInfoCounts k = {};
    map_info_count(map, &k);
    Uint size = 0;
    map_info_build(nullptr, &size, k);
    Term* hp = qrts_halloc(p, size, 0);
    return map_info_build(&hp, nullptr, k);
}
