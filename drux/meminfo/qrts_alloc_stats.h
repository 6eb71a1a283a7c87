// How much memory the runtime uses and how its allocators are set up, for
// the system-information functions, the break menu and crash dumps.
//
// Each function either prints to a print target (a section of a crash dump)
// or builds its answer on the heap of a process (two passes: size, then
// build); the process's main lock is released while sizes are gathered.
#pragma once

#include "drux/qmb_process.h"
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

// Upward hook into term storage (drux/db/qrts_db.h,
// qrts_get_qts_misc_mem_size), filled by start-up (sys/start/qrts_layers.cpp,
// the tables' step): the bytes its tables use besides qts_alloc. Null
// before the tables exist, when they use none.
extern Uint (*qrts_mem_qts_misc_hook)(void);

// Memory reporters: tables that layers above memory keep outside the
// allocators' accounting, or memory they take from elsewhere, each sized by
// its owner. The owners' start-up registers them (sys/start/qrts_layers.cpp)
// on the main thread before any thread that reads them starts; the list is
// read-only afterwards. The allocated areas show them in registration order
// between the atom table and the distribution table.
#define QRTS_MEM_REPORT_CODE 0x1      // part of the code category
#define QRTS_MEM_REPORT_EXTERNAL 0x2  // not from the allocators: part of total, shown as external_alloc
#define QRTS_MEM_REPORTERS_MAX 16

struct QrtsMemReporter {
    const char* name;     // its area's name
    UWord (*size)(void);  // its bytes now, from any thread
    int flags;            // QRTS_MEM_REPORT_*
};

// Adds reporter (kept by pointer) at the end of the list.
void qrts_mem_add_reporter(const QrtsMemReporter* reporter);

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
// The allocator sections of a crash dump or the break menu.
void qrts_allocator_info(void* print_to, void* print_arg);
// {Allocator, sbct, Bytes}: changes the single-block-carrier threshold of
// every instance of a kind at run time. ok, notsup, or badarg raised (the
// process's failure reason set and the non-value returned).
Term qrts_alloc_set_dyn_param(process* p, Term tuple);
