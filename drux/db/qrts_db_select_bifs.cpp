// The built-in functions that walk a whole table: select, select_reverse,
// match and match_object (whole result or chunks with continuations),
// select_count, select_delete, select_replace, delete_all_objects, the
// trap functions that continue them, first/next/last/prev (and their
// *_lookup forms), slot and the raw walks.
//
// Before each walk the front end decides how safe it is against concurrent
// writers: safe (an ordered table, or the owner's own private or protected
// table), locked (the table lock keeps writers out for the call), or fixed
// (write concurrency: the table is fixed for the call). A call that traps
// fixes the table for the calling process until the operation ends, so that
// its continuation finds every slot where it left it.
#include "drux/bif/qrts_bif.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/db/qrts_db_internal.h"
#include "drux/db/qrts_db_match.h"
#include "drux/term/qrts_term_build.h"

// DB_ERR_SYSTEM_LIMIT keeps its own failure reason; any other failing code a slot returns becomes
// badarg.
static Term db_code_fail(process* p, int code)
{
    return db_fail(p, code == DB_ERR_SYSTEM_LIMIT ? QRTS_FREASON_SYSTEM_LIMIT : QRTS_FREASON_BADARG);
}

// A lookup that answers with a trap makes the process call the same function again from its start
// with the same arguments. Callers therefore use this before they have changed anything.
static Term db_lookup_failed(process* p, Uint freason, const export_* again, Term* args, Uint arity)
{
    return freason == QRTS_FREASON_TRAP ? qrts_bif_trap(p, again, args, arity) : db_fail(p, freason);
}

static DbIterSafety db_iter_safety(process* p, DbTable* tb)
{
    // The owner's own public table does not pass this test, since other processes may write to it.
    // An ordered table passes whoever owns it, even with write concurrency, because this test
    // comes before the one for DB_WRITE_CONCURRENCY.
    if ((tb->status & DB_ORDERED_TYPES) || ((tb->status & (DB_PRIVATE | DB_PROTECTED)) && tb->owner == p->id))
        return DB_ITER_SAFE;
    return (tb->type_flags & DB_WRITE_CONCURRENCY) ? DB_ITER_FIXED : DB_ITER_LOCKED;
}

// A non-value is not enough to tell a trap from a failure, so the fail reason is checked too.
static bool db_trapped(process* p, Term ret) { return is_non_value(ret) && p->fail_reason == QRTS_FREASON_TRAP; }

// The temporary fixation of a DB_ITER_FIXED call.
static void db_fix_for_call(DbTable* tb, DbIterSafety s)
{
    // Just the counter goes up: no DbFixRecord is made, so nothing ties this fixation to the
    // process. It has to be taken back by db_unfix_after_call within the same call.
    if (s == DB_ITER_FIXED)
        tb->fix_count.fetch_add(1, std::memory_order_seq_cst);
}

// Takes back what db_fix_for_call added, so it needs the same safety value. fetch_sub gives the
// count from before the subtraction: 1 means this was the last fixation and the purge of a hash
// table falls to this call, while 2 means another holder remains and the purge is left to it.
static void db_unfix_after_call(DbTable* tb, DbIterSafety s)
{
    if (s == DB_ITER_FIXED && tb->fix_count.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        (tb->type_flags & DB_HASH_TYPES))
        db_unfix_table_hash(tb);
}

// A walk of the table with the safety handling around the slot call.
template <typename Call>
static Term db_walk(process* p, DbTable* tb, DbLockKind kind, Call call)
{
    // The caller hands over a table it has already locked with this kind, and db_walk releases
    // that lock whatever the outcome. The safety is worked out once and kept, so that fixing and
    // unfixing agree.
    DbIterSafety safety = db_iter_safety(p, tb);
    db_fix_for_call(tb, safety);
    Term ret;
    // ret is read only when the code is DB_OK, so a slot that fails may leave it unset.
    int code = call(safety, &ret);
    // The operation will go on in a trap function after the lock is gone, so the process takes a
    // counted fixation of its own. This must come before the temporary one is dropped: with
    // DB_ITER_FIXED on an otherwise unfixed table the count goes 0, 1, 2, 1 and never touches 0,
    // which would start the purge and disturb the slots the continuation relies on.
    // db_trap_continue takes this fixation back.
    if (code == DB_OK && db_trapped(p, ret) && safety != DB_ITER_SAFE)
        db_proc_fix_table(p, tb);
    // Must stay ahead of the unlock, since the purge works on the table.
    db_unfix_after_call(tb, safety);
    db_table_unlock(tb, kind);
    qrts_match_set_release_result(p);
    return code == DB_OK ? ret : db_code_fail(p, code);
}

// ---------------------------------------------------------------------------
// Whole-table calls

// The match specification of a pattern: [{Pattern, [], [Body]}], on the
// caller's stack (8 words).
static Term db_pattern_spec(Term* space, Term pattern, Term body)
{
    // The eight words are split as follows: 0 and 1 hold the list cell of the body, 2 to 5 the
    // three-element clause tuple with its header, 6 and 7 the list cell of the specification. The
    // returned term points into this space, so the space must outlive its use.
    Term* body_cell = space;
    body_cell[0] = body;
    body_cell[1] = NIL;
    Term* clause = space + 2;
    clause[0] = make_arityval(3);
    clause[1] = pattern;
    clause[2] = NIL;
    clause[3] = make_list(body_cell);
    Term* spec = space + 6;
    spec[0] = make_boxed(clause);
    spec[1] = NIL;
    return make_list(spec);
}

// Common path of select, match and match_object in their first call. A limit of THE_NON_VALUE asks
// for the whole result at once, any other limit for a chunk. When the lookup traps, the original
// args are passed on and not spec, which may lie on the stack of a caller that is about to return.
static Term db_select_whole(process* p, Term* args, Uint arity, QrtsBifIndex bif, Term spec, Term limit, int reverse)
{
    Uint freason;
    DbTable* tb = db_find_table(p, args[0], DB_ACCESS_READ, DB_LOCK_READ, 0, &freason);
    if (!tb)
        return db_lookup_failed(p, freason, &bif_trap_exports__[bif], args, arity);
    // The limit must be a small integer of at least 1; zero, negative numbers, bignums and other
    // terms are refused. As this is checked after the lookup, the table lock has to be released
    // first.
    if (is_value(limit) && (!is_small(limit) || signed_val(limit) < 1)) {
        db_table_unlock(tb, DB_LOCK_READ);
        return db_fail(p, QRTS_FREASON_BADARG);
    }
    // The slots come from the table's own ops, so hash and ordered tables share this code. The
    // lock kind given to db_walk has to be the one the lookup took.
    return db_walk(p, tb, DB_LOCK_READ, [&](DbIterSafety s, Term* ret) {
        return is_value(limit) ? tb->ops->db_select_chunk(p, tb, args[0], spec, signed_val(limit), reverse, ret, s)
                               : tb->ops->db_select(p, tb, args[0], spec, reverse, ret, s);
    });
}

Term qts_select_2(process* p, Term* args, QrtsCodePtr I)
{
    return db_select_whole(p, args, 2, BIF_qts_select_2, args[1], THE_NON_VALUE, 0);
}
Term qts_select_reverse_2(process* p, Term* args, QrtsCodePtr I)
{
    return db_select_whole(p, args, 2, BIF_qts_select_reverse_2, args[1], THE_NON_VALUE, 1);
}
Term qts_select_3(process* p, Term* args, QrtsCodePtr I)
{
    return db_select_whole(p, args, 3, BIF_qts_select_3, args[1], args[2], 0);
}
Term qts_select_reverse_3(process* p, Term* args, QrtsCodePtr I)
{
    return db_select_whole(p, args, 3, BIF_qts_select_reverse_3, args[1], args[2], 1);
}
// match and match_object differ only in the body put into the specification: am_dollar_dollar
// here, am_dollar_underscore there.
Term qts_match_2(process* p, Term* args, QrtsCodePtr I)
{
    // Lives until db_select_whole returns, which covers the whole walk.
    Term space[8];
    return db_select_whole(p, args, 2, BIF_qts_match_2, db_pattern_spec(space, args[1], am_dollar_dollar),
                           THE_NON_VALUE, 0);
}
Term qts_match_3(process* p, Term* args, QrtsCodePtr I)
{
    Term space[8];
    return db_select_whole(p, args, 3, BIF_qts_match_3, db_pattern_spec(space, args[1], am_dollar_dollar), args[2],
                           0);
}
Term qts_match_object_2(process* p, Term* args, QrtsCodePtr I)
{
    Term space[8];
    return db_select_whole(p, args, 2, BIF_qts_match_object_2, db_pattern_spec(space, args[1], am_dollar_underscore),
                           THE_NON_VALUE, 0);
}
Term qts_match_object_3(process* p, Term* args, QrtsCodePtr I)
{
    Term space[8];
    return db_select_whole(p, args, 3, BIF_qts_match_object_3, db_pattern_spec(space, args[1], am_dollar_underscore),
                           args[2], 0);
}

Term qts_select_count_2(process* p, Term* args, QrtsCodePtr I)
{
    Uint freason;
    DbTable* tb = db_find_table(p, args[0], DB_ACCESS_READ, DB_LOCK_READ, 0, &freason);
    if (!tb)
        return db_lookup_failed(p, freason, &bif_trap_exports__[BIF_qts_select_count_2], args, 2);
    return db_walk(p, tb, DB_LOCK_READ, [&](DbIterSafety s, Term* ret) {
        return tb->ops->db_select_count(p, tb, args[0], args[1], ret, s);
    });
}

Term qts_internal_select_delete_2(process* p, Term* args, QrtsCodePtr I)
{
    Uint freason;
    // Deleting objects needs write access, but the lock is the record-level DB_LOCK_WRITE_REC and
    // not the DB_LOCK_WRITE that deleting the whole table takes. The trap function that continues
    // this asks for the same access and lock.
    DbTable* tb = db_find_table(p, args[0], DB_ACCESS_WRITE, DB_LOCK_WRITE_REC, 0, &freason);
    if (!tb)
        return db_lookup_failed(p, freason, &bif_trap_exports__[BIF_qts_internal_select_delete_2], args, 2);
    return db_walk(p, tb, DB_LOCK_WRITE_REC, [&](DbIterSafety s, Term* ret) {
        return tb->ops->db_select_delete(p, tb, args[0], args[1], ret, s);
    });
}

Term qts_select_replace_2(process* p, Term* args, QrtsCodePtr I)
{
    Uint freason;
    DbTable* tb = db_find_table(p, args[0], DB_ACCESS_WRITE, DB_LOCK_WRITE_REC, 0, &freason);
    if (!tb)
        return db_lookup_failed(p, freason, &bif_trap_exports__[BIF_qts_select_replace_2], args, 2);
    // A table with the DB_BAG bit is turned away before any object is visited, with the table type
    // given as the cause.
    if (tb->status & DB_BAG) {
        db_table_unlock(tb, DB_LOCK_WRITE_REC);
        return db_badarg_cause(p, am_table_type);
    }
    return db_walk(p, tb, DB_LOCK_WRITE_REC, [&](DbIterSafety s, Term* ret) {
        return tb->ops->db_select_replace(p, tb, args[0], args[1], ret, s);
    });
}

// ---------------------------------------------------------------------------
// Continuations

static Term db_select_continuation(process* p, Term* args, QrtsBifIndex bif)
{
    Term cont = args[0];
    // The end marker is handed back without a lookup, so asking for more after the last chunk
    // succeeds even if the table has been deleted.
    if (cont == am_dollar_end_of_table)
        return cont;
    // Element 1 is read as the table below, so an empty tuple must be refused here.
    if (!is_tuple(cont) || arityval(*tuple_val(cont)) < 1)
        return db_fail(p, QRTS_FREASON_BADARG);
    Uint freason;
    DbTable* tb = db_find_table(p, tuple_val(cont)[1], DB_ACCESS_READ, DB_LOCK_READ, 0, &freason);
    if (!tb)
        return db_lookup_failed(p, freason, &bif_trap_exports__[bif], args, 1);
    // This is a fresh call by the user, so it goes through db_walk and gets its own safety
    // handling, unlike the trap functions. The slot receives a copy of the safety because it may
    // write through the pointer, while db_walk must undo exactly the fixation it made.
    return db_walk(p, tb, DB_LOCK_READ, [&](DbIterSafety s, Term* ret) {
        DbIterSafety cs = s;
        return tb->ops->db_select_continue(p, tb, cont, ret, &cs);
    });
}

// The four one-argument forms run the same code and differ only in the function called again when
// the lookup traps. Direction and result form are thus left to the continuation.
Term qts_select_1(process* p, Term* args, QrtsCodePtr I) { return db_select_continuation(p, args, BIF_qts_select_1); }
Term qts_select_reverse_1(process* p, Term* args, QrtsCodePtr I)
{
    return db_select_continuation(p, args, BIF_qts_select_reverse_1);
}
Term qts_match_1(process* p, Term* args, QrtsCodePtr I) { return db_select_continuation(p, args, BIF_qts_match_1); }
Term qts_match_object_1(process* p, Term* args, QrtsCodePtr I)
{
    return db_select_continuation(p, args, BIF_qts_match_object_1);
}

// The trap functions: the operation's fixation goes once it ends.
typedef int (*DbContinueSlot)(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety);

// Runs the next step of an operation that trapped. It takes no fixation itself: the one db_walk
// took for the process stays through further traps and is dropped when the operation ends or
// fails. With three traps in a row the process still holds it once, not three times. access and
// kind should match those of the call that started the operation.
static Term db_trap_continue(process* p, Term* args, QrtsBifIndex self, Uint32 access, DbLockKind kind,
                             DbContinueSlot slot, bool every_code_badarg)
{
    Term cont = args[0];
    if (!is_tuple(cont) || arityval(*tuple_val(cont)) < 1)
        return db_fail(p, QRTS_FREASON_BADARG);
    Uint freason;
    DbTable* tb = db_find_table(p, tuple_val(cont)[1], access, kind, 0, &freason);
    if (!tb)
        return db_lookup_failed(p, freason, &bif_trap_exports__[self], args, 1);
    // The slot reports through this variable which safety the operation runs under. Left at
    // DB_ITER_SAFE, it means there is no fixation to take back.
    DbIterSafety safety = DB_ITER_SAFE;
    Term ret;
    int code = slot(p, tb, cont, &ret, &safety);
    // Another trap keeps the fixation for the next step. kind goes by address because the purge
    // may swap the held lock for a write lock, and the unlock below must release the one actually
    // held.
    if ((code != DB_OK || !db_trapped(p, ret)) && safety != DB_ITER_SAFE)
        db_proc_unfix_table(p, tb, &kind);
    db_table_unlock(tb, kind);
    qrts_match_set_release_result(p);
    if (code == DB_OK)
        return ret;
    // With every_code_badarg set, as for delete and replace, even a system limit is reported as
    // badarg; select and count keep the distinction.
    return every_code_badarg ? db_fail(p, QRTS_FREASON_BADARG) : db_code_fail(p, code);
}

Term qts_select_trap_1(process* p, Term* args, QrtsCodePtr I)
{
    return db_trap_continue(p, args, BIF_qts_select_trap_1, DB_ACCESS_READ, DB_LOCK_READ,
                            [](process* p, DbTable* tb, Term c, Term* r, DbIterSafety* s) {
                                return tb->ops->db_select_continue(p, tb, c, r, s);
                            },
                            false);
}

Term qts_count_trap_1(process* p, Term* args, QrtsCodePtr I)
{
    return db_trap_continue(p, args, BIF_qts_count_trap_1, DB_ACCESS_READ, DB_LOCK_READ,
                            [](process* p, DbTable* tb, Term c, Term* r, DbIterSafety* s) {
                                return tb->ops->db_select_count_continue(p, tb, c, r, s);
                            },
                            false);
}

Term qts_select_delete_trap_1(process* p, Term* args, QrtsCodePtr I)
{
    return db_trap_continue(p, args, BIF_qts_select_delete_trap_1, DB_ACCESS_WRITE, DB_LOCK_WRITE_REC,
                            [](process* p, DbTable* tb, Term c, Term* r, DbIterSafety* s) {
                                return tb->ops->db_select_delete_continue(p, tb, c, r, s);
                            },
                            true);
}

Term qts_replace_trap_1(process* p, Term* args, QrtsCodePtr I)
{
    return db_trap_continue(p, args, BIF_qts_replace_trap_1, DB_ACCESS_WRITE, DB_LOCK_WRITE_REC,
                            [](process* p, DbTable* tb, Term c, Term* r, DbIterSafety* s) {
                                return tb->ops->db_select_replace_continue(p, tb, c, r, s);
                            },
                            true);
}

// ---------------------------------------------------------------------------
// delete_all_objects

Term qts_internal_delete_all_2(process* p, Term* args, QrtsCodePtr I)
{
    Sint reds = p->reds_left;
    Uint freason;
    DbTable* tb = db_find_table(p, args[0], DB_ACCESS_WRITE, DB_LOCK_WRITE, 0, &freason);
    if (!tb)
        return db_lookup_failed(p, freason, &bif_trap_exports__[BIF_qts_internal_delete_all_2], args, 2);
    // am_undefined marks the first run. Any other value is the holder from an earlier run that
    // already started the deletion, so that run goes straight to turning the holder into the
    // result and deletes nothing itself.
    Term holder = args[1];
    if (holder == am_undefined) {
        // The slot returns the reductions left over, or a negative number when it ran out before
        // the end. With 4000 given and 1500 left, 2500 are charged below.
        Sint left = tb->ops->db_delete_all_objects(p, tb, reds, &holder);
        if (left < 0) {
            // Unfinished: whoever touches the table next helps finish it.
            tb->status = (tb->status & ~(Uint32)DB_ACCESS_BITS) | DB_OP_PENDING;
            // The next run gets the table id in place of a name, so it cannot end up at another
            // table that has taken the name meanwhile. The id is built while the table is still
            // locked.
            Term tid = is_atom(args[0]) ? qrts_db_make_tid(p, tb) : args[0];
            db_table_unlock(tb, DB_LOCK_WRITE);
            // The budget is used up, so the process gives way to others before it runs again.
            p->reds_left = 0;
            Term again[2] = {tid, holder};
            return qrts_bif_trap(p, &bif_trap_exports__[BIF_qts_internal_delete_all_2], again, 2);
        }
        if (reds > left)
            qrts_charge_reds(p, (Uint)(reds - left));
    }
    db_table_unlock(tb, DB_LOCK_WRITE);
    return tb->ops->db_delete_all_objects_get_nitems(p, holder);
}

// ---------------------------------------------------------------------------
// Stepping through keys

typedef int (*DbStepSlot)(process* p, DbTable* tb, Term key, Term* ret);

// Makes one step under the read lock, with no safety check and no fixation. The lock is gone
// between two steps, so a process that wants its traversal to hold while others write has to fix
// the table itself, with qts_safe_fixtable_2.
static Term db_step(process* p, Term* args, Uint arity, QrtsBifIndex bif, Uint32 access, DbStepSlot slot)
{
    Uint freason;
    DbTable* tb = db_find_table(p, args[0], access, DB_LOCK_READ, 0, &freason);
    if (!tb)
        return db_lookup_failed(p, freason, &bif_trap_exports__[bif], args, arity);
    Term ret;
    // The one-argument forms get NIL as a filler key, which their slots do not look at.
    int code = slot(p, tb, arity > 1 ? args[1] : NIL, &ret);
    db_table_unlock(tb, DB_LOCK_READ);
    return code == DB_OK ? ret : db_code_fail(p, code);
}

// The call expression is pasted into the lambda, so it may use just the lambda's parameters p, tb,
// key and ret. The lambda captures nothing, which lets it convert to the plain function pointer
// DbStepSlot.
#define DB_STEP_BIF(name, arity, call)                                                                   \
    Term qts_##name##_##arity(process* p, Term* args, QrtsCodePtr I)                                      \
    {                                                                                                     \
        return db_step(p, args, arity, BIF_qts_##name##_##arity, DB_ACCESS_READ,                          \
                       [](process* p, DbTable* tb, Term key, Term* ret) { return call; });                \
    }

// For example, next with arity 2 defines qts_next_2 and retries through BIF_qts_next_2. In the
// slot function, key carries the second argument unchecked, so judging it is up to the table's
// ops.
DB_STEP_BIF(first, 1, tb->ops->db_first(p, tb, ret))
DB_STEP_BIF(last, 1, tb->ops->db_last(p, tb, ret))
DB_STEP_BIF(next, 2, tb->ops->db_next(p, tb, key, ret))
DB_STEP_BIF(prev, 2, tb->ops->db_prev(p, tb, key, ret))
DB_STEP_BIF(first_lookup, 1, tb->ops->db_first_lookup(p, tb, ret))
DB_STEP_BIF(last_lookup, 1, tb->ops->db_last_lookup(p, tb, ret))
DB_STEP_BIF(next_lookup, 2, tb->ops->db_next_lookup(p, tb, key, ret))
DB_STEP_BIF(prev_lookup, 2, tb->ops->db_prev_lookup(p, tb, key, ret))
DB_STEP_BIF(slot, 2, tb->ops->db_slot(p, tb, key, ret))
#undef DB_STEP_BIF

Term qrts_internal_qts_raw_first_1(process* p, Term* args, QrtsCodePtr I)
{
    // Written out by hand, like the two functions after it, because the macro can only form names
    // that start with qts_.
    return db_step(p, args, 1, BIF_qrts_internal_qts_raw_first_1, DB_ACCESS_READ,
                   [](process* p, DbTable* tb, Term key, Term* ret) { return tb->ops->db_raw_first(p, tb, ret); });
}

Term qrts_internal_qts_raw_next_2(process* p, Term* args, QrtsCodePtr I)
{
    return db_step(p, args, 2, BIF_qrts_internal_qts_raw_next_2, DB_ACCESS_READ,
                   [](process* p, DbTable* tb, Term key, Term* ret) { return tb->ops->db_raw_next(p, tb, key, ret); });
}

Term qrts_internal_qts_lookup_binary_info_2(process* p, Term* args, QrtsCodePtr I)
{
    return db_step(p, args, 2, BIF_qrts_internal_qts_lookup_binary_info_2, DB_ACCESS_READ,
                   [](process* p, DbTable* tb, Term key, Term* ret) {
                       return tb->ops->db_get_binary_info(p, tb, key, ret);
                   });
}

Term qrts_internal_qts_super_user_1(process* p, Term* args, QrtsCodePtr I)
{
    // Changes a flag of the calling process alone. An argument other than true or false fails and
    // leaves the flag as it was.
    if (args[0] == am_true)
        p->flags |= F_TABLE_SUPER_USER;
    else if (args[0] == am_false)
        p->flags &= ~(Uint32)F_TABLE_SUPER_USER;
    else
        return db_fail(p, QRTS_FREASON_BADARG);
    return am_ok;
}
