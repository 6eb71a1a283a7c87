; constant_arith: adding and subtracting an integer written into the
; instruction. Small operands are added in place; at the small integer
; limits the result leaves the small range and becomes a bignum, and a
; bignum or a float goes to the general arithmetic, which must be given the
; constant too. In a guard an atom operand fails to the guard's label; in a
; body it raises badarith, caught by a try.
module constant_arith
export main/1

function main/1
    allocate 0 1

    ; {V, V + 1, V - 1, V - 2} for every value; V - 2 reads V from a Y slot.
    move [0, -3, 576460752303423486, 576460752303423487,
          -576460752303423487, -576460752303423488,
          576460752303423488, -576460752303423489,
          18446744073709551616, 1.5] x0
    call 1 @in_body/1

    ; {V, V + 1 or failed} from a guard, an atom among the values.
    move [5, 576460752303423487, 2.5, five] x0
    call 1 @in_guard/1

    ; {V - 1, V + 1}, or what an atom raises.
    move #7 x0
    call 1 @in_try/1
    move five x0
    call 1 @in_try/1

    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; in_body([V | Rest]): prints {V, V + 1, V - 1, V - 2} for every value.
function in_body/1
    allocate 2 1
    move x0 y0
    move [] y1
@loop:
    is_nonempty_list @done y0
    get_list y0 y1 x1
    move x1 y0
    move y1 x0
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x2
    gc_bif2 @none 3 quimbo:'-'/2 y1 #2 x3
    test_heap 5 4
    put_tuple2 x0 (y1 x1 x2 x3)
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    deallocate 2
    return

; in_guard([V | Rest]): prints {V, V + 1} for every value, {V, failed}
; where the guard's addition fails.
function in_guard/1
    allocate 1 1
    move x0 y0
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 x1
    move x1 y0
    gc_bif2 @failed 1 quimbo:'+'/2 x0 #1 x1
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

; in_try(V): prints {V - 1, V + 1}, each made in a register of its own, or
; the class and reason of the error it raised.
function in_try/1
    allocate 1 1
    try y0 @caught
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x1
    gc_bif2 @none 2 quimbo:'+'/2 x0 #1 x2
    try_end y0
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    jump @show
@caught:
    try_case y0
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
@show:
    call_ext 1 quimbo:display/1
    deallocate 1
    return
