#include "drux/jit/drux_jit_memory.h"

asmjit::JitAllocator* drux_jit_new_allocator(void)
{
    asmjit::JitAllocator::CreateParams params;
    params.options = asmjit::JitAllocatorOptions::kNone;  // no dual mapping
    params.blockSize = DRUX_JIT_BLOCK_SIZE;
    auto* allocator = new asmjit::JitAllocator(&params);

    // Probe: the single mapping must give one address for both views.
    void *rx, *rw;
    if (allocator->alloc(&rx, &rw, 1) != asmjit::kErrorOk) {
        delete allocator;
        return nullptr;
    }
    allocator->release(rx);
    if (rx != rw) {
        delete allocator;
        return nullptr;
    }
    return allocator;
}

void drux_jit_write_access(bool writable)
{
    asmjit::VirtMem::protectJitMemory(writable ? asmjit::VirtMem::ProtectJitAccess::kReadWrite
                                               : asmjit::VirtMem::ProtectJitAccess::kReadExecute);
}

void drux_jit_flush_icache(const void* start, size_t size)
{
    char* p = (char*)start;
    __builtin___clear_cache(p, p + size);
}
