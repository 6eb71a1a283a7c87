// The instruction reader: compact operands and the rewrite of function heads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drux/code/drux_ops_reader.h"
#include "tools/qasm/qasm.h"

namespace {

class InstrReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        druxopallocator_init(&alloc);
        memset(&file, 0, sizeof file);
        atoms[0] = THE_NON_VALUE;
        for (int i = 1; i < 4; i++)
            atoms[i] = make_atom(100 + i);
        file.atoms.count = 4;
        file.atoms.entries = atoms;
        file.code.label_count = 10;
        file.types.fallback = true;
    }
    void TearDown() override
    {
        // The atom table and any type table belong to the test.
        file.atoms = {};
        file.types = {};
        druxfile_free(&file);
        druxopallocator_dtor(&alloc);
    }

    // Reads one instruction from raw bytes; false at a decoding error.
    bool read_one(std::vector<byte> bytes, DruxOp** op)
    {
        stream = bytes;
        DruxCodeReader* r = druxcodereader_new(&file, &alloc, stream.data(), stream.size());
        bool ok = druxcodereader_next(r, op);
        druxcodereader_close(r);
        return ok;
    }

    DruxOpAllocator alloc;
    DruxFile file;
    Term atoms[4];
    std::vector<byte> stream;
};

struct OperandCase {
    std::vector<byte> bytes;  // one instruction
    bool ok;
    Uint kind;  // of operand 0
    Uint value;
};

TEST_F(InstrReaderTest, CompactOperands)
{
    const byte move = DRUX_GENOP_move_2, badmatch = DRUX_GENOP_badmatch_1;
    const std::vector<OperandCase> cases = {
        {{badmatch, 0x02}, true, DRUX_TAG_n, NIL},
        {{badmatch, 0x00}, true, DRUX_TAG_u, 0},
        {{badmatch, 0x28, 0x10}, true, DRUX_TAG_u, 0x110},
        {{badmatch, 0x13}, true, DRUX_TAG_x, 1},
        {{badmatch, 0x12}, true, DRUX_TAG_a, make_atom(101)},
        {{badmatch, 0x42}, false, 0, 0},  // atom 4 is past the table
        {{badmatch, 0x15}, true, DRUX_TAG_f, 1},
        {{badmatch, 0x05}, true, DRUX_TAG_p, 0},
        {{badmatch, 0xA5}, false, 0, 0},  // label 10 of 10
        {{badmatch, 0x06}, false, 0, 0},  // a character
        {{badmatch, 0x19, 0xFF, 0xFB}, true, DRUX_TAG_i, (Uint)-5},
        {{badmatch, 0x39, 0x00, 0x00, 0x05}, true, DRUX_TAG_i, 5},
        {{badmatch, 0x6B, 0xFF}, true, DRUX_TAG_x, 1023},
        {{badmatch, 0x8B, 0x00}, false, 0, 0},  // x 1024
        {{badmatch, 0x27, 0x30}, true, DRUX_TAG_l, 3},
        {{badmatch, 0x57, 0x13, 0x20}, true, DRUX_TAG_x, 1},  // typed, fallback types: index ignored
        {{badmatch, 0x57, 0x12, 0x20}, false, 0, 0},          // typed needs a register
        {{badmatch, 0x47, 0x00}, false, 0, 0},                // no loaded literals
        {{badmatch, 0x37, 0x20, 0x00, 0x50, 0x10, 0x20}, true, DRUX_TAG_u, 9},  // {0,5},{1,2}
        {{badmatch, 0x37, 0x10, 0x30, 0x10}, false, 0, 0},    // unknown allocation kind
        {{badmatch, 0x07}, false, 0, 0},                      // extended tag 0
        {{badmatch, 0x17, 0x00}, true, DRUX_TAG_u, 0},        // empty list as last operand
        {{move, 0x17, 0x00, 0x03}, false, 0, 0},              // a list before the last operand
        {{0}, false, 0, 0},
        {{185}, false, 0, 0},
        {{badmatch}, false, 0, 0},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const OperandCase& c = cases[i];
        DruxOp* op = nullptr;
        ASSERT_EQ(read_one(c.bytes, &op), c.ok) << "case " << i;
        if (!c.ok)
            continue;
        EXPECT_EQ(op->a[0].type, c.kind) << "case " << i;
        EXPECT_EQ(op->a[0].val, c.value) << "case " << i;
        druxopallocator_free_op(&alloc, op);
    }
}

TEST_F(InstrReaderTest, TypedRegistersWithATypeTable)
{
    DruxFileType types[2] = {};
    file.types.fallback = false;
    file.types.count = 2;
    file.types.entries = types;
    DruxOp* op;
    ASSERT_TRUE(read_one({DRUX_GENOP_badmatch_1, 0x57, 0x13, 0x10}, &op));
    EXPECT_EQ(op->a[0].val, 1u | (1u << DRUX_REG_TYPE_SHIFT));
    EXPECT_FALSE(read_one({DRUX_GENOP_badmatch_1, 0x57, 0x13, 0x20}, &op));
}

TEST_F(InstrReaderTest, OverflowAndBignums)
{
    DruxOp* op;
    // u 2^63 in eight bytes, and a nine-byte u: overflow operands.
    ASSERT_TRUE(read_one({DRUX_GENOP_badmatch_1, 0xD8, 0x80, 0, 0, 0, 0, 0, 0, 0}, &op));
    EXPECT_EQ(op->a[0].type, DRUX_TAG_o);
    ASSERT_TRUE(read_one({DRUX_GENOP_badmatch_1, 0xF8, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0}, &op));
    EXPECT_EQ(op->a[0].type, DRUX_TAG_o);
    // 2^59 in eight bytes is not a small integer: a bignum literal.
    ASSERT_TRUE(read_one({DRUX_GENOP_badmatch_1, 0xD9, 0x08, 0, 0, 0, 0, 0, 0, 0}, &op));
    ASSERT_EQ(op->a[0].type, DRUX_TAG_q);
    Term big = druxfile_get_literal(&file, (Sint)op->a[0].val);
    ASSERT_TRUE(is_big(big));
    EXPECT_EQ(boxed_val(big)[1], (Uint)1 << 59);
    // The same value again reuses the literal.
    Uint first = op->a[0].val;
    ASSERT_TRUE(read_one({DRUX_GENOP_badmatch_1, 0xD9, 0x08, 0, 0, 0, 0, 0, 0, 0}, &op));
    EXPECT_EQ(op->a[0].val, first);
    // Nine bytes with a redundant leading zero byte.
    EXPECT_FALSE(read_one({DRUX_GENOP_badmatch_1, 0xF9, 0x00, 0, 0, 0x80, 0, 0, 0, 0, 0, 0}, &op));
    // A length form nested in a length form is refused.
    EXPECT_FALSE(read_one({DRUX_GENOP_badmatch_1, 0xF8, 0xF8, 0x00}, &op));
}

TEST_F(InstrReaderTest, ExtendedListsGrowTheOperands)
{
    DruxOp* op;
    // put_tuple2 x0 with a list of 7 x registers: arity 2 + 7.
    std::vector<byte> bytes = {DRUX_GENOP_put_tuple2_2, 0x03, 0x17, 0x70};
    for (int i = 0; i < 7; i++)
        bytes.push_back((byte)((i << 4) | 3));
    ASSERT_TRUE(read_one(bytes, &op));
    EXPECT_EQ(op->arity, 9);
    EXPECT_NE(op->a, op->def_args);
    EXPECT_EQ(op->a[1].type, DRUX_TAG_u);
    EXPECT_EQ(op->a[1].val, 7u);
    EXPECT_EQ(op->a[8].val, 6u);
    druxopallocator_free_op(&alloc, op);
    // A count beyond the bytes left is refused before anything is allocated.
    EXPECT_FALSE(read_one({DRUX_GENOP_put_tuple2_2, 0x03, 0x17, 0x58, 0x7F, 0xFF, 0xFF, 0xFF}, &op));
}

std::string trace(DruxCodeReader* r, DruxOpAllocator* alloc)
{
    std::string out;
    DruxOp* op;
    while (druxcodereader_next(r, &op)) {
        out += gen_opc[op->op].name;
        for (int i = 0; i < op->arity; i++) {
            out += ' ';
            out += DRUX_TAG_LETTERS[op->a[i].type];
            if (op->a[i].type == DRUX_TAG_u || op->a[i].type == DRUX_TAG_f)
                out += std::to_string(op->a[i].val);
        }
        out += "\n";
        bool end = op->op == DRUX_GENOP_int_code_end_0;
        druxopallocator_free_op(alloc, op);
        if (end)
            break;
    }
    return out;
}

TEST_F(InstrReaderTest, FunctionHeadsBecomeIntFuncStart)
{
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(qasm::assemble(R"(
module m
function f/0 loc(3)
    return
function g/1
    jump @next
@next:
    line loc(4)
    move x0 x1
    return
)",
                               "t", bytes, error))
        << error;
    DruxFile f;
    ASSERT_EQ(druxfile_read(bytes.data(), bytes.size(), &f), DRUXFILE_READ_SUCCESS);
    DruxCodeReader* r = druxfile_get_code(&f, &alloc);
    EXPECT_EQ(trace(r, &alloc),
              "int_func_start u1 u1 a a u0\n"
              "label u2\n"
              "return\n"
              "int_func_end f1 f2\n"
              "int_func_start u3 n a a u1\n"
              "label u4\n"
              "jump f5\n"
              "label u5\n"
              "line u2\n"
              "move x x\n"
              "return\n"
              "int_func_end f3 f4\n"
              "int_code_end\n");
    druxcodereader_close(r);
    druxfile_free(&f);
}

TEST_F(InstrReaderTest, MalformedHeads)
{
    const byte label = DRUX_GENOP_label_1, line = DRUX_GENOP_line_1, end = DRUX_GENOP_int_code_end_0,
               info = DRUX_GENOP_func_info_3;
    DruxOp* op;
    // label 5, int_code_end
    EXPECT_FALSE(read_one({label, 0x50, end}, &op));
    // label 5, line 3, int_code_end
    EXPECT_FALSE(read_one({label, 0x50, line, 0x30, end}, &op));
    // label 5, func_info, then no label
    EXPECT_FALSE(read_one({label, 0x50, info, 0x12, 0x22, 0x00, end}, &op));
    // label 5, func_info, label given as f
    EXPECT_FALSE(read_one({label, 0x50, info, 0x12, 0x22, 0x00, label, 0x65}, &op));
    // label 5, line 3, move: handed out unchanged
    stream = {label, 0x50, line, 0x30, DRUX_GENOP_move_2, 0x03, 0x13, end};
    DruxCodeReader* r = druxcodereader_new(&file, &alloc, stream.data(), stream.size());
    EXPECT_EQ(trace(r, &alloc), "label u5\nline u3\nmove x x\nint_code_end\n");
    druxcodereader_close(r);
}

}  // namespace
