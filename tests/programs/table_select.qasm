; table_select: match specifications over term tables. A specification is
; a list of clauses {Head, Guards, Body}: the head is a pattern ('$1'
; binds a variable, '_' matches anything), the guards must all give true,
; and the body's last expression is the result ('$_' is the whole object,
; '$$' the list of the bound variables, {{...}} builds a tuple, {const, X}
; is X as written).
;
; The program runs a table of specifications over a fixed table, shows
; what bad ones are told, walks N = 100 000 objects in chunks of 100,
; deletes and replaces by specification, receives a table given away and
; one inherited from an owner that ended, sees a table deleted with its
; owner, and walks a table in chunks under safe_fixtable while eight
; processes insert N / 20 objects each into it: no object comes twice.
; (In the collector's torture configuration, which collects at every
; point that may, N is 1000: the results it shows do not depend on N.)
module table_select
export main/1
export giver/1
export bequeather/1
export short_owner/1
export inserter/3

function main/1
    allocate 3 1
    init_yregs (y0 y1 y2)
    move "DRUX_TEST_GC_TORTURE" x0
    call_ext 1 os:getenv/1
    move #100000 y1
    move #5000 y2
    is_ne_exact @full x0 false
    move #1000 y1
    move #50 y2
@full:
    move fruit x0
    move [public, named_table] x1
    call_ext 2 qts:new/2
    move fruit x0
    move [{1, apple, 3, [red, green]}, {2, pear, 7, {yellow}}, {3, plum, 12, #{ripe => true}},
          {4, fig, 2.5, <<"sweet">>}] x1
    call_ext 2 qts:insert/2

    ; Each specification picks at most one object, so that its result
    ; does not depend on the table's order.
    move fruit x0
    move [{literal_key, [{{2, '$1', '_', '_'}, [], ['$1']}]},
          {bound_twice, [{{'$1', '_', '$1', '_'}, [], [same]}]},
          {arithmetic, [{{'$1', '_', '$2', '_'}, [{'>', {'*', '$2', 2}, 20}], [{{'$1', {'-', '$2', '$1'}}}]}]},
          {element, [{'$1', [{'==', {element, 2, '$1'}, fig}], [{element, 4, '$1'}]}]},
          {is_tests, [{{'_', '$1', '_', '$2'}, [{is_tuple, '$2'}, {is_atom, '$1'}], ['$1']}]},
          {andalso, [{{'$1', '_', '$2', '_'}, [{andalso, {is_integer, '$2'}, {'<', '$2', 5}}], ['$1']}]},
          {orelse, [{{'$1', '_', '_', '$2'}, [{orelse, {is_binary, '$2'}, {is_map, '$2'}}, {'<', '$1', 4}],
                     ['$1']}]},
          {whole, [{{1, '_', '_', '_'}, [], ['$_']}]},
          {variables, [{{1, '$2', '$1', '_'}, [], ['$$']}]},
          {const, [{{4, '_', '_', '_'}, [], [{const, {'$1', '_'}}]}]},
          {tuple, [{{'$1', '$2', '_', '_'}, [{'=:=', '$1', 2}], [{{'$2', '$1'}}]}]},
          {list_head, [{{'_', '_', '_', ['$1' | '_']}, [], [{{first, '$1'}}]}]},
          {map_value, [{{'_', '_', '_', #{ripe => '$1'}}, [], ['$1']}]},
          {no_match, [{{'_', banana, '_', '_'}, [], [x]}]},
          {second_clause, [{{'_', banana, '_', '_'}, [], [x]}, {{2, '_', '_', '_'}, [], [y]}]},
          {not_a_list, x},
          {unbound, [{{'_', '_', '_', '_'}, [], ['$3']}]},
          {bad_function, [{'_', [{nope, 1}], [x]}]}] x1
    call 2 @run_specs/2

    ; What the bad ones are told (match_spec_test/3 of module quimbo).
    move [[{'_', [], ['$1']}], [{'_', [], [{}]}], [{'_', [{get_tcw}], [x]}], [{'_', [], []}], x] x0
    call 1 @lint_specs/1

    ; N objects {I}, walked in chunks of 100: every object once (the
    ; count is N and the keys add up to N (N + 1) / 2).
    move many x0
    move [public, named_table] x1
    call_ext 2 qts:new/2
    move y1 x0
    move [] x1
    call 2 @objects/2
    move x0 x1
    move many x0
    call_ext 2 qts:insert/2
    move many x0
    move [{{'$1'}, [], ['$1']}] x1
    move #100 x2
    call_ext 3 qts:select/3
    move #0 x1
    move #0 x2
    call 3 @sum_chunks/3
    move x0 y0
    gc_bif2 @none 0 quimbo:'+'/2 y1 #1 x0
    gc_bif2 @none 1 quimbo:'*'/2 x0 y1 x0
    gc_bif2 @none 1 quimbo:'div'/2 x0 #2 x0
    test_heap 3 1
    put_tuple2 x1 (y1 x0)
    move y0 x0
    move chunks x2
    call 3 @check/3

    ; Deleting the even keys by specification, then replacing the
    ; objects of keys below 10 with two-element ones.
    move many x0
    move [{{'$1'}, [{'==', {'rem', '$1', 2}, 0}], [true]}] x1
    call_ext 2 qts:internal_select_delete/2
    gc_bif2 @none 1 quimbo:'div'/2 y1 #2 x1
    move deleted x2
    call 3 @check/3
    move many x0
    move [{'_', [], [true]}] x1
    call_ext 2 qts:select_count/2
    gc_bif2 @none 1 quimbo:'div'/2 y1 #2 x1
    move left x2
    call 3 @check/3
    move many x0
    move [{{'$1'}, [{'<', '$1', 10}], [{{'$1', replaced}}]}] x1
    call_ext 2 qts:select_replace/2
    move replaced x1
    call 2 @show/2
    move many x0
    move #3 x1
    call_ext 2 qts:lookup/2
    move y0 x1
    move x0 y0
    move many x0
    move #4 x1
    call_ext 2 qts:lookup/2
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    move lookups x1
    call 2 @show/2

    ; A table given away: its new owner gets the transfer message.
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move table_select x0
    move giver x1
    call_ext 3 quimbo:spawn/3
    call 0 @receive_any/0
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    get_tuple_element x0 3 x3
    test_heap 4 4
    put_tuple2 x0 (x1 x2 x3)
    move given x1
    call 2 @show/2
    move gift_table x0
    move owner x1
    call_ext 2 qts:info/2
    bif0 quimbo:self/0 x1
    move false x2
    is_ne_exact @mine x0 x1
    jump @shown
@mine:
    move true x2
@shown:
    move x2 x0
    move owner_is_me x1
    call 2 @show/2

    ; Owners that end. A table with an heir goes to the heir, which gets
    ; the transfer message with the gift; one without is deleted with its
    ; owner (the owner's tables go before its monitors fire).
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move table_select x0
    move bequeather x1
    call_ext 3 quimbo:spawn/3
    call 0 @receive_any/0
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    get_tuple_element x0 3 x3
    test_heap 4 4
    put_tuple2 x0 (x1 x2 x3)
    move inherited x1
    call 2 @show/2
    move heir_table x0
    move owner x1
    call_ext 2 qts:info/2
    bif0 quimbo:self/0 x1
    move heir_owner_is_me x2
    call 3 @check/3
    move heir_table x0
    move k x1
    call_ext 2 qts:lookup/2
    move [{k}] x1
    move heir_keeps_objects x2
    call 3 @check/3
    bif0 quimbo:self/0 x0
    test_heap 2 1
    put_list x0 [] x2
    move table_select x0
    move short_owner x1
    call_ext 3 quimbo:spawn/3
    move x0 y0
    call 0 @receive_any/0
    move process x0
    move y0 x1
    call_ext 2 quimbo:monitor/2
    move y0 x0
    move go x1
    send
    call 0 @receive_any/0
    move lost_table x0
    call_ext 1 qts:info/1
    move undefined x1
    move deleted_with_owner x2
    call 3 @check/3

    ; Eight inserters of 5000 keys each, while this process walks the
    ; table in chunks under safe_fixtable and counts keys seen twice.
    move race x0
    move [public, named_table, {write_concurrency, true}] x1
    call_ext 2 qts:new/2
    move seen x0
    move [public, named_table] x1
    call_ext 2 qts:new/2
    move #8 x0
    move y2 x1
    call 2 @start_inserters/2
    move race x0
    move true x1
    call_ext 2 qts:safe_fixtable/2
    move race x0
    move [{{'$1'}, [], ['$1']}] x1
    move #100 x2
    call_ext 3 qts:select/3
    move #0 x1
    call 2 @count_twice/2
    move x0 y0
    move race x0
    move false x1
    call_ext 2 qts:safe_fixtable/2
    move #8 x0
    call 1 @await_done/1
    move y0 x0
    move seen_twice x1
    call 2 @show/2
    move race x0
    move [{'_', [], [true]}] x1
    call_ext 2 qts:select_count/2
    gc_bif2 @none 1 quimbo:'*'/2 y2 #8 x1
    move race_total x2
    call 3 @check/3

    move #0 x0
    call_ext_last 1 quimbo:halt/1 2

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; check(Value, Expected, Label): prints {Label, true} when Value is
; Expected, else {Label, Value, Expected}.
function check/3
    is_eq_exact @differ x0 x1
    move true x0
    move x2 x1
    call_only 2 @show/2
@differ:
    test_heap 4 3
    put_tuple2 x0 (x2 x0 x1)
    call_ext_only 1 quimbo:display/1

; run_specs(Table, [{Label, Spec} | Rest]): prints {Label, Result} for
; each, Result the select's list or {error, Reason} when it raises.
function run_specs/2
    is_nonempty_list @done x1
    allocate 3 2
    get_list x1 x2 y0
    move x0 y1
    get_tuple_element x2 0 y2
    get_tuple_element x2 1 x1
    call 2 @select_or_error/2
    move y2 x1
    call 2 @show/2
    move y1 x0
    move y0 x1
    call_last 2 @run_specs/2 3
@done:
    move ok x0
    return

function select_or_error/2
    allocate 1 2
    try y0 @caught
    call_ext 2 qts:select/2
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    deallocate 1
    return

; lint_specs(Specs): prints what match_spec_test/3 says of each.
function lint_specs/1
    is_nonempty_list @done x0
    allocate 1 1
    get_list x0 x1 y0
    move x x0
    move table x2
    call_ext 3 quimbo:match_spec_test/3
    move lint x1
    call 2 @show/2
    move y0 x0
    call_last 1 @lint_specs/1 1
@done:
    move ok x0
    return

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

; sum_chunks(Result, Count, Sum): follows select/3's continuations to the
; end; {Count, Sum} of every key returned.
function sum_chunks/3
    is_tuple @done x0
    allocate 3 3
    init_yregs (y1 y2)
    get_tuple_element x0 1 y0
    get_tuple_element x0 0 x0
    call 3 @sum_list/3
    get_tuple_element x0 0 y1
    get_tuple_element x0 1 y2
    move y0 x0
    call_ext 1 qts:select/1
    move y1 x1
    move y2 x2
    call_last 3 @sum_chunks/3 3
@done:
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return

function sum_list/3
@loop:
    is_nonempty_list @done x0
    get_list x0 x3 x0
    gc_bif2 @none 4 quimbo:'+'/2 x1 #1 x1
    gc_bif2 @none 4 quimbo:'+'/2 x2 x3 x2
    jump @loop
@done:
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return

; count_twice(Result, Twice): follows the continuations of a select of
; keys, recording each key in the table seen; the number of keys seen
; before.
function count_twice/2
    is_tuple @done x0
    allocate 2 2
    get_tuple_element x0 1 y0
    move x1 y1
    get_tuple_element x0 0 x0
    call 2 @record_keys/2
    move x0 y1
    move y0 x0
    call_ext 1 qts:select/1
    move y1 x1
    call_last 2 @count_twice/2 2
@done:
    move x1 x0
    return

function record_keys/2
    is_nonempty_list @done x0
    allocate 2 2
    get_list x0 x2 y0
    move x1 y1
    test_heap 2 3
    put_tuple2 x1 (x2)
    move seen x0
    call_ext 2 qts:insert_new/2
    move y1 x1
    is_eq_exact @twice x0 false
    move y0 x0
    call_last 2 @record_keys/2 2
@twice:
    gc_bif2 @none 0 quimbo:'+'/2 y1 #1 x1
    move y0 x0
    call_last 2 @record_keys/2 2
@done:
    move x1 x0
    return

; start_inserters(N, Per): inserter(Parent, race, {Base, Per}) for Base =
; Per * (N - 1) down to 0.
function start_inserters/2
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 2 2
    move x1 y1
    move x0 y0
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 y0
    gc_bif2 @none 2 quimbo:'*'/2 y0 y1 x1
    bif0 quimbo:self/0 x0
    test_heap 9 2
    put_tuple2 x1 (x1 y1)
    put_list x1 [] x1
    put_list race x1 x1
    put_list x0 x1 x2
    move table_select x0
    move inserter x1
    call_ext 3 quimbo:spawn/3
    move y0 x0
    move y1 x1
    call_last 2 @start_inserters/2 2

; inserter(Parent, Table, {Base, Per}): inserts {Base + 1} .. {Base + Per}
; one by one, then sends Parent done.
function inserter/3
    allocate 1 3
    move x0 y0
    move x1 x0
    get_tuple_element x2 1 x3
    get_tuple_element x2 0 x2
    call 4 @insert_from/4
    move y0 x0
    move done x1
    send
    deallocate 1
    return

; insert_from(Table, _, Base, N): inserts {Base + N} .. {Base + 1}.
function insert_from/4
    is_eq_exact @more x3 #0
    move ok x0
    return
@more:
    allocate 3 4
    move x0 y0
    move x2 y1
    move x3 y2
    gc_bif2 @none 4 quimbo:'-'/2 y2 #1 y2
    gc_bif2 @none 4 quimbo:'+'/2 x2 x3 x4
    test_heap 2 5
    put_tuple2 x1 (x4)
    call_ext 2 qts:insert/2
    move y0 x0
    move y0 x1
    move y1 x2
    move y2 x3
    call_last 4 @insert_from/4 3

; await_done(N): receives N done messages.
function await_done/1
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 1 1
    move x0 y0
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 y0
    call 0 @receive_any/0
    move y0 x0
    call_last 1 @await_done/1 1

; giver(Parent): makes the table gift_table with one object and gives it
; to Parent with the gift present.
function giver/1
    allocate 1 1
    move x0 y0
    move gift_table x0
    move [named_table] x1
    call_ext 2 qts:new/2
    move {k} x1
    call_ext 2 qts:insert/2
    move gift_table x0
    move y0 x1
    move present x2
    call_ext 3 qts:give_away/3
    deallocate 1
    return

; bequeather(Parent): makes the table heir_table with one object and
; Parent as its heir with the gift inherited, then ends.
function bequeather/1
    test_heap 8 1
    put_tuple2 x1 (heir x0 inherited)
    put_list x1 [] x1
    put_list named_table x1 x1
    move heir_table x0
    call_ext 2 qts:new/2
    move {k} x1
    call_ext_only 2 qts:insert/2

; short_owner(Parent): makes the table lost_table, tells Parent, and ends
; when told to go.
function short_owner/1
    allocate 1 1
    move x0 y0
    move lost_table x0
    move [named_table] x1
    call_ext 2 qts:new/2
    move y0 x0
    move made x1
    send
    call 0 @receive_any/0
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
