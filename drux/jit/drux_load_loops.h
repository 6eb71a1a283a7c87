// Loop clones: a function whose self tail call passes back the binary its
// append built, in the append's register, gets a second copy of its loop
// that the tail call enters, where the append knows the register holds the
// only reference to the binary's view; a function whose bs_match over an
// argument's context starts a loop passing the context back gets one that
// keeps the context's position in registers (drux_load_loops.cpp).
#pragma once

#include "drux/code/drux_load.h"

// Label numbers past the file's own that the clones of one module may use.
inline constexpr int DRUX_LOOP_SPARE_LABELS = 64;

// Starts watching the module's functions (not while coverage is counted).
void drux_loop_clone_start(DruxPreparedCode* stp);
// Looks at an instruction about to be emitted, its operands converted.
// *taken: it was a self tail call that the clone replaced (the clone is
// emitted). False when emitting failed (reported).
bool drux_loop_clone_watch(DruxPreparedCode* stp, DruxOp* op, bool* taken);
void drux_loop_clone_free(DruxPreparedCode* stp);

// Emits specific instruction `specific` of converted operands once more,
// with the loader's bookkeeping after it (drux_load_backend.cpp).
bool drux_load_emit_again(DruxPreparedCode* stp, int specific, DruxOp* op);
