// List inserts: qts:insert/2 and qts:insert_new/2 given a list of two or
// more objects insert them as one operation. No other process sees part of
// the list in the table, insert_new inserts nothing when any key is present,
// and the work is spread over as many scheduling slices as it needs.
//
// The procedure is written once as a resumable sequence of steps (below):
// check the list; then either insert straight from the caller's heap under
// the table's write lock when the budget covers the whole list and the table
// is not a bag (the direct path, which never yields), or copy every object
// outside the lock, take the lock and insert the copies (the copying path).
// Its locals live in a QtsInsertListState: on the stack until the first
// yield, then in a magic binary that the caller holds through a continuation
// reference in place of its object list. When it yields while holding the
// table (the global phase, status 1), the table is marked DB_OP_PENDING and
// keeps a reference to the state: every other operation on the table first
// runs the procedure to its end with its own reductions, so readers see
// none or all of the list.
//
// The budget counts 8 units per reduction; the units used are charged back
// divided by 8.
#include <algorithm>
#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/db/qrts_db_internal.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

#define IL_UNITS_PER_RED 8
#define IL_BUDGET_MAX ((Sint)(~(Uint)0 >> 2))

// The steps of the procedure, in the order they run.
enum IlStep {
    IL_CHECK,         // count the list; 1 unit per element
    IL_BAD_LIST,      // a bad list: lock, to report an inaccessible table first
    IL_DIRECT,        // lock, insert from the heap (insert_new: member test first)
    IL_COPY,          // copy every object; 1 unit per element
    IL_COPY_LOCK,     // lock (status 1 from here on)
    IL_COPIES_MEMBER,  // insert_new: test every copy's key; 1 unit per element
    IL_PUT_COPIES,    // insert the copies; 1 + work per element
    IL_DONE,
};

// The result of a procedure that failed with the reason stored in the
// process that ran it (a lock that failed).
#define IL_FAILED_STORED DB_ERR_BAD_PARAM_INFO

struct QtsInsertListState {
    // 0 while the table is not held by the operation; 1 from the moment it
    // holds the table's write lock to insert the copies (the global phase).
    Uint32 status;
    MagicBinary* tid_binary;  // the table handle: one reference once in a binary
    Term tab;                 // the first argument as given
    Term list;                // the object list, on the caller's heap
    Term owner;               // the calling process
    int insert_new;
    // What never changes of the table: read once at the start.
    const DbTableOps* ops;
    Sint32 keypos;
    byte compressed;
    Uint32 type_flags;
    // The procedure's locals.
    int step;
    Term pos;          // the list position of IL_CHECK and IL_COPY
    Sint length;       // IL_CHECK: elements seen; then the list's length or -1
    void* copies;      // prepared objects not inserted yet
    void* copies_tail;
    void* tested;      // IL_COPIES_MEMBER: copies whose key was tested
    void* tested_tail;
    int result;        // once IL_DONE: a DbTableOps code, or IL_FAILED_STORED
};

static int qts_insert_list_state_destructor(Binary* bin);

static QtsInsertListState* il_state(MagicBinary* mb) { return (QtsInsertListState*)qrts_magic_bin_data(mb); }

// ---------------------------------------------------------------------------
// The steps' pieces

static void il_append(void** head, void** tail, const DbTableOps* ops, void* dbterm)
{
    if (*head)
        *tail = ops->db_dbterm_list_append(*tail, dbterm);
    else
        *head = *tail = dbterm;
}

static void il_free_list(QtsInsertListState* s, void** head)
{
    while (void* c = s->ops->db_dbterm_list_remove_first(head))
        s->ops->db_free_dbterm(s->compressed, c);
}

static void il_free_copies(QtsInsertListState* s)
{
    il_free_list(s, &s->copies);
    il_free_list(s, &s->tested);
    s->copies_tail = s->tested_tail = nullptr;
}

enum IlLock { IL_LOCK_OK, IL_LOCK_FAILED, IL_LOCK_TRAP };

// Takes the table's write lock through the table handle (a rename cannot
// redirect the operation), with the access rules of the table lookup; on
// success the status becomes `status` and *tbp the table.
static IlLock il_lock(process* p, QtsInsertListState* s, Uint32 status, DbTable** tbp)
{
    DbTable* tb = db_tid_binary_table(s->tid_binary);
    if (!tb) {
        db_badarg_cause(p, am_id);
        return IL_LOCK_FAILED;
    }
    db_table_lock(tb, DB_LOCK_WRITE);
    if (!(tb->status & DB_PUBLIC)) {
        Uint freason;
        if (!db_lacking_access(p, tb, DB_LOCK_WRITE, &freason)) {
            if (freason == QRTS_FREASON_TRAP)
                return IL_LOCK_TRAP;
            p->fail_reason = freason;
            return IL_LOCK_FAILED;
        }
    }
    // Named by a name that a rename gave away meanwhile.
    if (is_atom(s->tab) && s->tab != tb->name) {
        db_table_unlock(tb, DB_LOCK_WRITE);
        db_badarg_cause(p, am_id);
        return IL_LOCK_FAILED;
    }
    s->status = status;
    *tbp = tb;
    return IL_LOCK_OK;
}

static bool il_has_member_on_heap(QtsInsertListState* s, DbTable* tb)
{
    for (Term l = s->list; is_list(l); l = CDR(list_val(l))) {
        Term member;
        s->ops->db_member(tb, tuple_val(CAR(list_val(l)))[s->keypos], &member);
        if (member == am_true)
            return true;
    }
    return false;
}

static int il_insert_from_heap(QtsInsertListState* s, DbTable* tb, Sint* budget)
{
    for (Term l = s->list; is_list(l); l = CDR(list_val(l))) {
        Sint work = 0;
        int code = s->ops->db_put(tb, CAR(list_val(l)), 0, &work);
        *budget -= 1 + work;
        if (code != DB_OK)
            return code;
    }
    return DB_OK;
}

static void il_finish(QtsInsertListState* s, int result)
{
    s->step = IL_DONE;
    s->result = result;
}

// The lock of a step. Unless it is IL_LOCK_OK, *finished tells whether the
// procedure finished (the lock failed: its failure stored, the copies
// freed) or yields to retry it (TRAP).
static IlLock il_lock_step(process* p, QtsInsertListState* s, Uint32 status, DbTable** tbp, bool* finished)
{
    IlLock r = il_lock(p, s, status, tbp);
    if (r == IL_LOCK_FAILED) {
        il_free_copies(s);
        il_finish(s, IL_FAILED_STORED);
    }
    *finished = r == IL_LOCK_FAILED;
    return r;
}

// Runs the procedure from its current step until it finishes (true; the
// result in s->result, the table still write-locked when s->status is 1)
// or its budget runs out (false; the table write-locked when s->status is
// 1). *tbp: the table while the procedure holds it.
static bool il_run(process* p, QtsInsertListState* s, Sint* budget, DbTable** tbp)
{
    bool finished;
    for (;;) {
        switch (s->step) {
        case IL_CHECK:
            for (; is_list(s->pos); s->pos = CDR(list_val(s->pos))) {
                if (*budget < 1)
                    return false;
                Term e = CAR(list_val(s->pos));
                if (!is_tuple(e) || arityval(*tuple_val(e)) < (Uint)s->keypos)
                    break;
                s->length++;
                --*budget;
            }
            if (!is_nil(s->pos))
                s->length = -1;
            if (s->length < 0) {
                s->step = IL_BAD_LIST;
            } else if (!(s->type_flags & DB_BAG) && *budget >= s->length) {
                s->step = IL_DIRECT;
            } else {
                s->step = IL_COPY;
                s->pos = s->list;
            }
            break;
        case IL_BAD_LIST:
            // An inaccessible table is reported before a bad list.
            if (il_lock_step(p, s, 0, tbp, &finished) != IL_LOCK_OK)
                return finished;
            db_table_unlock(*tbp, DB_LOCK_WRITE);
            il_finish(s, DB_ERR_BAD_ITEM);
            return true;
        case IL_DIRECT: {
            if (il_lock_step(p, s, 0, tbp, &finished) != IL_LOCK_OK)
                return finished;
            // Nothing below yields: the budget covers the list.
            Sint raised = IL_BUDGET_MAX - *budget;
            *budget = IL_BUDGET_MAX;
            int code = s->insert_new && il_has_member_on_heap(s, *tbp) ? DB_OK_FALSE : il_insert_from_heap(s, *tbp, budget);
            db_table_unlock(*tbp, DB_LOCK_WRITE);
            *budget -= raised;
            il_finish(s, code);
            return true;
        }
        case IL_COPY:
            for (; is_list(s->pos); s->pos = CDR(list_val(s->pos))) {
                if (*budget < 1)
                    return false;
                il_append(&s->copies, &s->copies_tail, s->ops,
                          s->ops->db_eterm_to_dbterm(s->compressed, s->keypos, CAR(list_val(s->pos))));
                --*budget;
            }
            s->step = IL_COPY_LOCK;
            break;
        case IL_COPY_LOCK:
            if (il_lock_step(p, s, 1, tbp, &finished) != IL_LOCK_OK)
                return finished;
            s->step = s->insert_new ? IL_COPIES_MEMBER : IL_PUT_COPIES;
            break;
        case IL_COPIES_MEMBER:
            while (s->copies) {
                if (*budget < 1)
                    return false;
                void* c = s->ops->db_dbterm_list_remove_first(&s->copies);
                il_append(&s->tested, &s->tested_tail, s->ops, c);
                Term member;
                s->ops->db_member(*tbp, s->ops->db_get_dbterm_key(*tbp, c), &member);
                --*budget;
                if (member == am_true) {
                    il_free_copies(s);
                    il_finish(s, DB_OK_FALSE);
                    return true;
                }
            }
            s->copies = s->tested;
            s->copies_tail = s->tested_tail;
            s->tested = s->tested_tail = nullptr;
            s->step = IL_PUT_COPIES;
            break;
        case IL_PUT_COPIES:
            while (s->copies) {
                if (*budget < 1)
                    return false;
                void* c = s->ops->db_dbterm_list_remove_first(&s->copies);
                Sint work = 0;
                int code = s->ops->db_put_dbterm(*tbp, c, 0, &work);
                *budget -= 1 + work;
                if (code != DB_OK) {
                    s->ops->db_free_dbterm(s->compressed, c);
                    il_free_copies(s);
                    il_finish(s, code);
                    return true;
                }
            }
            il_finish(s, DB_OK);
            return true;
        default:
            QRTS_INTERNAL_ERROR("list insert resumed after it finished");
        }
    }
}

// Runs the procedure with p's reductions and charges them. Every run gets
// at least one reduction's worth of units, so that each call makes progress
// even when the caller's time slice is spent.
static bool il_run_charged(process* p, QtsInsertListState* s, DbTable** tbp)
{
    const Sint start = (Sint)std::max<Sint32>(p->reds_left, 1) * IL_UNITS_PER_RED;
    Sint budget = start;
    bool done = il_run(p, s, &budget, tbp);
    if (budget < start)
        qrts_charge_reds(p, (Uint)((start - budget) / IL_UNITS_PER_RED));
    return done;
}

// ---------------------------------------------------------------------------
// The built-in functions' side

// The result of a finished procedure as the built-in function returns it.
static Term il_result(process* p, int result)
{
    switch (result) {
    case DB_OK:
        return am_true;
    case DB_OK_FALSE:
        return am_false;
    case DB_ERR_SYSTEM_LIMIT:
        return db_fail(p, QRTS_FREASON_SYSTEM_LIMIT);
    case IL_FAILED_STORED:
        return THE_NON_VALUE;
    default:
        return db_fail(p, QRTS_FREASON_BADARG);
    }
}

static const export_* il_export(int insert_new)
{
    return &bif_trap_exports__[insert_new ? BIF_qts_insert_new_2 : BIF_qts_insert_2];
}

// The procedure stopped before its end: the state moves into a binary at
// the first yield, a procedure holding the table marks it pending and lets
// it go, and the process traps to call the built-in function again with the
// continuation in place of its list. Its heap holds the list the procedure
// walks: no garbage collection until then.
static Term il_yield(process* p, MagicBinary* mb, QtsInsertListState* local, Term cont, DbTable* tb)
{
    if (!mb) {
        mb = qrts_create_magic_binary_type(QRTS_ALC_T_BINARY, sizeof(QtsInsertListState),
                                           qts_insert_list_state_destructor);
        memcpy((void*)il_state(mb), local, sizeof(QtsInsertListState));
        qrts_bin_inc_refc(qrts_magic_binary_as_binary(local->tid_binary));
        Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
        cont = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
        p->off_heap.overhead += mb->orig_size / sizeof(Uint);
    }
    QtsInsertListState* s = il_state(mb);
    if (s->status == 1) {
        if (!tb->insert_state) {
            tb->status = (tb->status & ~(Uint32)DB_ACCESS_BITS) | DB_OP_PENDING;
            qrts_bin_inc_refc(qrts_magic_binary_as_binary(mb));
            tb->insert_state = mb;
        }
        db_table_unlock(tb, DB_LOCK_WRITE);
    }
    qrts_set_gc_state(p, 0);
    Term args[2] = {s->tab, cont};
    return qrts_bif_trap(p, il_export(s->insert_new), args, 2);
}

void db_release_insert_state(DbTable* tb)
{
    if (MagicBinary* mb = tb->insert_state) {
        tb->insert_state = nullptr;
        qrts_bin_release(qrts_magic_binary_as_binary(mb));
    }
}

// The procedure finished on behalf of the table: it no longer waits for it.
static void il_release_table(QtsInsertListState* s, MagicBinary* mb, DbTable* tb)
{
    if (s->status == 1 && tb->insert_state == mb) {
        tb->status = (tb->status & ~(Uint32)DB_OP_PENDING) | (tb->type_flags & DB_ACCESS_BITS);
        db_release_insert_state(tb);
    }
}

void db_insert_list_resume(process* p, MagicBinary* mb)
{
    QtsInsertListState* s = il_state(mb);
    DbTable* tb = db_tid_binary_table(s->tid_binary);
    DbTable* held = tb;
    // Releasing the table's reference may free the state (when its
    // inserter has ended): nothing of it is read after.
    if (il_run_charged(p, s, &held))
        il_release_table(s, mb, tb);
}

static Term il_start(process* p, Term tab, Term list, int insert_new)
{
    DbTable* tb;
    if (is_atom(tab)) {
        qthr_rwmutex* name_lock = db_smp ? db_name_lock(tab) : nullptr;
        if (name_lock)
            qthr_rwmutex_rlock(name_lock);
        tb = db_name_lookup(tab);
        if (name_lock)
            qthr_rwmutex_runlock(name_lock);
        if (!tb)
            return db_badarg_cause(p, am_id);
    } else {
        Term cause;
        tb = db_tid_to_table(tab, &cause);
        if (!tb)
            return db_badarg_cause(p, cause);
    }
    QtsInsertListState local;
    memset(&local, 0, sizeof(local));
    local.tid_binary = tb->tid_binary;
    local.tab = tab;
    local.list = list;
    local.owner = p->id;
    local.insert_new = insert_new;
    local.ops = tb->ops;
    local.keypos = tb->keypos;
    local.compressed = tb->compressed;
    local.type_flags = tb->type_flags;
    local.step = IL_CHECK;
    local.pos = list;
    DbTable* held = tb;
    if (!il_run_charged(p, &local, &held))
        return il_yield(p, nullptr, &local, THE_NON_VALUE, held);
    if (local.status == 1)
        db_table_unlock(held, DB_LOCK_WRITE);
    return il_result(p, local.result);
}

// The call again with the continuation cont.
static Term il_resume(process* p, Term cont)
{
    MagicBinary* mb = qrts_magic_ref_data_of(cont, qts_insert_list_state_destructor) ? qrts_magic_ref_binary(cont)
                                                                                    : nullptr;
    if (!mb || il_state(mb)->owner != p->id)
        return db_fail(p, QRTS_FREASON_BADARG);
    QtsInsertListState* s = il_state(mb);
    qrts_set_gc_state(p, 1);
    // Only this process changes status, and only helpers holding the table
    // touch the rest of a state in the global phase.
    DbTable* tb = db_tid_binary_table(s->tid_binary);
    if (s->status == 1) {
        // Between slices the table may have gone, or another process may
        // have run the procedure to its end.
        if (!tb)
            return s->step == IL_DONE ? il_result(p, s->result) : db_badarg_cause(p, am_id);
        db_table_lock(tb, DB_LOCK_WRITE);
        if (tb->insert_state != mb) {
            db_table_unlock(tb, DB_LOCK_WRITE);
            return s->step == IL_DONE ? il_result(p, s->result) : db_badarg_cause(p, am_id);
        }
    } else if (s->step == IL_DONE) {
        return il_result(p, s->result);
    }
    DbTable* held = tb;
    if (!il_run_charged(p, s, &held))
        return il_yield(p, mb, s, cont, held);
    if (s->status == 1) {
        il_release_table(s, mb, held);
        db_table_unlock(held, DB_LOCK_WRITE);
    }
    return il_result(p, s->result);
}

Term qts_insert_list(process* p, Term tab, Term list_or_cont, int insert_new)
{
    return is_internal_magic_ref(list_or_cont) ? il_resume(p, list_or_cont) : il_start(p, tab, list_or_cont, insert_new);
}

// The last holder let go (the caller's heap, the table): copies that were
// never inserted go with it.
static int qts_insert_list_state_destructor(Binary* bin)
{
    QtsInsertListState* s = il_state(qrts_binary_as_magic(bin));
    il_free_copies(s);
    qrts_bin_release(qrts_magic_binary_as_binary(s->tid_binary));
    return 1;
}
