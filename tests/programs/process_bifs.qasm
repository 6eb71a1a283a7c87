; process_bifs: the built-in functions that raise exceptions, send exit
; signals, hibernate, change the caller's settings, manage registered names
; and send messages, each called through apply. Every call shows
; {Function, {ok, Value}} or {Function, {Class, Reason, Where}}, Where being
; the first entry of the stack trace: whole in the exception table (its
; arguments are the ones the error names), without the arguments elsewhere,
; and the whole trace for raise/3. Pids and references show as their kind.
; In the argument lists the atoms me, long and other stand for the caller,
; a list of 257 elements and an idle process.
module process_bifs
export main/1
export run/0
export sleeper/1
export woke/1
export dying/2
export idle/0

; main(_): runs run/0 in a process of its own, which has no registered name
; and no links, and shows how it ended.
function main/1
    allocate 1 1
    init_yregs (y0)
    move process_bifs x0
    move run x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move process x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 'DOWN'
    remove_message
    get_tuple_element x0 4 x0
    test_heap 3 1
    put_tuple2 x0 (run_ended x0)
    call_ext 1 quimbo:display/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 1
@next:
    loop_rec_end @loop
@wait:
    wait @loop

function run/0
    allocate 4 0
    init_yregs (y0 y1 y2 y3)

    ; The stand-ins of the argument lists (the caller, a long list and an
    ; idle process), and a process that hibernates through apply and wakes
    ; on a message.
    move #257 x0
    move [] x1
    call 2 @seq/2
    move x0 y1
    move process_bifs x0
    move sleeper x1
    bif0 quimbo:self/0 x2
    test_heap 2 3
    put_list x2 [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y2
    move process_bifs x0
    move idle x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y3
    bif0 quimbo:self/0 x0
    test_heap 16 1
    put_tuple2 x1 (me x0)
    put_tuple2 x2 (long y1)
    put_tuple2 x3 (other y3)
    put_list x3 [] x3
    put_list x2 x3 x3
    put_list x1 x3 x0
    move x0 y0

    ; Exceptions of the three classes. error/3 adds its error_info map only
    ; when every option is {error_info, Map}; else it acts as error/2.
    move [{quimbo, error, [boom]},
          {quimbo, nif_error, [boom]},
          {quimbo, error, [boom, [1, 2]]},
          {quimbo, nif_error, [boom, [1]]},
          {quimbo, error, [boom, [1], [{error_info, #{cause => why}}]]},
          {quimbo, error, [boom, [1], [{error_info, #{a => 1}}, {error_info, #{cause => last}}]]},
          {quimbo, error, [boom, [1], []]},
          {quimbo, error, [boom, [1], [{error_info, #{cause => why}}, x]]},
          {quimbo, error, [boom, [1], [{error_info, not_a_map}]]},
          {quimbo, error, [boom, [1], [{error_info, #{cause => why}} | tail]]},
          {quimbo, exit, [bye]},
          {quimbo, throw, [ball]}] x0
    move y0 x1
    move full x2
    call 3 @each/3

    ; raise/3: the class decides, the trace is taken as given; old forms
    ; get an empty location, and a trace longer than the backtrace depth
    ; (8) is cut to it. A bad class, a bad entry or an improper trace
    ; answers badarg instead of raising.
    move [{quimbo, raise, [throw, ball, [{m, f, 1, [{line, 3}]}]]},
          {quimbo, raise, [error, r, [{m, f, 1}]]},
          {quimbo, raise, [exit, r, [{m, f, [a, b]}, {m, g, 0, []}]]},
          {quimbo, raise, [error, r, [{m, a, 0}, {m, b, 1}, {m, c, 2}, {m, d, 3}, {m, e, 4},
                                      {m, f, 5}, {m, g, 6}, {m, h, 7}, {m, i, 8}, {m, j, 9}]]},
          {quimbo, raise, [error, r, [{m, a, 0, []}, {m, b, 1, []}, {m, c, 2, []}, {m, d, 3, []},
                                      {m, e, 4, []}, {m, f, 5, []}, {m, g, 6, []}, {m, h, 7, []},
                                      {m, i, 8, []}]]},
          {quimbo, raise, [error, r, []]},
          {quimbo, raise, [foo, r, []]},
          {quimbo, raise, [error, r, [bad]]},
          {quimbo, raise, [error, r, [{m, f, 1, nolist}]]},
          {quimbo, raise, [error, r, [{m, f, 1, []} | tail]]}] x0
    move y0 x1
    move trace x2
    call 3 @each/3

    ; Exit signals to itself while trapping exits: each becomes a message
    ; ({'EXIT', Self, Reason}) when the process handles its signals, at
    ; its next receive, which shows them while it still traps exits.
    move [{quimbo, process_flag, [trap_exit, true]},
          {quimbo, exit, [me, normal]},
          {quimbo, exit, [me, shutdown, [priority]]},
          {quimbo, exit, [me, again, [priority, priority]]},
          {quimbo, exit_signal, [me, normal]}] x0
    move y0 x1
    move short x2
    call 3 @each/3
    call 0 @drain/0

    ; Options other than priority are refused with the cause badopt; a
    ; target that is no pid, port or reference is badarg.
    move [{quimbo, exit, [me, bye, [foo]]},
          {quimbo, exit, [me, bye, [priority | x]]},
          {quimbo, exit, [x, bye]},
          {quimbo, exit_signal, [x, bye]},
          {quimbo, process_flag, [trap_exit, false]},
          {quimbo, process_flag, [trap_exit, maybe]}] x0
    move y0 x1
    move short x2
    call 3 @each/3

    ; Exit signals a process sends itself, seen by a monitor: normal ends
    ; it unless it traps exits, kill ends it even then (as killed).
    move [{false, normal}, {true, normal}, {true, kill}, {false, bye}, {true, bye}] x0
    call 1 @deaths/1

    ; hibernate/3: arguments checked first (the argument list may have at
    ; most 256 elements); then the other process, hibernating since it
    ; started, wakes in woke/1 on a message and answers.
    move [{quimbo, hibernate, [process_bifs, woke, long]},
          {quimbo, hibernate, [process_bifs, woke, [a | b]]},
          {quimbo, hibernate, ["m", woke, []]},
          {quimbo, hibernate, [process_bifs, 7, []]}] x0
    move y0 x1
    move short x2
    call 3 @each/3
    move y2 x0
    move ping x1
    send
    call 0 @woken/0
    call_ext 1 quimbo:display/1

    ; process_flag/2: each answers the old setting. Heap minimums round up
    ; to a heap size; max_heap_size answers the old setting as a map and
    ; refuses a limit below the minimum heap size; scheduler 1 binds the
    ; caller, 0 unbinds it. A count of saved calls above 10000 is refused
    ; (cause none); qrts_internal:process_flag/3 answers badarg and badtype
    ; as atoms.
    move [{quimbo, process_flag, [async_dist, true]},
          {quimbo, process_flag, [async_dist, false]},
          {quimbo, process_flag, [async_dist, maybe]},
          {quimbo, process_flag, [error_handler, mine]},
          {quimbo, process_flag, [error_handler, error_handler]},
          {quimbo, process_flag, [error_handler, "mine"]},
          {quimbo, process_flag, [fullsweep_after, 10]},
          {quimbo, process_flag, [fullsweep_after, 20]},
          {quimbo, process_flag, [fullsweep_after, -1]},
          {quimbo, process_flag, [min_heap_size, 0]},
          {quimbo, process_flag, [min_heap_size, 300]},
          {quimbo, process_flag, [min_heap_size, 0]},
          {quimbo, process_flag, [min_heap_size, x]},
          {quimbo, process_flag, [min_bin_vheap_size, 0]},
          {quimbo, process_flag, [min_bin_vheap_size, 46422]},
          {quimbo, process_flag, [max_heap_size, 100000]},
          {quimbo, process_flag, [max_heap_size, #{size => 0, kill => false}]},
          {quimbo, process_flag, [max_heap_size, 10]},
          {quimbo, process_flag, [max_heap_size, #{size => 100000, nothing => 1}]},
          {quimbo, process_flag, [message_queue_data, off_heap]},
          {quimbo, process_flag, [message_queue_data, on_heap]},
          {quimbo, process_flag, [message_queue_data, nowhere]},
          {quimbo, process_flag, [priority, high]},
          {quimbo, process_flag, [priority, normal]},
          {quimbo, process_flag, [priority, urgent]},
          {quimbo, process_flag, [scheduler, 1]},
          {quimbo, process_flag, [scheduler, 0]},
          {quimbo, process_flag, [scheduler, 100000]},
          {quimbo, process_flag, [monitor_nodes, true]},
          {quimbo, process_flag, [monitor_nodes, false]},
          {quimbo, process_flag, [{monitor_nodes, #{nodedown_reason => true}}, true]},
          {quimbo, process_flag, [{monitor_nodes, #{nodedown_reason => true}}, false]},
          {quimbo, process_flag, [{monitor_nodes, [nodedown_reason]}, true]},
          {quimbo, process_flag, [monitor_nodes, maybe]},
          {quimbo, process_flag, [sensitive, true]},
          {quimbo, process_flag, [sensitive, false]},
          {quimbo, process_flag, [sensitive, 1]},
          {quimbo, process_flag, [save_calls, 0]},
          {quimbo, process_flag, [save_calls, 10001]},
          {quimbo, process_flag, [foo, 1]},
          {qrts_internal, process_flag, [me, save_calls, 0]},
          {qrts_internal, process_flag, [me, save_calls, 10001]},
          {qrts_internal, process_flag, [me, trap_exit, true]},
          {qrts_internal, process_flag, [x, save_calls, 0]}] x0
    move y0 x1
    move short x2
    call 3 @each/3

    ; Registered names: a process has at most one name and a name one
    ; owner; undefined is no name.
    move [{quimbo, register, [bifs_name, other]},
          {quimbo, whereis, [bifs_name]},
          {quimbo, register, [bifs_name, other]},
          {quimbo, register, [bifs_name, me]},
          {quimbo, register, [other_name, other]},
          {quimbo, register, [undefined, me]},
          {quimbo, register, [bifs_name2, x]},
          {quimbo, register, ["bifs_name2", me]},
          {quimbo, unregister, [bifs_name]},
          {quimbo, unregister, [bifs_name]},
          {quimbo, unregister, ["bifs_name"]},
          {quimbo, whereis, [bifs_name]},
          {quimbo, whereis, ["bifs_name"]}] x0
    move y0 x1
    move short x2
    call 3 @each/3

    ; Sending: to a pid, a name, {Name, Node} of this node (dropped when
    ; the name is not registered) and another node, which is not reachable
    ; here (dropped, or noconnect when asked). Every message that arrived
    ; is shown after the table, in the order sent.
    move [{quimbo, register, [bifs_name, me]},
          {quimbo, send, [me, one]},
          {quimbo, '!', [bifs_name, two]},
          {quimbo, send, [{bifs_name, nonode@nohost}, three]},
          {quimbo, send, [me, four, [nosuspend]]},
          {quimbo, send, [bifs_name, five, [noconnect, nosuspend]]},
          {quimbo, send, [nobody_here, lost]},
          {quimbo, '!', [{nobody_here, nonode@nohost}, dropped]},
          {quimbo, send, [{x, 'elsewhere@host'}, away, [noconnect]]},
          {quimbo, send, [{x, 'elsewhere@host'}, away]},
          {quimbo, send, [{x, 'elsewhere@host'}, away, []]},
          {quimbo, send, [me, lost, [bad]]},
          {quimbo, send, [me, lost, [nosuspend | x]]},
          {quimbo, send, [{bifs_name, nonode@nohost, x}, lost]},
          {quimbo, send, [7, lost]},
          {quimbo, unregister, [bifs_name]}] x0
    move y0 x1
    move short x2
    call 3 @each/3
    call 0 @drain/0

    move done x0
    deallocate 4
    return

; each(Rows, Subs, Mode): for each {M, F, Args} calls apply(M, F, Args)
; with the stand-ins of Subs put in and prints {F, Outcome}.
function each/3
    is_nonempty_list @done x0
    allocate 4 3
    get_list x0 x0 y0
    move x1 y1
    move x2 y2
    move x0 y3
    get_tuple_element x0 2 x0
    call 2 @fill/2
    move x0 x2
    move y3 x3
    get_tuple_element x3 0 x0
    get_tuple_element x3 1 x1
    move y2 x3
    call 4 @outcome/4
    move y3 x1
    get_tuple_element x1 1 x1
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext 1 quimbo:display/1
    move y0 x0
    move y1 x1
    move y2 x2
    call_last 3 @each/3 4
@done:
    move ok x0
    return

; fill(Args, Subs): Args with each element E for which Subs has {E, V}
; replaced by V.
function fill/2
    is_nonempty_list @end x0
    allocate 3 2
    get_list x0 x0 y0
    move x1 y1
    move x0 y2
    move #1 x1
    move y1 x2
    call_ext 3 lists:keyfind/3
    is_tuple @keep x0
    get_tuple_element x0 1 x0
    move x0 y2
@keep:
    move y0 x0
    move y1 x1
    call 2 @fill/2
    test_heap 2 1
    put_list y2 x0 x0
    deallocate 3
    return
@end:
    return

; outcome(M, F, Args, Mode): {ok, kind(Value)}, or {Class, Reason, Where}
; with Where by Mode: full (the first entry of the stack trace), short (that
; entry without its arguments) or trace (the whole trace).
function outcome/4
    allocate 2 4
    move x3 y1
    try y0 @caught
    call_ext 3 quimbo:apply/3
    try_end y0
    call 1 @kind/1
    test_heap 3 1
    put_tuple2 x0 (ok x0)
    deallocate 2
    return
@caught:
    try_case y0
    move x0 y0
    move x1 x3
    move x2 x0
    build_stacktrace
    is_eq_exact @first y1 trace
    jump @built
@first:
    get_hd x0 x0
    is_eq_exact @built y1 short
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    get_tuple_element x0 3 x0
    test_heap 4 4
    put_tuple2 x0 (x1 x2 x0)
@built:
    test_heap 4 4
    put_tuple2 x0 (y0 x3 x0)
    deallocate 2
    return

; kind(Term): pid or reference for those, else the term itself.
function kind/1
    is_pid @not_pid x0
    move pid x0
    return
@not_pid:
    is_reference @other x0
    move reference x0
    return
@other:
    return

; drain(): prints every message already queued, in order, an exit
; message with its sender's kind.
function drain/0
    allocate 0 0
@loop:
    loop_rec @empty x0
    remove_message
    is_tagged_tuple @show x0 3 'EXIT'
    get_tuple_element x0 1 x1
    get_tuple_element x0 2 x2
    is_pid @show x1
    test_heap 4 3
    put_tuple2 x0 ('EXIT' pid x2)
@show:
    test_heap 3 1
    put_tuple2 x0 (message x0)
    call_ext 1 quimbo:display/1
    jump @loop
@empty:
    wait_timeout @loop #0
    timeout
    move ok x0
    deallocate 0
    return

; deaths([{Trap, Reason}]): for each, a process that sets trap_exit to Trap
; and sends itself an exit signal with Reason through apply; prints
; {died, Trap, Reason, how it ended}.
function deaths/1
    is_nonempty_list @done x0
    allocate 3 1
    init_yregs (y2)
    get_list x0 x0 y0
    move x0 y1
    move process_bifs x0
    move dying x1
    move y1 x2
    get_tuple_element x2 0 x3
    get_tuple_element x2 1 x4
    test_heap 4 5
    put_list x4 [] x2
    put_list x3 x2 x2
    call_ext 3 quimbo:spawn/3
    move x0 y2
    move process x0
    move y2 x1
    call_ext 2 quimbo:monitor/2
    move y2 x0
    move go x1
    send
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 'DOWN'
    remove_message
    get_tuple_element x0 4 x3
    move y1 x2
    get_tuple_element x2 0 x1
    get_tuple_element x2 1 x2
    test_heap 5 4
    put_tuple2 x0 (died x1 x2 x3)
    call_ext 1 quimbo:display/1
    move y0 x0
    call_last 1 @deaths/1 3
@next:
    loop_rec_end @loop
@wait:
    wait @loop
@done:
    move ok x0
    return

; dying(Trap, Reason): on go, sets trap_exit and calls exit(self(),
; Reason) through apply; a process still alive afterwards ends with
; {survived, What it answered}.
function dying/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 go
    remove_message
    move trap_exit x0
    move y0 x1
    call_ext 2 quimbo:process_flag/2
    bif0 quimbo:self/0 x0
    test_heap 4 1
    put_list y1 [] x1
    put_list x0 x1 x2
    move quimbo x0
    move exit x1
    call_ext 3 quimbo:apply/3
    test_heap 3 1
    put_tuple2 x0 (survived x0)
    call_ext_last 1 quimbo:exit/1 2
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; sleeper(Parent): hibernates through apply, to wake in woke(Parent).
function sleeper/1
    test_heap 8 1
    put_list x0 [] x0
    put_list x0 [] x0
    put_list woke x0 x0
    put_list process_bifs x0 x2
    move quimbo x0
    move hibernate x1
    call_ext_only 3 quimbo:apply/3

; woke(Parent): the first message M, answered as {woke, M}.
function woke/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    test_heap 3 1
    put_tuple2 x1 (woke x0)
    move y0 x0
    send
    deallocate 1
    return
@wait:
    wait @loop

; woken(): the answer of the process that woke.
function woken/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 2 woke
    remove_message
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; seq(N, Acc): [1, ..., N | Acc].
function seq/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    test_heap 2 2
    put_list x0 x1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @seq/2

; idle(): takes every message, for ever.
function idle/0
@loop:
    loop_rec @wait x0
    remove_message
    jump @loop
@wait:
    wait @loop
