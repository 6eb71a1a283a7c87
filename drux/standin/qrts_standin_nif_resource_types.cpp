// STAND-IN for the resource types of NIF libraries (see
// drux/nif/qrts_nif_module.h); this file goes when resource types exist.
//
// Without them no load callback can open a type, so there is nothing to
// apply or unlink; a pending type means they exist and this file is stale.
#include "drux/nif/qrts_nif_module.h"
#include "sys/posix/qrts_exit.h"

void qrts_nif_finish_resource_types(qmb_module_nif* lib, bool loaded)
{
    if (lib->pending_types)
        QRTS_INTERNAL_ERROR("NIF resource types are not implemented");
}

void qrts_nif_unlink_resource_types(qmb_module_nif* lib) {}
