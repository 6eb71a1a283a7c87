; gc_objects: every kind of object a collection walks, held across many
; collections and compared with a fresh copy afterwards.
;
; item(K) is a tuple of terms of every layout the collector steps over:
;   - list cells of two immediates ([K | ok]), of an immediate and a
;     pointer either way ([K | Big], [Bin | K]) and of two pointers
;     ([Big | Float]);
;   - the empty tuple, a one-element tuple, a fun whose captured values
;     (a bignum and K) follow a word that is no term, a flatmap holding
;     a list cell and a bignum, a heap binary and a part of it.
; The term kept is {Items, Small, Boxed}: 40 items, a hashmap of 40 keys
; whose leaves are two immediates (K => K) and one whose values are
; tuples (K => {K}). It is kept while 6 more such terms are built and
; dropped (young collections promote it, major ones copy it again), then
; after an explicit collection its hash and the term itself must equal
; those of a term built afresh.
module gc_objects
export main/1

function main/1
    allocate 2 1
    init_yregs (y0 y1)
    call 0 @term/0
    move x0 y0
    call_ext 1 quimbo:phash2/1
    move x0 y1
    move #6 x0
    call 1 @churn/1
    call_ext 0 quimbo:garbage_collect/0
    move y0 x0
    call_ext 1 quimbo:phash2/1
    is_eq_exact @changed x0 y1
    move true x0
    jump @hash_shown
@changed:
    move false x0
@hash_shown:
    move same_hash x1
    call 2 @show/2
    call 0 @term/0
    is_eq_exact @unequal x0 y0
    move true x0
    jump @equal_shown
@unequal:
    move false x0
@equal_shown:
    move equal_to_fresh x1
    call 2 @show/2
    get_tuple_element y0 0 x0
    gc_bif1 @none 1 quimbo:length/1 x0 x0
    move length x1
    call 2 @show/2
    move ok x0
    deallocate 2
    return

; term(): {Items, Small, Boxed} as described at the top.
function term/0
    allocate 2 0
    init_yregs (y0 y1)
    move #40 x0
    move [] x1
    call 2 @build/2
    move x0 y0
    move #40 x0
    move #{} x1
    call 2 @small_values/2
    move x0 y1
    move #40 x0
    move #{} x1
    call 2 @boxed_values/2
    test_heap 4 1
    put_tuple2 x0 (y0 y1 x0)
    deallocate 2
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; churn(N): N such terms built and dropped.
function churn/1
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 1 1
    move x0 y0
    call 0 @term/0
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @churn/1 1

; build(N, Acc): item(K) for K in 1 .. N in front of Acc.
function build/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    call 1 @item/1
    test_heap 2 1
    put_list x0 y1 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    call_last 2 @build/2 2

; item(K): the tuple described at the top.
function item/1
    allocate 6 1
    init_yregs (y1 y2 y3 y4 y5)
    move x0 y0
    gc_bif2 @none 1 quimbo:'*'/2 x0 #1180591620717411303424 y1
    gc_bif2 @none 1 quimbo:'+'/2 x0 0.5 y2
    call_ext 1 quimbo:integer_to_binary/1
    move x0 y3
    move #0 x1
    move #1 x2
    call_ext 3 quimbo:binary_part/3
    move x0 y4
    test_heap 2 0
    put_list y0 y0 x0
    put_map_assoc @none #{} x0 1 (b x0)
    move y0 x1
    move y1 x2
    put_map_assoc @none x0 x0 3 (x1 x2)
    move x0 y5
    test_heap 26 0
    put_list y0 ok x0
    put_list y0 y1 x1
    put_list y3 y0 x2
    put_list y1 y2 x3
    put_tuple2 x4 ()
    put_tuple2 x5 (y0)
    make_fun3 lambda(captured/3, 2) x6 (y1 y0)
    put_tuple2 x0 (x0 x1 x2 x3 x4 x5 x6 y5 y3 y4)
    deallocate 6
    return

; captured(X, Big, K): the fun's code, never called.
function captured/3
    move x0 x0
    return

; small_values(K, Map): Map with J => J for J in 1 .. K.
function small_values/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    put_map_assoc @none x1 x1 2 (x0 x0)
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @small_values/2

; boxed_values(K, Map): Map with J => {J} for J in 1 .. K.
function boxed_values/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    test_heap 2 2
    put_tuple2 x2 (x0)
    put_map_assoc @none x1 x1 3 (x0 x2)
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @boxed_values/2
