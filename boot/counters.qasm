; counters: arrays of counters, either atomics ({atomics, Ref}: every update
; is one atomic operation, reads are exact) or write-concurrency counters
; ({write_concurrency, Ref}: updates spread over cache lines, created and
; used through qrts_internal's counters_* functions).
module counters
export new/2
export get/2
export add/3
export sub/3
export put/3
export info/1

; new(Size, Opts): Opts [], [atomics] or [write_concurrency].
function new/2
    allocate 0 2
    is_eq_exact @atomics x1 [write_concurrency]
    call_ext 1 qrts_internal:counters_new/1
    test_heap 3 1
    put_tuple2 x1 (write_concurrency x0)
    move x1 x0
    deallocate 0
    return
@atomics:
    is_nil @given x1
    jump @make
@given:
    is_eq_exact @badarg x1 [atomics]
@make:
    move [{signed, true}] x1
    call_ext 2 atomics:new/2
    test_heap 3 1
    put_tuple2 x1 (atomics x0)
    move x1 x0
    deallocate 0
    return
@badarg:
    move badarg x0
    call_ext_last 1 quimbo:error/1 0

function get/2
    is_tuple @badarg x0
    test_arity @badarg x0 2
    get_tuple_element x0 0 x3
    get_tuple_element x0 1 x0
    is_eq_exact @wc x3 atomics
    call_ext_only 2 atomics:get/2
@wc:
    is_eq_exact @badarg x3 write_concurrency
    call_ext_only 2 qrts_internal:counters_get/2
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

function add/3
    is_tuple @badarg x0
    test_arity @badarg x0 2
    get_tuple_element x0 0 x3
    get_tuple_element x0 1 x0
    is_eq_exact @wc x3 atomics
    call_ext_only 3 atomics:add/3
@wc:
    is_eq_exact @badarg x3 write_concurrency
    call_ext_only 3 qrts_internal:counters_add/3
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; sub(Ref, Ix, Decr): add of -Decr.
function sub/3
    is_integer @badarg x2
    gc_bif2 @none 3 quimbo:'-'/2 #0 x2 x2
    call_only 3 @add/3
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

function put/3
    is_tuple @badarg x0
    test_arity @badarg x0 2
    get_tuple_element x0 0 x3
    get_tuple_element x0 1 x0
    is_eq_exact @wc x3 atomics
    call_ext_only 3 atomics:put/3
@wc:
    is_eq_exact @badarg x3 write_concurrency
    call_ext_only 3 qrts_internal:counters_put/3
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

function info/1
    is_tuple @badarg x0
    test_arity @badarg x0 2
    get_tuple_element x0 0 x3
    get_tuple_element x0 1 x0
    is_eq_exact @wc x3 atomics
    call_ext_only 1 atomics:info/1
@wc:
    is_eq_exact @badarg x3 write_concurrency
    call_ext_only 1 qrts_internal:counters_info/1
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1
