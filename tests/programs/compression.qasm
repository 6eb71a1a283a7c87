; compression: the zlib module. Whole binaries made by another zlib
; implementation inflated; a table of damaged inputs, each raising
; data_error; a stream's states and their errors; deflate in pieces with a
; sync flush; concatenated gzip members under the three end-of-stream
; behaviours; a preset dictionary; a stream that only its controlling
; process may use; a small input that inflates to 8 MiB taken in bounded
; slices and dropped half way; and a 4 MiB stream inflated on one scheduler
; while another process keeps counting.
module compression
export main/1
export members/1
export intruder/2
export heir/2
export spin/1

; The text the literals below were made from, 135 bytes.
; "The quick brown fox jumps over the lazy dog. " three times.

function main/1
    allocate 0 1
    move [
        ; Made by another implementation: zlib header (level 9), gzip
        ; header, raw deflate data.
        {uncompress, zlib, uncompress, [<<120, 218, 11, 201, 72, 85, 40, 44, 205, 76, 206, 86, 72, 42, 202, 47,
            207, 83, 72, 203, 175, 80, 200, 42, 205, 45, 40, 86, 200, 47, 75, 45, 82, 40, 1, 74, 231, 36, 86, 85,
            42, 164, 228, 167, 235, 41, 132, 208, 76, 49, 0, 249, 60, 48, 118>>]},
        {gunzip, zlib, gunzip, [<<31, 139, 8, 0, 0, 0, 0, 0, 0, 3, 11, 201, 72, 85, 40, 44, 205, 76, 206, 86,
            72, 42, 202, 47, 207, 83, 72, 203, 175, 80, 200, 42, 205, 45, 40, 86, 200, 47, 75, 45, 82, 40, 1, 74,
            231, 36, 86, 85, 42, 164, 228, 167, 235, 41, 132, 208, 76, 49, 0, 88, 0, 30, 0, 135, 0, 0, 0>>]},
        {unzip, zlib, unzip, [<<11, 201, 72, 85, 40, 44, 205, 76, 206, 86, 72, 42, 202, 47, 207, 83, 72, 203,
            175, 80, 200, 42, 205, 45, 40, 86, 200, 47, 75, 45, 82, 40, 1, 74, 231, 36, 86, 85, 42, 164, 228, 167,
            235, 41, 132, 208, 76, 49, 0>>]},
        ; Two gzip members one after the other: both.
        {gunzip_two_members, zlib, gunzip, [<<31, 139, 8, 0, 0, 0, 0, 0, 0, 3, 43, 73, 45, 46, 1, 0, 12, 126,
            127, 216, 4, 0, 0, 0, 31, 139, 8, 0, 0, 0, 0, 0, 0, 3, 75, 203, 207, 7, 0, 33, 101, 115, 140, 3, 0, 0,
            0>>]},
        ; Damaged inputs: never a crash, always data_error.
        {not_compressed, zlib, uncompress, [<<"plain text, not deflate data">>]},
        {empty, zlib, uncompress, [<<>>]},
        ; The zlib stream above cut after 20 bytes: it never ends.
        {truncated_zlib, zlib, uncompress, [<<120, 218, 11, 201, 72, 85, 40, 44, 205, 76, 206, 86, 72, 42, 202,
            47, 207, 83, 72, 203>>]},
        ; Its Adler-32 checksum's last byte changed.
        {bad_adler, zlib, uncompress, [<<120, 218, 11, 201, 72, 85, 40, 44, 205, 76, 206, 86, 72, 42, 202, 47,
            207, 83, 72, 203, 175, 80, 200, 42, 205, 45, 40, 86, 200, 47, 75, 45, 82, 40, 1, 74, 231, 36, 86, 85,
            42, 164, 228, 167, 235, 41, 132, 208, 76, 49, 0, 249, 60, 48, 119>>]},
        ; The gzip member without its 4-byte length trailer.
        {truncated_gzip_member, zlib, gunzip, [<<31, 139, 8, 0, 0, 0, 0, 0, 0, 3, 11, 201, 72, 85, 40, 44, 205,
            76, 206, 86, 72, 42, 202, 47, 207, 83, 72, 203, 175, 80, 200, 42, 205, 45, 40, 86, 200, 47, 75, 45, 82,
            40, 1, 74, 231, 36, 86, 85, 42, 164, 228, 167, 235, 41, 132, 208, 76, 49, 0, 88, 0, 30, 0>>]},
        ; The gzip member with a wrong CRC-32.
        {bad_gzip_crc, zlib, gunzip, [<<31, 139, 8, 0, 0, 0, 0, 0, 0, 3, 11, 201, 72, 85, 40, 44, 205, 76, 206,
            86, 72, 42, 202, 47, 207, 83, 72, 203, 175, 80, 200, 42, 205, 45, 40, 86, 200, 47, 75, 45, 82, 40, 1,
            74, 231, 36, 86, 85, 42, 164, 228, 167, 235, 41, 132, 208, 76, 49, 0, 88, 0, 30, 1, 135, 0, 0, 0>>]},
        ; A gzip member followed by bytes that are no gzip header.
        {gzip_then_junk, zlib, gunzip, [<<31, 139, 8, 0, 0, 0, 0, 0, 0, 3, 43, 73, 45, 46, 1, 0, 12, 126, 127,
            216, 4, 0, 0, 0, "junk">>]},
        ; zlib data where a gzip header is expected.
        {zlib_as_gzip, zlib, gunzip, [<<120, 156, 43, 73, 45, 46, 1, 0, 4, 93, 1, 193>>]},
        ; A deflate block of a reserved type (3).
        {reserved_block, zlib, unzip, [<<7, 0>>]},
        ; The two members through one stream under each end-of-stream
        ; behaviour: error raises at the second member, reset inflates it
        ; as the next stream, cut drops it.
        {eos_error, compression, members, [error]},
        {eos_reset, compression, members, [reset]},
        {eos_cut, compression, members, [cut]}] x0
    call 1 @table/1
    call 0 @states/0
    call 0 @dictionary/0
    call 0 @controller/0
    call 0 @bomb/0
    call 0 @progress/0
    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; table(Rows): attempt/4 of each {Label, Module, Function, Args}.
function table/1
    is_nonempty_list @done x0
    allocate 1 1
    get_list x0 x0 y0
    get_tuple_element x0 1 x1
    get_tuple_element x0 2 x2
    get_tuple_element x0 3 x3
    get_tuple_element x0 0 x0
    call 4 @attempt/4
    move y0 x0
    call_last 1 @table/1 1
@done:
    move ok x0
    return

; attempt(Label, Module, Function, Args): prints {Label, Result}, or
; {Label, Class, Reason} when the call raises.
function attempt/4
    allocate 2 4
    move x0 y0
    try y1 @caught
    move x1 x0
    move x2 x1
    move x3 x2
    call_ext 3 quimbo:apply/3
    try_end y1
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    call_ext 1 quimbo:display/1
    deallocate 2
    return
@caught:
    try_case y1
    test_heap 4 2
    put_tuple2 x0 (y0 x0 x1)
    call_ext 1 quimbo:display/1
    deallocate 2
    return

; show(Label, Value): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; members(EndOfStream): the two gzip members of the table inflated through
; one stream, as a binary.
function members/1
    allocate 1 1
    move x0 y0
    call_ext 0 zlib:open/0
    move y0 x2
    move x0 y0
    move #31 x1
    call_ext 3 zlib:inflateInit/3
    move y0 x0
    move <<31, 139, 8, 0, 0, 0, 0, 0, 0, 3, 43, 73, 45, 46, 1, 0, 12, 126, 127, 216, 4, 0, 0, 0, 31, 139, 8,
        0, 0, 0, 0, 0, 0, 3, 75, 203, 207, 7, 0, 33, 101, 115, 140, 3, 0, 0, 0>> x1
    call_ext 2 zlib:inflate/2
    call_ext_last 1 quimbo:iolist_to_binary/1 1

; states(): a stream's life and the errors of calls in the wrong state.
function states/0
    allocate 3 0
    init_yregs (y0 y1 y2)
    call_ext 0 zlib:open/0
    move x0 y0
    test_heap 4 1
    put_list <<"x">> [] x1
    put_list x0 x1 x3
    move deflate_before_init x0
    move zlib x1
    move deflate x2
    call 4 @attempt/4
    move y0 x0
    move best_speed x1
    call_ext 2 zlib:deflateInit/2
    move init x1
    call 2 @show/2
    test_heap 2 0
    put_list y0 [] x3
    move init_twice x0
    move zlib x1
    move deflateInit x2
    call 4 @attempt/4
    test_heap 6 0
    put_list sideways [] x3
    put_list <<"x">> x3 x3
    put_list y0 x3 x3
    move bad_flush x0
    move zlib x1
    move deflate x2
    call 4 @attempt/4
    ; Deflate in two pieces, the first ended by a sync flush (all its
    ; input can be inflated from the bytes given so far), the second by
    ; the stream's end.
    move y0 x0
    move <<"first ">> x1
    move sync x2
    call_ext 3 zlib:deflate/3
    move x0 y1
    move y0 x0
    move [<<"second">>, " third"] x1
    move finish x2
    call_ext 3 zlib:deflate/3
    move x0 y2
    move y0 x0
    call_ext 1 zlib:deflateEnd/1
    ; The sync-flushed first piece alone inflates to its input.
    move y0 x0
    move #15 x1
    call_ext 2 zlib:inflateInit/2
    move y0 x0
    move y1 x1
    call_ext 2 zlib:inflate/2
    call_ext 1 quimbo:iolist_to_binary/1
    move sync_flushed x1
    call 2 @show/2
    ; It is not the stream's end: ending the stream here loses data.
    test_heap 2 0
    put_list y0 [] x3
    move end_early x0
    move zlib x1
    move inflateEnd x2
    call 4 @attempt/4
    ; The failed end left the stream in state none: both pieces again.
    move y0 x0
    call_ext 1 zlib:inflateInit/1
    test_heap 4 0
    put_list y2 [] x1
    put_list y1 x1 x1
    move y0 x0
    call_ext 2 zlib:inflate/2
    call_ext 1 quimbo:iolist_to_binary/1
    move pieces x1
    call 2 @show/2
    move y0 x0
    call_ext 1 zlib:inflateEnd/1
    move inflate_end x1
    call 2 @show/2
    ; Closed is final.
    move y0 x0
    call_ext 1 zlib:close/1
    test_heap 2 0
    put_list y0 [] x3
    move close_twice x0
    move zlib x1
    move close x2
    call 4 @attempt/4
    test_heap 2 0
    put_list y0 [] x3
    move init_after_close x0
    move zlib x1
    move inflateInit x2
    call_last 4 @attempt/4 3

; dictionary(): deflate with a preset dictionary; the inflating side is
; asked for it by its checksum, refuses a wrong one and takes the right one.
function dictionary/0
    allocate 3 0
    init_yregs (y0 y1 y2)
    call_ext 0 zlib:open/0
    move x0 y0
    call_ext 1 zlib:deflateInit/1
    move y0 x0
    move <<"quick brown fox lazy dog">> x1
    call_ext 2 zlib:deflateSetDictionary/2
    move dictionary_id x1
    call 2 @show/2
    move y0 x0
    move <<"The quick brown fox jumps over the lazy dog.">> x1
    move finish x2
    call_ext 3 zlib:deflate/3
    move x0 y1
    move y0 x0
    call_ext 1 zlib:deflateEnd/1
    move y0 x0
    call_ext 1 zlib:inflateInit/1
    test_heap 4 0
    put_list y1 [] x3
    put_list y0 x3 x3
    move needs x0
    move zlib x1
    move inflate x2
    call 4 @attempt/4
    test_heap 4 0
    put_list <<"the wrong words">> [] x3
    put_list y0 x3 x3
    move wrong_dictionary x0
    move zlib x1
    move inflateSetDictionary x2
    call 4 @attempt/4
    move y0 x0
    move <<"quick brown fox lazy dog">> x1
    call_ext 2 zlib:inflateSetDictionary/2
    move y0 x0
    move [] x1
    call_ext 2 zlib:inflate/2
    call_ext 1 quimbo:iolist_to_binary/1
    move with_dictionary x1
    call 2 @show/2
    move y0 x0
    call_ext 1 zlib:inflateGetDictionary/1
    gc_bif1 @none 1 quimbo:byte_size/1 x0 x0
    move dictionary_now x1
    call_last 2 @show/2 3

; controller(): another process may not use the stream; handed on, only
; the new controlling process may.
function controller/0
    allocate 3 0
    init_yregs (y0 y1 y2)
    call_ext 0 zlib:open/0
    move x0 y0
    call_ext 1 zlib:inflateInit/1
    bif0 quimbo:self/0 x0
    test_heap 4 1
    put_list y0 [] x1
    put_list x0 x1 x2
    move compression x0
    move intruder x1
    call_ext 3 quimbo:spawn/3
    call 0 @await_done/0
    bif0 quimbo:self/0 x0
    test_heap 4 1
    put_list y0 [] x1
    put_list x0 x1 x2
    move compression x0
    move heir x1
    call_ext 3 quimbo:spawn/3
    move x0 y1
    move y0 x0
    move y1 x1
    call_ext 2 zlib:set_controlling_process/2
    test_heap 2 0
    put_list y0 [] x3
    move old_controller x0
    move zlib x1
    move inflateReset x2
    call 4 @attempt/4
    move y1 x0
    move go x1
    send
    call_last 0 @await_done/0 3

function await_done/0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 done
    remove_message
    move ok x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; intruder(Parent, Z): uses a stream it does not control.
function intruder/2
    allocate 1 2
    move x0 y0
    test_heap 2 2
    put_list x1 [] x3
    move intruder x0
    move zlib x1
    move inflateReset x2
    call 4 @attempt/4
    move y0 x0
    move done x1
    send
    deallocate 1
    return

; heir(Parent, Z): uses the stream once it has been handed over (go).
function heir/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    remove_message
    test_heap 2 0
    put_list y1 [] x3
    move heir x0
    move zlib x1
    move inflateReset x2
    call 4 @attempt/4
    move y0 x0
    move done x1
    send
    deallocate 2
    return
@wait:
    wait @loop

; bomb(): 8 MiB of zeros deflate to a few KiB. safeInflate/2 gives the
; output in slices of at most 64 KiB; after 8 of them the stream is closed
; with the rest never inflated.
function bomb/0
    allocate 2 0
    init_yregs (y0 y1)
    move #8 x0
    move #9 x1
    call 2 @zeros_stream/2
    move x0 y0
    gc_bif1 @none 1 quimbo:byte_size/1 x0 x0
    is_lt @large x0 #16384
    move small x0
    jump @sized
@large:
    move large x0
@sized:
    move bomb_size x1
    call 2 @show/2
    call_ext 0 zlib:open/0
    move x0 y1
    call_ext 1 zlib:inflateInit/1
    move y1 x0
    move y0 x1
    move #8 x2
    move [] x3
    call 4 @slices/4
    move bomb_slices x1
    call 2 @show/2
    move y1 x0
    call_ext 1 zlib:close/1
    move bomb_dropped x1
    call_last 2 @show/2 2

; slices(Z, Data, N, Sizes): the sizes of N slices that safeInflate gives,
; the first for Data and the next for what is still queued.
function slices/4
    is_eq_exact @more x2 #0
    move x3 x0
    move [] x1
    call_ext_only 2 lists:reverse/2
@more:
    allocate 3 4
    move x0 y0
    move x2 y1
    move x3 y2
    call_ext 2 zlib:safeInflate/2
    is_tagged_tuple @other x0 2 continue
    get_tuple_element x0 1 x0
    call_ext 1 quimbo:iolist_size/1
    test_heap 2 1
    put_list x0 y2 y2
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x2
    move y0 x0
    move [] x1
    move y2 x3
    call_last 4 @slices/4 3
@other:
    deallocate 3
    return

; zeros_stream(MiB, Level): a zlib stream of MiB mebibytes of zeros
; deflated at Level, one mebibyte per deflate call.
function zeros_stream/2
    allocate 4 2
    init_yregs (y2 y3)
    move x0 y0
    move x1 y1
    call_ext 0 zlib:open/0
    move x0 y2
    move y1 x1
    call_ext 2 zlib:deflateInit/2
    move <<0>> x0
    move #1048576 x1
    call_ext 2 binary:copy/2
    move x0 y1
    move [] y3
@loop:
    is_eq_exact @more y0 #0
    move y2 x0
    move <<>> x1
    move finish x2
    call_ext 3 zlib:deflate/3
    test_heap 2 1
    put_list x0 y3 x0
    move [] x1
    call_ext 2 lists:reverse/2
    call_ext 1 quimbo:iolist_to_binary/1
    move x0 y0
    move y2 x0
    call_ext 1 zlib:close/1
    move y0 x0
    deallocate 4
    return
@more:
    move y2 x0
    move y1 x1
    call_ext 2 zlib:deflate/2
    test_heap 2 1
    put_list x0 y3 y3
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 y0
    jump @loop

; progress(): with one scheduler online, 4 MiB stored without compression
; (level none, so inflating takes 4 MiB of input) inflated by this process
; while another counts. The count moves during the inflate: each bounded
; native call charges this process's time slice, and the one scheduler
; switches between the two processes.
function progress/0
    allocate 6 0
    init_yregs (y0 y1 y2 y3 y4 y5)
    move schedulers_online x0
    move #1 x1
    call_ext 2 quimbo:system_flag/2
    move x0 y0
    move #4 x0
    move none x1
    call 2 @zeros_stream/2
    move x0 y1
    call_ext 0 zlib:open/0
    move x0 y4
    call_ext 1 zlib:inflateInit/1
    move progress x0
    move [public] x1
    call_ext 2 qts:new/2
    move x0 y2
    move {count, 0} x1
    call_ext 2 qts:insert/2
    move y2 x0
    test_heap 2 1
    put_list x0 [] x2
    move compression x0
    move spin x1
    call_ext 3 quimbo:spawn/3
    move x0 y3
    move y2 x0
    move count x1
    move #2 x2
    call_ext 3 qts:lookup_element/3
    move x0 y5
    move y4 x0
    move y1 x1
    call_ext 2 zlib:inflate/2
    call_ext 1 quimbo:iolist_size/1
    move x0 y1
    move y2 x0
    move count x1
    move #2 x2
    call_ext 3 qts:lookup_element/3
    is_lt @still y5 x0
    move true x0
    jump @shown
@still:
    move false x0
@shown:
    test_heap 5 1
    put_tuple2 x0 (inflated y1 counter_moved x0)
    call_ext 1 quimbo:display/1
    move y3 x0
    move kill x1
    call_ext 2 quimbo:exit/2
    move y4 x0
    call_ext 1 zlib:close/1
    move schedulers_online x0
    move y0 x1
    call_ext_last 2 quimbo:system_flag/2 6

; spin(Table): counts in the table for ever.
function spin/1
    allocate 1 1
    move x0 y0
@loop:
    move y0 x0
    move count x1
    move #1 x2
    call_ext 3 qts:update_counter/3
    jump @loop
