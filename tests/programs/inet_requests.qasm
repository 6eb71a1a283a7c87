; inet_requests: the control requests of the inet drivers as a table.
; Each row names a socket in a known state, a request number and its
; argument bytes; the program prints the driver's answer to each, through
; prim_inet:control/3 ({ok, Bytes} or {error, Reason}). The sockets: a
; tcp_inet and a udp_inet port with no socket yet (opened with
; open_port/2 alone), and one of each that prim_inet:open/2 opened.
; A row {raw, N} sends the control number N as it is, below the drivers'
; base of 16#03F1A300.
module inet_requests
export main/1

function main/1
    allocate 2 1
    init_yregs (y0 y1)
    call 0 @sockets/0
    move x0 y0
    call 0 @rows/0
    move x0 y1
@loop:
    is_nonempty_list @done y1
    get_list y1 x0 x1
    move x1 y1
    move y0 x1
    call 2 @answer/2
    call_ext 1 quimbo:display/1
    jump @loop
@done:
    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; sockets(): #{Name => Socket}.
function sockets/0
    allocate 3 0
    init_yregs (y0 y1 y2)
    move {spawn_driver, "tcp_inet"} x0
    move [] x1
    call_ext 2 quimbo:open_port/2
    move x0 y0
    move {spawn_driver, "udp_inet"} x0
    move [] x1
    call_ext 2 quimbo:open_port/2
    move x0 y1
    move tcp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 y2
    move udp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 x0
    move #{} x1
    put_map_assoc @none x1 x1 1 (fresh_tcp y0 fresh_udp y1 open_tcp y2 open_udp x0)
    move x1 x0
    deallocate 3
    return

; answer({Socket, Request, Bytes}, Sockets): {Socket, Request, Answer}.
function answer/2
    allocate 1 2
    move x0 y0
    get_tuple_element x0 0 x2
    bif2 @none quimbo:map_get/2 x2 x1 x0
    move y0 x1
    get_tuple_element x1 1 x1
    move y0 x2
    get_tuple_element x2 2 x2
    is_tuple @request x1
    ; {raw, N}: the control number as it is.
    get_tuple_element x1 1 x1
    call_ext 3 quimbo:port_control/3
    jump @answer
@request:
    call_ext 3 prim_inet:control/3
@answer:
    move y0 x1
    get_tuple_element x1 0 x2
    get_tuple_element x1 1 x1
    test_heap 4 3
    put_tuple2 x0 (x2 x1 x0)
    deallocate 1
    return

; rows(): {Socket, Request, Bytes}: what each request answers in that
; state, and what it does with arguments that do not fit.
function rows/0
    move [
      ; Numbers no table lists, and a request of the other driver.
      {fresh_tcp, {raw, 5}, []},
      {fresh_tcp, 99, []},
      {fresh_tcp, 60, [0, 0, 0, 0, 0, 0, 0, 0]},
      {fresh_udp, 26, [0, 0, 0, 0]},
      {fresh_udp, 44, [1]},
      ; OPEN (1) and the state of a port without a socket.
      {fresh_tcp, 16, []},
      {fresh_tcp, 15, []},
      {fresh_tcp, 3, [0, 0, 0, 0, 1, 0, 80, 127, 0, 0, 1]},
      {fresh_tcp, 1, [1, 1]},
      {fresh_tcp, 1, [9, 1, 0]},
      {fresh_tcp, 1, [1, 2, 0]},
      {fresh_tcp, 1, [1, 1, 7]},
      {fresh_udp, 1, [1, 2, 9]},
      {fresh_udp, 60, [0, 0, 0, 0, 0, 0, 0, 0]},
      {open_tcp, 1, [1, 1, 0]},
      {open_tcp, 16, []},
      {open_tcp, 15, []},
      {open_udp, 15, []},
      ; Addresses that do not fit (BIND, 6).
      {open_tcp, 6, [1]},
      {open_tcp, 6, [1, 0, 0, 127, 0, 0]},
      {open_tcp, 6, [2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]},
      {open_tcp, 6, [3]},
      {open_tcp, 6, [7, 0, 0]},
      {open_tcp, 20, [1]},
      {open_tcp, 20, []},
      ; Requests that need a connection, a listener, or exact arguments.
      {open_tcp, 4, []},
      {open_tcp, 26, [0, 0, 0, 0]},
      {open_tcp, 27, [0]},
      {open_tcp, 42, [0, 0, 0, 0, 0, 0, 0, 0]},
      {open_tcp, 43, "x"},
      {open_tcp, 44, [1]},
      {open_tcp, 45, [1]},
      {open_tcp, 45, [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]},
      {open_tcp, 28, [1]},
      {open_tcp, 29, [0, 0, 0]},
      ; Statistics (11), host name (12), services (17, 18),
      ; subscriptions (24).
      {open_tcp, 11, [1, 9]},
      {open_tcp, 11, []},
      {open_tcp, 12, [1]},
      {open_tcp, 17, [7, "nothere", 3, "tcp"]},
      {open_tcp, 17, [7, "nothere"]},
      {open_tcp, 18, [0]},
      {open_tcp, 24, [1]},
      {fresh_tcp, 25, []},
      {fresh_tcp, 21, []},
      ; Options (SETOPTS 7, GETOPTS 8): empty, stray bytes, unknown
      ; codes, codes of one direction or one kind of socket.
      {open_tcp, 7, []},
      {open_tcp, 7, [1, 2, 3]},
      {open_tcp, 7, [29, 0, 0, 0, 0]},
      {open_tcp, 8, [40]},
      {open_tcp, 8, [45]},
      {open_tcp, 8, [33]},
      {open_udp, 8, [27, 28]},
      {open_tcp, 7, [22, 0, 0, 0, 3, 127, 255]},
      {open_tcp, 8, [22]},
      {open_tcp, 7, [22, 0, 0, 0, 3, 0, 1]},
      {open_tcp, 7, [22, 0, 0, 0, 3]},
      {open_udp, 7, [7, 0, 1, 134, 160]},
      {open_udp, 8, [20]},
      {open_udp, 7, [20, 0, 0, 0, 0]},
      {open_udp, 8, [20]},
      {open_udp, 7, [33, 0, 0, 0, 0]},
      {open_udp, 7, [36, 0, 0, 0, 0]},
      ; A datagram socket connected and dissolved (CONNECT, 3).
      {open_udp, 3, [0, 0, 0, 0, 1, 0, 9, 127, 0, 0, 1]},
      {open_udp, 16, []},
      {open_udp, 3, []},
      {open_udp, 16, []},
      ; Closed (CLOSE, 2): what needs a socket now answers so.
      {open_udp, 2, []},
      {open_udp, 16, []},
      {open_udp, 60, [0, 0, 0, 0, 0, 0, 0, 0]}
    ] x0
    return
