; debugger_target: the module the debugger program sets line breakpoints
; in. Loaded while line-breakpoint instrumentation is on, each debug_line
; becomes a line-breakpoint site, off until the debugger switches it on.
module debugger_target
export noop/0
export run/1
; The debug information that debug_line's item numbers index: version 0,
; three items, no variables; each item a frame of unknown size (nil) with
; an empty variable list.
chunk "DbgB" <<0,0,0,0, 0,0,0,3, 0,0,0,0,
    4,2,23,0,
    4,2,23,0,
    4,2,23,0>>

; noop(): ok; calling it loads the module.
function noop/0
    move ok x0
    return

; run(Parent): passes lines 7 and 9, then tells Parent {done, 42}.
function run/1 loc(5)
    allocate 1 1
    move x0 y0
    debug_line line loc(7) 1 0
    debug_line line loc(9) 2 0
    test_heap 3 0
    put_tuple2 x1 (done #42)
    move y0 x0
    send
    move ok x0
    deallocate 1
    return
