// The table core and the qts built-in functions on hash tables, called as a
// process calls them: creation and its options, named tables, access,
// the key operations with their causes, list inserts that yield and are
// helped along, growth, fixation and the memory a table gives back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "drux/db/qrts_db_hash_slots.h"
#include "drux/gc/qrts_gc.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/start/qrts_flags.h"
#include "sys/unix/qrts_sys_env.h"
#include "tests/drux/db/db_test_support.h"
#include "tests/support/later_ops_at_once.h"
#include "tests/support/thr_progress_support.h"

namespace {

// A failed call hands back the non-value, which is no term to print, so it becomes a fixed word
// here. Assertion messages can then show the result of a call whether or not it succeeded.
std::string text(Term t) { return is_value(t) ? test_term_text(t) : "<failed>"; }

// Fixture for the hash table tests. Tables made through make() are created by process c, which
// makes c their owner, and go into made so that TearDown drops whatever a test leaves behind.
// Other processes are added inside a test as further DbCaller objects when access or helping is at
// issue.
class QtsTable : public ::testing::Test {
protected:
    DbCaller c{1};
    // Handles as qts_new_2 returned them: ids for unnamed tables, the name itself for named ones.
    // A name stops leading to its table after a rename, so a test that renames a named table has
    // to put the new name in here as well.
    std::vector<Term> made;

    void SetUp() override { db_test_init(); }
    void TearDown() override
    {
        // Each handle is resolved again just before its drop. A table the test already dropped
        // resolves to null and is skipped, and so is the second of two equal names once the first
        // has removed the table.
        for (Term t : made)
            if (DbTable* tb = db_test_table(t))
                db_test_drop(c.p, tb);
    }

    Term make(const std::string& name, const std::string& opts)
    {
        // Failure is reported without ending the test, and the non-value is returned. Only a table
        // that was really created enters made, so a test that indexes made by position relies on
        // every earlier make() having succeeded.
        Term t = c.callt(qts_new_2, {name, opts});
        EXPECT_TRUE(is_value(t)) << name << " " << opts << ": " << c.p->fail_reason;
        if (is_value(t))
            made.push_back(t);
        return t;
    }

    // Calls f again with the arguments its trap left, with `reds`
    // reductions each time, until it answers.
    Term call_to_end(DbCaller& who, QrtsBifFunction f, std::vector<Term> args, Sint32 reds)
    {
        // A call that runs out of reductions answers with the non-value and the trap reason; any
        // other outcome is final, be it a value or a real failure. The bound on rounds turns a
        // call that makes no progress into a reported failure instead of a hang.
        for (int rounds = 0; rounds < 1000000; rounds++) {
            // The reason left by the previous round is a trap. Without clearing it, a later
            // failure that set no reason would be taken for another trap.
            who.p->fail_reason = 0;
            who.p->reds_left = reds;
            Term r = f(who.p, args.data(), nullptr);
            if (is_value(r) || who.p->fail_reason != QRTS_FREASON_TRAP)
                return r;
            // The trap leaves the arguments for the repeat in the scheduler's x registers, so they
            // replace the old ones before the next round.
            Term* x = qrts_get_scheduler_data()->registers->x_reg_array;
            for (size_t i = 0; i < args.size(); i++)
                args[i] = x[i];
        }
        ADD_FAILURE() << "never answered";
        return THE_NON_VALUE;
    }

    // Calls qts:insert/2 as who with args (the arguments its trap leaves,
    // after each call), 20 reductions at a time, until who's list insert
    // holds tb pending.
    void insert_until_pending(DbCaller& who, Term* args, DbTable* tb)
    {
        // insert_state is set only once the insert has reached the phase in which it holds the
        // table, so earlier yields just go round again. The list must be long enough to need
        // several rounds of 20 reductions: an insert that finishes returns a value and fails the
        // first assertion.
        for (int rounds = 0; !tb->insert_state; rounds++) {
            who.p->reds_left = 20;
            ASSERT_TRUE(is_non_value(qts_insert_2(who.p, args, nullptr)));
            ASSERT_EQ(who.p->fail_reason, QRTS_FREASON_TRAP);
            Term* x = qrts_get_scheduler_data()->registers->x_reg_array;
            // The caller's array is updated in place, so the test can later repeat the same insert
            // from the point where it stopped by passing args once more.
            args[0] = x[0];
            args[1] = x[1];
            ASSERT_LT(rounds, 100000);
        }
    }

    Term lookup(Term t, const std::string& key) { return c.call(qts_lookup_2, {t, c.T(key)}); }
    void expect_lookup(Term t, const std::string& key, const std::string& objects)
    {
        // The whole result list is compared, order included, which is what lets the bag tests
        // check insertion order. An absent key is written as the empty list.
        Term r = lookup(t, key);
        EXPECT_TRUE(is_value(r) && qrts_eq(r, c.T(objects))) << key << ": " << text(r) << " wanted " << objects;
    }
};

// ---------------------------------------------------------------------------
// Creation

TEST_F(QtsTable, OptionsSetTypeAccessAndLocking)
{
    struct Case {
        const char* opts;
        Uint32 type_flags;  // the table's type_flags
        bool decentralized;
    };
    const Uint32 prot = DB_PROTECTED;
    // Among the type and access words a later default does not undo an earlier choice: bag
    // followed by set stays a bag, and public followed by protected stays public. A later
    // write_concurrency false does clear an earlier auto. Private drops both concurrency flags.
    // Counters are decentralized for auto and for the fixed lock count, and otherwise follow an
    // explicit decentralized_counters.
    const Case cases[] = {
        {"[]", DB_SET | prot, false},
        {"[bag, set]", DB_BAG | prot, false},
        {"[public, protected]", DB_SET | DB_PUBLIC, false},
        {"[duplicate_bag, private]", DB_DUPLICATE_BAG | DB_PRIVATE, false},
        {"[{write_concurrency, true}]", DB_SET | prot | DB_WRITE_CONCURRENCY, false},
        {"[{write_concurrency, auto}]", DB_SET | prot | DB_WRITE_CONCURRENCY | DB_WRITE_CONCURRENCY_AUTO, true},
        {"[{write_concurrency, auto}, {decentralized_counters, false}]",
         DB_SET | prot | DB_WRITE_CONCURRENCY | DB_WRITE_CONCURRENCY_AUTO, false},
        {"[{write_concurrency, true}, {decentralized_counters, true}]", DB_SET | prot | DB_WRITE_CONCURRENCY, true},
        {"[{write_concurrency, {debug_hash_fixed_number_of_locks, 32768}}]",
         DB_SET | prot | DB_WRITE_CONCURRENCY | DB_FIXED_LOCK_COUNT, true},
        {"[{write_concurrency, true}, private]", DB_SET | DB_PRIVATE, false},
        {"[{write_concurrency, auto}, {write_concurrency, false}]", DB_SET | prot, false},
        {"[{read_concurrency, true}]", DB_SET | prot | DB_READ_CONCURRENCY, false},
        {"[{read_concurrency, true}, private]", DB_SET | DB_PRIVATE, false},
    };
    for (const Case& k : cases) {
        Term t = make("t", k.opts);
        DbTable* tb = db_test_table(t);
        ASSERT_NE(tb, nullptr) << k.opts;
        EXPECT_EQ(tb->type_flags, k.type_flags) << k.opts;
        // With no operation pending, status equals type_flags. A list insert that holds the table
        // changes status alone, so comparing the two tells whether the table is open to others.
        EXPECT_EQ(tb->status, k.type_flags) << k.opts;
        EXPECT_EQ(tb->counters.is_decentralized, k.decentralized) << k.opts;
        EXPECT_EQ(tb->ops, &db_hash) << k.opts;
    }
    // The index is the position in cases: made[8] is the row with 32768 fixed locks, and made[4]
    // below is plain write_concurrency true with its 64 locks. A row put in before them shifts
    // both indices.
    DbTable* fixed = db_test_table(made[8]);
    EXPECT_EQ(fixed->hash.lock_count, 32768u);
    // Every stripe has an active slot of its own.
    EXPECT_GE(fixed->hash.active_slots.load(), 32768u);
    EXPECT_EQ(db_test_table(made[4])->hash.lock_count, 64u);
}

TEST_F(QtsTable, KeyposCompressedAndHeir)
{
    Term t = make("t", "[{keypos, 3}, compressed, {heir, none}]");
    DbTable* tb = db_test_table(t);
    EXPECT_EQ(tb->keypos, 3);
    EXPECT_EQ(tb->compressed, 1);
    EXPECT_EQ(tb->heir, am_none);
    // An heir that is no living process is none.
    Term h = make("h", "[{heir, pid(12345, 0), {some, gift}}]");
    EXPECT_EQ(db_test_table(h)->heir, am_none);
}

TEST_F(QtsTable, BadOptionsAreBadarg)
{
    // Each row is a name and an option list. The lock counts 0 and 32769 lie just outside the
    // range, since 32768 is accepted in the test above, and an ordered_set takes no fixed lock
    // count even when the number itself would do.
    const char* bad[][2] = {
        {"t", "[{keypos, 0}]"},
        {"t", "[foo]"},
        {"t", "[bag | x]"},
        {"t", "{bag}"},
        {"{t}", "[]"},
        {"t", "[{write_concurrency, {debug_hash_fixed_number_of_locks, 32769}}]"},
        {"t", "[{write_concurrency, {debug_hash_fixed_number_of_locks, 0}}]"},
        {"t", "[ordered_set, {write_concurrency, {debug_hash_fixed_number_of_locks, 64}}]"},
        {"t", "[{read_concurrency, maybe}]"},
        {"t", "[{heir, self}]"},
    };
    // The table count is compared at the end, so a creation that fails after registering its table
    // would show even though it answered badarg. The calls go straight to qts_new_2 because make()
    // expects success.
    Uint before = qrts_qts_table_count();
    for (auto& b : bad) {
        Term r = c.callt(qts_new_2, {b[0], b[1]});
        EXPECT_TRUE(is_non_value(r) && c.p->fail_reason == QRTS_FREASON_BADARG) << b[0] << " " << b[1];
    }
    EXPECT_EQ(qrts_qts_table_count(), before);
}

TEST_F(QtsTable, WithOneSchedulerNoFineLocking)
{
    // The flag is global, so it has to be set again before other tests run. The table is dropped
    // first, so its whole life, from creation to deletion, passes under one setting.
    db_smp = false;
    Term w = c.callt(qts_new_2, {"w", "[{write_concurrency, true}, {read_concurrency, true}]"});
    ASSERT_TRUE(is_value(w));
    DbTable* tb = db_test_table(w);
    // Write concurrency is dropped although it was asked for, while the read flag stays. The table
    // then counts as exclusive, and an insert still has to work through that path.
    EXPECT_EQ(tb->type_flags & (DB_WRITE_CONCURRENCY | DB_READ_CONCURRENCY), (Uint32)DB_READ_CONCURRENCY);
    EXPECT_EQ(tb->is_exclusive, 1);
    EXPECT_EQ(c.call(qts_insert_2, {w, c.T("{a, 1}")}), am_true);
    db_test_drop(c.p, tb);
    db_smp = true;
}

TEST_F(QtsTable, ADuplicateNameChangesNothing)
{
    Term t = make("dup", "[named_table, public]");
    EXPECT_EQ(t, c.T("dup"));
    EXPECT_EQ(c.callt(qts_insert_2, {"dup", "{a, 1}"}), am_true);
    // Memory and table count are taken before the clash. A refused creation must leave the count,
    // the type, the memory and the stored object of the existing table as they were, even though
    // the second request asked for a bag.
    Sint memory = db_test_memory(db_test_table(t));
    Uint before = qrts_qts_table_count();
    EXPECT_TRUE(db_failed_with_cause(c.p, c.callt(qts_new_2, {"dup", "[named_table, bag]"}), am_already_exists));
    EXPECT_EQ(qrts_qts_table_count(), before);
    DbTable* tb = db_test_table(t);
    EXPECT_EQ(tb->type_flags & DB_TYPE_BITS, (Uint32)DB_SET);
    EXPECT_EQ(db_test_memory(tb), memory);
    expect_lookup(t, "a", "[{a, 1}]");
    // An unnamed table of the same name is no clash.
    make("dup", "[]");
    EXPECT_EQ(qrts_qts_table_count(), before + 1);
}

TEST_F(QtsTable, NamesSharingABucketAreKeptApart)
{
    // Atoms whose indices differ by the bucket count share a bucket.
    Uint buckets = db_named_table_buckets();
    // The bucket count is a power of two, so count minus one serves as a mask on the atom index.
    // With 8192 buckets the indices 10000 and 18192 both give 1808 and so share a bucket.
    EXPECT_EQ(buckets, 8192u);
    std::vector<Term> names;
    // The first atom fixes the bucket, and the loop then keeps only atoms that fall into the same
    // one until four are found. The upper bound ends the search, and the assertion after it
    // reports too few hits.
    for (int i = 0; (int)names.size() < 4 && i < 1000000; i++) {
        Term a = c.T("same_bucket_" + std::to_string(i));
        if (names.empty() || (atom_val(a) & (buckets - 1)) == (atom_val(names[0]) & (buckets - 1)))
            names.push_back(a);
    }
    ASSERT_EQ(names.size(), 4u);
    for (Term n : names)
        make(test_term_text(n), "[named_table, public]");
    for (Term n : names) {
        EXPECT_EQ(c.call(qts_insert_2, {n, c.T("{k, " + test_term_text(n) + "}")}), am_true);
    }
    // Removing any one keeps the others: a vector shrinks, two collapse.
    for (size_t gone = 0; gone < names.size(); gone++) {
        // The tables go from the front, so the shared bucket passes through four, three, two and
        // one entries. After each removal the remaining names must still lead to their own tables,
        // recognised by the name stored under k, and the removed one must be unknown.
        db_test_drop(c.p, db_test_table(names[gone]));
        for (size_t i = gone + 1; i < names.size(); i++)
            expect_lookup(names[i], "k", "[{k, " + test_term_text(names[i]) + "}]");
        EXPECT_TRUE(db_failed_with_cause(c.p, lookup(names[gone], "k"), am_id));
    }
    made.clear();
}

TEST(QtsNames, BucketsFollowTheRequestedTableLimit)
{
    // The environment variable, the table limit and the name buckets are process-wide and set
    // during initialisation, so this runs in a process of its own, away from the state the other
    // tests share.
    drux_test_in_own_process([] {
        drux_test_init_process_table();
        qrts_sys_env_init();
        qrts_sys_explicit_8bit_putenv("QMB_MAX_QTS_TABLES", "10000");
        QrtsMainArgs v = {};
        qrts_read_runtime_env(&v);
        qrts_init_tables(3, 0);
        // The requested limit is kept as given, while the bucket count is rounded to a power of
        // two so that the index mask works: 10000 lies between 8192 and 16384 and gives 16384.
        EXPECT_EQ(db_table_limit, 10000u);
        EXPECT_EQ(db_named_table_buckets(), 16384u);
    });
}

// ---------------------------------------------------------------------------
// Access

TEST_F(QtsTable, AccessModesAndIds)
{
    // A second process that owns neither table. The default access lets it read but not write, and
    // private refuses it both, so each refusal must name access as its cause and not a missing
    // table.
    DbCaller other(2);
    Term prot = make("p", "[]");
    Term priv = make("q", "[private]");
    EXPECT_EQ(c.call(qts_insert_2, {prot, c.T("{a, 1}")}), am_true);
    EXPECT_TRUE(is_value(other.call(qts_lookup_2, {prot, other.T("a")})));
    EXPECT_TRUE(db_failed_with_cause(other.p, other.call(qts_insert_2, {prot, other.T("{b}")}), am_access));
    EXPECT_TRUE(db_failed_with_cause(other.p, other.call(qts_lookup_2, {priv, other.T("a")}), am_access));
    // A super user passes, the owner always.
    other.p->flags |= F_TABLE_SUPER_USER;
    // The flag lets a process that is not the owner write even to a private table.
    EXPECT_EQ(other.call(qts_insert_2, {priv, other.T("{b}")}), am_true);
    // What is no table id, and a deleted table's id.
    for (const char* bad : {"pid(1, 0)", "42", "ref(1, 2, 3)", "{a}"})
        EXPECT_TRUE(db_failed_with_cause(c.p, c.call(qts_lookup_2, {c.T(bad), c.T("a")}), am_type)) << bad;
    // A name no table has is a well-formed id that finds nothing, so its cause is am_id, unlike
    // the terms above, which cannot be an id at all and give am_type.
    EXPECT_TRUE(db_failed_with_cause(c.p, c.callt(qts_lookup_2, {"nosuchtable", "a"}), am_id));
    db_test_drop(c.p, db_test_table(priv));
    // priv was the last table made, so the last entry is the one just dropped by hand.
    made.pop_back();
    EXPECT_TRUE(db_failed_with_cause(c.p, c.call(qts_lookup_2, {priv, c.T("a")}), am_id));
    EXPECT_TRUE(db_failed_with_cause(c.p, c.call(qts_delete_2, {priv, c.T("a")}), am_id));
}

// ---------------------------------------------------------------------------
// Key operations

TEST_F(QtsTable, InsertLookupTakeAndDelete)
{
    Term t = make("t", "[]");
    // An empty list is a valid insert that stores nothing and still answers true.
    EXPECT_EQ(c.call(qts_insert_2, {t, c.T("[]")}), am_true);
    EXPECT_EQ(c.call(qts_insert_2, {t, c.T("[{a, 1}]")}), am_true);
    expect_lookup(t, "a", "[{a, 1}]");
    EXPECT_EQ(c.call(qts_insert_new_2, {t, c.T("{a, 2}")}), am_false);
    expect_lookup(t, "a", "[{a, 1}]");
    EXPECT_EQ(c.call(qts_insert_2, {t, c.T("{a, 2}")}), am_true);
    expect_lookup(t, "a", "[{a, 2}]");
    // Several of these lists begin with the valid object {b}. Looking up b after each failure
    // shows that an element found bad later in the list keeps the earlier ones out as well.
    for (const char* bad : {"{}", "[{b} | c]", "x", "[{b}, x]", "[x]", "[{}]"}) {
        EXPECT_TRUE(is_non_value(c.call(qts_insert_2, {t, c.T(bad)})) && c.p->fail_reason == QRTS_FREASON_BADARG)
            << bad;
        expect_lookup(t, "b", "[]");
    }
    EXPECT_EQ(c.call(qts_member_2, {t, c.T("a")}), am_true);
    EXPECT_EQ(c.call(qts_member_2, {t, c.T("b")}), am_false);
    Term taken = c.call(qts_take_2, {t, c.T("a")});
    EXPECT_TRUE(qrts_eq(taken, c.T("[{a, 2}]"))) << text(taken);
    EXPECT_EQ(c.call(qts_take_2, {t, c.T("a")}), NIL);
    EXPECT_EQ(c.call(qts_insert_2, {t, c.T("{c, 3}")}), am_true);
    EXPECT_EQ(c.call(qts_delete_2, {t, c.T("c")}), am_true);
    // Deleting an absent key also answers true, so the result does not tell whether anything was
    // removed.
    EXPECT_EQ(c.call(qts_delete_2, {t, c.T("c")}), am_true);
    expect_lookup(t, "c", "[]");
    EXPECT_EQ(db_test_objects(db_test_table(t)), 0);
}

TEST_F(QtsTable, BagsKeepInsertionOrder)
{
    Term bag = make("b", "[bag]");
    Term dup = make("d", "[duplicate_bag]");
    // Both tables get the same four objects. The bag refuses the second {k, 1} because it holds an
    // equal object, leaving 3, while the duplicate_bag keeps all 4 in the order they came.
    for (Term t : {bag, dup})
        for (const char* obj : {"{k, 1}", "{k, 2}", "{k, 1}", "{j, 9}"})
            EXPECT_EQ(c.call(qts_insert_2, {t, c.T(obj)}), am_true);
    expect_lookup(bag, "k", "[{k, 1}, {k, 2}]");
    expect_lookup(dup, "k", "[{k, 1}, {k, 2}, {k, 1}]");
    EXPECT_EQ(db_test_objects(db_test_table(bag)), 3);
    EXPECT_EQ(db_test_objects(db_test_table(dup)), 4);
    Term elems = c.call(qts_lookup_element_3, {dup, c.T("k"), c.T("2")});
    EXPECT_TRUE(qrts_eq(elems, c.T("[1, 2, 1]"))) << text(elems);
    // delete_object: the one equal object of a bag, every copy in a
    // duplicate_bag.
    EXPECT_EQ(c.call(qts_delete_object_2, {bag, c.T("{k, 1}")}), am_true);
    EXPECT_EQ(c.call(qts_delete_object_2, {dup, c.T("{k, 1}")}), am_true);
    expect_lookup(bag, "k", "[{k, 2}]");
    expect_lookup(dup, "k", "[{k, 2}]");
    EXPECT_TRUE(is_non_value(c.call(qts_delete_object_2, {bag, c.T("k")})));
    // Of its four objects the duplicate_bag lost both copies of {k, 1}, which leaves {k, 2} and
    // {j, 9}.
    EXPECT_EQ(db_test_objects(db_test_table(dup)), 2);
}

TEST_F(QtsTable, LookupElement)
{
    Term t = make("t", "[]");
    Term bag = make("b", "[bag]");
    c.call(qts_insert_2, {t, c.T("{k, [1, 2], <<98, 121, 116, 101, 115>>}")});
    c.call(qts_insert_2, {bag, c.T("{k, 1, 2}")});
    c.call(qts_insert_2, {bag, c.T("{k, 3}")});
    EXPECT_TRUE(qrts_eq(c.call(qts_lookup_element_3, {t, c.T("k"), c.T("2")}), c.T("[1, 2]")));
    EXPECT_TRUE(qrts_eq(c.call(qts_lookup_element_3, {t, c.T("k"), c.T("3")}), c.T("<<98, 121, 116, 101, 115>>")));
    EXPECT_TRUE(db_failed_with_cause(c.p, c.call(qts_lookup_element_3, {t, c.T("x"), c.T("2")}), am_badkey));
    EXPECT_EQ(c.call(qts_lookup_element_4, {t, c.T("x"), c.T("2"), c.T("none")}), c.T("none"));
    // The object has three elements, so 0 and 4 fall just outside it. An atom and an integer far
    // too large for a position must fail in the same way.
    for (const char* pos : {"0", "4", "a", "123456789012345678901234567890"})
        EXPECT_TRUE(is_non_value(c.call(qts_lookup_element_3, {t, c.T("k"), c.T(pos)})) &&
                    c.p->fail_reason == QRTS_FREASON_BADARG)
            << pos;
    // Position 3 exists in one object of the key only.
    EXPECT_TRUE(is_non_value(c.call(qts_lookup_element_3, {bag, c.T("k"), c.T("3")})));
}

TEST_F(QtsTable, UpdateElementCauses)
{
    Term t = make("t", "[public]");
    Term bag = make("b", "[bag]");
    c.call(qts_insert_2, {t, c.T("{k, 10, a, {x}}")});
    // One row is one call. The rows run in order on the same tables, so the state a row leaves
    // behind is where the next one starts, and moving a row changes what the later ones must
    // expect.
    struct Case {
        Term tab;
        const char* key;
        const char* spec;
        const char* dflt;    // null: update_element/3
        const char* result;  // null: fails
        Term cause;          // with this cause; NIL: plain badarg
        const char* after;   // lookup of key afterwards
    };
    // A spec list is applied whole or not at all: {2, z} followed by the bad position 9 leaves
    // element 2 at 10. When a position is named twice the last value wins, so {2, a} and then {2,
    // b} gives b. A missing key answers false unless a default is given, and the default is then
    // stored with the update applied: {n, 0, 0} with {2, 7} becomes {n, 7, 0}.
    const Case cases[] = {
        {t, "k", "{1, v}", nullptr, nullptr, am_keypos, "[{k, 10, a, {x}}]"},
        {t, "k", "{0, v}", nullptr, nullptr, am_position, "[{k, 10, a, {x}}]"},
        {t, "k", "{5, v}", nullptr, nullptr, am_position, "[{k, 10, a, {x}}]"},
        {bag, "k", "{2, v}", nullptr, nullptr, am_table_type, "[]"},
        {t, "m", "{2, v}", nullptr, "false", NIL, "[]"},
        {t, "k", "[{2, z}, {9, q}]", nullptr, nullptr, am_position, "[{k, 10, a, {x}}]"},
        {t, "k", "[{2, z} | bad]", nullptr, nullptr, NIL, "[{k, 10, a, {x}}]"},
        {t, "k", "{2}", nullptr, nullptr, NIL, "[{k, 10, a, {x}}]"},
        {t, "k", "[{2, a}, {2, b}, {4, [1, 2, 3]}]", nullptr, "true", NIL, "[{k, b, a, [1, 2, 3]}]"},
        {t, "k", "[]", nullptr, "true", NIL, "[{k, b, a, [1, 2, 3]}]"},
        {t, "n", "{2, 7}", "{n, 0, 0}", "true", NIL, "[{n, 7, 0}]"},
        {t, "o", "{2, 7}", "x", nullptr, NIL, "[]"},
        {t, "o", "{2, 7}", "{}", nullptr, am_default, "[]"},
        {t, "o", "{3, 7}", "{o, 1}", nullptr, am_position, "[]"},
    };
    Sint objects = db_test_objects(db_test_table(t));
    for (const Case& k : cases) {
        std::vector<Term> args = {k.tab, c.T(k.key), c.T(k.spec)};
        if (k.dflt)
            args.push_back(c.T(k.dflt));
        // A default selects the four-argument function, which matches the fourth element just
        // added to args.
        Term r = c.call(k.dflt ? qts_update_element_4 : qts_update_element_3, args);
        std::string what = std::string(k.key) + " " + k.spec;
        if (k.result) {
            EXPECT_TRUE(is_value(r) && qrts_eq(r, c.T(k.result))) << what << ": " << text(r);
        } else if (k.cause == NIL) {
            EXPECT_TRUE(is_non_value(r) && c.p->fail_reason == QRTS_FREASON_BADARG) << what;
        } else {
            EXPECT_TRUE(db_failed_with_cause(c.p, r, k.cause)) << what;
        }
        if (k.tab == t)
            expect_lookup(t, k.key, k.after);
    }
    // The object made from a default stayed; those whose update failed went.
    EXPECT_EQ(db_test_objects(db_test_table(t)), objects + 1);
}

TEST_F(QtsTable, UpdateCounterCauses)
{
    Term t = make("t", "[public]");
    Term bag = make("b", "[bag]");
    c.call(qts_insert_2, {t, c.T("{k, 10, a, 0}")});
    struct Case {
        Term tab;
        const char* key;
        const char* op;
        const char* dflt;
        const char* result;
        Term cause;
        const char* after;
    };
    // Each row starts from the value the last one left: 10 and 5 make 15, two steps of 1 answer 16
    // and 17, and minus 7 gives 10, which is not below its bound of 10. One more makes 11, above
    // the bound 10, so the counter is set to 0. Element 4 goes from 0 to minus 1, below 0, and is
    // set to 5. The large steps reach 2^59 - 1, then 2^59, then 0 again.
    const Case cases[] = {
        {t, "k", "5", nullptr, "15", NIL, "[{k, 15, a, 0}]"},
        {t, "k", "[{2, 1}, {2, 1}]", nullptr, "[16, 17]", NIL, "[{k, 17, a, 0}]"},
        {t, "k", "{2, -7, 10, 10}", nullptr, "10", NIL, "[{k, 10, a, 0}]"},
        {t, "k", "{2, 1, 10, 0}", nullptr, "0", NIL, "[{k, 0, a, 0}]"},
        {t, "k", "{4, -1, 0, 5}", nullptr, "5", NIL, "[{k, 0, a, 5}]"},
        {t, "k", "[]", nullptr, "[]", NIL, "[{k, 0, a, 5}]"},
        {t, "k", "{2, 576460752303423487}", nullptr, "576460752303423487", NIL,
         "[{k, 576460752303423487, a, 5}]"},
        {t, "k", "{2, 1}", nullptr, "576460752303423488", NIL, "[{k, 576460752303423488, a, 5}]"},
        {t, "k", "{2, -576460752303423488}", nullptr, "0", NIL, "[{k, 0, a, 5}]"},
        {t, "k", "[5]", nullptr, nullptr, NIL, "[{k, 0, a, 5}]"},
        {t, "k", "{1, 1}", nullptr, nullptr, am_keypos, "[{k, 0, a, 5}]"},
        {t, "k", "{9, 1}", nullptr, nullptr, am_position, "[{k, 0, a, 5}]"},
        {t, "k", "{3, 1}", nullptr, nullptr, NIL, "[{k, 0, a, 5}]"},
        {t, "k", "{2, x}", nullptr, nullptr, NIL, "[{k, 0, a, 5}]"},
        {t, "k", "[{2, 1}, {3, 1}]", nullptr, nullptr, NIL, "[{k, 0, a, 5}]"},
        {t, "k", "{2, 1, 2}", nullptr, nullptr, NIL, "[{k, 0, a, 5}]"},
        {t, "m", "1", nullptr, nullptr, am_badkey, "[]"},
        {t, "m", "1", "{m, 3}", "4", NIL, "[{m, 4}]"},
        {t, "n", "[]", "{n, 0}", "[]", NIL, "[{n, 0}]"},
        {t, "o", "{2, 1}", "{o, x}", nullptr, NIL, "[]"},
        {t, "o", "1", "{}", nullptr, am_default, "[]"},
        {t, "o", "1", "o", nullptr, NIL, "[]"},
        {bag, "k", "1", nullptr, nullptr, am_table_type, "[]"},
    };
    // A failing list must undo its earlier steps: in [{2, 1}, {3, 1}] the second step meets the
    // atom a, and element 2 must still be 0. An empty operation list with a default stores the
    // default unchanged and answers an empty list.
    for (const Case& k : cases) {
        std::vector<Term> args = {k.tab, c.T(k.key), c.T(k.op)};
        if (k.dflt)
            args.push_back(c.T(k.dflt));
        Term r = c.call(k.dflt ? qts_update_counter_4 : qts_update_counter_3, args);
        std::string what = std::string(k.key) + " " + k.op;
        if (k.result) {
            EXPECT_TRUE(is_value(r) && qrts_eq(r, c.T(k.result))) << what << ": " << text(r);
        } else if (k.cause == NIL) {
            EXPECT_TRUE(is_non_value(r) && c.p->fail_reason == QRTS_FREASON_BADARG) << what;
        } else {
            EXPECT_TRUE(db_failed_with_cause(c.p, r, k.cause)) << what;
        }
        if (k.tab == t)
            expect_lookup(t, k.key, k.after);
    }
    // The objects are k, m and n. The rows for o fail on their defaults and must leave nothing
    // behind.
    EXPECT_EQ(db_test_objects(db_test_table(t)), 3);
}

TEST_F(QtsTable, UpdatesOfCompressedObjects)
{
    Term t = make("t", "[compressed, public]");
    c.call(qts_insert_2, {t, c.T("{k, [1, 2], 5, <<97, 98, 99>>, {x, y}}")});
    EXPECT_EQ(c.call(qts_update_counter_3, {t, c.T("k"), c.T("{3, 1}")}), make_small(6));
    // Both replacements change the size of an element, so the compressed object has to be rebuilt
    // around them. The counter raised just before and the untouched binary in between must come
    // through with their contents.
    EXPECT_EQ(c.call(qts_update_element_3, {t, c.T("k"), c.T("[{2, [a | b]}, {5, {}}]")}), am_true);
    expect_lookup(t, "k", "[{k, [a | b], 6, <<97, 98, 99>>, {}}]");
    EXPECT_TRUE(qrts_eq(c.call(qts_lookup_element_3, {t, c.T("k"), c.T("4")}), c.T("<<97, 98, 99>>")));
}

TEST_F(QtsTable, RenameAndWhereis)
{
    Term unnamed = make("u", "[]");
    Term named = make("n1", "[named_table, public]");
    make("taken", "[named_table]");
    // Renaming an unnamed table changes the stored name but not the id, and the new name still
    // does not lead to the table. For a named table the name is the handle, so the rename below
    // answers the new name and the old one stops working.
    EXPECT_EQ(c.call(qts_rename_2, {unnamed, c.T("u2")}), unnamed);
    EXPECT_EQ(db_test_table(unnamed)->name, c.T("u2"));
    EXPECT_TRUE(db_failed_with_cause(c.p, lookup(c.T("u2"), "a"), am_id));
    EXPECT_EQ(c.call(qts_insert_2, {named, c.T("{a}")}), am_true);
    EXPECT_EQ(c.callt(qts_rename_2, {"n1", "n2"}), c.T("n2"));
    // made[1] is the table created as n1. Its handle follows the rename so that TearDown can still
    // find it.
    made[1] = c.T("n2");
    EXPECT_TRUE(db_failed_with_cause(c.p, lookup(c.T("n1"), "a"), am_id));
    expect_lookup(c.T("n2"), "a", "[{a}]");
    // A refused rename must leave the table reachable under its old name, which the lookup after
    // it checks.
    EXPECT_TRUE(is_non_value(c.callt(qts_rename_2, {"n2", "taken"})));
    expect_lookup(c.T("n2"), "a", "[{a}]");
    EXPECT_TRUE(is_non_value(c.call(qts_rename_2, {c.T("n2"), c.T("42")})) && c.p->fail_reason == QRTS_FREASON_BADARG);
    EXPECT_TRUE(db_failed_with_cause(c.p, c.callt(qts_rename_2, {"n1", "x"}), am_id));
    // whereis
    Term tid = c.call(qts_whereis_1, {c.T("n2")});
    // The id from whereis and the name must lead to the same table. A name without a table answers
    // undefined, while an argument that is no atom fails.
    EXPECT_EQ(db_test_table(tid), db_test_table(c.T("n2")));
    expect_lookup(tid, "a", "[{a}]");
    EXPECT_EQ(c.call(qts_whereis_1, {c.T("n1")}), am_undefined);
    EXPECT_TRUE(is_non_value(c.call(qts_whereis_1, {c.T("{n2}")})));
}

// A name reaches the table that holds it when the call is made: after the
// table it reached last was deleted, or renamed while another took the
// name.
TEST_F(QtsTable, ANameReachesTheTableHoldingItNow)
{
    Term n = make("n", "[named_table, public]");
    EXPECT_EQ(c.call(qts_insert_2, {n, c.T("{a, first}")}), am_true);
    expect_lookup(n, "a", "[{a, first}]");
    // The lookups before this point have already reached the first table through the name. The
    // calls after the deletion must not end up at that table again, neither while the name is free
    // nor once a second table holds it.
    EXPECT_EQ(c.call(qts_delete_1, {n}), am_true);
    EXPECT_TRUE(db_failed_with_cause(c.p, lookup(n, "a"), am_id));
    EXPECT_TRUE(db_failed_with_cause(c.p, c.call(qts_insert_2, {n, c.T("{a, lost}")}), am_id));
    make("n", "[named_table, public]");
    expect_lookup(n, "a", "[]");
    EXPECT_EQ(c.call(qts_insert_2, {n, c.T("{a, second}")}), am_true);
    EXPECT_EQ(c.callt(qts_rename_2, {"n", "m"}), c.T("m"));
    made.push_back(c.T("m"));
    EXPECT_TRUE(db_failed_with_cause(c.p, lookup(n, "a"), am_id));
    // Now two tables live at once: the one holding {a, second} under m, and a new empty one under
    // n. A lookup that followed the earlier use of n would find the object in the wrong table.
    make("n", "[named_table, public]");
    expect_lookup(n, "a", "[]");
    expect_lookup(c.T("m"), "a", "[{a, second}]");
}

// ---------------------------------------------------------------------------
// List inserts

TEST_F(QtsTable, InsertNewOfAListIsAllOrNothing)
{
    for (const char* opts : {"[public]", "[bag, public]", "[compressed, public]"}) {
        Term t = make("t", opts);
        EXPECT_EQ(c.call(qts_insert_2, {t, c.T("{k, old}")}), am_true);
        // Short (direct) and long enough to yield (copying, 20 reductions a
        // round).
        for (int n : {2, 3000}) {
            // The clashing object is the tail of the list, since the others are put in front of
            // it. With n at 3000 the insert meets 2999 new keys before the one that exists, and
            // must still answer false with only the old object stored.
            Term list = c.T("[{k, new}]");
            for (int i = 0; i < n - 1; i++) {
                // Five words hold one element: three for the tuple, its header and two elements,
                // and two for the list cell that starts at hp + 3.
                Term* hp = qrts_halloc(c.p, 5, 0);
                hp[0] = make_arityval(2);
                hp[1] = make_small(i);
                hp[2] = make_small(n);
                list = CONS(hp + 3, make_boxed(hp), list);
            }
            // 4000 reductions let the short list finish directly, while 20 make the long one yield
            // again and again, so both paths have to give the same answer.
            EXPECT_EQ(call_to_end(c, qts_insert_new_2, {t, list}, n == 2 ? 4000 : 20), am_false) << opts << n;
            expect_lookup(t, "0", "[]");
            EXPECT_EQ(db_test_objects(db_test_table(t)), 1) << opts << n;
        }
        // All keys new: all go in.
        Term list = NIL;
        for (int i = 0; i < 3000; i++) {
            Term* hp = qrts_halloc(c.p, 5, 0);
            hp[0] = make_arityval(2);
            hp[1] = make_small(i);
            hp[2] = make_small(i);
            list = CONS(hp + 3, make_boxed(hp), list);
        }
        EXPECT_EQ(call_to_end(c, qts_insert_new_2, {t, list}, 20), am_true) << opts;
        // The keys 0 to 2999 join the old object k, which makes 3001.
        EXPECT_EQ(db_test_objects(db_test_table(t)), 3001) << opts;
        expect_lookup(t, "2999", "[{2999, 2999}]");
    }
}

TEST_F(QtsTable, ABadListInsertsNothing)
{
    Term t = make("t", "[public]");
    // With 4000 reductions the lists can be handled in one call, and with 2 the call may have to
    // yield on the way. Each list starts with the valid {a}, so a count of 0 shows that nothing
    // was stored before the bad element was found.
    for (Sint32 reds : {4000, 2}) {
        for (const char* bad : {"[{a}, notatuple]", "[{a}, {b} | c]", "[{a}, {}]"}) {
            Term r = call_to_end(c, qts_insert_2, {t, c.T(bad)}, reds);
            EXPECT_TRUE(is_non_value(r) && c.p->fail_reason == QRTS_FREASON_BADARG) << bad;
            EXPECT_EQ(db_test_objects(db_test_table(t)), 0) << bad;
        }
    }
    // An inaccessible table is reported before a bad list.
    DbCaller other(2);
    Term prot = make("p", "[]");
    EXPECT_TRUE(db_failed_with_cause(other.p, other.call(qts_insert_2, {prot, other.T("[{a}, x]")}), am_access));
}

// A list insert that yields inside its global phase makes the table refuse
// every other access until it is done: a reader helps it finish and then
// sees the whole list.
TEST_F(QtsTable, OthersHelpAPendingListInsertToItsEnd)
{
    DbCaller other(2);
    Term t = make("t", "[public, bag]");
    const int n = 2000;
    Term list = NIL;
    for (int i = 0; i < n; i++) {
        Term* hp = qrts_halloc(c.p, 5, 0);
        hp[0] = make_arityval(2);
        // Ten keys share the 2000 objects, 200 for each, and the second element makes every object
        // different so that the bag keeps them all.
        hp[1] = make_small(i % 10);
        hp[2] = make_small(i);
        list = CONS(hp + 3, make_boxed(hp), list);
    }
    DbTable* tb = db_test_table(t);
    Term args[2] = {t, list};
    insert_until_pending(c, args, tb);
    // With the access bits cleared, the ordinary access check refuses everyone, which is how other
    // callers come to notice the pending insert. The object count below shows that the list is
    // only partly in at this point.
    EXPECT_EQ(tb->status & DB_ACCESS_BITS, 0u);
    EXPECT_TRUE(tb->status & DB_OP_PENDING);
    EXPECT_LT(db_test_objects(tb), n);
    // The reader's first call helps and repeats itself; it never sees part
    // of the list.
    Term r = call_to_end(other, qts_lookup_element_3, {t, other.T("3"), other.T("2")}, 10);
    ASSERT_TRUE(is_value(r));
    // The answer holds all 2000 / 10 = 200 objects of key 3. A shorter list would mean the reader
    // saw the table before the insert was complete.
    EXPECT_EQ(qrts_list_length(r), n / 10);
    EXPECT_EQ(tb->insert_state, nullptr);
    EXPECT_EQ(tb->status, tb->type_flags);
    // The inserter's own call then finds the saved result.
    c.p->reds_left = 20;
    // The repeat must only fetch the result the helper left behind. Running the insert again would
    // not show in the answer, but the status and the count of n are checked for a table that is
    // whole and open.
    EXPECT_EQ(qts_insert_2(c.p, args, nullptr), am_true);
    EXPECT_EQ(db_test_objects(tb), n);
}

// The inserter ends (its heap's reference to the insert's state goes) while
// its insert holds the table; the next caller finishes the insert, whole,
// and with the table's reference the state goes.
TEST_F(QtsTable, APendingInsertOutlivesItsInserter)
{
    for (const char* opts : {"[public]", "[public, {write_concurrency, true}]"}) {
        DbCaller inserter(4);
        DbCaller other(2);
        Term t = make("t", opts);
        DbTable* tb = db_test_table(t);
        const int n = 3000;
        Term list = NIL;
        for (int i = 0; i < n; i++) {
            Term* hp = qrts_halloc(inserter.p, 5, 0);
            hp[0] = make_arityval(2);
            hp[1] = make_small(i);
            hp[2] = am_ok;
            list = CONS(hp + 3, make_boxed(hp), list);
        }
        Term args[2] = {t, list};
        insert_until_pending(inserter, args, tb);
        MagicBinary* state = tb->insert_state;
        // Two holders keep the state alive, the table's insert_state and the reference on the
        // inserter's heap. Dropping one must leave the state usable for whoever finishes the
        // insert.
        EXPECT_EQ(state->refc.load(), 2) << opts << ": the table's and the inserter's";
        EXPECT_LT(db_test_objects(tb), n) << opts;
        // Releasing the off-heap list stands for the end of the inserter. The list head is then
        // reset so that the entries just released are not reached through it again.
        qrts_cleanup_offheap(&inserter.p->off_heap);
        inserter.p->off_heap = OffHeap{nullptr, 0};

        // The caller has only 10 reductions a round, so it has to help in many small steps before
        // its own question is answered. After that the table must have let go of the state and
        // have its normal status back.
        Term r = call_to_end(other, qts_member_2, {t, make_small(n - 1)}, 10);
        EXPECT_EQ(r, am_true) << opts;
        EXPECT_EQ(tb->insert_state, nullptr) << opts;
        EXPECT_EQ(tb->status, tb->type_flags) << opts;
        EXPECT_EQ(db_test_objects(tb), n) << opts;
    }
}

// ---------------------------------------------------------------------------
// The owner's exit

// An owner's exit deletes every table it owns, in steps charged to its
// reductions: names and ids no longer find them, the name is free again, a
// list insert another process left pending goes with its table (that
// process's next call finds no table), and the tables' memory returns.
TEST_F(QtsTable, AnOwnersExitDeletesItsTablesInSteps)
{
    DbCaller owner(3, 1 << 18);
    // Table count and miscellaneous memory are noted before anything is created, so that the end
    // of the exit can be checked against them. All four tables have to be gone for both to match.
    const Uint tables_before = qrts_qts_table_count();
    const Uint misc_before = qrts_get_qts_misc_mem_size();
    Term named = owner.callt(qts_new_2, {"t_exit", "[named_table, public]"});
    // An heir (the owner itself) with a gift the table keeps a copy of.
    Term* hp = qrts_halloc(owner.p, 4 + 4, 0);
    hp[0] = make_arityval(3);
    hp[1] = am_heir;
    hp[2] = owner.p->id;
    hp[3] = owner.T("{gift, [1, 2, 3]}");
    Term opts = CONS(hp + 4, make_boxed(hp), NIL);
    opts = CONS(hp + 6, am_public, opts);
    Term heir = owner.call(qts_new_2, {owner.T("t"), opts});
    Term big = owner.callt(qts_new_2, {"t", "[public, {write_concurrency, true}]"});
    Term pending = owner.callt(qts_new_2, {"t", "[public, bag]"});
    ASSERT_TRUE(is_value(named) && is_value(heir) && is_value(big) && is_value(pending));
    EXPECT_EQ(qrts_qts_table_count(), tables_before + 4);
    for (int i = 0; i < 5000; i++) {
        Term* hp = qrts_halloc(owner.p, 3, 0);
        hp[0] = make_arityval(2);
        hp[1] = make_small(i);
        hp[2] = am_ok;
        ASSERT_EQ(owner.call(qts_insert_2, {big, make_boxed(hp)}), am_true);
    }
    // c's list insert holds the bag, pending.
    Term list = NIL;
    // The 2000 elements are equal, so the bag would keep only one of them. It is the length of the
    // list that makes the insert yield while it holds the table.
    for (int i = 0; i < 2000; i++)
        list = CONS(qrts_halloc(c.p, 2, 0), c.T("{k, 1}"), list);
    DbTable* pending_tb = db_test_table(pending);
    Term args[2] = {pending, list};
    insert_until_pending(c, args, pending_tb);

    void* state = nullptr;
    int calls = 0;
    // Each call gets 500 reductions and keeps its place in state, so the same pointer has to be
    // passed every time until the function reports no more work. It must then have set state back
    // to null, having released what it kept between calls.
    do {
        owner.p->reds_left = 500;
        ASSERT_LT(++calls, 100000);
    } while (qrts_db_process_exiting(owner.p, QRTS_PROC_LOCK_MAIN, &state));
    EXPECT_GT(calls, 1) << "5000 objects take more than one call's reductions";
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(qrts_psd_get(owner.p, QRTS_PSD_QTS_OWNED_TABLES), nullptr);
    EXPECT_EQ(qrts_qts_table_count(), tables_before);
    EXPECT_EQ(qrts_get_qts_misc_mem_size(), misc_before);

    EXPECT_EQ(c.callt(qts_whereis_1, {"t_exit"}), am_undefined);
    for (Term t : {named, heir, big, pending})
        EXPECT_TRUE(db_failed_with_cause(c.p, c.call(qts_lookup_2, {t, make_small(1)}), am_id));
    c.p->reds_left = 4000;
    c.p->fail_reason = 0;
    // args still belong to the insert that was pending on the deleted bag. Its repeat must see
    // that the table is gone and fail with am_id instead of going on with the saved state.
    EXPECT_TRUE(db_failed_with_cause(c.p, qts_insert_2(c.p, args, nullptr), am_id));
    make("t_exit", "[named_table]");
}

// ---------------------------------------------------------------------------
// The hash table's structure

// Live and pseudo-deleted nodes in the active slots.
std::pair<Sint, Sint> db_test_nodes(DbTable* tb)
{
    // Only slots below active_slots are walked, so a node that a grow or shrink step left in a
    // slot beyond them is missing from the tally. Comparing the sums with the expected number of
    // objects therefore also checks that every node was moved.
    Sint live = 0, pseudo = 0;
    for (UWord i = 0; i < tb->hash.active_slots.load(); i++)
        for (HashObject* b = *hash_slot_head(tb, i); b; b = b->next)
            (hash_is_pseudo_deleted(b) ? pseudo : live)++;
    return {live, pseudo};
}

TEST_F(QtsTable, GrowsPastTheFirstSegment)
{
    Term t = make("t", "[public]");
    DbTable* tb = db_test_table(t);
    EXPECT_EQ(tb->hash.active_slots.load(), 256u);
    for (int i = 0; i < 300; i++)
        c.call(qts_insert_2, {t, c.T("{" + std::to_string(i) + "}")});
    EXPECT_GT(tb->hash.active_slots.load(), 256u);
    // The second segment adds 2048 slots to the first 256, which gives 2304 at once, while the
    // active slots grow into them step by step.
    EXPECT_EQ(tb->hash.slot_count, 2304u);
    EXPECT_EQ(db_test_nodes(tb), std::make_pair((Sint)300, (Sint)0));
    for (int i = 0; i < 300; i += 37)
        expect_lookup(t, std::to_string(i), "[{" + std::to_string(i) + "}]");
}

// Past the first segment every insert of a new key activates exactly one
// slot, through the doublings of the slot mask and the segments added on
// the way; objects of immediates and of compound terms alike, every one
// found where the grown table puts it. Alike whether the inserter has the
// table to itself (no write concurrency; a list insert, which write-locks
// the table) or shares it under stripe locks.
TEST_F(QtsTable, ActivatesOneSlotPerNewKey)
{
    const struct {
        const char* opts;
        bool as_list;  // each object in a list with itself again
    } ways[] = {
        {"[public]", false},
        {"[public, {write_concurrency, true}]", false},
        {"[public, {write_concurrency, true}]", true},
    };
    // size_mask is the smallest 2^k - 1 that covers the active slots: 256 active need 255, the
    // 257th needs 511 and the 513th needs 1023. The 257th also brings the second segment, 256 +
    // 2048 = 2304 slots, and the 2305th the third, giving 4352 under the same mask 4095.
    const struct {
        int inserted;
        UWord active, size_mask, slots;
    } steps[] = {
        {256, 256, 255, 256}, {257, 257, 511, 2304}, {512, 512, 511, 2304}, {513, 513, 1023, 2304},
        {2304, 2304, 4095, 2304}, {2305, 2305, 4095, 4352},
    };
    // Odd keys carry only an atom, even ones a nested tuple with a float and a list, so slot moves
    // are exercised with objects of both kinds.
    auto object = [](int i) {
        std::string k = std::to_string(i);
        return i % 2 ? "{" + k + ", a}" : "{" + k + ", {1.5, [b], " + k + "}}";
    };
    for (const auto& way : ways) {
        Term t = make("t", way.opts);
        DbTable* tb = db_test_table(t);
        int n = 0;
        for (const auto& step : steps) {
            for (; n < step.inserted; n++) {
                // The table keeps its copies: the heap is used again.
                Term* mark = c.p->htop;
                // In list form the object is named twice. The second copy replaces the first in a
                // set, so each call still adds exactly one key and the same step table holds for
                // all ways.
                std::string obj = way.as_list ? "[" + object(n) + ", " + object(n) + "]" : object(n);
                EXPECT_EQ(call_to_end(c, qts_insert_2, {t, c.T(obj)}, 4000), am_true) << way.opts << n;
                // The terms built for this insert are dead once it has answered, and resetting the
                // heap top lets thousands of rounds run on one heap.
                c.p->htop = mark;
            }
            EXPECT_EQ(tb->hash.active_slots.load(), step.active) << way.opts << way.as_list << n;
            EXPECT_EQ(tb->hash.size_mask.load(), step.size_mask) << way.opts << way.as_list << n;
            EXPECT_EQ(tb->hash.slot_count, step.slots) << way.opts << way.as_list << n;
        }
        EXPECT_EQ(db_test_nodes(tb), std::make_pair((Sint)n, (Sint)0)) << way.opts << way.as_list;
        for (int i = 0; i < n; i += 97)
            expect_lookup(t, std::to_string(i), "[" + object(i) + "]");
        // Dropping the table here keeps just one of these tables alive at a time. Its entry in
        // made then resolves to nothing and TearDown skips it.
        db_test_drop(c.p, tb);
    }
}

TEST_F(QtsTable, ShrinksAsObjectsGo)
{
    Term t = make("t", "[public]");
    DbTable* tb = db_test_table(t);
    const int n = 12000;
    for (int i = 0; i < n; i++)
        c.call(qts_insert_2, {t, c.T("{" + std::to_string(i) + "}")});
    UWord grown_active = tb->hash.active_slots.load();
    UWord grown_slots = tb->hash.slot_count;
    // Past 256 objects each new key activates a slot, so 12000 keys leave at least 12000 active.
    EXPECT_GE(grown_active, (UWord)n);
    // Ten objects stay behind on purpose: as slots are merged they have to move to their place in
    // the smaller table, and the lookups at the end must find them there.
    for (int i = 0; i < n - 10; i++)
        c.call(qts_delete_2, {t, make_small(i)});
    EXPECT_LT(tb->hash.active_slots.load(), grown_active);
    EXPECT_LT(tb->hash.slot_count, grown_slots);
    // It never shrinks below a first segment and one more.
    EXPECT_GE(tb->hash.active_slots.load(), 2304u);
    EXPECT_EQ(db_test_nodes(tb), std::make_pair((Sint)10, (Sint)0));
    for (int i = n - 10; i < n; i++)
        expect_lookup(t, std::to_string(i), "[{" + std::to_string(i) + "}]");
}

// What every insert writes from any scheduler (the counters; a grow step's
// size_mask, active_slots and resizing) shares no cache line with what
// every operation reads to find its table, stripe and slot, whatever the
// record's alignment: at least a line lies between them.
TEST(QtsLayout, InsertWritesStayOffTheLinesEveryOperationReads)
{
    // No table is ever constructed here. The buffer only gives the fields real addresses, from
    // which their distances are worked out, and nothing is read from them.
    alignas(DbTable) static byte record[sizeof(DbTable)];
    DbTable* tb = (DbTable*)record;
    struct Span {
        const char* name;
        const void* first;
        size_t bytes;
    };
    auto span = [](const char* name, const auto& field) { return Span{name, &field, sizeof field}; };
    // Spans that cover several fields run from the first to the last in declaration order, so
    // reordering the fields of the record means choosing the end points here again.
    const Span written[] = {
        span("counters", tb->counters),
        {"size_mask .. shrink_below", &tb->hash.lock_resize_request,
         (size_t)((byte*)(&tb->hash.shrink_below + 1) - (byte*)&tb->hash.lock_resize_request)},
        {"deleted_slots, resizing", &tb->hash.deleted_slots,
         (size_t)((byte*)(&tb->hash.resizing + 1) - (byte*)&tb->hash.deleted_slots)},
    };
    const Span read[] = {
        {"fix_count .. ops", &tb->fix_count, (size_t)((byte*)(&tb->ops + 1) - (byte*)&tb->fix_count)},
        {"fix times .. compressed", &tb->fix_time_monotonic,
         (size_t)((byte*)(&tb->compressed + 1) - (byte*)&tb->fix_time_monotonic)},
        {"segment_table .. segment_table_size", &tb->hash.segment_table,
         (size_t)((byte*)(&tb->hash.segment_table_size + 1) - (byte*)&tb->hash.segment_table)},
        span("bucket_locks", tb->hash.bucket_locks),
    };
    for (const Span& w : written)
        for (const Span& r : read) {
            const byte *w0 = (const byte*)w.first, *r0 = (const byte*)r.first;
            // The gap runs from the end of the span that lies first to the start of the other.
            // With 64-byte lines, a span ending at offset 40 needs the next to start at 104 or
            // later; at 100 the gap is 60, and the check fails. A gap of a full line keeps them
            // apart however the record is placed.
            const bool apart = w0 < r0 ? r0 - (w0 + w.bytes) >= QRTS_CACHE_LINE_SIZE
                                       : w0 - (r0 + r.bytes) >= QRTS_CACHE_LINE_SIZE;
            EXPECT_TRUE(apart) << w.name << " and " << r.name;
        }
}

// The stripe locks of write_concurrency auto double and halve at a
// lookup's request, and the objects stay where they are found.
TEST_F(QtsTable, AutoLockCountsAdapt)
{
    Term t = make("t", "[public, {write_concurrency, auto}]");
    DbTable* tb = db_test_table(t);
    for (int i = 0; i < 500; i++)
        c.call(qts_insert_2, {t, c.T("{" + std::to_string(i) + ", v}")});
    EXPECT_EQ(tb->hash.lock_count, 64u);
    // Request 1 doubles the stripes and 2 halves them. Storing it by hand replaces the contention
    // that would otherwise raise it; the next lookup carries it out and sets the request back to
    // 0.
    tb->hash.lock_resize_request.store(1);
    expect_lookup(t, "7", "[{7, v}]");
    EXPECT_EQ(tb->hash.lock_count, 128u);
    EXPECT_EQ(tb->hash.lock_resize_request.load(), 0u);
    tb->hash.lock_resize_request.store(2);
    expect_lookup(t, "9", "[{9, v}]");
    EXPECT_EQ(tb->hash.lock_count, 64u);
    // A fixed table keeps its locks.
    tb->fix_count.fetch_add(1);
    tb->hash.lock_resize_request.store(1);
    expect_lookup(t, "1", "[{1, v}]");
    EXPECT_EQ(tb->hash.lock_count, 64u);
    tb->fix_count.fetch_sub(1);
    EXPECT_EQ(db_test_objects(tb), 500);
    for (int i = 0; i < 500; i += 53)
        expect_lookup(t, std::to_string(i), "[{" + std::to_string(i) + ", v}]");
}

// Uncontended writes lower a stripe's contention statistic; at the bottom
// they ask for half the locks, unless the table is at its fewest locks or
// fixed, when the statistic starts again from 0.
TEST_F(QtsTable, UncontendedWritesAskForFewerLocks)
{
    Term t = make("t", "[public, {write_concurrency, auto}]");
    DbTable* tb = db_test_table(t);
    for (int i = 0; i < 500; i++)
        c.call(qts_insert_2, {t, c.T("{" + std::to_string(i) + "}")});
    const Sint bottom = -10000001;
    struct Case {
        bool doubled;  // 128 locks first
        bool fixed;
        UWord request;  // the request afterwards
        Sint stat;      // the statistic afterwards
    };
    // The rows build on each other through the lock count. The first leaves a request to halve,
    // which its last lookup carries out, so the second starts at 64, the fewest, and its statistic
    // goes to 0. The third doubles again and fixes the table: no request is made and the statistic
    // stays at the bottom.
    const Case cases[] = {
        {true, false, 2, bottom},
        {false, false, 0, 0},
        {true, true, 0, bottom},
    };
    for (const Case& k : cases) {
        if (k.doubled && tb->hash.lock_count == 64) {
            tb->hash.lock_resize_request.store(1);
            expect_lookup(t, "1", "[{1}]");
        }
        ASSERT_EQ(tb->hash.lock_count, k.doubled ? 128u : 64u);
        if (k.fixed)
            tb->fix_count.fetch_add(1);
        // The stripe is looked up anew in each round, after any doubling, because a change of the
        // lock count brings new locks.
        BucketLock* lck = hash_bucket_lock(&tb->hash, hash_key_value(make_small(7)));
        // One step above the bottom, so that the single uncontended insert below takes it from
        // -10000000 to -10000001 and triggers the decision. Reaching that value by real writes
        // would take millions of them.
        lck->lck_stat = bottom + 1;
        EXPECT_EQ(c.call(qts_insert_2, {t, c.T("{7, again}")}), am_true);
        EXPECT_EQ(tb->hash.lock_resize_request.load(), k.request) << k.doubled << k.fixed;
        // The lock has to be read before the lookup that follows, since that lookup may carry out
        // the request and replace the locks.
        EXPECT_EQ(lck->lck_stat, k.stat) << k.doubled << k.fixed;
        if (k.fixed)
            tb->fix_count.fetch_sub(1);
        // The next lookup acts on the request (new locks start at 0).
        expect_lookup(t, "7", "[{7, again}]");
    }
    // The last row doubled to 128 and its fixed table asked for nothing, so no lookup halved them
    // again.
    EXPECT_EQ(tb->hash.lock_count, 128u);
    EXPECT_EQ(db_test_objects(tb), 500);
}

TEST_F(QtsTable, AFixedTableKeepsDeletedObjectsUntilUnfixed)
{
    for (const char* opts : {"[public]", "[public, bag, {write_concurrency, true}]"}) {
        Term t = make("t", opts);
        DbTable* tb = db_test_table(t);
        tb->fix_count.fetch_add(1);
        for (int i = 0; i < 1000; i++)
            c.call(qts_insert_2, {t, c.T("{" + std::to_string(i) + ", x}")});
        // A fixed table does not grow, so 1000 objects crowd into the first 256 slots. Growth
        // would move nodes under whoever relies on the fixation.
        EXPECT_EQ(tb->hash.active_slots.load(), 256u) << opts;
        for (int i = 0; i < 1000; i += 2)
            c.call(qts_delete_2, {t, c.T(std::to_string(i))});
        // Deleting a key's object twice, and taking.
        c.call(qts_delete_2, {t, c.T("0")});
        c.call(qts_take_2, {t, c.T("1")});
        EXPECT_EQ(db_test_objects(tb), 499) << opts;
        // Of 1000 objects the 500 even keys were deleted and key 1 was taken, which leaves 499
        // live and 501 marked. The second delete of key 0 finds an object that is already marked
        // and must not be counted again.
        EXPECT_EQ(db_test_nodes(tb), std::make_pair((Sint)499, (Sint)501)) << opts;
        // A key whose only node is pseudo-deleted takes a new object.
        EXPECT_EQ(c.call(qts_insert_new_2, {t, c.T("{1, y}")}), am_true);
        expect_lookup(t, "1", "[{1, y}]");
        // The count goes to zero before the cleanup, which runs under the write lock because it
        // unlinks nodes from the slots. Its positive result shows that it had work to do.
        tb->fix_count.fetch_sub(1);
        db_table_lock(tb, DB_LOCK_WRITE);
        EXPECT_GT(db_unfix_table_hash(tb), 0);
        db_table_unlock(tb, DB_LOCK_WRITE);
        EXPECT_EQ(db_test_nodes(tb).second, 0) << opts;
        // The record of slots holding deleted objects must be used up; a leftover entry would make
        // a later cleanup visit slots that no longer need it.
        EXPECT_EQ(tb->hash.deleted_slots.load(), nullptr);
        // Growing resumes.
        c.call(qts_insert_2, {t, c.T("{new}")});
        EXPECT_GT(tb->hash.active_slots.load(), 256u) << opts;
    }
}

// The binaries the objects of a key refer to, the oldest object's first,
// also of a pseudo-deleted object and inside a compressed object's
// encodings.
TEST_F(QtsTable, BinaryInformationOfAKey)
{
    TestHeap heap(64);
    Binary* bins[2];
    Term refs[2];
    for (int i = 0; i < 2; i++) {
        bins[i] = qrts_bin_nrml_alloc(100 * (i + 1));
        refs[i] = heap.sub_bits(heap.bin_ref(bins[i]), 0, 100 * (i + 1) * 8);
        // The creator's own reference goes, so the bitstring on this heap is what keeps the binary
        // alive. The counts compared later are then that reference plus those held by stored
        // objects.
        qrts_bin_release(bins[i]);
    }
    auto info = [&](Term t, const char* key) {
        DbTable* tb = db_test_table(t);
        Term r;
        // The table's method is called directly here, without a built-in function around it, so
        // the lock has to be taken by hand.
        db_table_lock(tb, DB_LOCK_READ);
        EXPECT_EQ(tb->ops->db_get_binary_info(c.p, tb, c.T(key), &r), DB_OK);
        db_table_unlock(tb, DB_LOCK_READ);
        return text(r);
    };
    auto triple = [&](int i) {
        // The reference count is read when the expected text is built, not once at the start,
        // because each insert and delete in the loop changes it.
        return "{" + std::to_string((UWord)bins[i]) + "," + std::to_string(100 * (i + 1)) + "," +
               std::to_string(bins[i]->refc.load()) + "}";
    };
    for (const char* opts : {"[public, bag]", "[public, bag, compressed]"}) {
        Term t = make("t", opts);
        DbTable* tb = db_test_table(t);
        auto obj = [&](const char* key, Term a, Term b) {
            Term* hp = qrts_halloc(c.p, 4, 0);
            hp[0] = make_arityval(3);
            hp[1] = c.T(key);
            hp[2] = a;
            hp[3] = b;
            return make_boxed(hp);
        };
        c.call(qts_insert_2, {t, obj("k", refs[0], make_small(1))});
        c.call(qts_insert_2, {t, obj("k", c.T("[x]"), refs[1])});
        c.call(qts_insert_2, {t, obj("j", refs[0], refs[1])});
        EXPECT_EQ(info(t, "k"), "[" + triple(0) + "," + triple(1) + "]") << opts;
        EXPECT_EQ(info(t, "m"), "[]") << opts;
        // Deleted while fixed, the newest object of k stays pseudo-deleted.
        tb->fix_count.fetch_add(1);
        c.call(qts_delete_2, {t, c.T("k")});
        // The older object of k is gone at once and only the newest stays marked, so just the
        // binary of the second insert is listed. The cleanup after unfixing then frees that one
        // too.
        EXPECT_EQ(info(t, "k"), "[" + triple(1) + "]") << opts;
        tb->fix_count.fetch_sub(1);
        db_table_lock(tb, DB_LOCK_WRITE);
        db_unfix_table_hash(tb);
        db_table_unlock(tb, DB_LOCK_WRITE);
        EXPECT_EQ(info(t, "k"), "[]") << opts;
    }
}

// What the reads copy out of a table lives on the caller's heap: the heap
// checker of the collector finds no word of the results, nor of the heap,
// that points into a stored object (a term that does is flagged).
TEST_F(QtsTable, CopiesLiveOnTheCallersHeap)
{
    TestHeap heap(64);
    Binary* bin = qrts_bin_nrml_alloc(100);
    // A reference-counted bitstring on the caller's heap.
    Term ref = copy_object_x(heap.sub_bits(heap.bin_ref(bin), 0, 100 * 8), c.p, 0);
    qrts_bin_release(bin);
    std::vector<Term> results;
    Term stored = NIL;
    for (const char* opts : {"[public]", "[public, bag]", "[public, compressed]", "[public, bag, compressed]"}) {
        Term t = make("t", opts);
        Term* hp = qrts_halloc(c.p, 7, 0);
        hp[0] = make_arityval(6);
        hp[1] = c.T("k");
        hp[2] = c.T("[1, {2, \"text\"}, [a | b]]");
        // This is 2^70, an integer that needs words of its own on the heap. With the list, the
        // float, the bitstring and the empty tuple, the object covers terms that a read could
        // wrongly leave pointing into the table.
        hp[3] = c.T("1180591620717411303424");
        hp[4] = c.T("1.5");
        hp[5] = ref;
        hp[6] = c.T("{}");
        c.call(qts_insert_2, {t, make_boxed(hp)});
        c.call(qts_insert_2, {t, c.T("{j, {x, [y]}}")});
        results.push_back(lookup(t, "k"));
        for (const char* pos : {"1", "2", "3", "4", "5", "6"})
            results.push_back(c.call(qts_lookup_element_3, {t, c.T("k"), c.T(pos)}));
        // A bag refuses update_counter, so only the two set tables add the updated large integer
        // to the results.
        if (!(db_test_table(t)->type_flags & DB_BAG))
            results.push_back(c.call(qts_update_counter_3, {t, c.T("k"), c.T("{3, 1}")}));
        results.push_back(c.call(qts_take_2, {t, c.T("j")}));
        // This reaches past the built-in functions to the node itself, walking the chain because
        // other keys may share the slot. It yields a term that really points into the table, for
        // the counter-check at the end.
        HashObject* b = *hash_slot_head(db_test_table(t), hash_slot_of(db_test_table(t), hash_key_value(c.T("k"))));
        for (; b && b->dbterm.tpl[1] != c.T("k"); b = b->next) {
        }
        ASSERT_NE(b, nullptr) << opts;
        stored = make_boxed(b->dbterm.tpl);
    }
    for (Term r : results)
        ASSERT_TRUE(is_value(r));
    QrtsHeapFault fault{};
    EXPECT_TRUE(qrts_gc_heap_check(c.p, results.data(), (int)results.size(), &fault))
        << fault.area << " " << fault.index;
    // The check must fail for a term inside a stored object; otherwise its success above would
    // prove nothing. The tables are still alive here, since they are dropped only in TearDown.
    EXPECT_FALSE(qrts_gc_heap_check(c.p, &stored, 1, &fault));
}

// Inserting and then deleting objects gives back every byte: at once while
// the table does not grow, and round after round once it has grown.
TEST_F(QtsTable, MemoryReturnsToTheEmptyBaseline)
{
    Binary* bin = qrts_bin_nrml_alloc(200);
    memset(bin->orig_bytes, 7, 200);
    TestHeap heap(64);
    // The reference on this heap outlives the release below, so once every stored copy is deleted
    // the count must be back at 1, which the last line checks.
    Term big = heap.sub_bits(heap.bin_ref(bin), 0, 200 * 8);
    qrts_bin_release(bin);
    for (const char* opts : {"[public]", "[public, bag]", "[public, duplicate_bag]", "[public, compressed]",
                             "[public, bag, compressed]", "[public, {write_concurrency, auto}]"}) {
        Term t = make("t", opts);
        DbTable* tb = db_test_table(t);
        // Taken before the first insert, this is what a table without objects and without growth
        // occupies.
        Sint empty = db_test_memory(tb);
        auto fill_and_empty = [&](int n) {
            for (int i = 0; i < n; i++) {
                Term* hp = qrts_halloc(c.p, 5, 0);
                hp[0] = make_arityval(4);
                hp[1] = make_small(i);
                hp[2] = c.T("[a, {b, \"text\"}, 1.5]");
                hp[3] = big;
                hp[4] = make_small(-i);
                c.call(qts_insert_2, {t, make_boxed(hp)});
            }
            EXPECT_EQ(db_test_objects(tb), n) << opts;
            for (int i = 0; i < n; i++)
                c.call(qts_delete_2, {t, make_small(i)});
            EXPECT_EQ(db_test_objects(tb), 0) << opts;
        };
        // 200 objects stay under the 256 slots of the first segment, so a table with central
        // counters does not grow and must return to exactly the empty figure.
        fill_and_empty(200);
        // (Decentralized counters estimate the count from one stripe's share,
        // which may already make 200 objects grow the table.)
        if (!tb->counters.is_decentralized) {
            EXPECT_EQ(db_test_memory(tb), empty) << opts;
        }
        // After 3000 objects the table has grown and need not shrink all the way back, so the
        // empty figure no longer applies. The first round sets a new level, and a second equal
        // round must end on it again: a leak of even a few bytes per object would raise it.
        fill_and_empty(3000);
        Sint grown = db_test_memory(tb);
        fill_and_empty(3000);
        EXPECT_EQ(db_test_memory(tb), grown) << opts;
    }
    EXPECT_EQ(bin->refc.load(), 1);
}

}  // namespace
