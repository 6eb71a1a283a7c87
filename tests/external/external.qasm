; external: the runtime's side of the tests that check its compression
; against other implementations (run_external.py). Each entry point works
; on files of a folder that the test script fills and then reads:
;
;   zlib_levels([Dir]): for each level 0..9, strategy default, filtered,
;     huffman_only and rle, and window bits 15 (zlib header), -15 (raw)
;     and 31 (gzip header): input deflated with those settings into
;     d_Level_Strategy_WindowBits, and p_Level_Strategy_WindowBits
;     (deflated by the other side) inflated into i_Level_Strategy_WindowBits.
;   zstd_files([Dir]): input compressed into drux.zst, and with the
;     raw-content dictionary dict into drux_dict.zst; cli.zst and
;     cli_dict.zst (made by the other side) decompressed into cli.out and
;     cli_dict.out.
module external
export zlib_levels/1
export zstd_files/1

function zlib_levels/1
    get_hd x0 x0
    move [0, 1, 2, 3, 4, 5, 6, 7, 8, 9] x1
    call_only 2 @levels/2

; levels(Dir, Levels), strategies(Dir, Level, Strategies), bits(Dir, Level,
; Strategy, WindowBits): the loops over the settings.
function levels/2
    is_nonempty_list @done x1
    allocate 2 2
    get_list x1 x1 y1
    move x0 y0
    move [default, filtered, huffman_only, rle] x2
    call 3 @strategies/3
    move y0 x0
    move y1 x1
    call_last 2 @levels/2 2
@done:
    move ok x0
    return

function strategies/3
    is_nonempty_list @done x2
    allocate 3 3
    get_list x2 x2 y2
    move x0 y0
    move x1 y1
    move [15, -15, 31] x3
    call 4 @bits/4
    move y0 x0
    move y1 x1
    move y2 x2
    call_last 3 @strategies/3 3
@done:
    move ok x0
    return

function bits/4
    is_nonempty_list @done x3
    allocate 4 4
    get_list x3 x3 y3
    move x0 y0
    move x1 y1
    move x2 y2
    call 4 @settings/4
    move y0 x0
    move y1 x1
    move y2 x2
    move y3 x3
    call_last 4 @bits/4 4
@done:
    move ok x0
    return

; settings(Dir, Level, Strategy, WindowBits): one file deflated, one
; inflated.
function settings/4
    allocate 8 4
    init_yregs (y1 y2 y3 y7)
    move x0 y0
    move x1 y4
    move x2 y5
    move x3 y6
    ; y2: the files' suffix Level_Strategy_WindowBits.
    move x3 x0
    call_ext 1 quimbo:integer_to_list/1
    move x0 y1
    move y5 x0
    call_ext 1 quimbo:atom_to_list/1
    test_heap 2 1
    put_list #95 y1 x1
    call_ext 2 quimbo:append/2
    move x0 y1
    move y4 x0
    call_ext 1 quimbo:integer_to_list/1
    test_heap 2 1
    put_list #95 y1 x1
    call_ext 2 quimbo:append/2
    move x0 y2
    move y0 x0
    move "input" x1
    call 2 @read/2
    move x0 y7
    call_ext 0 zlib:open/0
    move x0 y3
    move y4 x1
    move deflated x2
    move y6 x3
    move #8 x4
    move y5 x5
    call_ext 6 zlib:deflateInit/6
    move y3 x0
    move y7 x1
    move finish x2
    call_ext 3 zlib:deflate/3
    move x0 y7
    move y3 x0
    call_ext 1 zlib:deflateEnd/1
    move "d_" x0
    move y2 x1
    call_ext 2 quimbo:append/2
    move x0 x1
    move y0 x0
    move y7 x2
    call 3 @write/3
    move "p_" x0
    move y2 x1
    call_ext 2 quimbo:append/2
    move x0 x1
    move y0 x0
    call 2 @read/2
    move x0 y7
    move y3 x0
    move y6 x1
    call_ext 2 zlib:inflateInit/2
    move y3 x0
    move y7 x1
    call_ext 2 zlib:inflate/2
    move x0 y7
    move y3 x0
    call_ext 1 zlib:inflateEnd/1
    move y3 x0
    call_ext 1 zlib:close/1
    move "i_" x0
    move y2 x1
    call_ext 2 quimbo:append/2
    move x0 x1
    move y0 x0
    move y7 x2
    call_last 3 @write/3 8

function zstd_files/1
    allocate 5 1
    init_yregs (y1 y2 y3 y4)
    get_hd x0 y0
    move y0 x0
    move "input" x1
    call 2 @read/2
    move x0 y1
    move y0 x0
    move "dict" x1
    call 2 @read/2
    move x0 y2
    ; Without a dictionary.
    call_ext 0 zstd:init_compress_nif/0
    move y1 x1
    move compress_stream_nif x2
    call 3 @stream/3
    move x0 x2
    move y0 x0
    move "drux.zst" x1
    call 3 @write/3
    move y0 x0
    move "cli.zst" x1
    call 2 @read/2
    move x0 y3
    call_ext 0 zstd:init_decompress_nif/0
    move y3 x1
    move decompress_stream_nif x2
    call 3 @stream/3
    move x0 x2
    move y0 x0
    move "cli.out" x1
    call 3 @write/3
    ; With the dictionary, prepared for each side.
    move y2 x0
    move #3 x1
    call_ext 2 zstd:create_cdict_nif/2
    move x0 y3
    call_ext 0 zstd:init_compress_nif/0
    move x0 y4
    move y3 x1
    call_ext 2 zstd:ref_compress_dictionary_nif/2
    move y4 x0
    move y1 x1
    move compress_stream_nif x2
    call 3 @stream/3
    move x0 x2
    move y0 x0
    move "drux_dict.zst" x1
    call 3 @write/3
    move y2 x0
    call_ext 1 zstd:create_ddict_nif/1
    move x0 y3
    call_ext 0 zstd:init_decompress_nif/0
    move x0 y4
    move y3 x1
    call_ext 2 zstd:ref_decompress_dictionary_nif/2
    move y0 x0
    move "cli_dict.zst" x1
    call 2 @read/2
    move x0 x1
    move y4 x0
    move decompress_stream_nif x2
    call 3 @stream/3
    move x0 x2
    move y0 x0
    move "cli_dict.out" x1
    call_last 3 @write/3 5

; stream(Ctx, Data, Function): zstd:Function called with the end flag set
; until it is done, the outputs in order.
function stream/3
    move [] x3
    call_only 4 @stream/4

function stream/4
    allocate 4 4
    init_yregs (y3)
    move x0 y0
    move x2 y1
    move x3 y2
    test_heap 6 4
    put_list true [] x3
    put_list x1 x3 x3
    put_list x0 x3 x2
    move zstd x0
    move y1 x1
    call_ext 3 quimbo:apply/3
    move x0 y3
    get_tuple_element x0 0 x1
    is_eq_exact @going x1 done
    get_tuple_element x0 1 x0
    test_heap 2 1
    put_list x0 y2 x0
    move [] x1
    call_ext_last 2 lists:reverse/2 4
@going:
    test_arity @flush x0 3
    get_tuple_element x0 2 x0
    test_heap 2 1
    put_list x0 y2 x3
    get_tuple_element y3 1 x1
    jump @again
@flush:
    get_tuple_element x0 1 x0
    test_heap 2 1
    put_list x0 y2 x3
    move <<>> x1
@again:
    move y0 x0
    move y1 x2
    call_last 4 @stream/4 4

; read(Dir, Name): the bytes of the file Dir/Name.
function read/2
    allocate 0 2
    call 2 @path/2
    call_ext 1 prim_file:read_file_nif/1
    is_tagged_tuple @failed x0 2 ok
    get_tuple_element x0 1 x0
    deallocate 0
    return
@failed:
    badmatch x0

; write(Dir, Name, Bytes): Bytes (an I/O list) as the file Dir/Name.
function write/3
    allocate 3 3
    init_yregs (y2)
    move x0 y0
    move x1 y1
    move x2 x0
    call_ext 1 quimbo:iolist_to_iovec/1
    move x0 y2
    move y0 x0
    move y1 x1
    call 2 @path/2
    move [write] x1
    call_ext 2 prim_file:open_nif/2
    is_tagged_tuple @failed x0 2 ok
    get_tuple_element x0 1 y0
    move y0 x0
    move y2 x1
    call_ext 2 prim_file:write_nif/2
    move y0 x0
    call_ext_last 1 prim_file:close_nif/1 3
@failed:
    badmatch x0

; path(Dir, Name): Dir/Name in the native file-name form.
function path/2
    allocate 0 2
    test_heap 2 2
    put_list #47 x1 x1
    call_ext 2 quimbo:append/2
    call_ext_last 1 prim_file:internal_name2native/1 0
