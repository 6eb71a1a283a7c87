// The I/O queue: appending with skips, removal from the head, growth and the
// move back to the arrays' starts, and the Binary references it holds,
// checked against a byte model of the queue.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "drux/bits/qrts_io_queue.h"

namespace {

// Feeds strings into an I/O queue and checks that the same bytes come out in order. Vec turns the
// strings into the vector that qrts_ioq_enqv takes, backed either by Binaries, whose counts the
// queue then shares, or by bare bytes. Reading the contents only peeks, so it can follow any step
// without disturbing the queue. Each queue is initialised before use and cleared at the end of its
// test, which gives back the references it still holds.
Binary* bin_of(const std::string& s)
{
    Binary* b = qrts_bin_nrml_alloc(s.size());
    memcpy(b->orig_bytes, s.data(), s.size());
    return b;
}

// The queued bytes, read through qrts_ioq_peekq.
std::string contents(QrtsIOQueue* q)
{
    int n;
    SysIOVec* v = qrts_ioq_peekq(q, &n);
    std::string s;
    for (int i = 0; i < n; i++) {
        // Empty pieces may be appended, but must not become entries of the queue.
        EXPECT_GT(v[i].iov_len, 0u);
        s.append((const char*)v[i].iov_base, v[i].iov_len);
    }
    EXPECT_EQ(s.size(), qrts_ioq_size(q));
    return s;
}

// A vector over the given pieces; each piece is a Binary or, when bins is
// false, bytes without one.
struct Vec {
    // iov and binv run in parallel: entry i of binv owns the bytes of entry i of iov, or is null
    // for bare bytes.
    std::vector<SysIOVec> iov;
    std::vector<Binary*> binv;
    QrtsIOVec v;
    // Without Binaries iov points straight into the caller's strings, so pieces must outlive the
    // Vec and stay unchanged.
    Vec(std::vector<std::string>& pieces, bool bins)
    {
        Uint size = 0;
        for (std::string& s : pieces) {
            Binary* b = bins ? bin_of(s) : nullptr;
            iov.push_back({b ? (void*)b->orig_bytes : (void*)s.data(), s.size()});
            binv.push_back(b);
            size += s.size();
        }
        // Filled in after the loop, because push_back may move the arrays that v points to.
        v = {(int)iov.size(), size, iov.data(), binv.data()};
    }
    ~Vec()
    {
        for (Binary* b : binv)
            if (b)
                qrts_bin_release(b);
    }
};

}  // namespace

TEST(IOQueue, SkipsEndingInsideAnEntryQueueTheRest)
{
    // The pieces hold 10 bytes. A skip of 5 ends between entries, 6 ends inside "fgh" and leaves
    // "gh", and 10 or 11 queue nothing yet still succeed.
    struct {
        Uint skip;
        const char* queued;
        bool bins;
    } rows[] = {
        {0, "abcdefghij", true}, {5, "fghij", true}, {6, "ghij", false}, {3, "defghij", true},
        {9, "j", false},         {10, "", true},     {11, "", true},
    };
    for (auto& r : rows) {
        std::vector<std::string> pieces = {"abc", "", "de", "fgh", "ij"};
        Vec vec(pieces, r.bins);
        QrtsIOQueue q;
        qrts_ioq_init(&q, QRTS_ALC_T_NIF_INTERNAL);
        EXPECT_EQ(qrts_ioq_enqv(&q, &vec.v, r.skip), 0) << r.skip;
        EXPECT_EQ(contents(&q), r.queued) << r.skip;
        int n;
        qrts_ioq_peekq(&q, &n);
        if (r.bins && n > 0) {
            // Queued by reference: the queue holds one count of each Binary.
            Binary** b = qrts_ioq_peek_bins(&q);
            // Counted from the end, since skipped and empty pieces shift the earlier indexes; "ij"
            // is last whenever something is queued by reference.
            EXPECT_EQ(b[n - 1], vec.binv[4]);
            EXPECT_EQ(vec.binv[4]->refc.load(), 2);
        }
        qrts_ioq_clear(&q);
        if (r.bins) {
            EXPECT_EQ(vec.binv[4]->refc.load(), 1);
        }
    }
    EXPECT_EQ(qrts_ioq_enqv(nullptr, nullptr, 0), -1);
}

TEST(IOQueue, DequeueOfMoreThanQueuedChangesNothing)
{
    QrtsIOQueue q;
    qrts_ioq_init(&q, QRTS_ALC_T_NIF_INTERNAL);
    std::vector<std::string> pieces = {"hello", "world"};
    Vec vec(pieces, false);
    ASSERT_EQ(qrts_ioq_enqv(&q, &vec.v, 0), 0);
    EXPECT_EQ(qrts_ioq_deq(&q, 11), -1);
    EXPECT_EQ(contents(&q), "helloworld");
    // Removes all of "hello" and the first two bytes of "world", so the head entry is left partly
    // used.
    EXPECT_EQ(qrts_ioq_deq(&q, 7), 0);
    EXPECT_EQ(contents(&q), "rld");
    EXPECT_EQ(qrts_ioq_deq(&q, 3), 0);
    // Starts at a value other than 0, so that the peek has to write the count itself.
    int n = 7;
    EXPECT_EQ(qrts_ioq_peekq(&q, &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(q.v_head, q.v_start);
    EXPECT_EQ(qrts_ioq_deq(nullptr, 0), -1);
    qrts_ioq_peekq(nullptr, &n);
    EXPECT_EQ(n, -1);
    qrts_ioq_clear(&q);
}

TEST(IOQueue, MovesBeforeGrowingAndGrowsGeometrically)
{
    QrtsIOQueue q;
    qrts_ioq_init(&q, QRTS_ALC_T_NIF_INTERNAL);
    std::vector<std::string> one = {"x"};
    for (int i = 0; i < 5; i++) {
        Vec v(one, true);
        qrts_ioq_enqv(&q, &v.v, 0);
    }
    // Five entries fit the built-in slots; the sixth forces a separate array of 10.
    EXPECT_EQ(q.v_start, q.v_small);
    {
        Vec v(one, true);
        qrts_ioq_enqv(&q, &v.v, 0);
    }
    EXPECT_NE(q.v_start, q.v_small);
    EXPECT_EQ(q.v_end - q.v_start, 10);
    // Free slots at the head are reused by moving the entries.
    qrts_ioq_deq(&q, 2);
    SysIOVec* start = q.v_start;
    std::vector<std::string> six = {"a", "b", "c", "d", "e", "f"};
    Vec v(six, false);
    qrts_ioq_enqv(&q, &v.v, 0);
    EXPECT_EQ(q.v_start, start);
    EXPECT_EQ(q.v_head, start);
    EXPECT_EQ(contents(&q), "xxxxabcdef");
    qrts_ioq_clear(&q);
    EXPECT_EQ(q.size, 0u);
    EXPECT_EQ(q.v_start, nullptr);
}

// Random appends and removals against a byte model.
TEST(IOQueue, KeepsOrderAgainstAModel)
{
    std::mt19937 rng(7);
    QrtsIOQueue q;
    qrts_ioq_init(&q, QRTS_ALC_T_NIF_INTERNAL);
    std::string model;
    for (int round = 0; round < 2000; round++) {
        if (rng() % 3) {
            std::vector<std::string> pieces;
            for (int i = rng() % 4; i >= 0; i--)
                pieces.push_back(std::string(rng() % 9, (char)('a' + rng() % 26)));
            // The Vec and its strings are gone before the contents are compared below, so the
            // queue must hold its own Binary references and its own copy of bare bytes.
            Vec v(pieces, rng() % 2);
            // Reaches one past the total size, so skips of everything and of more than everything
            // both occur.
            Uint skip = rng() % (v.v.size + 2);
            ASSERT_EQ(qrts_ioq_enqv(&q, &v.v, skip), 0);
            std::string all;
            for (auto& s : pieces)
                all += s;
            // The guard matters because substr throws when the position lies past the end of the
            // string.
            if (skip < all.size())
                model += all.substr(skip);
        } else {
            // Up to two bytes more than are queued; such a request must return -1 and leave the
            // model as it is.
            Uint n = rng() % (model.size() + 3);
            ASSERT_EQ(qrts_ioq_deq(&q, n), n > model.size() ? -1 : 0);
            if (n <= model.size())
                model.erase(0, n);
        }
        ASSERT_EQ(contents(&q), model) << round;
    }
    qrts_ioq_clear(&q);
}
