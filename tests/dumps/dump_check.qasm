; dump_check: programs that end the runtime with a crash dump, run by
; run_dumps.py, which reads the dump back.
;
;   basic   a registered process waits for ever with a message it never
;           reads ({beans, [1,2,3], 3.5, <<"abc">>, Big} with Big a
;           100-byte binary off the heap, sent twice so that it is shared),
;           the caller owns the named table bean_table and stores the
;           persistent term bean_count => {beans, "many"}, then
;           quimbo:halt("out of beans")
;   many N  N processes wait for ever, then quimbo:halt("many processes")
;   ready   prints ready, then waits for ever (the break-menu check
;           interrupts it)
module dump_check
export basic/0
export many/1
export sleeper/0
export ready/0

function basic/0
    allocate 2 0
    init_yregs (y1)
    move dump_check x0
    move sleeper x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move bean_sleeper x0
    move y0 x1
    call_ext 2 quimbo:register/2
    move bean_table x0
    move [named_table] x1
    call_ext 2 qts:new/2
    move bean_count x0
    move {beans, "many"} x1
    call_ext 2 persistent_term:put/2
    ; 100 bytes: more than a heap binary holds.
    move "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv" x0
    call_ext 1 quimbo:list_to_binary/1
    move x0 y1
    test_heap 6 0
    put_tuple2 x1 (beans [1, 2, 3] 3.5 <<"abc">> y1)
    move x1 y1
    move y0 x0
    send
    move y0 x0
    move y1 x1
    send
    move "out of beans" x0
    call_ext_last 1 quimbo:halt/1 2

function many/1
    allocate 0 1
    get_list x0 x0 x1
    call_ext 1 quimbo:list_to_integer/1
    call 1 @spawn_sleepers/1
    move "many processes" x0
    call_ext_last 1 quimbo:halt/1 0

; spawn_sleepers(N): N sleepers.
function spawn_sleepers/1
    allocate 1 1
    move x0 y0
@more:
    is_eq_exact @next y0 #0
    move ok x0
    deallocate 1
    return
@next:
    move dump_check x0
    move sleeper x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 y0
    jump @more

; sleeper(): a receive that matches nothing, so messages stay queued.
function sleeper/0
@loop:
    loop_rec @wait x0
    loop_rec_end @loop
@wait:
    wait @loop

; ready(): prints ready, then sleeps.
function ready/0
    move ready x0
    call_ext 1 quimbo:display/1
    call_only 0 @sleeper/0
