// What the registered-name table needs of ports (drux/proc/qrts_register.h).
// A test of the table defines these itself, so they stand alone here.
#include "drux/port/qrts_port.h"
#include "drux/proc/qrts_register.h"
#include "drux/tracing/qrts_trace_events.h"

Port* qrts_reg_port_lookup_open(Term id) { return qrts_port_lookup(id, QRTS_PORT_SFLGS_INVALID_LOOKUP); }

Port* qrts_reg_port_lookup_lock_open(Term id) { return qrts_port_lookup_lock_open(id); }

Term qrts_reg_port_id(Port* pt) { return pt->id; }

QrtsRegProc** qrts_reg_port_name_field(Port* pt) { return &pt->reg; }

void qrts_reg_port_lock(Port* pt) { qrts_port_lock(pt); }

void qrts_reg_port_unlock(Port* pt) { qrts_port_unlock(pt); }

void qrts_reg_port_trace(Port* pt, Term what, Term name)
{
    if (pt->trace_flags & QRTS_TRACE_FLAG_PORTS)
        qrts_trace_port(pt, what, name, QRTS_TRACE_FLAG_PORTS);
}
