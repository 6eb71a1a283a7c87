; drux_test: the small functions that the test programs share, so that each
; program's listing holds only what it tests. The build assembles it, and
; the test support loads it beside the programs (tests/support/helper_module.h).
module drux_test
export mklist/2
export take/0
export ask/1
export await/1
export down/1
export load/2
export purge/1

; mklist(N, Tail): [0, 1, ..., N - 1 | Tail].
function mklist/2
    bif2 @done quimbo:div/2 #1 x0 x2
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    test_heap 2 2
    put_list x0 x1 x1
    call_only 2 @mklist/2
@done:
    move x1 x0
    return

; take(): the next message, taken.
function take/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop

; ask(P): sends P our pid; the next message (its answer), taken.
function ask/1
    bif0 quimbo:self/0 x1
    send
    call_only 0 @take/0

; await(Msg): waits for the message Msg, leaving the others queued; Msg.
function await/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_eq_exact @skip x0 y0
    remove_message
    deallocate 1
    return
@skip:
    loop_rec_end @loop
@wait:
    wait @loop

; down(Ref): the reason in the 'DOWN' message of the monitor Ref, leaving
; the other messages queued.
function down/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @skip x0 5 'DOWN'
    get_tuple_element x0 1 x1
    is_eq_exact @skip x1 y0
    remove_message
    get_tuple_element x0 4 x0
    deallocate 1
    return
@skip:
    loop_rec_end @loop
@wait:
    wait @loop

; load(Module, Binary): the module file loaded as the module's new current
; version in two steps, prepared and finished; ok, or the error of either
; step.
function load/2
    allocate 0 2
    call_ext 2 qrts_internal:prepare_loading/2
    is_tuple @prepared x0
    deallocate 0
    return
@prepared:
    test_heap 2 1
    put_list x0 [] x0
    call_ext 1 quimbo:finish_loading/1
    deallocate 0
    return

; purge(Module): the module's old code purged in two steps, as the code
; purger does: {prepare's answer, complete's answer}.
function purge/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move prepare x1
    call_ext 2 qrts_internal:purge_module/2
    move x0 y1
    move y0 x0
    move complete x1
    call_ext 2 qrts_internal:purge_module/2
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 2
    return
