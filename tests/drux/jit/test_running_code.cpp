// Hand-assembled programs loaded and run: calls, returns and apply, arithmetic
// over bignums, tail calls in constant stack, exceptions raised, caught with
// their stack traces and raised again, calls of functions that are not
// loaded, BIF calls through export entries.
//
// A program runs as Module:Function(Args) through drux_run:run/3 (a try
// around apply/3) on a process with a heap of its own, called from a
// snippet with a budget of reductions it never exhausts; the answer is the
// text of {ok, Result} or of {Class, Reason, Stacktrace}.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "drux/code/drux_load.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/print/qrts_printf.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/term/qrts_term_build.h"
#include "sys/common/qrts_layers.h"
#include "sys/common/qrts_start.h"
#include "sys/posix/qrts_os_clocks.h"
#include "tests/drux/jit/jit_test_support.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/gc_support.h"
#include "tests/support/load_support.h"
#include "tests/support/schedule_script.h"
#include "tests/support/term_text.h"
#include "tools/qasm/qasm.h"

namespace {

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// The runner: {ok, Value}, or {Class, Reason, Stacktrace} of what escaped;
// catch/3 gives what a catch expression gives.
const char* const RUNNER = R"(
module drux_run
export run/3
export catch/3

function run/3
    allocate 2 3
    try y0 @caught
    call_ext 3 quimbo:apply/3
    try_end y0
    test_heap 3 1
    put_tuple2 x0 (ok x0)
    deallocate 2
    return
@caught:
    try_case y0
    move x0 y0
    move x1 y1
    move x2 x0
    build_stacktrace
    test_heap 4 1
    put_tuple2 x0 (y0 y1 x0)
    deallocate 2
    return

function catch/3
    allocate 1 3
    catch y0 @caught
    call_ext 3 quimbo:apply/3
@caught:
    catch_end y0
    deallocate 1
    return
)";

// The program. Comparisons are made with the guard BIFs band and div: N
// band -2 is 0 exactly for 0 and 1, and 1 div N fails exactly for 0.
const char* const PROGRAM = R"(
module prog
export fib/1
export fibr/1
export fibi/1
export count/2
export f/1
export crash/1
export raise/2
export reraise/2
export nested/1
export undef_call/1
export tail_apply/3
export light/1
export bif_export/1
export reraise_crash/1
export perf/0
export yielder/1

function fib/1 loc("prog.q", 3)
    bif2 @base quimbo:band/2 x0 #-2 x1
    bif2 @base quimbo:div/2 #1 x1 x1
    allocate 2 1
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call 1 @fib/1
    move x0 y1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #2 x0
    call 1 @fib/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    deallocate 2
    return
@base:
    return

function fibr/1 loc("prog.q", 10)
    bif2 @base quimbo:band/2 x0 #-2 x1
    bif2 @base quimbo:div/2 #1 x1 x1
    allocate 2 1
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call_ext 1 prog:fibr/1
    move x0 y1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #2 x0
    call_ext 1 prog:fibr/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    deallocate 2
    return
@base:
    return

function fibi/1
    move #0 x1
    move #1 x2
    call_only 3 @fibi/3

function fibi/3
    bif2 @done quimbo:div/2 #1 x0 x3
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x3
    move x2 x1
    move x3 x2
    call_only 3 @fibi/3
@done:
    move x1 x0
    return

function count/2
    bif2 @done quimbo:div/2 #1 x0 x2
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    gc_bif2 @none 2 quimbo:'+'/2 x1 #1 x1
    call_ext_only 2 prog:count/2
@done:
    move x1 x0
    return

function f/1 loc("prog.q", 30)
    bif2 @info quimbo:band/2 x0 #1 x1
    return

function crash/1 loc("prog.q", 40)
    allocate 0 1
    line loc("prog.q", 41)
    call 1 @crash2/1
    deallocate 0
    return

function crash2/1 loc("prog.q", 44)
    line loc("prog.q", 45)
    badmatch x0

function raise/2
    move [] x2
    raw_raise
    return

function reraise/2
    allocate 1 2
    try y0 @caught
    line loc("prog.q", 50)
    call 2 @raise/2
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    raise x2 x1
    deallocate 1
    return

function reraise_crash/1
    allocate 1 1
    try y0 @caught
    call 1 @crash2/1
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    raise x2 x1
    deallocate 1
    return

function nested/1 loc("prog.q", 60)
    allocate 1 1
    catch y0 @inner
    line loc("prog.q", 61)
    case_end x0
@inner:
    catch_end y0
    test_heap 3 1
    put_tuple2 x0 (inner x0)
    if_end

function undef_call/1
    call_ext_only 1 nowhere:at_all/1

function bif_export/1
    move x0 x2
    move quimbo x0
    move get x1
    call_ext_only 3 quimbo:apply/3

function light/1
    allocate 1 1
    move x0 y0
    call_ext 1 quimbo:get/1
    test_heap 3 1
    put_tuple2 x0 (x0 y0)
    move y0 x0
    call_ext_last 1 quimbo:atom_to_list/1 1

function perf/0
    call_ext_only 0 os:perf_counter/0

function yielder/1
    allocate 1 1
    move x0 y0
    call_ext 0 quimbo:yield/0
    test_heap 3 1
    put_tuple2 x0 (x0 y0)
    deallocate 1
    return

function tail_apply/3
    allocate 0 3
    call_ext_last 3 quimbo:apply/3 0
)";

// The BIF quimbo:get/1 gets code of its own, a stub that calls it, when a
// module quimbo defines it.
const char* const BIF_STUBS = R"(
module quimbo
export get/1

function get/1
    return
)";

// A process's own error handler for functions that are not loaded.
const char* const HANDLER = R"(
module my_handler
export undefined_function/3

function undefined_function/3
    test_heap 4 3
    put_tuple2 x0 (x0 x1 x2)
    return
)";

class RunningCode : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        test_boot_code_tables();
        static const bool jit_started = (qrts_init_jit(), true);
        (void)jit_started;
        test_register_bif_exports();
        test_terms_init();
        // The clock reader that generated code calls for the performance
        // counter, fixed when the program is assembled.
        QrtsSysInitTimeResult clocks;
        sys_init_time(&clocks);
        // Start-up's default: seven return addresses behind the top entry.
        qrts_backtrace_depth = 8;
        load(RUNNER, "drux_run");
        load(PROGRAM, "prog");
        load(BIF_STUBS, "quimbo");
        load(HANDLER, "my_handler");
    }

    static void load(const char* text, const char* module)
    {
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(qasm::assemble(text, "t.qasm", bytes, error)) << error;
        Term mod = atom(module);
        qrts_start_staging_code_ix(1);
        Term result = qrts_preload_module(nullptr, 0, NIL, &mod, bytes.data(), bytes.size());
        qrts_end_staging_code_ix();
        qrts_commit_staging_code_ix();
        ASSERT_EQ(result, NIL) << module;
    }

    // Runs runner(Module, Function, Args) on a process of heap_words words
    // (with error_handler as its own error handler module when not null);
    // the text of the answer.
    std::string run(const char* runner, const char* module, const char* function, const char* args,
                    Uint heap_words = 4000, const char* error_handler = nullptr)
    {
        GcTestProcess tp(heap_words);
        process* p = tp.p;
        p->reds_left = INT32_MAX;
        if (error_handler)
            qrts_psd_set(p, QRTS_PSD_ERROR_HANDLER, (void*)atom(error_handler));
        Term list = test_term(p, args);

        alignas(QRTS_SCHED_REGS_ALIGNMENT) static QrtsSchedulerRegisters regs;
        memset((void*)&regs, 0, sizeof regs);
        regs.x_reg_array[0] = atom(module);
        regs.x_reg_array[1] = atom(function);
        regs.x_reg_array[2] = list;

        const unsigned ix = qrts_active_code_ix();
        const export_* ep = qrts_find_export_entry(atom("drux_run"), atom(runner), 3, ix);
        EXPECT_NE(ep, nullptr);
        TestAssembler t("drux_run_snippet", 1, 0, nullptr, drux_global_assembler);
        asmjit::Label entry = t.begin_snippet();
        t.a.mov(t.CODE_IX, asmjit::imm(ix));
        t.a.mov(t.CARG1, asmjit::imm((UWord)ep));
        t.a.ldr(t.SCRATCH1, asmjit::arm::ptr(t.CARG1, t.CODE_IX, asmjit::arm::lsl(3)));
        t.a.blr(t.SCRATCH1);
        t.a.mov(t.CARG1, t.XREG[0]);
        t.end_snippet();
        t.generate();
        EXPECT_EQ(t.errors, 0) << t.last_error;

        Term* stack_before = p->stop;
        auto fn = (UWord(*)(QrtsSchedulerRegisters*, process*))t.getCode(entry);
        Term result = fn(&regs, p);
        EXPECT_EQ(p->stop, stack_before) << "the stack is as before the call";
        EXPECT_EQ(p->catch_count, 0);
        last_reductions = INT32_MAX - p->reds_left;
        char text[4096];
        qrts_snprintf(text, sizeof text, "%T", result);
        return text;
    }

    Sint64 last_reductions = 0;
};

TEST_F(RunningCode, LocalAndRemoteCalls)
{
    EXPECT_EQ(run("run", "prog", "fib", "[20]"), "{ok,6765}");
    EXPECT_EQ(run("run", "prog", "fibr", "[20]"), "{ok,6765}");
    EXPECT_EQ(run("run", "prog", "fib", "[30]"), "{ok,832040}");
    // Every function entry counts a reduction, and every return one more.
    EXPECT_GE(last_reductions, 2 * 1664079);
    EXPECT_EQ(run("run", "prog", "fibr", "[30]"), "{ok,832040}");
}

TEST_F(RunningCode, BignumsAndTailCalls)
{
    // Far beyond the heap the process starts with: the collector runs at
    // the additions' heap tests.
    EXPECT_EQ(run("run", "prog", "fibi", "[100]", 300), "{ok,354224848179261915075}");
    EXPECT_EQ(run("run", "prog", "fibi", "[1000]", 300).substr(0, 14), "{ok,4346655768");
    // Ten million remote tail calls run in the stack the process started
    // with (run checks that the stack is back where it was).
    EXPECT_EQ(run("run", "prog", "count", "[10000000, 0]", 300), "{ok,10000000}");
}

TEST_F(RunningCode, ErrorsAndTheirStackTraces)
{
    struct Case {
        const char* runner;
        const char* function;
        const char* args;
        std::string prefix;  // the answer starts with this
    };
    const Case cases[] = {
        // A clause that does not match: the arguments instead of the arity.
        {"catch", "f", "[bad]", "{'EXIT',{function_clause,[{prog,f,[bad],[{file,\"prog.q\"},{line,30}]},"},
        {"run", "f", "[bad]", "{error,function_clause,[{prog,f,[bad],"},
        // Module, function, arity and line of every frame.
        {"run", "crash", "[7]",
         "{error,{badmatch,7},[{prog,crash2,1,[{file,\"prog.q\"},{line,45}]},{prog,crash,1,[{file,\"prog.q\"},"
         "{line,41}]},{drux_run,run,3,"},
        // raise/3 of the three classes, and of a class that is none.
        {"run", "raise", "[throw, 1]", "{throw,1,[]}"},
        {"run", "raise", "[exit, 2]", "{exit,2,[]}"},
        {"run", "raise", "[error, 3]", "{error,3,[]}"},
        {"run", "raise", "[foo, 4]", "{ok,badarg}"},
        {"catch", "raise", "[throw, 1]", "1"},
        {"catch", "raise", "[exit, 2]", "{'EXIT',2}"},
        {"catch", "raise", "[error, 3]", "{'EXIT',{3,[]}}"},
        // Raised again with raise/2 from a handler: the class and the trace
        // come from the trace's record; a trace without one gives an error.
        {"run", "reraise_crash", "[7]", "{error,{badmatch,7},[{prog,crash2,1,[{file,\"prog.q\"},{line,45}]},"},
        {"run", "reraise", "[throw, 5]", "{error,5,[{prog,reraise,2,[{file,\"prog.q\"},{line,50}]},"},
        // An inner catch takes the error; the outer one takes what follows.
        {"run", "nested", "[8]", "{error,if_clause,[{prog,nested,1,"},
        // Not loaded, and no error handler to call instead.
        {"run", "undef_call", "[1000]", "{error,undef,[{nowhere,at_all,[1000],[]},"},
        // A bad argument list names apply/3.
        {"run", "tail_apply", "[prog, fib, 1]", "{error,badarg,[{quimbo,apply,[prog,fib,1],"},
        // A light BIF called directly, then one that fails: it is named with
        // its argument and the module that formats its errors.
        {"run", "light", "[k]",
         "{error,notsup,[{quimbo,atom_to_list,[k],[{error_info,#{module=>qmb_qrts_errors}}]},"},
    };
    for (const Case& c : cases) {
        std::string answer = run(c.runner, "prog", c.function, c.args);
        EXPECT_EQ(answer.substr(0, c.prefix.size()), c.prefix) << c.function << ": " << answer;
    }
}

TEST_F(RunningCode, CallsResolvedAtRunTime)
{
    // apply of apply itself resolves to the innermost function, in a body
    // and in a tail position.
    EXPECT_EQ(run("run", "quimbo", "apply", "[prog, fib, [15]]"), "{ok,610}");
    EXPECT_EQ(run("run", "quimbo", "apply", "[quimbo, apply, [prog, fib, [15]]]"), "{ok,610}");
    EXPECT_EQ(run("run", "prog", "tail_apply", "[prog, fib, [15]]"), "{ok,610}");
    // A BIF through its export entry runs from its stub.
    EXPECT_EQ(run("run", "prog", "bif_export", "[[k]]"), "{ok,undefined}");
    // The process's own error handler runs in place of a missing function,
    // with the arguments of the call as a list.
    EXPECT_EQ(run("run", "prog", "undef_call", "[1000]", 4000, "my_handler"), "{ok,{nowhere,at_all,[1000]}}");
}

// Runs Module:Function(Args) as a new process under the scheduler loop, each
// slice with budget reductions: the process starts as every process does
// (apply of its initial call, its first frame returning to the address
// below it) and runs until its result is in. The text of the result; the
// slices it took in *slices.
std::string run_in_loop(const char* module, const char* function, const char* args, Sint32 budget, size_t* slices)
{
    GcTestProcess tp(2000);
    process* p = tp.p;

    // Below the first frame: store X0 and leave for good.
    TestAssembler t("drux_run_finish", 1, 0, nullptr, drux_global_assembler);
    asmjit::Label finish = t.a.newLabel(), park = t.a.newLabel();
    t.a.bind(finish);
    t.a.str(t.XREG[0], asmjit::arm::Mem(t.CUR_PROC, offsetof(process, fvalue)));
    t.a.adr(t.SCRATCH1, park);
    t.a.str(t.SCRATCH1, asmjit::arm::Mem(t.CUR_PROC, offsetof(process, pc)));
    t.branch_to_fragment(DruxGlobalLabel::do_schedule);
    t.a.bind(park);
    t.branch_to_fragment(DruxGlobalLabel::do_schedule);
    t.generate();

    *--p->stop = (Term)t.getCode(finish);
    p->pc = drux_run_process;
    p->arg_regs[0] = atom(module);
    p->arg_regs[1] = atom(function);
    p->arg_regs[2] = test_term(p, args);
    p->live_args = 3;
    p->fvalue = THE_NON_VALUE;

    std::vector<process*> script(400, p);
    QrtsSchedulerData* esdp = new QrtsSchedulerData{};
    schedule_script_budget = budget;
    run_schedule_script(process_main, esdp, script);
    schedule_script_budget = 0;
    delete esdp;

    EXPECT_EQ(p->pc, t.getCode(park)) << "finished";
    *slices = 0;
    for (const ScheduleCall& c : schedule_calls)
        *slices += c.out == p && c.reds > 0;
    if (p->fvalue == THE_NON_VALUE)
        return "unfinished";
    char text[1024];
    qrts_snprintf(text, sizeof text, "%T", p->fvalue);
    return text;
}

// With 50 reductions a slice, a process gives up the scheduler at function
// entries and at returns whenever the budget is spent, and resumes with its
// registers intact; yield/0 gives it up once, whatever the budget.
TEST_F(RunningCode, YieldsAndResumesUnderTheSchedulerLoop)
{
    size_t slices;
    EXPECT_EQ(run_in_loop("prog", "fib", "[15]", 50, &slices), "610");
    // fib(15) makes 1973 calls and as many returns.
    EXPECT_GE(slices, 2 * 1973 / 50);
    EXPECT_EQ(run_in_loop("prog", "yielder", "[15]", 4000, &slices), "{true,15}");
    EXPECT_EQ(slices, 2u);
}

TEST_F(RunningCode, PerformanceCounter)
{
    // A small integer this early in the life of the machine.
    std::string first = run("run", "prog", "perf", "[]"), second = run("run", "prog", "perf", "[]");
    ASSERT_EQ(first.substr(0, 4), "{ok,");
    EXPECT_LT(std::stoull(first.substr(4)), std::stoull(second.substr(4)));
}

}  // namespace
