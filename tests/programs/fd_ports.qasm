; fd_ports: ports on descriptors that exist already ({fd, In, Out}), over
; a pipe this program makes: a named pipe (mkfifo, run through a spawn
; port) opened twice with prim_file, once to read and once to write. The
; port writes into the pipe (through the async thread pool: a write may
; block) and reads back what comes out of it.
;
; Shown: bytes and a megabyte through the pipe and back; {packet, 2}
; framing; closing the port leaves both descriptors open (prim_file still
; writes and reads them); a descriptor that cannot be one is refused.
module fd_ports
export main/1

function main/1
    ; y0 the pipe's name (native; later a CRC-32), y1 its read handle, y2
    ; its write handle, y3 the port.
    allocate 4 1
    init_yregs (y0 y1 y2 y3)
    get_tl x0 x0
    get_hd x0 x0
    move "/pipe" x1
    call_ext 2 quimbo:'++'/2
    move x0 y0
    test_heap 2 1
    put_list x0 [] x0
    test_heap 3 1
    put_tuple2 x1 (args x0)
    test_heap 4 2
    put_list x1 [] x1
    put_list exit_status x1 x1
    move {spawn_executable, "/usr/bin/mkfifo"} x0
    call 2 @run/2
    move mkfifo x1
    call 2 @show/2
    move y0 x0
    call_ext 1 prim_file:internal_name2native/1
    move x0 y0

    ; Opened for reading and writing, the pipe never blocks the open, and
    ; the writer's open finds a reader.
    move y0 x0
    move [read, write] x1
    call_ext 2 prim_file:open_nif/2
    get_tuple_element x0 1 y1
    move y0 x0
    move [write] x1
    call_ext 2 prim_file:open_nif/2
    get_tuple_element x0 1 y2

    move y1 x0
    call 1 @descriptor/1
    move x0 y3
    move y2 x0
    call 1 @descriptor/1
    move x0 x2
    move y3 x1
    test_heap 4 3
    put_tuple2 x0 (fd x1 x2)
    move x0 y3                 ; y3: {fd, In, Out} for now
    move [binary] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 x1
    move y3 x2
    move x1 y3                 ; y3: the port
    is_port @failed x1

    move y3 x0
    move <<"ping">> x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    move y3 x0
    call 1 @next_data/1
    move ping x1
    call 2 @show/2

    ; A megabyte: more than the pipe holds, so the write waits on an async
    ; thread while the port reads.
    move <<"0123456789abcdef">> x0
    move #65536 x1
    call_ext 2 binary:copy/2
    move x0 y0                 ; y0: the megabyte, then its CRC-32
    move x0 x1
    move y3 x0
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    move #0 x0
    move y0 x1
    call_ext 2 quimbo:crc32/2
    move x0 y0
    move y3 x0
    move #1048576 x1
    move #0 x2
    move #0 x3
    call 4 @drain/4
    get_tuple_element x0 0 x0
    bif2 @info quimbo:'=:='/2 x0 y0 x0
    move megabyte_crc_matches x1
    call 2 @show/2

    move y3 x0
    call 1 @close_port/1
    ; The descriptors were the program's: they are still open.
    move y2 x0
    move [<<"after">>] x1
    call_ext 2 prim_file:write_nif/2
    move y1 x0
    move #5 x1
    call_ext 2 prim_file:read_nif/2
    move still_open x1
    call 2 @show/2

    ; {packet, 2}: each command gets a 2-byte length before it; what comes
    ; back is cut at those lengths again.
    move y1 x0
    call 1 @descriptor/1
    move x0 y3
    move y2 x0
    call 1 @descriptor/1
    test_heap 4 1
    put_tuple2 x0 (fd y3 x0)
    move [binary, {packet, 2}] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 y3
    move y3 x0
    move "abc" x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    move y3 x0
    move ["de", <<"fg">>] x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    move y3 x0
    call 1 @next_data/1
    move packet x1
    call 2 @show/2
    move y3 x0
    call 1 @next_data/1
    move packet x1
    call 2 @show/2
    move y3 x0
    call 1 @close_port/1

    ; Not a descriptor.
    move {fd, -1, 1} x0
    move [] x1
    call_ext 2 qrts_internal:open_port/2
    move negative_fd x1
    call 2 @show/2

    move y1 x0
    call_ext 1 prim_file:close_nif/1
    move y2 x0
    call_ext 1 prim_file:close_nif/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 4
@failed:
    move x2 x0
    move open_failed x1
    call 2 @show/2
    move #1 x0
    call_ext_last 1 quimbo:halt/1 4

; descriptor(Handle): the descriptor number behind a prim_file handle (its
; native handle is the number's four bytes, low byte first).
function descriptor/1
    allocate 0 1
    call_ext 1 prim_file:get_handle_nif/1
    call_ext 1 quimbo:binary_to_list/1
    get_list x0 x1 x0
    get_hd x0 x0
    gc_bif2 @info 2 quimbo:'*'/2 x0 #256 x0
    gc_bif2 @info 2 quimbo:'+'/2 x0 x1 x0
    deallocate 0
    return

; close_port(Port): closes the port and waits until it is gone. A port
; whose output is still being written stays open until it is, reading its
; input descriptor meanwhile: the descriptors are the program's alone only
; once the port has gone.
function close_port/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move port x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
    move x0 y1
    move y0 x0
    call_ext 1 qrts_internal:port_close/1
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

; next_data(Port): the data of the next {Port, {data, Data}}.
function next_data/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    get_tuple_element x0 1 x1
    is_tagged_tuple @next x1 2 data
    remove_message
    get_tuple_element x1 1 x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; drain(Port, Left, Crc, Count): receives {Port, {data, Bytes}} until Left
; bytes came; {the CRC-32 of them all, the number of messages}.
function drain/4
    allocate 4 4
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
@more:
    is_eq_exact @receive y1 #0
    test_heap 3 0
    put_tuple2 x0 (y2 y3)
    deallocate 4
    return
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
    gc_bif1 @info 2 quimbo:byte_size/1 x1 x2
    gc_bif2 @info 3 quimbo:'-'/2 y1 x2 y1
    gc_bif2 @info 2 quimbo:'+'/2 y3 #1 y3
    move y2 x0
    call_ext 2 quimbo:crc32/2
    move x0 y2
    jump @more
@next:
    loop_rec_end @receive
@wait:
    wait @receive

; run(PortName, Settings): {Output, ExitStatus} of a program, or the error
; of the open.
function run/2
    allocate 2 2
    init_yregs (y0 y1)
    call_ext 2 qrts_internal:open_port/2
    is_reference @failed x0
    call_ext 1 qrts_internal:await_result/1
    is_port @failed x0
    move x0 y0
    move [] y1
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    get_tuple_element x0 1 x1
    remove_message
    is_tagged_tuple @data x1 2 exit_status
    get_tuple_element x1 1 x1
    test_heap 3 2
    put_tuple2 x0 (y1 x1)
    deallocate 2
    return
@data:
    get_tuple_element x1 1 x1
    move y1 x0
    call_ext 2 quimbo:append/2
    move x0 y1
    jump @loop
@next:
    loop_rec_end @loop
@wait:
    wait @loop
@failed:
    deallocate 2
    return

function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
