; Every bit-syntax instruction: contexts, command lists, single segments,
; UTF segments, construction with each segment type, appends. Types: 1 a
; bitstring of unit 8, 2 an integer 0 .. 100, 3 an integer 0 .. 0x10FFFF.
module bitsyntax
export match/2
export utf/1
export build/4
export append/2
chunk "Type" <<0, 0, 0, 3, 0, 0, 0, 4, 15, 255, 64, 2, 7, 48, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 48, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 255, 255>>

function match/2
    bs_start_match4 @fail 2 typed(x0, 1) x0
    bs_match @fail x0 (ensure_at_least 40 8 integer 2 [little, signed] 12 1 x2 binary 3 [] 3 1 x3 skip 1 '=:=' nil 16 258 integer 4 [] 8 1 x4)
    test_heap 4 5
    bs_match @fail x0 (ensure_at_least 136 1 integer 5 [] 64 1 x5 binary 6 [] 65 1 x6 get_tail 7 1 x7)
    bs_start_match4 @fail 8 x7 x7
    bs_get_position x7 x8 8
    bs_match_string @fail x7 12 string("\xAB\xC0")
    bs_get_integer2 @fail x7 9 typed(x1, 2) 1 0 x9
    bs_get_integer2 @fail x7 10 x1 8 4 x10
    bs_get_integer2 @fail x7 11 #7 8 16 x11
    bs_get_integer2 @fail x7 12 #-1 1 0 x12
    bs_set_position x7 x8
    bs_get_binary2 @fail x7 12 x1 8 0 x12
    bs_get_binary2 @fail x7 13 typed(x1, 2) 1 0 x13
    bs_get_tail x7 x14 14
    bs_get_float2 @fail x14 15 #64 1 2 x15
    bs_get_float2 @fail x14 16 x1 1 0 x16
    bs_skip_bits2 @fail x14 typed(x1, 2) 1 0
    bs_skip_bits2 @fail x14 x1 3 0
    bs_test_unit @fail x14 3
    bs_test_unit @fail x14 8
    bs_get_binary2 @fail x14 17 all 8 0 x17
    bs_test_tail2 @fail x14 0
    move ok x0
    return
@fail:
    move nomatch x0
    return

function utf/1
    bs_start_match4 no_fail 1 x0 x0
    bs_get_utf8 @fail x0 1 0 x1
    bs_skip_utf8 @fail x0 2 0
    bs_get_utf16 @fail x0 2 2 x2
    bs_skip_utf16 @fail x0 3 0
    bs_get_utf32 @fail x0 3 0 x3
    bs_skip_utf32 @fail x0 4 2
    bs_test_tail2 @fail x0 0
    move ok x0
    return
@fail:
    move nomatch x0
    return

function build/4
    bs_create_bin @none 2 4 1 x0 (integer 1 1 [] x0 1 integer 2 1 [] #5 7 integer 3 1 [little] typed(x1, 2) 12 integer 4 1 [] #0 65 integer 5 8 [] x0 x1 float 6 1 [] x2 64 float 7 8 [little] x2 x1 utf8 8 0 [] typed(x1, 3) undefined utf8 9 0 [] x1 undefined utf16 10 0 [little] x1 undefined utf32 11 0 [] x1 undefined binary 12 8 [] typed(x3, 1) all binary 13 1 [] x3 all binary 14 8 [] x3 typed(x1, 2) string 15 8 [] string("abcdef") 6)
    bs_create_bin @fail 0 4 1 x1 (integer 1 1 [] x0 x1 binary 2 1 [] x3 520 utf8 3 0 [] x1 undefined)
    return
@fail:
    move error x0
    return

function append/2
    bs_create_bin @none 0 2 1 x0 (append 1 8 [] typed(x0, 1) all integer 2 1 [] x1 16)
    bs_create_bin @none 0 2 1 x0 (append 1 1 [] x0 all integer 2 1 [] x1 x1)
    move x1 x0
    move #16 x0
    bs_init_writable
    bs_create_bin @none 0 2 1 x0 (private_append 1 8 [] x0 all binary 2 8 [] x1 all)
    return
