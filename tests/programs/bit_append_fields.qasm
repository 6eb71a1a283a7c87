; bit_append_fields: appends followed only by integer fields, which write
; their bytes straight after the appended data. B is <<1,2>>, once the
; newest view of a writable buffer (the append runs in place) and once a
; literal (the runtime appends); both must give the same bit string. The
; fields: a 3-bit field pushing the next ones off their byte boundary; a
; negative 64-bit field, a byte and a little-endian field; the low bits of
; a bignum (2^80 + 5), a negative 12-bit field; a single bit, leaving a bit string
; that the next append takes whole and follows with a 16-bit field off the
; byte boundary. More cases: 32-, 24- and 16-bit fields each at an odd byte
; after the appended data; 28 fields of 64 bits, the later ones far from
; where the appended data ends; an integer field whose value is the appended
; binary itself (badarg; its register must keep the binary until the field
; fails).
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
    move literal x0
    call 1 @more/1
    move literal x1
    call 2 @show/2
    move in_place x0
    call 1 @more/1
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

; more(Kind): the list of the further cases' results from a B of the kind.
function more/1
    allocate 3 1
    init_yregs (y1 y2)
    move x0 y0
    call 1 @b/1
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #9 8 integer 3 1 [] #16909060 32 integer 4 1 [] #328965 24 integer 5 1 [little] #258 16)
    move x0 y1
    move y0 x0
    call 1 @b/1
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #1 64 integer 3 1 [] #2 64 integer 4 1 [] #3 64 integer 5 1 [] #4 64 integer 6 1 [] #5 64 integer 7 1 [] #6 64 integer 8 1 [] #7 64 integer 9 1 [] #8 64 integer 10 1 [] #9 64 integer 11 1 [] #10 64 integer 12 1 [] #11 64 integer 13 1 [] #12 64 integer 14 1 [] #13 64 integer 15 1 [] #14 64 integer 16 1 [] #15 64 integer 17 1 [] #16 64 integer 18 1 [] #17 64 integer 19 1 [] #18 64 integer 20 1 [] #19 64 integer 21 1 [] #20 64 integer 22 1 [] #21 64 integer 23 1 [] #22 64 integer 24 1 [] #23 64 integer 25 1 [] #24 64 integer 26 1 [] #25 64 integer 27 1 [] #26 64 integer 28 1 [] #27 64 integer 29 1 [] #28 64)
    move x0 y2
    move y0 x0
    call 1 @b/1
    call 1 @own/1
    test_heap 6 1
    put_list x0 [] x0
    put_list y2 x0 x0
    put_list y1 x0 x0
    deallocate 3
    return

; own(B): try <<B/binary, B:16>> of V -> {value, V} catch Class:Reason ->
; {Class, Reason}.
function own/1
    allocate 1 1
    try y0 @caught
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] x0 16)
    try_end y0
    test_heap 3 1
    put_tuple2 x0 (value x0)
    deallocate 1
    return
@caught:
    try_case y0
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    deallocate 1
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
