; prim_zip: reading files out of zip archives, for the primitive loader. A
; folder of the code path may be a zip archive instead: the loader then
; looks for Module.qmb among the archive's top-level members.
;
; get_file(Archive, File) reads the whole archive through prim_file, finds
; the end-of-central-directory record (searched from the end backwards, past
; any archive comment), walks the central directory for the member named
; File and reads it from its local header: stored members as they are,
; deflated ones through zlib as raw deflate data. The member's size and
; CRC-32 must match the directory's, and it is inflated in bounded slices
; that stop as soon as the output passes the size the directory states, so
; a member that would inflate to far more than it claims costs no more
; memory than the claim. Anything unexpected in the archive (a cut record,
; an unknown compression method, a wrong checksum, a 64-bit archive) makes
; the answer error, never a crash.
;
; All numbers in an archive are little-endian; the records used (offsets
; from the record's start):
;   end of central directory  "PK\5\6": +10 entries (16 bits), +16 offset
;                             of the central directory (32 bits)
;   central directory entry   "PK\1\2": +10 method, +16 CRC-32, +20
;                             compressed size, +24 size, +28 name length,
;                             +30 extra length, +32 comment length, +42
;                             offset of the local header, +46 the name
;   local header              "PK\3\4": +26 name length, +28 extra length,
;                             +30 the name, then extra, then the data
module prim_zip
export get_file/2

; get_file(Archive, File): {ok, Bytes, FullName} with FullName Archive/File,
; or error when Archive is no readable zip archive or has no sound member
; File. Archive is a string or a binary (a raw name); File a string.
function get_file/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    try y2 @failed
    call 2 @read/2
    try_end y2
    move x0 y2
    move y0 x0
    move y1 x1
    call 2 @full_name/2
    test_heap 4 1
    put_tuple2 x0 (ok y2 x0)
    deallocate 3
    return
@failed:
    try_case y2
    move error x0
    deallocate 3
    return

; read(Archive, File): the member's bytes; raises when anything is wrong.
function read/2
    allocate 3 2
    init_yregs (y1 y2)
    move x1 y0
    call 1 @native/1
    call_ext 1 prim_file:read_file_nif/1
    is_tagged_tuple @unreadable x0 2 ok
    get_tuple_element x0 1 y1
    move y0 x0
    call_ext 1 quimbo:list_to_binary/1
    move x0 y0
    move y1 x0
    call 1 @central_directory/1
    move x0 y2
    move y1 x0
    get_tuple_element y2 0 x1
    get_tuple_element y2 1 x2
    move y0 x3
    call_last 4 @member/4 3
@unreadable:
    badmatch x0

; native(Archive): the archive's name as prim_file takes it.
function native/1
    is_binary @chars x0
    test_heap 4 1
    put_list #0 [] x1
    put_list x0 x1 x0
    call_ext_only 1 quimbo:list_to_binary/1
@chars:
    call_ext_only 1 prim_file:internal_name2native/1

function full_name/2
    test_heap 2 2
    put_list #47 x1 x1
    is_binary @chars x0
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x0
    call_ext_only 1 quimbo:list_to_binary/1
@chars:
    call_ext_only 2 quimbo:append/2

; central_directory(Archive): {Offset, Entries} of the central directory,
; from the end record, searched from the last place it can start
; backwards (the search runs off the front, a badarg, when there is none).
function central_directory/1
    gc_bif1 @none 1 quimbo:byte_size/1 x0 x1
    gc_bif2 @none 2 quimbo:'-'/2 x1 #22 x1
@search:
    gc_bif3 @none 2 quimbo:binary_part/3 x0 x1 #4 x2
    is_eq_exact @back x2 <<80, 75, 5, 6>>
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    move #10 x2
    call 3 @u16/3
    move x0 y2
    move y0 x0
    move y1 x1
    move #16 x2
    call 3 @u32/3
    test_heap 3 1
    put_tuple2 x0 (x0 y2)
    deallocate 3
    return
@back:
    gc_bif2 @none 2 quimbo:'-'/2 x1 #1 x1
    jump @search

; member(Archive, Offset, Entries, Name): the bytes of the member Name,
; looking from the central-directory entry at Offset on.
function member/4
    is_ne_exact @missing x2 #0
    gc_bif3 @none 4 quimbo:binary_part/3 x0 x1 #4 x4
    is_eq_exact @bad x4 <<80, 75, 1, 2>>
    allocate 6 4
    init_yregs (y4 y5)
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    ; The entry's length: 46 bytes, the name, the extra field, the comment.
    move #28 x2
    call 3 @u16/3
    move x0 y4
    move y0 x0
    move y1 x1
    gc_bif2 @none 2 quimbo:'+'/2 x1 #46 x1
    gc_bif3 @none 2 quimbo:binary_part/3 x0 x1 y4 x0
    is_eq_exact @next x0 y3
    move y0 x0
    move y1 x1
    call_last 2 @extract/2 6
@next:
    move y0 x0
    move y1 x1
    move #30 x2
    call 3 @u16/3
    move x0 y5
    move y0 x0
    move y1 x1
    move #32 x2
    call 3 @u16/3
    gc_bif2 @none 1 quimbo:'+'/2 x0 y5 x0
    gc_bif2 @none 1 quimbo:'+'/2 x0 y4 x0
    gc_bif2 @none 1 quimbo:'+'/2 x0 #46 x0
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x1
    gc_bif2 @none 2 quimbo:'-'/2 y2 #1 x2
    move y0 x0
    move y3 x3
    call_last 4 @member/4 6
@missing:
    move nofile x0
    call_ext_only 1 quimbo:error/1
@bad:
    move bad_central_directory x0
    call_ext_only 1 quimbo:error/1

; extract(Archive, Entry): the bytes of the member whose central-directory
; entry is at Entry, checked against its size and CRC-32.
function extract/2
    allocate 6 2
    init_yregs (y2 y3 y4 y5)
    move x0 y0
    move x1 y1
    move #42 x2
    call 3 @u32/3
    move x0 y2
    ; The local header: its name and extra field come before the data.
    move y0 x0
    gc_bif3 @none 1 quimbo:binary_part/3 x0 y2 #4 x1
    is_eq_exact @bad x1 <<80, 75, 3, 4>>
    move y2 x1
    move #26 x2
    call 3 @u16/3
    move x0 y3
    move y0 x0
    move y2 x1
    move #28 x2
    call 3 @u16/3
    gc_bif2 @none 1 quimbo:'+'/2 x0 y3 x0
    gc_bif2 @none 1 quimbo:'+'/2 x0 y2 x0
    gc_bif2 @none 1 quimbo:'+'/2 x0 #30 x0
    move x0 y2
    ; y2 is where the data starts; y3 the compressed size, y4 the size.
    move y0 x0
    move y1 x1
    move #20 x2
    call 3 @u32/3
    move x0 y3
    move y0 x0
    move y1 x1
    move #24 x2
    call 3 @u32/3
    move x0 y4
    move y0 x0
    move y1 x1
    move #16 x2
    call 3 @u32/3
    move x0 y5
    move y0 x0
    move y1 x1
    move #10 x2
    call 3 @u16/3
    move x0 y1
    move y0 x0
    gc_bif3 @none 1 quimbo:binary_part/3 x0 y2 y3 x0
    move y4 x1
    move y1 x2
    call 3 @decode/3
    ; The member as the directory describes it, or nothing.
    gc_bif1 @none 1 quimbo:byte_size/1 x0 x1
    is_eq_exact @bad x1 y4
    move x0 y0
    call_ext 1 quimbo:crc32/1
    is_eq_exact @bad x0 y5
    move y0 x0
    deallocate 6
    return
@bad:
    move bad_member x0
    call_ext_only 1 quimbo:error/1

; decode(Data, Size, Method): stored (0) or deflated (8) data.
function decode/3
    select_val x2 @unknown (#0 @stored #8 @deflated)
@stored:
    return
@deflated:
    call_only 2 @inflate/2
@unknown:
    move unknown_method x0
    call_ext_only 1 quimbo:error/1

; inflate(Data, Size): raw deflate data inflated, in slices; it raises as
; soon as the output passes Size bytes.
function inflate/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    call_ext 0 zlib:open/0
    move x0 y2
    move #-15 x1
    call_ext 2 zlib:inflateInit/2
    move y2 x0
    move y0 x1
    move y1 x2
    move [] x3
    call 4 @slices/4
    move x0 y0
    move y2 x0
    call_ext 1 zlib:inflateEnd/1
    move y2 x0
    call_ext 1 zlib:close/1
    move y0 x0
    call_ext_last 1 quimbo:iolist_to_binary/1 3

; slices(Z, Data, Room, Outputs): the slices of output, in order, while
; they fit in Room bytes.
function slices/4
    allocate 4 4
    init_yregs (y3)
    move x0 y0
    move x2 y1
    move x3 y2
    call_ext 2 zlib:safeInflate/2
    is_tuple @bad x0
    test_arity @bad x0 2
    get_tuple_element x0 1 x1
    move x0 y3
    move x1 x0
    call_ext 1 quimbo:iolist_size/1
    gc_bif2 @none 1 quimbo:'-'/2 y1 x0 x1
    is_ge @too_large x1 #0
    get_tuple_element y3 1 x0
    test_heap 2 2
    put_list x0 y2 x3
    get_tuple_element y3 0 x0
    is_eq_exact @more x0 finished
    move x3 x0
    move [] x1
    call_ext_last 2 lists:reverse/2 4
@more:
    is_eq_exact @bad x0 continue
    move y0 x0
    move x1 x2
    move [] x1
    call_last 4 @slices/4 4
@too_large:
    move too_large x0
    call_ext_only 1 quimbo:error/1
@bad:
    move bad_member x0
    call_ext_only 1 quimbo:error/1

; u16(Archive, Base, Offset) and u32(...): the little-endian number at
; Base + Offset.
function u16/3
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    gc_bif3 @none 2 quimbo:binary_part/3 x0 x1 #2 x0
    move little x1
    call_ext_only 2 binary:decode_unsigned/2

function u32/3
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    gc_bif3 @none 2 quimbo:binary_part/3 x0 x1 #4 x0
    move little x1
    call_ext_only 2 binary:decode_unsigned/2
