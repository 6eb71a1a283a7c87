// The hash table's structure: creation, stripe locks and their adaptation,
// segments, growing and shrinking, fixation with its deleted-slot records,
// and freeing the table's contents.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "drux/db/qrts_db_hash_slots.h"
#include "sys/posix/qrts_exit.h"

// Lock counts are powers of two: creation rounds to one, and adaptation doubles or halves. Auto
// tables start at 64 and can reach 8192 after seven doublings.
#define DEFAULT_LOCKS 64                 // write concurrency without a count, auto's start
#define MAX_AUTO_LOCKS 8192              // auto never doubles beyond
// Each contended acquisition adds 100 and each uncontended one takes 1 away, so the statistic
// climbs only when more than about one acquisition in a hundred has to wait. From zero, eleven
// contended ones in a row give 1100 and ask for growth, while shrinking takes 10000001 uncontended
// ones.
#define LCK_STAT_CONTENDED 100
#define LCK_STAT_GROW_ABOVE 1000
#define LCK_STAT_SHRINK_AT (-10000001)

// Bytes are signed: what is added at an allocation must be taken back with the same size at the
// free, or the table's reported memory drifts.
static void hash_mem_add(DbTable* tb, Sint bytes) { qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, bytes); }

void db_initialize_hash(void) {}

// ---------------------------------------------------------------------------
// Stripe locks

BucketLock* hash_wlock_slot_auto(DbTable* tb, UWord hval)
{
    // Returns with the stripe write-locked. The lock count is not changed here, because that needs
    // the table's write lock; a request is only left behind for db_hash_adapt_number_of_locks.
    DbTableHash* h = &tb->hash;
    BucketLock* lck = hash_bucket_lock(h, hval);
    // The contention statistic drives the adaptation of the lock count; the
    // request is a hint read under no lock (relaxed).
    if (qthr_rwmutex_tryrwlock(&lck->lck) == EBUSY) {
        // The failed try is the sign of contention; the blocking call then really takes the lock.
        // The statistic is touched only after that, so the stripe lock itself protects it.
        qthr_rwmutex_rwlock(&lck->lck);
        lck->lck_stat += LCK_STAT_CONTENDED;
        // At the upper limit, or with a request already waiting, the statistic starts over instead
        // of asking again. While the table is fixed nothing is asked and the statistic just keeps
        // its value.
        if (lck->lck_stat > LCK_STAT_GROW_ABOVE && !hash_is_fixed(tb)) {
            if (h->lock_count >= MAX_AUTO_LOCKS || h->lock_resize_request.load(std::memory_order_relaxed))
                lck->lck_stat = 0;
            else
                h->lock_resize_request.store(1, std::memory_order_relaxed);
        }
    } else {
        // The try succeeded, so the lock is held here as well. Request value 2 asks for half the
        // locks, as 1 asks for twice as many.
        lck->lck_stat--;
        if (lck->lck_stat <= LCK_STAT_SHRINK_AT && !hash_is_fixed(tb)) {
            if (h->lock_count <= DEFAULT_LOCKS || h->lock_resize_request.load(std::memory_order_relaxed))
                lck->lck_stat = 0;
            else
                h->lock_resize_request.store(2, std::memory_order_relaxed);
        }
    }
    return lck;
}

// ---------------------------------------------------------------------------
// The lock array

static void hash_calc_shrink_limit(DbTable* tb)
{
    // Must be called after each change of slot_count or lock_count, since the limit depends on
    // both. A limit of 0 turns shrinking off, because shrink() stops when the limit is not above
    // the estimate.
    DbTableHash* h = &tb->hash;
    UWord limit;
    // Requiring lock_count + EXT_SEGSZ slots means that losing one segment still leaves a slot for
    // each stripe: with 8192 locks, shrinking needs at least 10240 slots. With 64 locks and 4352
    // slots the limit is (4352 - 2048) / 2 = 1152 items, but 0 if the counters are decentralized.
    if (h->slot_count < std::max<UWord>(h->lock_count + EXT_SEGSZ, 4352) ||
        (tb->counters.is_decentralized && h->slot_count < 6400))
        limit = 0;
    else
        limit = (h->slot_count - EXT_SEGSZ) / 2;
    h->shrink_below.store(limit, std::memory_order_relaxed);
}

// The extra cache line is room for moving the start of the array up to a line boundary.
static Uint hash_locks_bytes(UWord count) { return count * BUCKET_LOCK_STRIDE + QRTS_CACHE_LINE_SIZE; }

// Makes an array of count stripe locks; item counters 0..63 come from old
// (of old_count records) when given. The caller installs it.
static void hash_make_locks(DbTable* tb, UWord count, BucketLock* old, bool frequent_read)
{
    // The table's lock fields are overwritten at the end, so a caller replacing an array must save
    // the old pointers and count first and destroy the old locks itself. An old array must have at
    // least COUNTING_LOCKS records if the new one has.
    DbTableHash* h = &tb->hash;
    Uint bytes = hash_locks_bytes(count);
    void* mem = qrts_alloc(QRTS_ALC_T_DB_SEGMENT, bytes);
    hash_mem_add(tb, (Sint)bytes);
    // Rounds up to the next cache line: with 64-byte lines, 0x1010 becomes 0x1040. The unrounded
    // address is kept in bucket_locks_alloc, as that is the one to free.
    BucketLock* locks = (BucketLock*)(((UWord)mem + QRTS_CACHE_LINE_SIZE - 1) & ~(UWord)(QRTS_CACHE_LINE_SIZE - 1));
    qthr_rwmutex_opt opt = {frequent_read ? QTHR_RWMUTEX_TYPE_FREQUENT_READ : QTHR_RWMUTEX_TYPE_NORMAL,
                            QTHR_RWMUTEX_LONG_LIVED, qrts_qts_rwmtx_spin_count, -1, QTHR_LOCK_RANK_QTS_BUCKET};
    for (UWord i = 0; i < count; i++) {
        BucketLock* lck = (BucketLock*)((byte*)locks + BUCKET_LOCK_STRIDE * i);
        int res = qthr_rwmutex_init_opt(&lck->lck, &opt);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize rwmutex");
        hash_mem_add(tb, (Sint)qthr_rwmutex_size(&lck->lck));
        // The item counters live in the lock records, so dropping them here would lose the table's
        // item count. Relaxed loads are enough, because the replacing caller holds the table's
        // write lock.
        Sint items = old && i < COUNTING_LOCKS
                         ? ((BucketLock*)((byte*)old + BUCKET_LOCK_STRIDE * i))->nitems.load(std::memory_order_relaxed)
                         : 0;
        new (&lck->nitems) std::atomic<Sint>(items);
        lck->lck_stat = 0;
    }
    h->bucket_locks = locks;
    h->bucket_locks_alloc = mem;
    h->lock_count = count;
}

static void hash_destroy_locks(DbTable* tb, BucketLock* locks, void* mem, UWord count)
{
    // count must be the number this array was made with, not the table's current lock_count, and
    // mem the unaligned allocation. The size of each lock is read before the lock is destroyed.
    for (UWord i = 0; i < count; i++) {
        BucketLock* lck = (BucketLock*)((byte*)locks + BUCKET_LOCK_STRIDE * i);
        hash_mem_add(tb, -(Sint)qthr_rwmutex_size(&lck->lck));
        int res = qthr_rwmutex_destroy(&lck->lck);
        if (res != 0)
            qrts_thr_fatal_error(res, "destroy rwmutex");
    }
    hash_mem_add(tb, -(Sint)hash_locks_bytes(count));
    qrts_free(QRTS_ALC_T_DB_SEGMENT, mem);
}

void db_hash_adapt_number_of_locks(DbTable* tb)
{
    // Acts on a request left by hash_wlock_slot_auto. It takes the table's write lock itself, so
    // the caller must hold neither the table lock nor a stripe. Everything is checked again under
    // the lock, since the table may have been fixed or the request served meanwhile.
    DbTableHash* h = &tb->hash;
    db_table_lock(tb, DB_LOCK_WRITE);
    // A deleting table's locks go with its contents, which are freed
    // without the table lock.
    if (tb->status & DB_DELETING) {
        db_table_unlock(tb, DB_LOCK_WRITE);
        return;
    }
    UWord request = h->lock_resize_request.load(std::memory_order_relaxed);
    UWord count = h->lock_count;
    UWord new_count = count;
    // Doubling needs a slot for each new stripe: going from 64 to 128 locks requires 128 active
    // slots. If there are too few, the statistics are cleared so that the next contended access
    // does not repeat the request at once.
    if (request == 1 && !hash_is_fixed(tb)) {
        if (h->active_slots.load(std::memory_order_relaxed) >= 2 * count)
            new_count = 2 * count;
        else
            for (UWord i = 0; i < count; i++)
                ((BucketLock*)((byte*)h->bucket_locks + BUCKET_LOCK_STRIDE * i))->lck_stat = 0;
    } else if (request == 2 && !hash_is_fixed(tb)) {
        // Halving is requested only above DEFAULT_LOCKS, so the result is at least 64 and the
        // stripes with item counters survive.
        new_count = count / 2;
    }
    // A refused request is cleared too; otherwise hash_wlock_slot_auto would take it for one still
    // pending and never ask again.
    if (new_count == count) {
        h->lock_resize_request.store(0, std::memory_order_relaxed);
        db_table_unlock(tb, DB_LOCK_WRITE);
        return;
    }
    // The old array is remembered here and destroyed only after the table lock is released, which
    // keeps the time under the write lock short.
    BucketLock* old = h->bucket_locks;
    void* old_mem = h->bucket_locks_alloc;
    hash_make_locks(tb, new_count, old, (tb->type_flags & DB_READ_CONCURRENCY) && new_count <= 128);
    hash_calc_shrink_limit(tb);
    h->lock_resize_request.store(0, std::memory_order_relaxed);
    db_table_unlock(tb, DB_LOCK_WRITE);
    // Stripe locks are taken only under the table lock: nobody holds an
    // old one any more.
    hash_destroy_locks(tb, old, old_mem, count);
}

// ---------------------------------------------------------------------------
// Segments

static ExtendedSegmentTable* hash_ext_segtab(HashObject*** segtab)
{
    // Steps back from the entry array to the record around it. This is valid only for a table made
    // by hash_add_segment, not for first_segment_table, which has no such record.
    return (ExtendedSegmentTable*)((byte*)segtab - offsetof(ExtendedSegmentTable, segtab));
}

static Uint hash_ext_segtab_bytes(UWord nsegs)
{
    return offsetof(ExtendedSegmentTable, segtab) + nsegs * sizeof(HashObject**);
}

static Uint hash_segment_bytes(UWord slots) { return slots * sizeof(HashObject*); }

void hash_add_segment(DbTable* tb, bool activate)
{
    // Adds one segment at the end. Without activate its memory is left uninitialized and
    // active_slots does not move, so a slot must be given a chain head before active_slots is
    // raised over it.
    DbTableHash* h = &tb->hash;
    // slot_count is the first slot beyond the present segments, so its segment number is both the
    // count of segments in use and the index of the new one.
    UWord ix = SEGMENT_OF(h->slot_count);
    HashObject*** segtab = h->segment_table.load(std::memory_order_relaxed);
    if (ix == h->segment_table_size) {
        // The single built-in entry is followed by a table of 256, then 384, 512 and so on. The
        // smaller table is kept and linked through prev_segtab, so that shrinking can return to
        // it.
        UWord nsegs = ix == 1 ? 256 : ix + 128;
        ExtendedSegmentTable* est =
            (ExtendedSegmentTable*)qrts_alloc(QRTS_ALC_T_DB_SEGMENT, hash_ext_segtab_bytes(nsegs));
        hash_mem_add(tb, (Sint)hash_ext_segtab_bytes(nsegs));
        est->prev_segtab = segtab;
        est->prev_nsegs = h->segment_table_size;
        est->nsegs = nsegs;
        memcpy(est->segtab, segtab, ix * sizeof(HashObject**));
        // Release: the entries are copied before readers can find the table.
        h->segment_table.store(est->segtab, std::memory_order_release);
        h->segment_table_size = nsegs;
        segtab = est->segtab;
    }
    HashObject** seg = (HashObject**)qrts_alloc(QRTS_ALC_T_DB_SEGMENT, hash_segment_bytes(EXT_SEGSZ));
    hash_mem_add(tb, (Sint)hash_segment_bytes(EXT_SEGSZ));
    segtab[ix] = seg;
    h->slot_count += EXT_SEGSZ;
    if (activate) {
        memset(seg, 0, hash_segment_bytes(EXT_SEGSZ));
        UWord active = h->active_slots.load(std::memory_order_relaxed) + EXT_SEGSZ;
        h->active_slots.store(active, std::memory_order_relaxed);
        // Finds the smallest mask of the form 2^k - 1 that covers the last active slot. For 2304
        // active slots, 2047 is still below 2303, so the mask becomes 4095.
        UWord szm = FIRST_SEGSZ - 1;
        while (szm < active - 1)
            szm = (szm << 1) | 1;
        h->size_mask.store(szm, std::memory_order_release);
    }
    hash_calc_shrink_limit(tb);
}

// What a segment removal hands over to be freed.
struct HashRemoved {
    // The segment is already out of the table's slot_count; whoever holds this record must pass it
    // to hash_free_removed_segment, or the memory is lost.
    HashObject** seg;
    UWord seg_slots;
    ExtendedSegmentTable* dropped;  // a segment table no longer used, or null
};

void hash_free_chain(DbTable* tb, HashObject* b)
{
    // The link is read before the node is freed. An empty chain is allowed.
    while (b) {
        HashObject* next = b->next;
        db_free_term(tb, b, HASH_OBJ_OFFSET);
        b = next;
    }
}

// Detaches the last segment; with free_objects (freeing the whole table)
// its active slots' nodes are freed too, and their number is returned.
static Sint hash_remove_segment(DbTable* tb, bool free_objects, HashRemoved* rem)
{
    // The caller must keep others from resizing: shrink() holds the resizing claim, and freeing
    // the contents has the table to itself. Nothing but nodes is freed here; the segment itself
    // goes out through rem.
    DbTableHash* h = &tb->hash;
    UWord nsegs_used = SEGMENT_OF(h->slot_count);
    HashObject*** segtab = h->segment_table.load(std::memory_order_relaxed);
    HashObject** seg = segtab[nsegs_used - 1];
    UWord seg_slots = nsegs_used == 1 ? FIRST_SEGSZ : EXT_SEGSZ;
    Sint freed = 0;
    if (free_objects) {
        // The active slots of the segment: all of them, or the last slots
        // below active_slots (whose index is the slot & 2047).
        UWord active = h->active_slots.load(std::memory_order_relaxed);
        // When the last segment is only partly active, just the part below active_slots holds
        // valid heads. If active - FIRST_SEGSZ is 2148, the remainder is 100, so the last 100
        // slots below active are visited; a remainder of 0 means that none of the segment is
        // active.
        UWord n = nsegs_used == 1 || active >= h->slot_count ? seg_slots : ((active - FIRST_SEGSZ) & (EXT_SEGSZ - 1));
        UWord last = nsegs_used == 1 || active >= h->slot_count ? h->slot_count : active;
        for (UWord slot = last - n; slot < last; slot++) {
            HashObject* chain = seg[slot & (EXT_SEGSZ - 1)];
            for (HashObject* b = chain; b; b = b->next)
                freed++;
            hash_free_chain(tb, chain);
        }
    }
    rem->dropped = nullptr;
    // The segment being removed is the first one the previous table had no room for, so that table
    // can serve again. Its entries are still right: they were copied when the bigger table was
    // made, and none of those segments can be removed before this switch. The test for one segment
    // must come first, as the built-in table has no record to look at.
    if (nsegs_used != 1 && nsegs_used == hash_ext_segtab(segtab)->prev_nsegs + 1) {
        ExtendedSegmentTable* est = hash_ext_segtab(segtab);
        h->segment_table.store(est->prev_segtab, std::memory_order_release);
        h->segment_table_size = est->prev_nsegs;
        rem->dropped = est;
    }
    h->slot_count -= seg_slots;
    rem->seg = seg;
    rem->seg_slots = seg_slots;
    hash_calc_shrink_limit(tb);
    return freed;
}

static void hash_free_segment_table_later(void* arg)
{
    // Needs no table, which may be gone by now: the bytes were taken off its counter when this was
    // scheduled.
    ExtendedSegmentTable* est = (ExtendedSegmentTable*)arg;
    qrts_free(QRTS_ALC_T_DB_SEGMENT, est);
}

// Frees what a removal detached: the segment at once (it lies wholly beyond
// the active slots, so nobody reads it), a dropped segment table after
// thread progress unless the caller has the table to itself, since readers
// holding only a stripe lock may still read it.
static void hash_free_removed_segment(DbTable* tb, HashRemoved* rem)
{
    if (rem->dropped) {
        // The size is read before the record is given away, since it may be freed any time after
        // scheduling.
        Uint bytes = hash_ext_segtab_bytes(rem->dropped->nsegs);
        hash_mem_add(tb, -(Sint)bytes);
        if (tb->is_exclusive)
            qrts_free(QRTS_ALC_T_DB_SEGMENT, rem->dropped);
        else
            qrts_schedule_thr_prgr_later_cleanup_op(hash_free_segment_table_later, rem->dropped, &rem->dropped->lop,
                                                    bytes);
    }
    hash_mem_add(tb, -(Sint)hash_segment_bytes(rem->seg_slots));
    qrts_free(QRTS_ALC_T_DB_SEGMENT, rem->seg);
}

// ---------------------------------------------------------------------------
// Creating

int db_create_hash(process* p, DbTable* tb)
{
    DbTableHash* h = &tb->hash;
    // On entry lock_count carries the number of locks asked for, 0 for none. It is saved here and
    // later replaced by the number really used.
    UWord requested_locks = h->lock_count;
    h->lock_resize_request.store(0, std::memory_order_relaxed);
    h->size_mask.store(FIRST_SEGSZ - 1, std::memory_order_relaxed);
    h->active_slots.store(FIRST_SEGSZ, std::memory_order_relaxed);
    h->shrink_below.store(0, std::memory_order_relaxed);
    h->deleted_slots.store(nullptr, std::memory_order_relaxed);
    h->resizing.store(0, std::memory_order_relaxed);
    HashObject** seg = (HashObject**)qrts_alloc(QRTS_ALC_T_DB_SEGMENT, hash_segment_bytes(FIRST_SEGSZ));
    hash_mem_add(tb, (Sint)hash_segment_bytes(FIRST_SEGSZ));
    memset(seg, 0, hash_segment_bytes(FIRST_SEGSZ));
    h->first_segment_table[0] = seg;
    h->segment_table.store(h->first_segment_table, std::memory_order_release);
    h->slot_count = FIRST_SEGSZ;
    h->segment_table_size = 1;
    h->bucket_locks = nullptr;
    h->bucket_locks_alloc = nullptr;
    // Without write concurrency there is no lock array at all: bucket_locks stays null, which the
    // freeing code checks.
    if (!(tb->type_flags & DB_WRITE_CONCURRENCY)) {
        h->lock_count = 1;
        return DB_OK;
    }
    UWord count = DEFAULT_LOCKS;
    if (!(tb->type_flags & DB_WRITE_CONCURRENCY_AUTO) && requested_locks) {
        // Rounds the wish down to a power of two, but not below 64: 1000 gives 512, and 10 gives 8
        // and then 64. An auto table ignores the wish.
        count = 1;
        while (count * 2 <= requested_locks)
            count *= 2;
        count = std::max<UWord>(count, DEFAULT_LOCKS);
    }
    // Every stripe gets at least one active slot.
    h->lock_count = count;
    // lock_count is set before this loop because adding a segment computes the shrink limit from
    // it. The segments are activated at once, so that the slots exist as cleared, empty chains
    // before use.
    while (h->slot_count < count)
        hash_add_segment(tb, true);
    hash_make_locks(tb, count, nullptr, tb->type_flags & DB_READ_CONCURRENCY);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return DB_OK;
}

// ---------------------------------------------------------------------------
// Growing and shrinking

void grow(DbTable* tb, Sint estimate, int steps)
{
    // Takes at most steps growth steps and ends early at the first one that reports false.
    while (steps-- > 0 && hash_grow_step(tb, estimate)) {
    }
}

void shrink(DbTable* tb, Sint estimate)
{
    // Each round folds the last active slot into its partner in the lower half, undoing one growth
    // step. Giving up is harmless at any check before the move, because nothing has been changed
    // yet.
    DbTableHash* h = &tb->hash;
    for (int step = 0; step < MAX_STEPS_PER_CALL; step++) {
        if ((Sint)h->shrink_below.load(std::memory_order_relaxed) <= estimate || hash_is_fixed(tb))
            return;
        if (!hash_begin_resizing(tb))
            return;
        // The limit is read again under the resizing claim: another thread may have shrunk the
        // table between the first check and the claim.
        if ((Sint)h->shrink_below.load(std::memory_order_relaxed) <= estimate) {
            hash_end_resizing(tb);
            return;
        }
        UWord src_ix = h->active_slots.load(std::memory_order_relaxed) - 1;
        UWord szm = h->size_mask.load(std::memory_order_relaxed);
        // Dropping the top bit of the mask gives the slot that the chain was split from. With mask
        // 4095, slot 2304 goes back to 2304 & 2047 = 256. Both slots share one stripe, so a single
        // lock covers the move.
        UWord dst_ix = src_ix & (szm >> 1);
        BucketLock* lck = hash_wlock_slot(tb, dst_ix);
        QRTS_ASSERT(lck == hash_lock_maybe(tb, src_ix));
        // A fixation may have begun since the first check. Slots must not be merged while the
        // table is fixed, so this is asked again with the stripe locked, as the purge does.
        if (hash_is_fixed(tb)) {
            hash_wunlock(lck);
            hash_end_resizing(tb);
            return;
        }
        HashObject** src_link = hash_slot_head(tb, src_ix);
        HashObject* moved = *src_link;
        *src_link = nullptr;
        // The source slot leaves the active range while its stripe is still locked, so a writer of
        // that stripe cannot find it emptied and still active.
        h->active_slots.store(src_ix, std::memory_order_relaxed);
        // The partner is slot 0 exactly when the upper half has just become empty: with mask 4095
        // that is slot 2048, and the mask drops to 2047.
        if (dst_ix == 0)
            h->size_mask.store(szm >> 1, std::memory_order_release);
        HashRemoved rem = {nullptr, 0, nullptr};
        // src_ix is now the number of active slots. Once a whole segment's worth of slots lies
        // beyond it, as with 4352 slots and 2304 active, the last segment is unused.
        bool removed = h->slot_count - src_ix >= EXT_SEGSZ;
        if (removed)
            hash_remove_segment(tb, false, &rem);
        // The claim covers slot_count and the segment table, so it ends only after the removal.
        // The chains below are protected by the stripe lock alone.
        hash_end_resizing(tb);

        // The moved chain goes in front of dst's; pseudo-deleted nodes go.
        HashObject** dst_link = hash_slot_head(tb, dst_ix);
        // Live nodes keep their order, and the old chain of the target is hooked on after the last
        // of them. If none is live, dst_link still points at the head and the target chain stays
        // as it was.
        HashObject* rest = *dst_link;
        HashObject* dead = nullptr;
        for (HashObject* b = moved; b;) {
            HashObject* next = b->next;
            if (hash_is_pseudo_deleted(b)) {
                b->next = dead;
                dead = b;
            } else {
                *dst_link = b;
                dst_link = &b->next;
            }
            b = next;
        }
        *dst_link = rest;
        // Dead nodes and the removed segment can no longer be found through the table, so they are
        // freed after the unlock to hold the stripe briefly.
        hash_wunlock(lck);
        if (removed)
            hash_free_removed_segment(tb, &rem);
        hash_free_chain(tb, dead);
    }
}

// ---------------------------------------------------------------------------
// Fixation

static void hash_free_deleted_slot_record(DbTable* tb, DeletedSlotRecord* rec)
{
    // Undoes both counts made when the record was added: the table's own memory and the general
    // one.
    hash_mem_add(tb, -(Sint)sizeof(DeletedSlotRecord));
    qrts_qts_misc_mem_add(-(Sint)sizeof(DeletedSlotRecord));
    qrts_free(QRTS_ALC_T_FIXED_DEL, rec);
}

bool hash_add_deleted_slot(DbTable* tb, UWord slot, Sint fixated_by_me)
{
    // Notes that a slot holds pseudo-deleted nodes for db_unfix_table_hash to purge. False means
    // that no one but the caller, with its fixated_by_me fixations, fixes the table any more; then
    // no record is left and the caller has to deal with the node itself.
    DeletedSlotRecord* rec = (DeletedSlotRecord*)qrts_alloc(QRTS_ALC_T_FIXED_DEL, sizeof(DeletedSlotRecord));
    hash_mem_add(tb, sizeof(DeletedSlotRecord));
    qrts_qts_misc_mem_add(sizeof(DeletedSlotRecord));
    rec->slot = slot & DELETED_SLOT_MASK;
    DeletedSlotRecord* head = tb->hash.deleted_slots.load(std::memory_order_relaxed);
    do {
        // Full barrier (seq_cst): the fix count read and the push are
        // ordered against the purge's taking of the list.
        if (tb->fix_count.load(std::memory_order_seq_cst) <= fixated_by_me) {
            hash_free_deleted_slot_record(tb, rec);
            return false;
        }
        // If another thread pushed first, the failed exchange loads the new head, and the loop
        // checks the fix count again before retrying.
        rec->next = head;
    } while (!tb->hash.deleted_slots.compare_exchange_weak(head, rec, std::memory_order_seq_cst));
    return true;
}

// Puts records the purge could not finish back on the list.
static void hash_put_back_deleted(DbTable* tb, DeletedSlotRecord* list)
{
    // The list must not be empty. Its order does not matter, so it is put in front of whatever was
    // pushed meanwhile.
    DeletedSlotRecord* last = list;
    while (last->next)
        last = last->next;
    // The first try assumes an empty list, so the last record may keep its null link; a failure
    // loads the true head and links it behind.
    DeletedSlotRecord* head = nullptr;
    while (!tb->hash.deleted_slots.compare_exchange_weak(head, list, std::memory_order_seq_cst))
        last->next = head;
}

Sint db_unfix_table_hash(DbTable* tb)
{
    // Returns the work done, one unit for each node and each finished record, for the caller to
    // charge.
    Sint work = 0;
    // Taking the whole list in one exchange gives each record to a single purge, even when several
    // run at once.
    DeletedSlotRecord* list = tb->hash.deleted_slots.exchange(nullptr, std::memory_order_seq_cst);
    while (list) {
        DeletedSlotRecord* rec = list;
        UWord slot = rec->slot & DELETED_SLOT_MASK;
        BucketLock* lck = hash_wlock_slot(tb, slot);
        if (hash_is_fixed(tb)) {
            // Fixed again meanwhile: the rest waits for the next purge,
            // unless the fixation went again already.
            hash_wunlock(lck);
            hash_put_back_deleted(tb, list);
            // The new fixation may have ended between the check under the lock and the putting
            // back. Its own purge could then have found an empty list, so this one must take the
            // records again or they would stay behind.
            if (hash_is_fixed(tb))
                return work;
            list = tb->hash.deleted_slots.exchange(nullptr, std::memory_order_seq_cst);
            continue;
        }
        HashObject* dead = nullptr;
        // A record can name a slot that is no longer active; there is no chain to clean there
        // then.
        if (slot < tb->hash.active_slots.load(std::memory_order_relaxed)) {
            HashObject** link = hash_slot_head(tb, slot);
            while (HashObject* b = *link) {
                if (hash_is_pseudo_deleted(b)) {
                    *link = b->next;
                    // b->next is reused for the private list of dead nodes, after the chain has
                    // been linked past the node.
                    b->next = dead;
                    dead = b;
                } else {
                    link = &b->next;
                }
            }
        }
        hash_wunlock(lck);
        for (HashObject* b = dead; b; b = dead) {
            dead = b->next;
            db_free_term(tb, b, HASH_OBJ_OFFSET);
            work++;
        }
        // A record with this flag stands for its slot and all below it. One for slot 5 is
        // rewritten to 4, 3, 2, 1 and 0 in turn, and dropped after slot 0. As progress is kept in
        // the record, putting it back midway loses nothing.
        if ((rec->slot & DELETED_SLOT_ALL) && slot > 0) {
            rec->slot = (slot - 1) | (rec->slot & ~DELETED_SLOT_MASK);
            continue;
        }
        list = rec->next;
        hash_free_deleted_slot_record(tb, rec);
        work++;
    }
    return work;
}

// ---------------------------------------------------------------------------
// Freeing the contents

Sint db_free_table_continue_hash(DbTable* tb, Sint reds)
{
    // A negative result means the budget ran out and the function must be called again; zero or
    // more means all is freed. Progress is kept in the table itself, as the shrinking record list
    // and slot_count, so no other state is needed between calls.
    DbTableHash* h = &tb->hash;
    while (DeletedSlotRecord* rec = h->deleted_slots.load(std::memory_order_relaxed)) {
        if (reds < 0)
            return reds;
        // A plain store is enough to pop the record, since nobody else can push to a table whose
        // contents are being freed.
        h->deleted_slots.store(rec->next, std::memory_order_relaxed);
        hash_free_deleted_slot_record(tb, rec);
        reds--;
    }
    while (h->slot_count > 0) {
        HashRemoved rem;
        Sint freed = hash_remove_segment(tb, true, &rem);
        hash_free_removed_segment(tb, &rem);
        // A segment is freed whole and costs 32 plus its nodes, so a call may overrun its budget.
        // With 100 reductions and 50 nodes in the segment, 18 remain and the next segment ends the
        // call.
        reds -= 32 + freed;
        if (reds < 0)
            return reds;
    }
    // The locks go last. If the final segment used up the budget, this is left to the next call,
    // which finds no records and no slots and comes straight here.
    if (h->bucket_locks) {
        hash_destroy_locks(tb, h->bucket_locks, h->bucket_locks_alloc, h->lock_count);
        h->bucket_locks = nullptr;
        h->bucket_locks_alloc = nullptr;
    }
    return reds;
}

int db_free_empty_table_hash(DbTable* tb)
{
    // The largest signed value serves as the budget, so one round normally does it; the loop
    // covers a table that costs even more.
    while (db_free_table_continue_hash(tb, (Sint)(~(Uint)0 >> 1)) < 0) {
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The table of functions. The hash table shares functions between slots:
// last is first, prev is next (it has no order).

const DbTableOps db_hash = {
    .db_create = db_create_hash,
    .db_first = db_first_hash,
    .db_next = db_next_hash,
    .db_last = db_first_hash,
    .db_prev = db_next_hash,
    .db_put = db_put_hash,
    .db_get = db_get_hash,
    .db_get_element = db_get_element_hash,
    .db_member = db_member_hash,
    .db_erase = db_erase_hash,
    .db_erase_object = db_erase_object_hash,
    .db_slot = db_slot_hash,
    .db_select_chunk = db_select_chunk_hash,
    .db_select = db_select_hash,
    .db_select_delete = db_select_delete_hash,
    .db_select_continue = db_select_continue_hash,
    .db_select_delete_continue = db_select_delete_continue_hash,
    .db_select_count = db_select_count_hash,
    .db_select_count_continue = db_select_count_continue_hash,
    .db_select_replace = db_select_replace_hash,
    .db_select_replace_continue = db_select_replace_continue_hash,
    .db_take = db_take_hash,
    .db_delete_all_objects = db_delete_all_objects_hash,
    .db_delete_all_objects_get_nitems = db_delete_all_objects_get_nitems_hash,
    .db_free_empty_table = db_free_empty_table_hash,
    .db_free_table_continue = db_free_table_continue_hash,
    .db_print = db_print_hash,
    .db_foreach_offheap = db_foreach_offheap_hash,
    .db_lookup_dbterm = db_lookup_dbterm_hash,
    .db_finalize_dbterm = db_finalize_dbterm_hash,
    .db_eterm_to_dbterm = db_eterm_to_dbterm_hash,
    .db_dbterm_list_append = db_dbterm_list_append_hash,
    .db_dbterm_list_remove_first = db_dbterm_list_remove_first_hash,
    .db_put_dbterm = db_put_dbterm_hash,
    .db_free_dbterm = db_free_dbterm_hash,
    .db_get_dbterm_key = db_get_dbterm_key_hash,
    .db_get_binary_info = db_get_binary_info_hash,
    .db_raw_first = db_raw_first_hash,
    .db_raw_next = db_raw_next_hash,
    .db_first_lookup = db_first_lookup_hash,
    .db_next_lookup = db_next_lookup_hash,
    .db_last_lookup = db_first_lookup_hash,
    .db_prev_lookup = db_next_lookup_hash,
};

Uint qrts_qts_hash_sizeof_ext_segtab(void) { return 127; }
