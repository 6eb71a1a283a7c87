; trace_calls: tracing a function. A trace pattern marks the function; the
; processes traced with the flag call then report each call of it to their
; tracer as a message; a call_count pattern counts the calls instead.
;
;   build-release/drux -- -noshell -pa build-release/examples -s trace_calls main -s init stop
module trace_calls
export main/0
export square/1
export worker/1

function main/0
    allocate 1 0
    init_yregs (y0)
    ; trace_pattern(MFA, true, []): calls of square/1 through its export
    ; (trace_calls:square(X)) are traced; it answers how many functions
    ; it marked.
    move {trace_calls, square, 1} x0
    move true x1
    move [] x2
    call_ext 3 quimbo:trace_pattern/3
    call_ext 1 quimbo:display/1
    ; A worker, traced with [call]: this process is its tracer.
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move trace_calls x0
    move worker x1
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move true x1
    move [call] x2
    call_ext 3 quimbo:trace/3
    move y0 x0
    move go x1
    send
    ; {trace, Worker, call, {Module, Function, Arguments}}, then the
    ; worker's own answer.
    call 0 @await_trace/0
    get_tuple_element x0 3 x0
    call_ext 1 quimbo:display/1
    call 0 @receive_any/0
    call_ext 1 quimbo:display/1

    ; call_count: the same function's calls counted in every process.
    move {trace_calls, square, 1} x0
    move true x1
    move [call_count] x2
    call_ext 3 quimbo:trace_pattern/3
    move #10 x0
    call 1 @squares/1
    move {trace_calls, square, 1} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    call_ext 1 quimbo:display/1
    deallocate 1
    return

; worker(Tracer): waits for go, calls square(7) and sends Tracer the result.
function worker/1
    allocate 1 1
    move x0 y0
    call 0 @receive_any/0
    move #7 x0
    call_ext 1 trace_calls:square/1
    move x0 x1
    move y0 x0
    send
    deallocate 1
    return

function square/1
    gc_bif2 @none 1 quimbo:'*'/2 x0 x0 x0
    return

; squares(N): calls trace_calls:square(I) for I = N down to 1.
function squares/1
    is_eq_exact @call x0 #0
    return
@call:
    allocate 1 1
    move x0 y0
    call_ext 1 trace_calls:square/1
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @squares/1 1

; await_trace(): the first trace message, leaving any other in the queue.
function await_trace/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 4 trace
    remove_message
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

function receive_any/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop
