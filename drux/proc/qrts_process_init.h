// The start-up steps of the process side: the key through which a
// scheduler thread finds its scheduler data and the names of the aux-work
// flags; then the process locks, lists and table.
#pragma once

#include "drux/thr/qrts_aux_work_flags.h"
#include "threads/include/internal/qthread.h"

// "qrts_sched_data_key": a scheduler thread's scheduler data.
extern qthr_tsd_key qrts_sched_data_key;
// The name of each aux-work flag, by bit number.
extern const char* qrts_aux_work_flag_names[QRTS_SSI_AUX_WORK_NO_FLAGS];
extern const int qrts_aux_work_no_flags;

// Creates the scheduler-data key (fatal on failure) and names the flags.
void qrts_pre_init_process(void);

// The process locks for `cpus` processors (0 or less: unknown), the
// pre-allocator of process lists, and the process table "process_table" for
// max_processes processes (legacy: counter mode).
void qrts_init_process(int cpus, int max_processes, int legacy);
