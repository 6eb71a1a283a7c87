// Support for the JIT's tests: a module assembler opened up for tests, and a
// machine to run what it generates.
//
// A snippet is generated code callable from C as
//   UWord snippet(QrtsSchedulerRegisters* regs, process* p)
// Its prologue saves the registers the platform's convention preserves,
// takes the register block and the process from the arguments and loads the
// process state the way generated code holds it (heap and stack tops and the
// reductions from the process, X0..X5 from their spill slots, F0..F7 from
// words 0..7 of the F array); its epilogue stores the state back the same
// way and returns CARG1.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_memory.h"
#include "drux/jit/drux_jit_settings.h"
#include "drux/term/qrts_atom.h"
#include "tests/support/c_entry_frame.h"

// The shared fragments, assembled once for the tests that call them.
inline DruxGlobalAssembler* test_global_assembler()
{
    static DruxGlobalAssembler* ga = new DruxGlobalAssembler();
    return ga;
}

// The state a snippet runs on.
struct JitMachine {
    alignas(QRTS_SCHED_REGS_ALIGNMENT) QrtsSchedulerRegisters regs;
    process proc;
    Term stack[1024];  // Y register n is stack[n]
    Term heap[64];

    JitMachine()
    {
        memset((void*)&regs, 0, sizeof regs);
        memset((void*)&proc, 0, sizeof proc);
        memset(stack, 0, sizeof stack);
        proc.htop = heap;
        proc.stop = stack;
    }
};

class TestAssembler : public DruxModuleAssembler {
public:
    // A code module (with a code header) of num_labels labels.
    explicit TestAssembler(const char* module = "jit_test", int num_labels = 1, int num_functions = 0,
                           const DruxFile* file = nullptr, const DruxGlobalAssembler* ga = nullptr)
        : DruxModuleAssembler(ga, am_atom_put(module, (Sint)strlen(module)), num_labels, num_functions, file)
    {
    }

    // The shared fragments this module calls: those a test provides.
    std::map<DruxGlobalLabel, const void*> fragments;
    const void* fragment(DruxGlobalLabel label) const override
    {
        auto it = fragments.find(label);
        if (it != fragments.end())
            return it->second;
        return DruxModuleAssembler::fragment(label);
    }

    // Counts encoding errors: a test that expects none checks errors == 0.
    void handleError(asmjit::Error err, const char* message, asmjit::BaseEmitter* origin) override
    {
        errors++;
        last_error = message;
        DruxModuleAssembler::handleError(err, message, origin);
    }

    using DruxModuleAssembler::a;
    using DruxModuleAssembler::code;
    using DruxModuleAssembler::comment;
    using DruxModuleAssembler::labelOffset;
    using DruxModuleAssembler::offset;
    using DruxModuleAssembler::fragmentLabels;

    // The protected machinery under test.
    using DruxModuleAssembler::bind_veneer_target;
    using DruxModuleAssembler::branch_if_not_boxed;
    using DruxModuleAssembler::check_pending_stubs;
    using DruxModuleAssembler::cmp_imm;
    using DruxModuleAssembler::copy_to_register;
    using DruxModuleAssembler::embed_constant;
    using DruxModuleAssembler::embed_label;
    using DruxModuleAssembler::embed_vararg_rodata;
    using DruxModuleAssembler::emit_fragment_call;
    using DruxModuleAssembler::emit_fragment_jump;
    using DruxModuleAssembler::fetch_arg;
    using DruxModuleAssembler::fetch_arg_into;
    using DruxModuleAssembler::fetch_two_args;
    using DruxModuleAssembler::flush_last_error;
    using DruxModuleAssembler::flush_one;
    using DruxModuleAssembler::flush_pending_stubs;
    using DruxModuleAssembler::flush_three;
    using DruxModuleAssembler::flush_two;
    using DruxModuleAssembler::leave_leaf_path;
    using DruxModuleAssembler::load_memory_to_register;
    using DruxModuleAssembler::load_literal;
    using DruxModuleAssembler::load_pair;
    using DruxModuleAssembler::load_pooled_word;
    using DruxModuleAssembler::load_slot_cached;
    using DruxModuleAssembler::resolve_drux_label;
    using DruxModuleAssembler::resolve_fragment;
    using DruxModuleAssembler::resolve_label;
    using DruxModuleAssembler::store_and_remember;
    using DruxModuleAssembler::store_pair;
    using DruxModuleAssembler::store_to_register;

    using DruxModuleAssembler::add_imm;
    using DruxModuleAssembler::reload_after_runtime_call;
    using DruxModuleAssembler::reload_after_runtime_call_with_reductions;
    using DruxModuleAssembler::reload_volatile_after_runtime_call;
    using DruxModuleAssembler::spill_for_runtime_call;
    using DruxModuleAssembler::spill_for_runtime_call_with_reductions;
    using DruxModuleAssembler::spill_volatile_for_runtime_call;
    using DruxModuleAssembler::sub_imm;

    using DruxModuleAssembler::cache;
    using DruxModuleAssembler::catches;
    using DruxModuleAssembler::codeEnd;
    using DruxModuleAssembler::constants;
    using DruxModuleAssembler::functions;
    using DruxModuleAssembler::lastErrorOffset;
    using DruxModuleAssembler::lastNoFallthroughOffset;
    using DruxModuleAssembler::lastStubCheckOffset;
    using DruxModuleAssembler::lambdas;
    using DruxModuleAssembler::literals;
    using DruxModuleAssembler::onLoad;
    using DruxModuleAssembler::pendingConstants;
    using DruxModuleAssembler::pendingVeneers;
    using DruxModuleAssembler::rawLabels;
    using DruxModuleAssembler::veneers;

    using DruxModuleAssembler::ADDR_SCRATCH;
    using DruxModuleAssembler::CARG1;
    using DruxModuleAssembler::CARG2;
    using DruxModuleAssembler::CUR_PROC;
    using DruxModuleAssembler::FREG;
    using DruxModuleAssembler::HTOP;
    using DruxModuleAssembler::REDS_LEFT;
    using DruxModuleAssembler::SCHED_REGS;
    using DruxModuleAssembler::SCRATCH1;
    using DruxModuleAssembler::SCRATCH2;
    using DruxModuleAssembler::SCRATCH3;
    using DruxModuleAssembler::SCRATCH4;
    using DruxModuleAssembler::SCRATCH5;
    using DruxModuleAssembler::SCRATCH6;
    using DruxModuleAssembler::STOP;
    using DruxModuleAssembler::XREG;
    using DruxModuleAssembler::CARG3;
    using DruxModuleAssembler::CARG4;
    using DruxModuleAssembler::CODE_IX;
    using DruxModuleAssembler::TMP_MEM1;
    using DruxModuleAssembler::TMP_MEM2;
    using DruxModuleAssembler::TMP_MEM3;
    using DruxModuleAssembler::ZERO;
    using DruxModuleAssembler::getFRef;
    using DruxModuleAssembler::getXRef;
    using DruxModuleAssembler::getYRef;

    // Begins a snippet here and returns its entry label.
    asmjit::Label begin_snippet()
    {
        using namespace asmjit;
        Label entry = a.newLabel();
        a.align(AlignMode::kCode, 8);
        a.bind(entry);
        drux_test_enter_c_frame(a);
        a.mov(SCHED_REGS, CARG1);
        a.mov(CUR_PROC, CARG2);
        reload_after_runtime_call_with_reductions(6);
        add_imm(ADDR_SCRATCH, SCHED_REGS, QRTS_SCHED_REGS_F_REG_OFFSET);
        for (int i = 0; i < 8; i += 2)
            a.ldp(FREG[i], FREG[i + 1], arm::ptr(ADDR_SCRATCH, 8 * i));
        return entry;
    }

    // Ends the snippet begun last; the value in CARG1 is its result.
    void end_snippet()
    {
        using namespace asmjit;
        spill_for_runtime_call_with_reductions(6);
        add_imm(ADDR_SCRATCH, SCHED_REGS, QRTS_SCHED_REGS_F_REG_OFFSET);
        for (int i = 0; i < 8; i += 2)
            a.stp(FREG[i], FREG[i + 1], arm::ptr(ADDR_SCRATCH, 8 * i));
        drux_test_leave_c_frame(a);
        lastNoFallthroughOffset = offset();
    }

    // Ends the module, generates it with a header template for the given
    // number of functions, and makes it runnable. Write access stays open
    // for patching (generated code runs either way on this platform).
    void generate(const drux_code_header* in_header = nullptr)
    {
        emit_int_code_end();
        drux_code_header blank = {};
        generated = codegen(&exec, (void**)&rw, in_header ? in_header : &blank, &exec_header, &rw_header);
        flush();
    }
    // Binds label 1 to the end of a snippet answering marker (where the
    // snippets' guard failures go), then generates the module.
    void generate_with_fail_exit(UWord marker)
    {
        bind_veneer_target(rawLabels.at(1));
        a.mov(CARG1, marker);
        end_snippet();
        generate();
    }
    // The same for a module of count functions.
    void generate_functions(UWord count)
    {
        drux_code_header in = {};
        in.num_functions = count;
        generate(&in);
    }
    void flush() { drux_jit_flush_icache(exec, code.codeSize()); }

    UWord run(asmjit::Label entry, JitMachine& m)
    {
        auto fn = (UWord(*)(QrtsSchedulerRegisters*, process*))getCode(entry);
        return fn(&m.regs, &m.proc);
    }

    // A branch to a shared fragment or inner label, as module emitters reach
    // them (through the module's far jump).
    void branch_to_fragment(DruxGlobalLabel label) { a.b(resolve_fragment(fragment(label), disp128MB)); }

    // Emits count bytes of no-operation instructions, checking for due stubs
    // between them as a long emitter does.
    void pad(size_t count)
    {
        for (size_t i = 0; i < count; i += 4) {
            check_pending_stubs();
            a.nop();
        }
    }

    const char* textEnd() const { return (const char*)getBaseAddress() + code.textSection()->realSize(); }

    int errors = 0;
    std::string last_error;
    bool generated = false;
    const void* exec = nullptr;
    char* rw = nullptr;
    const drux_code_header* exec_header = nullptr;
    drux_code_header* rw_header = nullptr;
};

// A module of snippets, each what one call of add emits, whose guard
// failures (label 1) answer the failed marker.
struct SnippetModule {
    TestAssembler t;
    std::vector<asmjit::Label> entries;

    explicit SnippetModule(const char* name, const DruxFile* file = nullptr, int num_labels = 2)
        : t(name, num_labels, 0, file, test_global_assembler())
    {
    }
    template <typename Emit>
    size_t add(Emit emit)
    {
        entries.push_back(t.begin_snippet());
        emit();
        t.end_snippet();
        return entries.size() - 1;
    }
    void generate(UWord failed)
    {
        t.generate_with_fail_exit(failed);
        ASSERT_EQ(t.errors, 0) << t.last_error;
    }
    UWord run(size_t i, JitMachine& m) { return t.run(entries.at(i), m); }
};

// Emits function k (labels 2k + 1 for its information block and 2k + 2 for
// its entry) returning k: the information block as a stub assembler lays it
// out, the breakpoint prologue's room, then the body.
inline void emit_function(TestAssembler& t, int k, const char* name, int arity)
{
    t.functions.push_back(2 * k + 1);
    t.bind_veneer_target(t.rawLabels.at(2 * k + 1));
    t.a.udf(0xF1F0);
    t.a.embedUInt32(0);
    t.a.embedUInt64(0);
    t.a.embedUInt64(am_atom_put("mod", 3));
    t.a.embedUInt64(am_atom_put(name, (Sint)strlen(name)));
    t.a.embedUInt64((UWord)arity);
    t.bind_veneer_target(t.rawLabels.at(2 * k + 2));
    for (int i = 0; i < DRUX_FUNC_PROLOGUE_SIZE / 4; i++)
        t.a.nop();
    t.a.mov(t.CARG1, k);
    t.a.ret(asmjit::a64::x30);
}

// Argument makers.
inline ArgVal x_reg(int n) { return ArgVal(ArgValKind::XReg, (UWord)n); }
inline ArgVal y_reg(int n) { return ArgVal(ArgValKind::YReg, (UWord)n); }
inline ArgVal word(UWord v) { return ArgVal(ArgValKind::Word, v); }
inline ArgVal immed(Term t) { return ArgVal(ArgValKind::Immediate, t); }
inline ArgVal label(UWord n) { return ArgVal(ArgValKind::Label, n); }
inline ArgWord w(UWord v) { return ArgWord(word(v)); }
// X register n whose type is entry `type` of the module's type table.
inline ArgVal typed_x(int n, int type) { return ArgVal(ArgValKind::XReg, (UWord)n | (UWord)type << DRUX_REG_TYPE_SHIFT); }

// Moves the value of dst into CARG1, where a snippet answers.
inline void answer_from(TestAssembler& t, const ArgVal& dst)
{
    FetchedArg r = t.fetch_arg_into(dst, t.CARG1);
    if (r.reg != t.CARG1)
        t.a.mov(t.CARG1, r.reg);
}

// Where an operation with two operands finds them and leaves its result:
// in machine registers, in memory X registers, in Y registers, one register
// for both operands, the destination one of the operands.
struct OperandForm {
    ArgVal a, b, dst;
};
inline const std::vector<OperandForm>& operand_forms()
{
    static const std::vector<OperandForm> forms = {
        {x_reg(0), x_reg(1), x_reg(2)}, {x_reg(6), x_reg(7), x_reg(8)}, {y_reg(0), y_reg(1), y_reg(2)},
        {x_reg(3), x_reg(3), y_reg(4)}, {x_reg(0), x_reg(1), x_reg(0)}, {x_reg(0), x_reg(1), x_reg(1)},
    };
    return forms;
}

// The parts of an assembly listing that each begin at a "# case" comment,
// in order.
inline std::vector<std::string> listing_cases(const std::string& listing)
{
    std::vector<std::string> parts;
    for (size_t at = listing.find("# case"); at != std::string::npos;) {
        size_t end = listing.find("# case", at + 1);
        parts.push_back(listing.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return parts;
}

// A directory of its own for files a test writes, made the current
// directory for the test's life; removed with its files afterwards.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        char path[] = "/tmp/drux_jit_XXXXXX";
        root = mkdtemp(path);
        EXPECT_EQ(getcwd(old, sizeof old), old);
        work = root + "/work";
        EXPECT_EQ(mkdir(work.c_str(), 0700), 0);
        EXPECT_EQ(chdir(work.c_str()), 0);
    }
    ~ScratchDirectory()
    {
        EXPECT_EQ(chdir(old), 0);
        std::filesystem::remove_all(root);
    }

    std::string root;  // holds work and nothing else unless a file escapes
    std::string work;

private:
    char old[4096];
};

inline std::string read_file(const std::string& path)
{
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}
