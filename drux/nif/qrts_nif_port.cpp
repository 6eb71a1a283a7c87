// The NIF API's port functions: a port command from native code, and
// whether a port is alive.
#include "drux/include/qmb_nif.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/port/qrts_port_signals.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/posix/qrts_exit.h"

// The port when it takes signals, with a reference the caller drops.
static Port* live_port(Term id)
{
    QrtsThrPrgrDelayHandle dh = qrts_thr_progress_unmanaged_delay();
    Uint32 dead = qrts_port_sync_signals ? QRTS_PORT_SFLGS_DEAD : QRTS_PORT_SFLGS_INVALID_LOOKUP;
    Port* prt = qrts_port_lookup(id, dead);
    if (prt)
        qrts_port_inc_refc(prt);
    qrts_thr_progress_unmanaged_continue(dh);
    return prt;
}

int qnif_port_command(qnif_environment_t* env, const QmbNifPort* to, qnif_environment_t* msg_env, QmbNifTerm msg)
{
    if (!env)
        qrts_exit(QRTS_EXIT_ERROR, "qnif_port_command: env == NULL");
    process* c_p = env->proc;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if ((!esdp || esdp->type != QRTS_SCHED_TYPE_NORMAL) && (qrts_proc_read_state(c_p) & QRTS_PSFLG_EXITING))
        return 0;
    Port* prt = live_port((Term)to->port_id);
    if (!prt)
        return 0;
    int res = qrts_port_output_async(prt, c_p->id, (Term)msg) ? 1 : 0;
    qrts_port_dec_refc(prt);
    return res;
}

int qnif_is_port_alive(qnif_environment_t* env, const QmbNifPort* port)
{
    Port* prt = live_port((Term)port->port_id);
    if (!prt)
        return 0;
    qrts_port_dec_refc(prt);
    return 1;
}
