; ordering: the tests is_lt and is_ge on operands of any type. Two small
; integers are compared in place; every other pair (a bignum, a float, an
; atom, a tuple, a list, on either side) goes to the general term order
; and must come out the same way: numbers below atoms below tuples below
; lists, a float equal to the integer of its value.
module ordering
export main/1

function main/1
    allocate 0 1

    ; Each row {A, B} prints {A, B, A < B, A >= B}. Both operands come out
    ; of a tuple, so nothing is known of their types.
    move [{1, 2}, {2, 1}, {3, 3}, {-5, 4}, {-7, -9},
          {-576460752303423488, 576460752303423487},
          {576460752303423487, 576460752303423488},
          {1, 18446744073709551616}, {-18446744073709551616, 0},
          {18446744073709551616, 18446744073709551616},
          {1.5, 2}, {2.0, 2}, {2, 1.5}, {3, 2.5},
          {7, seven}, {seven, 7}, {eight, seven},
          {{1}, [1]}, {[], [1]}, {[1], [1]}, {{a}, {a}}] x0
    call 1 @pairs/1

    ; The same tests against the integer 2 written into the instruction,
    ; as a recursion's base case is: the value alone varies.
    move [1, 2, 3, -1, 1.5, 2.0, 2.5, 18446744073709551616,
          -18446744073709551616, two, {2}, [2]] x0
    call 1 @against_two/1

    ; The integer 2 on the left of the tests: {V, 2 < V, 2 >= V}.
    move [1, 2, 3, -1, 1.5, 2.0, 2.5, 18446744073709551616,
          -18446744073709551616, two, {2}, [2]] x0
    call 1 @two_against/1

    ; Integers in the instruction that need more than a 12-bit immediate
    ; (the small integer limits) or are negative, against values from a Y
    ; slot at and just beyond those limits: {V, V < -1, V >= max small,
    ; min small < V}.
    move [-2, -1, 0, 576460752303423486, 576460752303423487,
          576460752303423488, -576460752303423488, -576460752303423487,
          -576460752303423489, -1.5, 5.8e17, limit] x0
    call 1 @against_limits/1

    ; A base case's test right before its return, at the end of a recursion
    ; deeper than a time slice's reductions, so that returns through it also
    ; run out of them: {V, V when V < 5 else above}.
    move [1, -3, 4, 5, 1.5, 5.0, 18446744073709551616,
          -18446744073709551616, five] x0
    call 1 @below_five/1

    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; pairs([{A, B} | Rest]): prints {A, B, A < B, A >= B} for every row.
function pairs/1
    allocate 1 1
    move x0 y0
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 x1
    move x1 y0
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    move true x3
    is_lt @not_lt x1 x2
    jump @lt_known
@not_lt:
    move false x3
@lt_known:
    move true x4
    is_ge @not_ge x1 x2
    jump @ge_known
@not_ge:
    move false x4
@ge_known:
    test_heap 5 5
    put_tuple2 x0 (x1 x2 x3 x4)
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    deallocate 1
    return

; against_two([V | Rest]): prints {V, V < 2, V >= 2} for every value.
function against_two/1
    allocate 1 1
    move x0 y0
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 x1
    move x1 y0
    move true x1
    is_lt @not_lt x0 #2
    jump @lt_known
@not_lt:
    move false x1
@lt_known:
    move true x2
    is_ge @not_ge x0 #2
    jump @ge_known
@not_ge:
    move false x2
@ge_known:
    test_heap 4 3
    put_tuple2 x0 (x0 x1 x2)
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    deallocate 1
    return

; two_against([V | Rest]): prints {V, 2 < V, 2 >= V} for every value.
function two_against/1
    allocate 1 1
    move x0 y0
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 x1
    move x1 y0
    move true x1
    is_lt @not_lt #2 x0
    jump @lt_known
@not_lt:
    move false x1
@lt_known:
    move true x2
    is_ge @not_ge #2 x0
    jump @ge_known
@not_ge:
    move false x2
@ge_known:
    test_heap 4 3
    put_tuple2 x0 (x0 x1 x2)
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    deallocate 1
    return

; against_limits([V | Rest]): prints {V, V < -1, V >= max small,
; min small < V} for every value, V read from a Y slot by each test.
function against_limits/1
    allocate 2 1
    move x0 y0
    move [] y1
@loop:
    is_nonempty_list @done y0
    get_list y0 y1 x1
    move x1 y0
    move true x1
    is_lt @not_lt y1 #-1
    jump @lt_known
@not_lt:
    move false x1
@lt_known:
    move true x2
    is_ge @not_ge y1 #576460752303423487
    jump @ge_known
@not_ge:
    move false x2
@ge_known:
    move true x3
    is_lt @not_above_min #-576460752303423488 y1
    jump @above_min_known
@not_above_min:
    move false x3
@above_min_known:
    test_heap 5 4
    put_tuple2 x0 (y1 x1 x2 x3)
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    deallocate 2
    return

; below_five([V | Rest]): prints {V, unwind(4500, V)} for every value.
function below_five/1
    allocate 2 1
    move x0 y0
    move [] y1
@loop:
    is_nonempty_list @done y0
    get_list y0 x1 x0
    move x0 y0
    move x1 y1
    move #4500 x0
    call 2 @unwind/2
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    deallocate 2
    return

; unwind(N, V): after a recursion N deep, every level returns what it got
; when that is below 5, else above.
function unwind/2
    is_eq_exact @deeper x0 #0
    move x1 x0
    jump @test
@deeper:
    allocate 0 2
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call 2 @unwind/2
    deallocate 0
@test:
    is_lt @above x0 #5
    return
@above:
    move above x0
    return
