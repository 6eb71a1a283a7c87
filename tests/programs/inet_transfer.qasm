; inet_transfer: 100 MB through one TCP connection of the tcp_inet
; driver on the loopback interface, sent as 1 MB binaries and received in
; reads of what has arrived (up to the 64 KB input buffer) by a passive
; socket. Sender and receiver each compute the CRC-32 of the stream; they
; must agree, and no byte may be missing. The sender's send returns once
; its data is written or queued below the high watermark: a sender faster
; than the reader waits in a busy port.
module inet_transfer
export main/1
export sender/3

function main/1
    ; y0 the listening socket, y1 the connection, y2 bytes, y3 CRC-32.
    allocate 4 1
    init_yregs (y0 y1 y2 y3)
    move tcp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 y0
    move y0 x0
    move loopback x1
    move #0 x2
    call_ext 3 prim_inet:bind/3
    get_tuple_element x0 1 y1
    move y0 x0
    move #1 x1
    call_ext 2 prim_inet:listen/2
    ; Reads of length 0 take what has arrived, up to the input buffer's
    ; size, which accepted sockets inherit.
    move y0 x0
    move [{mode, binary}, {buffer, 65536}] x1
    call_ext 2 prim_inet:setopts/2

    ; The sender: sender(PortNo, Blocks, Main).
    bif0 quimbo:self/0 x1
    move y1 x0
    test_heap 6 2
    put_list x1 [] x1
    put_list #100 x1 x1
    put_list x0 x1 x2
    move inet_transfer x0
    move sender x1
    call_ext 3 quimbo:spawn/3

    move y0 x0
    move #10000 x1
    call_ext 2 prim_inet:accept/2
    get_tuple_element x0 1 y1
    move #0 y2
    move #0 y3
@read:
    move y1 x0
    move #0 x1
    move #10000 x2
    call_ext 3 prim_inet:recv/3
    is_tagged_tuple @ended x0 2 ok
    get_tuple_element x0 1 x1
    gc_bif1 @none 2 quimbo:byte_size/1 x1 x2
    gc_bif2 @none 3 quimbo:'+'/2 y2 x2 x2
    move x2 y2
    move y3 x0
    call_ext 2 quimbo:crc32/2
    move x0 y3
    jump @read
@ended:
    ; The sender closed: {error, closed}.
    move end x1
    call 2 @show/2
    move y2 x0
    move bytes x1
    call 2 @show/2
    call 0 @receive_any/0
    is_eq_exact @mismatch x0 y3
    move true x0
    jump @crc
@mismatch:
    move false x0
@crc:
    move crc_match x1
    call 2 @show/2
    move y1 x0
    call_ext 1 prim_inet:close/1
    move y0 x0
    call_ext 1 prim_inet:close/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 4

; sender(PortNo, Blocks, Main): sends Blocks times a 1 MB binary, closes, and
; sends Main the CRC-32 of all it sent.
function sender/3
    allocate 5 3
    init_yregs (y3 y4)
    move x0 y0
    move x1 y1
    move x2 y2
    ; 1 MB of the bytes 0..255 over and over.
    move #0 x0
    call 1 @bytes/1
    call_ext 1 quimbo:list_to_binary/1
    move #4096 x1
    call_ext 2 binary:copy/2
    move x0 y3
    move tcp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 y4
    move y4 x0
    move loopback x1
    move y0 x2
    move #10000 x3
    call_ext 4 prim_inet:connect/4
    move #0 y0
@loop:
    is_ne_exact @done y1 #0
    move y4 x0
    move y3 x1
    call_ext 2 prim_inet:send/2
    move y0 x0
    move y3 x1
    call_ext 2 quimbo:crc32/2
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 y1 #1 x0
    move x0 y1
    jump @loop
@done:
    move y4 x0
    call_ext 1 prim_inet:close/1
    move y2 x0
    move y0 x1
    send
    deallocate 5
    return

; bytes(N): the list [N, N + 1, ..., 255].
function bytes/1
    is_ne_exact @last x0 #255
    allocate 1 1
    move x0 y0
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x0
    call 1 @bytes/1
    test_heap 2 1
    put_list y0 x0 x0
    deallocate 1
    return
@last:
    move [255] x0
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
