; tty_check: the terminal of the standard streams, run by run_external.py
; in a pseudo-terminal it opened. Each step is reported as a line on the
; terminal, through the tty's own writes; the script answers by typing and
; by reading the terminal's modes.
;
;   size Columns Rows      the window size
;   {characters, [...]}    the character functions under the locale of the
;                          environment (the script sets a UTF-8 one)
;   {termcap, [...]}       the terminal capabilities of xterm
;   raw                    a process (the owner) has set raw input
;   key N Bytes            one read: N bytes, as they came (the script types
;                          one key at a time and waits for each)
;   killed                 the owner has been killed: the terminal's modes
;                          are put back
module tty_check
export main/0
export owner/2

function main/0
    allocate 5 0
    init_yregs (y0 y1 y2 y3 y4)
    move stdout x0
    call_ext 1 prim_tty:tty_create/1
    get_tuple_element x0 1 y0
    move y0 x0
    call_ext 1 prim_tty:tty_window_size/1
    get_tuple_element x0 1 x0
    get_tuple_element x0 1 x1
    move x1 y1
    get_tuple_element x0 0 x0
    call_ext 1 quimbo:integer_to_list/1
    move x0 y2
    move y1 x0
    call_ext 1 quimbo:integer_to_list/1
    test_heap 10 1
    put_list x0 ["\n"] x0
    put_list " " x0 x0
    put_list y2 x0 x0
    put_list "size " x0 x1
    move y0 x0
    call 2 @write/2
    call 0 @characters/0
    call 0 @termcap/0
    ; The owner sets raw input and waits.
    bif0 quimbo:self/0 x0
    test_heap 4 1
    put_list y0 [] x1
    put_list x0 x1 x2
    move tty_check x0
    move owner x1
    call_ext 3 quimbo:spawn/3
    move x0 y4
@raw:
    loop_rec @raw_wait x0
    remove_message
    move y0 x0
    move "raw\n" x1
    call 2 @write/2
    ; Three keys, each read as it is typed. The select message says that
    ; input waits; read_nif arms the select again with the same reference.
    call_ext 0 quimbo:make_ref/0
    move x0 y2
    move y0 x0
    move y2 x1
    call_ext 2 prim_tty:tty_select/2
    move #3 y3
@key:
    loop_rec @key_wait x0
    is_tagged_tuple @key_next x0 4 select
    get_tuple_element x0 2 x1
    is_eq_exact @key_next x1 y2
    remove_message
    move y0 x0
    move y2 x1
    move #1024 x2
    call_ext 3 prim_tty:read_nif/3
    get_tuple_element x0 1 x0
    ; Nothing read (the wake-up came before the bytes): wait again.
    is_ne_exact @key x0 <<>>
    move x0 y1
    gc_bif1 @none 1 quimbo:byte_size/1 x0 x0
    call_ext 1 quimbo:integer_to_list/1
    test_heap 8 1
    put_list y1 ["\n"] x1
    put_list " " x1 x1
    put_list x0 x1 x1
    put_list "key " x1 x1
    move y0 x0
    call 2 @write/2
    gc_bif2 @none 0 quimbo:'-'/2 y3 #1 y3
    is_eq_exact @key y3 #0
    jump @kill
@key_next:
    loop_rec_end @key
@key_wait:
    wait @key
@kill:
    move process x0
    move y4 x1
    call_ext 2 quimbo:monitor/2
    move y4 x0
    move kill x1
    call_ext 2 quimbo:exit/2
@down:
    loop_rec @down_wait x0
    is_tagged_tuple @down_next x0 5 'DOWN'
    remove_message
    move y0 x0
    move "killed\n" x1
    call 2 @write/2
    move #0 x0
    call_ext_last 1 quimbo:halt/1 5
@down_next:
    loop_rec_end @down
@down_wait:
    wait @down
@raw_wait:
    wait @raw

; owner(Parent, TTY): sets raw input, tells Parent and waits for ever.
function owner/2
    allocate 1 2
    move x0 y0
    move x1 x0
    move #{input => raw} x1
    call_ext 2 prim_tty:tty_init/2
    is_eq_exact @failed x0 ok
    move y0 x0
    move raw x1
    send
@wait:
    loop_rec @sleep x0
    remove_message
    jump @wait
@sleep:
    wait @wait
@failed:
    badmatch x0

; write(TTY, IOList): the tty writes I/O vectors (lists of binaries).
function write/2
    allocate 1 2
    move x0 y0
    move x1 x0
    call_ext 1 quimbo:iolist_to_iovec/1
    move x0 x1
    move y0 x0
    call_ext_last 2 prim_tty:write_nif/2 1

; characters(): prints {characters, [the locale is UTF-8, the widths of a
; combining acute accent, of a CJK ideograph and of a control character,
; the width of "a" and the ideograph as native wide characters, the size of
; one, whether "a" and BEL are printable]}.
function characters/0
    allocate 8 0
    init_yregs (y0 y1 y2 y3 y4 y5 y6 y7)
    move [] x0
    call_ext 1 prim_tty:setlocale/1
    move x0 y0
    move #769 x0
    call_ext 1 prim_tty:wcwidth/1
    move x0 y1
    move #20013 x0
    call_ext 1 prim_tty:wcwidth/1
    move x0 y2
    move #1 x0
    call_ext 1 prim_tty:wcwidth/1
    move x0 y3
    move <<97, 0, 0, 0, 45, 78, 0, 0>> x0
    call_ext 1 prim_tty:wcswidth/1
    move x0 y4
    call_ext 0 prim_tty:sizeof_wchar/0
    move x0 y5
    move #97 x0
    call_ext 1 prim_tty:isprint/1
    move x0 y6
    move #7 x0
    call_ext 1 prim_tty:isprint/1
    move x0 y7
    test_heap 19 1
    put_list x0 [] x0
    put_list y6 x0 x0
    put_list y5 x0 x0
    put_list y4 x0 x0
    put_list y3 x0 x0
    put_list y2 x0 x0
    put_list y1 x0 x0
    put_list y0 x0 x0
    put_tuple2 x0 (characters x0)
    call_ext_last 1 quimbo:display/1 8

; termcap(): prints {termcap, [tgetent of xterm, its columns, whether it
; wraps at the margin, its clear-screen string, its cursor movement to
; column 5, row 3]}. Names and capability strings end with a NUL byte.
function termcap/0
    allocate 5 0
    init_yregs (y0 y1 y2 y3 y4)
    move <<"xterm", 0>> x0
    call_ext 1 prim_tty:tgetent_nif/1
    move x0 y0
    move <<"co", 0>> x0
    call_ext 1 prim_tty:tgetnum_nif/1
    move x0 y1
    move <<"am", 0>> x0
    call_ext 1 prim_tty:tgetflag_nif/1
    move x0 y2
    move <<"cl", 0>> x0
    call_ext 1 prim_tty:tgetstr_nif/1
    move x0 y3
    move <<"cm", 0>> x0
    call_ext 1 prim_tty:tgetstr_nif/1
    get_tuple_element x0 1 x0
    test_heap 4 1
    put_list #0 [] x1
    put_list x0 x1 x0
    move #5 x1
    move #3 x2
    call_ext 3 prim_tty:tgoto_nif/3
    test_heap 13 1
    put_list x0 [] x0
    put_list y3 x0 x0
    put_list y2 x0 x0
    put_list y1 x0 x0
    put_list y0 x0 x0
    put_tuple2 x0 (termcap x0)
    call_ext_last 1 quimbo:display/1 5
