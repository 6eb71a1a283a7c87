; qmb_prim_loader: the primitive loader. It keeps the code path (init sets
; it from -pa and -pz) and reads files through prim_file from the path's
; directories and then the current directory. Listing directories and
; reading file information are not offered yet (notsup).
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

; get_file(File): {ok, Bytes, FullName} for the first directory of the path,
; then the current directory ("."), that holds a readable file File (a
; string); error when none does.
function get_file/1
    allocate 1 1
    move x0 y0
    call 0 @get_path/0
    move ["."] x1
    call_ext 2 quimbo:append/2
    move y0 x1
    call_last 2 @find/2 1

; find(Dirs, File): what get_file answers, searching Dirs in order.
function find/2
    is_nonempty_list @missing x0
    allocate 3 2
    init_yregs (y2)
    get_list x0 x0 y0
    move x1 y1
    test_heap 2 2
    put_list #47 x1 x1
    call_ext 2 quimbo:append/2
    move x0 y2
    test_heap 2 1
    put_list x0 [0] x0
    call_ext 1 quimbo:list_to_binary/1
    call_ext 1 prim_file:read_file_nif/1
    is_tagged_tuple @next x0 2 ok
    get_tuple_element x0 1 x1
    test_heap 4 2
    put_tuple2 x0 (ok x1 y2)
    deallocate 3
    return
@next:
    move y0 x0
    move y1 x1
    call_last 2 @find/2 3
@missing:
    move error x0
    return

function list_dir/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function read_file_info/1
    move notsup x0
    call_ext_only 1 quimbo:error/1
