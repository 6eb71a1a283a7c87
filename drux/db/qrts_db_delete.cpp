// Deleting tables, and the exit of a process that owns or fixes tables. A
// deleted table becomes unreachable at once, under its write lock: no
// access bits, DB_DELETING, no pending list insert, no name, no heir's gift,
// no fixations, no id. Its contents are freed after, without the lock
// (nobody can reach them), in steps charged to the deleting process's
// reductions; then the table leaves its owner's list and the record goes
// once the last reference does.
//
// An exiting owner hands each table to its heir when the heir still lives
// (the same process that was named: its start interval matches), with the
// transfer message when a gift was given, and deletes the others; then it
// drops its fixations of other tables.
#include "drux/db/qrts_db_internal.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "sys/posix/qrts_exit.h"

enum DbExitStep : Uint32 {
    DB_EXIT_OWNED = 0,      // hand over or delete the first table of the owner's list
    DB_EXIT_FREEING = 1,    // free the contents of the table deleted last
    DB_EXIT_FIXATIONS = 2,  // drop the fixations of other tables
};

// What the exit's cleanup keeps between its calls (memory type
// db_proc_cleanup_state), allocated at its first yield.
struct DbProcCleanupState {
    Uint32 step;
    DbTable* tb;  // DB_EXIT_FREEING: the table being freed
};

Sint db_make_deleted(process* p, DbTable* tb)
{
    tb->status = (tb->status & ~(Uint32)(DB_ACCESS_BITS | DB_DELETING | DB_OP_PENDING)) | DB_DELETING;
    db_release_insert_state(tb);
    if (tb->status & DB_NAMED_TABLE)
        db_name_remove(tb, 0);
    db_free_heir_data(tb);
    tb->heir = am_none;
    Sint fixations = db_free_all_fixations(p, tb);
    db_unlink_table(p, tb);
    return fixations;
}

Sint db_free_table_step(process* p, DbTable* tb, Sint reds)
{
    reds = tb->ops->db_free_table_continue(tb, reds);
    if (reds >= 0) {
        db_owner_list_remove(p, tb);
        db_table_release(tb);
    }
    return reds;
}

// The first table of p's list, or null.
static DbTable* db_first_owned(process* p)
{
    qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    DbTable* tb = (DbTable*)qrts_psd_get(p, QRTS_PSD_QTS_OWNED_TABLES);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
    return tb;
}

// The heir of tb (write-locked by the exiting owner p) with its main lock,
// or null: no heir, or it is gone. May release and retake the table lock
// to wait for the heir's lock; *still_owner false when the table was given
// away meanwhile.
static process* db_lock_heir(process* p, DbTable* tb, bool* still_owner)
{
    *still_owner = true;
    for (;;) {
        Term heir = tb->heir;
        if (heir == am_none || heir == p->id)
            return nullptr;
        process* hp = qrts_pid2proc_opt(p, QRTS_PROC_LOCK_MAIN, heir, QRTS_PROC_LOCK_MAIN, QRTS_P2P_FLG_TRY_LOCK);
        if (hp != &qrts_invalid_process)
            return hp;
        // Busy: wait for the heir without holding the table.
        db_table_unlock(tb, DB_LOCK_WRITE);
        hp = qrts_pid2proc_opt(p, QRTS_PROC_LOCK_MAIN, heir, QRTS_PROC_LOCK_MAIN, 0);
        db_table_lock(tb, DB_LOCK_WRITE);
        if (tb->owner != p->id) {
            *still_owner = false;
        } else if (tb->heir == heir) {
            return hp;
        }
        if (hp)
            qrts_proc_unlock(hp, QRTS_PROC_LOCK_MAIN);
        if (!*still_owner)
            return nullptr;
    }
}

// Step 0 for tb: true when it went to its heir (or away already); false
// when it was deleted (its contents to free next), *fixations the
// fixations that went with it.
static bool db_exit_table(process* p, DbTable* tb, Sint* fixations)
{
    db_table_lock(tb, DB_LOCK_WRITE);
    if (tb->owner != p->id) {
        db_table_unlock(tb, DB_LOCK_WRITE);
        return true;
    }
    bool still_owner;
    process* heir = db_lock_heir(p, tb, &still_owner);
    if (!still_owner) {
        db_table_unlock(tb, DB_LOCK_WRITE);
        return true;
    }
    if (heir && heir->birth_interval == tb->heir_interval) {
        tb->owner = heir->id;
        db_table_unlock(tb, DB_LOCK_WRITE);
        db_change_owner(p, heir, tb);
        if (tb->heir_data != 0)
            db_send_transfer(p, heir, QRTS_PROC_LOCK_MAIN, tb, db_heir_gift(tb));
        qrts_proc_unlock(heir, QRTS_PROC_LOCK_MAIN);
        return true;
    }
    if (heir)
        qrts_proc_unlock(heir, QRTS_PROC_LOCK_MAIN);
    *fixations = db_make_deleted(p, tb);
    db_table_unlock(tb, DB_LOCK_WRITE);
    return false;
}

int qrts_db_process_exiting(process* p, Uint32 plocks, void** yield_state)
{
    DbProcCleanupState* saved = (DbProcCleanupState*)*yield_state;
    DbProcCleanupState s = saved ? *saved : DbProcCleanupState{DB_EXIT_OWNED, nullptr};
    const Sint start = p->reds_left;
    Sint reds = start;
    bool done = false;
    while (!done && reds > 0) {
        switch (s.step) {
        case DB_EXIT_OWNED: {
            DbTable* tb = db_first_owned(p);
            if (!tb) {
                s.step = DB_EXIT_FIXATIONS;
                break;
            }
            Sint fixations = 0;
            if (!db_exit_table(p, tb, &fixations)) {
                reds -= fixations;
                s = DbProcCleanupState{DB_EXIT_FREEING, tb};
            } else {
                reds--;
            }
            break;
        }
        case DB_EXIT_FREEING:
            reds = db_free_table_step(p, s.tb, reds);
            if (reds >= 0)
                s = DbProcCleanupState{DB_EXIT_OWNED, nullptr};
            break;
        case DB_EXIT_FIXATIONS: {
            DbFixRecord* fix = db_first_fixation(p);
            if (!fix) {
                done = true;
                break;
            }
            reds -= db_exit_free_fixation(p, fix);
            break;
        }
        default:
            qrts_exit(QRTS_EXIT_ABORT, "%s:%d:qrts_db_process_exiting(): Bad internal state\n", __FILE__, __LINE__);
        }
    }
    if (start > 0)
        qrts_charge_reds(p, (Uint)(start - (reds > 0 ? reds : 0)));
    if (done) {
        if (saved)
            qrts_free(QRTS_ALC_T_DB_PROC_CLEANUP_STATE, saved);
        *yield_state = nullptr;
        return 0;
    }
    if (!saved)
        saved = (DbProcCleanupState*)qrts_alloc(QRTS_ALC_T_DB_PROC_CLEANUP_STATE, sizeof(DbProcCleanupState));
    *saved = s;
    *yield_state = saved;
    return 1;
}
