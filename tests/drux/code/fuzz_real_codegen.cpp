// The real code generator under the loader back end of the module-file fuzz
// target (fuzz_drux_file.cpp), in the native builds: the JIT's start-up
// builds the shared fragments and the built-in functions' export entries,
// then each prepared module is assembled into arm64 code in executable
// memory and released when it is dropped. Nothing generated runs.
#include "drux/jit/drux_jit_main.h"

void fuzz_codegen_init(void)
{
    druxasm_init();
    init_emulator();
}
