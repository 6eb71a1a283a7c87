; ram_file: a file kept in memory behind a port of the built-in driver
; ram_file_drv. Each port command is one request, a command byte and its
; big-endian arguments; each gets one reply message, whose first byte says
; what it is: 0 ok, 1 an error (the errno's name follows), 2 data (a
; 4-byte length, then the bytes), 3 a number (4 bytes). Requests:
; 1 open (access flags: 1 read, 2 write; then the contents), 2 read
; (count), 3 seek (offset, signed; whence 0 start, 1 current, 2 end),
; 4 write (data), 14 truncate at the position, 17 pread (offset, count),
; 18 pwrite (offset, data), 30 get (the whole contents), 37 size,
; 9 sync (does nothing). An unknown command gets no reply.
module ram_file
export main/1

function main/1
    allocate 1 1
    init_yregs (y0)
    move {spawn, "ram_file_drv"} x0
    move [binary] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 y0
    move [{read_before_open, <<2, 0, 0, 0, 10>>},
          {size_before_open, <<37>>},
          {open_read_write, <<1, 0, 0, 0, 3, "0123456789">>},
          {write_at_start, <<4, "abc">>},
          ; Past the end: the gap reads as zeros.
          {pwrite_at_1000, <<18, 0, 0, 3, 232, "xyz">>},
          {pread_in_gap, <<17, 0, 0, 2, 88, 0, 0, 0, 4>>},
          {size, <<37>>},
          {seek_end_minus_3, <<3, 255, 255, 255, 253, 0, 0, 0, 2>>},
          ; Only 3 bytes are left: a short read, the position at the end.
          {read_100, <<2, 0, 0, 0, 100>>},
          {seek_current, <<3, 0, 0, 0, 0, 0, 0, 0, 1>>},
          {seek_before_start, <<3, 255, 255, 248, 48, 0, 0, 0, 2>>},
          {seek_bad_whence, <<3, 0, 0, 0, 0, 0, 0, 0, 7>>},
          {pread_offset_top_bit, <<17, 128, 0, 0, 0, 0, 0, 0, 1>>},
          {seek_to_4, <<3, 0, 0, 0, 4, 0, 0, 0, 0>>},
          {truncate, <<14>>},
          {size_after_truncate, <<37>>},
          {pread_at_end, <<17, 0, 0, 0, 4, 0, 0, 0, 1>>},
          {get, <<30>>},
          {sync, <<9>>},
          ; Command 5 is no request: its answer never comes, so the next
          ; reply is the size's.
          {unknown_then_size, [<<5>>, <<37>>]},
          {too_short, <<2, 0>>},
          {open_read_only, <<1, 0, 0, 0, 1, "ro">>},
          {truncate_read_only, <<14>>},
          {write_read_only, <<4, "x">>},
          {get_read_only, <<30>>}] x0
    move y0 x1
    call 2 @table/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 1

; table(Requests, Port): sends each {Label, Request} (a request, or a list
; of them sent together) and shows {Label, Reply}.
function table/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 y0
    get_tuple_element x0 0 y2
    get_tuple_element x0 1 x0
    move y1 x1
    call 2 @send/2
    move y1 x0
    call 1 @reply/1
    move y2 x1
    call 2 @show/2
    jump @loop
@done:
    deallocate 3
    return

; send(Requests, Port): one command per request.
function send/2
    allocate 2 2
    init_yregs (y0)
    move x1 y1
    is_binary @list x0
    move x0 x1
    move y1 x0
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    deallocate 2
    return
@list:
    move x0 y0
@next:
    is_nonempty_list @sent y0
    get_list y0 x1 y0
    move y1 x0
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    jump @next
@sent:
    deallocate 2
    return

; reply(Port): the bytes of the port's next message.
function reply/1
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

function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
