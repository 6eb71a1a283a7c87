; receive_paths: the ways a receive's loop head finds its next message.
; It looks at the message the save pointer links itself; with none, it
; moves the messages that came since the last look into the queue itself;
; nothing new sends it to its wait. What it cannot do itself (signals that
; are not messages, a time slice used up while scanning) it leaves to the
; runtime. Shown by:
;
; - 20 messages (a bignum, a float and a list in each) sent to oneself and
;   taken in order: the first receive brings them all in, the others find
;   theirs waiting; a selective receive picking the last of three;
; - 2000 round trips with an echo process of such messages: each receive
;   finds its queue empty and the answer just arrived;
; - three messages and then a monitor's 'DOWN' from a process that ends:
;   the 'DOWN' taken first by a selective receive, the three after it in
;   their order; the same for an exit signal the process sends itself,
;   trapped, between two messages;
; - a time-out with nothing there; a process woken by a message it does not
;   want, which then waits again (and can still be collected by another
;   process) until the message it wants comes;
; - a selective receive scanning 5000 messages, over more than one time
;   slice, for the one behind them; a receive for a fresh reference that
;   skips all 5000; the 5000 still there afterwards, in order.
;
; On one scheduler and on four, where the echo runs beside the receiver.
module receive_paths
export main/1
export echo/0
export burst/1
export picky/1

function main/1
    allocate 3 0
    init_yregs (y0 y1 y2)

    ; Messages to oneself.
    bif0 quimbo:self/0 x0
    move #20 x1
    move terms x2
    call 3 @send_upto/3
    move #20 x0
    move [] x1
    call 2 @take/2
    move x0 y0
    move #20 x0
    move [] x1
    call 2 @terms/2
    bif2 @none quimbo:'=:='/2 x0 y0 x0
    move queued_in_order x1
    call 2 @show/2
    bif0 quimbo:self/0 x0
    move a x1
    send
    bif0 quimbo:self/0 x0
    move b x1
    send
    bif0 quimbo:self/0 x0
    move c x1
    send
    move c x0
    call 1 @await/1
    move picked x1
    call 2 @show/2
    move [] x0
    call 1 @flush/1
    move left x1
    call 2 @show/2

    ; Round trips.
    move receive_paths x0
    move echo x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move #2000 x1
    move #0 x2
    call 3 @rounds/3
    move echoed x1
    call 2 @show/2

    ; Messages and then a 'DOWN'.
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move receive_paths x0
    move burst x1
    call_ext 3 quimbo:spawn/3
    move x0 y1
    move x0 x1
    move process x0
    call_ext 2 quimbo:monitor/2
    move x0 y2
    move y1 x0
    move go x1
    send
    move y2 x0
    call 1 @await_down/1
    move down x1
    call 2 @show/2
    move [] x0
    call 1 @flush/1
    move after_down x1
    call 2 @show/2

    ; An exit signal to oneself, trapped, between two messages: it comes
    ; while the process runs, behind the first message.
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    bif0 quimbo:self/0 x0
    move n1 x1
    send
    bif0 quimbo:self/0 x0
    move bye x1
    call_ext 2 quimbo:exit/2
    bif0 quimbo:self/0 x0
    move n2 x1
    send
    call 0 @await_exit/0
    move trapped x1
    call 2 @show/2
    move [] x0
    call 1 @flush/1
    move around_exit x1
    call 2 @show/2

    ; Time-outs.
    call 0 @after_30/0
    move nothing_came x1
    call 2 @show/2
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move receive_paths x0
    move picky x1
    call_ext 3 quimbo:spawn/3
    move x0 y1
    move junk x1
    send
    ; A round trip with the echo: on one scheduler, Picky scans junk and
    ; waits again meanwhile.
    move y0 x0
    move #1 x1
    move #0 x2
    call 3 @rounds/3
    move y1 x0
    call_ext 1 quimbo:garbage_collect/1
    move collected_while_waiting x1
    call 2 @show/2
    move y1 x0
    move match x1
    send
    move picked x0
    call 1 @await_tagged/1
    move picky x1
    call 2 @show/2

    ; A long scan, and a receive for a fresh reference.
    bif0 quimbo:self/0 x0
    move #5000 x1
    move numbers x2
    call 3 @send_upto/3
    bif0 quimbo:self/0 x0
    move last x1
    send
    move last x0
    call 1 @await/1
    move behind_5000 x1
    call 2 @show/2
    move y0 x0
    call 1 @marked_round/1
    move marked_reply x1
    call 2 @show/2
    move [] x0
    call 1 @flush/1
    move #1 x1
    call 2 @count_up/2
    move numbers_kept x1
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

; term(N): {N, N * 10^20, N / 3, [N]}, built on the heap.
function term/1
    allocate 3 1
    init_yregs (y1 y2)
    move x0 y0
    gc_bif2 @none 1 quimbo:'*'/2 x0 #100000000000000000000 x1
    move x1 y1
    gc_bif2 @none 1 quimbo:'/'/2 y0 #3 x1
    move x1 y2
    test_heap 7 0
    put_list y0 [] x1
    put_tuple2 x0 (y0 y1 y2 x1)
    deallocate 3
    return

; terms(N, Acc): [term(1), ..., term(N) | Acc].
function terms/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    call 1 @term/1
    test_heap 2 1
    put_list x0 y1 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    call_last 2 @terms/2 2

; send_upto(Pid, N, Kind): sends Pid 1 .. N in that order, as numbers or
; (Kind terms) as term(1) .. term(N).
function send_upto/3
    allocate 4 3
    move x0 y0
    move x1 y1
    move x2 y2
    move #1 y3
@loop:
    move y3 x1
    is_eq_exact @send y2 terms
    move y3 x0
    call 1 @term/1
    move x0 x1
@send:
    move y0 x0
    send
    is_eq_exact @next y3 y1
    deallocate 4
    return
@next:
    gc_bif2 @none 0 quimbo:'+'/2 y3 #1 x0
    move x0 y3
    jump @loop

; count_up(List, N): the first number after the run N, N + 1, ... that
; List starts with; the atom broken at the first element out of turn.
function count_up/2
    is_nonempty_list @done x0
    get_list x0 x2 x0
    is_eq_exact @broken x2 x1
    gc_bif2 @none 1 quimbo:'+'/2 x1 #1 x1
    call_only 2 @count_up/2
@broken:
    move broken x0
    return
@done:
    move x1 x0
    return

; take(N, Acc): the next N messages, whatever they are, oldest first,
; behind the reverse of Acc.
function take/2
    is_eq_exact @more x0 #0
    move x1 x0
    move [] x1
    call_ext_only 2 lists:reverse/2
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    remove_message
    test_heap 2 1
    put_list x0 y1 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    call_last 2 @take/2 2
@wait:
    wait @loop

; await(Term): receives Term, passing over anything else.
function await/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 y0
    remove_message
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_tagged(Tag): V of the first {Tag, V}.
function await_tagged/1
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

; await_down(Ref): the reason of the monitor's 'DOWN', passing over the
; messages before it.
function await_down/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 5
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

; await_exit(): the reason of the first {'EXIT', From, Reason}, passing over
; the messages before it.
function await_exit/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 3 'EXIT'
    remove_message
    get_tuple_element x0 2 x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; flush(Acc): every message in the queue, oldest first.
function flush/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @empty x0
    remove_message
    test_heap 2 1
    put_list x0 y0 y0
    jump @loop
@empty:
    wait_timeout @loop #0
    timeout
    move y0 x0
    move [] x1
    call_ext_last 2 lists:reverse/2 1

; receive after 30 -> timeout end: nothing is sent.
function after_30/0
@loop:
    loop_rec @empty x0
    loop_rec_end @loop
@empty:
    wait_timeout @loop #30
    timeout
    move timeout x0
    return

; rounds(Echo, N, Good): sends Echo {Self, term(N)} and takes the answer,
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
    call 1 @term/1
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

; marked_round(Echo): sends Echo {Self, {Ref, reply}} for a fresh Ref and
; receives {Ref, X} with a receive marker, which skips every message
; queued before the marker was made; X.
function marked_round/1
    allocate 2 1
    move x0 y0
    init_yregs (y1)
    call_ext 0 quimbo:make_ref/0
    move x0 y1
    recv_marker_reserve x1
    recv_marker_bind x1 y1
    test_heap 6 0
    put_tuple2 x1 (y1 reply)
    bif0 quimbo:self/0 x0
    put_tuple2 x1 (x0 x1)
    move y0 x0
    send
    recv_marker_use y1
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y1
    remove_message
    recv_marker_clear y1
    get_tuple_element x0 1 x0
    deallocate 2
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; echo(): answers {From, T} with T, until stop.
function echo/0
@loop:
    loop_rec @wait x0
    is_tuple @stop x0
    remove_message
    get_tuple_element x0 1 x1
    get_tuple_element x0 0 x0
    send
    jump @loop
@stop:
    remove_message
    move ok x0
    return
@wait:
    wait @loop

; burst(Parent): after go, sends Parent m1, m2 and m3 and ends.
function burst/1
    allocate 1 1
    move x0 y0
    move go x0
    call 1 @await/1
    move y0 x0
    move m1 x1
    send
    move y0 x0
    move m2 x1
    send
    move y0 x0
    move m3 x1
    send
    move ok x0
    deallocate 1
    return

; picky(Parent): receives match within 10 s, passing over anything else,
; and answers Parent {picked, What}: got and the messages passed over, or
; timeout.
function picky/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 match
    remove_message
    move [] x0
    call 1 @flush/1
    test_heap 6 1
    put_tuple2 x0 (got x0)
    jump @answer
@next:
    loop_rec_end @loop
@wait:
    wait_timeout @loop #10000
    timeout
    move timeout x0
@answer:
    test_heap 3 1
    put_tuple2 x1 (picked x0)
    move y0 x0
    send
    move ok x0
    deallocate 1
    return
