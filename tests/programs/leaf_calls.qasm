; leaf_calls: local calls of leaf functions, which return at once when a
; register holds a small integer below a natural number. Arguments around
; the number, at the ends of the small integers, bignums, floats and other
; terms give the function's own results, from call sites that know nothing
; of the argument and from sites where it is known small; such calls count
; the function's two reductions whichever way they go, are counted by a
; call-count pattern while one is set, and one that raises leaves its
; caller's line in the stack trace. A leaf testing its second argument
; returns its first. Four processes run fib over many time slices.
module leaf_calls
export main/1
export run_to/1

function main/1
    allocate 0 1
    move [-576460752303423488, -576460752303423487, -1180591620717411303424, -1, 0, 1, 2, 3, 576460752303423487, 1180591620717411303424, 1.5, 2.0, atom, {1}] x0
    call 1 @leaves/1
    move leaves x1
    call 2 @show/2

    ; leaf2(X, Y) is X when Y < 5.
    move atom x0
    move #4 x1
    call 2 @leaf2/2
    move second_below x1
    call 2 @show/2
    move atom x0
    move #5 x1
    call 2 @leaf2/2
    move second_at x1
    call 2 @show/2

    ; The reductions of four calls with a small below the number, with a
    ; float below it and with a small above it (one more call each), less
    ; those of none.
    move #1 x0
    call 1 @reductions/1
    move small_reductions x1
    call 2 @show/2
    move 1.0 x0
    call 1 @reductions/1
    move float_reductions x1
    call 2 @show/2
    move #2 x0
    call 1 @reductions/1
    move above_reductions x1
    call 2 @show/2

    ; Four calls with a small below the number counted by a pattern, and
    ; none once it is gone.
    move {leaf_calls, leaf, 1} x0
    move true x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move #1 x0
    call 1 @reductions/1
    move {leaf_calls, leaf, 1} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    move counted x1
    call 2 @show/2
    move {leaf_calls, leaf, 1} x0
    move false x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move #1 x0
    call 1 @reductions/1
    move {leaf_calls, leaf, 1} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    move uncounted x1
    call 2 @show/2

    ; An atom makes lined/1 raise; the caller's entry is on its call's line.
    move atom x0
    call 1 @trace_of/1
    move trace x1
    call 2 @show/2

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

; leaf(X): X when X < 2, else above.
function leaf/1
    is_lt @above x0 #2
    return
@above:
    move above x0
    return

; leaves(List): leaf of each element, called with nothing known of it.
function leaves/1
    is_nonempty_list @empty x0
    allocate 1 1
    get_list x0 x0 y0
    call 1 @leaf/1
    move x0 x1
    move y0 x0
    move x1 y0
    call 1 @leaves/1
    test_heap 2 1
    put_list y0 x0 x0
    deallocate 1
    return
@empty:
    return

; leaf2(X, Y): X when Y < 5, else above.
function leaf2/2
    is_lt @above x1 #5
    return
@above:
    move above x0
    return

; reductions(X): the reductions that four calls of leaf(X) take (leaf(X)
; also once more when X is above the number), less those that none take:
; no heap test, where a collection would count its own, lies between the
; readings of the count.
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
    call 0 @count/0
    get_tuple_element x0 1 y1
    move y0 x0
    call 1 @leaf/1
    move y0 x0
    call 1 @leaf/1
    move y0 x0
    call 1 @leaf/1
    move y0 x0
    call 1 @leaf/1
    is_lt @above y0 #2
    call 0 @count/0
    get_tuple_element x0 1 x0
    gc_bif2 @none 1 quimbo:'-'/2 x0 y1 x0
    gc_bif2 @none 1 quimbo:'-'/2 x0 y2 x0
    deallocate 3
    return
@above:
    move y0 x0
    call 1 @leaf/1
    call 0 @count/0
    get_tuple_element x0 1 x0
    gc_bif2 @none 1 quimbo:'-'/2 x0 y1 x0
    gc_bif2 @none 1 quimbo:'-'/2 x0 y2 x0
    deallocate 3
    return

; count(): the process's reductions so far, read by a tail call: no frame
; and so no heap test.
function count/0
    bif0 quimbo:self/0 x0
    move reductions x1
    call_ext_only 2 quimbo:process_info/2

; trace_of(X): {Class, Reason, Second, Third} of what calling lined(X)
; raises, the entries of its stack trace below the failing operator's:
; lined's and this function's.
function trace_of/1 loc("leaf_calls.qasm", 186)
    allocate 3 1
    init_yregs (y1 y2)
    try y0 @caught
    line loc("leaf_calls.qasm", 191)
    call 1 @lined/1
    line loc("leaf_calls.qasm", 193)
    try_end y0
    deallocate 3
    return
@caught:
    try_case y0
    move x0 y1
    move x1 y2
    move x2 x0
    build_stacktrace
    get_tl x0 x0
    get_list x0 x1 x0
    get_hd x0 x0
    test_heap 5 2
    put_tuple2 x0 (y1 y2 x1 x0)
    deallocate 3
    return

; lined(X): X when X < 2, else X - 1.
function lined/1 loc("leaf_calls.qasm", 211)
    is_lt @more x0 #2
    return
@more:
    line loc("leaf_calls.qasm", 216)
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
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

; run_to([K, Parent]): sends {K, fib(21), fib(8.0)} to Parent.
function run_to/1
    allocate 3 1
    init_yregs (y1 y2)
    get_list x0 x0 x1
    move x0 y0
    get_hd x1 y1
    move #21 x0
    call 1 @fib/1
    move x0 y2
    move 8.0 x0
    call 1 @fib/1
    test_heap 4 1
    put_tuple2 x1 (y0 y2 x0)
    move y1 x0
    send
    deallocate 3
    return

; spawn_run(K): a process sending its results to this one.
function spawn_run/1
    allocate 0 1
    bif0 quimbo:self/0 x1
    test_heap 6 2
    put_list x1 [] x1
    put_list x0 x1 x1
    put_list x1 [] x2
    move leaf_calls x0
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
