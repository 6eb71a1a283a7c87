// Maps: lookup, iteration in hash order, building from arrays, and sorting
// flatmaps.
#include "drux/term/qrts_map.h"

#include <algorithm>

#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_map_internal.h"
#include "sys/posix/qrts_exit.h"

Sint qrts_map_size(Term map)
{
    if (!is_boxed(map))
        return -1;
    Term hdr = boxed_header(map);
    if (is_flatmap_header(hdr))
        return (Sint)flatmap_val(map)->size;
    if (is_hashmap_head_header(hdr))
        return (Sint)hashmap_size(map);
    return -1;
}

// ---------------------------------------------------------------------------
// Lookup

const Term* qrts_maps_get(Term key, Term map)
{
    Term hdr = boxed_header(map);
    if (!is_flatmap_header(hdr))
        return qrts_hashmap_get(qrts_map_hash(key), key, map);
    Flatmap* mp = flatmap_val(map);
    Uint n = mp->size;
    if (n == 0)
        return nullptr;
    const Term* ks = flatmap_get_keys(mp);
    if (is_immed(key)) {
        for (Uint i = 0; i < n; i++)
            if (ks[i] == key)
                return &mp->values[i];
    } else {
        for (Uint i = 0; i < n; i++)
            if (ks[i] == key || (!is_immed(ks[i]) && eq(ks[i], key)))
                return &mp->values[i];
    }
    return nullptr;
}

const Term* qrts_hashmap_get(Uint64 hash, Term key, Term map)
{
    const Term* node = boxed_val(map);
    for (;;) {
        Term hdr = node[0];
        Uint nibble = hash & 0xF;
        Uint bitmap = hashmap_header_bitmap(hdr);
        Uint bit = Uint(1) << nibble;
        if (!(bitmap & bit))
            return nullptr;
        Uint ix = hashmap_child_index(bitmap, nibble);
        Term child = hashmap_node_children((Term*)node)[ix];
        if (is_list(child)) {
            const Term* leaf = list_val(child);
            return qrts_eq(leaf[0], key) ? &leaf[1] : nullptr;
        }
        const Term* obj = boxed_val(child);
        if (is_arity_value(obj[0])) {
            // A collision node: the leaves of keys with this whole hash.
            Uint n = arityval(obj[0]);
            for (Uint i = 1; i <= n; i++) {
                const Term* leaf = list_val(obj[i]);
                if (qrts_eq(leaf[0], key))
                    return &leaf[1];
            }
            return nullptr;
        }
        node = obj;
        hash >>= 4;
    }
}

// ---------------------------------------------------------------------------
// Iteration

Uint hashmap_node_size(Term hdr)
{
    if (is_map_header(hdr))
        return hashmap_node_child_count(hdr);
    QRTS_ASSERT_ALWAYS(is_arity_value(hdr));
    return arityval(hdr);
}

const Term* hashmap_node_slots(const Term* node)
{
    return is_map_header(node[0]) ? hashmap_node_children((Term*)node) : node + 1;
}

void hashmap_iterator_init(WStack* s, Term node, int reverse)
{
    Uint start = reverse ? hashmap_node_size(boxed_header(node)) + 1 : 0;
    qstack_reserve(s, 3);
    qstack_fast_push(s, 0);
    qstack_fast_push(s, start);
    qstack_fast_push(s, node);
}

const Term* hashmap_iterator_next(WStack* s)
{
    for (;;) {
        Term node = qstack_pop(s);
        if (node == 0) {
            qstack_push(s, 0);  // the end stays the end
            return nullptr;
        }
        Uint ix = qstack_pop(s);
        const Term* obj = boxed_val(node);
        if (ix < hashmap_node_size(obj[0])) {
            Term child = hashmap_node_slots(obj)[ix];
            qstack_reserve(s, 4);
            qstack_fast_push(s, ix + 1);
            qstack_fast_push(s, node);
            if (is_list(child))
                return list_val(child);
            qstack_fast_push(s, 0);
            qstack_fast_push(s, child);
        }
    }
}

const Term* hashmap_iterator_prev(WStack* s)
{
    for (;;) {
        Term node = qstack_pop(s);
        if (node == 0) {
            qstack_push(s, 0);
            return nullptr;
        }
        Uint ix = qstack_pop(s);
        const Term* obj = boxed_val(node);
        Uint n = hashmap_node_size(obj[0]);
        Uint k = ix <= n ? ix - 1 : n;
        if (k > 0) {
            Term child = hashmap_node_slots(obj)[k - 1];
            qstack_reserve(s, 4);
            qstack_fast_push(s, k);
            qstack_fast_push(s, node);
            if (is_list(child))
                return list_val(child);
            qstack_fast_push(s, hashmap_node_size(boxed_header(child)) + 1);
            qstack_fast_push(s, child);
        }
    }
}

static void cursor_enter(QrtsHashmapCursor* c, const Term* node)
{
    Uint d = c->depth++;
    QRTS_ASSERT(d < HAMT_MAX_LEVELS);
    c->children[d] = hashmap_node_slots(node);
    c->next[d] = 0;
    c->count[d] = (Uint32)hashmap_node_size(node[0]);
}

void qrts_hashmap_cursor_init(QrtsHashmapCursor* c, Term map)
{
    c->depth = 0;
    cursor_enter(c, boxed_val(map));
}

const Term* qrts_hashmap_cursor_next(QrtsHashmapCursor* c)
{
    while (c->depth > 0) {
        Uint d = c->depth - 1;
        if (c->next[d] == c->count[d]) {
            c->depth--;
            continue;
        }
        Term child = c->children[d][c->next[d]++];
        if (is_list(child))
            return list_val(child);
        cursor_enter(c, boxed_val(child));
    }
    return nullptr;
}

Sint hashmap_key_hash_cmp(const Term* a, const Term* b)
{
    if (!a || !b)
        return !b && a ? -1 : 1;
    Uint64 ha = qrts_map_hash(*a), hb = qrts_map_hash(*b);
    if (ha == hb)
        return 0;
    // The lowest differing nibble decides.
    int shift = (__builtin_ctzll(ha ^ hb) / 4) * 4;
    return (Sint)((ha >> shift) & 0xF) - (Sint)((hb >> shift) & 0xF);
}

// ---------------------------------------------------------------------------
// Sorting flatmaps

int qrts_validate_and_sort_flatmap(Flatmap* mp)
{
    Uint n = mp->size;
    Term* ks = flatmap_get_keys(mp);
    Term* vs = mp->values;
    for (Uint i = 1; i < n; i++) {
        for (Uint j = i; j > 0; j--) {
            Sint c = flatmap_key_cmp(ks[j - 1], ks[j]);
            if (c == 0)
                return 0;
            if (c < 0)
                break;
            std::swap(ks[j - 1], ks[j]);
            std::swap(vs[j - 1], vs[j]);
        }
    }
    return 1;
}

void qrts_usort_flatmap(Flatmap* mp)
{
    Uint n = mp->size;
    Term* ks = flatmap_get_keys(mp);
    Term* vs = mp->values;
    Uint sorted = 0;
    for (Uint i = 0; i < n; i++) {
        Term k = ks[i], v = vs[i];
        Uint j = sorted;
        Sint c = 1;
        while (j > 0 && (c = flatmap_key_cmp(ks[j - 1], k)) > 0)
            j--;
        if (j > 0 && c == 0) {
            // The later pair replaces the earlier one.
            ks[j - 1] = k;
            vs[j - 1] = v;
            continue;
        }
        std::copy_backward(ks + j, ks + sorted, ks + sorted + 1);
        std::copy_backward(vs + j, vs + sorted, vs + sorted + 1);
        ks[j] = k;
        vs[j] = v;
        sorted++;
    }
    mp->size = sorted;
    *tuple_val(mp->keys) = make_arityval(sorted);
}

// ---------------------------------------------------------------------------
// Building from arrays

Term* map_factory_take(QrtsHeapFactory* factory, Uint words)
{
    if (factory->hp + words > factory->hp_end)
        qrts_reserve_heap__(factory, words, 0);
    Term* hp = factory->hp;
    factory->hp = hp + words;
    return hp;
}

Term qrts_map_from_ks_and_vs(QrtsHeapFactory* factory, const Term* ks, const Term* vs, Uint n)
{
    if (n > MAP_SMALL_MAP_LIMIT)
        return qrts_hashmap_from_ks_and_vs_extra(factory, ks, vs, n, nullptr, THE_NON_VALUE);
    Term* hp = map_factory_take(factory, n == 0 ? FLATMAP_HEAD_SIZE : 2 * n + 1 + FLATMAP_HEAD_SIZE);
    Term keys = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    if (n) {
        keys = make_boxed(hp);
        *hp++ = make_arityval(n);
        std::copy(ks, ks + n, hp);
        hp += n;
    }
    Flatmap* mp = (Flatmap*)hp;
    mp->thing_word = MAP_HEADER_FLATMAP;
    mp->size = n;
    mp->keys = keys;
    std::copy(vs, vs + n, mp->values);
    if (!qrts_validate_and_sort_flatmap(mp))
        return THE_NON_VALUE;
    return make_boxed((Term*)mp);
}

Term qrts_hashmap_from_ks_and_vs_extra(QrtsHeapFactory* factory, const Term* ks, const Term* vs, Uint n,
                                       const Term* extra_key, Term extra_value)
{
    Uint total = n + (extra_key ? 1 : 0);
    Term* leaves = map_factory_take(factory, 2 * total);
    HashmapSortEntry* entries = (HashmapSortEntry*)qrts_alloc(QRTS_ALC_T_TMP, total * sizeof(HashmapSortEntry));
    for (Uint i = 0; i < total; i++) {
        Term k = i < n ? ks[i] : *extra_key;
        Term v = i < n ? vs[i] : extra_value;
        entries[i] = HashmapSortEntry{hashmap_hx(qrts_map_hash(k)), 1, i, CONS(leaves + 2 * i, k, v)};
    }
    Term map = hashmap_build_from_entries(factory, entries, total, 0);
    qrts_free(QRTS_ALC_T_TMP, entries);
    return map;
}

Term qrts_hashmap_from_array(QrtsHeapFactory* factory, Term* pairs, Uint n, int reject_duplicates)
{
    HashmapSortEntry* entries = (HashmapSortEntry*)qrts_alloc(QRTS_ALC_T_TMP, n * sizeof(HashmapSortEntry));
    for (Uint i = 0; i < n; i++)
        entries[i] = HashmapSortEntry{hashmap_hx(qrts_map_hash(pairs[2 * i])), 1, i, make_list(pairs + 2 * i)};
    Term map = hashmap_build_from_entries(factory, entries, n, reject_duplicates);
    qrts_free(QRTS_ALC_T_TMP, entries);
    return map;
}

// The key of an entry's leaf.
QRTS_FORCE_INLINE static Term entry_key(const HashmapSortEntry& e) { return CAR(list_val(e.value)); }

// Hash nibble d (d = 0 is the lowest nibble of the hash) of a reversed hash.
QRTS_FORCE_INLINE static Uint hx_nibble(Uint64 hx, Uint d) { return (hx >> (60 - 4 * d)) & 0xF; }

// Leading hash nibbles two different reversed hashes share.
QRTS_FORCE_INLINE static Uint hx_common_nibbles(Uint64 a, Uint64 b) { return (Uint)__builtin_clzll(a ^ b) / 4; }

// Depth of the node an entry's child hangs from, given the depth of the
// deepest open node and the nibbles it shares with the next entry: a
// collision node always sits under a depth-15 node; a leaf under the
// deepest node whose prefix it shares with a neighbour.
QRTS_FORCE_INLINE static Uint entry_parent_depth(const HashmapSortEntry& e, Uint open, Uint right)
{
    if (e.skip > 1)
        return 15;
    return open > right ? open : right;
}

Sint hashmap_sort_entries(HashmapSortEntry* e, Uint n, int reject_duplicates)
{
    // Trie order: by reversed hash; equal hashes by key (exact order), then
    // by input position so that the later of two equal keys comes last.
    std::sort(e, e + n, [](const HashmapSortEntry& a, const HashmapSortEntry& b) {
        if (a.hx != b.hx)
            return a.hx < b.hx;
        Sint c = qrts_cmp_term_exact(entry_key(a), entry_key(b));
        if (c)
            return c < 0;
        return a.index < b.index;
    });

    // Drop the earlier of equal keys.
    Uint j = 0;
    for (Uint i = 0; i < n; i++) {
        if (j > 0 && e[j - 1].hx == e[i].hx && qrts_eq(entry_key(e[j - 1]), entry_key(e[i]))) {
            if (reject_duplicates)
                return -1;
            e[j - 1] = e[i];
            continue;
        }
        e[j++] = e[i];
    }
    return (Sint)j;
}

// The number of entries from i on that share e[i]'s hash.
QRTS_FORCE_INLINE static Uint hash_run(const HashmapSortEntry* e, Uint i, Uint j)
{
    Uint run = 1;
    while (i + run < j && e[i + run].hx == e[i].hx)
        run++;
    return run;
}

Uint hashmap_sorted_words(const HashmapSortEntry* e, Uint j)
{
    // A trie of m children (leaves and collision nodes) with I inner nodes
    // takes 2 + 2I + m words: each inner node a header and a place in its
    // parent, the head a header and a size word. A collision node of k
    // leaves takes k + 1.
    Uint m = 0, collision_words = 0, inner = 0, open = 0;
    for (Uint i = 0; i < j;) {
        Uint run = hash_run(e, i, j);
        if (run > 1)
            collision_words += run + 1;
        Uint next = i + run;
        Uint right = next < j ? hx_common_nibbles(e[i].hx, e[next].hx) : 0;
        Uint parent = run > 1 ? 15 : (open > right ? open : right);
        if (parent > open)
            inner += parent - open;
        open = right;
        m++;
        i = next;
    }
    return collision_words + 2 + 2 * inner + m;
}

Term hashmap_build_sorted(Term* hp, HashmapSortEntry* e, Uint j)
{
    // Runs of equal hashes become collision nodes, held by the run's first
    // entry; the entries are compacted to one per distinct hash.
    Uint g = 0;
    for (Uint i = 0; i < j;) {
        Uint run = hash_run(e, i, j);
        HashmapSortEntry ge = e[i];
        if (run > 1) {
            Term* t = hp;
            *hp++ = make_arityval(run);
            for (Uint k = 0; k < run; k++)
                *hp++ = e[i + k].value;
            ge.value = make_boxed(t);
            ge.skip = run;
        }
        e[g++] = ge;
        i += run;
    }

    // One pass, bottom-up: open nodes for the prefixes an entry shares with
    // its neighbours, hang the entry's child from the deepest, and write
    // every node whose prefix the next entry leaves. Open nodes keep their
    // bitmap, where their children start on the child stack, and their slot
    // in their parent.
    Term child_array[QSTACK_DEFAULT_SIZE];
    QStack children = qstack_on(child_array);
    Uint bitmap[16];
    Uint first_child[16];
    Uint slot_in_parent[16];
    Uint open = 0;
    bitmap[0] = 0;
    first_child[0] = 0;
    for (Uint i = 0; i < g; i++) {
        Uint right = i + 1 < g ? hx_common_nibbles(e[i].hx, e[i + 1].hx) : 0;
        Uint parent = entry_parent_depth(e[i], open, right);
        while (open < parent) {
            open++;
            bitmap[open] = 0;
            first_child[open] = qstack_count(&children);
            slot_in_parent[open] = hx_nibble(e[i].hx, open - 1);
        }
        bitmap[open] |= Uint(1) << hx_nibble(e[i].hx, open);
        qstack_push(&children, e[i].value);
        while (open > right) {
            Uint count = qstack_count(&children) - first_child[open];
            Term* node = hp;
            *hp++ = make_hashmap_node_header(bitmap[open]);
            children.sp -= count;
            std::copy(children.sp, children.sp + count, hp);
            hp += count;
            qstack_push(&children, make_boxed(node));
            open--;
            bitmap[open] |= Uint(1) << slot_in_parent[open + 1];
        }
    }
    Uint count = qstack_count(&children);
    Term* head = hp;
    *hp++ = count == 16 ? MAP_HEADER_HAMT_HEAD_ARRAY : make_hashmap_head_bitmap_header(bitmap[0]);
    *hp++ = j;
    std::copy(children.start, children.sp, hp);
    qstack_destroy(&children);
    return make_boxed(head);
}

Term hashmap_build_from_entries(QrtsHeapFactory* factory, HashmapSortEntry* e, Uint n, int reject_duplicates)
{
    Sint j = hashmap_sort_entries(e, n, reject_duplicates);
    if (j < 0)
        return THE_NON_VALUE;
    Term* hp = map_factory_take(factory, hashmap_sorted_words(e, (Uint)j));
    return hashmap_build_sorted(hp, e, (Uint)j);
}
