// Killing a connection: the runtime found it broken (a packet that breaks
// the protocol) and makes its controller go, whose exit tears it down: a
// process gets an exit signal kill, a port's output task exits the port.
#include "drux/dist/qrts_dist.h"
#include "drux/dist/qrts_ext_deps.h"
#include "drux/sig/qrts_signal_senders.h"

void qrts_kill_dist_connection(DistEntry* dep, Uint32 connection_id)
{
    qthr_rwmutex_rwlock(&dep->rwmtx);
    if (dep->connection_id != connection_id || dep->state != QRTS_DE_STATE_CONNECTED) {
        qthr_rwmutex_rwunlock(&dep->rwmtx);
        return;
    }
    dep->state = QRTS_DE_STATE_EXITING;
    qthr_mutex_lock(&dep->qlock);
    // Relaxed: qlock orders it with the queues.
    dep->qflgs.fetch_or(QRTS_DE_QFLG_EXIT, std::memory_order_relaxed);
    qthr_mutex_unlock(&dep->qlock);
    const Term cid = dep->cid;
    qthr_rwmutex_rwunlock(&dep->rwmtx);
    // The controller goes; its exit tears the connection down.
    if (is_internal_pid(cid))
        qrts_proc_sig_send_exit(nullptr, qrts_init_process_id, cid, am_kill, NIL, 0, 0);
    else
        qrts_dist_schedule_port_output(dep);  // which exits the port
}
