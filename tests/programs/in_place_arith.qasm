; in_place_arith: additions and subtractions whose result replaces the left
; operand in its own register (x0 = x0 + 1, x0 = x0 - x1). Small operands
; are added where they are; at the small integer limits the result becomes a
; bignum, and bignums and floats go to the general arithmetic, which must
; still see the left operand as it was. A guard that fails leaves the
; register as it was for the code at its label.
module in_place_arith
export main/1

function main/1
    allocate 0 1

    ; {V, W} pairs: prints {V + 1, V - 1, V + W, V - W} for each.
    move [{0, 5}, {-3, -7}, {576460752303423487, 1},
          {-576460752303423488, 1}, {576460752303423487, -576460752303423488},
          {18446744073709551616, 3}, {1.5, 2}, {7, 0.25}] x0
    call 1 @in_body/1

    ; {V, W} pairs: prints {V + W - 2, ok} where the guard holds, and the
    ; untouched V next to failed where it fails.
    move [{5, 1}, {576460752303423487, 1}, {five, 1}, {2, six}] x0
    call 1 @in_guard/1

    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; in_body([{V, W} | Rest]): each result is made in x0 from V in x0.
function in_body/1
    allocate 4 1
    init_yregs (y3)
    move x0 y0
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 x1
    move x1 y0
    get_tuple_element x0 1 y1
    get_tuple_element x0 0 x0
    move x0 y2
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x0
    move x0 y3
    move y2 x0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    move x0 x3
    move y2 x0
    move y1 x1
    gc_bif2 @none 2 quimbo:'+'/2 x0 x1 x0
    move x0 x2
    move y2 x0
    gc_bif2 @none 4 quimbo:'-'/2 x0 x1 x0
    move x0 x4
    test_heap 5 5
    put_tuple2 x0 (y3 x3 x2 x4)
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    deallocate 4
    return

; in_guard([{V, W} | Rest]): the guard's operations work in x0 from V.
function in_guard/1
    allocate 1 1
    move x0 y0
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 x1
    move x1 y0
    get_tuple_element x0 1 x1
    get_tuple_element x0 0 x0
    gc_bif2 @failed 2 quimbo:'+'/2 x0 x1 x0
    gc_bif2 @failed 1 quimbo:'-'/2 x0 #1 x0
    gc_bif2 @failed 1 quimbo:'-'/2 x0 #1 x0
    move ok x1
    jump @show
@failed:
    move failed x1
@show:
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    deallocate 1
    return
