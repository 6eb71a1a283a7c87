; sockets_fds: no descriptor is leaked. The program counts its open
; descriptors (the entries of /proc/self/fd) before and after 10000
; sockets opened and closed, and after 100 owners died with their sockets
; open, some of them while waiting in accept: a socket whose owner dies is
; closed by the runtime. The socket registry (socket_registry) lists the
; open sockets; once it lists none, every close has happened.
module sockets_fds
export main/1
export owner/2

function main/1
    allocate 2 1
    init_yregs (y0 y1)
    call 0 @count_fds/0
    move x0 y0

    move #10000 x0
    call 1 @cycles/1
    call 0 @count_fds/0
    gc_bif2 @info 1 quimbo:'-'/2 x0 y0 x0
    move leaked_after_10000_sockets x1
    call 2 @show/2

    ; 100 owners: even ones wait in accept on a listening socket, odd ones
    ; just keep an open datagram socket; then each is killed.
    move #100 y1
@spawn:
    is_ne_exact @spawned y1 #0
    bif0 quimbo:self/0 x1
    test_heap 4 2
    put_list x1 [] x1
    put_list y1 x1 x2
    move sockets_fds x0
    move owner x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @info 0 quimbo:'-'/2 y1 #1 x1
    move x1 y1
    jump @spawn
@spawned:
    ; Each owner says {ready, Pid} when its socket is open (and, for the
    ; even ones, the accept is waiting); then it is killed and its death
    ; awaited.
    move #100 y1
@kill:
    is_ne_exact @killed y1 #0
    call 0 @receive_any/0
    get_tuple_element x0 1 x0
    call 1 @kill_and_await/1
    gc_bif2 @info 0 quimbo:'-'/2 y1 #1 x1
    move x1 y1
    jump @kill
@killed:
    call 0 @await_no_sockets/0
    move sockets_listed x1
    call 2 @show/2
    call 0 @count_fds/0
    gc_bif2 @info 1 quimbo:'-'/2 x0 y0 x0
    move leaked_after_owners_died x1
    call 2 @show/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; cycles(N): opens and closes N sockets.
function cycles/1
    allocate 1 1
    move x0 y0
@loop:
    is_ne_exact @done y0 #0
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 x0
    call_ext 1 prim_socket:close/1
    gc_bif2 @info 0 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop
@done:
    deallocate 1
    return

; owner(N, Main): opens a socket, tells Main {ready, self()} and waits; an
; even N listens and waits in accept (a select armed on its socket).
function owner/2
    allocate 2 2
    move x0 y0
    move x1 y1
    gc_bif2 @info 2 quimbo:'rem'/2 x0 #2 x2
    is_eq_exact @datagram x2 #0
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
    call_ext 0 quimbo:make_ref/0
    move x0 x1
    move y0 x0
    get_tuple_element x0 1 x0
    call_ext 2 prim_socket:nif_accept/2
    jump @ready
@datagram:
    move inet x0
    move dgram x1
    move #17 x2
    call_ext 3 prim_socket:open/3
@ready:
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (ready x1)
    move y1 x0
    send
@wait:
    loop_rec @idle x0
    remove_message
    jump @wait
@idle:
    wait @wait

; kill_and_await(Pid): kills Pid and waits for its 'DOWN'.
function kill_and_await/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move process x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
    move x0 y1
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 'DOWN'
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y1
    remove_message
    deallocate 2
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_no_sockets(): asks the registry until it lists no socket (at most
; 100000 times); the number it listed last.
function await_no_sockets/0
    allocate 1 0
    init_yregs (y0)
    move #100000 y0
@loop:
    call_ext 0 socket_registry:which_sockets/0
    call_ext 1 quimbo:length/1
    is_ne_exact @done x0 #0
    is_ne_exact @done y0 #0
    gc_bif2 @info 1 quimbo:'-'/2 y0 #1 x1
    move x1 y0
    jump @loop
@done:
    deallocate 1
    return

; count_fds(): the number of the process's open descriptors.
function count_fds/0
    allocate 0 0
    move "/proc/self/fd" x0
    call_ext 1 prim_file:internal_name2native/1
    call_ext 1 prim_file:list_dir_nif/1
    get_tuple_element x0 1 x0
    call_ext_last 1 quimbo:length/1 0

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
