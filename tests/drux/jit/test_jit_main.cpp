// The JIT as start-up leaves it: the export entries and trap exports of the
// built-in functions, the shared fragments and the internal module; and
// generated code running through the fragments of function information
// blocks and breakpoint switches.
#include "drux/bif/qrts_bif.h"
#include "drux/code/drux_ops.h"
#include "drux/code/qrts_export.h"
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/trace/qrts_debug_bp.h"
#include "tests/drux/jit/jit_test_support.h"
#include "tests/support/code_tables_support.h"

using namespace asmjit;

namespace {

// Every row of the BIF table has its export entry, running through the
// export trampoline in every code index, and its trap export calling the
// row's native function.
TEST(JitStart, EveryBuiltInFunctionHasItsExportEntryAndTrapExport)
{
    test_boot_code_tables();
    ASSERT_NE(drux_shared_code.export_trampoline, nullptr);
    const unsigned active = qrts_active_code_ix();
    int found = 0;
    for (int i = 0; i < QRTS_BIF_SIZE; i++) {
        const BifEntry& row = bif_table[i];
        SCOPED_TRACE(i);
        const export_* ep = qrts_find_export_entry(row.module, row.name, row.arity, active);
        ASSERT_NE(ep, nullptr);
        found++;
        EXPECT_EQ(ep->bif_number, i);
        EXPECT_EQ(ep->code_info[0], 0u);
        for (int ix = 0; ix < QRTS_NUM_CODE_IX; ix++)
            EXPECT_EQ(ep->addresses[ix], drux_shared_code.export_trampoline);
        EXPECT_EQ(ep->addresses[QRTS_SAVE_CALLS_CODE_IX], drux_shared_code.save_calls_export);

        const export_& trap = bif_trap_exports__[i];
        EXPECT_EQ(trap.info.module, row.module);
        EXPECT_EQ(trap.info.function, row.name);
        EXPECT_EQ(trap.info.arity, row.arity);
        EXPECT_EQ(trap.trampoline.op, (UWord)DRUX_OP_call_bif_W);
        EXPECT_EQ(trap.trampoline.bif, row.f);
        EXPECT_EQ(trap.addresses[0], drux_shared_code.export_trampoline);
    }
    EXPECT_EQ(found, 547);
}

const char* address(DruxGlobalLabel label) { return (const char*)drux_global_assembler->get(label); }

// Fragments lie in number order, each on an 8-byte boundary; the inner
// labels lie inside the fragments that bind them; the globals hold the
// fragments start-up names for them.
TEST(JitStart, FragmentsAndInnerLabelsHaveTheirPlaces)
{
    ASSERT_NE(drux_global_assembler, nullptr);
    const char* previous = nullptr;
    for (int n = 0; n < DRUX_GLOBAL_FRAGMENTS; n++) {
        const char* at = address((DruxGlobalLabel)n);
        SCOPED_TRACE(DruxGlobalAssembler::labelName((DruxGlobalLabel)n));
        EXPECT_EQ((UWord)at % 8, 0u);
        EXPECT_GT(at, previous);
        previous = at;
    }

    struct Inner {
        DruxGlobalLabel label, owner, next;
    } inner[] = {
        {DruxGlobalLabel::context_switch, DruxGlobalLabel::process_main, DruxGlobalLabel::raise_exception},
        {DruxGlobalLabel::context_switch_simplified, DruxGlobalLabel::process_main,
         DruxGlobalLabel::raise_exception},
        {DruxGlobalLabel::do_schedule, DruxGlobalLabel::process_main, DruxGlobalLabel::raise_exception},
        {DruxGlobalLabel::i_line_breakpoint_cleanup, DruxGlobalLabel::i_line_breakpoint_trampoline_shared,
         DruxGlobalLabel::i_loop_rec_shared},
    };
    for (const Inner& i : inner) {
        SCOPED_TRACE(DruxGlobalAssembler::labelName(i.label));
        EXPECT_GT(address(i.label), address(i.owner));
        EXPECT_LT(address(i.label), address(i.next));
    }

    struct Global {
        QrtsCodePtr value;
        DruxGlobalLabel label;
    } globals[] = {
        {drux_shared_code.save_calls_export, DruxGlobalLabel::dispatch_save_calls_export},
        {drux_shared_code.save_calls_fun, DruxGlobalLabel::dispatch_save_calls_fun},
        {drux_shared_code.export_trampoline, DruxGlobalLabel::export_trampoline},
        {drux_shared_code.bif_export_trap, DruxGlobalLabel::bif_export_trap},
        {drux_shared_code.exit, DruxGlobalLabel::process_exit},
        {drux_shared_code.unloaded_fun, DruxGlobalLabel::unloaded_fun},
        {drux_shared_code.i_line_breakpoint_cleanup, DruxGlobalLabel::i_line_breakpoint_cleanup},
    };
    for (const Global& g : globals)
        EXPECT_EQ(g.value, address(g.label)) << DruxGlobalAssembler::labelName(g.label);
}

// Each function of the internal module is its body behind an information
// block naming it.
TEST(JitStart, TheInternalModuleNamesItsFunctions)
{
    const Term module = am_atom_put("qrts_druxasm", 12);
    struct Function {
        QrtsCodePtr body;
        Term name;
        Uint arity;
    } functions[] = {
        {drux_shared_code.run_process, am_run_process, 3},     {drux_shared_code.normal_exit, am_normal_exit, 0},
        {drux_shared_code.continue_exit, am_continue_exit, 0}, {drux_shared_code.exception_trace, am_exception_trace, 0},
        {drux_shared_code.return_trace, am_return_trace, 0},   {drux_shared_code.return_to_trace, am_return_to_trace, 0},
        {drux_shared_code.call_trace_return, am_call_trace_return, 0},
    };
    for (const Function& f : functions) {
        ASSERT_NE(f.body, nullptr);
        const QrtsCodeMFA_* mfa = (const QrtsCodeMFA_*)f.body - 1;
        EXPECT_EQ(mfa->module, module);
        EXPECT_EQ(mfa->function, f.name);
        EXPECT_EQ(mfa->arity, f.arity);
    }
}

// Sends the code of a shared fragment that is not built yet to target (a far
// jump written over the fragment's start) while it lives.
class FragmentDetour {
public:
    FragmentDetour(DruxGlobalLabel label, const void* target)
        : at((char*)drux_global_assembler->getWritable(address(label))), exec(address(label))
    {
        Uint32 code[5];
        int n = 0;
        for (int part = 0; part < 4; part++) {
            const UWord bits = ((UWord)target >> (16 * part)) & 0xFFFF;
            if (!bits)
                continue;
            const Uint32 op = n == 0 ? 0xD2800000 : 0xF2800000;  // movz, then movk, into x14
            code[n++] = op | (Uint32)part << 21 | (Uint32)bits << 5 | 14;
        }
        code[n++] = 0xD61F0000 | 14 << 5;  // br x14
        size = 4 * n;
        EXPECT_GE(address((DruxGlobalLabel)((int)label + 1)) - (const char*)exec, (long)size) << "room for the jump";
        memcpy(saved, at, size);
        drux_jit_write_access(true);
        memcpy(at, code, size);
        drux_jit_flush_icache(exec, size);
    }
    ~FragmentDetour()
    {
        memcpy(at, saved, size);
        drux_jit_flush_icache(exec, size);
    }

private:
    char* at;  // the writable view of the fragment's start
    const void* exec;
    size_t size;
    Uint32 saved[5];
};


// Emits function 1 of a module: its information block (label 1), its entry
// (label 2) with the breakpoint prologue, then a body that returns 42 to its
// caller.
void emit_breakpoint_function(TestAssembler& t, const char* name)
{
    const ArgVal first[] = {label(1)}, second[] = {label(2), word(8)};
    const ArgVal info[] = {word(1), immed(am_atom_put("jit_main", 8)), immed(am_atom_put(name, (Sint)strlen(name))),
                           word(0)};
    t.emit(DRUX_OP_i_func_label_L, first);
    t.emit(DRUX_OP_i_func_info_IaaI, info);
    t.emit(DRUX_OP_aligned_label_Lt, second);
    t.emit(DRUX_OP_i_breakpoint_trampoline, {});
    t.a.mov(t.CARG1, 42);
    t.a.ret(a64::x30);
    t.lastNoFallthroughOffset = t.offset();
}

// A function without a matching clause (control reaching its information
// block) raises error:function_clause naming the function, at the raise
// fragment with the MFA in the first argument.
TEST(JitFragments, AnInformationBlockRaisesFunctionClause)
{
    TestAssembler t("jit_main", 3, 1, nullptr, drux_global_assembler);
    Label entry = t.begin_snippet(), raised = t.a.newLabel();
    t.a.b(t.rawLabels.at(1));
    t.a.bind(raised);
    t.end_snippet();
    emit_breakpoint_function(t, "clauses");
    t.generate_functions(1);
    ASSERT_EQ(t.errors, 0) << t.last_error;

    FragmentDetour detour(DruxGlobalLabel::raise_exception_shared, t.getCode(raised));
    JitMachine m;
    m.proc.stop = m.stack + 512;
    const QrtsCodeMFA_* mfa = (const QrtsCodeMFA_*)((const char*)t.getCode(1) + DRUX_FUNC_INFO_MFA);
    EXPECT_EQ(t.run(entry, m), (UWord)mfa);
    EXPECT_EQ(m.proc.fail_reason, 0x1850u);
    EXPECT_EQ(m.proc.current_mfa, mfa);
    EXPECT_EQ(mfa->function, am_atom_put("clauses", 7));
}

// What the breakpoint fragment called, in order: 'b' for the local
// breakpoint, 'n' for the early native-function call.
char breakpoint_log[8];
int breakpoint_log_size;
void log_generic_bp_local() { breakpoint_log[breakpoint_log_size++] = 'b'; }
void log_call_nif_early() { breakpoint_log[breakpoint_log_size++] = 'n'; }

// The prologue's switch, off as emitted (a nop), skips the breakpoint
// fragment; switched on (a branch to the pad in front of the information
// block), the fragment reads the flag byte afresh at every call: the
// breakpoint for bit 1, the early native-function call for bit 0, both in
// that order, neither (flags cleared meanwhile) going straight on to the
// body with the return address back in LR. The early call here logs and
// goes on into the body the same way.
TEST(JitFragments, TheBreakpointSwitchAndFlags)
{
    TestAssembler t("jit_main", 3, 1, nullptr, drux_global_assembler);
    Label entry = t.begin_snippet(), early = t.a.newLabel();
    t.a.bl(t.rawLabels.at(2));
    t.end_snippet();
    t.a.bind(early);
    t.a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    t.a.mov(a64::x29, a64::sp);
    t.a.mov(a64::x14, (UWord)log_call_nif_early);
    t.a.blr(a64::x14);
    t.a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    t.a.add(a64::x14, a64::x30, DRUX_FUNC_INFO_SIZE + DRUX_FUNC_PROLOGUE_SIZE);
    t.a.ldr(a64::x30, arm::ptr_post(t.STOP, 8));
    t.a.br(a64::x14);
    emit_breakpoint_function(t, "traced");
    t.generate_functions(1);
    ASSERT_EQ(t.errors, 0) << t.last_error;

    FragmentDetour bp(DruxGlobalLabel::generic_bp_local, (const void*)log_generic_bp_local);
    FragmentDetour nif(DruxGlobalLabel::call_nif_early, t.getCode(early));
    char* info = (char*)t.getWritable(t.getCode(1));  // written through the writable view
    Uint32* switch_word = (Uint32*)(info + DRUX_FUNC_INFO_SIZE);
    EXPECT_EQ(*switch_word, DRUX_BP_SWITCH_OFF) << "emitted switched off";

    struct Case {
        Uint32 switch_word;
        byte flags;
        const char* calls;
    } cases[] = {
        {DRUX_BP_SWITCH_OFF, 3, ""}, {DRUX_BP_SWITCH_ON, 0, ""},   {DRUX_BP_SWITCH_ON, 1, "n"},
        {DRUX_BP_SWITCH_ON, 2, "b"}, {DRUX_BP_SWITCH_ON, 3, "bn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.switch_word << " flags " << (int)c.flags);
        *switch_word = c.switch_word;
        info[DRUX_FUNC_INFO_FLAGS_BYTE] = (char)c.flags;
        t.flush();
        breakpoint_log_size = 0;
        JitMachine m;
        m.proc.stop = m.stack + 512;
        EXPECT_EQ(t.run(entry, m), 42u);
        EXPECT_EQ(std::string(breakpoint_log, breakpoint_log_size), c.calls);
        EXPECT_EQ(m.proc.stop, m.stack + 512) << "the prologue's push is popped";
    }
}

// A function whose body begins with its entry's reduction count has that
// instruction as its switch while off (its counting byte set), and the
// breakpoint fragment counts the reduction while the switch is on: a call
// and its return count two reductions either way.
TEST(JitFragments, TheSwitchCountsTheEntrysReduction)
{
    TestAssembler t("jit_main", 3, 1, nullptr, drux_global_assembler);
    Label entry = t.begin_snippet();
    t.a.bl(t.rawLabels.at(2));
    t.end_snippet();
    const ArgVal first[] = {label(1)}, second[] = {label(2), word(8)};
    const ArgVal info[] = {word(1), immed(am_atom_put("jit_main", 8)), immed(am_atom_put("counted", 7)), word(0)};
    t.emit(DRUX_OP_i_func_label_L, first);
    t.emit(DRUX_OP_i_func_info_IaaI, info);
    t.emit(DRUX_OP_aligned_label_Lt, second);
    t.emit(DRUX_OP_i_breakpoint_trampoline, {});
    t.emit(DRUX_OP_i_test_yield, {});
    t.emit(DRUX_OP_return, {});
    t.generate_functions(1);
    ASSERT_EQ(t.errors, 0) << t.last_error;

    char* ci = (char*)t.getWritable(t.getCode(1));
    Uint32* switch_word = (Uint32*)(ci + DRUX_FUNC_INFO_SIZE);
    EXPECT_EQ(*switch_word, DRUX_BP_SWITCH_OFF_COUNTING);
    EXPECT_EQ(ci[DRUX_FUNC_INFO_COUNTING_BYTE], 1);
    for (Uint32 word : {DRUX_BP_SWITCH_OFF_COUNTING, DRUX_BP_SWITCH_ON}) {
        SCOPED_TRACE(testing::Message() << std::hex << word);
        *switch_word = word;
        t.flush();
        JitMachine m;
        m.proc.stop = m.stack + 512;
        m.proc.reds_left = 100;
        t.run(entry, m);
        EXPECT_EQ(m.proc.reds_left, 98);
        EXPECT_EQ(m.proc.stop, m.stack + 512);
    }
}

// Instructions the dispatcher refuses, and code that must never run: an
// unknown instruction number and a missing operand stop the assembly;
// running past the last function or into a never-called instruction stops
// the runtime with its text.
TEST(JitDispatchDeathTest, RefusedInstructionsAndCodeThatMustNotRun)
{
    EXPECT_DEATH(
        {
            TestAssembler t("jit_main");
            t.emit(DRUX_NUM_SPECIFIC_OPS, {});
        },
        "0 && \"Invalid instruction\"");
    auto short_info = [] {
        TestAssembler t("jit_main", 2, 1, nullptr, drux_global_assembler);
        const ArgVal info[] = {word(1), immed(am_atom_put("jit_main", 8))};
        t.emit(DRUX_OP_i_func_info_IaaI, info);
    };
    EXPECT_DEATH(short_info(), "index < _size");
    const std::pair<int, const char*> never[] = {
        {-1, "NYI: int_code_end"},
        {DRUX_OP_call_error_handler, "NYI: call_error_handler should never be called"},
        {DRUX_OP_i_generic_breakpoint, "NYI: i_generic_breakpoint should never be called"},
    };
    for (const auto& [op, text] : never) {
        EXPECT_DEATH(
            {
                TestAssembler t("jit_main", 1, 0, nullptr, drux_global_assembler);
                Label entry = t.begin_snippet();
                if (op >= 0)
                    t.emit((unsigned)op, {});
                t.generate();
                JitMachine m;
                t.run(entry, m);
            },
            text);
    }
}

// A line site is recognised in both states of its switch; the function's
// own code, and the prologue's switch, are not line sites.
TEST(JitFragments, LineSitesAreRecognised)
{
    TestAssembler t("jit_main", 3, 1, nullptr, drux_global_assembler);
    emit_breakpoint_function(t, "lines");
    Label site = t.a.newLabel();
    t.a.bind(site);
    t.emit(DRUX_OP_i_line_breakpoint_trampoline, {});
    t.a.ret(a64::x30);
    t.generate_functions(1);
    ASSERT_EQ(t.errors, 0) << t.last_error;

    const char* entry = (const char*)t.getCode(2);
    Uint32* site_word = (Uint32*)t.getCode(site);
    EXPECT_EQ(druxasm_is_line_breakpoint_trampoline(site_word), 2);
    *(Uint32*)t.getWritable(site_word) = 0x14000001;
    EXPECT_EQ(druxasm_is_line_breakpoint_trampoline(site_word), 1);
    EXPECT_EQ(druxasm_is_line_breakpoint_trampoline(entry), 0) << "the breakpoint prologue";
    EXPECT_EQ(druxasm_is_line_breakpoint_trampoline(entry + 4), 0) << "the body's first word";
    *(Uint32*)t.getWritable(entry) = DRUX_BP_SWITCH_ON;
    EXPECT_EQ(druxasm_is_line_breakpoint_trampoline(entry), 0) << "the breakpoint prologue switched on";
}

}  // namespace

// The debugger's side of a line breakpoint, as this program plays it: with
// a handler, the live registers go to the save area and X0..X3 name the
// site's function and line; the cleanup copies the saved words back until
// the return address below them.
namespace {
struct LineHit {
    process* p;
    QrtsCodePtr site;
    Uint live;
    Term* x;
    Term* save;
};
std::vector<LineHit> line_hits;
int line_cleanups;
const export_* line_handler;  // null: no handler
}  // namespace

const export_* qrts_line_breakpoint_hit__prepare_call(process* p, QrtsCodePtr site, Uint live, Term* x, Term* save)
{
    line_hits.push_back({p, site, live, x, save});
    if (!line_handler)
        return nullptr;
    memcpy(save, x, live * sizeof(Term));
    x[0] = am_atom_put("jit_main", 8);
    x[1] = am_atom_put("lines", 5);
    x[2] = make_small(0);
    x[3] = make_small(17);
    return line_handler;
}

Uint qrts_line_breakpoint_hit__cleanup(Term* x, Term* save)
{
    line_cleanups++;
    Uint n = 0;
    for (; (save[n] & 3) != 0; n++)
        x[n] = save[n];
    return n;
}

namespace {

// A line site switched on calls the debugger with the live registers saved
// on the process stack: the handler runs with the site's function and line
// and returns to the site, the registers come back and the stack is as it
// was. Without a handler, or with no live registers, nothing is reserved.
TEST(JitFragments, ALineSiteCallsTheDebuggersHandler)
{
    TestAssembler t("jit_main", 1, 0, nullptr, drux_global_assembler);
    Label handler = t.a.newLabel(), site[2] = {t.a.newLabel(), t.a.newLabel()}, entry[2];
    for (int live = 0; live < 2; live++) {
        entry[live] = t.begin_snippet();
        t.a.mov(t.CODE_IX, 0);
        t.a.mov(t.SCRATCH1, 2 * live);  // live registers: 0 or 2
        t.a.bind(site[live]);
        t.emit(DRUX_OP_i_line_breakpoint_trampoline, {});
        t.end_snippet();
    }
    // The handler overwrites what the site saved and keeps the line.
    t.a.bind(handler);
    t.a.str(t.XREG[3], t.getXRef(100));
    t.a.mov(t.XREG[0], 0);
    t.a.mov(t.XREG[1], 0);
    t.a.ret(a64::x30);
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    export_ handler_export = {};
    handler_export.addresses[0] = t.getCode(handler);
    struct Case {
        int live;
        const export_* handler;
    } cases[] = {{1, &handler_export}, {1, nullptr}, {0, nullptr}};
    for (const Case& c : cases) {
        const int n = 2 * c.live;
        SCOPED_TRACE(testing::Message() << n << " live, handler " << (c.handler != nullptr));
        const void* switch_word = t.getCode(site[c.live]);
        *(Uint32*)t.getWritable(switch_word) = 0x14000001;
        t.flush();
        line_hits.clear();
        line_cleanups = 0;
        line_handler = c.handler;
        JitMachine m;
        m.proc.htop = m.stack;
        m.proc.stop = m.stack + 512;
        m.regs.x_reg_array[0] = make_small(1);
        m.regs.x_reg_array[1] = make_small(2);
        t.run(entry[c.live], m);

        ASSERT_EQ(line_hits.size(), 1u);
        EXPECT_EQ(line_hits[0].p, &m.proc);
        EXPECT_EQ(line_hits[0].site, (QrtsCodePtr)switch_word);
        EXPECT_EQ(line_hits[0].live, (Uint)n);
        EXPECT_EQ(line_hits[0].x, m.regs.x_reg_array);
        EXPECT_EQ(line_hits[0].save, m.stack + 512 - 1 - n) << "below the pushed return address";
        EXPECT_EQ(line_cleanups, c.handler ? 1 : 0);
        EXPECT_EQ(m.regs.x_reg_array[100], c.handler ? make_small(17) : 0);
        EXPECT_EQ(m.regs.x_reg_array[0], make_small(1));
        EXPECT_EQ(m.regs.x_reg_array[1], make_small(2));
        EXPECT_EQ(m.proc.stop, m.stack + 512);
    }
}

}  // namespace
