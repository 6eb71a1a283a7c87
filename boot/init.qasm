; init, the boot module: attaches the native buffer, file, compression,
; socket, network and tracer libraries (prim_buffer:on_load/0,
; prim_file:on_load/0, zlib:on_load/0, prim_socket:on_load/0,
; prim_net:on_load/0, qmb_tracer:on_load/0), reads the boot arguments, starts
; the signal server, runs the -s and -run calls in command-line order and
; then waits.
;
; The boot arguments are flags and plain arguments. A word that starts with
; "-" is a flag; the words after it that do not start with "-" are its
; values. -extra ends the flags: every word after it is a plain argument, as
; is a word before it that belongs to no flag. The flags (-s, -run, -pa, -pz,
; -noshell and any other) are kept in order as {Flag, Values}, Flag the atom
; of the flag's name without its "-", Values strings; get_argument/1 and
; get_arguments/0 read them and get_plain_arguments/0 the plain arguments,
; from persistent terms, so that any process, the -s calls' own included,
; reads them without a round trip to init.
;
; -s Mod [Fun [Arg ...]] calls Mod:Fun([Arg ...]) with atoms, -run the same
; with strings, loading Mod from the loader's path first when no code of it
; is loaded; Fun defaults to start, and without arguments the call is
; Mod:Fun(). Each runs to completion in the init process before the next; a
; failure ends the runtime through qmb_init ("init terminating in do_boot").
; There is no interactive shell: without -s, -run or -noshell init says so
; on standard error. The directories of -pa and -pz make the primitive
; loader's path; init starts the loading process (qmb_prim_loader:server/0,
; registered as qmb_prim_loader) and loads the error handler from the
; folder lib beside the executable.
module init
export boot/1
export stop/0
export stop/1
export get_plain_arguments/0
export get_argument/1
export get_arguments/0
export signal_server/0

function boot/1
    allocate 1 1
    move x0 y0
    call_ext 0 prim_buffer:on_load/0
    call_ext 0 prim_file:on_load/0
    call_ext 0 zlib:on_load/0
    call_ext 0 prim_socket:on_load/0
    call_ext 0 prim_net:on_load/0
    call_ext 0 qmb_tracer:on_load/0
    bif0 quimbo:self/0 x1
    move init x0
    call_ext 2 quimbo:register/2
    move init x0
    move signal_server x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move qmb_signal_server x0
    call_ext 2 quimbo:register/2
    move y0 x0
    move [] x1
    call 2 @strings/2
    move [] x1
    move [] x2
    call 3 @parse/3
    move x0 y0
    get_tuple_element x0 0 x1
    move {init, arguments} x0
    call_ext 2 persistent_term:put/2
    get_tuple_element y0 1 x1
    move {init, plain_arguments} x0
    call_ext 2 persistent_term:put/2
    get_tuple_element y0 0 x0
    call 1 @code_path/1
    move qmb_prim_loader x0
    move server x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move qmb_prim_loader x0
    call_ext 2 quimbo:register/2
    call 0 @load_library/0
    get_tuple_element y0 0 x0
    call 1 @no_shell/1
    get_tuple_element y0 0 x0
    call 1 @run_calls/1
    call_last 0 @idle/0 1

; Messages to init are dropped.
function idle/0
@loop:
    loop_rec @wait x0
    remove_message
    jump @loop
@wait:
    wait @loop

; strings(Binaries, Acc): the binaries as strings, in order.
function strings/2
    is_nonempty_list @done x0
    allocate 2 2
    get_tl x0 y0
    get_hd x0 x0
    move x1 y1
    call_ext 1 quimbo:binary_to_list/1
    test_heap 2 1
    put_list x0 y1 x1
    move y0 x0
    call_last 2 @strings/2 2
@done:
    move x1 x0
    move [] x1
    call_ext_only 2 lists:reverse/2

; atoms(Strings, Acc): the strings as atoms, in order.
function atoms/2
    is_nonempty_list @done x0
    allocate 2 2
    get_tl x0 y0
    get_hd x0 x0
    move x1 y1
    call_ext 1 quimbo:list_to_atom/1
    test_heap 2 1
    put_list x0 y1 x1
    move y0 x0
    call_last 2 @atoms/2 2
@done:
    move x1 x0
    move [] x1
    call_ext_only 2 lists:reverse/2

; parse(Words, Flags, Plain) -> {Flags, Plain}, the accumulators reversed.
function parse/3
    is_nonempty_list @end x0
    get_hd x0 x3
    is_eq_exact @word x3 "-extra"
    allocate 1 3
    move x1 y0
    get_tl x0 x0
    move x2 x1
    call_ext 2 lists:reverse/2
    move x0 x2
    move y0 x1
    move [] x0
    deallocate 1
    jump @end
@word:
    is_nonempty_list @plain x3
    get_hd x3 x4
    is_eq_exact @plain x4 #45
    allocate 4 4
    init_yregs (y3)
    move x1 y0
    move x2 y1
    get_tl x3 y2
    get_tl x0 x0
    move [] x1
    call 2 @values/2
    move x0 y3
    move y2 x0
    call_ext 1 quimbo:list_to_atom/1
    get_tuple_element y3 0 x1
    test_heap 5 2
    put_tuple2 x1 (x0 x1)
    put_list x1 y0 x1
    get_tuple_element y3 1 x0
    move y1 x2
    call_last 3 @parse/3 4
@plain:
    get_tl x0 x0
    test_heap 2 4
    put_list x3 x2 x2
    call_only 3 @parse/3
@end:
    allocate 2 3
    init_yregs (y1)
    move x1 y0
    move x2 x0
    move [] x1
    call_ext 2 lists:reverse/2
    move x0 y1
    move y0 x0
    move [] x1
    call_ext 2 lists:reverse/2
    test_heap 3 1
    put_tuple2 x1 (x0 y1)
    move x1 x0
    deallocate 2
    return

; values(Words, Acc) -> {Values, Rest}: the words up to the next flag.
function values/2
    is_nonempty_list @done x0
    get_hd x0 x2
    is_nonempty_list @take x2
    get_hd x2 x3
    is_eq_exact @take x3 #45
    jump @done
@take:
    get_tl x0 x0
    test_heap 2 3
    put_list x2 x1 x1
    call_only 2 @values/2
@done:
    allocate 1 2
    move x0 y0
    move x1 x0
    move [] x1
    call_ext 2 lists:reverse/2
    test_heap 3 1
    put_tuple2 x1 (x0 y0)
    move x1 x0
    deallocate 1
    return

; code_path(Flags): the loader's path, the -pa directories followed by the
; -pz directories, each in command-line order, as file names.
function code_path/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move pa x1
    move [] x2
    call 3 @collect/3
    move x0 y1
    move y0 x0
    move pz x1
    move [] x2
    call 3 @collect/3
    move x0 x1
    move y1 x0
    call_ext 2 quimbo:append/2
    move [] x1
    call 2 @concat/2
    move [] x1
    call 2 @names/2
    call_ext_last 1 qmb_prim_loader:set_path/1 2

; names(Dirs, Acc): each directory, a string of the command line's bytes, as
; a name in the file-name encoding: the string of its characters, or its
; bytes as a binary (a raw name) when the encoding cannot read them.
function names/2
    is_nonempty_list @done x0
    allocate 3 2
    init_yregs (y2)
    get_list x0 x0 y0
    move x1 y1
    call_ext 1 quimbo:list_to_binary/1
    move x0 y2
    call_ext 1 prim_file:internal_native2name/1
    is_list @raw x0
    jump @next
@raw:
    move y2 x0
@next:
    test_heap 2 1
    put_list x0 y1 x1
    move y0 x0
    call_last 2 @names/2 3
@done:
    move x1 x0
    move [] x1
    call_ext_only 2 lists:reverse/2

; concat(Lists, Acc): the lists' elements in order.
function concat/2
    is_nonempty_list @done x0
    allocate 1 2
    get_tl x0 y0
    get_hd x0 x0
    call_ext 2 lists:reverse/2
    move x0 x1
    move y0 x0
    call_last 2 @concat/2 1
@done:
    move x1 x0
    move [] x1
    call_ext_only 2 lists:reverse/2

; run_calls(Flags): the -s and -run calls, in order.
function run_calls/1
    is_nonempty_list @done x0
    allocate 1 1
    get_tl x0 y0
    get_hd x0 x0
    get_tuple_element x0 1 x1
    get_tuple_element x0 0 x0
    call 2 @run_call/2
    move y0 x0
    call_last 1 @run_calls/1 1
@done:
    move ok x0
    return

; run_call(Flag, Values): Mod:Fun(Args) for -s (atoms) and -run (strings).
function run_call/2
    is_eq_exact @run x0 s
    move x1 x0
    move atom x1
    call_only 2 @call/2
@run:
    is_eq_exact @other x0 run
    move x1 x0
    move string x1
    call_only 2 @call/2
@other:
    move ok x0
    return

; call([Mod, Fun | Args], Kind)
function call/2
    is_nonempty_list @nothing x0
    allocate 4 2
    init_yregs (y0 y3)
    move x1 y2
    get_tl x0 y1
    get_hd x0 x0
    call_ext 1 quimbo:list_to_atom/1
    move x0 y0
    call 1 @ensure_loaded/1
    move y1 x0
    is_nonempty_list @default x0
    get_tl x0 y1
    get_hd x0 x0
    call_ext 1 quimbo:list_to_atom/1
    jump @args
@default:
    move start x0
@args:
    move x0 y3
    move y1 x0
    is_eq_exact @apply y2 atom
    move [] x1
    call 2 @atoms/2
@apply:
    is_nil @one x0
    move [] x2
    jump @go
@one:
    test_heap 2 1
    put_list x0 [] x2
@go:
    move y0 x0
    move y3 x1
    call_ext_last 3 quimbo:apply/3 4
@nothing:
    move ok x0
    return

; ensure_loaded(Mod): without the error handler, loads Mod from the
; loader's path unless it is loaded, so that the calls of the command line
; work all the same; a module that is not found or does not load is left
; to the call, which then fails with undef. With the error handler the call
; itself loads the module (once: a refused file is reported once).
function ensure_loaded/1
    allocate 1 1
    move x0 y0
    move error_handler x0
    call_ext 1 quimbo:module_loaded/1
    is_eq_exact @handled x0 false
    move y0 x0
    call_ext 1 qmb_prim_loader:load_module/1
@handled:
    move ok x0
    deallocate 1
    return

; no_shell(Flags): there is no interactive shell. Without a -s or -run
; call and without -noshell, says so once on standard error, since the
; runtime then only waits.
function no_shell/1
    allocate 1 1
    move x0 y0
    move s x1
    move [] x2
    call 3 @collect/3
    is_nil @quiet x0
    move y0 x0
    move run x1
    move [] x2
    call 3 @collect/3
    is_nil @quiet x0
    move y0 x0
    move noshell x1
    move [] x2
    call 3 @collect/3
    is_nil @quiet x0
    move stderr x0
    move "init: there is no shell; give -s or -run calls to run code, -noshell to wait quietly\n" x1
    call_ext 2 quimbo:display_string/2
@quiet:
    move ok x0
    deallocate 1
    return

; load_library(): loads the error handler from the folder lib beside the
; executable, so that a call of a module that is not loaded yet loads it
; from the code path. The executable is the file that /proc/self/exe
; links to, so that the runtime started through a symlink or found through
; PATH finds its own folder (without /proc: the folder of the runtime's
; first command-line word). When the error handler cannot be loaded from
; there, says so on standard error: such calls then fail with undef. The
; loader searches the folder after the code path and before the current
; directory: the library modules live there.
function load_library/0
    allocate 2 0
    init_yregs (y0 y1)
    call 0 @executable/0
    move [] x1
    call_ext 2 lists:reverse/2
    call 1 @library/1
    move x0 y0
    call_ext 1 quimbo:list_to_binary/1
    move x0 y1
    test_heap 4 1
    put_list "." [] x1
    put_list x0 x1 x1
    move {qmb_prim_loader, after_path} x0
    call_ext 2 persistent_term:put/2
    test_heap 2 0
    put_list y1 [] x1
    move error_handler x0
    call_ext 2 qmb_prim_loader:load_module/2
    is_tagged_tuple @missing x0 2 module
    move ok x0
    deallocate 2
    return
@missing:
    move ": calls of modules not loaded yet fail with undef\n" x1
    move y0 x0
    call_ext 2 quimbo:append/2
    move x0 x1
    move "init: cannot load the error handler from " x0
    call_ext 2 quimbo:append/2
    move x0 x1
    move stderr x0
    call_ext 2 quimbo:display_string/2
    move ok x0
    deallocate 2
    return

; executable(): the executable's file name, as a string of its bytes.
function executable/0
    allocate 0 0
    move <<"/proc/self/exe", 0>> x0
    call_ext 1 prim_file:read_link_nif/1
    is_tagged_tuple @argv x0 2 ok
    get_tuple_element x0 1 x0
    call_ext_last 1 quimbo:binary_to_list/1 0
@argv:
    move emu_args x0
    call_ext 1 quimbo:system_info/1
    get_hd x0 x0
    deallocate 0
    return

; library(ReversedProgram): the folder lib beside the program; lib of the
; current folder when its name holds no "/".
function library/1
@loop:
    is_nonempty_list @nothing x0
    get_list x0 x1 x2
    is_eq_exact @skip x1 #47
    move "lib" x1
    call_ext_only 2 lists:reverse/2
@skip:
    move x2 x0
    jump @loop
@nothing:
    move "lib" x0
    return

; stop(): stop(0).
function stop/0
    move #0 x0
    call_only 1 @stop/1

; stop(Status): halts with Status once the ports have written what they hold.
function stop/1
    move [] x1
    call_ext_only 2 quimbo:halt/2

function get_plain_arguments/0
    move {init, plain_arguments} x0
    call_ext_only 1 persistent_term:get/1

function get_arguments/0
    move {init, arguments} x0
    call_ext_only 1 persistent_term:get/1

; get_argument(Flag) -> {ok, [Values, ...]} (one list per occurrence) | error
function get_argument/1
    allocate 1 1
    move x0 y0
    move {init, arguments} x0
    call_ext 1 persistent_term:get/1
    move y0 x1
    move [] x2
    call 3 @collect/3
    is_nil @found x0
    move error x0
    deallocate 1
    return
@found:
    test_heap 3 1
    put_tuple2 x1 (ok x0)
    move x1 x0
    deallocate 1
    return

; collect(Flags, Flag, Acc): the value lists of Flag, in order.
function collect/3
@loop:
    is_nonempty_list @done x0
    get_hd x0 x3
    get_tl x0 x0
    get_tuple_element x3 0 x4
    is_eq_exact @loop x4 x1
    get_tuple_element x3 1 x4
    test_heap 2 5
    put_list x4 x2 x2
    call_only 3 @collect/3
@done:
    move x2 x0
    move [] x1
    call_ext_only 2 lists:reverse/2

; The signal server, registered as qmb_signal_server, receives the
; operating-system signals as {notify, Signal}: SIGTERM stops the runtime
; in order (init:stop/0), SIGQUIT halts it at once, SIGUSR1 halts it with a
; crash dump ("Received SIGUSR1", status 1); SIGHUP (when os:set_signal/2
; hands it over) and other messages are ignored.
function signal_server/0
@loop:
    loop_rec @wait x0
    remove_message
    is_eq_exact @quit x0 {notify, sigterm}
    call_only 0 @stop/0
@quit:
    is_eq_exact @usr1 x0 {notify, sigquit}
    move #0 x0
    move [{flush, false}] x1
    call_ext_only 2 quimbo:halt/2
@usr1:
    is_eq_exact @loop x0 {notify, sigusr1}
    move "Received SIGUSR1" x0
    call_ext_only 1 quimbo:halt/1
@wait:
    wait @loop
