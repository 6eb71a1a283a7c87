// Hand-assembled programs run as processes by the schedulers, through the
// scheduler loop of generated code: each process starts as every process
// does (apply of its initial call) and ends through process exit, whose
// error report tells its outcome. drux_run:report/3 turns a normal result
// into the error {ok, Value}, so that every outcome is reported.
#include <gtest/gtest.h>

#include <sched.h>

#include <string>
#include <utility>
#include <vector>

#include "drux/code/qrts_code_ix.h"
#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_sched_threads.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/proc/qrts_thr_queue.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "sys/common/qrts_check_io.h"
#include "sys/start/qrts_layers.h"
#include "sys/unix/qrts_sys_env.h"
#include "tests/drux/jit/bif_program_listings.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/boot_listing.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/proc_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"
#include "threads/include/internal/qthread.h"

namespace {

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// The engine with two normal schedulers entering the scheduler loop of
// generated code, and the modules loaded (those of the listings given too).
void start(const std::vector<std::pair<std::string, std::string>>& listings = {})
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    qrts_backtrace_depth = 8;
    // The start-up defaults (test programs read no flags). A binary limit
    // of 0 never grows: any off-heap binary would make a collection due at
    // every schedule in, and a process holding a large one would only be
    // collected, never run again.
    H_MIN_SIZE = 233;
    BIN_VH_MIN_SIZE = 32768;
    load_programs();
    for (const auto& [module, listing] : listings)
        load_listing(listing.c_str(), module.c_str());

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

// Makes a process that runs drux_run:report(Module, Function, Args) with a
// heap of the given words (and max_heap_size setting, 0: none), and
// schedules it: its identifier.
Term spawn(const char* module, const char* function, const char* args, Uint words = 4000, Uint max_heap_size = 0)
{
    process* p = drux_test_spawn(sched_test_prios(QRTS_PRIORITY_NORMAL), qrts_schedid2runq(1));
    p->max_heap_size = max_heap_size;
    p->min_heap_size = H_MIN_SIZE;
    p->min_bin_vheap_size = BIN_VH_MIN_SIZE;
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
    qrts_schedule_process(p, qrts_proc_read_state(p), 0);
    return pid;
}

// Runs drux_run:report(Module, Function, Args) as a new process and waits
// for its end; what standard error showed meanwhile.
std::string run(const char* module, const char* function, const char* args)
{
    testing::internal::CaptureStderr();
    Term pid = spawn(module, function, args);
    for (long i = 0; i < 100000000 && qrts_proc_lookup_raw(pid); i++)
        sched_yield();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(qrts_proc_lookup_raw(pid), nullptr) << "the process ended";
    return err;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The outcome of each program appears in the error report of its exit:
// results, an uncaught throw (which becomes nocatch), errors with their
// stack traces. The collector's torture configuration (a collection at
// every heap test, the whole heap checked after each) runs smaller inputs.
TEST(ScheduledPrograms, RunAndReportTheirOutcome)
{
    drux_test_in_own_process([] {
        start();
        enum Runs { ALWAYS, NOT_IN_TORTURE, IN_TORTURE };
        struct Case {
            const char* function;
            const char* args;
            const char* report;  // a part of the report
            Runs runs;
        };
        const Case cases[] = {
            {"fib", "[20]", "{{ok,6765},[]}", NOT_IN_TORTURE},
            {"fib", "[12]", "{{ok,144},[]}", IN_TORTURE},
            {"fibr", "[30]", "{{ok,832040},[]}", NOT_IN_TORTURE},
            {"fibr", "[15]", "{{ok,610},[]}", IN_TORTURE},
            {"fibi", "[100]", "{{ok,354224848179261915075},[]}", ALWAYS},
            {"count", "[1000000, 0]", "{{ok,1000000},[]}", ALWAYS},
            // Lists of 10^5 and 10^6 elements: their collections move to a
            // dirty scheduler, between the process's time slices.
            {"list_len", "[100000]", "{{ok,100000},[]}", NOT_IN_TORTURE},
            {"list_len", "[1000000]", "{{ok,1000000},[]}", NOT_IN_TORTURE},
            {"list_len", "[5000]", "{{ok,5000},[]}", IN_TORTURE},
            // raise/3 records no stack trace of its own.
            {"raise", "[throw, x]", "{{nocatch,x},[]}", ALWAYS},
            {"crash", "[7]", "{{badmatch,7},[{prog,crash2,1,[{file,\"prog.q\"},{line,45}]},{prog,crash,1,", ALWAYS},
        };
        for (const Case& c : cases) {
            if (c.runs != ALWAYS && (c.runs == IN_TORTURE) != qrts_test_gc_torture)
                continue;
            std::string err = run("prog", c.function, c.args);
            EXPECT_TRUE(contains(err, "Error in process <")) << c.function << ": " << err;
            EXPECT_TRUE(contains(err, "> with exit value:\n")) << c.function << ": " << err;
            EXPECT_TRUE(contains(err, c.report)) << c.function << ": " << err;
        }
    });
}

// A module whose check(N) calls f on arguments k = 0 .. N and compares each
// answer with what f must give: ok when all agree, else the first k that
// did not. arg loads f's argument for k (y1 = k, y2 = a list of k cells),
// got turns f's answer in x0 into k when it is right.
std::string checked_module(const std::string& name, const std::string& arg, const std::string& got,
                           const std::string& f)
{
    return "module " + name + R"(
export check/1
function check/1
    allocate 3 1
    move x0 y0
    move #0 y1
    move [] y2
@loop:
    )" + arg + R"(
    call 1 @f/1
    )" + got + R"(
    is_eq_exact @bad x0 y1
    is_ne_exact @done y1 y0
    gc_bif2 @none 0 quimbo:'+'/2 y1 #1 x0
    move x0 y1
    test_heap 2 0
    put_list nil y2 x0
    move x0 y2
    jump @loop
@done:
    move ok x0
    deallocate 3
    return
@bad:
    move y1 x0
    deallocate 3
    return
function f/1
)" + f;
}

// n type tests whose fail labels lie beyond 48 KiB of code, each reached by
// a branch of 32 KiB reach: with a list of k < n cells, test k fails and f
// answers k; each fail block is a target of its own.
std::string far_type_tests(const std::string& name, int n)
{
    std::string f;
    for (int i = 0; i < n; i++)
        f += "    is_nonempty_list @fail" + std::to_string(i) + " x0\n    get_tl x0 x0\n";
    for (int i = 0; i < 48 * 1024 / 4; i++)
        f += "    move x1 x2\n";
    f += "    move #" + std::to_string(n) + " x0\n    return\n";
    for (int i = 0; i < n; i++)
        f += "@fail" + std::to_string(i) + ":\n    move #" + std::to_string(i) + " x0\n    return\n";
    return checked_module(name, "move y2 x0", "", f);
}

// n distinct integers that do not fit a move instruction, each loaded from
// the constant pool (32 KiB reach) once: sum() adds 2^40 + 7i for i below n.
std::string pool_constants(const std::string& name, int n)
{
    std::string text = "module " + name + "\nexport sum/0\nfunction sum/0\n    move #0 x0\n";
    for (int i = 0; i < n; i++)
        text += "    gc_bif2 @none 1 quimbo:'+'/2 x0 #" + std::to_string((1LL << 40) + 7LL * i) + " x0\n";
    return text + "    return\n";
}

// Branches and constant loads that reach only so far, by the thousand in
// one function: each module loads (every reach is met while the code is
// laid out) and every branch and load runs to its own target.
TEST(ScheduledPrograms, FarBranchesAndConstantsReachTheirTargets)
{
    drux_test_in_own_process([] {
        const long long pool = 30000;
        struct Case {
            std::string module;
            std::string listing;
            const char* function;
            std::string args;
            std::string answer;
        };
        const Case cases[] = {
            {"far350", far_type_tests("far350", 350), "check", "[350]", "ok"},
            {"far3000", far_type_tests("far3000", 3000), "check", "[3000]", "ok"},
            {"far6000", far_type_tests("far6000", 6000), "check", "[6000]", "ok"},
            {"pool", pool_constants("pool", (int)pool), "sum", "[]",
             std::to_string(pool * (1LL << 40) + 7 * pool * (pool - 1) / 2)},
        };
        std::vector<std::pair<std::string, std::string>> listings;
        for (const Case& c : cases)
            listings.push_back({c.module, c.listing});
        start(listings);
        for (const Case& c : cases) {
            std::string err = run(c.module.c_str(), c.function, c.args.c_str());
            EXPECT_TRUE(contains(err, "{{ok," + c.answer + "},[]}")) << c.module << ": " << err.substr(0, 300);
        }
    });
}

// A process that its collection ends (over its maximum heap size) while
// it builds the value of a catch: the scheduler thread's native stack
// comes back whole each time. The two scheduler threads have the smallest
// stacks; a frame left behind takes at least 16 bytes (the stack pointer
// stays 16-byte aligned), so twice the ends that would fill both stacks
// with the smallest frames overflow one of them if any is left behind.
// Then a program that still runs.
TEST(ScheduledPrograms, ProcessesKilledInACatchLeaveNoNativeStack)
{
    drux_test_in_own_process([] {
        const char* listing = R"(module catchkill
export f/0
function f/0
    allocate 1 0
    catch y0 @caught
    case_end x0
@caught:
    catch_end y0
    deallocate 1
    return
)";
        start({{"catchkill", listing}});
        const Uint tiny_heap = 48, kill_over = (16 << 3) | QRTS_H_MAX_FLAG_KILL;
        const Uint schedulers = 2, smallest_frame = 16, batch_size = 1000;
        const Uint ends = 2 * schedulers * (qthr_min_stack_size__ / smallest_frame);
        std::vector<Term> pids;
        for (Uint batch = 0; batch < (ends + batch_size - 1) / batch_size; batch++) {
            pids.clear();
            for (Uint i = 0; i < batch_size; i++)
                pids.push_back(spawn("catchkill", "f", "[]", tiny_heap, kill_over));
            for (Term pid : pids)
                for (long i = 0; i < 100000000 && qrts_proc_lookup_raw(pid); i++)
                    sched_yield();
        }
        std::string err = run("prog", "fib", "[20]");
        EXPECT_TRUE(contains(err, "{{ok,6765},[]}")) << err;
    });
}

}  // namespace

namespace {

// Built-in functions of every family called through apply by processes on
// the schedulers: their results, the traps of long conversions between
// scheduling rounds (bifs2:big/1 over a megabyte), and their exceptions.
// In the collector's torture configuration every scheduling-in collects and
// charges the collection to the slice, so a heap whose collection costs a
// whole slice would never run: there bifs2:big/1 works on 8 kilobytes.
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
            qrts_test_gc_torture ? Case{"bifs2", "big", "[4000]", "{{ok,{3999,16000,"}
                                 : Case{"bifs2", "big", "[500000]", "{{ok,{499999,2000000,1729171742,2858816145}},[]}"},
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

// term_to_binary and binary_to_term called from generated code under the
// real schedulers: a list makes the round trip, and options and failures
// reach the caller.
TEST(ScheduledPrograms, ExternalFormatBifsFromGeneratedCode)
{
    drux_test_in_own_process([] {
        const char* listing = R"(module etf
export rt/1
export b2t/2
export ttb/2
function rt/1
    allocate 1 1
    init_yregs (y0)
    move [] x1
    call_ext 2 drux_test:mklist/2
    move x0 y0
    call_ext 1 quimbo:term_to_binary/1
    call_ext 1 quimbo:binary_to_term/1
    is_eq_exact @differ x0 y0
    move same x0
    deallocate 1
    return
@differ:
    move differ x0
    deallocate 1
    return

function b2t/2
    allocate 0 2
    call_ext 2 quimbo:binary_to_term/2
    deallocate 0
    return

function ttb/2
    allocate 0 2
    call_ext 2 quimbo:term_to_binary/2
    deallocate 0
    return
)";
        start({{"etf", listing}});
        std::string err = run("etf", "rt", "[100]");
        EXPECT_TRUE(contains(err, "{{ok,same},[]}")) << err;
        // Long enough that both directions trap between slices. Not in the
        // torture configuration: building the list collects at every
        // element, a cost that grows with the square of the length.
        if (!qrts_test_gc_torture) {
            err = run("etf", "rt", "[100000]");
            EXPECT_TRUE(contains(err, "{{ok,same},[]}")) << err;
        }
        err = run("etf", "b2t", "[<<131, 97, 1, 0, 0>>, [used]]");
        EXPECT_TRUE(contains(err, "{{ok,{1,3}},[]}")) << err;
        err = run("etf", "ttb", "[x, [deterministic, local]]");
        EXPECT_TRUE(contains(err, "badarg")) << err;
    });
}

}  // namespace

namespace {

// A process that encodes a large term over and over, so that most of its
// time its conversion is parked between slices, ended by an exit signal:
// it goes (its parked state with it) and the schedulers run on. Its heap is
// large enough for its major collections to run on a dirty scheduler, where
// the kill may find it: the dirty-process signal handler then ends it.
TEST(ScheduledPrograms, EncodingProcessEndsOnAnExitSignal)
{
    drux_test_in_own_process([] {
        const char* listing = R"(module etfkill
export loop/1
function loop/1
    allocate 1 1
    init_yregs (y0)
    move [] x1
    call_ext 2 drux_test:mklist/2
    move x0 y0
@again:
    move y0 x0
    call_ext 1 quimbo:term_to_binary/1
    jump @again
)";
        const std::string handler = boot_listing("qrts_dirty_process_signal_handler");
        start({{"etfkill", listing}, {"qrts_dirty_process_signal_handler", handler}});
        qrts_dirty_process_signal_handler =
            qrts_proc_lookup_raw(spawn("qrts_dirty_process_signal_handler", "start", "[]"));
        ASSERT_NE(qrts_dirty_process_signal_handler, nullptr);
        for (int round = 0; round < 3; round++) {
            const Term pid = spawn("etfkill", "loop", qrts_test_gc_torture ? "[2000]" : "[200000]");
            // A yield may hand a whole time slice to a scheduler when the
            // machine has one processor free, so few of them: most of the
            // process's time is spent encoding anyway.
            for (int i = 0; i < 1000; i++)
                sched_yield();
            ASSERT_NE(qrts_proc_lookup_raw(pid), nullptr) << "still encoding";
            qrts_proc_sig_send_exit(nullptr, make_internal_pid_data(0), pid, am_kill, NIL, 0, 0);
            for (long i = 0; i < 100000000 && qrts_proc_lookup_raw(pid); i++)
                sched_yield();
            EXPECT_EQ(qrts_proc_lookup_raw(pid), nullptr) << "the process ended";
        }
        std::string err = run("prog", "fib", "[20]");
        EXPECT_TRUE(contains(err, "{{ok,6765},[]}")) << err;
    });
}

}  // namespace
