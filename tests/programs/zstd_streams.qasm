; zstd_streams: the zstd module. Compression parameters and their errors;
; empty frames; 320 KiB compressed and decompressed in a stream of bounded
; calls; a damaged frame and a cut one, after which the context goes on
; with the next frame; a context that only its creator may use and that
; is gone once closed; prepared dictionaries, and a frame made with one
; dictionary refused by a context with another; a frame's header.
module zstd_streams
export main/1
export intruder/2
export decompress/2

function main/1
    allocate 3 1
    init_yregs (y0 y1 y2)
    call_ext 0 zstd:init_compress_nif/0
    move x0 y0
    call_ext 0 zstd:init_decompress_nif/0
    move x0 y1
    ; Parameters: {Label, Function, Key, Value}, set (Value not none) or
    ; read back.
    move y0 x0
    move y1 x1
    move [
        {flag_as_integer, set_compress_parameter_nif, checksumFlag, 1},
        {flag, set_compress_parameter_nif, checksumFlag, true},
        {flag_read, get_compress_parameter_nif, checksumFlag, none},
        {unknown_key, set_compress_parameter_nif, nosuch, 1},
        {strategy, set_compress_parameter_nif, strategy, btopt},
        {strategy_read, get_compress_parameter_nif, strategy, none},
        {unknown_strategy, set_compress_parameter_nif, strategy, fastest},
        {level, set_compress_parameter_nif, compressionLevel, 5},
        {level_read, get_compress_parameter_nif, compressionLevel, none},
        {level_out_of_range, set_compress_parameter_nif, windowLog, 99},
        {window_max, set_decompress_parameter_nif, windowLogMax, 20},
        {window_max_read, get_decompress_parameter_nif, windowLogMax, none},
        {other_decompress_key, get_decompress_parameter_nif, windowLog, none}] x2
    call 3 @parameters/3

    ; An empty input makes an empty frame, which decompresses to nothing;
    ; a fresh context given nothing at the end is done at once.
    move y0 x0
    move <<>> x1
    move true x2
    call_ext 3 zstd:compress_stream_nif/3
    move x0 y2
    move empty_frame x1
    call 2 @show_tag/2
    call_ext 0 zstd:init_decompress_nif/0
    get_tuple_element y2 1 x1
    move true x2
    call_ext 3 zstd:decompress_stream_nif/3
    move empty_frame_decompressed x1
    call 2 @show/2
    call_ext 0 zstd:init_decompress_nif/0
    move <<>> x1
    move true x2
    call_ext 3 zstd:decompress_stream_nif/3
    move nothing_at_the_end x1
    call 2 @show/2

    ; 320 KiB: ten times 32 KiB of a counting pattern. Compressed in one
    ; call per output chunk at most, then decompressed.
    call 0 @sample/0
    move x0 y2
    move y0 x0
    move y2 x1
    call 2 @compress/2
    move x0 y0
    move y1 x0
    move y0 x1
    call 2 @decompress/2
    is_eq_exact @differs x0 y2
    move same x0
    jump @compared
@differs:
    move differs x0
@compared:
    move round_trip x1
    call 2 @show/2

    ; A byte changed inside the frame: the frame's checksum does not match
    ; (a zstd_error in the call that reaches the end); the context then
    ; decompresses the intact frame from its start.
    move y0 x0
    move #40 x1
    call 2 @damage/2
    test_heap 4 1
    put_list x0 [] x3
    put_list y1 x3 x3
    move damaged x0
    move zstd_streams x1
    move decompress x2
    call 4 @attempt/4
    move y1 x0
    move y0 x1
    call 2 @decompress/2
    is_eq_exact @differs_again x0 y2
    move same x0
    jump @compared_again
@differs_again:
    move differs x0
@compared_again:
    move after_damage x1
    call 2 @show/2

    ; The frame cut in half, told that the input ends there: the frame is
    ; incomplete, a zstd_error rather than a short result.
    gc_bif1 @none 0 quimbo:byte_size/1 y0 x0
    gc_bif2 @none 1 quimbo:'div'/2 x0 #2 x0
    gc_bif3 @none 1 quimbo:binary_part/3 y0 #0 x0 x0
    test_heap 4 1
    put_list x0 [] x3
    put_list y1 x3 x3
    move cut_short x0
    move zstd_streams x1
    move decompress x2
    call 4 @attempt/4

    call 0 @ownership/0
    call 0 @dictionaries/0

    ; The header of the frame made above: its size is known.
    move y0 x0
    call_ext 1 zstd:get_frame_header_nif/1
    move frame_header x1
    call 2 @show/2
    test_heap 2 0
    put_list <<40, 181, 47>> [] x3
    move short_header x0
    move zstd x1
    move get_frame_header_nif x2
    call 4 @attempt/4
    move #0 x0
    call_ext_last 1 quimbo:halt/1 3

; parameters(CCtx, DCtx, Rows): each row's call on the context of its kind.
function parameters/3
    is_nonempty_list @done x2
    allocate 4 3
    init_yregs (y3)
    move x0 y0
    move x1 y1
    get_list x2 x2 y2
    move x2 y3
    ; The context: the decompression one for the decompression functions.
    get_tuple_element x2 1 x3
    select_val x3 @compress (set_decompress_parameter_nif @decompress get_decompress_parameter_nif @decompress)
@compress:
    move y0 x4
    jump @args
@decompress:
    move y1 x4
@args:
    get_tuple_element y3 3 x5
    get_tuple_element y3 2 x6
    test_heap 6 7
    is_eq_exact @with_value x5 none
    put_list x6 [] x5
    put_list x4 x5 x5
    jump @call
@with_value:
    put_list x5 [] x5
    put_list x6 x5 x5
    put_list x4 x5 x5
@call:
    move x3 x2
    move x5 x3
    get_tuple_element y3 0 x0
    move zstd x1
    call 4 @attempt/4
    move y0 x0
    move y1 x1
    move y2 x2
    call_last 3 @parameters/3 4
@done:
    move ok x0
    return

; sample(): 320 KiB of bytes 0..255 over and over.
function sample/0
    allocate 0 0
    move #255 x0
    move [] x1
    call 2 @bytes/2
    call_ext 1 quimbo:list_to_binary/1
    move #1280 x1
    call_ext_last 2 binary:copy/2 0

; bytes(N, Acc): [0, 1, ..., N | Acc].
function bytes/2
@loop:
    is_lt @more x0 #0
    move x1 x0
    return
@more:
    test_heap 2 2
    put_list x0 x1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    jump @loop

; compress(CCtx, Data): one frame of Data, as a binary, the input fed in
; calls that each answer one output chunk at most.
function compress/2
    move zstd x2
    move compress_stream_nif x3
    move [] x4
    call_only 5 @stream/5

function decompress/2
    move zstd x2
    move decompress_stream_nif x3
    move [] x4
    call_only 5 @stream/5

; stream(Ctx, Data, zstd, Function, Outputs): calls Function with the end
; flag set until it is done: {continue, Rest, Out} goes on with Rest,
; {flush, Out} with nothing, {done, Out} is the last piece.
function stream/5
    allocate 4 5
    init_yregs (y3)
    move x0 y0
    move x3 y1
    move x4 y2
    move x2 x4
    move x3 x5
    test_heap 6 6
    put_list true [] x2
    put_list x1 x2 x2
    put_list x0 x2 x2
    move x4 x0
    move x5 x1
    call_ext 3 quimbo:apply/3
    move x0 y3
    get_tuple_element x0 0 x1
    is_eq_exact @going x1 done
    get_tuple_element x0 1 x0
    test_heap 2 1
    put_list x0 y2 x0
    move [] x1
    call_ext 2 lists:reverse/2
    call_ext_last 1 quimbo:iolist_to_binary/1 4
@going:
    is_tuple @bad x0
    test_arity @flush x0 3
    get_tuple_element x0 2 x0
    test_heap 2 1
    put_list x0 y2 x4
    get_tuple_element y3 1 x1
    jump @again
@flush:
    get_tuple_element x0 1 x0
    test_heap 2 1
    put_list x0 y2 x4
    move <<>> x1
@again:
    move y0 x0
    move zstd x2
    move y1 x3
    call_last 5 @stream/5 4
@bad:
    badmatch x0

; damage(Frame, At): Frame with the byte at At inverted.
function damage/2
    gc_bif3 @none 2 quimbo:binary_part/3 x0 #0 x1 x2
    gc_bif2 @none 3 quimbo:'+'/2 x1 #1 x3
    gc_bif1 @none 4 quimbo:byte_size/1 x0 x4
    gc_bif2 @none 5 quimbo:'-'/2 x4 x3 x4
    gc_bif3 @none 5 quimbo:binary_part/3 x0 x3 x4 x4
    gc_bif3 @none 5 quimbo:binary_part/3 x0 x1 #1 x0
    allocate 2 5
    move x2 y0
    move x4 y1
    move little x1
    call_ext 2 binary:decode_unsigned/2
    gc_bif2 @none 1 quimbo:'bxor'/2 x0 #255 x0
    test_heap 6 1
    put_list y1 [] x2
    put_list x0 x2 x1
    put_list y0 x1 x0
    call_ext_last 1 quimbo:list_to_binary/1 2

; ownership(): a context used by a process that did not make it, and a
; closed one.
function ownership/0
    allocate 1 0
    init_yregs (y0)
    call_ext 0 zstd:init_compress_nif/0
    move x0 y0
    bif0 quimbo:self/0 x0
    test_heap 4 1
    put_list y0 [] x1
    put_list x0 x1 x2
    move zstd_streams x0
    move intruder x1
    call_ext 3 quimbo:spawn/3
@wait:
    loop_rec @sleep x0
    remove_message
    move y0 x0
    call_ext 1 zstd:compress_close_nif/1
    move closed x1
    call 2 @show/2
    test_heap 6 0
    put_list true [] x3
    put_list <<"x">> x3 x3
    put_list y0 x3 x3
    move after_close x0
    move zstd x1
    move compress_stream_nif x2
    call_last 4 @attempt/4 1
@sleep:
    wait @wait

; intruder(Parent, CCtx): uses a context another process made.
function intruder/2
    allocate 1 2
    move x0 y0
    test_heap 6 2
    put_list true [] x3
    put_list <<"x">> x3 x3
    put_list x1 x3 x3
    move intruder x0
    move zstd x1
    move compress_stream_nif x2
    call 4 @attempt/4
    move y0 x0
    move done x1
    send
    deallocate 1
    return

; dictionaries(): raw-content dictionaries prepared for compression and
; decompression; a frame made with one decompressed with it, and refused
; (its checksum does not match) by a context that references another.
function dictionaries/0
    allocate 5 0
    init_yregs (y0 y1 y2 y3 y4)
    move <<"compression dictionary: words that the data below repeats, brown fox lazy dog">> x0
    move #3 x1
    call_ext 2 zstd:create_cdict_nif/2
    move x0 y0
    call_ext 1 zstd:getDictId_fromCDict_nif/1
    move raw_dictionary_id x1
    call 2 @show/2
    call_ext 0 zstd:init_compress_nif/0
    move x0 y1
    move checksumFlag x1
    move true x2
    call_ext 3 zstd:set_compress_parameter_nif/3
    move y1 x0
    move y0 x1
    call_ext 2 zstd:ref_compress_dictionary_nif/2
    move y1 x0
    move <<"the quick brown fox jumps over the lazy dog, the words that the data below repeats">> x1
    call 2 @compress/2
    move x0 y1
    move <<"compression dictionary: words that the data below repeats, brown fox lazy dog">> x0
    call_ext 1 zstd:create_ddict_nif/1
    move x0 y2
    call_ext 0 zstd:init_decompress_nif/0
    move x0 y3
    move y2 x1
    call_ext 2 zstd:ref_decompress_dictionary_nif/2
    move y3 x0
    move y1 x1
    call 2 @decompress/2
    move with_dictionary x1
    call 2 @show/2
    move <<"a different dictionary altogether, nothing like the other one at all">> x0
    call_ext 1 zstd:create_ddict_nif/1
    move x0 y4
    call_ext 0 zstd:init_decompress_nif/0
    move x0 y3
    move y4 x1
    call_ext 2 zstd:ref_decompress_dictionary_nif/2
    test_heap 6 0
    put_list true [] x3
    put_list y1 x3 x3
    put_list y3 x3 x3
    move wrong_dictionary x0
    move zstd x1
    move decompress_stream_nif x2
    call 4 @attempt/4
    ; A dictionary resource of the other kind is refused.
    test_heap 4 0
    put_list y0 [] x3
    put_list y3 x3 x3
    move cdict_for_decompression x0
    move zstd x1
    move ref_decompress_dictionary_nif x2
    call_last 4 @attempt/4 5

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

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; show_tag(Tuple, Label): prints {Label, the first element of Tuple}.
function show_tag/2
    get_tuple_element x0 0 x0
    call_only 2 @show/2
