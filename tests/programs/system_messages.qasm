; system_messages: messages the runtime sends from its system-message
; dispatcher. A process registered as logger receives the runtime's reports
; ({log, Level, Format, Args, Metadata}); system_flag(system_logger, _)
; names who gets them and answers the previous setting, as
; system_flag(trace_control_word, _) does for the trace control word;
; trace_delivered/1 answers a reference at once and
; {trace_delivered, Tracee, Ref} later.
module system_messages
export main/1
export crash/0
export logger/1

function main/1
    allocate 1 1
    init_yregs (y0)

    ; The report of a process that ends with an error goes to the process
    ; registered as logger, which passes it on here.
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move system_messages x0
    move logger x1
    call_ext 3 quimbo:spawn/3
    call 0 @await_ready/0
    move system_messages x0
    move crash x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    call 0 @await_log/0
    get_tuple_element x0 1 x0
    move logger_message x1
    call 2 @show/2

    ; The setting: logger, then undefined (no reports), then logger again.
    move system_logger x0
    move undefined x1
    call_ext 2 quimbo:system_flag/2
    move previous x1
    call 2 @show/2
    move system_logger x0
    move logger x1
    call_ext 2 quimbo:system_flag/2
    move previous x1
    call 2 @show/2
    move system_logger x0
    move not_a_logger x1
    call 2 @catch_system_flag/2
    move bad_logger x1
    call 2 @show/2

    ; The trace control word, 0 at start: system_flag sets it and answers
    ; the value it replaced; only a 32-bit integer without sign is one.
    move trace_control_word x0
    move #5 x1
    call_ext 2 quimbo:system_flag/2
    move control_word_was x1
    call 2 @show/2
    move trace_control_word x0
    call_ext 1 quimbo:system_info/1
    move control_word_now x1
    call 2 @show/2
    move trace_control_word x0
    move #4294967296 x1
    call 2 @catch_system_flag/2
    move control_word_too_large x1
    call 2 @show/2

    ; trace_delivered(all): the answer names the reference returned.
    move all x0
    call_ext 1 quimbo:trace_delivered/1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 3 trace_delivered
    get_tuple_element x0 2 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 1 x0
    move trace_delivered x1
    call 2 @show/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 1
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; logger(Main): registers as logger, tells Main ready, and passes the first
; log message on to Main.
function logger/1
    allocate 1 1
    move x0 y0
    move logger x0
    bif0 quimbo:self/0 x1
    call_ext 2 quimbo:register/2
    move y0 x0
    move ready x1
    send
    call 0 @await_log/0
    move x0 x1
    move y0 x0
    send
    deallocate 1
    return

; await_ready(): receive ready -> ok end.
function await_ready/0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 ready
    remove_message
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; crash(): ends with an error.
function crash/0
    move boom x0
    call_ext_only 1 quimbo:error/1

; await_log(): the next message whose first element is log.
function await_log/0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 log
    remove_message
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; catch_system_flag(Flag, Value): system_flag/2's result, or the error's
; reason.
function catch_system_flag/2
    allocate 1 2
    try y0 @caught
    call_ext 2 quimbo:system_flag/2
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
