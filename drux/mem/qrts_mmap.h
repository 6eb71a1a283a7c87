// Memory mappers: hand out segments (ranges of whole pages that become
// allocator carriers) either as fresh operating-system mappings or cut out of
// the mapper's super carrier, one range of address space reserved at
// start-up and managed here.
//
// Two mappers exist. qrts_dflt_mmapper serves the segment allocator; with the
// default options it has no super carrier. qrts_literal_mmapper serves
// literal memory: a 1 GB super carrier and never an operating-system mapping,
// so that every literal lies in the literal range (drux/mem/qrts_literal_range.h).
//
// Super-carrier layout, low to high addresses:
//
//   [start, sa.bot)     descriptor area: 64-byte free-segment descriptors
//   [sa.bot, sa.top)    super-aligned (sa) area, grows up
//   [sa.top, sua.bot)   the gap, never handed out as it is
//   [sua.bot, sua.top)  super-unaligned (sua) area, grows down
//
// A segment belongs to the sa side when its address is below sa.top, else to
// the sua side. Each side keeps its free segments in a map of two balanced
// trees: by size for best fit, and by address for merging neighbours. Free
// neighbours merge at once, and each area shrinks back when the segment at its
// inner edge is freed.
#pragma once

#include <atomic>

#include "base/qrts_base.h"
#include "threads/include/internal/qthr_mutex.h"

// Flags of qrts_mmap and qrts_mremap.
#define QRTS_MMAPFLG_OS_ONLY 1            // never use the super carrier
#define QRTS_MMAPFLG_SUPERCARRIER_ONLY 2  // never map from the operating system
#define QRTS_MMAPFLG_SUPERALIGNED 4       // address and size multiples of QRTS_SUPERALIGNED_SIZE

#define QRTS_SUPERALIGNED_SIZE ((Uint)16384)

// Start parameters of one mapper.
struct QrtsMmapInit {
    Uint scs;     // super-carrier size in bytes; 0: no super carrier
    int sco;      // super carrier only: no operating-system mappings
    Uint scrfsd;  // free-segment descriptors reserved inside the carrier (at least 100 are)
    int scrpm;    // commit the whole carrier at start instead of segment by segment
    int lp;       // align a committed carrier to the large page size
};

// Default mapper: no super carrier. Literal mapper: 1 GB, committed lazily.
#define QRTS_MMAP_INIT_DEFAULT_INITER {0, 1, 65536, 1, 0}
#define QRTS_MMAP_INIT_LITERAL_INITER {(Uint)1 << 30, 1, 1024, 0, 0}

// A node of the mapper's balanced trees (AVL), embedded in the descriptors.
struct QrtsMmapNode {
    QrtsMmapNode* left;
    QrtsMmapNode* right;
    Sint height;
};

// One free segment [start, end). Descriptors are cut from pages in 64-byte
// slots; an unused descriptor waits on the mapper's free list, linked
// through size_node.left.
struct QrtsFreeSegDesc {
    QrtsMmapNode size_node;
    QrtsMmapNode addr_node;
    byte* start;
    byte* end;
};
static_assert(sizeof(QrtsFreeSegDesc) == 64, "a descriptor fills one 64-byte slot");

// The free segments of one side. Size orders:
//   sa map:  super-aligned usable size align_down(end) - align_up(start),
//            then start ascending;
//   sua map: end - start, then start descending.
// So the leftmost segment of at least a size is the best fit, and among equal
// sizes the lowest address (sa) or the highest (sua) wins.
struct QrtsFreeSegMap {
    QrtsMmapNode* size_root;
    QrtsMmapNode* addr_root;  // by start, ascending
    int sa_order;
    Uint nseg;
};

struct QrtsMmapArea {
    byte* top;
    byte* bot;
    QrtsFreeSegMap map;
};

struct QrtsMmapper {
    // Fixed at start: how carrier memory is committed and given back.
    int (*reserve_physical)(byte* p, Uint size);
    void (*unreserve_physical)(byte* p, Uint size);
    int supercarrier;
    int no_os_mmap;

    // Everything below up to size.os_used is guarded by mtx.
    QrtsMmapArea sua;
    QrtsMmapArea sa;
    qthr_mutex mtx;
    struct {
        QrtsFreeSegDesc* free_list;
        byte* uncut_start;  // [uncut_start, uncut_end): descriptor area not yet cut
        byte* uncut_end;
        byte* new_area_hint;  // where the next operating-system descriptor page is asked for
        Uint reserved;        // descriptor slots in the descriptor area
    } desc;
    struct {
        Uint free_seg_descs;  // descriptors cut so far
        Uint free_segs_curr;  // descriptors in use: one per free segment
        Uint free_segs_max;
    } no;
    struct {
        Uint sc_total;
        Uint sc_used;  // also counts the descriptor area
        Uint sc_used_sa;
        Uint sc_used_sua;
        // Bytes mapped from the operating system. Changed without the mutex by
        // every thread that maps, hence atomic.
        std::atomic<Uint> os_used;
    } size;
};

extern QrtsMmapper qrts_dflt_mmapper;
extern QrtsMmapper qrts_literal_mmapper;

// Sets a mapper up once; for qrts_literal_mmapper it also publishes the
// literal range. Start-up failures end the runtime with status 1.
void qrts_mmap_init(QrtsMmapper* mm, const QrtsMmapInit* init);

// A segment of at least *size bytes, with the size obtained stored back;
// null and *size 0 when none can be had.
void* qrts_mmap(QrtsMmapper* mm, int flags, Uint* size);
void qrts_munmap(QrtsMmapper* mm, int flags, void* p, Uint size);
// Resizes in place or moves (map, copy, unmap). Null when it cannot; the old
// segment is then untouched.
void* qrts_mremap(QrtsMmapper* mm, int flags, void* p, Uint old_size, Uint* new_size);
int qrts_mmap_in_supercarrier(QrtsMmapper* mm, void* p);

// Changes the access protection of a range; the system call's result.
int qrts_mem_guard(void* p, Uint size, int readable, int writable);

// The commit function of a carrier whose physical memory was reserved at
// start-up: nothing to do.
int qrts_mmap_commit_nothing(byte* p, Uint size);

QRTS_FORCE_INLINE QrtsFreeSegDesc* qrts_mmap_desc_of_addr_node(QrtsMmapNode* n)
{
    return (QrtsFreeSegDesc*)((byte*)n - offsetof(QrtsFreeSegDesc, addr_node));
}

// A consistent copy of a mapper's counters, read under its mutex.
struct QrtsMmapStats {
    Uint sc_total;
    Uint sa_total;   // sa.top - sa.bot
    Uint sua_total;  // sua.top - sua.bot
    Uint sc_used;
    Uint sc_used_sa;
    Uint sc_used_sua;
    Uint free_segs_curr;
    Uint free_segs_max;
    Uint free_seg_descs;
    Uint reserved;
    Uint sa_free_segs;
    Uint sua_free_segs;
    Uint os_used;
};
void qrts_mmap_stats(QrtsMmapper* mm, QrtsMmapStats* stats);

// Calls fn for every free segment of one side (sua 0: sa map, 1: sua map) in
// ascending address order, under the mapper's mutex; fn must not call the
// mapper.
void qrts_mmap_foreach_free_seg(QrtsMmapper* mm, int sua, void (*fn)(void* arg, byte* start, byte* end),
                                void* arg);
