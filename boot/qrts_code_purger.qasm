; Placeholder: waits for messages and drops them.
module qrts_code_purger
export start/0
export pending_purge_lambda/3

function start/0
@loop:
    loop_rec @sleep x0
    remove_message
    jump @loop
@sleep:
    wait @loop

function pending_purge_lambda/3
    move x1 x0
    move x2 x1
    call_ext_only 2 quimbo:apply/2
