; sockets_sendfile: the kernel sends a file over a TCP connection on the
; loopback interface without the data passing through the program. A 10 MB
; file is written to the scratch folder and opened with prim_file;
; prim_socket:sendfile/4 (boot/prim_socket.qasm) sends it whole (count 0:
; to the end), then 10 bytes from 4 before its end, of which there are 4.
; A receiving process checks the bytes by CRC-32. A term that is no file
; handle is refused.
module sockets_sendfile
export main/1
export receiver/2

function main/1
    ; y0 the scratch folder, then the file handle; y1 the file's CRC-32;
    ; y2 the listening socket; y3 the sending end.
    allocate 4 1
    init_yregs (y0 y1 y2 y3)
    get_tl x0 x0
    get_hd x0 x0
    move "/ten_mb" x1
    call_ext 2 quimbo:'++'/2
    call_ext 1 prim_file:internal_name2native/1
    move x0 y0
    ; 10 MB of the bytes 0..255 over and over.
    move #0 x0
    call 1 @bytes/1
    call_ext 1 quimbo:list_to_binary/1
    move #40960 x1
    call_ext 2 binary:copy/2
    move x0 y1
    move y0 x0
    move [write] x1
    call_ext 2 prim_file:open_nif/2
    get_tuple_element x0 1 x0
    move x0 y2
    move y1 x1
    test_heap 2 2
    put_list x1 [] x1
    call_ext 2 prim_file:write_nif/2
    move y2 x0
    call_ext 1 prim_file:close_nif/1
    move #0 x0
    move y1 x1
    call_ext 2 quimbo:crc32/2
    move x0 y1
    move y0 x0
    move [read] x1
    call_ext 2 prim_file:open_nif/2
    get_tuple_element x0 1 y0

    ; A connection: y3 sends, the receiver reads from the accepted end.
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 y2
    move y2 x0
    move #{family => inet, port => 0, addr => loopback} x1
    call_ext 2 prim_socket:bind/2
    move y2 x0
    move #1 x1
    call_ext 2 prim_socket:listen/2
    move y2 x0
    get_tuple_element x0 1 x0
    call_ext 1 prim_socket:nif_sockname/1
    get_tuple_element x0 1 x0
    move x0 y3
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 x0
    move y3 x1
    move x0 y3
    call_ext 2 prim_socket:connect/2
    move y2 x0
    move #10000 x1
    call_ext 2 prim_socket:accept/2
    get_tuple_element x0 1 x0
    bif0 quimbo:self/0 x1
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x2
    move sockets_sendfile x0
    move receiver x1
    call_ext 3 quimbo:spawn/3

    move y3 x0
    move y0 x1
    move #0 x2
    move #0 x3
    call_ext 4 prim_socket:sendfile/4
    move whole_file x1
    call 2 @show/2
    move y3 x0
    move y0 x1
    move #10485756 x2
    move #10 x3
    call_ext 4 prim_socket:sendfile/4
    move ten_bytes_4_before_end x1
    call 2 @show/2
    call_ext 0 quimbo:make_ref/0
    move x0 x1
    move y3 x0
    move #0 x2
    move #0 x3
    call_ext 4 prim_socket:sendfile/4
    move not_a_file x1
    call 2 @show/2

    ; Closing the sending end ends the receiver, which reports the bytes
    ; and their CRC-32: the file's, then its last 4 bytes again.
    move y3 x0
    call_ext 1 prim_socket:close/1
    call 0 @receive_any/0
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 y3
    move x1 x0
    move bytes_received x1
    call 2 @show/2
    move y1 x0
    move <<252, 253, 254, 255>> x1
    call_ext 2 quimbo:crc32/2
    move y3 x1
    is_eq_exact @mismatch x0 x1
    move true x0
    jump @crc
@mismatch:
    move false x0
@crc:
    move crc_match x1
    call 2 @show/2
    move y0 x0
    call_ext 1 prim_file:close_nif/1
    move y2 x0
    call_ext 1 prim_socket:close/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 4

; receiver(Socket, Main): reads until the peer closes; sends Main
; {Bytes, CRC-32}.
function receiver/2
    allocate 4 2
    move x0 y0
    move x1 y1
    move #0 y2
    move #0 y3
@loop:
    move y0 x0
    move #0 x1
    move #10000 x2
    call_ext 3 prim_socket:recv/3
    is_tagged_tuple @ended x0 2 ok
    get_tuple_element x0 1 x1
    gc_bif1 @info 2 quimbo:byte_size/1 x1 x2
    gc_bif2 @info 3 quimbo:'+'/2 y2 x2 x2
    move x2 y2
    move y3 x0
    call_ext 2 quimbo:crc32/2
    move x0 y3
    jump @loop
@ended:
    move y0 x0
    call_ext 1 prim_socket:close/1
    test_heap 3 0
    put_tuple2 x1 (y2 y3)
    move y1 x0
    send
    deallocate 4
    return

; bytes(N): the list [N, N + 1, ..., 255].
function bytes/1
    is_ne_exact @last x0 #255
    allocate 1 1
    move x0 y0
    gc_bif2 @info 1 quimbo:'+'/2 x0 #1 x0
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
