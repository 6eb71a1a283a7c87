; zlib: deflate and inflate streams over the native zlib library that is
; compiled into the runtime. on_load/0, which init calls at boot, attaches
; the library: its functions (the _nif ones at the end) replace the stubs
; below, which fail with notsup only until then.
;
; A stream belongs to the process that opened it (its controlling process,
; which set_controlling_process/2 hands on); any other process that uses it
; gets the exception not_on_controlling_process. Work on a stream happens
; in bounded native calls: deflate/3 and inflate/2 hand their data to the
; stream's input queue and then call the codec again and again, each call
; taking at most 64 KiB of input and giving at most 64 KiB of output, and
; charging the caller's time slice, so a long stream never holds a
; scheduler. safeInflate/2 makes one such call and answers what it got, so
; that a caller can stop inflating data that would grow beyond what it
; wants to hold (a small input can inflate to gigabytes).
;
;   Z = zlib:open(), ok = zlib:deflateInit(Z, best_compression),
;   Out = zlib:deflate(Z, Data, finish), ok = zlib:deflateEnd(Z),
;   zlib:close(Z)
;
; Arguments as atoms: Level none | default | best_speed | best_compression
; or 0..9; Method deflated; Strategy default | filtered | huffman_only |
; rle; Flush none | sync | full | finish; WindowBits 8..15 for the zlib
; header, -15..-8 for raw deflate data with no header, 24..31 (16 + Bits)
; for the gzip header (inflate also takes 40..47: zlib or gzip, found from
; the data); EndOfStream, what inflate does with data after the end of the
; stream: cut (drop it), reset (inflate it as the next stream) or error
; (data_error). Errors of the data raise data_error, of the arguments
; badarg or stream_error.
;
; compress/uncompress (zlib header), zip/unzip (raw) and gzip/gunzip (gzip
; header; gunzip inflates every member of concatenated gzip data) do all of
; it on one binary.
module zlib
export on_load/0
export open/0
export close/1
export set_controlling_process/2
export deflateInit/1
export deflateInit/2
export deflateInit/6
export deflateSetDictionary/2
export deflateReset/1
export deflateParams/3
export deflate/2
export deflate/3
export deflateEnd/1
export inflateInit/1
export inflateInit/2
export inflateInit/3
export inflateSetDictionary/2
export inflateGetDictionary/1
export inflateReset/1
export inflate/2
export safeInflate/2
export inflateEnd/1
export compress/1
export uncompress/1
export zip/1
export unzip/1
export gzip/1
export gunzip/1
export open_nif/0
export close_nif/1
export set_controller_nif/2
export deflateInit_nif/6
export deflateSetDictionary_nif/2
export deflateReset_nif/1
export deflateEnd_nif/1
export deflateParams_nif/3
export deflate_nif/4
export inflateInit_nif/3
export inflateSetDictionary_nif/2
export inflateGetDictionary_nif/1
export inflateReset_nif/1
export inflateEnd_nif/1
export inflate_nif/4
export getStash_nif/1
export clearStash_nif/1
export setStash_nif/2
export enqueue_nif/2

; on_load(): loads the native library; anything but ok is a badmatch, which
; ends the boot.
function on_load/0
    allocate 0 0
    move "zlib" x0
    move #0 x1
    call_ext 2 quimbo:load_nif/2
    is_eq_exact @failed x0 ok
    deallocate 0
    return
@failed:
    badmatch x0

function open/0
    call_ext_only 0 zlib:open_nif/0

function close/1
    call_ext_only 1 zlib:close_nif/1

function set_controlling_process/2
    call_ext_only 2 zlib:set_controller_nif/2

; ---------------------------------------------------------------------------
; Deflate

function deflateInit/1
    move default x1
    call_only 2 @deflateInit/2

; deflateInit(Z, Level): the zlib header, the largest window, memory level
; 8, the default strategy.
function deflateInit/2
    move deflated x2
    move #15 x3
    move #8 x4
    move default x5
    call_only 6 @deflateInit/6

; deflateInit(Z, Level, Method, WindowBits, MemLevel, Strategy): the atoms
; become the library's numbers (badarg for others); the library checks the
; numbers (stream_error).
function deflateInit/6
    allocate 6 6
    init_yregs (y5)
    move x0 y0
    move x2 y1
    move x3 y2
    move x4 y3
    move x5 y4
    move x1 x0
    call 1 @level/1
    move x0 y5
    move y1 x0
    call 1 @method/1
    move x0 y1
    move y4 x0
    call 1 @strategy/1
    move x0 x5
    move y0 x0
    move y5 x1
    move y1 x2
    move y2 x3
    move y3 x4
    call_ext_last 6 zlib:deflateInit_nif/6 6

; deflateSetDictionary(Z, Dictionary): the dictionary's Adler-32 checksum,
; which the inflating side will be asked for.
function deflateSetDictionary/2
    call_ext_only 2 zlib:deflateSetDictionary_nif/2

function deflateReset/1
    call_ext_only 1 zlib:deflateReset_nif/1

; deflateParams(Z, Level, Strategy): changes them between two deflate
; calls; stream_error when output is still pending (deflate with sync or
; full first).
function deflateParams/3
    allocate 3 3
    init_yregs (y2)
    move x0 y0
    move x2 y1
    move x1 x0
    call 1 @level/1
    move x0 y2
    move y1 x0
    call 1 @strategy/1
    move x0 x2
    move y0 x0
    move y2 x1
    call_ext_last 3 zlib:deflateParams_nif/3 3

function deflate/2
    move none x2
    call_only 3 @deflate/3

; deflate(Z, Data, Flush): the compressed bytes for Data (an I/O list) as
; an I/O list; with finish, the stream's end.
function deflate/3
    allocate 3 3
    init_yregs (y2)
    move x0 y0
    move x1 y1
    move x2 x0
    call 1 @flush/1
    move x0 y2
    move y0 x0
    move y1 x1
    call 2 @enqueue/2
    move y0 x0
    move y2 x1
    move [] x2
    call_last 3 @deflate_loop/3 3

; deflate_loop(Z, Flush, Outputs): calls the codec until it has taken all
; the queued input and given all its output; Outputs, the lists of output
; binaries so far, newest first.
function deflate_loop/3
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    move #65536 x1
    move #65536 x2
    move y1 x3
    call_ext 4 zlib:deflate_nif/4
    is_tagged_tuple @finished x0 2 continue
    get_tuple_element x0 1 x0
    test_heap 2 1
    put_list x0 y2 x2
    move y0 x0
    move y1 x1
    call_last 3 @deflate_loop/3 3
@finished:
    get_tuple_element x0 1 x0
    test_heap 2 1
    put_list x0 y2 x0
    move [] x1
    call_ext_last 2 lists:reverse/2 3

; deflateEnd(Z): ends the stream (the stream can be initialised again);
; data_error when input was still queued.
function deflateEnd/1
    call_ext_only 1 zlib:deflateEnd_nif/1

; ---------------------------------------------------------------------------
; Inflate

function inflateInit/1
    move #15 x1
    call_only 2 @inflateInit/2

function inflateInit/2
    move cut x2
    call_only 3 @inflateInit/3

; inflateInit(Z, WindowBits, EndOfStream).
function inflateInit/3
    allocate 2 3
    move x0 y0
    move x1 y1
    move x2 x0
    call 1 @end_of_stream/1
    move x0 x2
    move y0 x0
    move y1 x1
    call_ext_last 3 zlib:inflateInit_nif/3 2

function inflateSetDictionary/2
    call_ext_only 2 zlib:inflateSetDictionary_nif/2

function inflateGetDictionary/1
    call_ext_only 1 zlib:inflateGetDictionary_nif/1

function inflateReset/1
    call_ext_only 1 zlib:inflateReset_nif/1

; inflate(Z, Data): the inflated bytes of Data (an I/O list) as an I/O
; list. Data that needs a preset dictionary raises {need_dictionary,
; Adler}, Adler the checksum of the dictionary it was made with.
function inflate/2
    allocate 1 2
    move x0 y0
    call 2 @enqueue/2
    move y0 x0
    move [] x1
    call_last 2 @inflate_loop/2 1

; inflate_loop(Z, Outputs): as deflate_loop/3.
function inflate_loop/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move #65536 x1
    move #65536 x2
    move #0 x3
    call_ext 4 zlib:inflate_nif/4
    is_tagged_tuple @finished x0 2 continue
    get_tuple_element x0 1 x0
    test_heap 2 1
    put_list x0 y1 x1
    move y0 x0
    call_last 2 @inflate_loop/2 2
@finished:
    is_tagged_tuple @dictionary x0 2 finished
    get_tuple_element x0 1 x0
    test_heap 2 1
    put_list x0 y1 x0
    move [] x1
    call_ext_last 2 lists:reverse/2 2
@dictionary:
    get_tuple_element x0 1 x1
    test_heap 3 2
    put_tuple2 x0 (need_dictionary x1)
    call_ext_last 1 quimbo:error/1 2

; safeInflate(Z, Data): queues Data (an I/O list, [] to go on with what is
; queued) and makes one bounded codec call: {continue, Output} when there
; is more to come, {finished, Output} at the end of what was given,
; {need_dictionary, Adler, Output}. The caller decides whether to go on.
function safeInflate/2
    allocate 1 2
    move x0 y0
    call 2 @enqueue/2
    move y0 x0
    move #65536 x1
    move #65536 x2
    move #0 x3
    call_ext_last 4 zlib:inflate_nif/4 1

; inflateEnd(Z): ends the stream (the stream can be initialised again);
; data_error when the data ended before the end of the stream.
function inflateEnd/1
    call_ext_only 1 zlib:inflateEnd_nif/1

; enqueue(Z, Data): puts Data, an I/O list, on the stream's input queue,
; 256 binaries at a time.
function enqueue/2
    allocate 1 2
    move x0 y0
    move x1 x0
    is_binary @list x0
    test_heap 2 1
    put_list x0 [] x0
    jump @queue
@list:
    call_ext 1 quimbo:iolist_to_iovec/1
@queue:
    move x0 x1
    move y0 x0
    call_ext 2 zlib:enqueue_nif/2
    is_tagged_tuple @done x0 2 continue
    get_tuple_element x0 1 x1
    move y0 x0
    call_last 2 @enqueue/2 1
@done:
    deallocate 1
    return

; ---------------------------------------------------------------------------
; Whole binaries

function compress/1
    move #15 x1
    call_only 2 @deflate_all/2

function zip/1
    move #-15 x1
    call_only 2 @deflate_all/2

function gzip/1
    move #31 x1
    call_only 2 @deflate_all/2

function uncompress/1
    move #15 x1
    move cut x2
    call_only 3 @inflate_all/3

function unzip/1
    move #-15 x1
    move cut x2
    call_only 3 @inflate_all/3

; gunzip(Data): every member of concatenated gzip data, each inflated as the
; next stream.
function gunzip/1
    move #31 x1
    move reset x2
    call_only 3 @inflate_all/3

; deflate_all(Data, WindowBits): Data deflated as one stream at the default
; level, as a binary.
function deflate_all/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    call 0 @open/0
    move x0 y2
    move default x1
    move deflated x2
    move y1 x3
    move #8 x4
    move default x5
    call 6 @deflateInit/6
    move y2 x0
    move y0 x1
    move finish x2
    call 3 @deflate/3
    move x0 y0
    move y2 x0
    call 1 @deflateEnd/1
    move y2 x0
    call 1 @close/1
    move y0 x0
    call_ext_last 1 quimbo:iolist_to_binary/1 3

; inflate_all(Data, WindowBits, EndOfStream): Data inflated, as a binary;
; data_error when it is not a whole stream.
function inflate_all/3
    allocate 4 3
    init_yregs (y3)
    move x0 y0
    move x1 y1
    move x2 y2
    call 0 @open/0
    move x0 y3
    move y1 x1
    move y2 x2
    call 3 @inflateInit/3
    move y3 x0
    move y0 x1
    call 2 @inflate/2
    move x0 y0
    move y3 x0
    call 1 @inflateEnd/1
    move y3 x0
    call 1 @close/1
    move y0 x0
    call_ext_last 1 quimbo:iolist_to_binary/1 4

; ---------------------------------------------------------------------------
; The atoms of the arguments as the library's numbers

; level(Level): the compression level; an integer is the library's to check.
function level/1
    is_integer @named x0
    return
@named:
    select_val x0 @badarg (none @level0 default @default best_speed @speed best_compression @best)
@level0:
    move #0 x0
    return
@default:
    move #-1 x0
    return
@speed:
    move #1 x0
    return
@best:
    move #9 x0
    return
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

function method/1
    is_eq_exact @badarg x0 deflated
    move #8 x0
    return
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

function strategy/1
    select_val x0 @badarg (default @default filtered @filtered huffman_only @huffman rle @rle)
@default:
    move #0 x0
    return
@filtered:
    move #1 x0
    return
@huffman:
    move #2 x0
    return
@rle:
    move #3 x0
    return
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

function flush/1
    select_val x0 @badarg (none @no_flush sync @sync full @full finish @finish)
@no_flush:
    move #0 x0
    return
@sync:
    move #2 x0
    return
@full:
    move #3 x0
    return
@finish:
    move #4 x0
    return
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

function end_of_stream/1
    select_val x0 @badarg (error @error reset @reset cut @cut)
@error:
    move #0 x0
    return
@reset:
    move #1 x0
    return
@cut:
    move #2 x0
    return
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; ---------------------------------------------------------------------------
; The native functions, which on_load/0 puts in place of these stubs

function open_nif/0
    move notsup x0
    call_ext_only 1 quimbo:error/1

function close_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function set_controller_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function deflateInit_nif/6
    move notsup x0
    call_ext_only 1 quimbo:error/1

function deflateSetDictionary_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function deflateReset_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function deflateEnd_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function deflateParams_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function deflate_nif/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function inflateInit_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function inflateSetDictionary_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function inflateGetDictionary_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function inflateReset_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function inflateEnd_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function inflate_nif/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function getStash_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function clearStash_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function setStash_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function enqueue_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1
