; sockets_echo: a TCP echo server on the loopback interface and 50 clients
; at once. One process accepts; each connection it accepts gets a process
; of its own, made the socket's owner (its controlling process), which
; sends back whatever it receives until the client closes. Each client
; connects, sends a line, reads the echo and closes. At the end the
; listening socket is closed under the accepting process, whose accept then
; ends with {error, closed}.
;
; The socket functions are those of prim_socket (see boot/prim_socket.qasm):
; a socket is {'$socket', Ref}; the native functions (nif_*) take Ref.
module sockets_echo
export main/1
export acceptor/2
export handler/2
export client/3

function main/1
    ; y0 the listening socket, y1 its port, y2 the acceptor.
    allocate 3 1
    init_yregs (y0 y1 y2)
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 y0
    move y0 x0
    move #{family => inet, port => 0, addr => loopback} x1
    call_ext 2 prim_socket:bind/2
    move y0 x0
    move #64 x1
    call_ext 2 prim_socket:listen/2
    move y0 x0
    get_tuple_element x0 1 x0
    call_ext 1 prim_socket:nif_sockname/1
    get_tuple_element x0 1 x0
    get_map_elements @info x0 (port x1)
    move x1 y1

    bif0 quimbo:self/0 x1
    move y0 x0
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x2
    move sockets_echo x0
    move acceptor x1
    call_ext 3 quimbo:spawn/3
    move x0 y2

    ; 50 clients, each {done, Result} when it is through, and each
    ; connection's process {handled, Result} when its client has gone.
    move y1 x0
    move #50 x1
    call 2 @start_clients/2
    move #100 x0
    call 1 @collect/1
    move clients_ok_connections_ended_others x1
    call 2 @show/2

    ; Every connection is closed: the registry lists only the listening
    ; socket.
    call_ext 0 socket_registry:which_sockets/0
    call_ext 1 quimbo:length/1
    move open_sockets x1
    call 2 @show/2

    ; Closing the listening socket ends the accept that waits on it.
    move y0 x0
    call_ext 1 prim_socket:close/1
    move close x1
    call 2 @show/2
    call 0 @receive_any/0
    move acceptor x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 3

; start_clients(Port, N): N client processes.
function start_clients/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    is_ne_exact @done y1 #0
    bif0 quimbo:self/0 x2
    test_heap 6 3
    put_list x2 [] x2
    put_list y1 x2 x2
    put_list y0 x2 x2
    move sockets_echo x0
    move client x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @info 0 quimbo:'-'/2 y1 #1 x1
    move x1 y1
    jump @loop
@done:
    deallocate 2
    return

; collect(N): waits for N messages and counts them: {ClientsOk,
; ConnectionsEnded, Others}, ClientsOk the clients that got their echo
; ({done, ok}), ConnectionsEnded the handlers that saw their client close
; ({handled, {error, closed}}).
function collect/1
    allocate 4 1
    move x0 y0
    move #0 y1
    move #0 y2
    move #0 y3
@loop:
    is_ne_exact @done y0 #0
    call 0 @receive_any/0
    gc_bif2 @info 1 quimbo:'-'/2 y0 #1 x1
    move x1 y0
    is_ne_exact @client x0 {done, ok}
    is_ne_exact @ended x0 {handled, {error, closed}}
    gc_bif2 @info 1 quimbo:'+'/2 y3 #1 x1
    move x1 y3
    jump @loop
@client:
    gc_bif2 @info 1 quimbo:'+'/2 y1 #1 x1
    move x1 y1
    jump @loop
@ended:
    gc_bif2 @info 1 quimbo:'+'/2 y2 #1 x1
    move x1 y2
    jump @loop
@done:
    test_heap 4 0
    put_tuple2 x0 (y1 y2 y3)
    deallocate 4
    return

; acceptor(Listen, Main): accepts until accept fails; hands each connection
; to a handler process of its own, then tells Main how accepting ended.
function acceptor/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
@loop:
    move y0 x0
    move infinity x1
    call_ext 2 prim_socket:accept/2
    is_tagged_tuple @failed x0 2 ok
    get_tuple_element x0 1 y2
    move y1 x0
    move y2 x1
    test_heap 4 2
    put_list x0 [] x0
    put_list x1 x0 x2
    move sockets_echo x0
    move handler x1
    call_ext 3 quimbo:spawn/3
    ; The handler becomes the socket's owner (kiv option 1003, the
    ; controlling process); only the owner may hand it on.
    move x0 x3
    move y2 x0
    get_tuple_element x0 1 x0
    move kiv x1
    move #1003 x2
    move #0 x4
    call_ext 5 prim_socket:nif_setopt/5
    jump @loop
@failed:
    move x0 x1
    move y1 x0
    send
    deallocate 3
    return

; handler(Socket, Main): sends back what it receives until the peer
; closes, closes its end and tells Main {handled, Result}.
function handler/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
@loop:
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
    put_tuple2 x1 (handled y2)
    move y1 x0
    send
    deallocate 3
    return

; client(Port, N, Main): connects, sends "hello N", reads the echo and
; closes; tells Main {done, ok} or {done, What went wrong}.
function client/3
    allocate 4 3
    init_yregs (y3)
    move x0 y0
    move x1 y1
    move x2 y2
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 y3
    move y0 x0
    move #{family => inet, addr => loopback} x1
    put_map_assoc @info x1 x1 2 (port x0)
    move y3 x0
    call_ext 2 prim_socket:connect/2
    move y1 x0
    call_ext 1 quimbo:integer_to_list/1
    move x0 x1
    move "hello " x0
    call_ext 2 quimbo:'++'/2
    call_ext 1 quimbo:list_to_binary/1
    move x0 y1
    move y3 x0
    move y1 x1
    call_ext 2 prim_socket:send/2
    move y3 x0
    move y1 x1
    gc_bif1 @info 2 quimbo:byte_size/1 x1 x1
    move #5000 x2
    call_ext 3 prim_socket:recv/3
    is_tagged_tuple @wrong x0 2 ok
    get_tuple_element x0 1 x1
    is_eq_exact @wrong x1 y1
    move ok y1
    jump @close
@wrong:
    move x0 y1
@close:
    move y3 x0
    call_ext 1 prim_socket:close/1
    test_heap 3 0
    put_tuple2 x1 (done y1)
    move y2 x0
    send
    deallocate 4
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
