; tracing: a tracer process receives the trace events of a traced process
; as messages {trace, Pid, Tag, Term} or {trace, Pid, Tag, Term, Extra}:
; what it receives and sends, what it spawns and links to and how it ends;
; when it is scheduled in and out, and its garbage collections.
; trace_info tells a process's flags and tracer. Two trace sessions trace
; one process each with flags of their own. A trace pattern on send
; switches a session's send events off and on; send and receive patterns
; with match specifications filter them. Call trace patterns with
; match specifications filter the calls, add a term to the event and
; report returns and exceptions.
;
; The events are shown with the traced process as worker, this process as
; main and any other pid as pid.
module tracing
export main/1
export worker/1
export idle/0
export echo/1
export collector/0
export ms_runner/1

function main/1
    allocate 3 1
    init_yregs (y0 y1 y2)
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2

    ; worker/1 waits for a message, answers it, spawns a process, links to
    ; main and ends.
    move worker x0
    call 1 @spawn_worker/1
    move x0 y0
    move y0 x0
    move true x1
    move [send, 'receive', procs] x2
    call_ext 3 qrts_internal:trace/3
    move traced_processes x1
    call 2 @show/2

    ; The flags as trace_info lists them, and the tracer: this process.
    move y0 x0
    move flags x1
    call_ext 2 quimbo:trace_info/2
    move info x1
    call 2 @show/2
    move y0 x0
    move tracer x1
    call_ext 2 quimbo:trace_info/2
    get_tuple_element x0 1 x0
    bif0 quimbo:self/0 x1
    bif2 @none quimbo:'=:='/2 x0 x1 x0
    move tracer_is_main x1
    call 2 @show/2

    ; The events, in order.
    move y0 x0
    move ping x1
    send
    move y0 x0
    move #5 x1
    call 2 @show_events/2

    ; Two sessions: the classic one traces what an echo process sends, a
    ; session of its own what it receives. Switching the first off leaves
    ; the second.
    move s1 x0
    bif0 quimbo:self/0 x1
    move [] x2
    call_ext 3 qrts_internal:trace_session_create/3
    move x0 y1
    move echo x0
    call 1 @spawn_worker/1
    move x0 y0
    move y0 x0
    move true x1
    move [send] x2
    call_ext 3 qrts_internal:trace/3
    move y1 x0
    move y0 x1
    move true x2
    move ['receive'] x3
    call_ext 4 qrts_internal:trace/4
    move y0 x0
    move ping x1
    send
    move y0 x0
    move #2 x1
    call 2 @show_events/2
    move y0 x0
    move false x1
    move [send] x2
    call_ext 3 qrts_internal:trace/3
    move y0 x0
    move flags x1
    call_ext 2 quimbo:trace_info/2
    move classic_flags_after_off x1
    call 2 @show/2
    move y1 x0
    move y0 x1
    move flags x2
    call_ext 3 qrts_internal:trace_info/3
    move session_flags_after_off x1
    call 2 @show/2
    move y1 x0
    call_ext 1 qrts_internal:trace_session_destroy/1
    move destroyed x1
    call 2 @show/2
    move y1 x0
    call_ext 1 qrts_internal:trace_session_destroy/1
    move destroyed_again x1
    call 2 @show/2

    ; A trace pattern on send switches the send events of the session off
    ; for every process it traces; its receive events go on. The echo
    ; process sends a trace message before its pong, so one left out
    ; would already be queued when the pong is taken.
    move echo x0
    call 1 @spawn_worker/1
    move x0 y0
    move y0 x0
    move true x1
    move [send, 'receive'] x2
    call_ext 3 qrts_internal:trace/3
    move send x0
    move false x1
    move [] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move send_pattern_off x1
    call 2 @show/2
    move send x0
    move match_spec x1
    call_ext 2 quimbo:trace_info/2
    move send_pattern_info x1
    call 2 @show/2
    move y0 x0
    move ping x1
    send
    move y0 x0
    move #1 x1
    call 2 @show_events/2
    move pong x0
    call 1 @await/1
    move y0 x0
    call 1 @queued_trace/1
    move queued_after_pong x1
    call 2 @show/2
    move send x0
    move true x1
    move [] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move send x0
    move match_spec x1
    call_ext 2 quimbo:trace_info/2
    move send_pattern_on x1
    call 2 @show/2
    ; Send and receive patterns with match specifications: the receive
    ; pattern matches [Node, Sender, Msg] and adds a message to the event,
    ; the send pattern matches [Receiver, Msg] and lets no pong through.
    move echo x0
    call 1 @spawn_worker/1
    move x0 y0
    move y0 x0
    move true x1
    move [send, 'receive'] x2
    call_ext 3 qrts_internal:trace/3
    move 'receive' x0
    move [{['_', '_', ping], [], [{message, got_ping}]}] x1
    move [] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move send x0
    move [{['_', '$1'], [{'=/=', '$1', pong}], []}] x1
    move [] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move y0 x0
    move ping x1
    send
    move y0 x0
    move #1 x1
    call 2 @show_events/2
    move pong x0
    call 1 @await/1
    move y0 x0
    call 1 @queued_trace/1
    move queued_after_filtered_pong x1
    call 2 @show/2
    move 'receive' x0
    move true x1
    move [] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move send x0
    move true x1
    move [] x2
    call_ext 3 qrts_internal:trace_pattern/3
    ; Sends and receives have no kinds: a flag is badarg.
    move send x0
    move true x1
    move [local] x2
    call 3 @catch_trace_pattern/3
    move send_pattern_with_flag x1
    call 2 @show/2
    ; A function pattern with a name after a wildcard, and global with a
    ; local kind: badarg.
    move {'_', foo, 1} x0
    move true x1
    move [] x2
    call 3 @catch_trace_pattern/3
    move wildcard_before_name x1
    call 2 @show/2
    move {tracing, idle, 0} x0
    move true x1
    move [global, call_count] x2
    call 3 @catch_trace_pattern/3
    move global_and_call_count x1
    call 2 @show/2

    ; Scheduling: an echo process is scheduled in first and out when it
    ; waits again.
    move echo x0
    call 1 @spawn_worker/1
    move x0 y0
    move y0 x0
    move true x1
    move [running] x2
    call_ext 3 qrts_internal:trace/3
    move y0 x0
    move ping x1
    send
    call 0 @await_trace/0
    get_tuple_element x0 2 x0
    move first_running_event x1
    call 2 @show/2
    call 0 @await_trace/0
    get_tuple_element x0 2 x0
    move second_running_event x1
    call 2 @show/2
    move y0 x0
    move false x1
    move [running] x2
    call_ext 3 qrts_internal:trace/3

    ; A collection: the collector is traced for garbage_collection and
    ; collects when told to. Whether a collection is minor or major is the
    ; collector's choice (in the torture configuration every heap test
    ; collects): each one starts and ends.
    move tracing x0
    move collector x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move y0 x0
    move true x1
    move [garbage_collection] x2
    call_ext 3 qrts_internal:trace/3
    move y0 x0
    move collect x1
    send
    call 0 @await_trace/0
    get_tuple_element x0 2 x0
    call 1 @gc_phase/1
    move first_gc_event x1
    call 2 @show/2
    call 0 @await_trace/0
    get_tuple_element x0 2 x0
    call 1 @gc_phase/1
    move second_gc_event x1
    call 2 @show/2

    ; A flag list that is not one: badarg.
    move y0 x0
    move true x1
    move [no_such_flag] x2
    call 3 @catch_trace/3
    move bad_flag x1
    call 2 @show/2

    ; Match specifications on calls of double/1, which a runner process
    ; calls (inside a catch) with each argument of the table: a guard that
    ; fails skips the event, message adds a term to it (false drops the
    ; event alone; a tuple is written in braces of its own; {caller} is the
    ; calling function), return_trace reports the value returned and
    ; exception_trace the exception that leaves the function.
    move ms_runner x0
    call 1 @spawn_worker/1
    move x0 y0
    move y0 x0
    move true x1
    move [call] x2
    call_ext 3 qrts_internal:trace/3
    move y0 x0
    move [{[{['$1'], [{'>', '$1', 10}], []}], 3},
          {[{['$1'], [{'>', '$1', 10}], []}], 20},
          {[{['$1'], [], [{return_trace}]}], 3},
          {[{['$1'], [], [{message, {{arg, '$1'}}}]}], 4},
          {[{'_', [], [{message, {caller}}]}], 7},
          {[{'_', [], [{message, false}, {return_trace}]}], 5},
          {[{'_', [], [{exception_trace}]}], 6},
          {[{'_', [], [{exception_trace}]}], nan}] x1
    call 2 @ms_cases/2
    move {tracing, double, 1} x0
    move match_spec x1
    call_ext 2 quimbo:trace_info/2
    move match_spec_info x1
    call 2 @show/2
    move {tracing, double, 1} x0
    move [not_a_clause] x1
    move [local] x2
    call 3 @catch_trace_pattern/3
    move bad_match_spec x1
    call 2 @show/2
    move {tracing, double, 1} x0
    move [{'_', [], []}] x1
    move [call_count] x2
    call 3 @catch_trace_pattern/3
    move match_spec_with_call_count x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 3

; ms_cases(Runner, [{MatchSpec, Arg}]): for each case, sets MatchSpec on
; double/1, has Runner call it with Arg and shows the events that come.
function ms_cases/2
    is_nonempty_list @done x1
    allocate 3 2
    move x0 y0
    get_list x1 x2 y2
    get_tuple_element x2 1 y1
    get_tuple_element x2 0 x1
    move {tracing, double, 1} x0
    move [local] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move y1 x0
    move arg x1
    call 2 @show/2
    move y0 x0
    move y1 x1
    send
    move done x0
    call 1 @await/1
    move y0 x0
    call 1 @show_queued/1
    move y0 x0
    move y2 x1
    call_last 2 @ms_cases/2 3
@done:
    move ok x0
    return

; ms_runner(Main): for each message Arg, calls double(Arg) in a catch and
; answers done.
function ms_runner/1
    allocate 1 1
    move x0 y0
    call 0 @receive_any/0
    call 1 @catch_double/1
    move y0 x0
    move done x1
    send
    move y0 x0
    call_last 1 @ms_runner/1 1

function catch_double/1
    allocate 1 1
    try y0 @caught
    call 1 @double/1
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return

; double(N): 2 * N.
function double/1
    gc_bif2 @none 1 quimbo:'*'/2 x0 #2 x0
    return

; show_queued(Worker): shows the trace events already queued.
function show_queued/1
    allocate 1 1
    move x0 y0
    call 1 @queued_trace/1
    is_eq_exact @show x0 none
    deallocate 1
    return
@show:
    move y0 x1
    call 2 @show_event/2
    move y0 x0
    call_last 1 @show_queued/1 1

; spawn_worker(Function): spawn(tracing, Function, [self()]).
function spawn_worker/1
    move x0 x1
    bif0 quimbo:self/0 x0
    test_heap 2 2
    put_list x0 [] x2
    move tracing x0
    call_ext_only 3 quimbo:spawn/3

; worker(Main): takes one message, answers pong, spawns idle/0, links to
; Main and exits with done.
function worker/1
    allocate 1 1
    move x0 y0
    call 0 @receive_any/0
    move y0 x0
    move pong x1
    send
    move tracing x0
    move idle x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move y0 x0
    call_ext 1 quimbo:link/1
    move done x0
    call_ext_last 1 quimbo:exit/1 1

; echo(Main): takes one message, answers pong and waits.
function echo/1
    allocate 1 1
    move x0 y0
    call 0 @receive_any/0
    move y0 x0
    move pong x1
    send
    call_last 0 @receive_any/0 1

; idle(): ends at once.
function idle/0
    move ok x0
    return

; collector(): on a message, collects its garbage, then waits.
function collector/0
    allocate 0 0
    call 0 @receive_any/0
    move major x0
    call_ext 1 qrts_internal:garbage_collect/1
    call_last 0 @receive_any/0 0

; gc_phase(Tag): start or end.
function gc_phase/1
    select_val x0 @end (gc_minor_start @start gc_major_start @start)
@start:
    move start x0
    return
@end:
    move 'end' x0
    return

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

; catch_trace_pattern(MFA, MatchSpec, Flags): trace_pattern/3's result, or
; the error's reason.
function catch_trace_pattern/3
    allocate 1 3
    try y0 @caught
    call_ext 3 qrts_internal:trace_pattern/3
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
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

; queued_trace(Pid): the first trace message about Pid already queued, or
; none.
function queued_trace/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @empty x0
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
@empty:
    wait_timeout @loop #0
    timeout
    move none x0
    deallocate 1
    return

; show_events(Worker, N): shows the next N trace events.
function show_events/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call 0 @await_trace/0
    move y0 x1
    call 2 @show_event/2
    is_eq_exact @more y1 #1
    deallocate 2
    return
@more:
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    move y0 x0
    call_last 2 @show_events/2 2

; show_event({trace, _, Tag, Term [, Extra]}, Worker): displays {Tag, Term}
; or {Tag, Term, Extra} with the pids named.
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

; name(Term, Worker): worker, main or pid for a pid, else Term.
function name/2
    is_pid @keep x0
    is_eq_exact @not_worker x0 x1
    move worker x0
    return
@not_worker:
    bif0 quimbo:self/0 x1
    is_eq_exact @not_main x0 x1
    move main x0
    return
@not_main:
    move pid x0
@keep:
    return

; await_trace(): the next message whose first element is trace.
function await_trace/0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 trace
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
