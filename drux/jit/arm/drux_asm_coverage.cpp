// Coverage counters: the update the loader inserts at a function's entry or
// at an executable line when a module is loaded with coverage
// instrumentation.
#include "drux/jit/arm/drux_asm.h"
#include "drux/jit/drux_jit_main.h"

using namespace asmjit;

void DruxModuleAssembler::emit_coverage(void* counters, Uint index, Uint size)
{
    comment("coverage index = %d", (int)index);
    const UWord address = (UWord)counters + index * size;
    mov_address(SCRATCH1, address);
    switch (size) {
    case 1:
        // Any non-zero byte marks the place as covered: the address's own
        // low byte serves when it is not zero, saving a move.
        if (address & 0xFF) {
            a.strb(SCRATCH1.w(), arm::ptr(SCRATCH1));
        } else {
            a.mov(SCRATCH2, imm(1));
            a.strb(SCRATCH2.w(), arm::ptr(SCRATCH1));
        }
        break;
    case 8:
        // Schedulers run the same code at once: the count is one atomic add.
        a.mov(SCRATCH2, imm(1));
        if (hasCpuFeature(CpuFeatures::ARM::kLSE)) {
            a.ldaddal(SCRATCH2, SCRATCH2, arm::ptr(SCRATCH1));
        } else {
            Label again = a.newLabel();
            a.bind(again);
            a.ldaxr(SCRATCH2, arm::ptr(SCRATCH1));
            a.add(SCRATCH2, SCRATCH2, imm(1));
            a.stlxr(SCRATCH3.w(), SCRATCH2, arm::ptr(SCRATCH1));
            a.cbnz(SCRATCH3.w(), again);
        }
        break;
    default:
        break;
    }
}

void druxasm_emit_coverage(DruxModuleAssembler* ma, void* counters, Uint index, Uint size)
{
    ma->emit_coverage(counters, index, size);
}
