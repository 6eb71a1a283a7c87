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
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include "base/qrts_printf.h"
#include "drux/code/drux_load.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/proc/qrts_hibernate.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_os_clocks.h"
#include "sys/start/qrts_layers.h"
#include "tests/drux/jit/jit_test_support.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/gc_support.h"
#include "tests/support/load_support.h"
#include "tests/support/proc_support.h"
#include "tests/support/schedule_script.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_text.h"
#include "tools/qasm/qasm.h"

namespace {

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

class RunningCode : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        test_boot_code_tables();
        test_register_bif_exports();
        test_terms_init();
        // The clock reader that generated code calls for the performance
        // counter, fixed when the program is assembled.
        QrtsSysInitTimeResult clocks;
        sys_init_time(&clocks);
        // Time keeping, for the BIFs that read the time.
        qrts_init_time(0, QRTS_NO_TIME_WARP_MODE);
        // Start-up's default: seven return addresses behind the top entry.
        qrts_backtrace_depth = 8;
        load_programs();
    }

    // Runs runner(Module, Function, Args) on a process of heap_words words
    // (with error_handler as its own error handler module when not null);
    // the text of the answer.
    std::string run(const char* runner, const char* module, const char* function, const char* args,
                    Uint heap_words = 4000, const char* error_handler = nullptr)
    {
        GcTestProcess tp(heap_words);
        process* p = tp.p;
        if (error_handler)
            qrts_psd_set(p, QRTS_PSD_ERROR_HANDLER, (void*)atom(error_handler));
        const export_* ep = qrts_find_export_entry(atom("drux_run"), atom(runner), 3, qrts_active_code_ix());
        EXPECT_NE(ep, nullptr);
        return call(p, ep, {atom(module), atom(function), test_term(p, args)});
    }

    // Calls the export entry with the X registers x on process p, from C;
    // the text of X0 afterwards.
    std::string call(process* p, const export_* ep, std::vector<Term> x)
    {
        p->reds_left = INT32_MAX;
        alignas(QRTS_SCHED_REGS_ALIGNMENT) static QrtsSchedulerRegisters regs;
        memset((void*)&regs, 0, sizeof regs);
        std::copy(x.begin(), x.end(), regs.x_reg_array);

        // One entry per export, made on first use.
        using Entry = UWord (*)(QrtsSchedulerRegisters*, process*);
        static std::map<const export_*, Entry> entries;
        Entry& fn = entries[ep];
        if (!fn) {
            TestAssembler* t = new TestAssembler("drux_run_snippet", 1, 0, nullptr, drux_global_assembler);
            asmjit::Label entry = t->begin_snippet();
            t->a.mov(t->CODE_IX, asmjit::imm(qrts_active_code_ix()));
            t->a.mov(t->CARG1, asmjit::imm((UWord)ep));
            t->a.ldr(t->SCRATCH1, asmjit::arm::ptr(t->CARG1, t->CODE_IX, asmjit::arm::lsl(3)));
            t->a.blr(t->SCRATCH1);
            t->a.mov(t->CARG1, t->XREG[0]);
            t->end_snippet();
            t->generate();
            EXPECT_EQ(t->errors, 0) << t->last_error;
            fn = (Entry)t->getCode(entry);
        }

        // The collector may move the stack: its depth is compared.
        const Sint depth_before = p->hend - p->stop;
        Term result = fn(&regs, p);
        EXPECT_EQ(p->hend - p->stop, depth_before) << "the stack is as before the call";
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
        {"run", "light", "[7]",
         "{error,badarg,[{quimbo,atom_to_list,[7],[{error_info,#{module=>qmb_qrts_errors}}]},"},
    };
    for (const Case& c : cases) {
        std::string answer = run(c.runner, "prog", c.function, c.args);
        EXPECT_EQ(answer.substr(0, c.prefix.size()), c.prefix) << c.function << ": " << answer;
    }
}

// The value of a catch is built on the heap: with heaps of every size from
// barely enough up, it is built at the heap's very end for some and after
// a collection for others, the same value each time.
TEST_F(RunningCode, WhatIsBuiltIn)
{
    struct Case {
        const char* module;
        const char* function;
        int arity;
        int builtin;
    } cases[] = {
        {"quimbo", "apply", 2, 1}, {"quimbo", "apply", 3, 1}, {"quimbo", "yield", 0, 1}, {"quimbo", "get", 1, 1},
        {"quimbo", "get", 3, 0},   {"prog", "fib", 1, 0},     {"quimbo", "apply", 4, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qrts_is_builtin(atom(c.module), atom(c.function), c.arity), c.builtin) << c.function;
}

TEST_F(RunningCode, CatchValuesWhenTheHeapIsFull)
{
    for (Uint words = 24; words <= 64; words++) {
        EXPECT_EQ(run("catch", "prog", "raise", "[exit, 2]", words), "{'EXIT',2}") << words;
        EXPECT_EQ(run("catch", "prog", "raise", "[error, 3]", words), "{'EXIT',{3,[]}}") << words;
        EXPECT_EQ(run("catch", "prog", "crash", "[7]", words).substr(0, 23), "{'EXIT',{{badmatch,7},[") << words;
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
    // At most 1023 arguments: more is a system limit, not a missing function.
    auto args = [](int n) {
        std::string text = "[nothere, f, [";
        for (int i = 0; i < n; i++)
            text += i ? ",7" : "7";
        return text + "]]";
    };
    EXPECT_EQ(run("run", "quimbo", "apply", args(1023).c_str(), 8000).substr(0, 34),
              "{error,undef,[{nothere,f,[7,7,7,7,");
    EXPECT_EQ(run("run", "quimbo", "apply", args(1024).c_str(), 8000).substr(0, 20), "{error,system_limit,");
    // BIFs whose results outgrow the heap: the full BIF put/2 from its stub,
    // the light BIF get/0 from its call site, each followed by a collection
    // that moves the result into the heap.
    EXPECT_EQ(run("run", "prog", "dict", "[500]", 300), "{ok,500}");
    // A trap export runs its BIF through the export trampoline.
    GcTestProcess tp(100);
    EXPECT_EQ(call(tp.p, &bif_trap_exports__[BIF_quimbo_get_1], {atom("k")}), "undefined");
    // The process's own error handler runs in place of a missing function,
    // with the arguments of the call as a list.
    EXPECT_EQ(run("run", "prog", "undef_call", "[1000]", 4000, "my_handler"), "{ok,{nowhere,at_all,[1000]}}");
}

// Runs Module:Function(Args) as a new process under the scheduler loop, each
// slice with budget reductions: the process starts as every process does
// (apply of its initial call, its first frame returning to the address
// below it) and runs until its result is in. The text of the result; the
// slices it took in *slices.
std::string run_in_loop(const char* module, const char* function, const char* args, Sint32 budget, size_t* slices,
                        Uint heap_words = 2000)
{
    GcTestProcess tp(heap_words);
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
    p->pc = drux_shared_code.run_process;
    p->arg_regs[0] = atom(module);
    p->arg_regs[1] = atom(function);
    p->arg_regs[2] = test_term(p, args);
    p->live_args = 3;
    p->fvalue = THE_NON_VALUE;

    std::vector<process*> script(400, p);
    QrtsSchedulerData* esdp = new QrtsSchedulerData{};
    p->sched_data = esdp;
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
    // A light BIF called without a reduction left gives up the scheduler
    // before the call and repeats it when the process runs again.
    EXPECT_EQ(run_in_loop("prog", "getloop", "[100]", 3, &slices), "0");
    EXPECT_GE(slices, 300u / 3);
}

// length/1 counts in slices of 16 cells per reduction left, giving up the
// scheduler between them, and goes on from the state it left; a list that
// does not end in [] fails a guard, and in a body is reported with the list
// as given.
TEST_F(RunningCode, LengthCountsInSlices)
{
    std::string list = "[";
    for (int i = 0; i < 10000; i++)
        list += i ? ",1" : "1";
    list += "]";
    size_t slices;
    EXPECT_EQ(run_in_loop("prog", "len", ("[" + list + "]").c_str(), 50, &slices, 30000), "10000");
    EXPECT_GE(slices, 10000u / (16 * 50));
    EXPECT_EQ(run("run", "prog", "len", "[[a, b, c]]"), "{ok,3}");
    EXPECT_EQ(run("run", "prog", "len", "[[]]"), "{ok,0}");
    EXPECT_EQ(run("run", "prog", "len_guard", "[[a, b]]"), "{ok,2}");
    EXPECT_EQ(run("run", "prog", "len_guard", "[[a, b | c]]"), "{ok,improper}");
    EXPECT_EQ(run("run", "prog", "len", "[[a, b | c]]").substr(0, 40), "{error,badarg,[{quimbo,length,[[a,b|c]],");
}

// A light BIF that traps to an export: the process continues there when it
// runs again, with the arguments the BIF left, and the export returns to
// the call site (monotonic_time/1 passes the perf_counter unit on to
// convert_time_unit/3, here a function that answers its third argument).
TEST_F(RunningCode, ALightBifTrapsToAnExport)
{
    size_t slices;
    EXPECT_EQ(run_in_loop("prog", "trapper", "[perf_counter]", 4000, &slices), "{back,perf_counter}");
    EXPECT_EQ(slices, 2u);
}

TEST_F(RunningCode, PerformanceCounter)
{
    // A small integer this early in the life of the machine.
    std::string first = run("run", "prog", "perf", "[]"), second = run("run", "prog", "perf", "[]");
    ASSERT_EQ(first.substr(0, 4), "{ok,");
    EXPECT_LT(std::stoull(first.substr(4)), std::stoull(second.substr(4)));
}

// Hibernation: a process with nothing to handle is compacted to its live
// data (its argument registers) and sleeps; one with a message waiting is
// not collected and stays active. Both are marked to leave the scheduler.
TEST_F(RunningCode, HibernationSleepsOnlyWithNothingToHandle)
{
    drux_test_init_process_table();
    const Uint32 running_active = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING;
    process* sender = drux_test_spawn_receiver(running_active, 64);
    sender->reds_left = 4000;
    process* idle = drux_test_spawn_receiver(running_active, 400);
    process* busy = drux_test_spawn_receiver(running_active, 400);
    Uint32 locks = 0;
    qrts_send_message(sender, busy, &locks, atom("wake"));
    if (locks)
        qrts_proc_unlock(busy, locks);

    for (process* p : {idle, busy}) {
        p->htop += 300;  // garbage
        Term keep = test_term(p, "{keep, [1, 2, 3]}");
        qrts_hibernate(p, &keep, 1);
        EXPECT_EQ(p->live_args, 1);
        EXPECT_TRUE(p->flags & F_HIBERNATING);
        EXPECT_EQ(test_term_text(p->arg_regs[0]), "{'keep',[1,2,3]}");
    }
    EXPECT_LT(idle->heap_size, 100u);
    EXPECT_FALSE(qrts_proc_read_state(idle) & QRTS_PSFLG_ACTIVE);
    EXPECT_EQ(busy->heap_size, 400u);
    EXPECT_TRUE(qrts_proc_read_state(busy) & QRTS_PSFLG_ACTIVE);

    for (process* p : {sender, idle, busy})
        drux_test_unspawn_receiver(p);
}

}  // namespace
