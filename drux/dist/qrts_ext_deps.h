// Services of other layers that the external term format and the node tables
// call, and that are not in the tree yet. Each declaration is the interface
// its layer offers; this header goes away, replaced by the layers' own
// headers, as they arrive:
//   the pid of the first process     processes and scheduling
//
// Until then each group is defined in a stand-in file of its own
// (drux/qrts_ext_standin_*.cpp) that fails loudly where it cannot answer
// truthfully. A test program that needs a group to work defines every
// function of that group itself: the linker then takes the program's
// definitions and never pulls the stand-in file out of the library.
#pragma once

#include "drux/bits/qrts_binary.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/qmb_term.h"

// ---------------------------------------------------------------------------
// The first process

// The pid of the system's first process; set when it is created, read-only
// afterwards. Every encoded local fun names it as its creator.
extern Term qrts_init_process_id;
