; The trace cleaner: frees destroyed trace sessions once no process or port
; can still use them. The runtime sends notify when sessions wait to be
; cleaned; the cleaner then runs rounds while check/0 answers true: each
; round signals every process and port with send_trace_clean_signal/1, so
; that they drop their references to the sessions of the round, and waits
; for the processes' answers (each sends its own pid back; a port, or a
; process that is gone, answers nothing). The next check/0 frees the
; sessions of the round and starts the next.
;
; Each notify is handled inside a catch-all, so that nothing can end the
; cleaner; other messages are dropped. At most
; system_info(outstanding_system_requests_limit) signals are unanswered at a
; time (no bound when the limit cannot be read).
module qrts_trace_cleaner
export start/0

function start/0
    allocate 0 0
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    call_last 0 @loop/0 0

function loop/0
    allocate 1 0
    init_yregs (y0)
@next:
    loop_rec @sleep x0
    remove_message
    is_eq_exact @next x0 notify
    catch y0 @cleaned
    call 0 @rounds/0
@cleaned:
    catch_end y0
    jump @next
@sleep:
    wait @next

function rounds/0
    allocate 2 0
    init_yregs (y0 y1)
    call_ext 0 qrts_trace_cleaner:check/0
    is_eq_exact @over x0 true
    call 0 @limit/0
    move x0 y0
    call_ext 0 quimbo:processes/0
    move #0 x1
    move y0 x2
    call 3 @signal/3
    move x0 y1
    call_ext 0 quimbo:ports/0
    move y1 x1
    move y0 x2
    call 3 @signal/3
    call 1 @drain/1
    call_last 0 @rounds/0 2
@over:
    deallocate 2
    return

; signal(Targets, InFlight, Limit): signals each of Targets; the number of
; answers still to come.
function signal/3
    is_nonempty_list @done x0
    is_lt @answer x1 x2
    allocate 3 3
    get_list x0 x0 y0
    move x1 y1
    move x2 y2
    call_ext 1 qrts_trace_cleaner:send_trace_clean_signal/1
    is_eq_exact @next x0 true
    gc_bif2 @none 0 quimbo:'+'/2 y1 #1 x1
    move x1 y1
@next:
    move y0 x0
    move y1 x1
    move y2 x2
    call_last 3 @signal/3 3
@done:
    move x1 x0
    return
@answer:
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    call 0 @answer/0
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    move y0 x0
    move y2 x2
    call_last 3 @signal/3 3

; drain(InFlight): waits for the answers still to come.
function drain/1
    is_eq_exact @wait x0 #0
    move ok x0
    return
@wait:
    allocate 1 1
    move x0 y0
    call 0 @answer/0
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @drain/1 1

; answer(): takes the next answer of a process, its pid.
function answer/0
@loop:
    loop_rec @wait x0
    is_pid @skip x0
    remove_message
    return
@skip:
    loop_rec_end @loop
@wait:
    wait @loop

; The bound of signals in flight: an integer, or infinity (above every
; integer) when the limit cannot be read.
function limit/0
    allocate 1 0
    catch y0 @read
    move outstanding_system_requests_limit x0
    call_ext 1 quimbo:system_info/1
@read:
    catch_end y0
    is_integer @unbounded x0
    deallocate 1
    return
@unbounded:
    move infinity x0
    deallocate 1
    return
