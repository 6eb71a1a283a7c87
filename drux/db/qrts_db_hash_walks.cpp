// The hash table's walks: first and next (and their *_lookup forms), the
// raw walks, slot/2, the select family with its continuations, emptying
// the table, statistics, printing and the off-heap walk.
//
// Traversal order: stripe by stripe, so that one stripe lock is held at a
// time and each is taken once per walk: slots 0, lock_count, 2 lock_count
// ... below active_slots, then 1, 1 + lock_count, ..., and so on; chain
// order within a slot. Without write concurrency (one stripe) that is plain
// slot order.
//
// A select-family call examines about 1000 live objects (whole chains)
// before it traps with its state in a continuation term; the table front
// end keeps the table fixed across the calls, so no slot moves and deleted
// objects stay as pseudo-deleted nodes that the walk skips.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/db/qrts_db_hash_slots.h"
#include "drux/db/qrts_db_internal.h"
#include "drux/db/qrts_db_match.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"

// Walks keep one stripe lock at a time and hand it on as they move between slots. The select
// family shares a single engine: an entry point fills a HashTraversal, hash_match_traverse
// analyses and compiles the clauses, and the walk passes match results to the callbacks of a
// HashTraversalOps. A walk whose budget is spent ends in a trap, and the matching *_continue
// function rebuilds the traversal from the continuation term and goes on at the slot saved there.
// Results, counts and the compiled program thus cross calls only inside that term. Select_delete
// and select_replace take write locks, the other walks read locks.
#define HASH_WALK_BUDGET 1000
#define HASH_MAX_CLAUSES_ON_STACK 10

static Term hash_node_key(DbTable* tb, const HashObject* b) { return b->dbterm.tpl[tb->keypos]; }

static UWord hash_active(DbTable* tb) { return tb->hash.active_slots.load(std::memory_order_acquire); }

// Stripe locks of a walk: read or write.
struct HashWalkLocking {
    // Takes a hash value or a slot number alike: a slot is the low bits of its hash values, and
    // the stripe is picked by still lower bits, so both name the same lock. Returns null for an
    // is_exclusive table, where nothing is locked.
    BucketLock* (*lock)(DbTable* tb, UWord hval_or_slot);
    // Accepts the null that lock returns for an is_exclusive table, so walks need no test of their
    // own.
    void (*unlock)(BucketLock* lck);
};
static const HashWalkLocking hash_read_locking = {hash_rlock_slot, hash_runlock};
static const HashWalkLocking hash_write_locking = {hash_wlock_slot, hash_wunlock};

// The slot after `slot` in traversal order, moving the stripe lock; -1 (and
// no lock held) at the end.
static Sint hash_next_slot(DbTable* tb, UWord slot, BucketLock** lck, const HashWalkLocking* locking)
{
    UWord lock_count = tb->hash.lock_count;
    // Stays within the stripe, so the lock already held covers the new slot too. With 64 locks and
    // 256 active slots, slot 0 leads to 64, 128 and 192; 192 + 64 is not below 256, so the stripe
    // is done.
    if (slot + lock_count < hash_active(tb))
        return (Sint)(slot + lock_count);
    // The old stripe is released before the next is taken: a walk holding two could deadlock with
    // another thread.
    locking->unlock(*lck);
    *lck = nullptr;
    // The mask needs lock_count to be a power of two. Slot 192 with 64 locks gives 193 & 63 = 1,
    // the start of the next stripe; slot 255 gives 0, which means that the last stripe is done.
    // With one lock the result is 0 at once, after the last slot.
    UWord next = (slot + 1) & (lock_count - 1);
    if (next == 0)
        return -1;
    *lck = locking->lock(tb, next);
    return (Sint)next;
}

// From *bp on (a chain position of slot *slot, its stripe locked), the first
// node accepted by `want`, moving on through the slots; null at the end
// (lock released).
template <typename Want>
static HashObject* hash_next_node(DbTable* tb, Sint* slot, HashObject* b, BucketLock** lck, Want want)
{
    for (;;) {
        // b may be null on entry, as for an empty chain or a key at its chain's end; the search
        // then goes straight to the next slot.
        for (; b; b = b->next)
            if (want(b))
                return b;
        *slot = hash_next_slot(tb, (UWord)*slot, lck, &hash_read_locking);
        // hash_next_slot has released the stripe and set *lck to null, so a caller's later
        // hash_runlock does nothing. Callers can therefore unlock in one place, whether or not a
        // node was found.
        if (*slot < 0)
            return nullptr;
        b = *hash_slot_head(tb, (UWord)*slot);
    }
}

// Copies the key to p's heap. The stripe must stay locked until this returns, since the node may
// be changed or freed afterwards. A key of size 0 is an immediate and is returned as it is, with
// no heap used.
static Term hash_copy_key(process* p, DbTable* tb, const HashObject* b)
{
    Term key = hash_node_key(tb, b);
    Uint sz = size_object_x(key, nullptr);
    if (!sz)
        return key;
    Term* hp = qrts_halloc(p, sz, 0);
    return copy_struct_x(key, sz, &hp, &p->off_heap, nullptr, nullptr);
}

static Term hash_copy_object(process* p, DbTable* tb, HashObject* b)
{
    Term* hp = qrts_halloc(p, b->dbterm.size, 0);
    return db_copy_object_from_qts(tb, p, &b->dbterm, &hp);
}

static bool hash_live(const HashObject* b) { return !hash_is_pseudo_deleted(b); }

// The first node of `key` in its chain, any state, with its slot and
// stripe locked; null (lock released) when there is none.
static HashObject* hash_find_any(DbTable* tb, Term key, Sint* slot, BucketLock** lck)
{
    // The stripe is locked before the slot is computed, because a grow step can move the key to
    // another slot until the lock is held. Comparing the hash values first spares most of the full
    // key comparisons.
    UWord hval = hash_key_value(key);
    *lck = hash_rlock_slot(tb, hval);
    *slot = (Sint)hash_slot_of(tb, hval);
    for (HashObject* b = *hash_slot_head(tb, (UWord)*slot); b; b = b->next)
        if (hash_value_of(b) == hval && qrts_eq(hash_node_key(tb, b), key))
            return b;
    // *lck still points to the released lock here, so a caller that gets null must return without
    // unlocking.
    hash_runlock(*lck);
    return nullptr;
}

// ---------------------------------------------------------------------------
// first, next and the raw walk

int db_first_hash(process* p, DbTable* tb, Term* ret)
{
    Sint slot = 0;
    BucketLock* lck = hash_rlock_slot(tb, 0);
    // Starts at slot 0 with its stripe locked, as hash_next_node expects, and passes over
    // pseudo-deleted nodes. The key is copied while the stripe is still locked.
    HashObject* b = hash_next_node(tb, &slot, *hash_slot_head(tb, 0), &lck, hash_live);
    *ret = b ? hash_copy_key(p, tb, b) : am_dollar_end_of_table;
    hash_runlock(lck);
    return DB_OK;
}

// The key after `key`: skip_same skips the following nodes of the same key
// (live ones for next, any for the raw walk); want: which nodes count.
template <typename Want>
static int hash_next_after(process* p, DbTable* tb, Term key, Term* ret, bool skip_any_same, Want want)
{
    Sint slot;
    BucketLock* lck;
    // The start key may be pseudo-deleted: in a fixed table a traversal can go on from a key that
    // was deleted after it was returned. A key with no node at all gives DB_ERR_BAD_KEY.
    HashObject* b = hash_find_any(tb, key, &slot, &lck);
    if (!b)
        return DB_ERR_BAD_KEY;
    UWord hval = hash_value_of(b);
    // The search begins behind the found node and may leave its stripe, so the lambda compares
    // with the saved hval and the caller's key, not with the first node. In a bag holding {a,1},
    // {a,2} and {b,1} in that chain order, the key after a is b, since the second a is rejected as
    // the same key.
    b = hash_next_node(tb, &slot, b->next, &lck, [&](HashObject* n) {
        if (!want(n))
            return false;
        bool same = hash_value_of(n) == hval && qrts_eq(hash_node_key(tb, n), key);
        return !same || (!skip_any_same && !(tb->type_flags & (DB_BAG | DB_DUPLICATE_BAG)));
    });
    *ret = b ? hash_copy_key(p, tb, b) : am_dollar_end_of_table;
    hash_runlock(lck);
    return DB_OK;
}

int db_next_hash(process* p, DbTable* tb, Term key, Term* ret)
{
    return hash_next_after(p, tb, key, ret, false, hash_live);
}

int db_raw_first_hash(process* p, DbTable* tb, Term* ret)
{
    Sint slot = 0;
    BucketLock* lck = hash_rlock_slot(tb, 0);
    // Accepts pseudo-deleted nodes too, so the raw walk also returns keys whose objects are
    // deleted but not yet purged.
    HashObject* b = hash_next_node(tb, &slot, *hash_slot_head(tb, 0), &lck, [](HashObject*) { return true; });
    *ret = b ? hash_copy_key(p, tb, b) : am_dollar_end_of_table;
    hash_runlock(lck);
    return DB_OK;
}

int db_raw_next_hash(process* p, DbTable* tb, Term key, Term* ret)
{
    return hash_next_after(p, tb, key, ret, true, [](HashObject*) { return true; });
}

// {Key, Objects} for the key k (on p's heap), or '$end_of_table'.
static int hash_with_objects(process* p, DbTable* tb, Term k, Term* ret)
{
    // The end marker is passed on without a lookup, so a caller sees the same end as from first
    // and next.
    if (k == am_dollar_end_of_table) {
        *ret = k;
        return DB_OK;
    }
    Term objects;
    // The stripe lock of the search for k is already released, which is why k must be a heap copy
    // and not a term inside the table.
    db_get_hash(p, tb, k, &objects);
    Term* hp = qrts_halloc(p, 3, 0);
    *ret = qrts_tuple2(hp, k, objects);
    return DB_OK;
}

int db_first_lookup_hash(process* p, DbTable* tb, Term* ret)
{
    Term k;
    db_first_hash(p, tb, &k);
    return hash_with_objects(p, tb, k, ret);
}

int db_next_lookup_hash(process* p, DbTable* tb, Term key, Term* ret)
{
    Term k;
    int code = db_next_hash(p, tb, key, &k);
    return code == DB_OK ? hash_with_objects(p, tb, k, ret) : code;
}

int db_slot_hash(process* p, DbTable* tb, Term slot_term, Term* ret)
{
    if (!is_small(slot_term) || signed_val(slot_term) < 0)
        return DB_ERR_BAD_PARAM;
    UWord slot = (UWord)signed_val(slot_term);
    // The slot number itself selects the stripe. The lock is taken before active_slots is read and
    // the chain is followed, and every outcome below reaches the one unlock at the end.
    BucketLock* lck = hash_rlock_slot(tb, slot);
    UWord active = hash_active(tb);
    int code = DB_OK;
    if (slot < active) {
        Term list = NIL;
        for (HashObject* b = *hash_slot_head(tb, slot); b; b = b->next) {
            if (!hash_live(b))
                continue;
            Term obj = hash_copy_object(p, tb, b);
            Term* hp = qrts_halloc(p, 2, 0);
            // Each object goes in front of the list, so the result has the reverse of the chain
            // order. Slot numbers below the active count give a list, perhaps empty; the number
            // equal to it gives '$end_of_table', and a larger one is a bad parameter. With 256
            // active slots, 255 is the last with a list and 256 is the end.
            list = CONS(hp, obj, list);
        }
        *ret = list;
    } else if (slot == active) {
        *ret = am_dollar_end_of_table;
    } else {
        code = DB_ERR_BAD_PARAM;
    }
    hash_runlock(lck);
    return code;
}

// ---------------------------------------------------------------------------
// The select engine

struct HashTraversal;

// What one operation of the family does with the walk.
struct HashTraversalOps {
    const HashWalkLocking* locking;
    // How the match program delivers its result: copied to the process heap for select, which
    // keeps it, or temporary for the operations that only test it or store it into the table at
    // once.
    Uint32 run_flags;
    const export_* trap_export;
    // Answers without a walk when no clause head can match an object, for instance because the
    // heads are too short to have a key.
    Term (*on_nothing_can_match)(HashTraversal* t);
    // 1 when the object at *pos counts; may unlink or replace it (then
    // *moved tells the walk not to advance).
    int (*on_match)(HashTraversal* t, UWord slot, HashObject** pos, Term result, bool* moved);
    // slot is the next one to walk, or -1 when the walk is complete; got counts the matches so
    // far, those of earlier calls included; left is the unused budget of this call. Runs with no
    // stripe locked.
    Term (*on_loop_ended)(HashTraversal* t, Sint slot, Sint got, Sint left);
    // Packs the state into a continuation and traps. The stripe is already released, and slot has
    // not been walked yet, so the next call starts with it.
    Term (*on_trap)(HashTraversal* t, Sint slot, Sint got);
    bool select_replace;  // clauses must keep the key
};

// The state of one call, on the C stack. It does not outlive a trap: whatever the next call needs
// has to be in the continuation term, and the list of unlinked nodes must be freed before the call
// returns.
struct HashTraversal {
    const HashTraversalOps* ops;
    process* p;
    DbTable* tb;
    Term tid;            // the table id or name the caller gave
    Term prev_cont;      // the continuation this call resumed from, or THE_NON_VALUE
    MagicBinary* prog;   // the compiled program
    Term prog_ref;       // its reference term once a continuation holds one
    DbIterSafety safety;
    // select
    Sint chunk_size;
    // The results, newest first, since each match is put in front. A continuation call starts with
    // the list from its continuation.
    Term match_list;
    // select_delete
    Sint fixated_by_me;
    // The slot last recorded with hash_add_deleted_slot, so that several deletions in one chain
    // make one record; -1 before the first.
    Sint last_pseudo_slot;
    // Nodes unlinked but not yet freed, linked by next. They are kept until the stripe is
    // released, so other threads do not wait for the freeing.
    HashObject* free_list;
};

// A resumed call reuses the identifier in its continuation. A first call on a table given by name
// makes a real identifier, so the continuation holds that and not the name.
static Term hash_tid_term(HashTraversal* t)
{
    if (is_value(t->prev_cont))
        return tuple_val(t->prev_cont)[1];
    return is_atom(t->tid) ? qrts_db_make_tid(t->p, t->tb) : t->tid;
}

// Makes the magic reference when a continuation first needs it and keeps it for further use. It
// holds its own reference to the program, which therefore survives the release at the end of
// hash_match_traverse.
static Term hash_prog_term(HashTraversal* t)
{
    if (is_value(t->prog_ref))
        return t->prog_ref;
    t->prog_ref = db_make_match_prog_ref(t->p, t->prog);
    return t->prog_ref;
}

static Term hash_trap(HashTraversal* t, Term cont)
{
    // Using up the reductions makes the process yield before the trap function continues the walk,
    // so a long select does not keep its scheduler.
    t->p->reds_left = 0;
    return qrts_bif_trap(t->p, t->ops->trap_export, &cont, 1);
}

static void hash_charge(HashTraversal* t, Sint reds)
{
    if (reds > 0)
        qrts_charge_reds(t->p, (Uint)reds);
}

// Walks one chain from *pos; the budget and got counts change.
static void hash_walk_chain(HashTraversal* t, UWord slot, Sint* got, Sint* budget)
{
    DbTable* tb = t->tb;
    HashObject** pos = hash_slot_head(tb, slot);
    // pos is the link that points to the node, not the node itself, so that a callback can unlink
    // or replace the node by writing through it.
    while (HashObject* b = *pos) {
        if (hash_is_pseudo_deleted(b)) {
            pos = &b->next;
            continue;
        }
        Term r = db_match_dbterm(tb, t->p, t->prog, &b->dbterm, t->ops->run_flags);
        bool moved = false;
        *got += t->ops->on_match(t, slot, pos, r, &moved);
        // The object costs budget whether or not it matched, while skipped pseudo-deleted nodes
        // cost nothing. The budget is not tested within a chain and can go below zero: with 5
        // left, a chain of 8 objects ends at -3.
        --*budget;
        // After an unlink *pos is already the following node, and advancing would skip it. After a
        // replacement *pos is the new node, which is passed over and so not matched a second time.
        if (!moved)
            pos = &(*pos)->next;
    }
}

// The full walk from `slot` (its stripe locked as *lck).
static Term hash_walk_from(HashTraversal* t, Sint slot, BucketLock* lck, Sint got)
{
    Sint budget = HASH_WALK_BUDGET;
    for (;;) {
        hash_walk_chain(t, (UWord)slot, &got, &budget);
        // The walk moves on before it tests for a stop, so a stop records a slot not yet walked.
        // When this returns -1 the stripe is already released; the two stops below still hold the
        // new slot's stripe and must release it themselves.
        slot = hash_next_slot(t->tb, (UWord)slot, &lck, t->ops->locking);
        if (slot < 0)
            break;
        // Tested only between chains, so got can exceed chunk_size; select_on_loop_ended keeps the
        // surplus for the next call.
        if (t->chunk_size && got >= t->chunk_size) {
            t->ops->locking->unlock(lck);
            return t->ops->on_loop_ended(t, slot, got, budget);
        }
        if (budget < 1) {
            t->ops->locking->unlock(lck);
            return t->ops->on_trap(t, slot, got);
        }
    }
    return t->ops->on_loop_ended(t, -1, got, budget);
}

// One bound key of a clause head.
struct HashBoundKey {
    UWord hval;
};

// The first call of an operation: analyses the pattern, compiles it and
// walks. *ret gets the answer (THE_NON_VALUE when it trapped).
static int hash_match_traverse(HashTraversal* t, Term pattern, Term* ret)
{
    DbTable* tb = t->tb;
    // A negative length means that the pattern is not a proper list. It is refused before the
    // arrays are allocated, so this early return has nothing to free; later errors go through the
    // common end of the function.
    Sint n = qrts_list_length(pattern);
    if (n < 0) {
        *ret = NIL;
        return DB_ERR_BAD_PARAM;
    }
    Term on_stack[3 * HASH_MAX_CLAUSES_ON_STACK];
    HashBoundKey keys_on_stack[HASH_MAX_CLAUSES_ON_STACK];
    bool big = n > HASH_MAX_CLAUSES_ON_STACK;
    // One block serves as three arrays of n terms each: heads, guards and bodies. Up to 10 clauses
    // fit in the stack arrays.
    Term* arrays = big ? (Term*)qrts_alloc(QRTS_ALC_T_DB_TMP, 3 * n * sizeof(Term)) : on_stack;
    HashBoundKey* keys = big ? (HashBoundKey*)qrts_alloc(QRTS_ALC_T_DB_SELECT_LIST, n * sizeof(HashBoundKey))
                             : keys_on_stack;
    Term* heads = arrays;
    Term* guards = arrays + n;
    Term* bodies = arrays + 2 * n;
    Sint nkeys = 0;
    bool can_match = false, all_bound = true;
    int code = DB_OK;
    Sint i = 0;
    for (Term l = pattern; is_list(l); l = CDR(list_val(l)), i++) {
        Term cl = CAR(list_val(l));
        if (!is_tuple_arity(cl, 3)) {
            code = DB_ERR_BAD_PARAM;
            break;
        }
        Term* tp = tuple_val(cl);
        heads[i] = tp[1];
        guards[i] = tp[2];
        bodies[i] = tp[3];
        // select_replace keeps an object's slot and hash value, so a clause that could change the
        // key is refused before any object is touched.
        if (t->ops->select_replace && !db_match_keeps_key(tb->keypos, tp[1], tp[2], tp[3])) {
            code = DB_ERR_BAD_PARAM;
            break;
        }
        // One clause with an open key forces a full walk, so the keys of later clauses no longer
        // matter. Their shape and the key rule above are still checked.
        if (!all_bound)
            continue;
        Term head = tp[1];
        if (head == am_underscore || db_is_variable(head) >= 0) {
            all_bound = false;
            can_match = true;
            continue;
        }
        // A head from which no key can be taken matches no object of this table. It adds no key
        // and leaves can_match as it was.
        Term key = db_getkey(tb->keypos, head);
        if (is_non_value(key))
            continue;
        if (!db_is_fully_bound(key)) {
            all_bound = false;
            can_match = true;
            continue;
        }
        UWord hval = hash_key_value(key);
        bool seen = false;
        // Keys of equal hash value are in the same chain, and the program tests all clauses on
        // each object there, so one entry is enough. A second walk of the chain would count or
        // return its objects twice.
        for (Sint j = 0; j < nkeys && !seen; j++)
            seen = keys[j].hval == hval;
        if (!seen)
            keys[nkeys++].hval = hval;
        can_match = true;
    }
    Uint freason = QRTS_FREASON_BADARG;
    if (code == DB_OK) {
        t->prog = db_match_compile(heads, guards, bodies, (int)n, DMC_DIALECT_TABLE, nullptr, &freason);
        if (!t->prog)
            code = freason == QRTS_FREASON_BADARG ? DB_ERR_BAD_PARAM
                   : freason == QRTS_FREASON_SYSTEM_LIMIT ? DB_ERR_SYSTEM_LIMIT
                                                          : DB_ERR_BAD_PARAM_INFO;
    }
    if (code != DB_OK) {
        *ret = NIL;
    } else if (!can_match) {
        *ret = t->ops->on_nothing_can_match(t);
    } else if (all_bound) {
        // Only the keys' slots, each computed again under its stripe lock.
        Sint got = 0, budget = HASH_WALK_BUDGET;
        UWord slots_done[HASH_MAX_CLAUSES_ON_STACK];
        for (Sint j = 0; j < nkeys; j++) {
            BucketLock* lck = t->ops->locking->lock(tb, keys[j].hval);
            UWord slot = hash_slot_of(tb, keys[j].hval);
            bool dup = false;
            for (Sint k = 0; k < j && k < HASH_MAX_CLAUSES_ON_STACK && !dup; k++)
                dup = slots_done[k] == slot;
            if (!dup)
                hash_walk_chain(t, slot, &got, &budget);
            if (j < HASH_MAX_CLAUSES_ON_STACK)
                slots_done[j] = slot;
            t->ops->locking->unlock(lck);
        }
        *ret = t->ops->on_loop_ended(t, -1, got, budget);
    } else {
        // A full walk starts at slot 0 and releases this lock itself, wherever it stops.
        BucketLock* lck = t->ops->locking->lock(tb, 0);
        *ret = hash_walk_from(t, 0, lck, 0);
    }
    // The compile's reference; a continuation holds one of its own.
    if (t->prog)
        qrts_bin_release(qrts_magic_binary_as_binary(t->prog));
    if (big) {
        qrts_free(QRTS_ALC_T_DB_TMP, arrays);
        qrts_free(QRTS_ALC_T_DB_SELECT_LIST, keys);
    }
    return code;
}

// A continuation call from `slot`.
static int hash_match_traverse_continue(HashTraversal* t, Sint slot, Sint got, Term* ret)
{
    if (got < 0) {
        *ret = NIL;
        return DB_ERR_BAD_PARAM;
    }
    // Nothing needs walking when the earlier calls reached the end or left enough results for a
    // whole chunk. The full budget is passed as left, so no reductions are charged.
    if (slot < 0 || (t->chunk_size && got >= t->chunk_size)) {
        *ret = t->ops->on_loop_ended(t, slot, got, HASH_WALK_BUDGET);
        return DB_OK;
    }
    BucketLock* lck = t->ops->locking->lock(t->tb, (UWord)slot);
    // The slot comes from a term that the caller holds, so it is checked against the active slots,
    // under its stripe lock, before its chain is read.
    if ((UWord)slot >= hash_active(t->tb)) {
        t->ops->locking->unlock(lck);
        *ret = NIL;
        return DB_ERR_BAD_PARAM;
    }
    *ret = hash_walk_from(t, slot, lck, got);
    return DB_OK;
}

// ---------------------------------------------------------------------------
// select

static Term select_nothing_can_match(HashTraversal* t) { return t->chunk_size ? am_dollar_end_of_table : NIL; }

static int select_on_match(HashTraversal* t, UWord slot, HashObject** pos, Term r, bool* moved)
{
    if (is_non_value(r))
        return 0;
    Term* hp = qrts_halloc(t->p, 2, 0);
    t->match_list = CONS(hp, r, t->match_list);
    return 1;
}

static Term select_on_loop_ended(HashTraversal* t, Sint slot, Sint got, Sint left)
{
    process* p = t->p;
    bool first_call = is_non_value(t->prev_cont);
    if (left == HASH_WALK_BUDGET && first_call && got == 0)
        return t->chunk_size ? am_dollar_end_of_table : NIL;
    hash_charge(t, HASH_WALK_BUDGET - left);
    if (!t->chunk_size)
        return t->match_list;
    Term rest = NIL;
    Sint rest_size = 0;
    // With a chunk size of 3 and results r1 to r5, the list is [r5,r4,r3,r2,r1]. A first call
    // returns [r3,r2,r1] and keeps [r5,r4]; a continuation call returns the same chunk but keeps
    // the copy [r4,r5].
    if (got > t->chunk_size) {
        // The newest got - chunk_size results stay for the next call: cut
        // in place on a first call; copied (the oldest of them first) on a
        // continuation call, whose match list may share the caller's Rest.
        rest_size = got - t->chunk_size;
        if (first_call) {
            Term* last = nullptr;
            Term l = t->match_list;
            rest = l;
            for (Sint i = 0; i < rest_size; i++) {
                last = list_val(l);
                l = CDR(last);
            }
            last[1] = NIL;
            t->match_list = l;
        } else {
            Term l = t->match_list;
            Term* hp = qrts_halloc(p, 2 * rest_size, 0);
            for (Sint i = 0; i < rest_size; i++) {
                rest = CONS(hp, CAR(list_val(l)), rest);
                hp += 2;
                l = CDR(list_val(l));
            }
            t->match_list = l;
        }
    }
    // Only a finished walk with no surplus ends the select. A finished walk with a surplus still
    // gives a continuation, with slot -1, and the next call then serves from the surplus alone.
    if (slot < 0 && is_nil(rest)) {
        if (is_nil(t->match_list))
            return am_dollar_end_of_table;
        Term* hp = qrts_halloc(p, 3, 0);
        return qrts_tuple2(hp, t->match_list, am_dollar_end_of_table);
    }
    Term tid = hash_tid_term(t);
    Term prog = is_value(t->prev_cont) ? tuple_val(t->prev_cont)[4] : hash_prog_term(t);
    // One heap block holds both the 6-tuple of the continuation and, from hp + 7 on, the pair
    // {Results, Continuation} that refers to it.
    Term* hp = qrts_halloc(p, 7 + 3, 0);
    hp[0] = make_arityval(6);
    hp[1] = tid;
    hp[2] = make_small(slot);
    hp[3] = make_small(t->chunk_size);
    hp[4] = prog;
    hp[5] = rest;
    hp[6] = make_small(rest_size);
    return qrts_tuple2(hp + 7, t->match_list, make_boxed(hp));
}

// The 7-tuple has the same first six fields as the chunk continuation, with got in place of the
// surplus count, and adds the safety. db_select_continue_hash can therefore read both forms with
// the same code.
static Term select_on_trap(HashTraversal* t, Sint slot, Sint got)
{
    Term tid = hash_tid_term(t);
    Term prog = is_value(t->prev_cont) ? tuple_val(t->prev_cont)[4] : hash_prog_term(t);
    Term* hp = qrts_halloc(t->p, 8, 0);
    hp[0] = make_arityval(7);
    hp[1] = tid;
    hp[2] = make_small(slot);
    hp[3] = make_small(t->chunk_size);
    hp[4] = prog;
    hp[5] = t->match_list;
    hp[6] = make_small(got);
    hp[7] = make_small((Sint)t->safety);
    return hash_trap(t, make_boxed(hp));
}

static const HashTraversalOps select_ops = {
    &hash_read_locking, MS_RUN_COPY_RESULT, &bif_trap_exports__[BIF_qts_select_trap_1], select_nothing_can_match,
    select_on_match,    select_on_loop_ended, select_on_trap, false,
};

static HashTraversal hash_traversal(const HashTraversalOps* ops, process* p, DbTable* tb, Term tid, DbIterSafety s)
{
    HashTraversal t;
    memset((void*)&t, 0, sizeof(t));
    t.ops = ops;
    t.p = p;
    t.tb = tb;
    t.tid = tid;
    // Zero is no usable default for the fields set from here on: a slot can be 0, and the others
    // need their own empty terms. A chunk_size left at 0 means that all results are returned at
    // once.
    t.prev_cont = THE_NON_VALUE;
    t.prog_ref = THE_NON_VALUE;
    t.safety = s;
    t.match_list = NIL;
    t.last_pseudo_slot = -1;
    return t;
}

int db_select_hash(process* p, DbTable* tb, Term tid, Term pattern, int reverse, Term* ret, DbIterSafety safety)
{
    HashTraversal t = hash_traversal(&select_ops, p, tb, tid, safety);
    return hash_match_traverse(&t, pattern, ret);
}

int db_select_chunk_hash(process* p, DbTable* tb, Term tid, Term pattern, Sint chunk_size, int reverse, Term* ret,
                         DbIterSafety safety)
{
    HashTraversal t = hash_traversal(&select_ops, p, tb, tid, safety);
    t.chunk_size = chunk_size;
    return hash_match_traverse(&t, pattern, ret);
}

int db_select_continue_hash(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety)
{
    *ret = NIL;
    if (!is_tuple(cont))
        return DB_ERR_BAD_PARAM;
    Term* tp = tuple_val(cont);
    Uint arity = arityval(tp[0]);
    // Arity 7 is a trapped call and brings its safety along; arity 6 is a continuation that the
    // user got with a chunk, for which the caller's *safety stands.
    if (arity == 7) {
        if (!is_small(tp[7]))
            return DB_ERR_BAD_PARAM;
        *safety = (DbIterSafety)signed_val(tp[7]);
    } else if (arity != 6) {
        return DB_ERR_BAD_PARAM;
    }
    MagicBinary* prog = db_match_prog_of(tp[4]);
    if (!is_small(tp[2]) || !is_small(tp[3]) || signed_val(tp[3]) < 0 || !prog ||
        (!is_list(tp[5]) && !is_nil(tp[5])) || !is_small(tp[6]) || signed_val(tp[6]) < 0)
        return DB_ERR_BAD_PARAM;
    HashTraversal t = hash_traversal(&select_ops, p, tb, tp[1], *safety);
    t.prev_cont = cont;
    t.prog = prog;
    t.prog_ref = tp[4];
    t.chunk_size = signed_val(tp[3]);
    t.match_list = tp[5];
    return hash_match_traverse_continue(&t, signed_val(tp[2]), signed_val(tp[6]), ret);
}

// ---------------------------------------------------------------------------
// The 5-tuple operations: select_count, select_delete, select_replace

static Term hash_trap_5_tuple(HashTraversal* t, Sint slot, Sint got)
{
    Term tid = hash_tid_term(t);
    Term prog = is_value(t->prev_cont) ? tuple_val(t->prev_cont)[3] : hash_prog_term(t);
    // The count is built as a general integer, so it is not limited to the range of a small;
    // hash_cont_5 reads it back with term_to_Uint.
    Term got_term = qrts_make_integer((Uint)got, t->p);
    Term* hp = qrts_halloc(t->p, 6, 0);
    hp[0] = make_arityval(5);
    hp[1] = tid;
    hp[2] = make_small(slot);
    hp[3] = prog;
    hp[4] = got_term;
    hp[5] = make_small((Sint)t->safety);
    return hash_trap(t, make_boxed(hp));
}

// The 5-tuple continuation's slot and got; false when malformed.
static bool hash_cont_5(HashTraversal* t, Term cont, Sint* slot, Sint* got, DbIterSafety* safety)
{
    if (!is_tuple_arity(cont, 5))
        return false;
    Term* tp = tuple_val(cont);
    Uint g;
    if (!is_small(tp[2]) || !term_to_Uint(tp[4], &g) || !is_small(tp[5]))
        return false;
    *safety = (DbIterSafety)signed_val(tp[5]);
    t->safety = *safety;
    t->tid = tp[1];
    t->prev_cont = cont;
    t->prog = qrts_magic_ref_binary(tp[3]);
    t->prog_ref = tp[3];
    *slot = signed_val(tp[2]);
    *got = (Sint)g;
    return true;
}

static Term count_nothing_can_match(HashTraversal* t) { return make_small(0); }

static int count_on_match(HashTraversal* t, UWord slot, HashObject** pos, Term r, bool* moved)
{
    // Only the atom true counts. Any other clause result, like no match, adds nothing.
    return r == am_true;
}

static Term count_on_loop_ended(HashTraversal* t, Sint slot, Sint got, Sint left)
{
    hash_charge(t, HASH_WALK_BUDGET - left);
    return qrts_make_integer((Uint)got, t->p);
}

static const HashTraversalOps count_ops = {
    &hash_read_locking, MS_RUN_TMP_RESULT, &bif_trap_exports__[BIF_qts_count_trap_1], count_nothing_can_match,
    count_on_match,     count_on_loop_ended, hash_trap_5_tuple, false,
};

int db_select_count_hash(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety)
{
    HashTraversal t = hash_traversal(&count_ops, p, tb, tid, safety);
    return hash_match_traverse(&t, pattern, ret);
}

// Continuation calls of the 5-tuple operations.
static int hash_continue_5(const HashTraversalOps* ops, process* p, DbTable* tb, Term cont, Term* ret,
                           DbIterSafety* safety)
{
    HashTraversal t = hash_traversal(ops, p, tb, THE_NON_VALUE, *safety);
    Sint slot, got;
    if (!hash_cont_5(&t, cont, &slot, &got, safety)) {
        *ret = NIL;
        return DB_ERR_BAD_PARAM;
    }
    // A delete's own fixation: none for the owner of a table that is not
    // public (such calls are safe without one).
    t.fixated_by_me = *safety == DB_ITER_SAFE ? 0 : 1;
    int code = hash_match_traverse_continue(&t, slot, got, ret);
    while (HashObject* b = t.free_list) {
        t.free_list = b->next;
        db_free_term(tb, b, HASH_OBJ_OFFSET);
    }
    return code;
}

int db_select_count_continue_hash(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety)
{
    return hash_continue_5(&count_ops, p, tb, cont, ret, safety);
}

static Term delete_nothing_can_match(HashTraversal* t) { return make_small(0); }

static int delete_on_match(HashTraversal* t, UWord slot, HashObject** pos, Term r, bool* moved)
{
    if (r != am_true)
        return 0;
    DbTable* tb = t->tb;
    HashObject* b = *pos;
    bool unlink;
    // When the only fixations are this call's own, no other traversal can be standing on the node,
    // so it is unlinked. With fixated_by_me 1, a fix_count of 1 unlinks, while 2 means that
    // somebody else needs the node kept and it becomes pseudo-deleted.
    if (t->fixated_by_me >= tb->fix_count.load(std::memory_order_seq_cst)) {
        unlink = true;
    } else if ((Sint)slot == t->last_pseudo_slot) {
        unlink = false;
    } else if (hash_add_deleted_slot(tb, slot, t->fixated_by_me)) {
        t->last_pseudo_slot = (Sint)slot;
        unlink = false;
    } else {
        unlink = true;
    }
    if (unlink) {
        *pos = b->next;
        b->next = t->free_list;
        t->free_list = b;
        *moved = true;
    } else {
        b->hvalue |= HASH_PSEUDO_DELETED;
    }
    // b is still readable in both cases, as an unlinked node is freed only after the walk stops.
    // The count drops at once even for a pseudo-deleted node, so it tells the live objects only.
    hash_count_objects(tb, hash_value_of(b), -1);
    return 1;
}

static void delete_free_list(HashTraversal* t)
{
    while (HashObject* b = t->free_list) {
        t->free_list = b->next;
        db_free_term(t->tb, b, HASH_OBJ_OFFSET);
    }
}

static Term delete_on_loop_ended(HashTraversal* t, Sint slot, Sint got, Sint left)
{
    // The walk has released its last stripe by now, so the nodes are freed without blocking other
    // threads.
    delete_free_list(t);
    hash_charge(t, HASH_WALK_BUDGET - left);
    if (got > 0)
        shrink(t->tb, hash_estimated_count(t->tb, (UWord)got));  // a varying counting record
    return qrts_make_integer((Uint)got, t->p);
}

static Term delete_on_trap(HashTraversal* t, Sint slot, Sint got)
{
    // The list is not part of the continuation, so its nodes must be freed here or they would be
    // lost. Shrinking is left to the call that finishes the walk.
    delete_free_list(t);
    return hash_trap_5_tuple(t, slot, got);
}

static const HashTraversalOps delete_ops = {
    &hash_write_locking, MS_RUN_TMP_RESULT, &bif_trap_exports__[BIF_qts_select_delete_trap_1],
    delete_nothing_can_match, delete_on_match, delete_on_loop_ended, delete_on_trap, false,
};

int db_select_delete_hash(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety)
{
    HashTraversal t = hash_traversal(&delete_ops, p, tb, tid, safety);
    t.fixated_by_me = safety == DB_ITER_FIXED ? 1 : 0;
    return hash_match_traverse(&t, pattern, ret);
}

int db_select_delete_continue_hash(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety)
{
    return hash_continue_5(&delete_ops, p, tb, cont, ret, safety);
}

static Term replace_nothing_can_match(HashTraversal* t) { return make_small(0); }

static int replace_on_match(HashTraversal* t, UWord slot, HashObject** pos, Term r, bool* moved)
{
    // No value means that no clause matched, and the object stays as it is.
    if (is_non_value(r))
        return 0;
    DbTable* tb = t->tb;
    HashObject* old = *pos;
    HashObject* b = (HashObject*)(tb->compressed ? db_store_term_comp(tb, tb->keypos, nullptr, HASH_OBJ_OFFSET, r)
                                                  : db_store_term(tb, nullptr, HASH_OBJ_OFFSET, r));
    // The old hash value can be reused because the clauses were checked to keep the key; for the
    // same reason the new node belongs in the same place in the chain. The object count does not
    // change.
    b->hvalue = hash_value_of(old);
    b->next = old->next;
    *pos = b;
    // The old node is freed only after the link points to its replacement and its next and hash
    // value have been read.
    db_free_term(tb, old, HASH_OBJ_OFFSET);
    return 1;
}

static Term replace_on_loop_ended(HashTraversal* t, Sint slot, Sint got, Sint left)
{
    // Replacements are charged on top of the objects examined: 300 replaced among 400 examined
    // cost 700. got includes earlier calls, so the cap at 2000 bounds what a long operation pays
    // at its end.
    hash_charge(t, std::min<Sint>(got + HASH_WALK_BUDGET - left, 2000));
    return qrts_make_integer((Uint)got, t->p);
}

static const HashTraversalOps replace_ops = {
    &hash_write_locking, MS_RUN_TMP_RESULT, &bif_trap_exports__[BIF_qts_replace_trap_1], replace_nothing_can_match,
    replace_on_match,    replace_on_loop_ended, hash_trap_5_tuple, true,
};

int db_select_replace_hash(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety)
{
    HashTraversal t = hash_traversal(&replace_ops, p, tb, tid, safety);
    return hash_match_traverse(&t, pattern, ret);
}

int db_select_replace_continue_hash(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety)
{
    return hash_continue_5(&replace_ops, p, tb, cont, ret, safety);
}

// ---------------------------------------------------------------------------
// Emptying the table

static Term hash_object_count_term(process* p, DbTable* tb)
{
    Sint n = 0;
    // A decentralized counter is read from the records in the stripe locks, which
    // hash_count_objects keeps by the low bits of the hash value. The sum is kept from going below
    // zero, as it is converted to an unsigned number.
    if (tb->counters.is_decentralized) {
        for (UWord i = 0; i < 64 && i < tb->hash.lock_count; i++)
            n += hash_bucket_lock(&tb->hash, i)->nitems.load(std::memory_order_relaxed);
    } else {
        n = (Sint)qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_OBJECTS);
    }
    return qrts_make_integer((Uint)std::max<Sint>(n, 0), p);
}

Sint db_delete_all_objects_hash(process* p, DbTable* tb, Sint reds, Term* holder)
{
    if (holder)
        *holder = hash_object_count_term(p, tb);
    DbTableHash* h = &tb->hash;
    if (!hash_is_fixed(tb) && !h->deleted_slots.load(std::memory_order_relaxed)) {
        // A negative result means that the reductions ran out with nodes still to free, and the
        // caller must call again. The empty structure is made only when everything is freed.
        Sint left = db_free_table_continue_hash(tb, reds);
        if (left < 0)
            return left;
        db_create_hash(p, tb);
        qrts_flxctr_reset(&tb->counters, DB_COUNTER_OBJECTS);
        if (tb->counters.is_decentralized)
            for (UWord i = 0; i < 64 && i < h->lock_count; i++)
                hash_bucket_lock(h, i)->nitems.store(0, std::memory_order_relaxed);
        return left;
    }
    // Fixed: every node becomes pseudo-deleted, 8 slots per reduction;
    // the purge frees them when the last fixation goes.
    DeletedSlotRecord* rec = h->deleted_slots.load(std::memory_order_relaxed);
    UWord slot = 0;
    // A call that ran out of budget left its position in the record, marked with
    // DELETED_SLOT_TRAP; this call goes on from there.
    if (rec && (rec->slot & DELETED_SLOT_TRAP)) {
        slot = rec->slot & DELETED_SLOT_MASK;
    } else {
        if (!hash_add_deleted_slot(tb, 0, 0)) {
            // No fixation any more: empty it as an unfixed table.
            return db_delete_all_objects_hash(p, tb, reds, nullptr);
        }
        rec = h->deleted_slots.load(std::memory_order_relaxed);
    }
    Sint budget = 8 * reds;
    UWord active = hash_active(tb);
    // Setting the flag again on a node already pseudo-deleted changes nothing. No stripe lock is
    // taken here, so the caller must keep other threads off the chains.
    for (; slot < active && budget > 0; slot++, budget--)
        for (HashObject* b = *hash_slot_head(tb, slot); b; b = b->next)
            b->hvalue |= HASH_PSEUDO_DELETED;
    if (slot < active) {
        rec->slot = slot | DELETED_SLOT_ALL | DELETED_SLOT_TRAP;
        return -1;
    }
    // The finished record covers the slots from 0 to the last active one, and the trap mark is
    // gone. The counters are reset only now, when all objects are marked.
    rec->slot = (active - 1) | DELETED_SLOT_ALL;
    qrts_flxctr_reset(&tb->counters, DB_COUNTER_OBJECTS);
    if (tb->counters.is_decentralized)
        for (UWord i = 0; i < 64 && i < h->lock_count; i++)
            hash_bucket_lock(h, i)->nitems.store(0, std::memory_order_relaxed);
    // Converts the remaining slots back to reductions: 100 reductions allow 800 slots, and a table
    // of 256 leaves 544, which is 68 reductions.
    return budget > 0 ? budget / 8 : 0;
}

// The holder made by db_delete_all_objects_hash already is the count as an integer term, so there
// is nothing to convert.
Term db_delete_all_objects_get_nitems_hash(process* p, Term holder) { return holder; }

// ---------------------------------------------------------------------------
// Statistics, printing, off-heap data

void db_calc_stats_hash(DbTable* tb, HashTableStats* stats)
{
    memset(stats, 0, sizeof(*stats));
    UWord active = hash_active(tb);
    // The statistics stay all zero in this case, which also avoids dividing by zero below.
    if (tb->hash.slot_count < active || active == 0)
        return;
    Sint min = 2147483647, max = 0, pseudo = 0;
    double total = 0, squares = 0;
    for (UWord stripe = 0; stripe < tb->hash.lock_count; stripe++) {
        BucketLock* lck = hash_rlock_slot(tb, stripe);
        for (UWord slot = stripe; slot < active; slot += tb->hash.lock_count) {
            Sint len = 0;
            for (HashObject* b = *hash_slot_head(tb, slot); b; b = b->next) {
                // Pseudo-deleted nodes count toward the chain length, since a lookup has to pass
                // them as well.
                len++;
                pseudo += hash_is_pseudo_deleted(b);
            }
            min = std::min(min, len);
            max = std::max(max, len);
            total += (double)len;
            squares += (double)len * (double)len;
        }
        hash_runlock(lck);
    }
    float avg = (float)(total / (double)active);
    stats->avg_chain_len = avg;
    // Chains of 1 and 3 give total 4, squares 10 and average 2, so the variance is (10 - 2 * 4) /
    // 2 = 1. The lower bound of 0 keeps a rounding error in avg from giving the root of a negative
    // number.
    stats->std_dev_chain_len = (float)std::sqrt(std::max(0.0, (squares - avg * total) / (double)active));
    // The deviation to expect if the hash spread the objects evenly at random: each object falls
    // into a given slot with probability 1/active, which makes the chain length binomial.
    stats->std_dev_expected = (float)std::sqrt((1.0 - 1.0 / (double)active) * avg);
    stats->max_chain_len = (Sint32)max;
    stats->min_chain_len = (Sint32)min;
    stats->kept_items = (Sint32)pseudo;
}

void db_print_hash(PrintTarget to, void* to_arg, int show, DbTable* tb)
{
    qrts_print(to, to_arg, "Buckets: %d\n", (int)hash_active(tb));
    HashTableStats st;
    db_calc_stats_hash(tb, &st);
    qrts_print(to, to_arg, "Chain Length Avg: %f\n", (double)st.avg_chain_len);
    qrts_print(to, to_arg, "Chain Length Max: %d\n", (int)st.max_chain_len);
    qrts_print(to, to_arg, "Chain Length Min: %d\n", (int)st.min_chain_len);
    qrts_print(to, to_arg, "Chain Length Std Dev: %f\n", (double)st.std_dev_chain_len);
    qrts_print(to, to_arg, "Chain Length Expected Std Dev: %f\n", (double)st.std_dev_expected);
    // For a fixed table the number printed is that of the pseudo-deleted nodes kept, not of the
    // fixations.
    if (tb->fix_count.load(std::memory_order_relaxed))
        qrts_print(to, to_arg, "Fixed: %d\n", (int)st.kept_items);
    else
        qrts_print(to, to_arg, "Fixed: false\n");
    if (!show)
        return;
    // Unlike the statistics above, this loop takes no stripe locks, so the caller must keep the
    // table from changing meanwhile.
    for (UWord slot = 0; slot < hash_active(tb); slot++) {
        HashObject* b = *hash_slot_head(tb, slot);
        if (!b)
            continue;
        qrts_print(to, to_arg, "%d: [", (int)slot);
        for (; b; b = b->next) {
            if (hash_is_pseudo_deleted(b))
                qrts_print(to, to_arg, "*");
            // Only the key of a compressed object is an ordinary term in the node, so the whole
            // tuple cannot be printed directly.
            if (tb->compressed)
                qrts_print(to, to_arg, "key=%T", hash_node_key(tb, b));
            else
                qrts_print(to, to_arg, "%T", make_boxed(b->dbterm.tpl));
            if (b->next)
                qrts_print(to, to_arg, ",");
        }
        qrts_print(to, to_arg, "]\n");
    }
}

void db_foreach_offheap_hash(DbTable* tb, void (*func)(OffHeap*, void*), void* arg)
{
    for (UWord slot = 0; slot < hash_active(tb); slot++)
        for (HashObject* b = *hash_slot_head(tb, slot); b; b = b->next) {
            // The node stores only the head of its off-heap list, so a temporary OffHeap is put
            // around it for func. The head is written back afterwards because func may change it.
            OffHeap oh = {b->dbterm.first_oh, 0};
            func(&oh, arg);
            b->dbterm.first_oh = oh.first;
        }
}
