; ports: a driver loaded from a shared library (echo_drv, built beside the
; modules from tests/programs/drivers/echo_drv.c), ports opened on it and
; used with every port operation, and the driver unloaded again.
;
; echo_drv sends back to its connected process what a port command gave it;
; its control and call commands are listed in its source. The port
; functions here are those of qrts_internal, which answer bad arguments
; with an error atom instead of raising.
module ports
export main/1
export catcher/1
export busy_sender/2
export port_owner/1

function main/1
    allocate 3 1
    init_yregs (y0 y1 y2)
    get_list x0 y0 x1          ; y0: the folder of the modules (and the driver)

    ; Loading: the library Folder/echo_drv.so registers the driver echo_drv.
    ; A second load by the same process only counts it once more.
    move y0 x0
    move echo_drv x1
    move [] x2
    call_ext 3 qmb_ddll:try_load/3
    move load x1
    call 2 @show/2
    move y0 x0
    move echo_drv x1
    move [] x2
    call_ext 3 qmb_ddll:try_load/3
    move load_again x1
    call 2 @show/2
    call_ext 0 qmb_ddll:loaded_drivers/0
    move loaded_drivers x1
    call 2 @show/2
    ; Refusals: the driver from another path; a library that declares an
    ; interface version this runtime does not take; no library at all.
    move "/elsewhere" x0
    move echo_drv x1
    move [] x2
    call_ext 3 qmb_ddll:try_load/3
    move other_path x1
    call 2 @show/2
    move y0 x0
    move bad_version_drv x1
    move [] x2
    call_ext 3 qmb_ddll:try_load/3
    move bad_version x1
    call 2 @show/2
    move y0 x0
    move no_such_drv x1
    move [] x2
    call_ext 3 qmb_ddll:try_load/3
    move no_library x1
    call 2 @show/2

    ; Opening: {spawn, Command} names a loaded driver by the command's first
    ; word. The opener is linked to the port and is its connected process.
    move {spawn, "echo_drv"} x0
    move [] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 y1                 ; y1: the port
    call_ext 1 quimbo:is_port/1
    move is_port x1
    call 2 @show/2

    move y1 x0
    call 1 @commands/1
    move y1 x0
    call 1 @controls/1
    move y1 x0
    call 1 @info/1
    move y1 x0
    call 1 @data/1
    move y1 x0
    call 1 @busy/1
    call 0 @busy_queue/0
    move y1 x0
    call 1 @close/1
    call 0 @exits/0
    call 0 @lines/0
    call 0 @owner_exit/0
    call 0 @refused/0
    ; Every byte the ports were given and gave back, over every scheduler.
    move io x0
    call_ext 1 quimbo:statistics/1
    move io x1
    call 2 @show/2
    move y0 x0
    call 1 @unload/1

    move #0 x0
    call_ext_last 1 quimbo:halt/1 3

; commands(Port): data given as a list, a binary and an I/O list comes back
; as {Port, {data, Bytes}}; so does data sent as the message
; {self(), {command, Data}}.
function commands/1
    allocate 1 1
    move x0 y0
    move "hello" x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    move command x1
    call 2 @show/2
    move y0 x0
    call 1 @await_data/1
    move list x1
    call 2 @show/2

    move y0 x0
    move <<"bin">> x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    move y0 x0
    call 1 @await_data/1
    move binary x1
    call 2 @show/2

    move y0 x0
    move ["io", <<"li">>, [115, <<"t">>]] x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    move y0 x0
    call 1 @await_data/1
    move iolist x1
    call 2 @show/2

    bif0 quimbo:self/0 x1
    test_heap 6 2
    put_tuple2 x2 (command "message form")
    put_tuple2 x1 (x1 x2)
    move y0 x0
    send
    move y0 x0
    call 1 @await_data/1
    move message_form x1
    call 2 @show/2

    ; Options: a list of force and nosuspend; anything else is badopt.
    move y0 x0
    move "x" x1
    move [bogus] x2
    call_ext 3 qrts_internal:port_command/3
    move bad_option x1
    deallocate 1
    call_only 2 @show/2

; controls(Port): port_control answers the driver's reply bytes, port_call
; the term the driver's reply encodes.
function controls/1
    allocate 1 1
    move x0 y0
    move #1 x1
    move "echoed" x2
    call_ext 3 qrts_internal:port_control/3
    move control x1
    call 2 @show/2

    ; A reply longer than the runtime's buffer comes in the driver's own.
    move "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" x2
    move y0 x0
    move #1 x1
    call_ext 3 qrts_internal:port_control/3
    call_ext 1 quimbo:length/1
    move long_control x1
    call 2 @show/2

    ; The driver's output queue: the bytes queued twice, one taken off the
    ; head, read back.
    move y0 x0
    move #7 x1
    move "abc" x2
    call_ext 3 qrts_internal:port_control/3
    move queue x1
    call 2 @show/2

    move y0 x0
    move #4 x1
    move [] x2
    call_ext 3 qrts_internal:port_control/3
    move failed_control x1
    call 2 @show/2

    move y0 x0
    move #8 x1
    move [] x2
    call_ext 3 qrts_internal:port_control/3
    move overrun_control x1
    call 2 @show/2

    ; Terms a driver describes in a term spec: one sent, the bad ones
    ; refused (the reply's letters), nothing sent for them.
    move y0 x0
    move #9 x1
    move [] x2
    call_ext 3 qrts_internal:port_control/3
    move term_specs x1
    call 2 @show/2
    call 0 @await_spec_term/0
    move sent_term x1
    call 2 @show/2

    move y0 x0
    move #1 x1
    move {a, [1, 2.5], <<"three">>} x2
    call_ext 3 qrts_internal:port_call/3
    move call x1
    call 2 @show/2

    move y0 x0
    move #2 x1
    move x x2
    call_ext 3 qrts_internal:port_call/3
    move bad_reply x1
    call 2 @show/2

    move y0 x0
    move #4294967296 x1
    move x x2
    call_ext 3 qrts_internal:port_call/3
    move bad_operation x1
    call 2 @show/2

    ; With binary control flags the reply is a binary.
    move y0 x0
    move #5 x1
    move [] x2
    call_ext 3 qrts_internal:port_control/3
    move y0 x0
    move #1 x1
    move "now binary" x2
    call_ext 3 qrts_internal:port_control/3
    move binary_control x1
    deallocate 1
    call_only 2 @show/2

; info(Port): port_info items of the port, registered under a name.
function info/1
    allocate 1 1
    move x0 y0
    move echo_port x0
    move y0 x1
    call_ext 2 quimbo:register/2
    move y0 x0
    move name x1
    call_ext 2 qrts_internal:port_info/2
    move name x1
    call 2 @show/2
    move echo_port x0
    move registered_name x1
    call_ext 2 qrts_internal:port_info/2
    move registered_name x1
    call 2 @show/2
    move y0 x0
    move links x1
    call 2 @is_self_list/2
    move links x1
    call 2 @show/2
    move y0 x0
    move connected x1
    call_ext 2 qrts_internal:port_info/2
    get_tuple_element x0 1 x0
    bif0 quimbo:self/0 x1
    move true x2
    is_eq_exact @not_self x0 x1
    jump @self
@not_self:
    move false x2
@self:
    move x2 x0
    move connected_is_self x1
    call 2 @show/2
    move y0 x0
    move input x1
    call_ext 2 qrts_internal:port_info/2
    move input x1
    call 2 @show/2
    move y0 x0
    move output x1
    call_ext 2 qrts_internal:port_info/2
    move output x1
    call 2 @show/2
    move y0 x0
    move os_pid x1
    call_ext 2 qrts_internal:port_info/2
    move os_pid x1
    call 2 @show/2
    move y0 x0
    move queue_size x1
    call_ext 2 qrts_internal:port_info/2
    move queue_size x1
    call 2 @show/2
    move y0 x0
    move locking x1
    call_ext 2 qrts_internal:port_info/2
    move locking x1
    call 2 @show/2
    move y0 x0
    move parallelism x1
    call_ext 2 qrts_internal:port_info/2
    move parallelism x1
    call 2 @show/2
    ; All items: registered_name, name, links, id, connected, input,
    ; output, os_pid.
    move y0 x0
    call_ext 1 qrts_internal:port_info/1
    call_ext 1 quimbo:length/1
    move all_items x1
    call 2 @show/2
    move echo_port x0
    call_ext 1 quimbo:unregister/1
    ; Bad arguments: an unregistered name, a pid.
    move nobody x0
    call_ext 1 qrts_internal:port_info/1
    move unregistered x1
    call 2 @show/2
    bif0 quimbo:self/0 x0
    move name x1
    call_ext 2 qrts_internal:port_info/2
    move pid_item x1
    call 2 @show/2
    bif0 quimbo:self/0 x0
    call_ext 1 qrts_internal:port_info/1
    move pid_all x1
    deallocate 1
    call_only 2 @show/2

; is_self_list(Port, Item): whether port_info(Port, Item) is {Item, [self()]}.
function is_self_list/2
    allocate 0 2
    call_ext 2 qrts_internal:port_info/2
    get_tuple_element x0 1 x0
    bif0 quimbo:self/0 x1
    test_heap 2 2
    put_list x1 [] x1
    is_eq_exact @no x0 x1
    move true x0
    deallocate 0
    return
@no:
    move false x0
    deallocate 0
    return

; data(Port): a term kept with the port.
function data/1
    allocate 1 1
    move x0 y0
    call_ext 1 quimbo:port_get_data/1
    move data_at_first x1
    call 2 @show/2
    move y0 x0
    move #42 x1
    call_ext 2 quimbo:port_set_data/2
    move y0 x0
    call_ext 1 quimbo:port_get_data/1
    move small_data x1
    call 2 @show/2
    move y0 x0
    move {kept, "with the port", <<1, 2, 3>>} x1
    call_ext 2 quimbo:port_set_data/2
    move y0 x0
    call_ext 1 quimbo:port_get_data/1
    move data x1
    deallocate 1
    call_only 2 @show/2

; busy(Port): the port is made the catcher's (port_connect), then busy: a
; sender's command waits, suspended, until the port is not busy; one with
; nosuspend is refused, one with force goes through.
function busy/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move ports x0
    move catcher x1
    call_ext 3 quimbo:spawn/3
    move x0 y1                 ; y1: the catcher
    move y0 x0
    move y1 x1
    call_ext 2 qrts_internal:port_connect/2
    move connect x1
    call 2 @show/2
    move y0 x0
    call_ext 1 quimbo:unlink/1
    move y0 x0
    move "to the catcher" x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    call 0 @await_caught/0
    move connected_output x1
    call 2 @show/2

    move y0 x0
    move #2 x1
    move [] x2
    call_ext 3 qrts_internal:port_control/3
    move y0 x0
    move "refused" x1
    move [nosuspend] x2
    call_ext 3 qrts_internal:port_command/3
    move nosuspend x1
    call 2 @show/2
    move y0 x0
    move "forced" x1
    move [force] x2
    call_ext 3 qrts_internal:port_command/3
    move force x1
    call 2 @show/2
    call 0 @await_caught/0
    move forced_output x1
    call 2 @show/2

    bif0 quimbo:self/0 x0
    test_heap 4 1
    put_list x0 [] x0
    put_list y0 x0 x2
    move ports x0
    move busy_sender x1
    call_ext 3 quimbo:spawn/3
    call 1 @await_suspended/1
    move sender x1
    call 2 @show/2
    move y0 x0
    move #3 x1
    move [] x2
    call_ext 3 qrts_internal:port_control/3
    call 0 @await_sent/0
    move resumed x1
    call 2 @show/2
    call 0 @await_caught/0
    move after_busy x1
    deallocate 2
    call_only 2 @show/2

; busy_queue(): commands queued on a port that becomes busy wait, in their
; order, until its timer makes it not busy (a port opened with parallelism
; queues every command sent as a message). A command that finds the port
; busy suspends its sender until then instead; either way the data comes
; back in order.
function busy_queue/0
    allocate 1 0
    init_yregs (y0)
    move {spawn, "echo_drv"} x0
    move [{parallelism, true}] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 y0
    move "busy" x1
    call 2 @command_message/2
    move y0 x0
    move "a" x1
    call 2 @command_message/2
    move y0 x0
    move "b" x1
    call 2 @command_message/2
    move y0 x0
    call 1 @await_data/1
    move busy_first x1
    call 2 @show/2
    move y0 x0
    call 1 @await_data/1
    move then_a x1
    call 2 @show/2
    move y0 x0
    call 1 @await_data/1
    move then_b x1
    call 2 @show/2
    move y0 x0
    call_ext 1 qrts_internal:port_close/1
    deallocate 1
    return

; command_message(Port, Data): Port ! {self(), {command, Data}}.
function command_message/2
    bif0 quimbo:self/0 x2
    test_heap 6 3
    put_tuple2 x1 (command x1)
    put_tuple2 x1 (x2 x1)
    send
    return

; close(Port): a monitor of the port sees it close with reason normal; the
; port cannot be used after.
function close/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move port x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
    move x0 y1
    move y0 x0
    call_ext 1 qrts_internal:port_close/1
    move close x1
    call 2 @show/2
    move y1 x0
    call 1 @await_down/1
    move down x1
    call 2 @show/2
    move y0 x0
    call_ext 1 qrts_internal:port_close/1
    move close_again x1
    call 2 @show/2
    move y0 x0
    move "late" x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    move command_after_close x1
    deallocate 2
    call_only 2 @show/2

; exits(): the message {self(), close} closes a port, which answers
; {Port, closed}; a port the driver fails sends its link the exit reason.
function exits/0
    allocate 1 0
    init_yregs (y0)
    move {spawn, "echo_drv"} x0
    move [] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 y0
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (x1 close)
    send
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 1 x0
    move closed_message x1
    call 2 @show/2
    jump @trap
@next:
    loop_rec_end @loop
@wait:
    wait @loop
@trap:
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    move {spawn, "echo_drv"} x0
    move [] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 y0
    move #6 x1
    move [] x2
    call_ext 3 qrts_internal:port_control/3
@exit_loop:
    loop_rec @exit_wait x0
    is_tagged_tuple @exit_next x0 3 'EXIT'
    get_tuple_element x0 1 x1
    is_eq_exact @exit_next x1 y0
    remove_message
    get_tuple_element x0 2 x0
    move link_exit x1
    call 2 @show/2
    move trap_exit x0
    move false x1
    call_ext 2 quimbo:process_flag/2
    deallocate 1
    return
@exit_next:
    loop_rec_end @exit_loop
@exit_wait:
    wait @exit_loop

; lines(): a port in line mode with lines of at most 4 bytes: a longer
; line comes in pieces {noeol, Bytes} and its end {eol, Bytes}; CR LF ends a
; line as LF does; bytes after the last newline wait for more.
function lines/0
    allocate 1 0
    init_yregs (y0)
    move {spawn, "echo_drv"} x0
    move [{line, 4}] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 y0
    move "abcdef\nab\r\ncd" x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    move y0 x0
    call 1 @await_data/1
    move long_line x1
    call 2 @show/2
    move y0 x0
    call 1 @await_data/1
    move its_end x1
    call 2 @show/2
    move y0 x0
    call 1 @await_data/1
    move crlf x1
    call 2 @show/2
    move y0 x0
    move "e\n" x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    move y0 x0
    call 1 @await_data/1
    move held_bytes x1
    call 2 @show/2
    move y0 x0
    call_ext 1 qrts_internal:port_close/1
    deallocate 1
    return

; owner_exit(): a port goes when the process linked to it ends; a monitor
; of the port sees it go with that process's reason.
function owner_exit/0
    allocate 2 0
    init_yregs (y0 y1)
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move ports x0
    move port_owner x1
    call_ext 3 quimbo:spawn/3
    move x0 y1
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 2 owned
    remove_message
    get_tuple_element x0 1 x1
    move port x0
    call_ext 2 quimbo:monitor/2
    move x0 y0
    move y1 x0
    move go x1
    send
    move y0 x0
    call 1 @await_down/1
    move owner_gone x1
    deallocate 2
    call_only 2 @show/2
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; port_owner(Parent): opens a port, tells Parent {owned, Port}, and ends
; with reason crashed on go.
function port_owner/1
    allocate 1 1
    move x0 y0
    move {spawn, "echo_drv"} x0
    move [] x1
    call_ext 2 qrts_internal:open_port/2
    test_heap 3 1
    put_tuple2 x1 (owned x0)
    move y0 x0
    send
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 go
    remove_message
    move crashed x0
    call_ext_last 1 quimbo:exit/1 1
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; refused(): open_port with a start the driver refuses, a name no driver
; has (spawn_driver: only drivers, never a program), a setting it does not
; know.
function refused/0
    allocate 0 0
    move {spawn, "echo_drv refuse"} x0
    move [] x1
    call_ext 2 qrts_internal:open_port/2
    move refused_start x1
    call 2 @show/2
    move {spawn_driver, "no_such_driver"} x0
    move [] x1
    call_ext 2 qrts_internal:open_port/2
    move no_driver x1
    call 2 @show/2
    move {spawn, "echo_drv"} x0
    move [{packet, 3}] x1
    call_ext 2 qrts_internal:open_port/2
    move bad_setting x1
    deallocate 0
    call_only 2 @show/2

; unload(Folder): every port is closed; the first unload only counts the
; second load off, the next unloads the driver, which its monitor reports.
function unload/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move echo_drv x0
    move port_count x1
    call_ext 2 qmb_ddll:info/2
    move port_count x1
    call 2 @show/2
    move echo_drv x0
    move [] x1
    call_ext 2 qmb_ddll:try_unload/2
    move unload x1
    call 2 @show/2
    move echo_drv x0
    move [{monitor, pending_driver}] x1
    call_ext 2 qmb_ddll:try_unload/2
    move x0 y1
    get_tuple_element x0 2 x0
    call 1 @await_driver_down/1
    move unloaded x1
    call 2 @show/2
    call_ext 0 qmb_ddll:loaded_drivers/0
    move loaded_after x1
    call 2 @show/2
    move echo_drv x0
    move [] x1
    call_ext 2 qmb_ddll:try_unload/2
    move unload_again x1
    call 2 @show/2
    move inconsistent x0
    call_ext 1 qmb_ddll:format_error_int/1
    move error_text x1
    deallocate 2
    call_only 2 @show/2

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; await_spec_term(): receive {_, spec, ...} = T when tuple_size(T) == 11 -> T end.
function await_spec_term/0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 11
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 spec
    remove_message
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_data(Port): receive {Port, {data, Data}} -> Data end.
function await_data/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    get_tuple_element x0 1 x1
    is_tagged_tuple @next x1 2 data
    remove_message
    get_tuple_element x1 1 x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_caught(): receive {caught, Data} -> Data end.
function await_caught/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 2 caught
    remove_message
    get_tuple_element x0 1 x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_sent(): receive {sent, Result} -> Result end.
function await_sent/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 2 sent
    remove_message
    get_tuple_element x0 1 x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_down(Ref): receive {'DOWN', Ref, port, _, Reason} -> Reason end.
function await_down/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 'DOWN'
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 4 x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_driver_down(Ref): receive {'DOWN', Ref, driver, Name, Event} ->
; {Name, Event} end.
function await_driver_down/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 'DOWN'
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 3 x1
    get_tuple_element x0 4 x2
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_suspended(Pid): asks until Pid is suspended; its status then. Each
; round is a call, which counts against the caller's time slice, so that
; the others run meanwhile.
function await_suspended/1
    allocate 1 1
    move x0 y0
    move status x1
    call_ext 2 quimbo:process_info/2
    get_tuple_element x0 1 x0
    is_eq_exact @again x0 suspended
    deallocate 1
    return
@again:
    move y0 x0
    call_last 1 @await_suspended/1 1

; catcher(Owner): forwards the data of ports as {caught, Data} to Owner.
function catcher/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    is_tuple @loop x0
    test_arity @loop x0 2
    get_tuple_element x0 1 x1
    is_tagged_tuple @loop x1 2 data
    get_tuple_element x1 1 x1
    test_heap 3 2
    put_tuple2 x1 (caught x1)
    move y0 x0
    send
    jump @loop
@wait:
    wait @loop

; busy_sender(Port, Owner): a command to a busy port waits until the port
; lets it go; then {sent, Result} to Owner.
function busy_sender/2
    allocate 1 2
    move x1 y0
    move "after busy" x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    test_heap 3 1
    put_tuple2 x1 (sent x0)
    move y0 x0
    send
    deallocate 1
    return
