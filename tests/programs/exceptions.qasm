; exceptions: the three classes of exception (throw, error, exit), caught by
; try and by catch, errors the runtime raises itself, a stack trace with its
; source lines, and an exception raised again after it was caught.
module exceptions
export main/1
export thrower/1
export failer/1
export exiter/1
export adder/2
export outer/1
export cleanup/1
export positive/1
export pair/1
export pair_at_once/1

function main/1
    allocate 0 1

    ; try: {Class, Reason} of what each call raised, or {value, V}.
    move thrower x0
    move [ball] x1
    call 2 @attempt/2
    call_ext 1 quimbo:display/1
    move failer x0
    move [badarg] x1
    call 2 @attempt/2
    call_ext 1 quimbo:display/1
    move exiter x0
    move [bye] x1
    call 2 @attempt/2
    call_ext 1 quimbo:display/1
    move adder x0
    move [1, 2] x1
    call 2 @attempt/2
    call_ext 1 quimbo:display/1

    ; Errors raised by the runtime: arithmetic on an atom, a call with no
    ; matching clause, a call of a function that does not exist.
    move adder x0
    move [1, two] x1
    call 2 @attempt/2
    call_ext 1 quimbo:display/1
    move positive x0
    move [-3] x1
    call 2 @attempt/2
    call_ext 1 quimbo:display/1
    move nosuch x0
    move [] x1
    call 2 @attempt/2
    call_ext 1 quimbo:display/1

    ; catch: a throw gives its value, an exit {'EXIT', Reason}; an error
    ; {'EXIT', {Reason, Stacktrace}}, of which only the reason is shown.
    move thrower x0
    move [ball] x1
    call 2 @catching/2
    call_ext 1 quimbo:display/1
    move exiter x0
    move [bye] x1
    call 2 @catching/2
    call_ext 1 quimbo:display/1
    move failer x0
    move [oops] x1
    call 2 @catching/2
    get_tuple_element x0 1 x0
    get_tuple_element x0 0 x0
    call_ext 1 quimbo:display/1

    ; A stack trace: outer/1 calls middle/1, which calls inner/1, which
    ; fails. The trace lists the functions from the failing one outwards,
    ; each with its arity and the file and line that its last line
    ; instruction named (here the lines of this listing). The first three
    ; entries are shown: below them come this program's main/1 and the
    ; runtime's own start-up functions.
    move #7 x0
    call 1 @trace_of/1
    move #3 x1
    call 2 @take/2
    call_ext 1 quimbo:display/1

    ; A function whose head matches a binary, called with one that no
    ; clause matches: the stack trace shows the argument as it was passed,
    ; not the bits left where the match stopped. Segment by segment, with
    ; too many bytes and too few; as one list of match commands; and with
    ; a view of 99 bytes of a longer binary.
    move pair x0
    move <<1, 2, 3>> x1
    call 2 @clause_args/2
    call_ext 1 quimbo:display/1
    move pair x0
    move <<1>> x1
    call 2 @clause_args/2
    call_ext 1 quimbo:display/1
    move pair_at_once x0
    move <<1, 2, 3>> x1
    call 2 @clause_args/2
    call_ext 1 quimbo:display/1
    call 0 @long_view/0
    call_ext 1 quimbo:display/1

    ; A built-in function that runs on a dirty scheduler and fails: the
    ; trace names it, then its caller once, then the caller's caller.
    call 0 @dirty_trace/0
    move #3 x1
    call 2 @take/2
    call_ext 1 quimbo:display/1

    ; An exception caught, acted on, and raised again with its class,
    ; reason and stack trace: the caller sees the original exception.
    move cleanup x0
    move [7] x1
    call 2 @attempt/2
    call_ext 1 quimbo:display/1

    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; attempt(Function, Args): try exceptions:Function(Args...) of V -> {value, V}
; catch Class:Reason -> {Class, Reason}. try Y @Handler marks y0 as the
; frame's catch slot until try_end; an exception in between lands at the
; handler with try_case, where x0 is the class, x1 the reason and x2 the
; stack trace in its raw form.
function attempt/2
    allocate 1 2
    try y0 @caught
    move x1 x2
    move x0 x1
    move exceptions x0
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

; catching(Function, Args): catch exceptions:Function(Args...).
function catching/2
    allocate 1 2
    catch y0 @caught
    move x1 x2
    move x0 x1
    move exceptions x0
    call_ext 3 quimbo:apply/3
@caught:
    catch_end y0
    deallocate 1
    return

; trace_of(N): the stack trace of the error that outer(N) raises, built from
; the raw trace with build_stacktrace.
function trace_of/1
    allocate 1 1
    try y0 @caught
    call 1 @outer/1
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x2 x0
    build_stacktrace
    deallocate 1
    return

; clause_args(Function, Arg): the arguments that the stack trace of the
; function_clause of exceptions:Function(Arg) shows.
function clause_args/2
    allocate 1 2
    try y0 @caught
    test_heap 2 2
    put_list x1 [] x2
    move x0 x1
    move exceptions x0
    call_ext 3 quimbo:apply/3
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x2 x0
    build_stacktrace
    get_list x0 x0 x1
    get_tuple_element x0 2 x0
    deallocate 1
    return

; long_view(): same when the function_clause of pair/1 on a view of the
; last 99 bytes of a binary of 100 (bytes off the heap, shared by the
; view) shows that view.
function long_view/0
    allocate 1 0
    init_yregs (y0)
    bs_create_bin @none 0 0 1 x0 (integer 1 1 [] #1 800)
    move #1 x1
    move #99 x2
    call_ext 3 quimbo:binary_part/3
    move x0 y0
    move x0 x1
    move pair x0
    call 1 @clause_args/2
    test_heap 2 1
    put_list y0 [] x1
    is_eq_exact @differs x0 x1
    move same x0
    deallocate 1
    return
@differs:
    deallocate 1
    return

; dirty_trace(): the stack trace of the error of nowhere/0.
function dirty_trace/0
    allocate 1 0
    try y0 @caught
    call 0 @nowhere/0
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x2 x0
    build_stacktrace
    deallocate 1
    return

; take(List, N): the first N elements of List.
function take/2
    is_eq_exact @more x1 #0
    move [] x0
    return
@more:
    allocate 1 2
    get_list x0 y0 x0
    gc_bif2 @none 1 quimbo:'-'/2 x1 #1 x1
    call 2 @take/2
    test_heap 2 1
    put_list y0 x0 x0
    deallocate 1
    return

; thrower(Ball), failer(Reason), exiter(Reason): raise the exception.
function thrower/1
    call_ext_only 1 quimbo:throw/1

function failer/1
    call_ext_only 1 quimbo:error/1

function exiter/1
    call_ext_only 1 quimbo:exit/1

; positive(N) has one clause, for N > 0: a jump to the function's own
; func_info (@info) fails with function_clause.
function positive/1
    is_lt @info #0 x0
    move yes x0
    return

; pair(<<A:8, B:8>>) -> {A, B}, matched segment by segment. The match
; context takes the argument's place in x0, and a segment that does not
; match jumps to the function's func_info (@info): function_clause.
function pair/1
    bs_start_match4 @info 1 x0 x0
    bs_get_integer2 @info x0 1 #8 1 0 x1
    bs_get_integer2 @info x0 2 #8 1 0 x2
    bs_test_tail2 @info x0 0
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return

; The same as one list of match commands: at least 8 bits, the first
; byte, then exactly 8 bits and the second.
function pair_at_once/1
    bs_start_match4 @info 1 x0 x0
    bs_match @info x0 (ensure_at_least 8 1 integer 1 [] 8 1 x1 ensure_exactly 8 integer 1 [] 8 1 x2)
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return

; nowhere(): display_string/2 to a device that does not exist, which fails
; with badarg on the dirty scheduler where the function runs.
function nowhere/0 loc("exceptions.qasm", 287)
    allocate 0 0
    move nowhere x0
    move "text" x1
    line loc("exceptions.qasm", 292)
    call_ext 2 quimbo:display_string/2
    deallocate 0
    return

function adder/2 loc("exceptions.qasm", 296)
    line loc("exceptions.qasm", 298)
    gc_bif2 @none 2 quimbo:'+'/2 x0 x1 x0
    return

function outer/1 loc("exceptions.qasm", 301)
    allocate 0 1
    line loc("exceptions.qasm", 304)
    call 1 @middle/1
    deallocate 0
    return

function middle/1 loc("exceptions.qasm", 308)
    allocate 0 1
    line loc("exceptions.qasm", 311)
    call 1 @inner/1
    deallocate 0
    return

; inner(N) matches N against 1 and fails with {badmatch, N}. A line
; instruction names the source line of the code after it.
function inner/1 loc("exceptions.qasm", 317)
    line loc("exceptions.qasm", 319)
    is_eq_exact @mismatch x0 #1
    return
@mismatch:
    badmatch x0

; cleanup(N): runs outer(N); when it raises, prints the class it saw and
; raises the same exception again with raw_raise (x0 its class, x1 its
; reason, x2 its raw stack trace).
function cleanup/1
    allocate 3 1
    init_yregs (y1 y2)
    try y0 @caught
    call 1 @outer/1
    try_end y0
    deallocate 3
    return
@caught:
    try_case y0
    move x0 y0
    move x1 y1
    move x2 y2
    test_heap 3 2
    put_tuple2 x0 (cleaning_up_after x1)
    call_ext 1 quimbo:display/1
    move y0 x0
    move y1 x1
    move y2 x2
    raw_raise
