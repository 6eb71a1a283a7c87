// How many scheduler threads of each kind the runtime runs. Published by
// start-up once the flags are read, before the allocators start (they size
// their per-scheduler instances and pools from the counts); fixed
// afterwards.
#pragma once

#include "base/qrts_base.h"

extern int qrts_no_schedulers;
extern int qrts_no_dirty_cpu_schedulers;
extern int qrts_no_dirty_io_schedulers;
