; dist_loopback: connections whose output comes back to this node as
; their input, with both kinds of controller: a process that hands back
; what it takes (to b@localhost), and a port of the echo driver
; (tests/programs/drivers/echo_drv.c), which outputs to its owner what it
; is given (to c@localhost). The node is named, a connection is set up
; with the capability word this runtime offers, and messages to {echo,
; Node} come back in as messages to the local process registered as echo:
; small ones, many in order, and a 10 MB one in fragments, whose sender
; waits on the busy connection (the system monitor's busy_dist_port
; report). When the
; controller goes the connection goes down: monitor_node gives nodedown
; and nodes/0 is empty again.
module dist_loopback
export main/1
export controller/2
export idle/0
export run/2

; main([Modules, _]): names the node (a process stands for net_kernel: it
; hears of connections and ignores it), then runs the checks in a process
; of their own (this one has a name already) over each kind of controller.
function main/1
    allocate 0 1
    get_hd x0 x0
    move echo_drv x1
    move [] x2
    call_ext 3 qmb_ddll:try_load/3
    move dist_loopback x0
    move idle x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move net_kernel x0
    call_ext 2 quimbo:register/2
    call_ext 0 quimbo:nodes/0
    move nodes_before x1
    call 2 @show/2
    move 'a@localhost' x0
    move #0 x1
    call_ext 2 quimbo:setnode/2
    bif0 quimbo:node/0 x0
    move node x1
    call 2 @show/2
    move [process, 'b@localhost'] x0
    call 1 @run_apart/1
    move [port, 'c@localhost'] x0
    call 1 @run_apart/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; run_apart(Args): run(Kind, Node) in a new process, until it ends.
function run_apart/1
    allocate 0 1
    move x0 x2
    move dist_loopback x0
    move run x1
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move process x0
    call_ext 2 quimbo:monitor/2
    move 'DOWN' x0
    call_last 1 @await5/1 0

; run(Kind, Node): y0 the controller, y1 the 10 MB message, y2 Node.
function run/2
    allocate 3 2
    init_yregs (y0 y1)
    move x1 y2
    move x0 y1
    move echo x0
    bif0 quimbo:self/0 x1
    call_ext 2 quimbo:register/2

    ; A pending connection, and a controller that attaches to it.
    move y2 x0
    call_ext 1 qrts_internal:new_connection/1
    move y1 x0
    move y2 x1
    call 2 @controller_of/2
    move x0 y0
    move ready x0
    call 1 @await/1
    move channel x1
    call 2 @show/2
    call_ext 0 quimbo:nodes/0
    move nodes_after x1
    call 2 @show/2
    move y2 x0
    move true x1
    call_ext 2 quimbo:monitor_node/2

    ; A small message, then 10000 numbered ones that arrive in order.
    ; The small one is profiled: a port controller carries it in a task,
    ; so the port becomes runnable and then stops being runnable.
    bif0 quimbo:self/0 x0
    move [runnable_ports] x1
    call_ext 2 quimbo:system_profile/2
    move y2 x0
    move {hello, {"world", 1.5}} x1
    call 2 @to_echo/2
    move hello x0
    call 1 @await/1
    move small x1
    call 2 @show/2
    is_port @unprofiled y0
    move y0 x0
    call 1 @await_port_profile/1
    move port_runnable x1
    call 2 @show/2
@unprofiled:
    move undefined x0
    move [] x1
    call_ext 2 quimbo:system_profile/2
    move y2 x0
    move #0 x1
    call 2 @send_many/2
    move #0 x0
    call 1 @receive_many/1
    move in_order x1
    call 2 @show/2

    ; 10 MB in one message: 160 fragments on the connection. The queue
    ; passes the busy limit, so the sender is suspended until the
    ; controller drains it; the system monitor, watching busy_dist_port,
    ; tells this process so, naming the controller.
    move legacy x0
    bif0 quimbo:self/0 x1
    move [busy_dist_port] x2
    call_ext 3 qrts_internal:system_monitor/3
    move <<7>> x0
    move #10000000 x1
    call_ext 2 binary:copy/2
    test_heap 3 1
    put_tuple2 x1 (big x0)
    move y2 x0
    call 2 @to_echo/2
    move big x0
    call 1 @await/1
    move x0 y1
    move y0 x0
    call 1 @await_busy_dist/1
    move busy_dist_port_of_controller x1
    call 2 @show/2
    move legacy x0
    move undefined x1
    move [] x2
    call_ext 3 qrts_internal:system_monitor/3
    gc_bif1 @info 1 quimbo:byte_size/1 y1 x0
    move big_size x1
    call 2 @show/2
    move y1 x0
    call_ext 1 quimbo:crc32/1
    move big_crc x1
    call 2 @show/2

    ; The controller goes: the connection goes down.
    move y0 x0
    call 1 @stop/1
    move nodedown x0
    call 1 @await/1
    move nodedown x1
    call 2 @show/2
    call_ext 0 quimbo:nodes/0
    move nodes_at_end x1
    call 2 @show/2
    deallocate 3
    return

; controller_of(Kind, Node): a process controller, which tells this
; process {ready, ok} once attached; or a port of the echo driver,
; attached here ({ready, ok} as well).
function controller_of/2
    allocate 2 2
    init_yregs (y0)
    move x1 y1
    is_eq_exact @port x0 process
    bif0 quimbo:self/0 x2
    test_heap 4 3
    put_list x2 [] x2
    put_list x1 x2 x2
    move dist_loopback x0
    move controller x1
    call_ext_last 3 quimbo:spawn/3 2
@port:
    move {spawn, "echo_drv"} x0
    move [binary] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 y0
    move y1 x0
    move y0 x1
    call 2 @attach/2
    get_tuple_element x0 0 x1
    test_heap 3 2
    put_tuple2 x1 (ready x1)
    bif0 quimbo:self/0 x0
    send
    move y0 x0
    deallocate 2
    return

; attach(Node, Controller): create_dist_channel with the capability word
; this runtime offers, visible.
function attach/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call_ext 0 qrts_internal:get_dflags/0
    get_tuple_element x0 1 x0
    gc_bif2 @info 1 quimbo:'bor'/2 x0 #1 x0
    test_heap 3 1
    put_tuple2 x2 (x0 #5)
    move y0 x0
    move y1 x1
    call_ext_last 3 qrts_internal:create_dist_channel/3 2

; stop(Controller): a process is killed, a port closed.
function stop/1
    is_port @process x0
    call_ext_only 1 quimbo:port_close/1
@process:
    move kill x1
    call_ext_only 2 quimbo:exit/2

; to_echo(Node, Msg): {echo, Node} ! Msg.
function to_echo/2
    test_heap 3 2
    put_tuple2 x0 (echo x0)
    send
    return

; controller(Node, Parent): attaches itself to the connection, tells
; Parent {ready, ok}, and hands every buffer of output back in as input.
function controller/2
    allocate 2 2
    init_yregs (y1)
    move x1 y0
    bif0 quimbo:self/0 x1
    call 2 @attach/2
    get_tuple_element x0 1 y1
    get_tuple_element x0 0 x1
    test_heap 3 2
    put_tuple2 x1 (ready x1)
    move y0 x0
    send
    move y1 x0
    call_last 1 @relay/1 2

; idle(): takes every message, for ever.
function idle/0
@loop:
    loop_rec @wait x0
    remove_message
    jump @loop
@wait:
    wait @loop

; relay(Handle): output taken, given back as input, for ever.
function relay/1
    allocate 1 1
    move x0 y0
@next:
    move y0 x0
    call_ext 1 quimbo:dist_ctrl_get_data/1
    is_eq_exact @data x0 none
    move y0 x0
    call_ext 1 quimbo:dist_ctrl_get_data_notification/1
@wait:
    loop_rec @block x0
    remove_message
    jump @next
@block:
    wait @wait
@data:
    get_hd x0 x1
    move y0 x0
    call_ext 2 quimbo:dist_ctrl_put_data/2
    jump @next

; send_many(Node, N): {echo, Node} ! {n, N} for N up to 9999.
function send_many/2
@loop:
    is_lt @done x1 #10000
    allocate 2 2
    move x0 y0
    move x1 y1
    test_heap 6 2
    put_tuple2 x1 (n x1)
    put_tuple2 x0 (echo x0)
    send
    gc_bif2 @info 0 quimbo:'+'/2 y1 #1 x1
    move y0 x0
    deallocate 2
    jump @loop
@done:
    return

; receive_many(N): receives {n, N}, {n, N + 1}, ... {n, 9999} as the next
; {n, _} messages; true when they came in that order.
function receive_many/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @skip x0 2 n
    remove_message
    get_tuple_element x0 1 x1
    is_eq_exact @wrong x1 y0
    is_eq_exact @more y0 #9999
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

; await_busy_dist(Controller): true when the next busy_dist_port report
; is {monitor, Self, busy_dist_port, Controller}.
function await_busy_dist/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 4 monitor
    get_tuple_element x0 2 x2
    is_eq_exact @next x2 busy_dist_port
    remove_message
    get_tuple_element x0 1 x2
    get_tuple_element x0 3 x3
    bif0 quimbo:self/0 x4
    is_eq_exact @no x2 x4
    is_eq_exact @no x3 y0
    move true x0
    deallocate 1
    return
@no:
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_profile(Port): State of the next {profile, Port, State, 0, _}.
function await_profile/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 profile
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 2 x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_port_profile(Port): [First, Second], the states of the next two
; profile reports of Port.
function await_port_profile/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    call 1 @await_profile/1
    move x0 y1
    move y0 x0
    call 1 @await_profile/1
    test_heap 4 1
    put_list x0 [] x0
    put_list y1 x0 x0
    deallocate 2
    return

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
