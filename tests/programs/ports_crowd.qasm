; ports_crowd: many processes at one port, and a port that ends with work
; queued. Run with one scheduler and with four (ports_crowd.schedulers).
;
; 64 processes send 40 commands each to one echo_drv port; the port's
; owner gets every byte back, and each sender's commands in the order it
; sent them (the data [Sender, Seq] checked against the process dictionary).
; Then a port opened with {parallelism, true}, which queues every command,
; gets 10000 commands, a control that fails it, and 10000 more: exactly
; the first 10000 come back, the rest are dropped with the port.
module ports_crowd
export main/1
export sender/3

function main/1
    allocate 2 1
    init_yregs (y0 y1)
    get_list x0 x0 x1
    move echo_drv x1
    move [] x2
    call_ext 3 qmb_ddll:try_load/3
    move {spawn, "echo_drv"} x0
    move [] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 y0                 ; y0: the port
    move #64 x1
    call 2 @spawn_senders/2
    move y0 x0
    move #2560 x1
    call 2 @receive_in_order/2
    move received x1
    call 2 @show/2
    move out_of_order x0
    call_ext 1 quimbo:get/1
    move out_of_order x1
    call 2 @show/2

    ; The port that fails with 10000 commands queued behind the failure.
    move {spawn, "echo_drv"} x0
    move [{parallelism, true}] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 y0
    call_ext 1 quimbo:unlink/1
    move port x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
    move x0 y1
    move y0 x0
    move #10000 x1
    call 2 @send_commands/2
    move y0 x0
    move #6 x1
    move [] x2
    call_ext 3 qrts_internal:port_control/3
    move y0 x0
    move #10000 x1
    call 2 @send_commands/2
    move y1 x0
    call 1 @await_down/1
    move down x1
    call 2 @show/2
    move y0 x0
    move #0 x1
    call 2 @count_data/2
    move before_failure x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; spawn_senders(Port, N): senders N down to 1, each sender(Port, I, Owner).
function spawn_senders/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    is_eq_exact @more y1 #0
    deallocate 2
    return
@more:
    bif0 quimbo:self/0 x0
    test_heap 6 1
    put_list x0 [] x0
    put_list y1 x0 x0
    put_list y0 x0 x2
    move ports_crowd x0
    move sender x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x0
    move x0 y1
    jump @loop

; sender(Port, I, Owner): 40 commands [I, Seq], Seq 0 to 39, in order.
function sender/3
    allocate 3 3
    move x0 y0
    move x1 y1
    move #0 y2
@loop:
    is_eq_exact @more y2 #40
    deallocate 3
    return
@more:
    test_heap 4 0
    put_list y2 [] x1
    put_list y1 x1 x1
    move y0 x0
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    gc_bif2 @none 0 quimbo:'+'/2 y2 #1 x0
    move x0 y2
    jump @loop

; receive_in_order(Port, N): takes N data messages of the port, counting in
; the dictionary (out_of_order) those whose Seq is not the next of their
; sender; N.
function receive_in_order/2
    allocate 3 2
    move x0 y0
    move x1 y1
    move #0 y2
    move out_of_order x0
    move #0 x1
    call_ext 2 quimbo:put/2
@loop:
    is_eq_exact @take y2 y1
    move y2 x0
    deallocate 3
    return
@take:
    move y0 x0
    call 1 @await_data/1
    call 1 @check_seq/1
    gc_bif2 @none 0 quimbo:'+'/2 y2 #1 x0
    move x0 y2
    jump @loop

; check_seq([Sender, Seq]): counts a miss in out_of_order when Seq is not
; the Sender's next; its next becomes Seq + 1.
function check_seq/1
    allocate 2 1
    get_list x0 x1 x0
    get_list x0 x2 x0
    move x1 y0
    move x2 y1
    move x1 x0
    call_ext 1 quimbo:get/1
    is_eq_exact @known x0 undefined
    move #0 x0
@known:
    is_eq_exact @miss x0 y1
    jump @store
@miss:
    move out_of_order x0
    call_ext 1 quimbo:get/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x1
    move out_of_order x0
    call_ext 2 quimbo:put/2
@store:
    gc_bif2 @none 0 quimbo:'+'/2 y1 #1 x1
    move y0 x0
    call_ext_last 2 quimbo:put/2 2

; send_commands(Port, N): N messages {self(), {command, "q"}} to the port.
function send_commands/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    is_eq_exact @more y1 #0
    deallocate 2
    return
@more:
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (x1 {command, "q"})
    move y0 x0
    send
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x0
    move x0 y1
    jump @loop

; count_data(Port, N): N plus the data messages of the port already here.
function count_data/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @done x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    remove_message
    gc_bif2 @none 0 quimbo:'+'/2 y1 #1 x0
    move x0 y1
    jump @loop
@next:
    loop_rec_end @loop
@done:
    timeout
    move y1 x0
    deallocate 2
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; await_data(Port): receive {Port, {data, Data}} -> Data end.
function await_data/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    get_tuple_element x0 1 x1
    is_tagged_tuple @next x1 2 data
    remove_message
    get_tuple_element x1 1 x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_down(Ref): receive {'DOWN', Ref, port, _, Reason} -> Reason end.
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
