; inet_udp: datagrams through prim_inet (the udp_inet driver) on the
; loopback interface, in both directions: each arrives with the address
; and port it came from, read with recvfrom (passive) or as the message
; {udp, S, Address, PortNo, Data} (active); a 65507-byte datagram, the
; largest that IPv4 carries, arrives whole; a datagram longer than the
; receiving buffer is cut to it; a receive that finds nothing times out.
module inet_udp
export main/1

function main/1
    ; y0 socket A, y1 its port, y2 socket B, y3 its port, y4 a datagram.
    allocate 5 1
    init_yregs (y0 y1 y2 y3 y4)
    move #0 x0
    call 1 @udp_socket/1
    get_tuple_element x0 0 y0
    get_tuple_element x0 1 y1
    move #0 x0
    call 1 @udp_socket/1
    get_tuple_element x0 0 y2
    get_tuple_element x0 1 y3

    ; A to B, read by B with recvfrom: from A's address and port.
    move y0 x0
    move loopback x1
    move y3 x2
    move <<"hello b">> x3
    call_ext 4 prim_inet:sendto/4
    move sent_a_to_b x1
    call 2 @show/2
    move y2 x0
    move #5000 x1
    call_ext 2 prim_inet:recvfrom/2
    move y1 x1
    call 2 @from/2
    move b_got x1
    call 2 @show/2

    ; B to A, which is active: a message.
    move y0 x0
    move [{active, true}] x1
    call_ext 2 prim_inet:setopts/2
    move y2 x0
    move loopback x1
    move y1 x2
    move <<"hello a">> x3
    call_ext 4 prim_inet:sendto/4
    call 0 @receive_udp/0
    get_tuple_element x0 2 x1
    get_tuple_element x0 3 x2
    get_tuple_element x0 4 x3
    bif2 @none quimbo:'=:='/2 x2 y3 x2
    test_heap 5 4
    put_tuple2 x0 (udp x1 x2 x3)
    move a_got x1
    call 2 @show/2

    ; The largest IPv4 datagram, once B's buffer takes it.
    move y2 x0
    move [{buffer, 65507}] x1
    call_ext 2 prim_inet:setopts/2
    move <<"0123456789abcdef">> x0
    move #4094 x1
    call_ext 2 binary:copy/2
    bs_create_bin @none 0 1 1 x0 (binary 1 8 [] x0 all binary 2 8 [] <<"abc">> all)
    move x0 y4
    move y0 x0
    move loopback x1
    move y3 x2
    move y4 x3
    call_ext 4 prim_inet:sendto/4
    move big_sent x1
    call 2 @show/2
    move y2 x0
    move #5000 x1
    call_ext 2 prim_inet:recvfrom/2
    move y4 x1
    call 2 @size_same/2
    move big_datagram x1
    call 2 @show/2

    ; A datagram longer than the buffer is cut to it.
    move y2 x0
    move [{buffer, 16}] x1
    call_ext 2 prim_inet:setopts/2
    move y0 x0
    move loopback x1
    move y3 x2
    move y4 x3
    call_ext 4 prim_inet:sendto/4
    move y2 x0
    move #5000 x1
    call_ext 2 prim_inet:recvfrom/2
    move y4 x1
    call 2 @size_same/2
    move cut_to_buffer x1
    call 2 @show/2

    ; Nothing is coming.
    move y2 x0
    move #0 x1
    call_ext 2 prim_inet:recvfrom/2
    move nothing_waiting x1
    call 2 @show/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 5

; size_same({ok, {_, _, Data}}, Sent): {byte_size(Data), Data =:= Sent}.
function size_same/2
    is_tagged_tuple @other x0 2 ok
    get_tuple_element x0 1 x0
    get_tuple_element x0 2 x0
    bif2 @none quimbo:'=:='/2 x0 x1 x1
    gc_bif1 @none 2 quimbo:byte_size/1 x0 x0
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
@other:
    return

; udp_socket(PortNo): {Socket, PortNo} of a new socket bound to the
; loopback address (PortNo 0: any free port), delivering binaries.
function udp_socket/1
    allocate 1 1
    move x0 y0
    move udp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 x0
    move y0 x2
    move x0 y0
    move loopback x1
    call_ext 3 prim_inet:bind/3
    get_tuple_element x0 1 x1
    test_heap 3 2
    put_tuple2 x0 (y0 x1)
    move x0 x1
    move y0 x0
    move x1 y0
    move [{mode, binary}] x1
    call_ext 2 prim_inet:setopts/2
    move y0 x0
    deallocate 1
    return

; from({ok, {Address, PortNo, Data}}, Expected): {Address, PortNo is
; Expected, Data}.
function from/2
    is_tagged_tuple @other x0 2 ok
    get_tuple_element x0 1 x0
    get_tuple_element x0 0 x2
    get_tuple_element x0 1 x3
    get_tuple_element x0 2 x4
    bif2 @none quimbo:'=:='/2 x3 x1 x3
    test_heap 4 5
    put_tuple2 x0 (x2 x3 x4)
@other:
    return

function receive_udp/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 udp
    remove_message
    return
@next:
    loop_rec_end @loop
@wait:
    wait_timeout @loop #5000
    timeout
    move nothing_came x0
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
