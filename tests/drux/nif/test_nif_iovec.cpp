// NIF I/O vectors and queues: which bytes a vector references in place and
// which it copies, where it stops, the references it holds, and a queue
// fed with many binaries that keeps their order and sizes through peeks and
// partial dequeues.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drux/bits/qrts_binary.h"
#include "drux/bits/qrts_bits.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/term/qrts_atom_list.h"
#include "tests/support/term_text.h"

namespace {

class NifIOVecTest : public TermTextTest {
protected:
    qnif_environment env{};
    void SetUp() override
    {
        TermTextTest::SetUp();
        qrts_pre_nif(&env, p, nullptr, nullptr);
    }
    void TearDown() override { qrts_post_nif(&env); }

    // A binary of n bytes, each its position plus seed: off-heap above 64.
    Term bin(Uint n, int seed)
    {
        std::vector<byte> data(n + 1);  // never empty: the copy gets an address
        for (Uint i = 0; i < n; i++)
            data[i] = (byte)(i + seed);
        qrts_nif_env_flush(&env);
        Term t = qrts_new_binary_from_data(p, n, data.data());
        qrts_nif_env_recache(&env);
        return t;
    }
    // Bits offset .. offset + size of t, made on the process itself.
    Term sub(Term t, Uint offset, Uint size)
    {
        qrts_nif_env_flush(&env);
        Term s = qrts_make_sub_bitstring(p, t, offset, size);
        qrts_nif_env_recache(&env);
        return s;
    }
    Term list(const std::vector<Term>& elements, Term tail = NIL)
    {
        Term l = tail;
        for (size_t i = elements.size(); i-- > 0;)
            l = qnif_make_list_cell(&env, elements[i], l);
        return l;
    }
};

// The bytes of a binary term.
std::string bytes_of(Term t)
{
    byte* base;
    Uint offset, size;
    qrts_get_bitstring(t, &base, &offset, &size);
    std::string s(size / 8, '\0');
    qrts_copy_bits_fwd(base, offset, (byte*)s.data(), 0, size);
    return s;
}

std::string bytes_of(const QmbNifIOVec* v)
{
    std::string s;
    for (int i = 0; i < v->iovcnt; i++)
        s.append((const char*)v->iov[i].iov_base, v->iov[i].iov_len);
    return s;
}

Binary* binary_of(Term t) { return bin_ref_val(qrts_bitstring_orig(t))->val; }

}  // namespace

TEST_F(NifIOVecTest, StopsAfterMaxElementsAndKeepsTheRestAsTail)
{
    std::vector<Term> bins;
    for (int i = 0; i < 20; i++)
        bins.push_back(bin(1000, i));
    Term l = list(bins);
    QmbNifIOVec small{};
    QmbNifIOVec* v = &small;
    Term tail;
    ASSERT_TRUE(qnif_inspect_iovec(&env, 10, l, &tail, &v));
    EXPECT_EQ(v, &small) << "ten elements fit the caller's record";
    EXPECT_EQ(v->flags, QMB_NIF_IOVEC_PREALLOCATED);
    EXPECT_EQ(v->iovcnt, 10);
    EXPECT_EQ(v->size, 10000u);
    Term eleventh = l;
    for (int i = 0; i < 10; i++)
        eleventh = CDR(list_val(eleventh));
    EXPECT_EQ(tail, eleventh);
    for (int i = 0; i < 10; i++) {
        // Off-heap binaries are referenced in place.
        EXPECT_EQ(v->ref_bins[i], binary_of(bins[i]));
        EXPECT_EQ(v->iov[i].iov_base, binary_of(bins[i])->orig_bytes);
    }

    // Twenty do not fit: the env owns a record of its own.
    v = &small;
    ASSERT_TRUE(qnif_inspect_iovec(&env, 100, l, &tail, &v));
    EXPECT_NE(v, &small);
    EXPECT_EQ(v->iovcnt, 20);
    EXPECT_EQ(tail, NIL);
}

TEST_F(NifIOVecTest, RefusesWhatIsNoListOfBinaries)
{
    Term b = bin(10, 0);
    struct {
        Term list;
        size_t max;
    } rows[] = {
        {list({b, am_ok}), 10},                             // an atom
        {list({b}, am_ok), 10},                             // an improper tail
        {list({b}, am_ok), 1},                              // an improper tail after max
        {list({sub(b, 0, 12)}), 10},  // not whole bytes
        {am_ok, 10},
    };
    for (auto& r : rows) {
        QmbNifIOVec* v = nullptr;
        Term tail = am_undefined;
        EXPECT_FALSE(qnif_inspect_iovec(&env, r.max, r.list, &tail, &v)) << test_term_text(r.list);
        EXPECT_EQ(tail, am_undefined);
    }
}

TEST_F(NifIOVecTest, CopiesHeapAndUnalignedBytesAndSkipsEmptyBinaries)
{
    Term big = bin(1000, 3);
    Term heap = bin(10, 7);
    Term unaligned = sub(big, 3, 800);
    Term empty = bin(0, 0);
    Term l = list({empty, heap, empty, big, unaligned, empty});
    QmbNifIOVec* v = nullptr;
    Term tail;
    ASSERT_TRUE(qnif_inspect_iovec(&env, 0 /* counts as 1 */, l, &tail, &v));
    EXPECT_EQ(v->iovcnt, 1);
    EXPECT_EQ(tail, CDR(list_val(CDR(list_val(l)))));
    EXPECT_EQ(bytes_of(v), bytes_of(heap));

    v = nullptr;
    ASSERT_TRUE(qnif_inspect_iovec(&env, 100, l, &tail, &v));
    EXPECT_EQ(v->iovcnt, 3);
    EXPECT_EQ(v->size, 10u + 1000 + 100);
    EXPECT_EQ(bytes_of(v), bytes_of(heap) + bytes_of(big) + bytes_of(unaligned));
    // The heap bytes and the unaligned view share one copy buffer, kept
    // alive by the env's heap.
    EXPECT_EQ(v->ref_bins[0], v->ref_bins[2]);
    EXPECT_NE(v->ref_bins[0], binary_of(big));
    EXPECT_EQ(v->ref_bins[1], binary_of(big));
}

TEST_F(NifIOVecTest, AVectorWithoutEnvHoldsItsBinaries)
{
    Term big = bin(500, 1);
    Binary* b = binary_of(big);
    Sint64 before = b->refc.load();
    QmbNifIOVec* v = nullptr;
    Term tail;
    ASSERT_TRUE(qnif_inspect_iovec(nullptr, 8, list({big, bin(5, 2), big}), &tail, &v));
    EXPECT_EQ(b->refc.load(), before + 2);
    Binary* copy = (Binary*)v->ref_bins[1];
    EXPECT_EQ(copy->refc.load(), 1) << "the vector alone holds the copies";
    qnif_free_iovec(v);
    EXPECT_EQ(b->refc.load(), before);
}

TEST_F(NifIOVecTest, QueueKeepsOrderAndSizesOfManyBinaries)
{
    EXPECT_EQ(qnif_ioq_create(0), nullptr);
    QmbNifIOQueue* q = qnif_ioq_create(QMB_NIF_IOQ_NORMAL);
    ASSERT_NE(q, nullptr);
    const int n = 100000;
    // Binary i holds i % 97 + 1 bytes, each (i + position) mod 256; every
    // seventh is queued with its first byte skipped.
    auto len = [](int i) { return (size_t)(i % 97 + 1); };
    auto skip = [](int i) { return i % 7 == 0 ? (size_t)1 : 0; };
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        QmbNifBinary b;
        ASSERT_TRUE(qnif_alloc_binary(len(i), &b));
        for (size_t k = 0; k < len(i); k++)
            b.data[k] = (byte)(i + k);
        ASSERT_TRUE(qnif_ioq_enq_binary(q, &b, skip(i)));
        total += len(i) - skip(i);
    }
    EXPECT_EQ(qnif_ioq_size(q), total);

    // Take the queue apart element by element: each head is checked whole
    // through peek and peek_head, then dequeued in two pieces.
    for (int i = 0; i < n; i++) {
        if (len(i) == skip(i))
            continue;
        int count;
        SysIOVec* iov = qnif_ioq_peek(q, &count);
        ASSERT_GT(count, 0);
        size_t want = len(i) - skip(i);
        ASSERT_EQ(iov[0].iov_len, want) << i;
        byte expected[97];
        for (size_t k = 0; k < want; k++)
            expected[k] = (byte)(i + k + skip(i));
        ASSERT_EQ(memcmp(iov[0].iov_base, expected, want), 0) << i;
        if (i % 1000 == 0) {
            size_t size;
            Term head;
            ASSERT_TRUE(qnif_ioq_peek_head(&env, q, &size, &head));
            EXPECT_EQ(size, want);
            EXPECT_EQ(bytes_of(head), std::string((const char*)iov[0].iov_base, want));
        }
        size_t left;
        ASSERT_TRUE(qnif_ioq_deq(q, want / 2, &left));
        ASSERT_TRUE(qnif_ioq_deq(q, want - want / 2, nullptr));
        total -= want;
        ASSERT_EQ(qnif_ioq_size(q), total);
    }
    EXPECT_EQ(qnif_ioq_size(q), 0u);
    size_t size;
    Term head;
    EXPECT_FALSE(qnif_ioq_peek_head(&env, q, &size, &head));
    qnif_ioq_destroy(q);
}

TEST_F(NifIOVecTest, QueueRefusesWhatItCannotDo)
{
    QmbNifIOQueue* q = qnif_ioq_create(QMB_NIF_IOQ_NORMAL);
    Term big = bin(100, 0);
    QmbNifIOVec* v = nullptr;
    Term tail;
    ASSERT_TRUE(qnif_inspect_iovec(&env, 4, list({bin(10, 1), big}), &tail, &v));
    EXPECT_FALSE(qnif_ioq_enqv(q, v, 111)) << "skip beyond the vector";
    EXPECT_TRUE(qnif_ioq_enqv(q, v, 110)) << "skip of the whole vector queues nothing";
    EXPECT_EQ(qnif_ioq_size(q), 0u);
    ASSERT_TRUE(qnif_ioq_enqv(q, v, 4));
    EXPECT_EQ(qnif_ioq_size(q), 106u);
    size_t left = 7;
    EXPECT_FALSE(qnif_ioq_deq(q, 107, &left));
    EXPECT_EQ(left, 7u);
    EXPECT_EQ(qnif_ioq_size(q), 106u);

    // A head above 64 bytes is a view of the queued binary; 64 or fewer are
    // copied.
    ASSERT_TRUE(qnif_ioq_deq(q, 6, &left));
    Sint64 refc = binary_of(big)->refc.load();
    Term head;
    ASSERT_TRUE(qnif_ioq_peek_head(&env, q, nullptr, &head));
    EXPECT_EQ(qrts_bitstring_size(head), 800u);
    EXPECT_EQ(binary_of(head), binary_of(big));
    EXPECT_EQ(binary_of(big)->refc.load(), refc + 1);
    ASSERT_TRUE(qnif_ioq_deq(q, 40, &left));
    ASSERT_TRUE(qnif_ioq_peek_head(&env, q, nullptr, &head));
    EXPECT_EQ(header_subtag(*boxed_val(head)), HEAP_BITS_SUBTAG);
    EXPECT_EQ(bytes_of(head), bytes_of(big).substr(40));
    qnif_ioq_destroy(q);
}
