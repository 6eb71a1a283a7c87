// The hook through which code ranges reach external tools. No tool is
// served in this build: the ranges are built (DruxModuleAssembler::
// register_metadata) and dropped here.
#include "drux/jit/drux_jit_common.h"

void druxasm_metadata_insert(std::string_view module_name, const void* base, size_t size,
                             const std::vector<AsmRange>& ranges)
{
}
