// Hashes of terms.
//
//   make_hash            32 bits, the old portable hash (phash/2)
//   make_hash2           32 bits, the portable hash (phash2/1,2, the native
//                        functions' portable hash); trapping_make_hash2 is
//                        the same walk in slices of the process's reductions
//   qrts_internal_hash   64 bits, MurmurHash3-based; placement of map keys,
//                        hash tables of terms. Valid only inside one running
//                        instance: addresses of node and export entries enter it
//
// The portable hashes depend only on the term's content, so programs see the
// same values on every runtime of this version: atoms enter through the hash
// of their text, pids, ports and references through their numbers, maps
// independently of their representation and key order, and 0.0 like -0.0.
// In every family a bitstring hashes the same whatever its bit offset.
//
// The walks read nothing but the term, the atom table and the fun and export
// entries; they never recurse on the machine stack.
#pragma once

#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

Uint32 make_hash(Term term);
Uint32 make_hash2(Term term);

// make_hash2 with a budget of the process's remaining reductions x 64 steps.
// When the budget runs out it saves the walk in a magic binary, stores the
// state's magic reference through *state, disables the process's garbage
// collection, sets its reductions to 0 and returns 0; the caller traps and
// later calls again with that reference as the term. When the hash is done it
// returns it, charges the reductions used and leaves *state untouched, so
// callers set *state to THE_NON_VALUE first and test it afterwards.
//
// A saved state is resumed only by the process that saved it, and only once
// per yield; any other process, or a second resume of the same yield, hashes
// the reference as the ordinary term it is.
Uint32 trapping_make_hash2(Term term, Term* state, process* p);

// MurmurHash3's 64-bit finaliser.
QRTS_FORCE_INLINE Uint64 qrts_fmix64(Uint64 k)
{
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53ull;
    k ^= k >> 33;
    return k;
}

// The internal hash of a term that is not an immediate.
Uint64 make_internal_hash(Term term, Uint64 salt);

QRTS_FORCE_INLINE Uint64 qrts_internal_salted_hash(Term term, Uint64 salt)
{
    return is_immed(term) ? qrts_fmix64(term + salt) : make_internal_hash(term, salt);
}
QRTS_FORCE_INLINE Uint64 qrts_internal_hash(Term term)
{
    return is_immed(term) ? qrts_fmix64(term) : make_internal_hash(term, 0);
}

// The process dictionary's hash of a key: a small integer's value, an atom's
// index, else the internal hash. Lets the loader hash literal keys ahead of
// time.
QRTS_FORCE_INLINE Uint qrts_pd_make_hx(Term key)
{
    if (is_small(key))
        return (Uint)signed_val(key);
    if (is_atom(key))
        return atom_val(key);
    return (Uint)qrts_internal_hash(key);
}

// Test hook: when set, the map hash of every key is this function's value
// (the map tests force hash collisions with it). Production code never sets
// it; it is null.
extern Uint64 (*qrts_map_hash_test_hook)(Term key);

// The hash that places map keys in hashmaps: qrts_internal_hash.
QRTS_FORCE_INLINE Uint64 qrts_map_hash(Term key)
{
    if (QRTS_UNLIKELY(qrts_map_hash_test_hook != nullptr))
        return qrts_map_hash_test_hook(key);
    return qrts_internal_hash(key);
}
