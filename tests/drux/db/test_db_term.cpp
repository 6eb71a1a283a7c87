// Stored objects: the flat and compressed layouts, reading elements back,
// comparing, the in-place update with and without rebuilding, the counter
// addition, and the predicates on match patterns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drux/term/qrts_global_literals.h"
#include "tests/drux/db/db_test_support.h"
#include "tests/support/later_ops_at_once.h"

namespace {

// Keeps the failure messages below usable when a copy yields no term: the non-value gets a fixed
// text and is never handed to test_term_text.
std::string text(Term t) { return is_value(t) ? test_term_text(t) : "<non-value>"; }

struct DbTermTest : testing::Test {
    DbCaller c{1};
    DbTable* flat = nullptr;
    DbTable* comp = nullptr;
    Term flat_id, comp_id;
    static constexpr Uint OFFSET = 16;  // a node header of the hash table's size

    void SetUp() override
    {
        db_test_init();
        flat_id = c.callt(qts_new_2, {"flat", "[public]"});
        // The key is element 2 here and element 1 in the flat table, so objects for the two tables
        // are shaped differently, and keypos 2 has to be passed on when storing in this one.
        comp_id = c.callt(qts_new_2, {"comp", "[public, compressed, {keypos, 2}]"});
        flat = db_test_table(flat_id);
        comp = db_test_table(comp_id);
    }
    void TearDown() override
    {
        db_test_drop(c.p, flat);
        db_test_drop(c.p, comp);
    }

    // The store functions return the start of the block, but take the old object as a DbTerm,
    // which begins OFFSET bytes further in. This converts the one into the other.
    DbTerm* obj_of(void* block) { return (DbTerm*)((byte*)block + OFFSET); }
    Term tuple_of(DbTerm* o) { return make_boxed(o->tpl); }
    // The stored object expanded onto the caller's heap.
    Term read(DbTable* tb, DbTerm* o)
    {
        // o->size counts the words of the plain term even when the object is stored compressed, so
        // the same allocation is enough for both layouts.
        Term* hp = qrts_halloc(c.p, o->size, 0);
        return db_copy_object_from_qts(tb, c.p, o, &hp);
    }
};

TEST_F(DbTermTest, FlatLayout)
{
    // All immediates: no copies behind the tuple.
    void* b = db_store_term(flat, nullptr, OFFSET, c.T("{a, 1, []}"));
    // One header word and three elements make 4 words.
    EXPECT_EQ(obj_of(b)->size, 4u);
    // 16 + 8 * 6 = 64 bytes: the 4 words of the tuple and 2 words more, behind the node header.
    EXPECT_EQ(db_term_size(flat, b, OFFSET), OFFSET + 8 * 6);
    db_free_term(flat, b, OFFSET);

    // The empty tuple takes no words; each compound element is one run.
    TestHeap heap(32);
    Term empty = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    Term t = heap.tuple({c.T("k"), empty, c.T("[1, 2]"), empty, c.T("<<1, 2, 3>>"), c.T("3.5")});
    b = db_store_term(flat, nullptr, OFFSET, t);
    DbTerm* o = obj_of(b);
    EXPECT_EQ(o->size, size_object(t));
    // The slot holds the literal's own term, not a pointer to a copy inside the block.
    EXPECT_EQ(o->tpl[2], empty);
    // Index 0 of a tuple is its header, so pos is the same 1-based position on both sides.
    for (Uint pos : {2u, 3u, 4u, 5u, 6u})
        EXPECT_EQ(db_element_size(o, pos), size_object(tuple_val(t)[pos])) << pos;
    EXPECT_TRUE(qrts_eq(read(flat, o), t));
    for (Uint pos : {2u, 3u, 5u, 6u}) {
        Term* hp;
        // The 2 asks for two words beyond those of the element; hp comes back pointing at them.
        Term e = db_copy_element_from_qts(flat, c.p, o, pos, &hp, 2);
        EXPECT_TRUE(qrts_eq(e, tuple_val(t)[pos])) << pos << ": " << text(e);
        hp[0] = hp[1] = NIL;  // the extra words are the caller's
    }
    // Same size: the block is reused; another size resizes it, keeping the
    // node header.
    memset(b, 0xab, OFFSET);
    Term other = heap.tuple({c.T("k"), empty, c.T("[3, 4]"), empty, c.T("<<4, 5, 6>>"), c.T("1.0")});
    void* same = db_store_term(flat, o, OFFSET, other);
    EXPECT_EQ(same, b);
    void* bigger = db_store_term(flat, obj_of(same), OFFSET, c.T("{k, [1, 2, 3, 4, 5, 6, 7, 8]}"));
    // The last header byte, next to the object, still has the 0xab written before both stores.
    EXPECT_EQ(((byte*)bigger)[OFFSET - 1], 0xab);
    EXPECT_TRUE(qrts_eq(read(flat, obj_of(bigger)), c.T("{k, [1, 2, 3, 4, 5, 6, 7, 8]}")));
    db_free_term(flat, bigger, OFFSET);
}

// A new object has the same layout, size and memory count whether its
// elements are all immediates or not: arities below, at and above the
// sizes kept on the stack, compound elements first, last and alone.
TEST_F(DbTermTest, NewObjectsOfImmediatesAndOfCompoundTerms)
{
    // The first four objects hold only immediates, with arities 1, 3, 8 and 11; 576460752303423487
    // is MAX_SMALL. The others have at least one compound element, such as 1180591620717411303424,
    // which is 2^70 and needs a bignum.
    const char* objects[] = {
        "{k}",
        "{a, 1, []}",
        "{-7, b, [], 576460752303423487, c, d, e, f}",
        "{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}",
        "{k, 1.5}",
        "{k, 1180591620717411303424}",
        "{k, <<1, 2, 3>>}",
        "{{k}, 1, 2}",
        "{1, 2, 3, 4, 5, 6, 7, 8, [9]}",
        "{k, a, \"text\"}",
    };
    for (const char* text : objects) {
        Term t = c.T(text);
        Sint before = db_test_memory(flat);
        void* b = db_store_term(flat, nullptr, OFFSET, t);
        DbTerm* o = obj_of(b);
        EXPECT_EQ(o->size, size_object(t)) << text;
        // For {k}, size_object is 2, which gives 16 + 8 * 4 = 48 bytes.
        EXPECT_EQ(db_term_size(flat, b, OFFSET), OFFSET + 8 * (size_object(t) + 2)) << text;
        // Storing charges the table with exactly the block's size, and freeing must take the same
        // amount back.
        EXPECT_EQ(db_test_memory(flat) - before, (Sint)db_term_size(flat, b, OFFSET)) << text;
        EXPECT_TRUE(qrts_eq(read(flat, o), t)) << text;
        db_free_term(flat, b, OFFSET);
        EXPECT_EQ(db_test_memory(flat), before) << text;
    }
}

TEST_F(DbTermTest, ResizingCanAlwaysMove)
{
    // This is a global switch. It is set back to 0 at the end, or the tests that run later in this
    // process would see it too.
    qrts_qts_realloc_always_moves = 1;
    Sint before = db_test_memory(flat);
    void* b = db_store_term(flat, nullptr, OFFSET, c.T("{k, [1]}"));
    memset(b, 0x5c, OFFSET);
    // The term grows from 5 words to 9, so the block has to be resized, and with the switch on it
    // must come back at a new address.
    void* moved = db_store_term(flat, obj_of(b), OFFSET, c.T("{k, [1, 2, 3]}"));
    EXPECT_NE(moved, b);
    EXPECT_EQ(((byte*)moved)[0], 0x5c);
    EXPECT_TRUE(qrts_eq(read(flat, obj_of(moved)), c.T("{k, [1, 2, 3]}")));
    db_free_term(flat, moved, OFFSET);
    // Holds only if the resize also gave back what the first block was charged.
    EXPECT_EQ(db_test_memory(flat), before);
    qrts_qts_realloc_always_moves = 0;
}

TEST_F(DbTermTest, CompressedLayout)
{
    Binary* bin = qrts_bin_nrml_alloc(100);
    memset(bin->orig_bytes, 1, 100);
    TestHeap heap(64);
    // 800 bits are the whole 100 bytes. The heap's reference keeps the binary alive after the
    // creator's own is released in the next line.
    Term binterm = heap.sub_bits(heap.bin_ref(bin), 0, 800);
    qrts_bin_release(bin);
    Term t = heap.tuple({am_ok, c.T("{key, [k]}"), make_small(7), c.T("[a, b, c]"), binterm, QRTS_GLOBAL_LIT_EMPTY_TUPLE});
    Sint before = db_test_memory(comp);
    void* b = db_store_term_comp(comp, 2, nullptr, OFFSET, t);
    DbTerm* o = obj_of(b);
    EXPECT_EQ(o->size, size_object(t));
    // The key is a plain term, immediates stay in their slots, the rest is
    // encoded.
    EXPECT_TRUE(qrts_eq(o->tpl[2], c.T("{key, [k]}")));
    EXPECT_EQ(o->tpl[1], am_ok);
    EXPECT_EQ(o->tpl[3], make_small(7));
    // A header word never stands in a slot as an ordinary element, so it marks an encoded one. The
    // empty tuple in slot 6 is encoded too, whereas the flat layout keeps it as it is.
    EXPECT_TRUE(is_header(o->tpl[4]) && is_header(o->tpl[5]) && is_header(o->tpl[6]));
    // The slot after the last element, 7 for arity 6, holds the size of the whole block in bytes,
    // node header included.
    EXPECT_EQ(db_term_size(comp, b, OFFSET), o->tpl[7]);
    EXPECT_EQ(db_test_memory(comp), before + (Sint)db_term_size(comp, b, OFFSET));
    // One reference belongs to the test heap and one to the encoding.
    EXPECT_EQ(bin->refc.load(), 2) << "the encoding holds the binary";
    EXPECT_TRUE(qrts_eq(read(comp, o), t));
    EXPECT_TRUE(db_eq_comp(comp, t, o));
    // Only element 5 differs from the stored object, so the comparison has to look into the
    // encoded elements to tell them apart.
    EXPECT_FALSE(db_eq_comp(comp, c.T("{ok, {key, [k]}, 7, [a, b, c], <<>>, {}}"), o));
    for (Uint pos = 1; pos <= 6; pos++) {
        Term* hp;
        Term e = db_copy_element_from_qts(comp, c.p, o, pos, &hp, 3);
        EXPECT_TRUE(qrts_eq(e, tuple_val(t)[pos])) << pos << ": " << text(e);
    }
    // The copies read above may hold references of their own, so the count is taken afresh here;
    // freeing the object must drop just the one of the encoding.
    Sint64 held = bin->refc.load();
    db_free_term(comp, b, OFFSET);
    EXPECT_EQ(db_test_memory(comp), before);
    EXPECT_EQ(bin->refc.load(), held - 1);
}

// Updates through a lookup handle, as update_element and update_counter do.
TEST_F(DbTermTest, InPlaceUpdates)
{
    for (DbTable* tb : {flat, comp}) {
        Term k = c.T("k");
        Term obj = tb == flat ? c.T("{k, 1, 2.5, [x], 9}") : c.T("{1, k, 2.5, [x], 9}");
        // An immediate element that is not the key: position 2 in the flat object, 1 in the
        // compressed one.
        Uint imm = tb == flat ? 2 : 1;
        Sint work = 0;
        tb->ops->db_put(tb, obj, 0, &work);
        DbElementUpdate u;
        ASSERT_TRUE(tb->ops->db_lookup_dbterm(c.p, tb, k, THE_NON_VALUE, &u));
        DbTerm* before = u.dbterm;
        db_do_update_element(&u, imm, make_small(5));
        Term* fp = qrts_halloc(c.p, 2, 0);
        db_do_update_element(&u, 3, make_float(fp, 7.25));
        if (tb == flat)
            EXPECT_EQ(u.flags & DB_MUST_RESIZE, 0u) << "immediate over immediate, float over float";
        else
            EXPECT_NE(u.dbterm, before) << "a compressed object is expanded once";
        EXPECT_TRUE(qrts_eq(db_do_read_element(&u, 4), c.T("[x]")));
        // The list needs 8 words where the 9 needed none, so the new element does not fit the
        // stored layout. The handle only notes this in its flags, and finalizing has to come
        // before the lookup that checks the result.
        db_do_update_element(&u, 5, c.T("[long, list, of, atoms]"));
        EXPECT_NE(u.flags & DB_MUST_RESIZE, 0u);
        tb->ops->db_finalize_dbterm(DB_OK, &u);
        Term got = c.call(qts_lookup_2, {tb == flat ? flat_id : comp_id, k});
        Term want = tb == flat ? c.T("[{k, 5, 7.25, [x], [long, list, of, atoms]}]")
                               : c.T("[{5, k, 7.25, [x], [long, list, of, atoms]}]");
        EXPECT_TRUE(qrts_eq(got, want)) << text(got);
    }
}

TEST_F(DbTermTest, CounterAddition)
{
    Term words[8];
    Term* hp = words;
    // MAX_SMALL + 1 is 576460752303423488, a bignum of one header and one digit, so hp moves on by
    // 2 words.
    Term sum = db_add_counter(&hp, make_small(MAX_SMALL), make_small(1));
    EXPECT_TRUE(is_big(sum));
    EXPECT_EQ(hp, words + 2);
    EXPECT_TRUE(qrts_eq(sum, c.T("576460752303423488")));
    // A bignum sum that falls back into the small range uses no words.
    Term back = db_add_counter(&hp, sum, make_small(-1));
    EXPECT_EQ(back, make_small(MAX_SMALL));
    EXPECT_EQ(hp, words + 2);
    // An operand that is not an integer, whether the counter or the increment, gives the
    // non-value; a float such as 1.0 does not count as one.
    EXPECT_TRUE(is_non_value(db_add_counter(&hp, am_ok, make_small(1))));
    EXPECT_TRUE(is_non_value(db_add_counter(&hp, make_small(1), c.T("1.0"))));
}

TEST_F(DbTermTest, PatternPredicates)
{
    struct Case {
        const char* term;
        bool has_map;
        bool fully_bound;
    };
    // Variables are '_' and '$' followed by digits, so '$x' and a bare '$' count as bound. A map
    // makes a pattern not fully bound even when it is empty, and both predicates have to descend
    // into nested tuples, lists and improper tails such as '$12'.
    const Case cases[] = {
        {"{a, '$1'}", false, false},  {"{a, '_'}", false, false},     {"{a, [b | c]}", false, true},
        {"{a, #{}}", true, false},    {"[x, {y, [#{k => 1}]}]", true, false},
        {"{'$x', '$'}", false, true}, {"[1, 2 | '$12']", false, false},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(db_has_map(c.T(k.term)), k.has_map) << k.term;
        EXPECT_EQ(db_is_fully_bound(c.T(k.term)), k.fully_bound) << k.term;
    }
}

}  // namespace
