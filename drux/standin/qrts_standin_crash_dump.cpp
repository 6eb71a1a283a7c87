// STAND-IN for the crash-dump writer; this file goes when it exists.
//
// No thread can be writing a crash dump before the writer exists.
#include "drux/trace/qrts_crash_dump.h"

bool qrts_is_crash_dumping(void) { return false; }
