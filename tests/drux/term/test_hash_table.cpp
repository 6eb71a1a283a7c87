// The generic hash table and the index table: sizing, growth and shrinking at
// their load factors with every entry still findable, the callbacks' contract,
// permanent indices, undo of the latest entries and the index limit.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_hash.h"
#include "drux/term/qrts_index.h"

namespace {

// A stored object: a key, and a flag to catch use after free.
struct Obj {
    IndexSlot slot;  // a HashBucket first, so both tables can store it
    int key;
    bool live;
};

struct Counts {
    int alloc = 0, free = 0, cmp = 0, meta_alloc = 0, meta_free = 0;
};
Counts counts;
bool collide;  // every key hashes to the same value

HashValue obj_hash(void* t) { return collide ? 42 : (HashValue)((Obj*)t)->key * 2654435761u; }

int obj_cmp(void* t, void* o)
{
    counts.cmp++;
    EXPECT_TRUE(((Obj*)o)->live);
    return ((Obj*)t)->key != ((Obj*)o)->key;
}

void* obj_alloc(void* t)
{
    counts.alloc++;
    Obj* o = new Obj(*(Obj*)t);
    o->slot.index = -1;
    o->live = true;
    return o;
}

void obj_free(void* o)
{
    counts.free++;
    ASSERT_TRUE(((Obj*)o)->live);
    ((Obj*)o)->live = false;
    delete (Obj*)o;
}

void* obj_meta_alloc(QrtsAlcType type, size_t sz)
{
    counts.meta_alloc++;
    return qrts_alloc(type, sz);
}

void obj_meta_free(QrtsAlcType type, void* p)
{
    counts.meta_free++;
    qrts_free(type, p);
}

// Appends to the std::string given as the target argument.
int obj_meta_print(PrintTarget to, void* to_arg, const char* format, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    *(std::string*)to_arg += buf;
    return n;
}

const HashFunctions obj_funs = {obj_hash,       obj_cmp,       obj_alloc,     obj_free,
                                obj_meta_alloc, obj_meta_free, obj_meta_print};

Obj key(int k)
{
    Obj o{};
    o.key = k;
    return o;
}

class HashTableTest : public testing::Test {
protected:
    void SetUp() override
    {
        counts = Counts();
        collide = false;
    }

    static Obj* put(HashTable* h, int k)
    {
        Obj t = key(k);
        return (Obj*)hash_put(h, &t);
    }
    static Obj* get(HashTable* h, int k)
    {
        Obj t = key(k);
        return (Obj*)hash_get(h, &t);
    }
    static bool erase(HashTable* h, int k)
    {
        Obj t = key(k);
        return hash_erase(h, &t) == &t;
    }
    // Every key of the set is found and nothing else is stored.
    static void expect_exactly(HashTable* h, const std::set<int>& keys)
    {
        ASSERT_EQ(h->nobjs, (int)keys.size());
        for (int k : keys) {
            Obj* o = get(h, k);
            ASSERT_NE(o, nullptr) << k;
            ASSERT_EQ(o->key, k);
        }
        HashInfo hi;
        hash_get_info(&hi, h);
        EXPECT_EQ(hi.objs, (int)keys.size());
        EXPECT_EQ(hi.size, hash_table_size(h));
    }
};

TEST_F(HashTableTest, InitialSizeAndThresholds)
{
    struct Case {
        int requested, buckets, grow;
    } cases[] = {{-5, 2, 3}, {0, 2, 3}, {1, 2, 3}, {2, 2, 3}, {3, 4, 6}, {4, 4, 6}, {5, 8, 12}, {2250, 4096, 6553}};
    for (const Case& c : cases) {
        HashTable h;
        hash_init(QRTS_ALC_T_TESTING, &h, "t", c.requested, obj_funs);
        EXPECT_EQ(hash_table_size(&h), c.buckets) << c.requested;
        EXPECT_EQ(h.shift, h.max_shift);
        EXPECT_EQ(h.grow_threshold, c.grow) << c.requested;
        EXPECT_EQ(h.shrink_threshold, -1);
        EXPECT_EQ(h.is_allocated, 0);
        hash_delete(&h);
    }
}

// Growth by doubling above 1.6 objects per bucket and shrinking by halving
// below 0.2, never below the initial size, with every key findable after
// every step.
TEST_F(HashTableTest, GrowsAndShrinksAtItsLoadFactors)
{
    HashTable h;
    hash_init(QRTS_ALC_T_TESTING, &h, "t", 1, obj_funs);
    std::set<int> keys;

    for (int k = 0; k < 1000; k++) {
        const int before = hash_table_size(&h);
        put(&h, k);
        keys.insert(k);
        const int n = (int)keys.size();
        // It doubles exactly when the count passes 8/5 of the old bucket count.
        EXPECT_EQ(hash_table_size(&h), n > (8 * before) / 5 ? 2 * before : before) << n;
        if (k < 40 || k % 97 == 0)
            expect_exactly(&h, keys);
    }
    expect_exactly(&h, keys);
    EXPECT_EQ(hash_table_size(&h), 1024);
    EXPECT_EQ(h.grow_threshold, 1638);
    EXPECT_EQ(h.shrink_threshold, 204);

    // Erase in an order unrelated to insertion.
    for (int i = 0; i < 1000; i++) {
        const int k = (i * 389) % 1000;
        const int before = hash_table_size(&h);
        ASSERT_TRUE(erase(&h, k));
        keys.erase(k);
        const int n = (int)keys.size();
        EXPECT_EQ(hash_table_size(&h), before > 2 && n < before / 5 ? before / 2 : before) << n;
        if (n < 40 || i % 97 == 0)
            expect_exactly(&h, keys);
    }
    // At 4 buckets the shrink threshold is 4 / 5 = 0: no count is below it.
    EXPECT_EQ(hash_table_size(&h), 4);
    EXPECT_EQ(h.shrink_threshold, 0);
    EXPECT_EQ(counts.alloc, 1000);
    EXPECT_EQ(counts.free, 1000);
    hash_delete(&h);
    EXPECT_EQ(counts.meta_alloc, counts.meta_free);
}

TEST_F(HashTableTest, SmallTableEdges)
{
    HashTable h;
    hash_init(QRTS_ALC_T_TESTING, &h, "t", 0, obj_funs);
    put(&h, 1), put(&h, 2), put(&h, 3);
    EXPECT_EQ(hash_table_size(&h), 2);
    put(&h, 4);
    EXPECT_EQ(hash_table_size(&h), 4);
    EXPECT_EQ(h.grow_threshold, 6);
    EXPECT_EQ(h.shrink_threshold, 0);
    for (int k = 5; k <= 7; k++)
        put(&h, k);
    EXPECT_EQ(hash_table_size(&h), 8);
    EXPECT_EQ(h.shrink_threshold, 1);
    for (int k = 1; k <= 6; k++)
        erase(&h, k);
    EXPECT_EQ(hash_table_size(&h), 8);
    erase(&h, 7);  // the last object: below 1, halve once
    EXPECT_EQ(hash_table_size(&h), 4);
    hash_delete(&h);

    // A table that never grew never shrinks.
    hash_init(QRTS_ALC_T_TESTING, &h, "t", 64, obj_funs);
    put(&h, 1);
    erase(&h, 1);
    EXPECT_EQ(hash_table_size(&h), 64);
    hash_delete(&h);
}

TEST_F(HashTableTest, PutOfAPresentKeyReturnsTheStoredObject)
{
    HashTable h;
    hash_init(QRTS_ALC_T_TESTING, &h, "t", 8, obj_funs);
    Obj* first = put(&h, 7);
    EXPECT_EQ(counts.alloc, 1);
    EXPECT_EQ(put(&h, 7), first);
    EXPECT_EQ(counts.alloc, 1);
    EXPECT_EQ(h.nobjs, 1);

    // Absent keys change nothing.
    EXPECT_EQ(get(&h, 8), nullptr);
    EXPECT_FALSE(erase(&h, 8));
    Obj t = key(8);
    EXPECT_EQ(hash_remove(&h, &t), nullptr);
    EXPECT_EQ(h.nobjs, 1);

    // remove unlinks without freeing; erase frees.
    t = key(7);
    EXPECT_EQ(hash_remove(&h, &t), first);
    EXPECT_EQ(counts.free, 0);
    EXPECT_EQ(get(&h, 7), nullptr);
    EXPECT_EQ(h.nobjs, 0);
    delete first;
    put(&h, 7);
    EXPECT_TRUE(erase(&h, 7));
    EXPECT_EQ(counts.free, 1);
    hash_delete(&h);
}

// With all hash values equal, everything lives in one chain and the compare
// callback tells the objects apart; the stored hash spares it for others.
TEST_F(HashTableTest, CollidingHashValues)
{
    collide = true;
    HashTable h;
    hash_init(QRTS_ALC_T_TESTING, &h, "t", 4, obj_funs);
    std::set<int> keys;
    for (int k = 0; k < 50; k++) {
        put(&h, k);
        keys.insert(k);
    }
    expect_exactly(&h, keys);
    HashInfo hi;
    hash_get_info(&hi, &h);
    EXPECT_EQ(hi.used, 1);
    EXPECT_EQ(hi.depth, 50);
    for (int k = 0; k < 50; k += 2) {
        ASSERT_TRUE(erase(&h, k));
        keys.erase(k);
    }
    expect_exactly(&h, keys);
    hash_delete(&h);
    EXPECT_EQ(counts.free, 50);

    collide = false;
    hash_init(QRTS_ALC_T_TESTING, &h, "t", 4096, obj_funs);
    for (int k = 0; k < 50; k++)
        put(&h, k);
    counts.cmp = 0;
    for (int k = 0; k < 50; k++)
        get(&h, k);
    EXPECT_EQ(counts.cmp, 50);  // only the equal object is compared
    hash_delete(&h);
}

void collect(void* o, void* arg) { ((std::vector<int>*)arg)->push_back(((Obj*)o)->key); }

TEST_F(HashTableTest, NewForeachInfoAndDelete)
{
    HashTable* h = hash_new(QRTS_ALC_T_TESTING, "my_table", 10, obj_funs);
    EXPECT_EQ(h->is_allocated, 1);
    for (int k = 0; k < 30; k++)
        put(h, k);
    std::vector<int> seen;
    hash_foreach(h, collect, &seen);
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 30u);
    EXPECT_EQ(seen.size(), 30u);

    HashInfo hi;
    hash_get_info(&hi, h);
    EXPECT_STREQ(hi.name, "my_table");
    EXPECT_EQ(hi.size, 32);
    EXPECT_EQ(hi.objs, 30);
    EXPECT_GE(hi.used, 1);
    EXPECT_LE(hi.used, 30);
    EXPECT_GE(hi.depth, 1);
    EXPECT_EQ(hash_table_sz(h), (int)(sizeof(HashTable) + 9 + 8 * 32));

    std::string text;
    hash_info(nullptr, &text, h);
    EXPECT_EQ(text, "=hash_table:my_table\nsize: 32\nused: " + std::to_string(hi.used) +
                        "\nobjs: 30\ndepth: " + std::to_string(hi.depth) + "\n");

    hash_delete(h);  // frees the objects, the buckets and the record
    EXPECT_EQ(counts.free, 30);
    EXPECT_EQ(counts.meta_alloc, counts.meta_free);
}

// ---------------------------------------------------------------------------
// Index table

class IndexTableTest : public HashTableTest {
protected:
    // Index tables live as long as the runtime; tests release theirs.
    static void release(IndexTable* t)
    {
        for (int i = 0; i < t->size / QRTS_INDEX_SEG_SIZE; i++)
            qrts_free(t->type, t->seg_table[i]);
        qrts_free(t->type, t->seg_table);
        hash_delete(&t->htable);
    }
    // A table holding the keys 0 .. entries - 1.
    static void init_filled(IndexTable* t, const char* name, int size, int limit, int entries)
    {
        qrts_index_init(QRTS_ALC_T_TESTING, t, name, size, limit, obj_funs);
        for (int k = 0; k < entries; k++)
            put(t, k);
    }
    static IndexSlot* put(IndexTable* t, int k)
    {
        Obj o = key(k);
        return index_put_entry(t, &o);
    }
    static int get(IndexTable* t, int k)
    {
        Obj o = key(k);
        return index_get(t, &o);
    }
};

// Indices are given in order and stay valid through every growth of the hash
// table; a present key keeps its slot and index.
TEST_F(IndexTableTest, IndicesArePermanent)
{
    IndexTable t;
    qrts_index_init(QRTS_ALC_T_TESTING, &t, "ix", 4, 100000, obj_funs);
    EXPECT_EQ(hash_table_size(&t.htable), 4);  // 4 * 3/4 = 3 requested
    EXPECT_EQ(t.size, 0);

    std::vector<IndexSlot*> slots;
    for (int k = 0; k < 3000; k++) {
        IndexSlot* s = put(&t, 10 * k);
        ASSERT_EQ(s->index, k);
        slots.push_back(s);
        if (k == 0 || k == 1023) {
            EXPECT_EQ(t.size, 1024);
        }
        if (k == 1024) {
            EXPECT_EQ(t.size, 2048);
        }
    }
    EXPECT_EQ(t.size, 3072);
    EXPECT_GE(hash_table_size(&t.htable), 2048);  // it grew many times
    EXPECT_EQ(qrts_index_entries(&t), 3000);
    for (int k = 0; k < 3000; k++) {
        ASSERT_EQ(qrts_index_lookup(&t, (Uint)k), slots[k]);
        ASSERT_EQ(get(&t, 10 * k), k);
    }
    EXPECT_EQ(get(&t, 5), -1);
    EXPECT_EQ(put(&t, 10 * 1234), slots[1234]);
    EXPECT_EQ(qrts_index_entries(&t), 3000);
    EXPECT_EQ(index_table_sz(&t),
              hash_table_sz(&t.htable) + 8 * 3072 + (int)(sizeof(IndexTable) - sizeof(HashTable)));
    release(&t);
}

int append_to_string(void* arg, const char* buf, size_t len)
{
    ((std::string*)arg)->append(buf, len);
    return (int)len;
}

TEST_F(IndexTableTest, InfoText)
{
    IndexTable t;
    init_filled(&t, "ix_info", 16, 3000, 1030);
    std::string text;
    index_info(qrts_print_callback(append_to_string), &text, &t);
    // The hash part goes through the table's own print callback, the rest
    // through the print target.
    const std::string index_part = "=index_table:ix_info\nsize: 2048\nlimit: 3000\nentries: 1030\n";
    ASSERT_GT(text.size(), index_part.size());
    EXPECT_EQ(text.substr(0, 32), "=hash_table:ix_info\nsize: 1024\nu");
    EXPECT_EQ(text.substr(text.size() - index_part.size()), index_part);
    release(&t);
}

TEST_F(IndexTableTest, EraseLatestFrom)
{
    IndexTable t;
    init_filled(&t, "ix", 16, 5000, 1500);
    const int size = t.size;

    index_erase_latest_from(&t, 1500);  // at entries: nothing
    index_erase_latest_from(&t, 9999);
    EXPECT_EQ(qrts_index_entries(&t), 1500);
    EXPECT_EQ(counts.free, 0);

    index_erase_latest_from(&t, 1000);
    EXPECT_EQ(qrts_index_entries(&t), 1000);
    EXPECT_EQ(counts.free, 500);
    EXPECT_EQ(t.htable.nobjs, 1000);
    EXPECT_EQ(t.size, size);  // segments stay
    for (int k = 0; k < 1500; k++)
        ASSERT_EQ(get(&t, k), k < 1000 ? k : -1);

    // The next entries reuse the freed indices.
    EXPECT_EQ(put(&t, 1499)->index, 1000);
    EXPECT_EQ(put(&t, 1000)->index, 1001);
    EXPECT_EQ(get(&t, 1499), 1000);
    release(&t);
}

TEST_F(IndexTableTest, NewEntryBeyondTheLimitEndsTheRuntime)
{
    IndexTable t;
    init_filled(&t, "test_tab", 8, 5, 5);
    // Full: present keys still succeed.
    EXPECT_EQ(put(&t, 3)->index, 3);
    EXPECT_EQ(qrts_index_entries(&t), 5);
    EXPECT_EXIT(put(&t, 5), testing::ExitedWithCode(1), "^no more index entries in test_tab \\(max=5\\)\n");
    release(&t);
}

TEST_F(IndexTableTest, LimitAtASegmentBoundary)
{
    IndexTable t;
    init_filled(&t, "seg_tab", 8, 1024, 1024);
    EXPECT_EQ(t.size, 1024);
    EXPECT_EXIT(put(&t, 1024), testing::ExitedWithCode(1), "^no more index entries in seg_tab \\(max=1024\\)\n");
    release(&t);
}

}  // namespace
