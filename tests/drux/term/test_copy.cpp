// Sizing and copying: flat and sharing-preserving copies of every kind of
// object, exact off-heap counts, literals left in place, flat blocks, moving
// heap fragments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "drux/bits/qrts_bits.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/support/term_support.h"

namespace {

// A destination heap: an exact-sized area and the off-heap list of what was
// copied into it, released when it goes.
struct Dest {
    std::vector<Term> words;
    OffHeap oh{};
    // One word more than asked for, all filled with a guard value. The copy helpers check the word
    // just after the copy, so an overrun by one word shows up as a changed guard rather than as
    // damage elsewhere. It also keeps words non-empty when n is 0.
    explicit Dest(Uint n) : words(n + 1, 0xDEADBEEF) {}
    // Drops the references the copy holds on binaries and nodes. A test that cleans up earlier
    // must set oh back to OffHeap{}, or the same list would be walked and released a second time
    // here.
    ~Dest() { qrts_cleanup_offheap(&oh); }
    Term* start() { return words.data(); }
};

// Sizes and copies with the same range, since the range decides which literals are counted and
// which are copied; different ranges would make size and copy disagree. The bottom-size pointer is
// null, so every word of the copy is accounted for by the advance of hp.
Term flat_copy(Term t, Dest& d, const LiteralPurgeRange* range = nullptr)
{
    Uint sz = size_object_x(t, range);
    // The + 1 is for the guard: words[sz] is read below even when d is larger than the copy needs,
    // so it must exist.
    EXPECT_LE(sz + 1, d.words.size());
    Term* hp = d.start();
    Term c = copy_struct_x(t, sz, &hp, &d.oh, nullptr, range);
    EXPECT_EQ(hp, d.start() + sz) << "the copy fills exactly its size";
    EXPECT_EQ(d.words[sz], 0xDEADBEEFu) << "nothing written past the size";
    return c;
}

// The sharing-preserving copy is a fixed sequence on one SharedCopyInfo: init, calculate, perform,
// destroy. What calculate finds out about the term is handed to perform through info, so info must
// outlive perform and the term must not change between the two steps.
Term shared_copy(Term t, Dest& d, const LiteralPurgeRange* range = nullptr, bool copy_literals = false)
{
    SharedCopyInfo info;
    copy_shared_init_info(&info, range, copy_literals);
    Uint sz = copy_shared_calculate(t, &info);
    EXPECT_LE(sz + 1, d.words.size());
    Term* hp = d.start();
    Term c = copy_shared_perform_x(t, sz, &info, &hp, &d.oh);
    copy_shared_destroy_info(&info);
    EXPECT_EQ(hp, d.start() + sz);
    EXPECT_EQ(d.words[sz], 0xDEADBEEFu);
    return c;
}

// The words in use, bit for bit. Comparing two snapshots shows any mark left behind in a source
// term, which a comparison of terms might not. Nothing may be built on h between the two, because
// that would move hp and change the length.
std::vector<Term> snapshot(const TestHeap& h) { return std::vector<Term>(h.start, h.hp); }

}  // namespace

TEST(Copy, ImmediatesTakeNoWords)
{
    for (Term t : {make_small(5), NIL, make_atom(3), make_internal_pid_data(9)}) {
        EXPECT_EQ(size_object(t), 0u);
        EXPECT_EQ(size_shared(t), 0u);
        // Null heap and off-heap pointers will do here because an immediate is returned as the
        // same word, with nothing written and nothing linked.
        Term* hp = nullptr;
        EXPECT_EQ(copy_struct_x(t, 0, &hp, nullptr, nullptr, nullptr), t);
        EXPECT_EQ(hp, nullptr);
    }
}

TEST(Copy, ListOfImmediatesGoesToTheBottomInOrder)
{
    TestHeap h(64);
    Term l = h.list({make_small(1), make_small(2), make_small(3)});
    Dest d(6);
    Term* hp = d.start();
    // With a bottom-size pointer the cells are reported through bsz rather than by moving hp:
    // three cells of two words each give bsz 6, while hp stays at the start.
    Uint bsz = 0;
    Term c = copy_struct_x(l, 6, &hp, &d.oh, &bsz, nullptr);
    EXPECT_EQ(hp, d.start()) << "nothing at the top";
    EXPECT_EQ(bsz, 6u);
    EXPECT_EQ(test_list_to_vector(c), (std::vector<Term>{make_small(1), make_small(2), make_small(3)}));
    EXPECT_TRUE(test_terms_equal(c, l));
}

TEST(Copy, EveryKindOfObjectCopiesFlatAndShared)
{
    TestNode node;
    TestHeap h(400);
    MagicBinary* mb = test_new_magic_binary(8);
    Binary* bin = qrts_bin_nrml_alloc(100);
    memset(bin->orig_bytes, 0xA5, 100);
    byte bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // 61 bits end inside the eighth byte, so the copies also have to deal with a partly used last
    // byte.
    Term hb = h.heap_bits(bytes, 61);
    Term br = h.bin_ref(bin);
    Term keys = h.tuple({make_atom(1), make_atom(2)});
    // One element for each shape the copiers must handle. Three of them lead off-heap: the view of
    // br, the external pid and the magic ref. The plain ref, the heap bits and the view of those
    // bits add nothing to the off-heap list.
    Term term = h.tuple({
        h.list({make_small(1), h.flt(2.5)}, make_atom(7)),
        h.cons(h.bignum(99), h.tuple({NIL})),
        h.fun(2, {make_small(3), h.list({make_small(4)})}),
        h.fun(1, {}, true),
        h.flatmap(keys, {h.bignum(5, true), make_small(6)}),
        h.hashmap_head(0x21, 40, {h.cons(make_atom(3), make_small(1)), h.hashmap_node(0x3, {NIL, h.flt(1.0)})}),
        h.hashmap_head(0xFFFF, 40, {NIL, NIL, NIL, NIL, NIL, NIL, NIL, NIL, NIL, NIL, NIL, NIL, NIL, NIL, NIL, NIL}),
        hb,
        h.sub_bits(hb, 5, 20),
        h.sub_bits(br, 3, 700),
        h.external_pid(&node.ne, 42, 7),
        h.ref_thing(1, 2, 3),
        h.magic_ref(mb),
        h.tuple({make_small(1), make_small(2)}),
    });
    // The counts at this point already include the references held by h, so the checks below
    // compare with these baselines and not with fixed numbers.
    Sint64 node_refc = node.refc(), bin_refc = test_refc(bin), mb_refc = mb->refc.load();

    // The 8 spare words show that the copy stops at its own size rather than at the end of the
    // area.
    Dest flat(size_object(term) + 8);
    Term f = flat_copy(term, flat);
    EXPECT_TRUE(test_terms_equal(f, term));
    EXPECT_EQ(node.refc(), node_refc + 1);
    EXPECT_EQ(test_refc(bin), bin_refc + 1);
    EXPECT_EQ(mb->refc.load(), mb_refc + 1);
    // One entry each for the external pid, the BinRef and the magic ref. The overhead is in words:
    // 100 bytes / 8 = 12, rounded down.
    EXPECT_EQ(test_offheap_length(&flat.oh), 3u);
    EXPECT_EQ(flat.oh.overhead, 100u / 8) << "the BinRef counts; the magic ref does not";
    // tuple_val points at the arity word, so elements count from 1, and element 9 is the 20-bit
    // view of hb.
    EXPECT_TRUE(is_heap_bits(tuple_val(f)[9])) << "a view of heap bits becomes a HeapBits";

    std::vector<Term> before = snapshot(h);
    // hb is element 8 and also lies behind the view in element 9, yet both sizes agree: the view
    // is counted as a small HeapBits of its own, not as a SubBits that shares hb.
    EXPECT_EQ(size_shared(term), size_object(term)) << "nothing in it is reached twice";
    EXPECT_EQ(snapshot(h), before) << "size_shared leaves the term as it was";
    Dest shared(size_object(term));
    Term s = shared_copy(term, shared);
    EXPECT_EQ(snapshot(h), before);
    EXPECT_TRUE(test_terms_equal(s, term));
    EXPECT_EQ(node.refc(), node_refc + 2);
    EXPECT_EQ(test_refc(bin), bin_refc + 2);
    EXPECT_EQ(mb->refc.load(), mb_refc + 2);
    EXPECT_EQ(test_offheap_length(&shared.oh), 3u);
    EXPECT_EQ(shared.oh.overhead, 100u / 8);

    // Released by hand so that the counts can be checked while h is still alive. Emptying oh
    // afterwards keeps ~Dest from releasing the same objects again.
    qrts_cleanup_offheap(&flat.oh);
    flat.oh = OffHeap{};
    qrts_cleanup_offheap(&shared.oh);
    shared.oh = OffHeap{};
    EXPECT_EQ(node.refc(), node_refc);
    EXPECT_EQ(test_refc(bin), bin_refc);
    EXPECT_EQ(mb->refc.load(), mb_refc);
    qrts_bin_release(bin);
    qrts_bin_release(qrts_magic_binary_as_binary(mb));
}

TEST(Copy, OneSubtermShared1000Times)
{
    TestHeap h(3000);
    Term shared = h.tuple({make_small(1), h.list({make_small(2), make_small(3)}), h.flt(4.0)});
    Term list = NIL;
    for (int i = 0; i < 1000; i++)
        list = h.cons(shared, list);
    // The tuple takes 4 words, its two cells 4 and the float 2, so one is 10. Flat, the 1000 cells
    // carry a tuple each: 1000 * 12 = 12000 words. With sharing, 1000 * 2 + 10 = 2010 words.
    Uint one = size_object(shared);
    EXPECT_EQ(one, 4u + 4 + 2);
    EXPECT_EQ(size_object(list), 1000 * (2 + one));
    std::vector<Term> before = snapshot(h);
    EXPECT_EQ(size_shared(list), 1000 * 2 + one);
    EXPECT_EQ(snapshot(h), before);

    Dest flat(size_object(list));
    Term f = flat_copy(list, flat);
    std::vector<Term> fe = test_list_to_vector(f);
    ASSERT_EQ(fe.size(), 1000u);
    // Compares the words themselves, hence addresses: equal contents at different places are what
    // a flat copy must give here.
    EXPECT_NE(fe[0], fe[1]) << "a flat copy copies it every time";
    EXPECT_EQ(test_count_objects(f), 1000u * (1 + 4)) << "each element: its cell, the tuple, two cells, a float";

    Dest sh(size_shared(list));
    Term s = shared_copy(list, sh);
    EXPECT_EQ(snapshot(h), before) << "the source is bit for bit as before";
    std::vector<Term> se = test_list_to_vector(s);
    ASSERT_EQ(se.size(), 1000u);
    for (Term e : se)
        ASSERT_EQ(e, se[0]) << "one copy, referred to from every place";
    EXPECT_TRUE(test_terms_equal(s, list));
    EXPECT_EQ(test_count_objects(s), test_count_objects(list));
}

namespace {

// A random term with sharing: each new node refers to earlier ones.
Term random_dag(TestHeap& h, std::mt19937& rng, int nodes, Binary* bin, NodeEntry* node)
{
    std::vector<Term> pool{make_small(1), NIL, make_atom(4)};
    auto pick = [&]() { return pool[rng() % pool.size()]; };
    byte bytes[80];
    for (int i = 0; i < 80; i++)
        bytes[i] = (byte)(i * 37);
    Term hb = h.heap_bits(bytes, 300);
    Term br = h.bin_ref(bin);
    for (int i = 0; i < nodes; i++) {
        Term t;
        switch (rng() % 12) {
        case 0: t = h.tuple({pick(), pick(), pick()}); break;
        case 1: t = h.cons(pick(), pick()); break;
        case 2: t = h.cons(pick(), make_small(i)); break;
        case 3: t = h.cons(make_small(i), h.cons(pick(), pick())); break;
        case 4: t = h.fun(1, {pick(), make_small(i)}); break;
        case 5: t = h.flatmap(h.tuple({make_atom(1)}), {pick()}); break;
        case 6: t = h.hashmap_node(0x5, {pick(), pick()}); break;
        // Offsets run from 0 to 8, so the longest views end at bit 298 of 300 and at bit 528 of
        // 800. For br, the lengths 100 and 520 fall on both sides of the 512-bit limit: the short
        // view is copied as HeapBits, the long one keeps its reference to the binary.
        case 7:
            if (rng() % 2)
                t = h.sub_bits(hb, rng() % 9, rng() % 2 ? 100 : 290);
            else
                t = h.sub_bits(br, rng() % 9, rng() % 2 ? 100 : 520);
            break;
        case 8: t = h.flt(i); break;
        case 9: t = h.external_pid(node, i, 0); break;
        case 10: t = h.cons(pick(), h.tuple({pick()})); break;  // a cell with a boxed tail
        default: t = h.list({pick(), pick(), pick()}); break;
        }
        pool.push_back(t);
    }
    // Nodes that none of the last eight lead to stay on the heap unused. The snapshots still cover
    // them, so a stray write there would be noticed too.
    return h.tuplev(std::vector<Term>(pool.end() - 8, pool.end()));
}

}  // namespace

TEST(Copy, RandomSharingIsPreservedAndTheSourceRestored)
{
    // The fixed seed makes a failing round come up again when the same build is rerun.
    std::mt19937 rng(7);
    Binary* bin = qrts_bin_nrml_alloc(100);
    memset(bin->orig_bytes, 0x3C, 100);
    TestNode node;
    for (int round = 0; round < 40; round++) {
        TestHeap h(20000);
        Term t = random_dag(h, rng, 200, bin, &node.ne);
        std::vector<Term> before = snapshot(h);
        Uint flat_size = size_object(t);
        Uint shared_size = size_shared(t);
        EXPECT_EQ(snapshot(h), before);
        // Sharing can only save words; the two sizes are equal when no object is reached twice.
        EXPECT_LE(shared_size, flat_size);

        Dest sh(shared_size);
        Term s = shared_copy(t, sh);
        ASSERT_EQ(snapshot(h), before) << "round " << round;
        ASSERT_TRUE(test_terms_equal(s, t)) << "round " << round;
        // Equal terms are not enough to prove that sharing survived, since a flat copy passes that
        // check as well. The exact size checked in shared_copy and the object count cover that
        // part.
        ASSERT_EQ(test_count_objects(s), test_count_objects(t)) << "round " << round;

        // The flat size can multiply with each level of sharing, so rounds whose unshared copy
        // would be too large skip this part.
        if (flat_size < 200000) {
            Dest flat(flat_size);
            Term f = flat_copy(t, flat);
            ASSERT_TRUE(test_terms_equal(f, t)) << "round " << round;
        }
    }
    // h and the destinations of each round are gone by now, so just the reference made with the
    // binary and the one of TestNode remain.
    EXPECT_EQ(test_refc(bin), 1);
    EXPECT_EQ(node.refc(), 1);
    qrts_bin_release(bin);
}

TEST(Copy, BinaryReferencesAreCountedOncePerCopy)
{
    TestHeap h(100);
    Binary* bin = qrts_bin_nrml_alloc(200);
    Term br = h.bin_ref(bin);
    // Both views are longer than 512 bits, so their copies stay views: 5 words for a SubBits and 3
    // for its BinRef. Flat that makes 2 * (5 + 3) = 16, with one shared BinRef 2 * 5 + 3 = 13,
    // plus 3 words for the pair.
    Term a = h.sub_bits(br, 0, 800);
    Term b = h.sub_bits(br, 8, 900);
    Term pair = h.tuple({a, b});
    EXPECT_EQ(size_object(pair), 3u + 16) << "two views: two BinRef copies";
    EXPECT_EQ(size_shared(pair), 3u + 13) << "one BinRef copy serves both views";

    Sint64 refc = test_refc(bin);
    {
        Dest flat(size_object(pair));
        flat_copy(pair, flat);
        EXPECT_EQ(test_refc(bin), refc + 2);
        // Each BinRef copy adds the whole binary, 200 / 8 = 25 words, however much of it the view
        // shows. Two copies make 50.
        EXPECT_EQ(flat.oh.overhead, 2 * 200u / 8);
        Dest sh(size_shared(pair));
        shared_copy(pair, sh);
        EXPECT_EQ(test_refc(bin), refc + 3);
        EXPECT_EQ(test_offheap_length(&sh.oh), 1u);
    }
    EXPECT_EQ(test_refc(bin), refc) << "releasing the copies drops them back";

    // A BinRef reached as a term is a count like any other.
    Term direct = h.tuple({br});
    EXPECT_EQ(size_object(direct), 2u + 3);
    {
        Dest flat(size_object(direct));
        Term c = flat_copy(direct, flat);
        EXPECT_EQ(test_refc(bin), refc + 1);
        // The off-heap list runs through the copied objects themselves, so its first entry is the
        // BinRef inside the new tuple. This is why a destination must be cleaned up before its
        // words are reused.
        EXPECT_EQ((QrtsOffHeapHeader*)boxed_val(tuple_val(c)[1]), flat.oh.first);
        EXPECT_EQ(flat.oh.overhead, 200u / 8);
        Dest sh(size_shared(direct));
        shared_copy(direct, sh);
        EXPECT_EQ(test_refc(bin), refc + 2);
    }
    EXPECT_EQ(test_refc(bin), refc);
    qrts_bin_release(bin);
}

TEST(Copy, BitstringsCopyExactly)
{
    std::vector<byte> data(80);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (byte)(0x9E ^ (i * 29));
    // The sizes sit at the edges: empty, less than a byte, exactly a byte, and both sides of the
    // 512-bit limit where a copy changes from HeapBits to a SubBits with a BinRef.
    for (Uint bits : {0u, 1u, 7u, 8u, 512u, 513u}) {
        SCOPED_TRACE(bits);
        TestProcess tp(300);
        Term whole = qrts_new_bitstring_from_data(&tp.p, bits, data.data());
        // A view at an odd offset of a larger bitstring with the same size.
        Term big = qrts_new_bitstring_from_data(&tp.p, 8 * 70, data.data());
        // big has 560 bits, so the longest view, bits 3 to 515, stays inside it. Up to 512 bits, a
        // view of a binary kept off-heap still has to come out as HeapBits, shifted back to bit 0.
        Term view = qrts_make_sub_bitstring(&tp.p, big, 3, bits);
        for (Term t : {whole, view}) {
            Dest flat(size_object(t));
            Term f = flat_copy(t, flat);
            EXPECT_TRUE(test_terms_equal(f, t));
            EXPECT_EQ(is_heap_bits(f), bits <= 512);
            Dest sh(size_shared(t));
            Term s = shared_copy(t, sh);
            EXPECT_TRUE(test_terms_equal(s, t));
            EXPECT_EQ(size_object(t), bits <= 512 ? heap_bits_size(bits) : 8u);
        }
    }
}

TEST(Copy, SubBitstringOfHeapBitsBecomesHeapBits)
{
    TestHeap h(20);
    byte bytes[4] = {0b10110011, 0b01011100, 0b11110000, 0};
    Term hb = h.heap_bits(bytes, 32);
    Term sb = h.sub_bits(hb, 3, 12);
    // Header word, bit size and one word of data, whatever the offset was in the source.
    EXPECT_EQ(size_object(sb), 3u);
    Dest d(3);
    Term c = flat_copy(sb, d);
    EXPECT_EQ(d.words[0], 0xA0u);
    EXPECT_EQ(d.words[1], 12u);
    // Bits 3..14 of the source: 1001 1010 1110.
    EXPECT_EQ(((byte*)&d.words[2])[0], 0b10011010);
    // Twelve bits reach only halfway into the second byte. Its lower four bits are not part of the
    // value, so they are masked out rather than expected to be zero.
    EXPECT_EQ(((byte*)&d.words[2])[1] & 0xF0, 0b11100000);
    EXPECT_TRUE(test_terms_equal(c, sb));
}

TEST(Copy, WritableBinariesArePinnedBeforeTheyAreShared)
{
    TestHeap h(20);
    Binary* bin = qrts_bin_nrml_alloc(256);
    bin->flags = QRTS_BIN_WRITABLE | QRTS_BIN_APPENDING;
    // 100 bytes of the 256 allocated are in use, matching the 800 bits of the view. Pinning has to
    // cut the binary down to this size as well as clear its flags.
    bin->apparent_size = 100;
    memset(bin->orig_bytes, 0x11, 256);
    Term* hp = h.take(QRTS_REFC_BITS_SIZE);
    Term view = qrts_wrap_refc_bitstring(&h.off_heap.first, &h.off_heap.overhead, &hp, bin, bin->orig_bytes, 0, 800);
    Dest d(size_object(view));
    Term c = flat_copy(view, d);
    // Looked up again through the source view instead of reusing bin, so the checks hold even if
    // pinning puts the Binary elsewhere. Source and copy must end up with the same one.
    Binary* now = bin_ref_val(sub_bits_val(view)->orig)->val;
    EXPECT_EQ(now->flags, 0u);
    EXPECT_EQ(now->orig_size, 100u);
    EXPECT_EQ(bin_ref_val(sub_bits_val(c)->orig)->val, now);
    EXPECT_EQ(sub_bits_val(c)->base_flags & QRTS_SUB_BITS_FLAGS_MASK, 0u);
    EXPECT_TRUE(test_terms_equal(c, view));
}

TEST(Copy, LiteralsStayUnlessTheirAreaIsPurged)
{
    TestHeap area_a(16, true), area_b(16, true), h(32);
    Term lit_a = area_a.tuple({make_small(1), area_a.list({make_small(2)})});
    Term lit_b = area_b.list({area_b.flt(3.0)});
    ASSERT_TRUE(qrts_is_literal(lit_a) && qrts_is_literal(lit_b));
    ASSERT_FALSE(qrts_is_literal(h.tuple({})));
    Term term = h.tuple({lit_a, lit_b, lit_a});

    // An empty range is not the same as no range. For a flat copy, a null range copies every
    // literal, the empty range leaves them all in place, and a range over one area copies just the
    // literals inside it.
    LiteralPurgeRange none{nullptr, 0};
    EXPECT_EQ(size_object_x(term, &none), 4u);
    Dest kept(4);
    Term k = flat_copy(term, kept, &none);
    EXPECT_EQ(tuple_val(k)[1], lit_a);
    EXPECT_EQ(tuple_val(k)[2], lit_b);

    // The range is given in words and covers the whole area, not just its used part. lit_a takes 5
    // words and is reached twice, so the flat size is 4 + 2 * 5 = 14, with lit_b left where it is.
    LiteralPurgeRange purge_a{area_a.start, (Uint)(area_a.end - area_a.start)};
    Uint a_size = size_object(lit_a);
    EXPECT_EQ(size_object_x(term, &purge_a), 4u + 2 * a_size);
    Dest purged(4 + 2 * a_size);
    Term p = flat_copy(term, purged, &purge_a);
    EXPECT_FALSE(qrts_is_literal(tuple_val(p)[1]));
    EXPECT_EQ(tuple_val(p)[2], lit_b);
    EXPECT_TRUE(test_terms_equal(p, term));

    Uint all = size_object(term);
    EXPECT_EQ(all, 4u + 2 * a_size + size_object(lit_b));
    Dest copied(all);
    Term c = flat_copy(term, copied);
    EXPECT_FALSE(qrts_is_literal(tuple_val(c)[2]));

    // Sharing-preserving copies share literals unless told otherwise.
    EXPECT_EQ(size_shared(term), 4u);
    Dest s1(4);
    Term sc = shared_copy(term, s1);
    EXPECT_EQ(tuple_val(sc)[1], lit_a);
    // The flat size serves as an upper bound; shared_copy accepts a destination larger than the
    // size it calculates.
    Dest s2(4 + 2 * a_size);
    Term sp = shared_copy(term, s2, &purge_a);
    EXPECT_FALSE(qrts_is_literal(tuple_val(sp)[1]));
    EXPECT_EQ(tuple_val(sp)[2], lit_b);
    EXPECT_TRUE(test_terms_equal(sp, term));
    Dest s3(all);
    Term sa = shared_copy(term, s3, nullptr, true);
    EXPECT_FALSE(qrts_is_literal(tuple_val(sa)[2]));
    EXPECT_TRUE(test_terms_equal(sa, term));
}

// The short cut for tuples of immediates takes exactly those, and gives the
// words the general flat copy gives; every other term is left to the walk.
TEST(Copy, TupleOfImmediatesShortCut)
{
    TestHeap lit(8, true), h(64);
    const struct {
        const char* what;
        Term term;
        bool taken;
    } cases[] = {
        {"pair", h.tuple({make_atom(3), make_small(-7)}), true},
        {"one element", h.tuple({make_internal_pid_data(9)}), true},
        {"immediates of every kind", h.tuple({NIL, make_small(1), make_atom(5), make_internal_pid_data(2)}), true},
        {"empty tuple", h.tuple({}), false},
        {"a boxed first element", h.tuple({h.flt(1.5), make_small(1)}), false},
        {"a list last element", h.tuple({make_small(1), h.list({make_small(2)})}), false},
        {"a literal tuple", lit.tuple({make_small(1), make_small(2)}), false},
        {"an immediate", make_small(4), false},
        {"a list", h.list({make_small(1)}), false},
        {"a float", h.flt(2.5), false},
    };
    LiteralPurgeRange none{nullptr, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Size 0 is the answer for "not this kind of term", and a caller must then take the
        // general copy. A taken tuple has at least one element, so its size is 2 or more and
        // cannot be confused with it.
        Uint sz = qrts_immed_tuple_size(c.term);
        if (!c.taken) {
            EXPECT_EQ(sz, 0u);
            continue;
        }
        ASSERT_EQ(sz, size_object_x(c.term, &none));
        Dest general(sz), short_cut(sz);
        Term g = flat_copy(c.term, general, &none);
        Term* hp = short_cut.start();
        Term s = qrts_copy_immed_tuple(c.term, sz, &hp);
        EXPECT_EQ(hp, short_cut.start() + sz);
        EXPECT_EQ(short_cut.words[sz], 0xDEADBEEFu) << "nothing written past the size";
        EXPECT_EQ(boxed_val(s), short_cut.start());
        EXPECT_EQ(boxed_val(g), general.start());
        // Compares whole areas, guard word included, so the arity word and the order of the
        // elements must match too.
        EXPECT_EQ(short_cut.words, general.words);
    }
}

TEST(Copy, CopyObjectOntoAProcess)
{
    TestHeap h(32);
    Term t = h.tuple({h.list({make_small(1), make_small(2)}), h.flt(1.5)});
    // The term needs 3 + 4 + 2 = 9 words. They fit in a heap of 64, where htop moves by just that
    // much, but not in the heap of 8 below.
    TestProcess with_heap(64);
    Term c = copy_object_x(t, &with_heap.p, 0);
    EXPECT_EQ(with_heap.p.htop - with_heap.p.heap, (Sint)size_object(t));
    EXPECT_EQ(boxed_val(c), with_heap.p.heap);
    EXPECT_TRUE(test_terms_equal(c, t));

    TestProcess no_room(8);
    Term f = copy_object_x(t, &no_room.p, 10);
    EXPECT_EQ(no_room.p.htop, no_room.p.heap);
    ASSERT_NE(no_room.p.heap_frags, nullptr);
    // The extra words asked for are added to the fragment: 9 + 10 = 19. The heap itself is left
    // untouched.
    EXPECT_EQ(no_room.p.heap_frags->alloc_size, size_object(t) + 10);
    EXPECT_TRUE(test_terms_equal(f, t));
}

TEST(Copy, ShallowCopyOfAFlatBlock)
{
    TestNode node;
    TestHeap h(64);
    Binary* bin = qrts_bin_nrml_alloc(80);
    Term t = h.tuple({h.list({make_small(1), h.flt(2.0)}), h.sub_bits(h.bin_ref(bin), 0, 600),
                      h.external_pid(&node.ne, 1, 2), h.fun(0, {h.tuple({NIL})})});
    Dest flat(size_object(t));
    Term* hp = flat.start();
    Uint sz = size_object(t);
    Term f = copy_struct_x(t, sz, &hp, &flat.oh, nullptr, nullptr);
    // copy_shallow_obj_x is given just a term and a word count, so the block must start with the
    // term and hold all of it. A fresh flat copy has that shape; t, built piece by piece on h,
    // does not.
    ASSERT_EQ(boxed_val(f), flat.start()) << "the flat copy starts with the term";
    Sint64 refc = test_refc(bin), nrefc = node.refc();

    Dest again(sz);
    hp = again.start();
    Term s = copy_shallow_obj_x(f, sz, &hp, &again.oh);
    EXPECT_EQ(hp, again.start() + sz);
    EXPECT_EQ(boxed_val(s), again.start());
    EXPECT_TRUE(test_terms_equal(s, t));
    EXPECT_EQ(test_refc(bin), refc + 1);
    EXPECT_EQ(node.refc(), nrefc + 1);
    EXPECT_EQ(test_offheap_length(&again.oh), 2u);
    EXPECT_EQ(again.oh.overhead, 80u / 8);
    // Nothing in the new block refers to the old one.
    qrts_cleanup_offheap(&flat.oh);
    flat.oh = OffHeap{};
    std::fill(flat.words.begin(), flat.words.end(), 0);
    EXPECT_TRUE(test_terms_equal(s, t));
    EXPECT_EQ(copy_shallow_obj_x(make_small(3), 0, &hp, &again.oh), make_small(3));
    qrts_bin_release(bin);
}

namespace {

// A heap fragment holding a flat copy of t, in front of next.
HeapFragment* fragment_with(Term t, HeapFragment* next, Term* copy)
{
    // The copy is made with the fragment's own off-heap list, so its references belong to the
    // fragment until they are moved. next, the list and the two sizes are set before copying, as
    // the copy links into that list.
    Uint sz = size_object(t);
    HeapFragment* hf = (HeapFragment*)qrts_alloc(QRTS_ALC_T_HEAP_FRAG, sizeof(HeapFragment) + sz * sizeof(Term));
    *hf = HeapFragment{next, OffHeap{}, sz, sz};
    Term* hp = hf->mem;
    *copy = copy_struct_x(t, sz, &hp, &hf->off_heap, nullptr, nullptr);
    return hf;
}

}  // namespace

TEST(Copy, MovingHeapFragments)
{
    TestHeap h(64);
    Binary* bin = qrts_bin_nrml_alloc(80);
    Term src1 = h.tuple({h.list({make_small(1), h.flt(2.0)}), h.sub_bits(h.bin_ref(bin), 0, 600)});
    Term src2 = h.cons(h.fun(0, {make_small(9)}), h.tuple({make_atom(2)}));

    Term refs[3];
    HeapFragment* second = fragment_with(src2, nullptr, &refs[1]);
    HeapFragment* first = fragment_with(src1, second, &refs[0]);
    // A term in the second fragment that refers into the first one.
    HeapFragment* third = (HeapFragment*)qrts_alloc(QRTS_ALC_T_HEAP_FRAG, sizeof(HeapFragment) + 3 * sizeof(Term));
    *third = HeapFragment{nullptr, OffHeap{}, 3, 3};
    second->next = third;
    // A tuple written by hand, because a copy would duplicate what it points to. Its two elements
    // must lead into the other fragments for the forwarding to be tested.
    third->mem[0] = make_arityval(2);
    third->mem[1] = refs[0];
    third->mem[2] = refs[1];
    refs[2] = make_boxed(third->mem);
    Sint64 refc = test_refc(bin);
    Uint words = first->used_size + second->used_size + third->used_size;

    std::vector<Term> heap(words);
    OffHeap oh{};
    Term* hp = heap.data();
    // refs is both input and output: the terms are replaced by their new addresses. The fragments
    // go over word for word, so the block needs exactly the sum of their used sizes.
    qrts_move_multi_frags(&hp, &oh, first, refs, 3);
    EXPECT_EQ(hp, heap.data() + words);
    for (Term r : refs)
        EXPECT_TRUE(ptr_val(r) >= heap.data() && ptr_val(r) < heap.data() + words);
    EXPECT_TRUE(test_terms_equal(refs[0], src1));
    EXPECT_TRUE(test_terms_equal(refs[1], src2));
    EXPECT_EQ(tuple_val(refs[2])[1], refs[0]) << "pointers between fragments are forwarded";
    EXPECT_EQ(tuple_val(refs[2])[2], refs[1]);
    EXPECT_EQ(test_refc(bin), refc) << "moving changes no counts";
    EXPECT_EQ(test_offheap_length(&oh), 1u);
    EXPECT_EQ(oh.overhead, 80u / 8);
    // The list now belongs to oh. Had the fragment kept it, freeing the fragment would release the
    // binary once, and cleaning up oh would release it again.
    EXPECT_EQ(first->off_heap.first, nullptr);
    free_message_buffer(first);
    qrts_cleanup_offheap(&oh);
    EXPECT_EQ(test_refc(bin), refc - 1);
    qrts_bin_release(bin);
}

// Views of heap bits move with the bits they show, in the same fragment or
// in an earlier one; the old fragments are overwritten before the views are
// read.
TEST(Copy, MovingHeapFragmentsTakesViewsOfHeapBitsAlong)
{
    const byte data[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    const Uint bits = 64;
    auto raw_fragment = [](Uint words, HeapFragment* next) {
        HeapFragment* hf = (HeapFragment*)qrts_alloc(QRTS_ALC_T_HEAP_FRAG, sizeof(HeapFragment) + words * sizeof(Term));
        *hf = HeapFragment{next, OffHeap{}, words, words};
        return hf;
    };
    auto put_view = [](Term* at, Term orig, Uint offset, Uint size) {
        // A view holds a direct pointer to the bytes as well as the term it belongs to. Moving
        // must adjust both; a view with just orig corrected would go on reading the old fragment.
        qrts_init_sub_bits((SubBits*)at, QRTS_SUB_BITS_PLAIN, (const byte*)heap_bits_val(orig)->data, offset, size,
                           orig);
        return make_boxed(at);
    };
    HeapFragment* second = raw_fragment(SUB_BITS_SIZE, nullptr);
    HeapFragment* first = raw_fragment(heap_bits_size(bits) + SUB_BITS_SIZE, second);
    HeapBits* hb = (HeapBits*)first->mem;
    hb->thing_word = header_heap_bits(bits);
    hb->size = bits;
    memcpy(hb->data, data, sizeof(data));
    Term orig = make_boxed(first->mem);
    // The first view shows bytes 'b' to 'e'. The second starts and ends at bits 20 and 56, so it
    // begins in the middle of a byte, and its bits lie in the other fragment.
    Term refs[2] = {put_view(first->mem + heap_bits_size(bits), orig, 8, 32), put_view(second->mem, orig, 20, 36)};

    TestHeap h(32);
    Term whole = h.heap_bits(data, bits);
    Term want[2] = {h.sub_bits(whole, 8, 32), h.sub_bits(whole, 20, 36)};
    Uint words = first->used_size + second->used_size;
    std::vector<Term> heap(words);
    OffHeap oh{};
    Term* hp = heap.data();
    qrts_move_multi_frags(&hp, &oh, first, refs, 2);
    // Only the term words are overwritten, so the fragments can still be freed through their
    // headers. A view that still points at the old bytes reads 0x5a instead of the letters and
    // fails the comparison.
    for (HeapFragment* hf : {first, second})
        memset(hf->mem, 0x5a, hf->used_size * sizeof(Term));
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(test_terms_equal(refs[i], want[i])) << "view " << i;
    free_message_buffer(first);
}

TEST(Copy, SingleOffHeapObjects)
{
    TestNode node;
    TestHeap h(32);
    MagicBinary* mb = test_new_magic_binary(16);
    Term ext = h.external_pid(&node.ne, 5, 6);
    Term magic = h.magic_ref(mb);
    Term plain = h.ref_thing(7, 8, 9);

    Term words[16];
    OffHeap oh{};
    Term* hp = words;
    Term e = store_external_or_ref_(&hp, &oh, ext);
    Term m = store_external_or_ref_(&hp, &oh, magic);
    Term r = store_external_or_ref_(&hp, &oh, plain);
    // Four words for the external pid and three for each of the two refs.
    EXPECT_EQ(hp, words + 4 + 3 + 3);
    // One reference from TestNode, one from h and one from the copy in words; the magic binary
    // counts the same way.
    EXPECT_EQ(node.refc(), 3);
    EXPECT_EQ(mb->refc.load(), 3);
    // The plain ref owns nothing off-heap and is not linked. Unlike in copy_struct_x, a magic ref
    // stored this way does add its size to the overhead.
    EXPECT_EQ(test_offheap_length(&oh), 2u);
    EXPECT_EQ(oh.overhead, mb->orig_size / 8);
    EXPECT_TRUE(test_terms_equal(e, ext) && test_terms_equal(m, magic) && test_terms_equal(r, plain));

    TestProcess tp(16);
    Term in_proc = store_external_or_ref_in_proc_(&tp.p, ext);
    EXPECT_EQ(boxed_val(in_proc), tp.p.heap);
    EXPECT_EQ(node.refc(), 4);
    qrts_cleanup_offheap(&oh);
    // Cleaning up oh drops one reference on each. The node keeps those of TestNode, h and the
    // process; the magic binary keeps those of the test and h.
    EXPECT_EQ(node.refc(), 3);
    EXPECT_EQ(mb->refc.load(), 2);
    qrts_bin_release(qrts_magic_binary_as_binary(mb));
}

TEST(CopyDeathTest, HeaderWordsWhereATermMustStand)
{
    // A list cell whose second word is a header rather than a term. The first case passes such a
    // word directly as the term, this cell makes the copy meet it during its walk. The alignment
    // leaves the low address bits free for the list tag.
    alignas(8) static Term bad_cell[2] = {make_small(1), 0x40};
    EXPECT_DEATH(size_object(0x40), "^size_object: bad tag for 0x40\n");
    Term words[4];
    Term* hp = words;
    EXPECT_DEATH(copy_struct_x(make_list(bad_cell), 2, &hp, nullptr, nullptr, nullptr),
                 "Internal error: bad word in copy_struct: 0x00000040\n");
}
