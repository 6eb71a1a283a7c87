; prim_tty: the terminal of the standard streams over the native
; terminal library compiled into the runtime; the functions are the
; library's.
;
;   {ok, TTY} = tty_create(stdout), ok = tty_init(TTY, #{input => raw})
;       switches the terminal to raw input (each key as it comes, no echo);
;       #{input => cooked} back to canonical input. When the process that
;       set the mode ends, the terminal gets back the modes it had when
;       the tty was made.
;   ok = tty_select(TTY, Ref): the caller gets {select, TTY, Ref,
;       ready_input} when input is waiting (no scheduler waits for it);
;       read_nif(TTY, Ref, Size) -> {ok, Bytes} (at most 1024, and arms the
;       select again) | {error, closed}.
;   write_nif(TTY, IOList), tty_window_size(TTY) -> {ok, {Columns, Rows}},
;   isatty(Stream), wcwidth(Char), wcswidth(WideChars), and the terminal
;   capabilities tgetent_nif, tgetnum_nif, tgetflag_nif, tgetstr_nif and
;   tgoto_nif (names and capability strings end with a NUL byte).
module prim_tty
export isatty/1
export tty_create/1
export tty_init/2
export setlocale/1
export tty_is_open/2
export tty_select/2
export tty_window_size/1
export write_nif/2
export tty_encoding/1
export read_nif/3
export isprint/1
export wcwidth/1
export wcswidth/1
export sizeof_wchar/0
export tgetent_nif/1
export tgetnum_nif/1
export tgetflag_nif/1
export tgetstr_nif/1
export tgoto_nif/1
export tgoto_nif/2
export tgoto_nif/3

; init(): the module's on_load function: loads the native library compiled
; into the runtime; the module is dropped when that fails.
function init/0
    on_load
    allocate 0 0
    move "prim_tty" x0
    move #0 x1
    call_ext_last 2 quimbo:load_nif/2 0

; The native functions, which init/0 puts in place of these stubs

function isatty/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function tty_create/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function tty_init/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function setlocale/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function tty_is_open/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function tty_select/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function tty_window_size/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function write_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function tty_encoding/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function read_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function isprint/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function wcwidth/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function wcswidth/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function sizeof_wchar/0
    move notsup x0
    call_ext_only 1 quimbo:error/1

function tgetent_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function tgetnum_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function tgetflag_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function tgetstr_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function tgoto_nif/1
    move notsup x0
    call_ext_only 1 quimbo:error/1

function tgoto_nif/2
    move notsup x0
    call_ext_only 1 quimbo:error/1

function tgoto_nif/3
    move notsup x0
    call_ext_only 1 quimbo:error/1
