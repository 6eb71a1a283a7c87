; dist_census: the node reference census. The runtime keeps one node entry
; per (node name, creation) and one distribution entry per node name; every
; pid, port and reference of another node holds its node entry, which holds
; its distribution entry. get_internal_state({node_and_dist_references,
; blocked}) lists, with multi-scheduling blocked, every entry with its
; reference count and who holds the references. Unreferenced entries are
; deleted after a delay; here the delay is 0.
module dist_census
export main/1
export holder/0

function main/1
    allocate 5 1
    init_yregs (y0 y1 y2 y3 y4)
    ; Access to the internal state, without the warning report about it.
    move system_logger x0
    move undefined x1
    call_ext 2 quimbo:system_flag/2
    move available_internal_state x0
    move true x1
    call_ext 2 qrts_debug:set_internal_state/2
    move node_tab_delayed_delete x0
    move #0 x1
    call_ext 2 qrts_debug:set_internal_state/2

    ; Without multi-scheduling blocked the census is refused.
    move {node_and_dist_references, blocked} x0
    call 1 @try_state/1
    move unblocked x1
    call 2 @show/2

    ; An idle system: only this node's entries, held by the system.
    call 0 @census/0
    move x0 y1
    move {nonode@nohost, 0} x0
    move y1 x1
    call 2 @node_row/2
    move this_node x1
    call 2 @show/2
    move nonode@nohost x0
    move y1 x1
    call 2 @dist_row/2
    move this_dist x1
    call 2 @show/2

    ; A pid of far@host (creation 5), decoded from the external format and
    ; kept in y0: its node entry is held once, by this process's heap, and
    ; the node entry holds the distribution entry of far@host.
    move <<131, 88, 119, 8, 102, 97, 114, 64, 104, 111, 115, 116, 0, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0, 5>> x0
    call_ext 1 quimbo:binary_to_term/1
    move x0 y0
    call_ext 0 quimbo:garbage_collect/0
    call 0 @census/0
    move x0 y1
    move {'far@host', 5} x0
    move y1 x1
    call 2 @node_row/2
    move x0 y2
    ; The referrer is this process: {{process, self()}, [{heap, 1}]}.
    test_heap 3 0
    bif0 quimbo:self/0 x0
    put_tuple2 x0 (process x0)
    test_heap 11 1
    put_tuple2 x0 (x0 [{heap, 1}])
    put_list x0 [] x0
    put_tuple2 x0 ({'far@host', 5} #1 x0)
    bif2 @none quimbo:'=:='/2 x0 y2 x0
    move held_by_self x1
    call 2 @show/2
    move 'far@host' x0
    move y1 x1
    call 2 @dist_row/2
    move far_dist x1
    call 2 @show/2

    ; The same pid in a message queued for another process and in an
    ; object of a named table: three holders now, each listed with the
    ; kind of its reference (heap for a queued message, qts for a table).
    move dist_census x0
    move holder x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y2
    test_heap 3 0
    put_tuple2 x1 (keep y0)
    send
    move census x0
    move [named_table] x1
    call_ext 2 qts:new/2
    test_heap 3 0
    put_tuple2 x1 (far y0)
    move census x0
    call_ext 2 qts:insert/2
    call 0 @census/0
    move x0 y1
    move {'far@host', 5} x0
    move y1 x1
    call 2 @node_row/2
    get_tuple_element x0 1 x1
    get_tuple_element x0 2 x0
    move x1 y1
    move y2 x1
    call 2 @holders/2
    test_heap 3 0
    put_tuple2 x0 (y1 x0)
    move three_holders x1
    call 2 @show/2
    move y2 x0
    move stop x1
    send
    move census x0
    call_ext 1 qts:delete/1

    ; The same pid as a port's data, and as a constant of a compiled match
    ; specification kept in y4: the port holds it in its data (heap), and
    ; this process holds the program's copy through the program (binary)
    ; besides the pid on its own heap.
    move {spawn, "ram_file_drv"} x0
    move [binary] x1
    call_ext 2 qrts_internal:open_port/2
    move x0 y3
    test_heap 3 0
    put_tuple2 x1 (far y0)
    move y3 x0
    call_ext 2 quimbo:port_set_data/2
    test_heap 7 0
    put_list y0 [] x0
    put_tuple2 x0 ('_' [] x0)
    put_list x0 [] x0
    call_ext 1 qts:match_spec_compile/1
    move x0 y4
    call 0 @census/0
    move x0 y1
    move {'far@host', 5} x0
    move y1 x1
    call 2 @node_row/2
    get_tuple_element x0 2 y1
    test_heap 16 0
    bif0 quimbo:self/0 x0
    put_tuple2 x0 (process x0)
    put_tuple2 x0 (x0 [{binary, 1}, {heap, 1}])
    put_tuple2 x1 (port y3)
    put_tuple2 x1 (x1 [{heap, 1}])
    put_list x1 [] x1
    put_list x0 x1 x0
    move y1 x1
    call 2 @all_in/2
    move port_data_and_match_spec x1
    call 2 @show/2
    move y3 x0
    call_ext 1 quimbo:port_close/1
    move [] y3
    move [] y4

    ; The pid dropped and collected: both entries go, the node entry at
    ; once, the distribution entry when its timer of delay 0 fires.
    move [] y0
    call_ext 0 quimbo:garbage_collect/0
    move #1000 x0
    call 1 @await_gone/1
    move far_gone x1
    call 2 @show/2

    move node_tab_delayed_delete x0
    move #-1 x1
    call_ext 2 qrts_debug:set_internal_state/2
    move #0 x0
    deallocate 5
    return

; holders(Referrers, Holder): whether the referrers are exactly this
; process's heap, Holder's heap (its queued message) and the table census.
function holders/2
    allocate 1 2
    move x0 y0
    test_heap 3 2
    bif0 quimbo:self/0 x0
    put_tuple2 x0 (process x0)
    test_heap 13 2
    put_tuple2 x0 (x0 [{heap, 1}])
    put_tuple2 x1 (process x1)
    put_tuple2 x1 (x1 [{heap, 1}])
    put_list x1 [{{qts, census}, [{qts, 1}]}] x1
    put_list x0 x1 x0
    gc_bif1 @none 1 quimbo:length/1 y0 x1
    is_eq_exact @no x1 #3
    move y0 x1
    call_last 2 @all_in/2 1
@no:
    move false x0
    deallocate 1
    return

; all_in(Wanted, List): whether every element of Wanted is in List.
function all_in/2
    is_nonempty_list @yes x0
    allocate 2 2
    get_list x0 x0 y0
    move x1 y1
    call_ext 2 lists:member/2
    is_eq_exact @no x0 true
    move y0 x0
    move y1 x1
    call_last 2 @all_in/2 2
@no:
    deallocate 2
    return
@yes:
    move true x0
    return

; holder(): keeps what it is sent until told to stop.
function holder/0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 stop
    remove_message
    move normal x0
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; census(): the census, taken with multi-scheduling blocked.
function census/0
    allocate 1 0
    init_yregs (y0)
    move multi_scheduling x0
    move block x1
    call_ext 2 quimbo:system_flag/2
    move {node_and_dist_references, blocked} x0
    call_ext 1 qrts_debug:get_internal_state/1
    move x0 y0
    move multi_scheduling x0
    move unblock x1
    call_ext 2 quimbo:system_flag/2
    move y0 x0
    deallocate 1
    return

; node_row(Key, Census), dist_row(Name, Census): the row of the entry, or
; false when it has none.
function node_row/2
    get_tuple_element x1 0 x1
    get_tuple_element x1 1 x2
    move #1 x1
    call_ext_only 3 lists:keyfind/3

function dist_row/2
    get_tuple_element x1 1 x1
    get_tuple_element x1 1 x2
    move #1 x1
    call_ext_only 3 lists:keyfind/3

; await_gone(N): true once neither far@host entry is in the census, trying
; at most N times and letting the schedulers run timers in between.
function await_gone/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
@again:
    call 0 @census/0
    move x0 y1
    move {'far@host', 5} x0
    move y1 x1
    call 2 @node_row/2
    is_eq_exact @wait x0 false
    move 'far@host' x0
    move y1 x1
    call 2 @dist_row/2
    is_eq_exact @wait x0 false
    move true x0
    deallocate 2
    return
@wait:
    is_eq_exact @pause y0 #0
    move false x0
    deallocate 2
    return
@pause:
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 x0
    move x0 y0
@receive:
    loop_rec @none_yet x0
    loop_rec_end @receive
@none_yet:
    wait_timeout @receive #1
    timeout
    jump @again

; try_state(Key): get_internal_state(Key), or the class and reason it
; raised.
function try_state/1
    allocate 1 1
    try y0 @caught
    call_ext 1 qrts_debug:get_internal_state/1
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    test_heap 3 3
    put_tuple2 x0 (x0 x1)
    deallocate 1
    return

function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1
