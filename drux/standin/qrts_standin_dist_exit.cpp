// STAND-IN for the distribution's side of process exit (see
// drux/proc/qrts_proc_exit_deps.h); this file goes when connections exist.
//
// Only a connection makes a process its controller, and only the
// distribution layer makes links and monitors of the distribution and node
// types: reaching these ends the runtime.
#include "drux/proc/qrts_proc_exit_deps.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_DIST() QRTS_INTERNAL_ERROR("distribution is not implemented")

void qrts_do_net_exits(DistEntry* dep, Term reason) { QRTS_NO_DIST(); }

void qrts_proc_exit_dist_link(QrtsLink* lnk, QrtsProcExitContext* ctx) { QRTS_NO_DIST(); }

int qrts_proc_exit_dist_monitor(QrtsMonitor* mon, QrtsProcExitContext* ctx) { QRTS_NO_DIST(); }

int qrts_proc_exit_dist_finish(QrtsProcExitContext* ctx, Sint* reds) { QRTS_NO_DIST(); }
