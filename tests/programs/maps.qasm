; maps: building maps, reading values by pattern, updating and adding keys,
; the maps functions, and a map as a counter.
;
; The order in which a map keeps its keys is the runtime's own (for atoms it
; depends on when each atom was first seen), so the maps are printed as
; their {Key, Value} pairs in key order (show_map/2), as are lists of keys.
;
; put_map_assoc Fail Map Dst Live (K1 V1 K2 V2 ...) is Map#{K1 => V1, ...}:
; keys are added or replaced. put_map_exact is Map#{K1 := V1, ...}: every
; key must be there already. get_map_elements Fail Map (K1 D1 ...) puts the
; value of each key in its register, or jumps to Fail when a key is absent.
module maps
export main/1

function main/1
    allocate 1 1
    move [] y0

    ; #{name => "ada", born => 1815}
    move "ada" x0
    move #1815 x1
    put_map_assoc @none #{} x0 2 (name x0 born x1)
    move x0 y0
    move person x1
    call 2 @show_map/2

    ; #{name := Name, born := Born} = Person
    move y0 x0
    call 1 @name_and_born/1
    move matched x1
    call 2 @show/2

    ; Person#{born := 1816} replaces a value; Person#{died => 1852} adds a
    ; key; Person#{died := 1852} fails, since there is no died key yet.
    put_map_exact @none y0 x0 1 (born #1816)
    move replaced x1
    call 2 @show_map/2
    put_map_assoc @none y0 x0 1 (died #1852)
    move added x1
    call 2 @show_map/2
    move y0 x0
    call 1 @add_died_exact/1
    move exact_on_missing x1
    call 2 @show/2

    ; The maps functions: find, keys, values, remove, merge, size.
    move name x0
    move y0 x1
    call_ext 2 maps:find/2
    move find x1
    call 2 @show/2
    move died x0
    move y0 x1
    call_ext 2 maps:find/2
    move find_missing x1
    call 2 @show/2
    move y0 x0
    call_ext 1 maps:keys/1
    call 1 @sort/1
    move keys x1
    call 2 @show/2
    move y0 x0
    move born x0
    move y0 x1
    call_ext 2 maps:remove/2
    move removed x1
    call 2 @show_map/2
    move y0 x0
    move #{born => 1900, field => maths} x1
    call_ext 2 maps:merge/2
    move merged x1
    call 2 @show_map/2

    ; A map used as a counter: how often each word occurs.
    move [the, cat, saw, the, other, cat, and, the, dog] x0
    move #{} x1
    call 2 @count/2
    move counts x1
    call 2 @show_map/2

    ; A map of 100 keys (a larger map is stored as a tree of hashes; it
    ; behaves the same): its size and one value.
    move #100 x0
    move [] x1
    call 2 @squares/2
    call_ext 1 maps:from_list/1
    move x0 y0
    gc_bif1 @none 1 quimbo:map_size/1 x0 x0
    move size x1
    call 2 @show/2
    move #77 x0
    move y0 x1
    call_ext 2 maps:get/2
    move square_of_77 x1
    call 2 @show/2

    ; A map printed as it is (integer keys are kept in their order).
    move one x0
    move two x1
    put_map_assoc @none #{3 => three} x0 2 (#2 x1 #1 x0)
    move printed x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 1

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; show_map(Map, Label): prints {Label, [{Key, Value}, ...]} in key order.
function show_map/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call_ext 1 maps:keys/1
    call 1 @sort/1
    move y0 x1
    call 2 @pairs/2
    move y1 x1
    call_last 2 @show/2 2

; pairs(Keys, Map): [{Key, maps:get(Key, Map)} || Key <- Keys].
function pairs/2
    is_nonempty_list @done x0
    allocate 3 2
    get_list x0 x0 y1
    move x1 y0
    move x0 y2
    call_ext 2 maps:get/2
    test_heap 3 1
    put_tuple2 x0 (y2 x0)
    move x0 y2
    move y1 x0
    move y0 x1
    call 2 @pairs/2
    test_heap 2 1
    put_list y2 x0 x0
    deallocate 3
    return
@done:
    move [] x0
    return

; sort(List): List in term order, by insertion.
function sort/1
    is_nonempty_list @done x0
    allocate 1 1
    get_list x0 y0 x0
    call 1 @sort/1
    move x0 x1
    move y0 x0
    call_last 2 @insert/2 1
@done:
    return

; insert(X, Sorted): X put into the sorted list before the first element
; that is not smaller.
function insert/2
    is_nonempty_list @here x1
    get_hd x1 x2
    is_lt @here x2 x0
    allocate 1 2
    get_list x1 y0 x1
    call 2 @insert/2
    test_heap 2 1
    put_list y0 x0 x0
    deallocate 1
    return
@here:
    test_heap 2 2
    put_list x0 x1 x0
    return

; name_and_born(Person): {Name, Born}, or no_match.
function name_and_born/1
    is_map @no x0
    get_map_elements @no x0 (name x1 born x2)
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return
@no:
    move no_match x0
    return

; add_died_exact(Person): try Person#{died := 1852} catch error:R -> R end.
function add_died_exact/1
    allocate 1 1
    try y0 @caught
    put_map_exact @none x0 x0 1 (died #1852)
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return

; count(Words, Counts): Counts with one more for each word.
function count/2
    is_nonempty_list @done x0
    get_list x0 x2 x0
    get_map_elements @first x1 (x2 x3)
    gc_bif2 @none 4 quimbo:'+'/2 x3 #1 x3
    put_map_exact @none x1 x1 4 (x2 x3)
    call_only 2 @count/2
@first:
    put_map_assoc @none x1 x1 3 (x2 #1)
    call_only 2 @count/2
@done:
    move x1 x0
    return

; squares(N, Acc): [{1, 1}, {2, 4}, ..., {N, N * N}] ++ Acc.
function squares/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'*'/2 x0 x0 x2
    test_heap 5 3
    put_tuple2 x2 (x0 x2)
    put_list x2 x1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @squares/2
