; bit_match_loops: loops that match fields off a context passed back to
; themselves, where the passes after the first keep the context's
; position, end and data address in registers: each result shows the
; position the loop left the context at, as the bits it did not match.
; Over a reference-counted binary of 12000 bytes (12000 passes of 8-bit
; fields, yielding now and then), the same binary 3 bits into a
; bitstring, a sub-binary of it from its second byte and a heap
; bitstring: 13-bit fields (the last pass short of bits), 8-bit fields,
; little-endian signed 16-bit fields subtracted with the context in X1,
; 21 signed bits after 3 skipped under a check of whole bytes, fields
; whose top bit is compared (the failing pass moves the position), 12-bit
; fields under a check of a unit of 12 (refused at once where the bits
; left are no multiple of it), and sums past the largest small and below
; the smallest. Then short loops whose time slices end at every point of
; them, the 8-bit loop with its calls counted, a float sum, and one of
; four arguments.
module bit_match_loops
export main/1

function main/1
    allocate 2 1
    init_yregs (y0 y1)
    move #6000 x0
    move <<>> x1
    call 2 @fill/2
    move x0 y0
    move y0 x0
    move #0 x1
    call 2 @all/2
    move refc x1
    call 2 @show/2
    move y0 x0
    bs_create_bin @none 0 1 1 x0 (integer 1 1 [] #5 3 binary 2 8 [] x0 all integer 3 1 [] #0 5)
    move #3 x1
    call 2 @all/2
    move unaligned x1
    call 2 @show/2
    move y0 x0
    bs_start_match4 @bad 1 x0 x0
    bs_match @bad x0 (ensure_at_least 8 1 skip 8 get_tail 1 1 x0)
    move #0 x1
    call 2 @all/2
    move sub_binary x1
    call 2 @show/2
    bs_create_bin @none 0 0 1 x0 (integer 1 1 [] #72623859790382856 64 integer 2 1 [] #-1 64 integer 3 1 [] #1234567 27)
    move #0 x1
    call 2 @all/2
    move heap x1
    call 2 @show/2

    ; Time slices ending at every point of a short loop, the first entry
    ; of each of its two copies among them: on a byte boundary and 3 bits
    ; off it.
    move #40 x0
    move #0 x1
    move <<1, 2, 3, 4>> x2
    move #0 x3
    call 4 @sweep/4
    move sweep_aligned x1
    call 2 @show/2
    move #40 x0
    move #0 x1
    move <<160, 64, 96, 128, 0:3>> x2
    move #3 x3
    call 4 @sweep/4
    move sweep_unaligned x1
    call 2 @show/2

    ; Counted calls (the function's breakpoint switch on): every pass goes
    ; through the function's entry, 40 fields and the failing pass.
    move {bit_match_loops, f8, 2} x0
    move true x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    bs_create_bin @none 0 0 1 x0 (integer 1 1 [] #-1 64 integer 2 1 [] #81985529216486895 64 integer 3 1 [] #-2 64 integer 4 1 [] #3 64 integer 5 1 [] #12345 64)
    call 1 @ctx_f8/1
    move x0 y1
    move {bit_match_loops, f8, 2} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    move counted x1
    call 2 @show/2

    ; A float sum: every pass leaves the loop's copy, whose sums are
    ; smalls, for the function's own code.
    bs_create_bin @none 0 0 1 x0 (integer 1 1 [] #72623859790382856 64)
    bs_start_match4 @bad 1 x0 x0
    move 0.5 x1
    call 2 @f8/2
    move float_sum x1
    call 2 @show/2

    ; A loop of four arguments: its fourth, never named in the loop, comes
    ; back unchanged (the loop's registers are not taken from it).
    bs_create_bin @none 0 0 1 x0 (integer 1 1 [] #72623859790382856 64)
    bs_start_match4 @bad 1 x0 x0
    move #0 x1
    move #0 x2
    move kept x3
    call 4 @f8x/4
    move four_arguments x1
    call 2 @show/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 2
@bad:
    move #1 x0
    call_ext_last 1 quimbo:halt/1 2

; all(Bitstring, Skip): the results of the loops over Bitstring from bit
; Skip, as a list.
function all/2
    allocate 3 2
    move x0 y0
    move x1 y1
    move [] y2
    call 2 @ctx/2
    move #-576460752303420000 x1
    call 2 @d8/2
    test_heap 2 1
    put_list x0 y2 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @u12/2
    test_heap 2 1
    put_list x0 y2 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #576460752303420000 x1
    call 2 @f8/2
    test_heap 2 1
    put_list x0 y2 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @marker/2
    test_heap 2 1
    put_list x0 y2 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @skip3/2
    test_heap 2 1
    put_list x0 y2 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move x0 x1
    move #0 x0
    move none x2
    call 3 @s16ls/3
    test_heap 2 1
    put_list x0 y2 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @f8/2
    test_heap 2 1
    put_list x0 y2 y2
    move y0 x0
    move y1 x1
    call 2 @ctx/2
    move #0 x1
    call 2 @f13/2
    test_heap 2 1
    put_list x0 y2 x0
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

; ctx_f8(Bitstring): f8 over Bitstring from 0.
function ctx_f8/1
    bs_start_match4 @bad 1 x0 x0
    move #0 x1
    call_only 2 @f8/2
@bad:
    move bad x0
    return

; rest(Context, Sum): {Sum, the bits the context has left}.
function rest/2
    bs_match @bad x0 (ensure_at_least 0 1 get_tail 2 1 x0)
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    return
@bad:
    move bad x0
    return

function f13/2
    bs_match @done x0 (ensure_at_least 13 1 integer 2 [] 13 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @f13/2
@done:
    call_only 2 @rest/2

; d8(Context, Sum): Sum less the 8-bit fields (past the smallest small).
function d8/2
    bs_match @done x0 (ensure_at_least 8 1 integer 2 [] 8 1 x2)
    gc_bif2 @none 3 quimbo:'-'/2 x1 x2 x1
    call_only 2 @d8/2
@done:
    call_only 2 @rest/2

; u12(Context, Sum): 12-bit fields under a check of a unit of 12, which
; fails at once where the bits left are no multiple of 12.
function u12/2
    bs_match @done x0 (ensure_at_least 12 12 integer 2 [] 12 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @u12/2
@done:
    call_only 2 @rest/2

function f8/2
    bs_match @done x0 (ensure_at_least 8 1 integer 2 [] 8 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @f8/2
@done:
    call_only 2 @rest/2

; f8x(Context, Sum, Last, Kept): {Sum, Last, Kept} once the fields end.
function f8x/4
    bs_match @done x0 (ensure_at_least 8 1 integer 2 [] 8 1 x2)
    gc_bif2 @none 4 quimbo:'+'/2 x1 x2 x1
    call_only 4 @f8x/4
@done:
    test_heap 4 4
    put_tuple2 x0 (x1 x2 x3)
    return

; s16ls(Sum, Context, Last): Sum less the fields, the last field kept.
function s16ls/3
    bs_match @done x1 (ensure_at_least 16 1 integer 2 [little, signed] 16 1 x2)
    gc_bif2 @none 3 quimbo:'-'/2 x0 x2 x0
    call_only 3 @s16ls/3
@done:
    allocate 1 3
    move x2 y0
    move x0 x2
    move x1 x0
    move x2 x1
    call 2 @rest/2
    test_heap 3 1
    put_tuple2 x0 (x0 y0)
    deallocate 1
    return

; skip3(Context, Sum): 3 bits skipped and 21 signed bits, 3 bytes checked.
function skip3/2
    bs_match @done x0 (ensure_at_least 24 8 skip 3 integer 2 [signed] 21 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @skip3/2
@done:
    call_only 2 @rest/2

; marker(Context, Sum): 16-bit fields below 2^15 (a clear top bit, then
; 15 bits): the pass that finds the top bit set fails past the field.
function marker/2
    bs_match @done x0 (ensure_at_least 16 1 '=:=' nil 1 0 integer 2 [] 15 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @marker/2
@done:
    call_only 2 @rest/2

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

; sweep(K, Acc, Bitstring, Skip): Acc plus, for K down to 1, the sum of
; f8 over Bitstring from bit Skip, started about K reductions before the
; end of a time slice: bump_reductions ends the slice, fresh/0 yields, and
; all but K of the new slice's 4000 are taken. Over K the slice ends at
; every point of the loop and of the calls around it.
function sweep/4
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    allocate 4 4
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    move #4000 x0
    call_ext 1 quimbo:bump_reductions/1
    call 0 @fresh/0
    move #4000 x0
    gc_bif2 @none 1 quimbo:'-'/2 x0 y0 x0
    call_ext 1 quimbo:bump_reductions/1
    move y2 x0
    move y3 x1
    call 2 @ctx/2
    move y1 x1
    call 2 @f8/2
    get_tuple_element x0 0 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    move y2 x2
    move y3 x3
    deallocate 4
    call_only 4 @sweep/4

; fresh(): a function entry, where a process whose slice is used up yields.
function fresh/0
    move ok x0
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
