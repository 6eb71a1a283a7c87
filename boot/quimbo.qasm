; quimbo: the functions of the language's core module that are written in
; the language, around its built-in functions (which need no code here).
;
; Many of them stand on a built-in function of qrts_internal that answers
; its errors as atoms (badarg, badopt, badtype, notsup, system_limit, an
; errno name) instead of raising them, or answers a reference whose reply
; {Ref, Answer} comes later. The functions here wait for the reply and
; raise the error an atom stands for, reported as raised by the function
; itself with its own arguments (fail/3).
module quimbo
export halt/0
export halt/1
export convert_time_unit/3
export delay_trap/2
export list_to_integer/1
export list_to_integer/2
export binary_to_integer/1
export binary_to_integer/2
export open_port/2
export port_command/2
export port_command/3
export port_call/2
export port_call/3
export port_control/3
export port_close/1
export port_connect/2
export port_info/1
export port_info/2
export group_leader/2
export process_flag/3
export suspend_process/1
export suspend_process/2
export process_display/2
export garbage_collect/0
export garbage_collect/1
export garbage_collect/2
export check_process_code/2
export check_process_code/3
export purge_module/1
export prepare_loading/2
export processes_iterator/0
export processes_next/1
export spawn_request/1
export spawn_request/2
export spawn_request/3
export spawn_request/4
export spawn_request/5
export system_monitor/0
export system_monitor/1
export system_monitor/2
export trace/3
export trace_pattern/2
export trace_pattern/3
export format_cpu_topology/1
export set_cpu_topology/1
export alloc_info/1
export alloc_sizes/1

; halt(), halt(Status): halt(Status, []), Status 0 by default.
function halt/0
    move #0 x0
    move [] x1
    call_ext_only 2 quimbo:halt/2

function halt/1
    move [] x1
    call_ext_only 2 quimbo:halt/2

; convert_time_unit(Time, FromUnit, ToUnit): Time counted in FromUnit as a
; count of ToUnit, rounded toward minus infinity. A unit is second,
; millisecond, microsecond, nanosecond, native, perf_counter or a positive
; integer (parts per second); anything else fails with badarg.
function convert_time_unit/3
    is_integer @badarg x0
    allocate 3 3
    init_yregs (y2)
    move x0 y0
    move x2 y1
    move x1 x0
    call 1 @parts/1
    move x0 y2
    move y1 x0
    call 1 @parts/1
    ; Time * To, then divided by From with the floor of the quotient.
    gc_bif2 @none 1 quimbo:'*'/2 y0 x0 x0
    is_ge @negative x0 #0
    gc_bif2 @none 1 quimbo:'div'/2 x0 y2 x0
    deallocate 3
    return
@negative:
    gc_bif2 @none 1 quimbo:'-'/2 x0 y2 x0
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x0
    gc_bif2 @none 1 quimbo:'div'/2 x0 y2 x0
    deallocate 3
    return
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; parts(Unit): the parts per second of a time unit.
function parts/1
    is_integer @named x0
    is_lt @badarg #0 x0
    return
@named:
    select_val x0 @badarg (second @second millisecond @milli microsecond @micro nanosecond @nano native @native perf_counter @perf)
@second:
    move #1 x0
    return
@milli:
    move #1000 x0
    return
@micro:
    move #1000000 x0
    return
@nano:
    move #1000000000 x0
    return
@native:
    call_ext_only 0 qrts_internal:time_unit/0
@perf:
    call_ext_only 0 qrts_internal:perf_counter_unit/0
@badarg:
    move badarg x0
    call_ext_only 1 quimbo:error/1

; delay_trap(Result, Delay): Result, after Delay milliseconds.
function delay_trap/2
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    loop_rec_end @loop
@wait:
    wait_timeout @loop y1
    timeout
    move y0 x0
    deallocate 2
    return

; ---------------------------------------------------------------------------
; Raising what an error atom stands for

; fail(Atom, Function, Args): raises the error that a built-in function's
; error atom stands for (error_of/1), reported as raised by
; quimbo:Function(Args...) with its error information. Called last, so that
; the caller's own frame is gone: the stack trace then goes on with the
; function that called the failing one.
function fail/3
    allocate 4 3
    init_yregs (y2 y3)
    move x1 y0
    move x2 y1
    call 1 @error_of/1
    move x0 y2
    try y3 @here
    move here x0
    call_ext 1 quimbo:error/1
    try_end y3
@here:
    try_case y3
    move x2 x0
    build_stacktrace
    ; The first entry is this function: the entry of Function replaces it.
    get_tl x0 x0
    get_tuple_element y2 1 x1
    test_heap 12 2
    put_tuple2 x1 (error_info x1)
    put_list x1 [] x1
    put_tuple2 x1 (quimbo y0 y1 x1)
    put_list x1 x0 x2
    get_tuple_element y2 0 x1
    move error x0
    call_ext_last 3 quimbo:raise/3 4

; error_of(Atom): {Reason, ErrorInfo}: badopt and badtype are badarg with
; that cause, any other atom is the error of its own name.
function error_of/1
    select_val x0 @plain (badopt @badopt badtype @badtype)
@badopt:
    move {badarg, #{cause => badopt, module => qmb_qrts_errors}} x0
    return
@badtype:
    move {badarg, #{cause => badtype, module => qmb_qrts_errors}} x0
    return
@plain:
    move #{module => qmb_qrts_errors} x1
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    return

; answer(Result): the Answer of the reply {Ref, Answer} when Result is a
; reference Ref, else Result.
function answer/1
    is_reference @done x0
    call_ext_only 1 qrts_internal:await_result/1
@done:
    return

; ---------------------------------------------------------------------------
; Integers from text

; list_to_integer(String), list_to_integer(String, Base): the integer that
; String writes in Base (10 by default): an optional sign, then digits only.
function list_to_integer/1
    allocate 1 1
    move x0 y0
    move #10 x1
    call 2 @list_integer/2
    is_integer @failed x0
    deallocate 1
    return
@failed:
    test_heap 2 1
    put_list y0 [] x2
    move list_to_integer x1
    call_last 3 @fail/3 1

function list_to_integer/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call 2 @list_integer/2
    is_integer @failed x0
    deallocate 2
    return
@failed:
    test_heap 4 1
    put_list y1 [] x2
    put_list y0 x2 x2
    move list_to_integer x1
    call_last 3 @fail/3 2

; binary_to_integer(Binary), binary_to_integer(Binary, Base): the same for
; the bytes of a binary.
function binary_to_integer/1
    allocate 1 1
    move x0 y0
    move #10 x1
    call 2 @binary_integer/2
    is_integer @failed x0
    deallocate 1
    return
@failed:
    test_heap 2 1
    put_list y0 [] x2
    move binary_to_integer x1
    call_last 3 @fail/3 1

function binary_to_integer/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call 2 @binary_integer/2
    is_integer @failed x0
    deallocate 2
    return
@failed:
    test_heap 4 1
    put_list y1 [] x2
    put_list y0 x2 x2
    move binary_to_integer x1
    call_last 3 @fail/3 2

; list_integer(String, Base): the integer, or the atom badarg. The built-in
; function converts texts that fit in a word and says big for longer ones.
function list_integer/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call_ext 2 qrts_internal:list_to_integer/2
    is_tuple @atom x0
    ; {Integer, Rest}: text after the digits is refused.
    get_tuple_element x0 1 x1
    is_nil @badarg x1
    get_tuple_element x0 0 x0
    deallocate 2
    return
@atom:
    is_eq_exact @badarg x0 big
    move y0 x0
    move y1 x1
    call_last 2 @big/2 2
@badarg:
    move badarg x0
    deallocate 2
    return

; binary_integer(Binary, Base): the integer, or the atom badarg.
function binary_integer/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call_ext 2 qrts_internal:binary_to_integer/2
    is_integer @atom x0
    deallocate 2
    return
@atom:
    is_eq_exact @badarg x0 big
    move y0 x0
    call_ext 1 quimbo:binary_to_list/1
    move y1 x1
    call_last 2 @big/2 2
@badarg:
    move badarg x0
    deallocate 2
    return

; big(String, Base): the integer of a text too long for one conversion: an
; optional sign, then digits of Base only; else the atom badarg.
function big/2
    is_nonempty_list @badarg x0
    get_list x0 x2 x3
    is_eq_exact @plus x2 #45
    move x3 x0
    allocate 0 2
    move #0 x2
    call 3 @digits/3
    is_integer @failed x0
    gc_bif1 @none 1 quimbo:'-'/1 x0 x0
@failed:
    deallocate 0
    return
@plus:
    is_eq_exact @unsigned x2 #43
    move x3 x0
@unsigned:
    move #0 x2
    call_only 3 @digits/3
@badarg:
    move badarg x0
    return

; digits(String, Base, Acc): Acc followed by the digits of String, each
; read by the built-in function on its own; the atom badarg at anything
; that is not a digit of Base.
function digits/3
    is_nonempty_list @done x0
    allocate 3 3
    get_list x0 x0 y0
    move x1 y1
    move x2 y2
    test_heap 2 2
    put_list x0 [] x0
    call_ext 2 qrts_internal:list_to_integer/2
    is_tuple @badarg x0
    test_arity @badarg x0 2
    get_tuple_element x0 1 x1
    is_nil @badarg x1
    get_tuple_element x0 0 x0
    gc_bif2 @none 1 quimbo:'*'/2 y2 y1 x1
    gc_bif2 @none 2 quimbo:'+'/2 x1 x0 x2
    move y0 x0
    move y1 x1
    call_last 3 @digits/3 3
@badarg:
    move badarg x0
    deallocate 3
    return
@done:
    move x2 x0
    return

; ---------------------------------------------------------------------------
; Ports

; open_port(PortName, Settings): a new port (for a driver that starts it
; later, once the driver has answered).
function open_port/2
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x1
    move x1 x2
    move open_port x0
    call_only 3 @port/3

; port_command(Port, Data), port_command(Port, Data, Options): sends Data
; to the port: true, or false with nosuspend when the port is busy.
function port_command/2
    test_heap 10 2
    put_list x1 [] x2
    put_list x0 x2 x2
    put_list [] [] x3
    put_list x1 x3 x3
    put_list x0 x3 x1
    move port_command x0
    call_only 3 @port/3

function port_command/3
    test_heap 6 3
    put_list x2 [] x2
    put_list x1 x2 x2
    put_list x0 x2 x2
    move x2 x1
    move port_command x0
    call_only 3 @port/3

; port_call(Port, Data), port_call(Port, Operation, Data): the driver's
; answer to a call (operation 0 by default).
function port_call/2
    test_heap 10 2
    put_list x1 [] x2
    put_list #0 x2 x3
    put_list x0 x3 x3
    put_list x0 x2 x2
    move x3 x1
    move port_call x0
    call_only 3 @port/3

function port_call/3
    test_heap 6 3
    put_list x2 [] x2
    put_list x1 x2 x2
    put_list x0 x2 x2
    move x2 x1
    move port_call x0
    call_only 3 @port/3

; port_control(Port, Operation, Data): the driver's answer to a control.
function port_control/3
    test_heap 6 3
    put_list x2 [] x2
    put_list x1 x2 x2
    put_list x0 x2 x2
    move x2 x1
    move port_control x0
    call_only 3 @port/3

; port_close(Port): closes the port: true.
function port_close/1
    test_heap 2 1
    put_list x0 [] x1
    move x1 x2
    move port_close x0
    call_only 3 @port/3

; port_connect(Port, Pid): makes Pid the port's owner: true.
function port_connect/2
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x1
    move x1 x2
    move port_connect x0
    call_only 3 @port/3

; port_info(Port), port_info(Port, Item): what the port tells of itself
; (all of it, or {Item, Value}); undefined for a port that is gone.
function port_info/1
    test_heap 2 1
    put_list x0 [] x1
    move x1 x2
    move port_info x0
    call_only 3 @port/3

function port_info/2
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x1
    move x1 x2
    move port_info x0
    call_only 3 @port/3

; port(Function, InternalArgs, Args): what qrts_internal:Function answers
; to InternalArgs, after the port's reply; its error atoms raise as errors
; of quimbo:Function(Args). open_port answers nothing but errors as atoms;
; port_call's answer {ok, Term} is Term.
function port/3
    allocate 2 3
    move x0 y0
    move x2 y1
    move x1 x2
    move x0 x1
    move qrts_internal x0
    call_ext 3 quimbo:apply/3
    call 1 @answer/1
    is_eq_exact @errors y0 open_port
    is_atom @errors x0
    jump @failed
@errors:
    select_val x0 @answered (badarg @failed badopt @failed badtype @failed notsup @failed system_limit @failed)
@answered:
    is_eq_exact @done y0 port_call
    get_tuple_element x0 1 x0
@done:
    deallocate 2
    return
@failed:
    move y0 x1
    move y1 x2
    call_last 3 @fail/3 2

; ---------------------------------------------------------------------------
; Processes

; group_leader(GroupLeader, Pid): makes GroupLeader the group leader of
; Pid: true. A process that cannot be changed at once is asked by a signal
; and answers.
function group_leader/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    call_ext 2 qrts_internal:group_leader/2
    is_eq_exact @answered x0 false
    call_ext 0 quimbo:make_ref/0
    move x0 y2
    move x0 x2
    move y0 x0
    move y1 x1
    call_ext 3 qrts_internal:group_leader/3
    move y2 x0
    call_ext 1 qrts_internal:await_result/1
@answered:
    is_ne_exact @done x0 true
    test_heap 4 1
    put_list y1 [] x2
    put_list y0 x2 x2
    move group_leader x1
    call_last 3 @fail/3 3
@done:
    deallocate 3
    return

; process_flag(Pid, Flag, Value): sets a flag of another process (of the
; caller too): the flag's old value.
function process_flag/3
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    call_ext 3 qrts_internal:process_flag/3
    call 1 @answer/1
    select_val x0 @done (badarg @failed badtype @failed)
@failed:
    test_heap 6 1
    put_list y2 [] x2
    put_list y1 x2 x2
    put_list y0 x2 x2
    move process_flag x1
    call_last 3 @fail/3 3
@done:
    deallocate 3
    return

; suspend_process(Pid), suspend_process(Pid, Options): suspends Pid (until
; the caller resumes it as often), without asynchronous once the suspend is
; in effect: true, or false for unless_suspending on a process the caller
; suspends already.
function suspend_process/1
    allocate 1 1
    move x0 y0
    move [] x1
    call_ext 2 qrts_internal:suspend_process/2
    call 1 @answer/1
    is_boolean @failed x0
    deallocate 1
    return
@failed:
    test_heap 2 1
    put_list y0 [] x2
    move suspend_process x1
    call_last 3 @fail/3 1

function suspend_process/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call_ext 2 qrts_internal:suspend_process/2
    call 1 @answer/1
    is_boolean @failed x0
    deallocate 2
    return
@failed:
    test_heap 4 1
    put_list y1 [] x2
    put_list y0 x2 x2
    move suspend_process x1
    call_last 3 @fail/3 2

; process_display(Pid, backtrace): prints Pid's stack on standard error.
function process_display/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call_ext 2 qrts_internal:process_display/2
    call 1 @answer/1
    is_ne_exact @done x0 true
    test_heap 4 1
    put_list y1 [] x2
    put_list y0 x2 x2
    move process_display x1
    call_last 3 @fail/3 2
@done:
    deallocate 2
    return

; garbage_collect(): a major collection of the caller: true.
function garbage_collect/0
    move major x0
    call_ext_only 1 qrts_internal:garbage_collect/1

; garbage_collect(Pid), garbage_collect(Pid, Options): collects Pid's heap
; (Options: {type, major | minor}, {async, RequestId}): true, false when Pid
; is not alive; with async, async at once and {garbage_collect, RequestId,
; Result} later.
function garbage_collect/1
    allocate 1 1
    move x0 y0
    move [] x1
    move garbage_collect x2
    move major x3
    call 4 @system_task/4
    is_ne_exact @failed x0 badarg
    deallocate 1
    return
@failed:
    test_heap 2 1
    put_list y0 [] x2
    move garbage_collect x1
    call_last 3 @fail/3 1

function garbage_collect/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move garbage_collect x2
    move major x3
    call 4 @system_task/4
    select_val x0 @done (badarg @failed badopt @failed)
@failed:
    test_heap 4 1
    put_list y1 [] x2
    put_list y0 x2 x2
    move garbage_collect x1
    call_last 3 @fail/3 2
@done:
    deallocate 2
    return

; check_process_code(Pid, Module), check_process_code(Pid, Module,
; Options): whether Pid runs old code of Module (Options: {async,
; RequestId}, {allow_gc, Boolean}); with async, async at once and
; {check_process_code, RequestId, Result} later.
function check_process_code/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move x1 x3
    move [] x1
    move check_process_code x2
    call 4 @system_task/4
    is_ne_exact @failed x0 badarg
    deallocate 2
    return
@failed:
    test_heap 4 1
    put_list y1 [] x2
    put_list y0 x2 x2
    move check_process_code x1
    call_last 3 @fail/3 2

function check_process_code/3
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    move x1 x3
    move x2 x1
    move check_process_code x2
    call 4 @system_task/4
    select_val x0 @done (badarg @failed badopt @failed)
@failed:
    test_heap 6 1
    put_list y2 [] x2
    put_list y1 x2 x2
    put_list y0 x2 x2
    move check_process_code x1
    call_last 3 @fail/3 3
@done:
    deallocate 3
    return

; system_task(Pid, Options, Task, Arg): asks Pid to run the system task
; {Task, RequestId, Arg} (garbage_collect with the collection's type,
; check_process_code with the module) at the caller's priority and waits
; for the answer {Task, RequestId, Result} unless Options ask for async.
; The atoms badarg or badopt for arguments it cannot take.
function system_task/4
    is_pid @badarg x0
    allocate 5 4
    init_yregs (y3 y4)
    move x0 y0
    move x2 y1
    move x3 y2
    move x1 x0
    move x2 x1
    move x3 x2
    move none x3
    call 4 @task_options/4
    is_tuple @refused x0
    get_tuple_element x0 0 y2
    get_tuple_element x0 1 y3
    ; A collection of the caller itself, waited for: at once.
    is_eq_exact @request y1 garbage_collect
    is_eq_exact @request y3 none
    bif0 quimbo:self/0 x1
    is_eq_exact @request y0 x1
    move y2 x0
    call_ext_last 1 qrts_internal:garbage_collect/1 5
@request:
    is_eq_exact @given y3 none
    call_ext 0 quimbo:make_ref/0
    move x0 y4
    jump @send
@given:
    get_tuple_element y3 1 y4
@send:
    bif0 quimbo:self/0 x0
    move priority x1
    call_ext 2 quimbo:process_info/2
    get_tuple_element x0 1 x1
    test_heap 4 2
    put_tuple2 x2 (y1 y4 y2)
    move y0 x0
    call_ext 3 qrts_internal:request_system_task/3
    is_eq_exact @async y3 none
@receive:
    loop_rec @sleep x0
    is_tuple @next x0
    test_arity @next x0 3
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y1
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y4
    remove_message
    get_tuple_element x0 2 x0
    deallocate 5
    return
@next:
    loop_rec_end @receive
@sleep:
    wait @receive
@async:
    move async x0
    deallocate 5
    return
@refused:
    deallocate 5
    return
@badarg:
    move badarg x0
    return

; task_options(Options, Task, Arg, Async): {Arg, Async} after Options: the
; type of a collection replaces Arg, {async, RequestId} becomes Async,
; {allow_gc, Boolean} is taken and changes nothing; badopt for anything
; else.
function task_options/4
    is_nonempty_list @end x0
    get_list x0 x4 x0
    is_tuple @badopt x4
    test_arity @badopt x4 2
    get_tuple_element x4 0 x5
    get_tuple_element x4 1 x6
    select_val x5 @badopt (async @async type @type allow_gc @allow)
@async:
    move x4 x3
    call_only 4 @task_options/4
@type:
    is_eq_exact @badopt x1 garbage_collect
    select_val x6 @badopt (major @kind minor @kind)
@kind:
    move x6 x2
    call_only 4 @task_options/4
@allow:
    is_eq_exact @badopt x1 check_process_code
    is_boolean @badopt x6
    call_only 4 @task_options/4
@end:
    is_nil @badopt x0
    test_heap 3 4
    put_tuple2 x0 (x2 x3)
    return
@badopt:
    move badopt x0
    return

; ---------------------------------------------------------------------------
; Code

; purge_module(Module): removes the old code of Module: true; badarg when
; it has none.
function purge_module/1
    allocate 1 1
    move x0 y0
    call_ext 1 qrts_code_purger:purge/1
    is_eq_exact @failed x0 true
    deallocate 1
    return
@failed:
    test_heap 2 1
    put_list y0 [] x2
    move badarg x0
    move purge_module x1
    call_last 3 @fail/3 1

; prepare_loading(Module, Code): the prepared code of a module file, for
; finish_loading/1, or {error, Reason}.
function prepare_loading/2
    call_ext_only 2 qrts_internal:prepare_loading/2

; processes_iterator(), processes_next(Iterator): the processes one at a
; time: {Pid, NextIterator}, or none after the last; the table is read in
; chunks.
function processes_iterator/0
    move {0, []} x0
    return

function processes_next/1
    is_tuple @badarg x0
    test_arity @badarg x0 2
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    is_nonempty_list @chunk x2
    get_list x2 x3 x2
    test_heap 6 4
    put_tuple2 x2 (x1 x2)
    put_tuple2 x0 (x3 x2)
    return
@chunk:
    is_nil @badarg x2
    is_integer @badarg x1
    allocate 0 2
    move x1 x0
    call_ext 1 qrts_internal:processes_next/1
    is_eq_exact @next x0 none
    deallocate 0
    return
@next:
    call_last 1 @processes_next/1 0
@badarg:
    test_heap 2 1
    put_list x0 [] x2
    move badarg x0
    move processes_next x1
    call_only 3 @fail/3

; ---------------------------------------------------------------------------
; Spawn requests

; spawn_request(Fun), spawn_request(Fun, Options),
; spawn_request(Module, Function, Args), spawn_request(Module, Function,
; Args, Options): starts a process at once and answers a reference; the
; reply {Tag, Ref, ok, Pid} or {Tag, Ref, error, Reason} comes as a message
; (Tag spawn_reply unless {reply_tag, Tag} names another). The forms with a
; Node first start the process on Node.
function spawn_request/1
    test_heap 4 1
    put_list [] [] x2
    put_list x0 x2 x2
    move quimbo x0
    move apply x1
    move [] x3
    call_only 4 @request/4

function spawn_request/2
    is_function @node x0
    test_heap 4 2
    put_list [] [] x2
    put_list x0 x2 x2
    move x1 x3
    move quimbo x0
    move apply x1
    call_only 4 @request/4
@node:
    test_heap 4 2
    put_list [] [] x3
    put_list x1 x3 x3
    move quimbo x1
    move apply x2
    move [] x4
    call_only 5 @spawn_request/5

function spawn_request/3
    is_function @mfa x1
    test_heap 4 3
    put_list [] [] x3
    put_list x1 x3 x3
    move x2 x4
    move quimbo x1
    move apply x2
    call_only 5 @spawn_request/5
@mfa:
    move [] x3
    call_only 4 @request/4

function spawn_request/4
    is_atom @mfa x2
    move [] x4
    call_only 5 @spawn_request/5
@mfa:
    call_only 4 @request/4

function spawn_request/5
    allocate 5 5
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    move x4 y4
    test_heap 4 5
    put_tuple2 x1 (x1 x2 x3)
    move x4 x2
    move spawn_request x3
    call_ext 4 qrts_internal:dist_spawn_request/4
    is_atom @done x0
    test_heap 10 1
    put_list y4 [] x2
    put_list y3 x2 x2
    put_list y2 x2 x2
    put_list y1 x2 x2
    put_list y0 x2 x2
    move spawn_request x1
    call_last 3 @fail/3 5
@done:
    deallocate 5
    return

; request(Module, Function, Args, Options): the local spawn request.
function request/4
    allocate 4 4
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    call_ext 4 qrts_internal:spawn_request/4
    is_atom @done x0
    test_heap 8 1
    put_list y3 [] x2
    put_list y2 x2 x2
    put_list y1 x2 x2
    put_list y0 x2 x2
    move spawn_request x1
    call_last 3 @fail/3 4
@done:
    deallocate 4
    return

; ---------------------------------------------------------------------------
; Tracing

; system_monitor(): the system monitor's receiver and settings, or
; undefined; system_monitor(undefined | {Pid, Options}),
; system_monitor(Pid, Options): sets them; each answers the previous ones.
function system_monitor/0
    move legacy x0
    call_ext_only 1 qrts_internal:system_monitor/1

function system_monitor/1
    is_tuple @off x0
    test_arity @off x0 2
    get_tuple_element x0 1 x2
    get_tuple_element x0 0 x1
    move legacy x0
    call_ext_only 3 qrts_internal:system_monitor/3
@off:
    move x0 x1
    move [] x2
    move legacy x0
    call_ext_only 3 qrts_internal:system_monitor/3

function system_monitor/2
    move x1 x2
    move x0 x1
    move legacy x0
    call_ext_only 3 qrts_internal:system_monitor/3

; trace(PidPortSpec, How, Flags): switches trace flags on or off: the
; number of processes and ports changed.
function trace/3
    call_ext_only 3 qrts_internal:trace/3

; trace_pattern(MFA, MatchSpec), trace_pattern(MFA, MatchSpec, Flags):
; sets the trace pattern of functions: the number of functions matched.
function trace_pattern/2
    move [] x2
    call_ext_only 3 qrts_internal:trace_pattern/3

function trace_pattern/3
    call_ext_only 3 qrts_internal:trace_pattern/3

; ---------------------------------------------------------------------------
; Processors and allocators

; format_cpu_topology(Topology): what system_info(cpu_topology) and
; system_info({cpu_topology, Which}) answer: the topology as the runtime
; keeps it, a list of {cpu, Node, Processor, ProcessorNode, Core, Thread,
; Logical} sorted by processor, node, processor node, core and thread
; (undefined when there is none).
function format_cpu_topology/1
    return

; set_cpu_topology(Topology): system_flag(cpu_topology, Topology) takes a
; list of the same form, or undefined to drop it, as the user-defined
; topology, and answers the previous one.
function set_cpu_topology/1
    move x0 x1
    move internal_cpu_topology x0
    call_ext_only 2 quimbo:system_flag/2

; alloc_info(Alloc), alloc_sizes(Alloc): what system_info({allocator,
; Alloc}) and system_info({allocator_sizes, Alloc}) answer. Every thread
; with allocator instances of its own (the normal schedulers, then the
; threads of the dirty schedulers' instances) answers the request
; system_info({Key, Ref, [Alloc]}) with a message {Ref, Instance, Entries}:
; the answer is [{instance, Instance, Entries}], in the order the answers
; arrived.
function alloc_info/1
    move allocator x1
    call_only 2 @alloc_request/2

function alloc_sizes/1
    move allocator_sizes x1
    call_only 2 @alloc_request/2

function alloc_request/2
    allocate 3 2
    init_yregs (y0)
    move x0 y1
    move x1 y2
    call_ext 0 quimbo:make_ref/0
    move x0 y0
    test_heap 6 1
    put_list y1 [] x1
    put_tuple2 x0 (y2 y0 x1)
    call_ext 1 quimbo:system_info/1
    call_ext 0 qrts_internal:no_aux_work_threads/0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x1
    move y0 x0
    move [] x2
    call_last 3 @alloc_answers/3 3

; alloc_answers(Ref, N, Acc): the next N answers {Ref, Instance, Entries}
; (other messages stay in the queue).
function alloc_answers/3
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
@next:
    is_lt @done #0 y1
@loop:
    loop_rec @wait x0
    is_tuple @skip x0
    test_arity @skip x0 3
    get_tuple_element x0 0 x1
    is_eq_exact @skip x1 y0
    remove_message
    get_tuple_element x0 1 x1
    get_tuple_element x0 2 x2
    test_heap 6 3
    put_tuple2 x1 (instance x1 x2)
    put_list x1 y2 y2
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 y1
    jump @next
@skip:
    loop_rec_end @loop
@wait:
    wait @loop
@done:
    move y2 x0
    move [] x1
    call_ext_last 2 lists:reverse/2 3
