// Program start-up: qmb_start runs on the process's main thread, sets every
// start-up default, reads the environment and the command line, and
// initialises the subsystems in one fixed order.
//
// Start-up sets the settings of the layers (each declared by its owner) and
// keeps those below, which only start-up reads so far: plain globals written
// on the main thread before any thread that reads them is started; flags
// override environment variables, which override the built-in defaults.
#pragma once

#include "base/qrts_base.h"
#include "drux/qmb_term.h"
#include "threads/include/internal/qthread.h"

// Start-up settings with their defaults and the flags that change them.
extern int qrts_async_max_threads;                   // 1, QMB_THREAD_POOL_SIZE, -A
extern int qrts_async_thread_suggested_stack_size;   // 16 kilowords, -a
extern int ignore_break;                             // -Bi
extern int replace_intr;                             // -Bc
extern int qrts_port_synchronous_ops;                // -n
extern int qrts_port_schedule_all_ops;               // -n

// The program name as typed (the first command-line word).
extern const char* qrts_program_name;

// The start-up sequence; never returns.
QRTS_NORETURN void qmb_start(int argc, char** argv);

// The defaults qmb_start sets first, before the environment and the flags
// change them: for programs that start the layers themselves and run
// processes as the executable does (the benchmarks).
void qmb_start_defaults(void);
