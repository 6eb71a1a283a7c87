; sockets_udp: datagrams on the loopback interface. sendto and recvfrom;
; an empty datagram; sendmsg with the data in parts and a control message
; that sets the datagram's type of service, and recvmsg, which returns the
; data, the control messages the receiving socket asked for (the type of
; service and the time to live of each datagram) and the message flags; a
; datagram longer than the buffer, flagged trunc; a connected socket.
;
; Option numbers are this platform's: at level 0 (ip), 12 asks for the
; time to live and 13 for the type of service of each datagram received.
module sockets_udp
export main/1

function main/1
    ; y0 socket A, y1 A's address, y2 socket B.
    allocate 3 1
    init_yregs (y0 y1 y2)
    move #0 x0
    call 1 @udp_socket/1
    move x0 y0
    get_tuple_element x0 1 x0
    call_ext 1 prim_socket:nif_sockname/1
    get_tuple_element x0 1 y1
    move #0 x0
    call 1 @udp_socket/1
    move x0 y2

    ; sendto and recvfrom: the source is B's address.
    move y2 x0
    move <<"ping">> x1
    move y1 x2
    call_ext 3 prim_socket:sendto/3
    move sendto x1
    call 2 @show/2
    move y0 x0
    move #0 x1
    move #1000 x2
    call_ext 3 prim_socket:recvfrom/3
    call 1 @source_and_data/1
    move recvfrom x1
    call 2 @show/2
    move y2 x0
    move <<>> x1
    move y1 x2
    call_ext 3 prim_socket:sendto/3
    move y0 x0
    move #0 x1
    move #1000 x2
    call_ext 3 prim_socket:recvfrom/3
    call 1 @source_and_data/1
    move empty_datagram x1
    call 2 @show/2

    ; A asks for the type of service and the time to live of what it
    ; receives.
    move y0 x0
    get_tuple_element x0 1 x0
    move #0 x1
    move #13 x2
    move true x3
    move #0 x4
    call_ext 5 prim_socket:nif_setopt/5
    move y0 x0
    get_tuple_element x0 1 x0
    move #0 x1
    move #12 x2
    move true x3
    move #0 x4
    call_ext 5 prim_socket:nif_setopt/5
    move y1 x0
    move #{iov => [<<"hello">>, <<" ">>, <<"world">>],
           ctrl => [#{level => 0, type => tos, value => lowdelay}]} x1
    put_map_assoc @info x1 x1 2 (addr x0)
    move y2 x0
    call_ext 2 prim_socket:sendmsg/2
    move sendmsg x1
    call 2 @show/2
    move y0 x0
    move #0 x1
    move #1000 x2
    call_ext 3 prim_socket:recvmsg/3
    call 1 @message/1
    move recvmsg x1
    call 2 @show/2

    ; A buffer of 4 bytes for a datagram of 11: the rest is lost, and the
    ; flags say trunc.
    move y2 x0
    move <<"hello world">> x1
    move y1 x2
    call_ext 3 prim_socket:sendto/3
    move y0 x0
    move #4 x1
    move #1000 x2
    call_ext 3 prim_socket:recvmsg/3
    call 1 @message/1
    move recvmsg_4_bytes x1
    call 2 @show/2

    ; B connected to A: send needs no address.
    move y2 x0
    move y1 x1
    call_ext 2 prim_socket:connect/2
    move y2 x0
    move <<"connected">> x1
    call_ext 2 prim_socket:send/2
    move y0 x0
    move #0 x1
    move #1000 x2
    call_ext 3 prim_socket:recv/3
    move recv x1
    call 2 @show/2

    move y0 x0
    call_ext 1 prim_socket:close/1
    move y2 x0
    call_ext 1 prim_socket:close/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 3

; udp_socket(Port): a datagram socket bound to the loopback address at Port
; (0: a port the system chooses).
function udp_socket/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move inet x0
    move dgram x1
    move #17 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 y1
    move y0 x0
    move #{family => inet, addr => loopback} x1
    put_map_assoc @info x1 x1 2 (port x0)
    move y1 x0
    call_ext 2 prim_socket:bind/2
    move y1 x0
    deallocate 2
    return

; source_and_data({ok, {Source, Data}}): {Family, Address, Data}, without
; the port, which differs from run to run.
function source_and_data/1
    get_tuple_element x0 1 x0
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    get_map_elements @info x1 (addr x4 family x3)
    test_heap 4 5
    put_tuple2 x0 (x3 x4 x2)
    return

; message({ok, Msg}): {Data, ControlMessages, Flags}, each control message
; as {Level, Type, Value}.
function message/1
    allocate 2 1
    init_yregs (y0 y1)
    get_tuple_element x0 1 x0
    get_map_elements @info x0 (ctrl x2 flags x3 iov x1)
    move x1 y0
    move x3 y1
    move x2 x0
    call 1 @cmsgs/1
    test_heap 4 1
    put_tuple2 x0 (y0 x0 y1)
    deallocate 2
    return

function cmsgs/1
    is_nonempty_list @done x0
    allocate 1 1
    init_yregs (y0)
    get_list x0 x1 x0
    get_map_elements @info x1 (level x2 type x3 value x4)
    test_heap 4 5
    put_tuple2 x1 (x2 x3 x4)
    move x1 y0
    call 1 @cmsgs/1
    test_heap 2 1
    put_list y0 x0 x0
    deallocate 1
    return
@done:
    move [] x0
    return

function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
