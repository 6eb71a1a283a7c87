// The process dictionary: put, get, erase and the listing functions against
// a model, growth and shrinking of the linear-hashing index, in-place
// updates, snapshots from get/0, collections during put, the initial size.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "drux/proc/qrts_pd_settings.h"
#include "drux/proc/qrts_proc_dict.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"
#include "tests/support/gc_support.h"
#include "tests/support/term_support.h"

namespace {

// The dictionary functions take their arguments through a pointer, so these wrappers build the
// array or pass the address of their own parameter. put and erase hand back the previous value, or
// am_undefined when the key was absent.
Term put(process* p, Term k, Term v)
{
    Term args[2] = {k, v};
    return put_2(p, args);
}
Term get(process* p, Term k) { return get_1(p, &k); }
Term erase(process* p, Term k) { return erase_1(p, &k); }

TEST(ProcDict, GrowsByTwoAtTheEighthKey)
{
    GcTestProcess tp(1000);
    process* p = tp.p;
    EXPECT_EQ(put(p, make_small(1), am_true), am_undefined);
    ASSERT_NE(p->dictionary, nullptr);
    EXPECT_EQ(p->dictionary->used_slots, 8u);
    EXPECT_EQ(put(p, make_small(1), am_false), am_true) << "updated in place";
    // Key 1 was overwritten rather than added, so these six puts bring the count to seven, one
    // short of growth.
    for (int k = 2; k <= 7; k++)
        put(p, make_small(k), am_ok);
    EXPECT_EQ(p->dictionary->used_slots, 8u);
    put(p, make_small(8), am_ok);
    EXPECT_EQ(p->dictionary->num_elements, 8u);
    EXPECT_EQ(p->dictionary->used_slots, 10u);
    for (int k = 1; k <= 8; k++)
        EXPECT_NE(get(p, make_small(k)), am_undefined) << k;
    // The size follows the allocated array_size, not used_slots.
    EXPECT_EQ(qrts_dicts_mem_size(p), 32u + 8 * (p->dictionary->array_size - 1));
}

TEST(ProcDict, GetZeroReturnsSnapshots)
{
    GcTestProcess tp(1000);
    process* p = tp.p;
    put(p, am_ok, make_small(1));
    Term before = get_0(p, nullptr);
    put(p, am_ok, make_small(2));
    Term after = get_0(p, nullptr);
    // Index 2 of the pair is its value. The second put must leave the pair in the earlier list
    // alone, so that list still shows 1.
    EXPECT_EQ(tuple_val(CAR(list_val(before)))[2], make_small(1));
    EXPECT_EQ(tuple_val(CAR(list_val(after)))[2], make_small(2));
}

TEST(ProcDict, AgreesWithAModelWhileGrowingShrinkingAndCollecting)
{
    // A small heap: puts collect garbage, with the buckets as roots.
    GcTestProcess tp(300);
    process* p = tp.p;
    TestHeap src(100000);
    std::mt19937 rng(3);
    std::map<int, int> model;
    // Every third key is a tuple built anew on each call, so lookups must match by value, not by
    // address: 6 becomes {6, ok}, 7 stays a small integer.
    auto key = [&](int k) { return k % 3 ? make_small(k) : src.tuple({make_small(k), am_ok}); };
    for (int round = 0; round < 3000; round++) {
        int k = (int)(rng() % 300);
        // Two rounds in three put and one erases, so roughly 200 of the 300 keys are present once
        // the mix settles.
        if (rng() % 3) {
            int v = (int)(rng() % 50);
            // Boxed values go into new tuples; small ones in place.
            Term value = v % 2 ? make_small(v) : src.tuple({make_small(v)});
            Term old = put(p, key(k), value);
            if (model.count(k)) {
                Term expect = model[k] % 2 ? make_small(model[k]) : src.tuple({make_small(model[k])});
                EXPECT_TRUE(qrts_eq(old, expect));
            } else {
                EXPECT_EQ(old, am_undefined);
            }
            model[k] = v;
        } else {
            Term old = erase(p, key(k));
            // No stored value is am_undefined, so that result can only mean a missing key.
            EXPECT_EQ(old == am_undefined, model.count(k) == 0);
            model.erase(k);
        }
        ASSERT_EQ(p->dictionary ? p->dictionary->num_elements : 0, model.size());
        ASSERT_GE(p->dictionary->used_slots, qrts_pd_initial_size);
        if (round % 500 == 0) {
            for (auto& [k, v] : model) {
                Term expect = v % 2 ? make_small(v) : src.tuple({make_small(v)});
                ASSERT_TRUE(qrts_eq(get(p, key(k)), expect)) << k;
            }
            EXPECT_EQ(test_list_to_vector(get_keys_0(p, nullptr)).size(), model.size());
        }
    }
    Uint odd = 0;
    // Despite its name, odd counts just the values equal to 1, the one value get_keys_1 is asked
    // for below.
    for (auto& [k, v] : model)
        odd += v == 1;
    Term one = make_small(1);
    EXPECT_EQ(test_list_to_vector(get_keys_1(p, &one)).size(), odd);
    // Erasing down shrinks, never below the initial size.
    Uint32 peak = p->dictionary->used_slots;
    for (int k = 0; k < 300; k++)
        erase(p, key(k));
    EXPECT_LT(p->dictionary->used_slots, peak);
    EXPECT_EQ(p->dictionary->used_slots, qrts_pd_initial_size);
    // Erasing the last key one by one keeps an empty dictionary allocated; erase_0 is what
    // releases it.
    EXPECT_EQ(erase_0(p, nullptr), NIL);
    EXPECT_EQ(p->dictionary, nullptr);
}

TEST(ProcDict, InitialSizeSetting)
{
    ASSERT_EQ(qrts_pd_set_initial_size(1), 1);
    {
        GcTestProcess tp(200);
        put(tp.p, am_ok, am_ok);
        EXPECT_EQ(tp.p->dictionary->used_slots, 2u);
    }
    EXPECT_EQ(qrts_pd_set_initial_size(0), 0);
    // The setting is global and outlives this test; GrowsByTwoAtTheEighthKey relies on 8 slots.
    qrts_pd_set_initial_size(8);
}

}  // namespace
