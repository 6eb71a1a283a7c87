; The file functions. on_load/0, which init calls first, attaches the native
; file library compiled into the runtime: its functions replace the ones
; below, which fail with notsup only until then.
module prim_file
export on_load/0
export closer/0
export open_nif/2
export close_nif/1
export read_nif/2
export write_nif/2
export pread_nif/3
export pwrite_nif/3
export seek_nif/3
export sync_nif/2
export truncate_nif/1
export allocate_nif/3
export advise_nif/4
export read_handle_info_nif/1
export make_hard_link_nif/2
export make_soft_link_nif/2
export rename_nif/2
export read_info_nif/2
export set_permissions_nif/2
export set_owner_nif/3
export set_time_nif/4
export read_link_nif/1
export list_dir_nif/1
export make_dir_nif/1
export del_file_nif/1
export del_dir_nif/1
export get_device_cwd_nif/1
export set_cwd_nif/1
export get_cwd_nif/0
export ipread_s32bu_p32bu_nif/3
export read_file_nif/1
export get_handle_nif/1
export delayed_close_nif/1
export altname_nif/1
export file_desc_to_ref_nif/1

; on_load(): loads the native library; its load callback takes the closer,
; the process that closes the handles of owners that died. Anything but ok
; is a badmatch, which ends the boot.
function on_load/0
    allocate 0 0
    move prim_file x0
    move closer x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move "prim_file" x0
    call_ext 2 quimbo:load_nif/2
    is_eq_exact @failed x0 ok
    deallocate 0
    return
@failed:
    badmatch x0

; Closes the handle of each {close, Handle} it receives.
function closer/0
    allocate 0 0
@loop:
    loop_rec @wait x0
    remove_message
    get_tuple_element x0 1 x0
    call_ext 1 prim_file:delayed_close_nif/1
    jump @loop
@wait:
    wait @loop

function open_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function close_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function read_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function write_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function pread_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function pwrite_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function seek_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function sync_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function truncate_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function allocate_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function advise_nif/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function read_handle_info_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function make_hard_link_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function make_soft_link_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function rename_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function read_info_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function set_permissions_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function set_owner_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function set_time_nif/4
    move notsup x0
    call_ext_only 1 quimbo:error/1

function read_link_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function list_dir_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function make_dir_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function del_file_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function del_dir_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function get_device_cwd_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function set_cwd_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function get_cwd_nif/0
    move notsup x0
    call_ext_only 1 quimbo:error/1

function ipread_s32bu_p32bu_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function read_file_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function get_handle_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function delayed_close_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function altname_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function file_desc_to_ref_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1
