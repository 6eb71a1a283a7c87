; sockets_reselect: 3000 round trips of one byte over one TCP connection on
; the loopback interface. Each receive finds nothing waiting, so it selects
; the socket for reading and waits for the select message: the serving
; process selects its one descriptor again right after each message it
; handled, thousands of times. Such a busy descriptor's input moves from
; the poll threads to the schedulers' own poll set after a dozen re-selects
; in a row; every byte must still come back, in order.
module sockets_reselect
export main/1
export client/3

function main/1
    ; y0 the listening socket, y1 the connection, y2 bytes served.
    allocate 3 1
    init_yregs (y0 y1 y2)
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 y0
    move y0 x0
    move #{family => inet, port => 0, addr => loopback} x1
    call_ext 2 prim_socket:bind/2
    move y0 x0
    move #1 x1
    call_ext 2 prim_socket:listen/2
    move y0 x0
    get_tuple_element x0 1 x0
    call_ext 1 prim_socket:nif_sockname/1
    get_tuple_element x0 1 x0
    get_map_elements @info x0 (port x0)

    ; The client: client(Port, Rounds, Main).
    bif0 quimbo:self/0 x1
    test_heap 6 2
    put_list x1 [] x1
    put_list #3000 x1 x1
    put_list x0 x1 x2
    move sockets_reselect x0
    move client x1
    call_ext 3 quimbo:spawn/3

    move y0 x0
    move #10000 x1
    call_ext 2 prim_socket:accept/2
    get_tuple_element x0 1 y1
    move #0 y2

    ; Serve: each byte that comes goes straight back, until the client
    ; closes ({error, closed}).
@serve:
    move y1 x0
    move #1 x1
    move #10000 x2
    call_ext 3 prim_socket:recv/3
    is_tagged_tuple @ended x0 2 ok
    get_tuple_element x0 1 x1
    move y1 x0
    call_ext 2 prim_socket:send/2
    gc_bif2 @info 1 quimbo:'+'/2 y2 #1 x0
    move x0 y2
    jump @serve
@ended:
    move end x1
    call 2 @show/2
    move y2 x0
    move served x1
    call 2 @show/2
    ; The client's count of bytes that came back as sent.
    call 0 @receive_any/0
    move client x1
    call 2 @show/2
    move y1 x0
    call_ext 1 prim_socket:close/1
    move y0 x0
    call_ext 1 prim_socket:close/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 3

; client(Port, Rounds, Main): Rounds times sends one byte (the round's
; number modulo 256) and waits for it to come back; closes and sends Main
; {echoed, N}, N the rounds whose byte came back unchanged.
function client/3
    allocate 5 3
    init_yregs (y3 y4)
    move x1 y1
    move x2 y2
    move x0 y0
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 y4
    move y0 x0
    move #{family => inet, addr => loopback} x1
    put_map_assoc @info x1 x1 2 (port x0)
    move y4 x0
    call_ext 2 prim_socket:connect/2
    ; y0 the rounds echoed, y1 the rounds left, y3 this round's byte.
    move #0 y0
@loop:
    is_ne_exact @done y1 #0
    gc_bif2 @info 0 quimbo:'rem'/2 y1 #256 x0
    test_heap 2 1
    put_list x0 [] x0
    call_ext 1 quimbo:list_to_binary/1
    move x0 y3
    move y4 x0
    move y3 x1
    call_ext 2 prim_socket:send/2
    move y4 x0
    move #1 x1
    move #10000 x2
    call_ext 3 prim_socket:recv/3
    is_tagged_tuple @next x0 2 ok
    get_tuple_element x0 1 x0
    is_eq_exact @next x0 y3
    gc_bif2 @info 0 quimbo:'+'/2 y0 #1 x0
    move x0 y0
@next:
    gc_bif2 @info 0 quimbo:'-'/2 y1 #1 x0
    move x0 y1
    jump @loop
@done:
    move y4 x0
    call_ext 1 prim_socket:close/1
    move y2 x0
    test_heap 3 1
    put_tuple2 x1 (echoed y0)
    send
    deallocate 5
    return

function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

function receive_any/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop
