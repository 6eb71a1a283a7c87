// Heap words for a process, the two-pass builders, proper-list length and
// integer bit widths.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <string>

#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_term_build.h"
#include "tests/support/term_support.h"

namespace {

// Runs a builder's sizing pass, then its building pass into exactly that many
// words, and checks that the build used them all.
struct TwoPass {
    // term may point into this vector, so results stay valid only while the TwoPass object lives.
    std::vector<Term> heap;
    Uint size = 0;
    Term term = THE_NON_VALUE;

    // The same callable runs twice and must behave identically both times. A null first argument
    // selects sizing, which adds words to the count, and a null second argument selects building,
    // which writes words and advances hp.
    explicit TwoPass(const std::function<Term(Term**, Uint*)>& bld)
    {
        bld(nullptr, &size);
        // The one extra word keeps data() pointing at real storage when sizing counted nothing, as
        // it does for small integers and NIL.
        heap.resize(size + 1);
        Term* hp = heap.data();
        term = bld(&hp, nullptr);
        EXPECT_EQ(hp, heap.data() + size) << "the build used what sizing counted";
    }
};

}  // namespace

// A small holds a signed 60-bit value, from -2^59 to 2^59 - 1. One step outside either end the
// builder must switch to a bignum of two words, a header and one 64-bit digit.
TEST(Builders, IntegersAtTheSmallBoundary)
{
    TwoPass max_small([](Term** hp, Uint* sz) { return qrts_bld_uint(hp, sz, 576460752303423487ull); });
    EXPECT_EQ(max_small.size, 0u);
    EXPECT_EQ(max_small.term, make_small(MAX_SMALL));

    TwoPass big([](Term** hp, Uint* sz) { return qrts_bld_uint(hp, sz, 576460752303423488ull); });
    EXPECT_EQ(big.size, 2u);
    // 0x48 is (1 << 6) | 0x08: one digit, positive sign.
    EXPECT_EQ(big.heap[0], 0x48u);
    EXPECT_EQ(big.heap[1], 576460752303423488ull);
    EXPECT_TRUE(is_big(big.term));

    TwoPass min_small([](Term** hp, Uint* sz) { return qrts_bld_sint64(hp, sz, MIN_SMALL); });
    EXPECT_EQ(min_small.size, 0u);
    EXPECT_EQ(min_small.term, make_small(MIN_SMALL));

    TwoPass neg_big([](Term** hp, Uint* sz) { return qrts_bld_sint64(hp, sz, MIN_SMALL - 1); });
    EXPECT_EQ(neg_big.size, 2u);
    EXPECT_EQ(neg_big.heap[0], 0x4Cu);
    // The digit holds the magnitude and the header holds the sign: MIN_SMALL - 1 is -(2^59 + 1),
    // so the digit is 2^59 + 1 rather than a two's complement pattern.
    EXPECT_EQ(neg_big.heap[1], 576460752303423489ull);

    // The magnitude 2^63 has no positive signed 64-bit form but fits the unsigned digit, so the
    // result is still one digit.
    TwoPass most_negative([](Term** hp, Uint* sz) { return qrts_bld_sint64(hp, sz, INT64_MIN); });
    EXPECT_EQ(most_negative.heap[0], 0x4Cu);
    EXPECT_EQ(most_negative.heap[1], 0x8000000000000000ull);

    // All 64 bits belong to the magnitude, so the largest unsigned value needs no second digit.
    TwoPass u64([](Term** hp, Uint* sz) { return qrts_bld_uint64(hp, sz, UINT64_MAX); });
    EXPECT_EQ(u64.heap[0], 0x48u);
    EXPECT_EQ(u64.heap[1], UINT64_MAX);
}

// Atoms are immediate words, so neither pass may move its counter or heap pointer. Comparing terms
// is enough to compare text, because equal text gives the same atom.
TEST(Builders, AtomsFromLatin1Text)
{
    // The count starts above zero to show that sizing leaves the caller's running total alone
    // instead of resetting it.
    Uint sz = 3;
    EXPECT_EQ(qrts_bld_atom(nullptr, &sz, "true"), THE_NON_VALUE);
    EXPECT_EQ(sz, 3u) << "an atom takes no words";
    Term* hp = nullptr;
    Term words[1];
    hp = words;
    EXPECT_EQ(qrts_bld_atom(&hp, nullptr, "true"), am_true);
    EXPECT_EQ(hp, words);
    // Byte E9 is one Latin-1 character that becomes the two bytes C3 A9 in UTF-8, which is why the
    // expected atom is given with length 5 for four characters.
    Term a = qrts_bld_atom(&hp, nullptr, "caf\xE9");
    EXPECT_EQ(a, qrts_atom_put((const byte*)"caf\xC3\xA9", 5, QRTS_ATOM_ENC_UTF8, 0)) << "Latin-1 text";
    std::string long_text(300, 'x');
    EXPECT_EQ(qrts_bld_atom(&hp, nullptr, long_text.c_str()),
              qrts_atom_put((const byte*)long_text.data(), 255, QRTS_ATOM_ENC_LATIN1, 0))
        << "cut to the atom length limit";
}

// With no place to count and no place to write, even a value that needs no heap gives
// THE_NON_VALUE: 5 does not come back as a small, nor a list of length 0 as NIL.
TEST(Builders, NeitherPointerBuildsNothing)
{
    EXPECT_EQ(qrts_bld_cons(nullptr, nullptr, NIL, NIL), THE_NON_VALUE);
    EXPECT_EQ(qrts_bld_uint(nullptr, nullptr, 5), THE_NON_VALUE);
    EXPECT_EQ(qrts_bld_list(nullptr, nullptr, 0, nullptr), THE_NON_VALUE);
}

// An empty tuple is the shared literal, returned by the sizing pass too, so the total stays 7.
// Other tuples take a header word plus one word for each element.
TEST(Builders, TuplesAndTheEmptyTuple)
{
    Uint sz = 7;
    EXPECT_EQ(qrts_bld_tuple(nullptr, &sz, 0), QRTS_GLOBAL_LIT_EMPTY_TUPLE);
    EXPECT_EQ(qrts_bld_tuplev(nullptr, &sz, 0, nullptr), QRTS_GLOBAL_LIT_EMPTY_TUPLE);
    EXPECT_EQ(sz, 7u) << "an empty tuple takes no words";

    TwoPass t([](Term** hp, Uint* sz) { return qrts_bld_tuple(hp, sz, 3, make_small(1), NIL, make_atom(2)); });
    EXPECT_EQ(t.size, 4u);
    EXPECT_TRUE(is_tuple_arity(t.term, 3));
    // Word 0 is the header, so elements are indexed from 1 and the third one sits at index 3.
    EXPECT_EQ(tuple_val(t.term)[3], make_atom(2));

    const Term elems[] = {make_small(7), make_small(8)};
    TwoPass tv([&](Term** hp, Uint* sz) { return qrts_bld_tuplev(hp, sz, 2, elems); });
    EXPECT_EQ(tv.size, 3u);
    EXPECT_EQ(tuple_val(tv.term)[2], make_small(8));
}

// Each element costs one cell of two words, so three elements make 6. The input order must be kept
// in the finished list.
TEST(Builders, ListsInArrayOrder)
{
    // Byte 255 checks that text is read as unsigned: a signed reading would give -1.
    const byte text[] = {'h', 'i', 255};
    TwoPass s([&](Term** hp, Uint* sz) { return qrts_bld_string_n(hp, sz, text, 3); });
    EXPECT_EQ(s.size, 6u);
    EXPECT_EQ(test_list_to_vector(s.term), (std::vector<Term>{make_small('h'), make_small('i'), make_small(255)}));

    TwoPass none([&](Term** hp, Uint* sz) { return qrts_bld_string_n(hp, sz, text, 0); });
    EXPECT_EQ(none.term, NIL);

    const Term terms[] = {make_atom(1), make_small(2), NIL};
    TwoPass l([&](Term** hp, Uint* sz) { return qrts_bld_list(hp, sz, 3, terms); });
    EXPECT_EQ(l.size, 6u);
    EXPECT_EQ(test_list_to_vector(l.term), std::vector<Term>(terms, terms + 3));

    // A cons with a non-list tail is accepted as it is, and the tail is stored directly in the
    // second word.
    TwoPass c([](Term** hp, Uint* sz) { return qrts_bld_cons(hp, sz, make_small(1), make_small(2)); });
    EXPECT_EQ(c.size, 2u);
    EXPECT_EQ(CDR(list_val(c.term)), make_small(2));
}

// Sizes add up per element: a cell of 2 words, a tuple of 1 + arity words, and 2 more for each
// integer beyond the small range.
TEST(Builders, TupleLists)
{
    const Term a = make_atom(10), b = make_atom(11);
    const Term atoms[] = {a, b};
    const Term seconds[] = {make_small(1), make_small(2)};
    TwoPass two([&](Term** hp, Uint* sz) { return qrts_bld_2tup_list(hp, sz, 2, atoms, seconds); });
    EXPECT_EQ(two.size, 10u);
    std::vector<Term> items = test_list_to_vector(two.term);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(is_tuple_arity(items[1], 2));
    EXPECT_EQ(tuple_val(items[1])[1], b);
    EXPECT_EQ(tuple_val(items[1])[2], make_small(2));

    // [{a, 1}, {b, 2}] takes 10 words; a value above MAX_SMALL adds 2.
    const UWord small_values[] = {1, 2};
    TwoPass au([&](Term** hp, Uint* sz) { return qrts_bld_atom_uword_2tup_list(hp, sz, 2, atoms, small_values); });
    EXPECT_EQ(au.size, 10u);
    const UWord big_values[] = {1, UWord(1) << 62};
    TwoPass aub([&](Term** hp, Uint* sz) { return qrts_bld_atom_uword_2tup_list(hp, sz, 2, atoms, big_values); });
    EXPECT_EQ(aub.size, 12u);
    Term second = tuple_val(test_list_to_vector(aub.term)[1])[2];
    EXPECT_TRUE(is_big(second));
    // Word 0 of the box is the header, so the digit is word 1.
    EXPECT_EQ(boxed_val(second)[1], UWord(1) << 62);

    // The large values sit in different columns of the two tuples, so a mix-up of the arrays would
    // show. Two cells with 3-tuples take 2 * (2 + 4) = 12 words, and the two bignums 4 more,
    // giving 16.
    const Uint firsts[] = {3, Uint(1) << 60};
    const Uint thirds[] = {Uint(1) << 61, 4};
    TwoPass a3([&](Term** hp, Uint* sz) { return qrts_bld_atom_2uint_3tup_list(hp, sz, 2, atoms, firsts, thirds); });
    EXPECT_EQ(a3.size, 16u);
    items = test_list_to_vector(a3.term);
    EXPECT_TRUE(is_tuple_arity(items[0], 3));
    EXPECT_EQ(tuple_val(items[0])[2], make_small(3));
    EXPECT_TRUE(is_big(tuple_val(items[0])[3]));
    EXPECT_TRUE(is_big(tuple_val(items[1])[2]));
    EXPECT_EQ(tuple_val(items[1])[3], make_small(4));
}

// The length counts only when the chain of cells ends in NIL; any other ending gives -1, as does a
// term that is no list at all.
TEST(ListLength, ProperAndImproper)
{
    Term heap[6];
    Term improper = CONS(heap, make_small(1), CONS(heap + 2, make_small(2), make_small(3)));
    // This cell is put in front of improper, so its chain still ends in the small 3 and the answer
    // is -1.
    Term proper = CONS(heap + 4, make_small(0), improper);
    EXPECT_EQ(qrts_list_length(improper), -1);
    EXPECT_EQ(qrts_list_length(proper), -1);
    EXPECT_EQ(qrts_list_length(NIL), 0);
    // The same six words are reused here, which overwrites the cells of the two earlier lists;
    // their checks have to come first.
    Term three = CONS(heap, make_small(1), CONS(heap + 2, make_small(2), CONS(heap + 4, make_small(3), NIL)));
    EXPECT_EQ(qrts_list_length(three), 3);
    EXPECT_EQ(qrts_list_length(make_small(3)), -1);
}

// Zero counts as one bit wide. A negative signed value takes the full width of its type because
// its top bit is set, while 26, binary 11010, takes 5.
TEST(FitInBits, Widths)
{
    struct Case {
        Uint value;
        int bits;
    } unsigned_cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {255, 8}, {256, 9}, {Uint(1) << 63, 64}, {UINT64_MAX, 64}};
    for (const Case& c : unsigned_cases)
        EXPECT_EQ(qrts_fit_in_bits_uint(c.value), c.bits) << c.value;
    EXPECT_EQ(qrts_fit_in_bits_int64(-1), 64);
    EXPECT_EQ(qrts_fit_in_bits_int64(INT64_MAX), 63);
    EXPECT_EQ(qrts_fit_in_bits_int64(26), 5);
    EXPECT_EQ(qrts_fit_in_bits_int32(-1), 32);
    EXPECT_EQ(qrts_fit_in_bits_int32(INT32_MAX), 31);
    EXPECT_EQ(qrts_fit_in_bits_int32(0), 1);
}

// The second size is spare room: 10 words with 20 extra make a fragment of 30 of which 10 are
// used. Later requests draw on that room, and a new fragment is linked in front once it runs out.
TEST(HeapAlloc, FragmentsShareRoomAndCountWords)
{
    TestProcess tp;  // no heap: everything goes to fragments
    process* p = &tp.p;
    Term* a = qrts_heap_alloc(p, 10, 20);
    ASSERT_NE(p->heap_frags, nullptr);
    EXPECT_EQ(a, p->heap_frags->mem);
    EXPECT_EQ(p->heap_frags->alloc_size, 30u);
    EXPECT_EQ(p->heap_frags->used_size, 10u);
    EXPECT_EQ(p->heap_frags->off_heap.first, nullptr);

    // 10 used plus 20 wanted is exactly 30, so an exact fit must not open another fragment.
    Term* b = qrts_heap_alloc(p, 20, 0);  // the 20 spare words
    EXPECT_EQ(b, a + 10);
    EXPECT_EQ(p->heap_frags->next, nullptr);
    EXPECT_EQ(p->heap_frags->used_size, 30u);

    Term* c = qrts_heap_alloc(p, 1, 0);  // no room left: a new fragment in front
    EXPECT_NE(p->heap_frags->next, nullptr);
    EXPECT_EQ(c, p->heap_frags->mem);
    // 30 words of the first fragment plus 1 of the second.
    EXPECT_EQ(p->heap_frag_words, 31u);
    Term* d = qrts_halloc(p, 4, 0);  // without a heap, halloc takes fragment words
    EXPECT_EQ(d, p->heap_frags->mem);
    EXPECT_EQ(p->heap_frag_words, 35u);
}

// Of 20 words only 20 - 3 = 17 can be handed out. When they are gone, qrts_heap_top_alloc returns
// null without creating a fragment, while qrts_halloc falls back to one and leaves htop where it
// was.
TEST(HeapAlloc, HeapTopLeavesThreeWordsBelowTheStack)
{
    TestProcess tp(20);  // heap of 20 words, stack top at its end
    process* p = &tp.p;
    Term* start = p->htop;
    EXPECT_EQ(qrts_heap_top_alloc(p, 17), start);
    EXPECT_EQ(qrts_heap_top_alloc(p, 1), nullptr) << "the last 3 words are reserved";
    EXPECT_EQ(p->heap_frags, nullptr);
    Term* f = qrts_halloc(p, 1, 0);
    EXPECT_EQ(f, p->heap_frags->mem);
    EXPECT_EQ(p->htop, start + 17);
}
