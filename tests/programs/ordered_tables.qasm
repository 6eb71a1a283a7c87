; ordered_tables: ordered_set tables keep their objects in key order, the
; term order with numbers compared by value (so 1 and 1.0 are one key).
; The program shows the order of keys of every kind, steps through keys,
; selects key ranges (a guard on the key, or bound keys in the heads),
; walks N = 1000 objects in chunks of 7 both ways, deletes by
; specification, and has eight processes write one table with
; write_concurrency at once: each inserts Per keys of its own range,
; deletes every second one again, and counts in one shared object. The
; table then holds exactly the keys left, in order. (In the collector's
; torture configuration Per is 50 instead of 500: the results shown do not
; depend on it.)
module ordered_tables
export main/1
export worker/3

function main/1
    allocate 3 1
    init_yregs (y0 y1 y2)
    move "DRUX_TEST_GC_TORTURE" x0
    call_ext 1 os:getenv/1
    move #500 y1
    is_ne_exact @full x0 false
    move #50 y1
@full:
    ; Keys of every kind: numbers, then atoms, tuples and lists. {1.0,
    ; float} replaces {1, int}: 1 and 1.0 are the same key.
    move kinds x0
    move [ordered_set, named_table] x1
    call_ext 2 qts:new/2
    move kinds x0
    move [{[1], list}, {apple, atom}, {3, three}, {{1, a}, tuple}, {2, two}, {1, int}] x1
    call_ext 2 qts:insert/2
    move kinds x0
    move {1.0, float} x1
    call_ext 2 qts:insert/2
    move kinds x0
    move [{{'_', '$1'}, [], ['$1']}] x1
    call_ext 2 qts:select/2
    move order x1
    call 2 @show/2
    move kinds x0
    move #1 x1
    move #2 x2
    call_ext 3 qts:lookup_element/3
    move lookup_1 x1
    call 2 @show/2

    ; Stepping: next and prev of keys that are in the table or not.
    move kinds x0
    move #1 x1
    call_ext 2 qts:next/2
    move next_1 x1
    call 2 @show/2
    move kinds x0
    move banana x1
    call_ext 2 qts:prev/2
    move prev_banana x1
    call 2 @show/2
    move kinds x0
    call_ext 1 qts:last/1
    move last x1
    call 2 @show/2
    move kinds x0
    move [1] x1
    call_ext 2 qts:next/2
    move next_last x1
    call 2 @show/2

    ; N objects {I}: a range by a guard on the key, in order and in
    ; reverse; bound keys in the heads, each found by one lookup.
    move numbers x0
    move [ordered_set, named_table, public] x1
    call_ext 2 qts:new/2
    move #1000 x0
    move [] x1
    call 2 @objects/2
    move x0 x1
    move numbers x0
    call_ext 2 qts:insert/2
    move numbers x0
    move [{{'$1'}, [{'>=', '$1', 10}, {'=<', '$1', 15}], ['$1']}] x1
    call_ext 2 qts:select/2
    move range x1
    call 2 @show/2
    move numbers x0
    move [{{'$1'}, [{'>=', '$1', 10}, {'=<', '$1', 15}], ['$1']}] x1
    call_ext 2 qts:select_reverse/2
    move range_reverse x1
    call 2 @show/2
    move numbers x0
    move [{{500}, [], [five_hundred]}, {{7}, [], [seven]}, {{2000}, [], [none]}] x1
    call_ext 2 qts:select/2
    move bound_keys x1
    call 2 @show/2

    ; Chunks of 7 through their continuations: the first chunk each way,
    ; then {Count, Sum} of every key of a whole walk.
    move numbers x0
    move [{{'$1'}, [], ['$1']}] x1
    move #7 x2
    call_ext 3 qts:select/3
    move x0 y0
    get_tuple_element x0 0 x0
    move first_chunk x1
    call 2 @show/2
    move y0 x0
    move #0 x1
    move #0 x2
    call 3 @sum_chunks/3
    move chunks x1
    call 2 @show/2
    move numbers x0
    move [{{'$1'}, [], ['$1']}] x1
    move #7 x2
    call_ext 3 qts:select_reverse/3
    get_tuple_element x0 0 x0
    move first_reverse_chunk x1
    call 2 @show/2

    ; Deleting the keys above 900 by specification; slot 41 is the 42nd
    ; key.
    move numbers x0
    move [{{'$1'}, [{'>', '$1', 900}], [true]}] x1
    call_ext 2 qts:internal_select_delete/2
    move deleted x1
    call 2 @show/2
    move numbers x0
    call_ext 1 qts:last/1
    move last_left x1
    call 2 @show/2
    move numbers x0
    move #41 x1
    call_ext 2 qts:slot/2
    move slot_41 x1
    call 2 @show/2

    ; Eight writers at once on a table with write_concurrency: keys Base + 1
    ; .. Base + Per in, the odd ones out again, one increment of hits per
    ; key. Left: the even keys 2 .. 8 Per, and hits at 8 Per.
    move race x0
    move [ordered_set, public, named_table, {write_concurrency, true}] x1
    call_ext 2 qts:new/2
    move race x0
    move {hits, 0} x1
    call_ext 2 qts:insert/2
    move #8 x0
    move y1 x1
    call 2 @start_workers/2
    move #8 x0
    call 1 @await_done/1
    move race x0
    move [{'_', [], [true]}] x1
    call_ext 2 qts:select_count/2
    gc_bif2 @none 1 quimbo:'*'/2 y1 #4 x1
    gc_bif2 @none 2 quimbo:'+'/2 x1 #1 x1
    move race_left x2
    call 3 @check/3
    move race x0
    move hits x1
    move #2 x2
    call_ext 3 qts:lookup_element/3
    gc_bif2 @none 1 quimbo:'*'/2 y1 #8 x1
    move race_hits x2
    call 3 @check/3
    move race x0
    move [{{'$1'}, [], ['$1']}] x1
    move #100 x2
    call_ext 3 qts:select/3
    move #0 x1
    move #0 x2
    call 3 @sum_chunks/3
    ; {4 Per, 4 Per (4 Per + 1)}: the count and sum of 2, 4, .. 8 Per.
    move x0 y0
    gc_bif2 @none 0 quimbo:'*'/2 y1 #4 x0
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x1
    gc_bif2 @none 2 quimbo:'*'/2 x0 x1 x1
    test_heap 3 2
    put_tuple2 x1 (x0 x1)
    move y0 x0
    move race_keys x2
    call 3 @check/3
    move race x0
    call_ext 1 qts:first/1
    move #2 x1
    move race_first x2
    call 3 @check/3
    move race x0
    move hits x1
    call_ext 2 qts:prev/2
    gc_bif2 @none 1 quimbo:'*'/2 y1 #8 x1
    move race_last x2
    call 3 @check/3

    move #0 x0
    call_ext_last 1 quimbo:halt/1 3

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; check(Value, Expected, Label): prints {Label, true} when Value is
; Expected, else {Label, Value, Expected}.
function check/3
    is_eq_exact @differ x0 x1
    move true x0
    move x2 x1
    call_only 2 @show/2
@differ:
    test_heap 4 3
    put_tuple2 x0 (x2 x0 x1)
    call_ext_only 1 quimbo:display/1

; objects(N, Acc): [{1}, ..., {N} | Acc].
function objects/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    test_heap 4 2
    put_tuple2 x2 (x0)
    put_list x2 x1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @objects/2

; sum_chunks(Result, Count, Sum): follows select/3's continuations to the
; end; {Count, Sum} of every key returned.
function sum_chunks/3
    is_tuple @done x0
    allocate 3 3
    init_yregs (y1 y2)
    get_tuple_element x0 1 y0
    get_tuple_element x0 0 x0
    call 3 @sum_list/3
    get_tuple_element x0 0 y1
    get_tuple_element x0 1 y2
    move y0 x0
    call_ext 1 qts:select/1
    move y1 x1
    move y2 x2
    call_last 3 @sum_chunks/3 3
@done:
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return

function sum_list/3
@loop:
    is_nonempty_list @done x0
    get_list x0 x3 x0
    gc_bif2 @none 4 quimbo:'+'/2 x1 #1 x1
    gc_bif2 @none 4 quimbo:'+'/2 x2 x3 x2
    jump @loop
@done:
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return

; start_workers(N, Per): worker(Parent, race, {Base, Per}) for Base =
; Per * (N - 1) down to 0.
function start_workers/2
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 2 2
    move x1 y1
    move x0 y0
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    move x0 y0
    gc_bif2 @none 2 quimbo:'*'/2 y0 y1 x1
    bif0 quimbo:self/0 x0
    test_heap 9 2
    put_tuple2 x1 (x1 y1)
    put_list x1 [] x1
    put_list race x1 x1
    put_list x0 x1 x2
    move ordered_tables x0
    move worker x1
    call_ext 3 quimbo:spawn/3
    move y0 x0
    move y1 x1
    call_last 2 @start_workers/2 2

; worker(Parent, Table, {Base, Per}): inserts Base + Per .. Base + 1 one by
; one, counting each in hits, deletes Base + Per - 1, Base + Per - 3, ..,
; Base + 1, then sends Parent done.
function worker/3
    allocate 4 3
    move x0 y0
    move x1 y1
    get_tuple_element x2 0 y2
    get_tuple_element x2 1 y3
    move y1 x0
    move y2 x1
    move y3 x2
    call 3 @insert_from/3
    move y1 x0
    move y2 x1
    gc_bif2 @none 2 quimbo:'-'/2 y3 #1 x2
    call 3 @delete_from/3
    move y0 x0
    move done x1
    send
    deallocate 4
    return

; insert_from(Table, Base, N): inserts {Base + N} .. {Base + 1}, one
; increment of hits each.
function insert_from/3
    is_eq_exact @more x2 #0
    move ok x0
    return
@more:
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x3
    gc_bif2 @none 4 quimbo:'-'/2 x2 #1 x2
    move x2 y2
    test_heap 2 4
    put_tuple2 x1 (x3)
    call_ext 2 qts:insert/2
    move y0 x0
    move hits x1
    move #1 x2
    call_ext 3 qts:update_counter/3
    move y0 x0
    move y1 x1
    move y2 x2
    call_last 3 @insert_from/3 3

; delete_from(Table, Base, N): deletes Base + N, Base + N - 2, .. while
; the offset is above 0.
function delete_from/3
    is_lt @done #0 x2
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    gc_bif2 @none 3 quimbo:'-'/2 x2 #2 x2
    move x2 y2
    call_ext 2 qts:delete/2
    move y0 x0
    move y1 x1
    move y2 x2
    call_last 3 @delete_from/3 3
@done:
    move ok x0
    return

; await_done(N): receives N done messages.
function await_done/1
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 1 1
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    move x0 y0
    call 0 @receive_any/0
    move y0 x0
    call_last 1 @await_done/1 1

; receive Msg -> Msg end
function receive_any/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop
