// Hand-assembled programs that use term tables, run as processes by eight
// schedulers through the scheduler loop of generated code: creation, inserts
// (a list long enough to yield across time slices), insert_new, counters and
// lookups, and eight processes on one table with write and read concurrency
// at once: each updates a shared counter and its own, inserts keys of its
// own, reads each back and deletes every other one again.
//
// The processes report their outcomes through the error report of their
// exit (drux_run:report/3, see test_scheduled_programs.cpp).
#include <gtest/gtest.h>

#include <sched.h>

#include <string>
#include <vector>

#include "drux/code/qrts_code_ix.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_exit.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_sched_threads.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/proc/qrts_thr_queue.h"
#include "drux/proc/qrts_time_sup.h"
#include "sys/common/qrts_check_io.h"
#include "sys/start/qrts_layers.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

// Besides the number of scheduler threads, this is the number of run queues that run_all deals
// processes to and the number of workers. The setup function of the listing below has one counter
// row per worker, keys 0 to 7, written out by hand, so a larger value needs more rows there:
// work_loop calls update_counter/3 without a default, which fails for a missing key.
const int SCHEDULERS = 8;

// The recursive functions count x0 down and stop through the guard at their top: dividing 1 by x0
// fails only when x0 is 0, and the failure jumps to @done. mklist conses {N,N} first, so its list
// runs from {1,1} up to {N,N}. In round N, worker W adds 1 to the rows all and W, inserts
// {{W,N},N}, reads it back and deletes it if N is odd. A wrong result reaches badmatch, so the
// process never returns the value that the test looks for.
const char* const TABLES = R"(
module tabs
export basic/0
export others/0
export bulk/1
export setup/0
export work_loop/2
export check_keys/2
export total/1

function basic/0
    allocate 3 0
    move [] y0
    move [] y1
    move [] y2
    move t_basic x0
    move [public, named_table] x1
    call_ext 2 qts:new/2
    move x0 y0
    move {k, 1} x1
    call_ext 2 qts:insert/2
    move y0 x0
    move {k, 2} x1
    call_ext 2 qts:insert_new/2
    move x0 y1
    move y0 x0
    move k x1
    move #5 x2
    call_ext 3 qts:update_counter/3
    move x0 y2
    move y0 x0
    move k x1
    call_ext 2 qts:lookup/2
    test_heap 4 1
    put_tuple2 x0 (y1 y2 x0)
    deallocate 3
    return

function others/0
    allocate 1 0
    move [] y0
    move t_others x0
    move [public, named_table] x1
    call_ext 2 qts:new/2
    move t_others x0
    move [{a, 1, x}, {b, 2, y}] x1
    call_ext 2 qts:insert/2
    test_heap 2 1
    put_list x0 y0 x1
    move x1 y0
    move t_others x0
    move a x1
    move {3, z} x2
    call_ext 3 qts:update_element/3
    test_heap 2 1
    put_list x0 y0 x1
    move x1 y0
    move t_others x0
    move d x1
    move {2, v} x2
    move {d, 0} x3
    call_ext 4 qts:update_element/4
    test_heap 2 1
    put_list x0 y0 x1
    move x1 y0
    move t_others x0
    move c x1
    move {2, 5} x2
    move {c, 0, w} x3
    call_ext 4 qts:update_counter/4
    test_heap 2 1
    put_list x0 y0 x1
    move x1 y0
    move t_others x0
    move zz x1
    move #2 x2
    move none x3
    call_ext 4 qts:lookup_element/4
    test_heap 2 1
    put_list x0 y0 x1
    move x1 y0
    move t_others x0
    move {b, 2, y} x1
    call_ext 2 qts:delete_object/2
    test_heap 2 1
    put_list x0 y0 x1
    move x1 y0
    move t_others x0
    move a x1
    call_ext 2 qts:take/2
    test_heap 2 1
    put_list x0 y0 x1
    move x1 y0
    move t_others x0
    move t_renamed x1
    call_ext 2 qts:rename/2
    test_heap 2 1
    put_list x0 y0 x1
    move x1 y0
    move t_renamed x0
    call_ext 1 qts:whereis/1
    move c x1
    call_ext 2 qts:lookup/2
    test_heap 2 1
    put_list x0 y0 x1
    move x1 y0
    move t_renamed x0
    move b x1
    call_ext 2 qts:lookup/2
    test_heap 2 1
    put_list x0 y0 x1
    move x1 y0
    move t_renamed x0
    move d x1
    call_ext 2 qts:lookup/2
    test_heap 2 1
    put_list x0 y0 x1
    move x1 y0
    move y0 x0
    deallocate 1
    return

function mklist/2
    bif2 @done quimbo:div/2 #1 x0 x2
    test_heap 5 2
    put_tuple2 x2 (x0 x0)
    put_list x2 x1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @mklist/2
@done:
    move x1 x0
    return

function bulk/1
    allocate 3 1
    move [] y0
    move x0 y1
    move [] y2
    move [] x1
    call 2 @mklist/2
    move x0 y2
    move bulk x0
    move [public] x1
    call_ext 2 qts:new/2
    move x0 y0
    move y2 x1
    call_ext 2 qts:insert/2
    move y0 x0
    move y2 x1
    call_ext 2 qts:insert_new/2
    move x0 y2
    move y0 x0
    move y1 x1
    move #2 x2
    call_ext 3 qts:lookup_element/3
    test_heap 3 1
    put_tuple2 x0 (y2 x0)
    deallocate 3
    return

function setup/0
    allocate 0 0
    move shared x0
    move [public, named_table, {write_concurrency, true}, {read_concurrency, true}] x1
    call_ext 2 qts:new/2
    move [{all, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}] x1
    call_ext 2 qts:insert/2
    deallocate 0
    return

function work_loop/2
    bif2 @done quimbo:div/2 #1 x0 x2
    allocate 3 2
    move x0 y0
    move x1 y1
    move [] y2
    move shared x0
    move all x1
    move #1 x2
    call_ext 3 qts:update_counter/3
    move shared x0
    move y1 x1
    move {2, 1} x2
    call_ext 3 qts:update_counter/3
    test_heap 6 0
    put_tuple2 x0 (y1 y0)
    move x0 y2
    put_tuple2 x1 (x0 y0)
    move shared x0
    call_ext 2 qts:insert/2
    is_eq_exact @wrong x0 true
    move shared x0
    move y2 x1
    call_ext 2 qts:lookup/2
    is_nonempty_list @wrong x0
    get_list x0 x1 x2
    is_nil @wrong x2
    get_tuple_element x1 1 x2
    is_eq_exact @wrong x2 y0
    bif2 @wrong quimbo:band/2 y0 #1 x2
    is_eq_exact @next x2 #1
    move shared x0
    move y2 x1
    call_ext 2 qts:delete/2
    is_eq_exact @wrong x0 true
    move shared x0
    move y2 x1
    call_ext 2 qts:member/2
    is_eq_exact @wrong x0 false
@next:
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    call_last 2 @work_loop/2 3
@wrong:
    badmatch x0
@done:
    move x1 x0
    return

function check_keys/2
    bif2 @done quimbo:div/2 #1 x0 x2
    allocate 2 2
    move x0 y0
    move x1 y1
    test_heap 3 2
    put_tuple2 x1 (x1 x0)
    move shared x0
    call_ext 2 qts:member/2
    bif2 @wrong quimbo:band/2 y0 #1 x1
    is_eq_exact @even x1 #1
    is_eq_exact @wrong x0 false
    jump @next
@even:
    is_eq_exact @wrong x0 true
@next:
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    call_last 2 @check_keys/2 2
@wrong:
    badmatch x0
@done:
    move x1 x0
    return

function total/1
    move x0 x1
    move shared x0
    move #2 x2
    call_ext_only 3 qts:lookup_element/3
)";

// Sets up the runtime for this test and must run once, before the first spawn. The code tables and
// the listings come first, then the process and table machinery, and the threads that use all of
// it last.
void start(void)
{
    // The start-up default of the binary virtual heap: tables give
    // processes magic references (table ids), which count against it.
    BIN_VH_MIN_SIZE = 32768;
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    qrts_backtrace_depth = 8;
    load_programs();
    load_listing(TABLES, "tabs");

    const QrtsCheckIoSettings check_io;
    qrts_init_check_io(&check_io);
    // Both this count and the scheduler setup build on SCHEDULERS, so they change together.
    // qrts_no_poll_threads is read here, after qrts_init_check_io has been given its settings;
    // keep that order.
    qrts_thr_progress_init(SCHEDULERS, SCHEDULERS + 1 + qrts_no_poll_threads, 2);
    qrts_thr_q_init();
    qrts_early_init_scheduling(SCHEDULERS + 1 + 1);
    const QrtsSchedulerCounts counts = {SCHEDULERS, SCHEDULERS, 1, 1, 1};
    qrts_init_processes(4, 4096, 0, &counts);
    qrts_init_tables(3, SCHEDULERS);
    qrts_init_sys_time_sup();
    qrts_init_time(0, QRTS_NO_TIME_WARP_MODE);
    // Up to here only the calling thread touches the runtime's tables; from here on the schedulers
    // run beside it, so initialisation that takes no locks belongs above this call.
    qrts_start_schedulers();
}

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// A new process running drux_run:report(Module, Function, Args) on run
// queue `queue`, made runnable.
Term spawn(const char* module, const char* function, const std::string& args, int queue)
{
    // The collector's start-up settings: these programs build long lists.
    process* p = drux_test_spawn_collectable(sched_test_prios(QRTS_PRIORITY_NORMAL), 4000, QRTS_SIGQ_ON_HEAP,
                                             qrts_schedid2runq(queue));
    p->group_leader = p->id;
    *--p->stop = (Term)drux_shared_code.normal_exit;
    // The process begins in the shared run_process code, with the module, function and argument
    // list in the first three argument registers. The normal_exit address pushed on the stack
    // above is where it goes when the called function returns.
    p->pc = drux_shared_code.run_process;
    p->current_mfa = nullptr;
    p->arg_regs[0] = atom("drux_run");
    p->arg_regs[1] = atom("report");
    // The three arguments of report, built from text: for the bulk call this is "[tabs, bulk,
    // [20000]]". The args string therefore has to bring its own brackets, "[]" for a function
    // without arguments.
    p->arg_regs[2] = test_term(p, std::string("[") + module + ", " + function + ", " + args + "]");
    // Must equal the number of argument registers filled above.
    p->live_args = 3;
    // The pid is copied before the process is scheduled: once it is runnable, another thread may
    // run it to its end, so p must not be read after that call.
    Term pid = p->id;
    qrts_schedule_process(p, qrts_proc_read_state(p), 0);
    return pid;
}

// Runs the processes to their ends; what standard error showed meanwhile.
std::string run_all(const std::vector<std::pair<std::string, std::string>>& calls)
{
    // Capturing starts before the first spawn, because a short process can report and exit while
    // the others are still being created.
    testing::internal::CaptureStderr();
    std::vector<Term> pids;
    int queue = 1;
    for (const auto& c : calls) {
        pids.push_back(spawn("tabs", c.first.c_str(), c.second, queue));
        // Run queues are numbered from 1 here: 7 is followed by 8, and 8 wraps to 1, as 8 % 8 + 1
        // is 1.
        queue = queue % SCHEDULERS + 1;
    }
    // Waits for each pid to leave the process table, yielding the processor between looks. The
    // bound turns a process that never ends into a failed expectation below instead of an endless
    // wait.
    for (Term pid : pids)
        for (long i = 0; i < 100000000 && qrts_proc_lookup_raw(pid); i++)
            sched_yield();
    std::string err = testing::internal::GetCapturedStderr();
    for (Term pid : pids)
        EXPECT_EQ(qrts_proc_lookup_raw(pid), nullptr) << "the process ended";
    return err;
}

// The reports of processes that run together reach standard error in no fixed order, so the test
// searches for each expected piece and does not compare the whole text.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// All stages share one runtime, started once, and the later ones depend on the earlier: setup
// creates the table that the workers fill, and the totals and key checks then read what the
// workers left.
TEST(TablePrograms, UseTablesAndCountTogether)
{
    drux_test_in_own_process([] {
        start();
        std::string err = run_all({{"basic", "[]"}});
        // insert_new answers false because k is already there and leaves {k,1} alone, so adding 5
        // gives 6, which the lookup sees as well.
        EXPECT_TRUE(contains(err, "{{ok,{false,6,[{k,6}]}},[]}")) << err;
        // The other key operations and renaming, each called as generated
        // code calls it; the results in reverse order.
        err = run_all({{"others", "[]"}});
        // Read from the right: the insert and both update_element calls give true, the counter
        // starts from its default row {c,0,w} and gives 5, the missing key zz gives none, and
        // delete_object gives true. Then come the taken row, the new name, and the lookups of c, b
        // and d.
        EXPECT_TRUE(contains(err, "{{ok,[[{d,v}],[],[{c,5,w}],t_renamed,[{a,1,z}],true,none,5,true,true,true]},[]}"))
            << err;
        // 20000 objects are more than a time slice inserts: the insert
        // yields and continues, then insert_new finds the keys present.
        err = run_all({{"bulk", "[20000]"}});
        // The false comes from insert_new, and 20000 is the value stored under the last key, so
        // the end of the list was inserted too.
        EXPECT_TRUE(contains(err, "{{ok,{false,20000}},[]}")) << err;

        // The shared table outlives the process that makes it: from here on
        // an owner's exit leaves its tables (the earlier owners' exits
        // deleted theirs).
        qrts_db_process_exiting_hook = [](process*, Uint32, void**) { return 0; };
        // Runs alone and to its end before the workers start, since they expect the table and its
        // counter rows to exist.
        err = run_all({{"setup", "[]"}});
        EXPECT_TRUE(contains(err, "{{ok,true},[]}")) << err;
        // Each worker's number of rounds, which is also the final value of its own counter and the
        // highest N in its keys {W,N}.
        const int rounds = 300;
        std::vector<std::pair<std::string, std::string>> workers;
        for (int w = 0; w < SCHEDULERS; w++)
            workers.push_back({"work_loop", "[" + std::to_string(rounds) + ", " + std::to_string(w) + "]"});
        // One call for all eight workers, so that they can overlap on the table; a call for each
        // would run them one after another.
        err = run_all(workers);
        // work_loop returns its worker number once the countdown reaches 0, so each number found
        // stands for one worker that passed all its rounds.
        for (int w = 0; w < SCHEDULERS; w++)
            EXPECT_TRUE(contains(err, "{{ok," + std::to_string(w) + "},[]}")) << err;
        std::vector<std::pair<std::string, std::string>> totals = {{"total", "[all]"}};
        for (int w = 0; w < SCHEDULERS; w++)
            totals.push_back({"total", "[" + std::to_string(w) + "]"});
        err = run_all(totals);
        // 8 workers times 300 rounds make 2400; a lost update of the shared row would leave less.
        EXPECT_TRUE(contains(err, "{{ok," + std::to_string(SCHEDULERS * rounds) + "},[]}")) << err;
        // The eight workers' own counters all report the same text, {{ok,300},[]}, so finding it
        // once would prove only one of them. The occurrences are counted instead, and the shared
        // total of 2400 does not match the pattern.
        size_t per_key = 0;
        const std::string each = "{{ok," + std::to_string(rounds) + "},[]}";
        for (size_t at = err.find(each); at != std::string::npos; at = err.find(each, at + 1))
            per_key++;
        EXPECT_EQ(per_key, (size_t)SCHEDULERS) << err;
        // Every worker's even keys stayed and its odd ones went.
        std::vector<std::pair<std::string, std::string>> checks;
        // check_keys walks N from 300 down to 1 with the same parity rule as work_loop: {W,299}
        // must be gone and {W,298} present. It too returns W only if every key is as expected.
        for (int w = 0; w < SCHEDULERS; w++)
            checks.push_back({"check_keys", "[" + std::to_string(rounds) + ", " + std::to_string(w) + "]"});
        err = run_all(checks);
        for (int w = 0; w < SCHEDULERS; w++)
            EXPECT_TRUE(contains(err, "{{ok," + std::to_string(w) + "},[]}")) << err;
    });
}

}  // namespace
