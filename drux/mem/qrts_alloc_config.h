// Allocator configuration: the start-up parameter record, its defaults, the
// -M flags that change it, and the start of the allocators from it.
//
// qrts_alloc_init (drux/mem/qrts_alloc.h) is configure + start:
//   qrts_alloc_configure   defaults, -M flags (read, checked and removed from
//                          the command line), then the adjustments to the
//                          scheduler counts; no side effects besides argv
//   qrts_alloc_start       locks memory when asked, starts the segment
//                          allocator with both mappers and the allocator
//                          framework (drux/mem/), installs the dispatch
//                          table and starts every enabled kind's instances
//                          with its strategy (one thread-safe instance, or
//                          one per scheduler and dirty allocator instance
//                          plus instance 0 for every other thread)
//
// A disabled kind is served by the malloc layer.
#pragma once

#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_mmap.h"

// Block-search strategies.
#define QRTS_ALC_STRAT_GF 1    // good fit
#define QRTS_ALC_STRAT_BF 2    // best fit
#define QRTS_ALC_STRAT_AF 3    // a fit
#define QRTS_ALC_STRAT_AOFF 4  // address-order first fit

// Block and carrier orders of address-order first fit.
#define QRTS_ALC_ORDER_CHAOS (-1)  // chosen per instance (test allocator only)
#define QRTS_ALC_ORDER_AGE 0
#define QRTS_ALC_ORDER_ADDRESS 1
#define QRTS_ALC_ORDER_ADDRESS_BF 2
#define QRTS_ALC_ORDER_BF 3

#define QRTS_ALC_SIZE_UNLIMITED (~(Uint)0)

struct QrtsAllctr;
struct QrtsAlcFixList;

// Carrier hooks of an instance. Segment hooks (flags: QRTS_MSEG_FLG_2POW for
// a multi-block carrier) and malloc-layer hooks (superaligned for a
// multi-block carrier) store the size obtained back; null on failure.
typedef void* (*QrtsAlcuMsegAllocFn)(QrtsAllctr* allctr, Uint* size, Uint flags);
typedef void* (*QrtsAlcuMsegReallocFn)(QrtsAllctr* allctr, void* seg, Uint old_size, Uint* new_size);
typedef void (*QrtsAlcuMsegDeallocFn)(QrtsAllctr* allctr, void* seg, Uint size, Uint flags);
typedef void* (*QrtsAlcuSysAllocFn)(QrtsAllctr* allctr, Uint* size, int superaligned);
typedef void* (*QrtsAlcuSysReallocFn)(QrtsAllctr* allctr, void* ptr, Uint* size, Uint old_size, int superaligned);
typedef void (*QrtsAlcuSysDeallocFn)(QrtsAllctr* allctr, void* ptr, Uint size, int superaligned);

// The framework's start parameters of one kind; the framework copies them.
// Sizes in bytes; rsbcst, rsbcmt, rmbcmt, acul and acful in percent.
struct QrtsAllctrInit {
    const char* name_prefix;  // the allocator name less "alloc": "sl_", "literal_", ...
    int alloc_no;
    int alloc_strat;  // set when the kind starts
    int force;        // enabled whatever enable says
    int ix;           // instance index, set when the instance starts
    int ts;           // thread safe
    int tspec;
    int tpref;
    int ramv;   // realloc always moves
    int atags;  // 0, 1, or 2 (tags hold code addresses)
    int cp;     // carrier pool: an allocator number, -1 none
    int main_carrier;  // instance 0 has a main carrier
    Uint sbct;
    Uint asbcst;
    Uint rsbcst;
    Uint rsbcmt;
    Uint rmbcmt;
    Uint mmbcs;
    Uint mmsbc;
    Uint mmmbc;
    Uint lmbcs;
    Uint smbcs;
    Uint mbcgs;
    Uint acul;
    Uint acful;
    Uint acnl;
    Uint acfml;
    QrtsAlcFixList* fix;        // fix_alloc: the instance's 15 lists, set at start
    const Uint* fix_type_size;  // fix_alloc: sizes of its 15 fixed-size types
    // Optional carrier hooks; the defaults call the segment allocator and the
    // malloc layer. With segment hooks only, every carrier comes from them;
    // with malloc-layer hooks only, every carrier from those.
    QrtsAlcuMsegAllocFn mseg_alloc;
    QrtsAlcuMsegReallocFn mseg_realloc;
    QrtsAlcuMsegDeallocFn mseg_dealloc;
    QrtsMmapper* mseg_mmapper;  // the mapper the segment hooks use
    QrtsAlcuSysAllocFn sys_alloc;
    QrtsAlcuSysReallocFn sys_realloc;
    QrtsAlcuSysDeallocFn sys_dealloc;
};

struct QrtsAllctrKindInit {
    int enable;  // served by the framework; 0: by the malloc layer
    int t;       // 0 one instance; > 0 thread-specific; < 0 thread-preferred
    int may_disable;
    int may_thread;
    int may_migrate;
    int as;  // QRTS_ALC_STRAT_*
    QrtsAllctrInit init;
    Uint mbsd;      // good fit
    int ao;         // best fit: address order
    int blk_order;  // address-order first fit
    int crr_order;
    // Still the defaults (cleared by the flag); carrier sizes given by flags
    // are not scaled to the scheduler count.
    int default_mmbcs;
    int default_lmbcs;
    int default_smbcs;
    int default_mmmbc;
};

struct QrtsAllocInit {
    struct {  // segment allocator
        Uint amcbf;
        Uint rmcbf;
        Uint mcs;
        Uint nos;   // schedulers
        Uint ndai;  // dirty allocator instances
    } mseg;
    QrtsMmapInit mmap;      // default mapper
    QrtsMmapInit lit_mmap;  // literal mapper
    int trim_threshold;     // malloc layer, bytes
    int top_pad;
    int dirty_alloc_insts;
    struct {  // framework-wide
        Uint ycs;
        Uint mmc;
        int sac;
        int madtn;  // give pages back with MADV_DONTNEED rather than MADV_FREE
        int atags_code;
    } alloc_util;
    int lock_physical_memory;
    QrtsAllctrKindInit kind[QRTS_ALC_A_COUNT];  // by allocator number; 0 and sys_alloc unused
};

// Dirty allocator instances, fixed by qrts_alloc_init.
extern int qrts_no_dirty_alloc_instances;

// Fills init from the defaults and the -M flags of argv (when argc and argv
// are given), removing the flags and their values from argv and updating
// *argc. A bad flag prints its error and the usage text and ends the runtime.
void qrts_alloc_configure(QrtsAllocInit* init, int* argc, char** argv, int schedulers, int dirty_cpu_schedulers);

// Locks memory when asked, starts both mappers, the framework and every
// enabled kind, and installs the dispatch table. Once, on the main thread.
void qrts_alloc_start(QrtsAllocInit* init);

// Allocator-information requests come from this pre-allocator (one pool per
// scheduler) when the caller is a normal scheduler.
#define QRTS_ALLOC_INFO_REQUEST_SIZE 128
struct QrtsSspa;
extern QrtsSspa* qrts_alloc_info_sspa;

// The record qrts_alloc_init started with; for the allocator framework.
const QrtsAllocInit* qrts_alloc_init_settings(void);
