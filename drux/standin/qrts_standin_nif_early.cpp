// STAND-IN for the NIF call table of library loading (see
// drux/nif/qrts_nif_module.h); this file goes when NIF libraries can be
// loaded.
//
// Only a library's loader diverts a function to its NIF stub, so reaching
// this ends the runtime.
#include "drux/nif/qrts_nif_module.h"
#include "sys/posix/qrts_exit.h"

const void* qrts_call_nif_early(process* p, const void* code_info)
{
    QRTS_INTERNAL_ERROR("NIF libraries are not implemented");
}
