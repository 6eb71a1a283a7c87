// STAND-IN for the NIF resources' side of process exit (see
// drux/proc/qrts_proc_exit_deps.h); this file goes when NIF resources
// exist.
//
// Only a resource makes a monitor of the resource type: reaching that ends
// the runtime.
#include "drux/proc/qrts_proc_exit_deps.h"
#include "sys/posix/qrts_exit.h"

void qrts_fire_nif_monitor(QrtsMonitor* mon) { QRTS_INTERNAL_ERROR("NIF resources are not implemented"); }
