; reverse/1 as a loop with an accumulator, written by hand.
module lists_small
export reverse/1
attributes [{vsn, [1]}]

function reverse/1 loc("lists_small.q", 4)
    move [] x1
    call_only 2 @reverse/2

function reverse/2 loc("lists_small.q", 7)
@loop:
    is_nonempty_list @done x0
    get_list x0 x2 x0
    test_heap 2 3
    put_list x2 x1 x1
    jump @loop
@done:
    is_nil @info x0
    move x1 x0
    return
