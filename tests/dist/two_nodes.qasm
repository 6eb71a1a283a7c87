; two_nodes: two drux nodes on the loopback interface, connected by the
; connection module of lib/ (dist_conn) with controller processes. Node b
; (and c, which offers too few capabilities, and s) is started with
;     -run two_nodes peer Name Cookie Remove
; and prints {ready, Port}; node a with
;     -run two_nodes main Cookie PortB PortC PortS
; runs the checks and prints one line per check, {kill_b, now} when it is
; ready for b to be killed (run_two_nodes.py kills it with SIGKILL) and
; {stop_s, now} when it is ready for s to hang (SIGSTOP). Every node has
; the tick time of 10 seconds.
module two_nodes
export main/1
export peer/1
export echo/0
export victim/2
export requester/1
export reporter/1
export run/1

; ---------------------------------------------------------------------------
; The peer

; peer([Name, Cookie, Remove]): starts the node, the process registered
; as echo, and waits for ever.
function peer/1
    allocate 3 1
    init_yregs (y1 y2)
    get_list x0 x1 x0
    move x0 y0
    move x1 x0
    call_ext 1 quimbo:list_to_atom/1
    move x0 y1
    move y0 x0
    get_list x0 x1 x0
    move x0 y0
    move x1 x0
    call_ext 1 quimbo:list_to_binary/1
    move x0 y2
    move y0 x0
    get_hd x0 x0
    call_ext 1 quimbo:list_to_integer/1
    move x0 x3
    move [] x2
    move y2 x1
    move y1 x0
    move #10000 x4
    call_ext 5 dist_conn:start/5
    get_tuple_element x0 1 y0
    move two_nodes x0
    move echo x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move echo x0
    call_ext 2 quimbo:register/2
    move y0 x0
    move ready x1
    call 2 @show/2
@forever:
    wait @forever

; echo(): {From, whoami} is answered {echo_pid, self()}, {From, {victim,
; Link}} with {victim, Pid} of a new process (linked to From when Link is
; true), {From, Msg} with Msg.
function echo/0
    allocate 1 0
    init_yregs (y0)
@loop:
    loop_rec @wait x0
    remove_message
    is_tuple @loop x0
    test_arity @loop x0 2
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    is_ne_exact @whoami x2 whoami
    is_tagged_tuple @plain x2 2 victim
    move x1 y0
    get_tuple_element x2 1 x2
    test_heap 4 3
    put_list x2 [] x2
    put_list x1 x2 x2
    move two_nodes x0
    move victim x1
    call_ext 3 quimbo:spawn/3
    test_heap 3 1
    put_tuple2 x1 (victim x0)
    move y0 x0
    send
    jump @loop
@whoami:
    move x1 x0
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (echo_pid x1)
    send
    jump @loop
@plain:
    move x1 x0
    move x2 x1
    send
    jump @loop
@wait:
    wait @loop

; victim(From, Link): linked to From when Link is true; exits with Reason
; when told {die, Reason}.
function victim/2
    allocate 0 2
    is_eq_exact @wait x1 true
    call_ext 1 quimbo:link/1
@wait:
    loop_rec @block x0
    is_tagged_tuple @next x0 2 die
    remove_message
    get_tuple_element x0 1 x0
    call_ext_last 1 quimbo:exit/1 0
@next:
    loop_rec_end @wait
@block:
    wait @wait

; requester(Main): asks b for a process running reporter(Main), linked to
; this one, and ends (reason normal) before the reply can come back.
function requester/1
    allocate 0 1
    test_heap 2 1
    put_list x0 [] x3
    move [link] x4
    move reporter x2
    move two_nodes x1
    move 'b@localhost' x0
    call_ext 5 quimbo:spawn_request/5
    move ok x0
    deallocate 0
    return

; reporter(Main): Main ! {reporter, self()}, then as victim(Main, false).
function reporter/1
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (reporter x1)
    send
    move false x1
    call_only 2 @victim/2

; ---------------------------------------------------------------------------
; The checks, on node a

; main([Cookie, PortB, PortC, PortS]): the program runs in a process of its own
; (this one has a name already), and the runtime halts when it ends.
function main/1
    allocate 0 1
    test_heap 2 1
    put_list x0 [] x2
    move two_nodes x0
    move run x1
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move process x0
    call_ext 2 quimbo:monitor/2
    move 'DOWN' x0
    call 1 @await5/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; y0 the echo process of b, y1 a victim, y2 a monitor reference.
function run/1
    allocate 3 1
    init_yregs (y0 y1 y2)
    call 1 @start/1

    ; Subscribed to every node's comings and goings, with the node type
    ; and the nodedown reason: the answer is the earlier count, 0.
    move true x1
    move {monitor_nodes, #{node_type => all, nodedown_reason => true}} x0
    call_ext 2 quimbo:process_flag/2
    move monitor_nodes x1
    call 2 @show/2

    ; A registered name on b, then its pid.
    call_ext 0 quimbo:nodes/0
    move nodes_before x1
    call 2 @show/2
    move hello x0
    call 1 @ask_echo/1
    move hello x0
    call 1 @await_atom/1
    move registered_name_reply x1
    call 2 @show/2
    call_ext 0 quimbo:nodes/0
    move nodes_after x1
    call 2 @show/2
    move nodeup x0
    move 'b@localhost' x1
    call 2 @await_node/2
    move nodeup x1
    call 2 @show/2
    move connected x0
    move #{node_type => true} x1
    call_ext 2 quimbo:nodes/2
    move nodes_connected_info x1
    call 2 @show/2
    move [this] x0
    move #{connection_id => true, node_type => true} x1
    call_ext 2 quimbo:nodes/2
    move nodes_this_info x1
    call 2 @show/2
    move whoami x0
    call 1 @ask_echo/1
    move echo_pid x0
    call 1 @await/1
    move x0 y0
    bif1 @info quimbo:node/1 y0 x0
    move echo_pid_node x1
    call 2 @show/2
    move y0 x0
    move ping x1
    call 2 @ask/2
    move ping x0
    call 1 @await_atom/1
    move pid_reply x1
    call 2 @show/2

    ; Many messages through b and back, each in its order.
    move y0 x0
    move #0 x1
    call 2 @send_many/2
    move #0 x0
    call 1 @receive_many/1
    move in_order x1
    call 2 @show/2

    ; 10 MB there and back, in fragments.
    move <<7>> x0
    move #10000000 x1
    call_ext 2 binary:copy/2
    test_heap 3 1
    put_tuple2 x1 (big x0)
    move y0 x0
    call 2 @ask/2
    move big x0
    call 1 @await/1
    move x0 y1
    gc_bif1 @info 1 quimbo:byte_size/1 y1 x0
    move big_size x1
    call 2 @show/2
    move y1 x0
    call_ext 1 quimbo:crc32/1
    move big_crc x1
    call 2 @show/2

    ; A process on b links to this one and dies: an 'EXIT' message.
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    move {victim, true} x1
    move y0 x0
    call 2 @ask/2
    move victim x0
    call 1 @await/1
    move x0 y1
    move {die, boom} x1
    send
    move y1 x0
    call 1 @await_exit/1
    move link_exit x1
    call 2 @show/2

    ; A process on b monitored from here dies: a 'DOWN' message.
    move {victim, false} x1
    move y0 x0
    call 2 @ask/2
    move victim x0
    call 1 @await/1
    move x0 y1
    move process x0
    move y1 x1
    call_ext 2 quimbo:monitor/2
    move x0 y2
    move y1 x0
    move {die, bang} x1
    send
    move y2 x0
    call 1 @await_down/1
    move monitor_down x1
    call 2 @show/2

    ; A process spawned on b by request and monitored: the reply names
    ; it, and its end comes as a 'DOWN' message with the request's
    ; reference.
    move [monitor] x0
    call 1 @spawn_victim/1
    move x0 y2
    call 1 @await_spawn_reply/1
    get_tuple_element x0 1 x1
    move x1 y1
    get_tuple_element x0 0 x0
    bif1 @info quimbo:node/1 y1 x1
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    move spawn_monitor x1
    call 2 @show/2
    move y1 x0
    move {die, spawned} x1
    send
    move y2 x0
    call 1 @await_down/1
    move spawn_monitor_down x1
    call 2 @show/2

    ; Spawned linked: its exit reaches this process, which traps exits.
    move [link] x0
    call 1 @spawn_victim/1
    call 1 @await_spawn_reply/1
    get_tuple_element x0 1 x0
    move x0 y1
    move {die, linked} x1
    send
    move y1 x0
    call 1 @await_exit/1
    move spawn_link_exit x1
    call 2 @show/2

    ; A requester that asked for a link and ended normally before the
    ; reply came: the new process gets the requester's exit, normal, and
    ; keeps running (an exit noproc would end it); told to die here, its
    ; end comes as a 'DOWN' message.
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move requester x1
    move two_nodes x0
    call_ext 3 quimbo:spawn/3
    move reporter x0
    call 1 @await/1
    move x0 y1
    move process x0
    move y1 x1
    call_ext 2 quimbo:monitor/2
    move x0 y2
    move y1 x0
    move {die, survived} x1
    send
    move y2 x0
    call 1 @await_down/1
    move spawn_requester_gone x1
    call 2 @show/2

    ; A module b does not have: the process starts, and dies of undef.
    move [monitor] x4
    move [] x3
    move f x2
    move no_such_module x1
    move 'b@localhost' x0
    call_ext 5 quimbo:spawn_request/5
    move x0 y2
    call 1 @await_spawn_reply/1
    get_tuple_element x0 0 x0
    move spawn_undef x1
    call 2 @show/2
    move y2 x0
    call 1 @await_down/1
    get_tuple_element x0 3 x1
    move #1 x0
    bif2 @info quimbo:element/2 x0 x1 x0
    move spawn_undef_down x1
    call 2 @show/2

    ; An option b does not take, then one this node does not take: error
    ; replies.
    move [{priority, bogus}] x0
    call 1 @spawn_victim/1
    call 1 @await_spawn_reply/1
    move spawn_badopt_remote x1
    call 2 @show/2
    move [{monitor, [bogus]}] x0
    call 1 @spawn_victim/1
    call 1 @await_spawn_reply/1
    move spawn_badopt_local x1
    call 2 @show/2

    ; A node that is not among the peers cannot be reached.
    move [monitor] x4
    move [] x3
    move f x2
    move m x1
    move 'd@localhost' x0
    call_ext 5 quimbo:spawn_request/5
    call 1 @await_spawn_reply/1
    move spawn_noconnection x1
    call 2 @show/2

    ; c offers too few capabilities: the connection is refused.
    move 'c@localhost' x0
    move true x1
    call_ext 2 quimbo:monitor_node/2
    move {echo, 'c@localhost'} x0
    move {none, hello} x1
    send
    move nodedown x0
    call 1 @await/1
    move refused x1
    call 2 @show/2
    call_ext 0 quimbo:nodes/0
    move nodes_without_c x1
    call 2 @show/2

    ; b is killed: nodedown.
    move 'b@localhost' x0
    move true x1
    call_ext 2 quimbo:monitor_node/2
    move now x0
    move kill_b x1
    call 2 @show/2
    move nodedown x0
    call 1 @await/1
    move nodedown x1
    call 2 @show/2
    move nodedown x0
    move 'b@localhost' x1
    call 2 @await_node/2
    move nodes_nodedown x1
    call 2 @show/2
    call_ext 0 quimbo:nodes/0
    move nodes_at_end x1
    call 2 @show/2

    ; s stops (SIGSTOP) without closing its socket: its silence for the
    ; tick time ends the connection with the reason net_tick_timeout.
    move {echo, 's@localhost'} x0
    move hi x1
    call 2 @ask/2
    move hi x0
    call 1 @await_atom/1
    move 's@localhost' x0
    move true x1
    call_ext 2 quimbo:monitor_node/2
    move now x0
    move stop_s x1
    call 2 @show/2
    move nodedown x0
    call 1 @await/1
    move nodedown_s x1
    call 2 @show/2
    move nodedown x0
    move 's@localhost' x1
    call 2 @await_node/2
    move nodes_tick_timeout x1
    call 2 @show/2

    ; Unsubscribed: the answer is the count, 1.
    move false x1
    move {monitor_nodes, #{node_type => all, nodedown_reason => true}} x0
    call_ext 2 quimbo:process_flag/2
    move monitor_nodes_off x1
    call 2 @show/2
    deallocate 3
    return

; start([Cookie, PortB, PortC, PortS]): node a, knowing where b, c and s
; listen, with the test's tick time of 10 seconds (every node has it).
function start/1
    allocate 4 1
    init_yregs (y1 y2 y3)
    get_list x0 x1 x0
    move x0 y0
    move x1 x0
    call_ext 1 quimbo:list_to_binary/1
    move x0 y1
    move y0 x0
    get_list x0 x1 x0
    move x0 y0
    move x1 x0
    call_ext 1 quimbo:list_to_integer/1
    move x0 y2
    move y0 x0
    get_list x0 x1 x0
    move x0 y0
    move x1 x0
    call_ext 1 quimbo:list_to_integer/1
    move x0 y3
    move y0 x0
    get_hd x0 x0
    call_ext 1 quimbo:list_to_integer/1
    test_heap 15 1
    put_tuple2 x0 ('s@localhost' x0)
    put_list x0 [] x0
    put_tuple2 x1 ('c@localhost' y3)
    put_list x1 x0 x0
    put_tuple2 x1 ('b@localhost' y2)
    put_list x1 x0 x2
    move y1 x1
    move 'a@localhost' x0
    move #0 x3
    move #10000 x4
    call_ext_last 5 dist_conn:start/5 4

; spawn_victim(Opts): spawn_request(b@localhost, two_nodes, victim,
; [self(), false], Opts): the request's reference.
function spawn_victim/1
    allocate 1 1
    move x0 y0
    bif0 quimbo:self/0 x1
    test_heap 4 2
    put_list false [] x3
    put_list x1 x3 x3
    move y0 x4
    move victim x2
    move two_nodes x1
    move 'b@localhost' x0
    call_ext_last 5 quimbo:spawn_request/5 1

; await_spawn_reply(Ref): {Status, Value} of the message {spawn_reply,
; Ref, Status, Value}.
function await_spawn_reply/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 4
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 spawn_reply
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 2 x1
    get_tuple_element x0 3 x2
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; ask_echo(Msg): {echo, b@localhost} ! {self(), Msg}.
function ask_echo/1
    move x0 x1
    move {echo, 'b@localhost'} x0
    call_only 2 @ask/2

; ask(To, Msg): To ! {self(), Msg}.
function ask/2
    bif0 quimbo:self/0 x2
    test_heap 3 3
    put_tuple2 x1 (x2 x1)
    send
    return

; send_many(To, N): To ! {self(), {n, N}} for N up to 99999.
function send_many/2
@loop:
    is_lt @done x1 #100000
    allocate 2 2
    move x0 y0
    move x1 y1
    bif0 quimbo:self/0 x2
    test_heap 6 3
    put_tuple2 x1 (n x1)
    put_tuple2 x1 (x2 x1)
    send
    gc_bif2 @info 0 quimbo:'+'/2 y1 #1 x1
    move y0 x0
    deallocate 2
    jump @loop
@done:
    return

; receive_many(N): true when the next {n, _} messages are {n, N} ...
; {n, 99999} in that order.
function receive_many/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @skip x0 2 n
    remove_message
    get_tuple_element x0 1 x1
    is_eq_exact @wrong x1 y0
    is_eq_exact @more y0 #99999
    move true x0
    deallocate 1
    return
@more:
    gc_bif2 @info 1 quimbo:'+'/2 y0 #1 y0
    jump @loop
@wrong:
    move false x0
    deallocate 1
    return
@skip:
    loop_rec_end @loop
@wait:
    wait @loop

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; await(Tag): the second element of the next message {Tag, Value}.
function await/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x2
    is_eq_exact @next x2 y0
    remove_message
    get_tuple_element x0 1 x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_node(Tag, Node): Info of the next message {Tag, Node, Info}.
function await_node/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 3
    get_tuple_element x0 0 x2
    is_eq_exact @next x2 y0
    get_tuple_element x0 1 x2
    is_eq_exact @next x2 y1
    remove_message
    get_tuple_element x0 2 x0
    deallocate 2
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_atom(Atom): the message Atom.
function await_atom/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 y0
    remove_message
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_exit(Pid): {'EXIT', node(Pid), Reason} for the message {'EXIT',
; Pid, Reason}.
function await_exit/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 3 'EXIT'
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 2 x2
    bif1 @info quimbo:node/1 x1 x1
    test_heap 4 3
    put_tuple2 x0 ('EXIT' x1 x2)
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_down(Ref): {'DOWN', process, node(Pid), Reason} for the message
; {'DOWN', Ref, process, Pid, Reason}.
function await_down/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 'DOWN'
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 2 x1
    get_tuple_element x0 3 x2
    get_tuple_element x0 4 x3
    bif1 @info quimbo:node/1 x2 x2
    test_heap 5 4
    put_tuple2 x0 ('DOWN' x1 x2 x3)
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await5(Tag): the next message {Tag, _, _, _, _}.
function await5/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 5
    get_tuple_element x0 0 x2
    is_eq_exact @next x2 y0
    remove_message
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop
