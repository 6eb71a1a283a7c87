// The programs of the introspection tests: process_info of the caller and of
// other processes, system_info, statistics, fun and module information,
// is_process_alive and the test hooks; and the functions of the boot module
// qrts_internal that those BIFs continue in, written here as the tests need
// them.
#pragma once

// infos: quit/0 answers ok; idle/0 waits for ever and never takes a
// message. The other functions are described above each.
inline const char* const INFOS = R"(
module infos
export quit/0 idle/0 self_info/1 named/0 caller/0 other/0 dead/0 flood/2 queue_len/2 max_integer/0
export stat_len/1 wall_time/0 msacc/0 atom/0 magic/0 lambda_info/1 export_info/1 mfas/0 alive_other/0
export refers/0 display_self/0 race/2 spin/0 busy/2 all_info/0
export compile_info/0 qthread_info/0 force_gc/0 sig_block/1 ml_lists/1 bin_info/1 multizero/1
attributes [{vsn, [1]}]
compile_info [{options, []}]

function quit/0
    move ok x0
    return

function idle/0
@loop:
    loop_rec @wait x0
    loop_rec_end @loop
@wait:
    wait @loop

; process_info(self(), Item)
function self_info/1
    allocate 0 1
    move x0 x1
    bif0 quimbo:self/0 x0
    call_ext 2 quimbo:process_info/2
    deallocate 0
    return

; process_info(self())
function all_info/0
    allocate 0 0
    bif0 quimbo:self/0 x0
    call_ext 1 quimbo:process_info/1
    deallocate 0
    return

; Registers the caller as infos_named: {process_info(self(), registered_name),
; process_info(self(), [registered_name])}
function named/0
    allocate 1 0
    init_yregs (y0)
    bif0 quimbo:self/0 x1
    move infos_named x0
    call_ext 2 quimbo:register/2
    bif0 quimbo:self/0 x0
    move registered_name x1
    call_ext 2 quimbo:process_info/2
    move x0 y0
    bif0 quimbo:self/0 x0
    move [registered_name] x1
    call_ext 2 quimbo:process_info/2
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    deallocate 1
    return

; process_info(self(), current_function): this function, not process_info.
function caller/0
    allocate 0 0
    bif0 quimbo:self/0 x0
    move current_function x1
    call_ext 2 quimbo:process_info/2
    deallocate 0
    return

; P = spawn(infos, idle, []), P ! hello, P ! world: process_info of P for a
; list of items, then P is killed.
function other/0
    allocate 2 0
    init_yregs (y0 y1)
    move infos x0
    move idle x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move hello x1
    send
    move y0 x0
    move world x1
    send
    move y0 x0
    move [message_queue_len, messages, current_function, {dictionary, k}, trap_exit] x1
    call_ext 2 quimbo:process_info/2
    move x0 y1
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2
    move y1 x0
    deallocate 2
    return

; A process that has ended: {process_info(P, [status]), is_process_alive(P)}
function dead/0
    allocate 2 0
    init_yregs (y0 y1)
    move infos x0
    move quit x1
    move [] x2
    move [monitor] x3
    call_ext 4 quimbo:spawn_opt/4
    get_tuple_element x0 0 y0
@loop:
    loop_rec @wait x0
    remove_message
    move y0 x0
    move [status] x1
    call_ext 2 quimbo:process_info/2
    move x0 y1
    move y0 x0
    call_ext 1 quimbo:is_process_alive/1
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 2
    return
@wait:
    wait @loop

; Sends Q the numbers N .. 1.
function flood/2
    is_eq_exact @more x1 #0
    move ok x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    send
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    move y0 x0
    call_last 2 @flood/2 2

; Q = spawn(infos, idle, []), spawn(infos, flood, [Q, N]); then K times
; process_info(Q, [messages, message_queue_len]) while the messages arrive:
; true when every answer's length equals the length of its list, else
; {mismatch, Answer}.
function queue_len/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move infos x0
    move idle x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    test_heap 4 1
    put_list y0 [] x2
    put_list x0 x2 x2
    move x0 y0
    move infos x0
    move flood x1
    call_ext 3 quimbo:spawn/3
    move y0 x0
    move y1 x1
    call_last 2 @check/2 2

function check/2
    is_eq_exact @more x1 #0
    move kill x1
    call_ext_only 2 quimbo:exit/2
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    move [messages, message_queue_len] x1
    call_ext 2 quimbo:process_info/2
    get_list x0 x1 x2
    get_list x2 x2 x3
    get_tuple_element x1 1 x1
    get_tuple_element x2 1 x2
    gc_bif1 @none 3 quimbo:length/1 x1 x1
    is_eq_exact @bad x1 x2
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    move y0 x0
    call_last 2 @check/2 2
@bad:
    test_heap 3 1
    put_tuple2 x0 (mismatch x0)
    deallocate 2
    return

; M = system_info(max_integer): {M bsr (65535 * 64 - 1), (M bsr 1) + 1 =:=
; 1 bsl (65535 * 64 - 1), M band 1}
function max_integer/0
    allocate 2 0
    init_yregs (y0 y1)
    move max_integer x0
    call_ext 1 quimbo:system_info/1
    move x0 y0
    gc_bif2 @none 1 quimbo:'bsr'/2 x0 #4194239 x0
    move x0 y1
    gc_bif2 @none 0 quimbo:'bsr'/2 y0 #1 x0
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x0
    gc_bif2 @none 1 quimbo:'bsl'/2 #1 #4194239 x1
    move false x2
    is_ne_exact @same x0 x1
    jump @band
@same:
    move true x2
@band:
    gc_bif2 @none 3 quimbo:'band'/2 y0 #1 x0
    test_heap 4 3
    put_tuple2 x0 (y1 x2 x0)
    deallocate 2
    return

; length(statistics(Key))
function stat_len/1
    allocate 0 1
    call_ext 1 quimbo:statistics/1
    gc_bif1 @none 1 quimbo:length/1 x0 x0
    deallocate 0
    return

; {statistics(scheduler_wall_time), system_flag(scheduler_wall_time, true),
;  length(statistics(scheduler_wall_time)), system_flag(scheduler_wall_time,
;  false), statistics(scheduler_wall_time)}
function wall_time/0
    allocate 5 0
    init_yregs (y0 y1 y2 y3 y4)
    move scheduler_wall_time x0
    call_ext 1 quimbo:statistics/1
    move x0 y0
    move scheduler_wall_time x0
    move true x1
    call_ext 2 quimbo:system_flag/2
    move x0 y1
    move scheduler_wall_time x0
    call_ext 1 quimbo:statistics/1
    gc_bif1 @none 1 quimbo:length/1 x0 x0
    move x0 y2
    move scheduler_wall_time x0
    move false x1
    call_ext 2 quimbo:system_flag/2
    move x0 y3
    move scheduler_wall_time x0
    call_ext 1 quimbo:statistics/1
    test_heap 6 1
    put_tuple2 x0 (y0 y1 y2 y3 x0)
    deallocate 5
    return

; {system_flag(microstate_accounting, true),
;  is_list(statistics(microstate_accounting)),
;  system_flag(microstate_accounting, false),
;  statistics(microstate_accounting)}
function msacc/0
    allocate 3 0
    init_yregs (y0 y1 y2)
    move microstate_accounting x0
    move true x1
    call_ext 2 quimbo:system_flag/2
    move x0 y0
    move microstate_accounting x0
    call_ext 1 quimbo:statistics/1
    move false y1
    is_list @listed x0
    move true y1
@listed:
    move microstate_accounting x0
    move false x1
    call_ext 2 quimbo:system_flag/2
    move x0 y2
    move microstate_accounting x0
    call_ext 1 quimbo:statistics/1
    test_heap 5 1
    put_tuple2 x0 (y0 y1 y2 x0)
    deallocate 3
    return

; N = system_info(atom_count) + 2: {get_internal_state({atom, N}),
; system_info(atom_count) - N}
function atom/0
    allocate 2 0
    init_yregs (y0 y1)
    move atom_count x0
    call_ext 1 quimbo:system_info/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 #2 x0
    move x0 y0
    test_heap 3 1
    put_tuple2 x0 (atom x0)
    call_ext 1 qrts_debug:get_internal_state/1
    move x0 y1
    move atom_count x0
    call_ext 1 quimbo:system_info/1
    gc_bif2 @none 1 quimbo:'-'/2 x0 y0 x0
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 2
    return

; {Ref, Address} = set_internal_state(make, magic_ref):
; {get_internal_state({magic_ref, Ref}), Address}
function magic/0
    allocate 1 0
    init_yregs (y0)
    move make x0
    move magic_ref x1
    call_ext 2 qrts_debug:set_internal_state/2
    get_tuple_element x0 1 y0
    get_tuple_element x0 0 x0
    test_heap 3 1
    put_tuple2 x0 (magic_ref x0)
    call_ext 1 qrts_debug:get_internal_state/1
    test_heap 3 1
    put_tuple2 x0 (x0 y0)
    deallocate 1
    return

; fun_info(F, Item) of a local fun of lam/2 with the environment [5].
function lambda_info/1
    allocate 0 1
    move x0 x1
    move #5 x0
    make_fun3 lambda(lam/2, 1) x0 (x0)
    call_ext 2 quimbo:fun_info/2
    deallocate 0
    return

function lam/2
    move x1 x0
    return

; fun_info(fun infos_other:f/2, Item)
function export_info/1
    allocate 1 1
    move x0 y0
    move infos_other x0
    move f x1
    move #2 x2
    call_ext 3 quimbo:make_fun/3
    move y0 x1
    call_ext 2 quimbo:fun_info/2
    deallocate 1
    return

; {fun_info_mfa(Local), fun_info_mfa(fun infos_other:f/2)}
function mfas/0
    allocate 1 0
    init_yregs (y0)
    move #5 x0
    make_fun3 lambda(lam/2, 1) x0 (x0)
    call_ext 1 quimbo:fun_info_mfa/1
    move x0 y0
    move infos_other x0
    move f x1
    move #2 x2
    call_ext 3 quimbo:make_fun/3
    call_ext 1 quimbo:fun_info_mfa/1
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    deallocate 1
    return

; P = spawn(infos, idle, []), P ! x: {is_process_alive(P), exit(P, kill),
; is_process_alive(P)}: the second answer follows the kill signal.
function alive_other/0
    allocate 3 0
    init_yregs (y0 y1 y2)
    move infos x0
    move idle x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move x x1
    send
    move y0 x0
    call_ext 1 quimbo:is_process_alive/1
    move x0 y1
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2
    move y0 x0
    call_ext 1 quimbo:is_process_alive/1
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 3
    return

; {Key2, Key3, true} of system_info(compile_info) = [_, {Key2, _}, {Key3, Text}]
; when the configuration header's Text is not empty.
function compile_info/0
    allocate 0 0
    move compile_info x0
    call_ext 1 quimbo:system_info/1
    get_tl x0 x0
    get_hd x0 x1
    get_tl x0 x0
    get_hd x0 x2
    get_tuple_element x1 0 x1
    get_tuple_element x2 1 x3
    get_tuple_element x2 0 x2
    move false x4
    is_nonempty_list @done x3
    move true x4
@done:
    test_heap 4 5
    put_tuple2 x0 (x1 x2 x4)
    deallocate 0
    return

; The names of the entries of system_info(qthread_info) after the first.
function qthread_info/0
    allocate 0 0
    move qthread_info x0
    call_ext 1 quimbo:system_info/1
    get_tl x0 x0
    get_hd x0 x1
    get_tl x0 x0
    get_hd x0 x2
    get_tl x0 x0
    get_hd x0 x3
    get_tl x0 x0
    get_hd x0 x4
    get_tl x0 x5
    get_tuple_element x1 0 x1
    get_tuple_element x2 0 x2
    get_tuple_element x3 0 x3
    get_tuple_element x4 0 x4
    test_heap 8 6
    put_list x4 x5 x4
    put_list x3 x4 x3
    put_list x2 x3 x2
    put_list x1 x2 x0
    deallocate 0
    return

; set_internal_state(force_gc, self())
function force_gc/0
    allocate 0 0
    bif0 quimbo:self/0 x1
    move force_gc x0
    call_ext 2 qrts_debug:set_internal_state/2
    deallocate 0
    return

; {set_internal_state(proc_sig_block, {P, Ms}), is_process_alive(P)} of a
; new idle process P, which is then killed.
function sig_block/1
    allocate 2 1
    init_yregs (y0 y1)
    move x0 y1
    move infos x0
    move idle x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    test_heap 3 1
    put_tuple2 x1 (x0 y1)
    move proc_sig_block x0
    call_ext 2 qrts_debug:set_internal_state/2
    move x0 y1
    move y0 x0
    call_ext 1 quimbo:is_process_alive/1
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    move x0 y1
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2
    move y1 x0
    deallocate 2
    return

; {get_internal_state({link_list, Id}), get_internal_state({monitor_list, Id})}
; with Id a new idle process P (Which = other) or the caller (Which = self),
; right after the caller linked to P and monitored it; P is then killed.
function ml_lists/1
    allocate 4 1
    init_yregs (y0 y1 y2)
    move x0 y3
    move infos x0
    move idle x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    call_ext 1 quimbo:link/1
    move process x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
    move y0 x0
    is_eq_exact @other y3 self
    bif0 quimbo:self/0 x0
@other:
    move x0 y2
    test_heap 3 1
    put_tuple2 x0 (link_list x0)
    call_ext 1 qrts_debug:get_internal_state/1
    move x0 y1
    test_heap 3 0
    put_tuple2 x0 (monitor_list y2)
    call_ext 1 qrts_debug:get_internal_state/1
    move x0 y2
    move y0 x0
    call_ext 1 quimbo:unlink/1
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2
    test_heap 3 0
    put_tuple2 x0 (y1 y2)
    deallocate 4
    return

; get_internal_state({binary_info, set_internal_state(binary, Size)})
function bin_info/1
    allocate 0 1
    move x0 x1
    move binary x0
    call_ext 2 qrts_debug:set_internal_state/2
    test_heap 3 1
    put_tuple2 x0 (binary_info x0)
    call_ext 1 qrts_debug:get_internal_state/1
    deallocate 0
    return

; set_internal_state(multizero_timeout_in_timeout, Ms), then the first
; message that arrives.
function multizero/1
    allocate 0 1
    move x0 x1
    move multizero_timeout_in_timeout x0
    call_ext 2 qrts_debug:set_internal_state/2
    call_ext_last 0 drux_test:take/0 0

; qrts_internal:process_display(self(), backtrace)
function display_self/0
    allocate 0 0
    bif0 quimbo:self/0 x0
    move backtrace x1
    call_ext 2 qrts_internal:process_display/2
    deallocate 0
    return

; N times: P = spawn(infos, quit, []) and at once process_info(P, Items)
; while P runs and exits: ok when every answer is undefined or a list,
; else {bad, Answer}.
function race/2
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    move infos x0
    move quit x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move y1 x1
    call_ext 2 quimbo:process_info/2
    is_eq_exact @list x0 undefined
    jump @again
@list:
    is_list @bad x0
@again:
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    call_last 2 @race/2 2
@bad:
    test_heap 3 1
    put_tuple2 x0 (bad x0)
    deallocate 2
    return

; Runs for ever, calling quit/0.
function spin/0
    allocate 0 0
@loop:
    call 0 @quit/0
    jump @loop

; P = spawn(infos, spin, []); then N times process_info(P, Items) while P
; runs on the other scheduler: true when every answer is a list, else
; {bad, Answer}; P is killed.
function busy/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    move infos x0
    move spin x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y2
@loop:
    is_eq_exact @more y0 #0
    move y2 x0
    move kill x1
    call_ext 2 quimbo:exit/2
    deallocate 3
    return
@more:
    move y2 x0
    move y1 x1
    call_ext 2 quimbo:process_info/2
    is_list @bad x0
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop
@bad:
    test_heap 3 1
    put_tuple2 x0 (bad x0)
    deallocate 3
    return

; Refers to infos:never_defined/0, which is never defined: its export entry
; exists without code.
function refers/0
    call_ext_only 0 infos:never_defined/0
)";

// What the boot module qrts_internal offers the BIFs as trap targets:
// collect(Ref, N) receives the N messages tagged with Ref (a bare Ref, or
// {Ref, X}) and answers their values (ok for a bare Ref), the last first.
inline const char* const INFO_INTERNAL_FUNCTIONS = R"(
export await_result/1 system_flag_scheduler_wall_time/1 await_sched_wall_time_modifications/2
export gather_sched_wall_time_result/1 gather_gc_info_result/1 await_microstate_accounting_modifications/3
export gather_microstate_accounting_result/2 is_process_alive/1 gather_io_bytes/2

function collect/2
    allocate 3 2
    move x0 y0
    move x1 y1
    move [] y2
@next:
    is_eq_exact @loop y1 #0
    move y2 x0
    deallocate 3
    return
@loop:
    loop_rec @wait x0
    is_eq_exact @tuple x0 y0
    move ok x1
    jump @got
@tuple:
    is_tuple @skip x0
    test_arity @skip x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @skip x1 y0
    get_tuple_element x0 1 x1
@got:
    remove_message
    test_heap 2 2
    put_list x1 y2 x1
    move x1 y2
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    move x1 y1
    jump @next
@skip:
    loop_rec_end @loop
@wait:
    wait @loop

function await_result/1
    allocate 0 1
    move #1 x1
    call 2 @collect/2
    get_list x0 x0 x1
    deallocate 0
    return

function schedulers/0
    move schedulers x0
    call_ext_only 1 quimbo:system_info/1

function system_flag_scheduler_wall_time/1
    call_ext_only 1 qrts_internal:scheduler_wall_time/1

function await_sched_wall_time_modifications/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call 0 @schedulers/0
    move x0 x1
    move y0 x0
    call 2 @collect/2
    move y1 x0
    deallocate 2
    return

function gather_sched_wall_time_result/1
    allocate 1 1
    move x0 y0
    call 0 @schedulers/0
    move x0 x1
    move y0 x0
    call_last 2 @collect/2 1

function gather_gc_info_result/1
    allocate 1 1
    move x0 y0
    call 0 @schedulers/0
    move x0 x1
    move y0 x0
    call_last 2 @collect/2 1

function gather_io_bytes/2
    allocate 0 2
    call 2 @collect/2
    move #0 x1
    move #0 x2
    call_last 3 @io_sum/3 0

function io_sum/3
    is_nonempty_list @done x0
    get_hd x0 x3
    get_tl x0 x0
    get_tuple_element x3 1 x4
    gc_bif2 @none 5 quimbo:'+'/2 x1 x4 x1
    get_tuple_element x3 2 x4
    gc_bif2 @none 5 quimbo:'+'/2 x2 x4 x2
    call_only 3 @io_sum/3
@done:
    test_heap 9 3
    put_tuple2 x1 (input x1)
    put_tuple2 x2 (output x2)
    put_tuple2 x0 (x1 x2)
    return

function await_microstate_accounting_modifications/3
    allocate 1 3
    move x1 y0
    move x2 x1
    call 2 @collect/2
    move y0 x0
    deallocate 1
    return

function gather_microstate_accounting_result/2
    call_only 2 @collect/2

function is_process_alive/1
    allocate 1 1
    move x0 y0
    call_ext 0 quimbo:make_ref/0
    move x0 x1
    move y0 x0
    move x1 y0
    call_ext 2 qrts_internal:is_process_alive/2
    move y0 x0
    call_last 1 @await_result/1 1
)";
