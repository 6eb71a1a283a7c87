// What process exit needs of ports (drux/proc/qrts_proc_exit_deps.h): the
// exit of a process reaches the ports it is linked to, fires the monitors
// ports hold on it, drops its monitors of ports and answers their unlinks.
// A test of process exit defines these itself, so they stand alone here.
#include "drux/port/qrts_ddll.h"
#include "drux/port/qrts_port.h"
#include "drux/port/qrts_port_signals.h"
#include "drux/proc/qrts_proc_exit_deps.h"

void qrts_port_exit_linked(Term port, Term from, Term reason)
{
    if (Port* prt = qrts_port_lookup(port, QRTS_PORT_SFLGS_INVALID_LOOKUP))
        qrts_port_exit(nullptr, QRTS_P2P_FLAG_SCHEDULE | QRTS_P2P_FLAG_FROM_LINK, prt, from, reason, nullptr);
}

void qrts_port_fire_monitor(Term port, QrtsMonitor* mon, Term reason)
{
    Port* prt = qrts_port_lookup(port, QRTS_PORT_SFLGS_DEAD);
    if (!prt) {
        qrts_monitor_release(mon);
        return;
    }
    qrts_port_inc_refc(prt);
    qrts_port_lock(prt);
    if (qrts_port_state(prt) & QRTS_PORT_SFLGS_DEAD)
        qrts_monitor_release(mon);
    else
        qrts_fire_port_monitor(prt, mon);
    qrts_port_unlock(prt);
    qrts_port_dec_refc(prt);
}

void qrts_port_demonitor(Term port, QrtsMonitor* mon)
{
    if (Port* prt = qrts_port_lookup(port, QRTS_PORT_SFLGS_DEAD))
        qrts_port_demonitor_sig(nullptr, prt, mon);
    else
        qrts_monitor_release(mon);
}

void qrts_port_unlink_ack(Term port, void* unlink_op)
{
    if (Port* prt = qrts_port_lookup(port, QRTS_PORT_SFLGS_INVALID_UNLINK))
        qrts_port_unlink_ack_sig(nullptr, prt, (QrtsUnlinkOp*)unlink_op);
    else
        qrts_proc_sig_destroy_unlink_op((QrtsUnlinkOp*)unlink_op);
}

void qrts_ddll_proc_dead(process* p, Uint32 plocks) { qrts_ddll_process_exited(p, plocks); }

void qrts_halt_ports(void) { qrts_port_halt_all(); }

Term qrts_port_id(Port* port) { return port->id; }
