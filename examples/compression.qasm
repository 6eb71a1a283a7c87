; compression: data compressed and restored with the zlib module, whole and
; as a stream.
;
;   build-release/drux -- -noshell -pa build-release/examples -s compression main -s init stop
;
; compress/1 and uncompress/1 work on one binary (zlib's header), gzip/1
; and gunzip/1 the same with the gzip header. A stream, opened with
; zlib:open/0, takes its input in parts and gives its output as a list of
; binaries; it belongs to the process that opened it.
module compression
export main/0

function main/0
    ; y0 the data, y1 the stream, y2 its output.
    allocate 3 0
    init_yregs (y0 y1 y2)
    ; 100 copies of one line: 4300 bytes that compress well.
    move <<"All work and no play makes a dull program.\n">> x0
    move #100 x1
    call_ext 2 binary:copy/2
    move x0 y0
    gc_bif1 @none 0 quimbo:byte_size/1 y0 x0
    move original x1
    call 2 @show/2

    ; Whole: compress, then uncompress gives the same bytes back.
    move y0 x0
    call_ext 1 zlib:compress/1
    move x0 y2
    gc_bif1 @none 0 quimbo:byte_size/1 y2 x0
    move compressed x1
    call 2 @show/2
    move y2 x0
    call_ext 1 zlib:uncompress/1
    move y0 x1
    bif2 @none quimbo:'=:='/2 x0 x1 x0
    move uncompressed_same x1
    call 2 @show/2

    ; gzip and gunzip.
    move y0 x0
    call_ext 1 zlib:gzip/1
    call_ext 1 zlib:gunzip/1
    move y0 x1
    bif2 @none quimbo:'=:='/2 x0 x1 x0
    move gunzipped_same x1
    call 2 @show/2

    ; A stream: deflate the data in two parts, the second finishing it.
    call_ext 0 zlib:open/0
    move x0 y1
    move best_compression x1
    call_ext 2 zlib:deflateInit/2
    move y0 x0
    move #0 x1
    move #2000 x2
    call_ext 3 binary:part/3
    move x0 x1
    move y1 x0
    move none x2
    call_ext 3 zlib:deflate/3
    move x0 y2
    move y0 x0
    move #2000 x1
    move #2300 x2
    call_ext 3 binary:part/3
    move x0 x1
    move y1 x0
    move finish x2
    call_ext 3 zlib:deflate/3
    ; Out = [FirstOutput | SecondOutput], an I/O list.
    test_heap 2 1
    put_list y2 x0 x0
    call_ext 1 quimbo:iolist_to_binary/1
    move x0 y2
    move y1 x0
    call_ext 1 zlib:deflateEnd/1
    move y1 x0
    call_ext 1 zlib:close/1
    ; The stream made zlib's format too: uncompress reads it.
    move y2 x0
    call_ext 1 zlib:uncompress/1
    move y0 x1
    bif2 @none quimbo:'=:='/2 x0 x1 x0
    move stream_same x1
    call 2 @show/2

    ; Damaged data raises data_error.
    try y2 @caught
    move <<"not compressed">> x0
    call_ext 1 zlib:uncompress/1
    try_end y2
    jump @done
@caught:
    try_case y2
    move x1 x0
    move damaged x1
    call 2 @show/2
@done:
    deallocate 3
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
