; many_replies: 2000 processes wait for a go message and answer it, while
; their parent counts the answers; every receive has a time-out. With
; several schedulers the processes run on all of them, so time-out timers
; are set by one scheduler and cancelled, when the message comes first, by
; whichever scheduler the process runs on then.
;
; The parent starts all 2000 processes, sends each one go, then receives
; one done per process. Each receive waits at most 10 seconds: a lost
; message would end the count early and show as a smaller number.
module many_replies
export main/1
export reply/1

function main/1
    allocate 1 1
    init_yregs (y0)
    bif0 quimbo:self/0 x0
    move #2000 x1
    move [] x2
    call 3 @spawn_all/3
    move x0 y0
    move y0 x0
    call 1 @send_go/1
    move #2000 x0
    move #0 x1
    call 2 @count/2
    move replies x1
    call 2 @show/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 1

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; spawn_all(Parent, N, Pids): starts N processes that run reply(Parent);
; their pids in front of Pids.
function spawn_all/3
    is_eq_exact @more x1 #0
    move x2 x0
    return
@more:
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    test_heap 2 3
    put_list x0 [] x2
    move many_replies x0
    move reply x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @none 1 quimbo:'-'/2 y1 #1 x1
    test_heap 2 2
    put_list x0 y2 x2
    move y0 x0
    call_last 3 @spawn_all/3 3

; send_go(Pids): Pid ! go for each. A send keeps only x0 (its result), as
; a call does: the rest of the list waits in the frame.
function send_go/1
    is_nonempty_list @done x0
    allocate 1 1
    get_list x0 x0 y0
    move go x1
    send
    move y0 x0
    call_last 1 @send_go/1 1
@done:
    move ok x0
    return

; reply(Parent): receive go -> Parent ! done after 10000 -> Parent ! timeout
; end.
function reply/1
    allocate 1 1
    move x0 y0
    call 0 @receive_one/0
    move x0 x1
    move y0 x0
    send
    move ok x0
    deallocate 1
    return

; count(Left, Got): receives Left more done messages, each within 10
; seconds; the number received.
function count/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    call 0 @receive_one/0
    is_eq_exact @timed_out x0 done
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    gc_bif2 @none 1 quimbo:'+'/2 y1 #1 x1
    call_last 2 @count/2 2
@timed_out:
    move y1 x0
    deallocate 2
    return

; receive_one(): receive go -> done; done -> done after 10000 -> timeout end
function receive_one/0
@loop:
    loop_rec @wait x0
    remove_message
    move done x0
    return
@wait:
    wait_timeout @loop #10000
    timeout
    move timeout x0
    return
