; table_bag_objects: objects of every kind in a bag and a duplicate_bag
; with write concurrency. Four writers at once, each on keys of its own,
; insert every key's object twice and then an object of the next kind
; (small integers and atoms, a bignum, a float, a heap binary, a nested
; tuple and list): a bag keeps the first object once, the equal second one
; adding nothing, and a duplicate_bag keeps both. Every lookup, held across
; a collection, gives the key's objects in the order they went in, and the
; tables hold as many objects as that says.
module table_bag_objects
export main/1
export writer/3

function main/1
    allocate 0 1
    move bag x0
    call 1 @run/1
    move duplicate_bag x0
    call 1 @run/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; run(Type): a public table of Type with write concurrency filled by four
; writers; prints {Type, Mismatches} and {size, Size}, then deletes it.
function run/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move [public, {write_concurrency, true}] x1
    test_heap 2 2
    put_list x0 x1 x1
    move objs x0
    call_ext 2 qts:new/2
    move x0 y1
    move #4 x1
    call 2 @start/2
    move #4 x0
    move #0 x1
    call 2 @collect/2
    move y0 x1
    call 2 @show/2
    move y1 x0
    move size x1
    call_ext 2 qts:info/2
    move size x1
    call 2 @show/2
    move y1 x0
    call_ext 1 qts:delete/1
    deallocate 2
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; start(Table, N): spawns writer(self(), Table, W) for W = N - 1 .. 0.
function start/2
    is_eq_exact @more x1 #0
    move ok x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    gc_bif2 @none 2 quimbo:'-'/2 x1 #1 x1
    move x1 y1
    bif0 quimbo:self/0 x2
    test_heap 6 3
    put_list x1 [] x1
    put_list x0 x1 x1
    put_list x2 x1 x2
    move table_bag_objects x0
    move writer x1
    call_ext 3 quimbo:spawn/3
    move y0 x0
    move y1 x1
    call_last 2 @start/2 2

; collect(N, Sum): Sum plus the counts of N {done, Mismatches} messages.
function collect/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    call 0 @receive_any/0
    get_tuple_element x0 1 x0
    gc_bif2 @none 1 quimbo:'+'/2 y1 x0 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    call_last 2 @collect/2 2

; writer(Parent, Table, W): fills and checks the keys W + 1, W + 5, ...,
; 500 of them (from 1: key 0's first two objects are equal); sends Parent
; {done, Mismatches}.
function writer/3
    allocate 1 3
    move x0 y0
    move x1 x0
    gc_bif2 @none 1 quimbo:'+'/2 x2 #1 x1
    call 2 @round/2
    test_heap 3 1
    put_tuple2 x1 (done x0)
    move y0 x0
    send
    deallocate 1
    return

; round(Table, K): inserts object(K, 0) for K and the next 499 keys of its
; writer, then object(K, 0) again, then object(K, 1); answers how many of
; the keys a lookup then finds otherwise than expected(K, Type).
function round/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move #0 x2
    move #500 x3
    call 4 @insert_from/4
    move y0 x0
    move y1 x1
    move #0 x2
    move #500 x3
    call 4 @insert_from/4
    move y0 x0
    move y1 x1
    move #1 x2
    move #500 x3
    call 4 @insert_from/4
    move y0 x0
    move type x1
    call_ext 2 qts:info/2
    move x0 x3
    move y0 x0
    move y1 x1
    move #500 x2
    move #0 x4
    call_last 5 @check_from/5 2

; check_from(Table, K, Left, Type, Bad): Bad plus the number of keys from
; K on (every fourth, Left of them) whose lookup is not expected(K, Type);
; the lookup's copy and the list made again are held across a collection
; before they are compared.
function check_from/5
    is_eq_exact @more x2 #0
    move x4 x0
    return
@more:
    allocate 7 5
    init_yregs (y5 y6)
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    move x4 y4
    call_ext 2 qts:lookup/2
    move x0 y5
    move y1 x0
    move y3 x1
    call 2 @expected/2
    move x0 y6
    call_ext 0 quimbo:garbage_collect/0
    move y0 x0
    gc_bif2 @none 1 quimbo:'+'/2 y1 #4 x1
    gc_bif2 @none 2 quimbo:'-'/2 y2 #1 x2
    move y3 x3
    move y4 x4
    is_eq_exact @differs y5 y6
    call_last 5 @check_from/5 7
@differs:
    gc_bif2 @none 4 quimbo:'+'/2 y4 #1 x4
    call_last 5 @check_from/5 7

; expected(K, Type): [object(K, 0), object(K, 1)] for a bag,
; [object(K, 0), object(K, 0), object(K, 1)] for a duplicate_bag.
function expected/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    move #1 x1
    call 2 @object/2
    test_heap 2 1
    put_list x0 [] x0
    move x0 y2
    move y0 x0
    move #0 x1
    call 2 @object/2
    test_heap 4 1
    move y2 x1
    put_list x0 x1 x1
    is_eq_exact @done y1 duplicate_bag
    put_list x0 x1 x1
@done:
    move x1 x0
    deallocate 3
    return

; insert_from(Table, K, Shift, Left): inserts object(K, Shift), then goes
; on with K + 4 until Left keys are done.
function insert_from/4
    is_eq_exact @more x3 #0
    move ok x0
    return
@more:
    allocate 4 4
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    move x1 x0
    move x2 x1
    call 2 @object/2
    move x0 x1
    move y0 x0
    call_ext 2 qts:insert/2
    move y0 x0
    gc_bif2 @none 1 quimbo:'+'/2 y1 #4 x1
    move y2 x2
    gc_bif2 @none 3 quimbo:'-'/2 y3 #1 x3
    call_last 4 @insert_from/4 4

; object(K, Shift): the object of key K of kind (K + Shift) rem 6:
; {K, K}, {K, K * 2^70}, {K, K / 3}, {K, integer_to_binary(K)},
; {K, {K, [K]}}, {K, a, [], K}.
function object/2
    gc_bif2 @none 2 quimbo:'+'/2 x0 x1 x2
    gc_bif2 @none 3 quimbo:'rem'/2 x2 #6 x2
    is_eq_exact @big x2 #0
    test_heap 3 1
    put_tuple2 x0 (x0 x0)
    return
@big:
    is_eq_exact @float x2 #1
    gc_bif2 @none 1 quimbo:'*'/2 x0 #1180591620717411303424 x1
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    return
@float:
    is_eq_exact @binary x2 #2
    gc_bif2 @none 1 quimbo:'/'/2 x0 #3 x1
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    return
@binary:
    is_eq_exact @nested x2 #3
    allocate 1 1
    move x0 y0
    call_ext 1 quimbo:integer_to_binary/1
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    deallocate 1
    return
@nested:
    is_eq_exact @wide x2 #4
    test_heap 8 1
    put_list x0 [] x1
    put_tuple2 x1 (x0 x1)
    put_tuple2 x0 (x0 x1)
    return
@wide:
    test_heap 5 1
    put_tuple2 x0 (x0 a [] x0)
    return

; receive Msg -> Msg end
function receive_any/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop
