// Start-up of the ports and their bookkeeping: the port table and the
// driver list, the byte counts behind statistics(io), the crash-dump
// section of a port, the names of a port for messages written without its
// lock, and the report of a driver that went away with a descriptor still
// selected.
#include <cstring>

#include "drux/port/qrts_bif_port.h"
#include "drux/port/qrts_ddll.h"
#include "drux/port/qrts_port.h"
#include "drux/port/qrts_port_task.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_sched_deps.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_atom_list.h"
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
    // The built-in drivers (spawn, fd, forker, inet, ram_file) join here as
    // they are built.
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

// ---------------------------------------------------------------------------
// The crash-dump section

static const char* const state_names[] = {
#define QRTS_PORT_STATE_X(name) #name,
    QRTS_PORT_STATE_LIST(QRTS_PORT_STATE_X)
#undef QRTS_PORT_STATE_X
};
static const char* const task_flag_names[QRTS_PTS_FLG_COUNT] = {
#define QRTS_PORT_TASK_FLAG_X(name) #name,
    QRTS_PORT_TASK_FLAG_LIST(QRTS_PORT_TASK_FLAG_X)
#undef QRTS_PORT_TASK_FLAG_X
};

// The names of the bits set, " A|B"; the bits with no name come back.
static Uint32 print_flags(PrintTarget to, void* arg, Uint32 bits, const char* const* names, int count)
{
    char sep = ' ';
    for (int i = 0; i < count; i++) {
        if (!(bits & ((Uint32)1 << i)))
            continue;
        qrts_print(to, arg, "%c%s", sep, names[i]);
        sep = '|';
        bits &= ~((Uint32)1 << i);
    }
    return bits;
}

static int print_link(QrtsLink* lnk, void* arg, Sint)
{
    void** a = (void**)arg;
    qrts_print((PrintTarget)a[0], a[1], "%T", lnk->node.other);
    return 1;
}

static int print_monitor(QrtsMonitor* mon, void* arg, Sint)
{
    void** a = (void**)arg;
    qrts_print((PrintTarget)a[0], a[1], "(%T,%T)", mon->node.other, qrts_monitor_to_data(mon)->ref);
    return 1;
}

void print_port_info(Port* prt, PrintTarget to, void* arg)
{
    Uint32 state = qrts_port_state(prt);
    if (state & (QRTS_PORT_SFLG_FREE | QRTS_PORT_SFLG_INITIALIZING))
        return;
    qrts_print(to, arg, "=port:%T\n", prt->id);
    qrts_print(to, arg, "State:");
    if (state == 0) {
        qrts_print(to, arg, " 0x0\n");
    } else if (print_flags(to, arg, state, state_names, QRTS_PORT_STATE_NAMED)) {
        qrts_print(to, arg, "|0x%x\n", state);
    } else {
        qrts_print(to, arg, "\n");
    }
    Uint32 tflags = qrts_port_task_flags(prt);
    if (tflags) {
        qrts_print(to, arg, "Task Flags:");
        if (Uint32 left = print_flags(to, arg, tflags, task_flag_names, QRTS_PTS_FLG_COUNT))
            qrts_print(to, arg, "|UNKNOWN(0x%x)\n", left);
        else
            qrts_print(to, arg, "\n");
    }
    qrts_print(to, arg, "Slot: %d\n", (int)qrts_ptab_id2pix(&qrts_port, prt->id));
    void* a[2] = {to, arg};
    if (state & QRTS_PORT_SFLG_CONNECTED)
        qrts_print(to, arg, "Connected: %T\n", qrts_port_connected(prt));
    if (prt->links) {
        qrts_print(to, arg, "Links: ");
        qrts_link_tree_foreach(prt->links, print_link, a);
        qrts_print(to, arg, "\n");
    }
    if (prt->monitors || prt->monitored_by) {
        qrts_print(to, arg, "Monitors: ");
        qrts_monitor_tree_foreach(prt->monitors, print_monitor, a);
        qrts_monitor_list_foreach(prt->monitored_by, print_monitor, a);
        qrts_print(to, arg, "\n");
    }
    if (prt->suspended) {
        qrts_print(to, arg, "Suspended: ");
        qrts_proclist_dump(to, arg, prt->suspended);
    }
    if (prt->reg)
        qrts_print(to, arg, "Registered as: %T\n", prt->reg->name);
    qrts_print(to, arg, "Port controls linked-in driver: %s\n", prt->name);
    qrts_print(to, arg, "Input: %beu\n", prt->bytes_in);
    qrts_print(to, arg, "Output: %beu\n", prt->bytes_out);
    qrts_print(to, arg, "Queue: %beu\n", qrts_ioq_size(&prt->ioq));
    Term data = qrts_port_data_read(prt);
    if (data != am_undefined)
        qrts_print(to, arg, "Port Data: %T\n", data);
}
