// The term word: immediates, lists and boxed headers have the exact bit
// patterns generated code relies on.
#include <gtest/gtest.h>

#include <cstring>

#include "drux/qmb_term.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_global_literals.h"
#include "tests/support/term_support.h"

// The word is the value shifted left by 4 with 0xF in the low bits. MIN_SMALL, -2^59, becomes
// -2^63 after the shift, hence 0x800000000000000F.
TEST(TermLayout, SmallIntegersAtBothEnds)
{
    EXPECT_EQ(make_small(MAX_SMALL), 0x7FFFFFFFFFFFFFFFu);
    EXPECT_EQ(make_small(MIN_SMALL), 0x800000000000000Fu);
    EXPECT_EQ(MAX_SMALL, 576460752303423487);
    EXPECT_EQ(MIN_SMALL, -576460752303423488);
    // Negative values are in the round trip because reading one back needs a shift that keeps the
    // sign.
    for (Sint v : {Sint(0), Sint(-1), Sint(1), MAX_SMALL, MIN_SMALL, Sint(-12345)}) {
        Term t = make_small(v);
        EXPECT_TRUE(is_small(t));
        EXPECT_FALSE(is_atom(t) || is_list(t) || is_boxed(t));
        EXPECT_EQ(signed_val(t), v);
    }
    EXPECT_TRUE(is_small_value(MAX_SMALL));
    EXPECT_FALSE(is_small_value(MAX_SMALL + 1));
    EXPECT_FALSE(is_small_value(MIN_SMALL - 1));
}

// Atoms hold their index above six tag bits: index 1 gives (1 << 6) | 0x0B = 0x4B. NIL has the
// same low four bits as an atom, so the test for an atom must look at all six.
TEST(TermLayout, ImmediateWords)
{
    EXPECT_EQ(make_atom(0), 0x0Bu);
    EXPECT_EQ(make_atom(1), 0x4Bu);
    EXPECT_TRUE(is_atom(make_atom(1136)));
    EXPECT_EQ(atom_val(make_atom(1136)), 1136u);
    EXPECT_EQ(NIL, 0x3Bu);
    // NIL is not a list to is_list, which accepts cells only; code that takes any list must check
    // for both.
    EXPECT_TRUE(is_nil(NIL) && is_immed(NIL) && !is_atom(NIL) && !is_list(NIL));
    EXPECT_TRUE(is_catch(make_catch(7)) && !is_atom(make_catch(7)));
    EXPECT_EQ(catch_val(make_catch(7)), 7u);
    EXPECT_TRUE(is_internal_pid(make_internal_pid_data(42)));
    EXPECT_TRUE(is_internal_port(make_internal_port_data(42)));
    // The data is the same 42 in both words, so only the tag can tell a pid from a port.
    EXPECT_FALSE(is_internal_pid(make_internal_port_data(42)));
    // 0x2B shares its low four bits with atoms and NIL but matches none of the three kinds, so a
    // check of those bits alone would wrongly accept it.
    EXPECT_FALSE(is_atom(0x2B) || is_nil(0x2B) || is_catch(0x2B));
    EXPECT_FALSE(is_value(THE_NON_VALUE));
}

// Pointer terms carry their tag in low address bits that alignment leaves zero. A list is the
// cell's address plus 1, and ptr_val has to remove the tag again.
TEST(TermLayout, ListsAndBoxes)
{
    alignas(8) Term heap[8];
    Term l = CONS(heap, make_small(1), NIL);
    EXPECT_EQ(l, (Term)heap + 1);
    EXPECT_TRUE(is_list(l));
    EXPECT_EQ(CAR(list_val(l)), make_small(1));
    EXPECT_EQ(ptr_val(l), heap);

    Term f = make_float(heap + 2, 1.5);
    // 0x58 is (1 << 6) | 0x18: one word of data follows the header.
    EXPECT_EQ(heap[2], 0x58u);
    EXPECT_TRUE(is_float(f) && is_number(f) && !is_tuple(f));
    EXPECT_EQ(float_val(f), 1.5);

    // An arity word is the arity shifted left by 6, so 2 gives 0x80. The elements stay unwritten
    // because these checks read only the header.
    heap[4] = make_arityval(2);
    Term t = make_boxed(heap + 4);
    EXPECT_EQ(heap[4], 0x80u);
    EXPECT_TRUE(is_tuple(t) && is_tuple_arity(t, 2) && !is_tuple_arity(t, 3));
}

// Related header kinds differ in a few bits that the group checks ignore: 0x48 and 0x4C differ
// only in bit 0x04, which is the sign of a bignum.
TEST(TermLayout, HeaderGroupsAndArity)
{
    EXPECT_EQ(make_pos_bignum_header(1), 0x48u);
    EXPECT_EQ(make_neg_bignum_header(1), 0x4Cu);
    EXPECT_TRUE(is_big_header(0x48) && is_big_header(0x4C) && big_header_is_negative(0x4C));
    EXPECT_TRUE(is_bitstring_header(0x124) && is_bitstring_header(make_header(3, HEAP_BITS_SUBTAG)));
    EXPECT_FALSE(is_bitstring_header(0xA8));
    for (Uint s : {EXTERNAL_PID_SUBTAG, EXTERNAL_PORT_SUBTAG, EXTERNAL_REF_SUBTAG})
        EXPECT_TRUE(is_external_header(make_header(3, s)));
    EXPECT_FALSE(is_external_header(make_header(3, MAP_SUBTAG)));
    // Maps: bits 8-15; funs: 1; others: the arity.
    EXPECT_EQ(header_arity(0x12C), 1u);
    // Bits 8-15 are zero here; the child bitmap 0x21 in the upper half must not leak into the
    // arity.
    EXPECT_EQ(header_arity(0x21006C), 0u);
    // The answer is 1 whatever the fun's own arity (2) and environment size (3) are, since those
    // occupy the fields a plain shift by 6 would read.
    EXPECT_EQ(header_arity(0x14 | (2 << 8) | (3 << 16)), 1u);
    EXPECT_EQ(header_arity(0xA8), 2u);
}

// ---------------------------------------------------------------------------
// The object kinds: each is built as the runtime writes it, then classified.

namespace {

// One row of the classification table. Several rows may share a code and still differ in type
// name, since the names are finer than the codes.
struct Kind {
    const char* what;
    Term term;
    Uint code;         // tag_val_def
    const char* type;  // qrts_internal:term_type/1
};

// Words laid out for the table below; 8-byte aligned like every heap.
struct Objects {
    // A bump area for hand-built objects. There is no bounds check, so the words put here must
    // stay within 128, and hp points into this very object, so it must not be copied.
    alignas(8) Term w[128];
    Term* hp = w;

    // Copies the words in order and returns a box pointing at the first, which therefore has to be
    // the header. Sizes are not checked against the header's arity.
    Term put(std::initializer_list<Uint> words)
    {
        Term* obj = hp;
        for (Uint x : words)
            *hp++ = x;
        return make_boxed(obj);
    }
};

}  // namespace

// Objects are laid out word by word rather than through the runtime's builders, then passed to the
// code, name and predicate checks. Addresses such as 0x1000 are made up, so nothing called here
// may follow them.
TEST(TermLayout, EveryKindHasItsWordsCodeAndName)
{
    Objects o;
    Term cell = CONS(o.hp, make_small(1), NIL);
    o.hp += 2;
    Term fl = make_float(o.hp, 2.5);
    o.hp += 2;
    Term ref = o.put({0x90, 0x00000007FFFFFFFFull, 0x0000000300000002ull});
    Term pid_ref = o.put({0xD0, 0x00000007FFFFFFFFull, 0x0000000300010002ull, 0x0000000000000123ull});
    // An ordinary reference has this same header, 0x90, so the two must be told apart by the words
    // after it. The low half of the ordinary one's first word is all ones, which an aligned
    // address such as this can't have.
    Term magic_ref = o.put({0x90, (Uint)(o.w + 100), 0});
    // Header, entry word, then one environment word, matching the environment size of 1 in the
    // header. The export fun below ends after its entry word.
    Term local_fun = o.put({make_fun_header(2, 1, FUN_KIND_LOCAL), 0x1000, make_small(5)});
    Term export_fun = o.put({make_export_fun_header(3), 0x2000});
    Term heap_bits = o.put({header_heap_bits(16), 16, 0xABCD});
    // The last word refers to heap_bits, so that object has to be built first.
    Term sub_bits = o.put({HEADER_SUB_BITS, 0x1000, 3, 700, heap_bits});
    Term bin_ref = o.put({HEADER_BIN_REF, 0x3000, 0});
    Term ext_pid = o.put({EXTERNAL_PID_HEADER, 0x4000, 0, (Uint(7) << 32) | 42});
    Term ext_port = o.put({EXTERNAL_PORT_HEADER, 0x4000, 0, 99});
    Term ext_ref = o.put({make_external_ref_header(external_ref_data_words(3)), 0x4000, 0, 3, 0});
    // Built by hand with a padding word, so that a zero-arity tuple on a heap is classified too,
    // besides the global literal checked further down.
    Term empty_tuple = o.put({make_arityval(0), 0});
    // 2^59 is the first value above MAX_SMALL, and the next line holds MIN_SMALL - 1 as a
    // magnitude: the bignums closest to the small range.
    Term pos_big = o.put({make_pos_bignum_header(1), Uint(1) << 59});
    Term neg_big = o.put({make_neg_bignum_header(1), (Uint(1) << 59) + 1});
    Term flatmap = o.put({MAP_HEADER_FLATMAP, 0, empty_tuple});
    Term head_array = o.put({MAP_HEADER_HAMT_HEAD_ARRAY, 40});
    Term head_bitmap = o.put({make_hashmap_head_bitmap_header(0x21), 33});
    // Only the header is written: classification doesn't need the two children that bitmap 0x21
    // announces.
    Term node = o.put({make_hashmap_node_header(0x21)});

    const Kind kinds[] = {
        {"list", cell, LIST_DEF, "list"},
        {"nil", NIL, NIL_DEF, "nil"},
        {"small max", make_small(MAX_SMALL), SMALL_DEF, "fixnum"},
        {"small min", make_small(MIN_SMALL), SMALL_DEF, "fixnum"},
        {"atom", make_atom(3), ATOM_DEF, "atom"},
        {"pid", make_internal_pid_data(5), PID_DEF, "pid"},
        {"port", make_internal_port_data(5), PORT_DEF, "port"},
        {"float", fl, FLOAT_DEF, "hfloat"},
        {"empty tuple", empty_tuple, TUPLE_DEF, "tuple"},
        {"positive bignum", pos_big, BIG_DEF, "bignum"},
        {"negative bignum", neg_big, BIG_DEF, "bignum"},
        {"ref", ref, REF_DEF, "reference"},
        {"pid ref", pid_ref, REF_DEF, "reference"},
        {"magic ref", magic_ref, REF_DEF, "reference"},
        {"local fun", local_fun, FUN_DEF, "fun"},
        {"export fun", export_fun, FUN_DEF, "export"},
        {"heap bits", heap_bits, BINARY_DEF, "heap_binary"},
        {"sub bits", sub_bits, BINARY_DEF, "sub_binary"},
        {"bin ref", bin_ref, BIN_REF_DEF, "refc_binary"},
        {"external pid", ext_pid, EXTERNAL_PID_DEF, "external_pid"},
        {"external port", ext_port, EXTERNAL_PORT_DEF, "external_port"},
        {"external ref", ext_ref, EXTERNAL_REF_DEF, "external_reference"},
        {"flatmap", flatmap, MAP_DEF, "flatmap"},
        {"hashmap array head", head_array, MAP_DEF, "hashmap"},
        {"hashmap bitmap head", head_bitmap, MAP_DEF, "hashmap"},
        {"hashmap node", node, MAP_DEF, "hashmap_node"},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(tag_val_def(k.term), k.code);
        EXPECT_STREQ(qrts_term_type_name(k.term), k.type);
    }
    // A catch word has a type name but no type code; the death test below expects tag_val_def to
    // stop on one.
    EXPECT_STREQ(qrts_term_type_name(make_catch(4)), "catch");

    // The built-in function answers with the atoms of those names.
    for (const Kind& k : kinds) {
        // The built-in takes a pointer to its arguments, so the term is copied out of the const
        // table. A null process will do because the answer is an atom, which needs no heap.
        Term arg = k.term;
        EXPECT_EQ(qrts_internal_term_type_1(nullptr, &arg), am_atom_put(k.type, (Sint)strlen(k.type)));
    }
    Term empty = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    EXPECT_EQ(qrts_internal_term_type_1(nullptr, &empty), am_atom_put("tuple", 5));

    // The predicates that tell the kinds apart.
    EXPECT_TRUE(is_internal_ref(ref) && !is_internal_magic_ref(ref) && !is_internal_pid_ref(ref));
    EXPECT_TRUE(is_internal_pid_ref(pid_ref) && !is_internal_magic_ref(pid_ref));
    EXPECT_TRUE(is_internal_magic_ref(magic_ref));
    EXPECT_TRUE(is_local_fun(local_fun) && !is_export_fun(local_fun));
    EXPECT_TRUE(is_export_fun(export_fun) && !is_local_fun(export_fun));
    // A refc_binary has its own code, BIN_REF_DEF, and does not count as a bitstring, although the
    // two kinds beside it do.
    EXPECT_TRUE(is_bitstring(heap_bits) && is_bitstring(sub_bits) && !is_bitstring(bin_ref));
    EXPECT_TRUE(is_heap_bits(heap_bits) && is_sub_bits(sub_bits) && is_bin_ref(bin_ref));
    EXPECT_TRUE(is_external_pid(ext_pid) && is_pid(ext_pid) && is_external(ext_pid));
    EXPECT_TRUE(is_external_port(ext_port) && is_port(ext_port) && !is_pid(ext_port));
    EXPECT_TRUE(is_external_ref(ext_ref) && is_ref(ext_ref) && !is_internal_ref(ext_ref));
    EXPECT_TRUE(is_flatmap(flatmap) && !is_hashmap(flatmap) && is_map(flatmap));
    // An inner node shares MAP_DEF with whole maps but is not a hashmap to this predicate: only
    // the two head forms are.
    EXPECT_TRUE(is_hashmap(head_array) && is_hashmap(head_bitmap) && !is_hashmap(node));
    EXPECT_TRUE(is_big(pos_big) && is_big(neg_big) && big_header_is_negative(boxed_header(neg_big)));
    EXPECT_TRUE(is_tuple(empty_tuple) && is_tuple_arity(empty_tuple, 0));
}

// The expected words pin where each field sits in a header: a fun has its arity from bit 8,
// environment size from bit 16 and kind from bit 24, while a hashmap keeps its child bitmap from
// bit 16.
TEST(TermLayout, HeadWordsOfTheObjectKinds)
{
    // An export fun: kind 1, no environment.
    EXPECT_EQ(make_export_fun_header(3), 0x1000014u | (3u << 8));
    EXPECT_EQ(fun_header_arity(make_fun_header(2, 5, 0)), 2u);
    EXPECT_EQ(fun_header_env_size(make_fun_header(2, 5, 0)), 5u);
    // A fun takes environment size + 2 words; heap walks step over its entry word.
    EXPECT_EQ(header_arity(make_fun_header(2, 0, 0)) + 1, 2u);
    // A hashmap inner node with children at bitmap bits 0 and 5.
    EXPECT_EQ(make_hashmap_node_header(0x21), 0x21006Cu);
    // The number of children is the number of set bits: 0x21 is binary 100001, so 2.
    EXPECT_EQ(hashmap_header_children(make_hashmap_node_header(0x21)), 2u);
    EXPECT_EQ(make_hashmap_head_bitmap_header(0x21), 0x2101ECu);
    EXPECT_EQ(header_arity(MAP_HEADER_HAMT_HEAD_ARRAY), 1u);
    // The array form carries no bitmap, so its count is fixed at 16.
    EXPECT_EQ(hashmap_header_children(MAP_HEADER_HAMT_HEAD_ARRAY), 16u);
    // Bitstrings.
    EXPECT_EQ(header_heap_bits(0), 0x60u);
    // Arity counts the size word plus the data rounded up to whole words: 0 bits give arity 1, a
    // single bit gives 2, and (2 << 6) | 0x20 is 0xA0.
    EXPECT_EQ(header_heap_bits(1), 0xA0u);
    EXPECT_EQ(header_heap_bits(512), make_header(9, HEAP_BITS_SUBTAG));
    // 512 bits are 8 data words; the size word and the header make 10.
    EXPECT_EQ(heap_bits_size(512), 10u);
    // External references: a 32-bit count, then the numbers.
    EXPECT_EQ(make_external_ref_header(external_ref_data_words(3)), 0x38u | (4u << 6));
    // The count and five numbers are six 32-bit units, or 3 words, and two leading words make 5.
    // With three numbers it is 2 + 2 = 4.
    EXPECT_EQ(make_external_ref_header(external_ref_data_words(5)), 0x38u | (5u << 6));
    // Bignum and small at the edge of the small range.
    EXPECT_TRUE(is_small_value(576460752303423487));
    EXPECT_FALSE(is_small_value(576460752303423488));
    EXPECT_EQ(make_small(-576460752303423488), 0x800000000000000Fu);
}

// The numbers are fixed one by one so that reordering the constants can't go unnoticed. No
// constant in this list has the value 9.
TEST(TermLayout, TypeCodes)
{
    EXPECT_EQ(BINARY_DEF, 0u);
    EXPECT_EQ(LIST_DEF, 1u);
    EXPECT_EQ(NIL_DEF, 2u);
    EXPECT_EQ(MAP_DEF, 3u);
    EXPECT_EQ(TUPLE_DEF, 4u);
    EXPECT_EQ(PID_DEF, 5u);
    EXPECT_EQ(EXTERNAL_PID_DEF, 6u);
    EXPECT_EQ(PORT_DEF, 7u);
    EXPECT_EQ(EXTERNAL_PORT_DEF, 8u);
    EXPECT_EQ(FUN_DEF, 10u);
    EXPECT_EQ(REF_DEF, 11u);
    EXPECT_EQ(EXTERNAL_REF_DEF, 12u);
    EXPECT_EQ(ATOM_DEF, 13u);
    EXPECT_EQ(FLOAT_DEF, 14u);
    EXPECT_EQ(BIG_DEF, 15u);
    EXPECT_EQ(SMALL_DEF, 16u);
    EXPECT_EQ(BIN_REF_DEF, 17u);
}

// Words that belong to no kind must stop the program instead of yielding a code. 0x40 and 0x80 are
// bare header words rather than terms, and 0x2B is an immediate with an unassigned tag.
TEST(TermLayoutDeathTest, WordsWithoutATypeCode)
{
    alignas(8) static Term bad_box[2] = {0x04, 0};
    alignas(8) static Term bad_box_3c[2] = {0x3C, 0};
    EXPECT_DEATH(tag_val_def(0x40), "Assertion failed: tag_val_def error");
    EXPECT_DEATH(tag_val_def(make_catch(1)), "Assertion failed: tag_val_def error");
    EXPECT_DEATH(tag_val_def(0x2B), "Assertion failed: tag_val_def error");
    EXPECT_DEATH(tag_val_def(make_boxed(bad_box)), "tag_val_def\\(\\) Assertion failed: tag_val_def error");
    EXPECT_DEATH(qrts_term_type_name(0x2B), "^term_type: Invalid tag \\(0x2B\\)\n");
    EXPECT_DEATH(qrts_term_type_name(0x80), "^term_type: Invalid tag \\(0x80\\)\n");
    // For a box the message shows the header it points at, 0x3C, not the box word itself.
    EXPECT_DEATH(qrts_term_type_name(make_boxed(bad_box_3c)), "^term_type: Invalid tag \\(0x3C\\)\n");
}

// The debugger constants: names, widths and values are read by external
// scripts.
extern "C" {
// These are declared by hand, and C linkage carries no type information, so the linker won't
// notice a type that differs from the definition. Keep both in step.
extern const Uint64 qtp_ref_header, qtp_magic_ref_header, qtp_pid_ref_header, qtp_ptr_mask, qtp_big_tag_mask,
    qtp_bitstring_tag_mask, qtp_external_tag_mask, qtp_header_map_hashmap_head_mask, qtp_map_subtag_head_bitmap,
    qtp_tag_header_map, qtp_tag_immed2_nil, qtp_header_fun_kind_offs, qtp_the_non_value, qtp_hole_marker;
extern const int qtp_endianness, qtp_arch_bits, qtp_ref_numbers, qtp_pid_ref_numbers, qtp_debug_compiled,
    qtp_smp_compiled;
extern const char qtp_arch[], qtp_qrts_version[], qtp_kiv_release[];
}

TEST(TermLayout, DebuggerConstants)
{
    // A script that reads raw memory depends on the width as much as on the value, so sizes are
    // checked at compile time.
    static_assert(sizeof(qtp_endianness) == 4 && sizeof(qtp_ptr_mask) == 8);
    EXPECT_EQ(qtp_ref_header, 0x90u);
    // Equal to the plain reference header, so a script can't tell the two apart by header alone. A
    // pid reference has one more data word: (3 << 6) | 0x10 is 0xD0.
    EXPECT_EQ(qtp_magic_ref_header, 0x90u);
    EXPECT_EQ(qtp_pid_ref_header, 0xD0u);
    // Clears the two low tag bits of a pointer term.
    EXPECT_EQ(qtp_ptr_mask, 0xFFFFFFFFFFFFFFFCu);
    // Leaves out bit 0x04, so 0x48 and 0x4C both reduce to 0x08 and either sign is recognised as a
    // bignum.
    EXPECT_EQ(qtp_big_tag_mask, 0x3Bu);
    EXPECT_EQ(qtp_bitstring_tag_mask, 0x3Bu);
    EXPECT_EQ(qtp_external_tag_mask, 0x33u);
    // Leaves out bit 0x40: a bitmap head's 0xEC becomes 0xAC, while an inner node's 0x6C becomes
    // 0x2C and stays distinct.
    EXPECT_EQ(qtp_header_map_hashmap_head_mask, 0xBCu);
    EXPECT_EQ(qtp_map_subtag_head_bitmap, 0xECu);
    EXPECT_EQ(qtp_tag_header_map, 0x2Cu);
    EXPECT_EQ(qtp_tag_immed2_nil, 0x3Bu);
    // Matches the export fun header above, where kind 1 appears as 0x1000000.
    EXPECT_EQ(qtp_header_fun_kind_offs, 24u);
    EXPECT_EQ(qtp_the_non_value, 0u);
    // The hole marker and the non-value are the same word, zero.
    EXPECT_EQ(qtp_hole_marker, 0u);
    EXPECT_EQ(qtp_endianness, -1);
    EXPECT_EQ(qtp_arch_bits, 64);
    EXPECT_EQ(qtp_ref_numbers, 3);
    EXPECT_EQ(qtp_pid_ref_numbers, 5);
    EXPECT_EQ(qtp_debug_compiled, 0);
    EXPECT_EQ(qtp_smp_compiled, 1);
    // The strings describe one particular build, so a change of target or release has to be
    // matched here.
    EXPECT_STREQ(qtp_arch, "aarch64-apple-darwin");
    EXPECT_STREQ(qtp_qrts_version, "16.3.1");
    EXPECT_STREQ(qtp_kiv_release, "28");
}
