// What the files of the table front end share among themselves.
#pragma once

#include "drux/db/qrts_db.h"

// The named-table registry (drux/db/qrts_db_names.cpp): the table
// registered under name (the caller holds the name's bucket lock), and the
// start-up of `buckets` buckets.
DbTable* db_name_lookup(Term name);
void db_names_init(Uint buckets);

// Names removed from the registry so far (by deletes and renames). Counted
// under the name's bucket lock and the write lock of the table whose name
// goes, before those are released and before the table can be freed.
extern std::atomic<Uint64> db_name_removals;

// The last table the calling thread found by name: while no name was
// removed since it was found, the name still stands for it, and its record
// (freed only after its name went and thread progress) is still there.
struct DbNameCache {
    Term name;  // THE_NON_VALUE while the thread has found none
    DbTable* tb;
    Uint64 removals;  // db_name_removals before the lookup
};
extern constinit thread_local DbNameCache db_name_cache;

// The table the thread last found under name, when no name was removed
// since; else null.
QRTS_FORCE_INLINE DbTable* db_name_cached(Term name)
{
    // Relaxed: a count read too early only lets the caller lock a table
    // that is still there (its record waits for this thread's progress);
    // db_name_cache_holds decides under the table lock.
    return db_name_cache.name == name && db_name_removals.load(std::memory_order_relaxed) == db_name_cache.removals
               ? db_name_cache.tb
               : nullptr;
}

// After db_name_cached gave a table and its lock was taken: whether no name
// was removed meanwhile, so that the name stood for the table when it was
// locked (a removal of its name happens under its write lock, which the
// caller's lock excludes from here on).
QRTS_FORCE_INLINE bool db_name_cache_holds(void)
{
    // Relaxed: a removal made before its table's write lock was released
    // is ordered before our taking of the lock by the lock itself.
    return db_name_removals.load(std::memory_order_relaxed) == db_name_cache.removals;
}

// What db_find_table does when status lacks the access asked for (tb locked
// as kind says): tb when the owner or a super user may go on, else null
// with the lock released and *freason badarg (the cause in p) or TRAP (the
// caller helped a pending operation and repeats its call).
DbTable* db_lacking_access(process* p, DbTable* tb, DbLockKind kind, Uint* freason);

// Takes the lock of a table just found, first adapting the number of its
// stripe locks when that was asked for.
QRTS_FORCE_INLINE void db_lock_found(DbTable* tb, DbLockKind kind)
{
    // With one scheduler no lock is taken and no table has write
    // concurrency, whose stripe locks could adapt.
    if (!db_smp)
        return;
    // Relaxed: a hint; the adaptation looks again under the write lock.
    if ((tb->type_flags & (DB_WRITE_CONCURRENCY_AUTO | DB_ORDERED_TYPES)) == DB_WRITE_CONCURRENCY_AUTO &&
        tb->hash.lock_resize_request.load(std::memory_order_relaxed))
        db_hash_adapt_number_of_locks(tb);
    db_table_lock(tb, kind);
}

// db_find_table without the lookup: the table of id (a name, looked up,
// or a table id), locked as kind says, with the access checked.
// name_locked: the caller holds the name's bucket lock.
DbTable* db_find_table_slow(process* p, Term id, Uint32 access, DbLockKind kind, int name_locked, Uint* freason);

// What db_find_table does for a caller not holding a name lock, inline for
// the built-in functions on one key: a name this thread found last needs no
// lookup while no name was removed since; anything else (a name to look
// up, a table id) goes the slow way.
QRTS_FORCE_INLINE DbTable* db_find_table_inline(process* p, Term id, Uint32 access, DbLockKind kind, Uint* freason)
{
    if (DbTable* tb = db_name_cached(id)) {
        db_lock_found(tb, kind);
        // Without locks (one scheduler) nothing ran since the first look.
        if (!db_smp || db_name_cache_holds())
            return (tb->status & access) ? tb : db_lacking_access(p, tb, kind, freason);
        db_table_unlock(tb, kind);
    }
    return db_find_table_slow(p, id, access, kind, 0, freason);
}

// The table a table id's binary stands for; null once it was deleted.
DbTable* db_tid_binary_table(MagicBinary* tid_binary);

// A new table id's binary for tb, of which the table holds one reference.
MagicBinary* db_make_tid_binary(DbTable* tb);
// Links tb at the end of the calling scheduler's list (one more reference).
void db_sched_list_add(QrtsSchedulerData* esdp, DbTable* tb);

// Fails the calling built-in function with badarg carrying the cause atom.
QRTS_FORCE_INLINE Term db_badarg_cause(process* p, Term cause)
{
    p->fvalue = cause;
    p->fail_reason = QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE;
    return THE_NON_VALUE;
}

QRTS_FORCE_INLINE Term db_fail(process* p, Uint freason)
{
    p->fail_reason = freason;
    return THE_NON_VALUE;
}

// Drops the table's reference to the state of an unfinished list insert,
// if it has one; the caller holds the table's write lock.
void db_release_insert_state(DbTable* tb);

// A list insert of qts:insert/2 (insert_new 0) or qts:insert_new/2 (1):
// list_or_cont is a list of two or more objects, or the continuation of an
// insert that yielded (drux/db/qrts_db_insert_list.cpp).
Term qts_insert_list(process* p, Term tab, Term list_or_cont, int insert_new);

// ---------------------------------------------------------------------------
// Deleting (drux/db/qrts_db_delete.cpp)

// Makes tb unreachable (write-locked by the caller, which removing the name
// may release and retake); the fixations it had, which the caller charges.
Sint db_make_deleted(process* p, DbTable* tb);
// Frees the next part of deleted tb's contents within reds: the reductions
// left, negative while work remains. With the contents gone tb leaves p's
// list (p owns it) and the freeing's reference goes.
Sint db_free_table_step(process* p, DbTable* tb, Sint reds);

// ---------------------------------------------------------------------------
// Owners and fixations (drux/db/qrts_db_owner.cpp)

// One more fixation of tb by p (tb locked in any kind).
void db_proc_fix_table(process* p, DbTable* tb);
// One fixation of p fewer, if it has one; purges a hash table whose last
// fixation went, which may upgrade a read lock: *kind is what the caller
// holds after.
void db_proc_unfix_table(process* p, DbTable* tb, DbLockKind* kind);
// Drops every fixation of a table being deleted (other processes' records
// go to them as system tasks); how many there were.
Sint db_free_all_fixations(process* p, DbTable* tb);
// [{Pid, Count}, ...] of tb's fixations on p's heap.
Term db_fixations_list(process* p, DbTable* tb);
// The first of p's fixation records, and the exit's step that drops one
// (the work done).
DbFixRecord* db_first_fixation(process* p);
Sint db_exit_free_fixation(process* p, DbFixRecord* fix);

// The new owner's {'QTS-TRANSFER', Tab, FromPid, Gift}; the caller holds
// receiver_locks on the receiver.
void db_send_transfer(process* sender, process* receiver, Uint32 receiver_locks, DbTable* tb, Term gift);
// The gift stored with the heir (drux/db/qrts_db_heir.cpp).
Term db_heir_gift(DbTable* tb);
// tb, whose owner field became `to` under its write lock, moves from
// `from`'s list to `to`'s (the table lock released; `to`'s main lock held).
void db_change_owner(process* from, process* to, DbTable* tb);

// ---------------------------------------------------------------------------
// Information (drux/db/qrts_db_info.cpp)

// The table's lines: name, implementation, counts, settings.
void db_print_table(PrintTarget to, void* to_arg, int show, DbTable* tb);
// Every table of every normal scheduler (reachable_only: those whose id
// still finds them); no lock: for dumps made while nothing changes tables.
void qrts_db_foreach_table(void (*func)(DbTable*, void*), void* arg, int reachable_only);
// Every reachable table with its owner, for crash dumps.
void db_info(PrintTarget to, void* to_arg, int show);
