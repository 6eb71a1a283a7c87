// The first process's pid, which encoded funs of the external format carry
// (drux/dist/qrts_ext_deps.h); booting sets it. A file of its own: programs
// that encode funs without booting define their own.
#include "drux/dist/qrts_ext_deps.h"

Term qrts_init_process_id = THE_NON_VALUE;
