; The tracer a plain pid or port stands for. Until the native tracer library
; is built into the runtime and attached to this module, both functions fail
; with notsup.
module qmb_tracer
export enabled/3
export trace/5

function enabled/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function trace/5
    move notsup x0
    call_ext_only 1 quimbo:error/1
