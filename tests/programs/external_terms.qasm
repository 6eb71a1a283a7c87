; external_terms: large terms through the external term format and back.
; term_to_binary/2 encodes a term as a binary (compressed with
; {compressed, Level}), binary_to_term/1 decodes it. Both work in slices:
; a large term takes many calls' worth of work, the process is scheduled
; out between them and the collector may run on it meanwhile. Each line
; shows whether the decoded term is exactly the one encoded.
;
; The terms are made by built-in functions rather than by loops here:
; binary:copy/2 repeats a binary, binary_to_list/1 gives its bytes as a
; list of small integers.
module external_terms
export main/1

function main/1
    allocate 1 1
    init_yregs (y0)

    ; 100 000 small integers, compressed.
    move #25000 x0
    call 1 @bytes/1
    move [{compressed, 6}] x1
    call 2 @round_trip/2
    move compressed_list x1
    call 2 @show/2

    ; 400 000 small integers, as they are, and 500 000 compressed.
    move #100000 x0
    call 1 @bytes/1
    move [] x1
    call 2 @round_trip/2
    move list x1
    call 2 @show/2
    move #125000 x0
    call 1 @bytes/1
    move [compressed] x1
    call 2 @round_trip/2
    move larger_compressed_list x1
    call 2 @show/2

    ; A tuple in a tuple in a tuple ..., a million deep, decoded from its
    ; encoding: 131 (the format's version), a million times 104, 1 (a
    ; tuple of one element), then 106 (the empty list) inside them all.
    move <<104, 1>> x0
    move #1000000 x1
    call_ext 2 binary:copy/2
    test_heap 4 1
    put_list x0 [<<106>>] x0
    put_list <<131>> x0 x0
    call_ext 1 quimbo:list_to_binary/1
    call_ext 1 quimbo:binary_to_term/1
    move [] x1
    call 2 @round_trip/2
    move tuple_nest x1
    call 2 @show/2

    ; A binary of 8 000 000 bytes: decoded from the bytes 131, 109 (a
    ; binary), its size in four bytes (0, 122, 18, 0 is 8 000 000) and its
    ; bytes; then encoded compressed and decoded.
    move <<"drux">> x0
    move #2000000 x1
    call_ext 2 binary:copy/2
    move x0 y0
    test_heap 4 1
    put_list y0 [] x0
    put_list <<131, 109, 0, 122, 18, 0>> x0 x0
    call_ext 1 quimbo:list_to_binary/1
    call_ext 1 quimbo:binary_to_term/1
    bif2 @none quimbo:'=:='/2 x0 y0 x0
    move binary x1
    call 2 @show/2
    move y0 x0
    move [compressed] x1
    call 2 @round_trip/2
    move compressed_binary x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 1

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; bytes(N): the list of the bytes of "drux" repeated N times, 4 * N small
; integers.
function bytes/1
    move x0 x1
    move <<"drux">> x0
    call_ext 2 binary:copy/2
    call_ext_only 1 quimbo:binary_to_list/1

; round_trip(Term, Options): whether binary_to_term(term_to_binary(Term,
; Options)) is exactly Term; {Class, Reason} when either call raises.
function round_trip/2
    allocate 2 2
    move x0 y1
    try y0 @caught
    call_ext 2 quimbo:term_to_binary/2
    call_ext 1 quimbo:binary_to_term/1
    try_end y0
    bif2 @none quimbo:'=:='/2 x0 y1 x0
    deallocate 2
    return
@caught:
    try_case y0
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    deallocate 2
    return
