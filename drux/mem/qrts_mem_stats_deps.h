// What the memory statistics read of the other subsystems: the sizes of
// their tables and areas that live outside the allocators or that they
// count apart.
#pragma once

#include "base/qrts_base.h"

struct QrtsPTab;

// Code loading: the module, export and fun tables and their entries, the
// module ranges, and the loaded code itself (outside the allocators).
extern Uint qrts_total_code_size;
Uint module_table_sz(void);
Uint export_table_sz(void);
Uint export_entries_sz(void);
Uint qrts_fun_table_sz(void);
Uint qrts_fun_entries_sz(void);
Uint qrts_ranges_sz(void);

// Processes: the slot array of the process or the port table, and the
// registered-name table.
Uint qrts_ptab_mem_size(const QrtsPTab* table);
Uint process_reg_sz(void);

// Term storage: what the tables use besides qts_alloc.
Uint qrts_get_qts_misc_mem_size(void);
