; cancelled_timers: 200 processes wait in a receive with a time-out and
; each gets a message before it runs out, so that every scheduler cancels
; timers that it owns and that other schedulers own. Each tells main it
; got its message.
module cancelled_timers
export main/1
export waiter/1

function main/1
    ; Start the 200 waiters.
    allocate 1 1
    init_yregs (y0)
    move #200 y0
@loop:
    is_ne_exact @done y0 #0
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move cancelled_timers x0
    move waiter x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @info 1 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop
@done:
    ; 400 messages: each waiter's {ready, Pid}, answered with hi, and its
    ; ok once the message has ended its wait.
    move #200 y0
@loop2:
    is_ne_exact @fin y0 #-200
    call 0 @receive_any/0
    is_tuple @skip x0
    get_tuple_element x0 1 x0
    move hi x1
    send
@skip:
    gc_bif2 @info 1 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop2
@fin:
    move all_answered x0
    call_ext 1 quimbo:display/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 1

; waiter(Main): tells Main it is ready, then waits at most 5 seconds for a
; message and answers ok.
function waiter/1
    allocate 1 1
    move x0 y0
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (ready x1)
    send
@loop:
    loop_rec @wait x0
    remove_message
    move y0 x0
    move ok x1
    send
    deallocate 1
    return
@wait:
    wait_timeout @loop #5000
    timeout
    move timeout x0
    deallocate 1
    return

function receive_any/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop
