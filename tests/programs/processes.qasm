; processes: spawning processes and passing messages, monitors and their
; 'DOWN' messages, the status of a waiting process, links and exit
; signals, and trapping exits.
;
; Processes here wait for a go message before they end, so that the
; monitor or link is in place when they do and the output is the same on
; every run. (A process that ends with an error is reported on standard
; error; these end with quimbo:exit/1, which is not an error.)
module processes
export main/1
export echo/0
export exit_on_go/1
export sleeper/0
export middle/1

function main/1
    allocate 2 1
    init_yregs (y0 y1)

    ; spawn and a round trip: the echo process answers {From, Msg} with
    ; {echo, Msg}.
    move processes x0
    move echo x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (x1 hello)
    send
    call 0 @receive_any/0
    move echo x1
    call 2 @show/2

    ; A monitor: when the process ends, the monitoring process gets
    ; {'DOWN', Ref, process, Pid, Reason}.
    move done x0
    call 1 @spawn_exit_on_go/1
    move x0 y0
    move process x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
    move x0 y1
    move y0 x0
    move go x1
    send
    move y1 x0
    call 1 @await_down/1
    move down x1
    call 2 @show/2

    ; exit(Pid, kill) ends any process; the reason it ends with is killed.
    move processes x0
    move sleeper x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move process x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
    move x0 y1
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2
    move y1 x0
    call 1 @await_down/1
    move killed x1
    call 2 @show/2

    ; An exit signal with reason normal does not end a process that does
    ; not trap exits; any other reason does.
    move processes x0
    move sleeper x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move process x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
    move x0 y1
    move y0 x0
    move normal x1
    call_ext 2 quimbo:exit/2
    ; is_process_alive/1 answers after the signals sent to the process
    ; before it have been handled.
    move y0 x0
    call_ext 1 quimbo:is_process_alive/1
    move alive_after_normal x1
    call 2 @show/2
    move y0 x0
    move shutdown x1
    call_ext 2 quimbo:exit/2
    move y1 x0
    call 1 @await_down/1
    move after_shutdown x1
    call 2 @show/2

    ; process_info/2 of a process that waits in a receive: its status is
    ; waiting. The runtime reads the status alone at once; a list with
    ; links is a request that the process answers itself, and it answers
    ; what the asker would have seen: waiting too.
    move processes x0
    move sleeper x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    call 1 @await_waiting/1
    move status x1
    call 2 @show/2
    move y0 x0
    move [status, links] x1
    call_ext 2 quimbo:process_info/2
    move status_and_links x1
    call 2 @show/2
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2

    ; A link passes an exit on: middle/1 links to a process that ends with
    ; boom, and ends with boom too, which its monitor reports.
    move processes x0
    move middle x1
    move [boom] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move process x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
    move x0 y1
    move y0 x0
    move go x1
    send
    move y1 x0
    call 1 @await_down/1
    move linked_exit x1
    call 2 @show/2

    ; A process that traps exits gets a linked process's end as a message
    ; {'EXIT', Pid, Reason} and goes on.
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    move processes x0
    move exit_on_go x1
    move [crashed] x2
    call_ext 3 quimbo:spawn_link/3
    move go x1
    send
    call 0 @receive_any/0
    is_tagged_tuple @unexpected x0 3 'EXIT'
    get_tuple_element x0 2 x0
    move trapped x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2
@unexpected:
    move unexpected x1
    call 2 @show/2
    move #1 x0
    call_ext_last 1 quimbo:halt/1 2

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; receive Msg -> Msg end
function receive_any/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop

; await_down(Ref): receive {'DOWN', Ref, process, _, Reason} -> Reason end.
; The reference is kept in the frame: X registers do not keep their values
; while a receive waits.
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

; await_waiting(Pid): asks process_info(Pid, status) until the process has
; reached its receive (a million times at most); the last answer. Each try
; is a call, which counts reductions: the asker is switched out in time and
; the process gets to run even on one scheduler.
function await_waiting/1
    move #1000000 x1
    call_only 2 @await_waiting/2

function await_waiting/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move status x1
    call_ext 2 quimbo:process_info/2
    is_eq_exact @again x0 {status, waiting}
    deallocate 2
    return
@again:
    is_eq_exact @more y1 #0
    deallocate 2
    return
@more:
    gc_bif2 @none 1 quimbo:'-'/2 y1 #1 x1
    move y0 x0
    call_last 2 @await_waiting/2 2

; spawn_exit_on_go(Reason): spawn(processes, exit_on_go, [Reason]).
function spawn_exit_on_go/1
    test_heap 2 1
    put_list x0 [] x2
    move processes x0
    move exit_on_go x1
    call_ext_only 3 quimbo:spawn/3

; echo(): receive {From, Msg} -> From ! {echo, Msg} end.
function echo/0
@loop:
    loop_rec @wait x0
    remove_message
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    test_heap 3 3
    put_tuple2 x2 (echo x2)
    move x1 x0
    move x2 x1
    send
    move ok x0
    return
@wait:
    wait @loop

; exit_on_go(Reason): receive go -> exit(Reason) end.
function exit_on_go/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 go
    remove_message
    move y0 x0
    call_ext_last 1 quimbo:exit/1 1
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; sleeper(): waits for a message that never comes.
function sleeper/0
@loop:
    loop_rec @wait x0
    loop_rec_end @loop
@wait:
    wait @loop

; middle(Reason): on go, spawns a linked process that ends with Reason at
; once, then sleeps; the exit signal of the link ends it.
function middle/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 go
    remove_message
    test_heap 2 0
    put_list y0 [] x2
    move quimbo x0
    move exit x1
    call_ext 3 quimbo:spawn_link/3
    call_last 0 @sleeper/0 1
@next:
    loop_rec_end @loop
@wait:
    wait @loop
