; bench_dist: message round trips between two drux nodes on the loopback
; interface, connected by the connection module of lib/ (dist_conn), for
; bench/dist.cpp. The peer
;     -run bench_dist peer
; names itself p@localhost, starts the process registered as echo (which
; answers {From, Msg} with Msg) and prints {ready, Port}; the main node
;     -run bench_dist main Port Count Size
; connects to it by one round trip of a binary of Size bytes, untimed,
; then makes Count more and prints the nanoseconds they took.
module bench_dist
export peer/0
export echo/0
export main/1

function peer/0
    allocate 1 0
    init_yregs (y0)
    move 'p@localhost' x0
    move <<"bench">> x1
    move [] x2
    call_ext 3 dist_conn:start/3
    get_tuple_element x0 1 y0
    move bench_dist x0
    move echo x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move echo x0
    call_ext 2 quimbo:register/2
    move y0 x1
    test_heap 3 2
    put_tuple2 x0 (ready x1)
    call_ext 1 quimbo:display/1
@forever:
    wait @forever

; echo(): {From, Msg} is answered with Msg.
function echo/0
@loop:
    loop_rec @wait x0
    remove_message
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    move x1 x0
    move x2 x1
    send
    jump @loop
@wait:
    wait @loop

; main([Port, Count, Size]): y0 the list, then the start time; y1 Port,
; y2 Count, y3 the payload.
function main/1
    allocate 4 1
    init_yregs (y1 y2 y3)
    get_list x0 x1 x0
    move x0 y0
    move x1 x0
    call_ext 1 quimbo:list_to_integer/1
    move x0 y1
    move y0 x0
    get_list x0 x1 x0
    move x0 y0
    move x1 x0
    call_ext 1 quimbo:list_to_integer/1
    move x0 y2
    move y0 x0
    get_hd x0 x0
    call_ext 1 quimbo:list_to_integer/1
    move x0 x1
    move <<0>> x0
    call_ext 2 binary:copy/2
    move x0 y3
    test_heap 5 0
    put_tuple2 x0 ('p@localhost' y1)
    put_list x0 [] x2
    move <<"bench">> x1
    move 'm@localhost' x0
    call_ext 3 dist_conn:start/3
    ; The first round trip makes the connection.
    move y3 x0
    call 1 @round_trip/1
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    move x0 y0
    move y2 x1
    move y3 x0
    call 2 @round_trips/2
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    gc_bif2 @info 1 quimbo:'-'/2 x0 y0 x0
    call_ext 1 quimbo:display/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 4

; round_trip(Payload): {echo, p@localhost} ! {self(), Payload}, and the
; answer.
function round_trip/1
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (x1 x0)
    move {echo, 'p@localhost'} x0
    send
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop

; round_trips(Payload, N): N round trips.
function round_trips/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    is_lt @done #0 y1
    move y0 x0
    call 1 @round_trip/1
    gc_bif2 @info 0 quimbo:'-'/2 y1 #1 x0
    move x0 y1
    jump @loop
@done:
    deallocate 2
    return
