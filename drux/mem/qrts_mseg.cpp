// The segment allocator (see drux/mem/qrts_mseg.h).
#include "drux/mem/qrts_mseg.h"

#include <cstdlib>
#include <new>

#include "drux/mem/qrts_alloc_aux_work.h"
#include "drux/mem/qrts_alloc_thr.h"
#include "drux/mem/qrts_sys_malloc.h"
#include "sys/posix/qrts_exit.h"

// Hands out segments of whole pages and keeps some of those given back in a cache per instance. A
// request picks an instance, locks it if it is shared, rounds the size, tries the cache and maps
// from qrts_dflt_mmapper on a miss; a segment given back is cached or unmapped. Caching one arms a
// timeout, and qrts_mseg_cache_check then unmaps one segment per run. Cache nodes come from a
// fixed array and move between the free list and the lists of cached segments, so caching
// allocates nothing. qrts_mseg_init must run first, and the timeout stays unarmed until
// qrts_mseg_late_init.
const QrtsMsegOpt qrts_mseg_default_opt = {1, 1, 0, 0, 0};

// Written once by qrts_mseg_init.
static QRTS_LOW_WRITE QrtsMsegAllctr* mseg_allctrs;
// Instance count, nos + ndai + 1; valid indices are 0 to one less than this.
static QRTS_LOW_WRITE int mseg_no_allctrs;

QrtsMsegAllctr* qrts_mseg_instance(int ix)
{
    return &mseg_allctrs[ix];
}

// Without sched_spec, as in the default options, the request goes to the shared instance 0. A
// thread index outside the table also falls back to 0, which is locked and so may be used from
// several threads.
static QrtsMsegAllctr* instance_of(const QrtsMsegOpt* opt)
{
    if (!opt->sched_spec)
        return &mseg_allctrs[0];
    int ix = qrts_thr_alloc_ix();
    return &mseg_allctrs[ix < mseg_no_allctrs ? ix : 0];
}

static inline void lock(QrtsMsegAllctr* ma) { qrts_mseg_lock(ma); }
static inline void unlock(QrtsMsegAllctr* ma) { qrts_mseg_unlock(ma); }

// The total is giga_no * 1000000000 + no: at no = 999999999 the next call gives no = 0 and one
// more in giga_no.
static void inc_call(QrtsMsegCallCounter* c)
{
    if (c->no == 999999999) {
        c->no = 0;
        c->giga_no++;
    } else {
        c->no++;
    }
}

// The inverse of inc_call, borrowing from giga_no when no is 0. Reallocation uses it to take back
// a count that mseg_alloc or mseg_dealloc has just made.
static void dec_call(QrtsMsegCallCounter* c)
{
    if (c->no == 0) {
        c->no = 999999999;
        c->giga_no--;
    } else {
        c->no--;
    }
}

// ---------------------------------------------------------------------------
// Sizes and lists

static inline int is_pow2(Uint x) { return x && !(x & (x - 1)); }
// x must not be 0, for which the builtin is undefined.
static inline int log2_floor(Uint x) { return 63 - __builtin_clzll(x); }

// Returns 0 for a size of 0 and for one too large to round, so callers test the result for 0
// before using it.
static Uint round_size(Uint size, Uint flags)
{
    if (flags & QRTS_MSEG_FLG_2POW) {
        // First to a multiple of 16384, then up to a power of two: 20000 gives 32768 at once,
        // while 40000 gives 49152 and then 65536. If the addition wraps, the sum is below 16384
        // and the mask turns it into 0, which the next test catches.
        Uint s = (size + QRTS_MSEG_UNIT_SIZE - 1) & ~(QRTS_MSEG_UNIT_SIZE - 1);
        if (s == 0 || s > ((Uint)1 << 63))
            return 0;  // no power of two holds it
        return is_pow2(s) ? s : (Uint)1 << (log2_floor(s) + 1);
    }
    Uint p = sys_page_size;
    // Rejects sizes whose rounding would wrap past the top of the address range. With 4096-byte
    // pages, 5000 becomes 8192.
    if (size > ~(Uint)0 - (p - 1))
        return 0;
    return (size + p - 1) & ~(p - 1);
}

static inline void list_init(QrtsMsegCacheNode* head)
{
    head->next = head->prev = head;
}
static inline int list_empty(const QrtsMsegCacheNode* head) { return head->next == head; }
// Leaves the node's own links stale; it must be pushed onto a list again before anything walks
// from it.
static inline void list_unlink(QrtsMsegCacheNode* n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
}
// At the head: the newest element.
static inline void list_push(QrtsMsegCacheNode* head, QrtsMsegCacheNode* n)
{
    n->next = head->next;
    n->prev = head;
    head->next->prev = n;
    head->next = n;
}
static inline QrtsMsegCacheNode* list_oldest(QrtsMsegCacheNode* head) { return head->prev; }

// The powered list of a segment size, -1 when it has none.
static int powered_list(Uint size)
{
    if (!is_pow2(size) || size < QRTS_MSEG_UNIT_SIZE)
        return -1;
    // List i holds segments of 2^(14 + i) bytes: 16384 gives 0, 2^31 gives 17, and 2^32 would give
    // 18, which is past the last list.
    int i = log2_floor(size) - 14;
    return i < QRTS_MSEG_POWERED_LISTS ? i : -1;
}

static void destroy_seg(QrtsMsegAllctr* ma, void* seg, Uint size, Uint flags)
{
    qrts_munmap(&qrts_dflt_mmapper, flags & QRTS_MSEG_FLG_2POW ? QRTS_MMAPFLG_SUPERALIGNED : 0, seg, size);
    inc_call(&ma->calls.destroy);
}

// Arms the timeout at most once until unschedule_cache_check clears the flag. Before late
// initialisation it does nothing; qrts_mseg_late_init makes up for that. The caller holds the
// instance's lock, since the flag is a plain int.
static void schedule_cache_check(QrtsMsegAllctr* ma)
{
    if (!ma->is_cache_check_scheduled && ma->is_init_done) {
        qrts_alloc_aux_work_hooks.set_timeout(ma->ix, QRTS_SSI_AUX_WORK_MSEG_CACHE_CHECK, 1);
        ma->is_cache_check_scheduled = 1;
    }
}

static void unschedule_cache_check(QrtsMsegAllctr* ma)
{
    ma->is_cache_check_scheduled = 0;
    qrts_alloc_aux_work_hooks.set_timeout(ma->ix, QRTS_SSI_AUX_WORK_MSEG_CACHE_CHECK, 0);
}

// The oldest cached segment of the first non-empty powered list (smallest
// sizes first), else of the unpowered list; null when nothing is cached.
static QrtsMsegCacheNode* oldest_to_trim(QrtsMsegAllctr* ma)
{
    // The lists are in ascending size order, so list 0 (16384 bytes) is emptied before list 1 is
    // touched.
    for (auto& l : ma->cache_powered)
        if (!list_empty(&l))
            return list_oldest(&l);
    if (!list_empty(&ma->cache_unpowered))
        return list_oldest(&ma->cache_unpowered);
    return nullptr;
}

// Unmaps a cached segment and frees its node.
static void drop_cached(QrtsMsegAllctr* ma, QrtsMsegCacheNode* n)
{
    list_unlink(n);
    destroy_seg(ma, n->seg, n->size, 0);
    // The node returns to the free list, which is what lets cache_put accept another segment
    // without evicting one.
    list_push(&ma->cache_free, n);
    ma->segments.watermark--;
    ma->cache_size--;
}

// A segment of exactly c bytes from the cache, or null.
static void* cache_get(QrtsMsegAllctr* ma, Uint* c_p, Uint flags)
{
    // c_p carries the wanted size in and the obtained size out; it changes only when an unpowered
    // segment is taken whole although it is larger.
    Uint c = *c_p;
    if (flags & QRTS_MSEG_FLG_2POW) {
        int i = powered_list(c);
        if (i < 0)
            return nullptr;
        // Starts at the list of the exact size and moves up, so the smallest cached power of two
        // that fits is used, the newest of its size first.
        for (; i < QRTS_MSEG_POWERED_LISTS; i++) {
            QrtsMsegCacheNode* head = &ma->cache_powered[i];
            if (list_empty(head))
                continue;
            QrtsMsegCacheNode* n = head->next;
            void* seg = n->seg;
            Uint size = n->size;
            list_unlink(n);
            list_push(&ma->cache_free, n);
            ma->cache_size--;
            ma->cache_hits++;
            // Keeps the start, which has the alignment of the whole segment, and unmaps the tail.
            // For c = 32768 and a cached segment of 131072 bytes, the upper 98304 bytes go back to
            // the mapper.
            if (size > c)
                destroy_seg(ma, (byte*)seg + c, size - c, 0);
            return seg;
        }
        return nullptr;
    }
    QrtsMsegCacheNode* best = nullptr;
    // Takes the first segment, newest first, whose waste passes both limits, not the tightest fit;
    // the smallest one that is large enough is remembered in case none passes.
    for (QrtsMsegCacheNode* n = ma->cache_unpowered.next; n != &ma->cache_unpowered; n = n->next) {
        if (n->size < c)
            continue;
        Uint bad = n->size - c;
        // Waste must be below rmcbf percent of the request and below amcbf bytes. With c = 65536,
        // rmcbf = 20 and a segment of 73728, bad is 8192: 819200 < 1310720 holds, so it is taken
        // if amcbf exceeds 8192.
        if (bad * 100 < c * ma->rmcbf && bad < ma->amcbf) {
            void* seg = n->seg;
            *c_p = n->size;
            list_unlink(n);
            list_push(&ma->cache_free, n);
            ma->cache_size--;
            ma->cache_hits++;
            return seg;
        }
        if (!best || n->size < best->size)
            best = n;
    }
    if (!best)
        return nullptr;
    // Too large to take whole: hand out its start, keep the rest cached.
    void* seg = best->seg;
    // The node stays in its list at the same position and still stands for one cached segment, so
    // cache_size does not change.
    best->seg = (byte*)seg + c;
    best->size -= c;
    ma->cache_hits++;
    return seg;
}

// Caches a segment when it may; returns whether it did. Power-of-two
// segments (multi-block carriers, super-aligned) go to the list of their
// size, others to the page-rounded list.
static int cache_put(QrtsMsegAllctr* ma, void* seg, Uint size, Uint flags)
{
    int powered = (flags & QRTS_MSEG_FLG_2POW) != 0;
    int pl = powered ? powered_list(size) : -1;
    if (powered && pl < 0)
        return 0;  // 2^32 bytes or more: no list for it
    QrtsMsegCacheNode* n;
    // An empty free list means the cache is full, as qrts_mseg_init puts just max_cache_size nodes
    // there.
    if (!list_empty(&ma->cache_free)) {
        n = ma->cache_free.next;
        list_unlink(n);
        ma->cache_size++;
    } else {
        // Full: a power-of-two segment is refused; another one takes the
        // place of the oldest page-rounded segment, else of the oldest
        // power-of-two segment of the smallest size.
        if (powered)
            return 0;
        n = !list_empty(&ma->cache_unpowered) ? list_oldest(&ma->cache_unpowered) : oldest_to_trim(ma);
        // With a maximum cache size of 0 there is nothing to evict, and the caller unmaps the
        // segment.
        if (!n)
            return 0;
        // The evicted segment's node is reused for the new one, so cache_size stays as it is.
        list_unlink(n);
        destroy_seg(ma, n->seg, n->size, 0);
    }
    n->seg = seg;
    n->size = size;
    list_push(pl >= 0 ? &ma->cache_powered[pl] : &ma->cache_unpowered, n);
    return 1;
}

// ---------------------------------------------------------------------------
// Operations

static void* mseg_alloc(QrtsMsegAllctr* ma, Uint* size_p, Uint flags, const QrtsMsegOpt* opt)
{
    inc_call(&ma->calls.alloc);
    Uint c = round_size(*size_p, flags);
    void* seg = nullptr;
    if (c == 0) {
        *size_p = 0;
        return nullptr;
    }
    // Cached segments are looked at only if the options allow it. A hit may raise c above the
    // rounded size.
    if (opt->cache && ma->cache_size > 0)
        seg = cache_get(ma, &c, flags);
    if (!seg) {
        Uint got = c;
        seg = qrts_mmap(&qrts_dflt_mmapper, flags & QRTS_MSEG_FLG_2POW ? QRTS_MMAPFLG_SUPERALIGNED : 0, &got);
        // Counted before the result is tested, so create includes failed mappings.
        inc_call(&ma->calls.create);
        if (!seg) {
            *size_p = 0;
            return nullptr;
        }
        c = got;
    }
    ma->segments.current_no++;
    // Counts the obtained size, not the requested one. Callers must give back the size stored in
    // *size_p, or current_sz drifts.
    ma->segments.current_sz += c;
    if (ma->segments.current_no > ma->segments.max_no)
        ma->segments.max_no = ma->segments.current_no;
    if (ma->segments.current_no > ma->segments.watermark)
        ma->segments.watermark = ma->segments.current_no;
    if (ma->segments.current_sz > ma->segments.max_sz)
        ma->segments.max_sz = ma->segments.current_sz;
    *size_p = c;
    return seg;
}

// The segment leaves the handed-out counters even when it is merely cached, since cached segments
// are not counted there.
static void mseg_dealloc(QrtsMsegAllctr* ma, void* seg, Uint size, Uint flags, const QrtsMsegOpt* opt)
{
    ma->segments.current_no--;
    ma->segments.current_sz -= size;
    if (opt->cache && cache_put(ma, seg, size, flags))
        schedule_cache_check(ma);
    else
        destroy_seg(ma, seg, size, flags);
    inc_call(&ma->calls.dealloc);
}

void* qrts_mseg_alloc_opt(QrtsAlcType, Uint* size, Uint flags, const QrtsMsegOpt* opt)
{
    QrtsMsegAllctr* ma = instance_of(opt);
    lock(ma);
    void* seg = mseg_alloc(ma, size, flags, opt);
    unlock(ma);
    return seg;
}

void qrts_mseg_dealloc_opt(QrtsAlcType, void* seg, Uint size, Uint flags, const QrtsMsegOpt* opt)
{
    QrtsMsegAllctr* ma = instance_of(opt);
    lock(ma);
    mseg_dealloc(ma, seg, size, flags, opt);
    unlock(ma);
}

void* qrts_mseg_realloc_opt(QrtsAlcType, void* seg, Uint old_size, Uint* new_size_p, Uint flags,
                            const QrtsMsegOpt* opt)
{
    QrtsMsegAllctr* ma = instance_of(opt);
    lock(ma);
    void* res;
    // Nothing to resize, so this is a plain allocation. dec_call takes back the count mseg_alloc
    // made, and neither alloc nor realloc goes up.
    if (!seg || old_size == 0) {
        res = mseg_alloc(ma, new_size_p, flags, opt);
        dec_call(&ma->calls.alloc);
    } else if (*new_size_p == 0) {
        mseg_dealloc(ma, seg, old_size, flags, opt);
        dec_call(&ma->calls.dealloc);
        res = nullptr;
    } else {
        // From here on a failure returns null, stores old_size back and leaves the old segment
        // with the caller.
        Uint n = round_size(*new_size_p, flags);
        res = seg;
        Uint got = old_size;
        if (n == 0) {
            // A shrink keeps the segment only if it is below both thresholds. From 409600 to
            // 368640 saves 40960: with abs_shrink_th 65536 and rel_shrink_th 20 it stays, as
            // 4096000 < 8192000. The default thresholds of 0 make every shrink of the rounded size
            // go to qrts_mremap.
            res = nullptr;
        } else if (n > old_size ||
                   (n < old_size &&
                    !(old_size - n < opt->abs_shrink_th && (old_size - n) * 100 < old_size * opt->rel_shrink_th))) {
            got = n;
            res = qrts_mremap(&qrts_dflt_mmapper, flags & QRTS_MSEG_FLG_2POW ? QRTS_MMAPFLG_SUPERALIGNED : 0, seg,
                              old_size, &got);
            inc_call(&ma->calls.recreate);
        }
        inc_call(&ma->calls.realloc);
        if (res) {
            // On a shrink the unsigned difference wraps, and adding it still lowers current_sz by
            // the right amount.
            ma->segments.current_sz += got - old_size;
            if (ma->segments.current_sz > ma->segments.max_sz)
                ma->segments.max_sz = ma->segments.current_sz;
            *new_size_p = got;
        } else {
            *new_size_p = old_size;
        }
    }
    unlock(ma);
    return res;
}

void* qrts_mseg_alloc(QrtsAlcType type, Uint* size, Uint flags)
{
    return qrts_mseg_alloc_opt(type, size, flags, &qrts_mseg_default_opt);
}

void qrts_mseg_dealloc(QrtsAlcType type, void* seg, Uint size, Uint flags)
{
    qrts_mseg_dealloc_opt(type, seg, size, flags, &qrts_mseg_default_opt);
}

void* qrts_mseg_realloc(QrtsAlcType type, void* seg, Uint old_size, Uint* new_size, Uint flags)
{
    return qrts_mseg_realloc_opt(type, seg, old_size, new_size, flags, &qrts_mseg_default_opt);
}

// Works on the calling thread's own instance, so it must run on the thread the timeout was set
// for. While segments remain cached, the scheduled flag stays set.
void qrts_mseg_cache_check(void)
{
    QrtsMsegAllctr* ma = &mseg_allctrs[qrts_thr_alloc_ix()];
    lock(ma);
    QrtsMsegCacheNode* n = oldest_to_trim(ma);
    if (!n) {
        unschedule_cache_check(ma);
    } else {
        drop_cached(ma, n);
        if (ma->cache_size == 0)
            unschedule_cache_check(ma);
    }
    inc_call(&ma->calls.check_cache);
    unlock(ma);
}

static void clear_cache(QrtsMsegAllctr* ma)
{
    lock(ma);
    // Each pass removes the segment it found, so the loop ends once the cache is empty.
    while (QrtsMsegCacheNode* n = oldest_to_trim(ma))
        drop_cached(ma, n);
    inc_call(&ma->calls.clear_cache);
    unlock(ma);
}

void qrts_mseg_clear_cache(void)
{
    int ix = qrts_thr_alloc_ix();
    // A thread using instance 0 clears it once. Otherwise the first lock is released before
    // instance 0 is locked, so the two are not held together.
    if (ix != 0)
        clear_cache(&mseg_allctrs[ix]);
    clear_cache(&mseg_allctrs[0]);
}

Uint qrts_mseg_no(const QrtsMsegOpt* opt)
{
    QrtsMsegAllctr* ma = instance_of(opt);
    lock(ma);
    Uint n = ma->segments.current_no;
    unlock(ma);
    return n;
}

Uint qrts_mseg_unit_size(void)
{
    return QRTS_MSEG_UNIT_SIZE;
}

// ---------------------------------------------------------------------------
// Start-up

void qrts_mseg_init(const QrtsMsegInit* init)
{
    // One shared instance, one per normal scheduler and one per dirty allocator: nos = 4 and ndai
    // = 2 give 7.
    int n = (int)(init->nos + init->ndai + 1);
    void* area = nullptr;
    // The system's own allocator: these instances live as long as the process.
    if (posix_memalign(&area, QRTS_CACHE_LINE_SIZE, sizeof(QrtsMsegAllctr) * (Uint)n) != 0)
        qrts_exit(QRTS_EXIT_ABORT, "qrts_mseg: Failed to allocate segment allocator instances\n");
    mseg_allctrs = (QrtsMsegAllctr*)area;
    mseg_no_allctrs = n;

    qrts_mmap_init(&qrts_dflt_mmapper, &init->mmap);
    qrts_mmap_init(&qrts_literal_mmapper, &init->lit_mmap);
    // The masks in round_size are right only for a power of two.
    if (!is_pow2(sys_page_size))
        qrts_exit(QRTS_EXIT_ABORT, "qrts_mseg: Unexpected sys_page_size %lu\n", (unsigned long)sys_page_size);

    for (int ix = 0; ix < n; ix++) {
        // Value-initialisation zeroes the raw memory, so counters and cache_size start at 0.
        QrtsMsegAllctr* ma = new (&mseg_allctrs[ix]) QrtsMsegAllctr();
        ma->ix = ix;
        ma->is_init_done = 0;
        // Scheduler instances belong to their scheduler alone.
        ma->is_thread_safe = ix == 0 || ix > (int)init->nos;
        if (ma->is_thread_safe) {
            const qthr_mutex_opt opt = {QTHR_LOCK_RANK_MSEG};
            int res = qthr_mutex_init_opt(&ma->mtx, &opt);
            if (res != 0)
                qrts_thr_fatal_error(res, "initialize mutex");
        }
        ma->is_cache_check_scheduled = 0;
        ma->amcbf = init->amcbf;
        ma->rmcbf = init->rmcbf;
        ma->max_cache_size = init->mcs < QRTS_MSEG_MAX_CACHE_SIZE ? init->mcs : QRTS_MSEG_MAX_CACHE_SIZE;
        list_init(&ma->cache_unpowered);
        for (auto& l : ma->cache_powered)
            list_init(&l);
        list_init(&ma->cache_free);
        // The cache limit is enforced here: only this many nodes ever circulate, and the rest of
        // the array stays unused.
        for (Uint i = 0; i < ma->max_cache_size; i++)
            list_push(&ma->cache_free, &ma->cache[i]);
    }
}

void qrts_mseg_late_init(void)
{
    QrtsMsegAllctr* ma = &mseg_allctrs[qrts_thr_alloc_ix()];
    lock(ma);
    // Must come before the scheduling call, which tests it. Segments cached earlier could not arm
    // the timeout, so it is armed now if there are any.
    ma->is_init_done = 1;
    if (ma->cache_size != 0)
        schedule_cache_check(ma);
    unlock(ma);
}
