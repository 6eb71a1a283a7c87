; quimbo: the functions of the language's core module that are written in
; the language, around its built-in functions (which need no code here).
module quimbo
export halt/0
export halt/1
export convert_time_unit/3
export delay_trap/2

; halt(), halt(Status): halt(Status, []), Status 0 by default.
function halt/0
    move #0 x0
    move [] x1
    call_ext_only 2 quimbo:halt/2

function halt/1
    move [] x1
    call_ext_only 2 quimbo:halt/2

; convert_time_unit(Time, FromUnit, ToUnit): Time counted in FromUnit as a
; count of ToUnit, rounded toward minus infinity. A unit is second,
; millisecond, microsecond, nanosecond, native, perf_counter or a positive
; integer (parts per second); anything else fails with badarg.
function convert_time_unit/3
    is_integer @badarg x0
    allocate 3 3
    init_yregs (y2)
    move x0 y0
    move x2 y1
    move x1 x0
    call 1 @parts/1
    move x0 y2
    move y1 x0
    call 1 @parts/1
    ; Time * To, then divided by From with the floor of the quotient.
    gc_bif2 @none 1 quimbo:'*'/2 y0 x0 x0
    is_ge @negative x0 #0
    gc_bif2 @none 1 quimbo:'div'/2 x0 y2 x0
    deallocate 3
    return
@negative:
    gc_bif2 @none 1 quimbo:'-'/2 x0 y2 x0
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x0
    gc_bif2 @none 1 quimbo:'div'/2 x0 y2 x0
    deallocate 3
    return
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; parts(Unit): the parts per second of a time unit.
function parts/1
    is_integer @named x0
    is_lt @badarg #0 x0
    return
@named:
    select_val x0 @badarg (second @second millisecond @milli microsecond @micro nanosecond @nano native @native perf_counter @perf)
@second:
    move #1 x0
    return
@milli:
    move #1000 x0
    return
@micro:
    move #1000000 x0
    return
@nano:
    move #1000000000 x0
    return
@native:
    call_ext_only 0 qrts_internal:time_unit/0
@perf:
    call_ext_only 0 qrts_internal:perf_counter_unit/0
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; delay_trap(Result, Delay): Result, after Delay milliseconds.
function delay_trap/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    loop_rec_end @loop
@wait:
    wait_timeout @loop y1
    timeout
    move y0 x0
    deallocate 2
    return
