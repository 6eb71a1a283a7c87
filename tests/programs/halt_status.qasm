; halt_status: the runtime's exit status is the one the program gives
; quimbo:halt/1. This program ends with status 3 on purpose, and its
; expected status is 3: the suite compares the status as well as the
; output. What was printed before the halt is all written out.
module halt_status
export main/1

function main/1
    allocate 0 1
    move {exiting_with, 3} x0
    call_ext 1 quimbo:display/1
    move #3 x0
    call_ext_last 1 quimbo:halt/1 0
