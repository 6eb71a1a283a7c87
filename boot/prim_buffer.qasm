; Shared byte buffers. Until the native buffer library is built into the
; runtime and attached to this module, every function fails with notsup.
module prim_buffer
export new/0
export size/1
export peek_head/1
export copying_read/2
export write/2
export skip/2
export find_byte_index/2
export try_lock/1
export unlock/1

function new/0
    move notsup x0
    call_ext_only 1 quimbo:error/1

function size/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function peek_head/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function copying_read/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function write/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function skip/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function find_byte_index/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function try_lock/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function unlock/1
    move notsup x0
    call_ext_only 1 quimbo:error/1
