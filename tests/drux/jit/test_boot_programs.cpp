// The boot modules run as start-up runs them, under real schedulers: init
// with a command line keeps its arguments and runs its calls, system flags
// that continue in qrts_internal wait for every thread's answer, quimbo
// converts time units, and the end of a system process ends the runtime.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "drux/code/drux_load.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/load/qrts_purge.h"
#include "drux/nif/qrts_nif_load.h"
#include "drux/proc/qrts_spawn.h"
#include "sys/posix/qrts_preload.h"
#include "sys/start/qrts_boot.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/program_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

// Called by init's -run: sends the process named by its argument what init,
// the loader and pre_loaded/0 answer.
const char* const BOOT_CHECK = R"(
module boot_check
export report/1
export flags/1
export times/1
export file/1

function report/1
    allocate 6 1
    init_yregs (y0 y1 y2 y3 y4 y5)
    get_hd x0 x0
    call_ext 1 quimbo:list_to_pid/1
    move x0 y0
    call_ext 0 init:get_arguments/0
    move x0 y1
    call_ext 0 init:get_plain_arguments/0
    move x0 y2
    move pa x0
    call_ext 1 init:get_argument/1
    move x0 y3
    move nosuch x0
    call_ext 1 init:get_argument/1
    move x0 y4
    call_ext 0 qmb_prim_loader:get_path/0
    move x0 y5
    call_ext 0 quimbo:pre_loaded/0
    test_heap 7 1
    put_tuple2 x1 (y1 y2 y3 y4 y5 x0)
    move y0 x0
    send
    deallocate 6
    return

; flags([PidText]): switches microstate accounting on and off again and
; sends the previous settings, and what the gathering of its statistics
; makes of two answers sent here (an unrelated message between them).
function flags/1
    allocate 4 1
    init_yregs (y0 y1 y2 y3)
    get_hd x0 x0
    call_ext 1 quimbo:list_to_pid/1
    move x0 y0
    move microstate_accounting x0
    move true x1
    call_ext 2 quimbo:system_flag/2
    move x0 y1
    move microstate_accounting x0
    move false x1
    call_ext 2 quimbo:system_flag/2
    move x0 y2
    call_ext 0 quimbo:make_ref/0
    move x0 y3
    bif0 quimbo:self/0 x0
    test_heap 3 1
    put_tuple2 x1 (y3 first)
    send
    bif0 quimbo:self/0 x0
    move other x1
    send
    bif0 quimbo:self/0 x0
    test_heap 3 1
    put_tuple2 x1 (y3 second)
    send
    move y3 x0
    move #2 x1
    call_ext 2 qrts_internal:gather_microstate_accounting_result/2
    test_heap 4 1
    put_tuple2 x1 (y1 y2 x0)
    move y0 x0
    send
    deallocate 4
    return

; times([PidText]): sends conversions between time units, rounded toward
; minus infinity, and the error of an unknown unit.
function times/1
    allocate 5 1
    init_yregs (y0 y1 y2 y3 y4)
    get_hd x0 x0
    call_ext 1 quimbo:list_to_pid/1
    move x0 y0
    move #1999 x0
    move millisecond x1
    move second x2
    call_ext 3 quimbo:convert_time_unit/3
    move x0 y1
    move #-1 x0
    move nanosecond x1
    move second x2
    call_ext 3 quimbo:convert_time_unit/3
    move x0 y2
    move #3 x0
    move second x1
    move #1000 x2
    call_ext 3 quimbo:convert_time_unit/3
    move x0 y3
    try y4 @caught
    move #1 x0
    move second x1
    move hour x2
    call_ext 3 quimbo:convert_time_unit/3
    try_end y4
    jump @send
@caught:
    try_case y4
    move x1 x0
@send:
    test_heap 5 1
    put_tuple2 x1 (y1 y2 y3 x0)
    move y0 x0
    send
    deallocate 5
    return

; file([PidText, Path]): writes an I/O vector to a new file Path (a name is
; a binary ending in a NUL byte) through the handle prim_file opens, reads it back by position, closes the handle and
; reads the whole file by name; sends the four answers.
function file/1
    allocate 6 1
    init_yregs (y0 y2 y3 y4 y5)
    get_list x0 x1 y1
    move x1 x0
    call_ext 1 quimbo:list_to_pid/1
    move x0 y0
    get_hd y1 x0
    test_heap 2 1
    put_list x0 [0] x0
    call_ext 1 quimbo:list_to_binary/1
    move x0 y1
    move [write, read] x1
    call_ext 2 prim_file:open_nif/2
    get_tuple_element x0 1 y2
    move y2 x0
    move [<<"written ">>, <<>>, <<"through prim_file">>] x1
    call_ext 2 prim_file:write_nif/2
    move x0 y3
    move y2 x0
    move #8 x1
    move #100 x2
    call_ext 3 prim_file:pread_nif/3
    move x0 y4
    move y2 x0
    call_ext 1 prim_file:close_nif/1
    move x0 y5
    move y1 x0
    call_ext 1 prim_file:read_file_nif/1
    test_heap 5 1
    put_tuple2 x1 (y3 y4 y5 x0)
    move y0 x0
    send
    deallocate 6
    return
)";

// Called by init's -run: buffer([PidText]) runs each {F, Args} of STEPS on
// one new buffer, prim_buffer:F(Buffer, Args...), and sends the answers in
// order, the reason where a step raised.
std::string buffer_check()
{
    // The final write joins this run to one 'y', so it adds 1500 bytes whose only 'y' is the last.
    // Searching for byte 121 therefore has to look through everything queued before it.
    std::string hundred, big(1499, 'x');
    // Builds the elements of one I/O vector: 100 binaries of ten bytes, 1000 bytes in all, with
    // the separator left out before the first.
    for (int i = 0; i < 100; i++)
        hundred += std::string(i ? ", " : "") + "<<\"0123456789\">>";
    // The steps share one buffer, so each answer depends on those before it. The size goes 0, 3,
    // then 1003 after the hundred elements. Skipping 1 and reading 12 leave 990, because
    // copying_read also consumes, and the refused skip of 10000 changes nothing. The large write
    // makes 2490, with its 'y' at 990 + 1499 = 2489. Changing one step shifts the later expected
    // numbers. The inner list in each write is its single argument, the I/O vector.
    const std::string steps = "[{size, []}, {peek_head, []}, {write, [[<<\"abc\">>]]}, {size, []},"
                              " {peek_head, []}, {copying_read, [0]}, {copying_read, [4]},"
                              " {find_byte_index, [256]}, {find_byte_index, [122]}, {find_byte_index, [99]},"
                              " {write, [[" + hundred + "]]}, {size, []}, {skip, [1]}, {copying_read, [12]},"
                              " {skip, [10000]}, {write, [[<<\"" + big + "y\">>]]}, {size, []},"
                              " {find_byte_index, [121]}, {try_lock, []}, {try_lock, []}, {unlock, []},"
                              " {unlock, []}]";
    // The step list is spliced in as a literal operand. steps/3 puts the buffer in front of each
    // argument list, and attempt/2 turns a raised reason into an ordinary answer, so a badarg does
    // not stop the run. In the race, a racer that finds the lock busy still uses up a round, so
    // all four finish and the buffer ends with at most 4 * 2000 = 8000 bytes. A holder compares
    // the size before and after its one-byte write; any difference other than 1 counts as Lost.
    return R"(
module buffer_check
export buffer/1
export race/1
export racer/5

function buffer/1
    allocate 2 1
    init_yregs (y0 y1)
    get_hd x0 x0
    call_ext 1 quimbo:list_to_pid/1
    move x0 y0
    call_ext 0 prim_buffer:new/0
    move )" + steps + R"( x1
    move [] x2
    call 3 @steps/3
    move x0 x1
    move y0 x0
    send
    deallocate 2
    return

; steps(Buffer, Steps, Answers): the answers in order.
function steps/3
    is_nonempty_list @done x1
    allocate 3 3
    get_list x1 x1 y1
    move x0 y0
    move x2 y2
    get_tuple_element x1 0 x3
    get_tuple_element x1 1 x1
    test_heap 2 4
    put_list x0 x1 x1
    move x3 x0
    call 2 @attempt/2
    test_heap 2 1
    put_list x0 y2 x2
    move y0 x0
    move y1 x1
    call_last 3 @steps/3 3
@done:
    move x2 x0
    move [] x1
    call_ext_only 2 lists:reverse/2

; race([PidText]): four racers share a new buffer, each trying its lock
; 2000 times; sends {{Acquired, Lost}, Size}: the locks the racers took,
; how often a holder saw another's write, and the buffer's final size.
function race/1
    allocate 3 1
    init_yregs (y0 y1 y2)
    get_hd x0 x0
    call_ext 1 quimbo:list_to_pid/1
    move x0 y0
    call_ext 0 prim_buffer:new/0
    move x0 y1
    bif0 quimbo:self/0 x2
    move x0 x1
    move #4 x0
    call 3 @spawn_racers/3
    move #4 x0
    move #0 x1
    move #0 x2
    call 3 @collect/3
    move x0 y2
    move y1 x0
    call_ext 1 prim_buffer:size/1
    test_heap 3 1
    put_tuple2 x1 (y2 x0)
    move y0 x0
    send
    deallocate 3
    return

; spawn_racers(N, Buffer, Parent)
function spawn_racers/3
    is_eq_exact @spawn x0 #0
    return
@spawn:
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    test_heap 10 3
    put_list #0 [] x3
    put_list #0 x3 x3
    put_list x2 x3 x3
    put_list #2000 x3 x3
    put_list x1 x3 x2
    move buffer_check x0
    move racer x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    move y2 x2
    call_last 3 @spawn_racers/3 3

; racer(Buffer, Rounds, Parent, Acquired, Lost): each round that takes the
; lock writes one byte under it and checks that the size grew by one; at
; the end sends {racer, Acquired, Lost} to Parent.
function racer/5
    is_eq_exact @round x1 #0
    test_heap 4 5
    put_tuple2 x1 (racer x3 x4)
    move x2 x0
    send
    return
@round:
    allocate 6 5
    init_yregs (y5)
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    move x4 y4
    call_ext 1 prim_buffer:try_lock/1
    is_eq_exact @next x0 acquired
    move y0 x0
    call_ext 1 prim_buffer:size/1
    move x0 y5
    move y0 x0
    move [<<"x">>] x1
    call_ext 2 prim_buffer:write/2
    move y0 x0
    call_ext 1 prim_buffer:size/1
    gc_bif2 @none 1 quimbo:'-'/2 x0 y5 x0
    is_eq_exact @lost x0 #1
    jump @unlock
@lost:
    gc_bif2 @none 0 quimbo:'+'/2 y4 #1 y4
@unlock:
    gc_bif2 @none 0 quimbo:'+'/2 y3 #1 y3
    move y0 x0
    call_ext 1 prim_buffer:unlock/1
@next:
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    move y0 x0
    move y2 x2
    move y3 x3
    move y4 x4
    call_last 5 @racer/5 6

; collect(N, Acquired, Lost): the sums of N racers' answers.
function collect/3
    is_eq_exact @receive x0 #0
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return
@receive:
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
@loop:
    loop_rec @block x0
    is_tagged_tuple @skip x0 3 racer
    remove_message
    get_tuple_element x0 2 x2
    get_tuple_element x0 1 x1
    gc_bif2 @none 3 quimbo:'+'/2 y1 x1 x1
    gc_bif2 @none 3 quimbo:'+'/2 y2 x2 x2
    gc_bif2 @none 3 quimbo:'-'/2 y0 #1 x0
    call_last 3 @collect/3 3
@skip:
    loop_rec_end @loop
@block:
    wait @loop

; attempt(F, Args): prim_buffer:F(Args...), or the reason it raised.
function attempt/2
    allocate 1 2
    try y0 @caught
    move x1 x2
    move x0 x1
    move prim_buffer x0
    call_ext 3 quimbo:apply/3
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return
)";
}

// Every module of the boot-module table loaded (and BOOT_CHECK), then the
// engine with two schedulers.
void start(void)
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    // These globals are set by hand before any module is loaded or process spawned, so everything
    // started below finds them in place.
    H_MIN_SIZE = 233;
    BIN_VH_MIN_SIZE = 32768;
    // The table has no count; an entry with a null name ends it.
    for (const QrtsPreloaded* entry = sys_preloaded(); entry->name; entry++) {
        Term module = am_atom_put(entry->name, (Sint)strlen(entry->name));
        // Each module gets a staging round of its own: open the staging index, load, end staging,
        // commit. A module's code is thus active before the next one is loaded.
        qrts_start_staging_code_ix(1);
        Term result = qrts_preload_module(nullptr, 0, NIL, &module, sys_preload_begin(entry), entry->size);
        qrts_end_staging_code_ix();
        qrts_commit_staging_code_ix();
        // NIL is the answer for success; otherwise the message names the module that failed. The
        // ASSERT macros return from the function they stand in, which is why start() has to return
        // void.
        ASSERT_EQ(result, NIL) << entry->name;
    }
    qmb_nif_init();
    // The hook has to be set before the engine starts, because init attaches native libraries
    // while it boots and their calls are then emitted through it.
    qrts_nif_emit_call_nif_hook = druxasm_emit_call_nif;
    std::string error;
    ASSERT_TRUE(program_load(BOOT_CHECK, "boot_check", &error)) << error;
    // The temporary string that buffer_check() returns lives until the end of this full
    // expression, so the pointer from c_str() is good for the whole load.
    ASSERT_TRUE(program_load(buffer_check().c_str(), "buffer_check", &error)) << error;
    // Starting the engine comes last: no scheduler runs while the code tables are still being
    // filled. The race check needs more than one scheduler for its racers to overlap.
    program_engine_start(2, 4096);
}

// The boot process with init and these boot arguments: its pid.
Term boot(std::vector<std::string> words)
{
    // The pointers lead into the strings of words, which is taken by value so that they are
    // writable and stay in place until this function returns. There is no closing null pointer;
    // the count passed along gives the length.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    return qrts_spawn_first_process("init", (int)argv.size(), argv.data());
}

// The answers come back as messages to a collector and are compared as printed terms, one message
// for each -run on the command line.
TEST(BootPrograms, InitKeepsItsArgumentsAndRunsItsCalls)
{
    // Created outside the lambda, so the directory outlives everything that runs inside it,
    // including the file check that writes there.
    TempDir dir;
    drux_test_in_own_process([&] {
        start();
        ProgramCollector collector;
        // Command line words are plain text, so the pid travels as its printed form and each check
        // turns it back with list_to_pid.
        const std::string pid = program_term_text(collector.pid());
        // prim_file's calls run dirty and monitor their caller: the dirty
        // signal handlers exist before init runs (the collector stands for
        // the boot process as their parent).
        qrts_spawn_system_processes(collector.pid());
        // "plain" stands before any flag and so counts as a plain argument. The two -pa with a -pz
        // between them show that values of one flag are gathered in order, and that the loader
        // puts d3 behind both. After -extra even "-s" is plain text and starts no call. The words
        // after a -run's module and function reach it as one list. The answers are read by index
        // below, so the order of the -run groups matters.
        boot({"plain", "-pa", "d1", "-pz", "d3", "-noshell", "-pa", "d2", "-run", "boot_check", "report", pid,
              "-run", "boot_check", "flags", pid, "-run", "boot_check", "times", pid, "-run", "boot_check", "file",
              pid, dir.path + "/written", "-run", "buffer_check", "buffer", pid, "-run", "buffer_check", "race", pid, "-extra", "-s",
              "x"});
        std::vector<std::string> got;
        // The bound counts rounds, not time; it turns a lost answer into a failed check instead of
        // an endless wait.
        for (long i = 0; i < 20000000 && got.size() < 6; i++) {
            // One take() may bring several messages or none, so the size is tested again before
            // pausing. Surplus messages in the same batch are kept and make the count check fail.
            for (const std::string& m : collector.take())
                got.push_back(m);
            if (got.size() < 6)
                program_pause();
        }
        // Stops here when an answer is missing, since the checks below index got up to 5.
        ASSERT_EQ(got.size(), 6u);
        // {Arguments, Plain, get_argument(pa), get_argument(nosuch), the loader's path, pre_loaded()}
        const std::string arguments = "[{pa,[\"d1\"]},{pz,[\"d3\"]},{noshell,[]},{pa,[\"d2\"]},"
                                      "{run,[\"boot_check\",\"report\",\"" + pid + "\"]},"
                                      "{run,[\"boot_check\",\"flags\",\"" + pid + "\"]},"
                                      "{run,[\"boot_check\",\"times\",\"" + pid + "\"]},"
                                      "{run,[\"boot_check\",\"file\",\"" + pid + "\",\"" + dir.path + "/written\"]},"
                                      "{run,[\"buffer_check\",\"buffer\",\"" + pid + "\"]},"
                                      "{run,[\"buffer_check\",\"race\",\"" + pid + "\"]}]";
        // Both the names and their order are compared, so a change to the boot modules has to be
        // made here too. boot_check and buffer_check are loaded as well but do not appear.
        const std::string preloaded =
            "[qmb_ddll,persistent_term,counters,atomics,qrts_dirty_process_signal_handler,qrts_trace_cleaner,"
            "qrts_literal_area_collector,qmb_tracer,qrts_internal,quimbo,qmb_prim_loader,prim_zip,prim_net,"
            "prim_socket,socket_registry,zlib,prim_file,prim_inet,prim_eval,prim_buffer,init,qmb_init,"
            "qrts_code_purger]";
        // The flag list stops before -extra, whose words show up behind "plain" instead. An
        // unknown flag gives the bare atom error, while pa gives one inner list for each time it
        // was used.
        EXPECT_EQ(got[0], "{" + arguments + ",[\"plain\",\"-s\",\"x\"],{ok,[[\"d1\"],[\"d2\"]]},error," +
                              "[\"d1\",\"d2\",\"d3\"]," + preloaded + "}");
        // The previous settings, off then on; the answers in order.
        EXPECT_EQ(got[1], "{false,true,[first,second]}");
        // 1999 ms is 1 s, and -1 ns is -1 s, where rounding toward zero would give 0. A number as
        // unit means parts per second, so 3 s at 1000 is 3000. The unknown unit hour raises
        // badarg, which times/1 catches.
        EXPECT_EQ(got[2], "{1,-1,3000,badarg}");
        // init attached the native file library: write, pread from 8, close,
        // then the whole file by name.
        EXPECT_EQ(got[3], "{ok,{ok,<<\"through prim_file\">>},ok,{ok,<<\"written through prim_file\">>}}");
        // The buffer library: small writes counted while still gathered,
        // read back from the head; 100 elements written by one call and its
        // rescheduled rest; a large write queued behind them; the lock word.
        EXPECT_EQ(got[4], "[0,badarg,ok,3,<<\"abc\">>,<<>>,badarg,badarg,not_found,{ok,2},ok,1003,ok,"
                          "<<\"bc0123456789\">>,badarg,ok,2490,{ok,2489},acquired,busy,ok,lock_order_violation]");
        // Racers on two schedulers: no holder of the lock saw another's
        // write, and every lock taken wrote its byte.
        std::smatch race;
        // The literal 0 in the pattern is itself the check that no write was lost. The two groups
        // capture the locks taken and the final size.
        ASSERT_TRUE(std::regex_match(got[5], race, std::regex("\\{\\{([0-9]+),0\\},([0-9]+)\\}"))) << got[5];
        // Compares the digits as text, which is enough because both are printed integers. Each
        // lock taken added exactly one byte.
        EXPECT_EQ(race[1], race[2]);
        // Without this the test would also pass if no racer ever got the lock, with 0 equal to 0.
        EXPECT_GT(std::stol(race[1]), 0);
    });
}

// A separate process calls quimbo:exit/2 on the code purger with the reason kill, which the
// victim's end reports as killed.
TEST(BootProgramsDeathTest, TheEndOfASystemProcessEndsTheRuntime)
{
    // The block runs in a child process, so the exit it provokes leaves the test program running;
    // exit code 1 and the message on standard error must both match. qrts_code_purger is read only
    // after the system processes are spawned. The four words of cells hold the two list cells of
    // [Pid, kill], and the endless pause keeps them alive and leaves the runtime as the one to end
    // the child.
    EXPECT_EXIT(
        {
            start();
            qrts_spawn_system_processes(boot({"-noshell"}));
            Term cells[4];
            Term args = CONS(cells, qrts_code_purger->id, CONS(cells + 2, am_kill, NIL));
            program_spawn(am_quimbo, am_exit, args);
            for (;;)
                pause();
        },
        testing::ExitedWithCode(1), "System process <0\\.[0-9]+\\.0> terminated: killed");
}

}  // namespace
