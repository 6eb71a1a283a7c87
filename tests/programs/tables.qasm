; tables: term storage tables (module qts) shared by processes. A table
; belongs to the process that made it, and goes when that process ends,
; however it ends: its objects, its id and its name are gone, and the name
; is free again, unless it names a living heir: the heir then owns it, and
; is told so by the message {'QTS-TRANSFER', Table, OldOwner, Gift}.
;
; Each case starts an owner, own/3, that makes a table, inserts {k, v},
; sends back the table and what a lookup of k finds, and waits for go;
; the main process then tells it go (it returns) or kills it, waits for
; its 'DOWN' message and looks k up again.
module tables
export main/1
export own/3
export own_many/2

function main/1
    allocate 2 1
    init_yregs (y0 y1)

    ; The owner returns.
    move t_returns x0
    move [public] x1
    move go x2
    call 3 @case/3
    move returned x1
    call 2 @show/2

    ; The owner of a named table is killed: the name no longer finds a
    ; table (whereis gives undefined), and a new table may take it.
    move t_killed x0
    move [public, named_table] x1
    move kill x2
    call 3 @case/3
    move killed x1
    call 2 @show/2
    move t_killed x0
    call_ext 1 qts:whereis/1
    move whereis_after x1
    call 2 @show/2
    move t_killed x0
    move [named_table] x1
    call_ext 2 qts:new/2
    move named_again x1
    call 2 @show/2

    ; An owner that names this process its heir, with a gift: the table
    ; (named, so that the message names it by its name) outlives its
    ; owner here, and the transfer message brings the gift.
    bif0 quimbo:self/0 x0
    test_heap 10 1
    put_tuple2 x0 (heir x0 gift)
    put_list x0 [] x0
    put_list named_table x0 x0
    put_list public x0 x1
    move t_heir x0
    move go x2
    call 3 @case/3
    move x0 y0
    move [] x0
    call 1 @flush/1
    ; The one message, shown without the old owner's pid.
    get_list x0 x1 x2
    get_tuple_element x1 0 x2
    get_tuple_element x1 1 x3
    get_tuple_element x1 3 x4
    test_heap 7 5
    put_tuple2 x0 (x2 x3 x4)
    put_tuple2 x0 (y0 x0)
    move heir x1
    call 2 @show/2

    ; An owner of a thousand tables, one of them with 5000 objects: its
    ; exit deletes them over several slices; none is left.
    bif0 quimbo:self/0 x0
    move #1000 x1
    test_heap 3 2
    put_list x1 [] x1
    put_list x0 x1 x2
    move tables x0
    move own_many x1
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move process x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
    move x0 y1
    call 0 @receive_any/0
    move x0 y0
    move y1 x0
    call 1 @await_down/1
    move y0 x0
    move #0 x1
    call 2 @count_gone/2
    move gone x1
    call 2 @show/2

    ; A name this process used last, its table deleted and made again,
    ; then renamed away: each call by the name reaches the table holding
    ; the name at that moment, or fails when none does.
    call 0 @name_moves/0
    move name_moves x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; name_moves(): what lookups of k by t_moves find while the name moves,
; the last first, then a lookup by the table's new name t_moved.
function name_moves/0
    allocate 1 0
    init_yregs (y0)
    move t_moves x0
    move [public, named_table] x1
    call_ext 2 qts:new/2
    move {k, first} x1
    call_ext 2 qts:insert/2
    move t_moves x0
    call 1 @lookup_k/1
    test_heap 2 1
    put_list x0 [] y0
    move t_moves x0
    call_ext 1 qts:delete/1
    move t_moves x0
    move [public, named_table] x1
    call_ext 2 qts:new/2
    move t_moves x0
    call 1 @lookup_k/1
    test_heap 2 1
    put_list x0 y0 y0
    move t_moves x0
    move {k, second} x1
    call_ext 2 qts:insert/2
    move t_moves x0
    call 1 @lookup_k/1
    test_heap 2 1
    put_list x0 y0 y0
    move t_moves x0
    move t_moved x1
    call_ext 2 qts:rename/2
    move t_moves x0
    call 1 @lookup_k/1
    test_heap 2 1
    put_list x0 y0 y0
    move t_moved x0
    call 1 @lookup_k/1
    test_heap 2 1
    put_list x0 y0 x0
    deallocate 1
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; case(Name, Options, How): starts own(self(), Name, Options), gets the
; table and its lookup of k, ends the owner (How: go or kill), awaits its
; end; {Found, FoundAfter}.
function case/3
    allocate 4 3
    init_yregs (y1 y2 y3)
    move x2 y0
    bif0 quimbo:self/0 x3
    test_heap 6 4
    put_list x1 [] x1
    put_list x0 x1 x1
    put_list x3 x1 x2
    move tables x0
    move own x1
    call_ext 3 quimbo:spawn/3
    move x0 y1
    move process x0
    move y1 x1
    call_ext 2 quimbo:monitor/2
    move x0 y2
    call 0 @receive_any/0
    move x0 y3
    is_eq_exact @kill y0 go
    move y1 x0
    move go x1
    send
    jump @down
@kill:
    move y1 x0
    move kill x1
    call_ext 2 quimbo:exit/2
@down:
    move y2 x0
    call 1 @await_down/1
    get_tuple_element y3 1 x0
    call 1 @lookup_k/1
    get_tuple_element y3 2 x1
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    deallocate 4
    return

; own(Parent, Name, Options): makes the table, inserts {k, v}, sends
; Parent {table, Table, Found}, then waits for go.
function own/3
    allocate 2 3
    init_yregs (y1)
    move x0 y0
    move x1 x0
    move x2 x1
    call_ext 2 qts:new/2
    move x0 y1
    move {k, v} x1
    call_ext 2 qts:insert/2
    move y1 x0
    move k x1
    call_ext 2 qts:lookup/2
    test_heap 4 1
    put_tuple2 x1 (table y1 x0)
    move y0 x0
    send
    call 0 @receive_any/0
    deallocate 2
    return

; own_many(Parent, N): makes N tables, one with 5000 objects
; inserted as one list, sends Parent their list and returns.
function own_many/2
    allocate 1 2
    move x0 y0
    move x1 x0
    move [] x1
    call 2 @new_tables/2
    test_heap 2 1
    put_list x0 [] x1
    move x0 x1
    move y0 x0
    send
    deallocate 1
    return

; new_tables(N, Acc): N new tables in front of Acc; the last made gets
; the objects {1} .. {5000}.
function new_tables/2
    is_eq_exact @more x0 #0
    allocate 1 2
    move x1 y0
    move #5000 x0
    move [] x1
    call 2 @objects/2
    move x0 x1
    get_list y0 x0 x2
    call_ext 2 qts:insert/2
    move y0 x0
    deallocate 1
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    move t_many x0
    move [] x1
    call_ext 2 qts:new/2
    test_heap 2 1
    put_list x0 y1 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    call_last 2 @new_tables/2 2

; objects(N, Acc): [{1}, ..., {N} | Acc].
function objects/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    test_heap 4 2
    put_tuple2 x2 (x0)
    put_list x2 x1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @objects/2

; count_gone(Tables, N): N plus the number of Tables whose lookup fails.
function count_gone/2
    is_nonempty_list @done x0
    allocate 2 2
    get_list x0 x0 y0
    move x1 y1
    call 1 @lookup_k/1
    move y1 x1
    is_tagged_tuple @found x0 2 error
    gc_bif2 @none 0 quimbo:'+'/2 y1 #1 x1
@found:
    move y0 x0
    call_last 2 @count_gone/2 2
@done:
    move x1 x0
    return

; lookup_k(Table): qts:lookup(Table, k), or {Class, Reason} when it raises.
function lookup_k/1
    allocate 1 1
    try y0 @caught
    move k x1
    call_ext 2 qts:lookup/2
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    deallocate 1
    return

; receive Msg -> Msg end
function receive_any/0
@loop:
    loop_rec @wait x0
    remove_message
    return
@wait:
    wait @loop

; await_down(Ref): receive {'DOWN', Ref, process, _, _} -> ok end.
function await_down/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tagged_tuple @next x0 5 'DOWN'
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    move ok x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; flush(Acc): every message in the mailbox, oldest first.
function flush/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @empty x0
    remove_message
    test_heap 2 1
    put_list x0 y0 y0
    jump @loop
@empty:
    wait_timeout @loop #0
    timeout
    move y0 x0
    move [] x1
    call_ext_last 2 lists:reverse/2 1
