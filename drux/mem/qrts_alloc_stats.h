// How much memory the runtime uses and how its allocators are set up, for
// the system-information functions, the break menu and crash dumps.
//
// Each function either prints to a print target (a section of a crash dump)
// or builds its answer on the heap of a process (two passes: size, then
// build); the process's main lock is released while sizes are gathered.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

// The memory categories, in their fixed order.
#define QRTS_MEMORY_CATEGORY_LIST(X) \
    X(TOTAL, total)                  \
    X(PROCESSES, processes)          \
    X(PROCESSES_USED, processes_used) \
    X(SYSTEM, system)                \
    X(ATOM, atom)                    \
    X(ATOM_USED, atom_used)          \
    X(BINARY, binary)                \
    X(CODE, code)                    \
    X(QTS, qts)

// which: the non-value for all categories, a category atom (the answer is
// the number), a list of category atoms ({Category, Bytes} pairs in the
// order asked, repeats ignored), or []. Returns notsup unless every kind
// from temp_alloc to driver_alloc is an enabled framework kind, badarg for
// anything else; with a print target prints the "=memory" section.
Term qrts_memory(void* print_to, void* print_arg, process* p, Term which);
// The runtime's fixed areas: the "=allocated_areas" section, or the list of
// {Name, Bytes} and {Name, Reserved, Used}.
Term qrts_allocated_areas(void* print_to, void* print_arg, process* p);
// The names of the kinds that can run on the framework, temp_alloc to
// driver_alloc.
Term qrts_alloc_util_allocators(process* p);
// {undefined, [], Features, Settings}: every allocator's configuration.
Term qrts_allocator_options(process* p);
// The malloc layer's options: e, m, and tt and tp when it reports them.
Term qrts_sys_alloc_options(void* print_to, void* print_arg, Uint** hpp, Uint* szp);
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
// The allocator sections of a crash dump or the break menu.
void qrts_allocator_info(void* print_to, void* print_arg);
// {Allocator, sbct, Bytes}: changes the single-block-carrier threshold of
// every instance of a kind at run time. ok, notsup, or badarg raised (the
// process's failure reason set and the non-value returned).
Term qrts_alloc_set_dyn_param(process* p, Term tuple);
