// Deleting tables. A deleted table becomes unreachable at once, under its
// write lock: no access bits, DB_DELETING, no pending list insert, no
// name, no heir's gift, no id. Its contents are freed after, without the
// lock (nobody can reach them), in steps charged to the deleting process's
// reductions; then the table leaves its owner's list and the record goes
// once the last reference does.
//
// A process that exits deletes every table it owns this way, over as many
// calls of qrts_db_process_exiting as the freeing takes. Heirs do not
// inherit yet: a table is deleted with its owner whatever its heir.
#include "drux/db/qrts_db_internal.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "sys/posix/qrts_exit.h"

enum DbExitStep : Uint32 {
    DB_EXIT_OWNED = 0,    // delete the first table of the owner's list
    DB_EXIT_FREEING = 1,  // free the contents of the table deleted last
};

// What the exit's cleanup keeps between its calls (memory type
// db_proc_cleanup_state), allocated at its first yield.
struct DbProcCleanupState {
    Uint32 step;
    DbTable* tb;  // DB_EXIT_FREEING: the table being freed
};

// Makes tb unreachable; the caller holds its write lock (which removing
// the name may let go and take again: the table is already deleting then).
static void db_make_deleted(process* p, DbTable* tb)
{
    tb->status = (tb->status & ~(Uint32)(DB_ACCESS_BITS | DB_DELETING | DB_OP_PENDING)) | DB_DELETING;
    db_release_insert_state(tb);
    if (tb->status & DB_NAMED_TABLE)
        db_name_remove(tb, 0);
    db_free_heir_data(tb);
    tb->heir = am_none;
    db_unlink_table(p, tb);
}

// Frees the next part of deleted tb's contents within reds; the reductions
// left, negative while work remains. With the contents gone, tb leaves
// p's list (p is its owner) and the freeing's reference goes.
static Sint db_free_table_step(process* p, DbTable* tb, Sint reds)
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

int qrts_db_process_exiting(process* p, Uint32 plocks, void** yield_state)
{
    DbProcCleanupState* saved = (DbProcCleanupState*)*yield_state;
    DbProcCleanupState s = saved ? *saved : DbProcCleanupState{DB_EXIT_OWNED, nullptr};
    const Sint start = p->reds_left;
    Sint reds = start;
    bool done = false;
    while (!done && reds > 0) {
        switch (s.step) {
        case DB_EXIT_OWNED:
            s.tb = db_first_owned(p);
            if (!s.tb) {
                done = true;
                break;
            }
            db_table_lock(s.tb, DB_LOCK_WRITE);
            db_make_deleted(p, s.tb);
            db_table_unlock(s.tb, DB_LOCK_WRITE);
            s.step = DB_EXIT_FREEING;
            break;
        case DB_EXIT_FREEING:
            reds = db_free_table_step(p, s.tb, reds);
            if (reds >= 0)
                s = DbProcCleanupState{DB_EXIT_OWNED, nullptr};
            break;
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
