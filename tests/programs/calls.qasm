; calls: local and external calls, tail calls and recursion.
;
; Like every program of this folder, it is started with
;   drux -- -noshell -pa MODULES -run calls main MODULES SCRATCH -s init stop
; so main/1 gets a list of two strings (the module folder and a scratch
; folder, unused here), prints its results with quimbo:display/1 and ends
; the runtime with quimbo:halt/1.
module calls
export main/1
export fib/1

function main/1
    ; allocate Y X: a frame of Y slots (none here) for a function that
    ; calls others; X is the number of live X registers (main's argument).
    allocate 0 1

    ; A body-recursive local call: fib(20). Arguments go in x0, x1, ...
    ; (#20 is the integer 20); the result comes back in x0.
    move #20 x0
    call 1 @fib/1
    move fib x1
    call 2 @show/2

    ; The same function through the module's export: an external call
    ; finds the current code of calls:fib/1 at run time.
    move #15 x0
    call_ext 1 calls:fib/1
    move external_fib x1
    call 2 @show/2

    ; A tail-recursive loop runs in constant stack space: a million calls.
    move #1000000 x0
    move #0 x1
    call 2 @sum/2
    move sum x1
    call 2 @show/2

    ; Mutual recursion through tail calls: is 10001 even?
    move #10001 x0
    call 1 @even/1
    move even_10001 x1
    call 2 @show/2

    ; Body recursion that builds a list, and a built-in function over it.
    move #1 x0
    move #10 x1
    call 2 @range/2
    move range x1
    call 2 @show/2
    move #1 x0
    move #10 x1
    call 2 @range/2
    move [] x1
    call_ext 2 lists:reverse/2
    move reversed x1
    call 2 @show/2

    ; Status 0: everything above ran. call_ext_last is a tail call that
    ; first drops the frame (of 0 Y slots).
    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; fib(N): the N-th Fibonacci number, by two recursive calls. The frame keeps
; N (y0) across the first call and its result (y1) across the second; every
; Y slot is written before the first call, since a collection during a call
; reads the whole frame.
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

; sum(N, Acc): Acc + N + (N - 1) + ... + 1, as a loop of tail calls.
function sum/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'+'/2 x1 x0 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @sum/2

; even(N) and odd(N) call each other in tail position.
function even/1
    is_eq_exact @down x0 #0
    move true x0
    return
@down:
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call_only 1 @odd/1

function odd/1
    is_eq_exact @down x0 #0
    move false x0
    return
@down:
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call_only 1 @even/1

; range(From, To): [From, From + 1, ..., To], the tail built first.
function range/2
    is_lt @build x1 x0
    move [] x0
    return
@build:
    allocate 1 2
    move x0 y0
    gc_bif2 @none 2 quimbo:'+'/2 x0 #1 x0
    call 2 @range/2
    test_heap 2 1
    put_list y0 x0 x0
    deallocate 1
    return
