// The module assembler's reach machinery, run as generated code: references
// into other sections and stub sections, veneers for branches out of reach,
// the constant pool, label literals, operand lists, and the placement of
// stub sections.
#include <random>

#include "tests/drux/jit/jit_test_support.h"

using namespace asmjit;

namespace {

constexpr UWord WIDE = 0x123456789AULL;  // needs the pool: too wide for a move

UWord x_after(JitMachine& m, int n) { return m.regs.x_reg_array[n]; }

TEST(ModuleAssembler, ReferencesReachAcrossSections)
{
    TestAssembler t("cross", 2);
    static const UWord blob[2] = {0x1111, 0x2222};
    t.embed_rodata("blob", blob, sizeof blob);
    Label blob_label = t.code.labelByName("blob");

    Label entry = t.begin_snippet();
    // X0: a pool constant; X1, X2: the ".rodata" block through adr and a
    // literal load; X3, X4: absolute addresses of a text label and of the
    // block from label literals; X6: a text label's address as a constant.
    t.copy_to_register(x_reg(0), word(WIDE));
    t.a.adr(t.SCRATCH1, blob_label);
    t.a.ldr(t.XREG[1], arm::ptr(t.SCRATCH1, 8));
    t.a.ldr(t.XREG[2], arm::ptr(blob_label));
    Label here = t.a.newLabel();
    t.a.bind(here);
    t.a.ldr(t.XREG[3], t.embed_label(here, TestAssembler::disp32K));
    t.a.ldr(t.XREG[4], t.embed_label(blob_label, TestAssembler::disp32K));
    t.copy_to_register(x_reg(6), ArgVal(ArgValKind::Label, 1));
    t.end_snippet();
    t.bind_veneer_target(t.rawLabels.at(1));
    t.a.nop();
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    JitMachine m;
    t.run(entry, m);
    EXPECT_EQ(x_after(m, 0), WIDE);
    EXPECT_EQ(x_after(m, 1), 0x2222u);
    EXPECT_EQ(x_after(m, 2), 0x1111u);
    EXPECT_EQ(x_after(m, 3), (UWord)t.getCode(here));
    EXPECT_EQ(x_after(m, 4), (UWord)t.getCode("blob"));
    EXPECT_EQ(x_after(m, 6), (UWord)t.getCode(1));
    // The read-only section lies behind all code.
    EXPECT_GE((const char*)t.getCode("blob"), t.textEnd());
}

// The kind of instruction at an address: the veneers' one b, or their
// ldr-literal / br pair, and the bl of a call.
bool is_b(const void* at) { return (*(const Uint32*)at & 0xFC000000) == 0x14000000; }
bool is_ldr_literal(const void* at) { return (*(const Uint32*)at & 0xFF000000) == 0x58000000; }
bool is_br_addr_scratch(const void* at) { return *(const Uint32*)at == 0xD61F01C0; }  // br x14
bool is_bl(const void* at) { return (*(const Uint32*)at & 0xFC000000) == 0x94000000; }

// The target of the b or bl at at.
const char* branch_target(const void* at)
{
    Sint32 words = (Sint32)(*(const Uint32*)at << 6) >> 6;
    return (const char*)at + 4 * (Sint64)words;
}

// A tbz to a label 40 KiB behind it: no tbz reaches that far, so it names a
// veneer, placed later within its reach as a single b.
TEST(ModuleAssembler, BackwardBranchBeyondReachGoesThroughAVeneer)
{
    TestAssembler t;
    Label entry = t.begin_snippet();
    Label target = t.a.newLabel(), over = t.a.newLabel(), done = t.a.newLabel();
    t.a.b(over);
    t.a.bind(target);
    t.a.mov(t.XREG[0], 7);
    t.a.b(done);
    t.pad(40 * 1024);
    t.a.bind(over);
    t.a.mov(t.SCRATCH1, 0);
    Label via = t.resolve_label(target, TestAssembler::disp32K);
    EXPECT_NE(via.id(), target.id());
    Sint64 branch_at = t.offset();
    t.a.tbz(t.SCRATCH1, 0, via);
    t.a.mov(t.XREG[0], 1);
    t.a.bind(done);
    t.end_snippet();
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    Sint64 veneer_at = (Sint64)t.labelOffset(via);
    EXPECT_GT(veneer_at, branch_at);
    EXPECT_LE(veneer_at - branch_at, TestAssembler::disp32K);
    EXPECT_TRUE(is_b(t.getCode(via)));
    JitMachine m;
    t.run(entry, m);
    EXPECT_EQ(x_after(m, 0), 7u);
}

// Generates callee as a routine that sets X0 to 42 and returns: code of
// another module in the same code area. Its address.
const char* answer_42(TestAssembler& callee)
{
    Label routine = callee.a.newLabel();
    callee.a.bind(routine);
    callee.a.mov(callee.XREG[0], 42);
    callee.a.ret(a64::x30);
    callee.generate();
    return (const char*)callee.getCode(routine);
}

// A call of code outside the module goes through the module's far jump to
// it. Once the code is placed, a far jump within a branch's reach of its
// target (a routine of another module, in the same code area) starts with a
// branch to it; one beyond reach (a function of the runtime's own binary, as
// far away as it happens to lie) keeps its 64-bit move and indirect branch.
// The call reaches its target either way.
TEST(ModuleAssembler, FarJumpsWithinReachStartWithABranch)
{
    TestAssembler callee("callee");
    const char* near_target = answer_42(callee);
    ASSERT_EQ(callee.errors, 0) << callee.last_error;
    const char* far_target = (const char*)(const void*)&x_after;

    TestAssembler t;
    Label entry = t.begin_snippet();
    t.a.bl(t.resolve_fragment(near_target, TestAssembler::disp128MB));
    t.end_snippet();
    Label far_entry = t.a.newLabel();
    t.a.bind(far_entry);
    t.a.b(t.resolve_fragment(far_target, TestAssembler::disp128MB));
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    for (const char* target : {near_target, far_target}) {
        const char* jump = (const char*)t.getCode(t.fragmentLabels.at(target));
        Sint64 distance = target - jump;
        if (distance >= -(Sint64)TestAssembler::disp128MB - 4 && distance <= (Sint64)TestAssembler::disp128MB) {
            ASSERT_TRUE(is_b(jump));
            EXPECT_EQ(branch_target(jump), target);
        } else {
            EXPECT_EQ(*(const Uint32*)jump & 0xFF800000, 0xD2800000u) << "movz";
        }
    }
    EXPECT_TRUE(is_b(t.getCode(t.fragmentLabels.at(near_target))));
    JitMachine m;
    t.run(entry, m);
    EXPECT_EQ(x_after(m, 0), 42u);
}

// A fragment call or jump whose target lies within a branch's reach of the
// placed code is aimed straight at it; one beyond reach (an address far past
// the code area, never run) keeps going through the module's far jump,
// which keeps its 64-bit move and indirect branch. The call, and the jump
// taken as a tail call, both reach the routine.
TEST(ModuleAssembler, FragmentBranchesWithinReachGoStraightToTheirTarget)
{
    TestAssembler callee("callee");
    const char* near_target = answer_42(callee);
    ASSERT_EQ(callee.errors, 0) << callee.last_error;
    const char* far_target = near_target + 4 * (Sint64)TestAssembler::disp128MB;

    TestAssembler t;
    Label call_site = t.a.newLabel(), tail = t.a.newLabel(), far_site = t.a.newLabel();
    Label entry = t.begin_snippet();
    t.a.bind(call_site);
    t.emit_fragment_call(near_target);
    t.a.mov(t.XREG[1], t.XREG[0]);
    t.a.mov(t.XREG[0], 0);
    t.a.bl(tail);
    t.end_snippet();
    t.a.bind(tail);
    t.emit_fragment_jump(near_target);
    t.a.bind(far_site);
    t.emit_fragment_call(far_target);
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    EXPECT_TRUE(is_bl(t.getCode(call_site)));
    EXPECT_EQ(branch_target(t.getCode(call_site)), near_target);
    EXPECT_TRUE(is_b(t.getCode(tail)));
    EXPECT_EQ(branch_target(t.getCode(tail)), near_target);
    const void* far_jump = t.getCode(t.fragmentLabels.at(far_target));
    EXPECT_TRUE(is_bl(t.getCode(far_site)));
    EXPECT_EQ(branch_target(t.getCode(far_site)), far_jump);
    EXPECT_EQ(*(const Uint32*)far_jump & 0xFF800000, 0xD2800000u) << "movz";

    JitMachine m;
    t.run(entry, m);
    EXPECT_EQ(x_after(m, 1), 42u);
    EXPECT_EQ(x_after(m, 0), 42u);
}

// Forward branches name a veneer. A target bound within reach takes the
// veneer's place (no veneer code); one bound beyond reach is reached through
// a veneer placed before its deadline: ldr, br and the 8-byte address.
TEST(ModuleAssembler, ForwardBranchesGetVeneersOnlyBeyondReach)
{
    struct Case {
        TestAssembler::Displacement disp;
        size_t distance;
        bool veneer_code;
    } cases[] = {
        {TestAssembler::disp1MB, 100, false},
        {TestAssembler::disp32K, 100, false},
        {TestAssembler::disp32K, 40 * 1024, true},
        {TestAssembler::dispMin, 30 * 1024, true},
        {TestAssembler::disp1MB, 1100 * 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        TestAssembler t;
        Label entry = t.begin_snippet();
        Label target = t.a.newLabel(), done = t.a.newLabel();
        t.a.mov(t.SCRATCH1, 0);
        Label via = t.resolve_label(target, c.disp);
        EXPECT_NE(via.id(), target.id());
        Sint64 branch_at = t.offset();
        if (c.disp == TestAssembler::disp1MB)
            t.a.cbz(t.SCRATCH1, via);
        else
            t.a.tbz(t.SCRATCH1, 0, via);
        t.a.mov(t.XREG[0], 1);
        t.a.b(done);
        t.pad(c.distance);
        t.bind_veneer_target(target);
        t.a.mov(t.XREG[0], 9);
        t.a.bind(done);
        t.end_snippet();
        t.generate();
        ASSERT_EQ(t.errors, 0) << t.last_error;

        Sint64 veneer_at = (Sint64)t.labelOffset(via);
        if (c.veneer_code) {
            EXPECT_LE(veneer_at - branch_at, c.disp);
            EXPECT_TRUE(is_ldr_literal(t.getCode(via)));
            EXPECT_TRUE(is_br_addr_scratch((const char*)t.getCode(via) + 4));
        } else {
            EXPECT_EQ(veneer_at, (Sint64)t.labelOffset(target));
        }
        JitMachine m;
        t.run(entry, m);
        EXPECT_EQ(x_after(m, 0), 9u);
    }
}

// Loads of one constant share a slot while it is within their reach. A slot
// is placed late, when its deadline comes near, so loads far more than its
// reach apart may still share it: two slots take about twice the reach.
TEST(ModuleAssembler, ConstantSlotsAreSharedWithinReach)
{
    struct Case {
        size_t distance;
        size_t slots;
    } cases[] = {{10 * 1024, 1}, {40 * 1024, 1}, {70 * 1024, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        TestAssembler t;
        Label entry = t.begin_snippet();
        t.copy_to_register(x_reg(0), word(WIDE));
        t.pad(c.distance);
        t.copy_to_register(x_reg(1), word(WIDE));
        t.end_snippet();
        t.generate();
        ASSERT_EQ(t.errors, 0) << t.last_error;
        EXPECT_EQ(t.constants.count(word(WIDE)), c.slots);
        JitMachine m;
        t.run(entry, m);
        EXPECT_EQ(x_after(m, 0), WIDE);
        EXPECT_EQ(x_after(m, 1), WIDE);
    }
}

// A long module with constant loads and branches in every direction: every
// constant and veneer is placed at or before its deadline, and the library
// reports no reference out of reach.
TEST(ModuleAssembler, EveryStubIsPlacedWithinReach)
{
    TestAssembler t("long", 2000);
    std::mt19937 random(29);
    std::vector<int> bound;
    int next_label = 1;
    while (next_label < 2000) {
        t.check_pending_stubs();
        switch (random() % 6) {
        case 0:  // a constant from a small set, so that slots are shared
            t.load_pooled_word(t.SCRATCH1, t.embed_constant(word(WIDE + random() % 40), TestAssembler::disp32K));
            break;
        case 1:  // a short branch to any label, behind or ahead
            t.a.tbz(t.SCRATCH1, 3,
                    t.resolve_drux_label(ArgVal(ArgValKind::Label, 1 + random() % 1999), TestAssembler::disp32K));
            break;
        case 2:
            t.a.cbz(t.SCRATCH1,
                    t.resolve_drux_label(ArgVal(ArgValKind::Label, 1 + random() % 1999), TestAssembler::disp1MB));
            break;
        case 3:  // a label, now and then behind code that does not fall through
            if (random() % 2) {
                t.a.b(t.resolve_drux_label(ArgVal(ArgValKind::Label, 1 + random() % 1999), TestAssembler::disp128MB));
                t.lastNoFallthroughOffset = t.offset();
            }
            t.bind_veneer_target(t.rawLabels.at(next_label++));
            break;
        default:  // straight-line code
            for (int i = random() % 64; i > 0; i--)
                t.a.nop();
        }
    }
    t.generate();
    EXPECT_EQ(t.errors, 0) << t.last_error;
    EXPECT_TRUE(t.pendingConstants.empty());
    EXPECT_TRUE(t.pendingVeneers.empty());
    for (const auto& [value, constant] : t.constants)
        EXPECT_LE((Sint64)t.labelOffset(constant.anchor), constant.deadline);
    int placed = 0;
    for (const auto& [target, veneer] : t.veneers) {
        EXPECT_LE((Sint64)t.labelOffset(veneer.anchor), veneer.deadline);
        placed += t.labelOffset(veneer.anchor) != t.labelOffset(veneer.target);
    }
    EXPECT_GT(placed, 0);  // the case is not trivial
}

// Thousands of stubs coming due within one stretch: distinct constants, one
// per load; short branches (tbz) and conditional branches (cbz) to distinct
// labels that lie beyond 48 KiB of code. The sections come early enough
// for each stub to lie within its deadline.
TEST(ModuleAssembler, CrowdedStubsArePlacedWithinReach)
{
    struct Case {
        const char* what;
        int count;
        int kind;  // 0 constants, 1 tbz, 2 cbz
    };
    const Case cases[] = {
        {"30000 constants", 30000, 0},
        {"6000 far tbz targets", 6000, 1},
        {"350 far tbz targets", 350, 1},
        {"20000 far cbz targets", 20000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestAssembler t("crowded", c.count + 1);
        Label entry = t.begin_snippet();
        for (int i = 0; i < c.count; i++) {
            t.check_pending_stubs();
            const ArgVal target(ArgValKind::Label, (UWord)i + 1);
            if (c.kind == 0)
                t.load_pooled_word(t.SCRATCH1, t.embed_constant(word(WIDE + i), TestAssembler::disp32K));
            else if (c.kind == 1)
                t.a.tbnz(t.SCRATCH1, 0, t.resolve_drux_label(target, TestAssembler::disp32K));
            else
                t.a.cbnz(t.SCRATCH1, t.resolve_drux_label(target, TestAssembler::disp1MB));
        }
        t.pad(48 * 1024);
        for (int i = 0; i < c.count; i++) {
            t.check_pending_stubs();
            t.bind_veneer_target(t.rawLabels.at(i + 1));
            t.a.nop();
        }
        t.a.mov(t.SCRATCH1, 0);
        t.end_snippet();
        t.generate();
        ASSERT_TRUE(t.generated) << t.error();
        EXPECT_EQ(t.errors, 0) << t.last_error;
        int late = 0;
        for (const auto& [value, constant] : t.constants)
            late += (Sint64)t.labelOffset(constant.anchor) > constant.deadline;
        for (const auto& [target, veneer] : t.veneers)
            late += (Sint64)t.labelOffset(veneer.anchor) > veneer.deadline;
        EXPECT_EQ(late, 0);
        JitMachine m;
        t.run(entry, m);
    }
}

// A stub section due behind an unconditional branch needs no branch around
// it and comes at the earlier threshold; elsewhere it waits for the later one
// and is jumped over.
TEST(ModuleAssembler, StubSectionsPreferPlacesWithoutFallthrough)
{
    for (bool behind_branch : {true, false}) {
        SCOPED_TRACE(behind_branch);
        TestAssembler t;
        Label entry = t.begin_snippet();
        t.lastStubCheckOffset = t.offset();
        // A reach that makes the constant due at the first periodic check,
        // though not before: 8 KiB ahead of a check stay clear of deadlines.
        t.load_pooled_word(t.XREG[0], t.embed_constant(word(WIDE), (TestAssembler::Displacement)12240));
        Label done = t.a.newLabel();
        while (t.offset() < t.lastStubCheckOffset + 3970)
            t.a.nop();
        if (behind_branch) {
            t.a.b(done);
            t.lastNoFallthroughOffset = t.offset();
        }
        Sint64 before = t.offset();
        t.check_pending_stubs();
        const auto& constant = t.constants.find(word(WIDE))->second;
        if (behind_branch) {
            EXPECT_EQ(t.labelOffset(constant.anchor), (size_t)(before + 7) / 8 * 8);
        } else {
            EXPECT_EQ(t.offset(), before);  // not due yet
            while (t.offset() <= t.lastStubCheckOffset + 4096)
                t.a.nop();
            before = t.offset();
            t.check_pending_stubs();
            // A branch over the section comes first.
            EXPECT_TRUE(is_b(t.code.textSection()->data() + before));
            EXPECT_GE(t.labelOffset(constant.anchor), (size_t)before + 4);
        }
        t.a.bind(done);
        t.end_snippet();
        t.generate();
        ASSERT_EQ(t.errors, 0) << t.last_error;
        JitMachine m;
        t.run(entry, m);
        EXPECT_EQ(x_after(m, 0), WIDE);
    }
}

// Operand lists in memory: up to six inline behind a branch, more in
// ".rodata" behind an address literal; registers coded as n * 16 + 3 (X)
// and n * 16 + 7 (Y), literals patched in.
TEST(ModuleAssembler, OperandListsInMemory)
{
    const Term literal = make_small(4242);
    for (size_t n : {6, 7}) {
        SCOPED_TRACE(n);
        TestAssembler t("lists", 2);
        ArgVal args[] = {x_reg(5),
                         y_reg(5),
                         word(WIDE),
                         immed(make_small(-3)),
                         ArgVal(ArgValKind::Label, 1),
                         ArgVal(ArgValKind::Literal, (UWord)-1),
                         word(77)};
        Label entry = t.begin_snippet();
        t.embed_vararg_rodata(std::span<const ArgVal>(args, n), t.SCRATCH1);
        t.a.mov(t.CARG1, t.SCRATCH1);
        t.end_snippet();
        t.bind_veneer_target(t.rawLabels.at(1));
        t.a.nop();
        t.generate();
        ASSERT_EQ(t.errors, 0) << t.last_error;
        t.patchLiteral(t.rw, -1, literal);

        JitMachine m;
        const UWord* list = (const UWord*)t.run(entry, m);
        EXPECT_EQ((const char*)list >= t.textEnd(), n > 6);
        const UWord expected[] = {83, 87, WIDE, make_small(-3), (UWord)t.getCode(1), literal, 77};
        for (size_t i = 0; i < n; i++)
            EXPECT_EQ(list[i], expected[i]) << i;
    }
}

// The room for a native-function stub: a function shorter than 240 bytes is
// padded to that size.
TEST(ModuleAssembler, NifPaddingMakesRoomForAStub)
{
    struct Case {
        size_t body;
        size_t padding;
    } cases[] = {{200, 40}, {240, 0}, {300, 0}};
    for (const Case& c : cases) {
        TestAssembler t("nifs", 3, 1);
        t.bind_veneer_target(t.rawLabels.at(1));
        t.functions.push_back(1);
        t.a.embedUInt64(0);  // stands for the information block
        t.bind_veneer_target(t.rawLabels.at(2));
        for (size_t i = 0; i < c.body; i += 4)
            t.a.nop();
        Sint64 before = t.offset();
        t.emit_i_nif_padding();
        EXPECT_EQ((size_t)(t.offset() - before), c.padding) << c.body;
    }
}

// Labels of the module are named only for a listing: functions as
// Function/Arity, the others by number, veneers after their target.
TEST(ModuleAssembler, LabelsAreNamedForTheListing)
{
    ScratchDirectory dir;
    DruxFileExport exports[] = {{am_atom_put("foo", 3), 2, 2}};
    DruxFileExport locals[] = {{am_atom_put("bar", 3), 0, 4}};
    DruxFileLambda lambdas[] = {{0, 0, am_atom_put("fun", 3), 0, 1, 4}, {1, 0, am_atom_put("fun", 3), 2, 3, 5}};
    DruxFile file = {};
    file.exports.count = 1;
    file.exports.entries = exports;
    file.locals.count = 1;
    file.locals.entries = locals;
    file.lambdas.count = 2;
    file.lambdas.entries = lambdas;

    for (bool dump : {false, true}) {
        drux_jit_set_asm_dump(dump);
        TestAssembler t("named", 6, 0, &file);
        drux_jit_set_asm_dump(false);
        const char* names[] = {"label_1", "foo/2", "label_3", "bar/0", "label_5"};
        for (int i = 1; i < 6; i++) {
            const char* name = t.code.labelEntry(t.rawLabels.at(i))->name();
            EXPECT_STREQ(name, dump ? names[i - 1] : "");
        }
        Label via = t.resolve_drux_label(ArgVal(ArgValKind::Label, 2), TestAssembler::disp32K);
        EXPECT_STREQ(t.code.labelEntry(via)->name(), dump ? "@foo/2-0" : "");

        // A lambda without free variables starts at its label; the others
        // at a trampoline of their own.
        for (int i = 1; i < 6; i++)
            t.bind_veneer_target(t.rawLabels.at(i));
        t.a.nop();
        t.a.bind(t.lambdas.at(1).trampoline);
        t.a.nop();
        t.generate();
        EXPECT_EQ(t.getLambda(0), t.getCode(4));
        EXPECT_NE(t.getLambda(1), t.getCode(5));
    }
}

// A reference the library cannot encode (a short branch past its reach,
// made without the label rule) fails code generation with the library's
// text, with or without a listing; nothing is allocated.
TEST(ModuleAssembler, AnEncodingErrorFailsCodeGeneration)
{
    for (bool dump : {false, true}) {
        ScratchDirectory dir;
        drux_jit_set_asm_dump(dump);
        TestAssembler t("unreachable");
        drux_jit_set_asm_dump(false);
        Label far = t.a.newLabel();
        t.a.tbz(t.SCRATCH1, 0, far);
        t.embed_zeros(64 * 1024);
        t.a.bind(far);
        t.a.ret(a64::x30);
        t.generate();
        EXPECT_FALSE(t.generated) << dump;
        EXPECT_EQ(t.exec, nullptr);
        EXPECT_FALSE(t.error().empty());
        EXPECT_EQ(t.error(), t.last_error);
    }
}

// Control that reaches an instruction that must never run stops the runtime.
TEST(ModuleAssemblerDeathTest, NyiStopsTheRuntime)
{
    TestAssembler t;
    Label entry = t.begin_snippet();
    t.emit_nyi("the message");
    t.end_snippet();
    t.generate();
    JitMachine m;
    EXPECT_DEATH(t.run(entry, m), "NYI: the message");
}

}  // namespace
