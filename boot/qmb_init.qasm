; The first process: start(BootModule, BootArgs) runs BootModule:boot(BootArgs)
; (the boot module is init unless -i names another; BootArgs are the words
; after "--" as binaries). A boot that fails ends the runtime: the reason on
; standard error as "init terminating in do_boot (Reason)", status 1.
module qmb_init
export start/2

function start/2
    allocate 1 2
    try y0 @failed
    test_heap 2 2
    put_list x1 [] x2
    move boot x1
    call_ext 3 quimbo:apply/3
    try_end y0
    deallocate 1
    return
@failed:
    try_case y0
    call_last 2 @boot_failed/2 1

; boot_failed(Class, Reason): an uncaught throw is reported as {nocatch, Value}.
function boot_failed/2
    allocate 0 2
    is_eq_exact @text x0 throw
    test_heap 3 2
    put_tuple2 x1 (nocatch x1)
@text:
    move x1 x0
    move undefined x1
    call_ext 2 qrts_internal:term_to_string/2
    move ")\n" x1
    call_ext 2 quimbo:append/2
    move x0 x1
    move "init terminating in do_boot (" x0
    call_ext 2 quimbo:append/2
    move x0 x1
    move stderr x0
    call_ext 2 quimbo:display_string/2
    move #1 x0
    move [] x1
    call_ext_last 2 quimbo:halt/2 0
