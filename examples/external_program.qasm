; external_program: an external program behind a port. open_port starts
; the program with its standard input and output joined to the port; what
; the process sends the port goes to the program's input, and what the
; program writes comes back as messages {Port, {data, Data}}. With
; exit_status, the port also reports how the program ended:
; {Port, {exit_status, Status}}.
;
;   build-release/drux -- -noshell -pa build-release/examples -s external_program main -s init stop
module external_program
export main/0

function main/0
    allocate 1 0
    init_yregs (y0)
    ; spawn_executable runs the program without a shell; its arguments
    ; go as given. sort prints nothing before its input ends, so head
    ; ends the input after three lines. {line, 80}: the output arrives a
    ; line at a time, as {eol, Line} (without the newline).
    move {spawn_executable, "/bin/sh"} x0
    move [{args, ["-c", "head -n 3 | sort"]}, {line, 80}, exit_status] x1
    call_ext 2 quimbo:open_port/2
    move x0 y0
    ; port_command(Port, Data): Data, a string or binary, to the program.
    move "pear\napple\nfig\n" x1
    call_ext 2 quimbo:port_command/2
    ; The three sorted lines, then the exit status.
    move y0 x0
    call 1 @print_replies/1

    ; A program that fails: its status is the one it exits with.
    move {spawn_executable, "/bin/sh"} x0
    move [{args, ["-c", "exit 3"]}, exit_status] x1
    call_ext 2 quimbo:open_port/2
    call 1 @print_replies/1
    deallocate 1
    return

; print_replies(Port): prints what Port sends, up to the exit status; the
; port closes itself when its program has ended.
function print_replies/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
@loop:
    loop_rec @wait x0
    ; Only the messages {Port, What}; others stay in the queue.
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 1 y1
    move y1 x0
    call_ext 1 quimbo:display/1
    is_tagged_tuple @loop y1 2 exit_status
    deallocate 2
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop
