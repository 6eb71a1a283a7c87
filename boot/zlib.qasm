; Streaming compression. Until the native compression library is built into
; the runtime and attached to this module, every function fails with notsup.
module zlib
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
