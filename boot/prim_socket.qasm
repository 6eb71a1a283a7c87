; Sockets: the native functions of the socket library compiled into the
; runtime, which on_load/0 (called by init at boot) attaches to this module,
; and functions written over them that show how they are used. Until the
; library is attached the native functions fail with notsup.
module prim_socket
export on_load/0
export open/3
export bind/2
export listen/2
export connect/2
export accept/2
export send/2
export recv/3
export sendto/3
export recvfrom/3
export sendmsg/2
export recvmsg/3
export sendfile/4
export close/1
export nif_info/0
export nif_info/1
export nif_supports/0
export nif_supports/1
export nif_command/1
export nif_open/2
export nif_open/4
export nif_bind/2
export nif_connect/1
export nif_connect/3
export nif_listen/2
export nif_accept/2
export nif_send/4
export nif_sendto/5
export nif_sendmsg/5
export nif_sendv/3
export nif_sendfile/5
export nif_sendfile/4
export nif_sendfile/1
export nif_recv/4
export nif_recvfrom/4
export nif_recvmsg/5
export nif_close/1
export nif_shutdown/2
export nif_setopt/5
export nif_getopt/3
export nif_getopt/4
export nif_sockname/1
export nif_peername/1
export nif_ioctl/2
export nif_ioctl/3
export nif_ioctl/4
export nif_cancel/3
export nif_finalize_close/1

; on_load(): starts the socket registry and loads the native library with
; it; anything but ok is a badmatch, which ends the boot.
function on_load/0
    allocate 0 0
    call_ext 0 socket_registry:start/0
    test_heap 3 1
    put_map_assoc @failed #{} x1 1 (registry x0)
    move "prim_socket" x0
    call_ext 2 quimbo:load_nif/2
    is_eq_exact @failed x0 ok
    deallocate 0
    return
@failed:
    badmatch x0

; ---------------------------------------------------------------------------
; The functions below show how the native functions are used. A socket is
; {'$socket', SockRef}; the native functions take SockRef. A call that
; cannot finish at once answers select (or {select, Part}): it has made the
; caller the socket's current reader, writer or acceptor and asked the poll
; set to tell it, by the message {'$socket', Socket, select, Ref}, when the
; socket is ready; the caller then calls again with the same Ref. A waiting
; request that ends without that (the socket closed, the request failed)
; gets {'$socket', Socket, abort, {Ref, Reason}} instead.

; open(Domain, Type, Protocol): {ok, Socket} or {error, Reason}.
function open/3
    allocate 0 3
    move #{} x3
    call_ext 4 prim_socket:nif_open/4
    call_last 1 @wrap_ok/1 0

; {ok, SockRef} -> {ok, {'$socket', SockRef}}; anything else as it is.
function wrap_ok/1
    is_tagged_tuple @other x0 2 ok
    get_tuple_element x0 1 x1
    test_heap 6 2
    put_tuple2 x1 ('$socket' x1)
    put_tuple2 x0 (ok x1)
    return
@other:
    return

; bind(Socket, Addr), listen(Socket, Backlog): ok or {error, Reason}.
function bind/2
    get_tuple_element x0 1 x0
    call_ext_only 2 prim_socket:nif_bind/2

function listen/2
    get_tuple_element x0 1 x0
    call_ext_only 2 prim_socket:nif_listen/2

; await(Socket, Ref, Timeout): ok when the select message for Ref arrives,
; {error, Reason} when the request was aborted, timeout when neither came
; within Timeout milliseconds (infinity: wait for ever).
function await/3
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
@loop:
    loop_rec @idle x0
    is_tagged_tuple @next x0 4 '$socket'
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    get_tuple_element x0 2 x1
    get_tuple_element x0 3 x2
    is_eq_exact @abort x1 select
    is_eq_exact @next x2 y1
    remove_message
    move ok x0
    deallocate 3
    return
@abort:
    is_eq_exact @next x1 abort
    is_tuple @next x2
    test_arity @next x2 2
    get_tuple_element x2 0 x3
    is_eq_exact @next x3 y1
    get_tuple_element x2 1 x3
    remove_message
    test_heap 3 4
    put_tuple2 x0 (error x3)
    deallocate 3
    return
@next:
    loop_rec_end @loop
@idle:
    wait_timeout @loop y2
    timeout
    move timeout x0
    deallocate 3
    return

; await_or_cancel(Socket, Ref, Timeout, Op): as await/3, but a time-out
; cancels the request of kind Op (recv, accept, ...) and answers
; {error, timeout}. A select message sent before the cancel took effect is
; taken out of the mailbox.
function await_or_cancel/4
    allocate 3 4
    move x0 y0
    move x1 y1
    move x3 y2
    call 3 @await/3
    is_eq_exact @done x0 timeout
    move y0 x0
    get_tuple_element x0 1 x0
    move y2 x1
    move y1 x2
    call_ext 3 prim_socket:nif_cancel/3
    is_eq_exact @timeout x0 select_sent
    move y0 x0
    move y1 x1
    move #0 x2
    call 3 @await/3
@timeout:
    move {error, timeout} x0
@done:
    deallocate 3
    return

; connect(Socket, Addr): ok or {error, Reason}. A connect that is under way
; answers select; when the socket is writable, connect/1 tells how it ended.
function connect/2
    allocate 2 2
    init_yregs (y1)
    move x0 y0
    move x1 y1
    call_ext 0 quimbo:make_ref/0
    move y1 x2
    move x0 y1
    move x0 x1
    move y0 x0
    get_tuple_element x0 1 x0
    call_ext 3 prim_socket:nif_connect/3
    is_eq_exact @done x0 select
    move y0 x0
    move y1 x1
    move infinity x2
    call 3 @await/3
    is_eq_exact @done x0 ok
    move y0 x0
    get_tuple_element x0 1 x0
    call_ext_last 1 prim_socket:nif_connect/1 2
@done:
    deallocate 2
    return

; accept(Socket, Timeout): {ok, NewSocket} or {error, Reason}. Several
; processes may accept on one socket: the others wait in line, each getting
; its select message in turn.
function accept/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    call_ext 0 quimbo:make_ref/0
    move x0 y2
@again:
    move y0 x0
    get_tuple_element x0 1 x0
    move y2 x1
    call_ext 2 prim_socket:nif_accept/2
    is_eq_exact @result x0 select
    move y0 x0
    move y2 x1
    move y1 x2
    move accept x3
    call 4 @await_or_cancel/4
    is_eq_exact @done x0 ok
    jump @again
@result:
    call_last 1 @wrap_ok/1 3
@done:
    deallocate 3
    return

; send(Socket, Data): ok or {error, Reason}. A stream socket may take part
; of the data ({select, Written}); the rest goes when it is writable again.
function send/2
    allocate 3 2
    init_yregs (y1 y2)
    move x0 y0
    move x1 x0
    call_ext 1 quimbo:iolist_to_binary/1
    move x0 y1
    call_ext 0 quimbo:make_ref/0
    move x0 y2
@again:
    move y0 x0
    get_tuple_element x0 1 x0
    move y1 x1
    move #0 x2
    move y2 x3
    call_ext 4 prim_socket:nif_send/4
    is_eq_exact @partial x0 select
    jump @wait
@partial:
    is_tagged_tuple @done x0 2 select
    get_tuple_element x0 1 x1
    move y1 x0
    call 2 @rest/2
    move x0 y1
@wait:
    move y0 x0
    move y2 x1
    move infinity x2
    call 3 @await/3
    is_eq_exact @done x0 ok
    jump @again
@done:
    deallocate 3
    return

; rest(Binary, N): Binary without its first N bytes.
function rest/2
    gc_bif1 @info 2 quimbo:byte_size/1 x0 x2
    gc_bif2 @info 3 quimbo:'-'/2 x2 x1 x2
    call_ext_only 3 binary:part/3

; recv(Socket, Length, Timeout): {ok, Binary} or {error, Reason} (timeout
; when nothing came for Timeout milliseconds, {timeout, Part} when only
; Part of Length came). Length 0 takes what is there; a Length above 0
; waits until that many bytes have come, gathering the parts
; ({select, Part}) on the way.
function recv/3
    allocate 5 3
    init_yregs (y3 y4)
    move x0 y0
    move x1 y1
    move x2 y2
    move <<>> y4
    call_ext 0 quimbo:make_ref/0
    move x0 y3
@again:
    move y0 x0
    get_tuple_element x0 1 x0
    move y1 x1
    move #0 x2
    move y3 x3
    call_ext 4 prim_socket:nif_recv/4
    is_eq_exact @other x0 select
    jump @wait
@other:
    is_tuple @done x0
    test_arity @done x0 2
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    is_eq_exact @part x1 ok
    is_ne_exact @done y4 <<>>
    test_heap 4 3
    put_list x2 [] x2
    put_list y4 x2 x0
    call_ext 1 quimbo:iolist_to_binary/1
    test_heap 3 1
    put_tuple2 x0 (ok x0)
    jump @done
@part:
    is_eq_exact @done x1 select
    test_heap 4 3
    put_list x2 [] x3
    put_list y4 x3 x3
    move x3 y4
    gc_bif1 @info 3 quimbo:byte_size/1 x2 x2
    gc_bif2 @info 3 quimbo:'-'/2 y1 x2 x2
    move x2 y1
@wait:
    move y0 x0
    move y3 x1
    move y2 x2
    move recv x3
    call 4 @await_or_cancel/4
    is_eq_exact @failed x0 ok
    jump @again
@failed:
    ; A time-out after part of the length came: {error, {timeout, Part}}.
    is_eq_exact @done x0 {error, timeout}
    is_ne_exact @done y4 <<>>
    move y4 x0
    call_ext 1 quimbo:iolist_to_binary/1
    test_heap 6 1
    put_tuple2 x0 (timeout x0)
    put_tuple2 x0 (error x0)
@done:
    deallocate 5
    return

; recvfrom(Socket, Length, Timeout): {ok, {Source, Binary}} or
; {error, Reason}; recvmsg(Socket, Length, Timeout): {ok, Msg} or
; {error, Reason}, Msg a map with the data (iov), the control messages
; (ctrl), the flags and for an unconnected socket the source (addr). A
; Length of 0 reads into the socket's default buffer size; a datagram
; longer than Length is cut, and recvmsg's flags then hold trunc.
function recvfrom/3
    move #0 x3
    call_only 4 @receive_one/4

function recvmsg/3
    move #1 x3
    call_only 4 @receive_one/4

; receive_one(Socket, Length, Timeout, Kind): one datagram or message by
; nif_recvfrom (Kind 0) or nif_recvmsg (Kind 1), waiting when none is there.
function receive_one/4
    allocate 5 4
    init_yregs (y4)
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    call_ext 0 quimbo:make_ref/0
    move x0 y4
@again:
    move y0 x0
    get_tuple_element x0 1 x0
    is_ne_exact @msg y3 #1
    move y1 x1
    move #0 x2
    move y4 x3
    call_ext 4 prim_socket:nif_recvfrom/4
    jump @check
@msg:
    move y1 x1
    move #0 x2
    move #0 x3
    move y4 x4
    call_ext 5 prim_socket:nif_recvmsg/5
@check:
    is_eq_exact @done x0 select
    move y0 x0
    move y4 x1
    move y2 x2
    move recv x3
    call 4 @await_or_cancel/4
    is_eq_exact @done x0 ok
    jump @again
@done:
    deallocate 5
    return

; sendto(Socket, Data, Dest): ok or {error, Reason}, one datagram.
function sendto/3
    allocate 4 3
    init_yregs (y3)
    move x0 y0
    move x1 y1
    move x2 y2
    call_ext 0 quimbo:make_ref/0
    move x0 y3
@again:
    move y0 x0
    get_tuple_element x0 1 x0
    move y1 x1
    move y2 x2
    move #0 x3
    move y3 x4
    call_ext 5 prim_socket:nif_sendto/5
    is_eq_exact @done x0 select
    move y0 x0
    move y3 x1
    move infinity x2
    call 3 @await/3
    is_eq_exact @done x0 ok
    jump @again
@done:
    deallocate 4
    return

; sendmsg(Socket, Msg): ok or {error, Reason}; Msg a map with the data as a
; list of binaries (iov), optionally a destination (addr) and control
; messages (ctrl): [#{level => Level, type => Type, value => Value} or
; #{level => Level, type => Type, data => Bytes}].
function sendmsg/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    call_ext 0 quimbo:make_ref/0
    move x0 y2
@again:
    move y1 x1
    get_map_elements @bad x1 (iov x4)
    move y0 x0
    get_tuple_element x0 1 x0
    move #0 x2
    move y2 x3
    call_ext 5 prim_socket:nif_sendmsg/5
    is_eq_exact @done x0 select
    move y0 x0
    move y2 x1
    move infinity x2
    call 3 @await/3
    is_eq_exact @done x0 ok
    jump @again
@bad:
    move {error, {invalid, iov}} x0
@done:
    deallocate 3
    return

; sendfile(Socket, File, Offset, Count): {ok, Sent} or {error, Reason}: the
; kernel sends Count bytes (0: to the end) of File, a prim_file handle, from
; Offset, without the data passing through the program.
function sendfile/4
    allocate 5 4
    init_yregs (y4)
    move x0 y0
    move x2 y2
    move x3 y3
    move #0 y1
    move x1 y4
    call_ext 0 quimbo:make_ref/0
    move y4 x4
    move x0 y4
    move y0 x0
    get_tuple_element x0 1 x0
    move y4 x1
    move y2 x2
    move y3 x3
    call_ext 5 prim_socket:nif_sendfile/5
@check:
    is_tuple @done x0
    test_arity @done x0 2
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    is_eq_exact @ok x1 select
    ; Part sent: move the offset on, count it, wait, continue.
    gc_bif2 @info 3 quimbo:'+'/2 y1 x2 x3
    move x3 y1
    gc_bif2 @info 3 quimbo:'+'/2 y2 x2 x3
    move x3 y2
    is_eq_exact @less y3 #0
    jump @wait
@less:
    gc_bif2 @info 3 quimbo:'-'/2 y3 x2 x3
    move x3 y3
@wait:
    move y0 x0
    move y4 x1
    move infinity x2
    call 3 @await/3
    is_eq_exact @done x0 ok
    move y0 x0
    get_tuple_element x0 1 x0
    move y4 x1
    move y2 x2
    move y3 x3
    call_ext 4 prim_socket:nif_sendfile/4
    jump @check
@ok:
    is_eq_exact @done x1 ok
    gc_bif2 @info 3 quimbo:'+'/2 y1 x2 x2
    test_heap 3 3
    put_tuple2 x0 (ok x2)
@done:
    deallocate 5
    return

; close(Socket): ok or {error, Reason}, in two steps. nif_close stops the
; poll set's use of the descriptor; when that has to wait ({ok, CloseRef}),
; the socket sends {'$socket', Socket, close, CloseRef} once it is done.
; nif_finalize_close then closes the descriptor.
function close/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    get_tuple_element x0 1 x0
    call_ext 1 prim_socket:nif_close/1
    is_eq_exact @later x0 ok
    jump @finalize
@later:
    is_tagged_tuple @done x0 2 ok
    get_tuple_element x0 1 x1
    move x1 y1
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 4 '$socket'
    get_tuple_element x0 2 x1
    is_eq_exact @next x1 close
    get_tuple_element x0 3 x1
    is_eq_exact @next x1 y1
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    jump @finalize
@next:
    loop_rec_end @loop
@wait:
    wait @loop
@finalize:
    move y0 x0
    get_tuple_element x0 1 x0
    call_ext_last 1 prim_socket:nif_finalize_close/1 2
@done:
    deallocate 2
    return

; The native functions, replaced when the library is attached.
function nif_info/0
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_info/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_supports/0
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_supports/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_command/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_open/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_open/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_bind/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_connect/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_connect/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_listen/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_accept/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_send/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sendto/5
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sendmsg/5
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sendv/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sendfile/5
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sendfile/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sendfile/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_recv/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_recvfrom/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_recvmsg/5
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_close/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_shutdown/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_setopt/5
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_getopt/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_getopt/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_sockname/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_peername/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_ioctl/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_ioctl/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_ioctl/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_cancel/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function nif_finalize_close/1
    move notsup x0
    call_ext_only 1 quimbo:error/1
