// The allocator information one thread gives about its own instances (and,
// on the thread that answers for the requester's scheduler, about the shared
// ones): the walk behind the allocator-information request, whose request
// and reply side is drux/proc/qrts_alloc_requests.h. Entries are
// {Component, InstanceIndex, Info}, built in two passes (a sizing pass with
// szp, then a building pass with hpp).
#pragma once

#include "drux/mem/qrts_alloc.h"
#include "drux/qmb_term.h"

// Components besides the allocator numbers 1 to QRTS_ALC_A_COUNT - 1.
enum : byte {
    QRTS_ALLOC_INFO_ALLOC_UTIL = QRTS_ALC_A_COUNT,
    QRTS_ALLOC_INFO_MSEG_ALLOC,
    QRTS_ALLOC_INFO_MMAP,
    QRTS_ALLOC_INFO_LAST = QRTS_ALLOC_INFO_MMAP,
};
static_assert(QRTS_ALLOC_INFO_LAST == 15, "alloc_util 13, mseg_alloc 14, qrts_mmap 15");

// What is asked.
struct QrtsAllocInfoSpec {
    int only_sz;      // sizes only
    int internal;     // the fixed-size lists of pool-enabled instances too
    Uint req_sched;   // the thread index that adds the shared entries (0: the requester was on no normal scheduler)
    byte comps[QRTS_ALLOC_INFO_LAST + 1];  // in request order, ended by 0
};

// Reads allocs, a list of component names (allocator names, alloc_util,
// mseg_alloc, qrts_mmap), into spec->comps; false when it is not a proper
// list of distinct known names.
bool qrts_alloc_info_components(QrtsAllocInfoSpec* spec, Term allocs);

// Makes the atoms of every instance of the components exist; atoms take no
// heap words, but must exist before a sizing pass.
void qrts_alloc_info_init_atoms(const QrtsAllocInfoSpec* spec);

// The entries of thread index ix, in component order. begin_max_per: the
// maxima since reset start again from the current values.
Term qrts_alloc_info_entries(const QrtsAllocInfoSpec* spec, int ix, int begin_max_per, Term** hpp, Uint* szp);

// The words the entries of thread ix may gain between the two passes: other
// threads go on using the shared instances and the pools meanwhile, and
// lists of blocks by allocator number may gain entries.
Uint qrts_alloc_info_slack(const QrtsAllocInfoSpec* spec, int ix);
