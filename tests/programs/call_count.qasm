; call_count: trace patterns count the calls of a function, measure the
; time spent in it and the words allocated in it per process, and trace
; its global calls and, by meta trace, every call to a tracer of its own;
; a pattern on on_load counts the calls of a module loaded later; patterns
; switch while eight processes run the counted function, and every call
; after the last switch is counted.
module call_count
export main/1
export fib/1
export double/1
export build/1
export caller/1
export runner/1

function main/1
    allocate 2 1
    init_yregs (y1)

    ; A pattern on on_load waits for modules loaded later: greeter, loaded
    ; from its file now, has its calls counted from the first one.
    get_hd x0 y0
    move on_load x0
    move true x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move on_load_pattern x1
    call 2 @show/2
    move on_load x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    move on_load_info x1
    call 2 @show/2
    move y0 x0
    move "/greeter.qmb" x1
    call 2 @load/2
    move greeter_loaded x1
    call 2 @show/2
    call_ext 0 greeter:version/0
    call_ext 0 greeter:version/0
    move {greeter, version, 0} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    move greeter_counted x1
    call 2 @show/2
    move on_load x0
    move false x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move on_load x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    move on_load_off x1
    call 2 @show/2

    ; fib(20) makes 21891 calls of fib/1.
    move {call_count, fib, 1} x0
    move true x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move count_pattern x1
    call 2 @show/2
    move #20 x0
    call_ext 1 call_count:fib/1
    move fib_20 x1
    call 2 @show/2
    move {call_count, fib, 1} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    move counted x1
    call 2 @show/2

    ; pause keeps the count, restart sets it to 0.
    move {call_count, fib, 1} x0
    move pause x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move #10 x0
    call_ext 1 call_count:fib/1
    move {call_count, fib, 1} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    move paused x1
    call 2 @show/2
    move {call_count, fib, 1} x0
    move restart x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move {call_count, fib, 1} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    move restarted x1
    call 2 @show/2
    move {call_count, fib, 1} x0
    move false x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move {call_count, fib, 1} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    move off x1
    call 2 @show/2

    ; Call time of a process traced for call: one row, this process, with
    ; the number of calls (its time varies).
    bif0 quimbo:self/0 x0
    move true x1
    move [call] x2
    call_ext 3 qrts_internal:trace/3
    move {call_count, fib, 1} x0
    move true x1
    move [call_time] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move #20 x0
    call_ext 1 call_count:fib/1
    move {call_count, fib, 1} x0
    move call_time x1
    call_ext 2 quimbo:trace_info/2
    get_tuple_element x0 1 x0
    get_list x0 x0 x1
    is_nil @unexpected x1
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x0
    bif0 quimbo:self/0 x2
    is_eq_exact @unexpected x1 x2
    move timed_calls x1
    call 2 @show/2
    move {call_count, fib, 1} x0
    move false x1
    move [call_time] x2
    call_ext 3 qrts_internal:trace_pattern/3

    ; Call memory: build(100) makes 101 calls of build/1, each making one
    ; list cell of two words; the 200 words are this process's row.
    move {call_count, build, 1} x0
    move true x1
    move [call_memory] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move #100 x0
    call_ext 1 call_count:build/1
    move {call_count, build, 1} x0
    move call_memory x1
    call_ext 2 quimbo:trace_info/2
    get_tuple_element x0 1 x0
    get_list x0 x0 x1
    is_nil @unexpected x1
    get_tuple_element x0 0 x1
    bif0 quimbo:self/0 x2
    is_eq_exact @unexpected x1 x2
    get_tuple_element x0 1 x1
    get_tuple_element x0 2 x2
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    move calls_and_words x1
    call 2 @show/2
    move {call_count, build, 1} x0
    move false x1
    move [call_memory] x2
    call_ext 3 qrts_internal:trace_pattern/3
    bif0 quimbo:self/0 x0
    move false x1
    move [call] x2
    call_ext 3 qrts_internal:trace/3

    ; Global call trace: calls of call_count:double/1 through its export
    ; reach the tracer as {trace, Pid, call, {M, F, Args}}.
    move {call_count, double, 1} x0
    move true x1
    move [] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move global_pattern x1
    call 2 @show/2
    move {call_count, double, 1} x0
    move traced x1
    call_ext 2 quimbo:trace_info/2
    move traced x1
    call 2 @show/2
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move call_count x0
    move caller x1
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move true x1
    move [call] x2
    call_ext 3 qrts_internal:trace/3
    move y0 x0
    move go x1
    send
    call 0 @await_trace/0
    get_tuple_element x0 3 x0
    move call_event x1
    call 2 @show/2
    call 0 @receive_any/0
    move caller_result x1
    call 2 @show/2
    move {call_count, double, 1} x0
    move false x1
    move [] x2
    call_ext 3 qrts_internal:trace_pattern/3

    ; Meta trace: the calls of double/1 reach the meta tracer (this
    ; process, which set the pattern) as {trace_ts, Pid, call, MFA, Time},
    ; from a process that is not traced at all.
    move {call_count, double, 1} x0
    move true x1
    move [meta] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move meta_pattern x1
    call 2 @show/2
    move {call_count, double, 1} x0
    move meta x1
    call_ext 2 quimbo:trace_info/2
    get_tuple_element x0 1 x0
    bif0 quimbo:self/0 x1
    bif2 @none quimbo:'=:='/2 x0 x1 x0
    move meta_tracer_is_main x1
    call 2 @show/2
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move call_count x0
    move caller x1
    call_ext 3 quimbo:spawn/3
    move go x1
    send
    call 0 @await_meta/0
    move meta_event x1
    call 2 @show/2
    call 0 @receive_any/0
    move {call_count, double, 1} x0
    move false x1
    move [meta] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move {call_count, double, 1} x0
    move meta x1
    call_ext 2 quimbo:trace_info/2
    move meta_off x1
    call 2 @show/2
    ; A meta pattern with a match specification: its message goes with
    ; the event as {trace_ts, Pid, call, MFA, Message, Time}.
    move {call_count, double, 1} x0
    move [{['$1'], [], [{message, {{arg, '$1'}}}]}] x1
    move [meta] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move {call_count, double, 1} x0
    move meta_match_spec x1
    call_ext 2 quimbo:trace_info/2
    move meta_match_spec x1
    call 2 @show/2
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move call_count x0
    move caller x1
    call_ext 3 quimbo:spawn/3
    move go x1
    send
    call 0 @await_meta/0
    move meta_event_with_message x1
    call 2 @show/2
    call 0 @receive_any/0
    move {call_count, double, 1} x0
    move false x1
    move [meta] x2
    call_ext 3 qrts_internal:trace_pattern/3

    ; Eight processes run fib/1 while its call count is switched on and off
    ; twenty times; then the count restarts and each runs fib(10) once
    ; more: 8 x 177 calls.
    move #8 x0
    call 1 @spawn_runners/1
    move x0 y0
    move #20 x0
    call 1 @toggle/1
    move #8 x0
    move phase_done x1
    call 2 @await_n/2
    move {call_count, fib, 1} x0
    move restart x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move y0 x0
    call 1 @send_go/1
    move #8 x0
    move done x1
    call 2 @await_n/2
    move {call_count, fib, 1} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    move counted_after_switching x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2
@unexpected:
    move unexpected x1
    call 2 @show/2
    move #1 x0
    call_ext_last 1 quimbo:halt/1 2

; fib(N): the Nth Fibonacci number, by the two recursive calls.
function fib/1
    is_lt @recurse x0 #2
    return
@recurse:
    allocate 1 1
    init_yregs (y0)
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 y0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #2 x0
    call 1 @fib/1
    move x0 x1
    move y0 x0
    move x1 y0
    call 1 @fib/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 y0 x0
    deallocate 1
    return

; build(N): [N, N-1, ..., 1], one list cell (two words) made in each call.
function build/1
    is_eq_exact @more x0 #0
    move [] x0
    return
@more:
    allocate 1 1
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call 1 @build/1
    test_heap 2 1
    put_list y0 x0 x0
    deallocate 1
    return

; double(N): 2N.
function double/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 x0 x0
    return

; caller(Main): on go, sends Main the result of call_count:double(21).
function caller/1
    allocate 1 1
    move x0 y0
    call 0 @receive_any/0
    move #21 x0
    call_ext 1 call_count:double/1
    move x0 x1
    move y0 x0
    send
    deallocate 1
    return

; runner(Main): fib(15) twenty times, tells Main phase_done, waits for go,
; runs fib(10) and tells Main done.
function runner/1
    allocate 1 1
    move x0 y0
    move #20 x0
    call 1 @fib_15_times/1
    move y0 x0
    move phase_done x1
    send
    call 0 @receive_any/0
    move #10 x0
    call_ext 1 call_count:fib/1
    move y0 x0
    move done x1
    send
    deallocate 1
    return

function fib_15_times/1
    is_eq_exact @more x0 #0
    return
@more:
    allocate 1 1
    move x0 y0
    move #15 x0
    call_ext 1 call_count:fib/1
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @fib_15_times/1 1

; spawn_runners(N): N runners; the list of their pids.
function spawn_runners/1
    is_eq_exact @more x0 #0
    move [] x0
    return
@more:
    allocate 2 1
    init_yregs (y0 y1)
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 y0
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move call_count x0
    move runner x1
    call_ext 3 quimbo:spawn/3
    move x0 y1
    move y0 x0
    call 1 @spawn_runners/1
    test_heap 2 1
    put_list y1 x0 x0
    deallocate 2
    return

; toggle(N): N times the call count of fib/1 on, then off.
function toggle/1
    is_eq_exact @more x0 #0
    return
@more:
    allocate 1 1
    move x0 y0
    move {call_count, fib, 1} x0
    move true x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move {call_count, fib, 1} x0
    move false x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @toggle/1 1

; send_go(Pids): sends go to each.
function send_go/1
    is_nonempty_list @done x0
    allocate 1 1
    get_list x0 x0 y0
    move go x1
    send
    move y0 x0
    call_last 1 @send_go/1 1
@done:
    return

; await_n(N, Msg): receives Msg N times.
function await_n/2
    is_eq_exact @more x0 #0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 y1
    remove_message
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    call_last 2 @await_n/2 2
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; load(Folder, File): loads the module greeter from the file Folder ++ File:
; ok, or the error of reading the file or of either loading step.
function load/2
    allocate 0 2
    call_ext 2 quimbo:'++'/2
    call_ext 1 prim_file:internal_name2native/1
    call_ext 1 prim_file:read_file_nif/1
    is_tagged_tuple @done x0 2 ok
    get_tuple_element x0 1 x1
    move greeter x0
    call_ext 2 qrts_internal:prepare_loading/2
    is_tuple @prepared x0
    deallocate 0
    return
@prepared:
    test_heap 2 1
    put_list x0 [] x0
    call_ext_last 1 quimbo:finish_loading/1 0
@done:
    deallocate 0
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

; await_meta(): {Tag, Term} of the next {trace_ts, _, Tag, Term, _}, or
; {Tag, Term, Message} of {trace_ts, _, Tag, Term, Message, _}.
function await_meta/0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 trace_ts
    remove_message
    get_tuple_element x0 2 x1
    get_tuple_element x0 3 x2
    test_arity @message x0 5
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return
@message:
    get_tuple_element x0 4 x3
    test_heap 4 4
    put_tuple2 x0 (x1 x2 x3)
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
