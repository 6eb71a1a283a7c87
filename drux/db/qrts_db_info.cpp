// What the runtime tells about tables: qts:info/1 and qts:info/2, printing
// a table, and the walk over all tables for dumps.
//
// Size and memory are exact in qts:info: they come from a snapshot of the
// table's counters, which for decentralized counters may suspend the caller
// until thread progress (the call then traps and reads the snapshot's
// values in its repeat).
#include <algorithm>
#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/db/qrts_db_internal.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_time_util.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_term_build.h"

// Whether the atom's text is `text` (items that are no built-in atoms).
static bool db_atom_has_text(Term a, const char* text)
{
    // The item comes straight from the caller of qts:info/2 and may be a term of some other kind,
    // so this test must come before atom_val.
    if (!is_atom(a))
        return false;
    const AtomEntry* ae = atom_tab(atom_val(a));
    size_t len = strlen(text);
    // Comparing lengths first keeps memcmp within both texts and stops a prefix from matching. The
    // atom's name needs no terminator.
    return (size_t)ae->len == len && memcmp(qrts_atom_get_name(ae), text, len) == 0;
}

static Term db_type_atom(Uint32 status)
{
    // A status with none of the three tested bits is reported as a bag, so bag is the fallback and
    // has no test of its own.
    return (status & DB_SET)             ? am_set
           : (status & DB_DUPLICATE_BAG) ? am_duplicate_bag
           : (status & DB_ORDERED_TYPES) ? am_ordered_set
                                         : am_bag;
}

static Term db_protection_atom(Uint32 status)
{
    // With none of the three bits set the result is no term. Callers must check for that, as
    // db_print_table does by printing none.
    return (status & DB_PRIVATE)     ? am_private
           : (status & DB_PROTECTED) ? am_protected
           : (status & DB_PUBLIC)    ? am_public
                                     : THE_NON_VALUE;
}

static Term db_write_concurrency(process* p, DbTable* tb)
{
    Uint32 s = tb->status;
    // This case is tested before auto and wins when both apply. The three heap words are the
    // tuple's header and its two elements.
    if ((s & DB_FIXED_LOCK_COUNT) && (s & DB_WRITE_CONCURRENCY) && (s & DB_HASH_TYPES)) {
        Term* hp = qrts_halloc(p, 3, 0);
        return qrts_tuple2(hp, am_debug_hash_fixed_number_of_locks, make_small((Sint)tb->hash.lock_count));
    }
    // Both bits are needed for auto. The auto bit without DB_WRITE_CONCURRENCY falls through to
    // false.
    if ((s & DB_WRITE_CONCURRENCY_AUTO) && (s & DB_WRITE_CONCURRENCY))
        return am_auto;
    return (s & DB_WRITE_CONCURRENCY) ? am_true : am_false;
}

static Term db_bool(bool b) { return b ? am_true : am_false; }

// Rounds up to whole 8-byte words: 16 bytes give 23 / 8 = 2, and 17 bytes give 24 / 8 = 3.
static Term db_memory_words(process* p, Sint64 bytes) { return qrts_make_integer((Uint)((bytes + 7) / 8), p); }

// {Timestamp or monotonic time, Fixations}, or false.
static Term db_safe_fixed(process* p, DbTable* tb, bool monotonic)
{
    if (tb->fix_count.load(std::memory_order_seq_cst) == 0)
        return am_false;
    Term fixations = db_fixations_list(p, tb);
    Term time;
    if (monotonic) {
        Sint64 t = tb->fix_time_monotonic - (Sint64)576460753000000000LL;
        // The shifted time can lie outside the range of a small, and make_small must not be used
        // then. Such a value is built as a bignum on the process heap.
        if (is_small_value(t)) {
            time = make_small(t);
        } else {
            Term* hp = qrts_halloc(p, 3, 0);
            time = qrts_sint64_to_big(t, &hp);
        }
    } else {
        Uint mega, sec, micro;
        // Both the time and its offset are the ones stored in the table, so the timestamp tells
        // when the table was fixed, not when it was asked about.
        qrts_make_timestamp_value(&mega, &sec, &micro, tb->fix_time_monotonic, tb->fix_time_offset);
        Term* hp = qrts_halloc(p, 4, 0);
        time = qrts_tuple3(hp, make_small(mega), make_small(sec), make_small(micro));
    }
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_tuple2(hp, time, fixations);
}

static Term db_stats(process* p, DbTable* tb)
{
    // Only tables with the catree or a hash type flag have statistics; the rest answer false.
    if (tb->type_flags & DB_CATREE) {
        // {RouteNodes, BaseNodes, MaxDepth}
        CATreeStats st;
        db_calc_stats_catree(tb, &st);
        Term* hp = qrts_halloc(p, 4, 0);
        return qrts_tuple3(hp, make_small((Sint)st.route_nodes), make_small((Sint)st.base_nodes),
                           make_small((Sint)st.max_depth));
    }
    if (!(tb->type_flags & DB_HASH_TYPES))
        return am_false;
    HashTableStats st;
    db_calc_stats_hash(tb, &st);
    // One block holds three floats followed by the 9 words of an 8-tuple (header and elements). hp
    // moves past each float, so after the third it points at the tuple's header. A change to the
    // tuple's arity must change this size too.
    Term* hp = qrts_halloc(p, 9 + 3 * FLOAT_SIZE_OBJECT, 0);
    Term avg = make_float(hp, st.avg_chain_len);
    hp += FLOAT_SIZE_OBJECT;
    Term dev = make_float(hp, st.std_dev_chain_len);
    hp += FLOAT_SIZE_OBJECT;
    Term exp = make_float(hp, st.std_dev_expected);
    hp += FLOAT_SIZE_OBJECT;
    hp[0] = make_arityval(8);
    hp[1] = make_small((Sint)tb->hash.active_slots.load(std::memory_order_relaxed));
    hp[2] = avg;
    hp[3] = dev;
    hp[4] = exp;
    hp[5] = make_small(st.min_chain_len);
    hp[6] = make_small(st.max_chain_len);
    hp[7] = make_small(st.kept_items);
    hp[8] = make_small((Sint)tb->hash.lock_count);
    return make_boxed(hp);
}

// One item (size and memory as given); THE_NON_VALUE for an unknown item.
static Term db_info_item(process* p, DbTable* tb, Term item, Sint64 size, Sint64 memory)
{
    // Only the size and memory items read the size and memory arguments, so qts_info_2 can pass
    // zeros for the others without taking a snapshot.
    switch (item) {
    case am_id:
        return qrts_db_make_tid(p, tb);
    case am_name:
        return tb->name;
    case am_named_table:
        return db_bool(tb->type_flags & DB_NAMED_TABLE);
    case am_owner:
        return tb->owner;
    case am_heir:
        return tb->heir;
    case am_keypos:
        return make_small(tb->keypos);
    case am_type:
        // The type bits are merged from both fields, so a type recorded in either one is found.
        return db_type_atom(tb->status | (tb->type_flags & DB_TYPE_BITS));
    case am_protection:
        return db_protection_atom(tb->status);
    case am_compressed:
        return db_bool(tb->compressed);
    case am_write_concurrency:
        return db_write_concurrency(p, tb);
    case am_read_concurrency:
        return db_bool(tb->status & DB_READ_CONCURRENCY);
    case am_decentralized_counters:
        return db_bool(tb->counters.is_decentralized);
    case am_node:
        return qrts_this_node->sysname;
    case am_size:
        // A negative count becomes 0 before the cast; -1 would otherwise turn into a huge unsigned
        // number.
        return qrts_make_integer((Uint)std::max<Sint64>(size, 0), p);
    case am_memory:
        return db_memory_words(p, memory);
    case am_data:
        // Asking for this item has a side effect: the table is printed to standard output, and the
        // answer is just true.
        db_print_table(QRTS_PRINT_STDOUT, nullptr, 1, tb);
        return am_true;
    default:
        break;
    }
    if (db_atom_has_text(item, "fixed"))
        return db_bool(tb->fix_count.load(std::memory_order_seq_cst) != 0);
    if (db_atom_has_text(item, "safe_fixed"))
        return db_safe_fixed(p, tb, false);
    if (db_atom_has_text(item, "safe_fixed_monotonic_time"))
        return db_safe_fixed(p, tb, true);
    if (db_atom_has_text(item, "stats"))
        return db_stats(p, tb);
    // qts_info_2 turns this into a badarg once it has released the table's lock.
    return THE_NON_VALUE;
}

// The exact size and memory, or a trap: *trap the call's result then.
static bool db_exact_counts(process* p, DbTable* tb, Sint64* size, Sint64* memory, Term* snapshot)
{
    // There are three outcomes: finished, with the values filled in; trapped, with a term that the
    // repeated call reads its values from; and anything else, reported as THE_NON_VALUE, after
    // which callers start over with their original arguments.
    FlexibleCounterSnapshotResult r = qrts_flxctr_snapshot(&tb->counters, QRTS_ALC_T_QTS_DECENTRALIZED_CTRS, p);
    if (r.kind == QRTS_FLXCTR_SNAPSHOT_DONE) {
        *size = r.values[DB_COUNTER_OBJECTS];
        *memory = r.values[DB_COUNTER_MEMORY];
        return true;
    }
    *snapshot = r.kind == QRTS_FLXCTR_SNAPSHOT_TRAPPED ? r.trap_term : THE_NON_VALUE;
    // The table is still locked here, so the caller must unlock it before it traps.
    return false;
}

// The order here is the order of the resulting list. Each entry must be one db_info_item can
// answer, as its result goes into a tuple unchecked. Adding am_data would make qts:info/1 print
// the table.
static const Term db_info_items[] = {am_id, am_decentralized_counters, am_read_concurrency, am_write_concurrency,
                                     am_compressed, am_memory, am_owner, am_heir, am_name, am_size, am_node,
                                     am_named_table, am_type, am_keypos, am_protection};
#define DB_INFO_ITEMS (sizeof(db_info_items) / sizeof(db_info_items[0]))

static Term db_info_list(process* p, DbTable* tb, Sint64 size, Sint64 memory)
{
    // All values are fetched before the list's block is allocated, because some items allocate
    // heap words of their own.
    Term values[DB_INFO_ITEMS];
    for (Uint i = 0; i < DB_INFO_ITEMS; i++)
        values[i] = db_info_item(p, tb, db_info_items[i], size, memory);
    // Each item takes 3 words for its pair and 2 for its list cell, so the 15 items take 75 words.
    Term* hp = qrts_halloc(p, 5 * DB_INFO_ITEMS, 0);
    Term list = NIL;
    // Going backwards keeps the array's order: am_protection is put on the list first and ends up
    // last, and am_id becomes the head.
    for (Uint i = DB_INFO_ITEMS; i > 0; i--) {
        Term t = qrts_tuple2(hp, db_info_items[i - 1], values[i - 1]);
        hp += 3;
        list = CONS(hp, t, list);
        hp += 2;
    }
    return list;
}

Term qts_info_1(process* p, Term* args, QrtsCodePtr I)
{
    Term tab = args[0];
    Sint64 size = 0, memory = 0;
    bool have_counts = false;
    // A repeated call after a snapshot trap passes {Snapshot, Table} as its single argument. Both
    // counts are taken from the snapshot and the table is unpacked again.
    if (is_tuple_arity(tab, 2) && qrts_flxctr_is_snapshot_result(tuple_val(tab)[1])) {
        size = qrts_flxctr_get_snapshot_result_after_trap(tuple_val(tab)[1], DB_COUNTER_OBJECTS);
        memory = qrts_flxctr_get_snapshot_result_after_trap(tuple_val(tab)[1], DB_COUNTER_MEMORY);
        tab = tuple_val(tab)[2];
        have_counts = true;
    }
    Uint freason;
    Term targs[1] = {tab};
    // The lookup is done in the repeated call too, since the lock was released before the trap and
    // the other items must still be read from the table.
    DbTable* tb = db_find_table(p, tab, DB_ACCESS_INFO, DB_LOCK_READ, 0, &freason);
    if (!tb) {
        if (freason == QRTS_FREASON_TRAP)
            return qrts_bif_trap(p, &bif_trap_exports__[BIF_qts_info_1], targs, 1);
        // A failed lookup that leaves am_id in p->fvalue answers undefined as a normal result;
        // other failures go through db_fail.
        return p->fvalue == am_id ? am_undefined : db_fail(p, freason);
    }
    Term snapshot;
    if (!have_counts && !db_exact_counts(p, tb, &size, &memory, &snapshot)) {
        // The repeated call does its own lookup and locking, so the lock must not be held across
        // the trap.
        db_table_unlock(tb, DB_LOCK_READ);
        if (is_non_value(snapshot))
            return qrts_bif_trap(p, &bif_trap_exports__[BIF_qts_info_1], targs, 1);
        Term* hp = qrts_halloc(p, 3, 0);
        Term again = qrts_tuple2(hp, snapshot, tab);
        return qrts_bif_trap(p, &bif_trap_exports__[BIF_qts_info_1], &again, 1);
    }
    // The list is built under the read lock because its items are read from the table's fields.
    Term list = db_info_list(p, tb, size, memory);
    db_table_unlock(tb, DB_LOCK_READ);
    return list;
}

Term qts_info_2(process* p, Term* args, QrtsCodePtr I)
{
    Term tab = args[0], item = args[1];
    // In a repeated call the snapshot stands in the table's place. The answer then needs no table,
    // so no lookup or lock is done. Only size and memory trap this way, so an item other than
    // am_memory means size here.
    if (qrts_flxctr_is_snapshot_result(tab)) {
        Sint64 v = qrts_flxctr_get_snapshot_result_after_trap(tab, item == am_memory ? DB_COUNTER_MEMORY
                                                                                      : DB_COUNTER_OBJECTS);
        return item == am_memory ? db_memory_words(p, v) : qrts_make_integer((Uint)std::max<Sint64>(v, 0), p);
    }
    Uint freason;
    DbTable* tb = db_find_table(p, tab, DB_ACCESS_INFO, DB_LOCK_READ, 0, &freason);
    if (!tb) {
        if (freason == QRTS_FREASON_TRAP)
            return qrts_bif_trap(p, &bif_trap_exports__[BIF_qts_info_2], args, 2);
        return p->fvalue == am_id ? am_undefined : db_fail(p, freason);
    }
    Sint64 size = 0, memory = 0;
    // Other items skip the snapshot and so can't suspend the caller for it.
    if (item == am_size || item == am_memory) {
        Term snapshot;
        if (!db_exact_counts(p, tb, &size, &memory, &snapshot)) {
            db_table_unlock(tb, DB_LOCK_READ);
            if (is_non_value(snapshot))
                return qrts_bif_trap(p, &bif_trap_exports__[BIF_qts_info_2], args, 2);
            // With two arguments the snapshot can replace the table directly, without the heap
            // tuple that qts_info_1 has to build.
            Term again[2] = {snapshot, item};
            return qrts_bif_trap(p, &bif_trap_exports__[BIF_qts_info_2], again, 2);
        }
    }
    Term v = db_info_item(p, tb, item, size, memory);
    db_table_unlock(tb, DB_LOCK_READ);
    return is_value(v) ? v : db_fail(p, QRTS_FREASON_BADARG);
}

// ---------------------------------------------------------------------------
// Printing

void db_print_table(PrintTarget to, void* to_arg, int show, DbTable* tb)
{
    // An unnamed table is identified by the address of its tid_binary, and its name follows on a
    // line of its own.
    if (tb->type_flags & DB_NAMED_TABLE)
        qrts_print(to, to_arg, "Table: %T\n", tb->name);
    else
        qrts_print(to, to_arg, "Table: #Ref<%p>\n", (void*)tb->tid_binary);
    qrts_print(to, to_arg, "Name: %T\n", tb->name);
    tb->ops->db_print(to, to_arg, show, tb);
    // There is no calling process here to suspend for a snapshot, so the approximate counters are
    // read and the numbers may differ from those of qts:info.
    qrts_print(to, to_arg, "Objects: %d\n", (int)qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_OBJECTS));
    qrts_print(to, to_arg, "Words: %bpu\n",
               (Uint)((qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_MEMORY) + 7) / 8));
    qrts_print(to, to_arg, "Type: %T\n", db_type_atom(tb->type_flags));
    Term prot = db_protection_atom(tb->status);
    qrts_print(to, to_arg, "Protection: %T\n", is_value(prot) ? prot : am_none);
    qrts_print(to, to_arg, "Compressed: %T\n", db_bool(tb->compressed));
    Uint32 s = tb->status;
    // A fixed lock count is shown as plain true here; the tuple made by db_write_concurrency would
    // need a process heap.
    Term wc = (s & DB_WRITE_CONCURRENCY_AUTO) && (s & DB_WRITE_CONCURRENCY) ? am_auto
                                                                             : db_bool(s & DB_WRITE_CONCURRENCY);
    qrts_print(to, to_arg, "Write Concurrency: %T\n", wc);
    qrts_print(to, to_arg, "Read Concurrency: %T\n", db_bool(s & DB_READ_CONCURRENCY));
}

void qrts_db_foreach_table(void (*func)(DbTable*, void*), void* arg, int reachable_only)
{
    for (int i = 0; i < qrts_no_schedulers; i++) {
        // Each scheduler's tables form a ring, so the walk ends when it is back at the first one.
        // An empty ring is skipped beforehand because the loop body runs before its test.
        DbTable* first = qrts_aligned_scheduler_data[i].qts.tables;
        DbTable* tb = first;
        if (!tb)
            continue;
        do {
            // With reachable_only set, a table is passed over when its tid_binary no longer leads
            // back to it.
            if (!reachable_only || db_tid_binary_table(tb->tid_binary) == tb)
                func(tb, arg);
            // The link is read after func has run, so func must not free the table or take it off
            // the ring.
            tb = tb->sched_next;
        } while (tb != first);
    }
}

void db_info(PrintTarget to, void* to_arg, int show)
{
    // The walk takes a plain function pointer, so the lambda can't capture anything and gets the
    // print settings through this struct. It lives on the stack, which is enough as it is used
    // only during the walk.
    struct Ctx {
        PrintTarget to;
        void* arg;
        int show;
    } ctx{to, to_arg, show};
    qrts_db_foreach_table(
        [](DbTable* tb, void* a) {
            Ctx* c = (Ctx*)a;
            qrts_print(c->to, c->arg, "=qts:%T\n", tb->owner);
            // The slot is the table structure's address printed as a number, which tells apart
            // tables of the same owner.
            qrts_print(c->to, c->arg, "Slot: %bpu\n", (Uint)(UWord)tb);
            db_print_table(c->to, c->arg, c->show, tb);
        },
        &ctx, 1);
}
