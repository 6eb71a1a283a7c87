// The boot-module table's access functions.
#include "sys/posix/qrts_preload.h"

// Hands out the shared boot table itself; entries' bytes are likewise lent, uncopied, so
// sys_preload_end has nothing to release.
const QrtsPreloaded* sys_preloaded(void)
{
    return qrts_boot_table;
}

const byte* sys_preload_begin(const QrtsPreloaded* entry)
{
    return entry->bytes;
}

void sys_preload_end(const QrtsPreloaded*) {}
