; sys_monitor: the system monitor and the system profile.
;
; The settings: what system_monitor/3 stores (limits raised to their
; least values) and what it refuses. Then the reports, one kind at a time:
; a process whose heap grows beyond large_heap, a collection longer than
; long_gc (one that copies a long list), a message queue that
; grows beyond its on length (one true) and shrinks to its off length (one
; false), also the queue of a process that existed before the setting; a
; port task longer than long_schedule (a timeout of echo_drv, loaded from
; the folder of the modules, that runs a counted loop). Then the system
; profile: a process that becomes runnable, waits
; and becomes runnable again, and a scheduler that goes to sleep. Last a
; receiver of both that dies: its settings go with it.
module sys_monitor
export main/1
export hog/0
export waiter/0
export collector/0

function main/1
    allocate 3 1
    init_yregs (y0 y1 y2)
    get_list x0 y2 x1          ; y2: the folder of the modules (and drivers)

    ; No monitor at first.
    move legacy x0
    call_ext 1 qrts_internal:system_monitor/1
    move monitor_at_start x1
    call 2 @show/2

    ; long_gc 0 is stored as 1, large_heap 100 as 16384; the answer is the
    ; previous setting, and system_monitor/1 lists the new one in order.
    move legacy x0
    bif0 quimbo:self/0 x1
    move [{long_gc, 0}, {large_heap, 100}, busy_port, {long_message_queue, {0, 1}}] x2
    call_ext 3 qrts_internal:system_monitor/3
    move previous x1
    call 2 @show/2
    move legacy x0
    call_ext 1 qrts_internal:system_monitor/1
    get_tuple_element x0 1 x0
    move settings x1
    call 2 @show/2

    ; Malformed options change nothing.
    move [{long_message_queue, {10, 10}}] x0
    call 1 @try_monitor/1
    move equal_lengths x1
    call 2 @show/2
    move [{long_message_queue, {10, false}}] x0
    call 1 @try_monitor/1
    move off_false x1
    call 2 @show/2
    move [{long_gc, -1}] x0
    call 1 @try_monitor/1
    move negative x1
    call 2 @show/2
    move [{no_such_option, 1}] x0
    call 1 @try_monitor/1
    move unknown x1
    call 2 @show/2
    move legacy x0
    call_ext 1 qrts_internal:system_monitor/1
    get_tuple_element x0 1 x0
    move settings_kept x1
    call 2 @show/2

    ; large_heap: the hog keeps a list of 20000 cells and collects.
    move [{large_heap, 16384}] x0
    call 1 @monitor/1
    move sys_monitor x0
    move hog x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move large_heap x1
    call 2 @await_monitor/2
    call 1 @show_sizes/1
    move y0 x0
    move stop x1
    send

    ; long_gc 1: the collector copies a list of 300000 cells, which takes
    ; longer than a millisecond.
    move [{long_gc, 1}] x0
    call 1 @monitor/1
    move sys_monitor x0
    move collector x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move long_gc x1
    call 2 @await_monitor/2
    call 1 @show_sizes/1

    ; long_message_queue {2, 5}: the waiter takes go only after six other
    ; messages, so its queue holds seven: one true; then it drains them:
    ; one false once two are left.
    move [{long_message_queue, {2, 5}}] x0
    call 1 @monitor/1
    move sys_monitor x0
    move waiter x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move #6 x0
    move y0 x1
    call 2 @send_n/2
    move y0 x0
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (go x1)
    send
    move y0 x0
    move long_message_queue x1
    call 2 @await_monitor/2
    move queue_long x1
    call 2 @show/2
    move y0 x0
    move long_message_queue x1
    call 2 @await_monitor/2
    move queue_short x1
    call 2 @show/2
    call 0 @await_drained/0
    move drained x1
    call 2 @show/2

    ; The same for a waiter spawned while no session watched queues: the
    ; setting covers it too.
    move [] x0
    call 1 @monitor/1
    move sys_monitor x0
    move waiter x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move [{long_message_queue, {2, 5}}] x0
    call 1 @monitor/1
    move #6 x0
    move y0 x1
    call 2 @send_n/2
    move y0 x0
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (go x1)
    send
    move y0 x0
    move long_message_queue x1
    call 2 @await_monitor/2
    move older_queue_long x1
    call 2 @show/2
    move y0 x0
    move long_message_queue x1
    call 2 @await_monitor/2
    move older_queue_short x1
    call 2 @show/2
    call 0 @await_drained/0

    ; long_schedule 1: a port's timeout task that runs many milliseconds
    ; is reported with its length and the operation it ran.
    move y2 x0
    move echo_drv x1
    move [] x2
    call_ext 3 qmb_ddll:try_load/3
    move {spawn, "echo_drv"} x0
    move [] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 y0
    move [{long_schedule, 1}] x0
    call 1 @monitor/1
    move y0 x0
    move #10 x1
    move [] x2
    call_ext 3 qrts_internal:port_control/3
    move y0 x0
    move long_schedule x1
    call 2 @await_monitor/2
    call 1 @show_port_schedule/1
    move y0 x0
    call_ext 1 qrts_internal:port_close/1

    ; Off again: [] as options.
    move legacy x0
    bif0 quimbo:self/0 x1
    move [] x2
    call_ext 3 qrts_internal:system_monitor/3
    move legacy x0
    call_ext 1 qrts_internal:system_monitor/1
    move monitor_off x1
    call 2 @show/2

    ; The profile: a waiter becomes runnable when spawned, waits, and
    ; becomes runnable again when go comes.
    call_ext 0 quimbo:system_profile/0
    move profile_at_start x1
    call 2 @show/2
    bif0 quimbo:self/0 x0
    move [runnable_procs] x1
    call_ext 2 quimbo:system_profile/2
    move profile_previous x1
    call 2 @show/2
    call_ext 0 quimbo:system_profile/0
    get_tuple_element x0 1 x0
    move profile_options x1
    call 2 @show/2
    move sys_monitor x0
    move waiter x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    call 1 @await_profile/1
    move spawned x1
    call 2 @show/2
    move y0 x0
    call 1 @await_profile/1
    move waiting x1
    call 2 @show/2
    move y0 x0
    bif0 quimbo:self/0 x1
    test_heap 3 2
    put_tuple2 x1 (go x1)
    send
    move y0 x0
    call 1 @await_profile/1
    move woken x1
    call 2 @show/2
    call 0 @await_drained/0

    ; Schedulers: with a monotonic timestamp, an integer ends the message.
    bif0 quimbo:self/0 x0
    move [scheduler, monotonic_timestamp] x1
    call_ext 2 quimbo:system_profile/2
    call 0 @await_scheduler/0
    move scheduler_event x1
    call 2 @show/2
    call_ext 0 quimbo:system_profile/0
    get_tuple_element x0 1 x0
    move scheduler_options x1
    call 2 @show/2

    ; A bad option is refused; undefined switches profiling off.
    bif0 quimbo:self/0 x0
    move [runnable_procs, no_such_option] x1
    call 2 @try_profile/2
    move bad_profile_option x1
    call 2 @show/2
    move undefined x0
    move [] x1
    call_ext 2 quimbo:system_profile/2
    call_ext 0 quimbo:system_profile/0
    move profile_off x1
    call 2 @show/2

    ; A receiver that dies takes its settings with it: once a waiter that
    ; receives both the monitor and the profile is gone, both are off.
    move sys_monitor x0
    move waiter x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move legacy x0
    move y0 x1
    move [busy_port, {long_gc, 100}] x2
    call_ext 3 qrts_internal:system_monitor/3
    move y0 x0
    move [runnable_procs] x1
    call_ext 2 quimbo:system_profile/2
    move legacy x0
    call_ext 1 qrts_internal:system_monitor/1
    get_tuple_element x0 0 x0
    is_eq_exact @not_receiver x0 y0
    move true x0
@not_receiver:
    move monitor_receiver_set x1
    call 2 @show/2
    move process x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2
    call 0 @await_down/0
    move legacy x0
    call_ext 1 qrts_internal:system_monitor/1
    move monitor_after_receiver_died x1
    call 2 @show/2
    call_ext 0 quimbo:system_profile/0
    move profile_after_receiver_died x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; await_down(): receives the next {'DOWN', _, _, _, _}.
function await_down/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 'DOWN'
    remove_message
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; monitor(Options): the legacy monitor to self() with Options.
function monitor/1
    move x0 x2
    bif0 quimbo:self/0 x1
    move legacy x0
    call_ext_only 3 qrts_internal:system_monitor/3

; try_monitor(Options): try monitor(Options) catch error:R -> R end.
function try_monitor/1
    allocate 1 1
    try y0 @caught
    call 1 @monitor/1
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return

; try_profile(Receiver, Options): the same for system_profile/2.
function try_profile/2
    allocate 1 2
    try y0 @caught
    call_ext 2 quimbo:system_profile/2
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return

; await_monitor(Pid, Kind): receive {monitor, Pid, Kind, Info} -> Info end.
function await_monitor/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 4 monitor
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    get_tuple_element x0 2 x1
    is_eq_exact @next x1 y1
    remove_message
    get_tuple_element x0 3 x0
    deallocate 2
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; show_sizes(Info): prints the keys of a size list and whether the heap
; and old heap blocks hold 16384 words or more together (what large_heap
; measures).
function show_sizes/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    call 1 @keys/1
    move report_keys x1
    call 2 @show/2
    move heap_block_size x0
    move #1 x1
    move y0 x2
    call_ext 3 lists:keyfind/3
    get_tuple_element x0 1 y1
    move old_heap_block_size x0
    move #1 x1
    move y0 x2
    call_ext 3 lists:keyfind/3
    get_tuple_element x0 1 x0
    gc_bif2 @none 1 quimbo:'+'/2 x0 y1 x0
    bif2 @none quimbo:'>='/2 x0 #16384 x0
    move large x1
    call_last 2 @show/2 2

; show_port_schedule(Info): prints the keys of a port's long_schedule
; report, its operation and whether its time exceeds the limit of 1 ms.
function show_port_schedule/1
    allocate 1 1
    move x0 y0
    call 1 @keys/1
    move port_report_keys x1
    call 2 @show/2
    move port_op x0
    move #1 x1
    move y0 x2
    call_ext 3 lists:keyfind/3
    get_tuple_element x0 1 x0
    move port_op x1
    call 2 @show/2
    move timeout x0
    move #1 x1
    move y0 x2
    call_ext 3 lists:keyfind/3
    get_tuple_element x0 1 x0
    bif2 @none quimbo:'>'/2 x0 #1 x0
    move port_over_limit x1
    call_last 2 @show/2 1

; keys(List): the first elements of the pairs of List.
function keys/1
    is_nonempty_list @done x0
    allocate 1 1
    get_list x0 x1 x0
    get_tuple_element x1 0 y0
    call 1 @keys/1
    test_heap 2 1
    put_list y0 x0 x0
    deallocate 1
    return
@done:
    move [] x0
    return

; await_profile(Pid): receive {profile, Pid, Status, _, _} -> Status end.
function await_profile/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 profile
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 2 x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_scheduler(): receive {profile, scheduler, _, _, _, Ts} ->
; is_integer(Ts) end.
function await_scheduler/0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 6 profile
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 scheduler
    remove_message
    get_tuple_element x0 5 x0
    is_integer @no x0
    move true x0
    return
@no:
    move false x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; await_drained(): receive drained -> drained end.
function await_drained/0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 drained
    remove_message
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; send_n(N, Pid): sends N messages {n, I} to Pid.
function send_n/2
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    test_heap 3 2
    put_tuple2 x1 (n x0)
    move y1 x0
    send
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    call_last 2 @send_n/2 2

; hog(): keeps a list of 20000 cells, collects, and waits for stop.
function hog/0
    allocate 1 0
    init_yregs (y0)
    move #20000 x0
    call 1 @seq/1
    move x0 y0
    call_ext 0 quimbo:garbage_collect/0
@loop:
    loop_rec @wait x0
    remove_message
    move y0 x0
    call_ext 1 quimbo:length/1
    deallocate 1
    return
@wait:
    wait @loop

; collector(): a list of 300000 cells made in one go (from a binary of
; as many bytes), then one collection that copies it.
function collector/0
    allocate 1 0
    init_yregs (y0)
    move #300000 x0
    move #0 x1
    call_ext 2 quimbo:make_tuple/2
    call_ext 1 quimbo:term_to_binary/1
    call_ext 1 quimbo:binary_to_list/1
    move x0 y0
    call_ext 0 quimbo:garbage_collect/0
    move y0 x0
    call_ext_last 1 quimbo:length/1 1

; waiter(): receive {go, From} first, then every other message; tells From
; drained.
function waiter/0
    allocate 1 0
    init_yregs (y0)
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 2 go
    remove_message
    get_tuple_element x0 1 y0
    jump @drain
@next:
    loop_rec_end @loop
@wait:
    wait @loop
@drain:
    loop_rec @empty x0
    remove_message
    jump @drain
@empty:
    wait_timeout @drain #0
    timeout
    move y0 x0
    move drained x1
    send
    deallocate 1
    return

; seq(N): a fresh list of N cells, [1, ..., N].
function seq/1
    move [] x1
@loop:
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    test_heap 2 2
    put_list x0 x1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    jump @loop
