; wake_handoff: a process that a message wakes while its sender runs, on
; the sender's own scheduler, runs next as soon as the sender waits, without
; going through the run queue, when nothing else waits there; when other
; work waits, it takes its turn in the queue as before. Shown by:
;
; - 1000 round trips with Echo, which collects garbage before it answers:
;   each message a tuple of a bignum, a float, a heap binary, a
;   reference-counted binary and a list, built anew each round; every
;   answer must equal what went out;
; - a pair (Ping and another Echo) passing a count back and forth without
;   end, while a busy process counts down 100 000 calls, and then while a
;   high-priority process waits in a receive until its 20 ms time-out:
;   each of those must get its turns and answer the parent within 10 s,
;   and the pair must still answer when it is stopped.
;
; On one scheduler the round trips take the direct way; the busy process
; and the timer make the pair go through the queue. On four, the woken
; processes may run anywhere.
module wake_handoff
export main/1
export echo/0
export ping/2
export busy/2
export high_timer/1

function main/1
    allocate 2 0
    init_yregs (y0 y1)

    ; The round trips.
    move wake_handoff x0
    move echo x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move #1000 x1
    move #0 x2
    call 3 @rounds/3
    move echoed x1
    call 2 @show/2
    move y0 x0
    move stop x1
    send

    ; The pair: Ping(Echo, 0).
    move wake_handoff x0
    move echo x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    test_heap 4 1
    put_list #0 [] x2
    put_list x0 x2 x2
    move wake_handoff x0
    move ping x1
    call_ext 3 quimbo:spawn/3
    move x0 y1

    ; busy(Self, 100000) beside the pair.
    bif0 quimbo:self/0 x0
    test_heap 4 1
    put_list #100000 [] x2
    put_list x0 x2 x2
    move wake_handoff x0
    move busy x1
    call_ext 3 quimbo:spawn/3
    move busy_done x0
    call 1 @await/1
    move busy x1
    call 2 @show/2

    ; high_timer(Self) beside the pair.
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move wake_handoff x0
    move high_timer x1
    call_ext 3 quimbo:spawn/3
    move fired x0
    call 1 @await/1
    move high_timer x1
    call 2 @show/2

    ; The pair stopped: Ping answers pair_stopped.
    bif0 quimbo:self/0 x0
    test_heap 3 1
    put_tuple2 x1 (stop x0)
    move y1 x0
    send
    move pair_stopped x0
    call 1 @await/1
    move pair x1
    call 2 @show/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; message(N): {N * 10^20, N / 3, an 8-byte binary, an 80-byte binary, [N]},
; all built on the heap or as binaries of their own.
function message/1
    allocate 5 1
    init_yregs (y1 y2 y3 y4)
    move x0 y0
    gc_bif2 @none 1 quimbo:'*'/2 x0 #100000000000000000000 x1
    move x1 y1
    gc_bif2 @none 1 quimbo:'/'/2 y0 #3 x1
    move x1 y2
    move "abcdefgh" x0
    call_ext 1 quimbo:list_to_binary/1
    move x0 y3
    move "0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij" x0
    call_ext 1 quimbo:list_to_binary/1
    move x0 y4
    test_heap 8 0
    put_list y0 [] x1
    put_tuple2 x0 (y1 y2 y3 y4 x1)
    deallocate 5
    return

; rounds(Echo, N, Good): sends Echo {Self, message(N)} and takes the answer,
; for N down to 1; Good plus the answers equal to what went out.
function rounds/3
    is_eq_exact @more x1 #0
    move x2 x0
    return
@more:
    allocate 4 3
    init_yregs (y1 y3)
    move x0 y0
    move x2 y2
    gc_bif2 @none 2 quimbo:'-'/2 x1 #1 x2
    move x2 y1
    move x1 x0
    call 1 @message/1
    move x0 y3
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x2 (x1 x0)
    move x2 x1
    move y0 x0
    send
@loop:
    loop_rec @wait x0
    remove_message
    move y2 x2
    is_eq_exact @counted x0 y3
    gc_bif2 @none 0 quimbo:'+'/2 y2 #1 x2
@counted:
    move y1 x1
    move y0 x0
    call_last 3 @rounds/3 4
@wait:
    wait @loop

; echo(): answers {From, T} with T after a collection, until stop.
function echo/0
@loop:
    loop_rec @wait x0
    is_tuple @stop x0
    remove_message
    allocate 2 1
    get_tuple_element x0 0 x1
    move x1 y0
    get_tuple_element x0 1 x1
    move x1 y1
    call_ext 0 quimbo:garbage_collect/0
    move y0 x0
    move y1 x1
    send
    deallocate 2
    call_only 0 @echo/0
@stop:
    remove_message
    move ok x0
    return
@wait:
    wait @loop

; ping(Echo, N): sends Echo {Self, N} and waits for N, then goes on with
; N + 1; on {stop, Parent} stops Echo and answers Parent pair_stopped. A
; wrong answer stays in the queue, and Ping waits for good.
function ping/2
    allocate 2 2
    move x0 y0
    move x1 y1
    bif0 quimbo:self/0 x2
    test_heap 3 3
    put_tuple2 x1 (x2 x1)
    send
@loop:
    loop_rec @wait x0
    is_tuple @answer x0
    remove_message
    get_tuple_element x0 1 x0
    move pair_stopped x1
    send
    move y0 x0
    move stop x1
    send
    deallocate 2
    return
@answer:
    is_eq_exact @next x0 y1
    remove_message
    gc_bif2 @none 0 quimbo:'+'/2 y1 #1 x1
    move y0 x0
    call_last 2 @ping/2 2
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; busy(Parent, N): N calls, then Parent gets busy_done.
function busy/2
    is_eq_exact @more x1 #0
    move busy_done x1
    send
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x1 #1 x1
    call_only 2 @busy/2

; high_timer(Parent): at priority high, a receive that times out after
; 20 ms; then Parent gets fired.
function high_timer/1
    allocate 1 1
    move x0 y0
    move priority x0
    move high x1
    call_ext 2 quimbo:process_flag/2
@loop:
    loop_rec @wait x0
    loop_rec_end @loop
@wait:
    wait_timeout @loop #20
    timeout
    move y0 x0
    move fired x1
    send
    deallocate 1
    return

; await(Expected): receive Expected -> ok after 10000 -> timeout end.
function await/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @empty x0
    is_eq_exact @next x0 y0
    remove_message
    move ok x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@empty:
    wait_timeout @loop #10000
    timeout
    move timeout x0
    deallocate 1
    return
