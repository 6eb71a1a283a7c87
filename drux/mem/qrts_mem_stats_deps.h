// What the memory statistics read of higher layers: the sizes of their
// tables outside the allocators.
#pragma once

#include "base/qrts_base.h"

// Term storage (drux/db/): what the tables use besides qts_alloc.
Uint qrts_get_qts_misc_mem_size(void);
