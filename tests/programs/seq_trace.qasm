; seq_trace: a sequential-trace token follows a chain of messages. The
; process that sets it passes it with every message it sends; the receiver
; takes it over and passes it on. Each send, receive and print of the chain
; reaches the system seq tracer as {seq_trace, Label, {Kind, {LastCnt,
; Serial}, From, To, Msg}}, the serials ordering the chain.
;
; The seq tracer here is a collector process that passes each event on to
; this one (a tracer is never told about itself). Pids are shown as main,
; echo and collector.
module seq_trace
export main/1
export echo/1
export collector/1

function main/1
    allocate 2 1
    init_yregs (y0 y1)

    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move seq_trace x0
    move collector x1
    call_ext 3 quimbo:spawn/3
    move x0 y1
    move sequential_tracer x0
    move y1 x1
    call_ext 2 quimbo:system_flag/2
    move previous_tracer x1
    call 2 @show/2

    ; The token: sends and receives reported, labelled chain.
    move send x0
    move true x1
    call_ext 2 quimbo:seq_trace/2
    move send_was x1
    call 2 @show/2
    move 'receive' x0
    move true x1
    call_ext 2 quimbo:seq_trace/2
    move print x0
    move true x1
    call_ext 2 quimbo:seq_trace/2
    move label x0
    move chain x1
    call_ext 2 quimbo:seq_trace/2
    move label x0
    call_ext 1 quimbo:seq_trace_info/1
    move info x1
    call 2 @show/2

    ; ping to an echo process and its pong back, then a print: five
    ; events. Spawning the echo process counts as a send of the chain
    ; (serial 1) and gives it the token too. (The events come as messages without a token, and taking one
    ; ends the receiver's token: they are read last.)
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move seq_trace x0
    move echo x1
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move ping x1
    send
    call 0 @await_pong/0
    move hello x0
    call_ext 1 quimbo:seq_trace_print/1
    move printed x1
    call 2 @show/2
    move y0 x0
    move #5 x1
    call 2 @show_events/2

    ; Without a token: no label, no print.
    move sequential_trace_token x0
    move [] x1
    call_ext 2 quimbo:seq_trace/2
    move label x0
    call_ext 1 quimbo:seq_trace_info/1
    move label_without_token x1
    call 2 @show/2
    move nothing x0
    call_ext 1 quimbo:seq_trace_print/1
    move printed_without_token x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; echo(Main): receive _ -> Main ! pong end.
function echo/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    move y0 x0
    move pong x1
    send
    move ok x0
    deallocate 1
    return
@wait:
    wait @loop

; collector(Main): passes every message on to Main as {collected, Msg}.
function collector/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    test_heap 3 1
    put_tuple2 x1 (collected x0)
    move y0 x0
    send
    jump @loop
@wait:
    wait @loop

; await_pong(): receive pong -> ok end.
function await_pong/0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 pong
    remove_message
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; show_events(Echo, N): shows the next N collected events.
function show_events/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 2 collected
    remove_message
    get_tuple_element x0 1 x0
    get_tuple_element x0 2 x0
    move y0 x1
    call 2 @show_event/2
    is_eq_exact @more y1 #1
    deallocate 2
    return
@more:
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    move y0 x0
    call_last 2 @show_events/2 2
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; show_event({Kind, Serials, From, To, Msg}, Echo): displays it with the
; pids named.
function show_event/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    get_tuple_element x0 2 x0
    call 2 @name/2
    move x0 y2
    get_tuple_element y0 3 x0
    move y1 x1
    call 2 @name/2
    get_tuple_element y0 0 x1
    get_tuple_element y0 1 x2
    get_tuple_element y0 4 x3
    test_heap 6 4
    put_tuple2 x0 (x1 x2 y2 x0 x3)
    call_ext_last 1 quimbo:display/1 3

; name(Term, Echo): echo, main or collector for a pid, else Term.
function name/2
    is_pid @keep x0
    is_eq_exact @not_echo x0 x1
    move echo x0
    return
@not_echo:
    bif0 quimbo:self/0 x1
    is_eq_exact @not_main x0 x1
    move main x0
    return
@not_main:
    move collector x0
@keep:
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
