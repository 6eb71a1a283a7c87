; ring: a thousand processes pass a token around their ring.
;
;   build-release/drux -- -noshell -pa build-release/examples -s ring main -s init stop
;
; main() spawns the ring: each process passes the integer it gets on to
; the next, one higher, and the last passes it back to main. main sends the
; token around ten times and then stop, which every process passes on
; before it ends, and prints the hops the token counted.
module ring
export main/0
export node/1

function main/0
    allocate 1 0
    init_yregs (y0)
    move #1000 x0
    bif0 quimbo:self/0 x1
    call 2 @spawn_ring/2
    move x0 y0
    move #10 x1
    move #0 x2
    call 3 @rounds/3
    call_ext 1 quimbo:integer_to_list/1
    move " hops\n" x1
    call_ext 2 quimbo:append/2
    move x0 x1
    move "A token went 10 times around a ring of 1000 processes: " x0
    call_ext 2 quimbo:append/2
    move x0 x1
    move stdout x0
    call_ext 2 quimbo:display_string/2
    move y0 x0
    move stop x1
    send
    call 0 @await_stop/0
    deallocate 1
    return

; spawn_ring(N, Next): the first of N processes in a row that ends at Next.
function spawn_ring/2
    is_eq_exact @spawn x0 #0
    move x1 x0
    return
@spawn:
    allocate 1 2
    move x0 y0
    test_heap 2 2
    put_list x1 [] x2
    move ring x0
    move node x1
    call_ext 3 quimbo:spawn/3
    move x0 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    call_last 2 @spawn_ring/2 1

; rounds(First, Rounds, Token): sends Token around the ring Rounds times;
; the token as it came back the last time.
function rounds/3
    is_eq_exact @send x1 #0
    move x2 x0
    return
@send:
    allocate 2 3
    move x0 y0
    move x1 y1
    move x2 x1
    send
@loop:
    loop_rec @wait x0
    is_integer @next x0
    remove_message
    gc_bif2 @none 1 quimbo:'-'/2 y1 #1 x1
    move x0 x2
    move y0 x0
    call_last 3 @rounds/3 2
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_stop(): waits until stop has gone around the ring.
function await_stop/0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 stop
    remove_message
    move ok x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; node(Next): passes each integer on to Next one higher; passes stop on and
; ends.
function node/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    is_integer @stop x0
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x1
    move y0 x0
    send
    jump @loop
@stop:
    is_eq_exact @loop x0 stop
    move x0 x1
    move y0 x0
    send
    deallocate 1
    return
@wait:
    wait @loop
