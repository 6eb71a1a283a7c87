; trace_extras: what tracing passes on and what else it records.
;
; A process traced with set_on_spawn gives its flags to every process it
; spawns, with set_on_first_spawn to the first one only; set_on_link and
; set_on_first_link do the same for the processes it links to (by link/1
; or spawn_link/3). A process with save_calls keeps its latest calls,
; sends, receives and receive time-outs, which process_info(P, last_calls)
; lists oldest first. A meta trace pattern with return_trace sends the
; return to the meta tracer too. A call trace pattern's enable_trace turns
; tracing of another process on. trace_info of a send pattern answers its
; match specification.
module trace_extras
export main/1
export spawner/1
export child/0
export caller/1
export runner/1
export echo/0
export idle/0

function main/1
    allocate 2 1
    init_yregs (y0 y1)

    ; The inheritance flags, each with call (which alone sends nothing):
    ; {Flags, Spawn, flags of the first child, of the second, of the
    ; parent afterwards}. Spawn is how the parent makes each child: spawn,
    ; spawn and then link, or spawn_link.
    move [{[set_on_spawn, call], spawn},
          {[set_on_first_spawn, call], spawn},
          {[set_on_link, call], spawn},
          {[set_on_link, call], link},
          {[set_on_first_link, call], link},
          {[set_on_link, call], spawn_link},
          {[set_on_first_link, call], spawn_link}] x0
    call 1 @inherit_cases/1

    ; save_calls: a ring of 5 calls, shown after six.
    move trace_extras x0
    move caller x1
    bif0 quimbo:self/0 x2
    test_heap 2 3
    put_list x2 [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    call 0 @await_calls/0
    move last_calls x1
    call 2 @show/2

    ; A meta trace pattern with return_trace on double/1: this process, the
    ; meta tracer, gets the call and the return, each with a timestamp.
    move trace_extras x0
    move runner x1
    bif0 quimbo:self/0 x2
    test_heap 2 3
    put_list x2 [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move {trace_extras, double, 1} x0
    move [{'_', [], [{return_trace}]}] x1
    move [meta] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move meta_pattern x1
    call 2 @show/2
    move y0 x0
    move #21 x1
    send
    move done x0
    call 1 @await/1
    call 0 @await_trace/0
    call 1 @show_trace/1
    call 0 @await_trace/0
    call 1 @show_trace/1
    move {trace_extras, double, 1} x0
    move false x1
    move [meta] x2
    call_ext 3 qrts_internal:trace_pattern/3

    ; enable_trace on another process, named by its registered name: the
    ; runner's call of double/1 turns send tracing of the echo process on,
    ; with the runner's tracer (this process).
    move trace_extras x0
    move echo x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y1
    move extras_echo x0
    move y1 x1
    call_ext 2 quimbo:register/2
    move y0 x0
    move true x1
    move [call] x2
    call_ext 3 qrts_internal:trace/3
    move {trace_extras, double, 1} x0
    move [{'_', [], [{enable_trace, extras_echo, send}]}] x1
    move [local] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move y0 x0
    move #1 x1
    send
    move done x0
    call 1 @await/1
    call 0 @await_trace/0
    call 1 @show_trace/1
    move y1 x0
    move flags x1
    call_ext 2 quimbo:trace_info/2
    move echo_flags x1
    call 2 @show/2
    bif0 quimbo:self/0 x0
    move y1 x1
    test_heap 3 2
    put_tuple2 x1 (x0 ping)
    move y1 x0
    send
    move pong x0
    call 1 @await/1
    call 0 @await_trace/0
    call 1 @show_trace/1
    move {trace_extras, double, 1} x0
    move false x1
    move [local] x2
    call_ext 3 qrts_internal:trace_pattern/3

    ; trace_info of a send pattern: its match specification, true without
    ; one.
    move send x0
    move [{['_', '$1'], [{'=/=', '$1', pong}], []}] x1
    move [] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move send x0
    move match_spec x1
    call_ext 2 quimbo:trace_info/2
    move send_pattern x1
    call 2 @show/2
    move send x0
    move true x1
    move [] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move send x0
    move match_spec x1
    call_ext 2 quimbo:trace_info/2
    move send_pattern_reset x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; inherit_cases([{Flags, Spawn}]): for each case a spawner traced with
; Flags makes two children the Spawn way; shows {Flags, Spawn} and the
; flags of both children and of the spawner after them.
function inherit_cases/1
    is_nonempty_list @done x0
    allocate 4 1
    init_yregs (y2 y3)
    get_list x0 x0 y0
    move x0 y1
    move y1 x0
    move case x1
    call 2 @show/2
    move trace_extras x0
    move spawner x1
    bif0 quimbo:self/0 x2
    test_heap 2 3
    put_list x2 [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y2
    get_tuple_element y1 0 x2
    move y2 x0
    move true x1
    call_ext 3 qrts_internal:trace/3
    get_tuple_element y1 1 x0
    move y2 x1
    call 2 @child_flags/2
    move first_child x1
    call 2 @show/2
    get_tuple_element y1 1 x0
    move y2 x1
    call 2 @child_flags/2
    move second_child x1
    call 2 @show/2
    move y2 x0
    move flags x1
    call_ext 2 quimbo:trace_info/2
    move spawner x1
    call 2 @show/2
    move y2 x0
    move stop x1
    send
    move y0 x0
    call_last 1 @inherit_cases/1 4
@done:
    move ok x0
    return

; child_flags(How, Spawner): the spawner makes a child the How way and
; names it; the child answers a ping, after which it has handled every
; signal the spawner sent it before (a trace-state change goes ahead of
; the link); the child's flags as trace_info lists them.
function child_flags/2
    allocate 1 2
    init_yregs (y0)
    bif0 quimbo:self/0 x2
    test_heap 3 3
    put_tuple2 x2 (x0 x2)
    move x1 x0
    move x2 x1
    send
    call 0 @await_child/0
    move x0 y0
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (x1 ping)
    send
    move pong x0
    call 1 @await/1
    move y0 x0
    move flags x1
    call_ext_last 2 quimbo:trace_info/2 1

; spawner(Main): on {How, From} makes a child (spawn, spawn then link,
; or spawn_link) and sends {child, Child} to From; ends on stop. It traps
; exits and passes over the exit messages.
function spawner/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
@loop:
    call 0 @receive_any/0
    is_tuple @stop x0
    get_tuple_element x0 1 x1
    move x1 y1
    get_tuple_element x0 0 x0
    select_val x0 @loop (spawn @spawn link @link spawn_link @spawn_link)
@spawn:
    call 0 @spawn_child/0
    jump @reply
@link:
    call 0 @spawn_child/0
    move x0 y0
    call_ext 1 quimbo:link/1
    move y0 x0
    jump @reply
@spawn_link:
    move trace_extras x0
    move child x1
    move [] x2
    call_ext 3 quimbo:spawn_link/3
@reply:
    test_heap 3 1
    put_tuple2 x1 (child x0)
    move y1 x0
    send
    jump @loop
@stop:
    move ok x0
    deallocate 2
    return

function spawn_child/0
    move trace_extras x0
    move child x1
    move [] x2
    call_ext_only 3 quimbo:spawn/3

; child(): answers {From, ping} with pong until stop.
function child/0
    allocate 0 0
@loop:
    call 0 @receive_any/0
    is_tuple @stop x0
    get_tuple_element x0 0 x0
    move pong x1
    send
    jump @loop
@stop:
    move ok x0
    deallocate 0
    return

; await_child(): receive {child, Pid} -> Pid end.
function await_child/0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 child
    get_tuple_element x0 1 x0
    remove_message
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; caller(Main): keeps its last 5 calls, then makes six: idle/0 twice, a
; send, a receive, a receive that times out, process_info/2; sends Main
; {calls, Old, LastCalls, Off}: Old the answer when the ring was put in,
; Off the ring's length when it was taken out again.
function caller/1
    allocate 3 1
    init_yregs (y1 y2)
    move x0 y0
    move save_calls x0
    move #5 x1
    call_ext 2 quimbo:process_flag/2
    move x0 y1
    call_ext 0 trace_extras:idle/0
    call_ext 0 trace_extras:idle/0
    bif0 quimbo:self/0 x0
    move hello x1
    send
    call 0 @receive_any/0
    call 0 @receive_nothing/0
    bif0 quimbo:self/0 x0
    move last_calls x1
    call_ext 2 quimbo:process_info/2
    move x0 y2
    move save_calls x0
    move #0 x1
    call_ext 2 quimbo:process_flag/2
    test_heap 5 1
    put_tuple2 x1 (calls y1 y2 x0)
    move y0 x0
    send
    move ok x0
    deallocate 3
    return

; receive after 0 -> timeout end.
function receive_nothing/0
@loop:
    loop_rec @empty x0
    loop_rec_end @loop
@empty:
    wait_timeout @loop #0
    timeout
    move timeout x0
    return

; await_calls(): receive {calls, Old, LastCalls, Off} -> the tuple end.
function await_calls/0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 4
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 calls
    remove_message
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; runner(Main): for each message N calls double(N) and answers done.
function runner/1
    allocate 1 1
    move x0 y0
@loop:
    call 0 @receive_any/0
    call 1 @double/1
    move y0 x0
    move done x1
    send
    jump @loop

; double(N): 2 * N.
function double/1
    gc_bif2 @none 1 quimbo:'*'/2 x0 #2 x0
    return

; echo(): answers {From, Msg} with pong, for ever.
function echo/0
    allocate 0 0
@loop:
    call 0 @receive_any/0
    get_tuple_element x0 0 x0
    move pong x1
    send
    jump @loop

; idle(): ok.
function idle/0
    move ok x0
    return

; show_trace(Msg): displays the tag, the term and, when there is one, the
; extra term of a trace message, without pids and timestamps: {trace, P,
; Tag, Term}, {trace, P, Tag, Term, Extra} ({trace_ts, ...} the same with
; a timestamp behind).
function show_trace/1
    allocate 1 1
    move x0 y0
    get_tuple_element x0 0 x1
    is_eq_exact @ts x1 trace
    test_arity @no_extra y0 5
    jump @with_extra
@ts:
    test_arity @no_extra y0 6
@with_extra:
    get_tuple_element y0 2 x0
    get_tuple_element y0 3 x1
    get_tuple_element y0 4 x2
    call 3 @pidless/3
    call_ext_last 1 quimbo:display/1 1
@no_extra:
    get_tuple_element y0 2 x0
    get_tuple_element y0 3 x1
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    call_ext_last 1 quimbo:display/1 1

; pidless(Tag, Term, Extra): {Tag, Term, Extra} with a pid extra shown as
; the atom pid.
function pidless/3
    is_pid @keep x2
    move pid x2
@keep:
    test_heap 4 3
    put_tuple2 x0 (x0 x1 x2)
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

; await_trace(): the next message whose first element is trace or
; trace_ts.
function await_trace/0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    get_tuple_element x0 0 x1
    select_val x1 @next (trace @take trace_ts @take)
@take:
    remove_message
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
