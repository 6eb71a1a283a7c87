; sockets_tcp: what a TCP socket answers besides data flowing. Three
; processes wait to accept on one listening socket and are served in the
; order they came; receives with a length and a time-out; closing a socket
; while another process waits to receive on it; a connection reset by its
; peer; options; and bad arguments, which are answered, never a crash.
;
; prim_socket's functions (boot/prim_socket.qasm) do the waiting; the
; native functions (nif_*) take the socket's reference, element 2 of the
; socket {'$socket', Ref}. Option levels and numbers are this platform's:
; level socket, option 3 is the socket type and 13 linger; level 6 (tcp),
; option 1 is nodelay. kiv options are the socket layer's own settings.
module sockets_tcp
export main/1
export acceptor/3
export waiter/2
export intruder/2

function main/1
    ; y0 listening socket, y1 its port, y2..y4 clients, y5..y7 the server
    ; ends accepted by acceptors 1..3.
    allocate 8 1
    init_yregs (y0 y1 y2 y3 y4 y5 y6 y7)
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 y0
    move y0 x0
    move #{family => inet, port => 0, addr => loopback} x1
    call_ext 2 prim_socket:bind/2
    move y0 x0
    move #8 x1
    call_ext 2 prim_socket:listen/2
    move y0 x0
    get_tuple_element x0 1 x0
    call_ext 1 prim_socket:nif_sockname/1
    get_tuple_element x0 1 x0
    get_map_elements @info x0 (port x0)
    move x0 y1

    ; Three acceptors, each started once the one before it waits.
    move y0 x0
    move #1 x1
    call 2 @start_acceptor/2
    move y0 x0
    move #2 x1
    call 2 @start_acceptor/2
    move y0 x0
    move #3 x1
    call 2 @start_acceptor/2
    move acceptors_waiting x1
    call 2 @show/2
    ; Each connection goes to the acceptor that waited longest.
    move y1 x0
    call 1 @connect/1
    move x0 y2
    call 1 @accepted/0
    move x0 y5
    move y1 x0
    call 1 @connect/1
    move x0 y3
    call 1 @accepted/0
    move x0 y6
    move y1 x0
    call 1 @connect/1
    move x0 y4
    call 1 @accepted/0
    move x0 y7

    ; Receiving with a length and a time-out.
    move y5 x0
    move #0 x1
    move #100 x2
    call_ext 3 prim_socket:recv/3
    move recv_nothing_there x1
    call 2 @show/2
    ; With the reference zero instead of a reference the caller will not
    ; wait: timeout at once.
    move y5 x0
    get_tuple_element x0 1 x0
    move #0 x1
    move #0 x2
    move zero x3
    call_ext 4 prim_socket:nif_recv/4
    move recv_no_wait x1
    call 2 @show/2
    move y2 x0
    move <<"abc">> x1
    call_ext 2 prim_socket:send/2
    move y5 x0
    move #5 x1
    move #200 x2
    call_ext 3 prim_socket:recv/3
    move recv_part_of_5 x1
    call 2 @show/2
    move y2 x0
    move <<"defgh">> x1
    call_ext 2 prim_socket:send/2
    move y5 x0
    move #5 x1
    move #1000 x2
    call_ext 3 prim_socket:recv/3
    move recv_5 x1
    call 2 @show/2

    ; Another process waits to receive on the second connection; closing
    ; the socket under it aborts its wait: {error, closed}.
    bif0 quimbo:self/0 x1
    move y6 x0
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x2
    move sockets_tcp x0
    move waiter x1
    call_ext 3 quimbo:spawn/3
    move y6 x0
    move num_readers x1
    move #1 x2
    call 3 @await_count/3
    move y6 x0
    call_ext 1 prim_socket:close/1
    move close x1
    call 2 @show/2
    call 0 @receive_any/0
    move waiter_got x1
    call 2 @show/2
    move y6 x0
    get_tuple_element x0 1 x0
    move #0 x1
    move #0 x2
    move zero x3
    call_ext 4 prim_socket:nif_recv/4
    move recv_on_closed x1
    call 2 @show/2

    ; A peer that closes with linger {on, 0 seconds} resets the connection.
    move y4 x0
    get_tuple_element x0 1 x0
    move socket x1
    move #13 x2
    move abort x3
    move #0 x4
    call_ext 5 prim_socket:nif_setopt/5
    move y4 x0
    call_ext 1 prim_socket:close/1
    move y7 x0
    move #0 x1
    move #1000 x2
    call_ext 3 prim_socket:recv/3
    move recv_after_reset x1
    call 2 @show/2

    ; Options.
    move y2 x0
    get_tuple_element x0 1 x0
    move socket x1
    move #3 x2
    call_ext 3 prim_socket:nif_getopt/3
    move type x1
    call 2 @show/2
    move y2 x0
    get_tuple_element x0 1 x0
    move #6 x1
    move #1 x2
    move true x3
    move #0 x4
    call_ext 5 prim_socket:nif_setopt/5
    move y2 x0
    get_tuple_element x0 1 x0
    move #6 x1
    move #1 x2
    call_ext 3 prim_socket:nif_getopt/3
    move nodelay x1
    call 2 @show/2
    move y2 x0
    get_tuple_element x0 1 x0
    move kiv x1
    move #1999 x2
    call_ext 3 prim_socket:nif_getopt/3
    move domain x1
    call 2 @show/2

    ; ioctl requests, by the numbers supports(ioctl_requests) gives: the
    ; bytes waiting, and the loopback interface's flags and MTU.
    move y2 x0
    move <<"0123456789">> x1
    call_ext 2 prim_socket:send/2
    move y5 x0
    move nread x1
    call 2 @ioctl/2
    move nread x1
    call 2 @show/2
    move y5 x0
    move #10 x1
    move #1000 x2
    call_ext 3 prim_socket:recv/3
    move y5 x0
    move gifflags x1
    move "lo" x2
    call 3 @ioctl/3
    move lo_flags x1
    call 2 @show/2
    move y5 x0
    move gifmtu x1
    move "lo" x2
    call 3 @ioctl/3
    move lo_mtu x1
    call 2 @show/2
    move y5 x0
    get_tuple_element x0 1 x0
    move #1 x1
    call_ext 2 prim_socket:nif_ioctl/2
    move unknown_request x1
    call 2 @show/2

    ; Bad arguments.
    move y0 x0
    get_tuple_element x0 1 x0
    move #{family => inet, port => 0} x1
    call_ext 2 prim_socket:nif_bind/2
    move bind_without_addr x1
    call 2 @show/2
    move y2 x0
    get_tuple_element x0 1 x0
    move #12345 x1
    move #1 x2
    move true x3
    move #0 x4
    call_ext 5 prim_socket:nif_setopt/5
    move unknown_level x1
    call 2 @show/2
    move y2 x0
    get_tuple_element x0 1 x0
    move socket x1
    move #13 x2
    move #{onoff => true, linger => -1} x3
    move #0 x4
    call_ext 5 prim_socket:nif_setopt/5
    move negative_linger x1
    call 2 @show/2
    move y5 x0
    get_tuple_element x0 1 x0
    move #-1 x1
    move #0 x2
    move zero x3
    call_ext 4 prim_socket:nif_recv/4
    move negative_length x1
    call 2 @show/2
    move y5 x0
    get_tuple_element x0 1 x0
    move #17592186044416 x1
    move #0 x2
    move zero x3
    call_ext 4 prim_socket:nif_recv/4
    move length_16_tib x1
    call 2 @show/2
    move bogus x0
    move stream x1
    move #0 x2
    move #{} x3
    call_ext 4 prim_socket:nif_open/4
    move unknown_domain x1
    call 2 @show/2
    ; Only the owner may give the socket away.
    bif0 quimbo:self/0 x1
    move y5 x0
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x2
    move sockets_tcp x0
    move intruder x1
    call_ext 3 quimbo:spawn/3
    call 0 @receive_any/0
    move other_process_takes_owner x1
    call 2 @show/2

    ; Every socket closed: the registry lists none.
    move y2 x0
    call_ext 1 prim_socket:close/1
    move y3 x0
    call_ext 1 prim_socket:close/1
    move y5 x0
    call_ext 1 prim_socket:close/1
    move y7 x0
    call_ext 1 prim_socket:close/1
    move y0 x0
    call_ext 1 prim_socket:close/1
    call_ext 0 socket_registry:which_sockets/0
    move open_sockets x1
    call 2 @show/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 8

; start_acceptor(Listen, N): acceptor N, started once it waits in line
; (the socket counts N acceptors).
function start_acceptor/2
    allocate 2 2
    move x0 y0
    move x1 y1
    bif0 quimbo:self/0 x2
    test_heap 6 3
    put_list x2 [] x2
    put_list x1 x2 x2
    put_list x0 x2 x2
    move sockets_tcp x0
    move acceptor x1
    call_ext 3 quimbo:spawn/3
    move y0 x0
    move num_acceptors x1
    move y1 x2
    call_last 3 @await_count/3 2

; acceptor(Listen, N, Main): accepts one connection, makes Main its owner
; and sends Main {accepted, N, Socket}.
function acceptor/3
    allocate 3 3
    init_yregs (y0)
    move x1 y1
    move x2 y2
    move infinity x1
    call_ext 2 prim_socket:accept/2
    get_tuple_element x0 1 x0
    move x0 y0
    get_tuple_element x0 1 x0
    move kiv x1
    move #1003 x2
    move y2 x3
    move #0 x4
    call_ext 5 prim_socket:nif_setopt/5
    test_heap 4 0
    put_tuple2 x1 (accepted y1 y0)
    move y2 x0
    send
    deallocate 3
    return

; accepted(): the next {accepted, N, Socket}; shows N, answers Socket.
function accepted/0
    allocate 1 0
    init_yregs (y0)
    call 0 @receive_any/0
    get_tuple_element x0 2 y0
    get_tuple_element x0 1 x0
    move accepted_by x1
    call 2 @show/2
    move y0 x0
    deallocate 1
    return

; connect(Port): a socket connected to the loopback address at Port.
function connect/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 y1
    move y0 x0
    move #{family => inet, addr => loopback} x1
    put_map_assoc @info x1 x1 2 (port x0)
    move y1 x0
    call_ext 2 prim_socket:connect/2
    move y1 x0
    deallocate 2
    return

; await_count(Socket, Key, N): waits until the socket's information shows
; N under Key (num_readers, num_acceptors: the processes in line). It asks
; at most a million times; the answer is Key's last value.
function await_count/3
    allocate 4 3
    move x0 y0
    move x1 y1
    move x2 y2
    move #1000000 y3
@loop:
    move y0 x0
    get_tuple_element x0 1 x0
    call_ext 1 prim_socket:nif_info/1
    move x0 x1
    move y1 x0
    call_ext 2 maps:get/2
    is_ne_exact @done x0 y2
    is_ne_exact @done y3 #0
    gc_bif2 @info 1 quimbo:'-'/2 y3 #1 x1
    move x1 y3
    jump @loop
@done:
    deallocate 4
    return

; waiter(Socket, Main): receives, waiting for ever; sends Main the answer.
function waiter/2
    allocate 1 2
    move x1 y0
    move #0 x1
    move infinity x2
    call_ext 3 prim_socket:recv/3
    move x0 x1
    move y0 x0
    send
    deallocate 1
    return

; intruder(Socket, Main): tries to make itself the socket's owner.
function intruder/2
    allocate 1 2
    move x1 y0
    get_tuple_element x0 1 x0
    move kiv x1
    move #1003 x2
    bif0 quimbo:self/0 x3
    move #0 x4
    call_ext 5 prim_socket:nif_setopt/5
    move x0 x1
    move y0 x0
    send
    deallocate 1
    return

; ioctl(Socket, Name), ioctl(Socket, Name, Interface): the request Name
; on the socket, or on the interface through it.
function ioctl/2
    allocate 1 2
    move x0 y0
    move x1 x0
    call 1 @request/1
    move x0 x1
    move y0 x0
    get_tuple_element x0 1 x0
    call_ext_last 2 prim_socket:nif_ioctl/2 1

function ioctl/3
    allocate 2 3
    move x0 y0
    move x2 y1
    move x1 x0
    call 1 @request/1
    move x0 x1
    move y1 x2
    move y0 x0
    get_tuple_element x0 1 x0
    call_ext_last 3 prim_socket:nif_ioctl/3 2

; request(Name): the number of the ioctl request Name.
function request/1
    allocate 1 1
    move x0 y0
    move ioctl_requests x0
    call_ext 1 prim_socket:nif_supports/1
    move x0 x2
    move y0 x0
    move #1 x1
    call_ext 3 lists:keyfind/3
    get_tuple_element x0 1 x0
    deallocate 1
    return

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
