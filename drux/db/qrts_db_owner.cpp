// Owners and fixations: fixing a table for safe traversal, giving a table
// away, the transfer message its new owner gets, changing its heir and
// protection, deleting a table by qts:delete/1 in steps.
//
// A fixation is counted per process in a DbFixRecord, which sits both in
// the table's red-black tree of fixations (ordered by process address,
// under fix_lock) and in the fixing process's circular list (changed only
// by that process: a deleter hands other processes' records to them as a
// system task). A record holds a reference to the table id's binary, so its
// process can tell later whether the table still exists.
#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/db/qrts_db_internal.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_rbtree.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/proc/qrts_sys_task_deps.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"

struct DbFixRecord {
    DbFixRecord* proc_next;  // the fixing process's circular list
    DbFixRecord* proc_prev;
    MagicBinary* tid_binary;  // one reference
    QrtsRbLinks tree;         // the table's tree, by process address
    process* proc;
    Uint64 count;
};

static DbFixRecord* fix_of_links(QrtsRbLinks* l) { return (DbFixRecord*)((char*)l - offsetof(DbFixRecord, tree)); }

static void fix_mem(DbTable* tb, Sint bytes)
{
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, bytes);
    qrts_qts_misc_mem_add(bytes);
}

static void fix_lock(DbTable* tb)
{
    if (db_smp)
        qthr_mutex_lock(&tb->fix_lock);
}
static void fix_unlock(DbTable* tb)
{
    if (db_smp)
        qthr_mutex_unlock(&tb->fix_lock);
}

// ---------------------------------------------------------------------------
// The process's list

static void fix_proc_link(process* p, DbFixRecord* fix)
{
    DbFixRecord* head = (DbFixRecord*)qrts_psd_get(p, QRTS_PSD_QTS_FIXED_TABLES);
    if (!head) {
        fix->proc_next = fix->proc_prev = fix;
        qrts_psd_set_init(p, QRTS_PSD_QTS_FIXED_TABLES, fix);
    } else {
        fix->proc_next = head;
        fix->proc_prev = head->proc_prev;
        head->proc_prev->proc_next = fix;
        head->proc_prev = fix;
    }
}

static void fix_proc_unlink(process* p, DbFixRecord* fix)
{
    DbFixRecord* head = (DbFixRecord*)qrts_psd_get(p, QRTS_PSD_QTS_FIXED_TABLES);
    if (fix->proc_next == fix) {
        qrts_psd_set(p, QRTS_PSD_QTS_FIXED_TABLES, nullptr);
    } else {
        fix->proc_prev->proc_next = fix->proc_next;
        fix->proc_next->proc_prev = fix->proc_prev;
        if (head == fix)
            qrts_psd_set(p, QRTS_PSD_QTS_FIXED_TABLES, fix->proc_next);
    }
}

// Frees a record that is in no tree any more (its process's list: the
// caller unlinked it).
static void fix_free(DbFixRecord* fix)
{
    qrts_bin_release(qrts_magic_binary_as_binary(fix->tid_binary));
    qrts_qts_misc_mem_add(-(Sint)sizeof(DbFixRecord));
    qrts_free(QRTS_ALC_T_DB_FIXATION, fix);
}

// ---------------------------------------------------------------------------
// The table's tree (under fix_lock)

static DbFixRecord* fix_find(DbTable* tb, process* p, QrtsRbLinks** parent, bool* right)
{
    QrtsRbLinks* n = tb->fixations;
    *parent = nullptr;
    *right = false;
    while (n) {
        DbFixRecord* fix = fix_of_links(n);
        if (fix->proc == p)
            return fix;
        *parent = n;
        *right = (UWord)p > (UWord)fix->proc;
        n = *right ? n->right : n->left;
    }
    return nullptr;
}

void db_proc_fix_table(process* p, DbTable* tb)
{
    fix_lock(tb);
    tb->fix_count.fetch_add(1, std::memory_order_seq_cst);
    QrtsRbLinks* parent;
    bool right;
    if (DbFixRecord* fix = fix_find(tb, p, &parent, &right)) {
        fix->count++;
        fix_unlock(tb);
        return;
    }
    if (!tb->fixations) {
        tb->fix_time_monotonic = qrts_get_monotonic_time(qrts_proc_sched_data(p));
        tb->fix_time_offset = qrts_get_time_offset();
    }
    DbFixRecord* fix = (DbFixRecord*)qrts_alloc(QRTS_ALC_T_DB_FIXATION, sizeof(DbFixRecord));
    memset((void*)fix, 0, sizeof(*fix));
    fix->tid_binary = tb->tid_binary;
    qrts_bin_inc_refc(qrts_magic_binary_as_binary(tb->tid_binary));
    fix->proc = p;
    fix->count = 1;
    fix_mem(tb, sizeof(DbFixRecord));
    qrts_rb_insert(&tb->fixations, parent, right, &fix->tree);
    fix_unlock(tb);
    p->flags |= F_USES_TABLES;
    fix_proc_link(p, fix);
}

// The purge once the last fixation went; may upgrade a read lock of a table
// with write concurrency (*kind tells what the caller holds after).
static void fix_purge_if_unfixed(DbTable* tb, DbLockKind* kind)
{
    if (tb->fix_count.load(std::memory_order_seq_cst) != 0 || !(tb->type_flags & DB_HASH_TYPES) ||
        !tb->hash.deleted_slots.load(std::memory_order_relaxed))
        return;
    if (*kind != DB_LOCK_WRITE && (tb->type_flags & DB_WRITE_CONCURRENCY) && db_smp) {
        db_table_unlock(tb, *kind);
        db_table_lock(tb, DB_LOCK_WRITE);
        *kind = DB_LOCK_WRITE;
        if (tb->status & (DB_OP_PENDING | DB_DELETING))
            return;
    }
    db_unfix_table_hash(tb);
}

void db_proc_unfix_table(process* p, DbTable* tb, DbLockKind* kind)
{
    fix_lock(tb);
    QrtsRbLinks* parent;
    bool right;
    DbFixRecord* fix = fix_find(tb, p, &parent, &right);
    if (fix) {
        tb->fix_count.fetch_sub(1, std::memory_order_seq_cst);
        if (--fix->count == 0) {
            qrts_rb_delete(&tb->fixations, &fix->tree);
            fix_unlock(tb);
            fix_proc_unlink(p, fix);
            qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, -(Sint)sizeof(DbFixRecord));
            fix_free(fix);
        } else {
            fix_unlock(tb);
        }
    } else {
        fix_unlock(tb);
    }
    fix_purge_if_unfixed(tb, kind);
}

Sint db_free_all_fixations(process* p, DbTable* tb)
{
    Sint n = 0;
    fix_lock(tb);
    QrtsRbLinks* l = qrts_rb_postorder_first(tb->fixations);
    while (l) {
        QrtsRbLinks* next = qrts_rb_postorder_next(l);
        DbFixRecord* fix = fix_of_links(l);
        tb->fix_count.fetch_sub((Sint64)fix->count, std::memory_order_seq_cst);
        fix->count = 0;
        qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, -(Sint)sizeof(DbFixRecord));
        if (fix->proc == p) {
            fix_proc_unlink(p, fix);
            fix_free(fix);
        } else if (!qrts_schedule_qts_free_fixation(fix->proc->id, fix)) {
            // Its process is exiting: its own cleanup finds the record,
            // whose table is gone by then.
        }
        n++;
        l = next;
    }
    tb->fixations = nullptr;
    fix_unlock(tb);
    return n;
}

int qrts_db_execute_free_fixation(process* p, void* fixation)
{
    DbFixRecord* fix = (DbFixRecord*)fixation;
    fix_proc_unlink(p, fix);
    fix_free(fix);
    return 1;
}

// The fixations of tb as [{Pid, Count}, ...] on p's heap, under fix_lock.
Term db_fixations_list(process* p, DbTable* tb)
{
    fix_lock(tb);
    Uint n = 0;
    for (QrtsRbLinks* l = qrts_rb_postorder_first(tb->fixations); l; l = qrts_rb_postorder_next(l))
        n++;
    Term* hp = qrts_halloc(p, 5 * n + 4 * n, 0);
    Term list = NIL;
    for (QrtsRbLinks* l = qrts_rb_postorder_first(tb->fixations); l; l = qrts_rb_postorder_next(l)) {
        DbFixRecord* fix = fix_of_links(l);
        Term count = fix->count <= (Uint64)MAX_SMALL ? make_small(fix->count) : make_small(MAX_SMALL);
        Term tpl = qrts_tuple2(hp, fix->proc->id, count);
        hp += 3;
        list = CONS(hp, tpl, list);
        hp += 2;
    }
    fix_unlock(tb);
    return list;
}

// The exit's step for one fixation record: unlinked from p's list; its
// table (if still there) forgets it. The work done.
Sint db_exit_free_fixation(process* p, DbFixRecord* fix)
{
    fix_proc_unlink(p, fix);
    Sint work = 1;
    DbTable* tb = db_tid_binary_table(fix->tid_binary);
    if (tb) {
        DbLockKind kind = (tb->type_flags & DB_WRITE_CONCURRENCY) ? DB_LOCK_READ : DB_LOCK_WRITE;
        db_table_lock(tb, kind);
        if (!(tb->status & DB_DELETING) && fix->count > 0) {
            fix_lock(tb);
            tb->fix_count.fetch_sub((Sint64)fix->count, std::memory_order_seq_cst);
            fix->count = 0;
            qrts_rb_delete(&tb->fixations, &fix->tree);
            fix_unlock(tb);
            qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, -(Sint)sizeof(DbFixRecord));
            if (tb->fix_count.load(std::memory_order_seq_cst) == 0 && (tb->type_flags & DB_HASH_TYPES))
                work += db_unfix_table_hash(tb);
        }
        db_table_unlock(tb, kind);
    }
    fix_free(fix);
    return work;
}

DbFixRecord* db_first_fixation(process* p) { return (DbFixRecord*)qrts_psd_get(p, QRTS_PSD_QTS_FIXED_TABLES); }

// ---------------------------------------------------------------------------
// The transfer message

void db_send_transfer(process* sender, process* receiver, Uint32 receiver_locks, DbTable* tb, Term gift)
{
    Uint gift_size = size_object_x(gift, nullptr);
    Uint words = 5 + gift_size + ((tb->type_flags & DB_NAMED_TABLE) ? 0 : MAGIC_REF_THING_SIZE);
    Term* hp;
    OffHeap* ohp;
    qmb_mesg* m = qrts_alloc_message_for(receiver, &receiver_locks, words, &hp, &ohp);
    Term tab = tb->name;
    if (!(tb->type_flags & DB_NAMED_TABLE))
        tab = qrts_mk_magic_ref(&hp, ohp, tb->tid_binary);
    Term g = gift_size ? copy_struct_x(gift, gift_size, &hp, ohp, nullptr, nullptr) : gift;
    hp[0] = make_arityval(4);
    hp[1] = am_QTS_TRANSFER;
    hp[2] = tab;
    hp[3] = sender->id;
    hp[4] = g;
    Uint32 held = receiver_locks;
    qrts_queue_message(receiver, receiver_locks, m, make_boxed(hp), sender->id);
    // A lock the allocation took to build on the receiver's heap.
    if (receiver_locks & ~held)
        qrts_proc_unlock(receiver, receiver_locks & ~held);
}

// Moves tb from `from`'s list to `to`'s, after its owner field changed
// under the table's write lock. The lists are changed with the table lock
// released (the owners' status locks come before table locks); the caller
// holds `to`'s main lock, so `to` cannot act on the table meanwhile.
void db_change_owner(process* from, process* to, DbTable* tb)
{
    if (from)
        db_owner_list_remove(from, tb);
    to->flags |= F_USES_TABLES;
    db_owner_list_add(to, tb);
}

// ---------------------------------------------------------------------------
// Built-in functions

static Term db_lookup_failed(process* p, Uint freason, QrtsBifIndex bif, Term* args, Uint arity)
{
    return freason == QRTS_FREASON_TRAP ? qrts_bif_trap(p, &bif_trap_exports__[bif], args, arity)
                                        : db_fail(p, freason);
}

Term qts_safe_fixtable_2(process* p, Term* args, QrtsCodePtr I)
{
    DbLockKind kind = args[1] == am_true ? DB_LOCK_READ : DB_LOCK_WRITE_REC;
    Uint freason;
    DbTable* tb = db_find_table(p, args[0], DB_ACCESS_READ, kind, 0, &freason);
    if (!tb)
        return db_lookup_failed(p, freason, BIF_qts_safe_fixtable_2, args, 2);
    if (args[1] == am_true) {
        db_proc_fix_table(p, tb);
    } else if (args[1] == am_false) {
        if (tb->fix_count.load(std::memory_order_seq_cst) != 0)
            db_proc_unfix_table(p, tb, &kind);
    } else {
        db_table_unlock(tb, kind);
        return db_fail(p, QRTS_FREASON_BADARG);
    }
    db_table_unlock(tb, kind);
    return am_true;
}

Term qts_give_away_3(process* p, Term* args, QrtsCodePtr I)
{
    const Uint32 locks = QRTS_PROC_LOCK_MAIN;
    process* to = is_internal_pid(args[1]) ? qrts_pid2proc_opt(p, QRTS_PROC_LOCK_MAIN, args[1], locks, 0) : nullptr;
    Uint to_locks = to && to != p ? locks : 0;
    Uint freason;
    DbTable* tb = db_find_table(p, args[0], DB_ACCESS_WRITE, DB_LOCK_WRITE, 0, &freason);
    auto release_to = [&]() {
        if (to_locks)
            qrts_proc_unlock(to, to_locks);
    };
    if (!tb) {
        release_to();
        return db_lookup_failed(p, freason, BIF_qts_give_away_3, args, 3);
    }
    Term fail_cause = THE_NON_VALUE;
    if (!to)
        fail_cause = NIL;
    else if (tb->owner != p->id)
        fail_cause = am_not_owner;
    else if (to == p)
        fail_cause = am_owner;
    if (is_value(fail_cause)) {
        db_table_unlock(tb, DB_LOCK_WRITE);
        release_to();
        return is_nil(fail_cause) ? db_fail(p, QRTS_FREASON_BADARG) : db_badarg_cause(p, fail_cause);
    }
    tb->owner = to->id;
    db_table_unlock(tb, DB_LOCK_WRITE);
    db_change_owner(p, to, tb);
    db_send_transfer(p, to, (Uint32)to_locks, tb, args[2]);
    release_to();
    return am_true;
}

Term qts_setopts_2(process* p, Term* args, QrtsCodePtr I)
{
    Uint freason;
    DbTable* tb = db_find_table(p, args[0], DB_ACCESS_WRITE, DB_LOCK_WRITE, 0, &freason);
    if (!tb)
        return db_lookup_failed(p, freason, BIF_qts_setopts_2, args, 2);
    Term heir = THE_NON_VALUE, gift = 0;
    Uint32 protection = 0;
    bool ok = true;
    auto one = [&](Term opt) {
        if (!is_tuple(opt))
            return false;
        Term* tp = tuple_val(opt);
        Uint arity = arityval(tp[0]);
        if (arity == 2 && tp[1] == am_protection && !protection) {
            protection = tp[2] == am_private ? DB_PRIVATE : tp[2] == am_protected ? DB_PROTECTED
                         : tp[2] == am_public                                      ? DB_PUBLIC
                                                                                   : 0;
            return protection != 0;
        }
        if (tp[1] != am_heir || is_value(heir))
            return false;
        if (arity == 2 && tp[2] == am_none) {
            heir = am_none;
            gift = am_undefined;
            return true;
        }
        if ((arity == 2 || arity == 3) && is_internal_pid(tp[2])) {
            heir = tp[2];
            gift = arity == 3 ? tp[3] : 0;
            return true;
        }
        return false;
    };
    Term opts = args[1];
    if (is_tuple(opts)) {
        ok = one(opts);
    } else {
        for (; ok && is_list(opts); opts = CDR(list_val(opts)))
            ok = one(CAR(list_val(opts)));
        ok = ok && is_nil(opts);
    }
    if (!ok || tb->owner != p->id) {
        db_table_unlock(tb, DB_LOCK_WRITE);
        return db_fail(p, QRTS_FREASON_BADARG);
    }
    if (is_value(heir)) {
        db_free_heir_data(tb);
        db_set_heir(p, tb, heir, gift);
    }
    if (protection)
        tb->status = (tb->status & ~(Uint32)DB_ACCESS_BITS) | protection;
    db_table_unlock(tb, DB_LOCK_WRITE);
    return am_true;
}

// The trap argument of a delete in steps: the table's address as a small.
static Term db_delete_trap_arg(DbTable* tb) { return make_small((Sint)((UWord)tb >> 3)); }
static DbTable* db_delete_trap_table(Term t) { return (DbTable*)((UWord)signed_val(t) << 3); }

static Term db_delete_steps(process* p, DbTable* tb, Sint reds)
{
    Sint left = db_free_table_step(p, tb, reds);
    if (left >= 0) {
        if (reds > left)
            qrts_charge_reds(p, (Uint)(reds - left));
        return am_true;
    }
    p->reds_left = 0;
    Term arg = db_delete_trap_arg(tb);
    return qrts_bif_trap(p, &bif_trap_exports__[BIF_qts_delete_trap_1], &arg, 1);
}

Term qts_delete_1(process* p, Term* args, QrtsCodePtr I)
{
    Sint reds = p->reds_left;
    Uint freason;
    DbTable* tb = db_find_table(p, args[0], DB_ACCESS_WRITE, DB_LOCK_WRITE, 0, &freason);
    if (!tb)
        return db_lookup_failed(p, freason, BIF_qts_delete_1, args, 1);
    // A deleter that is not the owner frees the contents: should it die
    // first, its own exit finishes the work. (An exiting owner skips the
    // table, no longer its own, until it left the owner's list.)
    process* owner = nullptr;
    if (tb->owner != p->id) {
        owner = qrts_proc_lookup_raw(tb->owner);
        tb->owner = p->id;
    }
    Sint fixations = db_make_deleted(p, tb);
    db_table_unlock(tb, DB_LOCK_WRITE);
    if (owner)
        db_change_owner(owner, p, tb);
    return db_delete_steps(p, tb, reds - fixations);
}

Term qts_delete_trap_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_small(args[0]))
        return db_fail(p, QRTS_FREASON_BADARG);
    return db_delete_steps(p, db_delete_trap_table(args[0]), p->reds_left);
}
