// Round trips through the external term format: random terms of every kind
// (fixed seeds) encode under each flag word and decode to an exactly equal
// term, whose encoding is the same bytes again; maps flat and large, nested;
// the deterministic form is the same whatever route built an equal map.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "drux/num/qrts_big.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_ref.h"
#include "tests/drux/dist/test_ext_env.h"
#include "tests/drux/dist/test_ext_support.h"

namespace {

// Builds random terms of every kind on one large test heap.
struct TermGen {
    // The seed fixes what this generator returns, so the seed and term index in a failure message
    // lead back to the failing term.
    std::mt19937_64 rng;
    // Terms are never freed one by one: the heap's 4194304 words must hold all that a test builds
    // from one generator.
    TestHeap h{1 << 22};
    ExtIds ids{1 << 18};
    std::vector<Term> nodes;

    explicit TermGen(Uint64 seed) : rng(seed)
    {
        test_boot_code_tables();
        for (const char* n : {"a@host", "b@host", "\xC3\xA9t\xC3\xA9@h\xC3\xB4te"})
            nodes.push_back(utf8_atom(n));
        nodes.push_back(am_nonode_at_nohost);
    }

    // A number from 0 to n - 1. n must not be 0, as the remainder would then divide by zero.
    Uint pick(Uint n) { return (Uint)(rng() % n); }

    Term small()
    {
        // The cases aim at limits: one unsigned byte, signed 32 bits, the three lowest and the
        // three highest smalls. The last shifts a 60-bit number right by 0 to 59, so that every
        // magnitude turns up: a shift of 59 leaves just 0 or 1.
        switch (pick(5)) {
        case 0:
            return make_small((Sint)pick(256));
        case 1:
            return make_small((Sint)(Sint32)rng());
        case 2:
            return make_small(MIN_SMALL + (Sint)pick(3));
        case 3:
            return make_small(MAX_SMALL - (Sint)pick(3));
        default:
            return make_small((Sint)(rng() >> 4) >> pick(60));
        }
    }

    Term bignum()
    {
        // One time in four up to 40 digits, otherwise up to 3. From 32 digits of 8 bytes on, the
        // magnitude can take 256 bytes, one more than a one-byte length can count.
        const Uint digits = 1 + pick(pick(4) == 0 ? 40 : 3);
        Term* p = h.take(1 + digits);
        p[0] = make_big_header(digits, pick(2));
        for (Uint i = 1; i <= digits; i++)
            p[i] = rng();
        // The top digit of a bignum must not be 0, or the same number would have two forms and the
        // decoded one would be shorter.
        if (p[digits] == 0)
            p[digits] = 1;
        // A positive one-digit value that fits a small must not be boxed, since it would come back
        // as a small. Setting the top bit lifts it out of that range: 5 becomes 2^63 + 5.
        if (digits == 1 && p[1] <= (Uint64)MAX_SMALL)
            p[1] |= Uint64(1) << 63;
        return make_boxed(p);
    }

    Term flt()
    {
        // Both zeros, the smallest subnormal, the smallest normal (negated) and the largest finite
        // double are here because random bits would hardly ever hit them.
        static const double special[] = {0.0, -0.0, 1.0, -1.5, 5e-324, -2.2250738585072014e-308,
                                         1.7976931348623157e308, 0.1, 1e15, 123456.789};
        if (pick(2))
            return h.flt(special[pick(sizeof special / sizeof special[0])]);
        Uint64 bits;
        // An exponent of all ones means infinity or NaN, which no float term may hold, so such
        // bits are drawn again.
        do
            bits = rng();
        while (((bits >> 52) & 0x7FF) == 0x7FF);
        double d;
        memcpy(&d, &bits, sizeof d);
        return h.flt(d);
    }

    Term atom_term()
    {
        // Covers the empty atom, UTF-8 characters of two, three and four bytes, a space, and the
        // name this node starts with.
        static const char* const texts[] = {"ok", "", "h\xC3\xA9llo", "\xE2\x82\xAC\xF0\x9F\x98\x80", "a b",
                                            "nonode@nohost"};
        if (pick(6))
            return utf8_atom(texts[pick(6)]);
        // Long: up to 255 characters, Latin-1 or not.
        std::string s;
        const Uint n = 1 + pick(255);
        // A wide text puts a three-byte character at every third place. With 255 characters that
        // is 85 * 3 + 170 = 425 bytes, so an atom within the character limit still needs more than
        // a one-byte length.
        const bool wide = pick(2);
        for (Uint i = 0; i < n; i++)
            s += wide && i % 3 == 0 ? "\xE2\x82\xAC" : std::string(1, (char)('a' + pick(26)));
        return utf8_atom(s);
    }

    Term bitstring()
    {
        // One time in four a whole number of bytes, otherwise any length below 2000 bits, which
        // mostly ends inside a byte.
        Uint bits = pick(4) == 0 ? 8 * pick(100) : pick(2000);
        const Uint offset = pick(3) == 0 ? pick(16) : 0;
        // One byte more than the bits need, so the data is never empty and random bits follow the
        // end. Offset 3 with 10 bits gives 2 + 1 = 3 bytes.
        const Uint bytes = (offset + bits + 7) / 8 + 1;
        Bytes data(bytes);
        for (byte& b : data)
            b = (byte)rng();
        Term orig;
        // Short data lies on the heap itself and longer data in a separate counted binary, so both
        // storage forms reach the encoder.
        if (bytes <= QRTS_HEAP_BITS_LIMIT_BYTES) {
            orig = h.heap_bits(data.data(), 8 * bytes);
        } else {
            Binary* bin = qrts_bin_nrml_alloc(bytes);
            memcpy(bin->orig_bytes, data.data(), bytes);
            orig = h.bin_ref(bin);
            // Gives up the allocation's own reference; from here on the term made by bin_ref keeps
            // the binary.
            qrts_bin_release(bin);
        }
        if (offset == 0 && bits == 8 * bytes && is_heap_bits(orig))
            return orig;
        return h.sub_bits(orig, offset, bits);
    }

    Term identifier()
    {
        // Another node, or an earlier incarnation of this one.
        const Term node = nodes[pick(nodes.size())];
        // Gives creation 0, 0x7FFFFFFF or 0xFFFFFFFE, so the upper half of the 32-bit range is
        // covered too.
        Uint32 creation = (Uint32)pick(3) * 0x7FFFFFFF;
        // An identifier with this node's own name and creation is a local one. Built as an
        // external thing it would not have the form a decoder gives, so the creation is moved to
        // 1.
        if (node == qrts_this_node->sysname && creation == qrts_this_node->creation)
            creation = 1;
        switch (pick(8)) {
        case 0:
            // The number stays below 2^28 because local_pid puts the serial right above those 28
            // bits.
            return local_pid((Uint32)pick(1u << 28), (Uint32)rng());
        case 1:
            return make_internal_port_data(rng() >> 4);
        case 2:
            return ids.pid(node, creation, (Uint32)rng(), (Uint32)rng());
        case 3:
            return ids.port(node, creation, rng());
        case 4: {
            std::vector<Uint32> words(1 + pick(5));
            for (Uint32& w : words)
                w = (Uint32)rng();
            return ids.ref(node, creation, words);
        }
        case 5:
            // Bits 16 and 17 of the second number are cleared to keep this an ordinary reference;
            // the pid reference of the default case has bit 16 set there.
            return h.ref_thing((Uint32)pick(1u << 18), (Uint32)rng() & ~0x30000u, (Uint32)rng());
        case 6: {
            // Registered where encoding this node's references registers
            // them, so decoding finds the binary again.
            MagicBinary* mb = test_new_magic_binary(8);
            qrts_make_magic_ref_in_array(mb->refn);
            const Term r = h.magic_ref(mb);
            qrts_bin_release(qrts_magic_binary_as_binary(mb));  // the reference holds it
            return r;
        }
        default: {
            // A reference that carries a pid, filled in by hand. The pid is stored as two 32-bit
            // halves, the low one first.
            PidRefThing* pr = (PidRefThing*)h.take(PID_REF_THING_SIZE);
            const Term pid = local_pid((Uint32)pick(1000), (Uint32)pick(1000));
            *pr = PidRefThing{PID_REF_THING_HEADER, QRTS_REF_MARKER, {(Uint32)pick(1u << 18), 0x10000, 5},
                              {(Uint32)pid, (Uint32)(pid >> 32)}};
            return make_boxed((Term*)pr);
        }
        }
    }

    Term fun(int depth)
    {
        if (pick(2))
            return qrts_export_fun(qrts_export_get_or_make_stub(atom_term(), atom_term(), pick(256)));
        byte md5[16];
        for (byte& b : md5)
            b = (byte)rng();
        // The entry's arity is the fun's (its lambda's minus the free
        // variables), which the decoder looks the entry up by.
        const Uint arity = pick(256);
        qmb_fun_entry* fe = qrts_fun_entry_get_or_make_stub(atom_term(), (Sint32)rng(), (Sint32)rng(), md5,
                                                            (Uint32)rng(), arity);
        const Uint nfree = pick(4);
        // The words for the fun are reserved before its free variables are built, because those
        // take words from the same heap.
        Term* p = h.take(FUN_HEADER_SIZE + nfree);
        p[0] = make_fun_header(arity, nfree, FUN_KIND_LOCAL);
        p[1] = (Term)fe;
        for (Uint i = 0; i < nfree; i++)
            p[2 + i] = term(depth + 1);
        return make_boxed(p);
    }

    Term list(int depth)
    {
        // Longer than the longest byte list at the top only.
        const Uint n = depth == 0 && pick(4) == 0 ? 65530 + pick(10) : pick(30);
        // Lists of nothing but bytes are made on purpose, since the format has a compact string
        // form for them. Its 16-bit length ends at 65535, which the long lists of 65530 to 65539
        // elements straddle.
        const bool bytes = pick(2);
        // One list in five ends in a random term instead of NIL, which mostly makes it improper.
        // Cells are then added in front, so the list is built from its end.
        Term tail = pick(5) == 0 ? term(depth + 1) : NIL;
        for (Uint i = 0; i < n; i++)
            tail = h.cons(bytes || n > 1000 ? make_small((Sint)pick(256)) : term(depth + 1), tail);
        return tail;
    }

    Term tuple(int depth)
    {
        // An arity of 256 or more no longer fits the one-byte count of the small tuple form. Such
        // tuples hold only smalls, to save heap and time.
        const Uint n = depth < 2 && pick(8) == 0 ? 256 + pick(100) : pick(12);
        std::vector<Term> v(n);
        for (Term& t : v)
            t = n > 100 ? small() : term(depth + 1);
        return h.tuplev(v);
    }

    Term map(int depth)
    {
        const Uint n = depth < 2 && pick(3) == 0 ? 33 + pick(300) : pick(33);
        std::vector<Term> ks(n), vs(n);
        // Large maps hold smaller terms, under distinct keys (equal keys
        // would leave a hashmap of 32 or fewer keys, which no decoder makes).
        const bool large = n > MAP_SMALL_MAP_LIMIT;
        // A step of 3 takes the children of a large map at depth 1 straight to depth 4, where
        // term() makes leaves only. Without it hundreds of pairs could each hold deep terms.
        const int deeper = large ? 3 : 1;
        for (Uint i = 0; i < n; i++) {
            ks[i] = pick(3) ? small() : term(depth + deeper);
            // The index makes the key unique: it is either the small i or the pair {i, key}, and
            // no two rounds share an i.
            if (large)
                ks[i] = pick(2) ? make_small((Sint)i) : h.tuple({make_small((Sint)i), ks[i]});
            vs[i] = term(depth + deeper);
        }
        QrtsHeapFactory f;
        // The factory builds in the rest of this heap, so nothing may be taken from h until its
        // top is copied back below. Otherwise the map and the next term would overlap.
        qrts_factory_static_init(&f, h.hp, (Uint)(h.end - h.hp), &h.off_heap);
        Term m = qrts_map_from_ks_and_vs(&f, ks.data(), vs.data(), n);
        if (is_non_value(m))  // a repeated key among few
            m = qrts_map_from_ks_and_vs(&f, ks.data(), vs.data(), 0);
        h.hp = f.hp;
        return m;
    }

    Term term(int depth = 0)
    {
        // Below depth 3 only the first seven kinds, which hold no other terms, can be drawn. This
        // is what ends the recursion.
        const Uint kinds = depth > 3 ? 7 : 12;
        switch (pick(kinds)) {
        case 0:
            return small();
        case 1:
            return bignum();
        case 2:
            return flt();
        case 3:
            return atom_term();
        case 4:
            return bitstring();
        case 5:
            return identifier();
        case 6:
            return NIL;
        case 7:
            return list(depth);
        case 8:
            return tuple(depth);
        case 9:
            return map(depth);
        case 10:
            return fun(depth);
        default:
            return h.tuple({term(depth + 1), term(depth + 1)});
        }
    }
};

const Uint64 FLAG_WORDS[] = {
    QRTS_DFLAGS_TTB,
    QRTS_DFLAGS_TTB_MINOR_1,
    QRTS_DFLAGS_TTB_MINOR_0,
    QRTS_DFLAGS_TTB_MINOR_1 | QRTS_DFLAG_SMALL_ATOMS,
    QRTS_DFLAGS_TTB | QRTS_DFLAG_LOCAL,
    QRTS_DFLAGS_TTB | QRTS_DFLAG_DETERMINISTIC,
};

}  // namespace

TEST(ExtRoundTrip, RandomTermsOfEveryKind)
{
    for (Uint64 seed : {1u, 2u, 3u, 4u}) {
        TermGen g(seed);
        for (int i = 0; i < 60; i++) {
            const Term t = g.term();
            for (Uint64 dflags : FLAG_WORDS) {
                const Bytes b = ttb(t, dflags);
                Decoded d = decode(b);
                ASSERT_TRUE(is_value(d.term)) << "seed " << seed << " term " << i << " flags " << std::hex << dflags;
                // The decoder must stop exactly behind the term, with no byte left over.
                EXPECT_EQ(d.end, b.data() + b.size());
                EXPECT_TRUE(eq(d.term, t)) << "seed " << seed << " term " << i << " flags " << std::hex << dflags;
                // Encoding the decoded copy again shows that nothing in the bytes, such as the
                // order of map pairs, depends on where the term was built.
                EXPECT_EQ(ttb(d.term, dflags), b) << "seed " << seed << " term " << i;
            }
            // The internal variant, decoded where it was written.
            OffHeap oh{};
            const Uint size = qrts_encode_ext_size_qts(t);
            // A vector of words gives the buffer word alignment, and the extra word covers the
            // rounding: 20 bytes need 20 / 8 + 1 = 3 words.
            std::vector<Term> storage(size / 8 + 1);
            byte* buf = (byte*)storage.data();
            byte* end = qrts_encode_ext_qts(t, buf, &oh);
            // For the internal variant the sizing pass gives only an upper bound, so equality is
            // not asked for.
            ASSERT_LE((Uint)(end - buf), size);
            const Sint words = qrts_decode_ext_size_qts(buf, (Uint)(end - buf));
            ASSERT_GE(words, 0);
            DecodeHeap dh((Uint)words);
            const Term back = qrts_decode_ext_qts(&dh.factory, buf);
            ASSERT_TRUE(is_value(back));
            EXPECT_TRUE(eq(back, t)) << "internal, seed " << seed << " term " << i;
            // Comes after decoding and comparing, so that whatever the writer put on the list is
            // held while the bytes are in use.
            qrts_cleanup_offheap(&oh);
        }
    }
}

TEST(ExtRoundTrip, NestedAndLargeMaps)
{
    TermGen g(99);
    // A map of maps: 1000 keys, each value a small map or a large one.
    const Uint n = 1000;
    std::vector<Term> ks(n), vs(n);
    for (Uint i = 0; i < n; i++) {
        ks[i] = i % 3 ? make_small((Sint)i) : g.h.tuple({make_small((Sint)i), g.atom_term()});
        // All values are built before the factory below takes over the heap. Depth 1 still allows
        // large maps, one time in three.
        vs[i] = g.map(1);
    }
    QrtsHeapFactory f;
    qrts_factory_static_init(&f, g.h.hp, (Uint)(g.h.end - g.h.hp), &g.h.off_heap);
    const Term m = qrts_map_from_ks_and_vs(&f, ks.data(), vs.data(), n);
    g.h.hp = f.hp;
    ASSERT_TRUE(is_hashmap(m));
    for (Uint64 dflags : FLAG_WORDS) {
        const Bytes b = ttb(m, dflags);
        Decoded d = decode(b);
        ASSERT_TRUE(is_value(d.term));
        EXPECT_TRUE(eq(d.term, m));
    }
    // Duplicate keys are refused in a small map and in a large one.
    for (Uint pairs : {2u, 40u}) {
        Bytes dup = cat({Bytes{131, 116}, be32(pairs)});
        for (Uint i = 0; i < pairs; i++)
            dup = cat({dup, Bytes{97, (byte)(i == pairs - 1 ? 0 : i)}, Bytes{106}});
        Decoded d = decode(dup);
        // The size pass does not look for equal keys, so it still returns a word count; the
        // refusal comes from the build. With 40 pairs the keys are 0 to 38 and then 0 again.
        EXPECT_GT(d.words, 0);
        EXPECT_TRUE(is_non_value(d.term)) << pairs;
        // The bytes end in 97, key, 106, so this replaces the last key. With a fresh key the same
        // bytes decode, which proves that the repeated key alone caused the refusal.
        dup[dup.size() - 2] = (byte)(pairs - 1);
        EXPECT_TRUE(is_value(decode(dup).term)) << pairs;
    }
}

TEST(ExtRoundTrip, DeterministicWhateverTheRoute)
{
    TermGen g(5);
    TestProcess tp(1 << 20);
    // The sizes lie on both sides of the limit of 32 keys. With 32 the extra key of route 2 makes
    // the map grow to 33 and then shrink back.
    for (Uint n : {3u, 20u, 32u, 33u, 200u}) {
        std::vector<Term> ks, vs;
        for (Uint i = 0; i < n; i++) {
            switch (i % 5) {
            case 0: {
                const std::string text = (i % 2 ? "k\xC3\xA9" : "k") + std::to_string(i);
                ks.push_back(utf8_atom(text));
                break;
            }
            case 1:
                ks.push_back(make_small((Sint)i - 10));
                break;
            case 2:
                ks.push_back(g.h.flt((double)i - 10));  // equal in value to a small key
                break;
            case 3:
                ks.push_back(g.h.tuple({make_small((Sint)i), am_ok}));
                break;
            default:
                ks.push_back(g.bitstring());
            }
            vs.push_back(make_small((Sint)i));
        }
        // Route 1: all at once.
        QrtsHeapFactory f;
        qrts_factory_static_init(&f, g.h.hp, (Uint)(g.h.end - g.h.hp), &g.h.off_heap);
        Term m1 = qrts_map_from_ks_and_vs(&f, ks.data(), vs.data(), n);
        g.h.hp = f.hp;
        ASSERT_TRUE(is_value(m1)) << n;
        // Route 2: one at a time in another order, with an extra key put and
        // taken away again.
        std::vector<Uint> order(n);
        for (Uint i = 0; i < n; i++)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), g.rng);
        // The factory can be used again because nothing has taken words from the heap since its
        // top was copied back.
        Term m2 = qrts_map_from_ks_and_vs(&f, nullptr, nullptr, 0);
        g.h.hp = f.hp;
        // The extra key cannot clash with a real one, as every atom key starts with k.
        m2 = qrts_maps_put(&tp.p, am_undefined, am_true, m2);
        for (Uint i : order)
            m2 = qrts_maps_put(&tp.p, ks[i], vs[i], m2);
        Term value;
        ASSERT_TRUE(qrts_maps_take(&tp.p, am_undefined, m2, &m2, &value));
        ASSERT_TRUE(eq(m1, m2));

        const Uint64 det = QRTS_DFLAGS_TTB | QRTS_DFLAG_DETERMINISTIC;
        const Bytes b1 = ttb(m1, det);
        EXPECT_EQ(ttb(m2, det), b1) << n;
        // The pairs come out in map key order.
        Decoded d = decode(b1);
        ASSERT_TRUE(is_value(d.term));
        std::vector<Term> sorted_keys = ks;
        // The compare function takes pointers to keys in memory, so each key is put into a small
        // array first.
        std::sort(sorted_keys.begin(), sorted_keys.end(), [](Term a, Term b) {
            const Term pa[2] = {a, NIL}, pb[2] = {b, NIL};
            return map_key_compare(pa, pb) < 0;
        });
        // Skips the version byte, the map tag and the four-byte pair count.
        const byte* p = b1.data() + 6;
        for (Term k : sorted_keys) {
            const Bytes kb = ttb(k);
            ASSERT_EQ(memcmp(p, kb.data() + 1, kb.size() - 1), 0) << n;
            p += kb.size() - 1;
            // Sorting lost the link to the values, so the key is looked up again by eq. The value
            // is stepped over by its length, less the version byte: value 7 is written as 97, 7
            // and moves p by 2.
            p += ttb(vs[std::find_if(ks.begin(), ks.end(), [&](Term x) { return eq(x, k); }) - ks.begin()]).size() - 1;
        }
        EXPECT_EQ(p, b1.data() + b1.size());
    }
}
