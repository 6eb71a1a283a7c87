// The register map and operand access: immediates, spills around runtime
// calls, every operand kind moved between X, Y and F registers by generated
// code, and the slot cache that saves reloads.
#include <bit>
#include <climits>
#include <functional>

#include "tests/drux/jit/jit_test_support.h"

using namespace asmjit;

namespace {

// Checks the assembler's operand helpers in two ways: how many instructions they emit, and what
// the emitted code does. In the tests that run code, snippets are emitted between begin_snippet
// and end_snippet, generate is called once with its error count checked, and run then executes an
// entry against a JitMachine. That machine's arrays hold the X, Y and F registers: the test fills
// them before the run and reads the results back after it, while run returns what the snippet left
// in CARG1. Instruction counts are taken at emission time, so they also cover helpers whose effect
// on values is the same either way.
constexpr UWord WIDE = 0x123456789AULL;

// The instructions an emission takes.
Sint64 instructions(TestAssembler& t, const std::function<void()>& emit)
{
    Sint64 before = t.offset();
    emit();
    // AArch64 instructions are four bytes each, so the byte distance divided by 4 is the count.
    // Anything else written to the code stream by the emission would be counted too.
    return (t.offset() - before) / 4;
}

// Emits one snippet per immediate, covering five uses: add and subtract into another register, a
// 32-bit add, an add in place and a subtract on the reductions. All snippets are generated
// together and then run one by one.
TEST(Operands, AddAndSubtractAnyImmediate)
{
    // An AArch64 add takes a 12-bit immediate, optionally shifted left by 12. So 4095 and 4096 fit
    // in one instruction, 4097 (0x1001) needs one for each half, and 1 << 24 lies beyond both
    // halves and still must cost only two. Negative values cost the same as their positive
    // counterparts.
    struct Case {
        Sint64 imm;
        int instructions;  // of an add into another register; -1: the library's choice
    } cases[] = {
        {0, 1},          {1, 1},          {4095, 1},       {4096, 1},        {4097, 2},
        {0xFFF000, 1},   {0xFFFFFF, 2},   {1 << 24, 2},    {-1, 1},          {-4097, 2},
        {-(1 << 24), 2}, {WIDE, -1},      {INT64_MAX, -1}, {INT64_MIN, -1},
    };
    TestAssembler t;
    std::vector<Label> entries;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.imm);
        entries.push_back(t.begin_snippet());
        Sint64 n = instructions(t, [&] { t.add_imm(t.XREG[1], t.XREG[0], c.imm); });
        if (c.instructions >= 0) {
            EXPECT_EQ(n, c.instructions);
        }
        t.sub_imm(t.XREG[2], t.XREG[0], c.imm);
        // The 32-bit form writes a W register, which clears the upper half of the X register. That
        // is why the check below expects a zero-extended 32-bit sum.
        t.add_imm(t.XREG[3].w(), t.XREG[0].w(), c.imm);
        // In place: nothing at all for 0.
        n = instructions(t, [&] { t.add_imm(t.XREG[4], t.XREG[4], c.imm); });
        if (c.imm == 0) {
            EXPECT_EQ(n, 0);
        }
        t.sub_imm(t.REDS_LEFT, t.REDS_LEFT, c.imm);
        t.end_snippet();
    }
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].imm);
        // Unsigned arithmetic makes the expected values wrap modulo 2^64 as the registers do.
        // INT64_MIN and INT64_MAX would overflow in signed arithmetic.
        const UWord start = 0x0123456789ABCDEFULL, imm = (UWord)cases[i].imm;
        JitMachine m;
        m.regs.x_reg_array[0] = start;
        m.regs.x_reg_array[4] = start;
        m.proc.reds_left = 4000;
        t.run(entries[i], m);
        EXPECT_EQ(m.regs.x_reg_array[1], start + imm);
        EXPECT_EQ(m.regs.x_reg_array[2], start - imm);
        EXPECT_EQ(m.regs.x_reg_array[3], (Uint32)(start + imm));
        EXPECT_EQ(m.regs.x_reg_array[4], start + imm);
        // The reductions are a 32-bit counter, so the expected value is cut to its low 32 bits and
        // read as signed: 4000 - 4097 gives -97.
        EXPECT_EQ(m.proc.reds_left, (Sint32)(Uint32)(4000 - imm));
    }
}

TEST(Operands, CompareWithAnyImmediate)
{
    // Negative immediates down to -4095 still take one instruction. Unlike add_imm, which handles
    // 4096 in one, cmp_imm is expected to take two from 4096 upwards.
    struct Case {
        Sint64 imm;
        int instructions;
    } cases[] = {{0, 1}, {4095, 1}, {-1, 1}, {-4095, 1}, {4096, 2}, {-4096, 2}, {WIDE, -1}};
    TestAssembler t;
    std::vector<Label> entries;
    for (const Case& c : cases) {
        entries.push_back(t.begin_snippet());
        Sint64 n = instructions(t, [&] { t.cmp_imm(t.XREG[0], c.imm); });
        if (c.instructions >= 0) {
            EXPECT_EQ(n, c.instructions) << c.imm;
        }
        // The first result has to be taken from the flags here, because the next compare
        // overwrites them.
        t.a.cset(t.CARG1, arm::CondCode::kEQ);
        t.cmp_imm(t.REDS_LEFT, c.imm);
        t.a.cset(t.CARG2, arm::CondCode::kEQ);
        // Packs both results into one answer: 1 for the 64-bit compare plus 2 for the 32-bit one,
        // so 3 when both found equality.
        t.a.add(t.CARG1, t.CARG1, t.CARG2, arm::lsl(1));
        t.end_snippet();
    }
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    for (size_t i = 0; i < std::size(cases); i++) {
        const Sint64 imm = cases[i].imm;
        // The equal value and its neighbour, so a compare that reports equality too readily fails
        // as well. The expected answers are 3 and 0.
        for (Sint64 value : {imm, imm + 1}) {
            JitMachine m;
            m.regs.x_reg_array[0] = (UWord)value;
            // For WIDE only the low 32 bits reach the reductions, so the 32-bit compare must cut
            // its immediate the same way to find them equal.
            m.proc.reds_left = (Sint32)value;
            // Bit 0: the 64-bit compare; bit 1: the 32-bit one.
            UWord expected = (value == imm) | ((Sint32)value == (Sint32)imm) << 1;
            EXPECT_EQ(t.run(entries[i], m), expected) << imm << " " << value;
        }
    }
}

// A spill and its reload save and restore exactly the live registers: the
// heap and stack tops, the reductions in the variants, the first live X
// registers (only X4 and X5 for the volatile pair).
TEST(Operands, SpillsSaveTheLiveState)
{
    using Member = void (TestAssembler::*)(int);
    // The counts follow from storing neighbours in pairs. Three live registers take one store for
    // both tops, one for X0 and X1, and one for X2. Reductions add one more. The volatile spill of
    // 4 live registers saves no X register, and its single store is for the heap top.
    struct Case {
        Member spill, reload;
        int live;
        int instructions;  // of the spill
        bool reductions, stack_top;
        int first_x;  // the first X register saved
    } cases[] = {
        {&TestAssembler::spill_for_runtime_call, &TestAssembler::reload_after_runtime_call, 3, 3, false, true, 0},
        {&TestAssembler::spill_for_runtime_call, &TestAssembler::reload_after_runtime_call, 6, 4, false, true, 0},
        {&TestAssembler::spill_for_runtime_call, &TestAssembler::reload_after_runtime_call, 0, 1, false, true, 0},
        {&TestAssembler::spill_for_runtime_call_with_reductions,
         &TestAssembler::reload_after_runtime_call_with_reductions, 5, 5, true, true, 0},
        {&TestAssembler::spill_volatile_for_runtime_call, &TestAssembler::reload_volatile_after_runtime_call, 4, 1,
         false, false, 4},
        {&TestAssembler::spill_volatile_for_runtime_call, &TestAssembler::reload_volatile_after_runtime_call, 5, 2,
         false, false, 4},
        {&TestAssembler::spill_volatile_for_runtime_call, &TestAssembler::reload_volatile_after_runtime_call, 6, 2,
         false, false, 4},
    };
    TestAssembler t;
    std::vector<Label> entries;
    for (const Case& c : cases) {
        entries.push_back(t.begin_snippet());
        // Moves the registers away from the values the machine already has in memory. Without
        // this, a spill that stored nothing could go unnoticed, since the reload would find the
        // old but matching values.
        for (int i = 0; i < 6; i++)
            t.add_imm(t.XREG[i], t.XREG[i], 100);
        t.add_imm(t.HTOP, t.HTOP, 8);
        t.add_imm(t.REDS_LEFT, t.REDS_LEFT, 1);
        EXPECT_EQ(instructions(t, [&] { (t.*c.spill)(c.live); }), c.instructions) << c.live;
        // What the call could destroy.
        for (int i = 0; i < 6; i++)
            t.a.mov(t.XREG[i], 0xDEAD);
        // Zero makes a top that is not reloaded drop out of the sum returned below.
        t.a.mov(t.HTOP, 0);
        t.a.mov(t.STOP, 0);
        t.a.mov(t.REDS_LEFT, 0);
        (t.*c.reload)(c.live);
        // The sum lets a single answer check both tops. In the volatile variants the stack top
        // stays 0, so only the heap top remains.
        t.a.mov(t.CARG1, t.HTOP);
        t.a.mov(t.CARG2, t.STOP);
        t.a.add(t.CARG1, t.CARG1, t.CARG2);
        t.end_snippet();
    }
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    for (size_t k = 0; k < std::size(cases); k++) {
        const Case& c = cases[k];
        SCOPED_TRACE(k);
        JitMachine m;
        for (int i = 0; i < 6; i++)
            m.regs.x_reg_array[i] = i;
        m.proc.reds_left = 10;
        UWord tops = t.run(entries[k], m);
        // The snippet advanced the heap top by 8 bytes, which is one word, hence heap + 1.
        EXPECT_EQ(tops, (UWord)(m.heap + 1) + (c.stack_top ? (UWord)m.stack : 0));
        EXPECT_EQ(m.proc.reds_left, c.reductions ? 11 : 0);
        for (int i = 0; i < 6; i++) {
            // With the volatile pair and 5 live registers only X4 qualifies: it comes back as 104,
            // while the others, X5 included, keep 0xDEAD.
            bool saved = i >= c.first_x && i < c.live;
            EXPECT_EQ(m.regs.x_reg_array[i], saved ? (UWord)i + 100 : 0xDEAD) << i;
        }
    }
}

// Every operand kind, moved into register-backed X, memory X and Y registers
// and between F registers, by the operand operations.
TEST(Operands, EveryKindMovesIntoXYAndFRegisters)
{
    static Term tuple[] = {make_arityval(1), make_small(1)};
    const Term literal = make_boxed(tuple);
    static const byte strings[] = "abcdef";
    const UWord export_entry = 0x1000, fun_entry = 0x2000;
    struct Case {
        ArgVal src;
        int dst_x, dst_y;  // destinations
        UWord expected;    // 0: computed below
    } cases[] = {
        {word(7), 1, 10, 7},
        {word(0), 9, 11, 0},
        {word(WIDE), 2, 12, WIDE},
        {immed(make_small(-5)), 3, 13, make_small(-5)},
        {immed(NIL), 10, 14, NIL},
        {ArgVal(ArgValKind::Literal, 0), 11, 15, literal},
        {ArgVal(ArgValKind::Literal, (UWord)-2), 12, 16, literal},
        {ArgVal(ArgValKind::Export, 3), 13, 17, export_entry},
        {ArgVal(ArgValKind::Lambda, 0), 14, 18, fun_entry},
        {ArgVal(ArgValKind::BytePtr, 2), 15, 19, 0},
        {ArgVal(ArgValKind::Label, 1), 16, 20, 0},
        {x_reg(0), 17, 21, 0x100},
        {x_reg(7), 4, 22, 0x700},
        {y_reg(2), 5, 23, 0x200},
        {x_reg(1023), 18, 24, 0x3FF00},
    };
    DruxFileLambda lambdas[] = {{0, 0, am_atom_put("f", 1), 1, 1, 1}};
    DruxFile file = {};
    file.lambdas.count = 1;
    file.lambdas.entries = lambdas;
    TestAssembler t("moves", 2, 0, &file);
    Label entry = t.begin_snippet();
    // All copies run in one snippet, so a destination must not be the source of a later row. The
    // rows keep clear of X0, X7, X1023 and Y2 for that reason; a new row has to do the same.
    for (const Case& c : cases) {
        t.copy_to_register(x_reg(c.dst_x), c.src);
        t.copy_to_register(y_reg(c.dst_y), c.src);
    }
    // X7 -> F0 (a machine register) -> F slot 16 (memory) -> X8 and Y30.
    FetchedArg f = t.fetch_arg(x_reg(7));
    t.a.fmov(t.FREG[0], f.reg);
    t.a.str(t.FREG[0], t.getFRef(16));
    // Loading the F slot into a general register moves the raw bits with no conversion, so X8 and
    // Y30 must end up with the bit pattern of 2.5.
    t.a.ldr(t.SCRATCH2, t.getFRef(16));
    t.store_to_register(x_reg(8), t.SCRATCH2);
    t.store_to_register(y_reg(30), t.SCRATCH2);
    t.end_snippet();
    // The label and the lambda's trampoline are bound after the end of the snippet, so the moves
    // do not run into them. The address of label 1 is one of the values checked below.
    t.bind_veneer_target(t.rawLabels.at(1));
    t.bind_veneer_target(t.lambdas.at(0).trampoline);
    t.a.nop();
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;
    // These values are filled in after generation, so all the patches must come before the run.
    // Literals 0 and -2 are separate entries and each needs its own patch, even though both get
    // the same term here.
    t.patchLiteral(t.rw, 0, literal);
    t.patchLiteral(t.rw, -2, literal);
    t.patchImport(t.rw, 3, (const void*)export_entry);
    t.patchLambda(t.rw, 0, (const void*)fun_entry);
    t.patchStrings(t.rw, strings);

    JitMachine m;
    m.regs.x_reg_array[0] = 0x100;
    m.regs.x_reg_array[7] = std::bit_cast<UWord>(2.5);
    m.regs.x_reg_array[1023] = 0x3FF00;
    m.stack[2] = 0x200;
    t.run(entry, m);
    for (const Case& c : cases) {
        // Three rows cannot take their value from the table. The byte pointer with offset 2 must
        // point at the 'c' of the strings, the label's address is known only after generation, and
        // X7 holds 2.5 for the F register path instead of the 0x700 in its row.
        UWord expected = c.expected;
        if (c.src.isBytePtr())
            expected = (UWord)(strings + 2);
        else if (c.src.isLabel())
            expected = (UWord)t.getCode(1);
        else if (c.src == x_reg(7))
            expected = std::bit_cast<UWord>(2.5);
        SCOPED_TRACE(c.dst_y);
        EXPECT_EQ(m.regs.x_reg_array[c.dst_x], expected);
        EXPECT_EQ(m.stack[c.dst_y], expected);
    }
    EXPECT_EQ(m.regs.f_reg_array[0], 2.5);
    EXPECT_EQ(m.regs.f_reg_array[16], 2.5);
    EXPECT_EQ(m.regs.x_reg_array[8], std::bit_cast<UWord>(2.5));
    EXPECT_EQ(m.stack[30], std::bit_cast<UWord>(2.5));
}

// Fetch, compute in the fetched register, flush home: pairs where homes are
// adjacent, and the cache saving the reload that follows.
TEST(Operands, FetchedValuesGoBackHome)
{
    TestAssembler t;
    Label entry = t.begin_snippet();
    FetchedArg x7 = t.fetch_arg(x_reg(7));
    t.a.add(x7.reg, x7.reg, 1);
    t.flush_one(x7);
    // The flush left the value both in memory and in the register, and the cache knows it, so
    // fetching X7 again emits nothing.
    EXPECT_EQ(instructions(t, [&] { t.fetch_arg(x_reg(7)); }), 0);

    auto [y2, y1] = t.fetch_two_args(y_reg(2), t.SCRATCH2, y_reg(1), t.SCRATCH3);
    // The increments differ so that a pair stored the wrong way round shows up: Y2 must become 22
    // and Y1 11.
    t.a.add(y2.reg, y2.reg, 2);
    t.a.add(y1.reg, y1.reg, 1);
    // The homes are passed in descending order, yet a single store-pair must cover them.
    EXPECT_EQ(instructions(t, [&] { t.flush_two(y2, y1); }), 1);

    auto [x10, x11] = t.fetch_two_args(x_reg(10), t.SCRATCH4, x_reg(11), t.SCRATCH5);
    FetchedArg y4 = t.fetch_arg_into(y_reg(4), t.SCRATCH6);
    for (const FetchedArg* f : {&x10, &x11, &y4})
        t.a.add(f->reg, f->reg, 10);
    // X10 and X11 are adjacent and share a store-pair, while Y4 is stored alone: two instructions
    // for three values.
    EXPECT_EQ(instructions(t, [&] { t.flush_three(y4, x10, x11); }), 2);
    // A register-backed X register is fetched as itself, and its flush
    // writes nothing.
    FetchedArg x2 = t.fetch_arg(x_reg(2));
    EXPECT_TRUE(x2.reg == t.XREG[2] && !x2.hasHome());
    t.a.add(x2.reg, x2.reg, 5);
    EXPECT_EQ(instructions(t, [&] { t.flush_one(x2); }), 0);
    t.end_snippet();
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    JitMachine m;
    m.regs.x_reg_array[7] = 70;
    m.regs.x_reg_array[10] = 100;
    m.regs.x_reg_array[11] = 110;
    m.regs.x_reg_array[2] = 20;
    m.stack[1] = 10;
    m.stack[2] = 20;
    m.stack[4] = 40;
    t.run(entry, m);
    EXPECT_EQ(m.regs.x_reg_array[7], 71u);
    EXPECT_EQ(m.stack[1], 11u);
    EXPECT_EQ(m.stack[2], 22u);
    EXPECT_EQ(m.regs.x_reg_array[10], 110u);
    EXPECT_EQ(m.regs.x_reg_array[11], 120u);
    EXPECT_EQ(m.stack[4], 50u);
    EXPECT_EQ(m.regs.x_reg_array[2], 25u);
}

TEST(Operands, TheSlotCacheSavesReloadsWhileValid)
{
    // This assembler is never generated or run. The test looks only at instruction counts and at
    // the cache's contents, which is why the branch below can target a label that is never bound.
    TestAssembler t;
    t.begin_snippet();
    // A store followed at once by a fetch of the same register loads nothing;
    // anything in between empties the cache.
    t.store_to_register(y_reg(3), t.SCRATCH2);
    EXPECT_EQ(instructions(t, [&] { t.fetch_arg(y_reg(3)); }), 0);
    t.a.nop();
    EXPECT_EQ(instructions(t, [&] { t.fetch_arg(y_reg(3)); }), 1);

    // Another register gets the cached value by a move; a test-and-branch
    // keeps the cache.
    t.store_to_register(y_reg(3), t.SCRATCH2);
    EXPECT_EQ(instructions(t, [&] { t.fetch_arg_into(y_reg(3), t.SCRATCH3); }), 1);
    t.branch_if_not_boxed(t.a.newLabel(), t.SCRATCH3);
    EXPECT_EQ(instructions(t, [&] { t.fetch_arg(y_reg(3)); }), 0);

    // A value copied through ADDR_SCRATCH is not kept: X7's entry goes.
    t.fetch_arg_into(x_reg(7), t.SCRATCH2);
    // Makes sure the entry exists first; otherwise its absence after the copy would prove nothing.
    ASSERT_NE(t.cache.find(t.getXRef(7)), nullptr);
    t.copy_to_register(x_reg(7), y_reg(1));
    EXPECT_EQ(t.cache.find(t.getXRef(7)), nullptr);

    // Sixteen entries at most: the seventeenth replaces entry 0.
    const a64::GpX regs[] = {a64::x0, a64::x1, a64::x2, a64::x3,  a64::x4,  a64::x5,  a64::x6,  a64::x7, a64::x8,
                             a64::x9, a64::x10, a64::x11, a64::x12, a64::x13, a64::x15, a64::x16, a64::x17};
    // Empties the cache, so that the count starts from zero and the seventeenth store is the first
    // to find it full.
    t.a.nop();
    for (int i = 0; i < 17; i++)
        t.store_and_remember(regs[i], t.getYRef(100 + i));
    EXPECT_EQ(t.cache.size(), SlotRegisterCache::CAPACITY);
    EXPECT_EQ(t.cache.find(t.getYRef(100)), nullptr);
    // Slot 116 was the seventeenth store, made from the last register in the list. Slot 101, the
    // second store, must have survived the replacement.
    EXPECT_TRUE(*t.cache.find(t.getYRef(116)) == a64::x17);
    EXPECT_TRUE(*t.cache.find(t.getYRef(101)) == a64::x1);
    // Slots on other base registers are never recorded.
    t.store_and_remember(t.SCRATCH1, arm::ptr(t.CUR_PROC, 8));
    EXPECT_EQ(t.cache.find(arm::ptr(t.CUR_PROC, 8)), nullptr);
    t.end_snippet();
}

// Two adjacent memory homes in one load-pair, in either order; a register-
// backed X register needs no load at all.
TEST(Operands, AdjacentHomesLoadAsAPair)
{
    TestAssembler t;
    Label entry = t.begin_snippet();
    std::pair<FetchedArg, FetchedArg> y43, x56;
    EXPECT_EQ(instructions(t, [&] { y43 = t.fetch_two_args(y_reg(4), t.SCRATCH2, y_reg(3), t.SCRATCH3); }), 1);
    // X5 already sits in its machine register, so the one instruction loads X6 alone and SCRATCH4
    // is not used.
    EXPECT_EQ(instructions(t, [&] { x56 = t.fetch_two_args(x_reg(5), t.SCRATCH4, x_reg(6), t.SCRATCH5); }), 1);
    EXPECT_TRUE(x56.first.reg == t.XREG[5]);
    // Each value gets its own byte position, so a swapped pair changes the answer: 4 + (3 << 8) +
    // (6 << 16) = 393988.
    t.a.add(t.CARG1, t.SCRATCH2, t.SCRATCH3, arm::lsl(8));
    t.a.add(t.CARG1, t.CARG1, t.SCRATCH5, arm::lsl(16));
    t.end_snippet();
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    JitMachine m;
    m.stack[3] = 3;
    m.stack[4] = 4;
    m.regs.x_reg_array[6] = 6;
    EXPECT_EQ(t.run(entry, m), 4u + (3u << 8) + (6u << 16));
}

// The three forms of a pair access by offset.
TEST(Operands, PairAccessesAtAnyOffset)
{
    // A load-pair of 64-bit registers reaches offsets from -512 to 504. Single loads reach up to
    // 32760, so at 32752 the second word, 8 bytes further on, is still in range and two
    // instructions are enough. At 32760 the second word is out of reach and a third instruction is
    // needed.
    struct Case {
        int offset;
        int instructions;
    } cases[] = {{0, 1}, {504, 1}, {-504, 1}, {512, 2}, {32752, 2}, {32760, 3}, {40000, 3}};
    // The base is the middle of the block, to leave room for offsets of both signs. The largest,
    // 40000 bytes, is 5000 words, so its pair ends at index 10101 of 10200. The array is static
    // because its address is written into the code as a constant.
    static UWord block[2 * 5100];
    TestAssembler t;
    std::vector<Label> entries;
    for (const Case& c : cases) {
        entries.push_back(t.begin_snippet());
        t.a.mov(t.SCRATCH3, (UWord)(block + 5100));
        arm::Mem at = arm::ptr(t.SCRATCH3, c.offset);
        EXPECT_EQ(instructions(t, [&] { t.load_pair(t.SCRATCH1, t.SCRATCH2, at); }), c.instructions) << c.offset;
        t.a.add(t.SCRATCH1, t.SCRATCH1, 1);
        t.a.add(t.SCRATCH2, t.SCRATCH2, 1);
        EXPECT_EQ(instructions(t, [&] { t.store_pair(t.SCRATCH1, t.SCRATCH2, at); }), c.instructions);
        t.end_snippet();
    }
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    for (size_t i = 0; i < std::size(cases); i++) {
        UWord* at = block + 5100 + cases[i].offset / 8;
        // Both words are set again for each case because the pairs overlap: the second word at
        // offset 504 is the first at 512.
        at[0] = 10;
        at[1] = 20;
        JitMachine m;
        t.run(entries[i], m);
        EXPECT_EQ(at[0], 11u) << cases[i].offset;
        EXPECT_EQ(at[1], 21u);
    }
}

TEST(Operands, BoxedTestBranchesOnBitZero)
{
    static Term boxed[2] = {make_arityval(1), NIL};
    TestAssembler t;
    Label entry = t.begin_snippet();
    Label not_boxed = t.a.newLabel(), done = t.a.newLabel();
    // The answer starts as 1 and only the branch target changes it to 0, so falling through means
    // the term is boxed.
    t.a.mov(t.CARG1, 1);
    // A test-and-branch reaches only 32K either way, so the label is resolved for that distance,
    // and its target is bound with bind_veneer_target below.
    t.branch_if_not_boxed(t.resolve_label(not_boxed, TestAssembler::disp32K), t.XREG[0]);
    t.a.b(done);
    t.bind_veneer_target(not_boxed);
    t.a.mov(t.CARG1, 0);
    t.a.bind(done);
    t.end_snippet();
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    Term list[2] = {NIL, NIL};
    // One boxed term against four others: a list pointer, a small integer, NIL and an atom. The
    // list pointer matters because it is a pointer too, yet must count as not boxed.
    for (auto [term, is_boxed] : {std::pair{make_boxed(boxed), 1}, {make_list(list), 0}, {make_small(3), 0},
                                  {NIL, 0}, {am_atom_put("a", 1), 0}}) {
        JitMachine m;
        m.regs.x_reg_array[0] = term;
        EXPECT_EQ(t.run(entry, m), (UWord)is_boxed) << term;
    }
}

TEST(Operands, TypesAndRangesOfOperands)
{
    static Term big[] = {make_pos_bignum_header(1), 1};
    static Term flo[] = {HEADER_FLONUM, 0};
    static Term tuple[] = {make_arityval(0)};
    static Term cons[] = {NIL, NIL};
    DruxFileLiteral literals[] = {{nullptr, make_boxed(big)},
                                  {nullptr, make_boxed(flo)},
                                  {nullptr, make_boxed(tuple)},
                                  {nullptr, make_list(cons)}};
    // The flags say which bounds count. The third entry sets only the upper flag, so its lower
    // bound of 0 is ignored and the range starts at MIN_SMALL.
    DruxFileType types[] = {{DRUX_TYPE_ANY, 0, DRUX_TYPE_MIN_DEFAULT, DRUX_TYPE_MAX_DEFAULT, 1},
                            {DRUX_TYPE_INTEGER, DRUX_TYPE_FLAG_LOWER | DRUX_TYPE_FLAG_UPPER, -3, 900, 1},
                            {DRUX_TYPE_ATOM | DRUX_TYPE_NIL, DRUX_TYPE_FLAG_UPPER, 0, 5, 1}};
    DruxFile file = {};
    file.static_literals.count = 4;
    file.static_literals.entries = literals;
    file.types.count = 3;
    file.types.entries = types;
    TestAssembler t("types", 1, 0, &file);

    // A register operand carries its number in the low ten bits and a type index above them: 3 | 1
    // << 10 is X3 with type entry 1, so -3 to 900. Index 0 is the entry for any type. An operand
    // without known bounds gets the whole small range, even the big integer literal; a small
    // immediate gets its own value as both bounds.
    struct Case {
        ArgVal arg;
        Uint32 type;
        Sint64 min, max;
    } cases[] = {
        {ArgVal(ArgValKind::Literal, 0), DRUX_TYPE_INTEGER, MIN_SMALL, MAX_SMALL},
        {ArgVal(ArgValKind::Literal, 1), DRUX_TYPE_FLOAT, MIN_SMALL, MAX_SMALL},
        {ArgVal(ArgValKind::Literal, 2), DRUX_TYPE_TUPLE, MIN_SMALL, MAX_SMALL},
        {ArgVal(ArgValKind::Literal, 3), DRUX_TYPE_CONS, MIN_SMALL, MAX_SMALL},
        {immed(NIL), DRUX_TYPE_NIL, MIN_SMALL, MAX_SMALL},
        {immed(make_small(-7)), DRUX_TYPE_INTEGER, -7, -7},
        {immed(am_atom_put("a", 1)), DRUX_TYPE_ATOM, MIN_SMALL, MAX_SMALL},
        {x_reg(3), DRUX_TYPE_ANY, MIN_SMALL, MAX_SMALL},
        {x_reg(3 | 1 << 10), DRUX_TYPE_INTEGER, -3, 900},
        {y_reg(2 | 2 << 10), DRUX_TYPE_ATOM | DRUX_TYPE_NIL, MIN_SMALL, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t.getTypeUnion(c.arg), c.type) << c.arg.value;
        EXPECT_EQ(t.getIntRange(c.arg), std::make_pair(c.min, c.max)) << c.arg.value;
    }
}

// The lookup ends the process, so EXPECT_DEATH runs it in a child process and matches the message
// on its error output. GoogleTest runs suites whose names end in DeathTest before the others.
TEST(OperandsDeathTest, ABinRefIsNoOperand)
{
    static Term bin_ref[BIN_REF_SIZE] = {HEADER_BIN_REF};
    EXPECT_DEATH(drux_term_type_union(make_boxed(bin_ref)), "tag_val_def error");
}

}  // namespace
