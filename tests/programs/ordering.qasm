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
