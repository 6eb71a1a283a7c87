; The socket registry: the process that knows every open socket. The
; native socket library tells it of each socket it opens
; ({'$socket', add, Socket}) and closes ({'$socket', del, Socket}); a socket
; that went away while sendfile still held a file asks it to close that
; file ({'$socket', sendfile_deferred_close, Socket}), which it does through
; prim_socket:nif_sendfile/1, on a dirty I/O scheduler. which_sockets/0
; lists the open sockets.
module socket_registry
export start/0
export loop/1
export which_sockets/0

; start(): the registry process, registered as socket_registry; its pid.
function start/0
    allocate 1 0
    init_yregs (y0)
    move socket_registry x0
    move loop x1
    move [#{}] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move x0 x1
    move socket_registry x0
    call_ext 2 quimbo:register/2
    move y0 x0
    deallocate 1
    return

; loop(Sockets): Sockets maps each open socket to true.
function loop/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    is_tagged_tuple @query x0 3 '$socket'
    get_tuple_element x0 1 x1
    get_tuple_element x0 2 x0
    is_eq_exact @del x1 add
    move true x1
    move y0 x2
    call_ext 3 maps:put/3
    move x0 y0
    jump @loop
@del:
    is_eq_exact @deferred x1 del
    move y0 x1
    call_ext 2 maps:remove/2
    move x0 y0
    jump @loop
@deferred:
    is_eq_exact @loop x1 sendfile_deferred_close
    get_tuple_element x0 1 x0
    call_ext 1 prim_socket:nif_sendfile/1
    jump @loop
@query:
    ; {which_sockets, From}: From gets {socket_registry, Sockets}.
    is_tagged_tuple @loop x0 2 which_sockets
    get_tuple_element x0 1 x1
    move x1 x0
    move y0 x1
    call 2 @reply/2
    jump @loop
@wait:
    wait @loop

function reply/2
    allocate 1 2
    move x0 y0
    move x1 x0
    call_ext 1 maps:keys/1
    test_heap 3 1
    put_tuple2 x1 (socket_registry x0)
    move y0 x0
    send
    deallocate 1
    return

; which_sockets(): the open sockets that use the registry.
function which_sockets/0
    bif0 quimbo:self/0 x0
    test_heap 3 1
    put_tuple2 x1 (which_sockets x0)
    move socket_registry x0
    send
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 2 socket_registry
    remove_message
    get_tuple_element x0 1 x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop
