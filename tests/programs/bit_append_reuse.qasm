; bit_append_reuse: an append whose result replaces its source register
; may turn the old view of the binary into the new one instead of building
; another view on the heap, but only while nothing else can see the old
; view. Each part below builds an old view B and a new one B2 = <<B/binary,
; ...>> written over B's register, while B is kept somewhere else: another
; X register, a Y slot near the stack top, a Y slot deep in the stack, the
; dictionary, a tuple changed in place by update_record, the message
; queue (a message to oneself is B itself). B must still read its old
; bytes. Part 1 is the loop where the reuse applies, Part 8 an append
; that also promises heap words to the next instruction, Part 9
; appends whose field may be no integer (one failing to a label),
; Part 10 loops whose self tail call passes the appended binary back in
; its register and Part 11 such loops that count down or up to an integer
; in their compare.
module bit_append_reuse
export main/1
export loop/2

function main/1
    allocate 2 1
    init_yregs (y0 y1)

    ; 1. 20000 16-bit fields appended in a loop, each result over its
    ;    source: from the second append on the old view is reused. The
    ;    fields hold 19999 .. 0: their sum is 199990000.
    move #20000 x0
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

    ; 2. B also in x1, live across the append.
    call 0 @start/0
    move x0 x1
    bs_create_bin @none 0 2 1 x0 (append 1 8 [] x0 all integer 2 1 [] #2 16)
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    move x_register x1
    call 2 @show/2

    ; 3. B also in y0, two words from the stack top.
    call 0 @start/0
    move x0 y0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #3 16)
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    move y_slot x1
    call 2 @show/2

    ; 4. B in the y0 of a frame under 40 others (beyond the words an
    ;    append looks at).
    call 0 @start/0
    move x0 y0
    move #40 x1
    call 2 @deep/2
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    move deep_stack x1
    call 2 @show/2

    ; 5. B in the dictionary.
    call 0 @start/0
    move x0 x1
    move key x0
    call_ext 2 quimbo:put/2
    move key x0
    call_ext 1 quimbo:get/1
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #5 16)
    move x0 y0
    move key x0
    call_ext 1 quimbo:get/1
    test_heap 3 1
    put_tuple2 x0 (x0 y0)
    move dictionary x1
    call 2 @show/2

    ; 6. B stored into an older tuple {none, none} by update_record in
    ;    place (the tuple is young and not referred to elsewhere).
    test_heap 3 0
    put_tuple2 x0 (none none)
    move x0 y1
    call 0 @start/0
    update_record inplace 2 y1 x1 (2 x0)
    bs_create_bin @none 0 2 1 x0 (append 1 8 [] x0 all integer 2 1 [] #6 16)
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    move update_record x1
    call 2 @show/2

    ; 7. B sent to the process itself: a message to oneself is not copied,
    ;    so the message queue holds B itself until the receive.
    call 0 @start/0
    move x0 y0
    bif0 quimbo:self/0 x0
    move y0 x1
    send
    move y0 x0
    move #0 x1
    move x1 y0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #8 16)
    move x0 y0
@wait:
    loop_rec @empty x0
    remove_message
    test_heap 3 1
    put_tuple2 x0 (x0 y0)
    move message x1
    call 2 @show/2
    jump @promised
@empty:
    wait @wait

@promised:
    ; 8. An append that promises 3 heap words to the tuple after it.
    call 0 @start/0
    bs_create_bin @none 3 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #9 16)
    put_tuple2 x0 (x0 x0)
    move promised x1
    call 2 @show/2

    ; 9. B in y0 again, the field's value in a register (of any type, so
    ;    the append has an error path): a fresh view, B as it was.
    call 0 @start/0
    move x0 y0
    move #10 x1
    bs_create_bin @none 0 2 1 x0 (append 1 8 [] x0 all integer 2 1 [] x1 16)
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    move y_slot_value x1
    call 2 @show/2
    ;    Reused with such a field: with 3 heap words promised to the
    ;    tuple after it, and followed by a binary segment.
    call 0 @start/0
    move #11 x1
    bs_create_bin @none 3 2 1 x0 (append 1 8 [] x0 all integer 2 1 [] x1 16)
    put_tuple2 x0 (x0 x0)
    move promised_value x1
    call 2 @show/2
    call 0 @start/0
    move <<12,13>> x1
    bs_create_bin @none 0 2 1 x0 (append 1 8 [] x0 all binary 2 8 [] x1 all)
    move binary_segment x1
    call 2 @show/2
    ;    And the binary segment with B in y0: a fresh view.
    call 0 @start/0
    move x0 y0
    move <<14>> x1
    bs_create_bin @none 0 2 1 x0 (append 1 8 [] x0 all binary 2 8 [] x1 all)
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    move y_slot_binary x1
    call 2 @show/2
    ;    A field that is no integer, its failure going to a label: B,
    ;    alone in x0, as it was.
    call 0 @start/0
    move bad x1
    bs_create_bin @kept 0 2 1 x0 (append 1 8 [] x0 all integer 2 1 [] x1 16)
@kept:
    move fail_label x1
    call 2 @show/2

    ; 10. Self tail call loops. loop/2 passes the binary it appended to
    ;     back in its register and nothing else sees it: its passes after
    ;     the first run a copy of the loop without the look at the other
    ;     places (20000 fields, yielding at the entry now and then).
    move #20000 x0
    move <<>> x1
    call 2 @loop/2
    move x0 y0
    gc_bif1 @none 1 quimbo:byte_size/1 y0 x0
    move loop_size x1
    call 2 @show/2
    move y0 x0
    call 1 @sum/1
    move loop_sum x1
    call 2 @show/2
    ;     Counted calls (the function's breakpoint switch on): every pass
    ;     enters through the function's entry and is counted.
    move {bit_append_reuse, loop, 2} x0
    move true x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move #50 x0
    move <<>> x1
    call 2 @loop/2
    move x0 y0
    move {bit_append_reuse, loop, 2} x0
    move call_count x1
    call_ext 2 quimbo:trace_info/2
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    move loop_counted x1
    call 2 @show/2
    move {bit_append_reuse, loop, 2} x0
    move false x1
    move [call_count] x2
    call_ext 3 qrts_internal:trace_pattern/3
    ;     Loops that keep the binary of the pass before: in another
    ;     register passed on, in a tuple, in a list through a frame slot,
    ;     in a message to the process itself. Each keeps its old bytes.
    move #3 x0
    move <<>> x1
    move none x2
    call 3 @keep_register/3
    move loop_register x1
    call 2 @show/2
    move #3 x0
    move <<>> x1
    move none x2
    call 3 @keep_tuple/3
    move loop_tuple x1
    call 2 @show/2
    move #3 x0
    move <<>> x1
    move [] x2
    call 3 @keep_frame/3
    move loop_frame x1
    call 2 @show/2
    ;     A field of a size known at run time, 0 in the first pass: that
    ;     append answers B itself, which y0 holds.
    call 0 @start/0
    move x0 y0
    move x0 x1
    move #2 x0
    move #0 x2
    call 3 @grow/3
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    move loop_sized x1
    call 2 @show/2
    ;     The loop's append takes the view it made on the pass before as
    ;     appendable and writable, of a size that fits the unit when its
    ;     fields do: 24-bit fields of unit 24 after a heap binary of 3
    ;     bytes and 12-bit fields of unit 1, past the first room of the
    ;     buffer; 8-bit fields of unit 16, whose second pass raises badarg;
    ;     16-bit fields while bignum sums in the loop fill the heap, so
    ;     that collections move the view between passes and may shrink the
    ;     buffer.
    move #300 x0
    move <<9,9,9>> x1
    call 2 @unit24/2
    call 1 @sized/1
    move loop_unit24 x1
    call 2 @show/2
    move #200 x0
    move <<>> x1
    call 2 @bits12/2
    call 1 @sized/1
    move loop_bits12 x1
    call 2 @show/2
    move #3 x0
    move <<>> x1
    call 2 @attempt_misfit/2
    move loop_misfit x1
    call 2 @show/2
    move #3000 x0
    move <<>> x1
    move #0 x2
    call 3 @collected/3
    move x0 y0
    gc_bif1 @none 1 quimbo:byte_size/1 y0 x0
    move collected_size x1
    call 2 @show/2
    move y0 x0
    call 1 @sum/1
    move collected_sum x1
    call 2 @show/2
    ;     Passes after the first that leave the clone's append for the
    ;     function's own: a field that is no integer raising badarg, and
    ;     the same going to a fail label with the binary of the pass
    ;     before; counters crossing the smallest and the largest small
    ;     integer into bignums.
    call 0 @attempt_misfield/0
    move loop_misfield x1
    call 2 @show/2
    move #5 x0
    move <<>> x1
    move #7 x2
    call 3 @stop_field/3
    move loop_stop_field x1
    call 2 @show/2
    move #-576460752303423486 x0
    move <<>> x1
    move #-576460752303423490 x2
    call 3 @down/3
    move loop_down x1
    call 2 @show/2
    move #576460752303423485 x0
    move <<>> x1
    move #576460752303423489 x2
    call 3 @up/3
    move loop_up x1
    call 2 @show/2
    move #3 x0
    move <<>> x1
    call 2 @keep_message/2
    move x0 y0
@first:
    loop_rec @none_yet x0
    remove_message
    test_heap 3 1
    put_tuple2 x0 (x0 y0)
    move loop_message x1
    call 2 @show/2
    jump @halt
@none_yet:
    wait @first

@halt:
    ; 11. Counted loops: loop/2 above counts down to 0, and its passes
    ;     after the first count without looking at the counter's type
    ;     while it is a small integer above its stop. Counters that start
    ;     as bignums above the largest small integer (down to a stop just
    ;     below it) and below the smallest (up to a stop just above it);
    ;     a stop at the largest small integer itself; a counter in an X
    ;     register that lives in memory; a single pass. stop_field/3 (whose
    ;     second pass fails to a label with its counter) counting down to 0
    ;     from a float, a bignum and the smallest small integer less 1:
    ;     the second pass takes none of them for a small above 0.
    move #576460752303423489 x0
    move <<>> x1
    call 2 @down_near_max/2
    move down_near_max x1
    call 2 @show/2
    move #-576460752303423490 x0
    move <<>> x1
    call 2 @up_near_min/2
    move up_near_min x1
    call 2 @show/2
    move #576460752303423489 x0
    move <<>> x1
    call 2 @down_to_max/2
    move down_to_max x1
    call 2 @show/2
    move <<>> x0
    move a x1
    move b x2
    move c x3
    move d x4
    move e x5
    move #3 x6
    call 7 @wide/7
    move counter_in_memory x1
    call 2 @show/2
    move #1 x0
    move <<>> x1
    call 2 @loop/2
    move one_pass x1
    call 2 @show/2
    move 5.0 x0
    move <<>> x1
    move #7 x2
    call 3 @stop_field/3
    move float_counter x1
    call 2 @show/2
    move #576460752303423490 x0
    move <<>> x1
    move #7 x2
    call 3 @stop_field/3
    move bignum_counter x1
    call 2 @show/2
    move #-576460752303423487 x0
    move <<>> x1
    move #7 x2
    call 3 @stop_field/3
    move below_stop x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; start(): a binary of the fields 1 and 2 built by two appends, the second
; in place: the newest view of its buffer.
function start/0
    move <<>> x0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #1 16)
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #2 16)
    return

; deep(Bin, N): N frames down, Bin with the field 4 appended over its
; register.
function deep/2
    is_eq_exact @more x1 #0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #4 16)
    return
@more:
    allocate 1 2
    init_yregs (y0)
    gc_bif2 @none 2 quimbo:'-'/2 x1 #1 x1
    call 2 @deep/2
    deallocate 1
    return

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

; loop(N, Bin): Bin with N-1 .. 0 appended as 16-bit fields by a self
; tail call.
function loop/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 16)
    call_only 2 @loop/2

; keep_register(N, Bin, Kept): as loop/2, each pass first copying Bin to
; the register the tail call passes as Kept; the last Kept.
function keep_register/3
    is_eq_exact @more x0 #0
    move x2 x0
    return
@more:
    move x1 x2
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 3 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 16)
    call_only 3 @keep_register/3

; keep_tuple(N, Bin, Acc): as loop/2, each new Bin put in a tuple {Bin,
; Acc} passed on as Acc; the last Acc.
function keep_tuple/3
    is_eq_exact @more x0 #0
    move x2 x0
    return
@more:
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 3 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 16)
    test_heap 3 3
    put_tuple2 x2 (x1 x2)
    call_only 3 @keep_tuple/3

; keep_frame(N, Bin, Acc): as keep_tuple/3 with a list, each new Bin in a
; Y slot first.
function keep_frame/3
    is_eq_exact @more x0 #0
    move x2 x0
    return
@more:
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 3 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 16)
    allocate 1 3
    move x1 y0
    test_heap 2 3
    put_list y0 x2 x2
    deallocate 1
    call_only 3 @keep_frame/3

; grow(N, Bin, Size): as loop/2 with fields of Size bits, then 16.
function grow/3
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 3 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 x2)
    move #16 x2
    call_only 3 @grow/3

; keep_message(N, Bin): as loop/2, each new Bin sent to the process itself.
function keep_message/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 16)
    allocate 2 2
    move x0 y0
    move x1 y1
    bif0 quimbo:self/0 x0
    send
    move y0 x0
    move y1 x1
    deallocate 2
    call_only 2 @keep_message/2

; unit24(N, Bin): Bin with N-1 .. 0 appended as 24-bit fields of unit 24.
function unit24/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 24 [] x1 all integer 2 1 [] x0 24)
    call_only 2 @unit24/2

; bits12(N, Bin): Bin with N-1 .. 0 appended as 12-bit fields.
function bits12/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 1 [] x1 all integer 2 1 [] x0 12)
    call_only 2 @bits12/2

; misfit(N, Bin): Bin with 8-bit fields appended in units of 16 bits:
; the second pass finds 8 bits, no whole unit.
function misfit/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 16 [] x1 all integer 2 1 [] x0 8)
    call_only 2 @misfit/2

; attempt_misfit(N, Bin): {value, misfit(N, Bin)}, or {Class, Reason} of
; what it raised.
function attempt_misfit/2
    allocate 1 2
    try y0 @caught
    call 2 @misfit/2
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

; collected(N, Bin, Acc): as loop/2, adding a bignum to Acc before the test
; and after the append.
function collected/3
    gc_bif2 @none 3 quimbo:'+'/2 x2 #123456789012345678901234567890 x2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 3 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 16)
    gc_bif2 @none 3 quimbo:'+'/2 x2 #123456789012345678901234567890 x2
    call_only 3 @collected/3

; misfield(N, Bin, V): as loop/2 with the field V, which the tail makes
; the atom bad: the second pass raises badarg.
function misfield/3
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 3 1 x1 (append 1 8 [] x1 all integer 2 1 [] x2 16)
    move bad x2
    call_only 3 @misfield/3

; attempt_misfield(): {Class, Reason, the top frame of the stack trace} of
; what misfield(5, <<>>, 7) raised.
function attempt_misfield/0
    allocate 2 0
    init_yregs (y1)
    try y0 @caught
    move #5 x0
    move <<>> x1
    move #7 x2
    call 3 @misfield/3
    try_end y0
    deallocate 2
    return
@caught:
    try_case y0
    test_heap 3 3
    put_tuple2 x1 (x0 x1)
    move x1 y1
    move x2 x0
    build_stacktrace
    get_list x0 x0 x1
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 2
    return

; stop_field(N, Bin, V): misfield/3 whose append fails to a label instead:
; {stopped, N, Bin} with the Bin of the pass before.
function stop_field/3
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @stop 0 3 1 x1 (append 1 8 [] x1 all integer 2 1 [] x2 16)
    move bad x2
    call_only 3 @stop_field/3
@stop:
    test_heap 4 3
    put_tuple2 x0 (stopped x0 x1)
    return

; down(N, Bin, Stop): Bin with N-1, N-2 .. Stop appended as 16-bit fields.
function down/3
    is_eq_exact @more x0 x2
    move x1 x0
    return
@more:
    gc_bif2 @none 3 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 3 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 16)
    call_only 3 @down/3

; up(N, Bin, Stop): Bin with N+1, N+2 .. Stop appended as 16-bit fields.
function up/3
    is_eq_exact @more x0 x2
    move x1 x0
    return
@more:
    gc_bif2 @none 3 quimbo:'+'/2 x0 #1 x0
    bs_create_bin @none 0 3 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 16)
    call_only 3 @up/3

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

; down_near_max(N, Bin): Bin with N-1, N-2 .. 2^59 - 4 (the largest small
; integer less 3) appended as 16-bit fields.
function down_near_max/2
    is_eq_exact @more x0 #576460752303423484
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 16)
    call_only 2 @down_near_max/2

; up_near_min(N, Bin): Bin with N+1, N+2 .. -2^59 + 2 (the smallest small
; integer and 2) appended as 16-bit fields.
function up_near_min/2
    is_eq_exact @more x0 #-576460752303423486
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'+'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 16)
    call_only 2 @up_near_min/2

; down_to_max(N, Bin): Bin with N-1 .. 2^59 - 1 (the largest small
; integer) appended as 16-bit fields.
function down_to_max/2
    is_eq_exact @more x0 #576460752303423487
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    bs_create_bin @none 0 2 1 x1 (append 1 8 [] x1 all integer 2 1 [] x0 16)
    call_only 2 @down_to_max/2

; wide(Bin, A, B, C, D, E, N): Bin with N-1 .. 0 appended as 16-bit
; fields, the counter in X6.
function wide/7
    is_eq_exact @more x6 #0
    return
@more:
    gc_bif2 @none 7 quimbo:'-'/2 x6 #1 x6
    bs_create_bin @none 0 7 1 x0 (append 1 8 [] x0 all integer 2 1 [] x6 16)
    call_only 7 @wide/7
