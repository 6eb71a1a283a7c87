// Requests about the allocators that the threads owning allocator instances
// answer with messages: the allocator information of every such thread
// (drux/meminfo/qrts_alloc_info_entries.h gathers it), and the block scans of
// one instance (drux/meminfo/qrts_alloc_blockscan.h walks it).
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

// Starts an allocator-information request: every thread with allocator
// instances of its own sends c_p a message {ref, InstanceIndex, Entries}
// with the information of the components named in allocs (allocator
// names, alloc_util, mseg_alloc, qrts_mmap), in that order; the thread
// whose index is c_p's scheduler number adds the shared instances. only_sz:
// sizes only; internal: the fixed-size lists of pool-enabled instances
// too. Returns 1 when started, 0 (nothing sent) for a ref that is not a
// local reference or an allocs that is not a proper list of distinct known
// names. On a normal scheduler c_p is the running process, its main lock
// held.
int qrts_request_alloc_info(process* c_p, Term ref, Term allocs, int only_sz, int internal);

// Block scans with a message reply (the rules of
// drux/meminfo/qrts_alloc_blockscan.h): allocation histograms, p getting
// {ref, UnscannedSize, [{Origin, TypeName, {C0, ..., Cwidth-1}}]}, and
// carrier information, p getting {ref, [{AllocatorName, InPool,
// CarrierSize, UnscannedSize, [{AllocatorName, Count, Size}], {F0, ...,
// Fwidth-1}}]}. 1 when a reply will follow, 0 when nothing is sent.
int qrts_request_alloc_histograms(process* p, int alloc_no, int sched_id, int width, Sint start, int flags, Term ref);
int qrts_request_carrier_info(process* p, int alloc_no, int sched_id, int width, Sint start, Term ref);
