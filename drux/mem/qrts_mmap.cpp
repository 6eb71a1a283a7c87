// Memory mappers and super carriers (see drux/mem/qrts_mmap.h for the layout).
#include "drux/mem/qrts_mmap.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>

#include "drux/mem/qrts_leak_checker.h"
#include "drux/mem/qrts_literal_range.h"
#include "drux/mem/qrts_sys_malloc.h"
#include "sys/posix/qrts_exit.h"


// Hands out large memory segments and takes them back, either from one address range mapped at
// start-up (the super carrier) or directly through mmap. In the carrier, the sa area grows up from
// the bottom and the sua area grows down from the top, with an unused gap between them. Each area
// keeps its free holes in a map of two AVL trees, one by size for best fit and one by address for
// merging. Requests try the carrier under the mapper's mutex and then the operating system, unless
// flags forbid one. Freeing merges neighbours or widens the gap, and resizing works in place or
// moves.
QrtsMmapper qrts_dflt_mmapper;
QrtsMmapper qrts_literal_mmapper;

QRTS_LOW_WRITE byte* qrts_literals_start;
QRTS_LOW_WRITE Uint qrts_literals_size;

#define QRTS_MMAP_A QRTS_SUPERALIGNED_SIZE
#define QRTS_MMAP_DESC_SIZE ((Uint)sizeof(QrtsFreeSegDesc))
#define QRTS_MMAP_MIN_DESCS 100

// The mask works only when a is a power of two: 0x3001 with a = 0x1000 gives 0x4000, while 0x3000
// stays as it is. Near the top of the address range x + a - 1 wraps to a small number, so sizes
// from callers are bounded before they get here.
static inline UWord align_up(UWord x, Uint a) { return (x + a - 1) & ~(UWord)(a - 1); }
static inline UWord align_down(UWord x, Uint a) { return x & ~(UWord)(a - 1); }
static inline byte* align_up_p(byte* p, Uint a) { return (byte*)align_up((UWord)p, a); }
static inline Uint page_up(Uint x) { return align_up(x, sys_page_size); }

// ---------------------------------------------------------------------------
// The trees: AVL trees over nodes embedded in the descriptors. Keys are
// unique in both orders (ties broken by start address), so a node is found
// by its key alone; a descriptor's key may change only while it is out of the
// tree, except that a start may move within the gap to its neighbours, which
// keeps the address order.

#define QRTS_DESC_OF(node, field) \
    ((QrtsFreeSegDesc*)((byte*)(node) - offsetof(QrtsFreeSegDesc, field)))

// An absent child counts as height 0, so a leaf gets height 1 and node_fix and rebalance need no
// null checks of their own.
static inline Sint node_height(QrtsMmapNode* n) { return n ? n->height : 0; }

static inline void node_fix(QrtsMmapNode* n)
{
    Sint l = node_height(n->left), r = node_height(n->right);
    n->height = 1 + (l > r ? l : r);
}

// Lifts the left child above n and returns it as the new subtree root, which the caller must store
// in place of n. The middle subtree changes parent but keeps its place in the order.
static QrtsMmapNode* rotate_right(QrtsMmapNode* n)
{
    QrtsMmapNode* l = n->left;
    n->left = l->right;
    l->right = n;
    // n is now the child, so its height has to be right before the new root's is derived from it.
    node_fix(n);
    node_fix(l);
    return l;
}

static QrtsMmapNode* rotate_left(QrtsMmapNode* n)
{
    QrtsMmapNode* r = n->right;
    n->right = r->left;
    r->left = n;
    node_fix(n);
    node_fix(r);
    return r;
}

// Restores the AVL rule at n after one of its subtrees changed height by at most one, and returns
// the subtree's new root.
static QrtsMmapNode* rebalance(QrtsMmapNode* n)
{
    node_fix(n);
    Sint b = node_height(n->left) - node_height(n->right);
    if (b > 1) {
        // When the left child leans right, a single rotation would only shift the imbalance.
        // Inserting 30, 10, 20 shows it: at 30 the left height is 2 and the right 0, and 10 has
        // just a right child. Rotating 10 left puts 20 above it, then rotating 30 right leaves 20
        // on top of 10 and 30.
        if (node_height(n->left->left) < node_height(n->left->right))
            n->left = rotate_left(n->left);
        return rotate_right(n);
    }
    if (b < -1) {
        if (node_height(n->right->right) < node_height(n->right->left))
            n->right = rotate_right(n->right);
        return rotate_left(n);
    }
    return n;
}

template <class Less>
static QrtsMmapNode* tree_insert(QrtsMmapNode* root, QrtsMmapNode* x, Less less)
{
    // The node's old links are overwritten here, so a descriptor fresh from the free list, or one
    // just taken out of a tree, can be inserted without clearing it first.
    if (!root) {
        x->left = x->right = nullptr;
        x->height = 1;
        return x;
    }
    if (less(x, root))
        root->left = tree_insert(root->left, x, less);
    else
        root->right = tree_insert(root->right, x, less);
    return rebalance(root);
}

// Unlinks the leftmost node of a non-empty subtree, reports it through min and returns the
// rebalanced rest. The unlinked node keeps stale links, which tree_remove then overwrites.
static QrtsMmapNode* tree_remove_min(QrtsMmapNode* n, QrtsMmapNode** min)
{
    if (!n->left) {
        *min = n;
        return n->right;
    }
    n->left = tree_remove_min(n->left, min);
    return rebalance(n);
}

template <class Less>
static QrtsMmapNode* tree_remove(QrtsMmapNode* root, QrtsMmapNode* x, Less less)
{
    QRTS_ASSERT(root);
    // The node is recognised by its address; less only steers the way down. The bounds that less
    // reads must therefore be the ones x was inserted with, or the search takes a wrong turn and
    // runs into the assertion.
    if (root == x) {
        QrtsMmapNode* l = x->left;
        QrtsMmapNode* r = x->right;
        if (!r)
            return l;
        QrtsMmapNode* m;
        // The smallest node of the right subtree takes x's place, being greater than all on the
        // left and smaller than what remains on the right. Its height is recomputed by rebalance.
        r = tree_remove_min(r, &m);
        m->left = l;
        m->right = r;
        return rebalance(m);
    }
    if (less(x, root))
        root->left = tree_remove(root->left, x, less);
    else
        root->right = tree_remove(root->right, x, less);
    return rebalance(root);
}

// The size measure of a segment in a map's order.
static Uint seg_measure(const QrtsFreeSegMap* map, const byte* start, const byte* end)
{
    // The sua map measures plain length. The sa map counts only what lies between aligned bounds:
    // with an alignment of 0x40000, [0x50000, 0xD0000) is 0x80000 long, but lo is 0x80000 and hi
    // 0xC0000, so it measures 0x40000. A piece with no whole aligned unit measures 0 and can't
    // satisfy a request.
    if (!map->sa_order)
        return (Uint)(end - start);
    UWord lo = align_up((UWord)start, QRTS_MMAP_A), hi = align_down((UWord)end, QRTS_MMAP_A);
    return hi > lo ? hi - lo : 0;
}

struct SizeLess {
    const QrtsFreeSegMap* map;
    bool operator()(QrtsMmapNode* a, QrtsMmapNode* b) const
    {
        QrtsFreeSegDesc* da = QRTS_DESC_OF(a, size_node);
        QrtsFreeSegDesc* db = QRTS_DESC_OF(b, size_node);
        Uint sa = seg_measure(map, da->start, da->end), sb = seg_measure(map, db->start, db->end);
        if (sa != sb)
            return sa < sb;
        // map_best_fit ends at the leftmost of equally large segments. This tie-break makes that
        // the lowest address in the sa map and the highest in the sua map, so both areas fill up
        // at the end away from the gap.
        return map->sa_order ? da->start < db->start : da->start > db->start;
    }
};

struct AddrLess {
    bool operator()(QrtsMmapNode* a, QrtsMmapNode* b) const
    {
        return QRTS_DESC_OF(a, addr_node)->start < QRTS_DESC_OF(b, addr_node)->start;
    }
};

static void map_insert_size(QrtsFreeSegMap* map, QrtsFreeSegDesc* d)
{
    map->size_root = tree_insert(map->size_root, &d->size_node, SizeLess{map});
}

static void map_remove_size(QrtsFreeSegMap* map, QrtsFreeSegDesc* d)
{
    map->size_root = tree_remove(map->size_root, &d->size_node, SizeLess{map});
}

static void map_insert(QrtsFreeSegMap* map, QrtsFreeSegDesc* d)
{
    map_insert_size(map, d);
    map->addr_root = tree_insert(map->addr_root, &d->addr_node, AddrLess{});
    map->nseg++;
}

static void map_remove(QrtsFreeSegMap* map, QrtsFreeSegDesc* d)
{
    map_remove_size(map, d);
    map->addr_root = tree_remove(map->addr_root, &d->addr_node, AddrLess{});
    map->nseg--;
}

// Moves a free segment's bounds; its address order stays as it was.
static void map_resize(QrtsFreeSegMap* map, QrtsFreeSegDesc* d, byte* start, byte* end)
{
    // SizeLess computes the measure from start and end at each comparison, so the node has to
    // leave the size tree while the old bounds are still in place. The address tree isn't touched,
    // as the order of the starts doesn't change.
    map_remove_size(map, d);
    d->start = start;
    d->end = end;
    map_insert_size(map, d);
}

// The smallest segment whose measure is at least size, or null.
static QrtsFreeSegDesc* map_best_fit(const QrtsFreeSegMap* map, Uint size)
{
    QrtsFreeSegDesc* best = nullptr;
    QrtsMmapNode* n = map->size_root;
    while (n) {
        QrtsFreeSegDesc* d = QRTS_DESC_OF(n, size_node);
        // A fit is remembered and the search goes on to the left for a smaller one; a misfit rules
        // out its whole left subtree. With measures 2, 4 and 8 pages and a request for 3, the
        // search settles on 4.
        if (seg_measure(map, d->start, d->end) >= size) {
            best = d;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return best;
}

// The free segment that starts exactly at p, or null.
static QrtsFreeSegDesc* map_starting_at(const QrtsFreeSegMap* map, byte* p)
{
    QrtsMmapNode* n = map->addr_root;
    while (n) {
        QrtsFreeSegDesc* d = QRTS_DESC_OF(n, addr_node);
        if (d->start == p)
            return d;
        n = p < d->start ? n->left : n->right;
    }
    return nullptr;
}

// The free segment that ends exactly at p, or null: the one with the highest
// start below p.
static QrtsFreeSegDesc* map_ending_at(const QrtsFreeSegMap* map, byte* p)
{
    QrtsFreeSegDesc* below = nullptr;
    QrtsMmapNode* n = map->addr_root;
    while (n) {
        QrtsFreeSegDesc* d = QRTS_DESC_OF(n, addr_node);
        if (d->start < p) {
            below = d;
            n = n->right;
        } else {
            n = n->left;
        }
    }
    // Free segments of a map don't overlap, so only the nearest one below p can reach up to it. If
    // that one ends earlier, memory in use lies between.
    return below && below->end == p ? below : nullptr;
}

// ---------------------------------------------------------------------------
// Committing carrier memory. A carrier whose physical memory was reserved at
// start needs nothing; a lazily committed one maps ranges in place.

int qrts_mmap_commit_nothing(byte*, Uint)
{
    return 1;
}

static void uncommit_nothing(byte*, Uint)
{
}

// MAP_FIXED replaces the inaccessible reservation at these addresses with fresh zeroed pages. Any
// former contents are lost, so the range must hold no live data. Returns 0 when the system
// refuses.
static int commit_in_place(byte* p, Uint size)
{
    void* res = mmap(p, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    return res != MAP_FAILED;
}

// Maps the range again inaccessible and without swap: the pages go back to
// the system while the addresses stay reserved.
static void uncommit_in_place(byte* p, Uint size)
{
    void* res =
        mmap(p, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    if (res == MAP_FAILED)
        qrts_exit(QRTS_EXIT_ABORT, "Failed to unreserve memory");
}

static int commit(QrtsMmapper* mm, byte* p, Uint size)
{
    // An empty range counts as committed, because mmap rejects a length of 0.
    return size == 0 || mm->reserve_physical(p, size);
}

static void uncommit(QrtsMmapper* mm, byte* p, Uint size)
{
    // The size can be 0 here when descriptors took the whole leftover piece. Passing that on would
    // make mmap fail, and uncommit_in_place ends the process on failure.
    if (size)
        mm->unreserve_physical(p, size);
}

// ---------------------------------------------------------------------------
// Descriptors.

static void cut_descs(QrtsMmapper* mm, byte* page)
{
    // Splits one writable page into as many descriptors as fit whole; a remainder at the end of
    // the page stays unused.
    Uint n = sys_page_size / QRTS_MMAP_DESC_SIZE;
    QrtsFreeSegDesc* d = (QrtsFreeSegDesc*)page;
    for (Uint i = 0; i < n; i++) {
        // While on the free list a descriptor is in no tree, so size_node.left serves as the list
        // link. It holds the address of the next descriptor, not of a node, and take_free_desc
        // casts it back.
        d[i].size_node.left = (QrtsMmapNode*)mm->desc.free_list;
        mm->desc.free_list = &d[i];
    }
    mm->no.free_seg_descs += n;
}

static QrtsFreeSegDesc* take_free_desc(QrtsMmapper* mm)
{
    QrtsFreeSegDesc* d = mm->desc.free_list;
    if (!d)
        return nullptr;
    mm->desc.free_list = (QrtsFreeSegDesc*)d->size_node.left;
    // A descriptor taken from the list is about to describe a free segment, so the number taken
    // out is also the number of free segments in both maps together. free_desc takes it down
    // again.
    if (++mm->no.free_segs_curr > mm->no.free_segs_max)
        mm->no.free_segs_max = mm->no.free_segs_curr;
    return d;
}

static void free_desc(QrtsMmapper* mm, QrtsFreeSegDesc* d)
{
    d->size_node.left = (QrtsMmapNode*)mm->desc.free_list;
    mm->desc.free_list = d;
    mm->no.free_segs_curr--;
}

static void count_used(QrtsMmapper* mm, byte* p, Uint size)
{
    mm->size.sc_used += size;
    // The side is chosen by comparing with the current sa.top, so whoever moves that bound has to
    // do so before memory in the moved part is counted.
    if (p < mm->sa.top)
        mm->size.sc_used_sa += size;
    else
        mm->size.sc_used_sua += size;
}

// A descriptor from the free list, the descriptor area, a fresh
// operating-system page, or the first page of a free segment; null when none
// of these has one.
static QrtsFreeSegDesc* alloc_desc(QrtsMmapper* mm)
{
    if (QrtsFreeSegDesc* d = take_free_desc(mm))
        return d;
    // The area set aside at start-up is cut one page at a time, as descriptors are needed.
    // cut_descs works on whole pages, so a rest shorter than a page is dropped by moving the start
    // to the end.
    if (mm->desc.uncut_start < mm->desc.uncut_end) {
        cut_descs(mm, mm->desc.uncut_start);
        mm->desc.uncut_start += sys_page_size;
        if ((Uint)(mm->desc.uncut_end - mm->desc.uncut_start) < sys_page_size)
            mm->desc.uncut_start = mm->desc.uncut_end;
        return take_free_desc(mm);
    }
    if (!mm->no_os_mmap) {
        // The hint asks for a place right behind the previous descriptor page; without MAP_FIXED
        // the system may choose another. Mapping outside the carrier leaves the carrier's own
        // space to its users.
        void* page = mmap(mm->desc.new_area_hint, sys_page_size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) {
            mm->desc.new_area_hint = (byte*)page + sys_page_size;
            mm->size.os_used.fetch_add(sys_page_size, std::memory_order_relaxed);  // a statistic only
            cut_descs(mm, (byte*)page);
            return take_free_desc(mm);
        }
    }
    QrtsFreeSegMap* map = &mm->sua.map;
    // The sua map is asked first. In the sa map a segment without a whole aligned unit measures 0,
    // so small pieces there are passed over.
    QrtsFreeSegDesc* d = map_best_fit(map, sys_page_size);
    if (!d) {
        map = &mm->sa.map;
        d = map_best_fit(map, sys_page_size);
    }
    // Free segments aren't committed, so the page must be made writable before cut_descs links
    // descriptors into it. If that fails, the segment stays in its map unchanged and the caller
    // gets null.
    if (d && commit(mm, d->start, sys_page_size)) {
        byte* page = d->start;
        count_used(mm, page, sys_page_size);
        if ((Uint)(d->end - d->start) == sys_page_size) {
            map_remove(map, d);
            // The segment's own descriptor is the first to be reused.
            free_desc(mm, d);
        } else {
            map_resize(map, d, d->start + sys_page_size, d->end);
        }
        cut_descs(mm, page);
        return take_free_desc(mm);
    }
    return nullptr;
}

// Enters the committed free range [s, e) into map. Returns how many bytes at s
// became descriptor memory (0 or a page) when no descriptor was to be had
// elsewhere; those stay committed and in use.
static Uint enter_free_seg(QrtsMmapper* mm, QrtsFreeSegMap* map, byte* s, byte* e)
{
    Uint cut = 0;
    QrtsFreeSegDesc* d = alloc_desc(mm);
    if (!d) {
        // With no descriptor to be had, the range pays for its own: its first page is cut up. This
        // writes to s, which is why callers pass the range in while it is still committed and
        // uncommit only what lies beyond the returned bytes.
        cut_descs(mm, s);
        count_used(mm, s, sys_page_size);
        cut = sys_page_size;
        s += sys_page_size;
        // A range of a single page is used up by this. With pages of 0x1000, [0x10000, 0x11000)
        // becomes descriptors altogether and there is no free segment left to enter.
        if (s == e)
            return cut;
        d = take_free_desc(mm);
    }
    d->start = s;
    d->end = e;
    map_insert(map, d);
    return cut;
}

// ---------------------------------------------------------------------------
// Initialisation.

static byte* os_map(Uint size, int prot, int extra_flags)
{
    void* p = mmap(nullptr, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
    return p == MAP_FAILED ? nullptr : (byte*)p;
}

// A read-write mapping of size bytes aligned to align: when the first try is
// not aligned, map size + align and give back the parts around the aligned
// piece.
static byte* os_map_aligned(Uint size, Uint align)
{
    byte* p = os_map(size, PROT_READ | PROT_WRITE, 0);
    if (!p || (UWord)p % align == 0)
        return p;
    // Suppose 0x40000 bytes are wanted at an alignment of 0x40000 and the larger mapping lands on
    // [0x50000, 0xD0000). The aligned start is 0x80000, so 0x30000 bytes are unmapped in front and
    // 0x10000 behind, from 0xC0000 on. Both sizes must be multiples of the page size for the cuts
    // to fall on page bounds.
    munmap(p, size);
    p = os_map(size + align, PROT_READ | PROT_WRITE, 0);
    if (!p)
        return nullptr;
    byte* aligned = align_up_p(p, align);
    if (aligned > p)
        munmap(p, aligned - p);
    byte* end = p + size + align;
    if (aligned + size < end)
        munmap(aligned + size, end - (aligned + size));
    return aligned;
}

// Sets up a mapper before other threads use it. Every failure ends the process, so a return means
// that the mapper is ready, with or without a super carrier.
void qrts_mmap_init(QrtsMmapper* mm, const QrtsMmapInit* init)
{
    Uint page = sys_page_size;
    // All page rounding is done with masks, which needs a power of two. 0x1000 & 0xFFF is 0 and
    // passes; 0x3000 & 0x2FFF is 0x2000 and is refused.
    if (page == 0 || (page & (page - 1)) != 0)
        qrts_exit(1, "qrts_mmap: Invalid sys_page_size: %lu\n", (unsigned long)page);

    mm->supercarrier = 0;
    mm->no_os_mmap = 0;
    mm->reserve_physical = qrts_mmap_commit_nothing;
    mm->unreserve_physical = uncommit_nothing;
    // Both areas start with null bounds, so without a super carrier qrts_mmap_in_supercarrier is
    // false for every pointer and segments are freed straight to the system.
    mm->sa = QrtsMmapArea{nullptr, nullptr, QrtsFreeSegMap{nullptr, nullptr, 1, 0}};
    mm->sua = QrtsMmapArea{nullptr, nullptr, QrtsFreeSegMap{nullptr, nullptr, 0, 0}};
    mm->desc.free_list = nullptr;
    mm->desc.uncut_start = mm->desc.uncut_end = mm->desc.new_area_hint = nullptr;
    mm->desc.reserved = 0;
    mm->no.free_seg_descs = mm->no.free_segs_curr = mm->no.free_segs_max = 0;
    mm->size.sc_total = mm->size.sc_used = mm->size.sc_used_sa = mm->size.sc_used_sua = 0;
    mm->size.os_used.store(0, std::memory_order_relaxed);  // before any other thread exists
    const qthr_mutex_opt opt = {QTHR_LOCK_RANK_MMAP};
    int res = qthr_mutex_init_opt(&mm->mtx, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");

    if (init->scs != 0) {
        // Refuses sizes so near the top of the range that rounding up to a page would wrap to a
        // tiny carrier.
        if (init->scs > ~(Uint)0 - QRTS_MMAP_A - page)
            qrts_exit(1, "qrts_mmap: Failed to create super carrier of size %lu MB\n",
                      (unsigned long)(init->scs >> 20));
        Uint sc_size = page_up(init->scs);
        byte* start;
        if (init->scrpm) {
            // With physical memory mapped up front, the start is aligned to at least the super
            // alignment, and to the large page size if lp is set and that is bigger.
            Uint align = init->lp && sys_large_page_size > QRTS_MMAP_A ? sys_large_page_size : QRTS_MMAP_A;
            start = os_map_aligned(sc_size, align);
        } else {
            start = os_map(sc_size, PROT_NONE, MAP_NORESERVE);
            mm->reserve_physical = commit_in_place;
            mm->unreserve_physical = uncommit_in_place;
        }
        if (!start)
            qrts_exit(1, "qrts_mmap: Failed to create super carrier of size %lu MB\n",
                      (unsigned long)(init->scs >> 20));

        mm->no_os_mmap = init->sco;
        Uint ndescs = init->scrfsd < QRTS_MMAP_MIN_DESCS ? QRTS_MMAP_MIN_DESCS : init->scrfsd;
        // The division comes first so that the product in the second test can't overflow. The
        // second test leaves room for rounding the end of the descriptors up to the alignment,
        // which puts sa.bot below the end of the carrier.
        if (ndescs > sc_size / QRTS_MMAP_DESC_SIZE || sc_size < page + QRTS_MMAP_DESC_SIZE * ndescs + QRTS_MMAP_A + 1)
            qrts_exit(1, "qrts_mmap: No space for segments in super carrier\n");

        // Descriptors occupy the front of the carrier and both areas begin empty, with the gap
        // filling the rest. If the descriptors end at start + 0x1900 and the alignment is 0x40000,
        // an aligned start gives sa.bot = start + 0x40000. That whole front part counts as used
        // and is available for descriptors.
        mm->sa.bot = mm->sa.top = align_up_p(start + QRTS_MMAP_DESC_SIZE * ndescs, QRTS_MMAP_A);
        mm->sua.bot = mm->sua.top = start + sc_size;
        mm->size.sc_total = sc_size;
        mm->size.sc_used = mm->sa.bot - start;
        mm->desc.reserved = (mm->sa.bot - start) / QRTS_MMAP_DESC_SIZE;
        mm->desc.uncut_start = start;
        mm->desc.uncut_end = mm->sa.bot;
        mm->desc.new_area_hint = start + sc_size;
        mm->supercarrier = 1;
        // The lazily committed carrier is still inaccessible at this point, and cut_descs will
        // write to the descriptor area without committing it.
        if (!init->scrpm && !commit(mm, start, mm->sa.bot - start))
            qrts_exit(1, "qrts_mmap: Failed to reserve physical memory for descriptors\n");
    }

    // The literal range is the carrier without its descriptor area, the same bounds that
    // qrts_mmap_in_supercarrier tests. With no carrier it is empty.
    if (mm == &qrts_literal_mmapper) {
        qrts_literals_start = mm->sa.bot;
        qrts_literals_size = mm->sua.top - mm->sa.bot;
        // Literals never die, and some hold the only reference to a block of
        // another allocator (the Binary of a long atom text, for one): the
        // leak checker scans the range's readable pages as a root.
        qrts_leak_checker_add_root(qrts_literals_start, qrts_literals_size);
    }
}

int qrts_mmap_in_supercarrier(QrtsMmapper* mm, void* p)
{
    // Both areas and the gap between them count as inside, the descriptor area below sa.bot does
    // not. These two outer bounds stay fixed after initialisation, so callers test them without
    // the mutex.
    return (byte*)p >= mm->sa.bot && (byte*)p < mm->sua.top;
}

// ---------------------------------------------------------------------------
// Allocation.

enum ScResult { SC_NONE, SC_DONE, SC_FAILED };

// Carves a segment out of the super carrier, under the mutex. a is the
// page-rounded request, d its super-aligned rounding.
static ScResult sc_alloc(QrtsMmapper* mm, int flags, Uint a, Uint d, byte** res, Uint* size)
{
    if (!(flags & QRTS_MMAPFLG_SUPERALIGNED)) {
        // The sua side first: the best free segment, else the gap's top.
        if (QrtsFreeSegDesc* seg = map_best_fit(&mm->sua.map, a)) {
            byte* p = seg->start;
            if (!commit(mm, p, a))
                return SC_FAILED;
            // An exact fit gives its descriptor back. Otherwise the front of the segment is handed
            // out and the same descriptor goes on describing the rest, so no new one is needed.
            if ((Uint)(seg->end - seg->start) == a) {
                map_remove(&mm->sua.map, seg);
                free_desc(mm, seg);
            } else {
                map_resize(&mm->sua.map, seg, p + a, seg->end);
            }
            mm->size.sc_used += a;
            mm->size.sc_used_sua += a;
            *res = p;
            *size = a;
            return SC_DONE;
        }
        // sa.top never passes sua.bot, so the difference can't wrap. Taking the gap from its top
        // moves sua.bot down: with sua.bot at 0x80000 and a of 0x3000, the segment starts at
        // 0x7D000.
        if ((Uint)(mm->sua.bot - mm->sa.top) >= a) {
            byte* p = mm->sua.bot - a;
            if (!commit(mm, p, a))
                return SC_FAILED;
            mm->sua.bot = p;
            mm->size.sc_used += a;
            mm->size.sc_used_sua += a;
            *res = p;
            *size = a;
            return SC_DONE;
        }
    }

    // The sa map serves every request that gets this far.
    if (QrtsFreeSegDesc* seg = map_best_fit(&mm->sa.map, d)) {
        byte* start = seg->start;
        byte* end = seg->end;
        byte* r = align_up_p(start, QRTS_MMAP_A);
        // The aligned piece can leave a head, a tail or both. If it reaches the segment's end, the
        // old descriptor is enough for the head. Otherwise that descriptor keeps the tail, and a
        // head needs another: taking 0x40000 from [0x70000, 0x100000) at that alignment leaves
        // [0xC0000, 0x100000) and [0x70000, 0x80000).
        if (r + d == end) {
            if (!commit(mm, r, d))
                return SC_FAILED;
            if (r == start) {
                map_remove(&mm->sa.map, seg);
                free_desc(mm, seg);
            } else {
                map_resize(&mm->sa.map, seg, start, r);
            }
        } else {
            // The piece before the aligned start is committed with the
            // segment, so that it can give its first page to descriptors.
            if (!commit(mm, start, r + d - start))
                return SC_FAILED;
            map_resize(&mm->sa.map, seg, r + d, end);
            if (r > start) {
                Uint cut = enter_free_seg(mm, &mm->sa.map, start, r);
                uncommit(mm, start + cut, r - start - cut);
            }
        }
        mm->size.sc_used += d;
        mm->size.sc_used_sa += d;
        *res = r;
        *size = d;
        return SC_DONE;
    }

    if (flags & QRTS_MMAPFLG_SUPERALIGNED) {
        // Grow the sa area into the gap.
        byte* old_top = mm->sa.top;
        // sa.top may be unaligned, since sc_resize moves it to a page bound when an ordinary
        // segment on this side changes size. The bytes skipped up to r become a free segment
        // below.
        byte* r = align_up_p(old_top, QRTS_MMAP_A);
        // r can lie beyond sua.bot when the gap is small. The first comparison keeps the unsigned
        // subtraction from wrapping to a huge size.
        if (r <= mm->sua.bot && (Uint)(mm->sua.bot - r) >= d) {
            if (!commit(mm, old_top, r + d - old_top))
                return SC_FAILED;
            // The bound must move before enter_free_seg runs: if that turns the page at old_top
            // into descriptors, count_used compares it with sa.top to credit the right side.
            mm->sa.top = r + d;
            mm->size.sc_used += d;
            mm->size.sc_used_sa += d;
            if (r > old_top) {
                Uint cut = enter_free_seg(mm, &mm->sa.map, old_top, r);
                uncommit(mm, old_top + cut, r - old_top - cut);
            }
            *res = r;
            *size = d;
            return SC_DONE;
        }

        // Finally an aligned piece inside a sua free segment.
        if (d <= ~(Uint)0 - QRTS_MMAP_A) {
            // The extra alignment unit guarantees a fit wherever the segment starts, as less than
            // one unit is skipped. From 0x45000 with units of 0x40000, r2 is 0x80000 and 0x3B000
            // bytes are skipped. It also means that a tail is always left.
            if (QrtsFreeSegDesc* seg = map_best_fit(&mm->sua.map, d + QRTS_MMAP_A)) {
                byte* start = seg->start;
                byte* end = seg->end;
                byte* r2 = align_up_p(start, QRTS_MMAP_A);
                if (r2 == start) {
                    if (!commit(mm, r2, d))
                        return SC_FAILED;
                    map_resize(&mm->sua.map, seg, r2 + d, end);
                } else {
                    // The tail needs a descriptor of its own: commit it too so
                    // that it can give its first page to one.
                    if (!commit(mm, r2, end - r2))
                        return SC_FAILED;
                    map_resize(&mm->sua.map, seg, start, r2);
                    Uint cut = enter_free_seg(mm, &mm->sua.map, r2 + d, end);
                    uncommit(mm, r2 + d + cut, end - (r2 + d) - cut);
                }
                mm->size.sc_used += d;
                mm->size.sc_used_sua += d;
                *res = r2;
                *size = d;
                return SC_DONE;
            }
        }
    }
    return SC_NONE;
}

// Takes the wanted size in sizep and writes back the size really given, or 0 along with a null
// result. The caller has to keep the returned size, because qrts_munmap and qrts_mremap need it.
void* qrts_mmap(QrtsMmapper* mm, int flags, Uint* sizep)
{
    Uint req = *sizep == 0 ? 1 : *sizep;
    // Leaves room for both roundings below and for the extra unit that os_map_aligned adds, so
    // none of these sums wraps.
    if (req > ~(Uint)0 - 2 * QRTS_MMAP_A) {
        *sizep = 0;
        return nullptr;
    }
    Uint a = page_up(req);
    Uint d = align_up(a, QRTS_MMAP_A);
    Uint os_size = a;

    if (mm->supercarrier && !(flags & QRTS_MMAPFLG_OS_ONLY)) {
        byte* res = nullptr;
        Uint size = 0;
        qthr_mutex_lock(&mm->mtx);
        ScResult r = sc_alloc(mm, flags, a, d, &res, &size);
        qthr_mutex_unlock(&mm->mtx);
        if (r == SC_DONE) {
            *sizep = size;
            return res;
        }
        // SC_FAILED means that addresses were found but could not be committed; the request ends
        // there. Only SC_NONE, no fitting place, goes on to the operating system.
        if (r == SC_FAILED) {
            *sizep = 0;
            return nullptr;
        }
        // After the carrier had no room, even an ordinary request is mapped with the super-aligned
        // size, though without an aligned start.
        os_size = d;
    }

    if (!(flags & QRTS_MMAPFLG_SUPERCARRIER_ONLY) && !mm->no_os_mmap) {
        byte* p;
        if (flags & QRTS_MMAPFLG_SUPERALIGNED) {
            os_size = d;
            p = os_map_aligned(os_size, QRTS_MMAP_A);
        } else {
            p = os_map(os_size, PROT_READ | PROT_WRITE, 0);
        }
        if (p) {
            mm->size.os_used.fetch_add(os_size, std::memory_order_relaxed);  // a statistic only
            *sizep = os_size;
            return p;
        }
    }
    *sizep = 0;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Freeing.

// Enters the freed range [s, e) of one side into its map, merging it with
// free neighbours. Returns the bytes at s that became descriptor memory.
static Uint merge_free(QrtsMmapper* mm, QrtsFreeSegMap* map, byte* s, byte* e)
{
    QrtsFreeSegDesc* prev = map_ending_at(map, s);
    QrtsFreeSegDesc* next = map_starting_at(map, e);
    // With [0x10000, 0x12000) and [0x15000, 0x18000) free, freeing [0x12000, 0x15000) joins all
    // three into [0x10000, 0x18000). One descriptor becomes spare, and next_end is read before it
    // goes back to the list.
    if (prev && next) {
        byte* next_end = next->end;
        map_remove(map, next);
        free_desc(mm, next);
        map_resize(map, prev, prev->start, next_end);
        return 0;
    }
    if (next) {
        map_resize(map, next, s, next->end);
        return 0;
    }
    if (prev) {
        map_resize(map, prev, prev->start, e);
        return 0;
    }
    // Only a range with no free neighbour needs a descriptor of its own, so this is the one case
    // that can return a non-zero cut.
    return enter_free_seg(mm, map, s, e);
}

void qrts_munmap(QrtsMmapper* mm, int, void* ptr, Uint size)
{
    byte* p = (byte*)ptr;
    // The address alone tells where the segment came from. The size must be the one qrts_mmap or
    // qrts_mremap reported, as no record is kept of segments in use.
    if (!qrts_mmap_in_supercarrier(mm, p)) {
        mm->size.os_used.fetch_sub(size, std::memory_order_relaxed);  // a statistic only
        munmap(p, size);
        return;
    }

    qthr_mutex_lock(&mm->mtx);
    byte* e = p + size;
    Uint cut = 0;
    if (p < mm->sa.top) {
        // The full size is taken off first. If part of the range turns into descriptors,
        // count_used adds that page back.
        mm->size.sc_used -= size;
        mm->size.sc_used_sa -= size;
        // A segment at the edge goes back to the gap, together with a free segment just below it,
        // so no free segment is left touching the gap. With sa.top at 0xC0000 and [0x40000,
        // 0x80000) free, freeing [0x80000, 0xC0000) lowers sa.top to 0x40000.
        if (e == mm->sa.top) {
            if (QrtsFreeSegDesc* prev = map_ending_at(&mm->sa.map, p)) {
                mm->sa.top = prev->start;
                map_remove(&mm->sa.map, prev);
                free_desc(mm, prev);
            } else {
                mm->sa.top = p;
            }
        } else {
            cut = merge_free(mm, &mm->sa.map, p, e);
        }
    } else {
        mm->size.sc_used -= size;
        mm->size.sc_used_sua -= size;
        // The mirror case: the sua area's open edge is its bottom, so the free neighbour to absorb
        // is the one above.
        if (p == mm->sua.bot) {
            if (QrtsFreeSegDesc* next = map_starting_at(&mm->sua.map, e)) {
                mm->sua.bot = next->end;
                map_remove(&mm->sua.map, next);
                free_desc(mm, next);
            } else {
                mm->sua.bot = e;
            }
        } else {
            cut = merge_free(mm, &mm->sua.map, p, e);
        }
    }
    // Under the mutex: once it is released the range may be handed out and
    // committed again.
    uncommit(mm, p + cut, size - cut);
    qthr_mutex_unlock(&mm->mtx);
}

// ---------------------------------------------------------------------------
// Resizing.

static void* mremap_move(QrtsMmapper* mm, int flags, byte* p, Uint old_size, Uint* new_sizep)
{
    // Saved because qrts_mmap overwrites the size with the rounded one, or with 0 on failure. The
    // copy below is limited to the smaller of the old size and the wanted one.
    Uint want = *new_sizep;
    // This call and qrts_munmap take the mutex themselves, so the function must be entered without
    // it. When there is no room the old segment is left untouched.
    byte* np = (byte*)qrts_mmap(mm, flags, new_sizep);
    if (!np)
        return nullptr;
    memcpy(np, p, old_size < want ? old_size : want);
    qrts_munmap(mm, flags, p, old_size);
    return np;
}

enum ScResize { SCR_DONE, SCR_MOVE, SCR_MOVE_SC_ONLY, SCR_FAILED };

// Resizes a super-carrier segment in place, under the mutex, or says how to
// move it.
static ScResize sc_resize(QrtsMmapper* mm, int flags, byte* p, Uint old_size, Uint n)
{
    int superaligned = (flags & QRTS_MMAPFLG_SUPERALIGNED) != 0;
    int on_sa_side = p < mm->sa.top;
    QrtsFreeSegMap* map = on_sa_side ? &mm->sa.map : &mm->sua.map;
    // The segment lies on the side that doesn't match its alignment flag. If the matching map has
    // a free segment large enough, moving there is preferred, even when the size stays the same.
    if (on_sa_side != superaligned) {
        const QrtsFreeSegMap* suitable = superaligned ? &mm->sa.map : &mm->sua.map;
        if (map_best_fit(suitable, n))
            return SCR_MOVE_SC_ONLY;
    }
    if (n == old_size)
        return SCR_DONE;

    byte* old_end = p + old_size;
    byte* new_end = p + n;
    Uint& side_used = on_sa_side ? mm->size.sc_used_sa : mm->size.sc_used_sua;
    if (n > old_size) {
        Uint grow = n - old_size;
        // Only the topmost sa segment can grow into the gap. Sua segments border on the gap from
        // above, so growth at their end depends on a free segment following them.
        if (on_sa_side && old_end == mm->sa.top) {
            if (grow > (Uint)(mm->sua.bot - old_end))
                return SCR_MOVE;
            if (!commit(mm, old_end, grow))
                return SCR_FAILED;
            mm->sa.top = new_end;
        } else {
            QrtsFreeSegDesc* next = map_starting_at(map, old_end);
            // Growth needs the free space to begin exactly at the old end and to cover all of the
            // extra bytes; nothing has been changed yet when a move is asked for.
            if (!next || (Uint)(next->end - old_end) < grow)
                return SCR_MOVE;
            if (!commit(mm, old_end, grow))
                return SCR_FAILED;
            if (next->end == new_end) {
                map_remove(map, next);
                free_desc(mm, next);
            } else {
                map_resize(map, next, new_end, next->end);
            }
        }
        mm->size.sc_used += grow;
        side_used += grow;
        return SCR_DONE;
    }

    Uint shrink = old_size - n;
    mm->size.sc_used -= shrink;
    side_used -= shrink;
    Uint cut = 0;
    // The freed tail joins the gap or the free segment behind it where possible. Otherwise it
    // becomes a segment: shrinking 0x5000 bytes at 0x100000 to 0x2000 enters [0x102000, 0x105000).
    // It is uncommitted last, because enter_free_seg may write descriptors into its first page.
    if (on_sa_side && old_end == mm->sa.top) {
        mm->sa.top = new_end;
    } else if (QrtsFreeSegDesc* next = map_starting_at(map, old_end)) {
        map_resize(map, next, new_end, next->end);
    } else {
        cut = enter_free_seg(mm, map, new_end, old_end);
    }
    uncommit(mm, new_end + cut, shrink - cut);
    return SCR_DONE;
}

// Returns the segment's address, which may be new, and stores its new size in new_sizep. On null
// the old segment is still valid at its old size.
void* qrts_mremap(QrtsMmapper* mm, int flags, void* ptr, Uint old_size, Uint* new_sizep)
{
    byte* p = (byte*)ptr;
    int superaligned = (flags & QRTS_MMAPFLG_SUPERALIGNED) != 0;
    Uint want = *new_sizep == 0 ? 1 : *new_sizep;
    if (want > ~(Uint)0 - 2 * QRTS_MMAP_A)
        return nullptr;
    Uint n = superaligned ? align_up(page_up(want), QRTS_MMAP_A) : page_up(want);

    if (qrts_mmap_in_supercarrier(mm, p)) {
        // The caller wants system memory only, so a segment in the carrier has to leave it
        // whatever its new size.
        if (flags & QRTS_MMAPFLG_OS_ONLY)
            return mremap_move(mm, flags, p, old_size, new_sizep);
        qthr_mutex_lock(&mm->mtx);
        ScResize r = sc_resize(mm, flags, p, old_size, n);
        qthr_mutex_unlock(&mm->mtx);
        switch (r) {
        case SCR_DONE:
            *new_sizep = n;
            return p;
        case SCR_FAILED:
            return nullptr;
        case SCR_MOVE_SC_ONLY:
            // sc_resize has just seen a fitting free segment on the right side, so the move is
            // confined to the carrier.
            return mremap_move(mm, flags | QRTS_MMAPFLG_SUPERCARRIER_ONLY, p, old_size, new_sizep);
        case SCR_MOVE:
            return mremap_move(mm, flags, p, old_size, new_sizep);
        }
    }

    // An operating-system segment: into the super carrier when it can go there.
    if (mm->supercarrier && !(flags & QRTS_MMAPFLG_OS_ONLY)) {
        // A copy is passed because a failed qrts_mmap sets the size to 0, and the caller's wish is
        // still needed for the attempts below.
        Uint size = *new_sizep;
        if (void* np = mremap_move(mm, flags | QRTS_MMAPFLG_SUPERCARRIER_ONLY, p, old_size, &size)) {
            *new_sizep = size;
            return np;
        }
    }
    if (flags & QRTS_MMAPFLG_SUPERCARRIER_ONLY)
        return nullptr;
    // A system segment is moved when it must grow or lacks the alignment asked for. Otherwise it
    // stays, and shrinking unmaps whole pages from its end: from 0x5000 to 0x2000 it gives back
    // 0x3000.
    if ((superaligned && (UWord)p % QRTS_MMAP_A != 0) || n > old_size)
        return mremap_move(mm, flags | QRTS_MMAPFLG_OS_ONLY, p, old_size, new_sizep);
    if (n < old_size) {
        munmap(p + n, old_size - n);
        mm->size.os_used.fetch_sub(old_size - n, std::memory_order_relaxed);  // a statistic only
    }
    *new_sizep = n;
    return p;
}

// Sets the access rights of the pages in [p, p + size). p has to lie on a page bound, and the
// result is that of mprotect: 0 on success, -1 on failure.
int qrts_mem_guard(void* p, Uint size, int readable, int writable)
{
    int prot = (readable ? PROT_READ : 0) | (writable ? PROT_WRITE : 0);
    return mprotect(p, size, prot == 0 ? PROT_NONE : prot);
}

// ---------------------------------------------------------------------------
// Statistics.

void qrts_mmap_stats(QrtsMmapper* mm, QrtsMmapStats* s)
{
    // The carrier's figures are copied under one lock, so they fit together. os_used is changed
    // without the mutex and is read after it, so it may belong to a slightly later moment.
    qthr_mutex_lock(&mm->mtx);
    s->sc_total = mm->size.sc_total;
    s->sa_total = mm->sa.top - mm->sa.bot;
    s->sua_total = mm->sua.top - mm->sua.bot;
    s->sc_used = mm->size.sc_used;
    s->sc_used_sa = mm->size.sc_used_sa;
    s->sc_used_sua = mm->size.sc_used_sua;
    s->free_segs_curr = mm->no.free_segs_curr;
    s->free_segs_max = mm->no.free_segs_max;
    s->free_seg_descs = mm->no.free_seg_descs;
    s->reserved = mm->desc.reserved;
    s->sa_free_segs = mm->sa.map.nseg;
    s->sua_free_segs = mm->sua.map.nseg;
    qthr_mutex_unlock(&mm->mtx);
    s->os_used = mm->size.os_used.load(std::memory_order_relaxed);  // a statistic only
}

static void walk_in_order(QrtsMmapNode* n, void (*fn)(void*, byte*, byte*), void* arg)
{
    // Recurses to the left only and loops to the right, so the stack depth stays within the height
    // of the balanced tree. Segments are reported by rising start address.
    while (n) {
        walk_in_order(n->left, fn, arg);
        QrtsFreeSegDesc* d = QRTS_DESC_OF(n, addr_node);
        fn(arg, d->start, d->end);
        n = n->right;
    }
}

// fn runs with the mutex held, so it must not allocate, free or resize through the same mapper.
// The bounds it receives describe free memory that may be inaccessible, so it shouldn't read
// there.
void qrts_mmap_foreach_free_seg(QrtsMmapper* mm, int sua, void (*fn)(void* arg, byte* start, byte* end), void* arg)
{
    qthr_mutex_lock(&mm->mtx);
    walk_in_order(sua ? mm->sua.map.addr_root : mm->sa.map.addr_root, fn, arg);
    qthr_mutex_unlock(&mm->mtx);
}
