// Memory's bottom: the malloc layer behind the dispatch table for
// every kind that the allocator framework does not serve, and the page sizes
// that the memory mappers work in.
//
// The malloc-layer functions take the arguments of the dispatch entries; the
// type and extra word are not used.
#pragma once

#include "drux/mem/qrts_alloc.h"

void qrts_sys_alloc_init(void);
void* qrts_sys_alloc(QrtsAlcType type, void* extra, Uint size);
void* qrts_sys_realloc(QrtsAlcType type, void* extra, void* block, Uint size);
void qrts_sys_free(QrtsAlcType type, void* extra, void* block);

// Aligned forms; realloc is allocate, copy and free.
void* qrts_sys_aligned_alloc(Uint alignment, Uint size);
void* qrts_sys_aligned_realloc(Uint alignment, void* block, Uint new_size, Uint old_size);
void qrts_sys_aligned_free(Uint alignment, void* block);

// The page size (a power of two) and the large page size (0 when the system
// offers none). Start-up fills them with qrts_sys_init_page_sizes before the
// allocators start; they do not change afterwards.
extern Uint sys_page_size;
extern Uint sys_large_page_size;
void qrts_sys_init_page_sizes(void);

// Options of the system allocator; -1 for an option not set.
struct SysAllocStat {
    Sint32 trim_threshold;  // shown as "option tt"
    Sint32 top_pad;         // shown as "option tp"
    Sint32 mmap_threshold;
    Sint32 mmap_max;
};

void qrts_init_utils_mem(void);
// No option is accepted: returns 0.
int sys_alloc_opt(int option, int value);
void sys_alloc_stat(SysAllocStat* stat);
