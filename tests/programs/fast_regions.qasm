; fast_regions: functions that test their argument against a natural number,
; return at once below it, and otherwise subtract from it or from a frame
; slot holding it (also after a call). Small integers at or above the
; number take the code that knows them small; bignums, floats and other
; terms take its copy that does not, which also yields and collects, and
; raises where the subtraction fails, with the stack trace of the original
; code. The label behind the test is also reached by a jump from further
; on; registers and slots written after the test lose what it proved.
; Four processes run them at once.
module fast_regions
export main/1
export run_to/1

function main/1
    allocate 0 1
    move #1 x0
    call 1 @run/1
    move alone x1
    call 2 @show/2

    ; the largest small integer less 1 and 3, and plus 1 (a bignum)
    move #576460752303423487 x0
    call 1 @edges/1
    move edges x1
    call 2 @show/2

    ; badarith in the copy: the class, the reason, the top of the trace
    move atom x0
    call 1 @trace_of/1
    move trace x1
    call 2 @show/2
    move {1} x0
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

; run(K): {K, fib(21), fib(16.0), edges(2^70), back(9), back(9.0),
; killed(7, 2^70), after_call(7), moved(9)}.
function run/1
    allocate 9 1
    init_yregs (y1 y2 y3 y4 y5 y6 y7 y8)
    move x0 y0
    move #21 x0
    call 1 @fib/1
    move x0 y1
    move 16.0 x0
    call 1 @fib/1
    move x0 y2
    move #1180591620717411303424 x0
    call 1 @edges/1
    move x0 y3
    move #9 x0
    call 1 @back/1
    move x0 y4
    move 9.0 x0
    call 1 @back/1
    move x0 y5
    move #7 x0
    move #1180591620717411303424 x1
    call 2 @killed/2
    move x0 y6
    move #7 x0
    call 1 @after_call/1
    move x0 y7
    move #9 x0
    call 1 @moved/1
    move x0 y8
    test_heap 10 1
    put_tuple2 x0 (y0 y1 y2 y3 y4 y5 y6 y7 x0)
    deallocate 9
    return

; fib(N): N when N < 2, else fib(N - 1) + fib(N - 2): N - 1 from the
; register, N - 2 from the frame slot after a call; a float N goes on as
; floats.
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

; edges(N): {N - 1, N - 3, N + 1} for N at least 1, where N + 1 may leave
; the small integers.
function edges/1
    is_lt @more x0 #1
    return
@more:
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x1
    move x1 y1
    gc_bif2 @none 1 quimbo:'+'/2 y0 #1 x2
    gc_bif2 @none 1 quimbo:'-'/2 y0 #3 x0
    test_heap 4 3
    put_tuple2 x0 (y1 x0 x2)
    deallocate 2
    return

; back(X): X when X < 1; else X - 1 when that is no integer; else back of
; (X - 1) / 2, a float, reached through the jump to the label.
function back/1
    is_lt @more x0 #1
    return
@more:
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    is_integer @done x0
    gc_bif2 @none 1 quimbo:'/'/2 x0 #2 x0
    is_lt @more x0 #1
@done:
    return

; killed(N, B): B - 1 when N is at least 1 (else N): the slot proved small
; is written with B before the subtraction.
function killed/2
    is_lt @more x0 #1
    return
@more:
    allocate 1 2
    move x0 y0
    move x1 y0
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 x0
    deallocate 1
    return

; after_call(N): big() - 1 when N is at least 1 (else N): the register
; proved small is the call's result by then.
function after_call/1
    is_lt @more x0 #1
    return
@more:
    allocate 0 1
    call 0 @big/0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    deallocate 0
    return

function big/0
    move #1180591620717411303424 x0
    return

; moved(N): {N - 1, N - 5, N - 2 after a call} for N at least 1; the fact
; moves with the term to another register and a slot.
function moved/1
    is_lt @more x0 #1
    return
@more:
    allocate 3 1
    init_yregs (y0 y1)
    move x0 x1
    move x1 y2
    gc_bif2 @none 2 quimbo:'-'/2 x1 #1 x0
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 y2 #5 x0
    move x0 y1
    call 0 @big/0
    gc_bif2 @none 1 quimbo:'-'/2 y2 #2 x0
    test_heap 4 1
    put_tuple2 x0 (y0 y1 x0)
    deallocate 3
    return

; trace_of(X): {Class, Reason, First, Second} of what lined(X) raises,
; First and Second the first two entries of its stack trace.
function trace_of/1
    allocate 3 1
    init_yregs (y1 y2)
    try y0 @caught
    call 1 @lined/1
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
    get_hd x0 x0
    test_heap 5 2
    put_tuple2 x0 (y1 y2 x1 x0)
    deallocate 3
    return

; lined(X): X - 1 after a frame for X at least 2 (else X), then a line of
; its own for X - 2: a subtraction that raises does so on the first line.
function lined/1 loc("fast_regions.qasm", 221)
    line loc("fast_regions.qasm", 223)
    is_lt @more x0 #2
    return
@more:
    allocate 1 1
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    line loc("fast_regions.qasm", 230)
    gc_bif2 @none 1 quimbo:'-'/2 y0 #2 x0
    deallocate 1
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
    move fast_regions x0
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
