; A small module.
module demo
export add/2
export start/0
attributes [{vsn, [1]}, {author, "me"}]

function add/2 loc("demo.q", 3)
    gc_bif2 @none 2 quimbo:'+'/2 x0 x1 x0
    return

function start/0
    allocate 0 0
    move {ok, "hi", 1.5, <<1,2,3:3>>} x0
    move #123456789012345678901234567890 x1
    move #-5 x2
    call 2 @add/2
    line loc(7)
    call_ext 1 lists:reverse/1
    make_fun3 lambda(helper/1, 1) x0 (x1)
    select_val x0 @fail (#1 @one #2 @two)
@one:
    deallocate 0
    return
@two:
    move lit(ok) x0
    is_nil @fail x0
    deallocate 0
    return
@fail:
    move #{a => 1} x0
    deallocate 0
    return

function helper/1
    move [] x0
    return
