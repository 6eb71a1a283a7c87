// Start-up of the ports and their bookkeeping: the port table and the
// driver list, and the byte counts behind statistics(io).
#include <cstring>

#include "drivers/common/qrts_inet_drv.h"
#include "drivers/common/qrts_ram_file_drv.h"
#include "drivers/unix/qrts_spawn_drv.h"
#include "drux/port/qrts_bif_port.h"
#include "drux/port/qrts_ddll.h"
#include "drux/port/qrts_port.h"
#include "drux/port/qrts_port_task.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_sched_deps.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_local_ids.h"
#include "drux/thr/qrts_sched_counts.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/common/qrts_check_io.h"
#include "sys/posix/qrts_exit.h"

// Bytes delivered to processes and handed to drivers: one pair per normal
// scheduler, written by it alone; other threads add to the shared pair.
struct QRTS_CACHE_ALIGNED IoBytes {
    Uint64 in;
    Uint64 out;
};
static IoBytes* sched_io_bytes;
static qthr_atomic global_in, global_out;

void qrts_init_driver_dl(void);

void qrts_init_io(Uint table_size, int size_given, int legacy, int sync_signals, int schedule_all)
{
    qthr_atomic_init(&global_in, 0);
    qthr_atomic_init(&global_out, 0);
    sched_io_bytes = (IoBytes*)qrts_alloc_permanent_cache_aligned(QRTS_ALC_T_DRV_TAB,
                                                                   sizeof(IoBytes) * (qrts_no_schedulers + 1));
    memset((void*)sched_io_bytes, 0, sizeof(IoBytes) * (qrts_no_schedulers + 1));
    qrts_port_sync_signals = sync_signals;
    qrts_port_schedule_all_signals = schedule_all;
    if (!size_given) {
        Uint max_files = (Uint)qrts_check_io_max_files();
        if (table_size < max_files)
            table_size = max_files;
    }
    if (table_size < 1024)
        table_size = 1024;
    if (table_size >= QRTS_PTAB_MAX_SIZE)
        table_size = QRTS_PTAB_MAX_SIZE - 1;
    qrts_init_driver_list();
    qrts_init_driver_dl();
    qrts_init_ddll();
    qrts_init_bif_port();
    qrts_ptab_init_table(&qrts_port, QRTS_ALC_T_PORT_TAB, nullptr, nullptr, (Sint)table_size, sizeof(Port),
                         "port_table", legacy, 1, &qrts_port_coding);
    qrts_port_task_init();
    // The built-in drivers.
    qrts_init_spawn_drivers();
    qrts_add_driver_entry(&ram_file_driver_entry, nullptr, 0, 0);
    qrts_add_driver_entry(&inet_driver_entry, nullptr, 0, 0);
}

static IoBytes* my_io_bytes(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL ? &sched_io_bytes[esdp->no] : nullptr;
}

void qrts_port_count_input(Uint bytes)
{
    if (IoBytes* io = my_io_bytes())
        io->in += bytes;
    else
        qthr_atomic_add(&global_in, (Sint)bytes);  // no barrier: a count
}

void qrts_port_count_output(Uint bytes)
{
    if (IoBytes* io = my_io_bytes())
        io->out += bytes;
    else
        qthr_atomic_add(&global_out, (Sint)bytes);  // no barrier: a count
}

void qrts_port_io_bytes(QrtsSchedulerData* esdp, Uint64* in, Uint64* out)
{
    *in = *out = 0;
    if (!sched_io_bytes)
        return;
    *in = sched_io_bytes[esdp->no].in;
    *out = sched_io_bytes[esdp->no].out;
    // The shared pair is counted once, on the first scheduler.
    if (esdp->no == 1) {
        *in += (Uint64)qthr_atomic_read(&global_in);
        *out += (Uint64)qthr_atomic_read(&global_out);
    }
}
