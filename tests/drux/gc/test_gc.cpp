// The garbage collector: the heap-size table and virtual-heap sizing; minor
// and major collections keep exactly the live terms (compared with the term
// comparison, shared subterms still shared, every pointer at home); sizing
// decisions; off-heap objects swept; views of heap bits moved with them;
// postponed collections; hibernation; literal areas copied out.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "drux/bits/qrts_binary.h"
#include "drux/bits/qrts_bits.h"
#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_gc_offset.h"
#include "drux/gc/qrts_heap_checks.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_nfunc.h"
#include "drux/proc/qrts_proc_dict.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_hash.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/support/gc_support.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_support.h"

namespace {

TEST(HeapSizes, TableAndNextSize)
{
    GcTestProcess tp(16);  // sets up the runtime, the table included
    ASSERT_EQ(num_heap_sizes, 137u);
    const Uint first[] = {12, 38, 51, 90, 142, 233, 376, 610, 987, 1598, 2586, 4185, 6772, 10958, 17731,
                          28690, 46422, 75113, 121536, 196650, 318187, 514838, 833026, 999631, 1199557};
    for (size_t i = 0; i < sizeof first / sizeof first[0]; i++)
        EXPECT_EQ(heap_sizes[i], first[i]) << i;
    EXPECT_EQ(heap_sizes[136], 885767171276247u);
    const struct {
        Uint size, offset, next;
    } cases[] = {{233, 0, 233}, {233, 1, 376}, {234, 0, 376}, {5, 1, 12}, {0, 0, 12}, {12, 1, 38}, {2999, 0, 4185}};
    for (auto& c : cases)
        EXPECT_EQ(qrts_next_heap_size(c.size, c.offset), c.next) << c.size << "," << c.offset;
    Term l = qrts_heap_sizes(tp.p);
    std::vector<Term> v = test_list_to_vector(l);
    ASSERT_EQ(v.size(), 137u);
    EXPECT_EQ(v[0], make_small(12));
    EXPECT_EQ(v[136], make_small(885767171276247));
}

TEST(HeapSizes, VirtualHeapBlock)
{
    GcTestProcess tp(16);
    tp.p->min_bin_vheap_size = 1000;
    // Grows by 1.618 (32768 -> 53018 -> 85783) until a quarter of the block
    // is no longer below a third of the overhead.
    EXPECT_EQ(qrts_next_vheap_size(tp.p, 50000, 32768), 85783u);
    EXPECT_EQ(qrts_next_vheap_size(tp.p, 24000, 32768), 32768u);
    EXPECT_EQ(qrts_next_vheap_size(tp.p, 100, 32768), 16384u);  // halved
    EXPECT_EQ(qrts_next_vheap_size(tp.p, 0, 1500), 1000u);      // never below the minimum
    // From a block of 0 (a minimum of 0 allows it) the block still grows:
    // 0 -> 1 -> 2 -> 3 -> 4 -> 6 -> ... -> 145, whose quarter reaches 100/3.
    tp.p->min_bin_vheap_size = 0;
    EXPECT_EQ(qrts_next_vheap_size(tp.p, 100, 0), 145u);
    EXPECT_EQ(qrts_next_vheap_size(tp.p, 100, 1), 145u);
}

// Random terms with shared subterms, built in a source heap.
struct Shapes {
    TestHeap src{200000};
    std::mt19937 rng{7};
    std::vector<Term> made;

    Term leaf()
    {
        switch (rng() % 5) {
        case 0:
            return make_small((Sint)(rng() % 1000));
        case 1:
            return src.flt((double)rng());
        case 2:
            return src.bignum(rng() | (Uint(1) << 63));
        case 3:
            return made.empty() ? NIL : made[rng() % made.size()];  // shared
        default:
            return src.ref_thing(1, 2, 3);
        }
    }
    Term term(int depth)
    {
        if (depth == 0)
            return leaf();
        Term t;
        switch (rng() % 3) {
        case 0:
            t = src.tuple({term(depth - 1), term(depth - 1), leaf()});
            break;
        case 1:
            t = src.list({term(depth - 1), leaf(), term(depth - 1)});
            break;
        default:
            t = src.fun(1, {term(depth - 1), leaf()});
            break;
        }
        made.push_back(t);
        return t;
    }
};

// Collects with the live terms as roots after filling the heap with
// garbage, and checks what the roots see.
void collect_and_check(GcTestProcess& tp, std::vector<Term>& roots, const std::vector<Term>& expect, Uint need = 0)
{
    std::vector<Uint> objects;
    for (Term t : roots)
        objects.push_back(test_count_objects(t));
    qrts_garbage_collect(tp.p, need, roots.data(), (int)roots.size());
    ASSERT_TRUE(gc_heap_ok(tp.p, roots.data(), (int)roots.size()));
    EXPECT_GE(tp.free_words(), need);
    for (size_t i = 0; i < roots.size(); i++) {
        EXPECT_TRUE(qrts_eq(roots[i], expect[i])) << i;
        EXPECT_EQ(test_count_objects(roots[i]), objects[i]) << "shared subterms stay shared: " << i;
    }
}

TEST(Collect, MinorAndMajorKeepTheLiveTerms)
{
    for (Uint fullsweep_after : {0u, 2u, 65535u}) {
        SCOPED_TRACE(fullsweep_after);
        Shapes s;
        GcTestProcess tp(4000, fullsweep_after);
        std::vector<Term> roots, expect;
        bool promoted = false;
        for (int round = 0; round < 12; round++) {
            Term live = s.term(3);
            Term dead = s.term(3);
            if (tp.free_words() > size_shared(dead) + size_shared(live)) {
                tp.put(dead);
                roots.push_back(tp.put(live));
                expect.push_back(live);
            }
            if (round % 4 == 3 && roots.size() > 2) {  // drop an old root: its data dies
                roots.erase(roots.begin());
                expect.erase(expect.begin());
            }
            collect_and_check(tp, roots, expect, 50);
            if (fullsweep_after == 0) {
                EXPECT_EQ(tp.p->old_heap, nullptr) << "every collection is major";
                EXPECT_EQ(tp.p->minor_gcs, 0);
            }
            promoted |= tp.p->old_heap && tp.p->old_top > tp.p->old_heap;
        }
        EXPECT_EQ(promoted, fullsweep_after != 0) << "survivors of minor collections are promoted";
    }
}

// Map hashes where the multiples of 7 collide in threes (all 64 bits equal:
// collision nodes) and other keys spread.
Uint64 sevens_collide_in_threes(Term key)
{
    const Sint k = signed_val(key);
    return k % 7 == 0 ? 0x0123456789ABCDEFull + (Uint64)(k / 21) : qrts_internal_hash(key);
}

// A hashmap grown one key at a time from a literal one, collected whenever
// the heap runs short: the nodes a collection scans have children among
// the literals, in the old heap, in the mature area and young, leaves,
// inner and collision nodes, moved already or not; leaves of two
// immediates (every third key's value is its own small integer), in runs
// that a scan steps over and between leaves that hold a tuple, which holds
// a literal in every other case. Each collection leaves every pointer at
// home, and at the end every key has its value (a tuple on the heap, the
// small integer, or the literal's small integer), and no literal was
// moved: the literal leaves and tuple are where they were.
TEST(Collect, HashmapGrownBetweenCollections)
{
    qrts_map_hash_test_hook = sevens_collide_in_threes;
    TestHeap area(2000, true);
    Term literal;
    const Term literal_tuple = area.tuple({make_small(7)});
    {
        GcTestProcess build(2000);
        Term map = area.flatmap(area.tuple({}), {});
        for (Sint k = 0; k < 40; k++)
            map = qrts_maps_put(build.p, make_small(k), make_small(-k), map);
        literal = copy_struct(map, size_object(map), &area.hp, &area.off_heap);
    }
    for (Uint fullsweep_after : {0u, 65535u}) {
        SCOPED_TRACE(fullsweep_after);
        GcTestProcess tp(1000, fullsweep_after);
        Term map = literal;
        const Sint n = 3000;
        for (Sint k = 40; k < n; k++) {
            if (tp.free_words() < 400) {
                qrts_garbage_collect(tp.p, 400, &map, 1);
                ASSERT_TRUE(gc_heap_ok(tp.p, &map, 1)) << k;
            }
            Term value = make_small(k);
            if (k % 3 != 0) {
                Term* hp = tp.take(3);
                hp[0] = make_arityval(2);
                hp[1] = make_small(k);
                hp[2] = k % 2 ? literal_tuple : make_small(0);
                value = make_boxed(hp);
            }
            map = qrts_maps_put(tp.p, make_small(k), value, map);
        }
        qrts_garbage_collect(tp.p, 0, &map, 1);
        ASSERT_TRUE(gc_heap_ok(tp.p, &map, 1));
        EXPECT_TRUE(tp.p->old_heap || fullsweep_after == 0);
        ASSERT_EQ(hashmap_size(map), (Uint)n);
        for (Sint k = 0; k < n; k++) {
            const Term* v = qrts_maps_get(make_small(k), map);
            ASSERT_TRUE(v) << k;
            if (k < 40) {
                EXPECT_EQ(*v, make_small(-k));
                EXPECT_TRUE(v >= area.start && v < area.hp) << "the literal leaf stays: " << k;
            } else if (k % 3 == 0) {
                EXPECT_EQ(*v, make_small(k));
            } else {
                ASSERT_TRUE(is_tuple_arity(*v, 2) && tuple_val(*v)[1] == make_small(k)) << k;
                EXPECT_EQ(tuple_val(*v)[2], k % 2 ? literal_tuple : make_small(0)) << "the literal stays: " << k;
            }
        }
    }
    qrts_map_hash_test_hook = nullptr;
}

TEST(Collect, StackAndProcessFieldsAreRoots)
{
    Shapes s;
    GcTestProcess tp(2000, 0);
    Term a = s.term(3), b = s.term(2);
    tp.p->stop -= 3;
    tp.p->stop[0] = tp.put(a);
    tp.p->stop[1] = make_catch(5);
    tp.p->stop[2] = (Term)0x4000;  // a continuation pointer: never followed
    tp.p->fvalue = tp.put(b);
    qrts_garbage_collect(tp.p, 0, nullptr, 0);
    ASSERT_TRUE(gc_heap_ok(tp.p, nullptr, 0));
    EXPECT_TRUE(qrts_eq(tp.p->stop[0], a));
    EXPECT_EQ(tp.p->stop[1], make_catch(5));
    EXPECT_EQ(tp.p->stop[2], (Term)0x4000);
    EXPECT_TRUE(qrts_eq(tp.p->fvalue, b));
}

// Fills the young heap with `dead` dead words and `live` live ones (a list).
Term fill(GcTestProcess& tp, Uint dead, Uint live)
{
    for (Uint i = 0; i + 2 <= dead; i += 2)
        CONS(tp.take(2), make_small(1), NIL);
    Term l = NIL;
    for (Uint i = 0; i + 2 <= live; i += 2)
        l = CONS(tp.take(2), make_small((Sint)i), l);
    return l;
}

// An empty old heap of `words` words: the next collection is a minor one.
void give_old_heap(GcTestProcess& tp, Uint words)
{
    tp.p->old_heap = tp.p->old_top = (Term*)qrts_alloc(QRTS_ALC_T_OLD_HEAP, words * sizeof(Term));
    tp.p->old_end = tp.p->old_heap + words;
}

// A process's first collection (no old heap, nothing mature) is a major one
// with the major sizing rule: a heap left more than 75% full is grown at the
// next major collection. A minor one follows once something is mature.
TEST(Sizing, FirstCollectionIsMajor)
{
    GcTestProcess tp(987, 65535);
    Term root = fill(tp, 0, 900);
    qrts_garbage_collect(tp.p, 0, &root, 1);
    EXPECT_EQ(tp.p->minor_gcs, 0);
    EXPECT_EQ(tp.p->old_heap, nullptr);
    EXPECT_TRUE(tp.p->flags & F_GROW_ON_MAJOR);
    qrts_garbage_collect(tp.p, 0, &root, 1);
    EXPECT_EQ(tp.p->minor_gcs, 1);
    EXPECT_NE(tp.p->old_heap, nullptr);
    ASSERT_TRUE(gc_heap_ok(tp.p, &root, 1));
    EXPECT_EQ(test_list_to_vector(root).size(), 450u);
}

TEST(Sizing, MinorShrinksABigMostlyDeadHeap)
{
    GcTestProcess tp(8100, 65535);
    give_old_heap(tp, 1000);
    Term root = fill(tp, 7100, 990);
    qrts_garbage_collect(tp.p, 0, &root, 1);
    // The new block holds the young data (10958), then 3 * (990 + 4) words
    // rounded up to the table are kept.
    EXPECT_EQ(tp.p->heap_size, 4185u);
    ASSERT_TRUE(gc_heap_ok(tp.p, &root, 1));
    EXPECT_EQ(test_list_to_vector(root).size(), 495u);
}

TEST(Sizing, MinorNeverShrinksBelow3000Words)
{
    GcTestProcess tp(1598, 65535);
    give_old_heap(tp, 1000);
    Term root = fill(tp, 1400, 20);
    qrts_garbage_collect(tp.p, 0, &root, 1);
    EXPECT_EQ(tp.p->heap_size, 1598u);
}

TEST(Sizing, FullMajorSetsGrowOnMajor)
{
    GcTestProcess tp(987, 0);
    Term root = fill(tp, 0, 900);
    qrts_garbage_collect(tp.p, 0, &root, 1);
    EXPECT_EQ(tp.p->heap_size, 987u) << "not grown at once";
    EXPECT_TRUE(tp.p->flags & F_GROW_ON_MAJOR);
    qrts_garbage_collect(tp.p, 0, &root, 1);
    EXPECT_EQ(tp.p->heap_size, 1598u) << "the next major one that would keep the size takes the next";
    EXPECT_FALSE(tp.p->flags & F_GROW_ON_MAJOR);
    ASSERT_TRUE(gc_heap_ok(tp.p, &root, 1));
}

TEST(Sizing, GrowsToTheNeed)
{
    GcTestProcess tp(233, 0);
    Term root = fill(tp, 0, 100);
    qrts_garbage_collect(tp.p, 5000, &root, 1);
    EXPECT_GE(tp.free_words(), 5000u);
    EXPECT_EQ(tp.p->heap_size, qrts_next_heap_size(tp.p->heap_size, 0));
    EXPECT_EQ(test_list_to_vector(root).size(), 50u);
}

TEST(OffHeap, DeadBinariesAreReleasedLiveOnesCounted)
{
    Binary* live = qrts_bin_nrml_alloc(800);
    Binary* dead = qrts_bin_nrml_alloc(1600);
    {
        GcTestProcess tp(1000, 65535);
        Term root = tp.bin_ref(live);
        tp.bin_ref(dead);
        EXPECT_EQ(test_refc(dead), 2);
        Term* hp = tp.take(2);
        root = qrts_bld_tuple(&hp, nullptr, 1, root);
        qrts_garbage_collect(tp.p, 0, &root, 1);
        EXPECT_EQ(test_refc(dead), 1) << "released in the same collection";
        EXPECT_EQ(test_refc(live), 2);
        EXPECT_EQ(tp.p->off_heap.overhead, 100u);
        EXPECT_EQ(test_offheap_length(&tp.p->off_heap), 1u);
        // The second minor collection promotes it: it counts against the old
        // virtual heap.
        qrts_garbage_collect(tp.p, 0, &root, 1);
        EXPECT_EQ(tp.p->bin_old_vheap, 100u);
        EXPECT_EQ(tp.p->off_heap.overhead, 0u);
        EXPECT_EQ(test_offheap_length(&tp.p->off_heap), 1u);
        EXPECT_EQ(bin_ref_val(tuple_val(root)[1])->val, live);
        // A full sweep drops the old heap and its count.
        tp.p->flags |= F_FULLSWEEP_NEEDED;
        qrts_garbage_collect(tp.p, 0, &root, 1);
        EXPECT_EQ(tp.p->bin_old_vheap, 0u);
        EXPECT_EQ(tp.p->off_heap.overhead, 100u);
        ASSERT_TRUE(gc_heap_ok(tp.p, &root, 1));
    }
    EXPECT_EQ(test_refc(live), 1);
    qrts_bin_release(live);
    qrts_bin_release(dead);
}

TEST(OffHeap, ViewsOfHeapBitsShareTheirCopy)
{
    for (Uint fullsweep_after : {0u, 65535u}) {
        GcTestProcess tp(1000, fullsweep_after);
        byte data[40];
        for (int i = 0; i < 40; i++)
            data[i] = (byte)(i * 7);
        Term* hb = tp.take(heap_bits_size(320));
        qrts_heap_bits_copy(hb, data, 0, 320);
        Term bits = make_boxed(hb);
        Term* v = tp.take(2 * SUB_BITS_SIZE + 3);
        qrts_init_sub_bits((SubBits*)v, QRTS_SUB_BITS_PLAIN, (byte*)heap_bits_val(bits)->data + 5, 4, 64, bits);
        qrts_init_sub_bits((SubBits*)(v + SUB_BITS_SIZE), QRTS_SUB_BITS_PLAIN, (byte*)heap_bits_val(bits)->data, 8, 80,
                           bits);
        Term root[2] = {make_boxed(v), make_boxed(v + SUB_BITS_SIZE)};
        fill(tp, 300, 0);
        for (int round = 0; round < 3; round++) {
            qrts_garbage_collect(tp.p, 0, root, 2);
            ASSERT_TRUE(gc_heap_ok(tp.p, root, 2));
            SubBits* a = sub_bits_val(root[0]);
            SubBits* b = sub_bits_val(root[1]);
            EXPECT_EQ(a->orig, b->orig) << "one copy of the heap bits";
            byte* base = (byte*)heap_bits_val(a->orig)->data;
            byte* abase = qrts_sub_bits_base(a);
            EXPECT_TRUE(abase >= base && abase < base + 40) << "the view points into the copy";
            Uint offset, size;
            byte* p;
            qrts_get_bitstring(root[0], &p, &offset, &size);
            EXPECT_EQ(size, 64u);
            EXPECT_EQ(p[offset / 8], data[5 + 4 / 8]) << round;
        }
    }
}

// A view of an empty heap bitstring has its base just past the bitstring's
// last word: it moves with the copy, in a collection and when its block
// moves (where the bitstring may end the block).
TEST(OffHeap, ViewOfAnEmptyHeapBitstringFollowsItsCopy)
{
    for (Uint fullsweep_after : {0u, 65535u}) {
        GcTestProcess tp(1000, fullsweep_after);
        Term* v = tp.take(SUB_BITS_SIZE);
        Term* hb = tp.take(heap_bits_size(0));
        qrts_heap_bits_copy(hb, (const byte*)"", 0, 0);
        Term bits = make_boxed(hb);
        qrts_init_sub_bits((SubBits*)v, QRTS_SUB_BITS_PLAIN, (byte*)heap_bits_val(bits)->data, 0, 0, bits);
        ASSERT_EQ(qrts_sub_bits_base((SubBits*)v), (byte*)(hb + 2));
        Term root = make_boxed(v);
        fill(tp, 100, 0);
        for (int round = 0; round < 3; round++) {
            qrts_garbage_collect(tp.p, 0, &root, 1);
            ASSERT_TRUE(gc_heap_ok(tp.p, &root, 1)) << round;
            SubBits* sb = sub_bits_val(root);
            EXPECT_EQ(qrts_sub_bits_base(sb), (byte*)heap_bits_val(sb->orig)->data) << round;
        }
    }
    // The block [view, empty bitstring] moves: the base is the block's end.
    Term block[SUB_BITS_SIZE + 2], moved[SUB_BITS_SIZE + 2];
    qrts_heap_bits_copy(block + SUB_BITS_SIZE, (const byte*)"", 0, 0);
    qrts_init_sub_bits((SubBits*)block, QRTS_SUB_BITS_PLAIN, (byte*)(block + SUB_BITS_SIZE + 2), 0, 0,
                       make_boxed(block + SUB_BITS_SIZE));
    memcpy(moved, block, sizeof block);
    qrts_offset_heap(moved, SUB_BITS_SIZE + 2, (Sint)((byte*)moved - (byte*)block), block, block + SUB_BITS_SIZE + 2);
    EXPECT_EQ(((SubBits*)moved)->orig, make_boxed(moved + SUB_BITS_SIZE));
    EXPECT_EQ(qrts_sub_bits_base((SubBits*)moved), (byte*)(moved + SUB_BITS_SIZE + 2));
}

// The saved arguments of the native-function record (a rescheduled call's,
// put back when it ends or fails) are roots.
TEST(Collect, NativeFunctionArgumentsAreRoots)
{
    GcTestProcess tp(1000, 65535);
    QrtsNativeFunc* nep = qrts_new_proc_nfunc(tp.p, 2);
    Term list = fill(tp, 0, 40);
    nep->argv[0] = list;
    nep->argv[1] = make_small(7);
    nep->saved_argc = 2;
    fill(tp, 200, 0);
    for (int round = 0; round < 2; round++) {
        qrts_garbage_collect(tp.p, 0, nullptr, 0);
        ASSERT_TRUE(gc_heap_ok(tp.p, nullptr, 0)) << round;
        EXPECT_EQ(test_list_to_vector(nep->argv[0]).size(), 20u);
        EXPECT_EQ(nep->argv[1], make_small(7));
    }
    qrts_destroy_nfunc(tp.p);
}

TEST(OffHeap, IdleWritableBinariesGiveBackTheirSpareRoom)
{
    GcTestProcess tp(1000, 0);
    Binary* idle = qrts_bin_nrml_alloc(4096);
    Binary* busy = qrts_bin_nrml_alloc(4096);
    idle->flags |= QRTS_BIN_WRITABLE;
    idle->apparent_size = 1000;
    busy->flags |= QRTS_BIN_WRITABLE | QRTS_BIN_APPENDING;
    busy->apparent_size = 1000;
    Term root[2];
    for (int i = 0; i < 2; i++) {
        Binary* bin = i ? busy : idle;
        BinRef* br = (BinRef*)tp.take(BIN_REF_SIZE);
        br->thing_word = HEADER_BIN_REF;
        br->val = bin;  // the writable list holds the creation's count
        br->next = tp.p->writable_bins;
        tp.p->writable_bins = (QrtsOffHeapHeader*)br;
        root[i] = make_boxed((Term*)br);
    }
    qrts_garbage_collect(tp.p, 0, root, 2);
    EXPECT_EQ(bin_ref_val(root[1])->val->orig_size, 4096u) << "a writer that appended keeps its room";
    EXPECT_FALSE(bin_ref_val(root[1])->val->flags & QRTS_BIN_APPENDING);
    EXPECT_EQ(bin_ref_val(root[0])->val->orig_size, 1000u) << "an active writer was seen: no margin";
    // Dropping the handles releases the binaries.
    qrts_garbage_collect(tp.p, 0, nullptr, 0);
    EXPECT_EQ(tp.p->writable_bins, nullptr);
}

// The checker names the first area holding a pointer that leads out of the
// process's heaps; pointers into its fragments are at home.
TEST(HeapChecker, NamesTheAreaOfAStrayPointer)
{
    Term stray_cell[2] = {make_small(1), NIL};
    const Term stray = make_list(stray_cell);
    const struct {
        const char* area;  // where the stray pointer goes; null: nowhere
        bool into_frag;    // the pointer leads into a heap fragment instead
    } cases[] = {{nullptr, false}, {"young heap", false}, {"stack", false}, {"old heap", false},
                 {"root", false},  {"young heap", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.area ? c.area : "none") + (c.into_frag ? " (fragment)" : ""));
        GcTestProcess tp(200);
        Term target = stray;
        if (c.into_frag) {
            HeapFragment* hf = new_message_buffer(2);
            hf->used_size = 2;
            hf->next = tp.p->heap_frags;
            tp.p->heap_frags = hf;
            target = CONS(hf->mem, make_small(2), NIL);
        }
        Term home = CONS(tp.take(2), make_small(3), NIL);
        Term root = home;
        tp.p->old_heap = tp.p->old_top = (Term*)qrts_alloc(QRTS_ALC_T_OLD_HEAP, 8 * sizeof(Term));
        tp.p->old_end = tp.p->old_heap + 8;
        Term* old_cell = tp.p->old_top;
        tp.p->old_top += 2;
        CONS(old_cell, make_small(4), NIL);
        *--tp.p->stop = home;
        const std::string area = c.area ? c.area : "";
        if (area == "young heap") {
            Term* hp = tp.take(2);
            hp[0] = make_arityval(1);
            hp[1] = target;
        }
        else if (area == "stack")
            *--tp.p->stop = target;
        else if (area == "old heap")
            old_cell[1] = target;
        else if (area == "root")
            root = target;
        QrtsHeapFault fault{};
        const bool ok = qrts_gc_heap_check(tp.p, &root, 1, &fault);
        if (c.area && !c.into_frag) {
            ASSERT_FALSE(ok);
            EXPECT_STREQ(fault.area, c.area);
        } else {
            EXPECT_TRUE(ok) << fault.area;
        }
    }
}

// The checker also looks at the saved arguments of the native-function
// record and at the base of every view of a heap bitstring.
TEST(HeapChecker, SeesNativeFunctionArgumentsAndViewBases)
{
    Term stray_cell[2] = {make_small(1), NIL};
    {
        GcTestProcess tp(200);
        QrtsNativeFunc* nep = qrts_new_proc_nfunc(tp.p, 1);
        nep->argv[0] = make_list(stray_cell);
        QrtsHeapFault fault{};
        EXPECT_TRUE(qrts_gc_heap_check(tp.p, nullptr, 0, &fault)) << "a free record saves nothing";
        nep->saved_argc = 1;
        ASSERT_FALSE(qrts_gc_heap_check(tp.p, nullptr, 0, &fault));
        EXPECT_STREQ(fault.area, "native-function arguments");
        qrts_destroy_nfunc(tp.p);
    }
    {
        GcTestProcess tp(200);
        Term* hb = tp.take(heap_bits_size(8));
        qrts_heap_bits_copy(hb, (const byte*)"x", 0, 8);
        Term* v = tp.take(SUB_BITS_SIZE);
        qrts_init_sub_bits((SubBits*)v, QRTS_SUB_BITS_PLAIN, (byte*)(hb + 2), 0, 8, make_boxed(hb));
        QrtsHeapFault fault{};
        EXPECT_TRUE(qrts_gc_heap_check(tp.p, nullptr, 0, &fault)) << fault.area;
        // A base left where the bitstring was before it moved.
        qrts_init_sub_bits((SubBits*)v, QRTS_SUB_BITS_PLAIN, (byte*)stray_cell, 0, 8, make_boxed(hb));
        ASSERT_FALSE(qrts_gc_heap_check(tp.p, nullptr, 0, &fault));
        EXPECT_STREQ(fault.area, "young heap view base");
        EXPECT_EQ(fault.index, (Uint)heap_bits_size(8));
    }
}

// In the torture configuration a heap test collects even with room to
// spare: each dictionary write collects once, the heap checked after it.
TEST(Torture, HeapTestsCollectWithRoomToSpare)
{
    if (!qrts_test_gc_torture)
        GTEST_SKIP() << "runs in the torture configuration";
    GcTestProcess tp(2000);
    Uint64 before, after, reclaimed;
    qrts_gc_statistics(&before, &reclaimed);
    for (Sint k = 0; k < 3; k++) {
        Term args[2] = {make_small(k), am_ok};
        put_2(tp.p, args);
    }
    qrts_gc_statistics(&after, &reclaimed);
    EXPECT_GE(after - before, 3u);
    EXPECT_TRUE(gc_heap_ok(tp.p, nullptr, 0));
}

TEST(Postpone, DisabledCollectionParksTheHeapWithTheNeedFree)
{
    Shapes s;
    GcTestProcess tp(400, 65535);
    Term expect = s.term(3);
    Term root = tp.put(expect);
    fill(tp, tp.free_words() - 10, 0);
    tp.p->flags |= F_DISABLE_GC;
    Sint32 reds = tp.p->reds_left;
    qrts_garbage_collect(tp.p, 100, &root, 1);
    EXPECT_NE(tp.p->parked_heap, nullptr);
    EXPECT_GE(tp.free_words(), 100u);
    EXPECT_TRUE(tp.p->flags & F_GC_PENDING);
    EXPECT_EQ(tp.p->reds_left, 0) << "the whole budget: the collection is forced later";
    (void)reds;
    // Build on the small area, then collect for real.
    Term more = CONS(tp.take(2), root, NIL);
    tp.p->flags &= ~(Uint32)F_DISABLE_GC;
    qrts_garbage_collect(tp.p, 0, &more, 1);
    EXPECT_EQ(tp.p->parked_heap, nullptr);
    EXPECT_FALSE(tp.p->flags & F_GC_PENDING);
    ASSERT_TRUE(gc_heap_ok(tp.p, &more, 1));
    EXPECT_TRUE(qrts_eq(CAR(list_val(more)), expect));
}

TEST(Hibernate, HeapOfExactlyTheLiveData)
{
    GcTestProcess tp(2000, 65535);
    Term root = fill(tp, 600, 100);
    tp.p->arg_regs[0] = root;
    tp.p->live_args = 1;
    qrts_garbage_collect_hibernate(tp.p);
    EXPECT_EQ(tp.p->heap_size, 104u);
    EXPECT_EQ(tp.p->htop - tp.p->heap, 100);
    EXPECT_TRUE(tp.p->flags & F_IS_HIBERNATED);
    root = tp.p->arg_regs[0];
    ASSERT_TRUE(gc_heap_ok(tp.p, &root, 1));
    EXPECT_EQ(test_list_to_vector(root).size(), 50u);
}

TEST(Literals, AreaTermsAreCopiedOutOnceAndKeepTheirBinaries)
{
    TestNode node;
    Binary* bin = qrts_bin_nrml_alloc(64);
    TestHeap area(200, true);
    Term shared = area.tuple({area.sub_bits(area.bin_ref(bin), 0, 64), area.external_pid(&node.ne, 5, 1), make_small(3)});
    Term lit = area.list({shared, shared, area.flt(2.5)});
    TestHeap expect_heap(200);
    Term expect = expect_heap.list({expect_heap.tuple({expect_heap.sub_bits(expect_heap.bin_ref(bin), 0, 64), expect_heap.external_pid(&node.ne, 5, 1),
                                                       make_small(3)}),
                                    expect_heap.tuple({expect_heap.sub_bits(expect_heap.bin_ref(bin), 0, 64), expect_heap.external_pid(&node.ne, 5, 1),
                                                       make_small(3)}),
                                    expect_heap.flt(2.5)});
    Sint64 bin_refc = test_refc(bin);
    Sint64 node_refc = node.refc();
    {
        GcTestProcess tp(500, 65535);
        Term young = CONS(tp.take(2), lit, NIL);
        tp.p->arg_regs[0] = young;
        tp.p->live_args = 1;
        qrts_garbage_collect_literals(tp.p, area.start, (Uint)(area.hp - area.start) * sizeof(Term),
                                      area.off_heap.first, 4000);
        Term r = tp.p->arg_regs[0];
        ASSERT_TRUE(gc_heap_ok(tp.p, &r, 1));
        Term copy = CAR(list_val(r));
        EXPECT_FALSE(qrts_is_literal(copy));
        EXPECT_TRUE(qrts_eq(copy, expect));
        std::vector<Term> elems = test_list_to_vector(copy);
        EXPECT_EQ(elems[0], elems[1]) << "shared within the area, shared in the copy";
        EXPECT_TRUE(elems[0] >= (Term)tp.p->old_heap && elems[0] < (Term)tp.p->old_top) << "in the old heap";
        EXPECT_EQ(test_refc(bin), bin_refc + 1) << "the copy holds its own count";
        EXPECT_EQ(node.refc(), node_refc + 1);
    }
    EXPECT_EQ(test_refc(bin), bin_refc);
    EXPECT_EQ(node.refc(), node_refc);
    qrts_bin_release(bin);
}

// A literal copy whose major collection went to a dirty scheduler (one was
// pending) copies nothing now: the old heap and its terms stay, and the copy
// goes to the dirty scheduler with the collection.
TEST(Literals, CopyFollowsAPostponedMajorCollection)
{
    TestHeap area(20, true);
    Term lit = area.tuple({make_small(1), make_small(2)});
    TestScheduler sched(1);  // a normal scheduler
    GcTestProcess tp(500, 65535);
    tp.p->sched_data = &sched.data;
    give_old_heap(tp, 100);
    Term* cell = tp.p->old_top;
    tp.p->old_top += 2;
    tp.p->arg_regs[0] = CONS(cell, lit, NIL);
    tp.p->live_args = 1;
    tp.p->flags |= F_DIRTY_MINOR;
    Term* old_heap = tp.p->old_heap;
    qrts_garbage_collect_literals(tp.p, area.start, (Uint)(area.hp - area.start) * sizeof(Term), nullptr, 4000);
    EXPECT_TRUE(tp.p->flags & F_DIRTY_COPY_LITERALS);
    EXPECT_EQ(tp.p->old_heap, old_heap);
    EXPECT_EQ(tp.p->arg_regs[0], make_list(cell));
    EXPECT_TRUE(gc_heap_ok(tp.p, tp.p->arg_regs, 1));
    tp.p->flags &= ~(Uint32)(F_DIRTY_MINOR | F_DIRTY_COPY_LITERALS | F_GC_PENDING);
    tp.p->sched_data = nullptr;
}

}  // namespace

// The consistency checks pass a sound process and end the runtime with a
// message naming the first wild word: on the stack, on the heap (by its
// address), in the process's own root words; a queued message may point
// into its own data.
TEST(ConsistencyChecks, EndTheRuntimeAtTheFirstWildPointer)
{
    Term stray_cell[2] = {make_small(1), NIL};
    const Term stray = make_list(stray_cell);
    const struct {
        const char* where;  // null: nothing stray
        const char* message;
    } cases[] = {
        {nullptr, nullptr},
        {"stack", "Wild stack pointer"},
        {"heap", "Wild pointer found @ 0x"},
        {"group leader", "Wild pointer found in group leader of <0\\."},
        {"fvalue", "Wild pointer found in fvalue of <0\\."},
        {"seq token", "Wild pointer found in seq trace token of <0\\."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where ? c.where : "none");
        GcTestProcess tp(200);
        Term home = CONS(tp.take(2), make_small(3), NIL);
        *--tp.p->stop = home;
        tp.p->group_leader = tp.p->fvalue = tp.p->seq_token = home;
        const std::string where = c.where ? c.where : "";
        if (where == "stack") {
            *--tp.p->stop = stray;
        } else if (where == "heap") {
            Term* hp = tp.take(2);
            hp[0] = make_arityval(1);
            hp[1] = stray;
        } else if (where == "group leader") {
            tp.p->group_leader = stray;
        } else if (where == "fvalue") {
            tp.p->fvalue = stray;
        } else if (where == "seq token") {
            tp.p->seq_token = stray;
        }
        if (!c.message) {
            verify_process(tp.p);
            qrts_check_heap(tp.p);
            qrts_check_stack(tp.p);
        } else {
            EXPECT_DEATH(verify_process(tp.p), c.message);
        }
        tp.p->group_leader = tp.p->fvalue = tp.p->seq_token = NIL;
    }
}
