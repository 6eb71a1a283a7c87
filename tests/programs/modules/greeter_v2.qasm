; greeter, version 2: the same module as greeter.qasm, answering with its
; own version number.
module greeter
export version/0
export server/0
export stuck/0

function version/0
    move #2 x0
    return

; server(): receive {From, Msg} -> From ! {Version, Msg} end (Version the
; number of this version), then greeter:server(): the external call runs
; the module's current version, so a new version takes over from the next
; message on.
function server/0
@loop:
    loop_rec @wait x0
    remove_message
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    test_heap 3 3
    put_tuple2 x2 (#2 x2)
    move x1 x0
    move x2 x1
    send
    call_ext_only 0 greeter:server/0
@wait:
    wait @loop

; stuck(): waits for ever in a local loop, so it stays in the code of the
; version it started in.
function stuck/0
@loop:
    loop_rec @wait x0
    loop_rec_end @loop
@wait:
    wait @loop
