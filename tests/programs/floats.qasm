; floats: arithmetic on floating-point numbers, conversions between
; integers and floats, and the ways a float is printed.
;
; Float arithmetic runs in float registers: fmove loads one (fr0, fr1, ...)
; from a float term or stores one back, fconv converts a number to a float,
; fadd, fsub, fmul and fdiv compute (fmul Fail A B Dst). quimbo:display/1
; prints a float with six decimals and an exponent; float_to_list/2 prints
; it as asked.
module floats
export main/1

function main/1
    allocate 1 1
    move [] y0

    ; 1 / 3: '/' always gives a float.
    gc_bif2 @none 0 quimbo:'/'/2 #1 #3 x0
    move x0 y0
    move one_third x1
    call 2 @show/2

    ; The area of a circle of radius 2, in float registers: the integer 2
    ; converted, squared, times pi.
    move #2 x0
    call 1 @area/1
    move area x1
    call 2 @show/2

    ; The shortest text that reads back as the same float, a fixed number
    ; of decimals, and scientific notation with three decimals.
    move y0 x0
    move [short] x1
    call_ext 2 quimbo:float_to_list/2
    move short x1
    call 2 @show/2
    move y0 x0
    move [{decimals, 4}] x1
    call_ext 2 quimbo:float_to_list/2
    move decimals_4 x1
    call 2 @show/2
    move y0 x0
    move [{scientific, 3}] x1
    call_ext 2 quimbo:float_to_list/2
    move scientific_3 x1
    call 2 @show/2

    ; 0.1 + 0.2 is not exactly 0.3: the shortest text shows the difference.
    gc_bif2 @none 0 quimbo:'+'/2 0.1 0.2 x0
    move [short] x1
    call_ext 2 quimbo:float_to_list/2
    move sum x1
    call 2 @show/2
    move 1.0e20 x0
    move [short] x1
    call_ext 2 quimbo:float_to_list/2
    move large x1
    call 2 @show/2

    ; From float to integer: toward zero, to the nearest, down and up.
    move -2.5 x0
    call 1 @to_integers/1
    move integers_of_minus_2_5 x1
    call 2 @show/2

    ; From integer and text to float.
    move #1152921504606846976 x0
    gc_bif1 @none 1 quimbo:float/1 x0 x0
    move float_of_2_pow_60 x1
    call 2 @show/2
    move "2.5e3" x0
    call_ext 1 quimbo:list_to_float/1
    move [short] x1
    call_ext 2 quimbo:float_to_list/2
    move from_text x1
    call 2 @show/2

    ; Comparing: == compares numbers by value, =:= also by type.
    bif2 @none quimbo:'=='/2 #1 1.0 x0
    bif2 @none quimbo:'=:='/2 #1 1.0 x1
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    move equal_and_exactly_equal x1
    call 2 @show/2

    ; Dividing by zero raises badarith.
    move #0 x0
    call 1 @divide/1
    move divide_by_zero x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 1

; show(Value, Label): prints {Label, Value}.
function show/2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_only 1 quimbo:display/1

; area(R): pi * R * R, computed in float registers; the result is stored as
; a float term (3 words of heap).
function area/1
    fconv x0 fr0
    fmul @none fr0 fr0 fr1
    fmove 3.141592653589793 fr2
    fmul @none fr2 fr1 fr0
    test_heap alloc(words 0 floats 1 funs 0) 0
    fmove fr0 x0
    return

; to_integers(F): {trunc(F), round(F), floor(F), ceil(F)}.
function to_integers/1
    gc_bif1 @none 1 quimbo:trunc/1 x0 x1
    gc_bif1 @none 2 quimbo:round/1 x0 x2
    gc_bif1 @none 3 quimbo:floor/1 x0 x3
    gc_bif1 @none 4 quimbo:ceil/1 x0 x4
    test_heap 5 5
    put_tuple2 x0 (x1 x2 x3 x4)
    return

; divide(D): try 1.0 / D catch error:R -> R end.
function divide/1
    allocate 1 1
    try y0 @caught
    gc_bif2 @none 1 quimbo:'/'/2 1.0 x0 x0
    try_end y0
    deallocate 1
    return
@caught:
    try_case y0
    move x1 x0
    deallocate 1
    return
