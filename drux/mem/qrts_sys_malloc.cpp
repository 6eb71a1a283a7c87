// The malloc layer over the C library's allocator, and the page sizes.
#include "drux/mem/qrts_sys_malloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

QRTS_LOW_WRITE Uint sys_page_size;
QRTS_LOW_WRITE Uint sys_large_page_size;

void qrts_sys_alloc_init(void)
{
    qrts_sys_init_page_sizes();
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

// Linux names its large pages through transparent huge pages: the size of
// the pages that a PMD maps. A system without them has no large pages.
static Uint qrts_sys_read_large_page_size(void)
{
    FILE* f = fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "r");
    if (!f)
        return 0;
    unsigned long long size = 0;
    if (fscanf(f, "%llu", &size) != 1)
        size = 0;
    fclose(f);
    return (Uint)size;
}

void qrts_sys_init_page_sizes(void)
{
    long page = sysconf(_SC_PAGESIZE);
    sys_page_size = page > 0 ? (Uint)page : 0;
    sys_large_page_size = qrts_sys_read_large_page_size();
}

static SysAllocStat qrts_sys_alloc_options = {-1, -1, -1, -1};

void qrts_init_utils_mem(void)
{
    qrts_sys_alloc_options = SysAllocStat{-1, -1, -1, -1};
}

int sys_alloc_opt(int option, int value) { return 0; }

void sys_alloc_stat(SysAllocStat* stat) { *stat = qrts_sys_alloc_options; }
