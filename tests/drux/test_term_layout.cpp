// The term word: immediates, lists and boxed headers have the exact bit
// patterns generated code relies on.
#include <gtest/gtest.h>

#include "drux/qmb_term.h"

TEST(TermLayout, SmallIntegersAtBothEnds)
{
    // A small keeps its value above four tag bits that are all ones, so MAX_SMALL, 2^59 - 1, fills
    // the word up to bit 62 and MIN_SMALL, -2^59, leaves just the sign bit and the tag.
    EXPECT_EQ(make_small(MAX_SMALL), 0x7FFFFFFFFFFFFFFFu);
    EXPECT_EQ(make_small(MIN_SMALL), 0x800000000000000Fu);
    EXPECT_EQ(MAX_SMALL, 576460752303423487);
    EXPECT_EQ(MIN_SMALL, -576460752303423488);
    for (Sint v : {Sint(0), Sint(-1), Sint(1), MAX_SMALL, MIN_SMALL, Sint(-12345)}) {
        Term t = make_small(v);
        EXPECT_TRUE(is_small(t));
        EXPECT_FALSE(is_atom(t) || is_list(t) || is_boxed(t));
        EXPECT_EQ(signed_val(t), v);
    }
    EXPECT_TRUE(is_small_value(MAX_SMALL));
    // One step past either end still fits a Sint, so these sums cannot overflow and the range
    // check alone must refuse them.
    EXPECT_FALSE(is_small_value(MAX_SMALL + 1));
    EXPECT_FALSE(is_small_value(MIN_SMALL - 1));
}

TEST(TermLayout, ImmediateWords)
{
    EXPECT_EQ(make_atom(0), 0x0Bu);
    // The index starts at bit 6: 1 << 6 is 0x40, plus the atom tag 0x0B gives 0x4B.
    EXPECT_EQ(make_atom(1), 0x4Bu);
    EXPECT_TRUE(is_atom(make_atom(1136)));
    EXPECT_EQ(atom_val(make_atom(1136)), 1136u);
    EXPECT_EQ(NIL, 0x3Bu);
    EXPECT_TRUE(is_nil(NIL) && is_immed(NIL) && !is_atom(NIL) && !is_list(NIL));
    EXPECT_TRUE(is_catch(make_catch(7)) && !is_atom(make_catch(7)));
    EXPECT_EQ(catch_val(make_catch(7)), 7u);
    EXPECT_TRUE(is_internal_pid(make_internal_pid_data(42)));
    EXPECT_TRUE(is_internal_port(make_internal_port_data(42)));
    EXPECT_FALSE(is_internal_pid(make_internal_port_data(42)));
    // 0x2B shares its low four bits with atoms (0x0B) and NIL (0x3B), so a predicate that ignored
    // bits 4 and 5 would wrongly accept it.
    EXPECT_FALSE(is_atom(0x2B) || is_nil(0x2B) || is_catch(0x2B));
    EXPECT_FALSE(is_value(THE_NON_VALUE));
}

TEST(TermLayout, ListsAndBoxes)
{
    alignas(8) Term heap[8];
    Term l = CONS(heap, make_small(1), NIL);
    // The 8-byte alignment leaves the low address bits zero, which makes room for the list tag 1.
    EXPECT_EQ(l, (Term)heap + 1);
    EXPECT_TRUE(is_list(l));
    EXPECT_EQ(CAR(list_val(l)), make_small(1));
    EXPECT_EQ(ptr_val(l), heap);

    Term f = make_float(heap + 2, 1.5);
    EXPECT_EQ(heap[2], 0x58u);
    EXPECT_TRUE(is_float(f) && is_number(f) && !is_tuple(f));
    EXPECT_EQ(float_val(f), 1.5);

    heap[4] = make_arityval(2);
    Term t = make_boxed(heap + 4);
    EXPECT_EQ(heap[4], 0x80u);
    EXPECT_TRUE(is_tuple(t) && is_tuple_arity(t, 2) && !is_tuple_arity(t, 3));
}

TEST(TermLayout, HeaderGroupsAndArity)
{
    EXPECT_EQ(make_pos_bignum_header(1), 0x48u);
    // The sign is bit 2 of the header: 0x48 and 0x4C both carry arity 1 from bit 6 up.
    EXPECT_EQ(make_neg_bignum_header(1), 0x4Cu);
    EXPECT_TRUE(is_big_header(0x48) && is_big_header(0x4C) && big_header_is_negative(0x4C));
    EXPECT_TRUE(is_bitstring_header(0x124) && is_bitstring_header(make_header(3, HEAP_BITS_SUBTAG)));
    EXPECT_FALSE(is_bitstring_header(0xA8));
    for (Uint s : {EXTERNAL_PID_SUBTAG, EXTERNAL_PORT_SUBTAG, EXTERNAL_REF_SUBTAG})
        EXPECT_TRUE(is_external_header(make_header(3, s)));
    EXPECT_FALSE(is_external_header(make_header(3, MAP_SUBTAG)));
    // Maps: bits 8-15; funs: 1; others: the arity.
    EXPECT_EQ(header_arity(0x12C), 1u);
    // Bits 8-15 are zero here although higher bits are set; a plain shift by six would give
    // 0x8401.
    EXPECT_EQ(header_arity(0x21006C), 0u);
    EXPECT_EQ(header_arity(0x14 | (2 << 8) | (3 << 16)), 1u);
    EXPECT_EQ(header_arity(0xA8), 2u);
}
