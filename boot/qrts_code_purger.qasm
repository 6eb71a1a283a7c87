; The code purger: the one process that purges old code, so that the runtime
; purges one module at a time. It registers itself as qrts_code_purger and
; serves requests, each inside a catch-all, so that no request can end it:
;
;   {purge, Module, From, Ref}
;   {soft_purge, Module, From, Ref}
;   {finish_after_on_load, {Module, Keep}, From, Ref}
;
; answered {reply, Op, Result, Ref} (Result {'EXIT', Reason} when serving
; failed). Other messages are dropped. purge/1, soft_purge/1 and
; finish_after_on_load/2 make a request and wait for its answer.
;
; A purge prepares (qrts_internal:purge_module/2), asks every other process
; whether it still runs the old code (a check_process_code system task),
; and then completes, or aborts. Hard purge: the processes that run the old
; code are killed, each awaited until it is gone, and the answer is true
; (false when there was no old code). Soft purge: when a process runs the
; old code the purge is aborted and the answer is false; otherwise true.
; finish_after_on_load(Module, false) purges the code whose on_load function
; failed as a hard purge does, and the old code the module had before stays.
;
; At most system_info(outstanding_system_requests_limit) checks are in
; flight at a time (no bound when the limit cannot be read).
;
; pending_purge_lambda/3 is where a process that called a fun of a module
; being purged continues once the purge is over: it calls the fun again.
module qrts_code_purger
export start/0
export purge/1
export soft_purge/1
export finish_after_on_load/2
export pending_purge_lambda/3

function start/0
    allocate 0 0
    move qrts_code_purger x0
    bif0 quimbo:self/0 x1
    call_ext 2 quimbo:register/2
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    call_last 0 @loop/0 0

function loop/0
    allocate 2 0
    init_yregs (y0 y1)
@next:
    loop_rec @sleep x0
    remove_message
    is_tuple @next x0
    test_arity @next x0 4
    get_tuple_element x0 2 x1
    is_pid @next x1
    get_tuple_element x0 0 x1
    select_val x1 @next (purge @serve soft_purge @serve finish_after_on_load @serve)
@serve:
    move x0 y1
    catch y0 @served
    call 1 @serve/1
@served:
    catch_end y0
    get_tuple_element y1 0 x1
    get_tuple_element y1 3 x2
    test_heap 5 3
    put_tuple2 x1 (reply x1 x0 x2)
    get_tuple_element y1 2 x0
    send
    jump @next
@sleep:
    wait @next

; serve({Op, Arg, From, Ref}): the result of the request.
function serve/1
    get_tuple_element x0 0 x2
    get_tuple_element x0 1 x0
    select_val x2 @bad (purge @purge soft_purge @soft finish_after_on_load @after)
@purge:
    move prepare x1
    move kill x2
    call_only 3 @purge/3
@soft:
    move prepare x1
    move soft x2
    call_only 3 @purge/3
@after:
    is_tuple @bad x0
    test_arity @bad x0 2
    get_tuple_element x0 1 x1
    get_tuple_element x0 0 x0
    call_only 2 @after_on_load/2
@bad:
    badmatch x0

; after_on_load(Module, Keep): finishes the load of Module's code that waits
; for its on_load function; code not kept is purged.
function after_on_load/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call_ext 2 quimbo:finish_after_on_load/2
    is_eq_exact @done y1 false
    move x0 y1
    move y0 x0
    move prepare_on_load x1
    move kill x2
    call 3 @purge/3
    move y1 x0
@done:
    deallocate 2
    return

; purge(Module, PrepareOp, Mode): Mode kill (a hard purge) or soft.
function purge/3
    allocate 3 3
    init_yregs (y2)
    move x0 y0
    move x2 y1
    call_ext 2 qrts_internal:purge_module/2
    is_eq_exact @no_old_code x0 true
    call 0 @limit/0
    move x0 y2
    call_ext 0 quimbo:make_ref/0
    test_heap 5 1
    put_tuple2 x0 (x0 y0 y2 y1)
    move x0 y2
    call_ext 0 quimbo:processes/0
    move y2 x1
    move #0 x2
    move #0 x3
    call 4 @check/4
    is_eq_exact @in_use x0 #0
@complete:
    move y0 x0
    move complete x1
    call_ext_last 2 qrts_internal:purge_module/2 3
@in_use:
    is_ne_exact @complete y1 kill
    move y0 x0
    move abort x1
    call_ext 2 qrts_internal:purge_module/2
    move false x0
    deallocate 3
    return
@no_old_code:
    is_eq_exact @nothing_purged y1 soft
    move true x0
    deallocate 3
    return
@nothing_purged:
    move false x0
    deallocate 3
    return

; check(Pids, Check, InFlight, InUse): asks each of Pids but the purger
; whether it runs the old code, then waits for the answers still in
; flight; the number of processes that run it. Check is
; {Ref, Module, Limit, Mode}.
function check/4
    is_nonempty_list @drain x0
    get_tuple_element x1 2 x4
    is_lt @answer x2 x4
    allocate 4 4
    get_list x0 x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    bif0 quimbo:self/0 x4
    is_ne_exact @skip x0 x4
    get_tuple_element y1 0 x4
    get_tuple_element y1 1 x5
    test_heap 7 6
    put_tuple2 x4 (x4 x0)
    put_tuple2 x2 (check_process_code x4 x5)
    move normal x1
    call_ext 3 qrts_internal:request_system_task/3
    gc_bif2 @none 0 quimbo:'+'/2 y2 #1 x2
    move x2 y2
@skip:
    move y0 x0
    move y1 x1
    move y2 x2
    move y3 x3
    call_last 4 @check/4 4
@drain:
    is_eq_exact @answer x2 #0
    move x3 x0
    return
@answer:
    allocate 4 4
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    move x1 x0
    call 1 @answer/1
    gc_bif2 @none 1 quimbo:'+'/2 y3 x0 x3
    move x3 y3
    gc_bif2 @none 0 quimbo:'-'/2 y2 #1 x2
    move y3 x3
    move y0 x0
    move y1 x1
    call_last 4 @check/4 4

; answer(Check): takes the next answer to a check of this purge; 1 when the
; process runs the old code (killed first in a hard purge), else 0.
function answer/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @skip x0 3 check_process_code
    get_tuple_element x0 1 x1
    is_tuple @skip x1
    test_arity @skip x1 2
    get_tuple_element x1 0 x2
    get_tuple_element y0 0 x3
    is_eq_exact @skip x2 x3
    remove_message
    get_tuple_element x0 2 x0
    is_eq_exact @unused x0 true
    get_tuple_element y0 3 x2
    is_eq_exact @in_use x2 kill
    get_tuple_element x1 1 x0
    call 1 @kill/1
@in_use:
    move #1 x0
    deallocate 1
    return
@unused:
    move #0 x0
    deallocate 1
    return
@skip:
    loop_rec_end @loop
@wait:
    wait @loop

; kill(Pid): kills the process and waits until it is gone.
function kill/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move x0 x1
    move process x0
    call_ext 2 quimbo:monitor/2
    move x0 y1
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2
@loop:
    loop_rec @wait x0
    is_tagged_tuple @skip x0 5 'DOWN'
    get_tuple_element x0 1 x1
    is_eq_exact @skip x1 y1
    remove_message
    deallocate 2
    return
@skip:
    loop_rec_end @loop
@wait:
    wait @loop

; The bound of checks in flight: an integer, or infinity (above every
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

function purge/1
    is_atom @badarg x0
    move x0 x1
    move purge x0
    call_only 2 @request/2
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

function soft_purge/1
    is_atom @badarg x0
    move x0 x1
    move soft_purge x0
    call_only 2 @request/2
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

function finish_after_on_load/2
    is_atom @badarg x0
    is_boolean @badarg x1
    test_heap 3 2
    put_tuple2 x1 (x0 x1)
    move finish_after_on_load x0
    call_only 2 @request/2
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; request(Op, Arg): asks the purger and waits for its answer; a request
; the purger failed to serve fails here with the purger's reason.
function request/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    call_ext 0 quimbo:make_ref/0
    move x0 y2
    bif0 quimbo:self/0 x1
    test_heap 5 2
    put_tuple2 x1 (y0 y1 x1 x0)
    move qrts_code_purger x0
    send
@loop:
    loop_rec @wait x0
    is_tagged_tuple @skip x0 4 reply
    get_tuple_element x0 3 x1
    is_eq_exact @skip x1 y2
    remove_message
    get_tuple_element x0 2 x0
    is_tagged_tuple @answer x0 2 'EXIT'
    get_tuple_element x0 1 x0
    call_ext_last 1 quimbo:error/1 3
@answer:
    deallocate 3
    return
@skip:
    loop_rec_end @loop
@wait:
    wait @loop

function pending_purge_lambda/3
    move x1 x0
    move x2 x1
    call_ext_only 2 quimbo:apply/2
