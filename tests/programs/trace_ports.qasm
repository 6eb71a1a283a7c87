; trace_ports: ports traced as processes are, through the echo_drv driver
; (tests/programs/drivers/echo_drv.c), which sends its connected process
; what a port command gave it.
;
; The default for new ports gives a port opened later its flags: it reports
; being opened ({trace, Port, open, Opener, Driver}). A port traced for
; receive reports each operation that reaches it ({From, {command, Data}},
; {From, {control, {Command, Data}}}, {From, close}), for send each
; message it sends, for ports being registered and closed, for
; running_ports being scheduled in and out. trace_info tells a port's
; flags. A port can be a tracer too: it gets each trace message in the
; external term format, which echo_drv sends back here as data.
;
; The events are shown with the traced port as port, this process as main
; and any other pid as pid. A port's events come from where it runs, so
; each part waits for as many as it makes.
module trace_ports
export main/1
export sender/0

function main/1
    allocate 3 1
    init_yregs (y1 y2)
    get_list x0 y0 x1          ; y0: the folder of the modules (and the driver)
    move y0 x0
    move echo_drv x1
    move [] x2
    call_ext 3 qmb_ddll:try_load/3

    ; The default for new ports: ports opened later report their opening.
    move new_ports x0
    move true x1
    move [ports] x2
    call_ext 3 qrts_internal:trace/3
    move new_ports_set x1
    call 2 @show/2
    move new_ports x0
    move flags x1
    call_ext 2 quimbo:trace_info/2
    move new_ports_flags x1
    call 2 @show/2
    call 0 @open/0
    move x0 y1                 ; y1: the port
    move y1 x0
    move flags x1
    call_ext 2 quimbo:trace_info/2
    move port_flags x1
    call 2 @show/2
    move y1 x0
    move #1 x1
    call 2 @show_events/2
    move new_ports x0
    move false x1
    move [ports] x2
    call_ext 3 qrts_internal:trace/3
    move new_ports x0
    move flags x1
    call_ext 2 quimbo:trace_info/2
    move new_ports_flags_after_off x1
    call 2 @show/2

    ; What reaches the port and what it sends: a command, whose data comes
    ; back; a control.
    move y1 x0
    move true x1
    move [send, 'receive'] x2
    call_ext 3 qrts_internal:trace/3
    move port_traced x1
    call 2 @show/2
    move y1 x0
    move <<"hello">> x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    move y1 x0
    call 1 @await_data/1
    move data x1
    call 2 @show/2
    move y1 x0
    move #2 x1
    call 2 @show_events/2
    move y1 x0
    move #1 x1
    move "abc" x2
    call_ext 3 qrts_internal:port_control/3
    move control x1
    call 2 @show/2
    move y1 x0
    move #1 x1
    call 2 @show_events/2
    move y1 x0
    move false x1
    move [send, 'receive'] x2
    call_ext 3 qrts_internal:trace/3

    ; Scheduling: the port runs a command between in and out. Where it
    ; runs it (at once in the sender, with the operation as the event's
    ; term, or scheduled, with 0) is the runtime's choice: the tags alone
    ; are shown.
    move y1 x0
    move true x1
    move [running_ports] x2
    call_ext 3 qrts_internal:trace/3
    move y1 x0
    move <<"run">> x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    move y1 x0
    call 1 @await_data/1
    move y1 x0
    call 1 @await_trace_of/1
    get_tuple_element x0 2 x0
    move scheduled x1
    call 2 @show/2
    move y1 x0
    call 1 @await_trace_of/1
    get_tuple_element x0 2 x0
    move scheduled x1
    call 2 @show/2
    move y1 x0
    move false x1
    move [running_ports] x2
    call_ext 3 qrts_internal:trace/3

    ; A port as a tracer: a sender process traced for send with the port
    ; as its tracer; the event comes back as the port's data.
    move trace_ports x0
    move sender x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y2                 ; y2: the sender
    move y1 x1
    test_heap 3 2
    put_tuple2 x1 (tracer x1)
    test_heap 2 2
    put_list x1 [send] x2
    move y2 x0
    move true x1
    call_ext 3 qrts_internal:trace/3
    move y2 x0
    move tracer x1
    call_ext 2 quimbo:trace_info/2
    get_tuple_element x0 1 x0
    move y1 x1
    bif2 @none quimbo:'=:='/2 x0 x1 x0
    move tracer_is_port x1
    call 2 @show/2
    bif0 quimbo:self/0 x1
    move y2 x0
    send
    move hi x0
    call 1 @await/1
    move y1 x0
    call 1 @await_data/1
    call_ext 1 quimbo:binary_to_term/1
    move y2 x1
    call 2 @show_sender_event/2

    ; Registered and closed: with ports, a name given and taken back, and
    ; the close; with receive, the close asked for.
    move y1 x0
    move true x1
    move [ports, 'receive'] x2
    call_ext 3 qrts_internal:trace/3
    move trace_ports_echo x0
    move y1 x1
    call_ext 2 quimbo:register/2
    move trace_ports_echo x0
    call_ext 1 quimbo:unregister/1
    move y1 x0
    call_ext 1 qrts_internal:port_close/1
    move y1 x0
    move #4 x1
    call 2 @show_events/2
    move y1 x0
    move flags x1
    call_ext 2 quimbo:trace_info/2
    move closed_port_flags x1
    call 2 @show/2

    ; A port that is gone cannot be traced.
    move y1 x0
    move true x1
    move [send] x2
    call 3 @catch_trace/3
    move trace_closed_port x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 3

; open(): a port on echo_drv answering with binaries.
function open/0
    move {spawn, "echo_drv"} x0
    move [binary] x1
    call_ext_only 2 qrts_internal:open_port/2

; sender(): sends hi to the first message it gets, then ends.
function sender/0
    allocate 0 0
    call 0 @receive_any/0
    move hi x1
    send
    move ok x0
    deallocate 0
    return

; show_sender_event({trace, Sender, send, Msg, To}, Sender): displays the
; event the port tracer got, with the pids named.
function show_sender_event/2
    allocate 2 2
    move x1 y0
    move x0 y1
    get_tuple_element y1 1 x0
    is_eq_exact @other x0 y0
    move sender x0
@other:
    get_tuple_element y1 4 x1
    bif0 quimbo:self/0 x2
    is_eq_exact @not_main x1 x2
    move main x1
@not_main:
    get_tuple_element y1 2 x2
    get_tuple_element y1 3 x3
    test_heap 6 4
    put_tuple2 x0 (port_tracer_got x0 x2 x3 x1)
    call_ext_last 1 quimbo:display/1 2

; catch_trace(Tracee, How, Flags): trace/3's result, or the error's reason.
function catch_trace/3
    allocate 1 3
    try y0 @caught
    call_ext 3 qrts_internal:trace/3
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return

; await_data(Port): receive {Port, {data, Data}} -> Data end.
function await_data/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    get_tuple_element x0 1 x1
    is_tuple @next x1
    test_arity @next x1 2
    get_tuple_element x1 0 x2
    is_eq_exact @next x2 data
    get_tuple_element x1 1 x0
    remove_message
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; show_events(Port, N): shows the next N trace events about Port, in
; order.
function show_events/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    move y0 x0
    call 1 @await_trace_of/1
    move y0 x1
    call 2 @show_event/2
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x0
    move x0 y1
    is_eq_exact @loop y1 #0
    deallocate 2
    return

; await_trace_of(Port): the next trace message about Port.
function await_trace_of/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 trace
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; show_event({trace, _, Tag, Term [, Extra]}, Port): displays {Tag, Term}
; or {Tag, Term, Extra} with the port and pids named.
function show_event/2
    allocate 3 2
    init_yregs (y2)
    move x1 y0
    move x0 y1
    get_tuple_element x0 3 x0
    call 2 @name/2
    move x0 y2
    test_arity @four y1 5
    get_tuple_element y1 4 x0
    move y0 x1
    call 2 @name/2
    get_tuple_element y1 2 x1
    test_heap 4 2
    put_tuple2 x0 (x1 y2 x0)
    call_ext_last 1 quimbo:display/1 3
@four:
    get_tuple_element y1 2 x1
    test_heap 3 2
    put_tuple2 x0 (x1 y2)
    call_ext_last 1 quimbo:display/1 3

; name(Term, Port): port, main or pid for those, and the same inside a
; 2-tuple (the From of a receive event); else Term.
function name/2
    is_tuple @plain x0
    test_arity @plain x0 2
    allocate 3 2
    move x1 y0
    get_tuple_element x0 1 x2
    move x2 y1
    get_tuple_element x0 0 x0
    call 2 @plain_name/2
    move x0 y2
    move y1 x0
    move y0 x1
    call 2 @plain_name/2
    test_heap 3 1
    put_tuple2 x0 (y2 x0)
    deallocate 3
    return
@plain:
    call_only 2 @plain_name/2

function plain_name/2
    is_port @not_port x0
    is_eq_exact @other_port x0 x1
    move port x0
    return
@other_port:
    move other_port x0
    return
@not_port:
    is_pid @keep x0
    bif0 quimbo:self/0 x1
    is_eq_exact @not_main x0 x1
    move main x0
    return
@not_main:
    move pid x0
@keep:
    return

; await(Msg): receive Msg -> Msg end.
function await/1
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

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; receive Msg -> Msg end
function receive_any/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop
