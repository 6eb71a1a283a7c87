; bench_compression: the runtime's side of bench/compression.cpp. Started as
;   drux -S 1 -- -noshell -pa DIR -s bench_compression main OP MIB FILE -s init stop
; it reads FILE and prints the nanoseconds that OP took, through the zlib
; and zstd modules as a program uses them:
;   deflate          MIB copies of FILE (one mebibyte of sample data) as
;                    one zlib stream at the default level
;   inflate          the zlib stream FILE inflated
;   zstd_compress    MIB copies of FILE as one zstd frame at the default
;                    level, fed a mebibyte a call
;   zstd_decompress  the zstd frame FILE decompressed
module bench_compression
export main/1

function main/1
    allocate 3 1
    init_yregs (y1 y2)
    get_list x0 y0 x0
    get_list x0 x1 x0
    move x1 y1
    get_hd x0 x0
    call_ext 1 quimbo:atom_to_list/1
    call_ext 1 prim_file:internal_name2native/1
    call_ext 1 prim_file:read_file_nif/1
    get_tuple_element x0 1 y2
    move y1 x0
    call_ext 1 quimbo:atom_to_list/1
    move #0 x1
    call 2 @decimal/2
    move x0 x1
    move y2 x0
    move y0 x2
    call 3 @timed/3
    call_ext 1 quimbo:integer_to_list/1
    move "\n" x1
    call_ext 2 quimbo:append/2
    move x0 x1
    move stdout x0
    call_ext_last 2 quimbo:display_string/2 3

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

; timed(Data, MiB, Op): the nanoseconds of Op on Data.
function timed/3
    allocate 4 3
    init_yregs (y3)
    move x0 y0
    move x1 y1
    move x2 y2
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    move x0 y3
    move y0 x0
    move y1 x1
    select_val y2 @info (deflate @deflate inflate @inflate zstd_compress @zstd_compress zstd_decompress @zstd_decompress)
@deflate:
    call 2 @deflate/2
    jump @stop
@inflate:
    call 1 @inflate/1
    jump @stop
@zstd_compress:
    call 2 @zstd_compress/2
    jump @stop
@zstd_decompress:
    call 1 @zstd_decompress/1
@stop:
    move nanosecond x0
    call_ext 1 quimbo:monotonic_time/1
    gc_bif2 @none 1 quimbo:'-'/2 x0 y3 x0
    deallocate 4
    return

; deflate(Sample, MiB): one zlib stream of MiB copies of Sample.
function deflate/2
    allocate 4 2
    init_yregs (y2 y3)
    move x0 y0
    move x1 y1
    call_ext 0 zlib:open/0
    move x0 y2
    call_ext 1 zlib:deflateInit/1
    move [] y3
@loop:
    is_eq_exact @more y1 #0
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
    move y0 x1
    call_ext 2 zlib:deflate/2
    test_heap 2 1
    put_list x0 y3 y3
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 y1
    jump @loop

; inflate(Stream): the inflated bytes, as an I/O list.
function inflate/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    call_ext 0 zlib:open/0
    move x0 y1
    call_ext 1 zlib:inflateInit/1
    move y1 x0
    move y0 x1
    call_ext 2 zlib:inflate/2
    move x0 y0
    move y1 x0
    call_ext 1 zlib:close/1
    move y0 x0
    deallocate 2
    return

; zstd_compress(Sample, MiB): one zstd frame of MiB copies of Sample, fed
; one copy a call.
function zstd_compress/2
    allocate 4 2
    init_yregs (y2 y3)
    move x0 y0
    move x1 y1
    call_ext 0 zstd:init_compress_nif/0
    move x0 y2
    move [] y3
@loop:
    is_eq_exact @more y1 #0
    move compress_stream_nif x0
    move y2 x1
    move <<>> x2
    move true x3
    move y3 x4
    call 5 @feed/5
    move [] x1
    call_ext 2 lists:reverse/2
    call_ext_last 1 quimbo:iolist_to_binary/1 4
@more:
    move compress_stream_nif x0
    move y2 x1
    move y0 x2
    move false x3
    move y3 x4
    call 5 @feed/5
    move x0 y3
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 y1
    jump @loop

; zstd_decompress(Frame): the decompressed bytes, as a list of binaries.
function zstd_decompress/1
    allocate 1 1
    move x0 y0
    call_ext 0 zstd:init_decompress_nif/0
    move x0 x1
    move decompress_stream_nif x0
    move y0 x2
    move true x3
    move [] x4
    call 5 @feed/5
    move [] x1
    call_ext_last 2 lists:reverse/2 1

; feed(Function, Ctx, Data, End, Outputs): zstd:Function called until it
; has taken Data (and, with End, given all its output); the outputs are
; put in front of Outputs, newest first.
function feed/5
    allocate 5 5
    move x0 y0
    move x1 y1
    move x3 y2
    move x4 y3
    init_yregs (y4)
    test_heap 6 5
    put_list x3 [] x3
    put_list x2 x3 x3
    put_list x1 x3 x2
    move x0 x1
    move zstd x0
    call_ext 3 quimbo:apply/3
    move x0 y4
    get_tuple_element x0 0 x1
    test_arity @pair x0 3
    get_tuple_element x0 2 x0
    test_heap 2 1
    put_list x0 y3 x4
    get_tuple_element y4 1 x2
    jump @again
@pair:
    get_tuple_element x0 1 x0
    test_heap 2 2
    put_list x0 y3 x4
    is_eq_exact @finished x1 flush
    move <<>> x2
@again:
    move y0 x0
    move y1 x1
    move y2 x3
    call_last 5 @feed/5 5
@finished:
    move x4 x0
    deallocate 5
    return
