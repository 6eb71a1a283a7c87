// For tests of the loader: the BIF export entries start-up makes, and the
// text of a load error report as standard error shows it.
#pragma once

#include <string>

#include "drux/bif/qrts_bif.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"

// An export entry per BIF row, as start-up registers them, so that imports
// of BIFs are recognised. Commits a staging period; only the first call
// does anything.
inline void test_register_bif_exports(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    qrts_start_staging_code_ix(0);
    for (int n = 0; n < QRTS_BIF_SIZE; n++)
        qrts_export_put(bif_table[n].module, bif_table[n].name, bif_table[n].arity)->bif_number = n;
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
}

// The text of the logger report that standard error shows without a
// logger process: the report's text followed by the newline of its format.
inline std::string load_report_text(const std::string& out)
{
    return !out.empty() && out.back() == '\n' ? out.substr(0, out.size() - 1) : out;
}
