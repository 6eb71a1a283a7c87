; map_growth: hashmaps grown one pair at a time to thousands of keys, read
; back, and changed in place of themselves, while collections move them.
;
; Every K in 1 .. N gives four keys, of four kinds, each with a value that
; lives on the heap: K => {K}, the bignum K * 2^70 => [K], the float
; K + 0.5 => K * 1.5, and the heap binary of K's digits => its first byte
; as a part of that binary. So the trie gets new slots, leaves pushed down
; below another key's leaf, and a full head, and every collection moves
; tuples, lists, bignums, floats and binaries and their parts that the map
; holds. Then:
;   - the size and every value (the number of keys whose value is wrong);
;   - the order in which the map lists its keys and the map's hash, which
;     depend only on its keys and values;
;   - every small key put again with the value it holds: the same map;
;   - every bignum key given a new value: the same size, the new values;
;   - exact updates of absent keys of each kind: each fails with badkey;
;   - 60 000 small keys in one map, whose collections grow past the size
;     that moves them to a dirty scheduler, every value read back;
;   - four processes growing and checking such maps at once.
module map_growth
export main/1
export worker/2

function main/1
    allocate 2 1
    init_yregs (y0 y1)
    move #2000 x0
    move #{} x1
    call 2 @grow/2
    move x0 y0

    gc_bif1 @none 1 quimbo:map_size/1 y0 x0
    move size x1
    call 2 @show/2
    move #2000 x0
    move y0 x1
    move #0 x2
    call 3 @check/3
    move wrong_values x1
    call 2 @show/2

    move y0 x0
    call_ext 1 maps:keys/1
    call_ext 1 quimbo:phash2/1
    move key_order x1
    call 2 @show/2
    move y0 x0
    call_ext 1 quimbo:phash2/1
    move map_hash x1
    call 2 @show/2

    ; The same values again: the same map.
    move #2000 x0
    move y0 x1
    call 2 @same/2
    move same_map x1
    is_eq_exact @changed x0 y0
    move true x0
    call 2 @show/2
    jump @replace
@changed:
    move false x0
    call 2 @show/2

@replace:
    ; New values for the bignum keys: K * 2^70 => K.
    move #2000 x0
    move y0 x1
    call 2 @replace/2
    move x0 y1
    gc_bif1 @none 1 quimbo:map_size/1 y1 x0
    move size_after_replace x1
    call 2 @show/2
    move #2000 x0
    move y1 x1
    move #0 x2
    call 3 @replaced_sum/3
    move replaced_sum x1
    call 2 @show/2

    ; Exact updates of absent keys: a small integer, a bignum, a float and
    ; a binary, none of them in the map.
    move [2001, 2417851639229258349412352000001, 0.25, <<"none">>] x0
    move y0 x1
    move [] x2
    call 3 @absent/3
    move absent_updates x1
    call 2 @show/2

    ; One map of 60 000 small keys.
    move #60000 x0
    move #{} x1
    call 2 @grow_small/2
    move x0 y1
    gc_bif1 @none 1 quimbo:map_size/1 y1 x0
    move large_size x1
    call 2 @show/2
    move #60000 x0
    move y1 x1
    move #0 x2
    call 3 @small_sum/3
    move large_sum x1
    call 2 @show/2

    ; Four processes at once, each growing and checking its own map.
    move #4 x0
    call 1 @spawn_workers/1
    move #4 x0
    move #0 x1
    call 2 @await/2
    move workers_wrong x1
    call 2 @show/2

    move ok x0
    deallocate 2
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; grow(K, Map): Map with the four keys of each of K .. 1.
function grow/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    test_heap 2 2
    put_tuple2 x2 (x0)
    put_map_assoc @none x1 x1 3 (x0 x2)
    gc_bif2 @none 2 quimbo:'*'/2 x0 #1180591620717411303424 x2
    test_heap 2 3
    put_list x0 [] x3
    put_map_assoc @none x1 x1 4 (x2 x3)
    gc_bif2 @none 2 quimbo:'+'/2 x0 0.5 x2
    gc_bif2 @none 3 quimbo:'*'/2 x0 1.5 x3
    put_map_assoc @none x1 x1 4 (x2 x3)
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    call_ext 1 quimbo:integer_to_binary/1
    move x0 y2
    move #0 x1
    move #1 x2
    call_ext 3 quimbo:binary_part/3
    put_map_assoc @none y1 x1 1 (y2 x0)
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    deallocate 3
    call_only 2 @grow/2

; check(K, Map, Wrong): Wrong plus the number of K .. 1 with a key whose
; value is not the one grow/2 put.
function check/3
    is_eq_exact @more x0 #0
    move x2 x0
    return
@more:
    allocate 4 3
    init_yregs (y3)
    move x0 y0
    move x1 y1
    move x2 y2
    get_map_elements @wrong x1 (x0 x3)
    is_tuple @wrong x3
    get_tuple_element x3 0 x3
    is_eq_exact @wrong x3 x0
    gc_bif2 @none 3 quimbo:'*'/2 x0 #1180591620717411303424 x3
    get_map_elements @wrong x1 (x3 x4)
    is_nonempty_list @wrong x4
    get_hd x4 x4
    is_eq_exact @wrong x4 x0
    gc_bif2 @none 3 quimbo:'+'/2 x0 0.5 x3
    get_map_elements @wrong x1 (x3 x4)
    gc_bif2 @none 5 quimbo:'*'/2 x0 1.5 x3
    is_eq_exact @wrong x4 x3
    call_ext 1 quimbo:integer_to_binary/1
    get_map_elements @wrong y1 (x0 x1)
    move x1 y3
    move #0 x1
    move #1 x2
    call_ext 3 quimbo:binary_part/3
    is_eq_exact @wrong x0 y3
    move y2 x2
@next:
    move y1 x1
    gc_bif2 @none 3 quimbo:'-'/2 y0 #1 x0
    deallocate 4
    call_only 3 @check/3
@wrong:
    gc_bif2 @none 0 quimbo:'+'/2 y2 #1 x2
    jump @next

; same(K, Map): Map with each small key of K .. 1 put again with the value
; it holds.
function same/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    get_map_elements @missing x1 (x0 x2)
    put_map_assoc @none x1 x1 3 (x0 x2)
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @same/2
@missing:
    move missing x0
    return

; replace(K, Map): Map with K * 2^70 => K for each of K .. 1, the bignum
; keys' values replaced.
function replace/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'*'/2 x0 #1180591620717411303424 x2
    put_map_exact @none x1 x1 3 (x2 x0)
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @replace/2

; replaced_sum(K, Map, Sum): Sum plus the values of K * 2^70 for K .. 1.
function replaced_sum/3
    is_eq_exact @more x0 #0
    move x2 x0
    return
@more:
    gc_bif2 @none 3 quimbo:'*'/2 x0 #1180591620717411303424 x3
    get_map_elements @missing x1 (x3 x4)
    gc_bif2 @none 5 quimbo:'+'/2 x2 x4 x2
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    call_only 3 @replaced_sum/3
@missing:
    move missing x0
    return

; absent(Keys, Map, Acc): the reason each Map#{Key := absent} fails with,
; in reverse key order, onto Acc.
function absent/3
    is_nonempty_list @done x0
    allocate 2 3
    get_list x0 x3 y0
    move x1 y1
    move x2 x0
    move x3 x2
    call 3 @exact_reason/3
    move x0 x2
    move y0 x0
    move y1 x1
    deallocate 2
    call_only 3 @absent/3
@done:
    move x2 x0
    return

; exact_reason(Acc, Map, Key): [try Map#{Key := absent} catch error:R -> R
; end | Acc].
function exact_reason/3
    allocate 2 3
    move x0 y1
    try y0 @caught
    put_map_exact @none x1 x0 3 (x2 absent)
    try_end y0
    jump @push
@caught:
    try_case y0
    move x1 x0
@push:
    test_heap 2 1
    put_list x0 y1 x0
    deallocate 2
    return

; grow_small(K, Map): Map with J => J + 1 for each J of K .. 1, the loop
; with no collection point but the updates' own.
function grow_small/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'+'/2 x0 #1 x2
    put_map_assoc @none x1 x1 3 (x0 x2)
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @grow_small/2

; small_sum(K, Map, Wrong): Wrong plus the number of J of K .. 1 whose
; value is not J + 1.
function small_sum/3
    is_eq_exact @more x0 #0
    move x2 x0
    return
@more:
    gc_bif2 @none 3 quimbo:'+'/2 x0 #1 x3
    get_map_elements @wrong x1 (x0 x4)
    is_eq_exact @wrong x4 x3
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    call_only 3 @small_sum/3
@wrong:
    gc_bif2 @none 3 quimbo:'+'/2 x2 #1 x2
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    call_only 3 @small_sum/3

; spawn_workers(N): N processes running worker(Self, 1000).
function spawn_workers/1
    is_eq_exact @more x0 #0
    return
@more:
    allocate 1 1
    move x0 y0
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [1000] x2
    move map_growth x0
    move worker x1
    call_ext 3 quimbo:spawn/3
    move y0 x0
    deallocate 1
    call_only 1 @spawn_workers/1

; worker(Parent, N): grows the map of N, checks it and sends Parent the
; number of wrong values plus the map's size less 4 * N.
function worker/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move x1 x0
    move #{} x1
    call 2 @grow/2
    move x0 x1
    move y1 x0
    move x1 y1
    gc_bif1 @none 2 quimbo:map_size/1 x1 x2
    gc_bif2 @none 3 quimbo:'*'/2 x0 #4 x3
    gc_bif2 @none 4 quimbo:'-'/2 x2 x3 x2
    call 3 @check/3
    move x0 x1
    move y0 x0
    send
    move ok x0
    deallocate 2
    return

; await(N, Sum): Sum plus the numbers N workers send.
function await/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    remove_message
    gc_bif2 @none 1 quimbo:'+'/2 y1 x0 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    deallocate 2
    call_only 2 @await/2
@wait:
    wait @loop
