// The JIT's start-up settings, as the flag reader sets them and the code
// generator reads them. Header-only, so the flag reader reaches it in every
// build, including those without the code generator.
//
// Set on the main thread during start-up, before any assembler exists, and
// only read afterwards (tests set them between assemblers on one thread).
#pragma once

#include "drux/code/drux_load_settings.h"

// -JDdump: every assembler writes an assembly listing named after its module
// with ".asm" appended, in the current directory.
inline void drux_jit_set_asm_dump(bool on) { qrts_jit_asm_dump = on; }
inline bool drux_jit_asm_dump(void) { return qrts_jit_asm_dump != 0; }
