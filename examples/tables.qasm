; tables: a term table shared by processes. A table (module qts) holds
; tuples keyed by their first element; any process may read and write a
; public table, and the table goes when the process that made it ends.
;
;   build-release/drux -- -noshell -pa build-release/examples -s tables main -s init stop
;
; main() makes a named table of word counts, lets three processes count
; words into it at once with update_counter (each update is atomic), waits
; for them and prints the counts.
module tables
export main/0
export count/2

function main/0
    allocate 1 0
    init_yregs (y0)
    ; qts:new(words, [public, named_table]): the name stands for the table.
    move words x0
    move [public, named_table] x1
    call_ext 2 qts:new/2
    ; Three counters, each given its own words and the pid to tell.
    bif0 quimbo:self/0 x1
    move [apple, pear, apple] x0
    call 2 @start/2
    bif0 quimbo:self/0 x1
    move [pear, apple] x0
    call 2 @start/2
    bif0 quimbo:self/0 x1
    move [plum] x0
    call 2 @start/2
    move #3 x0
    call 1 @await/1
    ; lookup answers the list of objects with that key.
    move words x0
    move apple x1
    call_ext 2 qts:lookup/2
    call_ext 1 quimbo:display/1
    move words x0
    move pear x1
    call_ext 2 qts:lookup/2
    call_ext 1 quimbo:display/1
    move words x0
    move plum x1
    call_ext 2 qts:lookup/2
    call_ext 1 quimbo:display/1
    ; A key never inserted: no objects.
    move words x0
    move fig x1
    call_ext 2 qts:lookup/2
    call_ext 1 quimbo:display/1
    deallocate 1
    return

; start(Words, Parent): spawn(tables, count, [Words, Parent]).
function start/2
    test_heap 4 2
    put_list x1 [] x1
    put_list x0 x1 x2
    move tables x0
    move count x1
    call_ext_only 3 quimbo:spawn/3

; count(Words, Parent): adds 1 to each word's count, then sends Parent
; done. update_counter(Table, Key, Incr, Default) inserts Default first
; when the key is missing.
function count/2
    allocate 2 2
    init_yregs (y1)
    move x1 y0
@loop:
    is_nonempty_list @done x0
    get_list x0 x1 y1
    test_heap 3 2
    put_tuple2 x3 (x1 #0)
    move words x0
    move #1 x2
    call_ext 4 qts:update_counter/4
    move y1 x0
    jump @loop
@done:
    move y0 x0
    move done x1
    send
    deallocate 2
    return

; await(N): receives N done messages.
function await/1
    allocate 1 1
    move x0 y0
@loop:
    is_eq_exact @receive y0 #0
    deallocate 1
    return
@receive:
    loop_rec @wait x0
    is_eq_exact @next x0 done
    remove_message
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop
@next:
    loop_rec_end @receive
@wait:
    wait @receive
