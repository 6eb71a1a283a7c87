; map_lookups: looking up keys held in registers and literal keys, in
; flatmaps and hashmaps, and maps grown and updated one pair at a time in
; loops that have no other collection point.
;
; A key held in a register is looked up inline when it is an immediate
; (small integer, atom, []), by the runtime when it is boxed (float, bignum,
; tuple, binary). Maps compare keys exactly: the key 1 is not the key 1.0,
; nor 2 the key 2.0. A map of at most 32 keys is a flatmap, a larger one a
; hashmap; the empty map is a flatmap of no keys. A hashmap lacks a key
; either where its node has no child in the key's slot or where the leaf
; there holds another key.
; Single-pair updates take their words from heap fragments when the heap is
; full and collect once the fragments outgrow it; a term held in another
; register must come through such collections.
module map_lookups
export main/1

function main/1
    allocate 1 1
    init_yregs (y0)

    ; K * 7 => K for K in 1 .. N: the keys found among 0 .. 7 * (N + 1),
    ; their values' sum, the keys found among the N + 1 keys 7 * J + 3
    ; (none), and a list kept in a register while the map grew.
    move #32 x0
    call 1 @sizes/1
    move #33 x0
    call 1 @sizes/1
    move #1000 x0
    call 1 @sizes/1
    move x0 y0

    ; Keys of every kind, first in the empty map, then in a flatmap, then
    ; in the hashmap of 1000.
    move [1, 1.0, kay, [], <<"bin">>] x0
    move #{} x1
    move [] x2
    call 3 @probe/3
    move #{} x0
    call 1 @literals/1
    move #{} x0
    call 1 @kinds/1
    move y0 x0
    call 1 @kinds/1

    ; Every value raised by one with single-pair exact updates.
    move #33 x0
    call 1 @bumped/1
    move #1000 x0
    call 1 @bumped/1

    move ok x0
    deallocate 1
    return

; sizes(N): prints {N, Keep, {Found, Sum}, {Missed, 0}}; returns the map.
function sizes/1
    allocate 4 1
    init_yregs (y1 y2 y3)
    move x0 y0
    move #{} x1
    test_heap 4 2
    put_list x0 [] x2
    put_list kept x2 x2
    call 3 @build/3
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    move x1 y1
    move x2 y2
    gc_bif2 @none 2 quimbo:'+'/2 y0 #1 x0
    move #0 x2
    move #0 x3
    call 4 @find/4
    move x0 y3
    move y0 x0
    move y1 x1
    move #0 x2
    move #0 x3
    call 4 @miss/4
    test_heap 5 1
    put_tuple2 x0 (y0 y2 y3 x0)
    call_ext 1 quimbo:display/1
    move y1 x0
    deallocate 4
    return

; build(N, Map, Keep): {Map with K * 7 => K for K in 1 .. N, Keep}, one
; put at a time.
function build/3
@loop:
    is_eq_exact @more x0 #0
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return
@more:
    gc_bif2 @none 3 quimbo:'*'/2 x0 #7 x3
    put_map_assoc @none x1 x1 4 (x3 x0)
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    jump @loop

; find(K, Map, Found, Sum): {Found, Sum} counting the keys J * 7 (J in
; 0 .. K) that Map holds and adding up their values.
function find/4
@loop:
    is_eq_exact @more x0 #-1
    test_heap 3 4
    put_tuple2 x0 (x2 x3)
    return
@more:
    gc_bif2 @none 4 quimbo:'*'/2 x0 #7 x4
    get_map_elements @absent x1 (x4 x5)
    gc_bif2 @none 6 quimbo:'+'/2 x2 #1 x2
    gc_bif2 @none 6 quimbo:'+'/2 x3 x5 x3
@absent:
    gc_bif2 @none 4 quimbo:'-'/2 x0 #1 x0
    jump @loop

; miss(K, Map, Found, Sum): {Found, Sum} counting the keys J * 7 + 3 (J in
; 0 .. K) that Map holds and adding up their values.
function miss/4
@loop:
    is_eq_exact @more x0 #-1
    test_heap 3 4
    put_tuple2 x0 (x2 x3)
    return
@more:
    gc_bif2 @none 4 quimbo:'*'/2 x0 #7 x4
    gc_bif2 @none 5 quimbo:'+'/2 x4 #3 x4
    get_map_elements @absent x1 (x4 x5)
    gc_bif2 @none 6 quimbo:'+'/2 x2 #1 x2
    gc_bif2 @none 6 quimbo:'+'/2 x3 x5 x3
@absent:
    gc_bif2 @none 4 quimbo:'-'/2 x0 #1 x0
    jump @loop

; kinds(Map): Map with keys of every kind added; prints the value of each
; probe key (none when absent), last probe first, then the values of three
; literal keys.
function kinds/1
    allocate 1 1
    init_yregs (y0)
    put_map_assoc @none x0 x0 1 (#-5 minus_five #1 int_one 2.0 float_two #1180591620717411303424 big kay atom {t} tuple <<"bin">> heap_binary <<"a binary key of more than sixty-four bytes, which is kept off the heap">> off_heap_binary)
    move x0 y0
    move [1, 1.0, 2, 2.0, 1180591620717411303424, 1180591620717411303425, kay, nokey, [], {t}, {u}, 14, 15, <<"bin">>, <<"bio">>, <<"a binary key of more than sixty-four bytes, which is kept off the heap">>, <<"a binary key of more than sixty-four bytes, which is kept off the heap?">>] x0
    move y0 x1
    move [] x2
    call 3 @probe/3
    move y0 x0
    call 1 @literals/1
    deallocate 1
    return

; probe(Keys, Map, Acc): prints the values of Keys in Map onto Acc.
function probe/3
@loop:
    is_nonempty_list @done x0
    get_list x0 x3 x0
    get_map_elements @absent x1 (x3 x4)
    test_heap 2 5
    put_list x4 x2 x2
    jump @loop
@absent:
    test_heap 2 3
    put_list none x2 x2
    jump @loop
@done:
    move x2 x0
    call_ext_only 1 quimbo:display/1

; literals(Map): prints {literals, V1, V2, V3, V4, V5}, the values of kay,
; 14 and nokey, and of -5 and kay looked up together (none when absent).
function literals/1
    move none x1
    move none x2
    move none x3
    move none x4
    move none x5
    get_map_elements @second x0 (kay x1)
@second:
    get_map_elements @third x0 (#14 x2)
@third:
    get_map_elements @both x0 (nokey x3)
@both:
    get_map_elements @print x0 (#-5 x4 kay x5)
@print:
    test_heap 7 6
    put_tuple2 x0 (literals x1 x2 x3 x4 x5)
    call_ext_only 1 quimbo:display/1

; bumped(N): prints {bumped, N, {Found, Sum}} of the map of N keys with
; every value raised by one.
function bumped/1
    allocate 1 1
    init_yregs (y0)
    move x0 y0
    move #{} x1
    move [] x2
    call 3 @build/3
    get_tuple_element x0 0 x1
    move y0 x0
    call 2 @bump/2
    move x0 x1
    gc_bif2 @none 2 quimbo:'+'/2 y0 #1 x0
    move #0 x2
    move #0 x3
    call 4 @find/4
    test_heap 4 1
    put_tuple2 x0 (bumped y0 x0)
    call_ext 1 quimbo:display/1
    deallocate 1
    return

; bump(K, Map): Map with the values of the keys J * 7 (J in 1 .. K) raised
; by one; bad when a key is missing.
function bump/2
@loop:
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'*'/2 x0 #7 x2
    get_map_elements @bad x1 (x2 x3)
    gc_bif2 @none 4 quimbo:'+'/2 x3 #1 x3
    put_map_exact @none x1 x1 4 (x2 x3)
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    jump @loop
@bad:
    move bad x0
    return
