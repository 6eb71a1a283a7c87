// Memory mappers: operating-system segments, super-carrier carving and
// merging, resizing in place and by moving, the carrier's limits, and the
// literal range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_literal_range.h"
#include "drux/mem/qrts_mmap.h"
#include "drux/mem/qrts_sys_malloc.h"

// Drives the memory mappers through mapping, resizing and freeing, and compares the returned
// addresses with the mapper's area bounds, its free-segment maps and its statistics. A super
// carrier is used from both ends: super-aligned segments push sa.top up from the bottom,
// page-aligned ones push sua.bot down from the top, and freed segments inside either side are kept
// for reuse until the boundary can move back over them. Most tests therefore finish by freeing
// everything and checking that both boundaries are where they began. Sizes passed by pointer go in
// as requests and come back as what was granted.
static const Uint A = QRTS_SUPERALIGNED_SIZE;

// Mappers live for the whole program, as the runtime's do.
static QrtsMmapper* new_mapper(Uint scs, int sco = 1, Uint scrfsd = 1024, int scrpm = 0)
{
    // Each call takes the next slot and none is handed back, so one process can create at most 16
    // mappers. Death tests run in a child and use up slots only there.
    static QrtsMmapper mappers[16];
    static int used;
    QrtsMmapper* mm = &mappers[used++];
    QrtsMmapInit init{scs, sco, scrfsd, scrpm, 0};
    qrts_mmap_init(mm, &init);
    return mm;
}

static QrtsMmapStats stats(QrtsMmapper* mm)
{
    QrtsMmapStats s;
    qrts_mmap_stats(mm, &s);
    return s;
}

struct Seg {
    byte* start;
    byte* end;
};

// Collects one side's free segments in the order the mapper visits them, with sua 0 for the sa
// side and 1 for the sua side. The callback captures nothing, as a plain function pointer
// requires, and reaches the vector through its argument.
static std::vector<Seg> free_segs(QrtsMmapper* mm, int sua)
{
    std::vector<Seg> segs;
    qrts_mmap_foreach_free_seg(
        mm, sua, [](void* arg, byte* s, byte* e) { ((std::vector<Seg>*)arg)->push_back({s, e}); }, &segs);
    return segs;
}

// The maps agree with the areas: every free segment lies inside its side's
// area, segments are sorted and disjoint, and no two touch (they would have
// merged).
static void check_maps(QrtsMmapper* mm)
{
    for (int sua = 0; sua < 2; sua++) {
        std::vector<Seg> segs = free_segs(mm, sua);
        byte* lo = sua ? mm->sua.bot : mm->sa.bot;
        byte* hi = sua ? mm->sua.top : mm->sa.top;
        for (size_t i = 0; i < segs.size(); i++) {
            ASSERT_LT(segs[i].start, segs[i].end);
            ASSERT_GE(segs[i].start, lo);
            ASSERT_LE(segs[i].end, hi);
            // Comparing with the previous segment alone is enough: strict order between neighbours
            // gives order for the whole list. Equality would mean two segments that touch.
            if (i > 0) {
                ASSERT_LT(segs[i - 1].end, segs[i].start) << "free neighbours must merge";
            }
        }
        // The map and the counters are kept separately, so their number of segments is compared as
        // well.
        QrtsMmapStats s = stats(mm);
        ASSERT_EQ(segs.size(), sua ? s.sua_free_segs : s.sa_free_segs);
    }
}

// Works on a copy of the size, because the mapper overwrites it with the size granted, or with 0
// when the request fails.
static void* map(QrtsMmapper* mm, int flags, Uint size, Uint* got = nullptr)
{
    Uint sz = size;
    void* p = qrts_mmap(mm, flags, &sz);
    if (got)
        *got = sz;
    return p;
}

TEST(Mmap, DefaultMapperMapsEverySegmentFromTheSystem)
{
    QrtsMmapper* mm = &qrts_dflt_mmapper;
    EXPECT_FALSE(mm->supercarrier);
    // The default mapper serves the whole process, so usage is measured against this starting
    // value and not against zero.
    Uint before = stats(mm).os_used;
    Uint size;
    byte* p = (byte*)map(mm, QRTS_MMAPFLG_SUPERALIGNED, 20000, &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((UWord)p % A, 0u);
    // 20000 bytes are rounded up to two super-aligned units of 16384.
    EXPECT_EQ(size, 32768u);
    EXPECT_FALSE(qrts_mmap_in_supercarrier(mm, p));
    memset(p, 0xab, size);
    Uint size2;
    byte* q = (byte*)map(mm, 0, 5000, &size2);
    ASSERT_NE(q, nullptr);
    // Without the flag the size is rounded up to whole pages: with pages of 4096, 5000 + 4095 =
    // 9095 is cut down to 8192.
    EXPECT_EQ(size2, (5000 + sys_page_size - 1) & ~(sys_page_size - 1));
    EXPECT_EQ(stats(mm).os_used, before + size + size2);
    qrts_munmap(mm, 0, p, size);
    qrts_munmap(mm, 0, q, size2);
    EXPECT_EQ(stats(mm).os_used, before);
}

TEST(Mmap, OperatingSystemSegmentsResize)
{
    QrtsMmapper* mm = &qrts_dflt_mmapper;
    Uint P = sys_page_size;
    Uint size;
    byte* p = (byte*)map(mm, 0, 4 * P, &size);
    ASSERT_NE(p, nullptr);
    memset(p, 7, size);
    Uint n = 2 * P;
    EXPECT_EQ(qrts_mremap(mm, 0, p, size, &n), p) << "shrinking stays in place";
    EXPECT_EQ(n, 2 * P);
    n = 64 * P;
    // The old size is now 2 * P, as the shrink gave the rest away; size still holds the first
    // value. The segment may move when it grows, so only its contents are compared and not its
    // address.
    byte* q = (byte*)qrts_mremap(mm, 0, p, 2 * P, &n);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(n, 64 * P);
    for (Uint i = 0; i < 2 * P; i++)
        ASSERT_EQ(q[i], 7);
    // Writing the last byte shows that the grown part is mapped to its very end.
    q[n - 1] = 1;
    qrts_munmap(mm, 0, q, n);
}

TEST(Mmap, SuaSegmentsAreCarvedDownwardsAndMergeWhenFreed)
{
    QrtsMmapper* mm = new_mapper(4 << 20);
    Uint P = sys_page_size;
    byte* s[4];
    for (int i = 0; i < 4; i++) {
        Uint got;
        s[i] = (byte*)map(mm, 0, P, &got);
        ASSERT_NE(s[i], nullptr);
        EXPECT_EQ(got, P);
        EXPECT_TRUE(qrts_mmap_in_supercarrier(mm, s[i]));
        memset(s[i], i, P);  // committed and writable
    }
    EXPECT_EQ(s[0], mm->sua.top - P);
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(s[i], s[i - 1] - P) << "the sua area grows down";
    EXPECT_EQ(mm->sua.bot, s[3]);
    EXPECT_EQ(stats(mm).sc_used_sua, 4 * P);

    // Two separate free segments, then the one between them joins both: one
    // segment, and one descriptor back on the free list.
    qrts_munmap(mm, 0, s[0], P);
    qrts_munmap(mm, 0, s[2], P);
    EXPECT_EQ(stats(mm).free_segs_curr, 2u);
    qrts_munmap(mm, 0, s[1], P);
    EXPECT_EQ(stats(mm).free_segs_curr, 1u);
    std::vector<Seg> segs = free_segs(mm, 1);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].start, s[2]);
    EXPECT_EQ(segs[0].end, mm->sua.top);
    check_maps(mm);

    // A request of that size is served from it, at its low end.
    EXPECT_EQ(map(mm, 0, 2 * P), s[2]);
    // Giving it back leaves everything from s[2] up to sua.top free, so that freeing s[3] just
    // below can clear the whole area.
    qrts_munmap(mm, 0, s[2], 2 * P);

    // Freeing the segment at sua.bot gives the whole area back.
    qrts_munmap(mm, 0, s[3], P);
    EXPECT_EQ(mm->sua.bot, mm->sua.top);
    QrtsMmapStats st = stats(mm);
    EXPECT_EQ(st.sua_free_segs, 0u);
    EXPECT_EQ(st.sc_used_sua, 0u);
    EXPECT_EQ(st.free_segs_curr, 0u);
    // The maximum is a high-water mark, reached while s[0] and s[2] were free and s[1] still lay
    // between them.
    EXPECT_EQ(st.free_segs_max, 2u);
}

TEST(Mmap, SaAreaShrinksToTheFreeSegmentBelowItsTop)
{
    QrtsMmapper* mm = new_mapper(4 << 20);
    byte* sa_bot = mm->sa.bot;
    EXPECT_EQ((UWord)sa_bot % A, 0u);
    byte* a[3];
    for (int i = 0; i < 3; i++) {
        Uint got;
        a[i] = (byte*)map(mm, QRTS_MMAPFLG_SUPERALIGNED, 20000, &got);
        ASSERT_NE(a[i], nullptr);
        EXPECT_EQ(got, 2 * A);
        EXPECT_EQ((UWord)a[i] % A, 0u);
        memset(a[i], 1, got);
    }
    EXPECT_EQ(a[0], sa_bot);
    EXPECT_EQ(mm->sa.top, a[2] + 2 * A);
    // The segment lies between two live ones, so the boundary cannot move and a free segment has
    // to be recorded. The flags are 0 although it was mapped super-aligned; it is still returned
    // to the sa side.
    qrts_munmap(mm, 0, a[1], 2 * A);
    EXPECT_EQ(stats(mm).sa_free_segs, 1u);
    qrts_munmap(mm, 0, a[2], 2 * A);
    EXPECT_EQ(mm->sa.top, a[1]) << "sa.top drops to the start of the free segment below";
    EXPECT_EQ(stats(mm).sa_free_segs, 0u);
    qrts_munmap(mm, 0, a[0], 2 * A);
    EXPECT_EQ(mm->sa.top, sa_bot);
    EXPECT_EQ(stats(mm).sc_used_sa, 0u);
}

TEST(Mmap, SuperCarrierOnlyMapperFailsWhenFullAndServesAlignedFromSuaSegments)
{
    QrtsMmapper* mm = new_mapper(1 << 20);
    Uint P = sys_page_size;
    std::vector<byte*> pages;
    for (;;) {
        Uint got;
        byte* p = (byte*)map(mm, 0, P, &got);
        if (!p) {
            EXPECT_EQ(got, 0u);
            break;
        }
        pages.push_back(p);
        // With pages of 4096 the carrier spans 256 pages, and the mapper must fail before handing
        // out that many. The check also ends the loop if the mapper never fails.
        ASSERT_LT(pages.size(), (size_t)(1 << 20) / P);
    }
    EXPECT_EQ(stats(mm).os_used, 0u) << "a super-carrier-only mapper never maps from the system";
    Uint got;
    // Both sides grow into the same gap, so once single pages have used it up, a super-aligned
    // request fails too.
    EXPECT_EQ(map(mm, QRTS_MMAPFLG_SUPERALIGNED, A, &got), nullptr);
    EXPECT_EQ(got, 0u);

    // Free ten adjacent pages in the middle: one sua segment of at least
    // 2 * A bytes (pages are carved downwards, so page i+1 is below page i).
    size_t first = pages.size() / 2;
    // A stretch of 2 * A bytes contains an aligned piece of A bytes wherever it starts. With
    // 4096-byte pages and A at 16384 this is 8 + 2 = 10 pages.
    size_t run = 2 * A / P + 2;
    for (size_t i = first; i < first + run; i++)
        qrts_munmap(mm, 0, pages[i], P);
    // Later pages lie lower, so the last page of the run is its low end and the first page its
    // high end.
    byte* lo = pages[first + run - 1];
    byte* hi = pages[first] + P;
    ASSERT_EQ(free_segs(mm, 1).size(), 1u);

    byte* q = (byte*)map(mm, QRTS_MMAPFLG_SUPERALIGNED, A, &got);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(got, A);
    EXPECT_EQ((UWord)q % A, 0u);
    EXPECT_GE(q, lo);
    EXPECT_LE(q + A, hi);
    memset(q, 3, A);
    check_maps(mm);
    qrts_munmap(mm, 0, q, A);
    // The freed piece must join the remains on both sides of it again, which leaves the same
    // single segment as before.
    std::vector<Seg> segs = free_segs(mm, 1);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].start, lo);
    EXPECT_EQ(segs[0].end, hi);
    for (size_t i = 0; i < pages.size(); i++)
        if (i < first || i >= first + run)
            qrts_munmap(mm, 0, pages[i], P);
    EXPECT_EQ(mm->sua.bot, mm->sua.top);
}

TEST(Mmap, ResizeInPlaceAndByMoving)
{
    QrtsMmapper* mm = new_mapper(4 << 20);
    Uint P = sys_page_size;
    // The three segments are carved one below the other, with mid directly under top and low
    // directly under mid; the cases below depend on these neighbours.
    byte* top = (byte*)map(mm, 0, P);
    byte* mid = (byte*)map(mm, 0, 2 * P);
    byte* low = (byte*)map(mm, 0, P);
    ASSERT_EQ(mid + 2 * P, top);
    for (Uint i = 0; i < 2 * P; i++)
        mid[i] = (byte)i;
    qrts_munmap(mm, 0, top, P);

    // Growing into the free segment above stays in place.
    Uint n = 3 * P;
    EXPECT_EQ(qrts_mremap(mm, 0, mid, 2 * P, &n), mid);
    EXPECT_EQ(n, 3 * P);
    // The growth takes exactly the page that top left free, so no free segment remains on this
    // side.
    EXPECT_EQ(mm->sua.top, mid + 3 * P);
    mid[3 * P - 1] = 9;
    EXPECT_EQ(stats(mm).sua_free_segs, 0u);

    // Shrinking stays in place; the tail is free again.
    n = P;
    EXPECT_EQ(qrts_mremap(mm, 0, mid, 3 * P, &n), mid);
    EXPECT_EQ(n, P);
    std::vector<Seg> segs = free_segs(mm, 1);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].start, mid + P);
    for (Uint i = 0; i < P; i++)
        ASSERT_EQ(mid[i], (byte)i);

    // The lowest segment has no free space above it: growing moves it.
    memset(low, 0x5a, P);
    // Directly above low lies mid, which is in use, and the free tail above mid has only 2 * P
    // bytes, too few for 8 * P.
    n = 8 * P;
    byte* moved = (byte*)qrts_mremap(mm, 0, low, P, &n);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, low);
    EXPECT_EQ(n, 8 * P);
    for (Uint i = 0; i < P; i++)
        ASSERT_EQ(moved[i], 0x5a);
    check_maps(mm);

    // A super-aligned segment at sa.top grows into the gap in place.
    Uint got;
    byte* sa = (byte*)map(mm, QRTS_MMAPFLG_SUPERALIGNED, A, &got);
    // Super-aligned segments grow upwards, so the topmost one can be extended by raising sa.top
    // and shrunk by lowering it, without copying.
    n = 3 * A;
    EXPECT_EQ(qrts_mremap(mm, QRTS_MMAPFLG_SUPERALIGNED, sa, got, &n), sa);
    EXPECT_EQ(mm->sa.top, sa + 3 * A);
    n = A;
    EXPECT_EQ(qrts_mremap(mm, QRTS_MMAPFLG_SUPERALIGNED, sa, 3 * A, &n), sa);
    EXPECT_EQ(mm->sa.top, sa + A);

    qrts_munmap(mm, 0, sa, A);
    // The page that low left is already free, so freeing moved and then mid joins all the pieces
    // and brings sua.bot back to the top.
    qrts_munmap(mm, 0, moved, 8 * P);
    qrts_munmap(mm, 0, mid, P);
    EXPECT_EQ(mm->sua.bot, mm->sua.top);
    EXPECT_EQ(mm->sa.top, mm->sa.bot);
}

TEST(Mmap, DescriptorsComeFromFreeSegmentsWhenTheAreaIsUsedUp)
{
    // At least 100 descriptors are reserved even when fewer are asked for.
    QrtsMmapper* mm = new_mapper(8 << 20, 1, 1);
    Uint P = sys_page_size;
    QrtsMmapStats st = stats(mm);
    EXPECT_GE(st.reserved, 100u);
    Uint reserved = st.reserved;

    // Free every other page: more free segments than the descriptor area holds.
    std::vector<byte*> pages;
    // With 100 reserved descriptors this maps 400 pages, and freeing every other one leaves 200
    // separate free pages, twice what the reserve can describe.
    for (Uint i = 0; i < 2 * reserved + 200; i++)
        pages.push_back((byte*)map(mm, 0, P));
    ASSERT_NE(pages.back(), nullptr);
    Uint used_before = stats(mm).sc_used;
    Uint freed = 0;
    // The last page has an odd index and stays in use. It is the lowest one, so sua.bot cannot
    // rise and the freed pages remain separate segments.
    for (size_t i = 0; i + 1 < pages.size(); i += 2) {
        qrts_munmap(mm, 0, pages[i], P);
        freed++;
    }
    st = stats(mm);
    EXPECT_GT(st.free_seg_descs, reserved) << "descriptor pages were taken from free segments";
    // If 200 pages were freed and 198 are still listed, two became descriptor pages, and usage
    // falls by 198 pages only.
    EXPECT_LT(st.sua_free_segs, freed) << "each descriptor page used up a one-page free segment";
    EXPECT_EQ(st.free_segs_curr, st.sua_free_segs);
    // The descriptor pages stay in use.
    EXPECT_EQ(st.sc_used, used_before - freed * P + (freed - st.sua_free_segs) * P);
    check_maps(mm);
}

TEST(Mmap, RandomOperationsKeepSegmentsDisjointAndGiveEverythingBack)
{
    QrtsMmapper* mm = new_mapper(16 << 20, 1, 65536);
    Uint P = sys_page_size;
    // The fixed seed repeats the same sequence in each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    std::map<byte*, std::pair<Uint, int>> live;  // start -> size, flags
    Uint used_at_start = stats(mm).sc_used;
    for (int step = 0; step < 3000; step++) {
        unsigned op = rng() % 3;
        if (op == 0 || live.empty()) {
            int flags = rng() % 3 == 0 ? QRTS_MMAPFLG_SUPERALIGNED : 0;
            Uint got;
            // Gives 1 to 8 pages less up to P - 1 bytes: between 1 byte and 8 * P, mostly not a
            // whole number of pages. The live map therefore records the size granted and not the
            // size asked for.
            byte* p = (byte*)map(mm, flags, (rng() % 8 + 1) * P - rng() % P, &got);
            if (!p)
                continue;
            if (flags) {
                ASSERT_EQ((UWord)p % A, 0u);
            }
            p[0] = p[got - 1] = 1;
            live[p] = {got, flags};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            byte* p = it->first;
            auto [size, flags] = it->second;
            // Erased first because a resize may return another address, which would leave the old
            // key behind. The size and flags were copied out and stay usable.
            live.erase(it);
            if (op == 1) {
                qrts_munmap(mm, flags, p, size);
            } else {
                Uint n = (rng() % 8 + 1) * P;
                byte* q = (byte*)qrts_mremap(mm, flags, p, size, &n);
                ASSERT_NE(q, nullptr);
                q[n - 1] = 2;
                live[q] = {n, flags};
            }
        }
        if (step % 100 == 0) {
            check_maps(mm);
            // The map is ordered by start address, so an overlap would show between neighbours and
            // one pass finds it.
            byte* prev_end = nullptr;
            for (auto& [p, v] : live) {
                ASSERT_GE(p, prev_end) << "live segments overlap";
                prev_end = p + v.first;
            }
        }
    }
    for (auto& [p, v] : live)
        qrts_munmap(mm, v.second, p, v.first);
    QrtsMmapStats st = stats(mm);
    EXPECT_EQ(mm->sa.top, mm->sa.bot);
    EXPECT_EQ(mm->sua.bot, mm->sua.top);
    EXPECT_EQ(st.sc_used, used_at_start);
    EXPECT_EQ(st.free_segs_curr, 0u);
}

TEST(Mmap, ThreadsShareOneSuperCarrier)
{
    QrtsMmapper* mm = new_mapper(16 << 20, 1, 4096);
    Uint P = sys_page_size;
    auto worker = [mm, P](int id) {
        std::vector<std::pair<byte*, Uint>> mine;
        for (int i = 0; i < 400; i++) {
            Uint got;
            byte* p = (byte*)map(mm, i % 5 == 0 ? QRTS_MMAPFLG_SUPERALIGNED : 0, (i % 3 + 1) * P, &got);
            if (p) {
                // Each thread fills its segments with its own id, so a byte with another value
                // shows that a segment was handed out twice.
                memset(p, id, got);
                mine.push_back({p, got});
            }
            // One segment is freed for every two requests, and from the middle of the list, so
            // both threads leave gaps among live segments while the number in use keeps growing.
            if (i % 2 && !mine.empty()) {
                auto [q, size] = mine[mine.size() / 2];
                for (Uint k = 0; k < size; k += 512)
                    ASSERT_EQ(q[k], (byte)id) << "another thread wrote into this segment";
                qrts_munmap(mm, 0, q, size);
                mine.erase(mine.begin() + mine.size() / 2);
            }
        }
        for (auto [q, size] : mine)
            qrts_munmap(mm, 0, q, size);
    };
    std::thread t1(worker, 1), t2(worker, 2);
    t1.join();
    t2.join();
    // The boundaries are read only after both threads have ended, when nothing can move them any
    // more.
    EXPECT_EQ(mm->sua.bot, mm->sua.top);
    EXPECT_EQ(mm->sa.top, mm->sa.bot);
}

TEST(Mmap, MemGuardChangesAccess)
{
    Uint P = sys_page_size;
    Uint got;
    byte* p = (byte*)map(&qrts_dflt_mmapper, 0, P, &got);
    // The last two arguments permit reading and writing in that order, so 1, 0 makes the page
    // read-only.
    EXPECT_EQ(qrts_mem_guard(p, P, 1, 0), 0);
    EXPECT_EQ(p[0], 0);
    // The write happens in a child process, so the page is still unchanged and mapped here.
    EXPECT_DEATH(p[0] = 1, "");
    EXPECT_EQ(qrts_mem_guard(p, P, 1, 1), 0);
    p[0] = 1;
    qrts_munmap(&qrts_dflt_mmapper, 0, p, got);
}

TEST(MmapDeathTest, StartFailures)
{
    EXPECT_EXIT(new_mapper(64 << 10, 1, 1000), testing::ExitedWithCode(1),
                "^qrts_mmap: No space for segments in super carrier\n");
    // The page size is changed inside the statement, which runs in the child, so later tests keep
    // the real value. 3000 is not a power of two, which the rounding by masks needs.
    EXPECT_EXIT(
        {
            sys_page_size = 3000;
            new_mapper(4 << 20);
        },
        testing::ExitedWithCode(1), "^qrts_mmap: Invalid sys_page_size: 3000\n");
}

TEST(LiteralRange, LiteralBlocksLieInsideTheLiteralMappersCarrier)
{
    EXPECT_EQ(qrts_literals_start, qrts_literal_mmapper.sa.bot);
    EXPECT_EQ(qrts_literals_size, (Uint)(qrts_literal_mmapper.sua.top - qrts_literal_mmapper.sa.bot));
    EXPECT_GT(qrts_literals_size, (Uint)1 << 29);
    // The range is half open: the first byte belongs to it, the byte after its last one does not.
    EXPECT_FALSE(qrts_is_literal_ptr(qrts_literals_start - 1));
    EXPECT_TRUE(qrts_is_literal_ptr(qrts_literals_start));
    EXPECT_TRUE(qrts_is_literal_ptr(qrts_literals_start + qrts_literals_size - 1));
    EXPECT_FALSE(qrts_is_literal_ptr(qrts_literals_start + qrts_literals_size));
    EXPECT_FALSE(qrts_is_literal_ptr(nullptr));

    // Start-up has placed literals of its own (the global literals) already.
    auto sua_before = std::make_pair(qrts_literal_mmapper.sua.bot, qrts_literal_mmapper.sua.top);
    std::vector<std::pair<byte*, Uint>> blocks;
    for (Uint size : {1, 16, 4000, 4096, 70000, 1 << 20}) {
        byte* p = (byte*)qrts_alloc(QRTS_ALC_T_LITERAL, size);
        EXPECT_EQ((UWord)p % 8, 0u);
        EXPECT_TRUE(qrts_is_literal_ptr(p)) << size;
        EXPECT_TRUE(qrts_is_literal_ptr(p + size - 1)) << size;
        // The fill value is the low byte of the size, 160 for the block of 4000, which lets the
        // reallocation below recognise its contents.
        memset(p, (int)size, size);
        blocks.push_back({p, size});
    }
    byte* heap = (byte*)qrts_alloc(QRTS_ALC_T_HEAP, 64);
    EXPECT_FALSE(qrts_is_literal_ptr(heap));
    qrts_free(QRTS_ALC_T_HEAP, heap);

    // Reallocation keeps the contents and stays in the range.
    auto [p, size] = blocks[2];
    byte* q = (byte*)qrts_realloc(QRTS_ALC_T_LITERAL, p, 300000);
    EXPECT_TRUE(qrts_is_literal_ptr(q));
    EXPECT_TRUE(qrts_is_literal_ptr(q + 300000 - 1));
    for (Uint i = 0; i < size; i++)
        ASSERT_EQ(q[i], (byte)size);
    q = (byte*)qrts_realloc(QRTS_ALC_T_LITERAL, q, 10);
    EXPECT_EQ(q[9], (byte)size);
    // The reallocated block replaces the old pointer, so the loop below frees each block exactly
    // once.
    blocks[2].first = q;
    for (auto [b, s] : blocks)
        qrts_free(QRTS_ALC_T_LITERAL, b);
    // Compared with the bounds taken before the loop and not with an empty area, since the
    // start-up literals remain in place.
    EXPECT_EQ(std::make_pair(qrts_literal_mmapper.sua.bot, qrts_literal_mmapper.sua.top), sua_before);
}
