; bit_match_fields: loops that match one integer field at a time off a
; bitstring and sum the fields, as a parser walks a binary. Each loop's
; bs_match checks the bits it reads and moves the position by them. The
; sizes 8 .. 64 (little-endian, signed, and 64-bit fields past the small
; integers), a pair of fields (64 and 16 bits) and a trio (32, 40
; little-endian and 24 signed bits, 8 bits skipped) read apart under one
; check, and a 56-bit field with 72 bits skipped after it, over three
; bitstrings: a heap bitstring of 19 bytes, a
; reference-counted binary of 400 bytes built by appends, and that binary
; 3 bits into a bitstring (every field off its byte boundary, 5 bits left
; over at the end). Prints {Name, Sums}, the sums in the order of the
; loops.
module bit_match_fields
export main/1

function main/1
    allocate 1 1
    init_yregs (y0)
    move #200 x0
    move <<>> x1
    call 2 @fill/2
    move x0 y0
    bs_create_bin @none 0 0 1 x0 (integer 1 1 [] #72623859790382856 64 integer 2 1 [] #-1 64 integer 3 1 [] #1234567 24)
    move #0 x1
    call 2 @sums/2
    move heap x1
    call 2 @show/2
    move y0 x0
    move #0 x1
    call 2 @sums/2
    move refc x1
    call 2 @show/2
    move y0 x0
    bs_create_bin @none 0 1 1 x0 (integer 1 1 [] #5 3 binary 2 8 [] x0 all integer 3 1 [] #0 5)
    move #3 x1
    call 2 @sums/2
    move unaligned x1
    call 2 @show/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 1

; sums(Bitstring, Skip): the sums of the loops over Bitstring from bit Skip,
; as a list in the loops' order.
function sums/2
    allocate 3 2
    move x0 y0
    move x1 y1
    move [] y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @skipper/2
    test_heap 2 1
    put_list x0 y2 x0
    move x0 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @trio/2
    test_heap 2 1
    put_list x0 y2 x0
    move x0 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @pair/2
    test_heap 2 1
    put_list x0 y2 x0
    move x0 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @s64/2
    test_heap 2 1
    put_list x0 y2 x0
    move x0 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @s56/2
    test_heap 2 1
    put_list x0 y2 x0
    move x0 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @s48s/2
    test_heap 2 1
    put_list x0 y2 x0
    move x0 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @s40/2
    test_heap 2 1
    put_list x0 y2 x0
    move x0 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @s32l/2
    test_heap 2 1
    put_list x0 y2 x0
    move x0 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @s24ls/2
    test_heap 2 1
    put_list x0 y2 x0
    move x0 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @s16/2
    test_heap 2 1
    put_list x0 y2 x0
    move x0 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @s8/2
    test_heap 2 1
    put_list x0 y2 x0
    move x0 y2
    move y2 x0
    deallocate 3
    return

; ctx(Bitstring, Skip): a match context over Bitstring at bit Skip (0 or 3).
function ctx/2
    bs_start_match4 @bad 2 x0 x0
    is_eq_exact @at x1 #3
    bs_match @bad x0 (ensure_at_least 3 1 skip 3)
@at:
    return
@bad:
    move bad x0
    return

function s8/2
    bs_match @done x0 (ensure_at_least 8 1 integer 2 [] 8 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @s8/2
@done:
    move x1 x0
    return

function s16/2
    bs_match @done x0 (ensure_at_least 16 1 integer 2 [] 16 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @s16/2
@done:
    move x1 x0
    return

function s24ls/2
    bs_match @done x0 (ensure_at_least 24 1 integer 2 [little, signed] 24 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @s24ls/2
@done:
    move x1 x0
    return

function s32l/2
    bs_match @done x0 (ensure_at_least 32 1 integer 2 [little] 32 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @s32l/2
@done:
    move x1 x0
    return

function s40/2
    bs_match @done x0 (ensure_at_least 40 1 integer 2 [] 40 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @s40/2
@done:
    move x1 x0
    return

function s48s/2
    bs_match @done x0 (ensure_at_least 48 1 integer 2 [signed] 48 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @s48s/2
@done:
    move x1 x0
    return

function s56/2
    bs_match @done x0 (ensure_at_least 56 1 integer 2 [] 56 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @s56/2
@done:
    move x1 x0
    return

function s64/2
    bs_match @done x0 (ensure_at_least 64 1 integer 2 [] 64 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @s64/2
@done:
    move x1 x0
    return

; pair(Context, Sum): two fields of 64 and 16 bits under one check.
function pair/2
    bs_match @done x0 (ensure_at_least 80 1 integer 2 [] 64 1 x2 integer 3 [] 16 1 x3)
    gc_bif2 @none 4 quimbo:'+'/2 x1 x2 x1
    gc_bif2 @none 4 quimbo:'+'/2 x1 x3 x1
    call_only 2 @pair/2
@done:
    move x1 x0
    return

; trio(Context, Sum): three fields under one check, each read apart (32
; bits; 40 little-endian bits with the 8 skipped bits after them; 24
; signed bits ending where the check ends).
function trio/2
    bs_match @done x0 (ensure_at_least 104 1 integer 2 [] 32 1 x2 integer 3 [little] 40 1 x3 skip 8 integer 4 [signed] 24 1 x4)
    gc_bif2 @none 5 quimbo:'+'/2 x1 x2 x1
    gc_bif2 @none 5 quimbo:'+'/2 x1 x3 x1
    gc_bif2 @none 5 quimbo:'+'/2 x1 x4 x1
    call_only 2 @trio/2
@done:
    move x1 x0
    return

; skipper(Context, Sum): a 56-bit field and 72 bits skipped, to the end of
; their check.
function skipper/2
    bs_match @done x0 (ensure_at_least 128 1 integer 2 [] 56 1 x2 skip 72)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @skipper/2
@done:
    move x1 x0
    return

; fill(N, B): B followed by the 16-bit fields 331 * N .. 331 * 1 (modulo
; 2^16), appended one at a time.
function fill/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'*'/2 x0 #331 x2
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 3 1 x1 (append 1 8 [] x1 all integer 2 1 [] x2 16)
    call_only 2 @fill/2

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
