// STAND-IN for the NIF resources' side of process exit and halt (see
// drux/proc/qrts_proc_exit_deps.h); this file goes when NIF libraries can
// be loaded.
//
// Only a resource makes a monitor of the resource type: reaching that ends
// the runtime. No library is loaded, so nobody is told of a halt.
#include "drux/proc/qrts_proc_exit_deps.h"
#include "sys/posix/qrts_exit.h"

void qrts_fire_nif_monitor(QrtsMonitor* mon) { QRTS_INTERNAL_ERROR("NIF resources are not implemented"); }

void qrts_nif_notify_halt(void) {}
