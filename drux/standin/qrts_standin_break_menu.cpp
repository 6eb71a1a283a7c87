// STAND-IN for the break menu; this file goes when it exists.
//
// Without a menu a first interrupt tells the user how to stop the runtime.
// The break stays pending, so a second interrupt ends the runtime with
// status 0 as it would during the menu.
#include "drux/trace/qrts_break_menu.h"

#include <cstdio>

#include "base/qrts_printf.h"

void qrts_break_menu_request(void)
{
    qrts_fprintf(stderr,
                 "\nInterrupt: this runtime has no break menu yet. Press Ctrl+C again to end it now "
                 "(exit status 0); init:stop() or SIGTERM stops it in order.\n");
    fflush(stderr);
}
