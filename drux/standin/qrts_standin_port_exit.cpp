// STAND-IN for the ports' and dynamic drivers' side of process exit (see
// drux/proc/qrts_proc_exit_deps.h); this file goes when ports exist.
//
// Only ports make links and monitors of the port types, and only dynamic
// drivers set F_USES_DRIVERS: reaching these ends the runtime.
#include "drux/proc/qrts_proc_exit_deps.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_PORTS() QRTS_INTERNAL_ERROR("ports are not implemented")

void qrts_ddll_proc_dead(process* p, Uint32 plocks) { QRTS_NO_PORTS(); }

void qrts_port_exit_linked(Term port, Term from, Term reason) { QRTS_NO_PORTS(); }

void qrts_port_fire_monitor(Term port, QrtsMonitor* mon, Term reason) { QRTS_NO_PORTS(); }

void qrts_port_demonitor(Term port, QrtsMonitor* mon) { QRTS_NO_PORTS(); }

void qrts_port_unlink_ack(Term port, void* unlink_op) { QRTS_NO_PORTS(); }

Term qrts_port_id(Port* port) { QRTS_NO_PORTS(); }

// No port exists, so a halt has none to end.
void qrts_halt_ports(void) {}
