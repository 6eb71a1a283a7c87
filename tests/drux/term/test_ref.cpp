// References: the bit layout of their numbers, where the counter values come
// from, the three reference objects, and the magic-reference tables (which
// binary the numbers find, when they stop finding it, and many threads
// saving, finding and removing at once).
#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "drux/bits/qrts_binary.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/term/qrts_ref.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_support.h"

namespace {

// Thread ids above the number of normal schedulers belong to dirty
// schedulers.
Uint32 normal_schedulers() { return (Uint32)qrts_no_schedulers; }

const RefThing* ref_thing(Term t) { return (const RefThing*)boxed_val(t); }

TEST(RefNumbers, BitLayout)
{
    struct Case {
        Uint64 v;
        Uint32 thr_id, flags;
        Uint32 num[3];
    };
    const Case cases[] = {
        {0x123456789ABCDEF0, 0xBEEF, 0, {0xDEF0, 0x9ABCBEEF, 0x12345678}},
        {0x123456789ABCDEF0, 0xBEEF, QRTS_REF_PID_FLAG, {0xDEF0, 0x9ABDBEEF, 0x12345678}},
        {0x123456789ABCDEF0, 0xBEEF, QRTS_REF_MAGIC_FLAG, {0xDEF0, 0x9ABEBEEF, 0x12345678}},
        {0xFFFFFFFFFFFFFFFF, 0, 0, {0x3FFFF, 0xFFFC0000, 0xFFFFFFFF}},
        {0x3FFFF, 1, 0, {0x3FFFF, 0x1, 0}},
        {0x40000, 1, 0, {0, 0x40001, 0}},
        // Only 16 bits of a thread id go in.
        {5, 0x1FFFF, 0, {5, 0xFFFF, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.v << " " << c.thr_id);
        Uint32 num[3];
        qrts_ref_set_numbers(num, c.v, c.thr_id, c.flags);
        EXPECT_EQ(num[0], c.num[0]);
        EXPECT_EQ(num[1], c.num[1]);
        EXPECT_EQ(num[2], c.num[2]);
        EXPECT_EQ(qrts_ref_value(num), c.v);
        EXPECT_EQ(qrts_ref_thr_id(num), c.thr_id & 0xFFFF);
    }
}

// The reference start value is ((s OR (u << 32)) * 268438039 + u) mod 2^64
// for the time of day at start-up: s seconds, u microseconds. A scheduler's
// first reference carries it, and it is solved for u here for each second of
// the last hour (the multiplier of u, 268438039 * 2^32 + 1, is odd and so
// invertible modulo 2^64).
TEST(RefNumbers, StartValueFollowsTheWallClock)
{
    TestScheduler sched(1);
    Uint32 num[3];
    qrts_make_ref_in_array(num);
    Uint64 start = qrts_ref_value(num);

    const Uint64 k = 268438039;
    const Uint64 m = (k << 32) + 1;
    Uint64 inv = m;  // Newton's iteration for the inverse modulo 2^64
    for (int i = 0; i < 6; i++)
        inv *= 2 - m * inv;
    ASSERT_EQ(m * inv, 1u);

    struct timeval now;
    gettimeofday(&now, nullptr);
    bool found = false;
    for (Uint64 s = (Uint64)now.tv_sec; s + 3600 > (Uint64)now.tv_sec && !found; s--) {
        Uint64 u = (start - s * k) * inv;
        found = u < 1000000;
    }
    EXPECT_TRUE(found) << std::hex << start;
}

TEST(RefNumbers, SchedulersCountByThemselvesOthersShareOneCounter)
{
    Uint32 a[3], b[3];
    {
        TestScheduler sched(3);
        qrts_make_ref_in_array(a);
        qrts_make_magic_ref_in_array(b);
        EXPECT_EQ(qrts_ref_thr_id(a), 3u);
        EXPECT_EQ(a[1] & (QRTS_REF_PID_FLAG | QRTS_REF_MAGIC_FLAG), 0u);
        EXPECT_EQ(b[1] & (QRTS_REF_PID_FLAG | QRTS_REF_MAGIC_FLAG), QRTS_REF_MAGIC_FLAG);
        EXPECT_EQ(qrts_ref_value(b), qrts_ref_value(a) + 1);
        EXPECT_EQ(sched.data.term.ref, qrts_ref_value(b) + 1);

        // Another scheduler starts from the same value: the thread id tells
        // their references apart.
        QrtsSchedulerData other{};
        other.term.thr_id = 4;
        qrts_sched_bif_unique_init(&other.term);
        EXPECT_EQ(other.term.ref, qrts_ref_value(a));
    }
    // Without scheduler data: thread id 0 and one counter for all.
    qrts_make_ref_in_array(a);
    qrts_make_ref_in_array(b);
    EXPECT_EQ(qrts_ref_thr_id(a), 0u);
    EXPECT_EQ(qrts_ref_thr_id(b), 0u);
    EXPECT_EQ(qrts_ref_value(b), qrts_ref_value(a) + 1);
}

TEST(RefObjects, OnTheHeapOrInAFragment)
{
    TestScheduler sched(2);
    TestProcess with_heap(64);
    with_heap.p.id = make_internal_pid_data(0x123456789ABCull);
    Term* htop = with_heap.p.htop;

    Term r = qrts_make_ref(&with_heap.p);
    ASSERT_TRUE(is_internal_ref(r));
    EXPECT_EQ(boxed_val(r), htop);
    EXPECT_EQ(with_heap.p.htop, htop + REF_THING_SIZE);
    EXPECT_EQ(boxed_header(r), 0x90u);
    EXPECT_EQ(ref_thing(r)->marker, 0xFFFFFFFFu);
    EXPECT_FALSE(is_internal_magic_ref(r));
    EXPECT_EQ(qrts_ref_thr_id(ref_thing(r)->num), 2u);

    Term pr = qrts_make_pid_ref(&with_heap.p);
    ASSERT_TRUE(is_internal_pid_ref(pr));
    const PidRefThing* prt = (const PidRefThing*)boxed_val(pr);
    EXPECT_EQ(prt->header, 0xD0u);
    EXPECT_EQ(prt->marker, 0xFFFFFFFFu);
    EXPECT_EQ(prt->num[1] & QRTS_REF_PID_FLAG, QRTS_REF_PID_FLAG);
    EXPECT_EQ(prt->pid[0], (Uint32)with_heap.p.id);
    EXPECT_EQ(prt->pid[1], (Uint32)(with_heap.p.id >> 32));
    EXPECT_EQ(qrts_ref_value(prt->num), qrts_ref_value(ref_thing(r)->num) + 1);

    TestProcess no_heap;
    Term fr = qrts_make_ref(&no_heap.p);
    ASSERT_NE(no_heap.p.heap_frags, nullptr);
    EXPECT_EQ(boxed_val(fr), no_heap.p.heap_frags->mem);
    EXPECT_EQ(no_heap.p.heap_frag_words, REF_THING_SIZE);

    Term buf[REF_THING_SIZE];
    Term br = qrts_make_ref_in_buffer(buf);
    EXPECT_EQ(boxed_val(br), buf);
    EXPECT_EQ(qrts_ref_value(ref_thing(br)->num), qrts_ref_value(prt->num) + 2);
}

TEST(RefObjects, MakeRefUsesTheSchedulerRunningTheProcess)
{
    TestScheduler thread_sched(5);
    QrtsSchedulerData running{};
    running.term.thr_id = 6;
    qrts_sched_bif_unique_init(&running.term);
    TestProcess tp(32);

    Term r = make_ref_0(&tp.p, nullptr);
    EXPECT_EQ(qrts_ref_thr_id(ref_thing(r)->num), 5u);
    tp.p.sched_data = &running;
    r = make_ref_0(&tp.p, nullptr);
    EXPECT_EQ(qrts_ref_thr_id(ref_thing(r)->num), 6u);
    EXPECT_EQ(running.term.ref, qrts_ref_value(ref_thing(r)->num) + 1);
}

// ---------------------------------------------------------------------------
// Magic-reference tables

std::atomic<int> destroyed{0};
int count_destruction(Binary*)
{
    destroyed.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// A MagicBinary with a count of 1 and new magic reference numbers of the
// calling thread, and a MagicRefThing for it in a buffer.
struct TestMagic {
    MagicBinary* mb;
    Term thing[MAGIC_REF_THING_SIZE];
    Term ref;

    TestMagic()
    {
        mb = (MagicBinary*)qrts_alloc(QRTS_ALC_T_BINARY, sizeof(MagicBinary) + 8);
        mb->flags = QRTS_BIN_MAGIC;
        mb->apparent_size = 8;
        mb->refc.store(1, std::memory_order_relaxed);
        mb->orig_size = 8 + QRTS_MAGIC_BIN_EXTRA;
        mb->destructor = count_destruction;
        mb->alloc_type = QRTS_ALC_T_BINARY;
        qrts_make_magic_ref_in_array(mb->refn);
        thing[0] = MAGIC_REF_THING_HEADER;
        thing[1] = (Term)mb;
        thing[2] = 0;
        ref = make_boxed(thing);
    }
    // Drops the count the test holds; the last one frees the binary.
    void release() { qrts_bin_release(qrts_magic_binary_as_binary(mb)); }
};

// Looks the binary up by numbers; drops the count a lookup takes.
bool found(const Uint32 num[3], MagicBinary* want)
{
    MagicBinary* mb = qrts_magic_ref_lookup_bin__(num);
    if (!mb)
        return false;
    EXPECT_EQ(mb, want);
    qrts_bin_release(qrts_magic_binary_as_binary(mb));
    return true;
}

TEST(MagicRefTable, SaveLookupRemove)
{
    TestScheduler sched(1);
    TestMagic m;
    ASSERT_TRUE(is_internal_magic_ref(m.ref));
    EXPECT_FALSE(found(m.mb->refn, m.mb));

    qrts_magic_ref_save_bin__(m.ref);
    qrts_magic_ref_save_bin__(m.ref);  // a second save changes nothing
    MagicBinary* mb = qrts_magic_ref_lookup_bin__(m.mb->refn);
    ASSERT_EQ(mb, m.mb);
    EXPECT_EQ(mb->refc.load(), 2);  // the lookup took a count
    qrts_bin_release(qrts_magic_binary_as_binary(mb));

    // One removal leaves nothing behind, so the two saves made one entry.
    qrts_magic_ref_remove_bin(m.mb->refn);
    EXPECT_FALSE(found(m.mb->refn, m.mb));
    qrts_magic_ref_remove_bin(m.mb->refn);  // nothing to remove

    // Saved again, then freed: the numbers find nothing any more.
    qrts_magic_ref_save_bin__(m.ref);
    EXPECT_TRUE(found(m.mb->refn, m.mb));
    Uint32 num[3] = {m.mb->refn[0], m.mb->refn[1], m.mb->refn[2]};
    int before = destroyed.load();
    m.release();
    EXPECT_EQ(destroyed.load(), before + 1);
    EXPECT_EQ(qrts_magic_ref_lookup_bin__(num), nullptr);
}

TEST(MagicRefTable, ABinaryBeingFreedIsNotRevived)
{
    TestMagic m;
    qrts_magic_ref_save_bin__(m.ref);
    m.mb->refc.store(0);  // as while its last holder runs the destructor
    EXPECT_EQ(qrts_magic_ref_lookup_bin__(m.mb->refn), nullptr);
    EXPECT_EQ(m.mb->refc.load(), 0);
    m.mb->refc.store(1);
    m.release();
}

// Equal counter values with different thread ids must find different
// binaries, whether they share slot 0 (no scheduler data; dirty schedulers,
// whose ids are above the normal schedulers') or sit in a scheduler's slot.
TEST(MagicRefTable, TheThreadIdIsPartOfTheKey)
{
    const Uint32 ids[] = {0, 1, normal_schedulers() + 1, normal_schedulers() + 2};
    const Uint64 v = 0x1234567890ull;
    std::vector<TestMagic*> ms;
    for (Uint32 id : ids) {
        TestMagic* m = new TestMagic;
        qrts_ref_set_numbers(m->mb->refn, v, id, QRTS_REF_MAGIC_FLAG);
        qrts_magic_ref_save_bin__(m->ref);
        ms.push_back(m);
    }
    for (TestMagic* m : ms) {
        SCOPED_TRACE(qrts_ref_thr_id(m->mb->refn));
        EXPECT_TRUE(found(m->mb->refn, m->mb));
    }
    // Removing one leaves the others.
    qrts_magic_ref_remove_bin(ms[2]->mb->refn);
    for (size_t i = 0; i < ms.size(); i++)
        EXPECT_EQ(found(ms[i]->mb->refn, ms[i]->mb), i != 2) << i;
    for (TestMagic* m : ms) {
        m->release();
        delete m;
    }
}

// Threads of every kind save, find and free binaries of their own and look
// up the numbers of their neighbour's latest binary, all at once.
TEST(MagicRefTable, ManyThreadsAtOnce)
{
    const int THREADS = 4, ROUNDS = 300;
    // Thread 0 is normal scheduler 1, threads 1 and 2 are dirty schedulers
    // (slot 0), thread 3 has no scheduler data (slot 0).
    const Uint32 ids[THREADS] = {1, normal_schedulers() + 1, normal_schedulers() + 2, 0};
    struct Published {
        std::mutex lock;
        Uint32 num[3] = {0, 0, 0};
    } published[THREADS];
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            TestScheduler sched(ids[t]);
            for (int i = 0; i < ROUNDS; i++) {
                TestMagic m;
                qrts_magic_ref_save_bin__(m.ref);
                qrts_magic_ref_save_bin__(m.ref);
                if (!found(m.mb->refn, m.mb))
                    failures.fetch_add(1);
                {
                    std::lock_guard<std::mutex> g(published[t].lock);
                    memcpy(published[t].num, m.mb->refn, sizeof published[t].num);
                }
                // The neighbour's binary may be alive or freed by now: the
                // lookup finds that binary or nothing.
                Uint32 num[3];
                {
                    std::lock_guard<std::mutex> g(published[(t + 1) % THREADS].lock);
                    memcpy(num, published[(t + 1) % THREADS].num, sizeof num);
                }
                if (MagicBinary* got = qrts_magic_ref_lookup_bin__(num)) {
                    if (memcmp(got->refn, num, sizeof num) != 0)
                        failures.fetch_add(1);
                    qrts_bin_release(qrts_magic_binary_as_binary(got));
                }
                m.release();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
