; bit_append_stack: an append whose result replaces its source register
; looks for other holders of the old view among the stack's words, up to
; 32 of them, before it turns the old view into the new one. Here B (the
; fields 1 and 2, the newest view of its buffer) sits in a Y slot at every
; depth of that search: K frames of two words (one Y slot) or three words
; (two Y slots) lie between the frame holding B and the append, which
; takes B2 = <<B/binary, 4:16>> over B's register, or B's frame is the top
; one and the K frames lie below it. For K = 0 .. 17 and the four layouts
; B must still read its four bytes and B2 its six in all 72 cases: the
; list of the cases that fail is printed, empty.
module bit_append_stack
export main/1

function main/1
    allocate 0 1
    move #18 x0
    move [] x1
    call 2 @cases/2
    move x0 x1
    move failed x0
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    call_ext 1 quimbo:display/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; cases(K, Failed): the cases for K - 1 .. 0 run, their failures added to
; Failed as {Layout, K, Result}; prints the count of cases run and passed
; once K is 0.
function cases/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    allocate 2 2
    move x0 y0
    move x1 y1
    move under_two x0
    move y0 x1
    move y1 x2
    call 3 @case/3
    move x0 y1
    move under_three x0
    move y0 x1
    move y1 x2
    call 3 @case/3
    move x0 y1
    move over_two x0
    move y0 x1
    move y1 x2
    call 3 @case/3
    move x0 y1
    move over_three x0
    move y0 x1
    move y1 x2
    call 3 @case/3
    move x0 x1
    move y0 x0
    deallocate 2
    call_only 2 @cases/2

; case(Layout, K, Failed): Failed, with {Layout, K, Result} added unless
; the layout's Result is {B, B2} as they should be.
function case/3
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    call 0 @start/0
    move y1 x1
    is_eq_exact @over_two y0 under_two
    call 2 @under_two/2
    jump @check
@over_two:
    is_eq_exact @under_three y0 over_two
    call 2 @over_two/2
    jump @check
@under_three:
    is_eq_exact @over_three y0 under_three
    call 2 @under_three/2
    jump @check
@over_three:
    call 2 @over_three/2
@check:
    is_eq_exact @failed x0 {<<0,1,0,2>>, <<0,1,0,2,0,4>>}
    move y2 x0
    deallocate 3
    return
@failed:
    test_heap 8 1
    put_tuple2 x0 (y0 y1 x0)
    put_list x0 y2 x0
    deallocate 3
    return

; start(): a binary of the fields 1 and 2 built by two appends, the second
; in place: the newest view of its buffer.
function start/0
    move <<>> x0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #1 16)
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #2 16)
    return

; append(B): B2, the field 4 appended over B's register.
function append/1
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #4 16)
    return

; under_two(B, K), under_three(B, K): {B, B2} with B in a Y slot under K
; frames of two or three words.
function under_two/2
    allocate 1 2
    move x0 y0
    call 2 @two/2
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    deallocate 1
    return

function under_three/2
    allocate 1 2
    move x0 y0
    call 2 @three/2
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    deallocate 1
    return

; two(B, K), three(B, K): B2 appended K frames of two or three words up.
function two/2
    is_eq_exact @more x1 #0
    call_only 1 @append/1
@more:
    allocate 1 2
    init_yregs (y0)
    gc_bif2 @none 2 quimbo:'-'/2 x1 #1 x1
    call 2 @two/2
    deallocate 1
    return

function three/2
    is_eq_exact @more x1 #0
    call_only 1 @append/1
@more:
    allocate 2 2
    init_yregs (y0 y1)
    gc_bif2 @none 2 quimbo:'-'/2 x1 #1 x1
    call 2 @three/2
    deallocate 2
    return

; over_two(B, K), over_three(B, K): {B, B2} with B in the top frame, its
; first or second Y slot, K frames of two or three words below it.
function over_two/2
    is_eq_exact @more x1 #0
    allocate 1 1
    move x0 y0
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #4 16)
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    deallocate 1
    return
@more:
    allocate 1 2
    init_yregs (y0)
    gc_bif2 @none 2 quimbo:'-'/2 x1 #1 x1
    call 2 @over_two/2
    deallocate 1
    return

function over_three/2
    is_eq_exact @more x1 #0
    allocate 2 1
    init_yregs (y0)
    move x0 y1
    bs_create_bin @none 0 1 1 x0 (append 1 8 [] x0 all integer 2 1 [] #4 16)
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 2
    return
@more:
    allocate 2 2
    init_yregs (y0 y1)
    gc_bif2 @none 2 quimbo:'-'/2 x1 #1 x1
    call 2 @over_three/2
    deallocate 2
    return
