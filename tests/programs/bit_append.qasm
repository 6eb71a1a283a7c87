; bit_append: binaries built by appending to a binary, piece by piece.
;
; bs_create_bin with a first segment `append 1 Unit [] Bin all` builds
; <<Bin/bitstring, Rest...>>. When Bin is the newest binary of a series of
; appends and its buffer has room, the append writes in place in generated
; code; every other case copies Bin first: a literal, an older binary of the
; series, a binary that a match has made read-only, a buffer without room, a
; size known only when the instruction runs that is 0, a heap short of
; words. Whichever way an append takes, its result and every binary built
; before it must read the same, and that is what each part checks.
module bit_append
export main/1

function main/1
    allocate 3 1

    ; 1. 30000 16-bit fields appended one by one to <<>>: the first append
    ;    copies the literal, the others write in place, the buffer grows
    ;    now and then and the process's heap fills and is collected many
    ;    times. The fields hold 29999 .. 0: their sum is 449985000.
    move #30000 x0
    move <<>> x1
    call 2 @fill/2
    move x0 y0
    gc_bif1 @none 1 quimbo:byte_size/1 y0 x0
    move size x1
    call 2 @show/2
    move y0 x0
    call 1 @sum/1
    move sum x1
    call 2 @show/2

    ; 2. A series B0 = <<"ab", 0>>, B1 = <<B0/binary, 1:16>> (in place), then
    ;    B2 = <<B0/binary, 2:16>>: B0 is no longer the newest, so B2 is a
    ;    copy, and B0, B1 and B2 each keep their own bytes.
    move <<"ab">> x0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #0 8)
    move x0 y0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #1 16)
    move x0 y1
    move y0 x0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #2 16)
    move x0 y2
    move y1 x0
    test_heap 4 1
    put_tuple2 x0 (y0 x0 y2)
    move series x1
    call 2 @show/2

    ; 3. B = the fields 2, 1, 0, then B' = <<B/binary, 7:16>> in place. A
    ;    match on B makes their shared buffer read-only: appending to B',
    ;    still the newest, copies it. Each keeps its own bytes.
    move #3 x0
    move <<>> x1
    call 2 @fill/2
    move x0 y0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #7 16)
    move x0 y1
    move y0 x0
    call 1 @sum/1
    move y1 x0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #8 16)
    move x0 y2
    move y1 x0
    test_heap 4 1
    put_tuple2 x0 (y0 x0 y2)
    move after_match x1
    call 2 @show/2

    ; 4. A bit string of 3 bits, then two 16-bit fields: the first append
    ;    copies the heap bit string, the second writes in place at bit 19
    ;    (not on a byte boundary); matched back, the three fields.
    bs_create_bin @none 0 0 1 x0 (integer 1 1 [] #5 3)
    bs_create_bin @none 0 1 1 x0 (append 1 1 [] x0 all integer 2 1 [] #43981 16)
    bs_create_bin @none 0 1 1 x0 (append 1 1 [] x0 all integer 2 1 [] #4660 16)
    move x0 y0
    call 1 @three_fields/1
    move unaligned x1
    call 2 @show/2

    ; 5. The same 35-bit bit string appended to with unit 8 (whole bytes
    ;    only): the append fails, to its fail label.
    move y0 x0
    bs_create_bin @misfit 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #1 8)
    move fitted x0
    jump @shown_unit
@misfit:
    move refused x0
@shown_unit:
    move unit_8 x1
    call 2 @show/2

    ; 6. Sizes known only at run time: 24 bits (in place), then 0 bits
    ;    (the binary itself), then an 80-bit integer, 2^70, which does not
    ;    fit a machine word.
    move <<"z">> x0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #0 8)
    move #24 x1
    bs_create_bin @none 0 2 1 x0 (append 1 8 [] x0 all integer 2 1 [] #66051 x1)
    move #0 x1
    bs_create_bin @none 0 2 1 x0 (append 1 8 [] x0 all integer 2 1 [] #9 x1)
    move x0 y0
    move sizes x1
    call 2 @show/2
    move y0 x0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #1180591620717411303424 80)
    move x0 y0
    call 1 @tail80/1
    move bignum x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 3

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; fill(N, Bin): Bin with N-1, N-2 .. 0 appended as 16-bit fields.
function fill/2
@loop:
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 16)
    jump @loop

; sum(Bin): the sum of the 16-bit fields of Bin.
function sum/1
    bs_start_match4 @bad 1 x0 x0
    move #0 x1
@loop:
    bs_match @done x0 (ensure_at_least 16 1 integer 2 [] 16 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    jump @loop
@done:
    move x1 x0
    return
@bad:
    move bad x0
    return

; three_fields(Bits): {A, B, C} of <<A:3, B:16, C:16>>.
function three_fields/1
    bs_start_match4 @bad 1 x0 x0
    bs_get_integer2 @bad x0 1 #3 1 0 x1
    bs_get_integer2 @bad x0 2 #16 1 0 x2
    bs_get_integer2 @bad x0 3 #16 1 0 x3
    bs_test_tail2 @bad x0 0
    test_heap 4 4
    put_tuple2 x0 (x1 x2 x3)
    return
@bad:
    move bad x0
    return

; tail80(Bin): the integer in the last 80 bits of Bin, after 5 bytes.
function tail80/1
    bs_start_match4 @bad 1 x0 x0
    bs_get_binary2 @bad x0 1 #5 8 0 x1
    bs_get_integer2 @bad x0 1 #80 1 0 x1
    bs_test_tail2 @bad x0 0
    move x1 x0
    return
@bad:
    move bad x0
    return
