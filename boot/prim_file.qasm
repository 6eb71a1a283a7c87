; The file functions. Until the native file library is built into the
; runtime and attached to this module, every function fails with notsup.
module prim_file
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
