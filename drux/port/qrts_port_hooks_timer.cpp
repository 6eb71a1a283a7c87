// What the port timer needs of ports (drux/proc/qrts_timer_owner.h). A test
// of the timers defines these itself, so they stand alone here.
#include "drux/port/qrts_port.h"
#include "drux/port/qrts_port_task.h"
#include "drux/proc/qrts_timer_owner.h"

qthr_atomic* qrts_timer_port_timer_field(Port* prt) { return &prt->timer; }

void qrts_timer_port_inc_refc(Port* prt) { qrts_port_inc_refc(prt); }

void qrts_timer_port_dec_refc(Port* prt) { qrts_port_dec_refc(prt); }

void qrts_timer_port_schedule_timeout(Port* prt) { qrts_port_task_schedule_timeout(prt->id, &prt->timeout_task); }

// A timeout task not yet queued when this runs finds the timer word
// cleared and does nothing.
void qrts_timer_port_abort_timeout(Port* prt) { qrts_port_task_abort_handle(&prt->timeout_task); }
