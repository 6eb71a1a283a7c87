// Program start-up: qmb_start runs on the process's main thread, sets every
// start-up default, reads the environment and the command line, and
// initialises the subsystems in one fixed order.
//
// The settings below are plain globals written on the main thread before any
// thread that reads them is started; flags override environment variables,
// which override the built-in defaults.
#pragma once

#include "base/qrts_base.h"
#include "drux/code/qrts_code_info.h"
#include "drux/qmb_term.h"
#include "threads/include/internal/qthread.h"

// Start-up settings with their defaults and the flags that change them.
extern int qrts_backtrace_depth;                     // 8
extern int qrts_async_max_threads;                   // 1, QMB_THREAD_POOL_SIZE, -A
extern int qrts_async_thread_suggested_stack_size;   // 16 kilowords, -a
extern Uint H_MIN_SIZE;                              // 233 words, -hms, -h
extern Uint BIN_VH_MIN_SIZE;                         // 32768 words, -hmbs
extern Uint H_MAX_SIZE;                              // 0 = no limit, -hmax
extern Uint H_MAX_FLAGS;                             // kill and report, -hmaxk/-hmaxel/-hmaxib
extern int ignore_break;                             // -Bi
extern int replace_intr;                             // -Bc
extern int qrts_modified_timing_level;               // -1 = off, -T
extern int qrts_compat_rel;                          // 28, -R
extern int qrts_writing_qmb_crash_dump;
extern Uint32 qrts_max_gen_gcs;                      // 65535, QMB_FULLSWEEP_AFTER
extern int qrts_qts_realloc_always_moves;            // -r
extern int qrts_qts_always_compress;                 // -ec
extern Uint qrts_dist_buf_busy_limit;                // 1048576 bytes, -zdbbl
extern int user_requested_db_max_tabs;               // QMB_MAX_QTS_TABLES, -e
extern int qrts_sched_thread_suggested_stack_size;   // 128 kilowords, -sss
extern int qrts_dcpu_sched_thread_suggested_stack_size;  // 40, -sssdcpu
extern int qrts_dio_sched_thread_suggested_stack_size;   // 40, -sssdio
extern Uint32 qrts_default_spo_flags;                // message_queue_data on_heap, -hmqd, -pad
extern int qrts_debugger_flags;                      // -D, -Dibpl
extern int qrts_jit_asm_dump;                        // -JDdump
extern int qrts_jit_single_map;                      // -JMsingle
extern int qrts_coverage_mode;                       // -JPcover
extern int qrts_no_line_info;                        // -L
extern int qrts_port_synchronous_ops;                // -n
extern int qrts_port_schedule_all_ops;               // -n
extern int qrts_port_parallelism;                    // -spp

#define QRTS_H_MAX_FLAG_KILL 0x1
#define QRTS_H_MAX_FLAG_ERROR_LOGGER 0x2
#define QRTS_H_MAX_FLAG_INCLUDE_OHEAP_BINS 0x4
#define QRTS_SPO_OFF_HEAP_MSGQ 0x8
#define QRTS_SPO_ON_HEAP_MSGQ 0x10
#define QRTS_SPO_ASYNC_DIST 0x4000
#define QRTS_DEBUGGER_ENABLED 0x1
#define QRTS_DEBUGGER_LINE_BREAKPOINTS 0x2

// The program name as typed (the first command-line word).
extern const char* qrts_program_name;

// "qrts_is_crash_dumping_key": set on the thread that writes a crash dump.
extern qthr_tsd_key qrts_is_crash_dumping_key;

// The argument of a flag that takes one: the rest of the word when it is not
// empty; else the next word (then *index moves past it); else "too few
// arguments" and the usage text.
char* qrts_start_get_arg(char* rest, char* next, int* index);

// Spawns Module:Function(Args) as a system process for start-up, parent
// (main lock held) its parent; a function that is not loaded ends the
// runtime. The pid, or THE_NON_VALUE with so->error_code set.
struct process;
struct QrtsSpawnOpts;
Term qrts_spawn_boot_process(process* parent, Term module, Term function, Term args, QrtsSpawnOpts* so);
// The built-in function qrts_internal:spawn_system_process/3: the same for a
// program, which gets badarg for a function that is not loaded.
Term qrts_internal_spawn_system_process_3(process* c_p, Term* args, QrtsCodePtr I);

// The start-up sequence; never returns.
QRTS_NORETURN void qmb_start(int argc, char** argv);
