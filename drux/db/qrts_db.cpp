// The table core: finding and locking tables, table ids, the scheduler and
// owner lists, releasing table records, start-up and counts.
#include "drux/db/qrts_db.h"

#include <algorithm>
#include <new>

#include "drux/db/qrts_db_internal.h"
#include "drux/db/qrts_db_match.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

int qrts_qts_always_compress QRTS_LOW_WRITE;
int qrts_qts_realloc_always_moves QRTS_LOW_WRITE;
int user_requested_db_max_tabs QRTS_LOW_WRITE;
Sint32 qrts_qts_rwmtx_spin_count QRTS_LOW_WRITE = -1;
Uint32 db_table_limit QRTS_LOW_WRITE;
bool db_smp QRTS_LOW_WRITE;

// Bytes of the front end outside tables. Relaxed: a statistic.
static std::atomic<Sint> qrts_qts_misc_mem_size;

void qrts_qts_misc_mem_add(Sint bytes) { qrts_qts_misc_mem_size.fetch_add(bytes, std::memory_order_relaxed); }
Uint qrts_get_qts_misc_mem_size(void) { return (Uint)qrts_qts_misc_mem_size.load(std::memory_order_relaxed); }
Uint qrts_db_get_max_tabs(void) { return db_table_limit; }

static void badarg_cause(process* p, Term cause, Uint* freason)
{
    p->fvalue = cause;
    *freason = QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE;
}

// ---------------------------------------------------------------------------
// Table ids

// The payload of a tid_binary: the table, cleared once by db_unlink_table's
// exchange (so exactly one deleter releases the id's reference); loaded with
// acquire by lookups, which then read the table's fields.
static std::atomic<DbTable*>* tid_table(MagicBinary* mb) { return (std::atomic<DbTable*>*)qrts_magic_bin_data(mb); }

DbTable* db_tid_binary_table(MagicBinary* tid_binary) { return tid_table(tid_binary)->load(std::memory_order_acquire); }

// A table id kept after the table went stays a valid term that is simply not
// found: nothing to do when the binary goes.
static int db_tid_destructor(Binary* bin) { return 1; }

DbTable* db_tid_to_table(Term tid, Term* cause)
{
    if (!is_internal_magic_ref(tid) || qrts_magic_ref_binary(tid)->destructor != db_tid_destructor) {
        *cause = am_type;
        return nullptr;
    }
    DbTable* tb = tid_table(qrts_magic_ref_binary(tid))->load(std::memory_order_acquire);
    if (!tb)
        *cause = am_id;
    return tb;
}

Term qrts_db_make_tid(process* p, DbTable* tb)
{
    Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
    Term tid = qrts_mk_magic_ref(&hp, &p->off_heap, tb->tid_binary);
    p->off_heap.overhead += tb->tid_binary->orig_size / sizeof(Uint);
    return tid;
}

MagicBinary* db_make_tid_binary(DbTable* tb)
{
    MagicBinary* mb =
        qrts_create_magic_binary_type(QRTS_ALC_T_MAGIC_INDIRECTION, sizeof(std::atomic<DbTable*>), db_tid_destructor);
    new (qrts_magic_bin_data(mb)) std::atomic<DbTable*>(tb);
    // The table's own reference, released when its record is freed.
    qrts_bin_inc_refc(qrts_magic_binary_as_binary(mb));
    return mb;
}

// ---------------------------------------------------------------------------
// The table lock

// Whether kind holds the table's write lock.
static bool db_kind_is_write(DbTable* tb, DbLockKind kind)
{
    return kind == DB_LOCK_WRITE || (kind == DB_LOCK_WRITE_REC && !(tb->type_flags & DB_WRITE_CONCURRENCY));
}

// ---------------------------------------------------------------------------
// Finding a table

// The caller's access is lacking (status has none of the requested bits):
// the owner and a super user pass unless an operation is pending; a pending
// operation is helped along, after which the caller repeats its call.
DbTable* db_lacking_access(process* p, DbTable* tb, DbLockKind kind, Uint* freason)
{
    if (!(tb->status & DB_OP_PENDING)) {
        if (tb->owner == p->id || (!(tb->status & DB_DELETING) && (p->flags & F_TABLE_SUPER_USER)))
            return tb;
        Term cause = (tb->status & DB_DELETING) ? am_id : am_access;
        db_table_unlock(tb, kind);
        badarg_cause(p, cause, freason);
        return nullptr;
    }
    if (!db_kind_is_write(tb, kind)) {
        db_table_unlock(tb, kind);
        db_table_lock(tb, DB_LOCK_WRITE);
    }
    // Another helper may have finished the operation while the lock was
    // free.
    if (tb->status & DB_OP_PENDING) {
        if (tb->insert_state) {
            db_insert_list_resume(p, tb->insert_state);
        } else if (!(tb->status & DB_DELETING)) {
            Sint reds = tb->ops->db_delete_all_objects(p, tb, p->reds_left, nullptr);
            if (reds >= 0) {
                tb->status = (tb->type_flags & DB_ACCESS_BITS) | (tb->status & ~(Uint32)DB_OP_PENDING);
                qrts_charge_reds(p, (Uint)(p->reds_left - reds));
            } else {
                p->reds_left = 0;
            }
        }
    }
    db_table_unlock(tb, DB_LOCK_WRITE);
    *freason = QRTS_FREASON_TRAP;
    return nullptr;
}

// The table registered under name, locked as kind says, or null. The name
// lock is held from the lookup until the table is locked, so that a rename
// or delete cannot come between.
static DbTable* db_find_named(Term name, DbLockKind kind, int name_locked)
{
    qthr_rwmutex* name_lock = nullptr;
    if (!name_locked && db_smp) {
        name_lock = db_name_lock(name);
        qthr_rwmutex_rlock(name_lock);
    }
    // Relaxed: read under the name lock, which every removal of this name
    // holds for writing: the count changes after the table found here
    // stops standing for the name.
    Uint64 removals = db_name_removals.load(std::memory_order_relaxed);
    DbTable* tb = db_name_lookup(name);
    if (tb) {
        db_lock_found(tb, kind);
        // A caller holding the name lock (a rename) leaves the thread's
        // last table as it was.
        if (!name_locked)
            db_name_cache = DbNameCache{name, tb, removals};
    }
    if (name_lock)
        qthr_rwmutex_runlock(name_lock);
    return tb;
}

DbTable* db_find_table_slow(process* p, Term id, Uint32 access, DbLockKind kind, int name_locked, Uint* freason)
{
    DbTable* tb;
    if (is_atom(id)) {
        tb = db_find_named(id, kind, name_locked);
        if (!tb) {
            badarg_cause(p, am_id, freason);
            return nullptr;
        }
    } else {
        Term cause;
        tb = db_tid_to_table(id, &cause);
        if (!tb) {
            badarg_cause(p, cause, freason);
            return nullptr;
        }
        db_lock_found(tb, kind);
    }
    if (!(tb->status & access))
        return db_lacking_access(p, tb, kind, freason);
    return tb;
}

DbTable* db_find_table(process* p, Term id, Uint32 access, DbLockKind kind, int name_locked, Uint* freason)
{
    return name_locked ? db_find_table_slow(p, id, access, kind, name_locked, freason)
                       : db_find_table_inline(p, id, access, kind, freason);
}

// ---------------------------------------------------------------------------
// Releasing table records

static void db_free_table_record(void* arg)
{
    DbTable* tb = (DbTable*)arg;
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, -(Sint)qrts_flxctr_nr_of_allocated_bytes(&tb->counters));
    if (db_smp) {
        qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, -(Sint)qthr_rwmutex_size(&tb->rwlock));
        int res = qthr_rwmutex_destroy(&tb->rwlock);
        if (res != 0)
            qrts_thr_fatal_error(res, "destroy rwmutex");
        res = qthr_mutex_destroy(&tb->fix_lock);
        if (res != 0)
            qrts_thr_fatal_error(res, "destroy mutex");
    }
    qrts_bin_release(qrts_magic_binary_as_binary(tb->tid_binary));
    qrts_flxctr_destroy(&tb->counters, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
    qrts_free(QRTS_ALC_T_DB_TAB, tb);
}

void db_table_release(DbTable* tb)
{
    // acq_rel: every holder's use of the table comes before the free.
    if (tb->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        qrts_schedule_thr_prgr_later_cleanup_op(db_free_table_record, tb, &tb->free_op, sizeof(DbTable));
}

// ---------------------------------------------------------------------------
// The scheduler's list of tables

void db_sched_list_add(QrtsSchedulerData* esdp, DbTable* tb)
{
    tb->refcount.fetch_add(1, std::memory_order_relaxed);
    DbTable* head = esdp->qts.tables;
    if (!head) {
        tb->sched_next = tb->sched_prev = tb;
        esdp->qts.tables = tb;
    } else {
        tb->sched_next = head;
        tb->sched_prev = head->sched_prev;
        head->sched_prev->sched_next = tb;
        head->sched_prev = tb;
    }
    // Relaxed: a count that others read without synchronisation.
    qthr_atomic_inc(&esdp->qts.table_count);
}

static void db_sched_list_remove(QrtsSchedulerData* esdp, DbTable* tb)
{
    if (tb->sched_next == tb) {
        esdp->qts.tables = nullptr;
    } else {
        tb->sched_prev->sched_next = tb->sched_next;
        tb->sched_next->sched_prev = tb->sched_prev;
        if (esdp->qts.tables == tb)
            esdp->qts.tables = tb->sched_next;
    }
    qthr_atomic_dec(&esdp->qts.table_count);
    db_table_release(tb);
}

static void db_unlink_table_remote(void* arg)
{
    db_sched_list_remove(qrts_get_scheduler_data(), (DbTable*)arg);
}

void db_unlink_table(process* p, DbTable* tb)
{
    if (!tid_table(tb->tid_binary)->exchange(nullptr, std::memory_order_acq_rel))
        return;
    db_table_release(tb);
    // A scheduler's list is changed only by that scheduler: the one whose
    // number the table id's reference numbers carry.
    Uint32 no = qrts_ref_thr_id(tb->tid_binary->refn);
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL && esdp->term.thr_id == no)
        db_sched_list_remove(esdp, tb);
    else
        qrts_schedule_misc_aux_work((int)no, db_unlink_table_remote, tb);
}

Uint qrts_qts_table_count(void)
{
    Uint n = 0;
    for (int i = 0; i < qrts_no_schedulers; i++)
        n += (Uint)qthr_atomic_read(&qrts_aligned_scheduler_data[i].qts.table_count);
    return n;
}

// ---------------------------------------------------------------------------
// The owner's list

void db_owner_list_add(process* p, DbTable* tb)
{
    tb->refcount.fetch_add(1, std::memory_order_relaxed);
    qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    DbTable* head = (DbTable*)qrts_psd_get(p, QRTS_PSD_QTS_OWNED_TABLES);
    if (!head) {
        tb->owner_next = tb->owner_prev = tb;
        qrts_psd_set_init(p, QRTS_PSD_QTS_OWNED_TABLES, tb);
    } else {
        tb->owner_next = head;
        tb->owner_prev = head->owner_prev;
        head->owner_prev->owner_next = tb;
        head->owner_prev = tb;
    }
    qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
}

void db_owner_list_remove(process* p, DbTable* tb)
{
    qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    DbTable* head = (DbTable*)qrts_psd_get(p, QRTS_PSD_QTS_OWNED_TABLES);
    if (tb->owner_next == tb) {
        QRTS_ASSERT(head == tb);
        qrts_psd_set(p, QRTS_PSD_QTS_OWNED_TABLES, nullptr);
    } else {
        tb->owner_prev->owner_next = tb->owner_next;
        tb->owner_next->owner_prev = tb->owner_prev;
        if (head == tb)
            qrts_psd_set(p, QRTS_PSD_QTS_OWNED_TABLES, tb->owner_next);
    }
    qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
    db_table_release(tb);
}

// ---------------------------------------------------------------------------
// Start-up

// The table locks' spin count by busy-wait level, for S schedulers.
static Sint32 db_spin_count(int level, int s)
{
    switch (level) {
    case 0:
        return 0;
    case 1:
        return 100;
    case 2:
        return std::min(50 * s + 200, 1000);
    case 4:
        return std::min(100 * s + 2000, 15000);
    case 5:
        return std::min(500 * s + 15000, 32767);
    case 6:
        return 32767;
    default:
        return -1;
    }
}

void init_db(int busy_wait_level)
{
    db_smp = qrts_no_schedulers > 1;
    qrts_qts_rwmtx_spin_count = db_spin_count(busy_wait_level, qrts_no_schedulers);
    qrts_qts_misc_mem_size.store(0, std::memory_order_relaxed);
    db_table_limit = user_requested_db_max_tabs > 8192 ? (Uint32)user_requested_db_max_tabs : 8192;
    db_names_init((Uint)1 << qrts_fit_in_bits_int32((Sint32)db_table_limit - 1));
    db_initialize_hash();
    db_initialize_tree();
    db_initialize_util();
}
