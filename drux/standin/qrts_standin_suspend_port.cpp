// STAND-IN for what suspension needs of ports (drux/proc/qrts_suspend.h);
// this file goes when ports land.
//
// No port exists before then, so no sender is ever suspended on a busy one:
// reaching this ends the runtime.
#include "drux/proc/qrts_suspend.h"
#include "sys/posix/qrts_exit.h"

bool qrts_save_suspend_process_on_port(Port* pt, process* p) { QRTS_INTERNAL_ERROR("ports are not implemented"); }
