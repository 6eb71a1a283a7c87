; fan_in: eight processes each send one receiver {Id, 1} to {Id, 1000} as
; fast as they can, and the receiver takes every message as it comes, each
; receive waiting at most 10 seconds. On four schedulers the senders
; append to the receiver's queue while it fetches from it and while it
; decides to wait, so its take of the queue lock now and then finds the
; lock held and goes the long way. No message may be lost and each
; sender's must come in the order sent: the receiver keeps each sender's
; last number in its dictionary and counts the misses (out_of_order); a
; lost message cuts the count short at the time-out.
module fan_in
export main/1
export sender/3

function main/1
    allocate 0 1
    bif0 quimbo:self/0 x0
    move #8 x1
    call 2 @spawn_senders/2
    move out_of_order x0
    move #0 x1
    call_ext 2 quimbo:put/2
    move #8000 x0
    move #0 x1
    call 2 @collect/2
    move received x1
    call 2 @show/2
    move out_of_order x0
    call_ext 1 quimbo:get/1
    move out_of_order x1
    call 2 @show/2
    move ok x0
    deallocate 0
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; spawn_senders(Parent, N): starts sender(Parent, Id, 1) for Id = N down
; to 1.
function spawn_senders/2
    is_eq_exact @more x1 #0
    move ok x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    test_heap 6 2
    put_list #1 [] x2
    put_list x1 x2 x2
    put_list x0 x2 x2
    move fan_in x0
    move sender x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    move y0 x0
    call_last 2 @spawn_senders/2 2

; sender(Parent, Id, I): sends Parent {Id, I} to {Id, 1000}. A send keeps
; only x0 (its result), as a call does: the rest waits in the frame.
function sender/3
    is_eq_exact @more x2 #1001
    move ok x0
    return
@more:
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    test_heap 3 3
    put_tuple2 x3 (x1 x2)
    move x3 x1
    send
    gc_bif2 @none 0 quimbo:'+'/2 y2 #1 x2
    move y0 x0
    move y1 x1
    call_last 3 @sender/3 3

; collect(Left, Got): receives Left more messages, each checked; the
; number received, fewer when a receive timed out.
function collect/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    call 0 @receive_one/0
    is_eq_exact @got x0 timeout
    move y1 x0
    deallocate 2
    return
@got:
    call 1 @check_seq/1
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    gc_bif2 @none 1 quimbo:'+'/2 y1 #1 x1
    call_last 2 @collect/2 2

; check_seq({Id, I}): counts a miss in out_of_order when I does not follow
; the last number from Id (0 before the first); I becomes the last.
function check_seq/1
    allocate 2 1
    get_tuple_element x0 0 y0
    get_tuple_element x0 1 y1
    move y0 x0
    call_ext 1 quimbo:get/1
    is_eq_exact @known x0 undefined
    move #0 x0
@known:
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x0
    is_eq_exact @miss x0 y1
    jump @store
@miss:
    move out_of_order x0
    call_ext 1 quimbo:get/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x1
    move out_of_order x0
    call_ext 2 quimbo:put/2
@store:
    move y0 x0
    move y1 x1
    call_ext_last 2 quimbo:put/2 2

; receive_one(): receive M -> M after 10000 -> timeout end
function receive_one/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait_timeout @loop #10000
    timeout
    move timeout x0
    return
