; frame_stores: a frame whose first Y slots are written right after the
; allocate that makes it, from X registers (in the machine and in memory),
; from literals (small, bignum, float, heap binary), one slot and two, next
; to frames stored otherwise (the second slot first, a frame too large to be
; taken by the store itself), kept across calls that collect and across a
; deep recursion that makes the stack grow.
module frame_stores
export main/1

function main/1
    allocate 0 1

    ; Two slots from X registers holding heap terms, across a collection.
    move #123456789012345678901234567890 x0
    move <<"a heap binary">> x1
    call 2 @keep_two/2
    move keep_two x1
    call 2 @show/2

    ; One slot from an X register.
    move 2.5 x0
    call 1 @keep_one/1
    move keep_one x1
    call 2 @show/2

    ; Two slots from literals: a bignum and a float.
    call 0 @keep_literals/0
    move keep_literals x1
    call 2 @show/2

    ; Two slots from X registers that live in memory (x6 and x7).
    move #0 x0
    move #1 x1
    move #2 x2
    move #3 x3
    move #4 x4
    move #5 x5
    move #-6 x6
    move #7777777777777777777777 x7
    call 8 @keep_high/8
    move keep_high x1
    call 2 @show/2

    ; The second slot written first, the first after another instruction.
    move first x0
    move second x1
    call 2 @keep_swapped/2
    move keep_swapped x1
    call 2 @show/2

    ; Frames of 32 slots (the largest taken by the store) and of 33.
    move #32 x0
    call 1 @wide32/1
    move wide32 x1
    call 2 @show/2
    move #33 x0
    call 1 @wide33/1
    move wide33 x1
    call 2 @show/2

    ; A frame with heap room besides.
    move #9 x0
    move 0.5 x1
    call 2 @keep_heap/2
    move keep_heap x1
    call 2 @show/2

    ; 3000 nested frames, each slot written by the store: the sum of their
    ; numbers and a bignum kept in each.
    move #3000 x0
    call 1 @deep/1
    move deep x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; churn(): builds and drops a list of 500 cells, which collects, and leaves
; other terms in the X registers.
function churn/0
    move #500 x0
    move [] x1
    call_only 2 @cells/2

function cells/2
    is_eq_exact @more x0 #0
    move x1 x0
    move junk x1
    move junk x2
    return
@more:
    test_heap 2 2
    put_list x0 x1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @cells/2

function keep_two/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call 0 @churn/0
    test_heap 3 0
    put_tuple2 x0 (y0 y1)
    deallocate 2
    return

function keep_one/1
    allocate 1 1
    move x0 y0
    call 0 @churn/0
    move y0 x0
    deallocate 1
    return

function keep_literals/0
    allocate 2 0
    move #98765432109876543210 y0
    move 0.25 y1
    call 0 @churn/0
    test_heap 3 0
    put_tuple2 x0 (y0 y1)
    deallocate 2
    return

function keep_high/8
    allocate 2 8
    move x7 y0
    move x6 y1
    call 0 @churn/0
    test_heap 3 0
    put_tuple2 x0 (y0 y1)
    deallocate 2
    return

function keep_swapped/2
    allocate 2 2
    move x1 y1
    put_list x0 [] x0
    move x0 y0
    call 0 @churn/0
    test_heap 3 0
    put_tuple2 x0 (y0 y1)
    deallocate 2
    return

; wide32(N), wide33(N): N kept in Y0 of a frame of 32 (33) slots, the
; others set to [] before the call.
function wide32/1
    allocate 32 1
    move x0 y0
    init_yregs (y1 y2 y3 y4 y5 y6 y7 y8 y9 y10 y11 y12 y13 y14 y15 y16 y17 y18 y19 y20 y21 y22 y23 y24 y25 y26 y27 y28 y29 y30 y31)
    call 0 @churn/0
    move y0 x0
    deallocate 32
    return

function wide33/1
    allocate 33 1
    move x0 y0
    init_yregs (y1 y2 y3 y4 y5 y6 y7 y8 y9 y10 y11 y12 y13 y14 y15 y16 y17 y18 y19 y20 y21 y22 y23 y24 y25 y26 y27 y28 y29 y30 y31 y32)
    call 0 @churn/0
    move y0 x0
    deallocate 33
    return

function keep_heap/2
    allocate_heap 2 3 2
    move x0 y0
    move x1 y1
    put_tuple2 x0 (x0 x1)
    call 1 @churn_keep/1
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 2
    return

; churn_keep(T): T, after a churn.
function churn_keep/1
    allocate 1 1
    move x0 y0
    call 0 @churn/0
    move y0 x0
    deallocate 1
    return

; deep(N): {N + (N - 1) + ... + 1, 2^70 * N}, one frame per level.
function deep/1
    is_eq_exact @more x0 #0
    move {0, 0} x0
    return
@more:
    allocate 2 1
    move x0 y0
    move #1180591620717411303424 y1
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call 1 @deep/1
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    gc_bif2 @none 3 quimbo:'+'/2 x1 y0 x1
    gc_bif2 @none 3 quimbo:'+'/2 x2 y1 x2
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    deallocate 2
    return
