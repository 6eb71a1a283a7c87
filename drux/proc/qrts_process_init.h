// The first start-up step of the process side: the key through which a
// scheduler thread finds its scheduler data, and the names of the aux-work
// flags.
#pragma once

#include "drux/proc/qrts_aux_work_flags.h"
#include "threads/include/internal/qthread.h"

// "qrts_sched_data_key": a scheduler thread's scheduler data.
extern qthr_tsd_key qrts_sched_data_key;
// The name of each aux-work flag, by bit number.
extern const char* qrts_aux_work_flag_names[QRTS_SSI_AUX_WORK_NO_FLAGS];
extern const int qrts_aux_work_no_flags;

// Creates the scheduler-data key (fatal on failure) and names the flags.
void qrts_pre_init_process(void);
