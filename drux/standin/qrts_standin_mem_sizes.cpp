// STAND-IN for the table sizes that the memory statistics read of the name
// registry and of term storage (drux/mem/qrts_mem_stats_deps.h); each goes
// when its owner lands.
//
// Neither table exists yet: a runtime without them uses no memory for them.
#include "drux/mem/qrts_mem_stats_deps.h"

Uint process_reg_sz(void) { return 0; }
Uint qrts_get_qts_misc_mem_size(void) { return 0; }
