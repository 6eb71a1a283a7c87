/*
 * Start-up of the process system: one function creates the scheduler-data thread key and fills the
 * aux-work flag names, the other sets up locks, process lists, the invalid process and the process
 * table.
 */
#include "drux/proc/qrts_process_init.h"

#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "sys/posix/qrts_exit.h"

qthr_tsd_key qrts_sched_data_key;
const char* qrts_aux_work_flag_names[QRTS_SSI_AUX_WORK_NO_FLAGS];
const int qrts_aux_work_no_flags = QRTS_SSI_AUX_WORK_NO_FLAGS;

void qrts_pre_init_process(void)
{
    int res = qthr_tsd_key_create(&qrts_sched_data_key, "qrts_sched_data_key");
    if (res != 0)
        qrts_thr_fatal_error(res, "create thread specific data key");
    int bit = 0;
#define QRTS_AUX_WORK_X(name) qrts_aux_work_flag_names[bit++] = #name;
    QRTS_AUX_WORK_FLAG_LIST(QRTS_AUX_WORK_X)
#undef QRTS_AUX_WORK_X
}

void qrts_init_process(int cpus, int max_processes, int legacy)
{
    qrts_init_proc_lock(cpus);
    qrts_proclist_init();
    // The table is given a pointer to this record, so the record is filled in first.
    qrts_init_empty_process(&qrts_invalid_process);
    qrts_ptab_init_table(&qrts_proc, QRTS_ALC_T_PROC_TAB, nullptr, (QrtsPTabElement*)&qrts_invalid_process,
                         max_processes, sizeof(process), "process_table", legacy, 1, &qrts_pid_coding);
}
