; The literal area collector: releases the literal areas of purged code once
; no process refers to them any more. The runtime queues an area and sends
; copy_literals; the collector then drives the release through
; release_area_switch/0 until it answers false. Each true answer means a new
; area is being released: every process is asked to copy the literals it
; refers to out of it (send_copy_request/3 with init; a process that answers
; check_gc or need_gc is asked again with that action, and its next answer
; ends its part), and once all have answered the switch is called again.
; A first pass at start-up releases the areas queued before the collector
; existed.
;
; Each copy_literals is handled inside a catch-all, so that nothing can end
; the collector; other messages are dropped. At most
; system_info(outstanding_system_requests_limit) copy requests are in
; flight at a time (no bound when the limit cannot be read).
module qrts_literal_area_collector
export start/0

function start/0
    allocate 1 0
    init_yregs (y0)
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    catch y0 @released
    call 0 @switch/0
@released:
    catch_end y0
    call_last 0 @loop/0 1

function loop/0
    allocate 1 0
    init_yregs (y0)
@next:
    loop_rec @sleep x0
    remove_message
    is_eq_exact @next x0 copy_literals
    catch y0 @released
    call 0 @switch/0
@released:
    catch_end y0
    jump @next
@sleep:
    wait @next

; switch(): releases areas until the switch answers false.
function switch/0
    allocate 2 0
    init_yregs (y0 y1)
    call_ext 0 qrts_literal_area_collector:release_area_switch/0
    is_eq_exact @over x0 true
    call 0 @limit/0
    move x0 y1
    call_ext 0 quimbo:make_ref/0
    move x0 y0
    call_ext 0 quimbo:processes/0
    move y0 x1
    move #0 x2
    move y1 x3
    call 4 @copy/4
    call_last 0 @switch/0 2
@over:
    deallocate 2
    return

; copy(Pids, Ref, InFlight, Limit): asks each of Pids to copy, then waits
; for the requests still in flight.
function copy/4
    is_nonempty_list @drain x0
    is_lt @answer x2 x3
    allocate 4 4
    get_list x0 x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    move init x2
    call_ext 3 qrts_literal_area_collector:send_copy_request/3
    gc_bif2 @none 0 quimbo:'+'/2 y2 #1 x2
    move y0 x0
    move y1 x1
    move y3 x3
    call_last 4 @copy/4 4
@drain:
    is_eq_exact @answer x2 #0
    move ok x0
    return
@answer:
    allocate 4 4
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    move x1 x0
    call 1 @answer/1
    gc_bif2 @none 1 quimbo:'-'/2 y2 x0 x2
    move y0 x0
    move y1 x1
    move y3 x3
    call_last 4 @copy/4 4

; answer(Ref): takes the next answer {copy_literals, {Ref, Action, Pid},
; Answer} to a request of this pass; 1 when it ends that process's part,
; 0 when the process was asked again.
function answer/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @skip x0 3 copy_literals
    get_tuple_element x0 1 x1
    is_tuple @skip x1
    test_arity @skip x1 3
    get_tuple_element x1 0 x2
    is_eq_exact @skip x2 y0
    remove_message
    get_tuple_element x0 2 x0
    get_tuple_element x1 1 x2
    is_eq_exact @ended x2 init
    select_val x0 @ended (check_gc @again need_gc @again)
@again:
    move x0 x2
    get_tuple_element x1 2 x0
    move y0 x1
    call_ext 3 qrts_literal_area_collector:send_copy_request/3
    move #0 x0
    deallocate 1
    return
@ended:
    move #1 x0
    deallocate 1
    return
@skip:
    loop_rec_end @loop
@wait:
    wait @loop

; The bound of requests in flight: an integer, or infinity (above every
; integer) when the limit cannot be read.
function limit/0
    allocate 1 0
    catch y0 @read
    move outstanding_system_requests_limit x0
    call_ext 1 quimbo:system_info/1
@read:
    catch_end y0
    is_integer @unbounded x0
    deallocate 1
    return
@unbounded:
    move infinity x0
    deallocate 1
    return
