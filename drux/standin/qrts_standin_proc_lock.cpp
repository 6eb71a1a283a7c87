// STAND-IN for the process locks; this file goes when processes exist.
//
// Before the process table and the schedulers exist a process is reachable
// only from the one thread that runs it, so its locks are always free:
// taking or releasing one changes nothing another thread could see.
#include "drux/proc/qrts_process.h"

void qrts_proc_lock(process* p, Uint32 locks) {}
void qrts_proc_unlock(process* p, Uint32 locks) {}
