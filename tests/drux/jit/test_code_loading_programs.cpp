// Loading, replacing and purging code at run time, driven by programs run
// by real schedulers: module files prepared and installed by the
// code-loading built-in functions, a process that keeps running version 1
// of a module while version 2 is loaded and switches at its next remote
// call, the check of which processes still use old code, the purge, and
// the release of the old code's literals once the processes that refer to
// them have copied them.
//
// The programs that purge and release literals play the code purger and
// the literal area collector: the test names the process for both roles
// before it lets it begin.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drux/code/drux_bif_load.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_literal_area.h"
#include "drux/code/qrts_module.h"
#include "drux/code/qrts_purge.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_stacktrace.h"
#include "tests/drux/jit/module_binaries.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/drux/jit/run_all.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/live_blocks.h"
#include "tests/support/load_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/thr_progress_support.h"
#include "tools/qasm/qasm.h"

namespace {

// A module of one function, for the edge cases of loading.
const char* const EDGE = R"(module edge
export f/0
function f/0
    move edge_ok x0
    return
)";

// The error handler of the upgrading process: a call of a fun whose module
// is gone answers {Module, fun, Args} (fun: it was handed the fun).
const char* const HANDLER_LAMBDA = R"(module lh
export undefined_lambda/3
function undefined_lambda/3
    is_function @nofun x1
    test_heap 4 3
    put_tuple2 x0 (x0 fun x2)
    return
@nofun:
    test_heap 4 3
    put_tuple2 x0 (x0 nofun x2)
    return
)";

// The code purger's module, as far as the runtime calls into it: a caller
// of a fun of a module being purged continues in pending_purge_lambda/3
// once the purge is over, which calls the fun again (funs of no arguments,
// all the tests use).
const char* const PURGER = R"(module qrts_code_purger
export pending_purge_lambda/3
function pending_purge_lambda/3
    allocate 0 3
    move x1 x0
    call_fun 0
    deallocate 0
    return
)";

// A module with an on_load function.
const char* const ONLOAD = R"(module ol
export f/0
function f/0
    move ol_ok x0
    return
function init/0
    on_load
    move ok x0
    return
)";

// The programs: load/2 (prepare and finish one module), the edge cases of
// finish_loading, and upgrade/2, the whole life of two versions of vm, as
// the code purger and the literal area collector; its answer lists what
// each step gave, the last first.
const char* const CL = R"(module cl
export upgrade/2
export as_purger/2
export two_areas/4
export load/2
export load_twice/2
export finish_again/2
export finish/1
export call0/1
export old/1
export loaded/1
export delete/1
export after_on_load/2
export has_on_load/2
export pending/2
export caller/2

function load/2
    allocate 0 2
    call_ext 2 qrts_internal:prepare_loading/2
    is_tuple @prepared x0
    deallocate 0
    return
@prepared:
    test_heap 2 1
    put_list x0 [] x0
    call_ext 1 quimbo:finish_loading/1
    deallocate 0
    return

function finish/1
    allocate 0 1
    call_ext 1 quimbo:finish_loading/1
    deallocate 0
    return

; The same module prepared twice and finished in one call.
function load_twice/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    call_ext 2 qrts_internal:prepare_loading/2
    move x0 y2
    move y0 x0
    move y1 x1
    call_ext 2 qrts_internal:prepare_loading/2
    test_heap 4 1
    put_list x0 [] x0
    put_list y2 x0 x0
    call_ext 1 quimbo:finish_loading/1
    deallocate 3
    return

; Prepared code finished, then given to finish_loading again.
function finish_again/2
    allocate 1 2
    init_yregs (y0)
    call_ext 2 qrts_internal:prepare_loading/2
    test_heap 2 1
    put_list x0 [] x0
    move x0 y0
    call_ext 1 quimbo:finish_loading/1
    move y0 x0
    call_ext 1 quimbo:finish_loading/1
    deallocate 1
    return

function old/1
    allocate 0 1
    call_ext 1 quimbo:check_old_code/1
    deallocate 0
    return

function loaded/1
    allocate 0 1
    call_ext 1 quimbo:module_loaded/1
    deallocate 0
    return

function delete/1
    allocate 0 1
    call_ext 1 quimbo:delete_module/1
    deallocate 0
    return

function after_on_load/2
    allocate 0 2
    call_ext 2 quimbo:finish_after_on_load/2
    deallocate 0
    return

function has_on_load/2
    allocate 0 2
    call_ext 2 qrts_internal:prepare_loading/2
    call_ext 1 quimbo:has_prepared_code_on_load/1
    deallocate 0
    return

function call0/1
    allocate 0 1
    call_fun 0
    test_heap 3 1
    put_tuple2 x0 (returned x0)
    deallocate 0
    return

; ask(W): sends W our pid; the answer.
function ask/1
    bif0 quimbo:self/0 x1
    send
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop

; check(P, Mod): whether P runs old code of Mod, asked by a system task.
function check/2
    allocate 0 2
    test_heap 4 2
    put_tuple2 x2 (check_process_code req x1)
    move normal x1
    call_ext 3 qrts_internal:request_system_task/3
@loop:
    loop_rec @wait x0
    remove_message
    get_tuple_element x0 2 x0
    deallocate 0
    return
@wait:
    wait @loop

; kill(P): the reason of the exit of the linked P, killed.
function kill/1
    allocate 0 1
    move kill x1
    call_ext 2 quimbo:exit/2
@loop:
    loop_rec @wait x0
    remove_message
    get_tuple_element x0 2 x0
    deallocate 0
    return
@wait:
    wait @loop

; purge(Mod): {prepare's answer, complete's answer}.
function purge/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move prepare x1
    call_ext 2 qrts_internal:purge_module/2
    move x0 y1
    move y0 x0
    move complete x1
    call_ext 2 qrts_internal:purge_module/2
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 2
    return

; collect(Pids): once told copy_literals, the release of the queued area,
; each of Pids asked to copy out of it in between: {first switch, their
; answers to the first request, second switch}.
function collect/1
    allocate 3 1
    init_yregs (y1 y2)
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    call_ext 0 qrts_literal_area_collector:release_area_switch/0
    move x0 y1
    move y0 x0
    call 1 @copy_all/1
    move x0 y2
    call_ext 0 qrts_literal_area_collector:release_area_switch/0
    test_heap 4 1
    put_tuple2 x0 (y1 y2 x0)
    deallocate 3
    return
@wait:
    wait @loop

function copy_all/1
    is_nonempty_list @done x0
    allocate 2 1
    init_yregs (y1)
    get_list x0 x0 y0
    call 1 @copy/1
    move x0 y1
    move y0 x0
    call 1 @copy_all/1
    test_heap 2 1
    put_list y1 x0 x0
    deallocate 2
    return
@done:
    return

; copy(P): P's answer to the request to copy out of its message queue;
; when it needs (or may need) a collection, that is asked for and awaited.
function copy/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move r1 x1
    move init x2
    call_ext 3 qrts_literal_area_collector:send_copy_request/3
@answer:
    loop_rec @await x0
    remove_message
    get_tuple_element x0 2 x0
    move x0 y1
    is_eq_exact @more x0 ok
    deallocate 2
    return
@more:
    move x0 x2
    move y0 x0
    move r2 x1
    call_ext 3 qrts_literal_area_collector:send_copy_request/3
@answer2:
    loop_rec @await2 x0
    remove_message
    move y1 x0
    deallocate 2
    return
@await2:
    wait @answer2
@await:
    wait @answer

; upgrade(V1, V2), once the message go has come.
function upgrade/2
    allocate 6 2
    init_yregs (y3 y4 y5)
    move x0 y1
    move x1 y2
    move [] y0
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    move error_handler x0
    move lh x1
    call_ext 2 quimbo:process_flag/2
    move vm x0
    move y1 x1
    call 2 @load/2
    test_heap 2 1
    put_list x0 y0 y0
    move vm x0
    move start x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y3
    move vm x0
    move start x1
    move [] x2
    call_ext 3 quimbo:spawn_link/3
    move x0 y4
    call_ext 0 vm:mkfun/0
    move x0 y5
    move y3 x0
    call 1 @ask/1
    test_heap 2 1
    put_list x0 y0 y0
    move vm x0
    move y2 x1
    call 2 @load/2
    test_heap 2 1
    put_list x0 y0 y0
    move vm x0
    move y2 x1
    call 2 @load/2
    test_heap 2 1
    put_list x0 y0 y0
    move y3 x0
    move vm x1
    call 2 @check/2
    test_heap 2 1
    put_list x0 y0 y0
    move y5 x0
    call_fun 0
    test_heap 2 1
    put_list x0 y0 y0
    move y3 x0
    call 1 @ask/1
    test_heap 2 1
    put_list x0 y0 y0
    move y3 x0
    call 1 @ask/1
    test_heap 2 1
    put_list x0 y0 y0
    move y3 x0
    move vm x1
    call 2 @check/2
    test_heap 2 1
    put_list x0 y0 y0
    move y4 x0
    move vm x1
    call 2 @check/2
    test_heap 2 1
    put_list x0 y0 y0
    move y4 x0
    call 1 @kill/1
    test_heap 2 1
    put_list x0 y0 y0
    move vm x0
    call 1 @purge/1
    test_heap 2 1
    put_list x0 y0 y0
    test_heap 2 0
    put_list y5 [] x2
    move cl x0
    move call0 x1
    call_ext 3 drux_run:run/3
    test_heap 2 1
    put_list x0 y0 y0
    bif0 quimbo:self/0 x0
    test_heap 4 1
    put_list x0 [] x0
    put_list y3 x0 x0
    call 1 @collect/1
    test_heap 2 1
    put_list x0 y0 y0
    move y3 x0
    call 1 @ask/1
    test_heap 2 1
    put_list x0 y0 y0
    move y3 x0
    move stop x1
    send
    move vm x0
    call_ext 1 quimbo:delete_module/1
    test_heap 2 1
    put_list x0 y0 y0
    move vm x0
    call 1 @purge/1
    test_heap 2 1
    put_list x0 y0 y0
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x0
    call 1 @collect/1
    test_heap 2 1
    put_list x0 y0 y0
    move y5 x0
    call 1 @call0/1
    test_heap 2 1
    put_list x0 y0 x0
    deallocate 6
    return

; pending(V, Op): version V of vm loaded, a fun of it taken, vm deleted;
; a caller, registered as pcaller, calls the fun once told to, which it is
; while the purge of vm is prepared; once the test has seen the caller
; suspended and says so, the purge is finished by Op: {prepare's answer,
; Op's answer, what the caller's call gave}.
function pending/2
    allocate 4 2
    init_yregs (y0 y2 y3)
    move x1 y1
    move x0 x1
    move vm x0
    call 2 @load/2
    call_ext 0 vm:mkfun/0
    move x0 y0
    move vm x0
    call_ext 1 quimbo:delete_module/1
    bif0 quimbo:self/0 x0
    test_heap 4 1
    put_list y0 [] x2
    put_list x0 x2 x2
    move cl x0
    move caller x1
    call_ext 3 quimbo:spawn/3
    move x0 y2
    move pcaller x0
    move y2 x1
    call_ext 2 quimbo:register/2
    move vm x0
    move prepare x1
    call_ext 2 qrts_internal:purge_module/2
    move x0 y3
    move y2 x0
    move call x1
    send
    call 0 @notice/0
    move vm x0
    move y1 x1
    call_ext 2 qrts_internal:purge_module/2
    move x0 y1
    call 0 @reply/0
    test_heap 4 1
    put_tuple2 x0 (y3 y1 x0)
    deallocate 4
    return

; caller(Parent, F): once told, what drux_run:run/3 gives for F(), sent to
; Parent; its error handler is lh.
function caller/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move error_handler x0
    move lh x1
    call_ext 2 quimbo:process_flag/2
    call 0 @notice/0
    test_heap 2 0
    put_list y1 [] x2
    move cl x0
    move call0 x1
    call_ext 3 drux_run:run/3
    move x0 x1
    move y0 x0
    send
    deallocate 2
    return

; as_purger(Function, Args): cl:Function applied to Args once the message go
; has come (the test names this process the code purger and the literal
; area collector first).
function as_purger/2
    allocate 2 2
    move x0 y0
    move x1 y1
@go:
    loop_rec @gowait x0
    remove_message
    move cl x0
    move y0 x1
    move y1 x2
    call_ext_last 3 quimbo:apply/3 2
@gowait:
    wait @go

; two_areas(A1, A2, B1, B2): modules ta and tb each loaded in two versions
; and purged, then their areas released: what each step gave, the last
; first.
function two_areas/4
    allocate 5 4
    move x0 y1
    move x1 y2
    move x2 y3
    move x3 y4
    move [] y0
    move ta x0
    move y1 x1
    call 2 @load/2
    test_heap 2 1
    put_list x0 y0 y0
    move ta x0
    move y2 x1
    call 2 @load/2
    test_heap 2 1
    put_list x0 y0 y0
    move tb x0
    move y3 x1
    call 2 @load/2
    test_heap 2 1
    put_list x0 y0 y0
    move tb x0
    move y4 x1
    call 2 @load/2
    test_heap 2 1
    put_list x0 y0 y0
    move ta x0
    call 1 @purge/1
    test_heap 2 1
    put_list x0 y0 y0
    move tb x0
    call 1 @purge/1
    test_heap 2 1
    put_list x0 y0 y0
    call 0 @notice/0
    call 0 @notice/0
    call_ext 0 qrts_literal_area_collector:release_area_switch/0
    test_heap 2 1
    put_list x0 y0 y0
    call_ext 0 qrts_literal_area_collector:release_area_switch/0
    test_heap 2 1
    put_list x0 y0 y0
    call_ext 0 qrts_literal_area_collector:release_area_switch/0
    test_heap 2 1
    put_list x0 y0 x0
    deallocate 5
    return

; The first message that is a tuple, taken: an answer, not a request to
; the literal area collector.
function reply/0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    remove_message
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; The next message, taken.
function notice/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop
)";

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

void start()
{
    test_boot_code_tables();
    test_register_bif_exports();
    // The code-loading functions' start-up, as the runtime's: the purge
    // state and the exports a purge and a literal release continue in (a
    // caller of a fun of a module being purged goes on in
    // qrts_code_purger:pending_purge_lambda/3).
    qrts_drux_bif_load_init(4);
    test_terms_init();
    qrts_backtrace_depth = 8;
    load_listing(RUNNER, "drux_run");
    load_listing(CL, "cl");
    load_listing(HANDLER_LAMBDA, "lh");
    load_listing(PURGER, "qrts_code_purger");
    program_engine_start(2, 4096);
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// What drux_run:run/3 gives for cl:Function(Args...) run by a process that
// is the code purger and the literal area collector meanwhile (the text of
// args lists the arguments). between, when given, runs once the process
// has been told to begin, with the process.
std::string run_as_purger(const char* function, const std::string& args,
                          const std::function<void(process*)>& between = nullptr)
{
    ProgramCollector collector;
    TestProcess builder(1 << 16);
    Term list = test_term(&builder.p, std::string("[cl, as_purger, [") + function + ", " + args + "]]");
    Term* hp = builder.p.htop;
    Term tell_args = CONS(hp, collector.pid(), list);
    builder.p.htop = hp + 2;
    Term pid = program_spawn(atom("drux_run"), atom("tell"), tell_args);

    // It waits for go, inactive: then it takes both roles.
    process* p = nullptr;
    for (long i = 0; i < 20000000 && !p; i++) {
        process* rp = qrts_proc_lookup_raw(pid);
        if (!rp)
            return "ended early";
        if (!(qrts_proc_read_state(rp) & (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PSFLG_IN_RUNQ)))
            p = rp;
        else
            program_pause();
    }
    if (!p)
        return "never waited";
    qrts_code_purger = p;
    qrts_literal_area_collector = p;
    process* sender = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
    drux_test_send_message(sender, p, atom("go"));
    if (between)
        between(p);
    bool gone = program_wait_gone(pid);
    drux_test_unspawn_receiver(sender);
    qrts_code_purger = nullptr;
    qrts_literal_area_collector = nullptr;
    if (!gone)
        return "still running";
    std::vector<std::string> got = collector.take();
    return got.size() == 1 ? got[0] : "told " + std::to_string(got.size()) + " times";
}

// The code-loading built-in functions in order, one process running them
// all: finish_loading's answers and refusals, deleting a module, and a
// module with an on_load function, pending until its load is finished.
TEST(CodeLoadingPrograms, LoadingBifsAnswerAndRefuse)
{
    drux_test_in_own_process([] {
        start();
        const std::string edge = binary_text(assemble(EDGE)), ol = binary_text(assemble(ONLOAD));
        const std::vector<std::string> got = program_run_all({
            "{cl, finish, [[]]}",
            "{cl, load_twice, [edge, " + edge + "]}",
            "{cl, load, [edge, <<1,2,3,4>>]}",
            "{cl, finish_again, [edge, " + edge + "]}",
            "{edge, f, []}",
            "{cl, finish, [[x]]}",
            "{cl, old, [never_loaded]}",
            "{cl, old, [7]}",
            "{cl, delete, [never_loaded]}",
            "{cl, loaded, [edge]}",
            "{cl, delete, [edge]}",
            "{cl, loaded, [edge]}",
            "{cl, old, [edge]}",
            "{edge, f, []}",
            "{cl, delete, [edge]}",
            "{cl, has_on_load, [ol, " + ol + "]}",
            "{cl, has_on_load, [edge, " + edge + "]}",
            "{cl, load_twice, [ol, " + ol + "]}",
            "{cl, load, [ol, " + ol + "]}",
            "{cl, loaded, [ol]}",
            "{cl, after_on_load, [ol, maybe]}",
            "{cl, after_on_load, [ol, true]}",
            "{cl, loaded, [ol]}",
            "{ol, f, []}",
            "{cl, after_on_load, [ol, true]}",
        });
        EXPECT_EQ(got[0], "{ok,ok}");
        EXPECT_EQ(got[1], "{ok,{duplicated,[edge]}}");
        EXPECT_EQ(got[2], "{ok,{error,badfile}}");
        // The second finish finds the prepared code used up.
        EXPECT_TRUE(starts_with(got[3], "{error,badarg,[{quimbo,finish_loading,")) << got[3];
        EXPECT_EQ(got[4], "{ok,edge_ok}");
        EXPECT_TRUE(starts_with(got[5], "{error,badarg,[{quimbo,finish_loading,")) << got[5];
        // Deleting makes the current code old: the module is no longer
        // loaded, its functions are gone.
        EXPECT_EQ(got[6], "{ok,false}");
        EXPECT_TRUE(starts_with(got[7], "{error,badarg,[{quimbo,check_old_code,[7],")) << got[7];
        EXPECT_EQ(got[8], "{ok,undefined}");
        EXPECT_EQ(got[9], "{ok,true}");
        EXPECT_EQ(got[10], "{ok,true}");
        EXPECT_EQ(got[11], "{ok,false}");
        EXPECT_EQ(got[12], "{ok,true}");
        EXPECT_TRUE(starts_with(got[13], "{error,undef,[{edge,f,[],")) << got[13];
        // Old code must be purged before the module is deleted again.
        EXPECT_TRUE(starts_with(got[14], "{error,badarg,[{quimbo,delete_module,[edge],")) << got[14];
        // Code with an on_load function is installed alone and counts as
        // loaded once its load is finished.
        EXPECT_EQ(got[15], "{ok,true}");
        EXPECT_EQ(got[16], "{ok,false}");
        EXPECT_TRUE(starts_with(got[17], "{error,system_limit,[{quimbo,finish_loading,")) << got[17];
        EXPECT_EQ(got[18], "{ok,{on_load,[ol]}}");
        EXPECT_EQ(got[19], "{ok,false}");
        EXPECT_TRUE(starts_with(got[20], "{error,badarg,[{quimbo,finish_after_on_load,[ol,maybe],")) << got[20];
        EXPECT_EQ(got[21], "{ok,true}");
        EXPECT_EQ(got[22], "{ok,true}");
        EXPECT_EQ(got[23], "{ok,ol_ok}");
        EXPECT_TRUE(starts_with(got[24], "{error,badarg,[{quimbo,finish_after_on_load,[ol,true],")) << got[24];
    });
}

// Version 1 of vm runs in a process W (and in W2, which only waits); version
// 2 is loaded over it; W answers from version 1 until its next remote call;
// a fun of version 1 still runs version 1 until the purge; W2, still in old
// code, is killed (a hard purge); the purge frees version 1's code and
// queues its literals, which W copies before the area is freed; then
// version 2 is deleted and purged too, after which the fun goes to the
// error handler. The code and the literal memory of both versions are given
// back.
TEST(CodeLoadingPrograms, UpgradeWhileRunningThenPurge)
{
    drux_test_in_own_process([] {
        start();
        const Uint code_before = qrts_total_code_size;
        DruxTestLiveBlocks literals({QRTS_ALC_T_LITERAL});

        const std::string answer = run_as_purger(
            "upgrade", "[" + binary_text(assemble(vm_version(1))) + ", " + binary_text(assemble(vm_version(2))) + "]");
        const char* const held = "{held,\"version 1\"}";
        const std::vector<std::string> steps = {
            "ok",                                 // version 1 loaded
            std::string("{v1,") + held + "}",     // W runs it
            "ok",                                 // version 2 loaded
            "{not_purged,[vm]}",                  // not over old code
            "true",                               // W waits in old code
            "v1",                                 // a fun of version 1
            std::string("{v1,") + held + "}",     // W answers from old code,
            std::string("{v2,") + held + "}",     // then from the new
            "false",                              // W is out of old code
            "true",                               // W2 is not
            "killed",                             // a hard purge of W2
            "{true,true}",                        // prepared and completed
            "{error,{badfun,",                    // the fun's code is gone
            "{true,[need_gc,need_gc],false}",     // W and we copied the literals
            std::string("{v2,") + held + "}",     // and holds them still
            "true",                               // version 2 deleted
            "{true,true}",                        // and purged
            "{true,[ok],false}",                  // its literals released
            "{returned,{vm,fun,[]}}",             // the fun's module is gone
        };
        std::string want = "{ok,[";
        for (size_t i = steps.size(); i-- > 0;)
            want += steps[i] + (i ? "," : "");
        // The badfun step carries a fun and a stack trace: compared up to
        // there, and from the step before it on.
        const std::string badfun = "{error,{badfun,", before = "{true,true},killed,";
        size_t cut = want.find(badfun) + badfun.size();
        EXPECT_EQ(answer.substr(0, cut), want.substr(0, cut)) << answer;
        size_t rest = answer.find("]}," + before);
        ASSERT_NE(rest, std::string::npos) << answer;
        EXPECT_EQ(answer.substr(rest + 3), want.substr(want.find(before)) + "]}") << answer;

        // Both versions' code and literals are given back.
        EXPECT_EQ(qrts_total_code_size, code_before);
        EXPECT_EQ(literals.live(), 0);
        EXPECT_GT(literals.allocated(), 0);
    });
}

// Two purged modules' areas queued at once: the first switch takes the
// first area, the second finishes with it and takes the next, the third
// frees both and finds nothing left.
TEST(CodeLoadingPrograms, TwoAreasReleasedInARow)
{
    drux_test_in_own_process([] {
        start();
        auto tiny = [](const char* name, int v) {
            return binary_text(assemble(std::string("module ") + name + "\nexport f/0\nfunction f/0\n    move {" +
                                        name + ", " + std::to_string(v) + "} x0\n    return\n"));
        };
        DruxTestLiveBlocks literals({QRTS_ALC_T_LITERAL});
        EXPECT_EQ(run_as_purger("two_areas",
                                "[" + tiny("ta", 1) + ", " + tiny("ta", 2) + ", " + tiny("tb", 1) + ", " + tiny("tb", 2) + "]"),
                  "{ok,[false,true,true,{true,true},{true,true},ok,ok,ok,ok]}");
        // The second versions' areas stay.
        EXPECT_EQ(literals.live(), 2);
    });
}

// A process calls a fun of vm while vm's purge is prepared: it is suspended
// until the purger finishes the purge, then calls the fun again. After an
// abort the fun runs its restored code; after complete the code is gone and
// the call goes to the caller's error handler.
TEST(CodeLoadingPrograms, FunCalledWhilePurgePreparedWaitsForThePurge)
{
    struct Case {
        const char* op;
        const char* want;
    };
    const Case cases[] = {
        {"abort", "{ok,{true,false,{ok,{returned,v1}}}}"},
        {"complete", "{ok,{true,true,{ok,{returned,{vm,fun,[]}}}}}"},
    };
    for (const Case& c : cases) {
        drux_test_in_own_process([&c] {
            start();
            const std::string v1 = binary_text(assemble(vm_version(1)));
            bool suspended = false;
            const std::string answer = run_as_purger("pending", "[" + v1 + ", " + c.op + "]", [&](process* purger) {
                // The caller is registered before the purge is prepared and
                // told to call after: it has called once it is suspended.
                for (long i = 0; i < 20000000 && !suspended; i++) {
                    Term pid = qrts_whereis_name_to_id(nullptr, atom("pcaller"));
                    process* rp = is_internal_pid(pid) ? qrts_proc_lookup_raw(pid) : nullptr;
                    if (rp && (qrts_proc_read_state(rp) & QRTS_PSFLG_SUSPENDED))
                        suspended = true;
                    else
                        program_pause();
                }
                process* sender = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
                drux_test_send_message(sender, purger, atom("suspended"));
                drux_test_unspawn_receiver(sender);
            });
            EXPECT_TRUE(suspended) << c.op;
            EXPECT_EQ(answer, c.want) << c.op;
        });
    }
}

}  // namespace
