// The hash table: the implementation of set, bag and duplicate_bag tables
// (the DbTableOps instance db_hash). A linear hash table: the number of
// active slots grows and shrinks one slot at a time as objects come and go,
// so the table never rehashes as a whole. Each slot holds a singly linked
// chain of HashObject nodes; slots live in segments reached through a
// segment table. A table with write concurrency has an array of stripe locks
// (BucketLock): an operation on one key holds the table's read lock and the
// stripe lock of its key; with write_concurrency auto the array doubles or
// halves by measured contention. While a table is fixed, deleted objects stay
// in their chains as pseudo-deleted nodes, so that a walk that remembered a
// key can go on; the slots concerned are recorded and purged when the last
// fixation goes.
//
// Invariants:
//   - Hash value of a key: an atom's hash from the atom table, any other
//     term's internal hash, shifted right by one bit (63 bits).
//   - Slot of a hash value h: i = h & size_mask; when i >= active_slots,
//     i & (size_mask >> 1). size_mask is 2^k - 1 with 2^k >= active_slots >
//     2^(k-1).
//   - Stripe of a hash value or slot: the value & (lock_count - 1). A slot
//     and every hash value that maps to it have the same stripe, because
//     lock_count is a power of two no greater than active_slots (creation
//     activates slots until this holds).
//   - Slot i lies in segment (i + 1792) >> 11 at index i & 2047: segment 0
//     holds slots 0..255, segment k >= 1 2048 slots.
//   - Objects with equal keys are adjacent in their chain; a set has at most
//     one node per key; bag and duplicate_bag keep a key's nodes newest
//     first.
//   - A live node has the pseudo-deleted bit clear; pseudo-deleted nodes
//     exist only while the table is fixed, or after the last fixation went
//     and before the purge ran.
//   - The object count (DB_COUNTER_OBJECTS) counts live objects; with
//     decentralized counters every change is also made to the item counter
//     of BucketLock record (hash & 63), and 64 times that counter is the
//     estimate that grow and shrink decide by (otherwise the plain count).
//   - Every allocation of the hash part (segments, segment tables, the lock
//     array and each lock's own memory, deleted-slot records) is counted in
//     the table's memory counter; deleted-slot records also in the term
//     tables' own bookkeeping.
//
// Concurrency: single-key operations on a table with write concurrency run
// under the table's read lock, each holding one stripe lock (none when the
// table is is_exclusive: its holder has the table to itself). An operation
// takes its stripe lock first and only then reads size_mask (acquire) and
// active_slots to compute its slot. Grow and shrink change active_slots and
// size_mask while holding the stripe lock of the two slots they move objects
// between, and only hash values of that stripe map to those slots: an
// operation either computes its slot before the change and finds the chain
// not yet moved, or waits and computes it after. Steps of different threads
// are serialised by `resizing`, held only while active_slots changes.
// Frees of objects happen after the stripe lock is released.
#pragma once

#include <atomic>

#include "base/qrts_print_target.h"
#include "drux/db/qrts_db_ops.h"
#include "drux/db/qrts_db_term.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_process.h"
#include "threads/include/internal/qthr_mutex.h"

struct DbTable;

// One stored object: the node header, then its DbTerm.
struct HashObject {
    HashObject* next;
    UWord hvalue;  // bits 0-62 the hash value, bit 63 pseudo-deleted
    DbTerm dbterm;
};
#define HASH_OBJ_OFFSET offsetof(HashObject, dbterm)
#define HASH_PSEUDO_DELETED ((UWord)1 << 63)
static_assert(HASH_OBJ_OFFSET == 16, "a 16-byte node header");

QRTS_FORCE_INLINE bool hash_is_pseudo_deleted(const HashObject* b) { return (b->hvalue & HASH_PSEUDO_DELETED) != 0; }
QRTS_FORCE_INLINE UWord hash_value_of(const HashObject* b) { return b->hvalue & ~HASH_PSEUDO_DELETED; }

// One stripe lock, BUCKET_LOCK_STRIDE bytes apart so that stripes never share
// a cache line.
struct QRTS_CACHE_ALIGNED BucketLock {
    // Records 0..63 with decentralized counters: the objects of hash values
    // (h & 63). Relaxed atomic additions: operations on other stripes change
    // it too.
    std::atomic<Sint> nitems;
    Sint lck_stat;  // contention statistic; changed only while write-locked
    qthr_rwmutex lck;
};
#define BUCKET_LOCK_STRIDE 128
static_assert(sizeof(BucketLock) <= BUCKET_LOCK_STRIDE, "a stripe lock fits its record");

// A slot holding pseudo-deleted nodes, pushed while the table is fixed
// (memory type fixed_del). slot: the slot number in bits 0-61; bit 62
// (all): the record stands for every slot from its number down to 0; bit 63
// (trap): an emptying of the whole table is in progress and continues at it.
struct DeletedSlotRecord {
    UWord slot;
    DeletedSlotRecord* next;
};
#define DELETED_SLOT_ALL ((UWord)1 << 62)
#define DELETED_SLOT_TRAP ((UWord)1 << 63)
#define DELETED_SLOT_MASK (DELETED_SLOT_ALL - 1)

// A segment table larger than the one-entry first one (memory type
// db_segment); `segment_table` points at its segments.
struct ExtendedSegmentTable {
    QrtsThrPrgrLaterOp lop;
    HashObject*** prev_segtab;
    UWord prev_nsegs;
    UWord nsegs;
    HashObject** segtab[];
};

// The hash part of a DbTable. Fields written only by grow and shrink (under
// `resizing` with write concurrency) or under the table's write lock, unless
// said otherwise; the atomics are read by operations on every stripe.
//
// Grow steps (one per insert while a table fills) write size_mask,
// active_slots and resizing, and fixed tables push on deleted_slots, from
// every scheduler; segment_table, lock_count and bucket_locks, which every
// operation reads, change only with a new segment table or lock array.
// Cache lines of padding keep the two groups apart (whatever the record's
// alignment), so that a grow step on one scheduler does not take from the
// others the lines they need to find a stripe and a slot.
struct DbTableHash {
    byte common_pad[QRTS_CACHE_LINE_SIZE];  // apart from the common part's last fields
    std::atomic<UWord> lock_resize_request;  // 0, 1 double, 2 halve; a hint
    std::atomic<UWord> size_mask;            // release store, acquire load
    std::atomic<UWord> active_slots;
    std::atomic<UWord> shrink_below;         // shrink while the estimate is below; 0 never
    byte resized_pad[QRTS_CACHE_LINE_SIZE];
    std::atomic<HashObject***> segment_table;  // published with release
    HashObject** first_segment_table[1];
    UWord lock_count;          // 1 without write concurrency
    UWord slot_count;          // 256 + 2048 per further segment
    UWord segment_table_size;  // entries of the current segment table
    byte structure_pad[QRTS_CACHE_LINE_SIZE];
    std::atomic<DeletedSlotRecord*> deleted_slots;  // lock free: pushes by CAS, the purge takes all
    std::atomic<UWord> resizing;  // 1 while a grow or shrink step may change active_slots
    byte resizing_pad[QRTS_CACHE_LINE_SIZE];
    BucketLock* bucket_locks;     // lock_count records, BUCKET_LOCK_STRIDE apart; null without
    void* bucket_locks_alloc;     // what to free
};

// The stripe lock of the hash value or slot.
QRTS_FORCE_INLINE BucketLock* hash_bucket_lock(DbTableHash* h, UWord hval)
{
    return (BucketLock*)((byte*)h->bucket_locks + BUCKET_LOCK_STRIDE * (hval & (h->lock_count - 1)));
}

// Entry points of the table core.
void db_initialize_hash(void);
// The words of a hash table's extended segment table, as the debug hooks
// report them.
Uint qrts_qts_hash_sizeof_ext_segtab(void);
// Adapts the number of stripe locks as lock_resize_request asks (takes the
// table's write lock itself).
void db_hash_adapt_number_of_locks(DbTable* tb);
// The purge after the last fixation went (table lock held for writing, or
// for reading when not is_exclusive); returns the work done.
Sint db_unfix_table_hash(DbTable* tb);

// The structure's operations for the key operations and the walks (stripe
// locks, slots, counting, grow and shrink): drux/db/qrts_db_hash_slots.h.

// ---------------------------------------------------------------------------
// The DbTableOps slots of the hash table.

int db_create_hash(process* p, DbTable* tb);
int db_put_hash(DbTable* tb, Term obj, int key_clash_fail, Sint* consumed);
int db_get_hash(process* p, DbTable* tb, Term key, Term* ret);
int db_get_element_hash(process* p, DbTable* tb, Term key, int pos, Term* ret);
int db_member_hash(DbTable* tb, Term key, Term* ret);
int db_erase_hash(DbTable* tb, Term key, Term* ret);
int db_erase_object_hash(DbTable* tb, Term obj, Term* ret);
int db_take_hash(process* p, DbTable* tb, Term key, Term* ret);
int db_lookup_dbterm_hash(process* p, DbTable* tb, Term key, Term obj, DbElementUpdate* handle);
void db_finalize_dbterm_hash(int code, DbElementUpdate* handle);
void* db_eterm_to_dbterm_hash(int compressed, int keypos, Term obj);
void* db_dbterm_list_append_hash(void* last, void* dbterm);
void* db_dbterm_list_remove_first_hash(void** list);
int db_put_dbterm_hash(DbTable* tb, void* dbterm, int key_clash_fail, Sint* consumed);
void db_free_dbterm_hash(int compressed, void* dbterm);
Term db_get_dbterm_key_hash(DbTable* tb, void* dbterm);
int db_free_empty_table_hash(DbTable* tb);
Sint db_free_table_continue_hash(DbTable* tb, Sint reds);

// The binaries every object of the key refers to, pseudo-deleted ones
// included: [{Address, Size, RefCount}, ...], the oldest object's first.
int db_get_binary_info_hash(process* p, DbTable* tb, Term key, Term* ret);

// The walks of the table (drux/db/qrts_db_hash_walks.cpp): first/next,
// slots, the select family, emptying, statistics, printing and off-heap
// walks.
int db_first_hash(process* p, DbTable* tb, Term* ret);
int db_next_hash(process* p, DbTable* tb, Term key, Term* ret);
int db_slot_hash(process* p, DbTable* tb, Term slot_term, Term* ret);
int db_select_chunk_hash(process* p, DbTable* tb, Term tid, Term pattern, Sint chunk_size, int reverse, Term* ret,
                         DbIterSafety safety);
int db_select_hash(process* p, DbTable* tb, Term tid, Term pattern, int reverse, Term* ret, DbIterSafety safety);
int db_select_delete_hash(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety);
int db_select_continue_hash(process* p, DbTable* tb, Term continuation, Term* ret, DbIterSafety* safety);
int db_select_delete_continue_hash(process* p, DbTable* tb, Term continuation, Term* ret, DbIterSafety* safety);
int db_select_count_hash(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety);
int db_select_count_continue_hash(process* p, DbTable* tb, Term continuation, Term* ret, DbIterSafety* safety);
int db_select_replace_hash(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety);
int db_select_replace_continue_hash(process* p, DbTable* tb, Term continuation, Term* ret, DbIterSafety* safety);
Sint db_delete_all_objects_hash(process* p, DbTable* tb, Sint reds, Term* holder);
Term db_delete_all_objects_get_nitems_hash(process* p, Term holder);
void db_print_hash(PrintTarget to, void* to_arg, int show, DbTable* tb);
void db_foreach_offheap_hash(DbTable* tb, void (*func)(OffHeap*, void*), void* arg);
int db_raw_first_hash(process* p, DbTable* tb, Term* ret);
int db_raw_next_hash(process* p, DbTable* tb, Term key, Term* ret);
int db_first_lookup_hash(process* p, DbTable* tb, Term* ret);

// The chains' statistics for qts:info(T, stats).
struct HashTableStats {
    float avg_chain_len;
    float std_dev_chain_len;
    float std_dev_expected;
    Sint32 max_chain_len;
    Sint32 min_chain_len;
    Sint32 kept_items;  // pseudo-deleted nodes
};
void db_calc_stats_hash(DbTable* tb, HashTableStats* stats);
int db_next_lookup_hash(process* p, DbTable* tb, Term key, Term* ret);
