// The code tables together: their start-up, and staging across them (each
// table opens and ends its staging copy in one fixed order).
#include "drux/code/drux_catches.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_fun.h"
#include "drux/code/qrts_module.h"
#include "drux/code/qrts_ranges.h"

void qrts_init_code_tables(void)
{
    qrts_code_ix_init();
    qrts_init_fun_table();
    init_export_table();
    init_module_table();
    drux_catches_init();
    qrts_init_ranges();
}

void qrts_start_staging_code_ix(int num_new)
{
    drux_catches_start_staging();
    qrts_fun_start_staging();
    export_start_staging();
    module_start_staging();
    qrts_start_staging_ranges(num_new);
}

void qrts_end_staging_code_ix(void)
{
    drux_catches_end_staging(1);
    qrts_fun_end_staging(1);
    export_end_staging(1);
    module_end_staging(1);
    qrts_end_staging_ranges(1);
}

void qrts_abort_staging_code_ix(void)
{
    drux_catches_end_staging(0);
    qrts_fun_end_staging(0);
    export_end_staging(0);
    module_end_staging(0);
    qrts_end_staging_ranges(0);
}
