// The segment allocator: carriers for the allocator framework, as segments of
// whole pages from the default memory mapper, with a small cache of segments
// given back per instance so that most carriers cost no system call.
//
// Instances: 0 for requests without sched_spec and for threads without
// allocator data (locked), 1..nos for the normal schedulers (their own
// thread only, no lock), nos+1..nos+ndai for the dirty allocator instances
// (locked). A thread's instance is the index in its QrtsThrAllocData.
//
// The cache of an instance holds at most 30 segments: power-of-two segments
// (multi-block carriers) in one list per size from 16384 to 2^31 bytes,
// others in one list; the newest at each list's head. A segment given back
// to a full cache evicts the oldest other segment, never a power-of-two one.
// A periodic check (aux work MSEG_CACHE_CHECK) unmaps one cached segment per
// run, the smallest power-of-two segments first.
#pragma once

#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_mmap.h"
#include "threads/include/internal/qthr_mutex.h"

// The segment is a multi-block carrier: super-aligned, power-of-two size.
#define QRTS_MSEG_FLG_2POW 1

#define QRTS_MSEG_UNIT_SIZE QRTS_SUPERALIGNED_SIZE
#define QRTS_MSEG_MAX_CACHE_SIZE 30
#define QRTS_MSEG_POWERED_LISTS 18  // 2^14 .. 2^31

// Per-call options; every allocator instance holds its own copy.
struct QrtsMsegOpt {
    int cache;           // segments may be cached and taken from the cache
    int preserve;        // growing keeps the content
    Uint abs_shrink_th;  // a shrink by less than this ...
    Uint rel_shrink_th;  // ... and by less than this percent keeps the segment
    int sched_spec;      // the calling thread's instance rather than instance 0
};

extern const QrtsMsegOpt qrts_mseg_default_opt;

struct QrtsMsegInit {
    Uint amcbf;  // absolute maximum cache bad fit, bytes
    Uint rmcbf;  // relative maximum cache bad fit, percent
    Uint mcs;    // maximum cached segments (at most 30 are)
    Uint nos;    // normal schedulers
    Uint ndai;   // dirty allocator instances
    QrtsMmapInit mmap;      // the default mapper
    QrtsMmapInit lit_mmap;  // the literal mapper
};

// A call counter: `no` counts to 999999999, then carries into giga_no.
struct QrtsMsegCallCounter {
    Uint32 giga_no;
    Uint32 no;
};

#define QRTS_MSEG_CALL_LIST(X) \
    X(alloc)                   \
    X(dealloc)                 \
    X(realloc)                 \
    X(create)                  \
    X(create_resize)           \
    X(destroy)                 \
    X(recreate)                \
    X(clear_cache)             \
    X(check_cache)

// A cached segment; lists are circular with the head as sentinel ("head" is
// the newest element, the sentinel's prev the oldest).
struct QrtsMsegCacheNode {
    Uint size;
    void* seg;
    QrtsMsegCacheNode* next;
    QrtsMsegCacheNode* prev;
};

// One instance. Every field is guarded by mtx on a thread-safe instance and
// belongs to the instance's own thread otherwise.
struct QRTS_CACHE_ALIGNED QrtsMsegAllctr {
    int ix;
    int is_init_done;  // the cache check may be armed
    int is_thread_safe;
    qthr_mutex mtx;
    int is_cache_check_scheduled;
    QrtsMsegCacheNode cache[QRTS_MSEG_MAX_CACHE_SIZE];
    QrtsMsegCacheNode cache_unpowered;
    QrtsMsegCacheNode cache_powered[QRTS_MSEG_POWERED_LISTS];
    QrtsMsegCacheNode cache_free;
    Uint cache_size;
    Uint cache_hits;
    struct {
        Uint watermark;
        Uint current_no;  // segments handed out (cached ones not counted)
        Uint current_sz;
        Uint max_no;
        Uint max_sz;
        Uint max_ever_no;
        Uint max_ever_sz;
    } segments;
    Uint max_cache_size;
    Uint amcbf;
    Uint rmcbf;
    struct {
#define QRTS_MSEG_X(name) QrtsMsegCallCounter name;
        QRTS_MSEG_CALL_LIST(QRTS_MSEG_X)
#undef QRTS_MSEG_X
    } calls;
};

// Creates the instances and starts both mappers. Once, from qrts_alloc_init.
void qrts_mseg_init(const QrtsMsegInit* init);
// Marks the calling thread's instance ready for the cache check.
void qrts_mseg_late_init(void);

void* qrts_mseg_alloc_opt(QrtsAlcType type, Uint* size, Uint flags, const QrtsMsegOpt* opt);
void qrts_mseg_dealloc_opt(QrtsAlcType type, void* seg, Uint size, Uint flags, const QrtsMsegOpt* opt);
void* qrts_mseg_realloc_opt(QrtsAlcType type, void* seg, Uint old_size, Uint* new_size, Uint flags,
                            const QrtsMsegOpt* opt);
void* qrts_mseg_alloc(QrtsAlcType type, Uint* size, Uint flags);
void qrts_mseg_dealloc(QrtsAlcType type, void* seg, Uint size, Uint flags);
void* qrts_mseg_realloc(QrtsAlcType type, void* seg, Uint old_size, Uint* new_size, Uint flags);

// Trims the calling thread's instance by one segment (aux work).
void qrts_mseg_cache_check(void);
// Unmaps every cached segment of the calling thread's instance, then of
// instance 0 (the malloc layer calls it when memory runs short).
void qrts_mseg_clear_cache(void);
// Segments handed out by the instance the options select.
Uint qrts_mseg_no(const QrtsMsegOpt* opt);
Uint qrts_mseg_unit_size(void);

// The instance of index ix (0 .. nos + ndai); for the information functions
// and tests.
QrtsMsegAllctr* qrts_mseg_instance(int ix);

// An instance's mutex, when it is thread-safe: the information functions
// (drux/meminfo/qrts_mseg_info.h) hold it while they read the instance.
QRTS_FORCE_INLINE void qrts_mseg_lock(QrtsMsegAllctr* ma)
{
    if (ma->is_thread_safe)
        qthr_mutex_lock(&ma->mtx);
}
QRTS_FORCE_INLINE void qrts_mseg_unlock(QrtsMsegAllctr* ma)
{
    if (ma->is_thread_safe)
        qthr_mutex_unlock(&ma->mtx);
}
