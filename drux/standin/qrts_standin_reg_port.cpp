// STAND-IN for what the registered-name table needs of ports
// (drux/proc/qrts_register.h); this file goes when ports land.
//
// No port exists before then: a lookup finds none, so no port is ever
// registered, and every operation on a port ends the runtime.
#include "drux/proc/qrts_register.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_PORTS() QRTS_INTERNAL_ERROR("ports are not implemented")

Port* qrts_reg_port_lookup_open(Term id) { return nullptr; }
Port* qrts_reg_port_lookup_lock_open(Term id) { return nullptr; }
Term qrts_reg_port_id(Port* pt) { QRTS_NO_PORTS(); }
QrtsRegProc** qrts_reg_port_name_field(Port* pt) { QRTS_NO_PORTS(); }
void qrts_reg_port_lock(Port* pt) { QRTS_NO_PORTS(); }
void qrts_reg_port_unlock(Port* pt) { QRTS_NO_PORTS(); }
void qrts_reg_port_trace(Port* pt, Term what, Term name) { QRTS_NO_PORTS(); }
