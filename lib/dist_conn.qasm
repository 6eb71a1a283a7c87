; dist_conn: a small connection module for distribution between drux nodes
; on one machine, over TCP on the loopback interface (prim_socket), with
; controller processes.
;
; start(Name, Cookie, Peers) names this node Name and starts the process
; registered as net_kernel, which listens on a port of the loopback
; interface and answers {ok, Port}. Peers is a list of {Node, Port}: where
; the other nodes listen. A send to a node that is not connected makes the
; runtime ask net_kernel to connect ({auto_connect, Node, Handle}); a node
; that is not among the peers is not connected.
;
; Every frame on the wire is a 4-byte big-endian length and its bytes. The
; handshake: the connecting side sends {hello, Name, Flags, Creation,
; Challenge}, the accepting side answers {hello, Name, Flags, Creation,
; Challenge, Digest} and the connecting side {ack, Digest}; a Digest is
; md5(Cookie ++ the other side's Challenge), a Challenge 16 bytes from
; /dev/urandom, and each side compares the digest it got with the one it
; expects in constant time. A side whose digest is wrong closes the socket.
; Each side then attaches the connection with the capability words both
; offered ANDed together (plus visible), the runtime refusing a word
; without a mandatory capability; after that the connection's process
; (its controller) writes the runtime's output as frames, and a reader
; process hands each frame it reads to the runtime.
module dist_conn
export start/3
export start/4
export start/5
export net_kernel/5
export acceptor/3
export accepted/3
export connector/5
export reader/2
export ticker/2

; start(Name, Cookie, Peers): start(Name, Cookie, Peers, 0).
function start/3
    move #0 x3
    call_only 4 @start/4

; start(Name, Cookie, Peers, Remove): start(Name, Cookie, Peers, Remove,
; 60000).
function start/4
    move #60000 x4
    call_only 5 @start/5

; start(Name, Cookie, Peers, Remove, TickTime): {ok, Port}. Remove:
; capability bits this node does not offer (0 normally; tests take
; mandatory ones away). TickTime: the milliseconds after which a peer
; that sent nothing is taken for dead (every node of a network needs the
; same); each connection sends a tick when it sent nothing for a quarter
; of it.
function start/5
    allocate 4 5
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    move x4 x1
    move {dist_conn, net_ticktime} x0
    call_ext 2 persistent_term:put/2
    move y0 x0
    move y1 x1
    move y2 x2
    move y3 x3
    deallocate 4
    allocate 0 4
    bif0 quimbo:self/0 x4
    test_heap 10 5
    put_list x3 [] x3
    put_list x2 x3 x3
    put_list x1 x3 x3
    put_list x0 x3 x3
    put_list x4 x3 x2
    move dist_conn x0
    move net_kernel x1
    call_ext 3 quimbo:spawn/3
@wait:
    loop_rec @block x0
    is_tagged_tuple @next x0 2 dist_conn_started
    remove_message
    get_tuple_element x0 1 x0
    test_heap 3 1
    put_tuple2 x0 (ok x0)
    deallocate 0
    return
@next:
    loop_rec_end @wait
@block:
    wait @wait

; net_kernel(Parent, Name, Cookie, Peers, Remove): y0 Cookie, y1 Peers,
; y2 the listening socket, y3 the capability word offered.
function net_kernel/5
    allocate 5 5
    init_yregs (y2 y3 y4)
    move x0 y4
    move x2 y0
    move x3 y1
    move x4 y3
    move x1 y2
    move net_kernel x0
    bif0 quimbo:self/0 x1
    call_ext 2 quimbo:register/2
    move y2 x0
    move #0 x1
    call_ext 2 quimbo:setnode/2
    move y3 x0
    call 1 @offered/1
    move x0 y3
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 y2
    move y2 x0
    move #{family => inet, port => 0, addr => loopback} x1
    call_ext 2 prim_socket:bind/2
    move y2 x0
    move #16 x1
    call_ext 2 prim_socket:listen/2
    ; The acceptor, and the port it listens on for the parent.
    move y3 x0
    test_heap 6 1
    put_list x0 [] x0
    put_list y0 x0 x0
    put_list y2 x0 x2
    move dist_conn x0
    move acceptor x1
    call_ext 3 quimbo:spawn/3
    move y2 x0
    get_tuple_element x0 1 x0
    call_ext 1 prim_socket:nif_sockname/1
    get_tuple_element x0 1 x0
    get_map_elements @info x0 (port x1)
    test_heap 3 2
    put_tuple2 x1 (dist_conn_started x1)
    move y4 x0
    send
@loop:
    loop_rec @block x0
    remove_message
    is_tagged_tuple @loop x0 3 auto_connect
    get_tuple_element x0 1 x1
    get_tuple_element x0 2 x2
    move x1 x0
    move x2 x1
    move y1 x2
    move y0 x3
    move y3 x4
    call 5 @auto_connect/5
    jump @loop
@block:
    wait @loop

; offered(Remove): the default capability word without the bits of Remove.
function offered/1
    allocate 1 1
    move x0 y0
    call_ext 0 qrts_internal:get_dflags/0
    get_tuple_element x0 1 x0
    gc_bif1 @info 1 quimbo:'bnot'/1 y0 x1
    gc_bif2 @info 2 quimbo:'band'/2 x0 x1 x0
    deallocate 1
    return

; auto_connect(Node, Handle, Peers, Cookie, Word): a connector for a peer;
; the pending connection to any other node is given up.
function auto_connect/5
    allocate 4 5
    move x0 y0
    move x1 y1
    move x3 y2
    move x4 y3
    move #1 x1
    call_ext 3 lists:keyfind/3
    is_tuple @unknown x0
    ; connector(Node, Port, Cookie, Word, Handle)
    get_tuple_element x0 1 x1
    move y0 x0
    test_heap 10 2
    put_list y1 [] x2
    put_list y3 x2 x2
    put_list y2 x2 x2
    put_list x1 x2 x2
    put_list x0 x2 x2
    move dist_conn x0
    move connector x1
    call_ext_last 3 quimbo:spawn/3 4
@unknown:
    move y0 x0
    move y1 x1
    call_ext_last 2 qrts_internal:abort_pending_connection/2 4

; ---------------------------------------------------------------------------
; Frames

; send_frame(Socket, Term): the term's bytes with their length in front.
function send_frame/2
    allocate 2 2
    init_yregs (y1)
    move x0 y0
    move x1 x0
    call_ext 1 quimbo:term_to_binary/1
    move x0 y1
    gc_bif1 @info 1 quimbo:byte_size/1 x0 x0
    gc_bif2 @info 1 quimbo:'+'/2 x0 #4294967296 x0
    call_ext 1 binary:encode_unsigned/1
    move #1 x1
    move #4 x2
    call_ext 3 binary:part/3
    test_heap 4 1
    put_list y1 [] x1
    put_list x0 x1 x1
    move y0 x0
    call_ext_last 2 prim_socket:send/2 2

; recv_frame(Socket): {ok, Binary} or {error, Reason}.
function recv_frame/1
    allocate 1 1
    move x0 y0
    move #4 x1
    move infinity x2
    call_ext 3 prim_socket:recv/3
    is_tagged_tuple @done x0 2 ok
    get_tuple_element x0 1 x0
    call_ext 1 binary:decode_unsigned/1
    is_eq_exact @body x0 #0
    move {ok, <<>>} x0
    deallocate 1
    return
@body:
    move x0 x1
    move y0 x0
    move infinity x2
    call_ext_last 3 prim_socket:recv/3 1
@done:
    deallocate 1
    return

; recv_term(Socket): the term of the next frame, or {error, Reason}.
function recv_term/1
    allocate 0 1
    call 1 @recv_frame/1
    is_tagged_tuple @done x0 2 ok
    get_tuple_element x0 1 x0
    call_ext_last 1 quimbo:binary_to_term/1 0
@done:
    deallocate 0
    return

; ---------------------------------------------------------------------------
; Authentication

; challenge(): 16 bytes from /dev/urandom.
function challenge/0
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
    gc_bif1 @info 1 quimbo:byte_size/1 x0 x1
    is_eq_exact @info x1 #16
    move y0 x1
    move x0 y0
    move x1 x0
    call_ext 1 prim_file:close_nif/1
    move y0 x0
    deallocate 1
    return

; digest(Cookie, Challenge): md5 of the two.
function digest/2
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x0
    call_ext_only 1 quimbo:md5/1

; same(A, B): true when the binaries are equal; every byte is looked at
; whatever the first difference, so the time tells nothing of where it is.
function same/2
    allocate 2 2
    init_yregs (y0)
    move x1 y1
    gc_bif1 @info 2 quimbo:byte_size/1 x0 x2
    gc_bif1 @info 3 quimbo:byte_size/1 x1 x3
    is_eq_exact @differ x2 x3
    call_ext 1 quimbo:binary_to_list/1
    move x0 y0
    move y1 x0
    call_ext 1 quimbo:binary_to_list/1
    move x0 x1
    move y0 x0
    move #0 x2
    call 3 @xor_all/3
    is_eq_exact @differ x0 #0
    move true x0
    deallocate 2
    return
@differ:
    move false x0
    deallocate 2
    return

; xor_all(As, Bs, Acc): Acc bor the xor of each pair of bytes.
function xor_all/3
@loop:
    is_nonempty_list @done x0
    get_list x0 x3 x0
    get_list x1 x4 x1
    gc_bif2 @info 5 quimbo:'bxor'/2 x3 x4 x3
    gc_bif2 @info 5 quimbo:'bor'/2 x2 x3 x2
    jump @loop
@done:
    move x2 x0
    return

; ---------------------------------------------------------------------------
; The accepting side

; acceptor(Listen, Cookie, Word): a process per accepted connection, made
; the socket's owner.
function acceptor/3
    allocate 4 3
    init_yregs (y3)
    move x0 y0
    move x1 y1
    move x2 y2
@loop:
    move y0 x0
    move infinity x1
    call_ext 2 prim_socket:accept/2
    is_tagged_tuple @loop x0 2 ok
    get_tuple_element x0 1 y3
    move y2 x0
    test_heap 6 1
    put_list x0 [] x0
    put_list y1 x0 x0
    put_list y3 x0 x2
    move dist_conn x0
    move accepted x1
    call_ext 3 quimbo:spawn/3
    move x0 x3
    move y3 x0
    get_tuple_element x0 1 x0
    move kiv x1
    move #1003 x2
    move #0 x4
    call_ext 5 prim_socket:nif_setopt/5
    jump @loop

; accepted(Socket, Cookie, Word): the handshake of the accepting side,
; then this process controls the connection. y0 Socket, y1 Cookie, y2
; Word, y3 the peer's hello, y4 this side's challenge, y5 a digest.
function accepted/3
    allocate 6 3
    init_yregs (y3 y4 y5)
    move x0 y0
    move x1 y1
    move x2 y2
    call 1 @recv_term/1
    is_tagged_tuple @fail x0 5 hello
    move x0 y3
    call 0 @challenge/0
    move x0 y4
    ; {hello, Name, Word, Creation, Challenge, digest(Cookie, PeerChallenge)}
    move y3 x0
    get_tuple_element x0 4 x1
    move y1 x0
    call 2 @digest/2
    move x0 y5
    call_ext 0 qrts_internal:get_creation/0
    move x0 x2
    bif0 quimbo:node/0 x1
    test_heap 7 3
    put_tuple2 x1 (hello x1 y2 x2 y4 y5)
    move y0 x0
    call 2 @send_frame/2
    ; {ack, digest(Cookie, Challenge)} proves the peer has the cookie.
    move y0 x0
    call 1 @recv_term/1
    is_tagged_tuple @fail x0 2 ack
    get_tuple_element x0 1 y5
    move y1 x0
    move y4 x1
    call 2 @digest/2
    move y5 x1
    call 2 @same/2
    is_eq_exact @fail x0 true
    ; A pending connection for the peer, then attach.
    move y3 x0
    get_tuple_element x0 1 x0
    call_ext 1 qrts_internal:new_connection/1
    move x0 y4
    move y3 x0
    get_tuple_element x0 1 x1
    get_tuple_element x0 2 x2
    get_tuple_element x0 3 x3
    move y2 x0
    gc_bif2 @info 4 quimbo:'band'/2 x0 x2 x2
    move y0 x0
    call 4 @attach/4
    ; Refused: the pending connection is given up.
    move y3 x0
    get_tuple_element x0 1 x0
    move y4 x1
    call_ext_last 2 qrts_internal:abort_pending_connection/2 6
@fail:
    move y0 x0
    call_ext_last 1 prim_socket:close/1 6

; ---------------------------------------------------------------------------
; The connecting side

; connector(Node, Port, Cookie, Word, Handle): connects, the handshake of
; the connecting side, then this process controls the connection. y0
; Socket, y1 Cookie, y2 Word, y3 Node, y4 this side's challenge, y5 the
; peer's hello, y6 Handle.
function connector/5
    allocate 7 5
    init_yregs (y0 y4 y5)
    move x2 y1
    move x3 y2
    move x0 y3
    move x4 y6
    move x1 y5
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    is_tagged_tuple @abort x0 2 ok
    get_tuple_element x0 1 y0
    move y5 x0
    move #{family => inet, addr => loopback} x1
    put_map_assoc @info x1 x1 2 (port x0)
    move y0 x0
    call_ext 2 prim_socket:connect/2
    is_eq_exact @fail x0 ok
    call 0 @challenge/0
    move x0 y4
    call_ext 0 qrts_internal:get_creation/0
    move x0 x2
    bif0 quimbo:node/0 x1
    test_heap 6 3
    put_tuple2 x1 (hello x1 y2 x2 y4)
    move y0 x0
    call 2 @send_frame/2
    ; {hello, Node, Word, Creation, Challenge, Digest}: the peer we meant,
    ; and it has the cookie.
    move y0 x0
    call 1 @recv_term/1
    is_tagged_tuple @fail x0 6 hello
    get_tuple_element x0 1 x1
    is_eq_exact @fail x1 y3
    move x0 y5
    move y1 x0
    move y4 x1
    call 2 @digest/2
    move y5 x1
    get_tuple_element x1 5 x1
    call 2 @same/2
    is_eq_exact @fail x0 true
    move y5 x0
    get_tuple_element x0 4 x1
    move y1 x0
    call 2 @digest/2
    test_heap 3 1
    put_tuple2 x1 (ack x0)
    move y0 x0
    call 2 @send_frame/2
    move y5 x0
    get_tuple_element x0 2 x2
    get_tuple_element x0 3 x3
    move y3 x1
    move y2 x0
    gc_bif2 @info 4 quimbo:'band'/2 x0 x2 x2
    move y0 x0
    call 4 @attach/4
    jump @abort
@fail:
    move y0 x0
    call_ext 1 prim_socket:close/1
@abort:
    move y3 x0
    move y6 x1
    call_ext_last 2 qrts_internal:abort_pending_connection/2 7

; ---------------------------------------------------------------------------
; The connection

; attach(Socket, Node, Word, Creation): this process controls the pending
; connection to Node, a linked reader hands in what comes, and the
; runtime's output goes out as frames until the connection or the socket
; ends. Returns (the socket closed) only when the runtime refuses the word
; (it lacks a mandatory capability). A linked ticker sends this process
; tick every quarter of the tick time: a connection that received nothing
; for four of them ends with the reason net_tick_timeout (the peer hangs
; without closing its socket), and one that sent nothing for one sends an
; empty frame, which the peer counts as input. y0 Socket, y1 the handle,
; y2 the input count and y3 the output count at the last tick, y4 the
; ticks since the input count last moved.
function attach/4
    allocate 5 4
    init_yregs (y1 y2 y3 y4)
    move x0 y0
    gc_bif2 @info 4 quimbo:'bor'/2 x2 #1 x2
    test_heap 3 4
    put_tuple2 x2 (x2 x3)
    move x1 x0
    bif0 quimbo:self/0 x1
    call_ext 3 qrts_internal:create_dist_channel/3
    is_tagged_tuple @refused x0 2 ok
    get_tuple_element x0 1 y1
    move y1 x1
    move y0 x0
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x2
    move dist_conn x0
    move reader x1
    call_ext 3 quimbo:spawn_link/3
    move x0 x1
    move y1 x0
    call_ext 2 quimbo:dist_ctrl_input_handler/2
    move {dist_conn, net_ticktime} x0
    move #60000 x1
    call_ext 2 persistent_term:get/2
    gc_bif2 @info 1 quimbo:'div'/2 x0 #4 x0
    bif0 quimbo:self/0 x1
    test_heap 4 2
    put_list x0 [] x0
    put_list x1 x0 x2
    move dist_conn x0
    move ticker x1
    call_ext 3 quimbo:spawn_link/3
    move #-1 y2
    move #-1 y3
    move #0 y4
@next:
    move y1 x0
    call_ext 1 quimbo:dist_ctrl_get_data/1
    is_eq_exact @data x0 none
    move y1 x0
    call_ext 1 quimbo:dist_ctrl_get_data_notification/1
@wait:
    loop_rec @block x0
    remove_message
    is_eq_exact @next x0 tick
    move y1 x0
    call_ext 1 quimbo:dist_get_stat/1
    get_tuple_element x0 2 x2
    get_tuple_element x0 1 x1
    is_eq_exact @input x1 y2
    gc_bif2 @info 3 quimbo:'+'/2 y4 #1 x1
    move x1 y4
    is_lt @dead x1 #4
    jump @quiet
@dead:
    move net_tick_timeout x0
    call_ext_last 1 quimbo:exit/1 5
@input:
    move x1 y2
    move #0 y4
@quiet:
    is_eq_exact @sent x2 y3
    move y0 x0
    move <<>> x1
    call 2 @send_data/2
    jump @wait
@sent:
    move x2 y3
    jump @wait
@block:
    wait @wait
@data:
    get_hd x0 x1
    move y0 x0
    call 2 @send_data/2
    jump @next
@refused:
    move y0 x0
    call_ext_last 1 prim_socket:close/1 5

; ticker(Controller, Interval): sends Controller the message tick every
; Interval milliseconds; nothing is sent to it.
function ticker/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    remove_message
    jump @loop
@wait:
    wait_timeout @loop y1
    timeout
    move y0 x0
    move tick x1
    send
    jump @loop

; send_data(Socket, Binary): the bytes as one frame.
function send_data/2
    allocate 2 2
    move x0 y0
    move x1 y1
    gc_bif1 @info 2 quimbo:byte_size/1 x1 x0
    gc_bif2 @info 2 quimbo:'+'/2 x0 #4294967296 x0
    call_ext 1 binary:encode_unsigned/1
    move #1 x1
    move #4 x2
    call_ext 3 binary:part/3
    test_heap 4 1
    put_list y1 [] x1
    put_list x0 x1 x1
    move y0 x0
    call_ext_last 2 prim_socket:send/2 2

; reader(Socket, Handle): frames read are the connection's input; the
; connection goes when the socket does.
function reader/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    move y0 x0
    call 1 @recv_frame/1
    is_tagged_tuple @closed x0 2 ok
    get_tuple_element x0 1 x1
    move y1 x0
    call_ext 2 quimbo:dist_ctrl_put_data/2
    jump @loop
@closed:
    get_tuple_element x0 1 x0
    test_heap 3 1
    put_tuple2 x0 (connection_closed x0)
    call_ext_last 1 quimbo:exit/1 2
