; core_functions: functions of the quimbo module written in the language over
; the runtime's internal built-in functions: reading integers from text, the
; port functions, changing and asking other processes, spawn requests and
; purging. Each failing call shows {Class, Reason, the first entry of its
; stack trace}: the error is reported against the function that was called,
; with its own arguments (and the cause of a badarg where there is one).
module core_functions
export main/1
export child/1
export idle/0

function main/1
    allocate 3 1
    init_yregs (y0 y1 y2)

    ; Integers from text: a sign, digits of the base (10 by default), also
    ; more digits than fit in a word; anything else is badarg.
    move [{list_to_integer, ["42"]},
          {list_to_integer, ["-0017"]},
          {list_to_integer, ["+123456789012345678901234567890"]},
          {list_to_integer, ["-zz", 36]},
          {list_to_integer, ["12a"]},
          {list_to_integer, ["12a", 16]},
          {list_to_integer, ["1234567890123456789012345678x"]},
          {list_to_integer, [""]},
          {list_to_integer, [x]},
          {list_to_integer, ["7", 37]},
          {binary_to_integer, [<<"-98765432109876543210">>]},
          {binary_to_integer, [<<"7fffffffffffffffff">>, 16]},
          {binary_to_integer, [<<"1 ">>]}] x0
    call 1 @each/1

    ; Ports: no driver is named "true" (spawn_driver opens drivers only,
    ; never a program), a command to a name nobody registered fails with
    ; badarg against the function called; the information of that name is
    ; undefined.
    move [{open_port, [{spawn_driver, "true"}, []]},
          {port_command, [nosuch, "data"]},
          {port_info, [nosuch]}] x0
    call 1 @each/1

    ; Another process, asked and changed: its group leader, collections
    ; (also asynchronous ones, answered by a message), old code, suspending.
    move core_functions x0
    move idle x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    bif0 quimbo:self/0 x0
    move y0 x1
    call_ext 2 quimbo:group_leader/2
    move group_leader x1
    call 2 @show/2
    move y0 x0
    move group_leader x1
    call_ext 2 quimbo:process_info/2
    get_tuple_element x0 1 x0
    bif0 quimbo:self/0 x1
    bif2 @none quimbo:'=:='/2 x0 x1 x0
    move group_leader_is_self x1
    call 2 @show/2
    call_ext 0 quimbo:garbage_collect/0
    move garbage_collect x1
    call 2 @show/2
    move y0 x0
    call_ext 1 quimbo:garbage_collect/1
    move garbage_collect_other x1
    call 2 @show/2
    move y0 x0
    move [{type, minor}] x1
    call_ext 2 quimbo:garbage_collect/2
    move garbage_collect_minor x1
    call 2 @show/2
    move y0 x0
    move [{async, my_request}] x1
    call_ext 2 quimbo:garbage_collect/2
    move garbage_collect_async x1
    call 2 @show/2
    move garbage_collect x0
    call 1 @await/1
    move async_answer x1
    call 2 @show/2
    move y0 x0
    move lists x1
    call_ext 2 quimbo:check_process_code/2
    move check_process_code x1
    call 2 @show/2
    move y0 x0
    call_ext 1 quimbo:suspend_process/1
    move suspend_process x1
    call 2 @show/2
    move y0 x0
    move status x1
    call_ext 2 quimbo:process_info/2
    move status_while_suspended x1
    call 2 @show/2
    ; unless_suspending: false for a process this one suspends already, and
    ; its suspend count is not raised (one resume is enough).
    move y0 x0
    move [unless_suspending] x1
    call_ext 2 quimbo:suspend_process/2
    move unless_suspending x1
    call 2 @show/2
    move y0 x0
    call_ext 1 quimbo:resume_process/1
    move resume_process x1
    call 2 @show/2
    move y0 x0
    move status x1
    call_ext 2 quimbo:process_info/2
    move status_after_resume x1
    call 2 @show/2
    ; Suspending itself, and an option that does not exist: badarg (with
    ; the cause badopt), against quimbo:suspend_process (the pids in the
    ; arguments are left out of what is shown).
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move quimbo x0
    move suspend_process x1
    call 3 @outcome/3
    call 1 @without_args/1
    move suspend_self x1
    call 2 @show/2
    test_heap 2 0
    put_list y0 [[bad]] x2
    move quimbo x0
    move suspend_process x1
    call 3 @outcome/3
    call 1 @without_args/1
    move suspend_bad_option x1
    call 2 @show/2
    move [{garbage_collect, [x]},
          {garbage_collect, [x, []]},
          {check_process_code, [x, lists]},
          {process_display, [x, nothing]},
          {process_flag, [x, save_calls, 1]},
          {suspend_process, [x, [bad]]},
          {purge_module, [no_such_module]},
          {system_monitor, []}] x0
    call 1 @each/1

    ; Every process, one at a time through an iterator: as many as
    ; processes/0 lists.
    call_ext 0 quimbo:processes_iterator/0
    move #0 x1
    call 2 @count/2
    move x0 y1
    call_ext 0 quimbo:processes/0
    gc_bif1 @none 0 quimbo:length/1 x0 x0
    bif2 @none quimbo:'=:='/2 x0 y1 x0
    move iterated_all x1
    call 2 @show/2

    ; Spawn requests: a reference at once, the reply {Tag, Ref, ok, Pid}
    ; later (Tag spawn_reply unless reply_tag names another), or {Tag, Ref,
    ; error, Reason} for options that cannot be taken.
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move core_functions x0
    move child x1
    call_ext 3 quimbo:spawn_request/3
    move spawn_reply x0
    call 1 @await/1
    call 1 @reply/1
    move spawn_request x1
    call 2 @show/2
    move child x0
    call 1 @await/1
    move child_said x1
    call 2 @show/2
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move core_functions x0
    move child x1
    move [{reply_tag, mine}] x3
    call_ext 4 quimbo:spawn_request/4
    move mine x0
    call 1 @await/1
    call 1 @reply/1
    move spawn_request_tagged x1
    call 2 @show/2
    move child x0
    call 1 @await/1
    move core_functions x0
    move child x1
    move [] x2
    move [bad] x3
    call_ext 4 quimbo:spawn_request/4
    move spawn_reply x0
    call 1 @await/1
    call 1 @reply/1
    move spawn_request_bad_option x1
    call 2 @show/2

    move y0 x0
    move stop x1
    send
    move #0 x0
    call_ext_last 1 quimbo:halt/1 3

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; each([{Function, Args}, ...]): prints {Function, what quimbo:Function(Args)
; gave} for each.
function each/1
    is_nonempty_list @done x0
    allocate 2 1
    get_list x0 x0 y0
    get_tuple_element x0 0 y1
    get_tuple_element x0 1 x2
    move y1 x1
    move quimbo x0
    call 3 @outcome/3
    move y1 x1
    call 2 @show/2
    move y0 x0
    call_last 1 @each/1 2
@done:
    move ok x0
    return

; without_args({Class, Reason, {M, F, Args, Info}}): {Class, Reason, {M, F,
; Info}}.
function without_args/1
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    get_tuple_element x0 2 x0
    get_tuple_element x0 0 x3
    get_tuple_element x0 1 x4
    get_tuple_element x0 3 x5
    test_heap 8 6
    put_tuple2 x0 (x3 x4 x5)
    put_tuple2 x0 (x1 x2 x0)
    return

; outcome(M, F, Args): {ok, Value}, or {Class, Reason, the first entry of
; the stack trace}.
function outcome/3
    allocate 1 3
    try y0 @caught
    call_ext 3 quimbo:apply/3
    try_end y0
    test_heap 3 1
    put_tuple2 x0 (ok x0)
    deallocate 1
    return
@caught:
    try_case y0
    move x0 y0
    move x1 x3
    move x2 x0
    build_stacktrace
    get_hd x0 x0
    test_heap 4 4
    put_tuple2 x0 (y0 x3 x0)
    deallocate 1
    return

; await(Tag): the first message that is a tuple tagged Tag.
function await/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    remove_message
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; reply({Tag, Ref, ok, Pid}): {Tag, ok}; reply({Tag, Ref, error, Reason}):
; {Tag, error, Reason}.
function reply/1
    get_tuple_element x0 0 x1
    get_tuple_element x0 2 x2
    is_eq_exact @error x2 ok
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return
@error:
    get_tuple_element x0 3 x3
    test_heap 4 4
    put_tuple2 x0 (x1 x2 x3)
    return

; count(Iterator, N): N plus the processes the iterator still gives.
function count/2
    allocate 1 2
    move x1 y0
    call_ext 1 quimbo:processes_next/1
    is_tuple @done x0
    get_tuple_element x0 1 x0
    gc_bif2 @none 1 quimbo:'+'/2 y0 #1 x1
    call_last 2 @count/2 1
@done:
    move y0 x0
    deallocate 1
    return

; child(Parent): Parent ! {child, hello}.
function child/1
    move {child, hello} x1
    send
    return

; idle(): waits for stop.
function idle/0
@loop:
    loop_rec @wait x0
    remove_message
    is_eq_exact @loop x0 stop
    return
@wait:
    wait @loop
