; code_loading: a module loaded from a module file, replaced by a second
; version while processes run its code, the old code checked and purged.
;
; The module greeter comes in two versions (modules/greeter.qasm and
; modules/greeter_v2.qasm, assembled into greeter.qmb and greeter_v2.qmb in
; the module folder given on the command line). Loading is two steps:
; qrts_internal:prepare_loading(Module, Binary) checks and prepares the
; code, quimbo:finish_loading([Prepared]) makes it the module's current
; code; the code it replaces becomes the module's old code, which runs on
; in the processes that are in it until it is purged.
module code_loading
export main/1

function main/1
    ; y0 the module folder, y1 the server process, y2 the stuck process's
    ; monitor.
    allocate 3 1
    init_yregs (y1 y2)
    get_hd x0 y0

    ; Version 1, loaded from its file.
    move y0 x0
    move "/greeter.qmb" x1
    call 2 @load/2
    move load_v1 x1
    call 2 @show/2
    call_ext 0 greeter:version/0
    move version x1
    call 2 @show/2

    ; Two processes in version 1: a server, and one that stays in the code
    ; it started in (monitored, to see it end).
    move greeter x0
    move server x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y1
    move greeter x0
    move stuck x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move process x0
    call_ext 2 quimbo:monitor/2
    move x0 y2
    move y1 x0
    call 1 @ask/1
    move server_answers x1
    call 2 @show/2

    ; Version 2 replaces version 1, which is now old code: new calls run
    ; version 2, and the processes in version 1 go on. The server answers
    ; once more from version 1, and its next loop runs version 2.
    move y0 x0
    move "/greeter_v2.qmb" x1
    call 2 @load/2
    move load_v2 x1
    call 2 @show/2
    call_ext 0 greeter:version/0
    move version x1
    call 2 @show/2
    move greeter x0
    call_ext 1 quimbo:check_old_code/1
    move has_old_code x1
    call 2 @show/2
    move y1 x0
    call 1 @ask/1
    move server_answers x1
    call 2 @show/2
    move y1 x0
    call 1 @ask/1
    move server_answers x1
    call 2 @show/2

    ; A module has at most one old version: while it has one, a new load
    ; is refused.
    move y0 x0
    move "/greeter.qmb" x1
    call 2 @load/2
    move load_again x1
    call 2 @show/2

    ; The purge removes the old code; a process still in it (the stuck
    ; one) is killed first. The server, in version 2, goes on.
    move greeter x0
    call_ext 1 qrts_code_purger:purge/1
    move purge x1
    call 2 @show/2
    move y2 x0
    call 1 @await_down/1
    move stuck_process x1
    call 2 @show/2
    move greeter x0
    call_ext 1 quimbo:check_old_code/1
    move has_old_code x1
    call 2 @show/2
    move y1 x0
    call 1 @ask/1
    move server_answers x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 3

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; load(Folder, File): loads the module greeter from the file Folder ++ File:
; ok, or the error of reading the file or of either loading step.
function load/2
    allocate 0 2
    call_ext 2 quimbo:'++'/2
    call_ext 1 prim_file:internal_name2native/1
    call_ext 1 prim_file:read_file_nif/1
    is_tagged_tuple @done x0 2 ok
    get_tuple_element x0 1 x1
    move greeter x0
    call_ext 2 qrts_internal:prepare_loading/2
    ; prepare_loading answers {error, Reason}, or the prepared code (a
    ; reference, not a tuple).
    is_tuple @prepared x0
    deallocate 0
    return
@prepared:
    test_heap 2 1
    put_list x0 [] x0
    call_ext_last 1 quimbo:finish_loading/1 0
@done:
    deallocate 0
    return

; ask(Server): Server ! {self(), hello}, receive Answer -> Answer end.
function ask/1
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (x1 hello)
    send
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop

; await_down(Ref): receive {'DOWN', Ref, process, _, Reason} -> Reason end.
function await_down/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 'DOWN'
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 4 x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop
