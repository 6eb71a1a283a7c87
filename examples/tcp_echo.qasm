; tcp_echo: a TCP echo server and its client on the loopback interface,
; over the socket functions of prim_socket.
;
;   build-release/drux -- -noshell -pa build-release/examples -s tcp_echo main -s init stop
;
; main() opens a listening socket on a port the system picks, starts the
; server process on it, connects as the client, sends two lines and prints
; what comes back. The server sends back whatever it receives until the
; client closes, then tells main. A socket is {'$socket', Ref}; calls that
; wait take a time-out in milliseconds or infinity.
module tcp_echo
export main/0
export server/2

function main/0
    ; y0 the listening socket, y1 the client's socket.
    allocate 2 0
    init_yregs (y0 y1)
    ; open(inet, stream, 6): an IPv4 stream socket for TCP (protocol 6).
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 y0
    ; Port 0: the system picks a free port.
    move y0 x0
    move #{family => inet, port => 0, addr => loopback} x1
    call_ext 2 prim_socket:bind/2
    move y0 x0
    move #5 x1
    call_ext 2 prim_socket:listen/2
    ; spawn(tcp_echo, server, [Listen, self()])
    bif0 quimbo:self/0 x1
    move y0 x0
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x2
    move tcp_echo x0
    move server x1
    call_ext 3 quimbo:spawn/3

    ; The client: connect to the port the listening socket got.
    move y0 x0
    get_tuple_element x0 1 x0
    call_ext 1 prim_socket:nif_sockname/1
    get_tuple_element x0 1 x0
    get_map_elements @info x0 (port x1)
    move #{family => inet, addr => loopback} x0
    put_map_assoc @info x0 x1 2 (port x1)
    move x1 y1
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 x0
    move y1 x1
    move x0 y1
    call_ext 2 prim_socket:connect/2
    move y1 x0
    move <<"hello">> x1
    call 2 @ask/2
    move y1 x0
    move <<"is anybody there?">> x1
    call 2 @ask/2
    move y1 x0
    call_ext 1 prim_socket:close/1

    ; The server saw the client close.
    call 0 @receive_any/0
    call_ext 1 quimbo:display/1
    move y0 x0
    call_ext 1 prim_socket:close/1
    deallocate 2
    return

; ask(Socket, Line): sends Line and prints the reply. recv(Socket,
; Length, TimeOut) waits for exactly Length bytes, here as many as were
; sent.
function ask/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call_ext 2 prim_socket:send/2
    move y0 x0
    gc_bif1 @none 1 quimbo:byte_size/1 y1 x1
    move #5000 x2
    call_ext 3 prim_socket:recv/3
    call_ext 1 quimbo:display/1
    deallocate 2
    return

; server(Listen, Main): accepts one connection, echoes until the client
; closes, then closes its end and sends Main {server, Result}.
function server/2
    allocate 3 2
    init_yregs (y0 y2)
    move x1 y1
    move infinity x1
    call_ext 2 prim_socket:accept/2
    get_tuple_element x0 1 y0
@loop:
    ; recv(Socket, 0, infinity): whatever has arrived, at least a byte.
    move y0 x0
    move #0 x1
    move infinity x2
    call_ext 3 prim_socket:recv/3
    is_tagged_tuple @ended x0 2 ok
    get_tuple_element x0 1 x1
    move y0 x0
    call_ext 2 prim_socket:send/2
    jump @loop
@ended:
    ; {error, closed}: the client closed its end.
    move x0 y2
    move y0 x0
    call_ext 1 prim_socket:close/1
    test_heap 3 0
    put_tuple2 x1 (server y2)
    move y1 x0
    send
    deallocate 3
    return

function receive_any/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop
