; funs: closures that capture values, funs passed to and returned from
; functions, funs of other modules, and apply.
;
; make_fun3 lambda(F/A, Free) Dst (Values) makes a fun of the local
; function F/A, whose last Free arguments are the captured Values; the fun
; itself takes the first A - Free arguments. It needs heap space: Free + 2
; words. call_fun N calls the fun in x(N) with the N arguments in x0...
module funs
export main/1
export map/2

function main/1
    allocate 2 1
    init_yregs (y0 y1)

    ; adder(3): a closure that adds the 3 it captured to its argument.
    move #3 x0
    call 1 @adder/1
    move x0 y0
    move x0 x1
    move #4 x0
    call_fun 1
    move add3_of_4 x1
    call 2 @show/2

    ; A fun as the argument of a function: map(Add3, [1, 2, 3]).
    move y0 x0
    move [1, 2, 3] x1
    call 2 @map/2
    move mapped x1
    call 2 @show/2

    ; A fun without captured values, and a fold with a fun of two
    ; arguments: the sum of a list.
    test_heap 2 0
    make_fun3 lambda(double/1, 0) x0 ()
    move x0 y1
    move [1, 2, 3] x1
    call 2 @map/2
    move doubled x1
    call 2 @show/2
    test_heap 2 0
    make_fun3 lambda(plus/2, 0) x0 ()
    move #0 x1
    move [1, 2, 3, 4, 5] x2
    call 3 @foldl/3
    move sum x1
    call 2 @show/2

    ; A fun made of two funs: compose(Add3, Double)(10) = Add3(Double(10)).
    move y0 x0
    move y1 x1
    call 2 @compose/2
    move x0 x1
    move #10 x0
    call_fun 1
    move composed x1
    call 2 @show/2

    ; apply(Fun, Args) and apply(Module, Function, Args): the call made at
    ; run time with a list of arguments.
    move y0 x0
    move [10] x1
    call_ext 2 quimbo:apply/2
    move apply_fun x1
    call 2 @show/2
    move [[5, 6]] x1
    test_heap 2 2
    put_list y1 x1 x2
    move funs x0
    move map x1
    call_ext 3 quimbo:apply/3
    move apply_mfa x1
    call 2 @show/2

    ; A fun of an exported function of another module.
    move quimbo x0
    move atom_to_list x1
    move #1 x2
    call_ext 3 quimbo:make_fun/3
    move [ab, cd] x1
    call 2 @map/2
    move external x1
    call 2 @show/2

    ; What a fun tells about itself, and a type test with an arity.
    move y0 x0
    move arity x1
    call_ext 2 quimbo:fun_info/2
    move info x1
    call 2 @show/2
    bif2 @none quimbo:is_function/2 y0 #2 x0
    move takes_two x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; adder(N): fun(X) -> X + N end. The fun's function add_n/2 gets X and then
; the captured N.
function adder/1
    test_heap 3 1
    make_fun3 lambda(add_n/2, 1) x0 (x0)
    return

function add_n/2
    gc_bif2 @none 2 quimbo:'+'/2 x0 x1 x0
    return

function double/1
    gc_bif2 @none 1 quimbo:'*'/2 x0 #2 x0
    return

function plus/2
    gc_bif2 @none 2 quimbo:'+'/2 x0 x1 x0
    return

; compose(F, G): fun(X) -> F(G(X)) end.
function compose/2
    test_heap 4 2
    make_fun3 lambda(composed/3, 2) x0 (x0 x1)
    return

; composed(X, F, G): F(G(X)).
function composed/3
    allocate 1 3
    move x1 y0
    move x2 x1
    call_fun 1
    move y0 x1
    call_fun 1
    deallocate 1
    return

; map(F, List): [F(X) || X <- List].
function map/2
    is_nonempty_list @done x1
    allocate 2 2
    get_list x1 x1 y1
    move x0 y0
    swap x0 x1
    call_fun 1
    move x0 x1
    move y0 x0
    move x1 y0
    move y1 x1
    call 2 @map/2
    test_heap 2 1
    put_list y0 x0 x0
    deallocate 2
    return
@done:
    move [] x0
    return

; foldl(F, Acc, List): F(Xn, ... F(X2, F(X1, Acc))).
function foldl/3
    is_nonempty_list @done x2
    allocate 2 3
    get_list x2 x2 y1
    move x0 y0
    move x0 x3
    move x2 x0
    move x3 x2
    call_fun 2
    move x0 x1
    move y0 x0
    move y1 x2
    call_last 3 @foldl/3 2
@done:
    move x1 x0
    return
