// STAND-IN for the crash-dump writer's dump at exit; this file goes when the
// writer exists.
//
// An exit that asks for a crash dump says that none was written, so that
// nobody looks for one.
#include "drux/trace/qrts_crash_dump.h"

#include <cstdio>

#include "base/qrts_printf.h"

void qrts_crash_dump_write(void)
{
    qrts_fprintf(stderr, "No crash dump written: this runtime has no crash dump writer yet.\n");
    fflush(stderr);
}
