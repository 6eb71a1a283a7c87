; return_sites: every return goes back behind the call it answers, however
; the function was called: from several places in one function, from
; another function, through the module's export, in a tail call from a
; function that does not call it otherwise, and as the start of a process.
; When the reductions run out at a return or at a function's entry, the
; process is switched out and goes on behind the right call when it runs
; again, on any scheduler.
module return_sites
export main/1
export plus_one/1
export fib/1
export fib_to/2

function main/1
    allocate 0 1

    ; Six local calls of plus_one/1 in a row. Each answer is the next
    ; call's argument, so a return to the wrong call shows.
    move #0 x0
    call 1 @plus_one/1
    call 1 @plus_one/1
    call 1 @plus_one/1
    call 1 @plus_one/1
    call 1 @plus_one/1
    call 1 @plus_one/1
    move six_local_calls x1
    call 2 @show/2

    ; The same function called from another function, through the
    ; module's export, and in a tail call from a function that has no call
    ; of it (its return goes to that function's caller).
    move #10 x0
    call 1 @other_caller/1
    move other_caller x1
    call 2 @show/2
    move #20 x0
    call_ext 1 return_sites:plus_one/1
    move external x1
    call 2 @show/2
    move #30 x0
    call 1 @tail_caller/1
    move tail_caller x1
    call 2 @show/2

    ; Body recursion deeper than a time slice: fib(23) makes 92735 calls,
    ; so the process is switched out at returns and at function entries
    ; many times, and each time goes on behind the right call.
    move #23 x0
    call 1 @fib/1
    move fib_23 x1
    call 2 @show/2

    ; A Y slot returned by move_deallocate_return, after a call.
    move #40 x0
    call 1 @keep/1
    move keep x1
    call 2 @show/2

    ; Four processes at once each compute fib(20) .. fib(23) and send it
    ; back: with several schedulers they are switched out at returns and
    ; resumed on any scheduler.
    move #20 x0
    call 1 @spawn_fib/1
    move #21 x0
    call 1 @spawn_fib/1
    move #22 x0
    call 1 @spawn_fib/1
    move #23 x0
    call 1 @spawn_fib/1
    move #20 x0
    move [] x1
    call 2 @collect/2
    move spawned_fibs x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; plus_one(N): N + 1.
function plus_one/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x0
    return

; other_caller(N): plus_one(N) + 100, a call from another function.
function other_caller/1
    allocate 0 1
    call 1 @plus_one/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 #100 x0
    deallocate 0
    return

; tail_caller(N): plus_one(N), called in tail position.
function tail_caller/1
    call_only 1 @plus_one/1

; fib(N): N for N < 2, else fib(N - 1) + fib(N - 2).
function fib/1
    is_lt @recurse x0 #2
    return
@recurse:
    allocate 2 1
    move x0 y0
    move [] y1
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call 1 @fib/1
    move x0 y1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #2 x0
    call 1 @fib/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    deallocate 2
    return

; keep(N): N, kept in Y0 across a call of plus_one/1.
function keep/1
    allocate 1 1
    move x0 y0
    call 1 @plus_one/1
    move y0 x0
    deallocate 1
    return

; spawn_fib(N): a process that sends {N, fib(N)} to this one.
function spawn_fib/1
    allocate 0 1
    bif0 quimbo:self/0 x1
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x2
    move return_sites x0
    move fib_to x1
    call_ext_last 3 quimbo:spawn/3 0

; fib_to(N, Parent): sends {N, fib(N)} to Parent.
function fib_to/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call 1 @fib/1
    test_heap 3 1
    put_tuple2 x1 (y0 x0)
    move y1 x0
    send
    deallocate 2
    return

; collect(K, Acc): the messages {K, fib(K)}, {K + 1, ...} .. {23, ...},
; taken in that order whatever order they came in, after Acc reversed.
function collect/2
    is_lt @more #23 x0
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
