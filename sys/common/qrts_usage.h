// The usage text of the command line, shown after a refused flag or value.
#pragma once

#include "base/qrts_base.h"

// Prints the usage text to standard error and ends the runtime with status 1,
// without a message or a crash dump.
QRTS_NORETURN void qrts_usage(void);

// The program name shown by the usage text: the first command-line word,
// stored by start-up. The usage text shows its base name.
void qrts_set_program_name(const char* argv0);

// The part of a path after its last slash or backslash; the whole path when
// it has neither.
const char* qrts_program_basename(const char* path);
