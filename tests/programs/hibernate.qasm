; hibernate: a process that hibernates gives up its stack and all but its
; live data until a message arrives, and then starts afresh in the function
; it named. hibernate/0, compiled inline, keeps the stack and returns ok.
;
; start/1 hibernates at once; wake/2 answers each ping and hibernates
; again, 10000 times; its heap is the same small size at the first sleep and
; at the last one, below the minimum heap a new process gets.
module hibernate
export main/1
export start/1
export wake/2
export inline_sleeper/1

function main/1
    allocate 2 1
    init_yregs (y0 y1)

    ; spawn(hibernate, start, [self()])
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move hibernate x0
    move start x1
    call_ext 3 quimbo:spawn/3
    move x0 y0

    ; Its heap at the first sleep.
    call 1 @sleeping_heap/1
    move x0 y1
    is_lt @too_big x0 #233
    move true x0
    move below_minimum_heap x1
    call 2 @show/2

    ; 10000 wake-ups, each answered before the next.
    move y0 x0
    move #10000 x1
    call 2 @ping/2
    move pongs_answered x1
    call 2 @show/2

    ; Its heap at the last sleep.
    move y0 x0
    call 1 @sleeping_heap/1
    bif2 @none quimbo:'=:='/2 x0 y1 x0
    move same_heap_after_10000_wakeups x1
    call 2 @show/2

    ; hibernate/0 inline: the sleeper keeps its frame and tells what the
    ; call returned once a message woke it.
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move hibernate x0
    move inline_sleeper x1
    call_ext 3 quimbo:spawn/3
    move x0 y0
    call 1 @await_waiting/1
    move y0 x0
    move wake_up x1
    send
    call 0 @receive_any/0
    move hibernate_0 x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2
@too_big:
    move too_big x1
    call 2 @show/2
    move #1 x0
    call_ext_last 1 quimbo:halt/1 2

; start(Parent): hibernate(hibernate, wake, [Parent, 1]).
function start/1
    move #1 x1
    call_only 2 @sleep/2

; wake(Parent, N): takes one message, answers {pong, N} and hibernates to
; wake up in wake(Parent, N + 1).
function wake/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    remove_message
    test_heap 3 0
    put_tuple2 x1 (pong y1)
    move y0 x0
    send
    gc_bif2 @none 0 quimbo:'+'/2 y1 #1 x1
    move y0 x0
    call_last 2 @sleep/2 2
@wait:
    wait @loop

; sleep(Parent, N): hibernate(hibernate, wake, [Parent, N]).
function sleep/2
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x2
    move hibernate x0
    move wake x1
    call_ext_only 3 quimbo:hibernate/3

; inline_sleeper(Parent): hibernate(), then sends Parent what it returned
; and takes the message that woke it.
function inline_sleeper/1
    allocate 1 1
    move x0 y0
    call_ext 0 quimbo:hibernate/0
    move x0 x1
    move y0 x0
    send
    call_last 0 @receive_any/0 1

; ping(Pid, N): N times, sends ping and waits for the pong; the last N
; answered.
function ping/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move ping x1
    send
    call 0 @receive_any/0
    get_tuple_element x0 1 x0
    is_eq_exact @more y1 #1
    deallocate 2
    return
@more:
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    move y0 x0
    call_last 2 @ping/2 2

; sleeping_heap(Pid): the heap size of Pid once it waits.
function sleeping_heap/1
    allocate 1 1
    move x0 y0
    call 1 @await_waiting/1
    move y0 x0
    move heap_size x1
    call_ext 2 quimbo:process_info/2
    get_tuple_element x0 1 x0
    deallocate 1
    return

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

; await_waiting(Pid): asks process_info(Pid, status) until the process
; waits for a message (a million times at most).
function await_waiting/1
    move #1000000 x1
    call_only 2 @await_waiting/2

function await_waiting/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move status x1
    call_ext 2 quimbo:process_info/2
    is_eq_exact @again x0 {status, waiting}
    deallocate 2
    return
@again:
    is_eq_exact @more y1 #0
    deallocate 2
    return
@more:
    gc_bif2 @none 1 quimbo:'-'/2 y1 #1 x1
    move y0 x0
    call_last 2 @await_waiting/2 2
