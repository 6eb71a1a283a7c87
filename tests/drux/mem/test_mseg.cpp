// The segment allocator: sizes, the segment cache (fits, splits, the size
// limit, eviction, the periodic trim), reallocation and the call counters.
#include <gtest/gtest.h>

#include "drux/mem/qrts_mseg.h"
#include "drux/mem/qrts_sys_malloc.h"
#include "tests/support/leak_check.h"
#include "tests/support/thr_progress_support.h"

namespace {

// Drives instance 0 of the segment allocator through its calls and then reads the instance's own
// fields to learn what happened. Segments are allocated, given back so that they land in the
// cache, and requested again; the returned address, cache_size and the call counters tell whether
// the cache or an unmapping did the work. The cache and counters are shared by the tests, so they
// start from an emptied cache and compare destroy and hit counts as differences. CacheSizeLimit
// starts the allocator anew and therefore runs in a process of its own.
QrtsMsegAllctr* fresh_instance0(void)
{
    qrts_mseg_clear_cache();
    return qrts_mseg_instance(0);
}

// A reference, not a copy: the page size is read at each use, so its value need not be known when
// this file's statics are initialised.
const Uint& P = sys_page_size;

TEST(Mseg, SizesAndPowerOfTwoCache)
{
    QrtsMsegAllctr* ma = fresh_instance0();
    struct {
        Uint ask;
        Uint flags;
        Uint got;
    } sizes[] = {{20000, QRTS_MSEG_FLG_2POW, 32768}, {16384, QRTS_MSEG_FLG_2POW, 16384},
                 {16385, QRTS_MSEG_FLG_2POW, 32768}, {1, 0, sys_page_size}, {sys_page_size + 1, 0, 2 * sys_page_size}};
    for (const auto& s : sizes) {
        // size goes in as the request and comes back as the size handed out (1 becomes one page,
        // 16385 with the flag 32768). The dealloc below gets that value and the same flags.
        Uint size = s.ask;
        void* seg = qrts_mseg_alloc(QRTS_ALC_T_TESTING, &size, s.flags);
        ASSERT_NE(seg, nullptr);
        EXPECT_EQ(size, s.got) << s.ask;
        if (s.flags) {
            EXPECT_EQ((UWord)seg % 16384, 0u) << "power-of-two segments are super-aligned";
        }
        qrts_mseg_dealloc(QRTS_ALC_T_TESTING, seg, size, s.flags);
    }
    qrts_mseg_clear_cache();

    // A cached 65536-byte segment serves a 20000-byte power-of-two request
    // once its upper half is unmapped.
    Uint size = 65536;
    void* seg = qrts_mseg_alloc(QRTS_ALC_T_TESTING, &size, QRTS_MSEG_FLG_2POW);
    qrts_mseg_dealloc(QRTS_ALC_T_TESTING, seg, size, QRTS_MSEG_FLG_2POW);
    EXPECT_EQ(ma->cache_size, 1u);
    Uint hits = ma->cache_hits, destroys = ma->calls.destroy.no;
    size = 20000;
    // The same address shows that the lower 32768 of the cached 65536 bytes were kept. The other
    // half accounts for the one extra destroy call and does not return to the cache.
    EXPECT_EQ(qrts_mseg_alloc(QRTS_ALC_T_TESTING, &size, QRTS_MSEG_FLG_2POW), seg);
    EXPECT_EQ(size, 32768u);
    EXPECT_EQ(ma->cache_hits, hits + 1);
    EXPECT_EQ(ma->calls.destroy.no, destroys + 1) << "the upper half went";
    EXPECT_EQ(ma->cache_size, 0u);
    qrts_mseg_dealloc(QRTS_ALC_T_TESTING, seg, size, QRTS_MSEG_FLG_2POW);
    qrts_mseg_clear_cache();
}

// With rmcbf 20 and amcbf 4 MB: a cached segment within 20 percent of the
// request is taken whole, a larger one is split.
TEST(Mseg, BadFitTakesWholeOrSplits)
{
    QrtsMsegAllctr* ma = fresh_instance0();
    ASSERT_EQ(ma->rmcbf, 20u);
    ASSERT_EQ(ma->amcbf, 4194304u);
    // For a request of 100 pages, 110 cached pages are 10 too many, so the caller gets all 110.
    // With 130 the surplus of 30 is over the limit: 100 are handed out and the remaining 30 stay
    // cached as one segment.
    struct {
        Uint cached_pages;
        Uint got_pages;
        Uint left_cached;
    } cases[] = {{110, 110, 0}, {130, 100, 1}, {100, 100, 0}};
    for (const auto& c : cases) {
        Uint size = c.cached_pages * P;
        void* seg = qrts_mseg_alloc(QRTS_ALC_T_TESTING, &size, 0);
        qrts_mseg_dealloc(QRTS_ALC_T_TESTING, seg, size, 0);
        size = 100 * P;
        void* got = qrts_mseg_alloc(QRTS_ALC_T_TESTING, &size, 0);
        EXPECT_EQ(got, seg) << c.cached_pages;
        EXPECT_EQ(size, c.got_pages * P) << c.cached_pages;
        EXPECT_EQ(ma->cache_size, c.left_cached) << c.cached_pages;
        qrts_mseg_dealloc(QRTS_ALC_T_TESTING, got, size, 0);
        // Also removes the 30-page rest of a split, which would otherwise count in the next case.
        qrts_mseg_clear_cache();
    }
}

// A full cache refuses power-of-two segments and lets a page-rounded one
// take the place of the oldest page-rounded segment.
TEST(Mseg, FullCacheEvictsOrRefuses)
{
    QrtsMsegAllctr* ma = fresh_instance0();
    ASSERT_EQ(ma->max_cache_size, 10u);
    std::vector<std::pair<void*, Uint>> segs;
    // Segments 0 to 4 have 1 to 5 pages; 5 to 11 are powers of two from 16384 up to 1048576 bytes.
    // All are held before the first is freed, so none can be served from another's cached memory.
    for (int i = 0; i < 12; i++) {
        Uint size = i < 5 ? (Uint)(i + 1) * P : 16384 << (i - 5);
        Uint flags = i < 5 ? 0 : QRTS_MSEG_FLG_2POW;
        segs.push_back({qrts_mseg_alloc(QRTS_ALC_T_TESTING, &size, flags), size});
    }
    // Ten frees fill the cache exactly, with segment 0 as the oldest page-rounded one. Segments 10
    // and 11 stay in hand for the full cache.
    for (int i = 0; i < 10; i++)
        qrts_mseg_dealloc(QRTS_ALC_T_TESTING, segs[i].first, segs[i].second, i < 5 ? 0 : QRTS_MSEG_FLG_2POW);
    EXPECT_EQ(ma->cache_size, 10u);
    Uint destroys = ma->calls.destroy.no;
    qrts_mseg_dealloc(QRTS_ALC_T_TESTING, segs[10].first, segs[10].second, QRTS_MSEG_FLG_2POW);
    EXPECT_EQ(ma->calls.destroy.no, destroys + 1) << "a power-of-two segment is refused";
    // Seven pages exceed the five of the largest cached page-rounded segment, so none of those can
    // serve this request.
    Uint size = 7 * P;
    void* extra = qrts_mseg_alloc(QRTS_ALC_T_TESTING, &size, 0);
    qrts_mseg_dealloc(QRTS_ALC_T_TESTING, extra, size, 0);
    EXPECT_EQ(ma->cache_size, 10u);
    EXPECT_EQ(ma->cache_unpowered.prev->size, 2 * P) << "the oldest page-rounded segment (1 page) was evicted";
    EXPECT_EQ(ma->cache_unpowered.next->seg, extra);
    qrts_mseg_dealloc(QRTS_ALC_T_TESTING, segs[11].first, segs[11].second, QRTS_MSEG_FLG_2POW);
    qrts_mseg_clear_cache();
    EXPECT_EQ(ma->cache_size, 0u);
}

// The periodic check unmaps one segment per run, the smallest power-of-two
// ones first, and disarms itself when the cache is empty.
TEST(Mseg, CacheCheckTrimsOneSegmentPerRun)
{
    QrtsMsegAllctr* ma = fresh_instance0();
    qrts_mseg_late_init();
    Uint sizes[] = {3 * P, 65536, 16384};
    Uint flags[] = {0, QRTS_MSEG_FLG_2POW, QRTS_MSEG_FLG_2POW};
    void* segs[3];
    // All three are allocated before any is freed; otherwise the 16384-byte request could be cut
    // from the cached 65536 bytes.
    for (int i = 0; i < 3; i++)
        segs[i] = qrts_mseg_alloc(QRTS_ALC_T_TESTING, &sizes[i], flags[i]);
    for (int i = 0; i < 3; i++)
        qrts_mseg_dealloc(QRTS_ALC_T_TESTING, segs[i], sizes[i], flags[i]);
    EXPECT_EQ(ma->is_cache_check_scheduled, 1);
    Uint left[] = {2, 1, 0};
    void* gone[] = {segs[2], segs[1], segs[0]};
    for (int i = 0; i < 3; i++) {
        auto cached = [&](void* s) {
            for (Uint n = 0; n < QRTS_MSEG_MAX_CACHE_SIZE; n++)
                if (ma->cache[n].seg == s && ma->cache[n].next && ma->cache[n].size)
                    return true;
            return false;
        };
        // Being cached until its own turn fixes the order: the other two outlive the first run, so
        // that run took segs[2], and segs[0] outlives the second. The page-rounded segment goes
        // last, although with 4096-byte pages it is the smallest.
        ASSERT_TRUE(cached(gone[i]));
        qrts_mseg_cache_check();
        EXPECT_EQ(ma->cache_size, left[i]);
        EXPECT_EQ(ma->is_cache_check_scheduled, i == 2 ? 0 : 1) << "disarmed at the third run";
    }
}

TEST(Mseg, ReallocShrinksAndGrows)
{
    QrtsMsegAllctr* ma = fresh_instance0();
    Uint size = 10 * P;
    byte* seg = (byte*)qrts_mseg_alloc(QRTS_ALC_T_TESTING, &size, 0);
    seg[0] = 7;
    Uint sz = ma->segments.current_sz;
    Uint new_size = 9 * P;
    byte* s2 = (byte*)qrts_mseg_realloc(QRTS_ALC_T_TESTING, seg, size, &new_size, 0);
    EXPECT_EQ(new_size, 9 * P) << "the default thresholds (0) always shrink";
    EXPECT_EQ(ma->segments.current_sz, sz - P);
    new_size = 40 * P;
    byte* s3 = (byte*)qrts_mseg_realloc(QRTS_ALC_T_TESTING, s2, 9 * P, &new_size, 0);
    EXPECT_EQ(new_size, 40 * P);
    // The byte written before the first resize must survive both, whether or not the segment
    // moved.
    EXPECT_EQ(s3[0], 7);
    // With thresholds, a small shrink keeps the segment as it is.
    QrtsMsegOpt opt = qrts_mseg_default_opt;
    opt.abs_shrink_th = 8 * P;
    opt.rel_shrink_th = 20;
    // Giving up 1 page of 40 is 2.5 percent, below both thresholds, so the call writes 40 pages
    // back into new_size.
    new_size = 39 * P;
    EXPECT_EQ(qrts_mseg_realloc_opt(QRTS_ALC_T_TESTING, s3, 40 * P, &new_size, 0, &opt), s3);
    EXPECT_EQ(new_size, 40 * P);
    qrts_mseg_dealloc(QRTS_ALC_T_TESTING, s3, new_size, 0);
    qrts_mseg_clear_cache();
}

TEST(Mseg, CallCounterCarriesIntoBillions)
{
    QrtsMsegAllctr* ma = fresh_instance0();
    QrtsMsegCallCounter saved = ma->calls.alloc;
    // The count is giga_no times 1000000000 plus no, so one more call must carry to {1, 0}.
    ma->calls.alloc = {0, 999999999};
    Uint size = P;
    void* seg = qrts_mseg_alloc(QRTS_ALC_T_TESTING, &size, 0);
    EXPECT_EQ(ma->calls.alloc.giga_no, 1u);
    EXPECT_EQ(ma->calls.alloc.no, 0u);
    qrts_mseg_dealloc(QRTS_ALC_T_TESTING, seg, size, 0);
    ma->calls.alloc = saved;
    qrts_mseg_clear_cache();
}

// The cache limit applies at start-up: at most 30 segments.
TEST(Mseg, CacheSizeLimit)
{
    struct {
        Uint mcs;
        Uint max;
    } cases[] = {{0, 0}, {50, 30}};
    for (const auto& c : cases) {
        drux_test_in_own_process([&] {
            QrtsMsegInit init{4194304, 20, c.mcs, 0, 0, QRTS_MMAP_INIT_DEFAULT_INITER, QRTS_MMAP_INIT_DEFAULT_INITER};
            // Start-up's instances live as long as the process, though the
            // new ones take their place.
            drux_test_keep(qrts_mseg_instance(0));
            qrts_mseg_init(&init);
            QrtsMsegAllctr* ma = qrts_mseg_instance(0);
            EXPECT_EQ(ma->max_cache_size, c.max);
            std::vector<void*> segs;
            // Forty different sizes exceed the cap of 30. With limit 0 the frees must leave
            // nothing cached; with 30 the cache must end full and no fuller.
            for (int i = 0; i < 40; i++) {
                Uint size = (Uint)(i + 1) * P;
                segs.push_back(qrts_mseg_alloc(QRTS_ALC_T_TESTING, &size, 0));
            }
            for (int i = 0; i < 40; i++)
                qrts_mseg_dealloc(QRTS_ALC_T_TESTING, segs[i], (Uint)(i + 1) * P, 0);
            EXPECT_EQ(ma->cache_size, c.max);
        });
    }
}

}  // namespace
