; atomics: arrays of 64-bit integers that every process holding the
; reference updates in place. new/2 and the subtractions are written here;
; the rest are built-in functions.
module atomics
export new/2
export get/2
export put/3
export add/3
export add_get/3
export sub/3
export sub_get/3
export exchange/3
export compare_exchange/4
export info/1

; new(Arity, Opts): Opts [] or [{signed, Bool}] (signed by default).
function new/2
    allocate 1 2
    move x0 y0
    move x1 x0
    move #1 x1
    call 2 @signed/2
    move x0 x1
    move y0 x0
    call_ext_last 2 qrts_internal:atomics_new/2 1

; signed(Opts, Encoded): the options as the creating function takes them,
; bit 0 set for signed elements.
function signed/2
    is_nonempty_list @end x0
    get_hd x0 x2
    get_tl x0 x0
    is_eq_exact @unsigned x2 {signed, true}
    move #1 x1
    call_only 2 @signed/2
@unsigned:
    is_eq_exact @badarg x2 {signed, false}
    move #0 x1
    call_only 2 @signed/2
@end:
    is_nil @badarg x0
    move x1 x0
    return
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; sub(Ref, Ix, Decr), sub_get(Ref, Ix, Decr): add and add_get of -Decr.
function sub/3
    is_integer @badarg x2
    gc_bif2 @none 3 quimbo:'-'/2 #0 x2 x2
    call_ext_only 3 atomics:add/3
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

function sub_get/3
    is_integer @badarg x2
    gc_bif2 @none 3 quimbo:'-'/2 #0 x2 x2
    call_ext_only 3 atomics:add_get/3
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

function get/2
    return

function put/3
    return

function add/3
    return

function add_get/3
    return

function exchange/3
    return

function compare_exchange/4
    return

function info/1
    return
