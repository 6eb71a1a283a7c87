; receive_after: receiving messages with a time-out. A receive walks the
; mailbox from the oldest message: loop_rec puts the next message in x0 (or
; jumps to the time-out part when none is left), loop_rec_end moves on to
; the next one, remove_message takes the matching one out of the mailbox.
; wait_timeout waits for a new message (and walks again) or for the time to
; pass; timeout then ends the receive.
module receive_after
export main/1

function main/1
    allocate 1 1
    move [] y0

    ; A message that is already there is taken before any waiting.
    bif0 quimbo:self/0 x0
    move hello x1
    send
    call 0 @hello_or_timeout/0
    move first x1
    call 2 @show/2

    ; after 0 with an empty mailbox: the time-out part runs at once.
    call 0 @hello_or_timeout/0
    move empty x1
    call 2 @show/2

    ; A selective receive takes the first {reply, X}; the messages it
    ; passed over stay in the mailbox, in their order.
    bif0 quimbo:self/0 x0
    move {noise, 1} x1
    send
    bif0 quimbo:self/0 x0
    move {reply, 42} x1
    send
    bif0 quimbo:self/0 x0
    move {noise, 2} x1
    send
    call 0 @reply/0
    move selected x1
    call 2 @show/2
    move [] x0
    call 1 @flush/1
    move left_over x1
    call 2 @show/2

    ; Nothing arrives within 50 milliseconds: the receive ends by its
    ; time-out, and at least 50 milliseconds have passed.
    move millisecond x0
    call_ext 1 quimbo:monotonic_time/1
    move x0 y0
    call 0 @wait_50/0
    move waited x1
    call 2 @show/2
    move millisecond x0
    call_ext 1 quimbo:monotonic_time/1
    gc_bif2 @none 1 quimbo:'-'/2 x0 y0 x0
    bif2 @none quimbo:'<'/2 x0 #50 x0
    move too_soon x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 1

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; receive hello -> got_hello after 0 -> timeout end
function hello_or_timeout/0
@loop:
    loop_rec @empty x0
    is_eq_exact @next x0 hello
    remove_message
    move got_hello x0
    return
@next:
    loop_rec_end @loop
@empty:
    wait_timeout @loop #0
    timeout
    move timeout x0
    return

; receive {reply, X} -> X end (no time-out: wait waits for ever)
function reply/0
@loop:
    loop_rec @empty x0
    is_tagged_tuple @next x0 2 reply
    remove_message
    get_tuple_element x0 1 x0
    return
@next:
    loop_rec_end @loop
@empty:
    wait @loop

; flush(Acc): every message in the mailbox, oldest first. X registers do
; not keep their values while a receive waits, so the list is kept in the
; frame (y0).
function flush/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @empty x0
    remove_message
    test_heap 2 1
    put_list x0 y0 y0
    jump @loop
@empty:
    wait_timeout @loop #0
    timeout
    move y0 x0
    move [] x1
    call_ext_last 2 lists:reverse/2 1

; receive after 50 -> timeout end: no message matches.
function wait_50/0
@loop:
    loop_rec @empty x0
    loop_rec_end @loop
@empty:
    wait_timeout @loop #50
    timeout
    move timeout x0
    return
