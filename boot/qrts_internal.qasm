; qrts_internal: the runtime's own functions written in the language, which
; built-in functions continue in (by a trap) or call.
module qrts_internal
export await_result/1
export flush_monitor_messages/3
export is_process_alive/1
export spawn_init/1
export wait_release_literal_area_switch/1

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
