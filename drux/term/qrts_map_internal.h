// Helpers that the map modules share among themselves.
#pragma once

#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_build.h"

// Children of a hashmap node or a collision node, and their number. A node of
// any other kind fails the assertion "is_arity_value(hdr)".
Uint hashmap_node_size(Term hdr);
const Term* hashmap_node_slots(const Term* node);

// The index among a bitmap node's children of the child in slot nibble (its
// bit set in the bitmap): the number of children in lower slots.
QRTS_FORCE_INLINE Uint hashmap_child_index(Uint bitmap, Uint nibble)
{
    return bitmap == 0xFFFF ? nibble : (Uint)__builtin_popcount((unsigned)(bitmap & ((Uint(1) << nibble) - 1)));
}

// Flatmap key order: two atoms by atom index, anything else in exact order.
QRTS_FORCE_INLINE Sint flatmap_key_cmp(Term a, Term b)
{
    if (is_both_small(a, b))
        return signed_val(a) - signed_val(b);
    if (is_atom(a) && is_atom(b))
        return a < b ? -1 : a > b;
    return qrts_cmp_term_exact(a, b);
}

// Sorts n pairs ks[i] => vs[i] into flatmap key order in place, dropping the
// earlier of equal keys; the number of pairs left.
Uint map_usort_pairs(Term* ks, Term* vs, Uint n);

// Gives back the words [hp + used, hp + reserved) of the process's latest
// reservation: the heap top moves back, or its newest fragment shrinks.
void map_heap_give_back(process* p, Term* hp, Uint reserved, Uint used);

// words at the factory's build pointer (a new area, without slack, when the
// current one is short).
Term* map_factory_take(QrtsHeapFactory* factory, Uint words);

// The order of a trie's entries: by reversed hash, equal hashes by key in
// exact order, equal keys by input position (the later last).
int hashmap_entry_cmp(const void* a, const void* b);
void hashmap_sort_entries(HashmapSortEntry* e, Uint n);

// Building a trie from sorted entries in steps, each taking one unit of a
// budget per entry (or run of equal hashes) it handles, so that a caller
// can stop when its budget is spent and resume later (the build holds no
// pointer into its own record: it may be moved between runs). The steps:
// drop the earlier of equal keys, count the words, let the caller give the
// words (NEED_WORDS: words set, hp to be set), write the collision nodes,
// write the trie bottom-up.
enum HashmapBuildStep : Uint {
    HASHMAP_STEP_DEDUPE,
    HASHMAP_STEP_SIZE,
    HASHMAP_STEP_GROUP,
    HASHMAP_STEP_TRIE,
    HASHMAP_STEP_FINISHED,
};
enum HashmapBuildResult {
    HASHMAP_BUILD_YIELD,       // the budget ran out: run again
    HASHMAP_BUILD_NEED_WORDS,  // set hp to words free words and run again
    HASHMAP_BUILD_DONE,        // the map is in *result
    HASHMAP_BUILD_DUPLICATE,   // reject_duplicates and two keys equal
};
struct HashmapBuild {
    HashmapSortEntry* e;
    Uint n;  // entries given
    Uint j;  // entries left once duplicates are dropped
    Uint g;  // entries left once collision runs are grouped
    Uint i;  // the next entry of the current step
    HashmapBuildStep step;
    int reject;
    QrtsAlcType tmp_type;  // of the child stack
    // Counting: children, words of collision nodes, inner nodes, the depth
    // of the deepest open node (the trie pass's too).
    Uint m, collision_words, inner, open;
    Uint words;
    Term* hp;
    // The trie pass: per open node its bitmap, where its children start on
    // the child stack, its slot in its parent; the child stack (room for g).
    Uint bitmap[16], first_child[16], slot_in_parent[16];
    Term* children;
    Uint nchildren;
};
void hashmap_build_init(HashmapBuild* b, HashmapSortEntry* e, Uint n, int reject_duplicates, QrtsAlcType tmp_type);
// Runs the steps while the budget lasts (a null budget: no limit).
HashmapBuildResult hashmap_build_run(HashmapBuild* b, Sint* budget, Term* result);
// Frees what a build that will not be run again holds.
void hashmap_build_destroy(HashmapBuild* b);
// Sorts the entries and builds their trie at once in words from take(ctx,
// words); THE_NON_VALUE for two equal keys with reject_duplicates.
Term hashmap_build_now(HashmapSortEntry* e, Uint n, int reject_duplicates, Term* (*take)(void* ctx, Uint words),
                       void* ctx);
