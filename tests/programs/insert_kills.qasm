; insert_kills: a list of objects given to one qts:insert/2 call goes into
; the table whole or not at all, even when the inserting process is killed
; partway. A long list is inserted in slices: the objects are checked,
; copied, then put in the table in the list's order; while they are put,
; the table is marked busy, and whoever touches it next finishes the
; insert first. So the first and the last object of the list are both in
; the table or both absent, whenever the kill comes.
;
; Each round runs in a process of its own that makes a public table (of
; the kind given: plain or with write_concurrency), starts an inserter of
; 50 000 objects, lets it go, counts down from a number of its own, kills
; it, and then looks at the first and last key. The round's process then
; ends, and its table with it. Rounds count down from 0, 2500, ... 30 000:
; with one scheduler the kill comes after as many of the inserter's slices
; as fit in the count down, with several at points in between.
module insert_kills
export main/1
export round/3
export inserter/2

function main/1
    allocate 0 1
    move [] x0
    move #0 x1
    call 2 @rounds/2
    move plain x1
    call 2 @show/2
    move [{write_concurrency, true}] x0
    move #0 x1
    call 2 @rounds/2
    move write_concurrency x1
    call 2 @show/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; rounds(Options, From): runs the rounds counting down from From, From +
; 2500, ... 30 000; the number of rounds that found both ends or neither.
function rounds/2
    is_lt @done x1 #30001
    allocate 2 2
    move x0 y0
    move x1 y1
    bif0 quimbo:self/0 x2
    test_heap 6 3
    put_list x1 [] x1
    put_list x0 x1 x1
    put_list x2 x1 x2
    move insert_kills x0
    move round x1
    call_ext 3 quimbo:spawn/3
    call 0 @receive_any/0
    gc_bif2 @none 1 quimbo:'+'/2 y1 #2500 x1
    move x0 y1
    move y0 x0
    call 2 @rounds/2
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    deallocate 2
    return
@done:
    move #0 x0
    return

; round(Parent, Options, Count): one round; sends Parent 1 when the first
; and the last key are both present or both absent, else 0.
function round/3
    allocate 4 3
    init_yregs (y2 y3)
    move x0 y0
    move x2 y1
    test_heap 2 2
    put_list public x1 x1
    move t x0
    call_ext 2 qts:new/2
    move x0 y2
    bif0 quimbo:self/0 x0
    test_heap 4 1
    put_list y2 [] x2
    put_list x0 x2 x2
    move insert_kills x0
    move inserter x1
    call_ext 3 quimbo:spawn/3
    move x0 y3
    move process x0
    move y3 x1
    call_ext 2 quimbo:monitor/2
    call 0 @receive_any/0
    move y3 x0
    move go x1
    send
    move y1 x0
    call 1 @count_down/1
    move y3 x0
    move kill x1
    call_ext 2 quimbo:exit/2
    call 0 @await_down/0
    move y2 x0
    move #0 x1
    call_ext 2 qts:member/2
    move x0 y3
    move y2 x0
    move #49999 x1
    call_ext 2 qts:member/2
    move #0 x1
    is_eq_exact @send x0 y3
    move #1 x1
@send:
    move y0 x0
    send
    deallocate 4
    return

; inserter(Parent, Table): makes its 50 000 objects {0, 1} .. {49999, 1}
; (binary:matches/2 finds each "a" of a binary of 50 000 of them, in
; order), tells Parent ready, waits for go and inserts them.
function inserter/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move <<"a">> x0
    move #50000 x1
    call_ext 2 binary:copy/2
    move <<"a">> x1
    call_ext 2 binary:matches/2
    move y1 x1
    move x0 y1
    move y0 x0
    move x1 y0
    move ready x1
    send
    call 0 @receive_any/0
    move y0 x0
    move y1 x1
    call_ext 2 qts:insert/2
    deallocate 2
    return

; count_down(N): ok once N is 0; each round costs a reduction.
function count_down/1
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    gc_bif2 @none 0 quimbo:'-'/2 x0 #1 x0
    call_only 1 @count_down/1

; receive Msg -> Msg end
function receive_any/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop

; await_down(): receive {'DOWN', _, _, _, _} -> ok end.
function await_down/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 'DOWN'
    remove_message
    move ok x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop
