; debugger: a process registers as the debugger, switches a line
; breakpoint on in a module loaded with line-breakpoint sites, hears of the
; hit with the fun that resumes the stopped process, reads the frames of
; that process while it is suspended, and lets it go on.
module debugger
export main/1

function main/1
    allocate 3 1
    init_yregs (y0 y1 y2)

    ; The support is on (-D, NAME.flags); line-breakpoint instrumentation
    ; is on by default.
    call_ext 0 qmb_debugger:supported/0
    move supported x1
    call 2 @show/2
    call_ext 0 qmb_debugger:instrumentations/0
    bif2 @none quimbo:'=:='/2 x0 #{line_breakpoint => true} x0
    move instrumentations x1
    call 2 @show/2

    ; One debugger at a time, with a session id.
    bif0 quimbo:self/0 x0
    call_ext 1 qmb_debugger:register/1
    get_tuple_element x0 1 y0
    get_tuple_element x0 0 x0
    move registered x1
    call 2 @show/2
    bif0 quimbo:self/0 x0
    call_ext 1 qmb_debugger:register/1
    move register_again x1
    call 2 @show/2
    call_ext 0 qmb_debugger:whereis/0
    bif0 quimbo:self/0 x1
    bif2 @none quimbo:'=:='/2 x0 x1 x0
    move whereis_self x1
    call 2 @show/2

    ; Breakpoints need the module's code; loaded now, its lines are sites,
    ; all off.
    move debugger_target x0
    move #7 x1
    move true x2
    call_ext 3 qmb_debugger:breakpoint/3
    move not_loaded x1
    call 2 @show/2
    call_ext 0 debugger_target:noop/0
    move debugger_target x0
    move run x1
    move #1 x2
    call_ext 3 qmb_debugger:breakpoints/3
    bif2 @none quimbo:'=:='/2 x0 {ok, #{7 => false, 9 => false}} x0
    move lines_off x1
    call 2 @show/2
    move debugger_target x0
    move #7 x1
    move true x2
    call_ext 3 qmb_debugger:breakpoint/3
    move enable_line_7 x1
    call 2 @show/2
    move debugger_target x0
    move run x1
    move #1 x2
    call_ext 3 qmb_debugger:breakpoints/3
    bif2 @none quimbo:'=:='/2 x0 {ok, #{7 => true, 9 => false}} x0
    move line_7_on x1
    call 2 @show/2
    move debugger_target x0
    move #100 x1
    move true x2
    call_ext 3 qmb_debugger:breakpoint/3
    move no_such_line x1
    call 2 @show/2

    ; A process running the module stops at line 7; the debugger hears of
    ; it in its session.
    move debugger_target x0
    move run x1
    bif0 quimbo:self/0 x2
    test_heap 2 3
    put_list x2 [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y1
    call 0 @await_hit/0
    move x0 y2
    get_tuple_element x0 1 x1
    bif2 @none quimbo:'=:='/2 x1 y1 x1
    move hit_by_it x0
    call 2 @show2/2
    get_tuple_element y2 2 x0
    move hit_function x1
    call 2 @show/2
    get_tuple_element y2 3 x0
    move hit_line x1
    call 2 @show/2

    ; Waiting for its resume, it is not suspended: its frames cannot be
    ; read. Suspended, they can: the last frame first.
    move y1 x0
    move #100 x1
    call_ext 2 qmb_debugger:stack_frames/2
    move frames_while_waiting x1
    call 2 @show/2
    move y1 x0
    move [] x1
    call_ext 2 qrts_internal:suspend_process/2
    move y1 x0
    move #100 x1
    call_ext 2 qmb_debugger:stack_frames/2
    call_ext 1 quimbo:length/1
    bif2 @none quimbo:'>='/2 x0 #2 x0
    move frames_while_suspended x1
    call 2 @show/2
    move y1 x0
    call_ext 1 quimbo:resume_process/1

    ; The resume fun lets it go on to its end.
    get_tuple_element y2 4 x0
    call_fun 0
    call 0 @await_done/0
    move resumed x1
    call 2 @show/2

    ; A hit reported by the debugger itself is not sent.
    move {m, f, 0} x0
    move #1 x1
    get_tuple_element y2 4 x2
    call_ext 3 qrts_internal:notify_breakpoint_hit/3
    move own_hit x1
    call 2 @show/2

    ; Unregistering takes the session id.
    bif0 quimbo:self/0 x0
    move #-1 x1
    call 2 @try_unregister/2
    move unregister_wrong_session x1
    call 2 @show/2
    bif0 quimbo:self/0 x0
    move y0 x1
    call_ext 2 qmb_debugger:unregister/2
    move unregister x1
    call 2 @show/2
    call_ext 0 qmb_debugger:whereis/0
    move whereis_after x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 3

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; show2(Label, Value): show(Value, Label).
function show2/2
    move x0 x2
    move x1 x0
    move x2 x1
    call_only 2 @show/2

; try_unregister(Pid, Id): unregister(Pid, Id) or its error reason.
function try_unregister/2
    allocate 1 2
    try y0 @caught
    call_ext 2 qmb_debugger:unregister/2
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return

; await_hit(): receive {debugger_event, _, {breakpoint, ...} = Hit} -> Hit.
function await_hit/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 3 debugger_event
    remove_message
    get_tuple_element x0 2 x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_done(): receive {done, V} -> {done, V} end.
function await_done/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 2 done
    remove_message
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop
