// The introspection BIFs: process_info (drux/bif/qrts_bif_process_info.cpp),
// system_info (drux/bif/qrts_bif_system_info.cpp), statistics, fun and
// module information, is_process_alive, is_system_process, the error-logger
// warning map, process_display, the allocator scans and the lock-counting
// stubs (drux/bif/qrts_bif_info.cpp), and
// the test hooks get_internal_state/set_internal_state
// (drux/bif/qrts_bif_internal_state.cpp).
#pragma once

#include "base/qrts_print_target.h"
#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

Term process_info_1(process* p, Term* args, QrtsCodePtr I);
Term process_info_2(process* p, Term* args, QrtsCodePtr I);
Term system_info_1(process* p, Term* args, QrtsCodePtr I);
Term statistics_1(process* p, Term* args, QrtsCodePtr I);
Term fun_info_2(process* p, Term* args, QrtsCodePtr I);
Term fun_info_mfa_1(process* p, Term* args, QrtsCodePtr I);
Term is_process_alive_1(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_is_process_alive_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_is_system_process_1(process* p, Term* args, QrtsCodePtr I);
Term error_logger_warning_map_0(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_process_display_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_gather_alloc_histograms_1(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_gather_carrier_info_1(process* p, Term* args, QrtsCodePtr I);
Term get_module_info_1(process* p, Term* args, QrtsCodePtr I);
Term get_module_info_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_debug_lcnt_clear_0(process* p, Term* args, QrtsCodePtr I);
Term qrts_debug_lcnt_collect_0(process* p, Term* args, QrtsCodePtr I);
Term qrts_debug_lcnt_control_1(process* p, Term* args, QrtsCodePtr I);
Term qrts_debug_lcnt_control_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_debug_get_internal_state_1(process* p, Term* args, QrtsCodePtr I);
Term qrts_debug_set_internal_state_2(process* p, Term* args, QrtsCodePtr I);

// The list process_info/1 asks for (static, made by qrts_bif_info_init).
extern Term qrts_process_info_default_items;

// The Quimbo functions these BIFs trap to (made as stubs when absent).
extern const export_* qrts_alloc_info_trap;                   // quimbo:alloc_info/1
extern const export_* qrts_alloc_sizes_trap;                  // quimbo:alloc_sizes/1
extern const export_* qrts_gather_sched_wall_time_res_trap;   // qrts_internal:gather_sched_wall_time_result/1
extern const export_* qrts_gather_gc_info_res_trap;           // qrts_internal:gather_gc_info_result/1
extern const export_* qrts_gather_io_bytes_trap;                // qrts_internal:gather_io_bytes/2
extern const export_* qrts_gather_msacc_res_trap;             // qrts_internal:gather_microstate_accounting_result/2
extern const export_* qrts_is_process_alive_trap;             // qrts_internal:is_process_alive/1
extern const export_* qrts_get_internal_state_blocked_trap;   // qrts_internal:get_internal_state_blocked/1

// Switches the test hooks off (called by qrts_bif_info_init).
void qrts_internal_state_init(void);

// The number of async threads system_info(thread_pool_size) reports; set by
// start-up from its setting.
extern int qrts_info_async_threads;

// The flags the runtime was built with (compiler, linker) and the
// definitions of its configuration as a header's text; made by the build.
extern const char qrts_build_cflags[];
extern const char qrts_build_ldflags[];
extern const char qrts_build_config_h[];

// The thread library's atomics: what system_info(qthread_info) answers.
Term qrts_get_qthread_info(process* p);

// Prints the system banner (system_info(system_version)).
int qrts_print_system_version(PrintTarget to, void* arg);

// Once at start-up, before any process runs (called by qrts_init_bif):
// switches the test hooks off, looks up the trap targets, builds the
// default item list of process_info/1 and makes the global literals of the
// operating system's type and version.
void qrts_bif_info_init(void);
