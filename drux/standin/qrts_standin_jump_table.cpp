// STAND-IN for the code generator's jump-table answer
// (drux/code/drux_load_settings.h) in the builds without the code generator
// (the native sanitizer builds); the product build has the real one
// (drux/jit/drux_jit_main.cpp) in its place.
//
// No code generator, no generated instructions to jump to.
#include "drux/code/drux_load_settings.h"

int qrts_drux_jump_table(void) { return 0; }
