// Maps: their two representations, lookup, iteration, building from arrays,
// and the operations that make new maps from old ones.
//
// A map of at most MAP_SMALL_MAP_LIMIT (32) keys is a Flatmap (drux/qmb_term.h):
// the size, a keys tuple and the values, the keys unique and sorted in
// flatmap key order (two atoms by atom index, any other pair by the exact
// term order, qrts_cmp_term_exact). A larger map is a Hashmap: a hash array
// mapped trie over the 64-bit map hash of the keys (qrts_map_hash), 4 bits
// per level from the lowest nibble up:
//
//   head    header (array form: all 16 slots used; else bitmap form), the
//           map's size, then one child per used slot in slot order
//   inner   header with the bitmap, then one child per used slot
//   child   a leaf: a cons cell [Key | Value] (not a proper list);
//           an inner node; or, at depth 16 only, a collision node: a tuple
//           of the leaves of keys whose 64-bit hashes are all equal, in
//           exact term order of the keys.
//
// Canonical form (every operation here keeps it, and exact equality relies
// on it, comparing maps node by node):
//   1. at most 32 keys: a flatmap; more: a hashmap. The one exception: the
//      array builders return a hashmap when merging duplicate keys of more
//      than 32 pairs leaves 32 or fewer (the callers that care convert);
//   2. a head of 16 children has the array form, any other the bitmap form;
//      inner nodes always have the bitmap form;
//   3. for each depth d in 1..15 and each prefix of d hash nibbles shared by
//      at least two keys there is exactly one inner node, and no other inner
//      node exists; so an inner node never has a single leaf as its only child;
//   4. a key's leaf is the child of the deepest node whose prefix it shares;
//      a collision node never holds a single leaf.
// So the layout of a map depends only on its keys and values, and walking a
// hashmap depth first, children in slot order, meets its keys in hash order:
// ascending nibble-reversed hash, equal hashes in exact term order.
//
// Maps are immutable: operations build new words (on the calling process's
// heap or through a heap factory) and share every unchanged part of the old
// map. Keys compare by exact equality: 1 and 1.0 are different keys, and so
// are 0.0 and -0.0.
#pragma once

#include <array>
#include <cstring>

#include "drux/qmb_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_stacks.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_hash.h"

// ---------------------------------------------------------------------------
// Layout accessors

QRTS_FORCE_INLINE Term* flatmap_get_keys(Flatmap* mp) { return tuple_val(mp->keys) + 1; }
QRTS_FORCE_INLINE Term* flatmap_get_values(Flatmap* mp) { return mp->values; }
QRTS_FORCE_INLINE Uint flatmap_get_size(const Flatmap* mp) { return mp->size; }
// Words of a flatmap object of n keys (without its keys tuple).
QRTS_FORCE_INLINE Uint flatmap_words(Uint n) { return FLATMAP_HEAD_SIZE + n; }

// The number of set bits of every 16-bit value: the children of a node
// from its bitmap, or a child's index from the bits below its slot, in one
// load, where a count of bits takes a round trip through a vector register.
extern const std::array<byte, 1 << 16> qrts_hashmap_bit_counts;

// The size word of a hashmap head.
QRTS_FORCE_INLINE Uint hashmap_size(Term map) { return boxed_val(map)[1]; }
// The children of a hashmap node (head or inner) whose header is at node.
QRTS_FORCE_INLINE Term* hashmap_node_children(Term* node) { return node + 1 + ((node[0] >> 8) & 0xFF); }
QRTS_FORCE_INLINE Uint hashmap_node_child_count(Term hdr) { return hashmap_header_children(hdr); }

// A copy of the words of a hashmap node (head or inner, header included, or
// a collision node) at to; the end of the copy. A node has at most 18 words:
// full nodes, 17 words inner and 18 a head, are the commonest on the paths
// through a large map; deeper nodes, most of what a collection of a large
// map moves, have from 2 to 16 words, and those of 4 to 16 are copied as the
// first and the last four or eight words, which overlap where they meet.
// The sizes are told apart by halving their range: two tests for a node of
// at most 16 words. Each case a few loads and stores of no loop.
QRTS_FORCE_INLINE Term* hashmap_copy_node(Term* to, const Term* node, Uint words)
{
    Term* const end = to + words;
    if (words <= 8) {
        if (words < 4)
            return qrts_copy_words(to, node, words);
        memcpy(to, node, 4 * sizeof(Term));
        memcpy(end - 4, node + words - 4, 4 * sizeof(Term));
        return end;
    }
    if (words <= 16) {
        memcpy(to, node, 8 * sizeof(Term));
        memcpy(end - 8, node + words - 8, 8 * sizeof(Term));
        return end;
    }
    if (words == 17) {
        memcpy(to, node, 17 * sizeof(Term));
        return end;
    }
    if (words == 18) {
        memcpy(to, node, 18 * sizeof(Term));
        return end;
    }
    return qrts_copy_words(to, node, words);
}

// Number of keys of a flatmap or hashmap head; -1 for any other term.
Sint qrts_map_size(Term map);

// The nibble-reversed hash: nibble 0 of the hash becomes the most
// significant, so unsigned order of these values is the order of trie paths.
QRTS_FORCE_INLINE Uint64 hashmap_hx(Uint64 hash)
{
    hash = __builtin_bswap64(hash);
    return ((hash & 0x0F0F0F0F0F0F0F0Full) << 4) | ((hash >> 4) & 0x0F0F0F0F0F0F0F0Full);
}

// ---------------------------------------------------------------------------
// Lookup

// The address of the value word of key in map (a flatmap or hashmap head),
// or null when the key is absent.
const Term* qrts_maps_get(Term key, Term map);
// The same in a hashmap, with the key's map hash given.
const Term* qrts_hashmap_get(Uint64 hash, Term key, Term map);

// ---------------------------------------------------------------------------
// Iteration in hash order

// A walk over a WStack of words: a 0 sentinel, then (next index, node)
// pairs, the node on top. Forward from the first leaf, or backward from the
// last. The stack's initial array belongs to the caller (memory type qstack).
void hashmap_iterator_init(WStack* s, Term node, int reverse);
// The next (previous) leaf as the address of its two words (key, value), or
// null at the end.
const Term* hashmap_iterator_next(WStack* s);
const Term* hashmap_iterator_prev(WStack* s);

// A forward walk that needs no allocation and can be moved in memory (it
// holds no pointer to itself): the trie is at most 17 levels deep (head, 15
// inner levels, a collision node).
#define HAMT_MAX_LEVELS 17
struct QrtsHashmapCursor {
    Uint depth;
    const Term* children[HAMT_MAX_LEVELS];
    Uint32 next[HAMT_MAX_LEVELS];
    Uint32 count[HAMT_MAX_LEVELS];
};
void qrts_hashmap_cursor_init(QrtsHashmapCursor* c, Term map);
// As hashmap_iterator_next.
const Term* qrts_hashmap_cursor_next(QrtsHashmapCursor* c);
// A position of a walk as a path: one 4-bit child index per level, root
// first, level 16k + i in bits 4i .. 4i + 3 of path[k] (0 beyond words).
// Places c on the leaf the path names, returned, so that the cursor's next
// leaf is the one after it; null when an index is not below its node's
// child count. After qrts_hashmap_cursor_next returned a leaf, next[d] - 1
// for d below depth is that leaf's path.
const Term* qrts_hashmap_cursor_seek(QrtsHashmapCursor* c, Term map, const Uint64* path, Uint words);

// Orders two keys by their map hashes, nibble 0 first (the hash order); an
// absent key (null) sorts last: -1 when only b is null, 1 otherwise.
Sint hashmap_key_hash_cmp(const Term* a, const Term* b);

// ---------------------------------------------------------------------------
// Building maps from arrays

// One key of a trie being built (32 bytes).
struct HashmapSortEntry {
    Uint64 hx;     // the nibble-reversed map hash of the key
    Uint64 skip;   // records this one stands for: 1, or the leaves of its collision node
    Uint64 index;  // position of the pair in the input: the later one wins
    Term value;    // the leaf, or after grouping the collision node
};
static_assert(sizeof(HashmapSortEntry) == 32);

// A map of the n pairs ks[i] => vs[i] (copied), its words from the factory.
// Up to 32 pairs: a flatmap, or THE_NON_VALUE when two keys are equal (the
// caller undoes its factory). More: a hashmap in which the later of equal
// keys wins, even when 32 or fewer distinct keys remain.
Term qrts_map_from_ks_and_vs(QrtsHeapFactory* factory, const Term* ks, const Term* vs, Uint n);
// A hashmap of the n pairs and, when extra_key is not null, the pair
// *extra_key => extra_value after them. The later of equal keys wins.
Term qrts_hashmap_from_ks_and_vs_extra(QrtsHeapFactory* factory, const Term* ks, const Term* vs, Uint n,
                                       const Term* extra_key, Term extra_value);
// A hashmap whose leaves are the n pairs (key, value, key, value ...) at
// pairs, which must already lie where the map will live. With
// reject_duplicates a repeated key gives THE_NON_VALUE; without, the later
// pair wins.
Term qrts_hashmap_from_array(QrtsHeapFactory* factory, Term* pairs, Uint n, int reject_duplicates);
// The trie of the n entries (hx and value filled, skip 1, index the input
// position), its node words from the factory; sorts and rewrites the
// entries. THE_NON_VALUE when reject_duplicates is set and two keys are equal.
Term hashmap_build_from_entries(QrtsHeapFactory* factory, HashmapSortEntry* entries, Uint n, int reject_duplicates);

// Sorts a flatmap's keys (with their values) into flatmap key order in place:
// 1, or 0 as soon as two keys are equal (the map is then left part sorted).
int qrts_validate_and_sort_flatmap(Flatmap* mp);
// The same, dropping the earlier pair of equal keys: the size and the keys
// tuple's arity shrink; the words beyond the new extents stay as they are.
void qrts_usort_flatmap(Flatmap* mp);

// ---------------------------------------------------------------------------
// New maps from old ones. Words come from the process's heap (its heap top,
// else a heap fragment); what is reserved but not used is given back at once.

// Insert into a hashmap in one call: the new hashmap, the hashmap itself when
// nothing changes, or THE_NON_VALUE for an update of an absent key.
Term qrts_hashmap_insert(process* p, Uint64 hash, Term key, Term value, Term map, int is_update);
// qrts_hashmap_insert's put of an immediate key, hash its qrts_internal_hash,
// while the test hook is unset: the common put of a large map, whose walk
// makes no call when the key's place is at the heap top. The hash comes
// last, so that a caller holding the key, value and map in the registers of
// the first arguments after the process only adds it.
Term qrts_hashmap_put_immediate(process* p, Term key, Term value, Term map, Uint64 hash);
// The put of a flatmap (qrts_maps_put).
Term qrts_flatmap_put(process* p, Term key, Term value, Term map);

// The put of a hashmap (qrts_maps_put) with a key whose map hash takes a
// call: a list or boxed key, or any key while the test hook is set.
Term qrts_hashmap_put(process* p, Term key, Term value, Term map);

// map with key => value: the map itself when the key holds the identical
// value word already. Inline: a loop that grows a map calls it for every key.
// An immediate key's hash is computed here and the insert is the only call,
// a tail call, so the caller of the put saves no registers for it.
QRTS_FORCE_INLINE Term qrts_maps_put(process* p, Term key, Term value, Term map)
{
    if (is_flatmap(map))
        return qrts_flatmap_put(p, key, value, map);
    if (is_immed(key) && QRTS_LIKELY(qrts_map_hash_test_hook == nullptr))
        return qrts_hashmap_put_immediate(p, key, value, map, qrts_internal_hash(key));
    return qrts_hashmap_put(p, key, value, map);
}
// 1 with *result = map with key => value (the map itself when nothing
// changes); 0 when the key is absent.
int qrts_maps_update(process* p, Term key, Term value, Term map, Term* result);
// 1 with *result = map without key and, when value is not null, *value its
// value; 0 with *result = map when the key is absent.
int qrts_maps_take(process* p, Term key, Term map, Term* result, Term* value);

// Several pairs at once, ks[i] => vs[i] for i < n, the keys unique and in
// flatmap key order. A flatmap merges them in one pass; a hashmap takes them
// one insertion at a time.
//
// map with the pairs put in: the map itself when every key holds its
// identical value word already; a value-only change shares the keys tuple.
Term qrts_maps_put_sorted(process* p, Term map, const Term* ks, const Term* vs, Uint n);
// The same for keys the map must hold: 1 with *result the new map (the map
// itself when nothing changes), or 0 with *result the first key it lacks.
int qrts_maps_update_sorted(process* p, Term map, const Term* ks, const Term* vs, Uint n, Term* result);

// Insert into a hashmap in two phases, for callers that allocate on their
// own. The walk records the path from the head down to the key's place and
// what lies below its last node; the build writes the new nodes, bottom up,
// in exactly the words the walk counted.
enum HashmapInsertBelow : byte {
    HASHMAP_INSERT_NEW_SLOT,   // the last node lacks the key's slot
    HASHMAP_INSERT_SAME_KEY,   // the slot holds the key's leaf
    HASHMAP_INSERT_PUSH_DOWN,  // the slot holds another key's leaf (other)
    HASHMAP_INSERT_COLLISION,  // the slot holds a collision node (other)
};
struct HashmapInsertWalk {
    Uint words;  // the words the build writes; 0: the map stays as it is
    Uint grows;  // 1 when the key is new
    Uint64 hash;
    Uint depth;                             // nodes on the path, the head first
    const Term* node[HAMT_MAX_LEVELS - 1];  // the path's nodes
    byte ix[HAMT_MAX_LEVELS - 1];           // the child index taken in each
    byte slot[HAMT_MAX_LEVELS - 1];         // the word of that child in the node
    byte node_words[HAMT_MAX_LEVELS - 1];   // the words of each
    HashmapInsertBelow below;
    byte other_nibble;   // PUSH_DOWN: the old leaf's nibble at split
    Uint split;          // PUSH_DOWN: the depth where the two hashes part (16: never);
                         // COLLISION: the key's position among the leaves, from 1
    Term other;          // the old leaf or the collision node
};
// 0 for an update of an absent key, else 1 with *w filled.
int qrts_hashmap_insert_walk(Uint64 hash, Term key, Term value, Term map, HashmapInsertWalk* w, int is_update);
// The new head, built at hp in w->words words.
Term qrts_hashmap_insert_build(Term* hp, Term key, Term value, const HashmapInsertWalk* w);

// ---------------------------------------------------------------------------
// Merging: the keys of both maps, b's values winning for keys in both.

// A merge of two hashmaps that ran out of budget: a MagicBinary holds this
// and the merge stack until the merge is resumed (see qrts_maps_merge).
struct MapMergeState;

// Merges two maps. The merge of two large maps works in slices of
// (remaining reductions x 8) node steps: when the slice is used up it returns
// THE_NON_VALUE with *trap_arg set to the magic reference of its saved state,
// the process's reductions at 0 and its garbage collection disabled; the
// caller traps and resumes with qrts_maps_merge_continue. Otherwise the result
// is returned, the reductions used charged, and *trap_arg is untouched.
Term qrts_maps_merge(process* p, Term a, Term b, Term* trap_arg);
// Resumes a merge that returned trap_arg, with the same contract. The state
// is taken only by the process that saved it and only once per yield: any
// other term gives THE_NON_VALUE with *trap_arg left THE_NON_VALUE (the
// caller fails with badarg).
Term qrts_maps_merge_continue(process* p, Term trap_arg, Term* trap_arg_out);

// The two-flatmap merge; never yields.
Term qrts_maps_merge_flatmaps(process* p, Term a, Term b);
// A flatmap with a hashmap (swap: the flatmap was the second argument, so the
// flatmap's values win); may yield as qrts_maps_merge.
Term maps_merge_flat_with_hash(process* p, Term flatmap, Term hashmap, int swap, Term* trap_arg);
// Two hashmaps, or the continuation of a saved merge (a and b ignored).
Term hashmap_merge(process* p, Term a, Term b, int swap, MapMergeState* state, Term* trap_arg);
