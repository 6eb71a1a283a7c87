// term_to_binary/1,2, term_to_iovec/1,2, binary_to_term/1,2 and
// external_size/1,2 called natively, through their traps: the options,
// compression at every level and its refusals, the used count, I/O vectors
// that reference the term's large binaries, slices over 100 MB terms and a
// failure found late reported against the function first called.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_atoms.h"
#include "drux/bif/qrts_bif_ext.h"
#include "drux/bif/qrts_bif_info.h"
#include "drux/bits/qrts_bits.h"
#include "drux/code/drux_shared_code.h"
#include "drux/dist/qrts_ext_compress.h"
#include "drux/meminfo/qrts_alloc_stats.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_support.h"
#include "tests/support/term_text.h"

namespace {

using Bytes = std::vector<byte>;

Bytes bytes_of(Term bin)
{
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(bin, &base, &offset, &bits);
    EXPECT_EQ(offset % 8, 0u);
    return Bytes(base + offset / 8, base + offset / 8 + bits / 8);
}

class ExtBifs : public TermTextTest {
protected:
    static inline const byte export_trap[4] = {};
    TestScheduler sched{1};
    Term* x = sched.regs.x_reg_array;

    void SetUp() override
    {
        TermTextTest::SetUp();
        drux_shared_code.bif_export_trap = export_trap;
        qrts_init_bif();
    }
    void TearDown() override { drux_shared_code.bif_export_trap = nullptr; }

    // Calls the row with the arguments and follows its traps, with reds
    // reductions for every slice. The result, or THE_NON_VALUE with the
    // reason in the process; *traps counts the traps. Between the slices the
    // process's collection is off (the state points into its heap), after
    // the call on again.
    Term call(QrtsBifIndex bif, std::initializer_list<Term> args, Sint32 reds = 4000, int* traps = nullptr)
    {
        return call_with([&] { return bif_table[bif].f(p, x, nullptr); }, args, reds, traps);
    }
    // The same for a first call made by start.
    template <typename Start>
    Term call_with(Start start, std::initializer_list<Term> args, Sint32 reds = 4000, int* traps = nullptr)
    {
        int n = 0;
        for (Term a : args)
            x[n++] = a;
        p->fail_reason = 0;
        p->reds_left = reds;
        Term r = start();
        int count = 0;
        while (r == THE_NON_VALUE && p->fail_reason == QRTS_FREASON_TRAP) {
            count++;
            EXPECT_EQ(p->reds_left, 0);
            // The last trap may deliver the result after a collection.
            if (p->current_mfa != &bif_return_trap_export.info) {
                EXPECT_TRUE(p->flags & F_DISABLE_GC) << "collection off in trap " << count;
            }
            p->reds_left = reds;
            p->fail_reason = 0;
            const export_* ep = (const export_*)((const char*)p->current_mfa - offsetof(export_, info));
            r = ep->trampoline.bif(p, x, nullptr);
        }
        if (traps)
            *traps = count;
        EXPECT_FALSE(p->flags & F_DISABLE_GC) << "collection back on";
        return r;
    }
    Term ttb(Term t, const char* opts = nullptr)
    {
        return opts ? call(BIF_quimbo_term_to_binary_2, {t, T(opts)}) : call(BIF_quimbo_term_to_binary_1, {t});
    }
    Term bin(const Bytes& b) { return qrts_new_binary_from_data(p, b.size(), b.data()); }
    bool badarg() const { return p->fail_reason == (Uint)QRTS_FREASON_BADARG; }
};

// A binary of size bytes in an off-heap Binary, byte i being fill(i).
template <typename Fill>
Term large_binary(TestHeap& h, Uint size, Fill fill)
{
    Binary* data = qrts_bin_nrml_alloc(size);
    for (Uint i = 0; i < size; i++)
        data->orig_bytes[i] = fill(i);
    const Term big = h.sub_bits(h.bin_ref(data), 0, 8 * size);
    qrts_bin_release(data);
    return big;
}

// A term of n tuples that compresses well.
Term compressible(TestHeap& h, int n)
{
    Term l = NIL;
    for (int i = 0; i < n; i++)
        l = h.cons(h.tuple({make_small(i % 7), am_ok, h.flt(1.5)}), l);
    return l;
}

TEST_F(ExtBifs, OptionsAndTheirFailures)
{
    struct Case {
        QrtsBifIndex bif;
        std::vector<const char*> args;
        const char* want;  // null: badarg
    };
    const Case cases[] = {
        {BIF_quimbo_binary_to_term_2, {"<<131, 97, 1, 0, 0>>", "[used]"}, "{1, 3}"},
        {BIF_quimbo_binary_to_term_2, {"<<131, 97, 1>>", "[safe, used]"}, "{1, 3}"},
        {BIF_quimbo_binary_to_term_1, {"<<131, 104, 2, 97, 1, 106>>"}, "{1, []}"},
        {BIF_quimbo_binary_to_term_1, {"<<131, 97>>"}, nullptr},
        {BIF_quimbo_binary_to_term_1, {"<<130, 97, 1>>"}, nullptr},
        {BIF_quimbo_binary_to_term_1, {"<<131, 97, 1:7>>"}, nullptr},
        {BIF_quimbo_binary_to_term_1, {"<<>>"}, nullptr},
        {BIF_quimbo_binary_to_term_1, {"a"}, nullptr},
        // An atom that does not exist, in safe mode.
        {BIF_quimbo_binary_to_term_2,
         {"<<131, 119, 19, 110, 111, 95, 115, 117, 99, 104, 95, 97, 116, 111, "
          "109, 95, 98, 50, 116, 95, 120, 49>>",
          "[safe]"},
         nullptr},
        {BIF_quimbo_binary_to_term_2,
         {"<<131, 119, 19, 110, 111, 95, 115, 117, 99, 104, 95, 97, 116, 111, "
          "109, 95, 98, 51, 116, 95, 120, 49>>",
          "[]"},
         "no_such_atom_b3t_x1"},
        {BIF_quimbo_term_to_binary_2, {"x", "[deterministic, local]"}, nullptr},
        {BIF_quimbo_term_to_binary_2, {"x", "[{minor_version, 3}]"}, nullptr},
        {BIF_quimbo_term_to_binary_2, {"x", "[{compressed, 10}]"}, nullptr},
        {BIF_quimbo_term_to_binary_2, {"x", "[compressed | bad]"}, nullptr},
        {BIF_quimbo_term_to_binary_2, {"x", "[{minor_version, 0}, deterministic]"}, "<<131, 100, 0, 1, 120>>"},
        {BIF_quimbo_term_to_binary_2, {"x", "[compressed, {compressed, 0}]"}, "<<131, 119, 1, 120>>"},
        {BIF_quimbo_term_to_binary_1, {"1.5"}, "<<131, 70, 63, 248, 0, 0, 0, 0, 0, 0>>"},
        {BIF_quimbo_external_size_1, {"{a, <<1, 2>>}"}, "13"},
        {BIF_quimbo_external_size_2, {"{a, <<1, 2>>}", "[{compressed, 9}]"}, "13"},
        {BIF_quimbo_external_size_2, {"a", "[local, deterministic]"}, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<Term> args;
        for (const char* a : c.args)
            args.push_back(T(a));
        const Term r = call(c.bif, args.size() == 1 ? std::initializer_list<Term>{args[0]}
                                                    : std::initializer_list<Term>{args[0], args[1]});
        const std::string what = std::string(c.args[0]) + (c.args.size() > 1 ? c.args[1] : "");
        if (!c.want) {
            EXPECT_EQ(r, THE_NON_VALUE) << what;
            EXPECT_TRUE(badarg()) << what;
            continue;
        }
        ASSERT_NE(r, THE_NON_VALUE) << what;
        EXPECT_TRUE(test_terms_equal(r, T(c.want))) << what << " gave " << test_term_text(r);
    }
    // A bad option of binary_to_term/2 names its cause.
    EXPECT_EQ(call(BIF_quimbo_binary_to_term_2, {T("<<131, 97, 1>>"), T("[used, bad]")}), THE_NON_VALUE);
    EXPECT_EQ(p->fail_reason, (Uint)(QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE));
    EXPECT_EQ(p->fvalue, T("badopt"));
}

// Every level round-trips; level 0 and incompressible input give the plain
// encoding; a compressible term gives 131, 80, its uncompressed length and a
// stream, and external_size ignores compression.
TEST_F(ExtBifs, CompressionLevelsRoundTrip)
{
    TestHeap h(200000);
    const Term t = compressible(h, 20000);
    const Term plain = ttb(t);
    ASSERT_NE(plain, THE_NON_VALUE);
    const Bytes pb = bytes_of(plain);
    EXPECT_EQ(call(BIF_quimbo_external_size_1, {t}), make_small((Sint)pb.size()));
    EXPECT_EQ(call(BIF_quimbo_external_size_2, {t, T("[compressed]")}), make_small((Sint)pb.size()));
    for (int level = 0; level <= 9; level++) {
        const Term opts = h.list({h.tuple({T("compressed"), make_small(level)})});
        int traps = 0;
        const Term c = call(BIF_quimbo_term_to_binary_2, {t, opts}, 4000, &traps);
        ASSERT_NE(c, THE_NON_VALUE) << level;
        const Bytes cb = bytes_of(c);
        if (level == 0) {
            EXPECT_EQ(cb, pb);
        } else {
            ASSERT_GT(cb.size(), 6u);
            EXPECT_EQ(cb[1], 80) << level;
            EXPECT_EQ((Uint)cb[2] << 24 | (Uint)cb[3] << 16 | (Uint)cb[4] << 8 | cb[5], pb.size() - 1);
            EXPECT_LT(cb.size(), pb.size() / 10) << level;
        }
        EXPECT_GT(traps, 0) << "20000 tuples take more than one slice";
        const Term back = call(BIF_quimbo_binary_to_term_2, {c, T("[used]")});
        ASSERT_NE(back, THE_NON_VALUE) << level;
        EXPECT_EQ(bytes_of(ttb(tuple_val(back)[1])), pb) << level;
        EXPECT_EQ(tuple_val(back)[2], make_small((Sint)cb.size())) << level;
    }
    // Short, or incompressible: the plain encoding.
    EXPECT_EQ(bytes_of(ttb(T("{a, b}"), "[{compressed, 9}]")), bytes_of(ttb(T("{a, b}"))));
    Bytes noise(3000);
    Uint32 seed = 12345;
    for (byte& b : noise)
        b = (byte)((seed = seed * 1103515245 + 12345) >> 16);
    const Term nb = bin(noise);
    EXPECT_EQ(bytes_of(ttb(nb, "[{compressed, 9}]")), bytes_of(ttb(nb)));
}

// A declared size that the stream does not inflate to exactly is refused,
// and a 4 GiB declaration is refused without memory to match.
TEST_F(ExtBifs, CompressedSizeMustMatch)
{
    TestHeap h(200000);
    const Bytes good = bytes_of(ttb(compressible(h, 5000), "[compressed]"));
    const Uint declared = (Uint)good[2] << 24 | (Uint)good[3] << 16 | (Uint)good[4] << 8 | good[5];
    for (Uint size : {declared - 1, declared + 1, declared * 2}) {
        Bytes b = good;
        b[2] = (byte)(size >> 24);
        b[3] = (byte)(size >> 16);
        b[4] = (byte)(size >> 8);
        b[5] = (byte)size;
        EXPECT_EQ(call(BIF_quimbo_binary_to_term_1, {bin(b)}), THE_NON_VALUE) << size;
        EXPECT_TRUE(badarg());
    }
    Bytes truncated(good.begin(), good.end() - 3);
    EXPECT_EQ(call(BIF_quimbo_binary_to_term_1, {bin(truncated)}), THE_NON_VALUE);

    // 4 GiB declared: before a tiny stream, and before a 5 MB stream that
    // is long enough to be worth inflating once to count its output.
    Bytes noise(5 << 20);
    Uint32 seed = 99;
    for (byte& b : noise)
        b = (byte)((seed = seed * 1103515245 + 12345) >> 16);
    Bytes big = bytes_of(ttb(bin(noise), "[{compressed, 1}]"));
    ASSERT_EQ(big[1], 109) << "incompressible: stored plain";
    Bytes stream(compressBound(big.size()) + 6);
    uLongf len = stream.size() - 6;
    ASSERT_EQ(compress2(stream.data() + 6, &len, big.data() + 1, big.size() - 1, 1), Z_OK);
    stream.resize(len + 6);
    stream[0] = 131;
    stream[1] = 80;
    stream[2] = stream[3] = stream[4] = stream[5] = 0xFF;
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    for (const Bytes& b : {Bytes{131, 80, 255, 255, 255, 255, 120, 156, 3, 0, 0, 0, 0, 1}, stream}) {
        EXPECT_EQ(call(BIF_quimbo_binary_to_term_1, {bin(b)}), THE_NON_VALUE);
        EXPECT_TRUE(badarg());
    }
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 << 10) << "kilobytes";
}

// The concatenation of an I/O vector's elements.
Bytes iovec_bytes(Term list)
{
    Bytes all;
    for (; is_list(list); list = CDR(list_val(list))) {
        const Bytes b = bytes_of(CAR(list_val(list)));
        all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_TRUE(is_nil(list));
    return all;
}

// term_to_iovec gives term_to_binary's bytes as a list in which a large
// binary of the term is that term itself; compressed, a binary.
TEST_F(ExtBifs, IoVectors)
{
    TestHeap h(200000);
    const Term big = large_binary(h, 1u << 20, [](Uint i) { return (byte)(i >> 5); });
    const Term t = h.tuple({T("a"), big, T("b")});

    const Term v = call(BIF_quimbo_term_to_iovec_1, {t});
    ASSERT_NE(v, THE_NON_VALUE);
    std::vector<Term> parts;
    for (Term l = v; is_list(l); l = CDR(list_val(l)))
        parts.push_back(CAR(list_val(l)));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(bytes_of(parts[0]), (Bytes{131, 104, 3, 119, 1, 'a', 109, 0, 16, 0, 0}));
    EXPECT_EQ(parts[1], big) << "the binary itself";
    EXPECT_EQ(bytes_of(parts[2]), (Bytes{119, 1, 'b'}));
    EXPECT_EQ(iovec_bytes(v), bytes_of(ttb(t)));

    // Small terms, terms that take many slices, and options.
    const Term many = compressible(h, 20000);
    int traps = 0;
    const Term mv = call(BIF_quimbo_term_to_iovec_2, {many, T("[deterministic]")}, 4000, &traps);
    EXPECT_GT(traps, 0);
    EXPECT_EQ(iovec_bytes(mv), bytes_of(ttb(many, "[deterministic]")));
    const Term sv = call(BIF_quimbo_term_to_iovec_1, {T("{x, 1}")});
    EXPECT_TRUE(is_list(sv) && is_nil(CDR(list_val(sv))));
    EXPECT_EQ(iovec_bytes(sv), bytes_of(ttb(T("{x, 1}"))));

    const Term c = call(BIF_quimbo_term_to_iovec_2, {many, T("[compressed]")});
    ASSERT_TRUE(is_bitstring(c)) << "compressed: one binary";
    EXPECT_EQ(bytes_of(c), bytes_of(ttb(many, "[compressed]")));

    EXPECT_EQ(call(BIF_quimbo_term_to_iovec_2, {t, T("[bad]")}), THE_NON_VALUE);
    EXPECT_TRUE(badarg());
}

// The debug entry's term_to_binary: iovec gives term_to_iovec's vector;
// {fragment, N} cuts its entries so that none spans a multiple of N bytes
// (a large binary of the term then appears in pieces), also in a call that
// traps; the other options are term_to_binary/2's. No fragment of 0 bytes.
TEST_F(ExtBifs, DebugEntryCutsIoVectorsIntoFragments)
{
    TestHeap h(400000);
    const Term big = large_binary(h, 100000, [](Uint i) { return (byte)(i >> 3); });
    const Term with_big = h.tuple({T("a"), big, T("b")});
    const Term many = compressible(h, 20000);
    auto debug_ttb = [&](Term t, Term opts, int* traps = nullptr) {
        return call_with([&] { return qrts_debug_term_to_binary(p, x[0], x[1]); }, {t, opts}, 4000, traps);
    };
    // The vector's elements, checked against the fragment size.
    auto elements = [&](Term v, Uint fragment) {
        std::vector<Term> parts;
        Uint offset = 0;
        for (Term l = v; is_list(l); l = CDR(list_val(l))) {
            const Uint len = bytes_of(CAR(list_val(l))).size();
            EXPECT_GT(len, 0u);
            EXPECT_EQ(offset / fragment, (offset + len - 1) / fragment) << "an element across a fragment's end";
            offset += len;
            parts.push_back(CAR(list_val(l)));
        }
        return parts;
    };

    struct Case {
        Term term;
        const char* opts;
        Uint fragment;  // 0: unlimited
    };
    const Case cases[] = {
        {with_big, "[iovec]", 0},
        {with_big, "[iovec, {fragment, 4096}]", 4096},
        {with_big, "[{fragment, 7}, iovec]", 7},
        {T("{x, 1}"), "[iovec, {fragment, 2}]", 2},
        {many, "[iovec, deterministic, {fragment, 5000}]", 5000},
        {many, "[{fragment, 18446744073709551615}, iovec]", 0},
    };
    for (const Case& c : cases) {
        int traps = 0;
        const Term v = debug_ttb(c.term, T(c.opts), &traps);
        ASSERT_TRUE(is_list(v)) << c.opts;
        const std::vector<Term> parts = elements(v, c.fragment ? c.fragment : ~(Uint)0);
        const char* plain = strstr(c.opts, "deterministic") ? "[deterministic]" : "[]";
        EXPECT_EQ(iovec_bytes(v), bytes_of(ttb(c.term, plain))) << c.opts;
        if (c.term == many) {
            EXPECT_GT(traps, 0) << c.opts;
        }
        if (c.term == with_big) {
            const bool itself = std::find(parts.begin(), parts.end(), big) != parts.end();
            EXPECT_EQ(itself, c.fragment == 0) << c.opts << ": the binary itself only when not cut";
        }
    }

    // Without iovec, and compressed: one binary.
    const Term b = debug_ttb(many, T("[{fragment, 100}]"));
    ASSERT_TRUE(is_bitstring(b));
    EXPECT_EQ(bytes_of(b), bytes_of(ttb(many)));
    const Term cb = debug_ttb(many, T("[iovec, {fragment, 100}, compressed]"));
    ASSERT_TRUE(is_bitstring(cb));
    EXPECT_EQ(bytes_of(cb), bytes_of(ttb(many, "[compressed]")));

    // Through qrts_debug:get_internal_state/1, once it is switched on (which
    // warns the logger, here without a group leader).
    p->group_leader = NIL;
    x[0] = qrts_am_available_internal_state;
    x[1] = am_true;
    qrts_debug_set_internal_state_2(p, x, nullptr);
    const Term key = h.tuple({am_term_to_binary, T("{x, 1}"), T("[iovec, {fragment, 3}]")});
    const Term viakey = call(BIF_qrts_debug_get_internal_state_1, {key});
    ASSERT_TRUE(is_list(viakey)) << test_term_text(viakey);
    elements(viakey, 3);
    EXPECT_EQ(iovec_bytes(viakey), bytes_of(ttb(T("{x, 1}"))));

    for (const char* bad : {"[{fragment, 0}]", "[{fragment, -1}]", "[{fragment, x}]", "[{fragment, 1.0}]",
                            "[{fragment, 18446744073709551616}]", "[iovec | x]", "[{iovec, 1}]"}) {
        EXPECT_EQ(debug_ttb(many, T(bad)), THE_NON_VALUE) << bad;
        EXPECT_TRUE(badarg()) << bad;
    }
    // The BIFs themselves do not take them.
    for (const char* opts : {"[iovec]", "[{fragment, 10}]"}) {
        EXPECT_EQ(call(BIF_quimbo_term_to_binary_2, {many, T(opts)}), THE_NON_VALUE) << opts;
        EXPECT_EQ(call(BIF_quimbo_term_to_iovec_2, {many, T(opts)}), THE_NON_VALUE) << opts;
        EXPECT_EQ(call(BIF_quimbo_external_size_2, {many, T(opts)}), THE_NON_VALUE) << opts;
    }
}

// A process that dies while a conversion is parked: its off-heap list is
// cleaned up as at its exit, which drops the only reference to the parked
// state; what the state holds (work stacks, result and compressed
// Binaries, the zlib streams, the I/O vector, inflated and aligned copies)
// goes with it: the memory of binaries is back where it was.
TEST_F(ExtBifs, ParkedConversionsEndWithTheirProcess)
{
    // Large enough that the results and buffers are carriers of their own,
    // which the memory statistics see come and go.
    TestHeap h(1200000);
    const Term many = compressible(h, 120000);
    const Term enc = ttb(many, "[{compressed, 6}]");
    ASSERT_EQ(bytes_of(enc)[1], 80);
    const Bytes plain = bytes_of(ttb(many));
    Term* odd = h.take(SUB_BITS_SIZE);  // the plain encoding starting inside a byte
    const Term plain_bin = bin(plain);
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(plain_bin, &base, &offset, &bits);
    Binary* shifted = qrts_bin_nrml_alloc(plain.size() + 1);
    qrts_copy_bits_fwd(base, offset, shifted->orig_bytes, 3, bits);
    qrts_init_sub_bits((SubBits*)odd, QRTS_SUB_BITS_PLAIN, shifted->orig_bytes, 3, bits, h.bin_ref(shifted));
    qrts_bin_release(shifted);

    // Compresses slowly: 2 MB that deflate cannot shrink.
    Bytes noise(2 << 20);
    Uint32 seed = 7;
    for (byte& b : noise)
        b = (byte)((seed = seed * 1103515245 + 12345) >> 16);
    const Term noisy = bin(noise);

    struct Case {
        const char* what;
        QrtsBifIndex bif;
        Term arg0, arg1;
        Sint32 reds;  // of the first slice: where the call parks
    };
    const Case cases[] = {
        {"sizing", BIF_quimbo_term_to_binary_1, many, NIL, 100},
        {"encoding", BIF_quimbo_term_to_binary_1, many, NIL, 25000},
        {"encoding an I/O vector", BIF_quimbo_term_to_iovec_1, many, NIL, 25000},
        {"compressing", BIF_quimbo_term_to_binary_2, noisy, T("[{compressed, 6}]"), 70000},
        {"inflating", BIF_quimbo_binary_to_term_1, enc, NIL, 10},
        {"decoding", BIF_quimbo_binary_to_term_1, enc, NIL, 8000},
        {"decoding an unaligned copy", BIF_quimbo_binary_to_term_1, make_boxed(odd), NIL, 8000},
    };
    auto binary_memory = [&] {
        // Outside process heaps: the heap a decoding builds on goes with
        // the process's heap.
        const Term m = qrts_memory(nullptr, nullptr, p, T("system"));
        EXPECT_TRUE(is_small(m)) << test_term_text(m);
        return signed_val(m);
    };
    for (const Case& c : cases) {
        const Sint before = binary_memory();
        // The process's earlier off-heap objects (the test data) stay aside.
        const OffHeap kept = p->off_heap;
        p->off_heap = OffHeap{nullptr, 0};
        x[0] = c.arg0;
        x[1] = c.arg1;
        p->fail_reason = 0;
        p->reds_left = c.reds;
        const Term r = bif_table[c.bif].f(p, x, nullptr);
        ASSERT_EQ(r, THE_NON_VALUE) << c.what;
        ASSERT_EQ(p->fail_reason, (Uint)QRTS_FREASON_TRAP) << c.what;
        EXPECT_NE(p->off_heap.first, nullptr) << c.what << ": the state's reference";
        // The process exits: its off-heap objects go.
        qrts_cleanup_offheap(&p->off_heap);
        p->off_heap = kept;
        qrts_set_gc_state(p, 1);
        EXPECT_EQ(binary_memory(), before) << c.what;
    }
}

// 100 MB both ways in slices; a refusal found in a late slice of the
// decoding names binary_to_term/1 and the binary it was given.
TEST_F(ExtBifs, LargeTermsInSlicesAndALateFailure)
{
    TestHeap h(1024);
    const Term big = large_binary(h, 100u << 20, [](Uint i) { return (byte)(i * 7); });
    const Term small = qrts_new_binary_from_data(p, 10, (const byte*)"0123456789");
    const Term t = h.tuple({big, small});

    int traps = 0;
    const Term enc = call(BIF_quimbo_term_to_binary_1, {t}, 4000, &traps);
    ASSERT_NE(enc, THE_NON_VALUE);
    EXPECT_GT(traps, 100);
    traps = 0;
    const Term dec = call(BIF_quimbo_binary_to_term_1, {enc}, 4000, &traps);
    ASSERT_NE(dec, THE_NON_VALUE);
    EXPECT_GT(traps, 10);
    EXPECT_TRUE(test_terms_equal(dec, t));

    // The same with a map of two equal keys in place of the small binary
    // (both take 15 bytes): the sizing pass takes it, building refuses it
    // at the very end.
    const byte dup_keys[15] = {116, 0, 0, 0, 2, 119, 1, 'k', 97, 1, 119, 1, 'k', 97, 2};
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(enc, &base, &offset, &bits);
    memcpy(base + offset / 8 + bits / 8 - sizeof dup_keys, dup_keys, sizeof dup_keys);
    const Term bad = enc;
    traps = 0;
    EXPECT_EQ(call(BIF_quimbo_binary_to_term_1, {bad}, 4000, &traps), THE_NON_VALUE);
    EXPECT_GT(traps, 10);
    EXPECT_TRUE(badarg());
    EXPECT_EQ(p->current_mfa, &bif_trap_exports__[BIF_quimbo_binary_to_term_1].info);
    EXPECT_EQ(x[0], bad);
    // binary_to_term/2 names its options too.
    const Term opts = T("[used]");
    EXPECT_EQ(call(BIF_quimbo_binary_to_term_2, {bad, opts}, 4000, &traps), THE_NON_VALUE);
    EXPECT_EQ(p->current_mfa, &bif_trap_exports__[BIF_quimbo_binary_to_term_2].info);
    EXPECT_EQ(x[0], bad);
    EXPECT_EQ(x[1], opts);
}

}  // namespace
