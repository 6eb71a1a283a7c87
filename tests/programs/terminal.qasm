; terminal: the terminal module where standard output is no terminal (the
; suite captures it): isatty says so, a tty of standard output can be made
; but refuses raw input, and canonical input changes nothing; standard
; input gives no tty, and a stream must be one of the three atoms.
module terminal
export main/1

function main/1
    allocate 1 1
    init_yregs (y0)
    move [
        {stdout_is_a_terminal, prim_tty, isatty, [stdout]},
        {no_such_stream, prim_tty, isatty, [foo]},
        {tty_of_stdin, prim_tty, tty_create, [stdin]},
        {tty_of_a_name, prim_tty, tty_create, ["stdout"]},
        {encoding, prim_tty, tty_encoding, [any]},
        {wide_character_size, prim_tty, sizeof_wchar, []},
        {capability_without_nul, prim_tty, tgetent_nif, [<<"xterm">>]}] x0
    call 1 @table/1
    move stdout x0
    call_ext 1 prim_tty:tty_create/1
    get_tuple_element x0 1 y0
    test_heap 4 0
    put_list #{input => raw} [] x3
    put_list y0 x3 x3
    move raw_without_terminal x0
    move prim_tty x1
    move tty_init x2
    call 4 @attempt/4
    test_heap 4 0
    put_list #{input => cooked} [] x3
    put_list y0 x3 x3
    move cooked_without_terminal x0
    move prim_tty x1
    move tty_init x2
    call 4 @attempt/4
    move #0 x0
    call_ext_last 1 quimbo:halt/1 1

; table(Rows): attempt/4 of each {Label, Module, Function, Args}.
function table/1
    is_nonempty_list @done x0
    allocate 1 1
    get_list x0 x0 y0
    get_tuple_element x0 1 x1
    get_tuple_element x0 2 x2
    get_tuple_element x0 3 x3
    get_tuple_element x0 0 x0
    call 4 @attempt/4
    move y0 x0
    call_last 1 @table/1 1
@done:
    move ok x0
    return

; attempt(Label, Module, Function, Args): prints {Label, Result}, or
; {Label, Class, Reason} when the call raises.
function attempt/4
    allocate 2 4
    move x0 y0
    try y1 @caught
    move x1 x0
    move x2 x1
    move x3 x2
    call_ext 3 quimbo:apply/3
    try_end y1
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    call_ext 1 quimbo:display/1
    deallocate 2
    return
@caught:
    try_case y1
    test_heap 4 2
    put_tuple2 x0 (y0 x0 x1)
    call_ext 1 quimbo:display/1
    deallocate 2
    return
