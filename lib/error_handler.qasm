; error_handler: where the runtime sends a call of a function that has no
; code. A call of Module:Function(Args...) comes here as
; undefined_function(Module, Function, Args), a call of a fun whose module
; has no code as undefined_lambda(Module, Fun, Args). A module that is not
; loaded is loaded from the code path (qmb_prim_loader:load_module/1) and
; the call is made; when that cannot be, the caller gets the error undef as
; it would without an error handler: the missing function first in the
; stack trace (for a fun, nothing in its place), then the caller.
module error_handler
export undefined_function/3
export undefined_lambda/3

function undefined_function/3
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    call_ext 1 quimbo:module_loaded/1
    is_eq_exact @undef x0 false
    move y0 x0
    call_ext 1 qmb_prim_loader:load_module/1
    is_tagged_tuple @undef x0 2 module
    gc_bif1 @undef 0 quimbo:length/1 y2 x2
    move y0 x0
    move y1 x1
    call_ext 3 quimbo:function_exported/3
    is_eq_exact @undef x0 true
    move y0 x0
    move y1 x1
    move y2 x2
    call_ext_last 3 quimbo:apply/3 3
@undef:
    test_heap 5 0
    put_tuple2 x0 (y0 y1 y2 [])
    call_last 1 @undef/1 3

function undefined_lambda/3
    allocate 2 3
    move x1 y0
    move x2 y1
    call_ext 1 qmb_prim_loader:load_module/1
    is_tagged_tuple @undef x0 2 module
    move y0 x0
    move y1 x1
    call_ext_last 2 quimbo:apply/2 2
@undef:
    move none x0
    call_last 1 @undef/1 2

; undef(Entry): raises the error undef with the stack trace of this call
; without this module's entries, Entry in front of them unless it is none.
function undef/1
    allocate 2 1
    move x0 y0
    try y1 @caught
    move undef x0
    call_ext 1 quimbo:error/1
    try_end y1
@caught:
    try_case y1
    move x2 x0
    build_stacktrace
    call 1 @callers/1
    is_ne_exact @raise y0 none
    test_heap 2 1
    put_list y0 x0 x0
@raise:
    move x0 x2
    move undef x1
    move error x0
    call_ext_last 3 quimbo:raise/3 2

; callers(Stacktrace): Stacktrace from its first entry of another module.
function callers/1
@loop:
    is_nonempty_list @done x0
    get_hd x0 x1
    is_tuple @done x1
    get_tuple_element x1 0 x1
    is_eq_exact @done x1 error_handler
    get_tl x0 x0
    jump @loop
@done:
    return
