// What the test programs of the external term format need of other layers:
// the first process's pid, which a program defines itself (replacing the
// library's stand-in, see drux/dist/qrts_ext_deps.h), and the code tables
// that fun and export entries live in (tests/support/code_tables_support.h).
// Included by exactly one source file of a program.
#pragma once

#include "drux/code/qrts_export.h"
#include "drux/code/qrts_fun.h"
#include "drux/dist/qrts_ext_deps.h"
#include "tests/support/code_tables_support.h"

Term qrts_init_process_id = make_internal_pid_data(0);
