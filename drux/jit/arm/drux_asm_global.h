// The global assembler: the shared code fragments that module code calls
// instead of emitting the same code in every module, built once at start-up
// into one block of executable memory, and the lookup of a fragment's (or an
// inner label's) code address by its number.
#pragma once

#include "drux/jit/arm/drux_asm.h"
#include "drux/jit/arm/drux_global_labels.h"

class DruxGlobalAssembler : public DruxAssembler {
public:
    // Assembles every fragment into memory of the allocator (the calling
    // thread's JIT memory write-protected afterwards); with -JDdump the
    // listing is "drux_asm_global.asm".
    explicit DruxGlobalAssembler(asmjit::JitAllocator* allocator);

    // The code address of a fragment or inner label.
    const void* get(DruxGlobalLabel label) const { return addresses[(int)label]; }
    static const char* labelName(DruxGlobalLabel label);

private:
    // Emits fragment n at the current position, binding the inner labels it
    // owns.
    void emitFragment(int n);

    asmjit::Label labels[DRUX_GLOBAL_LABEL_COUNT];
    const void* addresses[DRUX_GLOBAL_LABEL_COUNT] = {};
};
