; self_returns: recursive functions returning into their own calls, and
; from there to callers elsewhere: two calls of itself (fib, over small
; integers, floats and sums that leave the small integers), three (the
; third call's return goes the general way), recursions 2500 deep whose
; stacks grow between calls and whose returns the time slices end in, the
; reductions of a recursion's returns counted exactly, its calls counted by
; a pattern while one is set, and an error raised at the bottom of a
; recursion, with the lines of the calls in its stack trace. Four processes
; run them at once.
module self_returns
export main/1
export run_to/1

function main/1
    allocate 0 1
    move #1 x0
    call 1 @run/1
    move alone x1
    call 2 @show/2

    ; The reductions of the returns of down(10), plus 10: 21.
    move #10 x0
    call 1 @reductions/1
    move reductions x1
    call 2 @show/2

    ; The calls of fib(15) counted by a pattern, and none once it is gone.
    move {self_returns, fib, 1} x0
    move true x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move #15 x0
    call 1 @fib/1
    move {self_returns, fib, 1} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    move counted x1
    call 2 @show/2
    move {self_returns, fib, 1} x0
    move false x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move #15 x0
    call 1 @fib/1
    move {self_returns, fib, 1} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    move uncounted x1
    call 2 @show/2

    ; An atom makes raising/2 raise five calls deep.
    move atom x0
    call 1 @trace_of/1
    move trace x1
    call 2 @show/2

    ; Four processes run the same and send their results back.
    move #1 x0
    call 1 @spawn_run/1
    move #2 x0
    call 1 @spawn_run/1
    move #3 x0
    call 1 @spawn_run/1
    move #4 x0
    call 1 @spawn_run/1
    move #1 x0
    move [] x1
    call 2 @collect/2
    move spawned x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; run(K): {K, fib(21), fib(12.0), wide(10), trib(18), depths(3),
; raising(5, 10)}.
function run/1
    allocate 6 1
    init_yregs (y1 y2 y3 y4 y5)
    move x0 y0
    move #21 x0
    call 1 @fib/1
    move x0 y1
    move 12.0 x0
    call 1 @fib/1
    move x0 y2
    move #10 x0
    call 1 @wide/1
    move x0 y3
    move #18 x0
    call 1 @trib/1
    move x0 y4
    move #3 x0
    call 1 @depths/1
    move x0 y5
    move #5 x0
    move #10 x1
    call 2 @raising/2
    test_heap 8 1
    put_tuple2 x0 (y0 y1 y2 y3 y4 y5 x0)
    deallocate 6
    return

; fib(N): N when N < 2, else fib(N - 1) + fib(N - 2).
function fib/1
    is_lt @recurse x0 #2
    return
@recurse:
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call 1 @fib/1
    move x0 y1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #2 x0
    call 1 @fib/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    deallocate 2
    return

; wide(N): the largest small integer when N < 2, else wide(N - 1) +
; wide(N - 2): sums of bignums from the first addition on.
function wide/1
    is_lt @recurse x0 #2
    move #576460752303423487 x0
    return
@recurse:
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call 1 @wide/1
    move x0 y1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #2 x0
    call 1 @wide/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    deallocate 2
    return

; trib(N): N when N < 3, else trib(N - 1) + trib(N - 2) + trib(N - 3).
function trib/1
    is_lt @recurse x0 #3
    return
@recurse:
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call 1 @trib/1
    move x0 y1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #2 x0
    call 1 @trib/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    move x0 y1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #3 x0
    call 1 @trib/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    deallocate 2
    return

; depth(N): N, counted up on the way back from N nested calls.
function depth/1
    is_lt @more x0 #1
    return
@more:
    allocate 0 1
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call 1 @depth/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x0
    deallocate 0
    return

; depths(K): depth(2500) K times, summed. Each takes 5002 reductions and
; starts 5003 after the one before, so that of three runs of 2501 returns
; one holds the end of a time slice of 4000, wherever the first starts.
function depths/1
    is_lt @more x0 #1
    return
@more:
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move #2500 x0
    call 1 @depth/1
    move x0 y1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 x0
    call 1 @depths/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    deallocate 2
    return

; raising(N, X): X + N, X + 0 taken at the bottom of N nested calls.
function raising/2 loc("self_returns.qasm", 198)
    line loc("self_returns.qasm", 199)
    is_lt @more x0 #1
    gc_bif2 @none 2 quimbo:'+'/2 x1 #0 x0
    return
@more:
    allocate 0 2
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    line loc("self_returns.qasm", 206)
    call 2 @raising/2
    line loc("self_returns.qasm", 208)
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x0
    deallocate 0
    return

; reductions(N): the reductions counted from a reading at the bottom of
; down(N) to one behind its return (a return each of the N + 1 calls),
; plus N, less those between two readings in a row: no heap test, where a
; collection would count its own, lies between the readings.
function reductions/1
    allocate 3 1
    init_yregs (y1 y2)
    move x0 y0
    call 0 @count/0
    get_tuple_element x0 1 y1
    call 0 @count/0
    get_tuple_element x0 1 x0
    gc_bif2 @none 1 quimbo:'-'/2 x0 y1 x0
    move x0 y2
    move y0 x0
    call 1 @down/1
    move x0 y1
    call 0 @count/0
    get_tuple_element x0 1 x0
    gc_bif2 @none 1 quimbo:'-'/2 x0 y1 x0
    gc_bif2 @none 1 quimbo:'-'/2 x0 y2 x0
    deallocate 3
    return

; down(N): the reductions read at the bottom of N nested calls of itself,
; less N on the way back.
function down/1
    is_lt @more x0 #1
    call_only 0 @reading/0
@more:
    allocate 0 1
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call 1 @down/1
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    deallocate 0
    return

; reading(): the process's reductions so far.
function reading/0
    allocate 0 0
    call 0 @count/0
    get_tuple_element x0 1 x0
    deallocate 0
    return

; count(): the process's reductions so far, read by a tail call: no frame
; and so no heap test.
function count/0
    bif0 quimbo:self/0 x0
    move reductions x1
    call_ext_only 2 quimbo:process_info/2

; trace_of(X): {Class, Reason, First, Second, Third} of what
; raising(5, X) raises, the first three entries of its stack trace.
function trace_of/1
    allocate 3 1
    init_yregs (y1 y2)
    try y0 @caught
    move x0 x1
    move #5 x0
    call 2 @raising/2
    try_end y0
    deallocate 3
    return
@caught:
    try_case y0
    move x0 y1
    move x1 y2
    move x2 x0
    build_stacktrace
    get_list x0 x1 x0
    get_list x0 x2 x0
    get_hd x0 x0
    test_heap 6 3
    put_tuple2 x0 (y1 y2 x1 x2 x0)
    deallocate 3
    return

; run_to([K, Parent]): sends run(K) to Parent.
function run_to/1
    allocate 1 1
    get_list x0 x0 x1
    get_hd x1 y0
    call 1 @run/1
    move x0 x1
    move y0 x0
    send
    deallocate 1
    return

; spawn_run(K): a process sending run(K) to this one.
function spawn_run/1
    allocate 0 1
    bif0 quimbo:self/0 x1
    test_heap 6 2
    put_list x1 [] x1
    put_list x0 x1 x1
    put_list x1 [] x2
    move self_returns x0
    move run_to x1
    call_ext_last 3 quimbo:spawn/3 0

; collect(K, Acc): the results of processes K .. 4, in that order.
function collect/2
    is_lt @more #4 x0
    move x1 x0
    move [] x1
    call_ext_only 2 lists:reverse/2
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
@receive:
    loop_rec @wait x0
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    remove_message
    test_heap 2 1
    put_list x0 y1 x1
    gc_bif2 @none 2 quimbo:'+'/2 y0 #1 x0
    call_last 2 @collect/2 2
@next:
    loop_rec_end @receive
@wait:
    wait @receive
