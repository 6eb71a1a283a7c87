// STAND-IN for the table sizes that the memory statistics read of code
// loading, the process tables, the name registry and term storage
// (drux/mem/qrts_mem_stats_deps.h); each goes when its owner lands.
//
// None of these tables exists yet: a runtime without them uses no memory
// for them, so every size is 0.
#include "drux/mem/qrts_mem_stats_deps.h"

Uint qrts_total_code_size;

Uint module_table_sz(void) { return 0; }
Uint export_table_sz(void) { return 0; }
Uint export_entries_sz(void) { return 0; }
Uint qrts_fun_table_sz(void) { return 0; }
Uint qrts_fun_entries_sz(void) { return 0; }
Uint qrts_ranges_sz(void) { return 0; }
Uint qrts_ptab_mem_size(const QrtsPTab*) { return 0; }
Uint process_reg_sz(void) { return 0; }
Uint qrts_get_qts_misc_mem_size(void) { return 0; }
