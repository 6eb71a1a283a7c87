// Copies of received messages in external form: what they take, the atoms
// and fragments they keep (fragments entered in any order land in message
// order), the references on the connection's entry and on the received
// Binaries, and decoding from a copy once the sender's buffers are gone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "drux/dist/qrts_dist_header.h"
#include "drux/dist/qrts_ext_internal.h"
#include "tests/drux/dist/test_ext_env.h"
#include "tests/drux/dist/test_ext_support.h"

// The parser kills connections for bad data; none is sent here.
void qrts_kill_dist_connection(DistEntry* dep, Uint32 connection_id) { ADD_FAILURE() << "connection killed"; }

namespace {

// A copy in memory of its own, released with its references.
struct Copy {
    std::vector<Uint64> mem;  // 8-byte aligned
    QrtsDistExternal* ext;

    explicit Copy(const QrtsDistExternal* edep) : mem(qrts_dist_ext_size(edep) / 8 + 1)
    {
        ext = qrts_make_dist_ext_copy(edep, mem.data());
        const byte* end = (const byte*)(ext->data + ext->data[0].frag_id);
        EXPECT_LE(end, (const byte*)mem.data() + qrts_dist_ext_size(edep)) << "the copy fits its size";
        EXPECT_EQ((Uint)ext->data % 8, 0u);
    }
    ~Copy() { qrts_free_dist_ext_copy(ext); }
};

// The control message and the payload of a copy, on heaps kept in heaps.
std::vector<Term> decode_all(QrtsDistExternal* ext, std::vector<std::unique_ptr<DecodeHeap>>& heaps)
{
    std::vector<Term> terms;
    for (int i = 0; i < 2; i++) {
        const Sint words = qrts_decode_dist_ext_size(ext, 0, 1);
        EXPECT_GE(words, 0);
        if (words < 0)
            break;
        heaps.push_back(std::make_unique<DecodeHeap>((Uint)words));
        terms.push_back(qrts_decode_dist_ext(&heaps.back()->factory, ext, 0));
    }
    return terms;
}

}  // namespace

// A whole message with cached atoms, received into a buffer that is gone
// when the copy is decoded: the copy keeps the atoms and its own bytes,
// and one reference on the entry.
TEST(DistExtCopy, WholeMessageKeepsItsAtomsAndBytes)
{
    TestHeap h(256);
    DistEntry* dep = connect_peer("copy_whole@host", QRTS_DFLAGS_DEFAULT | QRTS_DFLAG_VISIBLE);
    ASSERT_TRUE(dep->cache);
    const Term a = atom("copy_alpha"), b = atom("copy_beta");
    // Header of two new atoms in slots 0 and 1 (segment 0), then the
    // control tuple {a, b} and the payload b, as ATOM_CACHE_REFs.
    std::vector<byte> wire = cat({{131, 68, 2, 0x88, 0}, {0, 10}, text_bytes("copy_alpha"), {1, 9},
                                  text_bytes("copy_beta"), {104, 2, 82, 0, 82, 1}, {82, 1}});
    QrtsDistExternalData d;
    QrtsDistExternal ext{};
    ext.data = &d;
    ASSERT_EQ(qrts_prepare_dist_ext(&ext, wire.data(), wire.size(), nullptr, dep, dep->connection_id, dep->cache),
              QRTS_DIST_EXT_FIRST);
    ASSERT_EQ(ext.attab_size, 2);
    EXPECT_EQ(qrts_dist_ext_size(&ext), 48u + 8 * 2 + 4 + 40);
    EXPECT_EQ(qrts_dist_ext_data_size(&ext), 8u);

    const Sint64 refs = qrts_dist_entry_refc(dep);
    {
        Copy c(&ext);
        EXPECT_EQ(qrts_dist_entry_refc(dep), refs + 1);
        EXPECT_EQ(c.ext->attab[0], a);
        EXPECT_EQ(c.ext->attab[1], b);
        EXPECT_EQ(c.ext->dep, dep);
        EXPECT_EQ(qrts_dist_ext_data_size(c.ext), 8u);
        ASSERT_NE(c.ext->data[0].binp, nullptr) << "bytes without a Binary are copied into one";
        wire.assign(wire.size(), 0xEE);  // the receive buffer is reused
        std::vector<std::unique_ptr<DecodeHeap>> heaps;
        const std::vector<Term> terms = decode_all(c.ext, heaps);
        ASSERT_EQ(terms.size(), 2u);
        EXPECT_TRUE(test_terms_equal(terms[0], h.tuple({a, b})));
        EXPECT_EQ(terms[1], b);
    }
    EXPECT_EQ(qrts_dist_entry_refc(dep), refs);

    // Without atom translation the copy holds no atoms; a record of no
    // entry takes no reference.
    QrtsDistExternal plain{};
    Binary* bin = qrts_bin_nrml_alloc(2);
    memcpy(bin->orig_bytes, "\x61\x05", 2);
    QrtsDistExternalData pd{0, 1, bin->orig_bytes, bin->orig_bytes + 2, bin};
    plain.data = &pd;
    plain.flags = QRTS_DIST_EXT_DFLAG_HDR;
    plain.attab_size = 7;  // not used without QRTS_DIST_EXT_ATOM_TRANS
    EXPECT_EQ(qrts_dist_ext_size(&plain), 48u + 4 + 40);
    {
        Copy c(&plain);
        EXPECT_EQ(c.ext->data[0].binp, bin) << "a fragment with a Binary shares it";
        EXPECT_EQ(test_refc(bin), 2);
        const Sint words = qrts_decode_dist_ext_size(c.ext, 0, 0);
        ASSERT_EQ(words, 0);
        DecodeHeap dh(0);
        EXPECT_EQ(qrts_decode_dist_ext(&dh.factory, c.ext, 0), make_small(5));
    }
    EXPECT_EQ(test_refc(bin), 1);
    qrts_bin_release(bin);
}

// A message in three fragments: the first makes the copy, the others are
// entered as they come (here the last before the second) and land in
// message order; ids the copy has no place for, or a place entered twice,
// are refused without changing it. The joined message decodes.
TEST(DistExtCopy, FragmentsLandInMessageOrder)
{
    TestHeap h(256);
    DistEntry* dep = connect_peer("copy_frags@host", QRTS_DFLAGS_DEFAULT | QRTS_DFLAG_VISIBLE);
    // {1, 2} then [] in three pieces.
    const std::vector<Bytes> pieces = {{104, 2}, {97, 1, 97}, {2, 106}};
    std::vector<Binary*> bins;
    std::vector<QrtsDistExternalData> frags;
    for (Uint i = 0; i < pieces.size(); i++) {
        Binary* bin = qrts_bin_nrml_alloc(pieces[i].size());
        memcpy(bin->orig_bytes, pieces[i].data(), pieces[i].size());
        bins.push_back(bin);
        // The first fragment carries the count, the others count down to 1.
        frags.push_back({77, pieces.size() - i, bin->orig_bytes, bin->orig_bytes + pieces[i].size(), bin});
    }
    QrtsDistExternal ext{};
    ext.data = &frags[0];
    ext.flags = QRTS_DIST_EXT_DFLAG_HDR;
    ext.dep = dep;
    EXPECT_EQ(qrts_dist_ext_size(&ext), 48u + 4 + 3 * 40);

    const Sint64 refs = qrts_dist_entry_refc(dep);
    {
        Copy c(&ext);
        EXPECT_EQ(qrts_dist_ext_data_size(c.ext), 2u) << "only the first fragment so far";
        EXPECT_TRUE(qrts_dist_ext_frag(&frags[2], c.ext));
        EXPECT_TRUE(qrts_dist_ext_frag(&frags[1], c.ext));
        for (Uint i = 0; i < 3; i++) {
            EXPECT_EQ(c.ext->data[i].binp, bins[i]) << i;
            EXPECT_EQ(test_refc(bins[i]), 2) << i;
        }
        EXPECT_EQ(c.ext->data[0].frag_id, 3u);
        EXPECT_EQ(qrts_dist_ext_data_size(c.ext), 7u);

        struct {
            Uint64 id;
            const char* why;
        } refused[] = {{0, "no fragment has id 0"}, {4, "beyond the count"}, {2, "entered already"}};
        for (const auto& r : refused) {
            QrtsDistExternalData extra{77, r.id, pieces[1].data(), pieces[1].data() + 3, nullptr};
            EXPECT_FALSE(qrts_dist_ext_frag(&extra, c.ext)) << r.why;
        }
        EXPECT_EQ(test_refc(bins[1]), 2);
        EXPECT_EQ(qrts_dist_ext_data_size(c.ext), 7u);

        std::vector<std::unique_ptr<DecodeHeap>> heaps;
        const std::vector<Term> terms = decode_all(c.ext, heaps);
        ASSERT_EQ(terms.size(), 2u);
        EXPECT_TRUE(test_terms_equal(terms[0], h.tuple({make_small(1), make_small(2)})));
        EXPECT_EQ(terms[1], NIL);
    }
    EXPECT_EQ(qrts_dist_entry_refc(dep), refs);
    for (Binary* bin : bins) {
        EXPECT_EQ(test_refc(bin), 1) << "the join released the copy's references";
        qrts_bin_release(bin);
    }
}
