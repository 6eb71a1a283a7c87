// The hash table's structure as its key operations and walks use it: the
// hash value of a key, stripe locks, slots and their chains, object
// counting, grow and shrink, deleted-slot records. The operations every
// single-key call runs (a hash, a stripe lock, a slot, a count, and an
// insert's grow step) are inline here, so that an insert or lookup makes no
// call for them beyond the lock itself; the invariants they rely on are
// those of drux/db/qrts_db_hash.h.
#pragma once

#include "drux/db/qrts_db.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_hash.h"

#define FIRST_SEGSZ 256  // slots of segment 0
#define EXT_SEGSZ 2048   // slots of every further segment
#define EXT_SEGSZ_EXP 11
#define SEGMENT_OF(ix) (((ix) + (EXT_SEGSZ - FIRST_SEGSZ)) >> EXT_SEGSZ_EXP)
#define COUNTING_LOCKS 64  // lock records with item counters

// The hash value of a key.
QRTS_FORCE_INLINE UWord hash_key_value(Term key)
{
    UWord h = is_atom(key) ? (UWord)atom_tab(atom_val(key))->slot.bucket.hvalue : (UWord)qrts_internal_hash(key);
    return h >> 1;
}

// Whether the table is fixed.
QRTS_FORCE_INLINE bool hash_is_fixed(DbTable* tb)
{
    // Relaxed: fixations are taken and dropped under the table lock, which
    // every caller holds in some kind.
    return tb->fix_count.load(std::memory_order_relaxed) > 0;
}

// ---------------------------------------------------------------------------
// Stripe locks: null (and nothing taken) when the table is is_exclusive.

// The write lock with the contention statistic of write_concurrency auto.
BucketLock* hash_wlock_slot_auto(DbTable* tb, UWord hval);

QRTS_FORCE_INLINE BucketLock* hash_wlock_slot(DbTable* tb, UWord hval)
{
    if (tb->is_exclusive)
        return nullptr;
    if (tb->type_flags & DB_WRITE_CONCURRENCY_AUTO)
        return hash_wlock_slot_auto(tb, hval);
    BucketLock* lck = hash_bucket_lock(&tb->hash, hval);
    qthr_rwmutex_rwlock_fast(&lck->lck);
    return lck;
}

QRTS_FORCE_INLINE void hash_wunlock(BucketLock* lck)
{
    if (lck)
        qthr_rwmutex_rwunlock_fast(&lck->lck);
}

QRTS_FORCE_INLINE BucketLock* hash_rlock_slot(DbTable* tb, UWord hval)
{
    if (tb->is_exclusive)
        return nullptr;
    BucketLock* lck = hash_bucket_lock(&tb->hash, hval);
    qthr_rwmutex_rlock_fast(&lck->lck);
    return lck;
}

QRTS_FORCE_INLINE void hash_runlock(BucketLock* lck)
{
    if (lck)
        qthr_rwmutex_runlock_fast(&lck->lck);
}

// ---------------------------------------------------------------------------
// Slots

// The chain head of a slot.
QRTS_FORCE_INLINE HashObject** hash_slot_head(DbTable* tb, UWord slot)
{
    // Acquire: a new segment table is filled before it is published.
    HashObject*** segtab = tb->hash.segment_table.load(std::memory_order_acquire);
    return &segtab[SEGMENT_OF(slot)][slot & (EXT_SEGSZ - 1)];
}

// The slot of a hash value (its stripe lock held).
QRTS_FORCE_INLINE UWord hash_slot_of(DbTable* tb, UWord hval)
{
    // Acquire: pairs with grow's and shrink's release store, made under
    // this slot's stripe lock, which the caller holds.
    UWord szm = tb->hash.size_mask.load(std::memory_order_acquire);
    UWord ix = hval & szm;
    if (ix >= tb->hash.active_slots.load(std::memory_order_relaxed))
        ix &= szm >> 1;
    return ix;
}

// ---------------------------------------------------------------------------
// Counting, and the estimate grow and shrink go by

QRTS_FORCE_INLINE void hash_count_objects(DbTable* tb, UWord hval, Sint n)
{
    db_counter_add(tb, DB_COUNTER_OBJECTS, n);
    if (tb->counters.is_decentralized)
        hash_bucket_lock(&tb->hash, hval & (COUNTING_LOCKS - 1))->nitems.fetch_add(n, std::memory_order_relaxed);
}

QRTS_FORCE_INLINE Sint hash_estimated_count(DbTable* tb, UWord hval)
{
    if (tb->counters.is_decentralized)
        return COUNTING_LOCKS *
               hash_bucket_lock(&tb->hash, hval & (COUNTING_LOCKS - 1))->nitems.load(std::memory_order_relaxed);
    return qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_OBJECTS);
}

// ---------------------------------------------------------------------------
// Growing, shrinking, deleted slots

#define MAX_STEPS_PER_CALL 5  // slots a grow or shrink call moves at most

// Adds a segment of 2048 slots; with activation (creation only) they are
// all made active at once, else grow activates them one by one.
void hash_add_segment(DbTable* tb, bool activate);
// Frees the nodes of a chain.
void hash_free_chain(DbTable* tb, HashObject* b);

// The stripe lock a slot would use, whether or not one is taken now.
QRTS_FORCE_INLINE BucketLock* hash_lock_maybe(DbTable* tb, UWord ix)
{
    return tb->is_exclusive ? nullptr : hash_bucket_lock(&tb->hash, ix);
}

// Takes the right to change active_slots (write concurrency only; others
// hold the table's write lock). False when another thread has it.
QRTS_FORCE_INLINE bool hash_begin_resizing(DbTable* tb)
{
    if (!(tb->type_flags & DB_WRITE_CONCURRENCY))
        return true;
    UWord idle = 0;
    // Acquire: the last step's changes are seen; relaxed first look.
    return !tb->hash.resizing.load(std::memory_order_relaxed) &&
           tb->hash.resizing.compare_exchange_strong(idle, 1, std::memory_order_acquire);
}

QRTS_FORCE_INLINE void hash_end_resizing(DbTable* tb)
{
    if (tb->type_flags & DB_WRITE_CONCURRENCY)
        tb->hash.resizing.store(0, std::memory_order_release);
}

// One step of growing toward `estimate` objects: activates slot
// active_slots and splits the chain of the slot whose objects it takes over
// between the two. The caller saw the table not fixed and fewer active
// slots than estimate. Returns whether a further step is due; false also
// when none could be made (another thread is resizing, the table got fixed,
// or the estimate is reached). Inline: while a table fills, every insert
// makes one step, the key operations' first one here, further ones in grow.
QRTS_FORCE_INLINE bool hash_grow_step(DbTable* tb, Sint estimate)
{
    DbTableHash* h = &tb->hash;
    // With the table to itself (is_exclusive) the caller's look still
    // holds: no other thread grows, shrinks or fixes it meanwhile. Others
    // look again once they have the right to resize and the stripe lock.
    bool exclusive = tb->is_exclusive;
    if (!exclusive && !hash_begin_resizing(tb))
        return false;
    UWord active = h->active_slots.load(std::memory_order_relaxed);
    if (!exclusive && (Sint)active >= estimate) {
        hash_end_resizing(tb);
        return false;
    }
    if (QRTS_UNLIKELY(active == h->slot_count))
        hash_add_segment(tb, false);
    UWord szm = h->size_mask.load(std::memory_order_relaxed);
    UWord to_ix = active, from_ix;
    if (to_ix <= szm) {
        from_ix = to_ix & (szm >> 1);
    } else {
        from_ix = 0;
        szm = (szm << 1) | 1;
    }
    BucketLock* lck = nullptr;
    if (!exclusive) {
        lck = hash_wlock_slot(tb, from_ix);
        QRTS_ASSERT(lck == hash_lock_maybe(tb, to_ix));
        if (hash_is_fixed(tb)) {
            hash_wunlock(lck);
            hash_end_resizing(tb);
            return false;
        }
    }
    h->active_slots.store(to_ix + 1, std::memory_order_relaxed);
    if (from_ix == 0)
        h->size_mask.store(szm, std::memory_order_release);
    if (!exclusive)
        hash_end_resizing(tb);

    // Split the chain of from_ix between from_ix and to_ix, each keeping
    // its relative order; pseudo-deleted nodes go. Acquire: as in
    // hash_slot_head; one segment table serves both slots, since a
    // replaced one stays readable and holds the same segments.
    HashObject*** segtab = h->segment_table.load(std::memory_order_acquire);
    HashObject** from_link = &segtab[SEGMENT_OF(from_ix)][from_ix & (EXT_SEGSZ - 1)];
    HashObject** to_link = &segtab[SEGMENT_OF(to_ix)][to_ix & (EXT_SEGSZ - 1)];
    HashObject* b = *from_link;
    HashObject* dead = nullptr;
    while (b) {
        HashObject* next = b->next;
        if (hash_is_pseudo_deleted(b)) {
            b->next = dead;
            dead = b;
        } else if ((hash_value_of(b) & szm) == to_ix) {
            *to_link = b;
            to_link = &b->next;
        } else {
            *from_link = b;
            from_link = &b->next;
        }
        b = next;
    }
    *from_link = nullptr;
    *to_link = nullptr;
    hash_wunlock(lck);
    if (QRTS_UNLIKELY(dead != nullptr))
        hash_free_chain(tb, dead);
    return (Sint)(to_ix + 1) < estimate;
}

// Up to `steps` grow steps toward estimate.
void grow(DbTable* tb, Sint estimate, int steps);
void shrink(DbTable* tb, Sint estimate);
// Records a slot about to hold a pseudo-deleted node; false when nobody but
// the caller (fixated_by_me fixations) fixes the table any more: the caller
// then removes the node for real.
bool hash_add_deleted_slot(DbTable* tb, UWord slot, Sint fixated_by_me);
