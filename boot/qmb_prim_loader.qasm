; qmb_prim_loader: the primitive loader. It keeps the code path (init sets
; it from -pa and -pz); reading files from it comes with the file layer:
; until then the file functions fail with notsup.
module qmb_prim_loader
export get_path/0
export set_path/1
export get_file/1
export list_dir/1
export read_file_info/1

function get_path/0
    move {qmb_prim_loader, path} x0
    move [] x1
    call_ext_only 2 persistent_term:get/2

; set_path(Dirs): Dirs a list of directory names.
function set_path/1
    is_list @badarg x0
    move x0 x1
    move {qmb_prim_loader, path} x0
    call_ext_only 2 persistent_term:put/2
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

function get_file/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function list_dir/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function read_file_info/1
    move notsup x0
    call_ext_only 1 quimbo:error/1
