; inet_tcp: what a TCP socket of prim_inet (the tcp_inet driver) does at
; its edges, on the loopback interface:
;   - four processes waiting in accept on one listening socket, each
;     served one connection; an accept that times out;
;   - a connect to a port nobody listens on;
;   - {active, once} flow control: one message, the rest left in the
;     socket for recv; {active, N} and {tcp_passive, S};
;   - the peer closing mid-stream, seen by an active and a passive socket;
;   - a packet longer than packet_size;
;   - a sender to a slow reader held while its port is busy (the queue
;     above the high watermark) and let go at the low watermark.
; Connections are made in pairs: connect/4 to the listening socket, whose
; backlog takes the connection, then accept/2 of it.
module inet_tcp
export main/1
export acceptor/3
export writer/2

function main/1
    ; y0 the listening socket, y1 its port number, y2 y3 a pair.
    allocate 4 1
    init_yregs (y0 y1 y2 y3)
    move tcp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 y0
    move y0 x0
    move loopback x1
    move #0 x2
    call_ext 3 prim_inet:bind/3
    get_tuple_element x0 1 y1
    move y0 x0
    move #16 x1
    call_ext 2 prim_inet:listen/2
    move y0 x0
    move [{packet, 2}, {mode, binary}] x1
    call_ext 2 prim_inet:setopts/2

    ; Four acceptors at once; four connections; each acceptor tells which
    ; it is when it gets one.
    move y0 x0
    move #4 x1
    call 2 @start_acceptors/2
    move y1 x0
    move #4 x1
    call 2 @connect_many/2
    move x0 y2
    move #4 x0
    move #{} x1
    call 2 @collect_accepted/2
    move acceptors_served x1
    call 2 @show/2
    move y2 x0
    call 1 @close_all/1
    ; Nobody connects now: the accept times out.
    move y0 x0
    move #20 x1
    call_ext 2 prim_inet:accept/2
    move accept_timeout x1
    call 2 @show/2

    ; A port nobody listens on: bound, then closed.
    call 0 @refused/0
    move connect_closed_port x1
    call 2 @show/2

    ; {active, once}: five packets sent at once; one arrives as a
    ; message, the next is read with recv, none comes unasked.
    move y0 x0
    move y1 x1
    call 2 @pair/2
    get_tuple_element x0 0 y2
    get_tuple_element x0 1 y3
    move y2 x0
    move [<<"1">>, <<"2">>, <<"3">>, <<"4">>, <<"5">>] x1
    call 2 @send_all/2
    move y3 x0
    move [{active, once}] x1
    call_ext 2 prim_inet:setopts/2
    call 0 @receive_tcp/0
    move active_once x1
    call 2 @show/2
    move y3 x0
    move #0 x1
    move #5000 x2
    call_ext 3 prim_inet:recv/3
    move then_recv x1
    call 2 @show/2
    call 0 @mailbox/0
    move unasked_messages x1
    call 2 @show/2
    ; {active, 2}: two messages, then {tcp_passive, S}.
    move y3 x0
    move [{active, 2}] x1
    call_ext 2 prim_inet:setopts/2
    call 0 @receive_tcp/0
    move active_n x1
    call 2 @show/2
    call 0 @receive_tcp/0
    move active_n x1
    call 2 @show/2
    call 0 @receive_tcp/0
    move active_n x1
    call 2 @show/2
    move y3 x0
    move [active] x1
    call_ext 2 prim_inet:getopts/2
    move after_passive x1
    call 2 @show/2

    ; The peer closes mid-stream: the active socket gets what it had not
    ; taken yet ("5") and the rest of the data, then {tcp_closed, S}.
    move y3 x0
    move [{active, true}] x1
    call_ext 2 prim_inet:setopts/2
    move y2 x0
    move [<<"a">>, <<"b">>] x1
    call 2 @send_all/2
    move y2 x0
    call_ext 1 prim_inet:close/1
    call 0 @receive_tcp/0
    move peer_closed_active x1
    call 2 @show/2
    call 0 @receive_tcp/0
    move peer_closed_active x1
    call 2 @show/2
    call 0 @receive_tcp/0
    move peer_closed_active x1
    call 2 @show/2
    call 0 @receive_tcp/0
    move peer_closed_active x1
    call 2 @show/2
    ; ... and a send on the closed socket fails.
    move y2 x0
    move <<"late">> x1
    call_ext 2 prim_inet:send/2
    move send_after_close x1
    call 2 @show/2

    ; A passive socket: recv answers the data, then {error, closed}, and
    ; the socket is closed under it (exit_on_close): then enotconn.
    move y0 x0
    move y1 x1
    call 2 @pair/2
    get_tuple_element x0 0 y2
    get_tuple_element x0 1 y3
    move y2 x0
    move [<<"x">>] x1
    call 2 @send_all/2
    move y2 x0
    call_ext 1 prim_inet:close/1
    move y3 x0
    call 1 @recv3/1
    move peer_closed_passive x1
    call 2 @show/2

    ; A packet longer than packet_size is refused, not delivered.
    move y0 x0
    move y1 x1
    call 2 @pair/2
    get_tuple_element x0 0 y2
    get_tuple_element x0 1 y3
    move y3 x0
    move [{packet_size, 16}] x1
    call_ext 2 prim_inet:setopts/2
    move y2 x0
    move [<<"0123456789abcdef0123456789abcdef">>] x1
    call 2 @send_all/2
    move y3 x0
    move #0 x1
    move #5000 x2
    call_ext 3 prim_inet:recv/3
    move packet_too_long x1
    call 2 @show/2
    move y2 x0
    call_ext 1 prim_inet:close/1

    ; A slow reader.
    move y0 x0
    move y1 x1
    call 2 @pair/2
    call 1 @slow_reader/1

    move y0 x0
    call_ext 1 prim_inet:close/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 4

; pair(Listen, PortNo): {Client, Server}, the two ends of a new connection.
function pair/2
    allocate 2 2
    init_yregs (y1)
    move x0 y0
    move x1 y1
    move tcp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 x0
    move y1 x2
    move x0 y1
    move loopback x1
    move #5000 x3
    call_ext 4 prim_inet:connect/4
    move y1 x0
    move [{packet, 2}, {mode, binary}] x1
    call_ext 2 prim_inet:setopts/2
    move y0 x0
    move #5000 x1
    call_ext 2 prim_inet:accept/2
    get_tuple_element x0 1 x0
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 2
    return

; send_all(Socket, Packets): sends each.
function send_all/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    is_nonempty_list @done y1
    get_list y1 x1 x2
    move x2 y1
    move y0 x0
    call_ext 2 prim_inet:send/2
    jump @loop
@done:
    deallocate 2
    return

; receive_tcp(): the next {tcp, S, Data}, {tcp_closed, S} or
; {tcp_passive, S}, without its socket: {tcp, Data}, tcp_closed ...
function receive_tcp/0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    get_tuple_element x0 0 x1
    select_val x1 @next (tcp @data tcp_closed @tag tcp_passive @tag)
@data:
    remove_message
    get_tuple_element x0 2 x2
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return
@tag:
    remove_message
    move x1 x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait_timeout @loop #5000
    timeout
    move nothing_came x0
    return

; mailbox(): the messages waiting, as a list (taken out).
function mailbox/0
    allocate 1 0
    move [] y0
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
    deallocate 1
    return

; recv3(Socket): the answers of three receives in a row.
function recv3/1
    allocate 3 1
    init_yregs (y1 y2)
    move x0 y0
    move #0 x1
    move #5000 x2
    call_ext 3 prim_inet:recv/3
    move x0 y1
    move y0 x0
    move #0 x1
    move #5000 x2
    call_ext 3 prim_inet:recv/3
    move x0 y2
    move y0 x0
    move #0 x1
    move #5000 x2
    call_ext 3 prim_inet:recv/3
    test_heap 4 1
    put_tuple2 x0 (y1 y2 x0)
    deallocate 3
    return

; refused(): the answer to a connect to a port that was bound and closed.
function refused/0
    allocate 2 0
    init_yregs (y0 y1)
    move tcp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 y0
    move y0 x0
    move loopback x1
    move #0 x2
    call_ext 3 prim_inet:bind/3
    get_tuple_element x0 1 y1
    move y0 x0
    call_ext 1 prim_inet:close/1
    move tcp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 y0
    move y0 x0
    move loopback x1
    move y1 x2
    move #5000 x3
    call_ext 4 prim_inet:connect/4
    move x0 y1
    move y0 x0
    call_ext 1 prim_inet:close/1
    move y1 x0
    deallocate 2
    return

; start_acceptors(Listen, N): acceptors N..1.
function start_acceptors/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    is_ne_exact @done y1 #0
    bif0 quimbo:self/0 x0
    test_heap 6 1
    put_list y1 [] x1
    put_list x0 x1 x1
    put_list y0 x1 x2
    move inet_tcp x0
    move acceptor x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x0
    move x0 y1
    jump @loop
@done:
    deallocate 2
    return

; acceptor(Listen, Main, N): accepts one connection, tells Main
; {accepted, N} and closes it.
function acceptor/3
    allocate 2 3
    move x1 y0
    move x2 y1
    move #5000 x1
    call_ext 2 prim_inet:accept/2
    is_tagged_tuple @failed x0 2 ok
    get_tuple_element x0 1 x0
    call_ext 1 prim_inet:close/1
    move y1 x0
@failed:
    test_heap 3 1
    put_tuple2 x1 (accepted x0)
    move y0 x0
    send
    deallocate 2
    return

; connect_many(PortNo, N): N connected client sockets.
function connect_many/2
    allocate 3 2
    move x0 y0
    move x1 y1
    move [] y2
@loop:
    is_ne_exact @done y1 #0
    move tcp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 x0
    test_heap 2 1
    put_list x0 y2 y2
    move loopback x1
    move y0 x2
    move #5000 x3
    call_ext 4 prim_inet:connect/4
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x0
    move x0 y1
    jump @loop
@done:
    move y2 x0
    deallocate 3
    return

; collect_accepted(N, Seen): Seen with the numbers of N more {accepted, N}
; messages as keys.
function collect_accepted/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    is_ne_exact @done y0 #0
    call 0 @receive_any/0
    get_tuple_element x0 1 x0
    move y1 x1
    put_map_assoc @none x1 x1 1 (x0 served)
    move x1 y1
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop
@done:
    move y1 x0
    deallocate 2
    return

; close_all(Sockets)
function close_all/1
    allocate 1 1
    move x0 y0
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 x1
    move x1 y0
    call_ext 1 prim_inet:close/1
    jump @loop
@done:
    deallocate 1
    return

; slow_reader({Client, Server}): the client's writer sends 1 MB, which the
; socket cannot take while nobody reads: the rest waits in the port's
; queue, and the writer's next send makes the port busy (the queue is far
; above the high watermark, 8192 bytes) and is answered only when the
; queue is down to the low watermark (4096 bytes). The reader reads 64 KB
; at a time; meanwhile the writer stays held. Once the writer's send is
; answered, the queue it finds is at most the low watermark.
function slow_reader/1
    allocate 4 1
    init_yregs (y2 y3)
    get_tuple_element x0 0 y0
    get_tuple_element x0 1 y1
    move y0 x0
    move [{packet, raw}, {sndbuf, 4096}] x1
    call_ext 2 prim_inet:setopts/2
    move y1 x0
    move [{packet, raw}] x1
    call_ext 2 prim_inet:setopts/2
    bif0 quimbo:self/0 x1
    move y0 x0
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x2
    move inet_tcp x0
    move writer x1
    call_ext 3 quimbo:spawn/3
    ; The writer says when it sends the second time; then the port turns
    ; busy (bit 16#80 of the status word).
    call 0 @receive_any/0
    move y0 x0
    call 1 @await_busy/1
    move port_busy x1
    call 2 @show/2
    ; Read until the writer's send is answered; count what was read.
    move #0 y2
@read:
    move y1 x0
    move #65536 x1
    move #5000 x2
    call_ext 3 prim_inet:recv/3
    is_tagged_tuple @failed x0 2 ok
    get_tuple_element x0 1 x0
    gc_bif1 @none 1 quimbo:byte_size/1 x0 x0
    gc_bif2 @none 1 quimbo:'+'/2 y2 x0 x0
    move x0 y2
    call 0 @writer_answered/0
    is_ne_exact @read x0 false
    ; {answered, QueueThen}
    get_tuple_element x0 1 x0
    bif2 @none quimbo:'=<'/2 x0 #4096 x0
    move writer_let_go_at_or_below_low_watermark x1
    call 2 @show/2
    ; The rest, to the last byte: 1 MB and the one byte of the second send.
@rest:
    bif2 @none quimbo:'<'/2 y2 #1048577 x0
    is_eq_exact @all x0 true
    move y1 x0
    move #0 x1
    move #5000 x2
    call_ext 3 prim_inet:recv/3
    is_tagged_tuple @failed x0 2 ok
    get_tuple_element x0 1 x0
    gc_bif1 @none 1 quimbo:byte_size/1 x0 x0
    gc_bif2 @none 1 quimbo:'+'/2 y2 x0 x0
    move x0 y2
    jump @rest
@all:
    move y2 x0
    move bytes_read x1
    call 2 @show/2
    move y0 x0
    call_ext 1 prim_inet:close/1
    move y1 x0
    call_ext 1 prim_inet:close/1
    deallocate 4
    return
@failed:
    move slow_reader_failed x1
    call 2 @show/2
    deallocate 4
    return

; await_busy(Socket): true once the port's status word has the busy bit.
function await_busy/1
    allocate 1 1
    move x0 y0
@loop:
    move y0 x0
    move #16 x1
    move [] x2
    call_ext 3 prim_inet:control/3
    get_tuple_element x0 1 x0
    call_ext 1 quimbo:list_to_binary/1
    bs_start_match4 @loop 1 x0 x0
    bs_get_integer2 @loop x0 1 #32 1 0 x0
    gc_bif2 @none 1 quimbo:'band'/2 x0 #128 x0
    is_eq_exact @loop x0 #128
    move true x0
    deallocate 1
    return

; writer_answered(): {answered, Queue} when the writer has said so, else
; false.
function writer_answered/0
    allocate 0 0
@loop:
    loop_rec @empty x0
    is_tagged_tuple @next x0 2 answered
    remove_message
    deallocate 0
    return
@next:
    loop_rec_end @loop
@empty:
    wait_timeout @loop #0
    timeout
    move false x0
    deallocate 0
    return

; writer(Socket, Main): sends 1 MB, tells Main it sends again, sends one
; byte and, once that is answered, tells Main {answered, Q} with Q the
; bytes left in the port's queue then.
function writer/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move <<0:8>> x0
    move #1048576 x1
    call_ext 2 binary:copy/2
    move x0 x1
    move y0 x0
    call_ext 2 prim_inet:send/2
    move y1 x0
    move second x1
    send
    move y0 x0
    move <<1>> x1
    call_ext 2 prim_inet:send/2
    ; send_pend (statistic 8): the bytes in the queue.
    move y0 x0
    move #11 x1
    move [8] x2
    call_ext 3 prim_inet:control/3
    get_tuple_element x0 1 x0
    call_ext 1 quimbo:list_to_binary/1
    bs_start_match4 @bad 1 x0 x0
    bs_get_integer2 @bad x0 1 #8 1 0 x1
    bs_get_integer2 @bad x0 1 #32 1 0 x1
    test_heap 3 2
    put_tuple2 x1 (answered x1)
    move y1 x0
    send
    deallocate 2
    return
@bad:
    move {answered, bad_statistics} x1
    move y1 x0
    send
    deallocate 2
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

function receive_any/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop
