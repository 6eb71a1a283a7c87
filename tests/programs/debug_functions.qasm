; debug_functions: the qrts_debug functions that inspect terms and
; exercise the schedulers.
;
; Identity against equality, flat and shared sizes of a term that holds one
; subterm twice, a copy that keeps the sharing, a bitstring moved off its
; byte boundary, the instruction names; then the test commands on each kind
; of scheduler: the kind they run on, errors, copies, a message sent back,
; a call rescheduled across the kinds, a process held on a dirty scheduler
; until it is killed. Last the debug breakpoint: a function that has it
; runs the error handler's breakpoint/3 in its place.
module debug_functions
export main/1
export dirty_waiter/3
export bp_target/1
export breakpoint/3

function main/1
    allocate 2 1
    init_yregs (y0 y1)

    ; same/2: a term is itself; an equal term built apart is not.
    move [1, 2, 3] x0
    move x0 x1
    call_ext 2 qrts_debug:same/2
    move same_term x1
    call 2 @show/2
    move #7 x0
    call_ext 1 quimbo:integer_to_list/1
    move x0 y0
    move #7 x0
    call_ext 1 quimbo:integer_to_list/1
    move y0 x1
    call_ext 2 qrts_debug:same/2
    move equal_built_apart x1
    call 2 @show/2

    ; {L, L} with L a three-cell list: flat 3 + 2 * 6 words, shared 3 + 6.
    move #3 x0
    call 1 @seq/1
    move x0 y0
    test_heap 3 0
    put_tuple2 x0 (y0 y0)
    move x0 y0
    call_ext 1 qrts_debug:flat_size/1
    move flat_size x1
    call 2 @show/2
    move y0 x0
    call_ext 1 qrts_debug:size_shared/1
    move size_shared x1
    call 2 @show/2
    ; The copy keeps the sharing: its two elements are one term.
    move y0 x0
    move false x1
    call_ext 2 qrts_debug:copy_shared/2
    move x0 y1
    get_tuple_element x0 0 x0
    get_tuple_element y1 1 x1
    call_ext 2 qrts_debug:same/2
    move copy_shared_kept x1
    call 2 @show/2
    move y1 x0
    move y0 x1
    bif2 @none quimbo:'=:='/2 x0 x1 x0
    move copy_equal x1
    call 2 @show/2
    move y0 x0
    move maybe x1
    call 2 @try_copy_shared/2
    move copy_shared_bad_flag x1
    call 2 @show/2

    ; unaligned_bitstring/2: equal to the original; offsets 0 and 8 refused.
    move <<"unaligned">> x0
    move #3 x1
    call_ext 2 qrts_debug:unaligned_bitstring/2
    bif2 @none quimbo:'=:='/2 x0 <<"unaligned">> x0
    move unaligned_equal x1
    call 2 @show/2
    move #0 x0
    call 1 @try_unaligned/1
    move offset_0 x1
    call 2 @show/2
    move #8 x0
    call 1 @try_unaligned/1
    move offset_8 x1
    call 2 @show/2

    ; instructions/0: 246 names; disassemble/1 and interpreter_size/0.
    call_ext 0 qrts_debug:instructions/0
    move x0 y0
    call_ext 1 quimbo:length/1
    move instruction_count x1
    call 2 @show/2
    get_list y0 x0 x1
    move x0 y0
    call_ext 1 quimbo:is_list/1
    move first_is_text x1
    call 2 @show/2
    move {any, term} x0
    call_ext 1 qrts_debug:disassemble/1
    move disassemble x1
    call 2 @show/2
    call_ext 0 qrts_debug:interpreter_size/0
    move interpreter_size x1
    call 2 @show/2

    ; The kind of scheduler each form runs on.
    move scheduler x0
    move type x1
    call_ext 2 qrts_debug:dirty_cpu/2
    move on_dirty_cpu x1
    call 2 @show/2
    move scheduler x0
    move type x1
    call_ext 2 qrts_debug:dirty_io/2
    move on_dirty_io x1
    call 2 @show/2
    move normal x0
    move scheduler x1
    move type x2
    call_ext 3 qrts_debug:dirty/3
    move dirty_normal x1
    call 2 @show/2
    move dirty_io x0
    move scheduler x1
    move type x2
    call_ext 3 qrts_debug:dirty/3
    move dirty_dirty_io x1
    call 2 @show/2
    move other x0
    move scheduler x1
    move type x2
    call 3 @try_dirty/3
    move dirty_other_kind x1
    call 2 @show/2

    ; Errors raised on a dirty scheduler reach the caller.
    move dirty_cpu x0
    move error x1
    move badarith x2
    call 3 @try_dirty/3
    move error_badarith x1
    call 2 @show/2
    move dirty_io x0
    move error x1
    move noproc x2
    call 3 @try_dirty/3
    move error_noproc x1
    call 2 @show/2

    ; copy: 1000 copies; send: {ok, Self} comes back.
    move dirty_cpu x0
    move copy x1
    move {a, [b]} x2
    call_ext 3 qrts_debug:dirty/3
    call_ext 1 quimbo:length/1
    move copies x1
    call 2 @show/2
    move dirty_io x0
    move send x1
    bif0 quimbo:self/0 x2
    call_ext 3 qrts_debug:dirty/3
    call 0 @await_ok/0
    move sent_back x1
    call 2 @show/2

    ; reschedule: 8 goes round the kinds to 0; an odd count never reaches
    ; 0 and ends in badarg.
    move normal x0
    move reschedule x1
    move #8 x2
    call_ext 3 qrts_debug:dirty/3
    move reschedule_even x1
    call 2 @show/2
    move normal x0
    move reschedule x1
    move #5 x2
    call 3 @try_dirty/3
    move reschedule_odd x1
    call 2 @show/2
    move dirty_cpu x0
    move wait x1
    move #1 x2
    call_ext 3 qrts_debug:dirty/3
    move waited x1
    call 2 @show/2

    ; alive_waitexiting on a dirty I/O scheduler (sleeping) and
    ; alive_waitexitingonly on a dirty CPU scheduler (yielding): the process
    ; says it is alive, is held until it is killed, and then goes down.
    move dirty_io x0
    move alive_waitexiting x1
    call 2 @alive_case/2
    move alive_waitexiting x1
    call 2 @show/2
    move dirty_cpu x0
    move alive_waitexitingonly x1
    call 2 @alive_case/2
    move alive_waitexitingonly x1
    call 2 @show/2
    move normal x0
    move alive_waitexiting x1
    move not_a_pid x2
    call 3 @try_dirty/3
    move alive_not_a_pid x1
    call 2 @show/2

    ; breakpoint/2 on bp_target/1: one function matched. With this module
    ; as the error handler, calls of it (remote and local) run breakpoint/3
    ; with its module, name and arguments instead.
    move {debug_functions, bp_target, 1} x0
    move true x1
    call_ext 2 qrts_debug:breakpoint/2
    move bp_set x1
    call 2 @show/2
    move error_handler x0
    move debug_functions x1
    call_ext 2 quimbo:process_flag/2
    move #5 x0
    call_ext 1 debug_functions:bp_target/1
    move bp_hit x1
    call 2 @show/2
    move #6 x0
    call 1 @bp_target/1
    move bp_hit_local x1
    call 2 @show/2
    move error_handler x0
    move error_handler x1
    call_ext 2 quimbo:process_flag/2
    ; Cleared, the function runs itself again.
    move {debug_functions, bp_target, 1} x0
    move false x1
    call_ext 2 qrts_debug:breakpoint/2
    move bp_cleared x1
    call 2 @show/2
    move #5 x0
    call_ext 1 debug_functions:bp_target/1
    move bp_passed x1
    call 2 @show/2
    ; A whole module: set and cleared on as many functions (no function of
    ; it runs in between: only built-in functions are called).
    move {debug_functions, '_', '_'} x0
    move true x1
    call_ext 2 qrts_debug:breakpoint/2
    move x0 y0
    move {debug_functions, '_', '_'} x0
    move false x1
    call_ext 2 qrts_debug:breakpoint/2
    bif2 @none quimbo:'=:='/2 x0 y0 x0
    move bp_module_same_count x1
    call 2 @show/2
    ; Refused: a wildcard before a specified part, an arity that is no
    ; integer, a module that is no atom, a flag that is no boolean.
    move [{{debug_functions, '_', 2}, true},
          {{debug_functions, bp_target, one}, true},
          {{"debug_functions", bp_target, 1}, true},
          {{debug_functions, bp_target, 1}, maybe}] x0
    call 1 @try_breakpoints/1
    move bp_refused x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; bp_target(N): {target, N}.
function bp_target/1
    test_heap 3 1
    put_tuple2 x0 (target x0)
    return

; breakpoint(Module, Function, Args), as the error handler: {break,
; Module, Function, Args}.
function breakpoint/3
    test_heap 5 3
    put_tuple2 x0 (break x0 x1 x2)
    return

; try_breakpoints([{Pattern, Flag}]): the value or error reason of
; breakpoint(Pattern, Flag) for each, in a list.
function try_breakpoints/1
    allocate 1 1
    init_yregs (y0)
    is_nonempty_list @done x0
    get_list x0 x0 y0
    get_tuple_element x0 1 x1
    get_tuple_element x0 0 x0
    call 2 @try_breakpoint/2
    move x0 x1
    move y0 x0
    move x1 y0
    call 1 @try_breakpoints/1
    test_heap 2 1
    put_list y0 x0 x0
    deallocate 1
    return
@done:
    move [] x0
    deallocate 1
    return

; try_breakpoint(Pattern, Flag): breakpoint/2's value or its error reason.
function try_breakpoint/2
    allocate 1 2
    try y0 @caught
    call_ext 2 qrts_debug:breakpoint/2
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return

; alive_case(Kind, Command): a dirty_waiter(Kind, Command, self()) is
; spawned and watched; once it said {alive, Pid} it is killed. Answers
; {Pid said alive, the reason it went down with}.
function alive_case/2
    allocate 2 2
    init_yregs (y0 y1)
    bif0 quimbo:self/0 x2
    move [] x3
    test_heap 6 4
    put_list x2 x3 x2
    put_list x1 x2 x2
    put_list x0 x2 x2
    move debug_functions x0
    move dirty_waiter x1
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move x0 x1
    move process x0
    call_ext 2 quimbo:monitor/2
    call 0 @await_alive/0
    bif2 @none quimbo:'=:='/2 x0 y0 x0
    move x0 y1
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2
    call 0 @await_down/0
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 2
    return

; dirty_waiter(Kind, Command, Parent): dirty(Kind, Command, Parent).
function dirty_waiter/3
    call_ext_only 3 qrts_debug:dirty/3

; await_alive(): receive {alive, Pid} -> Pid end.
function await_alive/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 2 alive
    remove_message
    get_tuple_element x0 1 x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_down(): receive {'DOWN', _, _, _, Reason} -> Reason end.
function await_down/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 'DOWN'
    remove_message
    get_tuple_element x0 4 x0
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

; try_copy_shared(Term, Flag): the call's value or its error reason.
function try_copy_shared/2
    allocate 1 2
    try y0 @caught
    call_ext 2 qrts_debug:copy_shared/2
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return

; try_unaligned(Offset): unaligned_bitstring(<<"ab">>, Offset) or the error.
function try_unaligned/1
    allocate 1 1
    move x0 x1
    move <<"ab">> x0
    try y0 @caught
    call_ext 2 qrts_debug:unaligned_bitstring/2
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return

; try_dirty(Kind, Command, Arg): dirty/3's value or its error reason.
function try_dirty/3
    allocate 1 3
    try y0 @caught
    call_ext 3 qrts_debug:dirty/3
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return

; await_ok(): receive {ok, Pid} -> Pid =:= self() end.
function await_ok/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 2 ok
    remove_message
    get_tuple_element x0 1 x0
    bif0 quimbo:self/0 x1
    bif2 @none quimbo:'=:='/2 x0 x1 x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; seq(N): a fresh list of N cells, [1, ..., N].
function seq/1
    move [] x1
@loop:
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    test_heap 2 2
    put_list x0 x1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    jump @loop
