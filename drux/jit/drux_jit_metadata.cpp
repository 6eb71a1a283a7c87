// The hooks through which generated code is made known to external tools.
// No tool is served in this build: the code ranges are built
// (DruxModuleAssembler::register_metadata) and dropped here.
#include "drux/jit/drux_jit_common.h"

void druxasm_metadata_insert(std::string_view module_name, const void* base, size_t size,
                             const std::vector<AsmRange>& ranges)
{
}

// Debuggers that follow the GDB JIT interface set a breakpoint on this
// routine; nothing in this system calls it or registers code with it.
extern "C" __attribute__((used, noinline, visibility("default"))) void __jit_debug_register_code(void)
{
    // Not folded away or merged with another empty routine.
    __asm__ volatile("");
}
