; small_limits: additions, subtractions and ordering tests of small integers
; at the limits of the small range, where a result leaves it in either
; direction and becomes a bignum, and where a word difference taken to
; compare wraps around. Each operation also meets a bignum, a float and a
; term that is no number, which go to the general arithmetic and term
; order; a guard with a term that is no number fails to its label.
module small_limits
export main/1

function main/1
    allocate 0 1

    ; {V, W} pairs: prints {V + W, V - W} made into a third register, then
    ; the same made in V's own register.
    move [{5, 7}, {576460752303423487, 1}, {-576460752303423488, -1},
          {576460752303423487, -1}, {-576460752303423488, 1},
          {-1, 576460752303423487}, {-2, 576460752303423487},
          {576460752303423487, 576460752303423487},
          {-576460752303423488, -576460752303423488},
          {0, -576460752303423488}, {18446744073709551616, -1},
          {-1, 18446744073709551616}, {1.5, 576460752303423487}] x0
    call 1 @pairs/1

    ; {V, V + 255, V - 255} for every value, made into another register and
    ; in V's own: 255 is the largest constant written into an addition.
    move [0, 576460752303423232, 576460752303423233, -576460752303423233,
          -576460752303423234, -18446744073709551616, 2.5] x0
    call 1 @constants/1

    ; {V, V < 0, V >= 2, V < 256, V >= max small} for every value: the
    ; integers written into the tests are natural numbers, the smallest
    ; small integer is below them all, however far it is from them.
    move [-576460752303423488, -576460752303423487, -1, 0, 1, 2, 255, 256,
          576460752303423487, 576460752303423488, -576460752303423489,
          -0.5, 256.0, atom, {1}] x0
    call 1 @naturals/1

    ; {V, W} pairs through a guard: {V + W - 1, ok}, or V and failed.
    move [{576460752303423487, 1}, {-576460752303423488, 0}, {1, atom},
          {atom, 1}] x0
    call 1 @in_guard/1

    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; pairs([{V, W} | Rest])
function pairs/1
    allocate 3 1
    move x0 y0
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 x1
    move x1 y0
    get_tuple_element x0 1 x1
    get_tuple_element x0 0 x0
    move x0 y1
    move x1 y2
    gc_bif2 @none 2 quimbo:'+'/2 x0 x1 x2
    gc_bif2 @none 3 quimbo:'-'/2 x0 x1 x3
    test_heap 3 4
    put_tuple2 x0 (x2 x3)
    call_ext 1 quimbo:display/1
    move y1 x0
    move y2 x1
    gc_bif2 @none 2 quimbo:'+'/2 x0 x1 x0
    move x0 x2
    move y1 x0
    gc_bif2 @none 3 quimbo:'-'/2 x0 x1 x0
    test_heap 3 3
    put_tuple2 x0 (x2 x0)
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    deallocate 3
    return

; constants([V | Rest])
function constants/1
    allocate 2 1
    move x0 y0
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 x1
    move x1 y0
    move x0 y1
    gc_bif2 @none 1 quimbo:'+'/2 x0 #255 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #255 x2
    test_heap 4 3
    put_tuple2 x0 (x0 x1 x2)
    call_ext 1 quimbo:display/1
    move y1 x0
    gc_bif2 @none 1 quimbo:'+'/2 x0 #255 x0
    move x0 x1
    move y1 x0
    gc_bif2 @none 2 quimbo:'-'/2 x0 #255 x0
    move x0 x2
    test_heap 4 3
    put_tuple2 x0 (y1 x1 x2)
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    deallocate 2
    return

; naturals([V | Rest])
function naturals/1
    allocate 1 1
    move x0 y0
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 x1
    move x1 y0
    move true x1
    is_lt @not_below_0 x0 #0
    jump @below_0
@not_below_0:
    move false x1
@below_0:
    move true x2
    is_ge @not_from_2 x0 #2
    jump @from_2
@not_from_2:
    move false x2
@from_2:
    move true x3
    is_lt @not_below_256 x0 #256
    jump @below_256
@not_below_256:
    move false x3
@below_256:
    move true x4
    is_ge @not_from_max x0 #576460752303423487
    jump @from_max
@not_from_max:
    move false x4
@from_max:
    test_heap 6 5
    put_tuple2 x0 (x0 x1 x2 x3 x4)
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    deallocate 1
    return

; in_guard([{V, W} | Rest])
function in_guard/1
    allocate 1 1
    move x0 y0
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 x1
    move x1 y0
    get_tuple_element x0 1 x1
    get_tuple_element x0 0 x0
    gc_bif2 @failed 2 quimbo:'+'/2 x0 x1 x0
    gc_bif2 @failed 1 quimbo:'-'/2 x0 #1 x0
    move ok x1
    jump @show
@failed:
    move failed x1
@show:
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    deallocate 1
    return
