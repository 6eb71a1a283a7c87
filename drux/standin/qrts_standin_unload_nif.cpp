// STAND-IN for unloading the NIF library of purged code (see
// drux/code/qrts_code_deps.h); this file goes when NIF libraries can be
// loaded.
//
// Only NIF loading gives a module version a library: reaching this ends
// the runtime.
#include "drux/code/qrts_code_deps.h"
#include "sys/posix/qrts_exit.h"

void qrts_unload_nif(qmb_module_nif* lib) { QRTS_INTERNAL_ERROR("NIF libraries are not implemented"); }
