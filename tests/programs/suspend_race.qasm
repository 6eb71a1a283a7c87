; suspend_race: a process answering round trips while another suspends and
; resumes it again and again. Each suspend waits until it is in effect, so
; it meets the process as it is being scheduled in or out, woken by a
; message or switched out in a receive; on four schedulers on any of them.
; Every answer must still come, in order, and every suspend be undone.
;
; The parent sends Pong {Self, N} for N = 2000 down to 1 and waits for N
; each time, at most 10 seconds (a lost wake-up shows as a smaller count of
; answers); meanwhile Suspender suspends and resumes Pong 500 times, then
; tells the parent. Pong ends on stop.
module suspend_race
export main/1
export pong/0
export suspender/3

function main/1
    allocate 2 1
    init_yregs (y0 y1)
    move suspend_race x0
    move pong x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    ; spawn(suspend_race, suspender, [Self, Pong, 500])
    bif0 quimbo:self/0 x1
    test_heap 6 2
    put_list #500 [] x2
    put_list y0 x2 x2
    put_list x1 x2 x2
    move suspend_race x0
    move suspender x1
    call_ext 3 quimbo:spawn/3
    move y0 x0
    move #2000 x1
    move #0 x2
    call 3 @rounds/3
    move x0 y1
    move suspended x0
    call 1 @await/1
    move suspends x1
    call 2 @show/2
    move y0 x0
    move stop x1
    send
    move y1 x0
    move answers x1
    call 2 @show/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; rounds(Pong, N, Got): sends Pong {Self, N} and waits for N, for N down to
; 1; Got plus the answers that came.
function rounds/3
    is_eq_exact @more x1 #0
    move x2 x0
    return
@more:
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    bif0 quimbo:self/0 x2
    test_heap 3 3
    put_tuple2 x1 (x2 x1)
    send
    move y1 x0
    call 1 @await/1
    is_eq_exact @lost x0 ok
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    gc_bif2 @none 2 quimbo:'+'/2 y2 #1 x2
    move y0 x0
    call_last 3 @rounds/3 3
@lost:
    move y2 x0
    deallocate 3
    return

; await(Expected): receive Expected -> ok after 10000 -> timeout end. The
; expected term waits in the frame: X registers do not keep their values
; while a receive waits.
function await/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @empty x0
    is_eq_exact @next x0 y0
    remove_message
    move ok x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@empty:
    wait_timeout @loop #10000
    timeout
    move timeout x0
    deallocate 1
    return

; pong(): answers {From, N} with N, until stop.
function pong/0
@loop:
    loop_rec @empty x0
    is_tuple @stop x0
    remove_message
    get_tuple_element x0 1 x1
    get_tuple_element x0 0 x0
    send
    call_only 0 @pong/0
@stop:
    remove_message
    move ok x0
    return
@empty:
    wait @loop

; suspender(Parent, Pong, N): suspends and resumes Pong N times, then sends
; Parent suspended.
function suspender/3
    is_eq_exact @more x2 #0
    move suspended x1
    send
    return
@more:
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    move x1 x0
    call_ext 1 quimbo:suspend_process/1
    move y1 x0
    call_ext 1 quimbo:resume_process/1
    gc_bif2 @none 0 quimbo:'-'/2 y2 #1 x2
    move y0 x0
    move y1 x1
    call_last 3 @suspender/3 3
