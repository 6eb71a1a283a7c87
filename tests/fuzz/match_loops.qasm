; Loops whose bs_match over a context in an argument register passes the
; context back to themselves: the loader gives each a clone that keeps
; the context's position in registers (a second one for positions off
; the byte boundary when every field is whole bytes).
; A seed of the code-generator fuzz targets.
module match_loops
export bytes/2
export bits/3

; bytes(Context, Sum): the sum of the 16-bit fields.
function bytes/2
    bs_match @done x0 (ensure_at_least 16 1 integer 2 [] 16 1 x2)
    gc_bif2 @none 3 quimbo:'+'/2 x1 x2 x1
    call_only 2 @bytes/2
@done:
    move x1 x0
    return

; bits(Sum, Context, Last): Sum less the signed 13-bit fields after 3 bits
; skipped, the last field kept.
function bits/3
    bs_match @done x1 (ensure_at_least 16 8 skip 3 integer 2 [little, signed] 13 1 x2)
    gc_bif2 @none 3 quimbo:'-'/2 x0 x2 x0
    call_only 3 @bits/3
@done:
    return
