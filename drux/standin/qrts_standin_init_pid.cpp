// STAND-IN for the first process's pid (see drux/dist/qrts_ext_deps.h); this
// file goes when start-up boots and spawns the first process.
//
// No fun can be encoded before processes run, so nothing reads the pid
// before it is set.
#include "drux/dist/qrts_ext_deps.h"

Term qrts_init_process_id = THE_NON_VALUE;
