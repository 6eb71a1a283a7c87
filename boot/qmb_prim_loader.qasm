; qmb_prim_loader: the primitive loader. It keeps the code path (init sets
; it from -pa and -pz), reads files through prim_file from the path's
; directories (a zip archive on the path through prim_zip), then the
; library folder and the current directory, and loads modules from there.
; File names go to prim_file in the native file-name encoding.
;
; Loads are made one at a time by the loading process, which init starts
; and registers as qmb_prim_loader: two processes that call a module that is
; not loaded at the same moment must not both install it (the second install
; would leave the first as old code). Listing directories and reading file
; information are not offered (notsup).
module qmb_prim_loader
export get_path/0
export set_path/1
export get_file/1
export load_module/1
export load_module/2
export server/0
export list_dir/1
export read_file_info/1

function get_path/0
    move {qmb_prim_loader, path} x0
    move [] x1
    call_ext_only 2 persistent_term:get/2

; set_path(Dirs): Dirs a list of directory names, each a string or a binary
; (a raw name, used as it is).
function set_path/1
    is_list @badarg x0
    move x0 x1
    move {qmb_prim_loader, path} x0
    call_ext_only 2 persistent_term:put/2
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; get_file(File): {ok, Bytes, FullName} for the first directory of the path,
; then the library folder beside the executable and the current directory
; ("."), that holds a readable file File (a string); error when none does.
; A directory of the path may be a zip archive, whose top-level member File
; is read (prim_zip).
function get_file/1
    allocate 1 1
    move x0 y0
    call 0 @dirs/0
    move y0 x1
    call_last 2 @find/2 1

; dirs(): the code path followed by the folders searched after it (init
; sets them: the library folder and the current directory).
function dirs/0
    allocate 1 0
    init_yregs (y0)
    call 0 @get_path/0
    move x0 y0
    move {qmb_prim_loader, after_path} x0
    move ["."] x1
    call_ext 2 persistent_term:get/2
    move x0 x1
    move y0 x0
    call_ext_last 2 quimbo:append/2 1

; find(Dirs, File): what get_file answers, searching Dirs in order.
function find/2
    is_nonempty_list @missing x0
    allocate 4 2
    init_yregs (y2 y3)
    get_list x0 y3 y0
    move y3 x0
    move x1 y1
    call 2 @native/2
    is_tuple @archive x0
    get_tuple_element x0 1 y2
    get_tuple_element x0 0 x0
    call_ext 1 prim_file:read_file_nif/1
    is_tagged_tuple @archive x0 2 ok
    get_tuple_element x0 1 x1
    test_heap 4 2
    put_tuple2 x0 (ok x1 y2)
    deallocate 4
    return
@archive:
    move y3 x0
    move y1 x1
    call_ext 2 prim_zip:get_file/2
    is_tagged_tuple @next x0 3 ok
    deallocate 4
    return
@next:
    move y0 x0
    move y1 x1
    call_last 2 @find/2 4
@missing:
    move error x0
    return

; native(Dir, File): {the name of File in Dir in the native file-name
; encoding, ending in a NUL byte, the name as the path gives it}; error when
; the encoding cannot express it (then no file has it). Dir is a string, or
; a binary (a raw name, used as it is).
function native/2
    allocate 2 2
    init_yregs (y1)
    try y0 @refused
    is_binary @chars x0
    move x0 y1
    move x1 x0
    call_ext 1 prim_file:internal_name2native/1
    test_heap 4 1
    put_list x0 [] x0
    put_list #47 x0 x0
    put_list y1 x0 x0
    call_ext 1 quimbo:list_to_binary/1
    move x0 y1
    gc_bif1 @none 1 quimbo:byte_size/1 x0 x1
    gc_bif2 @none 2 quimbo:'-'/2 x1 #1 x1
    gc_bif3 @none 2 quimbo:binary_part/3 x0 #0 x1 x1
    test_heap 3 2
    put_tuple2 x0 (y1 x1)
    jump @done
@chars:
    test_heap 2 2
    put_list #47 x1 x1
    call_ext 2 quimbo:append/2
    move x0 y1
    call_ext 1 prim_file:internal_name2native/1
    test_heap 3 1
    put_tuple2 x0 (x0 y1)
@done:
    try_end y0
    deallocate 2
    return
@refused:
    try_case y0
    move error x0
    deallocate 2
    return

; load_module(Module): load_module(Module, path).
function load_module/1
    move path x1
    call_only 2 @load_module/2

; load_module(Module, Dirs): loads Module unless it is loaded, from the file
; Module.qmb of the first of Dirs that has one, or of the code path and then
; the current directory when Dirs is the atom path. The answer is {module,
; Module} or {error, What}: nofile (no such file), badfile (the loader
; refused the file and reported why), pre_loaded (a boot module is never
; replaced by a file), not_purged (the module's old code must be purged
; first), on_load_failure (its on_load function did not answer ok: the code
; is dropped), noproc (the loading process ended before it answered).
;
; The loading process makes the load. Without it (a boot module other than
; init started the runtime), and inside it (an on_load function that calls
; a module not loaded yet), the caller loads.
function load_module/2
    is_atom @badarg x0
    allocate 4 2
    init_yregs (y2 y3)
    move x0 y0
    move x1 y1
    move qmb_prim_loader x0
    call_ext 1 quimbo:whereis/1
    is_pid @direct x0
    bif0 quimbo:self/0 x1
    is_ne_exact @direct x0 x1
    move x0 y2
    move x0 x1
    move process x0
    call_ext 2 quimbo:monitor/2
    move x0 y3
    bif0 quimbo:self/0 x1
    test_heap 6 2
    put_tuple2 x1 (qmb_prim_loader x1 y3 y0 y1)
    move y2 x0
    send
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @down x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y3
    remove_message
    get_tuple_element x0 1 y0
    move y3 x0
    move [flush] x1
    call_ext 2 quimbo:demonitor/2
    move y0 x0
    deallocate 4
    return
@down:
    test_arity @next x0 5
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y3
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 'DOWN'
    remove_message
    move {error, noproc} x0
    deallocate 4
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop
@direct:
    move y0 x0
    move y1 x1
    call_last 2 @load/2 4
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; server(): the loading process. Serves {qmb_prim_loader, From, Ref, Module,
; Dirs} one at a time and answers {Ref, Answer} (Answer {'EXIT', Reason}
; when the load raised); other messages are dropped.
function server/0
    allocate 2 0
    init_yregs (y0 y1)
@next:
    loop_rec @sleep x0
    remove_message
    is_tagged_tuple @next x0 5 qmb_prim_loader
    get_tuple_element x0 1 x1
    is_pid @next x1
    get_tuple_element x0 3 x1
    is_atom @next x1
    move x0 y0
    catch y1 @loaded
    get_tuple_element y0 4 x1
    get_tuple_element y0 3 x0
    call 2 @load/2
@loaded:
    catch_end y1
    move x0 x1
    move y0 x0
    call 2 @answer/2
    jump @next
@sleep:
    wait @next

; answer(Request, Answer): answers Request, and every request for the same
; module from the same directories that waits in the queue, with Answer:
; one load serves all who asked for it meanwhile, so that a file the loader
; refuses is reported once however many processes called its module.
function answer/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call 2 @reply/2
@scan:
    loop_rec @done x0
    is_tagged_tuple @skip x0 5 qmb_prim_loader
    get_tuple_element x0 1 x1
    is_pid @skip x1
    get_tuple_element x0 3 x1
    get_tuple_element y0 3 x2
    is_eq_exact @skip x1 x2
    get_tuple_element x0 4 x1
    get_tuple_element y0 4 x2
    is_eq_exact @skip x1 x2
    remove_message
    move y1 x1
    call 2 @reply/2
    jump @scan
@skip:
    loop_rec_end @scan
@done:
    timeout
    move ok x0
    deallocate 2
    return

; reply(Request, Answer): {Ref, Answer} to the request's sender.
function reply/2
    get_tuple_element x0 2 x2
    test_heap 3 3
    put_tuple2 x2 (x2 x1)
    get_tuple_element x0 1 x0
    move x2 x1
    send
    return

; load(Module, Dirs): what load_module/2 answers, loading in this process.
function load/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    call_ext 1 quimbo:module_loaded/1
    is_eq_exact @unloaded x0 true
    test_heap 3 0
    put_tuple2 x0 (module y0)
    deallocate 3
    return
@unloaded:
    call_ext 0 quimbo:pre_loaded/0
    move x0 x1
    move y0 x0
    call_ext 2 lists:member/2
    is_eq_exact @file x0 true
    move {error, pre_loaded} x0
    deallocate 3
    return
@file:
    move y0 x0
    call_ext 1 quimbo:atom_to_list/1
    move x0 y2
    ; A name with a "/" would reach outside the directories searched.
    move #47 x0
    move y2 x1
    call_ext 2 lists:member/2
    is_eq_exact @nofile x0 false
    move y2 x0
    move ".qmb" x1
    call_ext 2 quimbo:append/2
    move x0 y2
    move y1 x0
    is_eq_exact @search x0 path
    call 0 @dirs/0
@search:
    move y2 x1
    call 2 @find/2
    is_tagged_tuple @nofile x0 3 ok
    get_tuple_element x0 1 x1
    move y0 x0
    call_ext 2 qrts_internal:prepare_loading/2
    is_tagged_tuple @prepared x0 2 error
    deallocate 3
    return
@prepared:
    test_heap 2 1
    put_list x0 [] x0
    call_ext 1 quimbo:finish_loading/1
    is_eq_exact @unfinished x0 ok
    test_heap 3 0
    put_tuple2 x0 (module y0)
    deallocate 3
    return
@unfinished:
    get_tuple_element x0 0 x1
    is_eq_exact @refused x1 on_load
    move y0 x0
    call_last 1 @on_load/1 3
@refused:
    test_heap 3 2
    put_tuple2 x0 (error x1)
    deallocate 3
    return
@nofile:
    move {error, nofile} x0
    deallocate 3
    return

; on_load(Module): runs the on_load function of Module's new code, which is
; kept when that answers ok and dropped otherwise (also when it raises).
function on_load/1
    allocate 2 1
    move x0 y0
    try y1 @raised
    call_ext 1 quimbo:call_on_load_function/1
    try_end y1
    is_eq_exact @failed x0 ok
    move y0 x0
    move true x1
    call_ext 2 qrts_code_purger:finish_after_on_load/2
    test_heap 3 0
    put_tuple2 x0 (module y0)
    deallocate 2
    return
@raised:
    try_case y1
@failed:
    move y0 x0
    move false x1
    call_ext 2 qrts_code_purger:finish_after_on_load/2
    move {error, on_load_failure} x0
    deallocate 2
    return

function list_dir/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function read_file_info/1
    move notsup x0
    call_ext_only 1 quimbo:error/1
