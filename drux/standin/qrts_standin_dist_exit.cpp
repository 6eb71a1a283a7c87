// STAND-IN for the distribution's side of process exit (see
// drux/proc/qrts_proc_exit_deps.h); this file goes when connections exist.
//
// Only a connection makes a process its controller, and only the
// distribution layer makes links and monitors of the distribution types and
// the subscriptions to every node's comings and goings (whose global list
// is its own), and only it sends their signals: reaching these ends the
// runtime.
#include "drux/proc/qrts_proc_exit_deps.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_DIST() QRTS_INTERNAL_ERROR("distribution is not implemented")

void qrts_do_net_exits(DistEntry* dep, Term reason) { QRTS_NO_DIST(); }

void qrts_proc_exit_dist_link(QrtsLink* lnk, QrtsProcExitContext* ctx) { QRTS_NO_DIST(); }

int qrts_proc_exit_dist_monitor(QrtsMonitor* mon, QrtsProcExitContext* ctx) { QRTS_NO_DIST(); }

int qrts_proc_exit_dist_finish(QrtsProcExitContext* ctx, Sint* reds) { QRTS_NO_DIST(); }

void qrts_dist_demonitor_destroy(qmb_mesg* sig) { QRTS_NO_DIST(); }

void qrts_dist_unlink_exiting(qmb_mesg* sig) { QRTS_NO_DIST(); }

Uint qrts_dist_sig_size(qmb_mesg* sig) { QRTS_NO_DIST(); }

void qrts_dist_sig_debug_off_heap(qmb_mesg* sig, void (*oh_fn)(QrtsOffHeapHeader*, void*), void* arg) { QRTS_NO_DIST(); }

void qrts_dist_altact_clear_token(qmb_mesg* sig) { QRTS_NO_DIST(); }

void* qrts_proc_sig_get_external(qmb_mesg* sig) { QRTS_NO_DIST(); }
