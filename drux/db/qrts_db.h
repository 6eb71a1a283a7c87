// The term-table front end: the DbTable record every table has whatever its
// implementation, the table-id term, the registry of named tables, the
// lookup through which every table built-in function finds a table, checks
// the caller's access and takes the table lock, the per-scheduler and
// per-owner lists of tables, and the start-up of the tables.
//
// A table belongs to an owner process, is shared by all processes, and is
// found by a table id (a magic reference to its tid_binary) or, when named,
// by its name atom. Its implementation is reached only through its ops
// (drux/db/qrts_db_ops.h).
//
// Every function here runs on a scheduler thread on behalf of the calling
// process, whose main lock it holds, unless said otherwise.
//
// Locks, outermost first: a named-table bucket lock (two at once in index
// order, rename only), the table lock, then inside a hash table one stripe
// lock at a time (drux/db/qrts_db_hash.h); the table lock before fix_lock.
// Name locks are held only across the lookup and the table lock's
// acquisition. With one scheduler no table or name lock is ever taken, and
// fine locking is never enabled.
#pragma once

#include <atomic>

#include "drux/bits/qrts_binary.h"
#include "drux/db/qrts_db_catree.h"
#include "drux/db/qrts_db_hash.h"
#include "drux/db/qrts_db_ops.h"
#include "drux/db/qrts_flxctr.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_code_info.h"
#include "threads/include/internal/qthr_rwmutex_fast.h"

// ---------------------------------------------------------------------------
// Status flags (status, and type_flags as the table was made)

#define DB_PRIVATE 0x1                  // only the owner reads and writes
#define DB_PROTECTED 0x2                // everybody reads, the owner writes (the default)
#define DB_PUBLIC 0x4                   // everybody reads and writes
#define DB_DELETING 0x8                 // being deleted
#define DB_SET 0x10                     // the default type
#define DB_BAG 0x20
#define DB_DUPLICATE_BAG 0x40
#define DB_ORDERED_SET 0x80             // ordered_set in the tree
#define DB_CATREE 0x100                 // ordered_set in the contention-adapting tree
#define DB_WRITE_CONCURRENCY 0x200      // fine-grained locking inside the table
#define DB_READ_CONCURRENCY 0x400       // the table lock is of the frequent-read kind
#define DB_NAMED_TABLE 0x800            // registered under its name
#define DB_OP_PENDING 0x1000            // an unfinished list insert or delete_all_objects owns it
#define DB_FIXED_LOCK_COUNT 0x2000      // hash table with a fixed number of stripe locks
#define DB_WRITE_CONCURRENCY_AUTO 0x4000  // the hash table adapts its number of stripe locks

#define DB_ACCESS_BITS 0x7    // private, protected, public
#define DB_HASH_TYPES 0x70    // set, bag, duplicate_bag
#define DB_ORDERED_TYPES 0x180
#define DB_TYPE_BITS 0x1f0

// While DB_OP_PENDING or DB_DELETING is set, status has no access bits, so
// every access check fails and reaches the handling of db_find_table.

// Access requests: the access bits that grant them.
#define DB_ACCESS_WRITE DB_PUBLIC
#define DB_ACCESS_READ (DB_PROTECTED | DB_PUBLIC)
#define DB_ACCESS_INFO (DB_PRIVATE | DB_PROTECTED | DB_PUBLIC)

// Lock kinds.
enum DbLockKind {
    DB_LOCK_READ = 1,
    DB_LOCK_WRITE = 2,      // sets is_exclusive on tables with write concurrency
    DB_LOCK_WRITE_REC = 3,  // one object: the read lock on tables with write
                            // concurrency (the implementation locks the
                            // object), the write lock on the others
};

// The counters of a table's flexible counter.
#define DB_COUNTER_OBJECTS 0
#define DB_COUNTER_MEMORY 1  // bytes

struct DbFixRecord;
struct QrtsRbLinks;

// The record of one table (memory type db_tab, one size for every
// implementation).
//
// refcount: 2 at creation (one released through the table id by
// db_unlink_table, one when the stepwise freeing of the contents completes),
// + 1 while in its scheduler's list, + 1 while in its owner's list. The
// release that brings it to 0 frees the record after thread progress, so a
// thread that still reads the implementation part after the last release is
// safe until it passes a progress point.
//
// Written under the table's write lock: status, owner, heir and its gift,
// name (also under the name locks of a named table), insert_state; read
// under at least the read lock. type_flags, keypos, compressed, ops and
// tid_binary never change after creation. is_exclusive: set by every taker of
// the write lock of a table with write concurrency and cleared before the
// lock goes; read under the lock.
struct DbTable {
    std::atomic<Sint64> refcount;
    std::atomic<Sint64> fix_count;  // safe_fixtable fixations and select calls' temporary ones
    DbTable* sched_next;  // the creating scheduler's circular list; that scheduler's alone
    DbTable* sched_prev;
    DbTable* owner_next;  // the owner's circular list; under the owner's status lock
    DbTable* owner_prev;
    qthr_rwmutex rwlock;  // the table lock
    qthr_mutex fix_lock;  // guards fixations and the fixation times
    byte is_exclusive;    // the lock's holder needs no inner locks
    Uint32 type_flags;
    Term owner;
    Term heir;            // a pid or none
    UWord heir_data;      // 0 no gift, an immediate, or a tagged pointer to its copy
    Uint64 heir_interval;
    Term name;            // the name atom (kept for unnamed tables too)
    MagicBinary* tid_binary;  // data: std::atomic<DbTable*>, null once deleted
    const DbTableOps* ops;
    // The counters change with every insert and delete, from every
    // scheduler, by atomic additions, or by a read and a write of a writer
    // with the table to itself (db_counter_add); a cache line of padding on
    // either side keeps those writes off the lines of the fields above and
    // below, which every operation reads (whatever the record's own
    // alignment).
    byte counters_pad_before[QRTS_CACHE_LINE_SIZE];
    FlexibleCounter counters;
    byte counters_pad_after[QRTS_CACHE_LINE_SIZE];
    Sint64 fix_time_monotonic;
    Sint64 fix_time_offset;
    QrtsRbLinks* fixations;  // the fixation records by process address, under fix_lock
    Uint32 status;
    Sint32 keypos;  // 1-based
    byte compressed;
    // An unfinished list insert that made the table busy: its state's magic
    // binary, of which the table holds one reference; null otherwise.
    MagicBinary* insert_state;
    union {
        DbTableHash hash;
        DbTableTree tree;
        DbTableCATree catree;
        // Once nobody uses the implementation part: frees the record.
        QrtsThrPrgrLaterOp free_op;
    };
};

// Adds to one of the table's counters for an operation that changes its
// objects. Such an operation that finds is_exclusive set holds the table's
// write lock (or runs on the one scheduler), and every other writer of the
// counters holds the table lock in some kind: it is their only writer, and
// a read and a write do instead of an atomic addition.
QRTS_FORCE_INLINE void db_counter_add(DbTable* tb, int ix, Sint amount)
{
    if (tb->is_exclusive)
        qrts_flxctr_add_sole(&tb->counters, ix, amount);
    else
        qrts_flxctr_add(&tb->counters, ix, amount);
}

// ---------------------------------------------------------------------------
// Settings, fixed at start-up

extern int qrts_qts_always_compress;         // -ec: every new table is compressed
extern int qrts_qts_realloc_always_moves;    // -r: resizing an object always moves it
extern int user_requested_db_max_tabs;       // QMB_MAX_QTS_TABLES, -e; 0 when not asked
extern Sint32 qrts_qts_rwmtx_spin_count;     // table locks' spin count, -1 the library default
extern Uint32 db_table_limit;                // sizes the named-table registry
extern bool db_smp;                          // more than one scheduler: locks are taken

// The trace control word of match specifications (get_tcw and set_tcw),
// kept by tracing (drux/tracing/): its value, and setting it answers the
// value it replaced.
Uint32 db_get_trace_control_word(void);
Uint32 db_set_trace_control_word(Uint32 word);

// ---------------------------------------------------------------------------
// Finding tables

// The table of id (a name or a table id), locked as kind says, with the
// access checked; or null with the failure in *freason: badarg with extended
// error information (the cause atom id, type or access in p->fvalue), or
// TRAP when the caller helped a pending operation of the table and must
// repeat its call. name_locked: the caller holds the name's bucket lock.
DbTable* db_find_table(process* p, Term id, Uint32 access, DbLockKind kind, int name_locked, Uint* freason);
// The table of a table-id term, not locked; null with *cause id (the table
// was deleted) or type (not a table id).
DbTable* db_tid_to_table(Term tid, Term* cause);
// Takes and releases the table lock by kind; nothing with one scheduler.
// Inline: every table operation takes it.
QRTS_FORCE_INLINE void db_table_lock(DbTable* tb, DbLockKind kind)
{
    if (!db_smp)
        return;
    if (tb->type_flags & DB_WRITE_CONCURRENCY) {
        if (kind == DB_LOCK_WRITE) {
            qthr_rwmutex_rwlock_fast(&tb->rwlock);
            tb->is_exclusive = 1;
        } else {
            qthr_rwmutex_rlock_fast(&tb->rwlock);
        }
    } else if (kind == DB_LOCK_READ) {
        qthr_rwmutex_rlock_fast(&tb->rwlock);
    } else {
        qthr_rwmutex_rwlock_fast(&tb->rwlock);
    }
}

QRTS_FORCE_INLINE void db_table_unlock(DbTable* tb, DbLockKind kind)
{
    if (!db_smp)
        return;
    if (tb->type_flags & DB_WRITE_CONCURRENCY) {
        if (kind == DB_LOCK_WRITE) {
            tb->is_exclusive = 0;
            qthr_rwmutex_rwunlock_fast(&tb->rwlock);
        } else {
            qthr_rwmutex_runlock_fast(&tb->rwlock);
        }
    } else if (kind == DB_LOCK_READ) {
        qthr_rwmutex_runlock_fast(&tb->rwlock);
    } else {
        qthr_rwmutex_rwunlock_fast(&tb->rwlock);
    }
}

// The bucket lock of a name (rename takes two, in index order).
qthr_rwmutex* db_name_lock(Term name);

// A new table-id term on p's heap.
Term qrts_db_make_tid(process* p, DbTable* tb);

// Registers tb under name: 1, or 0 when the name is taken (nothing
// changes). Removes tb's name: 1 when it was registered. name_locked: the
// caller holds the name's bucket lock for writing; db_name_remove's caller
// holds the table's write lock, which it may release and retake to take the
// name lock first.
int db_name_insert(Term name, DbTable* tb, int name_locked);
int db_name_remove(DbTable* tb, int name_locked);

// The owner's list, under the owner's status lock (taken here): adding
// takes a reference, removing releases it.
void db_owner_list_add(process* p, DbTable* tb);
void db_owner_list_remove(process* p, DbTable* tb);

// Makes the table unreachable by id: once only, the id's reference and the
// scheduler list's go (the list's on the creating scheduler, as misc aux
// work when that is another one).
void db_unlink_table(process* p, DbTable* tb);
// Releases one reference; the last frees the record after thread progress.
void db_table_release(DbTable* tb);

// The heir and its gift (gift 0: none).
void db_set_heir(process* p, DbTable* tb, Term heir, Term gift);
void db_free_heir_data(DbTable* tb);

// ---------------------------------------------------------------------------
// Deleting (drux/db/qrts_db_delete.cpp)

// The exit of p, which owns or fixes tables or did (F_USES_TABLES), with
// the locks plocks held: hands every table p owns to its living heir or
// deletes it, freeing its contents in steps charged to p's reductions, then
// drops p's fixations. 0 when done; 1 when it must be called again,
// its state then in *yield_state. The exit of processes reaches it through
// qrts_db_process_exiting_hook (drux/proc/qrts_proc_exit.h).
int qrts_db_process_exiting(process* p, Uint32 plocks, void** yield_state);

// ---------------------------------------------------------------------------
// Start-up and counts

// Once, before any table exists, with the busy-wait level of the table
// locks (none 0 .. extremely_long 6) and the scheduler count settled.
void init_db(int busy_wait_level);
// Tables counted on all normal schedulers.
Uint qrts_qts_table_count(void);
Uint qrts_db_get_max_tabs(void);
// Bytes the front end uses outside tables (the name registry, fixation and
// deleted-slot records).
Uint qrts_get_qts_misc_mem_size(void);
void qrts_qts_misc_mem_add(Sint bytes);

// The named-table registry's bucket count (db_named_tables_mask + 1).
Uint db_named_table_buckets(void);
// n atoms (made as needed) whose indices share name's bucket of the
// registry, name's own left out, as a list on p's heap, the last found
// first; THE_NON_VALUE when the atom table cannot hold them.
Term qrts_qts_colliding_names(process* p, Term name, Uint n);
// The contention-adapting tree's test switches (splitting every base node
// it can, random splits and joins) for the table of tid: 1 when tid names a
// living table of that kind, else 0 (nothing changes).
int qrts_qts_force_split(Term tid, int on);
int qrts_qts_debug_random_split_join(Term tid, int on);

// ---------------------------------------------------------------------------
// Continuing a pending list insert (drux/db/qrts_db_insert_list.cpp): with
// the table's write lock held, runs the insert whose state the table holds
// with p's reductions; the caller repeats its own call after.
struct QtsInsertListState;
void db_insert_list_resume(process* p, MagicBinary* state);
