// Creating tables: qts:new/2, its options and the choice of implementation.
#include <cstring>

#include "drux/db/qrts_db_bif.h"
#include "drux/db/qrts_db_internal.h"
#include "sys/posix/qrts_exit.h"

// Highest lock count the debug option accepts, itself included.
#define DB_MAX_FIXED_LOCKS 32768

// What the option list asked for.
struct DbNewOptions {
    // The defaults for an empty option list: a protected set.
    Uint32 status = DB_SET | DB_PROTECTED;
    Sint keypos = 1;
    Term heir = am_none;
    Term gift = 0;  // 0: no gift
    int compressed = qrts_qts_always_compress;
    bool read_concurrency = false;
    int decentralized = -1;  // not given; else 0 or 1
    // Used only when decentralized_counters was not given; the type and write_concurrency options
    // set it.
    bool decentralized_default = false;
    bool fine_locking = false;
    bool wc_auto = false;
    Sint lock_count = -1;  // none; else the debug option's count
};

// Takes one option; false for anything it does not know (or a bad value).
static bool db_take_option(DbNewOptions* o, Term opt)
{
    if (is_atom(opt)) {
        switch (opt) {
        // These name the defaults the record starts with and write nothing.
        case am_set:
        case am_protected:
            return true;
        case am_bag:
            // The old type bits are cleared first, so exactly one type stays set and the last of
            // bag, duplicate_bag and ordered_set wins. The access options below do the same with
            // their own bits.
            o->status = (o->status & ~(Uint32)DB_TYPE_BITS) | DB_BAG;
            return true;
        case am_duplicate_bag:
            o->status = (o->status & ~(Uint32)DB_TYPE_BITS) | DB_DUPLICATE_BAG;
            return true;
        case am_ordered_set:
            o->status = (o->status & ~(Uint32)DB_TYPE_BITS) | DB_ORDERED_SET;
            o->decentralized_default = true;
            return true;
        case am_private:
            o->status = (o->status & ~(Uint32)DB_ACCESS_BITS) | DB_PRIVATE;
            return true;
        case am_public:
            o->status = (o->status & ~(Uint32)DB_ACCESS_BITS) | DB_PUBLIC;
            return true;
        case am_named_table:
            o->status |= DB_NAMED_TABLE;
            return true;
        case am_compressed:
            o->compressed = 1;
            return true;
        default:
            return false;
        }
    }
    if (!is_tuple(opt))
        return false;
    Term* tp = tuple_val(opt);
    Uint arity = arityval(tp[0]);
    // The only option of three elements: an heir with gift data. The pid must be internal;
    // anything else falls through to the arity test and is refused.
    if (arity == 3 && tp[1] == am_heir && is_internal_pid(tp[2])) {
        o->heir = tp[2];
        o->gift = tp[3];
        return true;
    }
    if (arity != 2)
        return false;
    Term value = tp[2];
    bool is_bool = value == am_true || value == am_false;
    switch (tp[1]) {
    case am_keypos:
        if (!is_small(value) || signed_val(value) < 1)
            return false;
        o->keypos = signed_val(value);
        return true;
    case am_heir:
        // Both two-element forms also clear the gift, so data from an earlier {heir, Pid, Data}
        // does not linger.
        if (value == am_none) {
            o->heir = am_none;
            o->gift = 0;
        } else if (is_internal_pid(value)) {
            o->heir = value;
            o->gift = 0;
        } else {
            return false;
        }
        return true;
    case am_read_concurrency:
        // Stored before the value is known to be a boolean; this does no harm, since a false
        // return makes qts_new_2 give up the whole option set.
        o->read_concurrency = value == am_true;
        return is_bool;
    case am_decentralized_counters:
        o->decentralized = value == am_true;
        return is_bool;
    case am_write_concurrency:
        // Each write_concurrency option starts afresh, so the last one decides alone: a fixed lock
        // count followed by true leaves lock_count at -1.
        o->lock_count = -1;
        o->wc_auto = false;
        if (value == am_false) {
            o->fine_locking = false;
        } else if (value == am_true) {
            o->fine_locking = true;
            // Plain true keeps decentralized counters as the default only for an ordered_set
            // already seen. After {write_concurrency, auto} on a set, a later true turns the
            // default off again.
            o->decentralized_default = o->decentralized_default && (o->status & DB_ORDERED_SET);
        } else if (value == am_auto) {
            o->fine_locking = true;
            o->wc_auto = true;
            o->decentralized_default = true;
        } else if (is_tuple_arity(value, 2) && tuple_val(value)[1] == am_debug_hash_fixed_number_of_locks &&
                   is_small(tuple_val(value)[2]) && signed_val(tuple_val(value)[2]) >= 1 &&
                   signed_val(tuple_val(value)[2]) <= DB_MAX_FIXED_LOCKS) {
            o->fine_locking = true;
            o->lock_count = signed_val(tuple_val(value)[2]);
            o->decentralized_default = true;
        } else {
            return false;
        }
        return true;
    default:
        return false;
    }
}

// Frees a record that never became visible.
static void db_free_unborn_table(DbTable* tb)
{
    // Undoes what qts_new_2 had set up before db_create: heir data, locks, counters, then the
    // record. The locks exist only under db_smp, so the test must match the one made at creation.
    // No list or name entry is touched, since none exists yet.
    db_free_heir_data(tb);
    if (db_smp) {
        qthr_rwmutex_destroy(&tb->rwlock);
        qthr_mutex_destroy(&tb->fix_lock);
    }
    qrts_flxctr_destroy(&tb->counters, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
    qrts_free(QRTS_ALC_T_DB_TAB, tb);
}

// Works in three stages: read the options, choose the implementation and final status bits, then
// build the record and publish it. Each failure must undo just what its stage has done; up to the
// allocation there is nothing to free.
Term qts_new_2(process* p, Term* args, QrtsCodePtr I)
{
    Term name = args[0];
    Term list = args[1];
    if (!is_atom(name) || !(is_nil(list) || is_list(list)))
        return db_fail(p, QRTS_FREASON_BADARG);
    DbNewOptions o;
    // A refused option leaves list on its own cell and an improper list ends on its tail, so the
    // one nil test below catches both.
    for (; is_list(list); list = CDR(list_val(list)))
        if (!db_take_option(&o, CAR(list_val(list))))
            break;
    if (!is_nil(list))
        return db_fail(p, QRTS_FREASON_BADARG);
    if (!db_smp)
        o.fine_locking = false;

    Uint32 status = o.status;
    const DbTableOps* ops;
    // A private ordered_set does not come here even with write_concurrency; it falls through to
    // db_tree.
    if (o.fine_locking && (status & DB_ORDERED_SET) && !(status & DB_PRIVATE)) {
        // A fixed number of locks is accepted for hash tables only.
        if (o.lock_count >= 0)
            return db_fail(p, QRTS_FREASON_BADARG);
        ops = &db_catree;
        // DB_CATREE replaces the ordered_set type bit, so later tests must not look for
        // DB_ORDERED_SET to recognise such a table.
        status = (status & ~(Uint32)(DB_TYPE_BITS | DB_WRITE_CONCURRENCY)) | DB_CATREE | DB_WRITE_CONCURRENCY;
        if (o.wc_auto)
            status |= DB_WRITE_CONCURRENCY_AUTO;
    } else if (status & DB_HASH_TYPES) {
        ops = &db_hash;
        if (o.fine_locking && !(status & DB_PRIVATE)) {
            status |= DB_WRITE_CONCURRENCY;
            if (o.lock_count >= 0)
                status |= DB_FIXED_LOCK_COUNT;
            else if (o.wc_auto)
                status |= DB_WRITE_CONCURRENCY_AUTO;
        }
    } else {
        if (o.lock_count >= 0)
            return db_fail(p, QRTS_FREASON_BADARG);
        ops = &db_tree;
    }
    if (o.read_concurrency && !(status & DB_PRIVATE))
        status |= DB_READ_CONCURRENCY;
    // An explicit option beats the default, but neither counts without write concurrency. A public
    // set with {write_concurrency, true} gets central counters, with auto decentralized ones.
    bool decentralized = (status & DB_WRITE_CONCURRENCY) &&
                         (o.decentralized >= 0 ? o.decentralized == 1 : o.decentralized_default);

    DbTable* tb = (DbTable*)qrts_alloc(QRTS_ALC_T_DB_TAB, sizeof(DbTable));
    memset((void*)tb, 0, sizeof(DbTable));
    // The counters come before everything else because the table's own memory is charged to them:
    // the record and counters next, the lock once it is initialized.
    qrts_flxctr_init(&tb->counters, decentralized, 2, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS);
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY,
                    (Sint)(sizeof(DbTable) + qrts_flxctr_nr_of_allocated_bytes(&tb->counters)));
    tb->ops = ops;
    tb->name = name;
    tb->status = tb->type_flags = status;
    if (db_smp) {
        qthr_rwmutex_opt opt = {(status & (DB_WRITE_CONCURRENCY | DB_READ_CONCURRENCY)) ? QTHR_RWMUTEX_TYPE_FREQUENT_READ
                                                                                        : QTHR_RWMUTEX_TYPE_NORMAL,
                                QTHR_RWMUTEX_LONG_LIVED, qrts_qts_rwmtx_spin_count, -1, QTHR_LOCK_RANK_QTS_TABLE};
        int res = qthr_rwmutex_init_opt(&tb->rwlock, &opt);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize rwmutex");
        qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, (Sint)qthr_rwmutex_size(&tb->rwlock));
        qthr_mutex_opt fix_opt;
        fix_opt.rank = QTHR_LOCK_RANK_QTS_FIX;
        res = qthr_mutex_init_opt(&tb->fix_lock, &fix_opt);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize mutex");
    }
    tb->is_exclusive = !(status & DB_WRITE_CONCURRENCY);
    tb->keypos = (Sint32)o.keypos;
    tb->owner = p->id;
    tb->heir = am_none;
    db_set_heir(p, tb, o.heir, o.gift);
    tb->compressed = (byte)o.compressed;
    // Must be stored before db_create, which receives only p and the record; 0 stands for no fixed
    // count.
    if (ops == &db_hash)
        tb->hash.lock_count = o.lock_count >= 0 ? (UWord)o.lock_count : 0;

    int res = ops->db_create(p, tb);
    if (res != DB_OK) {
        // The implementation refused (the reason stored in p with
        // DB_ERR_BAD_PARAM_INFO): nothing of the table stays.
        db_free_unborn_table(tb);
        return res == DB_ERR_BAD_PARAM_INFO ? THE_NON_VALUE : db_fail(p, QRTS_FREASON_BADARG);
    }
    tb->tid_binary = db_make_tid_binary(tb);
    // Relaxed is enough, as the table is not yet on a list or under a name.
    tb->refcount.store(2, std::memory_order_relaxed);
    Term result = (status & DB_NAMED_TABLE) ? name : qrts_db_make_tid(p, tb);

    db_sched_list_add(qrts_get_scheduler_data(), tb);
    db_owner_list_add(p, tb);
    // The name goes in last, because from then on others can find the table by it. A name already
    // taken leaves the older table as it was.
    if ((status & DB_NAMED_TABLE) && !db_name_insert(name, tb, 0)) {
        // The table is already linked, so db_free_unborn_table no longer fits: it leaves both
        // lists first, is emptied under its write lock, and db_table_release comes after the
        // unlock because the lock lives in the record.
        db_unlink_table(p, tb);
        db_owner_list_remove(p, tb);
        db_table_lock(tb, DB_LOCK_WRITE);
        db_free_heir_data(tb);
        tb->ops->db_free_empty_table(tb);
        db_table_unlock(tb, DB_LOCK_WRITE);
        db_table_release(tb);
        return db_badarg_cause(p, am_already_exists);
    }
    p->flags |= F_USES_TABLES;
    return result;
}
