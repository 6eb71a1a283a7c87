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
    call_last 3 @boot_failed/3 1

; boot_failed(Class, Reason, Stacktrace): an error is reported as {Reason,
; Stacktrace}, an uncaught throw as {nocatch, Value}, an exit as its reason.
function boot_failed/3
    allocate 1 3
    init_yregs (y0)
    is_eq_exact @throw x0 error
    move x1 y0
    move x2 x0
    build_stacktrace
    test_heap 3 1
    put_tuple2 x1 (y0 x0)
    jump @text
@throw:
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
    call_ext_last 2 quimbo:halt/2 1
