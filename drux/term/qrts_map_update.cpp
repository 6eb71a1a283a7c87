// New maps from old ones: put, update, removal and merging.
//
// Every operation copies only what changes: the values of a flatmap (sharing
// its keys tuple when the keys stay), the path from the head to the changed
// leaf of a hashmap, the nodes of a merge where both maps contribute. Words
// come from the process's heap; a reservation that turns out larger than
// needed is cut back at once.
#include <algorithm>
#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_literal_range.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_map_internal.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_yield.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// Process heap words

void map_heap_give_back(process* p, Term* hp, Uint reserved, Uint used)
{
    Uint unused = reserved - used;
    if (unused == 0)
        return;
    if (p->heap && p->htop == hp + reserved) {
        p->htop = hp + used;
        return;
    }
    HeapFragment* hf = p->heap_frags;
    QRTS_ASSERT(hf && hf->mem + hf->used_size == hp + reserved);
    hf->used_size -= unused;
    p->heap_frag_words -= unused;
}

// A hashmap of the entries (leaves already on the heap), in exactly the
// words it needs on the process's heap. The later of equal keys wins.
static Term* heap_take(void* p, Uint words) { return qrts_halloc((process*)p, words, 0); }

static Term hashmap_from_entries_on_heap(process* p, HashmapSortEntry* e, Uint n)
{
    return hashmap_build_now(e, n, 0, heap_take, p);
}

// A hashmap of the pairs ks[i] => vs[i], and *extra_key => extra_value after
// them when extra_key is not null, on the process's heap.
static Term hashmap_from_pairs_on_heap(process* p, const Term* ks, const Term* vs, Uint n, const Term* extra_key,
                                       Term extra_value)
{
    Uint total = n + (extra_key ? 1 : 0);
    Term* leaves = qrts_halloc(p, 2 * total, 0);
    HashmapSortEntry* e = (HashmapSortEntry*)qrts_alloc(QRTS_ALC_T_TMP, total * sizeof(HashmapSortEntry));
    for (Uint i = 0; i < total; i++) {
        Term k = i < n ? ks[i] : *extra_key;
        Term v = i < n ? vs[i] : extra_value;
        e[i] = HashmapSortEntry{hashmap_hx(qrts_map_hash(k)), 1, i, CONS(leaves + 2 * i, k, v)};
    }
    Term map = hashmap_from_entries_on_heap(p, e, total);
    qrts_free(QRTS_ALC_T_TMP, e);
    return map;
}

// ---------------------------------------------------------------------------
// Flatmaps

// Position of key among a flatmap's keys, or -1.
static Sint flatmap_find(const Flatmap* mp, Term key)
{
    const Term* ks = tuple_val(mp->keys) + 1;
    for (Uint i = 0; i < mp->size; i++)
        if (qrts_eq(ks[i], key))
            return (Sint)i;
    return -1;
}

// The flatmap with value i replaced, sharing the keys tuple.
static Term flatmap_replace(process* p, const Flatmap* mp, Uint i, Term value)
{
    Uint n = mp->size;
    Flatmap* nm = (Flatmap*)qrts_halloc(p, flatmap_words(n), 0);
    nm->thing_word = MAP_HEADER_FLATMAP;
    nm->size = n;
    nm->keys = mp->keys;
    std::copy(mp->values, mp->values + n, nm->values);
    nm->values[i] = value;
    return make_boxed((Term*)nm);
}

Term qrts_flatmap_put(process* p, Term key, Term value, Term map)
{
    Flatmap* mp = flatmap_val(map);
    Uint n = mp->size;
    Sint i = flatmap_find(mp, key);
    if (i >= 0)
        return mp->values[i] == value ? map : flatmap_replace(p, mp, (Uint)i, value);
    if (n == MAP_SMALL_MAP_LIMIT)
        return hashmap_from_pairs_on_heap(p, flatmap_get_keys(mp), mp->values, n, &key, value);

    // A new keys tuple and values with the key at its place in key order.
    const Term* ks = flatmap_get_keys(mp);
    Uint at = 0;
    while (at < n && flatmap_key_cmp(ks[at], key) < 0)
        at++;
    Term* hp = qrts_halloc(p, (n + 2) + flatmap_words(n + 1), 0);
    Term* nks = hp;
    nks[0] = make_arityval(n + 1);
    std::copy(ks, ks + at, nks + 1);
    nks[1 + at] = key;
    std::copy(ks + at, ks + n, nks + 2 + at);
    Flatmap* nm = (Flatmap*)(hp + n + 2);
    nm->thing_word = MAP_HEADER_FLATMAP;
    nm->size = n + 1;
    nm->keys = make_boxed(nks);
    std::copy(mp->values, mp->values + at, nm->values);
    nm->values[at] = value;
    std::copy(mp->values + at, mp->values + n, nm->values + at + 1);
    return make_boxed((Term*)nm);
}

int qrts_maps_update(process* p, Term key, Term value, Term map, Term* result)
{
    if (is_flatmap(map)) {
        Flatmap* mp = flatmap_val(map);
        Sint i = flatmap_find(mp, key);
        if (i < 0)
            return 0;
        *result = mp->values[i] == value ? map : flatmap_replace(p, mp, (Uint)i, value);
        return 1;
    }
    Term res = qrts_hashmap_insert(p, qrts_map_hash(key), key, value, map, 1);
    if (is_non_value(res))
        return 0;
    *result = res;
    return 1;
}

// ---------------------------------------------------------------------------
// Hashmap insertion in two phases: the walk down records the path, the build
// writes the new leaf, what goes below the path's last node, then a copy of
// every node of the path from the bottom up, each with its child replaced.

int qrts_hashmap_insert_walk(Uint64 hash, Term key, Term value, Term map, HashmapInsertWalk* w, int is_update)
{
    const Term* node = boxed_val(map);
    Uint64 h = hash;
    Uint words = 2;  // the leaf
    Uint depth = 0;
    Term child;
    w->hash = hash;
    w->grows = 1;
    for (;;) {
        // A head (array or bitmap form) has its size word before the
        // children, an inner node none; an array head's bitmap is all ones.
        const Term hdr = node[0];
        const Uint skip = 1 + map_header_extra_words(hdr);
        const Uint bitmap = hashmap_header_bitmap(hdr);
        const Uint nibble = h & 0xF;
        const Uint ix = hashmap_child_index(bitmap, nibble);
        const Uint n = hashmap_header_children(hdr);
        w->node[depth] = node;
        w->ix[depth] = (byte)ix;
        w->slot[depth] = (byte)(skip + ix);
        w->node_words[depth] = (byte)(skip + n);
        depth++;
        if (!(bitmap & (Uint(1) << nibble))) {
            if (is_update)
                return 0;
            w->depth = depth;
            w->below = HASHMAP_INSERT_NEW_SLOT;
            w->words = words + skip + n + 1;
            return 1;
        }
        words += skip + n;
        child = node[skip + ix];
        h >>= 4;
        if (is_list(child))
            break;
        if (!is_boxed(child))
            qrts_exit(QRTS_EXIT_ERROR, "bad primary tag %p\r\n", (void*)child);
        const Term* next = boxed_val(child);
        if (is_map_header(next[0])) {
            node = next;
            continue;
        }
        if (!is_arity_value(next[0]))
            qmb_assert_error("is_arity_value(hdr)", __func__, __FILE__, __LINE__);

        // A collision node: its leaves are in key order.
        const Uint n_leaves = arityval(next[0]);
        Uint pos = 1;
        for (; pos <= n_leaves; pos++) {
            const Term* leaf = list_val(next[pos]);
            Sint c = qrts_cmp_term_exact(key, leaf[0]);
            if (c == 0) {
                if (leaf[1] == value) {
                    w->words = 0;
                    return 1;
                }
                w->grows = 0;
                break;
            }
            if (c < 0)
                break;
        }
        if (w->grows && is_update)
            return 0;
        w->depth = depth;
        w->below = HASHMAP_INSERT_COLLISION;
        w->other = child;
        w->split = pos;
        w->words = words + n_leaves + 1 + w->grows;
        return 1;
    }

    const Term* leaf = list_val(child);
    w->depth = depth;
    if (qrts_eq(leaf[0], key)) {
        if (leaf[1] == value) {
            w->words = 0;
            return 1;
        }
        w->grows = 0;
        w->below = HASHMAP_INSERT_SAME_KEY;
        w->words = words;
        return 1;
    }
    if (is_update)
        return 0;
    // The old leaf goes down with the new one until their hashes part: a
    // node of one child per level both share, then a node of the two
    // leaves, or at the bottom a collision node of both.
    Uint split = depth;
    if (depth < 16) {
        Uint64 other = qrts_map_hash(leaf[0]) >> (4 * depth);
        for (; split < 16 && (h & 0xF) == (other & 0xF); split++) {
            h >>= 4;
            other >>= 4;
        }
        w->other_nibble = (byte)(other & 0xF);
    }
    w->below = HASHMAP_INSERT_PUSH_DOWN;
    w->other = child;
    w->split = split;
    w->words = words + 2 * (split - depth) + 3;
    return 1;
}

// The nibble of the hash that picks the child at depth d.
static Uint insert_nibble(Uint64 hash, Uint d) { return (hash >> (4 * d)) & 0xF; }

Term qrts_hashmap_insert_build(Term* hp, Term key, Term value, const HashmapInsertWalk* w)
{
    Term res = CONS(hp, key, value);
    hp += 2;
    Uint depth = w->depth;
    switch (w->below) {
    case HASHMAP_INSERT_PUSH_DOWN:
        if (w->split < 16) {
            Uint new_bit = Uint(1) << insert_nibble(w->hash, w->split);
            Uint old_bit = Uint(1) << w->other_nibble;
            hp[0] = make_hashmap_node_header(new_bit | old_bit);
            hp[1] = new_bit < old_bit ? res : w->other;
            hp[2] = new_bit < old_bit ? w->other : res;
        } else {
            bool new_first = qrts_cmp_term_exact(key, CAR(list_val(w->other))) < 0;
            hp[0] = make_arityval(2);
            hp[1] = new_first ? res : w->other;
            hp[2] = new_first ? w->other : res;
        }
        res = make_boxed(hp);
        hp += 3;
        for (Uint d = w->split; d > depth; d--) {
            hp[0] = make_hashmap_node_header(Uint(1) << insert_nibble(w->hash, d - 1));
            hp[1] = res;
            res = make_boxed(hp);
            hp += 2;
        }
        break;
    case HASHMAP_INSERT_COLLISION: {
        const Term* old = tuple_val(w->other);
        Uint n = arityval(old[0]);
        Uint pos = w->split;
        hp[0] = make_arityval(n + w->grows);
        Term* to = qrts_copy_words(hp + 1, old + 1, pos - 1);
        *to++ = res;
        to = qrts_copy_words(to, old + pos + 1 - w->grows, n + w->grows - pos);
        res = make_boxed(hp);
        hp = to;
        break;
    }
    case HASHMAP_INSERT_NEW_SLOT: {
        // The last node gets one child more.
        depth--;
        const Term* old = w->node[depth];
        const Term hdr = old[0];
        const Uint skip = 1 + map_header_extra_words(hdr);
        const Uint bitmap = hashmap_header_bitmap(hdr) | (Uint(1) << insert_nibble(w->hash, depth));
        const Uint ix = w->ix[depth];
        if (skip == 1) {
            hp[0] = make_hashmap_node_header(bitmap);
        } else {
            hp[0] = bitmap == 0xFFFF ? MAP_HEADER_HAMT_HEAD_ARRAY : make_hashmap_head_bitmap_header(bitmap);
            hp[1] = old[1] + 1;
        }
        Term* to = qrts_copy_words(hp + skip, old + skip, ix);
        *to++ = res;
        to = qrts_copy_words(to, old + skip + ix, hashmap_header_children(hdr) - ix);
        res = make_boxed(hp);
        hp = to;
        break;
    }
    case HASHMAP_INSERT_SAME_KEY:
        break;
    }
    // The nodes above (none when the new slot was the head's): copies with
    // one child replaced, the last the head, whose size grows when the key
    // is new.
    if (depth == 0)
        return res;
    while (depth > 0) {
        depth--;
        Term* to = hashmap_copy_node(hp, w->node[depth], w->node_words[depth]);
        hp[w->slot[depth]] = res;
        res = make_boxed(hp);
        hp = to;
    }
    boxed_val(res)[1] += w->grows;
    return res;
}

// The most words the one pass writes: a full head, a full inner node at each
// of the 15 levels below it, and in place of the last of them a node of two
// leaves and the new leaf (a node that gains a slot is not full, and the
// nodes of one child each that a pushed-down leaf takes are smaller than
// full ones).
static constexpr Sint INSERT_AT_TOP_MAX_WORDS = (1 + 1 + 16) + 15 * (1 + 16) + 5;

// The insertion in one pass down, straight into the words at the heap top:
// each node of the path is copied as the walk passes it, the word of the
// child taken left to be filled from below, so the head comes first and the
// new leaf last. Each copy is linked into its parent's before it is written;
// the head's link goes to the heap top, where its own first word then
// overwrites it, so that no word outside the heap holds a link (which would
// keep a frame for it). It runs only when the room holds the most words it can
// write, so no write is tested against the room; the heap top moves only
// once the map is complete. With less room, or when the key's place is or
// would become a collision node, nothing is taken and 0 is returned: the two
// phases then count the words first, and take exactly those at the heap top
// when they fit, as the one pass would have. Else 1, with *result as
// qrts_hashmap_insert's.
//
// IMMEDIATE_KEY: the put of an immediate key without the test hook. A leaf
// holds the key only as the identical word, and an immediate leaf key's hash
// is computed inline; at a leaf key that is not an immediate, 0 is returned
// (its hash takes a call). This pass makes no call, so it keeps its values
// in the registers a call would clobber and saves none of the others.
template <bool IMMEDIATE_KEY>
QRTS_FORCE_INLINE static int hashmap_insert_at_top(process* p, Uint64 hash, Term key, Term value, Term map,
                                                   int is_update, Term* result)
{
    if (!p->heap)
        return 0;
    Term* const start = p->htop;
    if ((p->stop - start) - QRTS_HEAP_TOP_RESERVE < INSERT_AT_TOP_MAX_WORDS)
        return 0;
    Term* hp = start;
    Term* slot = start;  // where the term of the next node built goes
    const Term* node = boxed_val(map);
    Uint64 h = hash;
    Uint grows = 1;
    for (Uint depth = 0;; depth++) {
        const Term hdr = node[0];
        const Uint nibble = h & 0xF;
        h >>= 4;
        Term* const copy = hp;
        *slot = make_boxed(copy);
        Uint at;  // the word of the child taken, in the node and in its copy
        // A node of all 16 children, the commonest on the paths through a
        // large map, has one header word: an inner node's, or an array
        // head's (which a size word follows). The child of a slot is then
        // at its nibble and the node's words are known.
        if (hdr == make_hashmap_node_header(0xFFFF)) {
            memcpy(hp, node, 17 * sizeof(Term));
            hp += 17;
            at = 1 + nibble;
        } else if (hdr == MAP_HEADER_HAMT_HEAD_ARRAY) {
            memcpy(hp, node, 18 * sizeof(Term));
            hp += 18;
            at = 2 + nibble;
        } else {
            if (!is_map_header(hdr))
                return 0;  // a collision node
            // A head (array or bitmap form) has its size word before the
            // children, an inner node none.
            const Uint skip = 1 + map_header_extra_words(hdr);
            const Uint bitmap = hashmap_header_bitmap(hdr);
            const Uint bit = Uint(1) << nibble;
            // The full nodes went above: the count of the bits below the
            // slot's, without the test for a full bitmap.
            const Uint ix = qrts_hashmap_bit_counts[bitmap & (bit - 1)];
            const Uint n = qrts_hashmap_bit_counts[bitmap];
            if (!(bitmap & bit)) {
                // The node gets the new leaf as one child more.
                if (is_update) {
                    *result = THE_NON_VALUE;
                    return 1;
                }
                if (skip == 1) {
                    hp[0] = make_hashmap_node_header(bitmap | bit);
                } else {
                    hp[0] = (bitmap | bit) == 0xFFFF ? MAP_HEADER_HAMT_HEAD_ARRAY
                                                     : make_hashmap_head_bitmap_header(bitmap | bit);
                    hp[1] = node[1];
                }
                Term* leaf = hp + skip + n + 1;
                Term* to = qrts_copy_words(hp + skip, node + skip, ix);
                *to++ = CONS(leaf, key, value);
                qrts_copy_words(to, node + skip + ix, n - ix);
                hp = leaf + 2;
                break;
            }
            hp = hashmap_copy_node(hp, node, skip + n);
            at = skip + ix;
        }
        slot = copy + at;
        const Term child = node[at];
        if (is_boxed(child)) {
            node = boxed_val(child);  // an inner node, or a collision node
            continue;
        }
        if (!is_list(child))
            return 0;  // the two phases report the bad term
        const Term* leaf = list_val(child);
        if (leaf[0] == key || (!IMMEDIATE_KEY && qrts_eq(leaf[0], key))) {
            if (leaf[1] == value) {
                *result = map;
                return 1;
            }
            *slot = CONS(hp, key, value);
            hp += 2;
            grows = 0;
            break;
        }
        if (is_update) {
            *result = THE_NON_VALUE;
            return 1;
        }
        // The old leaf goes down with the new one until their hashes part:
        // a node of one child per level both share, then a node of the two
        // leaves; they never part below level 15 (a collision node).
        if (IMMEDIATE_KEY && !is_immed(leaf[0]))
            return 0;
        Uint split = depth + 1;
        Uint64 other = (IMMEDIATE_KEY ? qrts_internal_hash(leaf[0]) : qrts_map_hash(leaf[0])) >> (4 * split);
        for (; split < 16 && (h & 0xF) == (other & 0xF); split++) {
            h >>= 4;
            other >>= 4;
        }
        if (split == 16)
            return 0;
        for (Uint d = depth + 1; d < split; d++) {
            hp[0] = make_hashmap_node_header(Uint(1) << insert_nibble(hash, d));
            *slot = make_boxed(hp);
            slot = hp + 1;
            hp += 2;
        }
        const Uint new_bit = Uint(1) << (h & 0xF);
        const Uint old_bit = Uint(1) << (other & 0xF);
        hp[0] = make_hashmap_node_header(new_bit | old_bit);
        hp[new_bit < old_bit ? 2 : 1] = child;
        *slot = make_boxed(hp);
        hp[new_bit < old_bit ? 1 : 2] = CONS(hp + 3, key, value);
        hp += 5;
        break;
    }
    start[1] += grows;
    p->htop = hp;
    *result = make_boxed(start);
    return 1;
}

// The two phases, out of line: their record of the path takes a frame that
// the one pass does without.
QRTS_NOINLINE static Term hashmap_insert_two_phases(process* p, Uint64 hash, Term key, Term value, Term map,
                                                    int is_update)
{
    HashmapInsertWalk w;
    if (!qrts_hashmap_insert_walk(hash, key, value, map, &w, is_update))
        return THE_NON_VALUE;
    if (w.words == 0)
        return map;
    return qrts_hashmap_insert_build(qrts_halloc(p, w.words, 0), key, value, &w);
}

Term qrts_hashmap_insert(process* p, Uint64 hash, Term key, Term value, Term map, int is_update)
{
    Term result;
    if (hashmap_insert_at_top<false>(p, hash, key, value, map, is_update, &result))
        return result;
    return hashmap_insert_two_phases(p, hash, key, value, map, is_update);
}

// The put of an immediate key that the one pass leaves, called with the
// arguments where the put received them, so that the put moves none.
QRTS_NOINLINE static Term hashmap_put_immediate_general(process* p, Term key, Term value, Term map, Uint64 hash)
{
    return qrts_hashmap_insert(p, hash, key, value, map, 0);
}

Term qrts_hashmap_put_immediate(process* p, Term key, Term value, Term map, Uint64 hash)
{
    Term result;
    if (hashmap_insert_at_top<true>(p, hash, key, value, map, 0, &result))
        return result;
    return hashmap_put_immediate_general(p, key, value, map, hash);
}

Term qrts_hashmap_put(process* p, Term key, Term value, Term map)
{
    return qrts_hashmap_insert(p, qrts_map_hash(key), key, value, map, 0);
}

// ---------------------------------------------------------------------------
// Removal

static int flatmap_take(process* p, Term key, Term map, Term* result, Term* value)
{
    Flatmap* mp = flatmap_val(map);
    Uint n = mp->size;
    Sint i = flatmap_find(mp, key);
    if (i < 0) {
        *result = map;
        return 0;
    }
    if (value)
        *value = mp->values[i];
    if (n == 1) {
        Flatmap* nm = (Flatmap*)qrts_halloc(p, FLATMAP_HEAD_SIZE, 0);
        nm->thing_word = MAP_HEADER_FLATMAP;
        nm->size = 0;
        nm->keys = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
        *result = make_boxed((Term*)nm);
        return 1;
    }
    Term* hp = qrts_halloc(p, n + flatmap_words(n - 1), 0);
    const Term* ks = flatmap_get_keys(mp);
    hp[0] = make_arityval(n - 1);
    std::copy(ks, ks + i, hp + 1);
    std::copy(ks + i + 1, ks + n, hp + 1 + i);
    Flatmap* nm = (Flatmap*)(hp + n);
    nm->thing_word = MAP_HEADER_FLATMAP;
    nm->size = n - 1;
    nm->keys = make_boxed(hp);
    std::copy(mp->values, mp->values + i, nm->values);
    std::copy(mp->values + i + 1, mp->values + n, nm->values + i);
    *result = make_boxed((Term*)nm);
    return 1;
}

// One node on the path from a hashmap's head to a removed leaf.
struct DeletePathLevel {
    Term* node;  // a map node, or (last) the collision node holding the leaf
    Uint ix;     // the child's index (1-based position in a collision node)
    Uint bit;    // the child's slot bit in a map node
};

static int hashmap_delete(process* p, Uint64 hash, Term key, Term map, Term* result, Term* value)
{
    DeletePathLevel path[HAMT_MAX_LEVELS];
    Uint levels = 0;
    Uint reserve = 0;  // words of all copies on the path: an upper bound
    Term* obj = boxed_val(map);
    const Term* found;
    *result = map;
    for (;;) {
        Term hdr = obj[0];
        Uint nibble = hash & 0xF;
        Uint bitmap = hashmap_header_bitmap(hdr);
        Uint bit = Uint(1) << nibble;
        if (!(bitmap & bit))
            return 0;
        Uint ix = hashmap_child_index(bitmap, nibble);
        path[levels++] = DeletePathLevel{obj, ix, bit};
        reserve += 2 + hashmap_header_children(hdr);
        Term child = hashmap_node_children(obj)[ix];
        hash >>= 4;
        if (is_list(child)) {
            found = list_val(child);
            if (!qrts_eq(found[0], key))
                return 0;
            break;
        }
        if (!is_boxed(child))
            qrts_exit(QRTS_EXIT_ERROR, "bad primary tag %p\r\n", (void*)child);
        Term chdr = boxed_header(child);
        if (is_map_header(chdr)) {
            obj = boxed_val(child);
            continue;
        }
        if (!is_arity_value(chdr))
            qmb_assert_error("is_arity_value(hdr)", __func__, __FILE__, __LINE__);
        Term* leaves = tuple_val(child);
        Uint n = arityval(chdr);
        Uint pos = 1;
        while (pos <= n && !qrts_eq(CAR(list_val(leaves[pos])), key))
            pos++;
        if (pos > n)
            return 0;
        found = list_val(leaves[pos]);
        path[levels++] = DeletePathLevel{leaves, pos, 0};
        reserve += n;
        break;
    }
    if (value)
        *value = found[1];

    Uint size = hashmap_size(map);
    if (size - 1 <= MAP_SMALL_MAP_LIMIT) {
        // Small enough for a flatmap again.
        Uint n = size - 1;
        Term* hp = qrts_halloc(p, n + 1 + flatmap_words(n), 0);
        Term* ks = hp + 1;
        Flatmap* nm = (Flatmap*)(hp + n + 1);
        hp[0] = make_arityval(n);
        nm->thing_word = MAP_HEADER_FLATMAP;
        nm->size = n;
        nm->keys = make_boxed(hp);
        Term it_array[WSTACK_DEFAULT_SIZE];
        WStack it = qstack_on(it_array);
        hashmap_iterator_init(&it, map, 0);
        Uint i = 0;
        for (const Term* kv; (kv = hashmap_iterator_next(&it)) != nullptr;) {
            if (kv == found)
                continue;
            ks[i] = kv[0];
            nm->values[i] = kv[1];
            i++;
        }
        qstack_destroy(&it);
        qrts_validate_and_sort_flatmap(nm);
        *result = make_boxed((Term*)nm);
        return 1;
    }

    // Rebuild the path bottom-up. r is what replaces the child below: none
    // (THE_NON_VALUE), a leaf that moves up, or a new node.
    Term* start = qrts_halloc(p, reserve, 0);
    Term* hp = start;
    Term r = THE_NON_VALUE;
    Uint l = levels;
    if (!is_map_header(path[l - 1].node[0])) {
        Term* t = path[--l].node;
        Uint n = arityval(t[0]);
        Uint pos = path[l].ix;
        if (n == 2) {
            r = t[pos == 1 ? 2 : 1];
        } else {
            r = make_boxed(hp);
            *hp++ = make_arityval(n - 1);
            hp = std::copy(t + 1, t + pos, hp);
            hp = std::copy(t + pos + 1, t + n + 1, hp);
        }
    }
    while (l > 0) {
        const DeletePathLevel& lv = path[--l];
        Term* old = lv.node;
        Term hdr = old[0];
        Uint kind = map_header_kind_subtag(hdr);
        Uint bitmap = hashmap_header_bitmap(hdr);
        Uint n = hashmap_header_children(hdr);
        Term* kids = hashmap_node_children(old);
        Term* node = hp;
        if (kind == HAMT_SUBTAG_NODE_BITMAP) {
            if (is_non_value(r)) {
                if (n == 1)
                    continue;  // the node disappears
                if (n == 2) {
                    Term other = kids[1 - lv.ix];
                    if (is_list(other)) {
                        r = other;
                        continue;
                    }
                    *hp++ = make_hashmap_node_header(bitmap & ~lv.bit);
                    *hp++ = other;
                } else {
                    *hp++ = make_hashmap_node_header(bitmap & ~lv.bit);
                    hp = std::copy(kids, kids + lv.ix, hp);
                    hp = std::copy(kids + lv.ix + 1, kids + n, hp);
                }
            } else {
                if (is_list(r) && n == 1)
                    continue;  // the leaf moves up
                *hp++ = hdr;
                hp = std::copy(kids, kids + n, hp);
                node[1 + lv.ix] = r;
            }
        } else if (kind == HAMT_SUBTAG_HEAD_BITMAP) {
            if (is_non_value(r)) {
                *hp++ = make_hashmap_head_bitmap_header(bitmap & ~lv.bit);
                *hp++ = old[1] - 1;
                hp = std::copy(kids, kids + lv.ix, hp);
                hp = std::copy(kids + lv.ix + 1, kids + n, hp);
            } else {
                *hp++ = hdr;
                *hp++ = old[1] - 1;
                hp = std::copy(kids, kids + n, hp);
                node[2 + lv.ix] = r;
            }
        } else {
            if (is_non_value(r)) {
                *hp++ = make_hashmap_head_bitmap_header(0xFFFF & ~lv.bit);
                *hp++ = old[1] - 1;
                hp = std::copy(kids, kids + lv.ix, hp);
                hp = std::copy(kids + lv.ix + 1, kids + 16, hp);
            } else {
                *hp++ = MAP_HEADER_HAMT_HEAD_ARRAY;
                *hp++ = old[1] - 1;
                hp = std::copy(kids, kids + 16, hp);
                node[2 + lv.ix] = r;
            }
        }
        r = make_boxed(node);
    }
    map_heap_give_back(p, start, reserve, (Uint)(hp - start));
    *result = r;
    return 1;
}

int qrts_maps_take(process* p, Term key, Term map, Term* result, Term* value)
{
    if (is_flatmap(map))
        return flatmap_take(p, key, map, result, value);
    return hashmap_delete(p, qrts_map_hash(key), key, map, result, value);
}

// ---------------------------------------------------------------------------
// Merging flatmaps

namespace {

// A merge of two key-ordered pair sequences a and b into the values of a
// flatmap and the keys of a keys tuple, b's value winning for a key in both.
struct FlatmapMerge {
    Uint n;        // pairs written
    Uint dups;     // keys in both
    Uint changed;  // keys in both whose values are different words
};

FlatmapMerge flatmap_merge_pairs(const Term* ka, const Term* va, Uint sa, const Term* kb, const Term* vb, Uint sb,
                                 Term* nks, Term* nvs)
{
    FlatmapMerge m = {0, 0, 0};
    Uint i = 0, j = 0;
    while (i < sa && j < sb) {
        Sint c = ka[i] == kb[j] ? 0 : flatmap_key_cmp(ka[i], kb[j]);
        if (c < 0) {
            nks[m.n] = ka[i];
            nvs[m.n++] = va[i++];
            continue;
        }
        if (c == 0) {
            m.dups++;
            m.changed += va[i] != vb[j];
            i++;
        }
        nks[m.n] = kb[j];
        nvs[m.n++] = vb[j++];
    }
    for (; i < sa; i++) {
        nks[m.n] = ka[i];
        nvs[m.n++] = va[i];
    }
    for (; j < sb; j++) {
        nks[m.n] = kb[j];
        nvs[m.n++] = vb[j];
    }
    return m;
}

// The words a merge of sa and sb pairs reserves: the merged flatmap with
// room for sa + sb values, then a keys tuple with room for as many keys.
Uint flatmap_merge_reserve(Uint sa, Uint sb) { return 2 * (sa + sb) + 1 + FLATMAP_HEAD_SIZE; }

// Finishes the merge written at hp (reserve words, flatmap_merge_reserve's
// layout): the flatmap of its m.n pairs, sharing keys_a (a's keys tuple of
// sa keys) when it holds exactly the merged keys; a hashmap beyond the
// flatmap limit. The words not used are given back.
Term flatmap_merge_finish(process* p, Term* hp, Uint reserve, const FlatmapMerge& m, Uint sa, Term keys_a)
{
    Flatmap* nm = (Flatmap*)hp;
    Uint room = (reserve - 1 - FLATMAP_HEAD_SIZE) / 2;
    Term* nks = hp + FLATMAP_HEAD_SIZE + room;
    nm->thing_word = MAP_HEADER_FLATMAP;
    nm->size = m.n;
    if (m.n == sa) {
        nm->keys = keys_a;
        map_heap_give_back(p, hp, reserve, flatmap_words(m.n));
    } else {
        if (m.n < room) {
            // The unused value slots become a filler that heap walks step
            // over; the unused key slots at the end are given back.
            nm->values[m.n] = make_pos_bignum_header(room - m.n - 1);
            map_heap_give_back(p, hp, reserve, reserve - (room - m.n));
        }
        nks[0] = make_arityval(m.n);
        nm->keys = make_boxed(nks);
    }
    if (m.n <= MAP_SMALL_MAP_LIMIT)
        return make_boxed((Term*)nm);
    return hashmap_from_pairs_on_heap(p, flatmap_get_keys(nm), nm->values, m.n, nullptr, THE_NON_VALUE);
}

}  // namespace

Term qrts_maps_merge_flatmaps(process* p, Term a, Term b)
{
    Flatmap* ma = flatmap_val(a);
    Flatmap* mb = flatmap_val(b);
    Uint sa = ma->size, sb = mb->size;
    if (sa == 0)
        return b;
    if (sb == 0)
        return a;

    Uint reserve = flatmap_merge_reserve(sa, sb);
    Term* hp = qrts_halloc(p, reserve, 0);
    Flatmap* nm = (Flatmap*)hp;
    FlatmapMerge m = flatmap_merge_pairs(flatmap_get_keys(ma), ma->values, sa, flatmap_get_keys(mb), mb->values,
                                         sb, hp + FLATMAP_HEAD_SIZE + sa + sb + 1, nm->values);
    if (m.dups && m.n == sb) {
        // Every key of a is in b: b is the result. When both have the same
        // keys and a's tuple is a literal, b shares it from now on.
        map_heap_give_back(p, hp, reserve, 0);
        if (sa == sb && qrts_is_literal(ma->keys) && !qrts_is_literal(mb->keys))
            mb->keys = ma->keys;
        return b;
    }
    return flatmap_merge_finish(p, hp, reserve, m, sa, ma->keys);
}

Term qrts_maps_put_sorted(process* p, Term map, const Term* ks, const Term* vs, Uint n)
{
    if (!is_flatmap(map)) {
        for (Uint i = 0; i < n; i++)
            map = qrts_maps_put(p, ks[i], vs[i], map);
        return map;
    }
    Flatmap* mp = flatmap_val(map);
    Uint s = mp->size;
    Uint reserve = flatmap_merge_reserve(s, n);
    Term* hp = qrts_halloc(p, reserve, 0);
    Flatmap* nm = (Flatmap*)hp;
    FlatmapMerge m = flatmap_merge_pairs(flatmap_get_keys(mp), mp->values, s, ks, vs, n,
                                         hp + FLATMAP_HEAD_SIZE + s + n + 1, nm->values);
    if (m.n == s && m.changed == 0) {
        // Every key holds its value already.
        map_heap_give_back(p, hp, reserve, 0);
        return map;
    }
    return flatmap_merge_finish(p, hp, reserve, m, s, mp->keys);
}

int qrts_maps_update_sorted(process* p, Term map, const Term* ks, const Term* vs, Uint n, Term* result)
{
    if (!is_flatmap(map)) {
        for (Uint i = 0; i < n; i++) {
            Term next = qrts_hashmap_insert(p, qrts_map_hash(ks[i]), ks[i], vs[i], map, 1);
            if (is_non_value(next)) {
                *result = ks[i];
                return 0;
            }
            map = next;
        }
        *result = map;
        return 1;
    }
    Flatmap* mp = flatmap_val(map);
    Uint s = mp->size;
    const Term* old = flatmap_get_keys(mp);
    // The values of the new map, which shares the keys tuple.
    Term* hp = qrts_halloc(p, flatmap_words(s), 0);
    Flatmap* nm = (Flatmap*)hp;
    Uint i = 0, changed = 0;
    for (Uint j = 0; j < n; j++) {
        while (i < s && old[i] != ks[j] && flatmap_key_cmp(old[i], ks[j]) < 0) {
            nm->values[i] = mp->values[i];
            i++;
        }
        if (i == s || (old[i] != ks[j] && flatmap_key_cmp(old[i], ks[j]) != 0)) {
            map_heap_give_back(p, hp, flatmap_words(s), 0);
            *result = ks[j];
            return 0;
        }
        changed += mp->values[i] != vs[j];
        nm->values[i++] = vs[j];
    }
    if (changed == 0) {
        map_heap_give_back(p, hp, flatmap_words(s), 0);
        *result = map;
        return 1;
    }
    std::copy(mp->values + i, mp->values + s, nm->values + i);
    nm->thing_word = MAP_HEADER_FLATMAP;
    nm->size = s;
    nm->keys = mp->keys;
    *result = make_boxed(hp);
    return 1;
}

// ---------------------------------------------------------------------------
// Merging hashmaps, in slices.

namespace {

// One level of a merge: two subtrees walked slot by slot in step.
struct MapMergeFrame {
    Term node_a, node_b;
    const Term* src_a;  // next child of a (or the word holding a's leaf)
    const Term* src_b;
    Uint32 abm, bbm;  // slots each side occupies here
    Uint32 rbm;       // slots still to process
    Uint32 mix;       // bit 0: a child came from a alone; bit 1: from b alone
    Uint32 ix;        // children collected
    Term array[16];   // the children collected
};
static_assert(sizeof(MapMergeFrame) == 184);

#define MERGE_DEFAULT_FRAMES 4
// A merge step is worth this fraction of a reduction.
#define MERGE_STEPS_PER_REDUCTION 8
// Node words of a merge come with this much slack when a heap fragment is
// needed, so the next nodes fit in it.
#define MERGE_NODE_SLACK 200

}  // namespace

struct MapMergeState {
    Sint size;   // keys of the result so far
    Uint level;  // depth of the top frame
    Term trap_arg;  // the state's magic reference, on the process heap
    // The saved frames while the merge waits (start null otherwise).
    byte* stack_start;
    Sint stack_offs;
    Uint stack_size;
    QrtsAlcType stack_type;
    // The process that may resume the merge: the one that yielded, until it
    // resumes (then null again until the next yield).
    process* owner;
};

static int map_merge_state_destructor(Binary* bin)
{
    MapMergeState* st = (MapMergeState*)qrts_magic_bin_data(qrts_binary_as_magic(bin));
    if (st->stack_start)
        qrts_free(st->stack_type, st->stack_start);
    return 1;
}

// Leaves in a subtree.
static Uint subtree_leaves(Term t)
{
    if (is_list(t))
        return 1;
    if (is_tuple(t))
        return arityval(boxed_header(t));
    Term it_array[WSTACK_DEFAULT_SIZE];
    WStack it = qstack_on(it_array);
    hashmap_iterator_init(&it, t, 0);
    Uint n = 0;
    while (hashmap_iterator_next(&it))
        n++;
    qstack_destroy(&it);
    return n;
}

// Two leaves or collision nodes at depth 16 (all their keys share one hash):
// one collision node of both key-ordered leaf sequences, b's leaf for a key
// in both.
static Term merge_collision_node(process* p, Term a, Term b, Sint* size)
{
    const Term* la = is_list(a) ? &a : tuple_val(a) + 1;
    const Term* lb = is_list(b) ? &b : tuple_val(b) + 1;
    Uint sa = is_list(a) ? 1 : arityval(boxed_header(a));
    Uint sb = is_list(b) ? 1 : arityval(boxed_header(b));
    if (!(sa >= 1 && sb >= 1))
        qmb_assert_error("szA >= 1 && szB >= 1", __func__, __FILE__, __LINE__);
    Uint reserve = sa + sb + 1;
    Term* hp = qrts_halloc(p, reserve, 0);
    Uint i = 0, j = 0, n = 0;
    while (i < sa && j < sb) {
        Sint c = qrts_cmp_term_exact(CAR(list_val(la[i])), CAR(list_val(lb[j])));
        if (c < 0) {
            hp[1 + n++] = la[i++];
        } else if (c > 0) {
            hp[1 + n++] = lb[j++];
        } else {
            hp[1 + n++] = lb[j++];
            i++;
            (*size)--;
        }
    }
    while (i < sa)
        hp[1 + n++] = la[i++];
    while (j < sb)
        hp[1 + n++] = lb[j++];
    hp[0] = make_arityval(n);
    map_heap_give_back(p, hp, reserve, n + 1);
    return make_boxed(hp);
}

// Slots of one side of a frame: a node's bitmap with src at its first child,
// or a leaf's slot at this level with src on the word holding it.
static Uint32 merge_side(const Term* holder, Uint level, const Term** src, const char* assertion)
{
    Term t = *holder;
    if (is_list(t)) {
        *src = holder;
        return 1u << ((qrts_map_hash(CAR(list_val(t))) >> (4 * level)) & 0xF);
    }
    Term* obj = boxed_val(t);
    if (!is_map_header(obj[0]))
        qmb_assert_error(assertion, "hashmap_merge", __FILE__, __LINE__);
    *src = hashmap_node_children(obj);
    return (Uint32)hashmap_header_bitmap(obj[0]);
}

Term hashmap_merge(process* p, Term a, Term b, int swap, MapMergeState* state, Term* trap_arg)
{
    MapMergeFrame frame_array[MERGE_DEFAULT_FRAMES];
    PStack s = pstack_on(frame_array, QRTS_ALC_T_SAVED_QSTACK);
    Sint budget = (Sint)p->reds_left * MERGE_STEPS_PER_REDUCTION;
    Sint start_budget = budget;
    Term tops[2] = {swap ? b : a, swap ? a : b};
    const Term* hold_a = &tops[0];
    const Term* hold_b = &tops[1];
    MapMergeFrame* sp;
    Sint size;
    Uint level;
    Term res;
    Uint32 mix;

    if (state) {
        size = state->size;
        level = state->level;
        s = PStack{state->stack_start, state->stack_offs, state->stack_size, state->stack_type};
        state->stack_start = nullptr;
        sp = pstack_top<MapMergeFrame>(&s);
        goto node_loop;
    }
    size = (Sint)(hashmap_size(a) + hashmap_size(b));
    level = 0;
    sp = pstack_push<MapMergeFrame>(&s, frame_array);

enter:
    // A new frame for the subtrees held at hold_a and hold_b.
    sp->node_a = *hold_a;
    sp->node_b = *hold_b;
    sp->mix = 0;
    if (sp->node_a == sp->node_b) {
        res = sp->node_a;
        size -= (Sint)subtree_leaves(res);
        mix = 0;
        goto frame_done;
    }
    if (is_list(sp->node_a) && is_list(sp->node_b) &&
        qrts_eq(CAR(list_val(sp->node_a)), CAR(list_val(sp->node_b)))) {
        res = sp->node_b;
        size--;
        mix = 2;
        goto frame_done;
    }
    if (level >= 16) {
        res = merge_collision_node(p, sp->node_a, sp->node_b, &size);
        mix = 3;
        goto frame_done;
    }
    sp->abm = merge_side(hold_a, level, &sp->src_a, "is_arity_value(hdrA)");
    sp->bbm = merge_side(hold_b, level, &sp->src_b, "is_arity_value(hdrB)");
    sp->rbm = sp->abm | sp->bbm;
    sp->ix = 0;
    goto spend;

node_loop:
    while (sp->rbm) {
        Uint32 bit = sp->rbm & (0u - sp->rbm);
        sp->rbm &= ~bit;
        if ((sp->abm & bit) && (sp->bbm & bit)) {
            hold_a = sp->src_a;
            hold_b = sp->src_b;
            level++;
            sp = pstack_push<MapMergeFrame>(&s, frame_array);
            goto enter;
        }
        if (sp->abm & bit) {
            sp->array[sp->ix++] = *sp->src_a++;
            sp->mix |= 1;
        } else {
            sp->array[sp->ix++] = *sp->src_b++;
            sp->mix |= 2;
        }
    }
    mix = sp->mix;
    switch (mix) {
    case 0:
    case 1:
        res = sp->node_a;
        break;
    case 2:
        res = sp->node_b;
        break;
    case 3: {
        Uint32 bitmap = sp->abm | sp->bbm;
        if (level == 0) {
            Term* hp = qrts_halloc(p, 2 + sp->ix, MERGE_NODE_SLACK);
            hp[0] = sp->ix == 16 ? MAP_HEADER_HAMT_HEAD_ARRAY : make_hashmap_head_bitmap_header(bitmap);
            hp[1] = (Term)size;
            std::copy(sp->array, sp->array + sp->ix, hp + 2);
            res = make_boxed(hp);
        } else {
            Term* hp = qrts_halloc(p, 1 + sp->ix, MERGE_NODE_SLACK);
            hp[0] = make_hashmap_node_header(bitmap);
            std::copy(sp->array, sp->array + sp->ix, hp + 1);
            res = make_boxed(hp);
        }
        break;
    }
    default:
        qrts_exit(QRTS_EXIT_ABORT, "strange mix %d\r\n", (int)mix);
    }

frame_done:
    if (level == 0)
        goto done;
    pstack_pop<MapMergeFrame>(&s);
    level--;
    sp = pstack_top<MapMergeFrame>(&s);
    sp->array[sp->ix++] = res;
    sp->mix |= mix;
    sp->src_a++;
    sp->src_b++;

spend:
    if (--budget > 0)
        goto node_loop;

    // Out of budget: save the frames and trap.
    if (!state) {
        MagicBinary* mb = qrts_create_magic_binary(sizeof(MapMergeState), map_merge_state_destructor);
        state = (MapMergeState*)qrts_magic_bin_data(mb);
        Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
        state->trap_arg = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
        qrts_vyl_gc_state_hook(p, 0);
    }
    if (s.start == (byte*)frame_array) {
        byte* copy = (byte*)qrts_alloc(QRTS_ALC_T_SAVED_QSTACK, sizeof(frame_array));
        memcpy(copy, frame_array, sizeof(frame_array));
        s.start = copy;
    }
    state->size = size;
    state->level = level;
    state->stack_start = s.start;
    state->stack_offs = s.offs;
    state->stack_size = s.size;
    state->stack_type = s.alloc_type;
    state->owner = p;
    p->reds_left = 0;
    *trap_arg = state->trap_arg;
    return THE_NON_VALUE;

done:
    if (state)
        qrts_vyl_gc_state_hook(p, 1);
    pstack_destroy(&s, frame_array);
    qrts_charge_reds(p, (Uint)((start_budget - budget) / MERGE_STEPS_PER_REDUCTION));
    return res;
}

Term maps_merge_flat_with_hash(process* p, Term flatmap, Term hashmap, int swap, Term* trap_arg)
{
    Flatmap* mp = flatmap_val(flatmap);
    if (mp->size == 0)
        return hashmap;
    Term converted = hashmap_from_pairs_on_heap(p, flatmap_get_keys(mp), mp->values, mp->size, nullptr,
                                                THE_NON_VALUE);
    return hashmap_merge(p, converted, hashmap, swap, nullptr, trap_arg);
}

Term qrts_maps_merge(process* p, Term a, Term b, Term* trap_arg)
{
    if (a == b)
        return a;
    bool flat_a = is_flatmap(a), flat_b = is_flatmap(b);
    if (flat_a && flat_b)
        return qrts_maps_merge_flatmaps(p, a, b);
    if (flat_a)
        return maps_merge_flat_with_hash(p, a, b, 0, trap_arg);
    if (flat_b)
        return maps_merge_flat_with_hash(p, b, a, 1, trap_arg);
    return hashmap_merge(p, a, b, 0, nullptr, trap_arg);
}

Term qrts_maps_merge_continue(process* p, Term trap_arg, Term* trap_arg_out)
{
    *trap_arg_out = THE_NON_VALUE;
    MapMergeState* st = (MapMergeState*)qrts_magic_ref_data_of(trap_arg, map_merge_state_destructor);
    if (!st || st->owner != p || !st->stack_start)
        return THE_NON_VALUE;
    st->owner = nullptr;
    return hashmap_merge(p, NIL, NIL, 0, st, trap_arg_out);
}
