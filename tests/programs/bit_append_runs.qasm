; bit_append_runs: counted loops whose pass is the counter's step and an
; append of whole bytes, of fields of the counter and of integers in the
; instruction, to the binary the pass before appended to. Many of their
; passes run at once with the data address in a register: as many as the
; time slice, the counter and the binary's room allow; the binary and its
; view are set before such a run to what it leaves. Each part shows the
; bytes appending field by field gives: fields that share a byte, a
; little-endian field, 9 bytes a pass of a 64-bit field of negative
; counters counting up, a unit of 16 (kept, and failing with badarg on
; the first pass), a start from a reference-counted binary, collections
; between runs that move the view and shrink the buffer, counted calls,
; a counter that is a float.
module bit_append_runs
export main/1
export two_fields/2
export unit16/2

function main/1
    allocate 1 1
    init_yregs (y0)

    ; 1. The counter's low 4 bits and 5 in 12 bits, one 16-bit word a
    ;    pass: three passes, then 30000 (many time slices, the buffer
    ;    grown many times) by bit size and byte sum.
    move #3 x0
    move <<>> x1
    call 2 @two_fields/2
    move two_fields x1
    call 2 @show/2
    move #30000 x0
    move <<>> x1
    call 2 @two_fields/2
    call 1 @sized/1
    move two_fields_long x1
    call 2 @show/2

    ; 2. The counter as a little-endian 24-bit field and 255 as a byte.
    move #3 x0
    move <<1>> x1
    call 2 @little/2
    move little x1
    call 2 @show/2
    move #20000 x0
    move <<1>> x1
    call 2 @little/2
    call 1 @sized/1
    move little_long x1
    call 2 @show/2

    ; 3. Counting up from -N to 0, the counter as a 64-bit field and 7:
    ;    9 bytes a pass.
    move #-3 x0
    move <<>> x1
    call 2 @up72/2
    move up72 x1
    call 2 @show/2
    move #-5000 x0
    move <<>> x1
    call 2 @up72/2
    call 1 @sized/1
    move up72_long x1
    call 2 @show/2

    ; 4. Appends of unit 16: to 16 bits, and to 8 bits, raising badarg.
    move unit16 x0
    move #3 x1
    move <<1,2>> x2
    call 3 @attempt/3
    move unit16 x1
    call 2 @show/2
    move unit16 x0
    move #3 x1
    move <<1>> x2
    call 3 @attempt/3
    move unit16_misfit x1
    call 2 @show/2

    ; 5. From a reference-counted binary of 100 zero bytes, copied into a
    ;    writable buffer by the first pass.
    bs_create_bin @none 0 0 1 x1 (integer 1 1 [] #0 800)
    move #5000 x0
    call 2 @two_fields/2
    call 1 @sized/1
    move from_shared x1
    call 2 @show/2

    ; 6. Runs of 100 passes with two collections and a bignum sum in
    ;    between: the view moves, the buffer shrinks to what it holds and
    ;    the next pass grows it.
    move #40 x0
    move <<>> x1
    move #0 x2
    call 3 @chunks/3
    get_tuple_element x0 1 y0
    get_tuple_element x0 0 x0
    call 1 @sized/1
    test_heap 3 1
    put_tuple2 x0 (x0 y0)
    move collected x1
    call 2 @show/2

    ; 7. Counted calls (the function's breakpoint switch on): every pass
    ;    enters through the function's entry and is counted.
    move {bit_append_runs, two_fields, 2} x0
    move true x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move #50 x0
    move <<>> x1
    call 2 @two_fields/2
    call 1 @sized/1
    move x0 y0
    move {bit_append_runs, two_fields, 2} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    move counted x1
    call 2 @show/2
    move {bit_append_runs, two_fields, 2} x0
    move false x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3

    ; 8. A float counter: no run; its first field raises badarg.
    move two_fields x0
    move 3.0 x1
    move <<>> x2
    call 3 @attempt/3
    move float_counter x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 1

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; attempt(Function, N, Bin): {value, Function(N, Bin)}, or {Class, Reason}
; of what it raised.
function attempt/3
    allocate 1 3
    try y0 @caught
    test_heap 4 3
    put_list x2 [] x2
    put_list x1 x2 x2
    move x0 x1
    move bit_append_runs x0
    call_ext 3 quimbo:apply/3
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

; two_fields(N, Bin): Bin with N-1 .. 0, each as 4 bits and 5 as 12.
function two_fields/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 4 integer 3 1 [] #5 12)
    call_only 2 @two_fields/2

; little(N, Bin): Bin with N-1 .. 0, each as a little-endian 24-bit field
; and the byte 255.
function little/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 8 [] x1 all integer 2 1 [little] x0 24 integer 3 1 [] #255 8)
    call_only 2 @little/2

; up72(N, Bin): Bin with N+1 .. 0, each as a 64-bit field and the byte 7.
function up72/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'+'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 64 integer 3 1 [] #7 8)
    call_only 2 @up72/2

; unit16(N, Bin): Bin with N-1 .. 0 as 16-bit fields appended in units of
; 16 bits.
function unit16/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 16 [] x1 all integer 2 1 [] x0 16)
    call_only 2 @unit16/2

; chunks(K, Bin, Acc): {two_fields(100, ...) K times on Bin, Acc plus K
; bignums}, collecting twice after each.
function chunks/3
    is_eq_exact @more x0 #0
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return
@more:
    allocate 3 3
    init_yregs (y1)
    move x0 y0
    move x2 y2
    move #100 x0
    call 2 @two_fields/2
    move x0 y1
    call_ext 0 quimbo:garbage_collect/0
    call_ext 0 quimbo:garbage_collect/0
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    gc_bif2 @none 1 quimbo:'+'/2 y2 #123456789012345678901234567890 x2
    move y1 x1
    deallocate 3
    call_only 3 @chunks/3

; sized(Bits): {bit_size(Bits), the sum of its bytes}.
function sized/1
    gc_bif1 @none 1 quimbo:bit_size/1 x0 x1
    bs_start_match4 @bad 2 x0 x0
    move #0 x2
@loop:
    bs_match @done x0 (ensure_at_least 8 1 integer 3 [] 8 1 x3)
    gc_bif2 @none 4 quimbo:'+'/2 x2 x3 x2
    jump @loop
@done:
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return
@bad:
    move bad x0
    return
