// Maps: lookup, iteration in hash order, building from arrays, and sorting
// flatmaps.
#include "drux/term/qrts_map.h"

#include <algorithm>
#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_map_internal.h"
#include "sys/posix/qrts_exit.h"

// Implements both map forms: flatmaps, with sorted parallel keys and values, and hashmaps, tries
// that branch on one hash nibble per level with the lowest first. Lookup scans the former and
// descends the latter; the iterators and the cursor walk a trie depth first. Building a hashmap
// sorts entries by reversed hash, then runs the steps dedupe, size, group and trie over a
// HashmapBuild that keeps all progress, so a run can stop when its budget is spent and go on
// later. Between size and group the caller must supply the heap words.
static constexpr std::array<byte, 1 << 16> hashmap_bit_counts()
{
    std::array<byte, 1 << 16> counts{};
    // The count for i >> 1 is already there since it is smaller than i: for 6 (binary 110) it is
    // counts[3] = 2 plus a low bit of 0.
    for (Uint i = 1; i < counts.size(); i++)
        counts[i] = (byte)(counts[i >> 1] + (i & 1));
    return counts;
}

constexpr std::array<byte, 1 << 16> qrts_hashmap_bit_counts = hashmap_bit_counts();

Sint qrts_map_size(Term map)
{
    // Must come first: the header may only be read through a boxed term.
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
    // The term must be a map; whatever has no flatmap header is searched as a hashmap. The pointer
    // returned leads into the map itself.
    Term hdr = boxed_header(map);
    if (!is_flatmap_header(hdr))
        return qrts_hashmap_get(qrts_map_hash(key), key, map);
    Flatmap* mp = flatmap_val(map);
    Uint n = mp->size;
    if (n == 0)
        return nullptr;
    const Term* ks = flatmap_get_keys(mp);
    // An immediate key equals only the identical word, so the scan needs no deep comparison.
    if (is_immed(key)) {
        for (Uint i = 0; i < n; i++)
            if (ks[i] == key)
                return &mp->values[i];
    } else {
        // The word test catches a shared key cheaply; eq runs only when both keys are
        // non-immediate.
        for (Uint i = 0; i < n; i++)
            if (ks[i] == key || (!is_immed(ks[i]) && eq(ks[i], key)))
                return &mp->values[i];
    }
    return nullptr;
}

const Term* qrts_hashmap_get(Uint64 hash, Term key, Term map)
{
    // Each level uses the lowest nibble of hash and shifts it out, so hash must be the full hash
    // of key, unshifted.
    const Term* node = boxed_val(map);
    for (;;) {
        Term hdr = node[0];
        Uint nibble = hash & 0xF;
        Uint bitmap = hashmap_header_bitmap(hdr);
        Uint bit = Uint(1) << nibble;
        if (!(bitmap & bit))
            return nullptr;
        // Children are stored without gaps in nibble order: with bitmap 1011 (binary) and nibble
        // 3, two lower bits are set and the child is at index 2.
        Uint ix = hashmap_child_index(bitmap, nibble);
        Term child = hashmap_node_children((Term*)node)[ix];
        if (is_list(child)) {
            const Term* leaf = list_val(child);
            // A leaf hangs as high as its prefix is unique, so reaching it proves only that some
            // nibbles match; the key itself must still be compared.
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
    // The other node kind is a collision node, a plain tuple whose arity is the number of its
    // leaves.
    QRTS_ASSERT_ALWAYS(is_arity_value(hdr));
    return arityval(hdr);
}

const Term* hashmap_node_slots(const Term* node)
{
    return is_map_header(node[0]) ? hashmap_node_children((Term*)node) : node + 1;
}

void hashmap_iterator_init(WStack* s, Term node, int reverse)
{
    // A position is one past the slot last returned. The reverse start of size + 1 lies outside
    // that range and tells hashmap_iterator_prev to begin at the last slot.
    Uint start = reverse ? hashmap_node_size(boxed_header(node)) + 1 : 0;
    qstack_reserve(s, 3);
    // The 0 at the bottom marks the end of the walk. Above it each open node takes two entries,
    // its position below the node, which is the order in which they are popped.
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
        // A node with no slots left is not pushed back, so the next round goes on with its parent,
        // whose position was already moved on.
        if (ix < hashmap_node_size(obj[0])) {
            Term child = hashmap_node_slots(obj)[ix];
            qstack_reserve(s, 4);
            qstack_fast_push(s, ix + 1);
            qstack_fast_push(s, node);
            if (is_list(child))
                return list_val(child);
            // The child goes on top of its parent and is walked from slot 0 before the parent's
            // next slot.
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
        // With n = 3 a start of 4 gives k = 3, 2, 1 on successive visits, that is slots 2, 1, 0;
        // at k = 0 the node is dropped. As hashmap_iterator_next leaves the same kind of position,
        // changing direction steps to the neighbour of the leaf last returned.
        Uint k = ix <= n ? ix - 1 : n;
        if (k > 0) {
            Term child = hashmap_node_slots(obj)[k - 1];
            qstack_reserve(s, 4);
            qstack_fast_push(s, k);
            qstack_fast_push(s, node);
            if (is_list(child))
                return list_val(child);
            // A child entered backwards starts at its own size + 1, so that its last slot comes
            // first.
            qstack_fast_push(s, hashmap_node_size(boxed_header(child)) + 1);
            qstack_fast_push(s, child);
        }
    }
}

static void cursor_enter(QrtsHashmapCursor* c, const Term* node)
{
    // One level per open node: sixteen hash nibbles allow sixteen inner levels, and a collision
    // node can lie below the last. The arrays of the cursor must hold them all.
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
        // An exhausted node is left here; at depth 0 the walk is over and further calls keep
        // returning null.
        if (c->next[d] == c->count[d]) {
            c->depth--;
            continue;
        }
        // The index moves on before the descent, so coming back to this node resumes behind the
        // child.
        Term child = c->children[d][c->next[d]++];
        if (is_list(child))
            return list_val(child);
        cursor_enter(c, boxed_val(child));
    }
    return nullptr;
}

const Term* qrts_hashmap_cursor_seek(QrtsHashmapCursor* c, Term map, const Uint64* path, Uint words)
{
    c->depth = 0;
    cursor_enter(c, boxed_val(map));
    for (Uint level = 0;; level++) {
        Uint d = c->depth - 1;
        Uint word = level / 16;
        // The path gives child indexes, not hash nibbles: four bits per level, lowest first,
        // sixteen levels to a word. 0x21 takes child 1 of the head, then child 2, then child 0 at
        // each deeper level, as do levels beyond words.
        Uint ix = word < words ? (Uint)(path[word] >> (4 * (level % 16))) & 0xF : 0;
        if (ix >= c->count[d])
            return nullptr;
        // Set as if the child had just been returned, so qrts_hashmap_cursor_next continues behind
        // the leaf found.
        c->next[d] = (Uint32)ix + 1;
        Term child = c->children[d][ix];
        if (is_list(child))
            return list_val(child);
        cursor_enter(c, boxed_val(child));
    }
}

Sint hashmap_key_hash_cmp(const Term* a, const Term* b)
{
    // A missing key ranks last: -1 when only b is null, 1 whenever a is null, even if both are.
    if (!a || !b)
        return !b && a ? -1 : 1;
    Uint64 ha = qrts_map_hash(*a), hb = qrts_map_hash(*b);
    // 0 means equal hashes, which different keys can have too.
    if (ha == hb)
        return 0;
    // The lowest differing nibble decides.
    int shift = (__builtin_ctzll(ha ^ hb) / 4) * 4;
    // For 0x21 and 0x31 the lowest differing bit is bit 4, shift is 4 and the result 2 - 3 = -1,
    // the order in which the trie is iterated.
    return (Sint)((ha >> shift) & 0xF) - (Sint)((hb >> shift) & 0xF);
}

// ---------------------------------------------------------------------------
// Sorting flatmaps

int qrts_validate_and_sort_flatmap(Flatmap* mp)
{
    Uint n = mp->size;
    Term* ks = flatmap_get_keys(mp);
    Term* vs = mp->values;
    // An insertion sort in place, moving values along with their keys. It writes into the key
    // tuple, so no other map may share that tuple.
    for (Uint i = 1; i < n; i++) {
        for (Uint j = i; j > 0; j--) {
            // The keys below i are already strictly ordered, so a duplicate is bound to meet its
            // equal on the way down. Returning 0 then leaves the arrays partly sorted.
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

Uint map_usort_pairs(Term* ks, Term* vs, Uint n)
{
    Uint sorted = 0;
    for (Uint i = 0; i < n; i++) {
        Term k = ks[i], v = vs[i];
        Uint j = sorted;
        Sint c = 1;
        // Stops at the first kept key not greater than k; c then tells whether that key is equal
        // or smaller.
        while (j > 0 && (c = flatmap_key_cmp(ks[j - 1], k)) > 0)
            j--;
        if (j > 0 && c == 0) {
            // The later pair replaces the earlier one.
            ks[j - 1] = k;
            vs[j - 1] = v;
            continue;
        }
        // Makes room at j. The shift may overwrite pair i, which is why k and v were read out
        // first. Keys b, a, b with values 1, 2, 3 end as a, b with 2, 3 and a count of 2.
        std::copy_backward(ks + j, ks + sorted, ks + sorted + 1);
        std::copy_backward(vs + j, vs + sorted, vs + sorted + 1);
        ks[j] = k;
        vs[j] = v;
        sorted++;
    }
    return sorted;
}

void qrts_usort_flatmap(Flatmap* mp)
{
    Uint sorted = map_usort_pairs(flatmap_get_keys(mp), mp->values, mp->size);
    // Size and the arity of the key tuple must agree; both shrink in place, and the words of
    // dropped pairs are not given back here.
    mp->size = sorted;
    *tuple_val(mp->keys) = make_arityval(sorted);
}

// ---------------------------------------------------------------------------
// Building from arrays

Term* map_factory_take(QrtsHeapFactory* factory, Uint words)
{
    // Calls the slow path itself to ask for no slack, where qrts_reserve_heap would add 200 words.
    // Unlike that function, this one also advances hp, so the caller must fill all the words.
    if ((Uint)(factory->hp_end - factory->hp) < words)
        qrts_reserve_heap__(factory, words, 0);
    Term* hp = factory->hp;
    factory->hp = hp + words;
    return hp;
}

Term qrts_map_from_ks_and_vs(QrtsHeapFactory* factory, const Term* ks, const Term* vs, Uint n)
{
    // Duplicates are treated differently by size: above the limit the later pair wins, while a
    // small map with a duplicate key gives THE_NON_VALUE.
    if (n > MAP_SMALL_MAP_LIMIT)
        return qrts_hashmap_from_ks_and_vs_extra(factory, ks, vs, n, nullptr, THE_NON_VALUE);
    // The key tuple (n + 1 words), the flatmap head and n values lie in one block; an empty map
    // needs just the head and shares the global empty tuple.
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
    // On a duplicate the words stay taken in the factory until the caller closes or undoes it.
    if (!qrts_validate_and_sort_flatmap(mp))
        return THE_NON_VALUE;
    return make_boxed((Term*)mp);
}

Term qrts_hashmap_from_ks_and_vs_extra(QrtsHeapFactory* factory, const Term* ks, const Term* vs, Uint n,
                                       const Term* extra_key, Term extra_value)
{
    // The extra pair comes last in input order, so it replaces an equal key from ks.
    Uint total = n + (extra_key ? 1 : 0);
    // The leaves are list cells made before duplicates are known; the cell of a dropped pair stays
    // behind unused.
    Term* leaves = map_factory_take(factory, 2 * total);
    HashmapSortEntry* entries = (HashmapSortEntry*)qrts_alloc(QRTS_ALC_T_TMP, total * sizeof(HashmapSortEntry));
    for (Uint i = 0; i < total; i++) {
        Term k = i < n ? ks[i] : *extra_key;
        Term v = i < n ? vs[i] : extra_value;
        // The 1 is skip, which marks a plain leaf until build_group finds a run of equal hashes.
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

int hashmap_entry_cmp(const void* pa, const void* pb)
{
    // Trie order: by reversed hash; equal hashes by key (exact order), then
    // by input position so that the later of two equal keys comes last.
    const HashmapSortEntry& a = *(const HashmapSortEntry*)pa;
    const HashmapSortEntry& b = *(const HashmapSortEntry*)pb;
    if (a.hx != b.hx)
        return a.hx < b.hx ? -1 : 1;
    // Ordering equal hashes by key puts equal keys side by side, which build_dedupe relies on.
    Sint c = qrts_cmp_term_exact(entry_key(a), entry_key(b));
    if (c)
        return c < 0 ? -1 : 1;
    return a.index < b.index ? -1 : a.index > b.index;
}

// The number of entries from i on that share e[i]'s hash.
QRTS_FORCE_INLINE static Uint hash_run(const HashmapSortEntry* e, Uint i, Uint j)
{
    Uint run = 1;
    while (i + run < j && e[i + run].hx == e[i].hx)
        run++;
    return run;
}

// The entries must already be sorted by hashmap_entry_cmp; they stay the caller's and are
// rewritten during the build. Zeroing sets every position and count to its start.
void hashmap_build_init(HashmapBuild* b, HashmapSortEntry* e, Uint n, int reject_duplicates, QrtsAlcType tmp_type)
{
    memset((void*)b, 0, sizeof *b);
    b->e = e;
    b->n = n;
    b->reject = reject_duplicates;
    b->tmp_type = tmp_type;
    b->step = HASHMAP_STEP_DEDUPE;
}

void hashmap_build_destroy(HashmapBuild* b)
{
    // Needed for a build given up halfway; a finished one has already freed its stack, and the
    // null pointer makes another call do nothing.
    if (b->children)
        qrts_free(b->tmp_type, b->children);
    b->children = nullptr;
}

// Takes one unit of the budget (none: no limit); false when it is spent.
QRTS_FORCE_INLINE static bool take_unit(Sint* budget)
{
    if (!budget)
        return true;
    if (*budget < 1)
        return false;
    --*budget;
    return true;
}

// Drops the earlier of equal keys (sorted next to each other, the later
// one last).
static HashmapBuildResult build_dedupe(HashmapBuild* b, Sint* budget)
{
    HashmapSortEntry* e = b->e;
    for (; b->i < b->n; b->i++) {
        // The unit is taken before the entry is touched, so a yield leaves i at unfinished work
        // and the next run repeats nothing.
        if (!take_unit(budget))
            return HASHMAP_BUILD_YIELD;
        Uint i = b->i, j = b->j;
        // Comparing with the last kept entry is enough, since equal keys are neighbours after
        // sorting.
        if (j > 0 && e[j - 1].hx == e[i].hx && qrts_eq(entry_key(e[j - 1]), entry_key(e[i]))) {
            if (b->reject)
                return HASHMAP_BUILD_DUPLICATE;
            e[j - 1] = e[i];
            continue;
        }
        e[b->j++] = e[i];
    }
    b->i = 0;
    b->step = HASHMAP_STEP_SIZE;
    return HASHMAP_BUILD_DONE;
}

// Counts the words: a trie of m children (leaves and collision nodes) with
// I inner nodes takes 2 + 2I + m words, each inner node a header and a
// place in its parent, the head a header and a size word; a collision node
// of k leaves takes k + 1.
static HashmapBuildResult build_size(HashmapBuild* b, Sint* budget)
{
    const HashmapSortEntry* e = b->e;
    Uint j = b->j;
    while (b->i < j) {
        if (!take_unit(budget))
            return HASHMAP_BUILD_YIELD;
        Uint i = b->i;
        Uint run = hash_run(e, i, j);
        if (run > 1)
            b->collision_words += run + 1;
        Uint next = i + run;
        Uint right = next < j ? hx_common_nibbles(e[i].hx, e[next].hx) : 0;
        // Must choose the same depth as build_trie, or the words counted won't match those
        // written. Two leaves sharing two nibbles: the first opens depths 1 and 2, the second
        // none, so inner is 2, m is 2 and words is 2 + 4 + 2 = 8.
        Uint parent = run > 1 ? 15 : (b->open > right ? b->open : right);
        if (parent > b->open)
            b->inner += parent - b->open;
        b->open = right;
        b->m++;
        b->i = next;
    }
    // Two keys with one whole hash and nothing else: 3 collision words, 15 inner nodes and one
    // child give 3 + 2 + 30 + 1 = 36.
    b->words = b->collision_words + 2 + 2 * b->inner + b->m;
    b->i = 0;
    b->open = 0;
    b->step = HASHMAP_STEP_GROUP;
    // The step is already the next one; before running again the caller must point hp at words
    // free heap words.
    return HASHMAP_BUILD_NEED_WORDS;
}

// Runs of equal hashes become collision nodes, held by the run's first
// entry; the entries are compacted to one per distinct hash.
static HashmapBuildResult build_group(HashmapBuild* b, Sint* budget)
{
    HashmapSortEntry* e = b->e;
    Uint j = b->j;
    while (b->i < j) {
        if (!take_unit(budget))
            return HASHMAP_BUILD_YIELD;
        Uint i = b->i;
        Uint run = hash_run(e, i, j);
        HashmapSortEntry ge = e[i];
        if (run > 1) {
            Term* t = b->hp;
            *b->hp++ = make_arityval(run);
            for (Uint k = 0; k < run; k++)
                *b->hp++ = e[i + k].value;
            ge.value = make_boxed(t);
            // Tells build_trie that this entry is a collision node.
            ge.skip = run;
        }
        // g never passes i, so compacting in place overwrites only entries already read.
        e[b->g++] = ge;
        b->i = i + run;
    }
    b->i = 0;
    // At least one slot, so that an empty build doesn't ask for zero bytes.
    b->children = (Term*)qrts_alloc(b->tmp_type, (b->g ? b->g : 1) * sizeof(Term));
    b->bitmap[0] = 0;
    b->first_child[0] = 0;
    b->step = HASHMAP_STEP_TRIE;
    return HASHMAP_BUILD_DONE;
}

// One pass, bottom-up: opens nodes for the prefixes an entry shares with its
// neighbours, hangs the entry's child from the deepest, and writes every
// node whose prefix the next entry leaves. Open nodes keep their bitmap,
// where their children start on the child stack, and their slot in their
// parent. The child stack never holds more children than entries were read.
static HashmapBuildResult build_trie(HashmapBuild* b, Sint* budget, Term* result)
{
    const HashmapSortEntry* e = b->e;
    Uint g = b->g;
    for (; b->i < g; b->i++) {
        if (!take_unit(budget))
            return HASHMAP_BUILD_YIELD;
        Uint i = b->i;
        Uint right = i + 1 < g ? hx_common_nibbles(e[i].hx, e[i + 1].hx) : 0;
        // A collision node always sits under a depth-15 node; a leaf under
        // the deepest node whose prefix it shares with a neighbour.
        Uint parent = e[i].skip > 1 ? 15 : (b->open > right ? b->open : right);
        // Opens every depth down to parent, also those that will have a single child, and notes
        // the nibble under which each hangs in the node above.
        while (b->open < parent) {
            Uint o = ++b->open;
            b->bitmap[o] = 0;
            b->first_child[o] = b->nchildren;
            b->slot_in_parent[o] = hx_nibble(e[i].hx, o - 1);
        }
        // Sorted entries arrive in rising nibble order, so the children pile up in the order of
        // their bits, as lookup expects.
        b->bitmap[b->open] |= Uint(1) << hx_nibble(e[i].hx, b->open);
        b->children[b->nchildren++] = e[i].value;
        // After the last entry right is 0, which closes every node except the head. For hashes
        // 0x15 and 0x25 the second entry closes the depth 1 node with bits 1 and 2 set, and the
        // head gets bit 5.
        while (b->open > right) {
            Uint o = b->open;
            Uint count = b->nchildren - b->first_child[o];
            Term* node = b->hp;
            *b->hp++ = make_hashmap_node_header(b->bitmap[o]);
            // The node's children leave the stack and the finished node takes their place as one
            // child of its parent.
            b->nchildren -= count;
            std::copy(b->children + b->nchildren, b->children + b->nchildren + count, b->hp);
            b->hp += count;
            b->children[b->nchildren++] = make_boxed(node);
            b->open = o - 1;
            b->bitmap[o - 1] |= Uint(1) << b->slot_in_parent[o];
        }
    }
    // What is left on the stack are the head's children. The size word is j, the number of
    // distinct keys, not g, which counts a collision run once.
    Uint count = b->nchildren;
    Term* head = b->hp;
    *b->hp++ = count == 16 ? MAP_HEADER_HAMT_HEAD_ARRAY : make_hashmap_head_bitmap_header(b->bitmap[0]);
    *b->hp++ = b->j;
    b->hp = std::copy(b->children, b->children + count, b->hp);
    hashmap_build_destroy(b);
    b->step = HASHMAP_STEP_FINISHED;
    *result = make_boxed(head);
    return HASHMAP_BUILD_DONE;
}

HashmapBuildResult hashmap_build_run(HashmapBuild* b, Sint* budget, Term* result)
{
    // Steps that finish lead straight into the next; the loop returns only for a spent budget, a
    // duplicate, the need for words or the finished map. The result is written only in the last
    // case.
    for (;;) {
        HashmapBuildResult r;
        switch (b->step) {
        case HASHMAP_STEP_DEDUPE:
            r = build_dedupe(b, budget);
            break;
        case HASHMAP_STEP_SIZE:
            r = build_size(b, budget);
            break;
        case HASHMAP_STEP_GROUP:
            r = build_group(b, budget);
            break;
        case HASHMAP_STEP_TRIE:
            r = build_trie(b, budget, result);
            if (r == HASHMAP_BUILD_DONE)
                return r;
            break;
        default:
            QRTS_INTERNAL_ERROR("a finished hashmap build run again");
        }
        if (r != HASHMAP_BUILD_DONE)
            return r;
    }
}

void hashmap_sort_entries(HashmapSortEntry* e, Uint n)
{
    // std::sort isn't stable, but the comparison falls back on the input position, so the later of
    // equal keys still ends up last.
    std::sort(e, e + n,
              [](const HashmapSortEntry& a, const HashmapSortEntry& b) { return hashmap_entry_cmp(&a, &b) < 0; });
}

Term hashmap_build_now(HashmapSortEntry* e, Uint n, int reject_duplicates, Term* (*take)(void* ctx, Uint words),
                       void* ctx)
{
    hashmap_sort_entries(e, n);
    HashmapBuild b;
    hashmap_build_init(&b, e, n, reject_duplicates, QRTS_ALC_T_TMP);
    Term map = THE_NON_VALUE;
    HashmapBuildResult r = hashmap_build_run(&b, nullptr, &map);
    // Nothing needs freeing here: the child stack is allocated only after the words were supplied,
    // and no heap words have been taken yet.
    if (r == HASHMAP_BUILD_DUPLICATE)
        return THE_NON_VALUE;
    QRTS_ASSERT(r == HASHMAP_BUILD_NEED_WORDS);
    // Called once, after duplicates are dropped, for exactly the words the build writes. With no
    // budget neither run can yield.
    b.hp = take(ctx, b.words);
    r = hashmap_build_run(&b, nullptr, &map);
    QRTS_ASSERT(r == HASHMAP_BUILD_DONE);
    return map;
}

static Term* factory_take(void* factory, Uint words) { return map_factory_take((QrtsHeapFactory*)factory, words); }

Term hashmap_build_from_entries(QrtsHeapFactory* factory, HashmapSortEntry* e, Uint n, int reject_duplicates)
{
    return hashmap_build_now(e, n, reject_duplicates, factory_take, factory);
}
