// Helpers that the map modules share among themselves.
#pragma once

#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_map.h"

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

// words at the factory's build pointer (a new area, without slack, when the
// current one is short).
Term* map_factory_take(QrtsHeapFactory* factory, Uint words);

// hashmap_build_from_entries in its three steps, for callers that allocate
// the words themselves: sort the entries and drop the earlier of equal keys
// (the number left, or -1 with reject_duplicates and a repeated key); the
// words the collision nodes and the trie of the sorted entries take; build
// them in exactly those words at hp (the entries are rewritten).
Sint hashmap_sort_entries(HashmapSortEntry* e, Uint n, int reject_duplicates);
Uint hashmap_sorted_words(const HashmapSortEntry* e, Uint j);
Term hashmap_build_sorted(Term* hp, HashmapSortEntry* e, Uint j);
