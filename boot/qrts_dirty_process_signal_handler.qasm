; Placeholder: waits for messages and drops them.
module qrts_dirty_process_signal_handler
export start/0

function start/0
@loop:
    loop_rec @sleep x0
    remove_message
    jump @loop
@sleep:
    wait @loop
