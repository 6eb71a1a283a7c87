// STAND-IN for what timers need of processes and ports
// (drux/proc/qrts_timer_owner.h); this file goes when the process table,
// messages and ports land.
//
// No process or port exists before then: every lookup finds nothing (a
// timer to a pid or name then sends nothing, as for a dead receiver), and
// every operation on a process or port object ends the runtime.
#include "drux/proc/qrts_timer_owner.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_PROCESSES() QRTS_INTERNAL_ERROR("processes and ports are not implemented")

qthr_atomic* qrts_timer_proc_timer_field(process* p) { QRTS_NO_PROCESSES(); }
QrtsRbLinks** qrts_timer_proc_btm_root(process* p) { QRTS_NO_PROCESSES(); }
void qrts_timer_proc_btm_lock(process* p) { QRTS_NO_PROCESSES(); }
void qrts_timer_proc_btm_unlock(process* p) { QRTS_NO_PROCESSES(); }
void qrts_timer_proc_inc_refc(process* p) { QRTS_NO_PROCESSES(); }
void qrts_timer_proc_dec_refc(process* p) { QRTS_NO_PROCESSES(); }
bool qrts_timer_proc_is_exiting(process* p) { QRTS_NO_PROCESSES(); }
process* qrts_timer_pid_lookup_btm(Term pid) { return nullptr; }
process* qrts_timer_lookup(Term pid_or_name) { return nullptr; }
void qrts_timer_proc_timed_out(process* p) { QRTS_NO_PROCESSES(); }
void qrts_timer_send_message(process* p, Term msg, HeapFragment* bp) { QRTS_NO_PROCESSES(); }
void qrts_timer_send_copy(process* p, Term msg) { QRTS_NO_PROCESSES(); }
void qrts_timer_recv_mark_queue_end(process* p) { QRTS_NO_PROCESSES(); }
qthr_atomic* qrts_timer_port_timer_field(Port* prt) { QRTS_NO_PROCESSES(); }
void qrts_timer_port_inc_refc(Port* prt) { QRTS_NO_PROCESSES(); }
void qrts_timer_port_dec_refc(Port* prt) { QRTS_NO_PROCESSES(); }
void qrts_timer_port_schedule_timeout(Port* prt) { QRTS_NO_PROCESSES(); }
void qrts_timer_port_abort_timeout(Port* prt) { QRTS_NO_PROCESSES(); }
