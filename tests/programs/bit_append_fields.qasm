; bit_append_fields: appends followed only by integer fields, which write
; their bytes straight after the appended data. B is <<1,2>>, once the
; newest view of a writable buffer (the append runs in place) and once a
; literal (the runtime appends); both must give the same bit string. The
; fields: a 3-bit field pushing the next ones off their byte boundary; a
; negative 64-bit field, a byte and a little-endian field; the low bits of
; a bignum (2^80 + 5), a negative 12-bit field; a single bit, leaving a bit string
; that the next append takes whole and follows with a 16-bit field off the
; byte boundary.
module bit_append_fields
export main/1

function main/1
    allocate 0 1
    move literal x0
    call 1 @all/1
    move literal x1
    call 2 @show/2
    move in_place x0
    call 1 @all/1
    move in_place x1
    call 2 @show/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; all(Kind): the list of the bit strings the cases build from a B of
; the kind.
function all/1
    allocate 5 1
    init_yregs (y1 y2 y3 y4)
    move x0 y0
    call 1 @b/1
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #5 3 integer 3 1 [] #4660 16 integer 4 1 [] #31 5)
    move x0 y1
    move y0 x0
    call 1 @b/1
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #-1 64 integer 3 1 [] #7 8 integer 4 1 [little] #4660 16)
    move x0 y2
    move y0 x0
    call 1 @b/1
    move #1099511627776 x1
    gc_bif2 @none 2 quimbo:'*'/2 x1 x1 x1
    gc_bif2 @none 2 quimbo:'+'/2 x1 #5 x1
    bs_create_bin @none 0 2 1 x0 (append 1 8 [] x0 all integer 2 1 [] x1 64 integer 3 1 [] #-3 12 integer 4 1 [] #1 4)
    move x0 y3
    move y0 x0
    call 1 @b/1
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #1 1)
    move x0 y4
    bs_create_bin @none 0 1 1 x0 (append 1 1 [] x0 all integer 2 1 [] #43981 16)
    test_heap 12 1
    put_list x0 [] x0
    put_list y4 x0 x0
    put_list y3 x0 x0
    put_list y2 x0 x0
    put_list y1 x0 x0
    deallocate 5
    return

; b(Kind): <<1, 2>> as a literal, or built by two appends, the second in
; place: the newest view of its buffer.
function b/1
    is_eq_exact @in_place x0 literal
    move <<1, 2>> x0
    return
@in_place:
    move <<>> x0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #1 8)
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #2 8)
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
