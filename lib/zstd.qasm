; zstd: Zstandard compression over the native zstd library compiled into
; the runtime; the functions are the library's. A context belongs to the
; process that made it (init_compress_nif/0, init_decompress_nif/0): another
; process gets not_on_controlling_process. A stream is fed one binary per
; call:
;
;   compress_stream_nif(C, Data, End) -> {continue, Rest, Out} (call again
;       with Rest) | {continue, Out} (all taken; more data may follow) |
;       {flush, Out} (End true: call again with <<>>) | {done, Out}
;   decompress_stream_nif(D, Data, End) -> the same answers
;
; Each call produces at most one output chunk and charges the caller's time
; slice, so a large input is worked through in many short calls. A corrupt
; frame raises {zstd_error, Name} and the context starts a new frame.
; Dictionaries: create_cdict_nif(Bytes, Level) and create_ddict_nif(Bytes)
; prepare one (on a dirty scheduler) for ref_compress_dictionary_nif/2 and
; ref_decompress_dictionary_nif/2; load_compress_dictionary_nif/2 and
; load_decompress_dictionary_nif/2 load raw bytes into one context.
; Parameters: set_compress_parameter_nif(C, Key, Value) with Key
; compressionLevel, windowLog, strategy (an atom: fast .. btultra2),
; checksumFlag (true | false) and the others of the library's names.
module zstd
export init_compress_nif/0
export init_decompress_nif/0
export load_compress_dictionary_nif/2
export ref_compress_dictionary_nif/2
export set_compress_parameter_nif/3
export get_compress_parameter_nif/2
export set_pledged_src_size_nif/2
export load_decompress_dictionary_nif/2
export ref_decompress_dictionary_nif/2
export set_decompress_parameter_nif/3
export get_decompress_parameter_nif/2
export compress_stream_nif/3
export decompress_stream_nif/3
export compress_reset_nif/1
export decompress_reset_nif/1
export compress_close_nif/1
export decompress_close_nif/1
export create_cdict_nif/2
export create_ddict_nif/1
export getDictId_fromCDict_nif/1
export getDictId_fromDDict_nif/1
export getDictId_fromDict_nif/1
export getDictId_fromFrame_nif/1
export get_frame_header_nif/1

; init(): the module's on_load function: loads the native library compiled
; into the runtime; the module is dropped when that fails.
function init/0
    on_load
    allocate 0 0
    move "zstd" x0
    move #0 x1
    call_ext_last 2 quimbo:load_nif/2 0

; The native functions, which init/0 puts in place of these stubs

function init_compress_nif/0
    move notsup x0
    call_ext_only 1 quimbo:error/1

function init_decompress_nif/0
    move notsup x0
    call_ext_only 1 quimbo:error/1

function load_compress_dictionary_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function ref_compress_dictionary_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function set_compress_parameter_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function get_compress_parameter_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function set_pledged_src_size_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function load_decompress_dictionary_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function ref_decompress_dictionary_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function set_decompress_parameter_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function get_decompress_parameter_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function compress_stream_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function decompress_stream_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function compress_reset_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function decompress_reset_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function compress_close_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function decompress_close_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function create_cdict_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function create_ddict_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function getDictId_fromCDict_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function getDictId_fromDDict_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function getDictId_fromDict_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function getDictId_fromFrame_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function get_frame_header_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1
