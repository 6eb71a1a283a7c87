; bit_syntax: building binaries and bit strings segment by segment, and
; taking them apart again.
;
; bs_create_bin Fail Alloc Live Unit Dst (Segments) builds a bit string; each
; segment is written Type Number Unit Flags Value Size, its size counted in
; units (integer 1 1 [] X 16: X as a 16-bit big-endian integer).
; A match starts with bs_start_match4 Fail Live Bin Ctx and takes segments
; off the front of the context: bs_get_integer2 Fail Ctx Live Size Unit
; Flags Dst (flags 2 little-endian, 4 signed), bs_get_binary2 likewise
; (size all: the rest), bs_get_tail Ctx Dst Live (the rest, as a new
; binary); bs_test_tail2 Fail Ctx Bits checks that Bits bits are left.
; Live is the number of X registers in use, which a collection keeps.
module bit_syntax
export main/1

function main/1
    allocate 1 1
    move [] y0

    ; A packet: <<Version:4, Kind:4, Length:16, Payload/binary>>.
    move <<"hello">> x0
    gc_bif1 @none 1 quimbo:byte_size/1 x0 x1
    bs_create_bin @none 0 2 1 x0 (integer 1 1 [] #1 4 integer 2 1 [] #2 4 integer 3 1 [] x1 16 binary 4 8 [] x0 all)
    move x0 y0
    move packet x1
    call 2 @show/2

    ; ... and its fields again; a binary too short for its header does not
    ; match.
    move y0 x0
    call 1 @header/1
    move header x1
    call 2 @show/2
    move <<1, 0>> x0
    call 1 @header/1
    move too_short x1
    call 2 @show/2

    ; A little-endian signed integer, read back signed and little-endian,
    ; and as an unsigned big-endian integer.
    bs_create_bin @none 0 0 1 x0 (integer 1 1 [little, signed] #-2 16)
    move x0 y0
    move little x1
    call 2 @show/2
    move y0 x0
    call 1 @int16_back/1
    move read_back x1
    call 2 @show/2

    ; A float in 32 bits, and back.
    bs_create_bin @none 0 0 1 x0 (float 1 1 [] 1.5 32)
    move x0 y0
    move float x1
    call 2 @show/2
    move y0 x0
    call 1 @float32_back/1
    move float_back x1
    call 2 @show/2

    ; Characters in UTF-8: U+20AC takes three bytes, U+007A one.
    bs_create_bin @none 0 0 1 x0 (utf8 1 0 [] #8364 undefined utf8 2 0 [] #122 undefined)
    move x0 y0
    move utf8 x1
    call 2 @show/2
    move y0 x0
    move [] x1
    call 2 @code_points/2
    move code_points x1
    call 2 @show/2

    ; A bit string that is not a whole number of bytes: 3 bits and 1 bit.
    bs_create_bin @none 0 0 1 x0 (integer 1 1 [] #5 3 integer 2 1 [] #1 1)
    move x0 y0
    move bits x1
    call 2 @show/2
    gc_bif1 @none 0 quimbo:bit_size/1 y0 x0
    move bit_size x1
    call 2 @show/2

    ; Records of <<Tag:8, Length:8, Value:Length/binary>>, one after the
    ; other, until the binary ends.
    move <<1, 2, "hi", 2, 1, "x", 3, 0>> x0
    move [] x1
    call 2 @records/2
    move records x1
    call 2 @show/2
    move <<1, 5, "hi">> x0
    move [] x1
    call 2 @records/2
    move truncated x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 1

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; header(Bin): {Version, Kind, Payload, Rest} of
; <<Version:4, Kind:4, Length:16, Payload:Length/binary, Rest/binary>>, or
; error.
function header/1
    bs_start_match4 @bad 1 x0 x0
    bs_get_integer2 @bad x0 1 #4 1 0 x1
    bs_get_integer2 @bad x0 2 #4 1 0 x2
    bs_get_integer2 @bad x0 3 #16 1 0 x3
    bs_get_binary2 @bad x0 4 x3 8 0 x3
    bs_get_binary2 @bad x0 4 all 8 0 x4
    test_heap 5 5
    put_tuple2 x0 (x1 x2 x3 x4)
    return
@bad:
    move error x0
    return

; int16_back(Bin): {the first 16 bits as a signed little-endian integer,
; the same bits as an unsigned big-endian integer}.
function int16_back/1
    bs_start_match4 @bad 1 x0 x1
    bs_get_integer2 @bad x1 2 #16 1 6 x1
    bs_start_match4 @bad 2 x0 x0
    bs_get_integer2 @bad x0 2 #16 1 0 x2
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return
@bad:
    move error x0
    return

; float32_back(Bin): the first 32 bits as a float.
function float32_back/1
    bs_start_match4 @bad 1 x0 x0
    bs_get_float2 @bad x0 1 #32 1 0 x0
    return
@bad:
    move error x0
    return

; code_points(Bin, Acc): the characters of a UTF-8 binary.
function code_points/2
    bs_start_match4 @bad 2 x0 x0
    bs_test_tail2 @more x0 0
    move x1 x0
    move [] x1
    call_ext_only 2 lists:reverse/2
@more:
    bs_get_utf8 @bad x0 2 0 x2
    bs_get_tail x0 x0 3
    test_heap 2 3
    put_list x2 x1 x1
    call_only 2 @code_points/2
@bad:
    move bad_utf8 x0
    return

; records(Bin, Acc): [{Tag, Value}] of the records in Bin.
function records/2
    bs_start_match4 @bad 2 x0 x0
    bs_test_tail2 @more x0 0
    move x1 x0
    move [] x1
    call_ext_only 2 lists:reverse/2
@more:
    bs_get_integer2 @bad x0 2 #8 1 0 x2
    bs_get_integer2 @bad x0 3 #8 1 0 x3
    bs_get_binary2 @bad x0 4 x3 8 0 x3
    bs_get_tail x0 x0 4
    test_heap 5 4
    put_tuple2 x2 (x2 x3)
    put_list x2 x1 x1
    call_only 2 @records/2
@bad:
    move bad_record x0
    return
