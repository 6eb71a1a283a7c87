; The dirty-process signal handler. A process running on a dirty scheduler
; does not handle the signals that reach it; the runtime sends its pid to
; one of three handler processes (normal, high and max priority), which
; handles those signals on its behalf. The same handlers answer the
; check_process_code requests for processes running dirty.
;
; Messages, each handled inside a catch-all, so that nothing a message does
; can end the handler:
; - Pid: qrts_internal:dirty_process_handle_signals(Pid), again while it
;   answers more, at most 5 calls; still more after the fifth, the pid goes
;   to the end of the handler's own queue, behind the requests that came
;   meanwhile.
; - {Requester, Target, Priority, {check_process_code, ReqId, Module}}:
;   qrts_internal:check_dirty_process_code(Target, Module), again while it
;   answers busy, at most 7 calls. true or false is sent to Requester as
;   {check_process_code, ReqId, Answer}; still busy, the request goes to the
;   end of the queue; normal (Target no longer runs dirty), the task is
;   asked for the ordinary way, and handled again from the start when that
;   answers dirty_execution.
; - Anything else is dropped.
module qrts_dirty_process_signal_handler
export start/0

function start/0
    allocate 0 0
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    call_last 0 @loop/0 0

function loop/0
    allocate 1 0
    init_yregs (y0)
@next:
    loop_rec @sleep x0
    remove_message
    catch y0 @handled
    call 1 @handle/1
@handled:
    catch_end y0
    jump @next
@sleep:
    wait @next

function handle/1
    is_pid @request x0
    move #5 x1
    call_only 2 @signals/2
@request:
    is_tuple @drop x0
    test_arity @drop x0 4
    move #7 x1
    call_only 2 @code_check/2
@drop:
    move ok x0
    return

; signals(Pid, CallsLeft)
function signals/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call_ext 1 qrts_internal:dirty_process_handle_signals/1
    is_eq_exact @done x0 more
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    is_eq_exact @again x1 #0
    bif0 quimbo:self/0 x0
    move y0 x1
    send
@done:
    deallocate 2
    return
@again:
    move y0 x0
    call_last 2 @signals/2 2

; code_check(Request, CallsLeft)
function code_check/2
    allocate 2 2
    move x0 y0
    move x1 y1
    get_tuple_element x0 3 x2
    is_tagged_tuple @bad x2 3 check_process_code
    get_tuple_element x2 2 x1
    get_tuple_element x0 1 x0
    call_ext 2 qrts_internal:check_dirty_process_code/2
    select_val x0 @bad (true @answer false @answer busy @busy normal @normal)
@answer:
    get_tuple_element y0 3 x2
    get_tuple_element x2 1 x2
    test_heap 4 1
    put_tuple2 x1 (check_process_code x2 x0)
    get_tuple_element y0 0 x0
    send
    deallocate 2
    return
@busy:
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    is_eq_exact @again x1 #0
    bif0 quimbo:self/0 x0
    move y0 x1
    send
    deallocate 2
    return
@again:
    move y0 x0
    call_last 2 @code_check/2 2
@normal:
    get_tuple_element y0 0 x0
    get_tuple_element y0 1 x1
    get_tuple_element y0 2 x2
    get_tuple_element y0 3 x3
    call_ext 4 qrts_internal:request_system_task/4
    is_eq_exact @done x0 dirty_execution
    move y0 x0
    move #7 x1
    call_last 2 @code_check/2 2
@done:
    deallocate 2
    return
@bad:
    badmatch x0
