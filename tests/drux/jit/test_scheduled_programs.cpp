// Hand-assembled programs run as processes by the schedulers, through the
// scheduler loop of generated code: each process starts as every process
// does (apply of its initial call) and ends through process exit, whose
// error report tells its outcome. drux_run:report/3 turns a normal result
// into the error {ok, Value}, so that every outcome is reported.
#include <gtest/gtest.h>

#include <sched.h>

#include <string>

#include "drux/code/qrts_code_ix.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_sched_threads.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/thr/qrts_thr_queue.h"
#include "sys/common/qrts_check_io.h"
#include "sys/posix/qrts_sys_env.h"
#include "sys/start/qrts_layers.h"
#include "tests/drux/jit/bif_program_listings.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/proc_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// The engine with two normal schedulers entering the scheduler loop of
// generated code, and the modules loaded.
void start(void)
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    qrts_backtrace_depth = 8;
    load_programs();

    const QrtsCheckIoSettings check_io;
    qrts_init_check_io(&check_io);
    qrts_thr_progress_init(2, 2 + 1 + qrts_no_poll_threads, 2);
    qrts_thr_q_init();
    qrts_early_init_scheduling(2 + 1 + 1);
    const QrtsSchedulerCounts counts = {2, 2, 1, 1, 1};
    qrts_init_processes(4, 4096, 0, &counts);
    qrts_init_sys_time_sup();
    qrts_init_time(0, QRTS_NO_TIME_WARP_MODE);
    qrts_start_schedulers();
}

// Runs drux_run:report(Module, Function, Args) as a new process and waits
// for its end; what standard error showed meanwhile.
std::string run(const char* module, const char* function, const char* args)
{
    process* p = drux_test_spawn(sched_test_prios(QRTS_PRIORITY_NORMAL), qrts_schedid2runq(1));
    const Uint words = 4000;
    p->heap = p->htop = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, words * sizeof(Term));
    p->heap_size = words;
    p->hend = p->stop = p->heap + words;
    p->arg_regs = p->default_arg_regs;
    p->arg_capacity = 6;
    p->group_leader = p->id;
    // As a new process starts: its first frame returns to the normal exit.
    *--p->stop = (Term)drux_shared_code.normal_exit;
    p->pc = drux_shared_code.run_process;
    p->current_mfa = nullptr;
    p->arg_regs[0] = atom("drux_run");
    p->arg_regs[1] = atom("report");
    p->arg_regs[2] = test_term(p, std::string("[") + module + ", " + function + ", " + args + "]");
    p->live_args = 3;

    Term pid = p->id;
    testing::internal::CaptureStderr();
    qrts_schedule_process(p, qrts_proc_read_state(p), 0);
    for (long i = 0; i < 100000000 && qrts_proc_lookup_raw(pid); i++)
        sched_yield();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(qrts_proc_lookup_raw(pid), nullptr) << "the process ended";
    return err;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The outcome of each program appears in the error report of its exit:
// results, an uncaught throw (which becomes nocatch), errors with their
// stack traces.
TEST(ScheduledPrograms, RunAndReportTheirOutcome)
{
    drux_test_in_own_process([] {
        start();
        struct Case {
            const char* function;
            const char* args;
            const char* report;  // a part of the report
        };
        const Case cases[] = {
            {"fib", "[20]", "{{ok,6765},[]}"},
            {"fibr", "[30]", "{{ok,832040},[]}"},
            {"fibi", "[100]", "{{ok,354224848179261915075},[]}"},
            {"count", "[1000000, 0]", "{{ok,1000000},[]}"},
            // raise/3 records no stack trace of its own.
            {"raise", "[throw, x]", "{{nocatch,x},[]}"},
            {"crash", "[7]", "{{badmatch,7},[{prog,crash2,1,[{file,\"prog.q\"},{line,45}]},{prog,crash,1,"},
        };
        for (const Case& c : cases) {
            std::string err = run("prog", c.function, c.args);
            EXPECT_TRUE(contains(err, "Error in process ~p with exit value:~n~p~n")) << c.function << ": " << err;
            EXPECT_TRUE(contains(err, c.report)) << c.function << ": " << err;
        }
    });
}

}  // namespace

namespace {

// Built-in functions of every family called through apply by processes on
// the schedulers: their results, the traps of long conversions between
// scheduling rounds (bifs2:big/0 over a megabyte), and their exceptions.
TEST(ScheduledPrograms, BuiltInFunctionsThroughApply)
{
    drux_test_in_own_process([] {
        test_boot_code_tables();
        test_register_bif_exports();
        load_listing(BIF_PROGRAM, "bifs2");
        qrts_sys_env_init();
        // As start-up sets it: the binaries of a megabyte then fit the
        // processes' virtual heaps after a collection.
        BIN_VH_MIN_SIZE = 32768;
        start();
        struct Case {
            const char* module;
            const char* function;
            const char* args;
            const char* report;
        };
        const Case cases[] = {
            {"bifs2", "big", "[]", "{{ok,{499999,2000000,1729171742,2858816145}},[]}"},
            {"binary", "split", "[<<97, 44, 98, 44, 44>>, <<44>>, [global, trim]]", "{{ok,[<<\"a\">>,<<\"b\">>]},[]}"},
            {"binary", "match", "[<<97, 98, 99, 100>>, [<<97, 98, 99>>, <<98, 99>>]]", "{{ok,{0,3}},[]}"},
            {"quimbo", "bitstring_to_list", "[<<1, 2, 3:4>>]", "{{ok,[1,2,<<3:4>>]},[]}"},
            {"unicode", "characters_to_binary", "[<<228, 184>>, unicode]",
             "{{ok,{incomplete,<<>>,<<228,184>>}},[]}"},
            {"unicode", "characters_to_list", "[<<97, 255, 98>>, unicode]", "{{ok,{error,\"a\",<<255,98>>}},[]}"},
            {"quimbo", "crc32", "[[]]", "{{ok,0},[]}"},
            {"quimbo", "adler32", "[[]]", "{{ok,1},[]}"},
            {"quimbo", "iolist_size", "[[<<1, 2, 3>>, [4, [5]] | <<6>>]]", "{{ok,6},[]}"},
            {"prim_file", "internal_normalize_utf8", "[<<99, 204, 130>>]", "{{ok,[265]},[]}"},
            {"math", "sqrt", "[-1]", "{badarith,[{math,sqrt,[-1],"},
            {"math", "log", "[0]", "{badarith,[{math,log,[0],"},
            {"math", "exp", "[1000]", "{badarith,[{math,exp,[1000],"},
            {"os", "set_signal", "[sigint, handle]", "{badarg,[{os,set_signal,[sigint,handle],"},
            {"os", "putenv", "[\"DRUX_SCHED_46\", \"yes\"]", "{{ok,true},[]}"},
            {"os", "getenv", "[\"DRUX_SCHED_46\"]", "{{ok,\"yes\"},[]}"},
            {"os", "unsetenv", "[\"DRUX_SCHED_46\"]", "{{ok,true},[]}"},
            {"os", "getenv", "[\"DRUX_SCHED_46\"]", "{{ok,false},[]}"},
        };
        for (const Case& c : cases) {
            std::string err = run(c.module, c.function, c.args);
            EXPECT_TRUE(contains(err, c.report)) << c.module << ":" << c.function << ": " << err;
        }
    });
}

}  // namespace
