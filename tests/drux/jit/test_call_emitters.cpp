// Calls and returns run as generated code: functions of a test module call
// each other locally and through an export entry, in body and tail forms,
// with every frame shape a last call with a move can take. Each callee
// records the stack top it sees and the export entry in CARG1, so a tail call
// that grew the stack or lost the entry shows.
#include <vector>

#include "drux/jit/arm/drux_asm_global.h"
#include "tests/drux/jit/jit_test_support.h"

using namespace asmjit;

namespace {

constexpr UWord SWITCHED = 0x5C11;

// The test's own return switch: ends the snippet, LR in TMP_MEM1.
struct SwitchFragment {
    TestAssembler t{"call_fragments"};
    Label entry;
    SwitchFragment()
    {
        entry = t.a.newLabel();
        t.a.bind(entry);
        t.a.str(a64::x30, t.TMP_MEM1);
        t.a.mov(t.CARG1, imm(SWITCHED));
        t.end_snippet();
        t.generate();
    }
};

const void* switch_fragment()
{
    static SwitchFragment f;
    return f.t.getCode(f.entry);
}

ArgVal exp(UWord n) { return ArgVal(ArgValKind::Export, n); }
Term* x(JitMachine& m) { return m.regs.x_reg_array; }

// Binds label n to a function's entry with its prologue and a frame of
// frame Y slots (none for 0); the return address is pushed, as the
// dispatcher pushes it in front of the first instruction off the leaf path.
void open_function(TestAssembler& t, UWord n, UWord frame = 0)
{
    t.emit_label(label(n));
    t.emit_i_breakpoint_trampoline();
    t.leave_leaf_path(true);
    if (frame)
        t.emit_allocate(w(frame), w(1));
}

// Callees: label 2 + i takes its argument from X register callee_regs[i]
// and returns it plus one; it records STOP in X9 and CARG1 in X10.
constexpr int callee_regs[] = {0, 1, 7};
constexpr UWord FIRST_CALLER = 5;

int callee_label(int reg)
{
    for (int i = 0; i < 3; i++)
        if (callee_regs[i] == reg)
            return 2 + i;
    return -1;
}

// The entry an import slot names: only the code address for code index 1
// is set, so a load through another index crashes.
struct FakeExport {
    const void* addresses[4] = {};
};

struct CallModule {
    TestAssembler t;
    std::vector<Label> entries;
    FakeExport exports[3];

    explicit CallModule(int num_labels) : t("calls", num_labels, 0, nullptr, test_global_assembler())
    {
        t.fragments[DruxGlobalLabel::dispatch_return] = switch_fragment();
        for (int i = 0; i < 3; i++) {
            open_function(t, 2 + i);
            t.a.str(t.STOP, t.getXRef(9));
            t.a.str(t.CARG1, t.getXRef(10));
            t.emit_i_move(x_reg(callee_regs[i]), x_reg(0));
            t.emit_i_plus(label(0), w(1), x_reg(0), immed(make_small(1)), x_reg(0));
            t.emit_return();
        }
    }
    // A snippet that sets CODE_IX to 1, runs emit and answers X0.
    size_t snippet(const std::function<void(TestAssembler&)>& emit)
    {
        entries.push_back(t.begin_snippet());
        t.a.mov(t.CODE_IX, imm(1));
        emit(t);
        t.a.mov(t.CARG1, t.XREG[0]);
        t.end_snippet();
        return entries.size() - 1;
    }
    void generate()
    {
        t.generate();
        ASSERT_EQ(t.errors, 0) << t.last_error;
        for (int i = 0; i < 3; i++) {
            exports[i].addresses[1] = t.getCode(t.rawLabels.at(2 + i));
            t.patchImport(t.rw, i, &exports[i]);
        }
    }
    UWord run(size_t i, JitMachine& m) { return t.run(entries.at(i), m); }
};

void prepare(JitMachine& m, Sint reds = 1000)
{
    m.proc.htop = m.stack;
    m.proc.stop = m.stack + 1024;
    m.proc.reds_left = (Sint32)reds;
    x(m)[0] = make_small(41);
}

// A last call with a move leaves the destination, LR and STOP as a plain
// move, deallocate and pop would, whatever shape the frame has.
TEST(CallEmitters, LastCallsWithAMoveInEveryFrameShape)
{
    struct Case {
        int s, n, dst;
        bool ext;
    };
    std::vector<Case> cases;
    for (bool ext : {false, true})
        for (Case c : {Case{0, 1, 0, false}, Case{0, 31, 0, false}, Case{0, 32, 0, false}, Case{99, 100, 0, false}, Case{0, 1, 7, false}, Case{2, 5, 1, false},
                       Case{0, 3, 7, false}, Case{4, 5, 7, false}}) {
            c.ext = ext;
            cases.push_back(c);
        }

    CallModule mod((int)(FIRST_CALLER + cases.size()));
    TestAssembler& t = mod.t;
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        open_function(t, FIRST_CALLER + i, (UWord)c.n);
        t.emit_i_move(x_reg(0), y_reg(c.s));
        for (int r : {0, 1, 7})
            t.emit_i_move(immed(make_small(-100)), x_reg(r));
        int callee = callee_label(c.dst);
        if (c.ext)
            t.emit_move_call_ext_last(y_reg(c.s), x_reg(c.dst), exp((UWord)callee - 2), w((UWord)c.n));
        else
            t.emit_move_call_last(y_reg(c.s), x_reg(c.dst), label((UWord)callee), w((UWord)c.n));
    }
    for (size_t i = 0; i < cases.size(); i++)
        mod.snippet([i](TestAssembler& t) { t.emit_i_call(label(FIRST_CALLER + i)); });
    mod.generate();

    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "Y" << c.s << " frame " << c.n << " X" << c.dst << " ext " << c.ext);
        JitMachine m;
        prepare(m);
        EXPECT_EQ(mod.run(i, m), make_small(42));
        EXPECT_EQ(m.proc.stop, m.stack + 1024);
        // The callee saw only its own return address pushed.
        EXPECT_EQ(x(m)[9], (Term)(m.stack + 1023));
        if (c.ext) {
            EXPECT_EQ(x(m)[10], (Term)&mod.exports[callee_label(c.dst) - 2]);
        }
    }
}

TEST(CallEmitters, CallsReturnsAndTailCalls)
{
    CallModule mod(FIRST_CALLER + 4);
    TestAssembler& t = mod.t;
    // 5: a frame of 2, then a local last call. 6: no frame, a local tail
    // call. 7: a frame of 2, a remote last call. 8: a remote tail call.
    open_function(t, 5, 2);
    t.emit_i_call_last(label(2), w(2));
    open_function(t, 6);
    t.emit_i_call_only(label(2));
    open_function(t, 7, 2);
    t.emit_i_call_ext_last(exp(0), w(2));
    open_function(t, 8);
    t.emit_i_call_ext_only(exp(0));

    mod.snippet([](TestAssembler& t) { t.emit_i_call(label(2)); });
    mod.snippet([](TestAssembler& t) { t.emit_i_call_ext(exp(0)); });
    for (UWord f = 5; f <= 8; f++)
        mod.snippet([f](TestAssembler& t) { t.emit_i_call(label(f)); });
    mod.generate();

    const char* names[] = {"i_call", "i_call_ext", "i_call_last", "i_call_only", "i_call_ext_last",
                           "i_call_ext_only"};
    for (size_t i = 0; i < std::size(names); i++) {
        SCOPED_TRACE(names[i]);
        JitMachine m;
        prepare(m);
        EXPECT_EQ(mod.run(i, m), make_small(42));
        EXPECT_EQ(m.proc.stop, m.stack + 1024);
        EXPECT_EQ(x(m)[9], (Term)(m.stack + 1023));
        if (strstr(names[i], "ext")) {
            EXPECT_EQ(x(m)[10], (Term)&mod.exports[0]);
        }
        EXPECT_EQ(m.proc.reds_left, 1000 - 1);  // one return, one reduction
    }
}

// A return counts one reduction; made with none left it switches the
// process out with LR holding where to resume.
TEST(CallEmitters, ReturnsCountReductions)
{
    CallModule mod(FIRST_CALLER + 1);
    TestAssembler& t = mod.t;
    // 5: keeps X0 in Y0, clobbers X0, returns Y0 with move_deallocate_return.
    open_function(t, 5, 1);
    t.emit_i_move(x_reg(0), y_reg(0));
    t.emit_i_move(immed(make_small(5)), x_reg(0));
    t.emit_move_deallocate_return();
    mod.snippet([](TestAssembler& t) { t.emit_i_call(label(2)); });
    mod.snippet([](TestAssembler& t) { t.emit_i_call(label(5)); });
    mod.generate();

    for (Sint reds : {1, 0}) {
        JitMachine m;
        prepare(m, reds);
        UWord got = mod.run(0, m);
        EXPECT_EQ(m.proc.reds_left, reds - 1);
        if (reds == 1) {
            EXPECT_EQ(got, make_small(42));
            EXPECT_EQ(m.proc.stop, m.stack + 1024);
        } else {
            EXPECT_EQ(got, SWITCHED);
            EXPECT_EQ(x(m)[0], make_small(42));  // the value returned
            const char* resume = (const char*)m.regs.tmp_mem[0];
            EXPECT_GT(resume, (const char*)mod.t.getCode(mod.entries[0]));
            EXPECT_LT(resume, (const char*)mod.t.getCode(mod.entries[1]));
        }
    }
    JitMachine m;
    prepare(m);
    EXPECT_EQ(mod.run(1, m), make_small(41));
    EXPECT_EQ(m.proc.stop, m.stack + 1024);
}

}  // namespace
