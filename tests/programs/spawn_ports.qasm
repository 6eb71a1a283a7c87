; spawn_ports: external programs behind ports. Every program is started by
; the runtime's child-setup program; the port talks to it through two pipes
; and, with exit_status, reports how it ended.
;
; Shown here: 10 MB through cat and back, as a stream and as {packet, 4}
; packets; {line, 80} pieces; exit statuses, a killed program, the
; environment, the directory, arguments given without a shell, stderr
; joined to stdout, descriptors 3 and 4 with nouse_stdio; programs that
; cannot start; 100 programs started at once from 100 processes; and,
; at the end, no child left unreaped.
;
; Ports open through qrts_internal:open_port/2, which answers errors as
; atoms; a spawn port answers once its program runs (open/2 below).
module spawn_ports
export main/1
export starter/1

function main/1
    allocate 0 1
    call 0 @cat_stream/0
    call 0 @cat_packets/0
    call 0 @lines/0
    move [{exit_3, {spawn, "sh -c 'exit 3'"}, [exit_status]},
          {killed, {spawn, "sh -c 'kill -9 $$'"}, [exit_status]},
          {env, {spawn, "printf '%s' \"$QMB_GREETING\""},
                [exit_status, {env, [{"QMB_GREETING", "from the port"}]}]},
          {env_unset, {spawn, "printf '%s' \"${HOME-unset}\""}, [exit_status, {env, [{"HOME", false}]}]},
          {cd, {spawn, "pwd"}, [exit_status, {cd, "/"}]},
          ; No shell sees the arguments of spawn_executable: a blank, a
          ; star and a dollar arrive as they were given.
          {args, {spawn_executable, "/bin/sh"},
                 [exit_status, {args, ["-c", "printf '%s|' \"$@\"", "sh", "one two", "*", "$HOME"]}]},
          {arg0, {spawn_executable, "/bin/sh"}, [exit_status, {arg0, "custom"}, {args, ["-c", "printf '%s' \"$0\""]}]},
          {stderr_to_stdout, {spawn, "sh -c 'echo oops >&2'"}, [exit_status, stderr_to_stdout]},
          {nouse_stdio, {spawn, "sh -c 'echo via four >&4'"}, [exit_status, nouse_stdio]},
          ; The shell finds no such command: its complaint and status 127.
          {not_found, {spawn, "no_such_program_q7"}, [exit_status, stderr_to_stdout]},
          ; Nothing starts: the open fails with the errno's name.
          {missing_executable, {spawn_executable, "/no/such/program"}, [exit_status]},
          {bad_cd, {spawn_executable, "/bin/true"}, [exit_status, {cd, "/no/such/dir"}]}] x0
    call 1 @run_table/1
    call 0 @crowd/0
    move #20 x0
    call 1 @children/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; open(PortName, Settings): the port, or the error atom of a failed open.
function open/2
    allocate 0 2
    call_ext 2 qrts_internal:open_port/2
    is_reference @done x0
    call_ext_last 1 qrts_internal:await_result/1 0
@done:
    deallocate 0
    return

; cat_stream(): 10 MB to cat in one command; what comes back, in whatever
; pieces the pipes make, has the same length and CRC-32.
function cat_stream/0
    allocate 2 0
    init_yregs (y0 y1)
    move <<"0123456789abcdef">> x0
    move #655360 x1
    call_ext 2 binary:copy/2
    move x0 y1
    move {spawn_executable, "/bin/cat"} x0
    move [binary] x1
    call 2 @open/2
    move x0 y0
    move y1 x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    move #0 x0
    move y1 x1
    call_ext 2 quimbo:crc32/2
    move x0 y1                 ; y1: the CRC-32 of what went out
    move y0 x0
    move #10485760 x1
    move #0 x2
    move #0 x3
    call 4 @drain/4
    get_tuple_element x0 0 x1
    move y1 x2
    move cat_stream x0
    call 3 @same/3
    move y0 x0
    call_ext 1 qrts_internal:port_close/1
    deallocate 2
    return

; cat_packets(): ten 1 MB packets with a 4-byte length header; cat sends
; the bytes back and the port cuts them into the same ten packets.
function cat_packets/0
    allocate 3 0
    init_yregs (y0 y1 y2)
    move <<"fedcba9876543210">> x0
    move #65536 x1
    call_ext 2 binary:copy/2
    move x0 y1
    move {spawn_executable, "/bin/cat"} x0
    move [binary, {packet, 4}] x1
    call 2 @open/2
    move x0 y0
    move #10 y2
@send:
    is_eq_exact @more y2 #0
    jump @sent
@more:
    move y0 x0
    move y1 x1
    move [] x2
    call_ext 3 qrts_internal:port_command/3
    gc_bif2 @info 1 quimbo:'-'/2 y2 #1 y2
    jump @send
@sent:
    ; The CRC-32 of the ten packets' bytes, as they were sent.
    test_heap 20 0
    put_list y1 [] x1
    put_list y1 x1 x1
    put_list y1 x1 x1
    put_list y1 x1 x1
    put_list y1 x1 x1
    put_list y1 x1 x1
    put_list y1 x1 x1
    put_list y1 x1 x1
    put_list y1 x1 x1
    put_list y1 x1 x1
    move #0 x0
    call_ext 2 quimbo:crc32/2
    move x0 y1
    move y0 x0
    move #10485760 x1
    move #0 x2
    move #0 x3
    call 4 @drain/4
    get_tuple_element x0 1 y2   ; the number of messages
    get_tuple_element x0 0 x1
    move y1 x2
    move cat_packets x0
    call 3 @same/3
    move y2 x0
    move packets x1
    call 2 @show/2
    move y0 x0
    call_ext 1 qrts_internal:port_close/1
    deallocate 3
    return

; drain(Port, Left, Crc, Count): receives {Port, {data, Bytes}} until Left
; bytes came; {the CRC-32 of them all, the number of messages}.
function drain/4
    allocate 4 4
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
@more:
    is_eq_exact @receive y1 #0
    test_heap 3 0
    put_tuple2 x0 (y2 y3)
    deallocate 4
    return
@receive:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    get_tuple_element x0 1 x1
    is_tagged_tuple @next x1 2 data
    remove_message
    get_tuple_element x1 1 x1
    gc_bif1 @info 2 quimbo:byte_size/1 x1 x2
    gc_bif2 @info 3 quimbo:'-'/2 y1 x2 y1
    gc_bif2 @info 2 quimbo:'+'/2 y3 #1 y3
    move y2 x0
    call_ext 2 quimbo:crc32/2
    move x0 y2
    jump @more
@next:
    loop_rec_end @receive
@wait:
    wait @receive

; lines(): a program's output in {line, 80} mode: whole lines as {eol, Line},
; the first 80 bytes of a longer one as {noeol, Part} and its rest as the
; next piece, a last line without its newline as noeol.
function lines/0
    allocate 1 0
    init_yregs (y0)
    move {spawn, "printf 'short\\n%090d\\nlast' 0"} x0
    move [{line, 80}, exit_status] x1
    call 2 @open/2
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 1 x0
    move line x1
    is_tagged_tuple @data x0 2 exit_status
    call 2 @show/2
    deallocate 1
    return
@data:
    call 2 @show/2
    jump @loop
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; run_table(Cases): runs each {Label, PortName, Settings} and shows what
; its program wrote and how it ended.
function run_table/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
@loop:
    is_nonempty_list @done y0
    get_list y0 x0 y0
    get_tuple_element x0 0 y1
    get_tuple_element x0 2 x1
    get_tuple_element x0 1 x0
    call 2 @run/2
    move y1 x1
    call 2 @show/2
    jump @loop
@done:
    deallocate 2
    return

; run(PortName, Settings): {Output, ExitStatus}, or the error of the open.
function run/2
    allocate 2 2
    init_yregs (y0 y1)
    call 2 @open/2
    is_port @failed x0
    move x0 y0
    move [] y1
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y0
    get_tuple_element x0 1 x1
    remove_message
    is_tagged_tuple @data x1 2 exit_status
    get_tuple_element x1 1 x1
    test_heap 3 2
    put_tuple2 x0 (y1 x1)
    deallocate 2
    return
@data:
    get_tuple_element x1 1 x1
    move y1 x0
    call_ext 2 quimbo:append/2
    move x0 y1
    jump @loop
@next:
    loop_rec_end @loop
@wait:
    wait @loop
@failed:
    deallocate 2
    return

; crowd(): 100 processes each start a program at the same moment; every
; one reports how its program ended (status 5): the sum is 500.
function crowd/0
    allocate 1 0
    init_yregs (y0)
    move #100 y0
@spawn:
    is_eq_exact @more y0 #0
    jump @collect
@more:
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move spawn_ports x0
    move starter x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @info 0 quimbo:'-'/2 y0 #1 y0
    jump @spawn
@collect:
    move #100 x0
    move #0 x1
    call 2 @collect/2
    move crowd x1
    call_last 2 @show/2 1

; starter(Parent): runs sh -c 'exit 5' and sends Parent {started, Status}
; (an error atom of the open in its place makes the sum fail).
function starter/1
    allocate 1 1
    move x0 y0
    move {spawn_executable, "/bin/sh"} x0
    move [exit_status, {args, ["-c", "exit 5"]}] x1
    call 2 @run/2
    is_tuple @send x0
    get_tuple_element x0 1 x0
@send:
    test_heap 3 1
    put_tuple2 x1 (started x0)
    move y0 x0
    send
    deallocate 1
    return

; collect(N, Sum): the sum of N statuses.
function collect/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    is_eq_exact @receive y0 #0
    move y1 x0
    deallocate 2
    return
@receive:
    loop_rec @wait x0
    is_tagged_tuple @next x0 2 started
    remove_message
    get_tuple_element x0 1 x0
    gc_bif2 @info 1 quimbo:'+'/2 y1 x0 y1
    gc_bif2 @info 0 quimbo:'-'/2 y0 #1 y0
    jump @loop
@next:
    loop_rec_end @receive
@wait:
    wait @receive

; children(Tries): the children of the child-setup program that are
; zombies, and the runtime's own children (the child-setup program only:
; the runtime never forks a program itself), read from /proc by a program
; the child-setup program starts ($PPID is the child-setup program). A
; program that has just ended may not be reaped yet: the count is asked
; again, up to Tries times.
function children/1
    allocate 1 1
    move x0 y0
@again:
    move {spawn, "cat /proc/[0-9]*/stat 2>/dev/null | awk -v p=$PPID -v r=$(cut -d' ' -f4 /proc/$PPID/stat) '$4 == p && $3 == \"Z\" {z++} $4 == r {c++} END {printf \"zombies %d, runtime children %d\", z, c}'"} x0
    move [exit_status] x1
    call 2 @run/2
    get_tuple_element x0 0 x0
    is_eq_exact @retry x0 "zombies 0, runtime children 1"
@show:
    move children x1
    call_last 2 @show/2 1
@retry:
    is_eq_exact @show y0 #0
    gc_bif2 @info 0 quimbo:'-'/2 y0 #1 y0
    jump @again

; same(Label, A, B): shows {Label, A =:= B}.
function same/3
    bif2 @info quimbo:'=:='/2 x1 x2 x1
    move x0 x2
    move x1 x0
    move x2 x1
    call_only 2 @show/2

function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
