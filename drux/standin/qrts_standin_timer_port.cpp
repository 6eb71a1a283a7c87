// STAND-IN for what port timers need of ports (drux/proc/qrts_timer_owner.h);
// this file goes when ports land.
//
// No port exists before then: every operation on one ends the runtime.
#include "drux/proc/qrts_timer_owner.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_PORTS() QRTS_INTERNAL_ERROR("ports are not implemented")

qthr_atomic* qrts_timer_port_timer_field(Port* prt) { QRTS_NO_PORTS(); }
void qrts_timer_port_inc_refc(Port* prt) { QRTS_NO_PORTS(); }
void qrts_timer_port_dec_refc(Port* prt) { QRTS_NO_PORTS(); }
void qrts_timer_port_schedule_timeout(Port* prt) { QRTS_NO_PORTS(); }
void qrts_timer_port_abort_timeout(Port* prt) { QRTS_NO_PORTS(); }
