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

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drux/code/drux_file.h"
#include "drux/code/drux_load_settings.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_module.h"
#include "drux/load/drux_bif_load.h"
#include "drux/load/qrts_literal_area.h"
#include "drux/load/qrts_purge.h"
#include "drux/proc/qrts_proc_dict.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_signal_queue.h"
#include "tests/drux/jit/module_binaries.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/drux/jit/run_all.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/helper_module.h"
#include "tests/support/live_blocks.h"
#include "tests/support/load_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"
#include "tests/support/thread_init.h"
#include "tools/qasm/qasm.h"

namespace {

// Version V of module lm: held/0 answers a literal of its version's code,
// crash/0 fails with a badmatch inside it.
std::string lm_version(int v)
{
    return R"(module lm
export held/0
export crash/0

function held/0
    move {held, "v)" + std::to_string(v) + R"("} x0
    return

function crash/0
    move boom x0
    badmatch x0
)";
}

// A module with debug information, loaded with line breakpoints on (its
// debug_line instructions then stay and give the items their locations).
// Three items: at a function's entry, X in x0 and Y in y1 (atom 3 is
// entry, literals 0..2 the names); with a frame of 3 words, Z the integer
// 5; and one without a location, which is left out.
const char* const DBG = R"(module dbg
export f/0
chunk "DbgB" <<0,0,0,0, 0,0,0,3, 0,0,0,3,
    4,50,23,64,71,0,3,71,16,20,
    4,48,23,32,71,32,81,
    4,2,23,0>>
function f/0 loc(5)
    move entry x0
    debug_line line loc(7) 1 0
    move <<"X">> x0
    move <<"Y">> x0
    move <<"Z">> x0
    debug_line line loc(9) 2 0
    move ok x0
    return
)";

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

// Where the literal area collector waits for the readers of an area that is
// being switched out: once the message named by the argument has come, it
// goes on in release_area_switch/0.
const char* const SWITCH_WAIT = R"(module qrts_internal
export wait_release_literal_area_switch/1
function wait_release_literal_area_switch/1
    allocate 0 1
    call_ext 1 drux_test:await/1
    call_ext_last 0 qrts_literal_area_collector:release_area_switch/0 0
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

// Modules whose on_load functions succeed (olc) and fail (olf); olc's
// counts its runs in the process dictionary.
const char* const ONLOAD_OK = R"(module olc
export f/0
function f/0
    move olc_ok x0
    return
function init/0
    on_load
    allocate 0 0
    move runs x0
    call_ext 1 quimbo:get/1
    is_integer @first x0
    gc_bif2 @none 0 quimbo:'+'/2 x0 #1 x1
    move runs x0
    call_ext 2 quimbo:put/2
    move ok x0
    deallocate 0
    return
@first:
    move runs x0
    move #1 x1
    call_ext 2 quimbo:put/2
    move ok x0
    deallocate 0
    return
)";
const char* const ONLOAD_FAIL = R"(module olf
export f/0
function f/0
    move olf_ok x0
    return
function init/0
    on_load
    move failed x0
    return
)";

// The programs (with drux_test's load/2, ask/1, purge/1 and take/0): the
// edge cases of finish_loading, and upgrade/2, the whole life of two
// versions of vm, as the code purger and the literal area collector; its
// answer lists what each step gave, the last first.
const char* const CL = R"(module cl
export upgrade/2
export as_purger/2
export two_areas/4
export load_twice/2
export finish_again/2
export finish/1
export call0/1
export old/1
export loaded/1
export delete/1
export after_on_load/2
export run_on_load/1
export has_on_load/2
export pending/2
export caller/2
export raw_trace/2
export queued_literal/2
export copy_while_encoding/2
export dirty_rows/0
export collector/0
export churn/1
export bye/0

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

; What the code server does after loading a module with an on_load
; function: runs it, then keeps the code when it gave ok, else drops it;
; {What on_load gave, the runs counted}.
function run_on_load/1
    allocate 2 1
    move x0 y0
    move [] y1
    call_ext 1 quimbo:call_on_load_function/1
    move x0 y1
    move y0 x0
    is_eq_exact @failed y1 ok
    move true x1
    call_ext 2 quimbo:finish_after_on_load/2
    move runs x0
    call_ext 1 quimbo:get/1
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 2
    return
@failed:
    move false x1
    call_ext 2 quimbo:finish_after_on_load/2
    test_heap 3 0
    put_tuple2 x0 (y1 none)
    deallocate 2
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
    call_ext 2 drux_test:load/2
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
    call_ext 1 drux_test:ask/1
    test_heap 2 1
    put_list x0 y0 y0
    ; W2 answers once too (the answer dropped), so that it runs version 1's
    ; loop before version 2 loads: spawned but not yet scheduled, it would
    ; start in the newer version.
    move y4 x0
    call_ext 1 drux_test:ask/1
    move vm x0
    move y2 x1
    call_ext 2 drux_test:load/2
    test_heap 2 1
    put_list x0 y0 y0
    move vm x0
    move y2 x1
    call_ext 2 drux_test:load/2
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
    call_ext 1 drux_test:ask/1
    test_heap 2 1
    put_list x0 y0 y0
    move y3 x0
    call_ext 1 drux_test:ask/1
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
    call_ext 1 drux_test:purge/1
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
    call_ext 1 drux_test:ask/1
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
    call_ext 1 drux_test:purge/1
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
    call_ext 2 drux_test:load/2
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
    call_ext 0 drux_test:take/0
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
    call_ext 0 drux_test:take/0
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
    call_ext 2 drux_test:load/2
    test_heap 2 1
    put_list x0 y0 y0
    move ta x0
    move y2 x1
    call_ext 2 drux_test:load/2
    test_heap 2 1
    put_list x0 y0 y0
    move tb x0
    move y3 x1
    call_ext 2 drux_test:load/2
    test_heap 2 1
    put_list x0 y0 y0
    move tb x0
    move y4 x1
    call_ext 2 drux_test:load/2
    test_heap 2 1
    put_list x0 y0 y0
    move ta x0
    call_ext 1 drux_test:purge/1
    test_heap 2 1
    put_list x0 y0 y0
    move tb x0
    call_ext 1 drux_test:purge/1
    test_heap 2 1
    put_list x0 y0 y0
    call_ext 0 drux_test:take/0
    call_ext 0 drux_test:take/0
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

; raw_trace(V1, V2): version V1 of lm loaded, its crash/0 called and the
; error caught, its raw stack trace kept in the dictionary under raw;
; version V2 loaded over it. Registered as rawtr it waits to be told, then
; asks check_process_code(lm) twice and waits again, registered as rawtr2
; (the test sets and looks at its exception state meanwhile): {the first
; answer, the second}.
function raw_trace/2
    allocate 2 2
    init_yregs (y0)
    move x1 y1
    move x0 x1
    move lm x0
    call_ext 2 drux_test:load/2
    try y0 @crashed
    call_ext 0 lm:crash/0
    try_end y0
    jump @loaded
@crashed:
    try_case y0
    move raw x0
    move x2 x1
    call_ext 2 quimbo:put/2
@loaded:
    move lm x0
    move y1 x1
    call_ext 2 drux_test:load/2
    move rawtr x0
    bif0 quimbo:self/0 x1
    call_ext 2 quimbo:register/2
    call_ext 0 drux_test:take/0
    move lm x0
    call_ext 1 qrts_internal:check_process_code/1
    move x0 y0
    move lm x0
    call_ext 1 qrts_internal:check_process_code/1
    move x0 y1
    move rawtr x0
    call_ext 1 quimbo:unregister/1
    move rawtr2 x0
    bif0 quimbo:self/0 x1
    call_ext 2 quimbo:register/2
    call_ext 0 drux_test:take/0
    test_heap 3 0
    put_tuple2 x0 (y0 y1)
    deallocate 2
    return

; queued_literal(V1, V2): version V1 of lm loaded; a holder, registered as
; qholder, gets lm's literal in a message it leaves in its queue; version
; V2 loaded, V1 purged and its area released, the holder asked to copy out
; of it: {the purge, the release}.
function queued_literal/2
    allocate 2 2
    init_yregs (y0)
    move x1 y1
    move x0 x1
    move lm x0
    call_ext 2 drux_test:load/2
    move drux_test x0
    move await x1
    move [go] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move qholder x0
    move y0 x1
    call_ext 2 quimbo:register/2
    call_ext 0 lm:held/0
    move x0 x1
    move y0 x0
    send
    move lm x0
    move y1 x1
    call_ext 2 drux_test:load/2
    move lm x0
    call_ext 1 drux_test:purge/1
    move x0 y1
    test_heap 2 0
    put_list y0 [] x0
    call 1 @collect/1
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 2
    return

; copy_while_encoding(V1, V2): version V1 of lm loaded, a tuple T of 20000
; times its literal made, and [T, T, T, T] encoded for reference; version V2
; loaded and V1 purged; its area taken for copying, our own copy asked for,
; and at once (no reschedule in between) the list encoded again, which
; takes several slices with collection off: {the first switch, the answer
; to the copy, the second switch, whether both encodings are the same, T's
; first element}.
function copy_while_encoding/2
    allocate 6 2
    init_yregs (y0 y2 y3 y4 y5)
    move x1 y1
    move x0 x1
    move lm x0
    call_ext 2 drux_test:load/2
    call_ext 0 lm:held/0
    move x0 x1
    move #20000 x0
    call_ext 2 quimbo:make_tuple/2
    test_heap 8 1
    put_list x0 [] x1
    put_list x0 x1 x1
    put_list x0 x1 x1
    put_list x0 x1 x0
    move x0 y0
    call_ext 1 quimbo:term_to_binary/1
    move x0 y5
    move lm x0
    move y1 x1
    call_ext 2 drux_test:load/2
    move lm x0
    call_ext 1 drux_test:purge/1
    call_ext 0 drux_test:take/0
    call_ext 0 qrts_literal_area_collector:release_area_switch/0
    move x0 y1
    bif0 quimbo:self/0 x0
    move r x1
    move need_gc x2
    call_ext 3 qrts_literal_area_collector:send_copy_request/3
    move y0 x0
    call_ext 1 quimbo:term_to_binary/1
    move x0 y2
    call 0 @reply/0
    get_tuple_element x0 2 y3
    call_ext 0 qrts_literal_area_collector:release_area_switch/0
    move x0 y4
    is_eq_exact @differs y2 y5
    move true x0
    jump @answer
@differs:
    move false x0
@answer:
    get_list y0 x1 x2
    get_tuple_element x1 0 x1
    test_heap 6 2
    put_tuple2 x0 (y1 y3 y4 x0 x1)
    deallocate 6
    return

; dirty_rows(): check_dirty_process_code(P, lm) for ourselves, a live
; process that is not running dirty, that process once gone, and a P that
; is no pid: {Self, Live, Gone, NoPid}.
function dirty_rows/0
    allocate 5 0
    init_yregs (y0 y1 y2 y3 y4)
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    bif0 quimbo:self/0 x0
    move lm x1
    call_ext 2 qrts_internal:check_dirty_process_code/2
    move x0 y0
    move drux_test x0
    move take x1
    move [] x2
    call_ext 3 quimbo:spawn_link/3
    move x0 y4
    move lm x1
    call_ext 2 qrts_internal:check_dirty_process_code/2
    move x0 y1
    move y4 x0
    move stop x1
    send
    call_ext 0 drux_test:take/0
    move y4 x0
    move lm x1
    call_ext 2 qrts_internal:check_dirty_process_code/2
    move x0 y2
    move #7 x0
    move lm x1
    try y3 @refused
    call_ext 2 qrts_internal:check_dirty_process_code/2
    try_end y3
    jump @done
@refused:
    try_case y3
    move x1 x0
@done:
    move x0 y3
    test_heap 5 0
    put_tuple2 x0 (y0 y1 y2 y3)
    deallocate 5
    return

; collector(): releases the queued areas whenever told, until told stop;
; then releases what is left: ok.
function collector/0
    allocate 0 0
@loop:
    call_ext 0 drux_test:take/0
    is_eq_exact @release x0 stop
    call 0 @release/0
    move ok x0
    deallocate 0
    return
@release:
    call 0 @release/0
    jump @loop

; churn(N): N linked processes, one after the other, each exiting with a
; tuple (the exit reads it under a reader block): how many exits came back
; with that reason.
function churn/1
    allocate 2 1
    move x0 y0
    move #0 y1
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
@loop:
    is_eq_exact @more y0 #0
    move y1 x0
    deallocate 2
    return
@more:
    move cl x0
    move bye x1
    move [] x2
    call_ext 3 quimbo:spawn_link/3
    call_ext 0 drux_test:take/0
    get_tuple_element x0 2 x0
    is_eq_exact @next x0 {bye, now}
    gc_bif2 @none 0 quimbo:'+'/2 y1 #1 y1
@next:
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 y0
    jump @loop

function bye/0
    move {bye, now} x0
    call_ext_only 1 quimbo:exit/1

; release(): release_area_switch until it answers false, when nothing is
; queued or being switched out any more.
function release/0
    allocate 0 0
    call_ext 0 qrts_literal_area_collector:release_area_switch/0
    is_eq_exact @again x0 false
    deallocate 0
    return
@again:
    call_last 0 @release/0 0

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
    // The start-up heap defaults (test programs read no flags): with no
    // binary limit, a process holding any off-heap binary would collect at
    // every schedule in.
    H_MIN_SIZE = 233;
    BIN_VH_MIN_SIZE = 32768;
    load_listing(RUNNER, "drux_run");
    test_load_helper_module();
    load_listing(CL, "cl");
    load_listing(HANDLER_LAMBDA, "lh");
    load_listing(PURGER, "qrts_code_purger");
    program_engine_start(2, 4096);
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Sends msg to p from a process of the test's own.
void tell(process* p, Term msg)
{
    process* sender = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
    drux_test_send_message(sender, p, msg);
    drux_test_unspawn_receiver(sender);
}

// The process registered as name once its state passes the test `ready`;
// null when that does not happen within the bound.
process* registered_when(const char* name, bool (*ready)(Uint32 state))
{
    for (long i = 0; i < 20000000; i++) {
        Term pid = qrts_whereis_name_to_id(nullptr, atom(name));
        process* rp = is_internal_pid(pid) ? qrts_proc_lookup_raw(pid) : nullptr;
        if (rp && ready(qrts_proc_read_state(rp)))
            return rp;
        program_pause();
    }
    return nullptr;
}

bool waiting(Uint32 state) { return !(state & (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PSFLG_IN_RUNQ)); }
bool suspended(Uint32 state) { return state & QRTS_PSFLG_SUSPENDED; }

// What drux_run:run/3 gives for cl:Function(Args...) run by a process that
// is the code purger and the literal area collector meanwhile (the text of
// args lists the arguments), and the process in *also when given. between,
// when given, runs once the process has been told to begin, with the
// process.
std::string run_as_purger(const char* function, const std::string& args,
                          const std::function<void(process*)>& between = nullptr, process** also = nullptr)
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
    if (also)
        *also = p;
    tell(p, atom("go"));
    if (between)
        between(p);
    bool gone = program_wait_gone(pid);
    qrts_code_purger = nullptr;
    qrts_literal_area_collector = nullptr;
    if (also)
        *also = nullptr;
    if (!gone)
        return "still running";
    std::vector<std::string> got = collector.take();
    return got.size() == 1 ? got[0] : "told " + std::to_string(got.size()) + " times";
}

// run_as_purger for cl:Function(V1, V2), V1 and V2 versions 1 and 2 of lm.
std::string run_over_lm(const char* function, const std::function<void(process*)>& between = nullptr)
{
    const std::string v1 = binary_text(assemble(lm_version(1))), v2 = binary_text(assemble(lm_version(2)));
    return run_as_purger(function, "[" + v1 + ", " + v2 + "]", between);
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
            "{drux_test, load, [edge, <<1,2,3,4>>]}",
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
            "{drux_test, load, [ol, " + ol + "]}",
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
// call_on_load_function runs the pending code's on_load function once; the
// code is kept when it gave ok and refused otherwise.
TEST(CodeLoadingPrograms, OnLoadRunsOnceAndAFailureRefusesTheModule)
{
    drux_test_in_own_process([] {
        start();
        const std::string olc = binary_text(assemble(ONLOAD_OK)), olf = binary_text(assemble(ONLOAD_FAIL));
        const std::vector<std::string> got = program_run_all({
            "{drux_test, load, [olc, " + olc + "]}",
            "{cl, run_on_load, [olc]}",
            "{olc, f, []}",
            "{cl, run_on_load, [olc]}",
            "{drux_test, load, [olf, " + olf + "]}",
            "{cl, run_on_load, [olf]}",
            "{olf, f, []}",
            "{cl, run_on_load, [never_loaded]}",
        });
        EXPECT_EQ(got[0], "{ok,{on_load,[olc]}}");
        EXPECT_EQ(got[1], "{ok,{ok,1}}");
        EXPECT_EQ(got[2], "{ok,olc_ok}");
        EXPECT_TRUE(starts_with(got[3], "{error,badarg,[{quimbo,call_on_load_function,")) << got[3];
        EXPECT_EQ(got[4], "{ok,{on_load,[olf]}}");
        EXPECT_EQ(got[5], "{ok,{failed,none}}");
        EXPECT_TRUE(starts_with(got[6], "{error,undef,[{olf,f,[],")) << got[6];
        EXPECT_TRUE(starts_with(got[7], "{error,badarg,[{quimbo,call_on_load_function,")) << got[7];
    });
}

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
            bool called = false;
            const std::string answer = run_as_purger("pending", "[" + v1 + ", " + c.op + "]", [&](process* purger) {
                // The caller is registered before the purge is prepared and
                // told to call after: it has called once it is suspended.
                called = registered_when("pcaller", suspended) != nullptr;
                tell(purger, atom("suspended"));
            });
            EXPECT_TRUE(called) << c.op;
            EXPECT_EQ(answer, c.want) << c.op;
        });
    }
}

// A process whose only reference to old code is the raw stack trace of its
// last exception does not use the code, and the check lets go of the
// exception so that the trace keeps nothing of the code alive. Generated
// code hands the raw trace to the catch and clears the process's own; the
// test puts a caught trace of old code back there, as a process holds it
// between a raise and its handling.
TEST(CodeLoadingPrograms, RawTraceOnlyIsNoUseOfOldCode)
{
    drux_test_in_own_process([] {
        start();
        bool traced = false, cleared = false;
        const std::string answer = run_over_lm("raw_trace", [&](process*) {
            process* p = registered_when("rawtr", waiting);
            if (!p)
                return;
            Term key = atom("raw");
            const Term raw = get_1(p, &key);
            traced = is_tuple_arity(raw, 3);
            if (traced) {
                p->ftrace = raw;
                p->fvalue = atom("boom");
            }
            tell(p, atom("look"));
            if (!(p = registered_when("rawtr2", waiting)))
                return;
            // The runtime reuses the value word for what a trap hands
            // on: the exception value is gone once it is no longer boom.
            cleared = p->ftrace == NIL && p->fvalue != atom("boom");
            tell(p, atom("look"));
        });
        EXPECT_EQ(answer, "{ok,{false,false}}");
        EXPECT_TRUE(traced);
        EXPECT_TRUE(cleared);
    });
}

// Whether the term's data lies in one of the message's own fragments.
bool in_message_frags(qmb_mesg* m, Term t)
{
    for (const HeapFragment* hf = qrts_msg_data_frags(m); hf; hf = hf->next)
        if (boxed_val(t) >= hf->mem && boxed_val(t) < hf->mem + hf->used_size)
            return true;
    return false;
}

// A literal of purged code held only by a message waiting in a queue is
// copied into the message when its owner is asked to copy, before the area
// is freed; the message keeps its value.
TEST(CodeLoadingPrograms, LiteralInAQueuedMessageIsCopiedBeforeRelease)
{
    drux_test_in_own_process([] {
        start();
        DruxTestLiveBlocks literals({QRTS_ALC_T_LITERAL});
        EXPECT_EQ(run_over_lm("queued_literal"), "{ok,{{true,true},{true,[ok],false}}}");
        // Version 1's area is freed, version 2's stays.
        EXPECT_EQ(literals.live(), 1);

        process* holder = registered_when("qholder", waiting);
        ASSERT_NE(holder, nullptr);
        qmb_mesg* m = holder->priv_queues.msgq_first;
        while (m && qrts_is_recv_marker(m))
            m = m->next;
        ASSERT_NE(m, nullptr);
        const Term msg = qrts_msg_term(m);
        EXPECT_EQ(test_term_text(msg), "{'held',[118,49]}");
        EXPECT_TRUE(is_boxed(msg) && in_message_frags(m, msg));
        const Term pid = holder->id;
        tell(holder, atom("go"));
        EXPECT_TRUE(program_wait_gone(pid));
    });
}

// A copy asked for while the process encodes a large term in slices, with
// collection off between them, waits until the encoding is done and then
// runs: the encoding comes out whole, the literals are copied and the area
// is freed.
TEST(CodeLoadingPrograms, LiteralCopyWaitsWhileCollectionIsOff)
{
    drux_test_in_own_process([] {
        start();
        DruxTestLiveBlocks literals({QRTS_ALC_T_LITERAL});
        EXPECT_EQ(run_over_lm("copy_while_encoding"), "{ok,{true,ok,false,true,{held,\"v1\"}}}");
        EXPECT_EQ(literals.live(), 1);
    });
}

// Looking into module files without loading them, the debug information of
// loaded code, and the check of a process running dirty as asked by the
// dirty-process signal handler.
TEST(CodeLoadingPrograms, ModuleFilesDebugInfoAndDirtyChecks)
{
    drux_test_in_own_process([] {
        start();
        const int flags = qrts_debugger_flags;
        qrts_debugger_flags = QRTS_DEBUGGER_ENABLED | QRTS_DEBUGGER_LINE_BREAKPOINTS;
        load_listing(DBG, "dbg");
        qrts_debugger_flags = flags;

        const std::vector<uint8_t> edge = assemble(EDGE);
        const std::string bin = binary_text(edge);
        IFF_File form;
        IFF_Chunk atoms;
        ASSERT_TRUE(iff_init(edge.data(), edge.size(), &form));
        ASSERT_TRUE(iff_read_chunk(&form, MAKE_IFF_ID('A', 't', 'U', '8'), &atoms));
        DruxFile file;
        ASSERT_EQ(druxfile_read(edge.data(), edge.size(), &file), DRUXFILE_READ_SUCCESS);
        const std::string md5 = binary_text(std::vector<uint8_t>(file.checksum, file.checksum + 16));
        druxfile_free(&file);

        struct Row {
            std::string call;
            std::string want;  // the answer, or its start when it ends in a comma
        };
        const Row rows[] = {
            {"{qrts_internal, druxfile_chunk, [" + bin + ", \"AtU8\"]}",
             "{ok," + binary_text(std::vector<uint8_t>(atoms.data, atoms.data + atoms.size)) + "}"},
            {"{qrts_internal, druxfile_chunk, [" + bin + ", \"Atom\"]}", "{ok,undefined}"},
            {"{qrts_internal, druxfile_chunk, [<<1,2,3>>, \"AtU8\"]}", "{ok,undefined}"},
            {"{qrts_internal, druxfile_chunk, [" + bin + ", [65,116,85]]}", "{error,badarg,[{qrts_internal,druxfile_chunk,"},
            {"{qrts_internal, druxfile_chunk, [" + bin + ", [65,116,85,256]]}", "{error,badarg,[{qrts_internal,druxfile_chunk,"},
            {"{qrts_internal, druxfile_chunk, [7, \"AtU8\"]}", "{error,badarg,[{qrts_internal,druxfile_chunk,"},
            {"{qrts_internal, druxfile_module_md5, [" + bin + "]}", "{ok," + md5 + "}"},
            {"{qrts_internal, druxfile_module_md5, [<<1,2,3>>]}", "{ok,undefined}"},
            {"{qrts_internal, druxfile_module_md5, [7]}", "{error,badarg,[{qrts_internal,druxfile_module_md5,"},
            {"{code, get_debug_info, [dbg]}",
             "{ok,[{7,{entry,[{<<\"X\">>,{x,0}},{<<\"Y\">>,{y,1}}]}},{9,{3,[{<<\"Z\">>,{value,5}}]}}]}"},
            {"{code, get_debug_info, [cl]}", "{ok,none}"},
            {"{code, get_debug_info, [never_loaded]}", "{error,badarg,[{code,get_debug_info,"},
            {"{qrts_internal, check_dirty_process_code, [1, lm]}",
             "{error,notsup,[{qrts_internal,check_dirty_process_code,"},
        };
        std::vector<std::string> calls;
        for (const Row& r : rows)
            calls.push_back(r.call);
        const std::vector<std::string> got = program_run_all(calls);
        for (size_t i = 0; i < std::size(rows); i++) {
            if (rows[i].want.back() == ',')
                EXPECT_TRUE(starts_with(got[i], rows[i].want)) << rows[i].call << " gave " << got[i];
            else
                EXPECT_EQ(got[i], rows[i].want) << rows[i].call;
        }

        // Itself, a live process not running dirty (an ordinary system task
        // checks that one), the same process once gone, a non-pid.
        EXPECT_EQ(run_as_purger("dirty_rows", "[]", nullptr, &qrts_dirty_process_signal_handler),
                  "{ok,{normal,normal,false,badarg}}");
    });
}

// Reader blocks race the collector's switches: threads keep taking blocks
// and reading the area being copied out of, and processes exit one after
// the other (each exit takes a block on its scheduler), while areas are
// queued and the collector flips the phase, waits for the old phase's
// blocks to end and frees each area. No area changes under a block that saw
// it, no wake-up of the collector is lost (it finishes), every exit is
// whole and every area is freed.
// That a block meets an area at all does not hang on how the threads are
// scheduled: the test thread takes a block before the first area goes out
// and keeps it until it has read one. The collector cannot finish a switch
// past that block, so once two areas are queued one of them stays the area
// being copied out of until the block ends.
TEST(CodeLoadingPrograms, ReaderBlocksRaceTheReleaseSwitch)
{
    drux_test_in_own_process([] {
        start();
        load_listing(SWITCH_WAIT, "qrts_internal");
        constexpr int READERS = 3, AREAS = DRUX_TEST_EMULATED ? 40 : 400, WORDS = 8;
        constexpr long MIN_READS = DRUX_TEST_EMULATED ? 8000 : 200000;
        constexpr int EXITS = DRUX_TEST_EMULATED ? 200 : 2000;
        std::atomic<bool> released{false};
        std::atomic<long> reads{0}, seen{0}, changed{0};
        DruxTestLiveBlocks literals({QRTS_ALC_T_LITERAL});
        ProgramCollector churner;
        TestProcess builder(64);
        const Term call = test_term(&builder.p, "[cl, churn, [" + std::to_string(EXITS) + "]]");
        Term* hp = builder.p.htop;
        builder.p.htop = hp + 2;
        const Term churn = program_spawn(atom("drux_run"), atom("tell"), CONS(hp, churner.pid(), call));

        // An area's words all hold its number.
        auto reader = [&] {
            for (long n = 0; n < MIN_READS || !released.load(std::memory_order_acquire); n++) {
                const UWord token = qrts_block_release_literal_area();
                // Acquire: as every reader of the copy area.
                if (const QrtsLiteralArea* a = qrts_copy_literal_area__.load(std::memory_order_acquire)) {
                    seen.fetch_add(1, std::memory_order_relaxed);
                    const Term first = a->start[0];
                    for (int i = 1; i < WORDS; i++)
                        if (a->start[i] != first)
                            changed.fetch_add(1, std::memory_order_relaxed);
                    if (a->start[0] != first)
                        changed.fetch_add(1, std::memory_order_relaxed);
                }
                qrts_unblock_release_literal_area(token);
                reads.fetch_add(1, std::memory_order_relaxed);
                // Past its share of the areas' reads, and once an area has
                // been seen, a reader goes on racing the last switches but
                // lets the collector run: on two processors three spinning
                // readers starve it. Until then they spin, so that the
                // collector's first published area is met at all (yielding
                // readers could all miss its window on a busy machine).
                if (n >= MIN_READS && seen.load(std::memory_order_relaxed) > 0)
                    std::this_thread::yield();
            }
        };

        bool witnessed = false;
        const std::string answer = run_as_purger("collector", "[]", [&](process* collector) {
            std::vector<std::unique_ptr<DruxTestThread>> threads;
            for (int i = 0; i < READERS; i++)
                threads.push_back(std::make_unique<DruxTestThread>(reader));
            const UWord witness = qrts_block_release_literal_area();
            // The areas go out spread over the readers' first reads.
            for (int i = 0; i < AREAS; i++) {
                while (reads.load(std::memory_order_relaxed) < (long)i * READERS * MIN_READS / AREAS)
                    program_pause();
                auto* area = (QrtsLiteralArea*)qrts_alloc(QRTS_ALC_T_LITERAL,
                                                          sizeof(QrtsLiteralArea) + WORDS * sizeof(Term));
                area->off_heap = nullptr;
                area->end = area->start + WORDS;
                for (int w = 0; w < WORDS; w++)
                    area->start[w] = make_small(i);
                qrts_queue_release_literals(nullptr, area);
                if (i == 1) {
                    const QrtsLiteralArea* a;
                    // Acquire: as every reader of the copy area.
                    while (!(a = qrts_copy_literal_area__.load(std::memory_order_acquire)))
                        program_pause();
                    witnessed = true;
                    for (int w = 0; w < WORDS; w++)
                        if (a->start[w] != a->start[0])
                            changed.fetch_add(1, std::memory_order_relaxed);
                    seen.fetch_add(1, std::memory_order_relaxed);
                    qrts_unblock_release_literal_area(witness);
                }
            }
            tell(collector, atom("stop"));
            // The readers go on until the collector has released the last.
            const Term pid = collector->id;
            program_wait_gone(pid);
            released.store(true, std::memory_order_release);
            for (auto& t : threads)
                t->join();
        });
        EXPECT_EQ(answer, "{ok,ok}");
        EXPECT_TRUE(program_wait_gone(churn));
        EXPECT_EQ(churner.take(), std::vector<std::string>{"{ok," + std::to_string(EXITS) + "}"});
        EXPECT_EQ(changed.load(), 0);
        EXPECT_TRUE(witnessed);
        EXPECT_EQ(literals.live(), 0);
        EXPECT_EQ(literals.allocated(), AREAS);
    });
}

}  // namespace
