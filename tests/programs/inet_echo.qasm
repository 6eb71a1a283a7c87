; inet_echo: a TCP echo server over prim_inet (the tcp_inet driver) on the
; loopback interface, and 50 clients at once, each sending 1000 messages
; framed with {packet, 4} and reading each one back before the next.
;
; One process accepts; each connection it accepts gets a handler process
; of its own, made the socket's owner (controlling_process), which reads
; with {active, once}: one {tcp, S, Message} at a time, the next only after
; it asked for it again. Each handler echoes until its client closes
; ({tcp_closed, S}). At the end the listening socket is closed under the
; accepting process, whose accept then answers {error, closed}.
module inet_echo
export main/1
export acceptor/2
export handler/2
export client/3

function main/1
    ; y0 the listening socket, y1 its port number.
    allocate 2 1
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
    move #64 x1
    call_ext 2 prim_inet:listen/2
    ; Accepted sockets take the listening socket's settings: packet 4
    ; framing, binaries.
    move y0 x0
    move [{packet, 4}, {mode, binary}] x1
    call_ext 2 prim_inet:setopts/2

    bif0 quimbo:self/0 x1
    move y0 x0
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x2
    move inet_echo x0
    move acceptor x1
    call_ext 3 quimbo:spawn/3

    ; 50 clients; each says {done, Result}, and each connection's handler
    ; {handled, How} when its client has gone.
    move y1 x0
    move #50 x1
    call 2 @start_clients/2
    move #100 x0
    call 1 @collect/1
    move clients_ok_handlers_closed_others x1
    call 2 @show/2

    ; Closing the listening socket ends the accept that waits on it.
    move y0 x0
    call_ext 1 prim_inet:close/1
    call 0 @receive_any/0
    move acceptor x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; start_clients(PortNo, N): N client processes.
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
    move inet_echo x0
    move client x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    move x1 y1
    jump @loop
@done:
    deallocate 2
    return

; collect(N): waits for N messages and counts them: {ClientsOk,
; HandlersClosed, Others}.
function collect/1
    allocate 4 1
    move x0 y0
    move #0 y1
    move #0 y2
    move #0 y3
@loop:
    is_ne_exact @done y0 #0
    call 0 @receive_any/0
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 x1
    move x1 y0
    is_ne_exact @client x0 {done, ok}
    is_ne_exact @closed x0 {handled, closed}
    gc_bif2 @none 1 quimbo:'+'/2 y3 #1 x1
    move x1 y3
    ; what went wrong, for the reader of a failed run
    call_ext 1 quimbo:display/1
    jump @loop
@client:
    gc_bif2 @none 1 quimbo:'+'/2 y1 #1 x1
    move x1 y1
    jump @loop
@closed:
    gc_bif2 @none 1 quimbo:'+'/2 y2 #1 x1
    move x1 y2
    jump @loop
@done:
    test_heap 4 0
    put_tuple2 x0 (y1 y2 y3)
    deallocate 4
    return

; acceptor(Listen, Main): accepts until accept fails, handing each
; connection to a handler of its own; then tells Main how accepting ended.
function acceptor/2
    allocate 4 2
    init_yregs (y2 y3)
    move x0 y0
    move x1 y1
@loop:
    move y0 x0
    move infinity x1
    call_ext 2 prim_inet:accept/2
    is_tagged_tuple @failed x0 2 ok
    get_tuple_element x0 1 y2
    move y1 x0
    move y2 x1
    test_heap 4 2
    put_list x0 [] x0
    put_list x1 x0 x2
    move inet_echo x0
    move handler x1
    call_ext 3 quimbo:spawn/3
    ; The handler becomes the owner, and is told so once it is: only then
    ; do the socket's messages go to it.
    move x0 y3
    move x0 x1
    move y2 x0
    call_ext 2 prim_inet:controlling_process/2
    move y3 x0
    move go x1
    send
    jump @loop
@failed:
    move x0 x1
    move y1 x0
    send
    deallocate 4
    return

; handler(Socket, Main): echoes each message, one at a time with
; {active, once}, until the client closes; then tells Main.
function handler/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call 0 @receive_any/0
@loop:
    move y0 x0
    move [{active, once}] x1
    call_ext 2 prim_inet:setopts/2
    call 0 @receive_any/0
    is_tagged_tuple @other x0 3 tcp
    get_tuple_element x0 2 x1
    move y0 x0
    call_ext 2 prim_inet:send/2
    jump @loop
@other:
    is_tagged_tuple @report x0 2 tcp_closed
    move closed x0
@report:
    test_heap 3 1
    put_tuple2 x1 (handled x0)
    move y1 x0
    send
    deallocate 2
    return

; client(PortNo, N, Main): connects, sends 1000 messages <<N:32, I:32>>,
; reading each echo before the next, closes, and tells Main {done, ok} or
; {done, What went wrong}.
function client/3
    allocate 4 3
    init_yregs (y3)
    move x0 y0
    move x1 y1
    move x2 y2
    move tcp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 y3
    move y3 x0
    move loopback x1
    move y0 x2
    move #10000 x3
    call_ext 4 prim_inet:connect/4
    is_eq_exact @wrong x0 ok
    move y3 x0
    move [{packet, 4}, {mode, binary}] x1
    call_ext 2 prim_inet:setopts/2
    move #1000 y0
@loop:
    is_ne_exact @close y0 #0
    bs_create_bin @none 0 0 1 x1 (integer 1 1 [] y1 32 integer 2 1 [] y0 32)
    move y3 x0
    call_ext 2 prim_inet:send/2
    is_eq_exact @wrong x0 ok
    move y3 x0
    move #0 x1
    move #10000 x2
    call_ext 3 prim_inet:recv/3
    is_tagged_tuple @wrong x0 2 ok
    get_tuple_element x0 1 x0
    move y1 x1
    move y0 x2
    call 3 @is_echo/3
    is_eq_exact @wrong x0 ok
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop
@close:
    move ok x0
@wrong:
    move x0 y0
    move y3 x0
    call_ext 1 prim_inet:close/1
    test_heap 3 0
    put_tuple2 x1 (done y0)
    move y2 x0
    send
    deallocate 4
    return

; is_echo(Bin, N, I): ok when Bin is <<N:32, I:32>>, else {wrong, Bin}.
function is_echo/3
    bs_start_match4 @wrong 3 x0 x3
    bs_get_integer2 @wrong x3 4 #32 1 0 x4
    is_eq_exact @wrong x4 x1
    bs_get_integer2 @wrong x3 4 #32 1 0 x4
    is_eq_exact @wrong x4 x2
    bs_test_tail2 @wrong x3 0
    move ok x0
    return
@wrong:
    test_heap 3 1
    put_tuple2 x0 (wrong x0)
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
