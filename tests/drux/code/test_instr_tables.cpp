// The instruction tables and the choice of specific instructions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drux/code/drux_ops.h"

namespace {

// The counts tie the two tables together: 125 + 234 + 6 makes 365 named generics, so row 365 is
// the last one, and 234 + 2 * 6 makes 246 specific rows.
TEST(InstrTables, SizesAndCounts)
{
    int variants[3] = {0, 0, 0}, transform = 0;
    // Row 0 is a placeholder with an empty name, so counting starts at 1. num_specific indexes
    // variants and must be 0, 1 or 2.
    for (int g = 1; g < DRUX_NUM_GENERIC_OPS; g++) {
        variants[gen_opc[g].num_specific]++;
        transform += gen_opc[g].transform;
    }
    EXPECT_EQ(variants[0], 125);
    EXPECT_EQ(variants[1], 234);
    EXPECT_EQ(variants[2], 6);
    EXPECT_EQ(transform, 95);
    EXPECT_STREQ(gen_opc[0].name, "");
    EXPECT_STREQ(gen_opc[DRUX_MAX_FILE_OPCODE].name, "debug_line");
    EXPECT_STREQ(gen_opc[365].name, "update_record_in_place");
    EXPECT_STREQ(opc[0].name, "aligned_label_Lt");
    EXPECT_STREQ(opc[DRUX_NUM_SPECIFIC_OPS - 1].name, "wait_unlocked_f");
    EXPECT_EQ(DRUX_OP_i_move_sd, 138);
    EXPECT_EQ(DRUX_OP_return, 217);
}

// Rows are in byte order of their generic names, each generic's variants
// together, and every name is the generic name plus the signature.
TEST(InstrTables, SpecificRowsFollowTheirGenerics)
{
    // Counts the rows reached through the generics, so that a specific row belonging to no generic
    // leaves the final total short.
    int seen = 0;
    for (int g = 1; g < DRUX_NUM_GENERIC_OPS; g++) {
        const DruxGenOpEntry& gen = gen_opc[g];
        for (int k = gen.specific; k < gen.specific + gen.num_specific; k++, seen++) {
            std::string expected = gen.name;
            // An instruction without operands has an empty signature and keeps the bare name, with
            // no trailing underscore, as return does.
            if (*opc[k].sign)
                expected += std::string("_") + opc[k].sign;
            EXPECT_EQ(expected, opc[k].name);
            EXPECT_EQ((int)strlen(opc[k].sign), gen.arity) << opc[k].name;
            // Masks serve to choose between two forms, so a generic with a single form must leave
            // all three words zero.
            bool masked = opc[k].mask[0] | opc[k].mask[1] | opc[k].mask[2];
            EXPECT_EQ(masked, gen.num_specific == 2) << opc[k].name;
        }
    }
    EXPECT_EQ(seen, DRUX_NUM_SPECIFIC_OPS);
}

TEST(InstrTables, MaskFields)
{
    const DruxOpEntry& bins = opc[DRUX_OP_i_select_val_bins_sfI];
    EXPECT_EQ(bins.mask[0], 0x211Eu | (0x0020u << 16));
    EXPECT_EQ(bins.mask[1], 0x0001u);
    EXPECT_EQ(opc[DRUX_OP_fload_ql].mask[0], 0x2000u | (0x1000u << 16));
    EXPECT_EQ(opc[DRUX_OP_i_call_fun2_atS].mask[1], 0x0018u);
}

// One operand kind each letter accepts.
Uint kind_for(char letter)
{
    switch (letter) {
    case 'H': case 'f': case 'j': return DRUX_TAG_f;
    case 'S': case 'd': case 'x': case 's': return DRUX_TAG_x;
    case 'y': return DRUX_TAG_y;
    case 'a': case 'c': return DRUX_TAG_a;
    case 'l': return DRUX_TAG_l;
    case 'n': return DRUX_TAG_n;
    case 'q': return DRUX_TAG_q;
    default: return DRUX_TAG_u;
    }
}

TEST(InstrTables, EverySignatureIsSelected)
{
    for (int g = 1; g < DRUX_NUM_GENERIC_OPS; g++) {
        for (int k = gen_opc[g].specific; k < gen_opc[g].specific + gen_opc[g].num_specific; k++) {
            DruxOp op{};
            op.op = g;
            op.arity = gen_opc[g].arity;
            op.a = op.def_args;
            for (int j = 0; j < op.arity; j++)
                op.a[j] = {kind_for(opc[k].sign[j]), 0};
            // With two forms the operands must pick row k and not its sibling: kinds q and l have
            // to give fload_ql, not fload_Sl.
            EXPECT_EQ(drux_select_specific(&op), k) << opc[k].name;
        }
    }
}

DruxOp make_op(int g, std::initializer_list<Uint> kinds)
{
    DruxOp op{};
    op.op = g;
    op.arity = (int)kinds.size();
    op.a = op.def_args;
    int j = 0;
    for (Uint k : kinds)
        op.a[j++] = {k, 0};
    return op;
}

TEST(InstrTables, SelectionCases)
{
    // For i_call_fun2 the kinds a, u, x give the atS form and u, u, y the FtS form, while x, u, x
    // fits neither. The allocate_2 case shows that a single form is taken whatever the kinds are:
    // x and a still give allocate_tt.
    struct Case {
        DruxOp op;
        int expected;
    } cases[] = {
        {make_op(DRUX_GENOP_i_call_fun2_3, {DRUX_TAG_a, DRUX_TAG_u, DRUX_TAG_x}), DRUX_OP_i_call_fun2_atS},
        {make_op(DRUX_GENOP_i_call_fun2_3, {DRUX_TAG_u, DRUX_TAG_u, DRUX_TAG_y}), DRUX_OP_i_call_fun2_FtS},
        {make_op(DRUX_GENOP_i_call_fun2_3, {DRUX_TAG_x, DRUX_TAG_u, DRUX_TAG_x}), DRUX_SELECT_NO_SPECIFIC},
        {make_op(DRUX_GENOP_i_select_val_bins_3, {DRUX_TAG_x, DRUX_TAG_p, DRUX_TAG_u}), DRUX_SELECT_NO_SPECIFIC},
        {make_op(DRUX_GENOP_i_select_val_bins_3, {DRUX_TAG_x, DRUX_TAG_n, DRUX_TAG_u}), DRUX_OP_i_select_val_bins_snI},
        {make_op(DRUX_GENOP_fload_2, {DRUX_TAG_q, DRUX_TAG_l}), DRUX_OP_fload_ql},
        {make_op(DRUX_GENOP_fload_2, {DRUX_TAG_y, DRUX_TAG_l}), DRUX_OP_fload_Sl},
        {make_op(DRUX_GENOP_bs_init2_6, {0, 0, 0, 0, 0, 0}), DRUX_SELECT_OBSOLETE},
        {make_op(DRUX_GENOP_move_2, {DRUX_TAG_x, DRUX_TAG_x}), DRUX_SELECT_NO_SPECIFIC},
        {make_op(DRUX_GENOP_bad_bs_match_1, {DRUX_TAG_a}), DRUX_SELECT_BAD_BS_MATCH},
        {make_op(DRUX_GENOP_allocate_2, {DRUX_TAG_x, DRUX_TAG_a}), DRUX_OP_allocate_tt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(drux_select_specific(&c.op), c.expected) << gen_opc[c.op.op].name;
}

}  // namespace
