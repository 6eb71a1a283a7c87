; Range tests whose bounds are the smallest and the largest small integer,
; -2^59 and 2^59 - 1: the loader fuses each pair of is_ge tests into one
; range test, whose code generator works with the distance between the
; two bounds (as tagged words, nearly the whole 64-bit range).
; A seed of the code-generator fuzz targets.
module small_ranges
export is_small/1
export where/1
export in_range/1

; is_small(X): true for any small integer.
function is_small/1 loc("small_ranges.q", 8)
    is_integer @no x0
    is_ge @no x0 #-576460752303423488
    is_ge @no #576460752303423487 x0
    move true x0
    return
@no:
    move false x0
    return

; where(X): below, above, or in, for any term that compares.
function where/1 loc("small_ranges.q", 18)
    is_ge @below x0 #-576460752303423488
    is_ge @above #576460752303423487 x0
    move in x0
    return
@below:
    move below x0
    return
@above:
    move above x0
    return

; in_range(X): the same bounds with one failure label.
function in_range/1 loc("small_ranges.q", 31)
    is_ge @no x0 #-576460752303423488
    is_ge @no #576460752303423487 x0
    move true x0
    return
@no:
    move false x0
    return
