; Shared byte buffers. on_load/0, which init calls first, attaches the
; native buffer library compiled into the runtime: its functions replace the
; ones below, which fail with notsup only until then.
module prim_buffer
export on_load/0
export new/0
export size/1
export peek_head/1
export copying_read/2
export write/2
export skip/2
export find_byte_index/2
export try_lock/1
export unlock/1

; on_load(): loads the native library; anything but ok is a badmatch, which
; ends the boot.
function on_load/0
    allocate 0 0
    move "prim_buffer" x0
    move #0 x1
    call_ext 2 quimbo:load_nif/2
    is_eq_exact @failed x0 ok
    deallocate 0
    return
@failed:
    badmatch x0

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
