; The tracer a plain pid stands for. on_load/0, which init calls first,
; attaches the native tracer library compiled into the runtime: its
; functions replace the ones below, which fail with notsup only until then.
;
; enabled(Tag, TracerState, Tracee) answers trace, discard or remove;
; trace(Tag, TracerState, Tracee, Term, Opts) sends the event's message to
; the tracer process and answers ok.
module qmb_tracer
export on_load/0
export enabled/3
export trace/5

; on_load(): loads the native library; anything but ok is a badmatch, which
; ends the boot.
function on_load/0
    allocate 0 0
    move "qmb_tracer" x0
    move #0 x1
    call_ext 2 quimbo:load_nif/2
    is_eq_exact @failed x0 ok
    deallocate 0
    return
@failed:
    badmatch x0

function enabled/3
    move notsup x0
    call_ext_only 1 quimbo:error/1

function trace/5
    move notsup x0
    call_ext_only 1 quimbo:error/1
