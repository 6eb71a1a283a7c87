// The usage text of the command line.
#pragma once

#include "drux/qrts_base.h"

// Prints the usage text to standard error and ends the runtime with status 1.
QRTS_NORETURN void qrts_usage(void);
