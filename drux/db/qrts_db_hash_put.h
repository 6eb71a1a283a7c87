// The hash table's insert of one object, inline: the table's insert slots
// (drux/db/qrts_db_hash_keys.cpp) and the insert built-in function on a hash
// table run it, so that a single insert makes one call frame and calls out
// only to allocate, and for a bag's existing key. Also what the other key
// operations share with it: matching a node's key, finding a key's link in
// its chain, making, replacing and freeing nodes.
#pragma once

#include "drux/db/qrts_db_hash_slots.h"
#include "drux/db/qrts_db_term_store.h"
#include "drux/term/qrts_compare.h"

inline Term hash_node_key(DbTable* tb, const HashObject* b) { return b->dbterm.tpl[tb->keypos]; }

// Whether the node (live or pseudo-deleted) holds the key of hash value hval.
inline bool hash_has_key(DbTable* tb, const HashObject* b, UWord hval, Term key)
{
    return hash_value_of(b) == hval && qrts_eq(hash_node_key(tb, b), key);
}

// The link to the first node of the key (live or pseudo-deleted) in slot
// ix's chain, or the link at the chain's end when there is none.
QRTS_FORCE_INLINE HashObject** hash_find_link(DbTable* tb, UWord ix, UWord hval, Term key)
{
    HashObject** bp = hash_slot_head(tb, ix);
    while (*bp && !hash_has_key(tb, *bp, hval, key))
        bp = &(*bp)->next;
    return bp;
}

// A new node of obj with hash value hval (its link unset). Inline: an
// insert makes one, mostly of a tuple of immediates.
QRTS_FORCE_INLINE HashObject* hash_new_node(DbTable* tb, Term obj, UWord hval)
{
    HashObject* b = (HashObject*)(tb->compressed ? db_store_term_comp(tb, tb->keypos, nullptr, HASH_OBJ_OFFSET, obj)
                                                  : db_store_new_term(tb, HASH_OBJ_OFFSET, obj));
    b->hvalue = hval;
    return b;
}

// Stores obj into the node's block (reused or resized; the node header
// stays) and returns the node.
HashObject* hash_replace_object(DbTable* tb, HashObject* b, Term obj);
// Frees the nodes of the list b (linked by next; null: none).
void hash_free_nodes(DbTable* tb, HashObject* b);

// The rest of an insert into a bag or duplicate_bag whose key has the node
// b = *bp in its slot's chain (the arguments as in hash_put): revives an
// equal object or adds before the key's run, and releases lck. Out of line:
// most inserts bring a new key or replace a set's object, and their path
// keeps a smaller frame without this one.
int hash_put_bag(DbTable* tb, Term obj, HashObject* prepared, int key_clash_fail, Sint* consumed, BucketLock* lck,
                 UWord hval, HashObject** bp);

// After objects were added under lck: releases it and grows, by up to
// MAX_STEPS_PER_CALL steps, when the estimate exceeds the active slots and
// the table is not fixed. The first step inline: a filling table makes one
// per insert.
QRTS_FORCE_INLINE void hash_unlock_and_grow(DbTable* tb, BucketLock* lck, UWord hval)
{
    Sint estimate = hash_estimated_count(tb, hval);
    hash_wunlock(lck);
    if (estimate > (Sint)tb->hash.active_slots.load(std::memory_order_relaxed) && !hash_is_fixed(tb) &&
        hash_grow_step(tb, estimate))
        grow(tb, estimate, MAX_STEPS_PER_CALL - 1);
}

// Inserts obj, or the prepared node `prepared` (whose object obj then is,
// expanded for compressed tables). A prepared node, the caller's or one made
// here, is linked or freed here, except with DB_ERR_BAD_KEY, when the
// caller's stays the caller's. Inline: each caller gets the paths of a new
// key and of a set's key, the common ones, for its own kind of node.
QRTS_FORCE_INLINE int hash_put(DbTable* tb, Term obj, HashObject* prepared, int key_clash_fail, Sint* consumed)
{
    Term key = tuple_val(obj)[tb->keypos];
    UWord hval = hash_key_value(key);
    if (prepared)
        prepared->hvalue = hval;
    else if (!tb->is_exclusive && !tb->compressed && !key_clash_fail)
        // Under stripe locks the node is made before the stripe is locked,
        // so that operations on the stripe do not wait for its allocation
        // and copy; when the key (set) or an equal object (bag) is there
        // already, it replaces the old node or is freed, as a prepared node
        // of a list insert. (Not for insert_new, whose node would mostly be
        // freed again, nor for compressed tables, whose prepared bag nodes
        // are expanded to compare.)
        prepared = hash_new_node(tb, obj, hval);
    BucketLock* lck = hash_wlock_slot(tb, hval);
    HashObject** bp = hash_find_link(tb, hash_slot_of(tb, hval), hval, key);
    HashObject* b = *bp;
    if (!b) {
        HashObject* q = prepared ? prepared : hash_new_node(tb, obj, hval);
        q->next = nullptr;
        *bp = q;
        hash_count_objects(tb, hval, 1);
        hash_unlock_and_grow(tb, lck, hval);
        return DB_OK;
    }
    if (!(tb->type_flags & DB_SET))
        return hash_put_bag(tb, obj, prepared, key_clash_fail, consumed, lck, hval, bp);
    if (hash_is_pseudo_deleted(b)) {
        hash_count_objects(tb, hval, 1);
        b->hvalue = hval;
    } else if (key_clash_fail) {
        hash_wunlock(lck);
        return DB_ERR_BAD_KEY;
    }
    HashObject* freed = nullptr;
    if (prepared) {
        prepared->next = b->next;
        *bp = prepared;
        freed = b;
        freed->next = nullptr;
    } else {
        *bp = hash_replace_object(tb, b, obj);
    }
    hash_wunlock(lck);
    hash_free_nodes(tb, freed);
    return DB_OK;
}

