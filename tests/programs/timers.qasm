; timers: messages sent after a time (send_after, start_timer), timers read
; and cancelled before they fire.
;
; send_after(Time, Dest, Msg) sends Msg after Time milliseconds;
; start_timer(Time, Dest, Msg) sends {timeout, TimerRef, Msg}. Both give the
; timer's reference, with which read_timer/1 tells the milliseconds left
; and cancel_timer/1 stops the timer (giving the time left, or false when
; the timer is no longer running).
module timers
export main/1
export forward/1

function main/1
    allocate 2 1
    init_yregs (y0 y1)

    ; A message 30 milliseconds from now.
    move #30 x0
    bif0 quimbo:self/0 x1
    move ping x2
    call_ext 3 quimbo:send_after/3
    call 0 @receive_any/0
    move send_after x1
    call 2 @show/2

    ; start_timer's message carries the timer's reference.
    move #20 x0
    bif0 quimbo:self/0 x1
    move tick x2
    call_ext 3 quimbo:start_timer/3
    move x0 y0
    call 0 @receive_any/0
    is_tagged_tuple @other x0 3 timeout
    get_tuple_element x0 1 x1
    get_tuple_element x0 2 x2
    bif2 @none quimbo:'=:='/2 x1 y0 x1
    test_heap 3 3
    put_tuple2 x0 (x2 x1)
@other:
    move start_timer x1
    call 2 @show/2

    ; Timers fire in the order of their times, not of their starting: the
    ; 60 ms timer started first, the 20 ms one second.
    move #60 x0
    bif0 quimbo:self/0 x1
    move slow x2
    call_ext 3 quimbo:send_after/3
    move #20 x0
    bif0 quimbo:self/0 x1
    move fast x2
    call_ext 3 quimbo:send_after/3
    call 0 @receive_any/0
    move x0 y0
    call 0 @receive_any/0
    test_heap 4 1
    put_list x0 [] x0
    put_list y0 x0 x0
    move arrival_order x1
    call 2 @show/2

    ; A timer of 10 seconds, read and cancelled: the time left is at most
    ; 10000 ms, and once cancelled the message never comes.
    move #10000 x0
    bif0 quimbo:self/0 x1
    move too_late x2
    call_ext 3 quimbo:send_after/3
    move x0 y0
    call_ext 1 quimbo:read_timer/1
    call 1 @within_10s/1
    move read_timer x1
    call 2 @show/2
    move y0 x0
    call_ext 1 quimbo:cancel_timer/1
    call 1 @within_10s/1
    move cancel_timer x1
    call 2 @show/2
    call 0 @receive_within_100/0
    move after_cancel x1
    call 2 @show/2

    ; A timer that has fired cannot be cancelled: cancel_timer gives false.
    move #10 x0
    bif0 quimbo:self/0 x1
    move fired x2
    call_ext 3 quimbo:send_after/3
    move x0 y0
    call 0 @receive_any/0
    move y0 x0
    call_ext 1 quimbo:cancel_timer/1
    move cancel_fired x1
    call 2 @show/2

    ; The destination may be a registered name: here of a process that
    ; passes what it gets on to this one. (This process is the runtime's
    ; init process, which has a name already.)
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move timers x0
    move forward x1
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move forwarder x0
    call_ext 2 quimbo:register/2
    move #10 x0
    move forwarder x1
    move by_name x2
    call_ext 3 quimbo:send_after/3
    call 0 @receive_any/0
    move to_a_name x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; receive Msg -> Msg end
function receive_any/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop

; receive Msg -> Msg after 100 -> nothing end
function receive_within_100/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait_timeout @loop #100
    timeout
    move nothing x0
    return

; forward(To): receive Msg -> To ! {forwarded, Msg} end.
function forward/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    test_heap 3 1
    put_tuple2 x1 (forwarded x0)
    move y0 x0
    send
    deallocate 1
    return
@wait:
    wait @loop

; within_10s(Left): whether Left is a number of milliseconds from 1 to
; 10000.
function within_10s/1
    is_integer @no x0
    is_lt @no #0 x0
    is_ge @no #10000 x0
    move true x0
    return
@no:
    move false x0
    return
