// STAND-IN for the aux-work requests of the scheduler layer
// (drux/mem/qrts_alloc_aux_work.h), until the schedulers exist.
//
// The requests only wake or time a scheduler thread that owns an instance.
// Without schedulers no such thread exists: the threads that own instances
// (tests and tools that create them) drain their queues in their own
// allocator calls and by calling qrts_alloc_handle_delayed_dealloc,
// qrts_alcu_fix_alloc_shrink and qrts_mseg_cache_check themselves. So there
// is nobody to wake, and the requests do nothing.
#include "drux/mem/qrts_alloc_aux_work.h"

void qrts_alloc_notify_delayed_dealloc(int) {}

void qrts_alloc_ensure_handle_delayed_dealloc_call(int) {}

void qrts_set_aux_work_timeout(int, unsigned, int) {}
