; nif_hello: a module whose functions add/2 and reverse/1 are written in C
; (nif_hello.c, built by the build as nif_hello.so beside this module).
;
;   build-release/drux -- -noshell -pa build-release/examples -s nif_hello main -s init stop
;
; main() finds the library in the folders of the code path, loads it with
; load_nif/2 and calls the native functions, then shows that a bad argument
; raises badarg as a built-in function would.
module nif_hello
export main/0
export add/2
export reverse/1

function main/0
    allocate 1 0
    init_yregs (y0)
    ; Before the library is loaded, add/2 answers not_loaded.
    move #1 x0
    move #2 x1
    call 2 @add/2
    call_ext 1 quimbo:display/1
    ; The folders of the code path (-pa), tried in order.
    call_ext 0 qmb_prim_loader:get_path/0
    call 1 @load/1
    call_ext 1 quimbo:display/1
    move #1 x0
    move #2 x1
    call 2 @add/2
    call_ext 1 quimbo:display/1
    move <<"stressed">> x0
    call 1 @reverse/1
    call_ext 1 quimbo:display/1
    ; try add(one, 2) catch error:Reason -> Reason end
    try y0 @caught
    move one x0
    move #2 x1
    call 2 @add/2
    try_end y0
    jump @shown
@caught:
    try_case y0
    move x1 x0
@shown:
    call_ext 1 quimbo:display/1
    deallocate 1
    return

; load(Dirs): load_nif(Dir ++ "/nif_hello", 0) for the first folder that
; holds the library: ok, or {error, {Reason, Text}} of the last one tried.
function load/1
    is_nonempty_list @empty x0
    allocate 1 1
    get_list x0 x0 y0
    move "/nif_hello" x1
    call_ext 2 quimbo:'++'/2
    move #0 x1
    call_ext 2 quimbo:load_nif/2
    is_eq_exact @next x0 ok
    deallocate 1
    return
@next:
    is_nil @more y0
    deallocate 1
    return
@more:
    move y0 x0
    call_last 1 @load/1 1
@empty:
    move {error, no_code_path} x0
    return

; The library replaces these; until then they answer not_loaded.
function add/2
    move not_loaded x0
    return

function reverse/1
    move not_loaded x0
    return
