; inet_options: every option of prim_inet set and read back. Each row of
; the table names the kind of socket it applies to, the option and a
; value; the program sets it with setopts/2, reads it with getopts/2 and
; prints what comes back. What the system does with socket options shows:
; the kernel doubles buffer sizes it is given; the options the driver
; accepts and ignores read back false; line_delimiter can be set but not
; read. recvttl reads back nothing under the emulator the suite runs in,
; whose getsockopt does not pass that option on (the driver leaves out an
; option the system does not answer).
module inet_options
export main/1

function main/1
    allocate 3 1
    init_yregs (y0 y1 y2)
    call 0 @sockets/0
    move x0 y0
    call 0 @rows/0
    move x0 y1
@loop:
    is_nonempty_list @done y1
    get_list y1 x0 x1
    move x1 y1
    move x0 y2
    get_tuple_element x0 0 x1
    bif2 @none quimbo:map_get/2 x1 y0 x0
    move y2 x1
    get_tuple_element x1 1 x2
    get_tuple_element x1 2 x1
    test_heap 5 3
    put_tuple2 x1 (x2 x1)
    put_list x1 [] x1
    move x0 x3
    call_ext 2 prim_inet:setopts/2
    is_eq_exact @show x0 ok
    move y2 x0
    get_tuple_element x0 0 x1
    bif2 @none quimbo:map_get/2 x1 y0 x0
    move y2 x1
    get_tuple_element x1 1 x1
    test_heap 2 2
    put_list x1 [] x1
    call_ext 2 prim_inet:getopts/2
@show:
    move y2 x1
    get_tuple_element x1 1 x1
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    move #0 x0
    call_ext_last 1 quimbo:halt/1 3

; sockets(): #{Kind => Socket} for tcp, udp, tcp6 and udp6.
function sockets/0
    allocate 3 0
    init_yregs (y0 y1 y2)
    move tcp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 y0
    move udp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 y1
    move tcp x0
    move inet6 x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 y2
    move udp x0
    move inet6 x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 x0
    move #{} x1
    put_map_assoc @none x1 x1 1 (tcp y0 udp y1 tcp6 y2 udp6 x0)
    move x1 x0
    deallocate 3
    return

; rows(): {Kind, Option, Value}, in the order of the option codes.
function rows/0
    move [
      {tcp, reuseaddr, true},
      {tcp, keepalive, true},
      {tcp, dontroute, true},
      {tcp, linger, {true, 5}},
      {udp, broadcast, true},
      {tcp, oobinline, true},
      {tcp, sndbuf, 8192},
      {tcp, recbuf, 8192},
      {tcp, priority, 3},
      {tcp, tos, 16},
      {tcp, nodelay, true},
      {udp, multicast_ttl, 4},
      {udp, multicast_loop, false},
      {tcp6, ipv6_v6only, true},
      {tcp, reuseport, true},
      {tcp, reuseport_lb, true},
      {tcp, exclusiveaddruse, true},
      {tcp, buffer, 4000},
      {tcp, header, 2},
      {tcp, active, once},
      {tcp, active, 5},
      {tcp, active, false},
      {tcp, packet, line},
      {tcp, packet, 4},
      {tcp, mode, binary},
      {tcp, deliver, port},
      {tcp, exit_on_close, false},
      {tcp, high_watermark, 16384},
      {tcp, low_watermark, 2048},
      {tcp, send_timeout, 1000},
      {tcp, send_timeout, infinity},
      {tcp, delay_send, true},
      {tcp, packet_size, 1000},
      {udp, read_packets, 7},
      {tcp, send_timeout_close, true},
      {tcp, high_msgq_watermark, 10000},
      {tcp, low_msgq_watermark, 100},
      {tcp, show_econnreset, true},
      {tcp, line_delimiter, 59},
      {tcp6, tclass, 32},
      {udp, recvtos, true},
      {udp6, recvtclass, true},
      {tcp, ttl, 33},
      {udp, recvttl, true},
      {tcp, nopush, true},
      {tcp, read_ahead, false},
      {tcp, non_block_send, true},
      {tcp, keepcnt, 5},
      {tcp, keepintvl, 10},
      {tcp, debug, false},
      ; An option of the other kind of socket is skipped: set, nothing
      ; happens; read, nothing is answered.
      {udp, high_watermark, 100},
      {tcp, read_packets, 3}
    ] x0
    return
