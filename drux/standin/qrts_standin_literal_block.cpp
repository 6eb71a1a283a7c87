// STAND-IN for blocking literal-area releases (see
// drux/proc/qrts_proc_exit_deps.h); this file goes when code purging
// exists.
//
// No literal area is ever released before purging exists, so there is no
// release to hold back: a block is a reference that holds nothing, and
// dropping it releases nothing.
#include "drux/proc/qrts_proc_exit_deps.h"

UWord qrts_block_release_literal_area(void) { return 1; }

void qrts_unblock_release_literal_area(UWord block) {}
