; files: a folder and a file made, written, appended to, read back, listed
; and deleted again, in the current directory.
;
;   build-release/drux -- -noshell -pa build-release/examples -s files main -s init stop
;
; The file functions are the native functions of the module prim_file. A
; file name goes to them in the runtime's native form, a binary ending in a
; zero byte, which prim_file:internal_name2native/1 makes of a string. They
; answer ok, {ok, Result} or {error, Reason}, Reason the name of the
; system's error (enoent: no such file or directory).
module files
export main/0

function main/0
    allocate 1 0
    init_yregs (y0)
    move "" x0
    call 1 @path/1
    call_ext 1 prim_file:make_dir_nif/1
    call_ext 1 quimbo:display/1

    ; Write a file: open it for writing, write a list of binaries, close.
    move "/todo.txt" x0
    call 1 @path/1
    move [write] x1
    call_ext 2 prim_file:open_nif/2
    get_tuple_element x0 1 y0
    move y0 x0
    move [<<"buy milk\n">>] x1
    call_ext 2 prim_file:write_nif/2
    move y0 x0
    call_ext 1 prim_file:close_nif/1

    ; Open it again to add a line at its end.
    move "/todo.txt" x0
    call 1 @path/1
    move [append] x1
    call_ext 2 prim_file:open_nif/2
    get_tuple_element x0 1 y0
    move y0 x0
    move [<<"write ">>, <<"docs\n">>] x1
    call_ext 2 prim_file:write_nif/2
    move y0 x0
    call_ext 1 prim_file:close_nif/1

    ; Read it whole: {ok, Binary}; print its text as it is.
    move "/todo.txt" x0
    call 1 @path/1
    call_ext 1 prim_file:read_file_nif/1
    get_tuple_element x0 1 x0
    call_ext 1 quimbo:binary_to_list/1
    move x0 x1
    move stdout x0
    call_ext 2 quimbo:display_string/2

    ; The folder's names, and the file's size from its information record
    ; {file_info, Size, Type, ...}.
    move "" x0
    call 1 @path/1
    call_ext 1 prim_file:list_dir_nif/1
    call_ext 1 quimbo:display/1
    move "/todo.txt" x0
    call 1 @path/1
    move #1 x1
    call_ext 2 prim_file:read_info_nif/2
    get_tuple_element x0 1 x0
    call_ext 1 quimbo:display/1

    ; Delete the file and the folder; the file is gone.
    move "/todo.txt" x0
    call 1 @path/1
    call_ext 1 prim_file:del_file_nif/1
    call_ext 1 quimbo:display/1
    move "" x0
    call 1 @path/1
    call_ext 1 prim_file:del_dir_nif/1
    call_ext 1 quimbo:display/1
    move "/todo.txt" x0
    call 1 @path/1
    call_ext 1 prim_file:read_file_nif/1
    call_ext 1 quimbo:display/1
    deallocate 1
    return

; path(Name): the native form of "files_example" ++ Name.
function path/1
    allocate 0 1
    move x0 x1
    move "files_example" x0
    call_ext 2 quimbo:'++'/2
    call_ext_last 1 prim_file:internal_name2native/1 0
