// The programs of the message tests and of the message benchmark, as one
// listing: processes that ping-pong, form a ring, fail while linked, send
// in order, and receive with and without time-outs and receive markers
// (or from senders outside the programs);
// and the calls of the BIFs that raise, signal exits and send.
#pragma once

// Holds one module as assembly text, in which parents spawn children by module and function name,
// so each spawned function is also exported. The receive loops share a shape: loop_rec looks at a
// message or branches when none is left, remove_message takes it, and loop_rec_end leaves it
// queued and moves on. Values needed after a call or send are kept in Y registers. In order/2,
// start_senders/3 must put 0 under each sender's number before spawning it, because collect/1
// expects the stored count plus 1. A ring needs Passes of at least 1: ring(3, 2) sends token 2,
// then 1, and answers 3 * 2 = 6.
inline const char* const MSG = R"(
module msg
export high/0
export ping_pong/1
export pong/0
export ring/2
export build/2
export ring_run/3
export ring_node/1
export trap_linked/0
export crash/0
export order/2
export sender/3
export after_zero/2
export wait_after/1
export after_bad/1
export bad_receive/1
export markers/3
export wait_forever/0
export exit_self/1
export exit_self_child/2
export register_twice/0
export send_unregistered/0
export send_dropped/0
export raise_bad/0
export offheap_ping_pong/1
export offheap_pong/0
export self_sends/1
export bound_ping_pong/1
export bound_pong/0
export take_sum/1
export offheap_take_sum/1
export wake_order/1
export echo/0

; The caller moves to priority high and yields: from here on, each time it
; is scheduled counts in the high-priority statistics.
function high/0
    allocate 0 0
    move priority x0
    move high x1
    call_ext 2 quimbo:process_flag/2
    call_ext_last 0 quimbo:yield/0 0

; N round trips with a process that answers each {From, Left} with Left.
function ping_pong/1
    move pong x1
    call_only 2 @ping_pong_with/2

; ping_pong/1 with msg:Pong() as the process that answers.
function ping_pong_with/2
    allocate 1 2
    move x0 y0
    move msg x0
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move y0 x0
    move x0 x2
    call_last 3 @ping/3 1

function ping/3
    is_eq_exact @more x2 #0
    allocate 1 3
    move x0 y0
    move x1 x0
    move stop x1
    send
    move y0 x0
    deallocate 1
    return
@more:
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    bif0 quimbo:self/0 x3
    test_heap 3 4
    put_tuple2 x1 (x3 x2)
    move y1 x0
    send
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 y2
    remove_message
    gc_bif2 @none 0 quimbo:'-'/2 y2 #1 x2
    move y0 x0
    move y1 x1
    call_last 3 @ping/3 3
@next:
    loop_rec_end @loop
@wait:
    wait @loop

function pong/0
@loop:
    loop_rec @wait x0
    remove_message
    is_tuple @stop x0
    get_tuple_element x0 1 x1
    get_tuple_element x0 0 x0
    send
    call_only 0 @pong/0
@stop:
    move ok x0
    return
@wait:
    wait @loop

; A ring of Procs processes that passes a token Passes times; the hops.
function ring/2
    allocate 2 2
    move x0 y0
    move x1 y1
    bif0 quimbo:self/0 x1
    call 2 @build/2
    move y0 x1
    move y1 x2
    call_last 3 @ring_run/3 2

; Passes the token Passes times around the ring that starts at First and
; leads back to the caller.
function ring_run/3
    allocate 3 3
    move x0 y2
    move x1 y0
    move x2 y1
    move x2 x1
    send
@loop:
    loop_rec @wait x0
    remove_message
    is_eq_exact @again x0 #1
    gc_bif2 @none 0 quimbo:'*'/2 y0 y1 x0
    deallocate 3
    return
@again:
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x1
    move y2 x0
    send
    jump @loop
@wait:
    wait @loop

; The first of N ring nodes, the last of which sends to Next.
function build/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    allocate 1 2
    move x0 y0
    test_heap 2 2
    put_list x1 [] x2
    move msg x0
    move ring_node x1
    call_ext 3 quimbo:spawn/3
    move x0 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    call_last 2 @build/2 1

; Passes every token on; the token 1 is the last it sees.
function ring_node/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    move x0 x1
    move y0 x0
    send
    is_eq_exact @loop x0 #1
    move ok x0
    deallocate 1
    return
@wait:
    wait @loop

; Traps exits, starts a linked process that fails, and answers the reason
; of the {'EXIT', Child, Reason} that comes from that very child.
function trap_linked/0
    allocate 1 0
    init_yregs (y0)
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    move msg x0
    move crash x1
    move [] x2
    call_ext 3 quimbo:spawn_link/3
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 3
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 'EXIT'
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 2 x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

function crash/0
    move boom x0
    call_ext_only 1 quimbo:error/1

; Senders processes each send {I, 1} .. {I, Per}; every message must come
; exactly once and in order from its sender.
function order/2
    allocate 2 2
    move x0 y0
    move x1 y1
    bif0 quimbo:self/0 x2
    call 3 @start_senders/3
    gc_bif2 @none 0 quimbo:'*'/2 y0 y1 x0
    call_last 1 @collect/1 2

function start_senders/3
    is_eq_exact @more x0 #0
    return
@more:
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    move #0 x1
    call_ext 2 quimbo:put/2
    test_heap 6 0
    put_list y1 [] x2
    put_list y0 x2 x2
    put_list y2 x2 x2
    move msg x0
    move sender x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    move y2 x2
    call_last 3 @start_senders/3 3

function sender/3
    move x2 x3
    move #1 x2
    call_only 4 @send_loop/4

function send_loop/4
    is_ge @done x3 x2
    allocate 4 4
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    test_heap 3 4
    put_tuple2 x1 (x1 x2)
    send
    move y0 x0
    move y1 x1
    gc_bif2 @none 2 quimbo:'+'/2 y2 #1 x2
    move y3 x3
    call_last 4 @send_loop/4 4
@done:
    move ok x0
    return

function collect/1
    is_eq_exact @more x0 #0
@left:
    loop_rec @none_left x0
    remove_message
    test_heap 3 1
    put_tuple2 x0 (extra x0)
    return
@none_left:
    timeout
    move in_order x0
    return
@more:
    allocate 3 1
    move x0 y0
    init_yregs (y1 y2)
@loop:
    loop_rec @wait x0
    remove_message
    get_tuple_element x0 0 y1
    get_tuple_element x0 1 y2
    move y1 x0
    call_ext 1 quimbo:get/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x0
    is_eq_exact @bad x0 y2
    move y1 x0
    move y2 x1
    call_ext 2 quimbo:put/2
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @collect/1 3
@bad:
    test_heap 4 0
    put_tuple2 x0 (out_of_order y1 y2)
    deallocate 3
    return
@wait:
    wait @loop

; K receives with an after clause of 0 on an empty queue, half of them
; through a wait with the time-out 0, half through the after clause alone.
function after_zero/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call 0 @high/0
    move y0 x0
    move y1 x1
    call_last 2 @zero_loop/2 2

function zero_loop/2
    is_eq_exact @more x0 #0
    move done x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    is_eq_exact @direct x1 wait
@loop:
    loop_rec @after x0
    loop_rec_end @loop
@after:
    wait_timeout @loop #0
    timeout
    jump @again
@direct:
    loop_rec @direct_after x0
    loop_rec_end @direct
@direct_after:
    timeout
@again:
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    call_last 2 @zero_loop/2 2

; receive match -> got after T -> timeout end, at high priority.
function wait_after/1
    allocate 1 1
    move x0 y0
    call 0 @high/0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 match
    remove_message
    move got x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait_timeout @loop y0
    timeout
    move timeout x0
    deallocate 1
    return

; Sends itself first, runs a receive with the time-out T that does not
; match first, then looks for first again: {Outcome, found_first}.
function after_bad/1
    allocate 1 1
    move x0 y0
    bif0 quimbo:self/0 x0
    move first x1
    send
    test_heap 2 0
    put_list y0 [] x2
    move msg x0
    move bad_receive x1
    call_ext 3 drux_run:run/3
    move x0 y0
@loop:
    loop_rec @nothing x0
    is_eq_exact @next x0 first
    remove_message
    test_heap 3 0
    put_tuple2 x0 (y0 found_first)
    deallocate 1
    return
@next:
    loop_rec_end @loop
@nothing:
    timeout
    test_heap 3 0
    put_tuple2 x0 (y0 no_first)
    deallocate 1
    return

function bad_receive/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 nomatch
    remove_message
    move matched x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait_timeout @loop y0
    timeout
    move timed_out x0
    deallocate 1
    return

; N messages to itself, then K receives of {Ref, reply} for a fresh Ref,
; with receive markers when Use is true, at high priority.
function markers/3
    allocate 2 3
    move x1 y0
    move x2 y1
    call 1 @fill/1
    call 0 @high/0
    move y0 x0
    move y1 x1
    call_last 2 @marker_loop/2 2

function fill/1
    is_eq_exact @more x0 #0
    return
@more:
    allocate 1 1
    move x0 y0
    move x0 x1
    bif0 quimbo:self/0 x0
    send
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @fill/1 1

function marker_loop/2
    is_eq_exact @more x0 #0
    move done x0
    return
@more:
    allocate 3 2
    move x0 y0
    move x1 y1
    init_yregs (y2)
    call_ext 0 quimbo:make_ref/0
    move x0 y2
    is_eq_exact @plain y1 true
    recv_marker_reserve x1
    recv_marker_bind x1 y2
@plain:
    bif0 quimbo:self/0 x0
    test_heap 3 1
    put_tuple2 x1 (y2 reply)
    send
    recv_marker_use y2
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y2
    remove_message
    recv_marker_clear y2
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    call_last 2 @marker_loop/2 3
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; Waits without a time-out for any message, at high priority.
function wait_forever/0
    allocate 0 0
    call 0 @high/0
    call_ext_last 0 drux_test:take/0 0

; A linked child with trap_exit Trap calls exit(self(), normal), then
; reports what it receives (or no_message); the answer is the first
; message that reaches the parent.
function exit_self/1
    allocate 1 1
    move x0 y0
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    bif0 quimbo:self/0 x0
    test_heap 4 1
    put_list y0 [] x1
    put_list x0 x1 x2
    move msg x0
    move exit_self_child x1
    call_ext 3 quimbo:spawn_link/3
    call_ext_last 0 drux_test:take/0 1

function exit_self_child/2
    allocate 1 2
    move x0 y0
    move trap_exit x0
    call_ext 2 quimbo:process_flag/2
    bif0 quimbo:self/0 x0
    move normal x1
    call_ext 2 quimbo:exit/2
@loop:
    loop_rec @wait x0
    remove_message
@tell:
    test_heap 3 1
    put_tuple2 x1 (survived x0)
    move y0 x0
    send
    deallocate 1
    return
@wait:
    wait_timeout @loop #1000
    timeout
    move no_message x0
    jump @tell

function register_twice/0
    allocate 0 0
    move first_name x0
    bif0 quimbo:self/0 x1
    call_ext 2 quimbo:register/2
    move second_name x0
    bif0 quimbo:self/0 x1
    call_ext_last 2 quimbo:register/2 0

function send_unregistered/0
    move nobody_here x0
    move hello x1
    send
    return

; {Name, Node} with nobody under Name on this node: the message is dropped.
function send_dropped/0
    test_heap 3 0
    put_tuple2 x0 (nobody_here 'nonode@nohost')
    move hello x1
    send
    return

function raise_bad/0
    move foo x0
    move r x1
    move [] x2
    call_ext_only 3 quimbo:raise/3

; ping_pong/1 with the message data of both processes kept off their heaps.
function offheap_ping_pong/1
    allocate 1 1
    move x0 y0
    move message_queue_data x0
    move off_heap x1
    call_ext 2 quimbo:process_flag/2
    move y0 x0
    move offheap_pong x1
    call_last 2 @ping_pong_with/2 1

function offheap_pong/0
    allocate 0 0
    move message_queue_data x0
    move off_heap x1
    call_ext 2 quimbo:process_flag/2
    call_last 0 @pong/0 0

; Sends itself N messages, message I a tuple of (I band 255) + 1 elements
; I (the larger ones cost extra reductions, so that sends meet the end of
; their time slices with every count left), then takes them back: N when
; they came in order.
function self_sends/1
    allocate 1 1
    move x0 y0
    move #1 x1
    call 2 @self_send_loop/2
    move y0 x0
    move #1 x1
    call_last 2 @self_take/2 1

function self_send_loop/2
    is_ge @done x0 x1
    allocate 2 2
    move x0 y0
    move x1 y1
    gc_bif2 @none 0 quimbo:'band'/2 x1 #255 x0
    gc_bif2 @none 0 quimbo:'+'/2 x0 #1 x0
    move y1 x1
    call_ext 2 quimbo:make_tuple/2
    move x0 x1
    bif0 quimbo:self/0 x0
    send
    move y0 x0
    gc_bif2 @none 1 quimbo:'+'/2 y1 #1 x1
    call_last 2 @self_send_loop/2 2
@done:
    move ok x0
    return

function self_take/2
    is_ge @all x0 x1
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    remove_message
    get_tuple_element x0 0 x0
    is_eq_exact @bad x0 y1
    move y0 x0
    gc_bif2 @none 1 quimbo:'+'/2 y1 #1 x1
    call_last 2 @self_take/2 2
@bad:
    test_heap 3 0
    put_tuple2 x0 (out_of_order y1)
    deallocate 2
    return
@wait:
    wait @loop
@all:
    return

; ping_pong/1 with ping on scheduler 1 and its partner on scheduler 2: every
; message element comes from the other scheduler's pool.
function bound_ping_pong/1
    allocate 1 1
    move x0 y0
    move scheduler x0
    move #1 x1
    call_ext 2 quimbo:process_flag/2
    move y0 x0
    move bound_pong x1
    call_last 2 @ping_pong_with/2 1

function bound_pong/0
    allocate 0 0
    move scheduler x0
    move #2 x1
    call_ext 2 quimbo:process_flag/2
    call_last 0 @pong/0 0

; Takes N messages, each a tuple {I} of an integer, whatever their order;
; the sum of the integers.
function take_sum/1
    move #0 x1
    call_only 2 @take_sum/2

function take_sum/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    remove_message
    get_tuple_element x0 0 x0
    gc_bif2 @none 1 quimbo:'+'/2 y1 x0 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    call_last 2 @take_sum/2 2
@wait:
    wait @loop

; take_sum/1 with the message data kept off the heap.
function offheap_take_sum/1
    allocate 1 1
    move x0 y0
    move message_queue_data x0
    move off_heap x1
    call_ext 2 quimbo:process_flag/2
    move y0 x0
    call_last 1 @take_sum/1 1

; Spawns N processes that wait in a receive, lets them all get there, then
; wakes them with one message each ({Self, K}, K = 1, 2, ... in the order of
; the sends); each sends its K back. Answers {the run-queue length right
; after the sends, the Ks in the order they came, last first}.
function wake_order/1
    allocate 3 1
    move x0 y0
    init_yregs (y1 y2)
    move [] x1
    call 2 @spawn_echoes/2
    move x0 y1
    call_ext 0 quimbo:yield/0
    bif0 quimbo:self/0 x1
    move y1 x0
    move #1 x2
    call 3 @wake_each/3
    move run_queue x0
    call_ext 1 quimbo:statistics/1
    move x0 y2
    move y0 x0
    move [] x1
    call 2 @collect/2
    test_heap 3 1
    put_tuple2 x0 (y2 x0)
    deallocate 3
    return

; N processes running echo/0, their pids before Acc.
function spawn_echoes/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    move msg x0
    move echo x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    test_heap 2 1
    put_list x0 y1 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    call_last 2 @spawn_echoes/2 2

; Sends {From, K}, {From, K + 1}, ... to the pids of the list.
function wake_each/3
    is_nonempty_list @done x0
    allocate 3 3
    get_list x0 x0 x3
    move x3 y0
    move x1 y1
    move x2 y2
    test_heap 3 3
    put_tuple2 x3 (x1 x2)
    move x3 x1
    send
    move y0 x0
    move y1 x1
    gc_bif2 @none 2 quimbo:'+'/2 y2 #1 x2
    call_last 3 @wake_each/3 3
@done:
    move ok x0
    return

; Answers the K of the one {From, K} it waits for.
function echo/0
@loop:
    loop_rec @wait x0
    remove_message
    get_tuple_element x0 1 x1
    get_tuple_element x0 0 x0
    send
    move ok x0
    return
@wait:
    wait @loop

; The first N messages, last first, before Acc.
function collect/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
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
    call_last 2 @collect/2 2
@wait:
    wait @loop
)";
