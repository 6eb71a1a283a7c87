; registered: giving a process a name, sending to the name, and what
; happens to the name when the process ends.
module registered
export main/1
export counter/1

function main/1
    allocate 2 1
    init_yregs (y0 y1)

    ; A counter process, registered as counter.
    move registered x0
    move counter x1
    move [0] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move counter x0
    move y0 x1
    call_ext 2 quimbo:register/2
    move register x1
    call 2 @show/2

    ; whereis/1 finds the process by its name; registered/0 lists the names.
    move counter x0
    call_ext 1 quimbo:whereis/1
    bif2 @none quimbo:'=:='/2 x0 y0 x0
    move whereis x1
    call 2 @show/2
    call_ext 0 quimbo:registered/0
    move x0 x1
    move counter x0
    call_ext 2 lists:member/2
    move in_registered x1
    call 2 @show/2

    ; Messages sent to the name reach the process.
    move counter x0
    move {add, 5} x1
    send
    move counter x0
    move {add, 37} x1
    send
    call 0 @ask/0
    move count x1
    call 2 @show/2

    ; A name belongs to one process at a time, and a process has one name.
    move counter x0
    bif0 quimbo:self/0 x1
    call 2 @try_register/2
    move name_taken x1
    call 2 @show/2
    move other_name x0
    move y0 x1
    call 2 @try_register/2
    move already_named x1
    call 2 @show/2

    ; When the process ends, its name is free again; sending to a name that
    ; nobody has fails with badarg.
    move process x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
    move x0 y1
    move counter x0
    move stop x1
    send
    move y1 x0
    call 1 @await_down/1
    move counter x0
    call_ext 1 quimbo:whereis/1
    move whereis_after_end x1
    call 2 @show/2
    move counter x0
    move hello x1
    call 2 @try_send/2
    move send_to_free_name x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; ask(): counter ! {get, self()}, receive {count, N} -> N end.
function ask/0
    test_heap 3 0
    bif0 quimbo:self/0 x1
    put_tuple2 x1 (get x1)
    move counter x0
    send
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 2 count
    remove_message
    get_tuple_element x0 1 x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; try_register(Name, Pid): try register(Name, Pid) catch error:R -> R end.
function try_register/2
    allocate 1 2
    try y0 @caught
    call_ext 2 quimbo:register/2
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return

; try_send(To, Msg): try To ! Msg catch error:R -> R end.
function try_send/2
    allocate 1 2
    try y0 @caught
    send
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return

; await_down(Ref): receive {'DOWN', Ref, process, _, Reason} -> Reason end.
function await_down/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 'DOWN'
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 4 x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; counter(N): serves {add, K} (adds K), {get, From} (answers {count, N})
; and stop (ends).
function counter/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    is_tuple @stop x0
    get_tuple_element x0 0 x1
    is_eq_exact @get x1 add
    get_tuple_element x0 1 x1
    gc_bif2 @none 2 quimbo:'+'/2 y0 x1 x0
    call_last 1 @counter/1 1
@get:
    get_tuple_element x0 1 x0
    test_heap 3 1
    put_tuple2 x1 (count y0)
    send
    move y0 x0
    call_last 1 @counter/1 1
@stop:
    move normal x0
    deallocate 1
    return
@wait:
    wait @loop
