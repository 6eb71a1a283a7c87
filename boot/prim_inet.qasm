; prim_inet: TCP and UDP sockets over the inet drivers (tcp_inet, udp_inet).
;
; A socket is a port of one of the two drivers; the process that opens it
; (or accepts it) owns it and gets its messages. The library talks to the
; port in three ways:
;
;   requests   port_control(S, 16#03F1A300 + Request, Bytes); the answer is
;              [1 | Bytes] (ok) or [0 | Name] (an error, its name as text).
;              A request that takes time (connect, accept, recv) answers
;              [1, IdHigh, IdLow] at once, and the port sends the caller
;              {inet_async, S, Id, Result} when it is done.
;   commands   port_command(S, [<<RefLength:16>>, Ref, Data]): data to send
;              (this library sends no reference: <<0:16>>). The port answers
;              {inet_reply, S, ok} or {inet_reply, S, {error, Reason}}; a
;              port whose send queue is over its high watermark is busy, and
;              the sender waits in port_command until it drains.
;   messages   an active socket ({active, true | once | N}) sends what it
;              receives: {tcp, S, Data}, {tcp_closed, S}, {tcp_error, S, R},
;              {tcp_passive, S}; {udp, S, Address, PortNo, Data}.
;
; Addresses: any, loopback, {A, B, C, D}, an inet6 address as eight 16-bit
; numbers, or {local, Path} (Path a binary). Timeouts are milliseconds or
; infinity. Every function answers ok, {ok, ...} or {error, Reason}.
module prim_inet
export open/2
export close/1
export bind/3
export listen/2
export accept/2
export connect/4
export send/2
export recv/3
export shutdown/2
export setopts/2
export getopts/2
export peername/1
export sockname/1
export controlling_process/2
export sendto/4
export recvfrom/2
export control/3
export options/0

; ---------------------------------------------------------------------------
; Opening and closing

; open(Protocol, Family): {ok, Socket} or {error, Reason}. Protocol is tcp
; or udp, Family inet, inet6 or local. The socket starts passive: data is
; read with recv/3 (recvfrom/2) until setopts/2 makes it active.
function open/2
    allocate 3 2
    init_yregs (y2)
    move x1 y1
    is_eq_exact @udp x0 tcp
    move #1 y0
    move {spawn_driver, "tcp_inet"} x0
    jump @open
@udp:
    is_eq_exact @badarg x0 udp
    move #2 y0
    move {spawn_driver, "udp_inet"} x0
@open:
    move [] x1
    call_ext 2 quimbo:open_port/2
    move x0 y2
    ; OPEN (1): family, type, protocol 0 (the family's default).
    move y1 x0
    select_val x0 @family_badarg (inet @inet inet6 @inet6 local @local)
@inet:
    move #1 x1
    jump @request
@inet6:
    move #2 x1
    jump @request
@local:
    move #5 x1
@request:
    test_heap 6 2
    put_list #0 [] x2
    put_list y0 x2 x2
    put_list x1 x2 x2
    move #1 x1
    move y2 x0
    call 3 @control/3
    is_tagged_tuple @failed x0 2 ok
    test_heap 3 0
    put_tuple2 x0 (ok y2)
    deallocate 3
    return
@failed:
    move x0 y0
    move y2 x0
    call_ext 1 quimbo:port_close/1
    move y0 x0
    deallocate 3
    return
@family_badarg:
    move y2 x0
    call_ext 1 quimbo:port_close/1
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; close(Socket): ok. Data still queued is sent before the socket closes.
function close/1
    allocate 1 1
    catch y0 @closed
    call_ext 1 quimbo:port_close/1
@closed:
    catch_end y0
    move ok x0
    deallocate 1
    return

; ---------------------------------------------------------------------------
; Requests

; control(Socket, Request, Bytes): {ok, Answer} (the bytes after the ok
; code) or {error, Reason}; a socket that is closed answers {error, closed}.
function control/3
    allocate 1 3
    catch y0 @caught
    gc_bif2 @none 3 quimbo:'+'/2 x1 #66167552 x1
    call_ext 3 quimbo:port_control/3
@caught:
    catch_end y0
    is_nonempty_list @closed x0
    get_list x0 x1 x2
    is_eq_exact @error x1 #1
    test_heap 3 3
    put_tuple2 x0 (ok x2)
    deallocate 1
    return
@error:
    move x2 x0
    call_ext 1 quimbo:list_to_atom/1
    test_heap 3 1
    put_tuple2 x0 (error x0)
    deallocate 1
    return
@closed:
    move {error, closed} x0
    deallocate 1
    return

; control_async(Socket, Request, Bytes): for a request that may finish
; later: its result, waited for when the answer carries an operation id.
; {ok, []} (finished at once) answers ok.
function control_async/3
    allocate 1 3
    move x0 y0
    call 3 @control/3
    is_tagged_tuple @done x0 2 ok
    get_tuple_element x0 1 x1
    is_nil @id x1
    move ok x0
    deallocate 1
    return
@id:
    get_list x1 x2 x3
    get_hd x3 x3
    gc_bif2 @none 4 quimbo:'*'/2 x2 #256 x2
    gc_bif2 @none 4 quimbo:'+'/2 x2 x3 x1
    move y0 x0
    call_last 2 @await/2 1
@done:
    deallocate 1
    return

; await(Socket, Id): the Result of {inet_async, Socket, Id, Result}.
function await/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 4 inet_async
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    get_tuple_element x0 2 x1
    is_eq_exact @next x1 y1
    get_tuple_element x0 3 x0
    remove_message
    deallocate 2
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; timeout(T): T as the driver's 32-bit timeout, infinity as -1.
function timeout/1
    is_eq_exact @number x0 infinity
    move #-1 x0
    return
@number:
    is_integer @info x0
    return

; bind(Socket, Address, PortNo): {ok, PortNo}, the port the system chose
; when PortNo is 0.
function bind/3
    allocate 1 3
    move x0 y0
    move x1 x0
    move x2 x1
    call 2 @address/2
    move x0 x2
    move #6 x1
    move y0 x0
    call 3 @control/3
    is_tagged_tuple @done x0 2 ok
    get_tuple_element x0 1 x1
    get_list x1 x2 x3
    get_hd x3 x3
    gc_bif2 @none 4 quimbo:'*'/2 x2 #256 x2
    gc_bif2 @none 4 quimbo:'+'/2 x2 x3 x1
    test_heap 3 2
    put_tuple2 x0 (ok x1)
@done:
    deallocate 1
    return

; listen(Socket, Backlog): ok.
function listen/2
    allocate 0 2
    bs_create_bin @none 0 2 1 x2 (integer 1 1 [] x1 16)
    move #27 x1
    call 3 @control/3
    call_last 1 @ok/1 0

; ok({ok, _}) -> ok; anything else as it is.
function ok/1
    is_tagged_tuple @other x0 2 ok
    move ok x0
@other:
    return

; accept(Socket, Timeout): {ok, NewSocket}, owned by the caller, or
; {error, Reason} (timeout, closed ...). Several processes may wait on one
; listening socket; connections go to them in the order they came.
function accept/2
    allocate 1 2
    move x0 y0
    move x1 x0
    call 1 @timeout/1
    bs_create_bin @none 0 1 1 x2 (integer 1 1 [] x0 32)
    move y0 x0
    move #26 x1
    call_last 3 @control_async/3 1

; connect(Socket, Address, PortNo, Timeout): ok or {error, Reason}
; (econnrefused, timeout ...).
function connect/4
    allocate 2 4
    move x0 y0
    move x3 y1
    move x1 x0
    move x2 x1
    call 2 @address/2
    move x0 x2
    move y1 x0
    move x2 y1
    call 1 @timeout/1
    bs_create_bin @none 0 1 1 x2 (integer 1 1 [] x0 32 binary 2 8 [] y1 all)
    move y0 x0
    move #3 x1
    call_last 3 @control_async/3 2

; recv(Socket, Length, Timeout): {ok, Data} or {error, Reason}. Length 0
; takes the next packet (with {packet, raw}: what has arrived); a Length
; above 0 exactly that many bytes.
function recv/3
    allocate 2 3
    move x0 y0
    move x1 y1
    move x2 x0
    call 1 @timeout/1
    bs_create_bin @none 0 1 1 x2 (integer 1 1 [] x0 32 integer 2 1 [] y1 32)
    move y0 x0
    move #42 x1
    call_last 3 @control_async/3 2

; shutdown(Socket, How): ok or {error, Reason}; How is read, write or
; read_write. A write side closes once the queued data is sent.
function shutdown/2
    allocate 0 2
    select_val x1 @info (read @read write @write read_write @both)
@read:
    move [0] x2
    jump @request
@write:
    move [1] x2
    jump @request
@both:
    move [2] x2
@request:
    move #44 x1
    call 3 @control/3
    call_last 1 @ok/1 0

; peername(Socket), sockname(Socket): {ok, {Address, PortNo}}.
function peername/1
    allocate 0 1
    move #4 x1
    move [] x2
    call 3 @control/3
    call_last 1 @address_answer/1 0

function sockname/1
    allocate 0 1
    move #5 x1
    move [] x2
    call 3 @control/3
    call_last 1 @address_answer/1 0

function address_answer/1
    allocate 0 1
    is_tagged_tuple @done x0 2 ok
    get_tuple_element x0 1 x0
    call_ext 1 quimbo:list_to_binary/1
    call 1 @decode_address/1
    test_heap 5 1
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    put_tuple2 x1 (x1 x2)
    put_tuple2 x0 (ok x1)
@done:
    deallocate 0
    return

; controlling_process(Socket, Pid): ok; Pid gets the socket's messages
; from now on.
function controlling_process/2
    allocate 2 2
    move x0 y0
    catch y1 @caught
    call_ext 2 quimbo:port_connect/2
    move y0 x0
    call_ext 1 quimbo:unlink/1
@caught:
    catch_end y1
    move ok x0
    deallocate 2
    return

; ---------------------------------------------------------------------------
; Sending

; send(Socket, Data): ok or {error, Reason} (closed, enotconn, timeout with
; a send_timeout). Returns when the data is written or queued; while the
; port is busy the caller waits in port_command.
function send/2
    allocate 2 2
    move x0 y0
    catch y1 @caught
    test_heap 4 2
    put_list x1 [] x1
    put_list <<0, 0>> x1 x1
    call_ext 2 quimbo:port_command/2
@caught:
    catch_end y1
    is_eq_exact @closed x0 true
    move y0 x0
    call_last 1 @reply/1 2
@closed:
    move {error, closed} x0
    deallocate 2
    return

; reply(Socket): the Status of {inet_reply, Socket, Status}.
function reply/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 3 inet_reply
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    get_tuple_element x0 2 x0
    remove_message
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; sendto(Socket, Address, PortNo, Data): one datagram; ok or
; {error, Reason}.
function sendto/4
    allocate 3 4
    init_yregs (y2)
    move x0 y0
    move x3 y1
    move x1 x0
    move x2 x1
    call 2 @address/2
    catch y2 @caught
    test_heap 8 1
    put_list y1 [] x1
    put_list <<0, 0, 0, 0>> x1 x1
    put_list x0 x1 x1
    put_list <<0, 0>> x1 x1
    move y0 x0
    call_ext 2 quimbo:port_command/2
@caught:
    catch_end y2
    is_eq_exact @closed x0 true
    move y0 x0
    call_last 1 @reply/1 3
@closed:
    move {error, closed} x0
    deallocate 3
    return

; recvfrom(Socket, Timeout): {ok, {Address, PortNo, Data}} with Data a
; binary, or {error, Reason}.
function recvfrom/2
    allocate 1 2
    move x0 y0
    move x1 x0
    call 1 @timeout/1
    bs_create_bin @none 0 1 1 x2 (integer 1 1 [] x0 32 integer 2 1 [] #0 32)
    move y0 x0
    move #60 x1
    call 3 @control_async/3
    is_tagged_tuple @done x0 2 ok
    get_tuple_element x0 1 x0
    call_ext 1 quimbo:iolist_to_binary/1
    call 1 @decode_address/1
    test_heap 7 1
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    get_tuple_element x0 2 x3
    put_tuple2 x1 (x1 x2 x3)
    put_tuple2 x0 (ok x1)
@done:
    deallocate 1
    return

; ---------------------------------------------------------------------------
; Addresses

; address(Address, PortNo): the driver's encoding of a socket address.
function address/2
    is_atom @tuple x0
    select_val x0 @bad (any @any loopback @loopback)
@any:
    bs_create_bin @none 0 2 1 x0 (integer 1 1 [] #3 8 integer 2 1 [] x1 16)
    return
@loopback:
    bs_create_bin @none 0 2 1 x0 (integer 1 1 [] #4 8 integer 2 1 [] x1 16)
    return
@tuple:
    is_tuple @bad x0
    test_arity @inet6 x0 4
    get_tuple_element x0 0 x2
    get_tuple_element x0 1 x3
    get_tuple_element x0 2 x4
    get_tuple_element x0 3 x5
    bs_create_bin @none 0 6 1 x0 (integer 1 1 [] #1 8 integer 2 1 [] x1 16 integer 3 1 [] x2 8 integer 4 1 [] x3 8 integer 5 1 [] x4 8 integer 6 1 [] x5 8)
    return
@inet6:
    test_arity @local x0 8
    get_tuple_element x0 0 x2
    get_tuple_element x0 1 x3
    get_tuple_element x0 2 x4
    get_tuple_element x0 3 x5
    get_tuple_element x0 4 x6
    get_tuple_element x0 5 x7
    get_tuple_element x0 6 x8
    get_tuple_element x0 7 x9
    ; tag 2, port, the address, flow info 0 and scope 0
    bs_create_bin @none 0 10 1 x0 (integer 1 1 [] #2 8 integer 2 1 [] x1 16 integer 3 1 [] x2 16 integer 4 1 [] x3 16 integer 5 1 [] x4 16 integer 6 1 [] x5 16 integer 7 1 [] x6 16 integer 8 1 [] x7 16 integer 9 1 [] x8 16 integer 10 1 [] x9 16 integer 11 1 [] #0 64)
    return
@local:
    test_arity @bad x0 2
    get_tuple_element x0 0 x2
    is_eq_exact @bad x2 local
    get_tuple_element x0 1 x2
    gc_bif1 @bad 3 quimbo:byte_size/1 x2 x3
    bs_create_bin @none 0 4 1 x0 (integer 1 1 [] #5 8 integer 2 1 [] x3 8 binary 3 8 [] x2 all)
    return
@bad:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; decode_address(Bin): {Address, PortNo, Rest} of an address the driver
; answers.
function decode_address/1
    bs_start_match4 @bad 1 x0 x0
    bs_get_integer2 @bad x0 1 #8 1 0 x1
    select_val x1 @bad (#1 @inet #2 @inet6 #5 @local)
@inet:
    bs_get_integer2 @bad x0 1 #16 1 0 x1
    bs_get_integer2 @bad x0 2 #8 1 0 x2
    bs_get_integer2 @bad x0 3 #8 1 0 x3
    bs_get_integer2 @bad x0 4 #8 1 0 x4
    bs_get_integer2 @bad x0 5 #8 1 0 x5
    bs_get_tail x0 x0 6
    test_heap 9 6
    put_tuple2 x2 (x2 x3 x4 x5)
    put_tuple2 x0 (x2 x1 x0)
    return
@inet6:
    bs_get_integer2 @bad x0 1 #16 1 0 x1
    bs_get_integer2 @bad x0 2 #16 1 0 x2
    bs_get_integer2 @bad x0 3 #16 1 0 x3
    bs_get_integer2 @bad x0 4 #16 1 0 x4
    bs_get_integer2 @bad x0 5 #16 1 0 x5
    bs_get_integer2 @bad x0 6 #16 1 0 x6
    bs_get_integer2 @bad x0 7 #16 1 0 x7
    bs_get_integer2 @bad x0 8 #16 1 0 x8
    bs_get_integer2 @bad x0 9 #16 1 0 x9
    bs_get_tail x0 x0 10
    test_heap 13 10
    put_tuple2 x2 (x2 x3 x4 x5 x6 x7 x8 x9)
    put_tuple2 x0 (x2 x1 x0)
    return
@local:
    bs_get_integer2 @bad x0 1 #8 1 0 x1
    bs_get_binary2 @bad x0 2 x1 8 0 x1
    bs_get_tail x0 x0 2
    test_heap 7 2
    put_tuple2 x1 (local x1)
    put_tuple2 x0 (x1 #0 x0)
    return
@bad:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; ---------------------------------------------------------------------------
; Options

; setopts(Socket, Options): ok or {error, einval}; Options is a list of
; {Name, Value}, applied in order (options/0 lists the names). An option
; that fails stops the list, and those before it stay set.
function setopts/2
    allocate 1 2
    move x0 y0
    move x1 x0
    call 1 @encode_options/1
    move x0 x2
    move y0 x0
    move #7 x1
    call 3 @control/3
    call_last 1 @ok/1 1

; getopts(Socket, Names): {ok, [{Name, Value}]} or {error, einval}. An
; option the socket cannot tell is left out.
function getopts/2
    allocate 1 2
    move x0 y0
    move x1 x0
    call 1 @option_codes/1
    move x0 x2
    move y0 x0
    move #8 x1
    call 3 @control/3
    is_tagged_tuple @done x0 2 ok
    get_tuple_element x0 1 x0
    call_ext 1 quimbo:list_to_binary/1
    call 1 @decode_options/1
    test_heap 3 1
    put_tuple2 x0 (ok x0)
@done:
    deallocate 1
    return

; options(): each option's code on the wire and the kind of its value:
; bool (true, false), int, timeout (milliseconds or infinity), active
; (true, false, once or a count N, which adds to the count left), packet
; (raw, 1, 2, 4, line, http ...), mode (list, binary), deliver (port,
; term), linger ({OnOff, Seconds}).
function options/0
    move #{reuseaddr => {0, bool},
      keepalive => {1, bool},
      dontroute => {2, bool},
      linger => {3, linger},
      broadcast => {4, bool},
      oobinline => {5, bool},
      sndbuf => {6, int},
      recbuf => {7, int},
      priority => {8, int},
      tos => {9, int},
      nodelay => {10, bool},
      multicast_ttl => {12, int},
      multicast_loop => {13, bool},
      ipv6_v6only => {16, bool},
      reuseport => {17, bool},
      reuseport_lb => {18, bool},
      exclusiveaddruse => {19, bool},
      buffer => {20, int},
      header => {21, int},
      active => {22, active},
      packet => {23, packet},
      mode => {24, mode},
      deliver => {25, deliver},
      exit_on_close => {26, bool},
      high_watermark => {27, int},
      low_watermark => {28, int},
      send_timeout => {30, timeout},
      delay_send => {31, bool},
      packet_size => {32, int},
      read_packets => {33, int},
      send_timeout_close => {35, bool},
      high_msgq_watermark => {36, int},
      low_msgq_watermark => {37, int},
      show_econnreset => {39, bool},
      line_delimiter => {40, int},
      tclass => {41, int},
      recvtos => {43, bool},
      recvtclass => {44, bool},
      ttl => {46, int},
      recvttl => {47, bool},
      nopush => {48, bool},
      read_ahead => {49, bool},
      non_block_send => {50, bool},
      keepcnt => {51, int},
      keepintvl => {53, int},
      debug => {99, bool}} x0
    return

; encode_options(Options): the binaries of the options, in order.
function encode_options/1
    allocate 2 1
    init_yregs (y1)
    is_nonempty_list @empty x0
    get_list x0 x1 x2
    move x2 y0
    is_tuple @bad x1
    test_arity @bad x1 2
    get_tuple_element x1 0 x0
    get_tuple_element x1 1 x1
    call 2 @encode_option/2
    move x0 y1
    move y0 x0
    call 1 @encode_options/1
    test_heap 2 1
    put_list y1 x0 x0
    deallocate 2
    return
@empty:
    move [] x0
    deallocate 2
    return
@bad:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; encode_option(Name, Value): <<Code:8, Value:32>>, and the longer forms of
; active N (a 16-bit count after the 3) and linger (two 32-bit values).
function encode_option/2
    bif2 @bad quimbo:map_get/2 x0 #{reuseaddr => {0, bool},
      keepalive => {1, bool},
      dontroute => {2, bool},
      linger => {3, linger},
      broadcast => {4, bool},
      oobinline => {5, bool},
      sndbuf => {6, int},
      recbuf => {7, int},
      priority => {8, int},
      tos => {9, int},
      nodelay => {10, bool},
      multicast_ttl => {12, int},
      multicast_loop => {13, bool},
      ipv6_v6only => {16, bool},
      reuseport => {17, bool},
      reuseport_lb => {18, bool},
      exclusiveaddruse => {19, bool},
      buffer => {20, int},
      header => {21, int},
      active => {22, active},
      packet => {23, packet},
      mode => {24, mode},
      deliver => {25, deliver},
      exit_on_close => {26, bool},
      high_watermark => {27, int},
      low_watermark => {28, int},
      send_timeout => {30, timeout},
      delay_send => {31, bool},
      packet_size => {32, int},
      read_packets => {33, int},
      send_timeout_close => {35, bool},
      high_msgq_watermark => {36, int},
      low_msgq_watermark => {37, int},
      show_econnreset => {39, bool},
      line_delimiter => {40, int},
      tclass => {41, int},
      recvtos => {43, bool},
      recvtclass => {44, bool},
      ttl => {46, int},
      recvttl => {47, bool},
      nopush => {48, bool},
      read_ahead => {49, bool},
      non_block_send => {50, bool},
      keepcnt => {51, int},
      keepintvl => {53, int},
      debug => {99, bool}} x2
    get_tuple_element x2 0 x3
    get_tuple_element x2 1 x4
    select_val x4 @bad (bool @bool int @int timeout @timeout active @active packet @packet mode @mode deliver @deliver linger @linger)
@bool:
    select_val x1 @bad (true @one false @zero)
@one:
    move #1 x1
    jump @int
@zero:
    move #0 x1
    jump @int
@two:
    move #2 x1
    jump @int
@timeout:
    is_eq_exact @int x1 infinity
    move #-1 x1
@int:
    is_integer @bad x1
    bs_create_bin @none 0 4 1 x0 (integer 1 1 [] x3 8 integer 2 1 [] x1 32)
    return
@active:
    is_integer @active_atom x1
    bs_create_bin @none 0 4 1 x0 (integer 1 1 [] x3 8 integer 2 1 [] #3 32 integer 3 1 [] x1 16)
    return
@active_atom:
    select_val x1 @bad (false @zero true @one once @two)
@packet:
    bif2 @bad quimbo:map_get/2 x1 #{raw => 0, 0 => 0, 1 => 1, 2 => 2, 4 => 3, asn1 => 4, sunrm => 5, cdr => 6, fcgi => 7, line => 8, tpkt => 9, http => 10, httph => 11, ssl_tls => 12, http_bin => 13, httph_bin => 14} x1
    jump @int
@mode:
    select_val x1 @bad (list @zero binary @one)
@deliver:
    select_val x1 @bad (port @zero term @one)
@linger:
    is_tuple @bad x1
    test_arity @bad x1 2
    get_tuple_element x1 0 x5
    get_tuple_element x1 1 x6
    is_integer @bad x6
    select_val x5 @bad (true @linger_on false @linger_off)
@linger_on:
    move #1 x5
    jump @linger_build
@linger_off:
    move #0 x5
@linger_build:
    bs_create_bin @none 0 7 1 x0 (integer 1 1 [] x3 8 integer 2 1 [] x5 32 integer 3 1 [] x6 32)
    return
@bad:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; option_codes(Names): the codes of the names, as a list of bytes.
function option_codes/1
    allocate 2 1
    init_yregs (y1)
    is_nonempty_list @empty x0
    get_list x0 x0 x1
    move x1 y0
    bif2 @bad quimbo:map_get/2 x0 #{reuseaddr => {0, bool},
      keepalive => {1, bool},
      dontroute => {2, bool},
      linger => {3, linger},
      broadcast => {4, bool},
      oobinline => {5, bool},
      sndbuf => {6, int},
      recbuf => {7, int},
      priority => {8, int},
      tos => {9, int},
      nodelay => {10, bool},
      multicast_ttl => {12, int},
      multicast_loop => {13, bool},
      ipv6_v6only => {16, bool},
      reuseport => {17, bool},
      reuseport_lb => {18, bool},
      exclusiveaddruse => {19, bool},
      buffer => {20, int},
      header => {21, int},
      active => {22, active},
      packet => {23, packet},
      mode => {24, mode},
      deliver => {25, deliver},
      exit_on_close => {26, bool},
      high_watermark => {27, int},
      low_watermark => {28, int},
      send_timeout => {30, timeout},
      delay_send => {31, bool},
      packet_size => {32, int},
      read_packets => {33, int},
      send_timeout_close => {35, bool},
      high_msgq_watermark => {36, int},
      low_msgq_watermark => {37, int},
      show_econnreset => {39, bool},
      line_delimiter => {40, int},
      tclass => {41, int},
      recvtos => {43, bool},
      recvtclass => {44, bool},
      ttl => {46, int},
      recvttl => {47, bool},
      nopush => {48, bool},
      read_ahead => {49, bool},
      non_block_send => {50, bool},
      keepcnt => {51, int},
      keepintvl => {53, int},
      debug => {99, bool}} x0
    get_tuple_element x0 0 x0
    move x0 y1
    move y0 x0
    call 1 @option_codes/1
    test_heap 2 1
    put_list y1 x0 x0
    deallocate 2
    return
@empty:
    move [] x0
    deallocate 2
    return
@bad:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; decode_options(Bin): [{Name, Value}] of the driver's answer to GETOPTS.
function decode_options/1
    allocate 1 1
    init_yregs (y0)
    bs_start_match4 @bad 1 x0 x0
    bs_test_tail2 @more x0 0
    move [] x0
    deallocate 1
    return
@more:
    bs_get_integer2 @bad x0 1 #8 1 0 x1
    bs_get_integer2 @bad x0 2 #32 1 4 x2
    bif2 @bad quimbo:map_get/2 x1 #{0 => {reuseaddr, bool},
      1 => {keepalive, bool},
      2 => {dontroute, bool},
      3 => {linger, linger},
      4 => {broadcast, bool},
      5 => {oobinline, bool},
      6 => {sndbuf, int},
      7 => {recbuf, int},
      8 => {priority, int},
      9 => {tos, int},
      10 => {nodelay, bool},
      12 => {multicast_ttl, int},
      13 => {multicast_loop, bool},
      16 => {ipv6_v6only, bool},
      17 => {reuseport, bool},
      18 => {reuseport_lb, bool},
      19 => {exclusiveaddruse, bool},
      20 => {buffer, int},
      21 => {header, int},
      22 => {active, active},
      23 => {packet, packet},
      24 => {mode, mode},
      25 => {deliver, deliver},
      26 => {exit_on_close, bool},
      27 => {high_watermark, int},
      28 => {low_watermark, int},
      30 => {send_timeout, timeout},
      31 => {delay_send, bool},
      32 => {packet_size, int},
      33 => {read_packets, int},
      35 => {send_timeout_close, bool},
      36 => {high_msgq_watermark, int},
      37 => {low_msgq_watermark, int},
      39 => {show_econnreset, bool},
      40 => {line_delimiter, int},
      41 => {tclass, int},
      43 => {recvtos, bool},
      44 => {recvtclass, bool},
      46 => {ttl, int},
      47 => {recvttl, bool},
      48 => {nopush, bool},
      49 => {read_ahead, bool},
      50 => {non_block_send, bool},
      51 => {keepcnt, int},
      53 => {keepintvl, int},
      99 => {debug, bool}} x3
    get_tuple_element x3 0 x4
    get_tuple_element x3 1 x5
    select_val x5 @bad (bool @bool int @value timeout @timeout active @active packet @packet mode @mode deliver @deliver linger @linger)
@bool:
    is_eq_exact @true x2 #0
@false:
    move false x2
    jump @value
@true:
    move true x2
    jump @value
@timeout:
    is_eq_exact @value x2 #-1
    move infinity x2
    jump @value
@active:
    select_val x2 @bad (#0 @false #1 @true #2 @once #3 @count)
@once:
    move once x2
    jump @value
@count:
    bs_get_integer2 @bad x0 5 #16 1 4 x2
    jump @value
@packet:
    gc_bif2 @bad 5 quimbo:'+'/2 x2 #1 x2
    bif2 @bad quimbo:element/2 x2 {raw, 1, 2, 4, asn1, sunrm, cdr, fcgi, line, tpkt, http, httph, ssl_tls, http_bin, httph_bin} x2
    jump @value
@mode:
    select_val x2 @bad (#0 @list #1 @binary)
@list:
    move list x2
    jump @value
@binary:
    move binary x2
    jump @value
@deliver:
    select_val x2 @bad (#0 @port #1 @term)
@port:
    move port x2
    jump @value
@term:
    move term x2
    jump @value
@linger:
    bs_get_integer2 @bad x0 5 #32 1 0 x6
    is_eq_exact @linger_on x2 #0
    move false x2
    jump @linger_pair
@linger_on:
    move true x2
@linger_pair:
    test_heap 3 7
    put_tuple2 x2 (x2 x6)
@value:
    test_heap 3 5
    put_tuple2 x1 (x4 x2)
    move x1 y0
    bs_get_tail x0 x0 1
    call 1 @decode_options/1
    test_heap 2 1
    put_list y0 x0 x0
    deallocate 1
    return
@bad:
    move badarg x0
    call_ext_only 1 quimbo:error/1
