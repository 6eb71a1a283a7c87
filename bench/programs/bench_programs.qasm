; bench_programs: the programs of the executable's benchmarks
; (bench/programs.cpp, bench/sockets.cpp, bench/tcp.cpp, bench/spawn_ports.cpp).
; Each program P(Count) does Count units of its work and answers the
; nanoseconds that work took on the monotonic clock, its preparation not
; counted; main/1 runs one and prints that figure.
;
;   drux -S 1 -- -noshell -pa DIR -s bench_programs main PROGRAM COUNT -s init stop
;
; The programs: fib (a unit is one fib(30)), ping_pong (one round trip
; between two processes), ring (one pass of a token around a ring of 10 000
; processes, the ring built before the clock starts), spawn (100 000
; processes spawned, each sending its parent one message as it ends), list
; (a list of 1 000 000 integers built, then reversed by lists:reverse/2) and
; maps (a map of 100 000 integer keys built by inserting one at a time, then
; every key looked up); over prim_socket on the loopback interface, echo
; (one round trip of 64 bytes to an echoing process over TCP) and bulk
; (1 MB sent through one TCP connection and read by another process in
; 64 KB reads), the connection's set-up not counted; inet_echo and
; inet_bulk, the same two over prim_inet (the tcp_inet driver); over ports,
; cat (/bin/cat started by a spawn port, 10 MB written to it and read back,
; the port closed) and decode4 (10^6 frames of {packet, 4} taken apart by
; decode_packet/3, the frames built before the clock starts); fib25 and
; fib25_traced (a unit is one fib(25), untraced, or with every call of the
; function traced to a process that discards the events).
module bench_programs
export main/1
export fib/1
export ping_pong/1
export ring/1
export spawn/1
export list/1
export maps/1
export fib_times/1
export fib25/1
export fib25_traced/1
export fib25_times/1
export discard/0
export ping/2
export pong/0
export ring_run/2
export ring_node/1
export spawn_times/1
export spawned/1
export list_times/1
export maps_times/1
export echo/1
export bulk/1
export echo_server/1
export bulk_reader/3
export inet_echo/1
export inet_bulk/1
export inet_echo_server/1
export inet_bulk_reader/3
export cat/1
export decode4/1

; main([Program, Count]), the -s call: prints Program(Count) and a new line.
function main/1
    allocate 1 1
    get_list x0 x1 x0
    move x1 y0
    get_list x0 x0 x1
    call_ext 1 quimbo:atom_to_list/1
    move #0 x1
    call 2 @decimal/2
    test_heap 2 1
    put_list x0 [] x2
    move bench_programs x0
    move y0 x1
    call_ext 3 quimbo:apply/3
    call_ext 1 quimbo:integer_to_list/1
    move "\n" x1
    call_ext 2 quimbo:append/2
    move x0 x1
    move stdout x0
    call_ext_last 2 quimbo:display_string/2 1

; decimal(Digits, Acc): Acc followed by the decimal digits, as an integer.
function decimal/2
@loop:
    is_nonempty_list @done x0
    get_list x0 x2 x0
    gc_bif2 @none 3 quimbo:'-'/2 x2 #48 x2
    gc_bif2 @none 3 quimbo:'*'/2 x1 #10 x1
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    jump @loop
@done:
    move x1 x0
    return

; timed(Function, Args): the nanoseconds that bench_programs:Function(Args...)
; takes.
function timed/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    move x0 y2
    move bench_programs x0
    move y0 x1
    move y1 x2
    call_ext 3 quimbo:apply/3
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    gc_bif2 @none 1 quimbo:'-'/2 x0 y2 x0
    deallocate 3
    return

; --- fib: calls and small-integer arithmetic

function fib/1
    test_heap 2 1
    put_list x0 [] x1
    move fib_times x0
    call_only 2 @timed/2

; fib_times(Count): fib(30) Count times, each result checked.
function fib_times/1
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 1 1
    move x0 y0
    move #30 x0
    call 1 @fib_n/1
    is_eq_exact @wrong x0 #832040
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @fib_times/1 1
@wrong:
    badmatch x0

; fib_n(N): N for N < 2, else fib_n(N - 1) + fib_n(N - 2).
function fib_n/1
    is_lt @recurse x0 #2
    return
@recurse:
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call 1 @fib_n/1
    move x0 y1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #2 x0
    call 1 @fib_n/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    deallocate 2
    return

; --- fib25, fib25_traced: fib(25) without tracing, and with every call of
; fib_n/1 traced to a process that discards the events

function fib25/1
    test_heap 2 1
    put_list x0 [] x1
    move fib25_times x0
    call_only 2 @timed/2

; fib25_traced(Count): as fib25, with call tracing on (the tracer process
; is spawned and the pattern set before the clock starts).
function fib25_traced/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move bench_programs x0
    move discard x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    test_heap 5 1
    put_tuple2 x0 (tracer x0)
    put_list x0 [] x2
    put_list call x2 x2
    bif0 quimbo:self/0 x0
    move true x1
    call_ext 3 qrts_internal:trace/3
    move {bench_programs, fib_n, 1} x0
    move true x1
    move [local] x2
    call_ext 3 qrts_internal:trace_pattern/3
    test_heap 2 0
    put_list y0 [] x1
    move fib25_times x0
    call 2 @timed/2
    move x0 y1
    move {bench_programs, fib_n, 1} x0
    move false x1
    move [local] x2
    call_ext 3 qrts_internal:trace_pattern/3
    move y1 x0
    deallocate 2
    return

; fib25_times(Count): fib(25) Count times, each result checked.
function fib25_times/1
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 1 1
    move x0 y0
    move #25 x0
    call 1 @fib_n/1
    is_eq_exact @wrong x0 #75025
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @fib25_times/1 1
@wrong:
    badmatch x0

; discard(): takes every message and drops it.
function discard/0
@loop:
    loop_rec @wait x0
    remove_message
    jump @loop
@wait:
    wait @loop

; --- ping_pong: round trips between two processes

function ping_pong/1
    allocate 1 1
    move x0 y0
    move bench_programs x0
    move pong x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    test_heap 4 1
    put_list y0 [] x1
    put_list x0 x1 x1
    move ping x0
    call_last 2 @timed/2 1

; ping(Pong, Left): sends {self(), Left} to Pong and waits for Left to come
; back, down to Left = 0, when Pong is told to stop.
function ping/2
    is_eq_exact @more x1 #0
    move stop x1
    send
    move ok x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    bif0 quimbo:self/0 x2
    test_heap 3 3
    put_tuple2 x1 (x2 x1)
    send
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 y1
    remove_message
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    move y0 x0
    call_last 2 @ping/2 2
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; pong(): answers each {From, Value} with Value until told to stop.
function pong/0
@loop:
    loop_rec @wait x0
    remove_message
    is_tuple @stop x0
    get_tuple_element x0 1 x1
    get_tuple_element x0 0 x0
    send
    jump @loop
@stop:
    move ok x0
    return
@wait:
    wait @loop

; --- ring: a token passed around a ring of processes

function ring/1
    allocate 1 1
    move x0 y0
    move #10000 x0
    bif0 quimbo:self/0 x1
    call 2 @build/2
    test_heap 4 1
    put_list y0 [] x1
    put_list x0 x1 x1
    move ring_run x0
    call_last 2 @timed/2 1

; build(N, Next): the first of N new ring nodes, the last of which passes to
; Next.
function build/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    allocate 1 2
    move x0 y0
    test_heap 2 2
    put_list x1 [] x2
    move bench_programs x0
    move ring_node x1
    call_ext 3 quimbo:spawn/3
    move x0 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    call_last 2 @build/2 1

; ring_run(First, Passes): sends the token Passes to First and, each time it
; comes back, sends it on lowered by one, until the token 1 is back. Passes
; is at least 1.
function ring_run/2
    allocate 1 2
    move x0 y0
@pass:
    move y0 x0
    send
@loop:
    loop_rec @wait x0
    remove_message
    is_eq_exact @again x0 #1
    move ok x0
    deallocate 1
    return
@again:
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x1
    jump @pass
@wait:
    wait @loop

; ring_node(Next): passes every token to Next; ends after passing the
; token 1.
function ring_node/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    move x0 x1
    move y0 x0
    send
    is_eq_exact @loop x0 #1
    move ok x0
    deallocate 1
    return
@wait:
    wait @loop

; --- spawn: processes started and ended

function spawn/1
    test_heap 2 1
    put_list x0 [] x1
    move spawn_times x0
    call_only 2 @timed/2

; spawn_times(Count): Count times, 100 000 processes spawned, then their
; 100 000 messages received.
function spawn_times/1
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 1 1
    move x0 y0
    move #100000 x0
    bif0 quimbo:self/0 x1
    call 2 @spawn_all/2
    move #100000 x0
    call 1 @collect/1
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @spawn_times/1 1

; spawn_all(N, Parent): N processes that run spawned(Parent).
function spawn_all/2
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    test_heap 2 2
    put_list x1 [] x2
    move bench_programs x0
    move spawned x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    call_last 2 @spawn_all/2 2

; spawned(Parent): tells Parent it ran, and ends.
function spawned/1
    move done x1
    send
    return

; collect(N): receives N messages.
function collect/1
    allocate 1 1
    move x0 y0
@loop:
    is_eq_exact @more y0 #0
    move ok x0
    deallocate 1
    return
@more:
    loop_rec @wait x0
    remove_message
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop
@wait:
    wait @more

; --- list: a long list built and reversed

function list/1
    test_heap 2 1
    put_list x0 [] x1
    move list_times x0
    call_only 2 @timed/2

; list_times(Count): Count times, [1, ..., 1 000 000] built and reversed,
; the head of the reversed list checked.
function list_times/1
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 1 1
    move x0 y0
    move #1000000 x0
    move [] x1
    call 2 @seq/2
    move [] x1
    call_ext 2 lists:reverse/2
    get_list x0 x0 x1
    is_eq_exact @wrong x0 #1000000
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @list_times/1 1
@wrong:
    badmatch x0

; seq(N, Acc): [1, ..., N | Acc].
function seq/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    test_heap 2 2
    put_list x0 x1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @seq/2

; --- maps: a map of many keys built and read

function maps/1
    test_heap 2 1
    put_list x0 [] x1
    move maps_times x0
    call_only 2 @timed/2

; maps_times(Count): Count times, a map of the keys K * 1000003 => K for K
; in 1 .. 100 000 built from the empty map, then every key looked up and its
; value checked. The keys are spread out so that no peer's table can keep
; them as an array.
function maps_times/1
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move #100000 x0
    move #{} x1
    call 2 @insert/2
    move x0 y1
    move #100000 x0
    move y1 x1
    call 2 @lookup/2
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @maps_times/1 2

; insert(N, Map): Map with K * 1000003 => K for K in 1 .. N. Like seq/2 and
; lookup/2 it loops by calling itself, as compiled code does: each call counts
; a reduction, so the process can be preempted and a collection that was
; postponed to a dirty scheduler gets to run.
function insert/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    gc_bif2 @none 2 quimbo:'*'/2 x0 #1000003 x2
    put_map_assoc @none x1 x1 3 (x2 x0)
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @insert/2

; lookup(N, Map): looks up K * 1000003 for K in 1 .. N, each found with
; value K.
function lookup/2
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    gc_bif2 @none 2 quimbo:'*'/2 x0 #1000003 x2
    get_map_elements @wrong x1 (x2 x3)
    is_eq_exact @wrong x3 x0
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @lookup/2
@wrong:
    badmatch x2

; --- sockets

; pair(Server, Args): a listening socket on the loopback interface, a
; process bench_sockets:Server(Accepted, Args...) on the connection it
; accepts, and the connected client socket, which is returned.
function pair/2
    allocate 4 2
    init_yregs (y2 y3)
    move x0 y0
    move x1 y1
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
    move kiv x1
    move #1004 x2
    move #65536 x3
    move #0 x4
    call_ext 5 prim_socket:nif_setopt/5
    move inet x0
    move stream x1
    move #6 x2
    call_ext 3 prim_socket:open/3
    get_tuple_element x0 1 y3
    move y2 x0
    get_tuple_element x0 1 x0
    call_ext 1 prim_socket:nif_sockname/1
    get_tuple_element x0 1 x1
    move y3 x0
    call_ext 2 prim_socket:connect/2
    move y2 x0
    move infinity x1
    call_ext 2 prim_socket:accept/2
    get_tuple_element x0 1 x0
    move y1 x1
    test_heap 2 2
    put_list x0 x1 x2
    move bench_programs x0
    move y0 x1
    call_ext 3 quimbo:spawn/3
    ; The new process owns the accepted socket from now on.
    move y3 x0
    deallocate 4
    return

; --- echo: round trips of 64 bytes

function echo/1
    allocate 4 1
    init_yregs (y1 y2 y3)
    move x0 y0
    move echo_server x0
    move [] x1
    call 2 @pair/2
    move x0 y1
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    move x0 y2
@loop:
    is_ne_exact @done y0 #0
    move y1 x0
    move <<"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef">> x1
    call_ext 2 prim_socket:send/2
    move y1 x0
    move #64 x1
    move infinity x2
    call_ext 3 prim_socket:recv/3
    is_tagged_tuple @wrong x0 2 ok
    gc_bif2 @info 0 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop
@done:
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    gc_bif2 @info 1 quimbo:'-'/2 x0 y2 y3
    move y1 x0
    call_ext 1 prim_socket:close/1
    move y3 x0
    deallocate 4
    return
@wrong:
    badmatch x0

; echo_server(Socket): sends back what it receives until the peer closes.
function echo_server/1
    allocate 1 1
    move x0 y0
@loop:
    move y0 x0
    move #0 x1
    move infinity x2
    call_ext 3 prim_socket:recv/3
    is_tagged_tuple @done x0 2 ok
    get_tuple_element x0 1 x1
    move y0 x0
    call_ext 2 prim_socket:send/2
    jump @loop
@done:
    move y0 x0
    call_ext_last 1 prim_socket:close/1 1

; --- bulk: megabytes through one connection

function bulk/1
    allocate 4 1
    init_yregs (y1 y2 y3)
    move x0 y0
    ; The reader, bulk_reader(Socket, Bytes, Main), answers when all came.
    gc_bif2 @info 1 quimbo:'*'/2 x0 #1048576 x0
    bif0 quimbo:self/0 x1
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x1
    move bulk_reader x0
    call 2 @pair/2
    move x0 y1
    move <<"0123456789abcdef">> x0
    move #65536 x1
    call_ext 2 binary:copy/2
    move x0 y3
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    move x0 y2
@loop:
    is_ne_exact @done y0 #0
    move y1 x0
    move y3 x1
    call_ext 2 prim_socket:send/2
    gc_bif2 @info 0 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop
@done:
@wait:
    loop_rec @idle x0
    remove_message
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    gc_bif2 @info 1 quimbo:'-'/2 x0 y2 y3
    move y1 x0
    call_ext 1 prim_socket:close/1
    move y3 x0
    deallocate 4
    return
@idle:
    wait @wait

; bulk_reader(Socket, Bytes, Main): reads Bytes bytes, then tells Main.
function bulk_reader/3
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
@loop:
    is_lt @done #0 y1
    move y0 x0
    move #0 x1
    move infinity x2
    call_ext 3 prim_socket:recv/3
    get_tuple_element x0 1 x0
    gc_bif1 @info 1 quimbo:byte_size/1 x0 x0
    gc_bif2 @info 1 quimbo:'-'/2 y1 x0 x0
    move x0 y1
    jump @loop
@done:
    move y2 x0
    move done x1
    send
    move y0 x0
    call_ext_last 1 prim_socket:close/1 3

; --- inet: the echo and bulk programs over prim_inet

; inet_pair(Server, Args): as pair/2, with sockets of prim_inet in binary
; mode (the accepted one reading up to 64 KB at a time), the server
; process made the accepted socket's owner.
function inet_pair/2
    allocate 4 2
    init_yregs (y2 y3)
    move x0 y0
    move x1 y1
    move tcp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 y2
    move y2 x0
    move loopback x1
    move #0 x2
    call_ext 3 prim_inet:bind/3
    get_tuple_element x0 1 y3
    move y2 x0
    move #1 x1
    call_ext 2 prim_inet:listen/2
    move y2 x0
    move [{mode, binary}, {buffer, 65536}] x1
    call_ext 2 prim_inet:setopts/2
    move tcp x0
    move inet x1
    call_ext 2 prim_inet:open/2
    get_tuple_element x0 1 x0
    move y3 x2
    move x0 y3
    move loopback x1
    move infinity x3
    call_ext 4 prim_inet:connect/4
    move y3 x0
    move [{mode, binary}] x1
    call_ext 2 prim_inet:setopts/2
    move y2 x0
    move infinity x1
    call_ext 2 prim_inet:accept/2
    get_tuple_element x0 1 x0
    move x0 y2
    move y1 x1
    test_heap 2 2
    put_list x0 x1 x2
    move bench_programs x0
    move y0 x1
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move y2 x0
    call_ext 2 prim_inet:controlling_process/2
    move y3 x0
    deallocate 4
    return

function inet_echo/1
    allocate 4 1
    init_yregs (y1 y2 y3)
    move x0 y0
    move inet_echo_server x0
    move [] x1
    call 2 @inet_pair/2
    move x0 y1
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    move x0 y2
@loop:
    is_ne_exact @done y0 #0
    move y1 x0
    move <<"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef">> x1
    call_ext 2 prim_inet:send/2
    move y1 x0
    move #64 x1
    move infinity x2
    call_ext 3 prim_inet:recv/3
    is_tagged_tuple @wrong x0 2 ok
    gc_bif2 @info 0 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop
@done:
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    gc_bif2 @info 1 quimbo:'-'/2 x0 y2 y3
    move y1 x0
    call_ext 1 prim_inet:close/1
    move y3 x0
    deallocate 4
    return
@wrong:
    badmatch x0

; inet_echo_server(Socket): sends back what it receives until the peer
; closes.
function inet_echo_server/1
    allocate 1 1
    move x0 y0
@loop:
    move y0 x0
    move #0 x1
    move infinity x2
    call_ext 3 prim_inet:recv/3
    is_tagged_tuple @done x0 2 ok
    get_tuple_element x0 1 x1
    move y0 x0
    call_ext 2 prim_inet:send/2
    jump @loop
@done:
    move y0 x0
    call_ext_last 1 prim_inet:close/1 1

function inet_bulk/1
    allocate 4 1
    init_yregs (y1 y2 y3)
    move x0 y0
    gc_bif2 @info 1 quimbo:'*'/2 x0 #1048576 x0
    bif0 quimbo:self/0 x1
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x1
    move inet_bulk_reader x0
    call 2 @inet_pair/2
    move x0 y1
    move <<"0123456789abcdef">> x0
    move #65536 x1
    call_ext 2 binary:copy/2
    move x0 y3
; --- ports: a program behind a spawn port, and the packet parser

; cat(Count): Count times 10 MB through /bin/cat and back.
function cat/1
    allocate 3 1
    init_yregs (y1 y2)
    move x0 y0
    move <<"0123456789abcdef">> x0
    move #655360 x1
    call_ext 2 binary:copy/2
    move x0 y1
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    move x0 y2
@loop:
    is_ne_exact @done y0 #0
    move y1 x0
    move y3 x1
    call_ext 2 prim_inet:send/2
    call 1 @cat_once/1
    gc_bif2 @info 0 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop
@done:
@wait:
    loop_rec @idle x0
    remove_message
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    gc_bif2 @info 1 quimbo:'-'/2 x0 y2 y3
    move y1 x0
    call_ext 1 prim_inet:close/1
    move y3 x0
    deallocate 4
    return
@idle:
    wait @wait

; inet_bulk_reader(Socket, Bytes, Main): reads Bytes bytes, then tells
; Main.
function inet_bulk_reader/3
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
@loop:
    is_lt @done #0 y1
    move y0 x0
    move #0 x1
    move infinity x2
    call_ext 3 prim_inet:recv/3
    get_tuple_element x0 1 x0
    gc_bif1 @info 1 quimbo:byte_size/1 x0 x0
    gc_bif2 @info 1 quimbo:'-'/2 y1 x0 x0
    move x0 y1
    jump @loop
@done:
    move y2 x0
    move done x1
    send
    move y0 x0
    call_ext_last 1 prim_inet:close/1 3
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    gc_bif2 @info 1 quimbo:'-'/2 x0 y2 x0
    deallocate 3
    return

; cat_once(Data): Data through a new cat and back; the port closed.
function cat_once/1
    allocate 2 1
    init_yregs (y0)
    move x0 y1
    move {spawn_executable, "/bin/cat"} x0
    move [binary] x1
    call_ext 2 qrts_internal:open_port/2
    call_ext 1 qrts_internal:await_result/1
    move x0 y0
    move y1 x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    gc_bif1 @info 0 quimbo:byte_size/1 y1 x0
    move x0 y1                 ; y1: the bytes still to come
@more:
    is_lt @done #0 y1
@receive:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    get_tuple_element x0 1 x1
    is_tagged_tuple @next x1 2 data
    remove_message
    get_tuple_element x1 1 x1
    gc_bif1 @info 2 quimbo:byte_size/1 x1 x1
    gc_bif2 @info 2 quimbo:'-'/2 y1 x1 x1
    move x1 y1
    jump @more
@next:
    loop_rec_end @receive
@wait:
    wait @receive
@done:
    move y0 x0
    call_ext 1 qrts_internal:port_close/1
    deallocate 2
    return

; decode4(Count): Count passes of decode_packet(4, ...) over 10^6 frames of
; 8 bytes each.
function decode4/1
    allocate 3 1
    init_yregs (y1 y2)
    move x0 y0
    move <<0, 0, 0, 8, "abcdefgh">> x0
    move #1000000 x1
    call_ext 2 binary:copy/2
    move x0 y1
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    move x0 y2
@loop:
    is_ne_exact @done y0 #0
    move y1 x0
    call 1 @decode4_all/1
    gc_bif2 @info 0 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop
@done:
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    gc_bif2 @info 1 quimbo:'-'/2 x0 y2 x0
    deallocate 3
    return

; decode4_all(Frames): decodes frame after frame until none is left.
function decode4_all/1
    allocate 0 1
@loop:
    is_ne_exact @done x0 <<>>
    move x0 x1
    move #4 x0
    move [] x2
    call_ext 3 quimbo:decode_packet/3
    get_tuple_element x0 2 x0
    jump @loop
@done:
    deallocate 0
    return
