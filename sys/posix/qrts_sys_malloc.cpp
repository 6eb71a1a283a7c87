// The malloc layer over the C library's allocator.
#include "sys/posix/qrts_sys_malloc.h"

#include <cstdlib>
#include <cstring>

// Passes each request straight to the C library, ignoring the allocator type and the extra
// pointer. Plain and aligned blocks both end in free, and a failed allocation comes back as null
// for the caller to handle.
void qrts_sys_alloc_init(void)
{
}

void* qrts_sys_alloc(QrtsAlcType, void*, Uint size)
{
    return malloc(size);
}

void* qrts_sys_realloc(QrtsAlcType, void*, void* block, Uint size)
{
    return realloc(block, size);
}

void qrts_sys_free(QrtsAlcType, void*, void* block)
{
    free(block);
}

void* qrts_sys_aligned_alloc(Uint alignment, Uint size)
{
    void* p;
    if (posix_memalign(&p, alignment, size) != 0)
        return nullptr;
    return p;
}

void* qrts_sys_aligned_realloc(Uint alignment, void* block, Uint new_size, Uint old_size)
{
    // On failure the old block is still intact and still the caller's. Otherwise the smaller size
    // is copied: shrinking 4096 bytes to 1024 copies 1024.
    void* p = qrts_sys_aligned_alloc(alignment, new_size);
    if (!p)
        return nullptr;
    memcpy(p, block, old_size < new_size ? old_size : new_size);
    free(block);
    return p;
}

void qrts_sys_aligned_free(Uint, void* block)
{
    free(block);
}
