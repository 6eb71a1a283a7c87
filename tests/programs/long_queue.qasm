; long_queue: collections of a process while a long queue of messages
; waits for it. A queued message that holds heap terms (here a tuple with a
; list) is a root of every collection and must come out whole; one of
; immediates only (a small integer) holds nothing to move. Both kinds are
; queued in turn, 3000 messages, first sent by the process to itself with a
; collection every 100 sends, then by another process while the receiver
; waits for the last one behind all of them (on four schedulers those may
; arrive while the receiver runs, in separate fragments). Each time the
; queue is then received in order and every message checked; a damaged one
; ends the program with badmatch.
module long_queue
export main/1
export sender/1

function main/1
    allocate 0 1

    ; Messages to itself, collected every 100 sends.
    move #1 x0
    call 1 @fill/1
    call 0 @queue_len/0
    move queued_self x1
    call 2 @show/2
    call_ext 0 quimbo:garbage_collect/0
    move #1 x0
    move #0 x1
    call 2 @drain/2
    move drained_self x1
    call 2 @show/2

    ; Messages from another process; done comes last, and its selective
    ; receive passes the 3000 before it.
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move long_queue x0
    move sender x1
    call_ext 3 quimbo:spawn/3
    call 0 @await_done/0
    call_ext 0 quimbo:garbage_collect/0
    call 0 @queue_len/0
    move queued_other x1
    call 2 @show/2
    move #1 x0
    move #0 x1
    call 2 @drain/2
    move drained_other x1
    call 2 @show/2
    move ok x0
    deallocate 0
    return

; message(I): the I-th message, {I, [I]} for every third I, else I.
function message/1
    gc_bif2 @none 1 quimbo:'rem'/2 x0 #3 x1
    is_eq_exact @plain x1 #0
    test_heap 5 1
    put_list x0 [] x1
    put_tuple2 x2 (x0 x1)
    move x2 x0
    return
@plain:
    return

; fill(I): sends itself the messages I to 3000, collecting after every
; hundredth.
function fill/1
    is_eq_exact @more x0 #3001
    move ok x0
    return
@more:
    allocate 1 1
    move x0 y0
    call 1 @message/1
    move x0 x1
    bif0 quimbo:self/0 x0
    send
    gc_bif2 @none 0 quimbo:'rem'/2 y0 #100 x0
    is_eq_exact @next x0 #0
    call_ext 0 quimbo:garbage_collect/0
@next:
    gc_bif2 @none 0 quimbo:'+'/2 y0 #1 x0
    call_last 1 @fill/1 1

; drain(I, Sum): receives the messages I to 3000 in order, each checked
; against message(I); the sum of 1 to 3000 when all are right.
function drain/2
    is_eq_exact @more x0 #3001
    move x1 x0
    return
@more:
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    call 1 @message/1
    move x0 y2
@loop:
    loop_rec @wait x0
    remove_message
    is_eq_exact @wrong x0 y2
    gc_bif2 @none 0 quimbo:'+'/2 y1 y0 x1
    gc_bif2 @none 2 quimbo:'+'/2 y0 #1 x0
    call_last 2 @drain/2 3
@wait:
    wait @loop
@wrong:
    badmatch x0

; sender(Parent): sends Parent the messages 1 to 3000, then done.
function sender/1
    move #1 x1
    call_only 2 @send_all/2

function send_all/2
    is_eq_exact @more x1 #3001
    move done x1
    send
    move ok x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    move x1 x0
    call 1 @message/1
    move x0 x1
    move y0 x0
    send
    gc_bif2 @none 0 quimbo:'+'/2 y1 #1 x1
    move y0 x0
    call_last 2 @send_all/2 2

; receive done -> ok end, every other message left queued.
function await_done/0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 done
    remove_message
    move ok x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; process_info(self(), message_queue_len)
function queue_len/0
    bif0 quimbo:self/0 x0
    move message_queue_len x1
    call_ext_only 2 quimbo:process_info/2

function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
