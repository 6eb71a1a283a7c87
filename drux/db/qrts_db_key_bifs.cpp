// The built-in functions of module qts on the objects of one key, and
// finding and renaming tables. Each finds the table with the access and lock
// kind its operation needs (failures of the lookup come first), calls one
// implementation slot, releases the lock and turns the result code into a
// return value or an error.
#include <algorithm>
#include <climits>
#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/db/qrts_db_hash_put.h"
#include "drux/db/qrts_db_internal.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

// The table of args[0], or null with the call failed or set up to repeat.
// Inline, with the lookup of a name the thread found last: every call of
// these functions runs it.
static QRTS_FORCE_INLINE DbTable* db_bif_table(process* p, Term* args, Uint arity, QrtsBifIndex bif, Uint32 access,
                                               DbLockKind kind, Term* failed)
{
    // Set only when the lookup returns null, and then the table's lock is already released, so a
    // caller returns `*failed` without unlocking. On TRAP the same arguments are handed to the
    // trap, which repeats the whole call.
    Uint freason;
    DbTable* tb = db_find_table_inline(p, args[0], access, kind, &freason);
    if (tb)
        return tb;
    *failed = freason == QRTS_FREASON_TRAP ? qrts_bif_trap(p, &bif_trap_exports__[bif], args, arity)
                                           : db_fail(p, freason);
    return nullptr;
}

// The failure of a non-zero result code.
static Term db_code_fail(process* p, int code)
{
    // Everything but the system limit becomes a plain badarg without a cause, so callers must
    // first pick out the codes that mean something else to them, as lookup_element does with
    // BAD_KEY.
    return db_fail(p, code == DB_ERR_SYSTEM_LIMIT ? QRTS_FREASON_SYSTEM_LIMIT : QRTS_FREASON_BADARG);
}

// Whether a tuple has the key position, and so is an object of the table.
static bool db_tuple_has_key(DbTable* tb, Term tuple) { return arityval(*tuple_val(tuple)) >= (Uint)tb->keypos; }

// An object of the table: a tuple with at least keypos elements.
static bool db_is_object(DbTable* tb, Term obj) { return is_tuple(obj) && db_tuple_has_key(tb, obj); }

// ---------------------------------------------------------------------------
// Reading

typedef int (*DbKeySlot)(process* p, DbTable* tb, Term key, Term* ret);

// The shared body of lookup/2 and member/2. The slot runs under the read lock, and `ret` is read
// only after DB_OK, so a failing slot need not set it.
static Term db_read_key(process* p, Term* args, QrtsBifIndex bif, DbKeySlot slot)
{
    Term failed;
    DbTable* tb = db_bif_table(p, args, 2, bif, DB_ACCESS_READ, DB_LOCK_READ, &failed);
    if (!tb)
        return failed;
    Term ret;
    int code = slot(p, tb, args[1], &ret);
    db_table_unlock(tb, DB_LOCK_READ);
    return code == DB_OK ? ret : db_code_fail(p, code);
}

Term qts_lookup_2(process* p, Term* args, QrtsCodePtr I)
{
    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // DbKeySlot.
    return db_read_key(p, args, BIF_qts_lookup_2,
                       [](process* p, DbTable* tb, Term key, Term* ret) { return tb->ops->db_get(p, tb, key, ret); });
}

Term qts_member_2(process* p, Term* args, QrtsCodePtr I)
{
    return db_read_key(p, args, BIF_qts_member_2,
                       [](process* p, DbTable* tb, Term key, Term* ret) { return tb->ops->db_member(tb, key, ret); });
}

// lookup_element/3 (no default: dflt THE_NON_VALUE) and /4.
static Term db_lookup_element(process* p, Term* args, Uint arity, QrtsBifIndex bif, Term dflt)
{
    Term failed;
    DbTable* tb = db_bif_table(p, args, arity, bif, DB_ACCESS_READ, DB_LOCK_READ, &failed);
    if (!tb)
        return failed;
    Term pos = args[2];
    // A position that is no small integer, or is below 1, fails here. The upper bound is left to
    // the slot, which is given the object's key.
    if (!is_small(pos) || signed_val(pos) < 1) {
        db_table_unlock(tb, DB_LOCK_READ);
        return db_fail(p, QRTS_FREASON_BADARG);
    }
    Term ret;
    // The slot takes an int, so the position is clamped, not just cast: on a 64-bit system
    // 4294967297 would otherwise become 1 and name a real element. Clamped to INT_MAX it stays a
    // huge position.
    int code = tb->ops->db_get_element(p, tb, args[1], (int)std::min<Sint>(signed_val(pos), INT_MAX), &ret);
    db_table_unlock(tb, DB_LOCK_READ);
    if (code == DB_OK)
        return ret;
    // Only a missing key is answered with the default. Any other failure code is an error in both
    // lookup_element/3 and /4.
    if (code == DB_ERR_BAD_KEY)
        return is_value(dflt) ? dflt : db_badarg_cause(p, am_badkey);
    return db_code_fail(p, code);
}

Term qts_lookup_element_3(process* p, Term* args, QrtsCodePtr I)
{
    return db_lookup_element(p, args, 3, BIF_qts_lookup_element_3, THE_NON_VALUE);
}

Term qts_lookup_element_4(process* p, Term* args, QrtsCodePtr I)
{
    return db_lookup_element(p, args, 4, BIF_qts_lookup_element_4, args[3]);
}

// ---------------------------------------------------------------------------
// Removing

Term qts_take_2(process* p, Term* args, QrtsCodePtr I)
{
    Term failed;
    // The lock kind given here must be the one given to the unlock below; the same holds for each
    // function that changes the table.
    DbTable* tb = db_bif_table(p, args, 2, BIF_qts_take_2, DB_ACCESS_WRITE, DB_LOCK_WRITE_REC, &failed);
    if (!tb)
        return failed;
    Term ret;
    tb->ops->db_take(p, tb, args[1], &ret);
    db_table_unlock(tb, DB_LOCK_WRITE_REC);
    return ret;
}

Term qts_delete_2(process* p, Term* args, QrtsCodePtr I)
{
    Term failed;
    DbTable* tb = db_bif_table(p, args, 2, BIF_qts_delete_2, DB_ACCESS_WRITE, DB_LOCK_WRITE_REC, &failed);
    if (!tb)
        return failed;
    Term ret;
    int code = tb->ops->db_erase(tb, args[1], &ret);
    db_table_unlock(tb, DB_LOCK_WRITE_REC);
    return code == DB_OK ? ret : db_code_fail(p, code);
}

Term qts_delete_object_2(process* p, Term* args, QrtsCodePtr I)
{
    Term failed;
    DbTable* tb = db_bif_table(p, args, 2, BIF_qts_delete_object_2, DB_ACCESS_WRITE, DB_LOCK_WRITE_REC, &failed);
    if (!tb)
        return failed;
    // The test needs keypos, so it runs with the table locked. With keypos 2, {a} has arity 1 and
    // is refused before db_erase_object could look for its key.
    if (!db_is_object(tb, args[1])) {
        db_table_unlock(tb, DB_LOCK_WRITE_REC);
        return db_fail(p, QRTS_FREASON_BADARG);
    }
    Term ret;
    int code = tb->ops->db_erase_object(tb, args[1], &ret);
    db_table_unlock(tb, DB_LOCK_WRITE_REC);
    return code == DB_OK ? ret : db_code_fail(p, code);
}

// ---------------------------------------------------------------------------
// Inserting one object

static Term db_insert(process* p, Term* args, int insert_new)
{
    // Chooses which export a trap calls again. The list insert does not use it and picks its own
    // export from insert_new.
    QrtsBifIndex bif = insert_new ? BIF_qts_insert_new_2 : BIF_qts_insert_2;
    Term obj = args[1];
    // A lone tuple, the common argument, is told from the others by one test.
    bool tuple = is_tuple(obj);
    // A magic reference is the continuation of a list insert that yielded, coming back in place of
    // the list. A list goes this way when its tail is itself a list cell, so [A, B | c] does too
    // and is found improper there. This must come before the lookup below, because the list insert
    // finds and locks the table itself.
    if (!tuple && (is_internal_magic_ref(obj) || (is_list(obj) && is_list(CDR(list_val(obj))))))
        return qts_insert_list(p, args[0], obj, insert_new);
    Term failed;
    DbTable* tb = db_bif_table(p, args, 2, bif, DB_ACCESS_WRITE, DB_LOCK_WRITE_REC, &failed);
    if (!tb)
        return failed;
    if (!tuple) {
        // An empty list inserts nothing and gives true for insert and insert_new alike, but only
        // after the lookup, so a missing or inaccessible table still fails.
        if (is_nil(obj)) {
            db_table_unlock(tb, DB_LOCK_WRITE_REC);
            return am_true;
        }
        // A one-element list is its element; [A | b] is an improper list.
        obj = is_list(obj) && is_nil(CDR(list_val(obj))) ? CAR(list_val(obj)) : THE_NON_VALUE;
        // Judged again for the unwrapped element. is_value comes first because THE_NON_VALUE,
        // which stands for an unusable argument, is no term to test for a tuple.
        tuple = is_value(obj) && is_tuple(obj);
    }
    if (!tuple || !db_tuple_has_key(tb, obj)) {
        db_table_unlock(tb, DB_LOCK_WRITE_REC);
        return db_fail(p, QRTS_FREASON_BADARG);
    }
    Sint work = 0;
    // A hash table's insert inline: the common insert then runs in this
    // one frame.
    int code = tb->ops == &db_hash ? hash_put(tb, obj, nullptr, insert_new, &work)
                                   : tb->ops->db_put(tb, obj, insert_new, &work);
    db_table_unlock(tb, DB_LOCK_WRITE_REC);
    // Eight units of work make one reduction and the remainder is dropped: work 7 charges nothing,
    // work 20 charges 2. The charge is made after the unlock, so it does not lengthen the time the
    // table is held.
    if (work >= 8)
        qrts_charge_reds(p, (Uint)(work / 8));
    switch (code) {
    case DB_OK:
        return am_true;
    case DB_OK_FALSE:
        return insert_new ? db_fail(p, QRTS_FREASON_BADARG) : am_false;
    case DB_ERR_BAD_KEY:
        return insert_new ? am_false : db_fail(p, QRTS_FREASON_BADARG);
    default:
        return db_code_fail(p, code);
    }
}

Term qts_insert_2(process* p, Term* args, QrtsCodePtr I) { return db_insert(p, args, 0); }
Term qts_insert_new_2(process* p, Term* args, QrtsCodePtr I) { return db_insert(p, args, 1); }

// ---------------------------------------------------------------------------
// Updating in place

// Walks a lone element spec (a tuple) or a list of them; false for an
// improper list. each(spec) returns false to stop the walk.
template <typename Each>
static bool db_each_spec(Term specs, Each each)
{
    // A lone spec is handed over whatever its type, and its answer is ignored because there is
    // nothing left to stop. The callback itself has to reject a term that is no valid spec.
    if (!is_list(specs) && !is_nil(specs)) {
        each(specs);
        return true;
    }
    // A stopped walk also returns true, since the rest of the list was not looked at. Callers
    // therefore need the code their callback recorded as well as this result.
    for (; is_list(specs); specs = CDR(list_val(specs)))
        if (!each(CAR(list_val(specs))))
            return true;
    return is_nil(specs);
}

// Checks a position of an update against the stored object: `code` with
// the cause keypos or position stored in p, or DB_OK.
static int db_check_position(process* p, DbTable* tb, Sint pos, Uint arity, int code)
{
    // Tested before the range, so the key's position is always reported as keypos. With keypos 1
    // and arity 3, position 1 gives keypos, 0 and 4 give position, 2 and 3 pass. Only the cause is
    // stored here; the call fails later, in db_update_fail.
    if (pos == tb->keypos) {
        p->fvalue = am_keypos;
        return code;
    }
    if (pos < 1 || (Uint)pos > arity) {
        p->fvalue = am_position;
        return code;
    }
    return DB_OK;
}

// The start of update_element and update_counter: the table (write-rec),
// a tuple Default when given, a set or ordered_set.
static DbTable* db_update_table(process* p, Term* args, Uint arity, QrtsBifIndex bif, Term dflt, Term* failed)
{
    DbTable* tb = db_bif_table(p, args, arity, bif, DB_ACCESS_WRITE, DB_LOCK_WRITE_REC, failed);
    if (!tb)
        return nullptr;
    // Checked before the table type, so a Default that is no tuple gives plain badarg even on a
    // table whose type would be refused with table_type.
    if (is_value(dflt) && !is_tuple(dflt)) {
        db_table_unlock(tb, DB_LOCK_WRITE_REC);
        *failed = db_fail(p, QRTS_FREASON_BADARG);
        return nullptr;
    }
    // An update works on the one object of a key. A table type that may hold several objects under
    // one key has no such object, so it is refused.
    if (!(tb->type_flags & (DB_SET | DB_ORDERED_SET | DB_CATREE))) {
        db_table_unlock(tb, DB_LOCK_WRITE_REC);
        *failed = db_badarg_cause(p, am_table_type);
        return nullptr;
    }
    return tb;
}

// The failure of an update's checks: with the cause stored (update_counter's
// BAD_PARAM, update_element's BAD_PARAM_INFO) or plain badarg.
static Term db_update_fail(process* p, int code)
{
    // These two codes come from db_check_position, which has just stored the cause in fvalue.
    // Other codes leave fvalue alone, so it must not be reported for them.
    if (code == DB_ERR_BAD_PARAM || code == DB_ERR_BAD_PARAM_INFO)
        return db_badarg_cause(p, p->fvalue);
    return db_code_fail(p, code);
}

// Walks the specs twice, first to check and then to write, all under one write lock so that the
// arity checked is still the arity written to.
static Term db_update_element_common(process* p, Term* args, Uint arity, QrtsBifIndex bif, Term dflt)
{
    Term failed;
    DbTable* tb = db_update_table(p, args, arity, bif, dflt, &failed);
    if (!tb)
        return failed;
    DbElementUpdate upd;
    // When this returns false nothing was opened and only the lock is released. Once it returns
    // true, every path has to reach db_finalize_dbterm before the unlock.
    if (!tb->ops->db_lookup_dbterm(p, tb, args[1], dflt, &upd)) {
        db_table_unlock(tb, DB_LOCK_WRITE_REC);
        return is_value(dflt) ? db_badarg_cause(p, am_default) : am_false;
    }
    // Every spec is checked before the first one changes the object.
    Uint obj_arity = arityval(upd.dbterm->tpl[0]);
    int code = DB_OK;
    // The position is tested to be a small integer before signed_val reads it. The walk stops at
    // the first bad spec, whose code is the one reported.
    bool proper = db_each_spec(args[2], [&](Term spec) {
        if (!is_tuple_arity(spec, 2) || !is_small(tuple_val(spec)[1]))
            code = DB_ERR_BAD_ITEM;
        else
            code = db_check_position(p, tb, signed_val(tuple_val(spec)[1]), obj_arity, DB_ERR_BAD_PARAM_INFO);
        return code == DB_OK;
    });
    // Reached with false only when every element before the improper tail passed, so this never
    // hides an earlier spec's error.
    if (!proper)
        code = DB_ERR_BAD_ITEM;
    // The specs passed the check above, so they are unpacked without tests. They are applied in
    // list order: [{2, a}, {2, b}] writes a and then b to position 2.
    if (code == DB_OK)
        db_each_spec(args[2], [&](Term spec) {
            db_do_update_element(&upd, signed_val(tuple_val(spec)[1]), tuple_val(spec)[2]);
            return true;
        });
    tb->ops->db_finalize_dbterm(code, &upd);
    db_table_unlock(tb, DB_LOCK_WRITE_REC);
    return code == DB_OK ? am_true : db_update_fail(p, code);
}

Term qts_update_element_3(process* p, Term* args, QrtsCodePtr I)
{
    return db_update_element_common(p, args, 3, BIF_qts_update_element_3, THE_NON_VALUE);
}

Term qts_update_element_4(process* p, Term* args, QrtsCodePtr I)
{
    return db_update_element_common(p, args, 4, BIF_qts_update_element_4, args[3]);
}

// One checked counter operation.
struct DbCounterOp {
    // Counted from 1, as tuple positions are.
    Sint pos;
    Term incr;
    Term threshold;  // THE_NON_VALUE without one
    // Meaningful only when threshold is a value; both are set together from a four-element
    // operation.
    Term set_value;
};

// Words of an integer's bignum form (0 for a small).
static Uint db_int_words(Term t) { return is_small(t) ? 0 : header_arity_bits(boxed_header(t)) + 1; }

// Turns the operations into an array of checked DbCounterOp, then applies them in order and
// collects the new values. From the successful db_lookup_dbterm on there is no early return:
// errors travel in `code`, so that the arrays are freed, the update is finalized and the lock is
// released on one common path.
static Term db_update_counter_common(process* p, Term* args, Uint arity, QrtsBifIndex bif, Term dflt)
{
    Term failed;
    DbTable* tb = db_update_table(p, args, arity, bif, dflt, &failed);
    if (!tb)
        return failed;
    DbElementUpdate upd;
    if (!tb->ops->db_lookup_dbterm(p, tb, args[1], dflt, &upd)) {
        db_table_unlock(tb, DB_LOCK_WRITE_REC);
        // A missing key without a Default is an error here, unlike in update_element, which
        // answers false.
        return db_badarg_cause(p, is_value(dflt) ? am_default : am_badkey);
    }
    Term upop = args[2];
    // Also decides the shape of the answer: one operation gives its bare value, a list gives a
    // list, even when it has one element.
    bool single = !is_list(upop) && !is_nil(upop);
    Uint obj_arity = arityval(upd.dbterm->tpl[0]);

    // Check every operation before the first one changes the object.
    Sint n = single ? 1 : qrts_list_length(upop);
    // A negative length marks an improper list. The code keeps that fact before n is raised to 0
    // for sizing the array.
    int code = n < 0 ? DB_ERR_BAD_ITEM : DB_OK;
    n = std::max<Sint>(n, 0);
    DbCounterOp ops_on_stack[8];
    // Up to 8 operations fit on the stack. The array is freed at the end only if it is not the
    // stack one, so the two conditions must stay in step.
    DbCounterOp* ops = n <= 8 ? ops_on_stack : (DbCounterOp*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)n * sizeof(DbCounterOp));
    Sint count = 0;
    // Checks one operation and appends it to ops. count grows only for accepted ones, so it cannot
    // pass n, the size of the array.
    auto take = [&](Term op) {
        // The defaults serve a bare increment, which applies to the element right after the key:
        // with keypos 1, the operation 3 on {k, 5} means position 2 and gives 8. Inside a list a
        // bare integer is no operation and fails the arity test below.
        DbCounterOp o = {tb->keypos + 1, op, THE_NON_VALUE, THE_NON_VALUE};
        if (!(single && is_integer(op))) {
            // Arity 0 stands for a term that is no tuple, so that it is refused before tuple_val
            // is used on it.
            Uint a = is_tuple(op) ? arityval(*tuple_val(op)) : 0;
            if (a != 2 && a != 4) {
                code = DB_ERR_BAD_ITEM;
                return false;
            }
            Term* tp = tuple_val(op);
            o.incr = tp[2];
            if (!is_small(tp[1]) || !is_integer(o.incr) ||
                (a == 4 && (!is_integer(tp[3]) || !is_integer(tp[4])))) {
                code = DB_ERR_BAD_ITEM;
                return false;
            }
            o.pos = signed_val(tp[1]);
            if (a == 4) {
                o.threshold = tp[3];
                o.set_value = tp[4];
            }
        }
        // The position has to be accepted before the element is read: keypos + 1 may lie beyond
        // the end of an object that has nothing after its key.
        code = db_check_position(p, tb, o.pos, obj_arity, DB_ERR_BAD_PARAM);
        if (code == DB_OK && !is_integer(db_do_read_element(&upd, o.pos)))
            code = DB_ERR_BAD_ITEM;
        if (code != DB_OK)
            return false;
        ops[count++] = o;
        return true;
    };
    // An empty list leaves count at 0. The call then succeeds with [] and no element is written.
    if (code == DB_OK)
        db_each_spec(upop, take);

    Term result = NIL;
    if (code == DB_OK) {
        Term values_on_stack[8];
        Term* values = count <= 8 ? values_on_stack : (Term*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)count * sizeof(Term));
        for (Sint i = 0; i < count && code == DB_OK; i++) {
            DbCounterOp* o = &ops[i];
            // Read afresh each round, so operations on the same position build on each other: [{2,
            // 1}, {2, 1}] on a 5 gives [6, 7]. It is still an integer, because sums and set values
            // both are.
            Term old = db_do_read_element(&upd, o->pos);
            // Room for the sum as a bignum. Two smalls count 0 words and get 2, a header and one
            // digit; for larger numbers the extra words cover a carry into a new digit.
            Uint need = std::max(db_int_words(old), db_int_words(o->incr)) + 2;
            Term* hp = qrts_halloc(p, need, 0);
            Term* hp_end = hp + need;
            Term value = db_add_counter(&hp, old, o->incr);
            // hp has moved past what the sum used, so the rest of the reservation goes back; a
            // small result needs none of it.
            qrts_hrelease(p, hp_end, hp);
            // Nil is no integer and so can mark a sum that cannot be represented. Leaving by
            // break, not return, keeps the cleanup below.
            if (is_nil(value)) {
                code = DB_ERR_SYSTEM_LIMIT;
                break;
            }
            if (is_value(o->threshold)) {
                // The sign of the increment chooses the side of the threshold, and 0 counts as up.
                // With increment 1, threshold 10 and set value 0, a 9 becomes 10 and stays, while
                // a 10 becomes 11 and is replaced by 0. With increment -1 the value must fall
                // below the threshold instead.
                bool up = is_small(o->incr) ? signed_val(o->incr) >= 0 : !big_header_is_negative(boxed_header(o->incr));
                Sint cmp = qrts_cmp(value, o->threshold);
                if ((up && cmp > 0) || (!up && cmp < 0))
                    value = o->set_value;
            }
            db_do_update_element(&upd, o->pos, value);
            values[i] = value;
        }
        if (code == DB_OK) {
            if (single) {
                result = values[0];
            } else {
                // Two words per list cell. Building from the last value backwards gives the list
                // in the order of the operations.
                Term* hp = qrts_halloc(p, 2 * (Uint)count, 0);
                for (Sint i = count - 1; i >= 0; i--)
                    result = CONS(hp + 2 * i, values[i], result);
            }
        }
        if (values != values_on_stack)
            qrts_free(QRTS_ALC_T_TMP, values);
    }
    if (ops != ops_on_stack)
        qrts_free(QRTS_ALC_T_TMP, ops);
    // Runs for failures too and is told the code. It must come before the unlock, since upd refers
    // to an object of the table.
    tb->ops->db_finalize_dbterm(code, &upd);
    db_table_unlock(tb, DB_LOCK_WRITE_REC);
    return code == DB_OK ? result : db_update_fail(p, code);
}

Term qts_update_counter_3(process* p, Term* args, QrtsCodePtr I)
{
    return db_update_counter_common(p, args, 3, BIF_qts_update_counter_3, THE_NON_VALUE);
}

Term qts_update_counter_4(process* p, Term* args, QrtsCodePtr I)
{
    return db_update_counter_common(p, args, 4, BIF_qts_update_counter_4, args[3]);
}

// ---------------------------------------------------------------------------
// Finding and renaming

Term qts_whereis_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_atom(args[0]))
        return db_fail(p, QRTS_FREASON_BADARG);
    Uint freason;
    DbTable* tb = db_find_table(p, args[0], DB_ACCESS_INFO, DB_LOCK_READ, 0, &freason);
    if (!tb) {
        // TRAP means a pending operation was in the way, not that the table is absent. Without
        // this test a table in that state would be reported as undefined.
        if (freason == QRTS_FREASON_TRAP)
            return qrts_bif_trap(p, &bif_trap_exports__[BIF_qts_whereis_1], args, 1);
        return am_undefined;
    }
    // Made while the lock is held, since afterwards another process may delete the table.
    Term tid = qrts_db_make_tid(p, tb);
    db_table_unlock(tb, DB_LOCK_READ);
    return tid;
}

// The name locks of rename: the buckets of both names, for writing, in
// index order, each once.
static void db_rename_name_locks(Term a, Term b, bool take)
{
    if (!db_smp)
        return;
    qthr_rwmutex* la = db_name_lock(a);
    qthr_rwmutex* lb = db_name_lock(b);
    // One fixed order for all callers: renames of a to b and of b to a at the same time both start
    // with the same bucket, so neither can hold what the other waits for. Both names may also
    // share a bucket, and locking it twice would block the thread on itself.
    if (la > lb)
        std::swap(la, lb);
    if (take) {
        qthr_rwmutex_rwlock(la);
        if (lb != la)
            qthr_rwmutex_rwlock(lb);
    } else {
        if (lb != la)
            qthr_rwmutex_rwunlock(lb);
        qthr_rwmutex_rwunlock(la);
    }
}

Term qts_rename_2(process* p, Term* args, QrtsCodePtr I)
{
    Term tab = args[0];
    Term new_name = args[1];
    Term failed;
    if (!is_atom(new_name)) {
        // Nothing will change, so a read lock is enough. The lookup is made only so that its
        // failure is reported ahead of the bad name.
        DbTable* tb = db_bif_table(p, args, 2, BIF_qts_rename_2, DB_ACCESS_WRITE, DB_LOCK_READ, &failed);
        if (!tb)
            return failed;
        db_table_unlock(tb, DB_LOCK_READ);
        return db_fail(p, QRTS_FREASON_BADARG);
    }
    // Goes round again only when a table given by its id changed its name between the reading of
    // the name and the locking of the buckets.
    for (;;) {
        // The name whose bucket to lock: Tab itself, or a named table's
        // current name (read under its lock).
        Term old_name = tab;
        bool named = true;
        if (!is_atom(tab)) {
            Term cause;
            DbTable* tb = db_tid_to_table(tab, &cause);
            if (!tb)
                return db_badarg_cause(p, cause);
            named = tb->type_flags & DB_NAMED_TABLE;
            if (named) {
                // Bucket locks are taken before the table lock, so the name is read under a short
                // read lock that is dropped again. From there until the buckets are locked the
                // name may change.
                db_table_lock(tb, DB_LOCK_READ);
                old_name = tb->name;
                db_table_unlock(tb, DB_LOCK_READ);
            }
        }
        // A table without a registered name touches no bucket, and every release below depends on
        // the same flag.
        if (named)
            db_rename_name_locks(old_name, new_name, true);
        Uint freason;
        // `named` tells the lookup that the bucket is already held, so that it does not lock it
        // again. The table found by its id above may have been deleted since, so null is expected
        // here for ids too.
        DbTable* tb = db_find_table(p, tab, DB_ACCESS_WRITE, DB_LOCK_WRITE, named, &freason);
        if (!tb) {
            if (named)
                db_rename_name_locks(old_name, new_name, false);
            return freason == QRTS_FREASON_TRAP ? qrts_bif_trap(p, &bif_trap_exports__[BIF_qts_rename_2], args, 2)
                                                : db_fail(p, freason);
        }
        // The name of such a table is just a field, not a registry entry, so it is set without a
        // check for duplicates and the caller gets back the id it passed.
        if (!(tb->type_flags & DB_NAMED_TABLE)) {
            tb->name = new_name;
            db_table_unlock(tb, DB_LOCK_WRITE);
            return tab;
        }
        if (tb->name != old_name) {
            // Renamed meanwhile: the wrong buckets are locked.
            db_table_unlock(tb, DB_LOCK_WRITE);
            db_rename_name_locks(old_name, new_name, false);
            continue;
        }
        // The new name goes in before the old one comes out, so when the insert is refused the
        // table is still registered as before and only locks have to be released.
        if (!db_name_insert(new_name, tb, 1)) {
            db_table_unlock(tb, DB_LOCK_WRITE);
            db_rename_name_locks(old_name, new_name, false);
            return db_fail(p, QRTS_FREASON_BADARG);
        }
        // A named table must be registered under its current name while its bucket is locked. If
        // it is not, the registry is inconsistent and the whole runtime stops.
        if (!db_name_remove(tb, 1)) {
            const AtomEntry* ae = atom_tab(atom_val(old_name));
            qrts_exit(QRTS_EXIT_ERROR, "Could not find named tab %.*s", (int)ae->len, (const char*)qrts_atom_get_name(ae));
        }
        // Changed with the table and both buckets still locked, so nobody who takes these locks
        // sees the registry and the field disagree. The list insert relies on this when it
        // compares its name with the field under the table lock.
        tb->name = new_name;
        db_table_unlock(tb, DB_LOCK_WRITE);
        db_rename_name_locks(old_name, new_name, false);
        return new_name;
    }
}
