; nif_services: loads the NIF library nif_services_lib.c into this module
; and shows what each of its functions answers. Its functions call the
; services of the NIF API that other layers provide (threads and locks,
; time, formatted printing, opening libraries), which the executable must
; export for the library to load at all.
;
;   drux -- -noshell -pa DIR -run nif_services main LIBRARY -s init stop
;
; LIBRARY is the library's path without ".so".
module nif_services
export main/1
export threads/0
export time/0
export print/1
export library/1
export send/1

function main/1
    allocate 1 1
    get_list x0 y0 x0
    ; load_nif(Path, LoadInfo) replaces the functions below by the
    ; library's; it answers ok, or {error, {Reason, Text}}.
    move y0 x0
    move #0 x1
    call_ext 2 quimbo:load_nif/2
    call_ext 1 quimbo:display/1
    call 0 @threads/0
    call_ext 1 quimbo:display/1
    call 0 @time/0
    call_ext 1 quimbo:display/1
    move {hello, [1, 2]} x0
    call 1 @print/1
    call_ext 1 quimbo:display/1
    move y0 x0
    call 1 @library/1
    call_ext 1 quimbo:display/1
    ; send(self()) sends two messages from a dirty scheduler, to the pid it
    ; is given and to the caller: both arrive, in order.
    bif0 quimbo:self/0 x0
    call 1 @send/1
    call_ext 1 quimbo:display/1
    call 0 @next_message/0
    call_ext 1 quimbo:display/1
    call 0 @next_message/0
    call_ext 1 quimbo:display/1
    deallocate 1
    return

; next_message(): receive Message -> Message end.
function next_message/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop

; Until the library is loaded, each function answers not_loaded.
function threads/0
    move not_loaded x0
    return

function time/0
    move not_loaded x0
    return

function print/1
    move not_loaded x0
    return

function library/1
    move not_loaded x0
    return

function send/1
    move not_loaded x0
    return
