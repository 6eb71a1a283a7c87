// STAND-IN for the NIF libraries' halt hooks (see
// drux/proc/qrts_proc_exit_deps.h); this file goes when NIF libraries can
// be loaded.
//
// No library is loaded, so nobody is told of a halt.
#include "drux/proc/qrts_proc_exit_deps.h"

void qrts_nif_notify_halt(void) {}
