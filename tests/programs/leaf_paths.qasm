; leaf_paths: functions that test their argument against a natural number
; first and may return at once, with the return address still where the
; call left it. The test meets small integers on both sides of the number,
; bignums, floats and terms that are no number (the general term order);
; a test followed by more code than a return goes on with a collection
; point; loops through the code behind such a test run longer than a time
; slice, so the process is switched out there; several processes run the
; loops at once.
module leaf_paths
export main/1
export loops_to/1

function main/1
    allocate 0 1

    ; below_two(V) for every value: V when V < 2, else above.
    move [-576460752303423488, -1, 0, 1, 2, 3, 576460752303423487,
          576460752303423488, -576460752303423489, -0.5, 1.5, 2.0, atom,
          {1}, []] x0
    call 1 @below_two_each/1
    move below_two x1
    call 2 @show/2

    ; classify(V) for the same values: {small, V} when V < 10, else
    ; {large, V}, each a tuple built behind the test.
    move [-576460752303423488, -1, 0, 9, 10, 576460752303423487,
          576460752303423488, -576460752303423489, 9.5, 10.0, atom] x0
    call 1 @classify_each/1
    move classify x1
    call 2 @show/2

    ; 300000 passes through each loop: the one that goes on at the test's
    ; failure, the one that goes on behind the test.
    move #300000 x0
    call 1 @count_down/1
    move count_down x1
    call 2 @show/2
    move #0 x0
    call 1 @count_up/1
    move count_up x1
    call 2 @show/2

    ; Four processes run both loops at once and send their results back.
    move #1 x0
    call 1 @spawn_loops/1
    move #2 x0
    call 1 @spawn_loops/1
    move #3 x0
    call 1 @spawn_loops/1
    move #4 x0
    call 1 @spawn_loops/1
    move #1 x0
    move [] x1
    call 2 @collect/2
    move spawned_loops x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; below_two(V): V when V < 2, else above.
function below_two/1
    is_lt @above x0 #2
    return
@above:
    move above x0
    return

; classify(V): {small, V} when V < 10, else {large, V}.
function classify/1
    is_lt @large x0 #10
    test_heap 3 1
    put_tuple2 x0 (small x0)
    return
@large:
    test_heap 3 1
    put_tuple2 x0 (large x0)
    return

; count_down(N): 0, after N passes.
function count_down/1
    is_lt @more x0 #1
    return
@more:
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call_only 1 @count_down/1

; count_up(N): 300000, after 300000 - N passes.
function count_up/1
    is_lt @done x0 #300000
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x0
    call_only 1 @count_up/1
@done:
    return

; below_two_each(L), classify_each(L): the function over every element.
function below_two_each/1
    is_nonempty_list @empty x0
    allocate 2 1
    init_yregs (y1)
    get_list x0 x0 x1
    move x1 y0
    call 1 @below_two/1
    move x0 y1
    move y0 x0
    call 1 @below_two_each/1
    test_heap 2 1
    put_list y1 x0 x0
    deallocate 2
    return
@empty:
    return

function classify_each/1
    is_nonempty_list @empty x0
    allocate 2 1
    init_yregs (y1)
    get_list x0 x0 x1
    move x1 y0
    call 1 @classify/1
    move x0 y1
    move y0 x0
    call 1 @classify_each/1
    test_heap 2 1
    put_list y1 x0 x0
    deallocate 2
    return
@empty:
    return

; spawn_loops(K): a process running loops_to([K, self()]).
function spawn_loops/1
    allocate 0 1
    bif0 quimbo:self/0 x1
    test_heap 6 2
    put_list x1 [] x1
    put_list x0 x1 x1
    put_list x1 [] x2
    move leaf_paths x0
    move loops_to x1
    call_ext_last 3 quimbo:spawn/3 0

; loops_to([K, Parent]): sends {K, count_down(300000), count_up(0)} to Parent.
function loops_to/1
    allocate 3 1
    init_yregs (y2)
    get_list x0 y0 x0
    get_hd x0 y1
    move #300000 x0
    call 1 @count_down/1
    move x0 y2
    move #0 x0
    call 1 @count_up/1
    test_heap 4 1
    put_tuple2 x1 (y0 y2 x0)
    move y1 x0
    send
    deallocate 3
    return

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
