// The distribution header: placeholders and their finalisation against a
// connection's output cache (new and cached atoms, long atoms, fragments),
// read back by the receive-side parser; messages encoded while pending,
// rewritten or dropped for the peer's capabilities; and the parser's
// verdicts on headers the connection does or does not allow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drux/dist/qrts_dist_header.h"
#include "drux/dist/qrts_ext_internal.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/term/qrts_ref.h"
#include "tests/drux/dist/test_ext_env.h"
#include "tests/drux/dist/test_ext_support.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"

// Connections killed by the parser, recorded instead of taken down.
static std::vector<Uint32> killed;

// The entry itself stays as it was, so a table of bad headers can go on using one connection. The
// list outlives a test, so a test that counts kills clears it first.
void qrts_kill_dist_connection(DistEntry* dep, Uint32 connection_id) { killed.push_back(connection_id); }

namespace {

// One message with its placeholder: the reserved room, then the control
// message (entry 2).
struct Message {
    // The reserved room and the control message in one block. The entries of iov point into it, so
    // it must not grow or move once the constructor has set them.
    Bytes buf;
    // Entry 0 is empty, 1 is the header and 2 the control message. Entry 3 is spare until a test
    // adds a payload and raises vsize to 4.
    struct iovec iov[4];
    Binary* bin[4] = {};
    // Points at this object's own iov and bin arrays, so a copied Message would still refer to the
    // arrays of its source.
    QrtsDistObuf ob;

    // The header is built backwards from the control message: its size is reserved first, the
    // control bytes go behind it, and setup then places the header so that it ends where they
    // begin.
    Message(TtbEncodeContext* ctx, QrtsAtomCacheMap* acmp, const Bytes& ctl, Uint fragments, Uint64 seq_id)
    {
        // An upper bound, not the exact length. With an empty atom map it is 5 while setup writes
        // 4 bytes, which leaves one unused byte in front of the header.
        const Uint room = qrts_encode_ext_dist_header_size(ctx, acmp, fragments);
        buf.assign(room, 0xEE);
        buf.insert(buf.end(), ctl.begin(), ctl.end());
        // Taken only after the insert above, which may reallocate the buffer and would leave an
        // earlier pointer dangling.
        byte* c = buf.data() + room;
        byte* hdr = qrts_encode_ext_dist_header_setup(ctx, c, acmp, fragments, seq_id);
        EXPECT_GE(hdr, buf.data()) << "the placeholder fits the room";
        iov[0] = {nullptr, 0};
        iov[1] = {hdr, (size_t)(c - hdr)};
        iov[2] = {c, ctl.size()};
        ob = QrtsDistObuf{iov, bin, 3, (Uint)(iov[1].iov_len + ctl.size())};
    }
    // Reads the range from iov on each call, so after finalisation it gives the real header and no
    // longer the placeholder.
    Bytes header() const { return Bytes((byte*)iov[1].iov_base, (byte*)iov[1].iov_base + iov[1].iov_len); }
    Bytes all() const
    {
        Bytes b;
        // Follows ob.vsize, which finalisation may change: a payload in entry 3 is included, and a
        // dropped message (vsize 1) gives no bytes.
        for (Sint i = 1; i < ob.vsize; i++)
            b.insert(b.end(), (byte*)iov[i].iov_base, (byte*)iov[i].iov_base + iov[i].iov_len);
        return b;
    }
};

// The numbered atoms of a message and the map's bound.
void number_atoms(QrtsAtomCacheMap* acmp, Term t, Uint64 dflags)
{
    // The tests reuse one map for all their cases, so atoms of the previous term must go before
    // the next is numbered.
    qrts_atom_cache_map_reset(acmp);
    Uint size = 0;
    // Run for its side effect of entering the term's atoms in the map; the size is thrown away. A
    // failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(encode_size_struct_int(nullptr, acmp, t, dflags, nullptr, &size), QRTS_EXT_SIZE_OK);
    qrts_finalize_atom_cache_map(acmp, dflags);
}

// The bytes of an atom the peer has not seen: low byte of its slot, length, text. The length takes
// two bytes, high byte first, when long_atoms is set, so 300 becomes 1, 44; otherwise it takes
// one.
Bytes ref_new(Term a, bool long_atoms)
{
    const AtomEntry* ae = atom_tab(atom_val(a));
    const Uint len = (Uint16)ae->len;
    Bytes b{(byte)(atom_val(a) % QRTS_ATOM_CACHE_SLOTS)};
    if (long_atoms)
        b.push_back((byte)(len >> 8));
    b.push_back((byte)len);
    const byte* text = qrts_atom_get_name(ae);
    b.insert(b.end(), text, text + len);
    return b;
}

// The part of the slot number above its low byte. Slot 1000 gives segment 3 and low byte 232. The
// highest slot, 2038, gives 7, so a segment fits in three bits and leaves bit 8 of its half-byte
// free to mark a new atom.
byte seg(Term a) { return (byte)((atom_val(a) % QRTS_ATOM_CACHE_SLOTS) >> 8); }

// GoogleTest builds a new fixture for each test, so the map and the term heap are shared by the
// cases of one test but not between tests.
struct DistHeader : ::testing::Test {
    QrtsAtomCacheMap* acmp = new QrtsAtomCacheMap;
    TestHeap h{256};
    DistHeader() { qrts_atom_cache_map_init(acmp); }
    ~DistHeader() override { delete acmp; }
};

}  // namespace

// The cases depend on their order: each leaves its atoms in the output cache of one entry and in
// the input cache of the other, and later cases expect those atoms to be sent as cached. Moving or
// removing a case changes the headers expected after it.
TEST_F(DistHeader, AtomCacheHeaderWrittenAndReadBack)
{
    DistEntry* out = connect_peer("header_out@host", QRTS_DFLAGS_DEFAULT | QRTS_DFLAG_VISIBLE);
    DistEntry* in = connect_peer("header_in@host", QRTS_DFLAGS_DEFAULT | QRTS_DFLAG_VISIBLE);
    ASSERT_TRUE(out->cache && in->cache);
    TtbEncodeContext ctx;
    qrts_ttb_encode_context_init(&ctx, out->dflags, 0);

    // Slots follow from atom numbers, which depend on what was interned before, so the expected
    // headers are computed from atom_val and not written as constants.
    const Term a = atom("hdr_alpha"), b = atom("hdr_beta");
    // 150 two-byte characters: a 300-byte text.
    std::string long_text;
    // 300 bytes is more than a one-byte length can hold (255), which forces the two-byte form for
    // every new atom in that header.
    for (int i = 0; i < 150; i++)
        long_text += "\xc3\xa9";
    const Term l = utf8_atom(long_text);

    struct {
        const char* what;
        Term term;
        Uint fragments;
        // After the atom count come half-bytes, the first atom in the low half, then one more
        // half-byte for long atoms. One atom and that flag share a byte; two atoms fill a byte and
        // the flag needs another. Two new atoms in segments 3 and 5 give 11 + 13 * 16 = 219.
        Bytes expected;  // the real header
    } cases[] = {
        {"no atoms", make_small(1), 1, {131, 68, 0}},
        {"one new atom", a, 1, cat({{131, 68, 1, (byte)(8 | seg(a))}, ref_new(a, false)})},
        {"the same atom again: cached", a, 1, {131, 68, 1, seg(a), (byte)(atom_val(a) % QRTS_ATOM_CACHE_SLOTS)}},
        {"a cached and a new atom",
         h.tuple({a, b}),
         1,
         cat({{131, 68, 2, (byte)(seg(a) | (8 | seg(b)) << 4), 0},
              {(byte)(atom_val(a) % QRTS_ATOM_CACHE_SLOTS)},
              ref_new(b, false)})},
        {"a 300-byte atom: 2-byte lengths, long-atoms half-byte",
         h.tuple({l, atom("hdr_gamma")}),
         1,
         cat({{131, 68, 2, (byte)((8 | seg(l)) | (8 | seg(atom("hdr_gamma"))) << 4), 1},
              ref_new(l, true),
              ref_new(atom("hdr_gamma"), true)})},
        {"three fragments", b, 3, cat({{131, 69}, be64(77), be64(3), {1, seg(b), (byte)(atom_val(b) % 2039)}})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Must come before the Message, whose room and placeholder are worked out from the
        // numbered map.
        number_atoms(acmp, c.term, out->dflags);
        const Bytes ctl = encode_with(c.term, out->dflags);
        Message m(&ctx, acmp, ctl, c.fragments, 77);
        const Sint left = qrts_encode_ext_dist_header_finalize(&m.ob, out, out->dflags, 10);
        // Finalising costs 3 of the budget of 10 when the header has atoms, whether one or two,
        // and nothing when it has none.
        EXPECT_EQ(left, acmp->sz > 0 ? 7 : 10);
        EXPECT_EQ(m.header(), c.expected);
        // The constructor counted the placeholder's length; finalisation has to correct the total
        // when the real header is shorter.
        EXPECT_EQ(m.ob.size, m.iov[1].iov_len + m.iov[2].iov_len);
        EXPECT_EQ((byte*)m.iov[1].iov_base + m.iov[1].iov_len, (byte*)m.iov[2].iov_base) << "ends at the control";

        // The peer reads the same atoms.
        const Bytes wire = m.all();
        QrtsDistExternalData d;
        QrtsDistExternal ext{};
        ext.data = &d;
        // Parsing also stores the new atoms in the cache of the receiving entry, so every case
        // must be read for the cached references of later ones to resolve.
        ASSERT_EQ(qrts_prepare_dist_ext(&ext, wire.data(), wire.size(), nullptr, in, in->connection_id,
                                        qrts_dist_in_cache(in)),
                  QRTS_DIST_EXT_FIRST);
        EXPECT_EQ(d.extp, wire.data() + c.expected.size());
        EXPECT_EQ(ext.attab_size, acmp->sz);
        for (int i = 0; i < acmp->sz; i++)
            EXPECT_EQ(ext.attab[i], acmp->cache[acmp->cix[i]].atom) << i;
        // Only the fragmented header carries ids. The first fragment's id is also the number of
        // fragments, here 3.
        if (c.fragments > 1) {
            EXPECT_EQ(d.seq_id, 77u);
            EXPECT_EQ(d.frag_id, 3u);
        }
    }
    EXPECT_TRUE(killed.empty());
    EXPECT_EQ(qrts_debug_max_atom_out_cache_index(), 2038);
    // Slots are atom numbers modulo 2039, so number 2039 is the first to wrap round to slot 0.
    EXPECT_EQ(qrts_debug_atom_to_out_cache_index(make_atom(2039)), 0);
    EXPECT_EQ(qrts_debug_atom_to_out_cache_index(a), (int)(atom_val(a) % 2039));
}

// Compares the room asked for with the placeholder really written, for each kind of connection.
// The pending one takes 1 + 8 + 8 = 17 bytes, the fragmented one 2 + 8 + 8 + 2 = 20.
TEST_F(DistHeader, PlaceholderSizes)
{
    TtbEncodeContext ctx;
    struct {
        Uint64 dflags;
        bool map;
        Uint fragments;
        // The room to reserve, which may exceed the length of the placeholder: the last case
        // reserves 5 bytes and writes 4.
        Uint size;
        Bytes placeholder;
    } cases[] = {
        {QRTS_DFLAGS_PENDING, false, 1, 17, cat({{72}, be64(0), {255, 255, 255, 255, 0, 0, 0, 0}})},
        {QRTS_DFLAGS_MANDATORY, false, 1, 1, {112}},
        {QRTS_DFLAGS_MANDATORY | QRTS_DFLAG_FRAGMENTS, false, 1, 4, {131, 68, 0, 0}},
        {QRTS_DFLAGS_MANDATORY | QRTS_DFLAG_FRAGMENTS, false, 2, 20, cat({{131, 69}, be64(5), be64(2), {0, 0}})},
        {QRTS_DFLAGS_DEFAULT, true, 1, 5, {131, 68, 0, 0}},
    };
    for (auto& c : cases) {
        qrts_ttb_encode_context_init(&ctx, c.dflags, 0);
        number_atoms(acmp, make_small(1), c.dflags);
        QrtsAtomCacheMap* map = c.map ? acmp : nullptr;
        EXPECT_EQ(qrts_encode_ext_dist_header_size(&ctx, map, c.fragments), c.size) << c.dflags;
        Message m(&ctx, map, {97, 1}, c.fragments, 5);
        EXPECT_EQ(m.header(), c.placeholder) << c.dflags;
    }
    // Two new atoms: the bound holds both texts (or 6 bytes each).
    number_atoms(acmp, h.tuple({atom("x"), atom("y")}), QRTS_DFLAGS_DEFAULT);
    // Each one-letter atom needs 3 bytes besides its text, 8 in all, so the minimum of 6 per atom
    // decides: 12.
    EXPECT_EQ(acmp->hdr_sz, 12);
    number_atoms(acmp, h.tuple({atom("a_rather_long_atom_name"), atom("y")}), QRTS_DFLAGS_DEFAULT);
    // 26 bytes for the long name and 4 for the short one. The sum of 30 is above the minimum of
    // 12, and the minimum is not applied to the short atom alone, which would give 32.
    EXPECT_EQ(acmp->hdr_sz, 23 + 2 + 1 + 2 + 1 + 1);

    Bytes frag(20, 0);
    byte* p = frag.data() + 1;
    // Writes 2 + 8 + 8 = 18 bytes at p, returns where they start and moves p past them. The
    // fragment id is passed before the sequence id, but on the wire the sequence id comes first.
    EXPECT_EQ(qrts_encode_ext_dist_header_fragment(&p, 2, 9), frag.data() + 1);
    EXPECT_EQ(p, frag.data() + 19);
    EXPECT_EQ(Bytes(frag.begin() + 1, frag.begin() + 19), cat({{131, 70}, be64(9), be64(2)}));
}

// Messages encoded while the connection was pending, finalised for the
// word the peer turned out to have.
TEST_F(DistHeader, PendingMessagesRewrittenForThePeer)
{
    const Term from = make_internal_pid_data(42);
    const Term to = make_internal_pid_data(43);
    // The reference is built in this buffer, so it has to live as long as the terms that contain
    // it.
    Term ref_buf[REF_THING_SIZE];
    const Term alias = qrts_make_ref_in_buffer(ref_buf);
    const Term name = atom("registered_name");
    const Term token = h.tuple({make_small(1), make_small(2)});
    const Term msg = h.tuple({atom("hello"), make_small(7)});
    const Term none = THE_NON_VALUE;
    const Term empty = atom("");
    const Uint64 base = QRTS_DFLAGS_MANDATORY;  // no atom cache, no fragments: pass-through
    const Uint64 monitors = QRTS_DFLAG_MONITOR_A | QRTS_DFLAG_MONITOR_B;

    auto t = [&](std::initializer_list<Term> e) { return h.tuple(e); };
    // In the tuples that start with 37 the second element is a sum of bits, as the rows show: 2
    // for a token, 4 for an alias, 8 for a name, 16 for an exit. So 11 is 8 + 2 + 1, a named send
    // with a token, and becomes operation 16. The 1 leaves no trace in the rewritten tuple.
    struct {
        const char* what;
        Term ctl;
        Uint64 peer;
        Term expected;  // the rewritten control tuple; none: dropped
        bool joined = false;  // the payload became its last element
    } cases[] = {
        {"to a name", t({make_small(37), make_small(8), from, name}), base, t({make_small(6), from, empty, name})},
        {"to a name, prio and token", t({make_small(37), make_small(11), from, name, token}), base,
         t({make_small(16), from, empty, name, token})},
        {"to a pid", t({make_small(37), make_small(1), from, to}), base, t({make_small(2), empty, to})},
        {"to a pid with a token", t({make_small(37), make_small(2), from, to, token}), base,
         t({make_small(12), empty, to, token})},
        {"to a pid, sender named", t({make_small(37), make_small(0), from, to}), base | QRTS_DFLAG_SEND_SENDER,
         t({make_small(22), from, to})},
        {"to an alias", t({make_small(37), make_small(4), from, alias}), base | QRTS_DFLAG_ALIAS,
         t({make_small(33), from, alias})},
        {"to an alias, no aliases", t({make_small(37), make_small(4), from, alias}), base, none},
        {"exit to an alias", t({make_small(37), make_small(20), from, alias}), base | QRTS_DFLAG_ALIAS, none},
        {"exit, payload exits", t({make_small(37), make_small(17), from, to}), base | QRTS_DFLAG_EXIT_PAYLOAD,
         t({make_small(26), from, to})},
        {"exit with a token", t({make_small(37), make_small(18), from, to, token}), base,
         t({make_small(18), from, to, token}), true},
        {"exit", t({make_small(37), make_small(16), from, to}), base, t({make_small(8), from, to}), true},
        {"monitor, no monitors", t({make_small(19), from, to, alias}), base, none},
        {"monitor", t({make_small(19), from, to, alias}), base | monitors, t({make_small(19), from, to, alias})},
        {"alias send, no aliases", t({make_small(33), from, alias}), base, none},
        {"peer takes it as it is", t({make_small(37), make_small(8), from, name}), base | QRTS_DFLAG_ALTACT,
         t({make_small(37), make_small(8), from, name})},
    };
    // One entry serves all rows, because the peer's capabilities are passed to finalisation
    // separately as c.peer.
    DistEntry* dep = connect_peer("pending_peer@host", QRTS_DFLAGS_MANDATORY);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TtbEncodeContext ctx;
        qrts_ttb_encode_context_init(&ctx, QRTS_DFLAGS_PENDING, 0);
        const Bytes ctl = encode_with(c.ctl, QRTS_DFLAGS_PENDING);
        Message m(&ctx, nullptr, ctl, 1, 0);
        // The payload, behind the byte reserved for its version byte.
        Bytes payload = cat({{0xEE}, encode_with(msg, QRTS_DFLAGS_PENDING)});
        // Starts behind the spare byte, which must lie directly before the payload in memory:
        // finalisation can then put the version byte 131 there by moving the start back by one. A
        // reason joined to the control tuple needs no such byte.
        m.iov[3] = {payload.data() + 1, payload.size() - 1};
        Binary* pbin = qrts_bin_nrml_alloc(1);
        // One reference for the output entry and one for the test, so the count can still be read
        // after a dropped message has released its own.
        pbin->refc.store(2);
        m.bin[3] = pbin;
        m.ob.vsize = 4;
        m.ob.size += payload.size() - 1;
        // Enters in the placeholder that the payload starts at iov entry 3. The position is known
        // only once the Message has set up its placeholder, and finalisation needs the value.
        ext_put32(ctx.payload_ix_pos, 3);

        const Sint left = qrts_encode_ext_dist_header_finalize(&m.ob, dep, c.peer, 5);
        EXPECT_EQ(left, 4);
        if (is_non_value(c.expected)) {
            // Only the empty entry 0 remains, so nothing is left to send.
            EXPECT_EQ(m.ob.vsize, 1);
            EXPECT_EQ(m.ob.size, 0u);
            EXPECT_EQ(pbin->refc.load(), 1) << "the entries' binaries are released";
        } else {
            const Bytes rewritten = encode_with(c.expected, c.peer);
            const Bytes reason = encode_with(msg, c.peer);
            if (c.joined) {
                // The tuple header counts the reason as its last element.
                Bytes r = rewritten;
                // A small tuple is encoded as 104 and then its arity, so byte 1 is the count. An
                // exit {8, from, to} goes from 3 to 4 elements, and the reason's bytes follow
                // without a version byte of their own.
                r[1]++;
                EXPECT_EQ(m.all(), cat({{112, 131}, r, reason}));
            } else {
                EXPECT_EQ(m.all(), cat({{112, 131}, rewritten, {131}, reason}));
            }
            Uint sum = 0;
            for (Sint i = 1; i < m.ob.vsize; i++)
                sum += m.iov[i].iov_len;
            EXPECT_EQ(m.ob.size, sum);
        }
        qrts_bin_release(pbin);
    }

    // A peer with the atom cache gets the 3-byte header instead.
    TtbEncodeContext ctx;
    qrts_ttb_encode_context_init(&ctx, QRTS_DFLAGS_PENDING, 0);
    Message m(&ctx, nullptr, encode_with(t({make_small(1), from, to}), QRTS_DFLAGS_PENDING), 1, 0);
    EXPECT_EQ(qrts_encode_ext_dist_header_finalize(&m.ob, dep, QRTS_DFLAGS_DEFAULT, 5), 4);
    EXPECT_EQ(m.header(), (Bytes{131, 68, 0}));
    // A negative budget leaves a pending message alone.
    Message later(&ctx, nullptr, encode_with(t({make_small(1), from, to}), QRTS_DFLAGS_PENDING), 1, 0);
    // The negative budget comes back unchanged and the placeholder still begins with 72, so the
    // message can be finalised later.
    EXPECT_EQ(qrts_encode_ext_dist_header_finalize(&later.ob, dep, QRTS_DFLAGS_DEFAULT, -1), -1);
    EXPECT_EQ(later.header()[0], 72);
}

// A spawn request encoded while pending, for a peer that takes none: it is
// not sent, and its requester gets the reply notsup (with the request's
// token) as a spawn reply from another node, which its waiting request
// turns into {spawn_reply, Ref, error, notsup}. A peer that takes spawn
// requests gets it as it is.
TEST_F(DistHeader, SpawnRequestsForAPeerWithoutSpawnAreAnswered)
{
    drux_test_init_process_table();
    process* req = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PRIORITY_NORMAL << 2, 4096);
    DistEntry* dep = connect_peer("spawn_peer@host", QRTS_DFLAGS_MANDATORY);
    const Term token = h.tuple({make_small(1), make_small(2)});
    const Term mfa = h.tuple({atom("m"), atom("f"), make_small(0)});
    Term ref_buf[REF_THING_SIZE];
    // All rows use this one reference, so each has to leave the requester without a monitor under
    // it before the next row inserts its own.
    const Term ref = qrts_make_ref_in_buffer(ref_buf);
    struct {
        const char* what;
        Term ctl;
        Uint64 peer;
        Term token;  // the reply's; THE_NON_VALUE: the request is kept
    } cases[] = {
        {"plain", h.tuple({make_small(29), ref, req->id, req->id, mfa, NIL}), QRTS_DFLAGS_MANDATORY, NIL},
        {"with a token", h.tuple({make_small(30), ref, req->id, req->id, mfa, NIL, token}), QRTS_DFLAGS_MANDATORY,
         token},
        {"peer takes it", h.tuple({make_small(29), ref, req->id, req->id, mfa, NIL}),
         QRTS_DFLAGS_MANDATORY | QRTS_DFLAG_SPAWN, THE_NON_VALUE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stands for the requester's waiting spawn request. Only the origin half goes into its
        // tree; the target half has no holder here and is released at once.
        QrtsMonitorData* md =
            qrts_monitor_create(QRTS_MON_TYPE_DIST_PROCESS, ref, req->id, am_pending, NIL, am_spawn_reply);
        qrts_monitor_tree_insert(&req->monitors, &md->origin);
        qrts_monitor_release(&md->target);
        TtbEncodeContext ctx;
        qrts_ttb_encode_context_init(&ctx, QRTS_DFLAGS_PENDING, 0);
        const Bytes ctl = encode_with(c.ctl, QRTS_DFLAGS_PENDING);
        Message m(&ctx, nullptr, ctl, 1, 0);

        // Passing the request on costs 1 of the budget of 5; answering it in the peer's place
        // costs 4 and leaves 1.
        const Sint left = qrts_encode_ext_dist_header_finalize(&m.ob, dep, c.peer, 5);
        int reds;
        // The reply reaches the requester as a signal, so signals must be handled before its
        // messages are taken, or the list would be empty in every row.
        drux_test_handle_signals(req, 100, 100, &reds);
        std::vector<qmb_mesg*> got = drux_test_take_received(req);
        if (is_non_value(c.token)) {
            EXPECT_EQ(left, 4);
            EXPECT_EQ(m.all(), cat({{112, 131}, ctl}));
            EXPECT_TRUE(got.empty());
            QrtsMonitor* mon = qrts_monitor_tree_lookup(req->monitors, ref);
            ASSERT_NE(mon, nullptr) << "still waiting";
            // No reply will come to use up this monitor, so it is taken out by hand, first from
            // the tree and then released.
            qrts_monitor_tree_delete(&req->monitors, mon);
            qrts_monitor_release(mon);
            continue;
        }
        EXPECT_EQ(left, 1);
        EXPECT_EQ(m.ob.vsize, 1) << "not sent";
        EXPECT_EQ(m.ob.size, 0u);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(test_terms_equal(qrts_msg_term(got[0]), h.tuple({am_spawn_reply, ref, am_error, am_notsup})));
        EXPECT_TRUE(test_terms_equal(qrts_msg_token(got[0]), c.token));
        // The reply used up the monitor, which shows that the request is no longer waiting.
        EXPECT_EQ(qrts_monitor_tree_lookup(req->monitors, ref), nullptr);
        qrts_free_message(got[0]);
    }
    drux_test_unspawn_receiver(req);
}

TEST_F(DistHeader, ReceivedHeadersCheckedAgainstTheConnection)
{
    const Bytes ctl = encode_with(h.tuple({make_small(2), atom(""), make_internal_pid_data(1)}), QRTS_DFLAGS_DEFAULT);
    const Bytes D0 = cat({{131, 68, 0}, ctl});
    // 2 + 8 + 8 + 1 = 19 header bytes: sequence id 4, fragment id 2 and an atom count of 0. The
    // continuation below has no atom count and so takes 18.
    const Bytes E = cat({{131, 69}, be64(4), be64(2), {0}, ctl});
    const Bytes F = cat({{131, 70}, be64(4), be64(1), ctl});
    const Bytes plain = cat({{112, 131}, ctl});
    const Bytes old_ref = cat({{131, 68, 1, 0, 0, 17}, ctl});  // cached slot 17, never filled
    const Uint64 frag_only = QRTS_DFLAGS_MANDATORY | QRTS_DFLAG_FRAGMENTS;
    const Uint64 cache_only = QRTS_DFLAGS_MANDATORY | QRTS_DFLAG_ATOM_CACHE;
    const Uint64 neither = QRTS_DFLAGS_MANDATORY;
    struct {
        const char* what;
        Uint64 dflags;
        Bytes wire;
        QrtsDistExtPrepare result;
        // Used only for accepted headers. On a pass-through connection just the 112 is skipped, so
        // the read position is at the version byte 131.
        Uint header;  // bytes before the read position
    } cases[] = {
        {"D, fragments only", frag_only, D0, QRTS_DIST_EXT_FIRST, 3},
        {"E, fragments only", frag_only, E, QRTS_DIST_EXT_FIRST, 19},
        {"F, fragments only", frag_only, F, QRTS_DIST_EXT_CONT, 18},
        {"E, atom cache only", cache_only, E, QRTS_DIST_EXT_BAD, 0},
        {"F, atom cache only", cache_only, F, QRTS_DIST_EXT_BAD, 0},
        {"cached slot never filled", cache_only, old_ref, QRTS_DIST_EXT_BAD, 0},
        {"pass-through", neither, plain, QRTS_DIST_EXT_FIRST, 1},
        {"header on a pass-through connection", neither, cat({{112}, D0}), QRTS_DIST_EXT_BAD, 0},
        {"not 131", frag_only, cat({{130}, ctl}), QRTS_DIST_EXT_BAD, 0},
        {"one byte", frag_only, {131}, QRTS_DIST_EXT_BAD, 0},
        {"truncated E", frag_only, Bytes(E.begin(), E.begin() + 12), QRTS_DIST_EXT_BAD, 0},
    };
    DistEntry* dep = connect_peer("receiver@host", QRTS_DFLAGS_DEFAULT);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The flags are replaced in place without connecting again, so the connection id and the
        // cache made by connect_peer stay valid for all rows.
        dep->dflags = c.dflags;
        killed.clear();
        QrtsDistExternalData d;
        QrtsDistExternal ext{};
        ext.data = &d;
        const QrtsDistExtPrepare r =
            qrts_prepare_dist_ext(&ext, c.wire.data(), c.wire.size(), nullptr, dep, dep->connection_id, dep->cache);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(killed.size(), r == QRTS_DIST_EXT_BAD ? 1u : 0u);
        // A refused header need not have filled d, which starts uninitialised, so its fields must
        // not be read.
        if (r == QRTS_DIST_EXT_BAD)
            continue;
        EXPECT_EQ(d.extp, c.wire.data() + c.header);
        EXPECT_EQ(d.ext_endp, c.wire.data() + c.wire.size());
        EXPECT_EQ(ext.flags, c.dflags == neither ? 0u : (Uint32)QRTS_DIST_EXT_DFLAG_HDR);
        EXPECT_EQ(ext.dep, dep);
        // Only the fragmented forms (69 and 70) carry ids. A pass-through message has 131 as its
        // second byte, so it needs the extra test on the flags.
        if (c.wire[1] != 68 && c.dflags != neither) {
            EXPECT_EQ(d.seq_id, 4u);
            EXPECT_EQ(d.frag_id, r == QRTS_DIST_EXT_CONT ? 1u : 2u);
        }
    }

    // Another connection's data, or a connection gone: stale, nothing killed.
    killed.clear();
    QrtsDistExternalData d;
    QrtsDistExternal ext{};
    ext.data = &d;
    // The entry still has the fragments-only flags of the last row, with which D0 was accepted in
    // the first, so the wrong connection id alone makes this data stale.
    EXPECT_EQ(qrts_prepare_dist_ext(&ext, D0.data(), D0.size(), nullptr, dep, dep->connection_id + 1, dep->cache),
              QRTS_DIST_EXT_STALE);
    EXPECT_TRUE(killed.empty());
}
