; cpu_topology: the processor topology that the runtime keeps, a topology
; given by the program in its place, and the schedulers taken offline and
; back while it stands (each scheduler leaves its reader group and counter
; slot while parked and takes them again when it runs).
;
; A topology is a list of {cpu, Node, Processor, ProcessorNode, Core,
; Thread, Logical}, -1 for a level that is not there. The machine's own
; (system_info({cpu_topology, detected})) differs from machine to machine;
; a defined one is shown as it is.
module cpu_topology
export main/1

function main/1
    allocate 1 1
    init_yregs (y0)

    ; None is defined at start; the one given takes its place, sorted by
    ; processor, core and thread, and answers the one before it.
    move {cpu_topology, defined} x0
    call_ext 1 quimbo:system_info/1
    move defined_at_start x1
    call 2 @show/2
    move internal_cpu_topology x0
    move [{cpu, -1, 0, -1, 1, 0, 2}, {cpu, -1, 0, -1, 0, 1, 1}, {cpu, -1, 0, -1, 0, 0, 0}] x1
    call_ext 2 quimbo:system_flag/2
    move set x1
    call 2 @show/2
    move {cpu_topology, defined} x0
    call_ext 1 quimbo:system_info/1
    move defined x1
    call 2 @show/2
    ; While one is defined, it is the topology in use.
    move cpu_topology x0
    call_ext 1 quimbo:system_info/1
    move used x1
    call 2 @show/2

    ; Two logical processors with the same number, or a number above
    ; 65535, are no topology: badarg, and the defined one stays.
    move [{cpu, -1, 0, -1, 0, 0, 1}, {cpu, -1, 0, -1, 1, 0, 1}] x0
    call 1 @try_set/1
    move same_logical x1
    call 2 @show/2
    move [{cpu, -1, 0, -1, 0, 0, 70000}] x0
    call 1 @try_set/1
    move too_large x1
    call 2 @show/2

    ; One scheduler online, then all of them again.
    move schedulers x0
    call_ext 1 quimbo:system_info/1
    move x0 y0
    move schedulers_online x0
    move #1 x1
    call_ext 2 quimbo:system_flag/2
    move schedulers_online x0
    call_ext 1 quimbo:system_info/1
    move online x1
    call 2 @show/2
    move schedulers_online x0
    move y0 x1
    call_ext 2 quimbo:system_flag/2
    move schedulers_online x0
    call_ext 1 quimbo:system_info/1
    bif2 @none quimbo:'=:='/2 x0 y0 x0
    move all_online_again x1
    call 2 @show/2

    ; undefined drops the defined topology.
    move internal_cpu_topology x0
    move undefined x1
    call_ext 2 quimbo:system_flag/2
    move {cpu_topology, defined} x0
    call_ext 1 quimbo:system_info/1
    move dropped x1
    call 2 @show/2

    move #0 x0
    call_ext_last 1 quimbo:halt/1 1

; try_set(Topology): what system_flag(internal_cpu_topology, Topology)
; raised, or {ok, Answer}.
function try_set/1
    allocate 1 1
    move x0 x1
    try y0 @caught
    move internal_cpu_topology x0
    call_ext 2 quimbo:system_flag/2
    try_end y0
    test_heap 3 1
    put_tuple2 x0 (ok x0)
    deallocate 1
    return
@caught:
    try_case y0
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    deallocate 1
    return

; show(Value, Label): prints {Label, Value}.
function show/2
    allocate 0 2
    test_heap 3 2
    put_tuple2 x0 (x1 x0)
    call_ext_last 1 quimbo:display/1 0
