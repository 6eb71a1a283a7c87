; qrts_internal: the runtime's own functions written in the language, which
; built-in functions continue in (by a trap) or call.
module qrts_internal
export await_result/1
export await_port_send_result/3
export flush_monitor_messages/3
export is_process_alive/1
export spawn_init/1
export wait_release_literal_area_switch/1
export system_flag_scheduler_wall_time/1
export await_microstate_accounting_modifications/3
export await_sched_wall_time_modifications/2
export gather_system_check_result/1
export gather_gc_info_result/1
export gather_io_bytes/2
export gather_microstate_accounting_result/2
export breakpoint/4

; await_result(Ref): the Result of the answer {Ref, Result} to a request.
function await_result/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 1 x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_port_send_result(Ref, Busy, Ok): the answer {Ref, Result} of a
; port to a signal sent to it while port signals are synchronous (-n s):
; Busy when Result is false (a nosuspend command the busy port dropped),
; else Ok.
function await_port_send_result/3
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 1 x0
    is_eq_exact @ok x0 false
    move y1 x0
    deallocate 3
    return
@ok:
    move y2 x0
    deallocate 3
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; flush_monitor_messages(Ref, Multi, Result): removes the messages of the
; monitor Ref already in the queue (5-tuples whose second element is Ref)
; and returns Result.
function flush_monitor_messages/3
    allocate 2 3
    move x0 y0
    move x2 y1
@loop:
    loop_rec @done x0
    is_tuple @next x0
    test_arity @next x0 5
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    jump @loop
@next:
    loop_rec_end @loop
@done:
    timeout
    move y1 x0
    deallocate 2
    return

; is_process_alive(Pid): asks Pid by signal and waits for the answer.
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

; spawn_init({Module, Function, Args}): the first call of a process started
; by a spawn request.
function spawn_init/1
    get_tuple_element x0 2 x2
    get_tuple_element x0 1 x1
    get_tuple_element x0 0 x0
    call_ext_only 3 quimbo:apply/3

; wait_release_literal_area_switch(Message): waits for Message, then goes
; back to release_area_switch/0.
function wait_release_literal_area_switch/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 y0
    remove_message
    deallocate 1
    call_ext_only 0 qrts_literal_area_collector:release_area_switch/0
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; system_flag_scheduler_wall_time(Enable): switches the measurement on every
; scheduler; the previous setting.
function system_flag_scheduler_wall_time/1
    call_ext_only 1 qrts_internal:scheduler_wall_time/1

; await_microstate_accounting_modifications(Ref, Result, Threads): Result,
; once each of the Threads threads has answered Ref.
function await_microstate_accounting_modifications/3
    allocate 1 3
    move x1 y0
    move x2 x1
    call 2 @await_refs/2
    move y0 x0
    deallocate 1
    return

; await_sched_wall_time_modifications(Ref, Result): Result, once every
; normal scheduler has answered Ref.
function await_sched_wall_time_modifications/2
    allocate 1 2
    move x1 y0
    call 1 @await_schedulers/1
    move y0 x0
    deallocate 1
    return

; gather_system_check_result(Ref): ok, once every normal scheduler has
; checked in.
function gather_system_check_result/1
    call_only 1 @await_schedulers/1

; await_schedulers(Ref): ok once each normal scheduler has answered Ref.
function await_schedulers/1
    allocate 1 1
    move x0 y0
    move schedulers x0
    call_ext 1 quimbo:system_info/1
    move x0 x1
    move y0 x0
    call_last 2 @await_refs/2 1

; await_refs(Ref, N): ok once N messages Ref have arrived (other messages
; stay in the queue).
function await_refs/2
    allocate 2 2
    move x0 y0
    move x1 y1
@next:
    is_lt @done #0 y1
@loop:
    loop_rec @wait x0
    is_eq_exact @skip x0 y0
    remove_message
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 y1
    jump @next
@skip:
    loop_rec_end @loop
@wait:
    wait @loop
@done:
    move ok x0
    deallocate 2
    return

; gather_gc_info_result(Ref): {Collections, WordsReclaimed, 0} summed over
; the answers {Ref, {Scheduler, Collections, WordsReclaimed}} of every
; normal scheduler.
function gather_gc_info_result/1
    allocate 1 1
    move x0 y0
    move schedulers x0
    call_ext 1 quimbo:system_info/1
    move x0 x1
    move y0 x0
    call 2 @collect/2
    move #0 x1
    move #0 x2
    call_last 3 @gc_sum/3 1

function gc_sum/3
    is_nonempty_list @done x0
    get_hd x0 x3
    get_tl x0 x0
    get_tuple_element x3 1 x4
    gc_bif2 @none 5 quimbo:'+'/2 x1 x4 x1
    get_tuple_element x3 2 x4
    gc_bif2 @none 5 quimbo:'+'/2 x2 x4 x2
    call_only 3 @gc_sum/3
@done:
    test_heap 4 3
    put_tuple2 x0 (x1 x2 #0)
    return

; gather_io_bytes(Ref, N): {{input, In}, {output, Out}} summed over the
; answers {Ref, {Scheduler, In, Out}} of the N normal schedulers.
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

; gather_microstate_accounting_result(Ref, Threads): the threads' answers
; {Ref, Map}, the maps in the order they arrived.
function gather_microstate_accounting_result/2
    call_only 2 @collect/2

; collect(Ref, N): the values X of the first N messages {Ref, X}, in the
; order they arrived (other messages stay in the queue).
function collect/2
    allocate 3 2
    move x0 y0
    move x1 y1
    move [] y2
@next:
    is_lt @done #0 y1
@loop:
    loop_rec @wait x0
    is_tuple @skip x0
    test_arity @skip x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @skip x1 y0
    remove_message
    get_tuple_element x0 1 x1
    test_heap 2 2
    put_list x1 y2 y2
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 y1
    jump @next
@skip:
    loop_rec_end @loop
@wait:
    wait @loop
@done:
    move y2 x0
    move [] x1
    call_ext_last 2 lists:reverse/2 3

; breakpoint(Module, Function, Arity, Line): where a line breakpoint leads.
; The debugger hears of the hit with a fun that resumes the process; the
; process waits until it is called (or goes on at once when there is no
; debugger, or when it is the debugger itself).
function breakpoint/4
    allocate 3 4
    init_yregs (y0 y2)
    move x3 y1
    test_heap 4 4
    put_tuple2 x0 (x0 x1 x2)
    move x0 y0
    call_ext 0 quimbo:make_ref/0
    move x0 y2
    bif0 quimbo:self/0 x0
    move y2 x1
    test_heap 4 2
    make_fun3 lambda(resume/2, 2) x2 (x0 x1)
    move y0 x0
    move y1 x1
    call_ext 3 qrts_internal:notify_breakpoint_hit/3
    is_eq_exact @done x0 ok
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 2 resume
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y2
    remove_message
@done:
    move ok x0
    deallocate 3
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; resume(Self, Ref): the resume fun of a line breakpoint: Self ! {resume, Ref}.
function resume/2
    test_heap 3 2
    put_tuple2 x1 (resume x1)
    send
    move ok x0
    return
