// Maps: random sequences of puts, updates, removals and merges checked after
// every step against a sorted reference model and a canonical-form checker;
// the same with hashes forced to collide; sliced merges against one-shot
// ones at every budget; and the edges of building, sorting and iterating.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "drux/mem/qrts_literal_range.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_map_bifs.h"
#include "drux/term/qrts_map_yield.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_hash.h"
#include "tests/support/term_support.h"
#include "tests/support/term_text.h"

namespace {

struct ExactLess {
    bool operator()(Term a, Term b) const { return qrts_cmp_term_exact(a, b) < 0; }
};
typedef std::map<Term, Term, ExactLess> RefModel;

// Flatmap key order, as the layout defines it.
Sint flat_order(Term a, Term b)
{
    if (is_atom(a) && is_atom(b))
        return a < b ? -1 : a > b;
    return qrts_cmp_term_exact(a, b);
}

// Checks a hashmap node at depth whose path so far is the low 4 * depth bits
// of prefix; returns the number of keys below it.
Uint check_node(Term node, Uint depth, Uint64 prefix)
{
    Term* obj = boxed_val(node);
    Term hdr = obj[0];
    Uint bitmap = hashmap_header_bitmap(hdr);
    Term* kids = hashmap_node_children(obj);
    Uint n = hashmap_header_children(hdr);
    Uint keys = 0, ix = 0;
    EXPECT_LT(depth, 16u);
    for (Uint slot = 0; slot < 16; slot++) {
        if (!(bitmap & (1u << slot)))
            continue;
        Term child = kids[ix++];
        Uint64 path = prefix | ((Uint64)slot << (4 * depth));
        Uint64 mask = depth == 15 ? ~Uint64(0) : (Uint64(1) << (4 * (depth + 1))) - 1;
        if (is_list(child)) {
            EXPECT_EQ(qrts_map_hash(CAR(list_val(child))) & mask, path);
            keys++;
        } else if (is_tuple(child)) {
            // A collision node: at depth 16 only, two leaves at least, all of
            // one hash, keys strictly ascending.
            EXPECT_EQ(depth, 15u);
            Term* t = tuple_val(child);
            Uint arity = arityval(t[0]);
            EXPECT_GE(arity, 2u);
            for (Uint k = 1; k <= arity; k++) {
                Term key = CAR(list_val(t[k]));
                EXPECT_EQ(qrts_map_hash(key), path);
                if (k > 1) {
                    EXPECT_LT(qrts_cmp_term_exact(CAR(list_val(t[k - 1])), key), 0);
                }
            }
            keys += arity;
        } else {
            Term chdr = boxed_header(child);
            EXPECT_EQ(map_header_kind_subtag(chdr), (Uint)HAMT_SUBTAG_NODE_BITMAP);
            Uint below = check_node(child, depth + 1, path);
            // An inner node exists only for a prefix two keys share, and
            // never holds a single leaf as its only child.
            EXPECT_GE(below, 2u);
            keys += below;
            if (hashmap_header_children(chdr) == 1) {
                EXPECT_FALSE(is_list(hashmap_node_children(boxed_val(child))[0]));
            }
        }
    }
    EXPECT_EQ(ix, n);
    return keys;
}

void check_canonical(Term map)
{
    Sint n = qrts_map_size(map);
    ASSERT_GE(n, 0);
    if (n <= MAP_SMALL_MAP_LIMIT) {
        ASSERT_TRUE(is_flatmap(map)) << n << " keys";
        Flatmap* mp = flatmap_val(map);
        ASSERT_EQ(arityval(boxed_header(mp->keys)), (Uint)n);
        for (Sint i = 1; i < n; i++) {
            ASSERT_LT(flat_order(flatmap_get_keys(mp)[i - 1], flatmap_get_keys(mp)[i]), 0);
        }
        return;
    }
    ASSERT_TRUE(is_hashmap(map)) << n << " keys";
    Term hdr = boxed_header(map);
    EXPECT_EQ(map_header_kind_subtag(hdr) == HAMT_SUBTAG_HEAD_ARRAY, hashmap_header_children(hdr) == 16);
    EXPECT_EQ(check_node(map, 0, 0), (Uint)n);
}

// The pairs of a map in iteration order.
std::vector<std::pair<Term, Term>> pairs_of(Term map)
{
    std::vector<std::pair<Term, Term>> v;
    if (is_flatmap(map)) {
        Flatmap* mp = flatmap_val(map);
        for (Uint i = 0; i < mp->size; i++)
            v.push_back({flatmap_get_keys(mp)[i], mp->values[i]});
        return v;
    }
    Term array[WSTACK_DEFAULT_SIZE];
    WStack s = qstack_on(array);
    hashmap_iterator_init(&s, map, 0);
    while (const Term* kv = hashmap_iterator_next(&s))
        v.push_back({kv[0], kv[1]});
    qstack_destroy(&s);
    return v;
}

class Maps : public TermTextTest {
protected:
    std::vector<std::vector<Term>> buffers;

    Term empty() { return T("#{}"); }

    // A static heap factory over a fresh buffer that outlives the test's terms.
    QrtsHeapFactory factory(Uint words)
    {
        buffers.emplace_back(words);
        QrtsHeapFactory f;
        qrts_factory_static_init(&f, buffers.back().data(), words, &p->off_heap);
        return f;
    }

    // The model's map built another way: from arrays in a shuffled order.
    Term rebuild(const RefModel& model, std::mt19937_64& rng)
    {
        std::vector<Term> ks, vs;
        for (auto& kv : model) {
            ks.push_back(kv.first);
            vs.push_back(kv.second);
        }
        for (size_t i = ks.size(); i > 1; i--) {
            size_t j = rng() % i;
            std::swap(ks[i - 1], ks[j]);
            std::swap(vs[i - 1], vs[j]);
        }
        if (ks.empty())
            return empty();
        QrtsHeapFactory f = factory(40 * ks.size() + 64);
        return qrts_map_from_ks_and_vs(&f, ks.data(), vs.data(), ks.size());
    }

    void verify(Term map, const RefModel& model, const std::vector<Term>& pool, std::mt19937_64& rng)
    {
        ASSERT_EQ(qrts_map_size(map), (Sint)model.size());
        check_canonical(map);
        for (auto& kv : model) {
            const Term* v = qrts_maps_get(kv.first, map);
            ASSERT_TRUE(v) << test_term_text(kv.first);
            ASSERT_EQ(eq(*v, kv.second), 1);
        }
        for (Term k : pool) {
            if (!model.count(k)) {
                ASSERT_EQ(qrts_maps_get(k, map), nullptr) << test_term_text(k);
            }
        }
        auto pairs = pairs_of(map);
        ASSERT_EQ(pairs.size(), model.size());
        for (auto& kv : pairs)
            ASSERT_TRUE(model.count(kv.first));
        // The same pairs built another way: the same layout, hence equal
        // terms and equal hashes.
        Term other = rebuild(model, rng);
        ASSERT_EQ(eq(map, other), 1) << test_term_text(map) << "\n" << test_term_text(other);
        ASSERT_EQ(qrts_cmp_compound(map, other, 0, 0), 0);
        ASSERT_EQ(make_hash2(map), make_hash2(other));
        ASSERT_EQ(qrts_internal_hash(map), qrts_internal_hash(other));
    }

    // A merge run to the end in slices of reds reductions.
    Term merge_in_slices(Term a, Term b, Sint32 reds, int* traps)
    {
        Term trap = THE_NON_VALUE;
        p->reds_left = reds;
        Term r = qrts_maps_merge(p, a, b, &trap);
        *traps = 0;
        while (is_non_value(r)) {
            EXPECT_TRUE(is_value(trap));
            EXPECT_EQ(p->reds_left, 0);
            EXPECT_TRUE(p->flags & F_DISABLE_GC);
            ++*traps;
            Term resume = trap;
            trap = THE_NON_VALUE;
            p->reds_left = reds;
            r = qrts_maps_merge_continue(p, resume, &trap);
        }
        EXPECT_FALSE(p->flags & F_DISABLE_GC);
        EXPECT_GE(p->reds_left, 0);
        return r;
    }

    std::vector<Term> key_pool(std::mt19937_64& rng, int n)
    {
        std::vector<Term> pool;
        for (int i = 0; i < n; i++) {
            std::string text;
            switch (i % 6) {
            case 0:
                text = std::to_string((Sint64)(rng() % 2000) - 1000);
                break;
            case 1:
                text = "k" + std::to_string(i);
                break;
            case 2:
                text = "{" + std::to_string(i) + ", t" + std::to_string(i % 3) + "}";
                break;
            case 3: {
                text = "<<";
                for (Uint64 b = rng() % 90; b > 0; b--)
                    text += std::to_string(rng() % 256) + (b > 1 ? ", " : "");
                text += ">>";
                break;
            }
            case 4:
                text = std::to_string(i) + "." + std::to_string(rng() % 10);
                break;
            default:
                text = std::to_string(rng()) + std::to_string(rng());  // a bignum
                break;
            }
            Term k = T(text);
            bool dup = false;
            for (Term o : pool)
                dup = dup || eq(o, k);
            if (!dup)
                pool.push_back(k);
        }
        // 1 and 1.0, 0.0 and -0.0 are different keys.
        pool.push_back(T("1"));
        pool.push_back(T("1.0"));
        pool.push_back(T("0.0"));
        pool.push_back(T("-0.0"));
        return pool;
    }

    void random_steps(Uint64 seed, int steps, int pool_size)
    {
        std::mt19937_64 rng(seed);
        std::vector<Term> pool = key_pool(rng, pool_size);
        Term map = empty();
        RefModel model;
        for (int step = 0; step < steps; step++) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", step " << step);
            Term k = pool[rng() % pool.size()];
            Term v = make_small((Sint)(rng() % 5));
            // Grow towards the pool size, then shrink, so that sizes cross
            // the flatmap limit in both directions.
            bool growing = (step / 150) % 2 == 0;
            int op = (int)(rng() % 10);
            if (op < 4 && !growing)
                op += 4;
            switch (op) {
            case 0:
            case 1:
            case 2: {
                Term* before = p->htop;
                HeapFragment* frag = p->heap_frags;
                Term r = qrts_maps_put(p, k, v, map);
                auto it = model.find(k);
                if (it != model.end() && it->second == v) {
                    // The identical value: the map itself, no heap used.
                    ASSERT_EQ(r, map);
                    ASSERT_EQ(p->htop, before);
                    ASSERT_EQ(p->heap_frags, frag);
                }
                model[k] = v;
                map = r;
                break;
            }
            case 3:
            case 4: {
                Term r = THE_NON_VALUE;
                int found = qrts_maps_update(p, k, v, map, &r);
                ASSERT_EQ(found, (int)model.count(k));
                if (found) {
                    model[k] = v;
                    map = r;
                }
                break;
            }
            case 5:
            case 6:
            case 7: {
                Term r = THE_NON_VALUE, val = THE_NON_VALUE;
                int found = qrts_maps_take(p, k, map, &r, (rng() & 1) ? &val : nullptr);
                ASSERT_EQ(found, (int)model.count(k));
                if (!found) {
                    ASSERT_EQ(r, map);
                } else {
                    if (is_value(val)) {
                        ASSERT_EQ(eq(val, model[k]), 1);
                    }
                    model.erase(k);
                }
                map = r;
                break;
            }
            default: {
                // Merge with another map of random pairs, either way round.
                RefModel other_model;
                Term other = empty();
                for (Uint64 n = rng() % (rng() % 3 ? 8 : 60); n > 0; n--) {
                    Term ok = pool[rng() % pool.size()];
                    Term ov = make_small((Sint)(rng() % 5));
                    other = qrts_maps_put(p, ok, ov, other);
                    other_model[ok] = ov;
                }
                int traps;
                if (rng() & 1) {
                    map = merge_in_slices(map, other, 1 + (Sint32)(rng() % 4), &traps);
                    for (auto& kv : other_model)
                        model[kv.first] = kv.second;
                } else {
                    map = merge_in_slices(other, map, 1 + (Sint32)(rng() % 4), &traps);
                    for (auto& kv : other_model)
                        model.insert(kv);
                }
                break;
            }
            }
            verify(map, model, pool, rng);
            if (HasFatalFailure() || HasFailure())
                return;
        }
    }
};

TEST_F(Maps, RandomOperationsKeepTheModelAndTheCanonicalForm)
{
    for (Uint64 seed : {11u, 22u, 33u})
        random_steps(seed, 900, 90);
}

// A hook that makes every hash equal, and one that leaves few distinct
// hashes, so that collision nodes and long one-child chains form.
Uint64 all_collide(Term) { return 0x0123456789ABCDEFull; }
Uint64 few_hashes(Term key) { return 0x0123456789ABC000ull | (qrts_internal_hash(key) & 0x303); }

struct MapHashHook {
    explicit MapHashHook(Uint64 (*hook)(Term)) { qrts_map_hash_test_hook = hook; }
    ~MapHashHook() { qrts_map_hash_test_hook = nullptr; }
};

TEST_F(Maps, ForcedCollisionsStillFindUpdateAndRemoveEveryKey)
{
    {
        MapHashHook hook(all_collide);
        random_steps(44, 400, 60);
    }
    {
        MapHashHook hook(few_hashes);
        random_steps(55, 600, 90);
    }
}

TEST_F(Maps, SlicedMergesEqualOneShotMergesAtEveryBudget)
{
    std::mt19937_64 rng(66);
    auto random_map = [&](int n, int range) {
        std::vector<Term> ks, vs;
        for (int i = 0; i < n; i++) {
            ks.push_back(make_small((Sint)(rng() % range)));
            vs.push_back(make_small(i));
        }
        QrtsHeapFactory f = factory(40 * n + 64);
        return qrts_map_from_ks_and_vs(&f, ks.data(), vs.data(), n);
    };
    Term a = random_map(3000, 4000), b = random_map(2000, 4000);
    int traps;
    Term whole = merge_in_slices(a, b, 1 << 24, &traps);
    EXPECT_EQ(traps, 0);
    check_canonical(whole);
    for (Sint32 reds = 1; reds <= 24; reds++) {
        SCOPED_TRACE(testing::Message() << reds << " reductions");
        Term sliced = merge_in_slices(a, b, reds, &traps);
        EXPECT_GT(traps, 0);
        EXPECT_EQ(eq(sliced, whole), 1);
    }
    // B's values win for keys in both.
    for (auto& kv : pairs_of(b))
        EXPECT_EQ(*qrts_maps_get(kv.first, whole), kv.second);
    // A flatmap merged into a hashmap, either way round, also in slices.
    Term flat = T("#{1 => x, 2 => y, 100000 => z}");
    Term fh = merge_in_slices(flat, a, 1, &traps);
    Term hf = merge_in_slices(a, flat, 1, &traps);
    check_canonical(fh);
    check_canonical(hf);
    EXPECT_EQ(*qrts_maps_get(make_small(100000), hf), T("z"));
    if (const Term* v = qrts_maps_get(make_small(1), a)) {
        EXPECT_EQ(*qrts_maps_get(make_small(1), fh), *v);
    }
    EXPECT_EQ(*qrts_maps_get(make_small(1), hf), T("x"));
}

// A put copies only the path to its key, so the map it gives and the map
// it was given share every other subtree: the merge takes a shared subtree
// whole and must count its leaves once. Pairs of maps derived from one map
// (a changed value, a new key, a removed key, two different puts), merged
// either way round, in one go and in slices of one reduction, with spread
// hashes and with few (collision nodes shared too).
TEST_F(Maps, MergeOfMapsThatShareSubtrees)
{
    struct Hashes {
        const char* name;
        Uint64 (*hook)(Term);
    } hashes[] = {{"spread hashes", nullptr}, {"few hashes", few_hashes}};
    for (const Hashes& h : hashes) {
        MapHashHook hook(h.hook);
        for (int n : {33, 200, 3000}) {
            SCOPED_TRACE(testing::Message() << h.name << ", " << n << " keys");
            RefModel base;
            std::vector<Term> pool, vs;
            for (int i = 0; i < n; i++) {
                pool.push_back(make_small(i * 7));
                vs.push_back(make_small(0));
                base[pool.back()] = vs.back();
            }
            QrtsHeapFactory f = factory(40 * n + 64);
            Term m = qrts_map_from_ks_and_vs(&f, pool.data(), vs.data(), n);
            Term fresh = make_small(-1), fresh2 = make_small(-2), gone = pool[n / 2];
            pool.push_back(fresh);
            pool.push_back(fresh2);
            auto put = [&](Term map, RefModel& model, Term k, Term v) {
                model[k] = v;
                return qrts_maps_put(p, k, v, map);
            };
            struct Derived {
                const char* name;
                Term a, b;
                RefModel merged;  // a's pairs, overwritten by b's
            };
            std::vector<Derived> pairs;
            {
                RefModel mb = base;
                Term b = put(m, mb, pool[1], make_small(9));
                pairs.push_back({"a changed value", m, b, mb});
                pairs.push_back({"a changed value, the other way", b, m, base});
            }
            {
                RefModel mb = base;
                Term b = put(m, mb, fresh, make_small(9));
                pairs.push_back({"a new key", m, b, mb});
                pairs.push_back({"a new key, the other way", b, m, mb});
            }
            {
                RefModel mb = base;
                Term b = THE_NON_VALUE;
                ASSERT_EQ(qrts_maps_take(p, gone, m, &b, nullptr), 1);
                mb.erase(gone);
                pairs.push_back({"a removed key", m, b, base});
                pairs.push_back({"a removed key, the other way", b, m, base});
            }
            {
                RefModel ma = base, mb = base;
                Term a = put(m, ma, fresh, make_small(5));
                a = put(a, ma, pool[2], make_small(6));
                Term b = put(m, mb, fresh2, make_small(7));
                b = put(b, mb, pool[2], make_small(8));
                RefModel both = ma;
                for (auto& kv : mb)
                    both[kv.first] = kv.second;
                pairs.push_back({"two different puts", a, b, both});
            }
            std::mt19937_64 rng(n);
            for (Derived& d : pairs) {
                SCOPED_TRACE(d.name);
                int traps;
                verify(merge_in_slices(d.a, d.b, 1 << 24, &traps), d.merged, pool, rng);
                verify(merge_in_slices(d.a, d.b, 1, &traps), d.merged, pool, rng);
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

TEST_F(Maps, SavedMergeBelongsToItsProcessAndResumesOnce)
{
    std::vector<Term> ks, vs;
    for (int i = 0; i < 500; i++) {
        ks.push_back(make_small(i));
        vs.push_back(make_small(-i));
    }
    QrtsHeapFactory f = factory(40 * 500);
    Term a = qrts_map_from_ks_and_vs(&f, ks.data(), vs.data(), 400);
    Term b = qrts_map_from_ks_and_vs(&f, ks.data() + 100, vs.data(), 400);
    Term trap = THE_NON_VALUE;
    p->reds_left = 1;
    ASSERT_TRUE(is_non_value(qrts_maps_merge(p, a, b, &trap)));
    ASSERT_TRUE(is_value(trap));

    TestProcess other(1000);
    Term out = make_small(0);
    EXPECT_TRUE(is_non_value(qrts_maps_merge_continue(&other.p, trap, &out)));
    EXPECT_TRUE(is_non_value(out));
    EXPECT_TRUE(is_non_value(qrts_maps_merge_continue(p, T("{not, a, state}"), &out)));

    p->reds_left = 1 << 20;
    Term r = qrts_maps_merge_continue(p, trap, &out);
    ASSERT_TRUE(is_value(r));
    EXPECT_EQ(qrts_map_size(r), 500);
    // Done: the reference resumes nothing any more.
    EXPECT_TRUE(is_non_value(qrts_maps_merge_continue(p, trap, &out)));
    EXPECT_TRUE(is_non_value(out));

    // A merge abandoned in the middle is freed with its reference.
    TestProcess q(1 << 12);
    Term t2 = THE_NON_VALUE;
    q.p.reds_left = 1;
    EXPECT_TRUE(is_non_value(qrts_maps_merge(&q.p, a, b, &t2)));
}

// ---------------------------------------------------------------------------
// Edges

// The table that counts a node's children and a child's index: every entry,
// so that a wrong one shows whichever bitmap maps it.
TEST(MapBitCounts, EveryEntryIsItsIndexsBitCount)
{
    for (Uint i = 0; i < qrts_hashmap_bit_counts.size(); i++)
        ASSERT_EQ(qrts_hashmap_bit_counts[i], std::popcount(i)) << i;
}

TEST_F(Maps, CrossingTheFlatmapLimit)
{
    Term m = empty();
    for (int i = 0; i < 32; i++)
        m = qrts_maps_put(p, make_small(i * 7), make_small(i), m);
    ASSERT_TRUE(is_flatmap(m));
    Term big = qrts_maps_put(p, T("k33"), T("v"), m);
    ASSERT_TRUE(is_hashmap(big));
    EXPECT_EQ(qrts_map_size(big), 33);
    check_canonical(big);
    Term back;
    ASSERT_EQ(qrts_maps_take(p, make_small(7), big, &back, nullptr), 1);
    ASSERT_TRUE(is_flatmap(back));
    EXPECT_EQ(qrts_map_size(back), 32);
    check_canonical(back);
}

TEST_F(Maps, IdenticalValuesGiveTheSameMap)
{
    for (int n : {3, 40}) {
        Term m = empty();
        for (int i = 0; i < n; i++)
            m = qrts_maps_put(p, make_small(i), T("{v}"), m);
        Term v = *qrts_maps_get(make_small(1), m);
        Term* top = p->htop;
        EXPECT_EQ(qrts_maps_put(p, make_small(1), v, m), m);
        Term r;
        EXPECT_EQ(qrts_maps_update(p, make_small(1), v, m, &r), 1);
        EXPECT_EQ(r, m);
        EXPECT_EQ(p->htop, top);
        // An equal value built apart is a new map.
        Term other = T("{v}");
        Term m2 = qrts_maps_put(p, make_small(1), other, m);
        EXPECT_NE(m2, m);
        EXPECT_EQ(eq(m2, m), 1);
        // Updating an absent key fails; removing one returns the map itself.
        EXPECT_EQ(qrts_maps_update(p, make_small(-5), v, m, &r), 0);
        EXPECT_EQ(qrts_maps_take(p, make_small(-5), m, &r, nullptr), 0);
        EXPECT_EQ(r, m);
    }
}

TEST_F(Maps, RemovingOneOfTwoCollidingKeysMovesTheOtherUp)
{
    // Keys 1 and 2 collide in all 64 bits; every other key differs from them
    // in the lowest nibble.
    MapHashHook hook([](Term key) -> Uint64 {
        Sint v = signed_val(key);
        return v <= 2 ? 0xABCDEF0123456785ull : qrts_fmix64((Uint64)v) | 0xF;
    });
    Term m = empty();
    for (int i = 1; i <= 40; i++)
        m = qrts_maps_put(p, make_small(i), make_small(i), m);
    check_canonical(m);
    Term r;
    ASSERT_EQ(qrts_maps_take(p, make_small(1), m, &r, nullptr), 1);
    check_canonical(r);
    // Key 2 is now the only key in slot 5 of the head: a leaf there.
    Term* head = boxed_val(r);
    Uint bitmap = hashmap_header_bitmap(head[0]);
    ASSERT_TRUE(bitmap & (1u << 5));
    Term child = hashmap_node_children(head)[__builtin_popcount(bitmap & 0x1F)];
    ASSERT_TRUE(is_list(child));
    EXPECT_EQ(CAR(list_val(child)), make_small(2));
}

TEST_F(Maps, HeadArrayLosingASlotBecomesABitmapHead)
{
    // Find 40 keys that use all 16 first-level slots with one slot held by a
    // single key.
    Term m = empty();
    int lone = -1;
    for (int i = 0; lone < 0 && i < 100000; i++) {
        m = qrts_maps_put(p, make_small(i), make_small(i), m);
        if (qrts_map_size(m) < 40 || map_header_kind_subtag(boxed_header(m)) != HAMT_SUBTAG_HEAD_ARRAY)
            continue;
        Term* kids = hashmap_node_children(boxed_val(m));
        for (int s = 0; s < 16 && lone < 0; s++)
            if (is_list(kids[s]))
                lone = (int)signed_val(CAR(list_val(kids[s])));
    }
    ASSERT_GE(lone, 0);
    Term r;
    ASSERT_EQ(qrts_maps_take(p, make_small(lone), m, &r, nullptr), 1);
    EXPECT_EQ(map_header_kind_subtag(boxed_header(r)), (Uint)HAMT_SUBTAG_HEAD_BITMAP);
    EXPECT_EQ(hashmap_header_children(boxed_header(r)), 15u);
    check_canonical(r);
}

TEST_F(Maps, MergeShortcuts)
{
    Term a = T("#{a => 1, b => 2}"), b = T("#{b => 3, a => 4}"), e = empty();
    int traps;
    EXPECT_EQ(merge_in_slices(a, a, 1, &traps), a);
    EXPECT_EQ(merge_in_slices(a, e, 1, &traps), a);
    EXPECT_EQ(merge_in_slices(e, a, 1, &traps), a);
    // The same key set: the second map itself.
    EXPECT_EQ(merge_in_slices(a, b, 1, &traps), b);
    // Keys of the second within the first: the first's keys tuple serves.
    Term c = T("#{a => 9}");
    Term ac = merge_in_slices(a, c, 1, &traps);
    EXPECT_EQ(flatmap_val(ac)->keys, flatmap_val(a)->keys);
    EXPECT_EQ(*qrts_maps_get(T("a"), ac), make_small(9));
    // Overlapping keys: a filler covers the unused slots.
    Term d = merge_in_slices(T("#{1 => a, 2 => b, 3 => c}"), T("#{2 => x, 4 => y}"), 1, &traps);
    check_canonical(d);
    EXPECT_EQ(eq(d, T("#{1 => a, 2 => x, 3 => c, 4 => y}")), 1);
    // More than 32 keys from two flatmaps: a hashmap.
    std::string t1 = "#{", t2 = "#{";
    for (int i = 0; i < 30; i++) {
        t1 += (i ? ", " : "") + std::to_string(i) + " => a";
        t2 += (i ? ", " : "") + std::to_string(i + 20) + " => b";
    }
    Term big = merge_in_slices(T(t1 + "}"), T(t2 + "}"), 1, &traps);
    EXPECT_EQ(qrts_map_size(big), 50);
    check_canonical(big);
    // A hashmap with itself.
    EXPECT_EQ(merge_in_slices(big, big, 1, &traps), big);
}

TEST_F(Maps, FlatmapMergeSharesALiteralKeysTuple)
{
    // A keys tuple in the literal range, as a loaded module's constant would be.
    static Term literal[4] = {make_arityval(2), 0, 0, 0};
    literal[1] = T("a");
    literal[2] = T("b");
    byte* saved_start = qrts_literals_start;
    Uint saved_size = qrts_literals_size;
    qrts_literals_start = (byte*)literal;
    qrts_literals_size = sizeof literal;
    Term* hp = qrts_halloc(p, FLATMAP_HEAD_SIZE + 2, 0);
    hp[0] = MAP_HEADER_FLATMAP;
    hp[1] = 2;
    hp[2] = make_boxed(literal);
    hp[3] = make_small(1);
    hp[4] = make_small(2);
    Term lit_map = make_boxed(hp);
    Term b = T("#{a => 3, b => 4}");
    int traps;
    EXPECT_EQ(merge_in_slices(lit_map, b, 1, &traps), b);
    EXPECT_EQ(flatmap_val(b)->keys, make_boxed(literal));
    qrts_literals_start = saved_start;
    qrts_literals_size = saved_size;
}

TEST_F(Maps, BuildingFromArrays)
{
    std::vector<Term> ks, vs;
    for (int i = 0; i < 33; i++) {
        ks.push_back(make_small(i % 32));  // the last key repeats the first
        vs.push_back(make_small(100 + i));
    }
    QrtsHeapFactory f = factory(4000);
    Term m = qrts_map_from_ks_and_vs(&f, ks.data(), vs.data(), 33);
    ASSERT_TRUE(is_hashmap(m));
    EXPECT_EQ(qrts_map_size(m), 32);
    EXPECT_EQ(*qrts_maps_get(make_small(0), m), make_small(132));
    ks[31] = ks[0];
    EXPECT_TRUE(is_non_value(qrts_map_from_ks_and_vs(&f, ks.data(), vs.data(), 32)));

    // Pairs already in place: rejected or later-wins.
    Term pairs[8] = {T("a"), make_small(1), T("b"), make_small(2), T("a"), make_small(3), T("c"), make_small(4)};
    EXPECT_TRUE(is_non_value(qrts_hashmap_from_array(&f, pairs, 4, 1)));
    Term h = qrts_hashmap_from_array(&f, pairs, 4, 0);
    EXPECT_EQ(qrts_map_size(h), 3);
    EXPECT_EQ(*qrts_maps_get(T("a"), h), make_small(3));

    // Atom keys of a flatmap sort by atom index, whatever their text.
    Term first = T("zz_made_first"), second = T("aa_made_second");
    Term fm = T("#{aa_made_second => 1, zz_made_first => 2}");
    EXPECT_EQ(flatmap_get_keys(flatmap_val(fm))[0], first);
    EXPECT_EQ(flatmap_get_keys(flatmap_val(fm))[1], second);
    // 1 and 1.0, 0.0 and -0.0 are different keys, in exact order.
    Term nm = T("#{1.0 => a, 0.0 => b, 1 => c, -0.0 => d}");
    EXPECT_EQ(qrts_map_size(nm), 4);
    EXPECT_EQ(eq(flatmap_val(nm)->keys, T("{1, -0.0, 0.0, 1.0}")), 1);
}

TEST_F(Maps, UsortKeepsTheLaterPair)
{
    Term* hp = qrts_halloc(p, 4 + FLATMAP_HEAD_SIZE + 3, 0);
    hp[0] = make_arityval(3);
    hp[1] = T("b");
    hp[2] = T("a");
    hp[3] = T("b");
    Flatmap* mp = (Flatmap*)(hp + 4);
    mp->thing_word = MAP_HEADER_FLATMAP;
    mp->size = 3;
    mp->keys = make_boxed(hp);
    mp->values[0] = make_small(1);
    mp->values[1] = make_small(2);
    mp->values[2] = make_small(3);
    EXPECT_EQ(qrts_validate_and_sort_flatmap(mp), 0);
    hp[1] = T("b");
    hp[2] = T("a");
    hp[3] = T("b");
    mp->values[0] = make_small(1);
    mp->values[1] = make_small(2);
    mp->values[2] = make_small(3);
    qrts_usort_flatmap(mp);
    EXPECT_EQ(mp->size, 2u);
    EXPECT_EQ(arityval(hp[0]), 2u);
    Term m = make_boxed((Term*)mp);
    EXPECT_EQ(*qrts_maps_get(T("b"), m), make_small(3));
    EXPECT_EQ(*qrts_maps_get(T("a"), m), make_small(2));
}

TEST_F(Maps, IteratorsWalkHashOrderBothWays)
{
    Term m = empty();
    for (int i = 0; i < 300; i++)
        m = qrts_maps_put(p, T("{" + std::to_string(i) + "}"), make_small(i), m);
    Term fa[WSTACK_DEFAULT_SIZE], ba[WSTACK_DEFAULT_SIZE];
    WStack fw = qstack_on(fa), bw = qstack_on(ba);
    hashmap_iterator_init(&fw, m, 0);
    hashmap_iterator_init(&bw, m, 1);
    std::vector<const Term*> fwd, bwd;
    while (const Term* kv = hashmap_iterator_next(&fw))
        fwd.push_back(kv);
    while (const Term* kv = hashmap_iterator_prev(&bw))
        bwd.push_back(kv);
    EXPECT_EQ(hashmap_iterator_next(&fw), nullptr);
    qstack_destroy(&fw);
    qstack_destroy(&bw);
    ASSERT_EQ(fwd.size(), 300u);
    std::reverse(bwd.begin(), bwd.end());
    EXPECT_EQ(fwd, bwd);
    for (size_t i = 1; i < fwd.size(); i++)
        EXPECT_LT(hashmap_key_hash_cmp(fwd[i - 1], fwd[i]), 0);
    EXPECT_EQ(hashmap_key_hash_cmp(nullptr, nullptr), 1);
    EXPECT_EQ(hashmap_key_hash_cmp(fwd[0], nullptr), -1);
    EXPECT_EQ(hashmap_key_hash_cmp(nullptr, fwd[0]), 1);
}

TEST_F(Maps, TwoPhaseInsertFillsExactlyTheWordsItCounts)
{
    std::mt19937_64 rng(77);
    MapHashHook hook(few_hashes);
    Term m = empty();
    for (int i = 0; i < 200; i++)
        m = qrts_maps_put(p, make_small(i), make_small(i), m);
    for (int i = 0; i < 400; i++) {
        Term key = make_small((Sint)(rng() % 400));
        HashmapInsertWalk w;
        ASSERT_EQ(qrts_hashmap_insert_walk(qrts_map_hash(key), key, make_small(-1), m, &w, 0), 1);
        std::vector<Term> buf(w.words + 1, 0xDEAD0);
        Term r = qrts_hashmap_insert_build(buf.data(), key, make_small(-1), &w);
        EXPECT_EQ(buf[w.words], 0xDEAD0u);
        EXPECT_EQ(std::count(buf.begin(), buf.end() - 1, (Term)0xDEAD0), 0);
        EXPECT_EQ(qrts_map_size(r), qrts_map_size(m) + (Sint)w.grows);
        check_canonical(r);
        EXPECT_EQ(*qrts_maps_get(key, r), make_small(-1));
    }
}

// An insertion into a process's hashmap takes the words the walk counts
// straight from the heap top when they fit there (and writes nothing past
// that room; with room for any insertion it runs in one pass), else all of them from a fragment; either way the map the
// build makes, for spread hashes, few hashes (one-child chains) and equal
// hashes (collision nodes), puts and updates, new, changed, unchanged and
// absent keys of every kind; with spread hashes also in a map of 2 000
// small keys more, whose head and inner nodes below it are full; the put of
// an immediate key alike.
TEST_F(Maps, InsertTakesTheRoomAtTheHeapTopOrNone)
{
    std::mt19937_64 rng(5);
    std::vector<Term> pool = key_pool(rng, 90);
    struct Case {
        Uint64 (*hook)(Term);
        int small_keys;  // K * 1000003 => K for K below this, and as many absent
    };
    for (Case c : {Case{nullptr, 0}, Case{nullptr, 2000}, Case{few_hashes, 0}, Case{all_collide, 0}}) {
        SCOPED_TRACE(testing::Message() << (c.hook ? "hook" : "spread") << ", " << c.small_keys << " small keys");
        MapHashHook h(c.hook);
        std::vector<Term> ks, vs;
        for (Term k : pool)
            if (rng() & 1) {
                ks.push_back(k);
                vs.push_back(make_small(1));
            }
        for (int k = 0; k < c.small_keys; k++) {
            ks.push_back(make_small(k * 1000003));
            vs.push_back(make_small(k));
        }
        QrtsHeapFactory f = factory(40 * ks.size() + 64);
        Term m = qrts_map_from_ks_and_vs(&f, ks.data(), vs.data(), ks.size());
        ASSERT_TRUE(is_hashmap(m));
        for (int i = 0; i < 150; i++) {
            SCOPED_TRACE(testing::Message() << "step " << i);
            const Term key = c.small_keys && (rng() & 1) ? make_small((Sint)(rng() % (2 * c.small_keys)) * 1000003)
                                                          : pool[rng() % pool.size()];
            const Term value = make_small((Sint)(rng() % 3));
            const int update = rng() % 4 == 0;
            HashmapInsertWalk w;
            const int found = qrts_hashmap_insert_walk(qrts_map_hash(key), key, value, m, &w, update);
            std::vector<Term> buf(found ? w.words : 0);
            const Term expect = !found ? THE_NON_VALUE : w.words ? qrts_hashmap_insert_build(buf.data(), key, value, &w) : m;
            // The room: the words counted, one word less, or enough for any
            // insertion (which the pass in one go takes); any room when none
            // are taken. Four marks past it.
            const bool takes = found && w.words;
            const Uint64 room = rng() % 3;
            const bool short_room = takes && room == 1;
            Term* const htop = p->htop;
            Term* const limit = htop + (!takes ? rng() % 80 : room == 2 ? 300 : w.words - short_room);
            ASSERT_LE(limit + 4, p->stop);
            Term* const stop = p->stop;
            std::fill(limit, limit + 4, (Term)0xDEAD0);
            const Uint frag_words = p->heap_frag_words;
            p->stop = limit + QRTS_HEAP_TOP_RESERVE;
            // Every other put of an immediate key without the hook takes the
            // put that compares leaves as words; where it meets a leaf key
            // that is not an immediate, it hands over to the general one.
            Term r = !update && !c.hook && is_immed(key) && (i & 1)
                         ? qrts_hashmap_put_immediate(p, key, value, m, qrts_internal_hash(key))
                         : qrts_hashmap_insert(p, qrts_map_hash(key), key, value, m, update);
            p->stop = stop;
            EXPECT_EQ(std::count(limit, limit + 4, (Term)0xDEAD0), 4);
            if (!found) {
                ASSERT_TRUE(is_non_value(r));
                ASSERT_EQ(p->htop, htop);
                continue;
            }
            ASSERT_EQ(p->htop, short_room ? htop : htop + w.words);
            ASSERT_EQ(p->heap_frag_words, frag_words + (short_room ? w.words : 0));
            if (w.words == 0) {
                ASSERT_EQ(r, m);
                continue;
            }
            check_canonical(r);
            ASSERT_EQ(eq(r, expect), 1);
            m = r;
        }
    }
}

// Building from a list and listing keys and values, resumed after every few
// units of work: the same maps and lists as in one go, with spread hashes
// and with few distinct ones (collision nodes); a bad tail found after
// several yields fails with badarg; a run given up while waiting is freed.
void* yield_alloc(size_t size, void*) { return qrts_alloc(QRTS_ALC_T_MAP_BIF_TRAP_STATE, size); }
void yield_free(void* block, void*) { qrts_free(QRTS_ALC_T_MAP_BIF_TRAP_STATE, block); }

typedef Term (*MapYieldingFn)(Sint*, void**, void*, QrtsYieldAllocFn, QrtsYieldFreeFn, void*, size_t, void*,
                              process*, Term*);

// Runs a start form and then its continue form with budget units per run
// until it ends; *yields counts the runs that stopped early.
Term run_in_slices(process* p, MapYieldingFn start, Term (*resume)(Sint*, void**, void*), Term* args, Sint budget,
                   int* yields)
{
    void* state = nullptr;
    Sint b = budget;
    Term r = start(&b, &state, nullptr, yield_alloc, yield_free, nullptr, 0, nullptr, p, args);
    *yields = 0;
    while (state) {
        ++*yields;
        b = budget;
        r = resume(&b, &state, nullptr);
    }
    return r;
}

TEST_F(Maps, ListsBuiltAndListedInSlicesEqualWholeRuns)
{
    for (auto hook : {(Uint64(*)(Term)) nullptr, few_hashes}) {
        MapHashHook h(hook);
        for (int n : {33, 40, 400}) {
            SCOPED_TRACE(testing::Message() << n << " pairs" << (hook ? ", few hashes" : ""));
            // Pairs {K, I} with repeated keys: the later pair wins.
            std::mt19937_64 rng(n);
            RefModel model;
            std::string text = "[";
            for (int i = 0; i < n; i++) {
                int k = (int)(rng() % (n < 100 ? 36 : 2 * n));
                text += (i ? ", {" : "{") + std::to_string(k) + ", " + std::to_string(i) + "}";
                model[make_small(k)] = make_small(i);
            }
            Term list = T(text + "]");
            int yields;
            Term whole = run_in_slices(p, maps_from_list_1_vyl_gen_yielding, qrts_map_build_vyl_gen_continue, &list,
                                       1 << 30, &yields);
            EXPECT_EQ(yields, 0);
            check_canonical(whole);
            ASSERT_EQ((size_t)qrts_map_size(whole), model.size());
            for (auto& kv : model)
                EXPECT_EQ(*qrts_maps_get(kv.first, whole), kv.second);
            for (Sint budget : {1, 3, 50}) {
                Term sliced = run_in_slices(p, maps_from_list_1_vyl_gen_yielding, qrts_map_build_vyl_gen_continue,
                                            &list, budget, &yields);
                EXPECT_GT(yields, 0);
                EXPECT_EQ(eq(sliced, whole), 1) << budget;
            }
            Term keys_args[1] = {whole};
            Term keys = run_in_slices(p, maps_keys_1_vyl_gen_yielding, qrts_map_list_vyl_gen_continue, keys_args,
                                      1 << 30, &yields);
            Term values = run_in_slices(p, maps_values_1_vyl_gen_yielding, qrts_map_list_vyl_gen_continue,
                                        keys_args, 1, &yields);
            EXPECT_EQ(yields > 0, is_hashmap(whole));
            for (; is_list(keys); keys = CDR(list_val(keys)), values = CDR(list_val(values)))
                EXPECT_EQ(*qrts_maps_get(CAR(list_val(keys)), whole), CAR(list_val(values)));
            EXPECT_EQ(values, NIL);
        }
    }
    // A bad tail after many pairs, found late; a run dropped while waiting.
    std::string text = "[";
    for (int i = 0; i < 200; i++)
        text += "{" + std::to_string(i) + ", x}, ";
    for (const char* tail : {"{a}]", "b | c]"}) {
        Term bad = T(text + tail);
        int yields;
        p->fail_reason = 0;
        Term r = run_in_slices(p, maps_from_list_1_vyl_gen_yielding, qrts_map_build_vyl_gen_continue, &bad, 5,
                               &yields);
        EXPECT_EQ(r, THE_NON_VALUE);
        EXPECT_EQ(p->fail_reason, (Uint)QRTS_FREASON_BADARG);
        EXPECT_GT(yields, 10);
    }
    Term good = T(text + "{a, b}]");
    for (Sint budget : {1, 150, 260, 1000}) {
        void* state = nullptr;
        Sint b = budget;
        maps_from_list_1_vyl_gen_yielding(&b, &state, nullptr, yield_alloc, yield_free, nullptr, 0, nullptr, p,
                                          &good);
        ASSERT_NE(state, nullptr) << budget;
        qrts_map_build_vyl_gen_destroy(state);
    }
}

// Hashes that differ in their last two nibbles only: every leaf lies 15 or
// more levels down.
Uint64 deep_hashes(Term key) { return 0x0123456789ABCDEFull ^ ((qrts_internal_hash(key) & 0xFF) << 56); }

// Walks with map_next in batches of two (8 reductions left): every key once,
// in hash order, with spread hashes, with leaves deep down (paths of more
// than 14 levels become bignums) and with all hashes equal (one collision
// node, handed out whole in the first batch whatever the quota).
TEST_F(Maps, MapNextWalksInSmallBatches)
{
    for (auto hook : {(Uint64(*)(Term)) nullptr, deep_hashes, all_collide}) {
        MapHashHook h(hook);
        std::vector<Term> ks, vs;
        for (int i = 0; i < 60; i++) {
            ks.push_back(make_small(i * 7919));
            vs.push_back(make_small(i));
        }
        QrtsHeapFactory f = factory(40 * 60 + 64);
        Term map = qrts_map_from_ks_and_vs(&f, ks.data(), vs.data(), ks.size());
        ASSERT_TRUE(is_hashmap(map));
        std::vector<std::pair<Term, Term>> walked;
        Term path = make_small(0);
        int batches = 0;
        bool big_path = false;
        for (;;) {
            p->reds_left = 8;
            Term args[3] = {path, map, T("iterator")};
            Term chain = qrts_internal_map_next_3(p, args, nullptr);
            ASSERT_NE(chain, THE_NON_VALUE);
            batches++;
            for (; is_tuple(chain); chain = tuple_val(chain)[3])
                walked.push_back({tuple_val(chain)[1], tuple_val(chain)[2]});
            if (chain == T("none"))
                break;
            ASSERT_TRUE(is_list(chain));
            EXPECT_EQ(CDR(list_val(chain)), map);
            path = CAR(list_val(chain));
            big_path |= is_big(path);
        }
        EXPECT_EQ(walked, pairs_of(map));
        if (hook == all_collide)
            EXPECT_EQ(batches, 1);
        else if (hook == nullptr)
            EXPECT_EQ(batches, 30);
        else
            EXPECT_GT(batches, 15);
        EXPECT_EQ(big_path, hook == deep_hashes);
    }
}

}  // namespace
