// STAND-IN for the table size that the memory statistics read of term
// storage (drux/mem/qrts_mem_stats_deps.h); this file goes when term storage
// lands.
//
// No table exists yet: a runtime without them uses no memory for them.
#include "drux/mem/qrts_mem_stats_deps.h"

Uint qrts_get_qts_misc_mem_size(void) { return 0; }
