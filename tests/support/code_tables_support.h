// The code tables for test programs: brought up once, and changes of code
// committed the way the code-changing built-in functions commit them.
#pragma once

#include "drux/code/qrts_code_ix.h"

// Leaves the code tables (brought up by the code layer) as start-up leaves
// them after the boot modules (nothing was preloaded): active index 0,
// staging index 1. Only the first call does anything.
inline void test_boot_code_tables(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
}

// Commits an empty change of code: the active copies then list the stubs
// made since the last commit.
inline void test_commit_code(void)
{
    qrts_start_staging_code_ix(0);
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
}
