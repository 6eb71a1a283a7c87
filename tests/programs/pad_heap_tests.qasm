; pad_heap_tests: functions that test their argument against a natural
; number and return at once below it, and otherwise start with a heap test
; (a frame or room on the heap): the entry's yield test and that heap test
; are one test there. Deep recursions through such a frame run past many
; time slices (switched out at the test) over small integers, floats and
; bignums; a loop whose heap test fills the heap collects there while the
; results so far are held; four processes run them at once.
module pad_heap_tests
export main/1
export run_to/1

function main/1
    allocate 0 1
    move #1 x0
    call 1 @run/1
    move alone x1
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

; run(K): {K, fib(20), fib(10.0), depth(2^70), depth(-3), Length, Last}
; where Length and Last are of tag_all(1500, []).
function run/1
    allocate 6 1
    init_yregs (y1 y2 y3 y4 y5)
    move x0 y0
    move #20 x0
    call 1 @fib/1
    move x0 y1
    move 10.0 x0
    call 1 @fib/1
    move x0 y2
    move #576460752303423488 x0
    gc_bif2 @none 1 quimbo:'*'/2 x0 #2048 x0
    call 1 @depth/1
    move x0 y3
    move #-3 x0
    call 1 @depth/1
    move x0 y4
    move #1500 x0
    move [] x1
    call 2 @tag_all/2
    move x0 y5
    gc_bif1 @none 1 quimbo:length/1 y5 x0
    get_hd y5 x1
    test_heap 8 2
    put_tuple2 x0 (y0 y1 y2 y3 y4 x0 x1)
    deallocate 6
    return

; fib(N): N when N < 2, else fib(N - 1) + fib(N - 2), a frame of two
; slots behind the test.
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

; depth(N): 0 when N < 1, else 1 + depth(N div 2), a frame of no slots
; behind the test.
function depth/1
    is_lt @deeper x0 #1
    move #0 x0
    return
@deeper:
    allocate 0 1
    gc_bif2 @none 1 quimbo:'div'/2 x0 #2 x0
    call 1 @depth/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x0
    deallocate 0
    return

; tag_all(N, Acc): [tag(1), ..., tag(N) | Acc].
function tag_all/2
    is_lt @more x0 #1
    move x1 x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    call 1 @tag/1
    test_heap 2 1
    put_list x0 y1 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    call_last 2 @tag_all/2 2

; tag(N): N when N < 5, else {large, N}, built behind the test.
function tag/1
    is_lt @large x0 #5
    return
@large:
    test_heap 3 1
    put_tuple2 x0 (large x0)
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
    move pad_heap_tests x0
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
