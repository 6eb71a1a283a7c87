; two_nodes: two nodes exchanging messages. This node starts a second
; drux node through a port, connects to it with the connection module
; dist_conn (lib/), sends a message to a process registered there, prints
; the reply and stops the other node.
;
;   build-release/drux -- -noshell -pa build-release/examples -s two_nodes main -s init stop
;
; A message to {Name, Node} goes to the process registered as Name on
; Node; the first one makes the runtime connect. Both nodes prove to each
; other that they know the same cookie; this node makes a new one for
; each run and hands it to the other through its environment.
module two_nodes
export main/0
export peer/0
export greeter/0

function main/0
    allocate 3 0
    init_yregs (y0 y1 y2)
    call 0 @cookie/0
    move x0 y0
    ; The other node is this program again: the executable is BINDIR/drux
    ; (start-up sets BINDIR), its code path the one this node was given,
    ; and -s two_nodes peer starts it as the peer.
    move "BINDIR" x0
    call_ext 1 os:getenv/1
    move "/drux" x1
    call_ext 2 quimbo:append/2
    move x0 y1
    move pa x0
    call_ext 1 init:get_argument/1
    get_tuple_element x0 1 x0      ; {ok, [[Folder, ...], ...]}
    get_hd x0 x0
    get_hd x0 x0
    test_heap 32 1
    put_list x0 ["-s", "two_nodes", "peer"] x0
    put_list "-pa" x0 x0
    put_list "-noshell" x0 x0
    put_list "--" x0 x0
    put_tuple2 x0 (args x0)
    put_tuple2 x1 ("TWO_NODES_COOKIE" y0)
    put_list x1 [] x1
    put_tuple2 x1 (env x1)
    put_list x1 [{line, 80}, exit_status] x1
    put_list x0 x1 x1
    put_tuple2 x0 (spawn_executable y1)
    call_ext 2 quimbo:open_port/2
    move x0 y1
    ; The peer prints the TCP port it listens on as its first line.
    call 1 @await/1
    get_tuple_element x0 1 x0      ; {data, {eol, Line}}
    get_tuple_element x0 1 x0
    call_ext 1 quimbo:list_to_integer/1
    move x0 y2

    ; This node is main@localhost; it knows where peer@localhost listens.
    move y0 x0
    call_ext 1 quimbo:list_to_binary/1
    move x0 x1
    test_heap 5 2
    put_tuple2 x2 ('peer@localhost' y2)
    put_list x2 [] x2
    move 'main@localhost' x0
    call_ext 3 dist_conn:start/3

    ; {greeter, peer@localhost} ! {self(), hello}, and the reply.
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (x1 hello)
    move {greeter, 'peer@localhost'} x0
    send
    move reply x0
    call 1 @await/1
    call_ext 1 quimbo:display/1

    ; Stop the peer; its port reports how it ended.
    move {greeter, 'peer@localhost'} x0
    move stop x1
    send
    move y1 x0
    call 1 @await/1
    call_ext 1 quimbo:display/1
    deallocate 3
    return

; peer(): started by -s two_nodes peer in the second node. It names the
; node, starts the greeter and prints where it listens; the node then runs
; until it is told to stop.
function peer/0
    allocate 1 0
    init_yregs (y0)
    move "TWO_NODES_COOKIE" x0
    call_ext 1 os:getenv/1
    call_ext 1 quimbo:list_to_binary/1
    move x0 x1
    move 'peer@localhost' x0
    move [] x2
    call_ext 3 dist_conn:start/3   ; {ok, TcpPort}
    get_tuple_element x0 1 y0
    move two_nodes x0
    move greeter x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move greeter x0
    call_ext 2 quimbo:register/2
    move y0 x0
    call_ext 1 quimbo:display/1
    deallocate 1
    return

; greeter(): answers {From, Msg} with {reply, {node(), Msg}}; stop stops
; its node.
function greeter/0
@loop:
    loop_rec @wait x0
    remove_message
    is_eq_exact @greet x0 stop
    call_ext_only 0 init:stop/0
@greet:
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x0
    bif0 quimbo:node/0 x2
    test_heap 6 3
    put_tuple2 x0 (x2 x0)
    put_tuple2 x2 (reply x0)
    move x1 x0
    move x2 x1
    send
    jump @loop
@wait:
    wait @loop

; await(Tag): Value of the next message {Tag, Value}; after a minute
; without one, the program fails with timeout.
function await/1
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
    wait_timeout @loop #60000
    timeout
    move timeout x0
    call_ext_last 1 quimbo:exit/1 1

; cookie(): a new secret, a string of 25 letters and digits from 16 bytes
; of /dev/urandom.
function cookie/0
    allocate 1 0
    init_yregs (y0)
    move "/dev/urandom" x0
    call_ext 1 prim_file:internal_name2native/1
    move [read] x1
    call_ext 2 prim_file:open_nif/2
    get_tuple_element x0 1 y0
    move y0 x0
    move #16 x1
    call_ext 2 prim_file:read_nif/2
    get_tuple_element x0 1 x0
    call_ext 1 binary:decode_unsigned/1
    move #36 x1
    call_ext 2 quimbo:integer_to_list/2
    move y0 x1
    move x0 y0
    move x1 x0
    call_ext 1 prim_file:close_nif/1
    move y0 x0
    deallocate 1
    return
