; files: a folder made in the scratch folder given on the command line,
; files written, appended to and read back whole and in part, the folder
; listed, a file renamed and deleted, and the errors of a missing file.
;
; The file functions are the prim_file module's native functions. They take
; file names in the runtime's native form, a binary ending in a zero byte,
; which prim_file:internal_name2native/1 makes of a string; most answer ok,
; {ok, Result} or {error, Reason}, Reason the name of the system's error
; (enoent: no such file or directory).
module files
export main/1

function main/1
    ; main([Modules, Scratch]): y0 is Scratch ++ "/notes", the folder made
    ; here, y1 a file handle.
    allocate 2 1
    init_yregs (y0 y1)
    get_tl x0 x0
    get_hd x0 x0
    move "/notes" x1
    call_ext 2 quimbo:'++'/2
    move x0 y0

    move y0 x0
    call 1 @native/1
    call_ext 1 prim_file:make_dir_nif/1
    move make_dir x1
    call 2 @show/2

    ; Write a.txt, then open it again to append a line.
    move y0 x0
    move "/a.txt" x1
    call 2 @path/2
    move [write] x1
    move [<<"first line\n">>] x2
    call 3 @write_file/3
    move write x1
    call 2 @show/2
    move y0 x0
    move "/a.txt" x1
    call 2 @path/2
    move [append] x1
    move [<<"second ">>, <<"line\n">>] x2
    call 3 @write_file/3
    move append x1
    call 2 @show/2

    ; Read it back whole, and 4 bytes from offset 6 with pread.
    move y0 x0
    move "/a.txt" x1
    call 2 @path/2
    call_ext 1 prim_file:read_file_nif/1
    move read_file x1
    call 2 @show/2
    move y0 x0
    move "/a.txt" x1
    call 2 @path/2
    move [read] x1
    call_ext 2 prim_file:open_nif/2
    get_tuple_element x0 1 y1
    move y1 x0
    move #6 x1
    move #4 x2
    call_ext 3 prim_file:pread_nif/3
    move pread x1
    call 2 @show/2
    move y1 x0
    call_ext 1 prim_file:close_nif/1

    ; The file's size and type, from its information record
    ; {file_info, Size, Type, ...}.
    move y0 x0
    move "/a.txt" x1
    call 2 @path/2
    move #1 x1
    call_ext 2 prim_file:read_info_nif/2
    get_tuple_element x0 1 x1
    get_tuple_element x0 2 x2
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    move size_and_type x1
    call 2 @show/2

    ; A second file; the folder lists both (sorted here: the system gives
    ; names in no particular order).
    move y0 x0
    move "/b.txt" x1
    call 2 @path/2
    move [write] x1
    move [<<"b">>] x2
    call 3 @write_file/3
    move y0 x0
    call 1 @list/1
    move list_dir x1
    call 2 @show/2

    ; Rename b.txt to c.txt and delete a.txt.
    move y0 x0
    move "/b.txt" x1
    call 2 @path/2
    move x0 y1
    move y0 x0
    move "/c.txt" x1
    call 2 @path/2
    move x0 x1
    move y1 x0
    call_ext 2 prim_file:rename_nif/2
    move rename x1
    call 2 @show/2
    move y0 x0
    move "/a.txt" x1
    call 2 @path/2
    call_ext 1 prim_file:del_file_nif/1
    move delete x1
    call 2 @show/2
    move y0 x0
    call 1 @list/1
    move list_dir x1
    call 2 @show/2

    ; The deleted file is gone; a folder that is not empty stays.
    move y0 x0
    move "/a.txt" x1
    call 2 @path/2
    call_ext 1 prim_file:read_file_nif/1
    move read_deleted x1
    call 2 @show/2
    move y0 x0
    call 1 @native/1
    call_ext 1 prim_file:del_dir_nif/1
    move del_dir_not_empty x1
    call 2 @show/2

    ; Clean up: the file, then the folder.
    move y0 x0
    move "/c.txt" x1
    call 2 @path/2
    call_ext 1 prim_file:del_file_nif/1
    move y0 x0
    call 1 @native/1
    call_ext 1 prim_file:del_dir_nif/1
    move del_dir x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; native(Name): the native form of a file name.
function native/1
    call_ext_only 1 prim_file:internal_name2native/1

; path(Folder, Name): the native form of Folder ++ Name.
function path/2
    allocate 0 2
    call_ext 2 quimbo:'++'/2
    call_ext_last 1 prim_file:internal_name2native/1 0

; write_file(Path, Modes, Data): opens Path with Modes, writes the list of
; binaries Data and closes the file: ok, or the error of the open.
function write_file/3
    allocate 2 3
    move x2 y0
    move [] y1
    call_ext 2 prim_file:open_nif/2
    is_tagged_tuple @failed x0 2 ok
    get_tuple_element x0 1 y1
    move y1 x0
    move y0 x1
    call_ext 2 prim_file:write_nif/2
    move y1 x0
    call_ext_last 1 prim_file:close_nif/1 2
@failed:
    deallocate 2
    return

; list(Folder): {ok, Names} with the names sorted, or the error.
function list/1
    allocate 0 1
    call 1 @native/1
    call_ext 1 prim_file:list_dir_nif/1
    is_tagged_tuple @failed x0 2 ok
    get_tuple_element x0 1 x0
    call 1 @sort/1
    test_heap 3 1
    put_tuple2 x0 (ok x0)
@failed:
    deallocate 0
    return

; sort(List): List in term order, by insertion.
function sort/1
    is_nonempty_list @done x0
    allocate 1 1
    get_list x0 y0 x0
    call 1 @sort/1
    move x0 x1
    move y0 x0
    call_last 2 @insert/2 1
@done:
    return

; insert(X, Sorted): X put into the sorted list before the first element
; that is not smaller.
function insert/2
    is_nonempty_list @here x1
    get_hd x1 x2
    is_lt @here x2 x0
    allocate 1 2
    get_list x1 y0 x1
    call 2 @insert/2
    test_heap 2 1
    put_list y0 x0 x0
    deallocate 1
    return
@here:
    test_heap 2 2
    put_list x0 x1 x0
    return
