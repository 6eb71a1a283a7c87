; system_info: every key the runtime answers, with the shape of its
; answer (the values differ from machine to machine; the shapes do not).
; Atoms are shown as they are, other answers by their kind: integer, list,
; tuple, binary or map. A key the runtime does not answer fails with badarg.
;
; A few keys hand their work to functions of the quimbo module: the
; processor topology is formatted by quimbo:format_cpu_topology/1, the
; allocator information is gathered from every scheduler by
; quimbo:alloc_info/1.
module system_info
export main/1

function main/1
    allocate 0 1
    move [
     build_type,
     emu_type,
     emu_flavor,
     compat_rel,
     kiv_release,
     version,
     machine,
     system_architecture,
     system_version,
     c_compiler_used,
     compile_info,
     driver_version,
     nif_version,
     wordsize,
     {wordsize, internal},
     {wordsize, external},
     endian,
     heap_type,
     threads,
     smp_support,
     kernel_poll,
     eager_check_io,
     port_tasks,
     constant_pool_support,
     io_thread,
     lock_checking,
     lock_counting,
     debug_compiled,
     dynamic_trace_probes,
     dynamic_trace,
     hipq_architecture,
     literal_test,
     context_reductions,
     drux_jump_table,
     os_type,
     os_version,
     time_offset,
     time_warp_mode,
     time_correction,
     tolerant_timeofday,
     start_time,
     end_time,
     os_monotonic_time_source,
     os_system_time_source,
     schedulers,
     schedulers_total,
     schedulers_online,
     schedulers_active,
     dirty_cpu_schedulers,
     dirty_cpu_schedulers_online,
     dirty_io_schedulers,
     schedulers_state,
     all_schedulers_state,
     run_queues,
     scheduler_id,
     multi_scheduling,
     multi_scheduling_blockers,
     normal_multi_scheduling_blockers,
     scheduler_bind_type,
     scheduler_bindings,
     cpu_topology,
     {cpu_topology, used},
     {cpu_topology, detected},
     {cpu_topology, defined},
     {cpu_topology, foo},
     {internal_cpu_topology, detected},
     {internal_cpu_topology, foo},
     update_cpu_info,
     logical_processors,
     logical_processors_online,
     logical_processors_available,
     cpu_quota,
     scheduling_statistics,
     total_scheduling_statistics,
     modified_timing_level,
     reader_groups_map,
     decentralized_counter_groups_map,
     thread_pool_size,
     port_parallelism,
     qthread_info,
     qthread_used_tse,
     process_count,
     port_count,
     process_limit,
     port_limit,
     atom_count,
     atom_limit,
     qts_count,
     qts_limit,
     outstanding_system_requests_limit,
     trace_control_word,
     qts_realloc_moves,
     qts_always_compress,
     max_integer,
     fullsweep_after,
     min_heap_size,
     min_bin_vheap_size,
     max_heap_size,
     garbage_collection,
     heap_sizes,
     message_queue_data,
     async_dist,
     allocated_areas,
     allocator,
     alloc_util_allocators,
     {allocator, binary_alloc},
     {allocator_sizes, binary_alloc},
     {allocator, not_a_ref, [binary_alloc]},
     {allocator_sizes, not_a_ref, [binary_alloc]},
     {memory_internal, not_a_ref, [binary_alloc]},
     {memory_checker, test_leak},
     {memory_checker, test_overflow},
     creation,
     dist_ctrl,
     dist_buf_busy_limit,
     delayed_node_table_gc,
     sequential_tracer,
     system_logger,
     taints,
     snifs,
     emu_args,
     halt_flush_timeout,
     break_ignored,
     check_io,
     procs,
     loaded,
     info,
     dist,
     {wordsize, foo},
     no_such_key] x0
    call 1 @each/1
    move #0 x0
    call_ext_last 1 quimbo:halt/1 0

; each(Keys): prints {Key, Shape} for each key.
function each/1
    allocate 1 1
    move x0 y0
    is_nonempty_list @done x0
    get_hd x0 x0
    call 1 @show/1
    get_tl y0 x0
    call_last 1 @each/1 1
@done:
    deallocate 1
    return

function show/1
    allocate 2 1
    move x0 y1
    try y0 @caught
    call_ext 1 quimbo:system_info/1
    try_end y0
    call 1 @shape/1
    jump @print
@caught:
    try_case y0
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
@print:
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    call_ext_last 1 quimbo:display/1 2

; shape(Term): an atom itself, else the kind of the term.
function shape/1
    is_atom @not_atom x0
    return
@not_atom:
    is_integer @not_integer x0
    move integer x0
    return
@not_integer:
    is_list @not_list x0
    move list x0
    return
@not_list:
    is_tuple @not_tuple x0
    move tuple x0
    return
@not_tuple:
    is_binary @not_binary x0
    move binary x0
    return
@not_binary:
    is_map @other x0
    move map x0
    return
@other:
    move other x0
    return
