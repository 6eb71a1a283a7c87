// What the programs cannot see: the routines behind the map instructions
// keep sharing (an update that changes nothing is the map itself, a
// value-only update shares the keys tuple) and change representation at
// the flatmap limit; record updates answer the tuple itself for an
// unchanged field and update in place exactly the tuples built since the
// last collection. Records run as generated code on a test machine.
#include <functional>
#include <string>
#include <vector>

#include "drux/jit/drux_jit_runtime.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_map.h"
#include "tests/drux/jit/jit_test_support.h"
#include "tests/support/gc_support.h"
#include "tests/support/term_text.h"

using namespace asmjit;

namespace {

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// An operand list of pairs (key atoms k<first>.., values) as instructions
// embed it: X register n as 16n + 3, terms as themselves.
std::vector<UWord> pairs(int first, int n, UWord value)
{
    std::vector<UWord> list;
    for (int i = 0; i < n; i++) {
        list.push_back(atom(("k" + std::to_string(first + i)).c_str()));
        list.push_back(value);
    }
    return list;
}

std::string map_of(int first, int n, const char* value)
{
    std::string t = "#{";
    for (int i = 0; i < n; i++)
        t += (i ? ", k" : "k") + std::to_string(first + i) + " => " + value;
    return t + "}";
}

class MapRuntime : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test_terms_init(); }
    GcTestProcess tp{4096};
    Term reg[16] = {};
};

TEST_F(MapRuntime, UpdatesThatChangeNothingGiveTheSameMap)
{
    for (int n : {3, 40}) {
        SCOPED_TRACE(n);
        Term map = tp.put(test_term(tp.p, map_of(1, n, "v")));
        reg[1] = map;
        Term* htop = tp.p->htop;
        std::vector<UWord> same = pairs(1, 2, atom("v"));
        EXPECT_EQ(qrts_gc_update_map_assoc(tp.p, reg, 1, same.size(), same.data()), map);
        EXPECT_EQ(qrts_gc_update_map_exact(tp.p, reg, 1, same.size(), same.data()), map);
        EXPECT_EQ(tp.p->htop, htop);
        // One value changed: a flatmap keeps its keys tuple.
        std::vector<UWord> changed = pairs(2, 1, atom("w"));
        Term updated = qrts_gc_update_map_exact(tp.p, reg, 1, changed.size(), changed.data());
        EXPECT_TRUE(qrts_eq(updated, qrts_maps_put(tp.p, atom("k2"), atom("w"), map)));
        if (n <= MAP_SMALL_MAP_LIMIT) {
            EXPECT_EQ(flatmap_val(updated)->keys, flatmap_val(map)->keys);
        }
    }
}

TEST_F(MapRuntime, TheFlatmapLimit)
{
    // 32 keys plus one: a hashmap; 32 from nothing: a flatmap; none: the
    // empty map on the global empty tuple.
    reg[1] = tp.put(test_term(tp.p, map_of(1, 32, "v")));
    std::vector<UWord> one = pairs(33, 1, atom("v"));
    Term grown = qrts_gc_update_map_assoc(tp.p, reg, 1, one.size(), one.data());
    EXPECT_TRUE(is_hashmap(grown));
    EXPECT_TRUE(qrts_eq(grown, test_term(tp.p, map_of(1, 33, "v"))));
    std::vector<UWord> k32 = pairs(1, 32, atom("v")), k33 = pairs(1, 33, atom("v"));
    EXPECT_TRUE(is_flatmap(qrts_gc_new_map(tp.p, reg, 0, k32.size(), k32.data())));
    EXPECT_TRUE(is_hashmap(qrts_gc_new_map(tp.p, reg, 0, k33.size(), k33.data())));
    Term empty = qrts_gc_new_map(tp.p, reg, 0, 0, nullptr);
    EXPECT_EQ(flatmap_val(empty)->size, 0u);
    EXPECT_EQ(flatmap_val(empty)->keys, QRTS_GLOBAL_LIT_EMPTY_TUPLE);
    // Keys equal to a kept one keep the map's size.
    reg[1] = tp.put(test_term(tp.p, "#{1 => a}"));
    std::vector<UWord> number = {make_small(1), atom("b")};
    EXPECT_EQ(qrts_map_size(qrts_gc_update_map_assoc(tp.p, reg, 1, 2, number.data())), 1);
}

TEST_F(MapRuntime, AShortHeapCollectsWithTheOperandsAsRoots)
{
    // The values come from X registers, the map from X register live: all
    // survive the collection that makes room.
    GcTestProcess small(128);
    reg[0] = small.put(test_term(tp.p, "{value}"));
    reg[1] = small.put(test_term(tp.p, map_of(1, 20, "v")));
    small.take(small.free_words() - 30);
    std::vector<UWord> list = pairs(21, 10, 16 * 0 + 3);  // the values: X register 0
    Term map = qrts_gc_update_map_assoc(small.p, reg, 1, list.size(), list.data());
    Term want = test_term(tp.p, map_of(1, 20, "v"));
    for (int k = 21; k <= 30; k++)
        want = qrts_maps_put(tp.p, atom(("k" + std::to_string(k)).c_str()), reg[0], want);
    EXPECT_TRUE(qrts_eq(map, want));
    EXPECT_TRUE(gc_heap_ok(small.p, reg, 2));
}

// ---------------------------------------------------------------------------
// Record updates

// A snippet module whose snippets run one emitter on X registers 0 .. 2.
struct Records {
    SnippetModule s{"records"};
    JitMachine m;
    Term area[64];  // tuples are put here; the heap top lies inside
    Records()
    {
        memset(area, 0, sizeof area);
        m.proc.htop = area + 32;
        m.proc.high_mark = area + 16;
    }
    Term* x() { return m.regs.x_reg_array; }
    // A 3-tuple {a, b, c} at area[at].
    Term tuple_at(int at)
    {
        area[at] = make_arityval(3);
        area[at + 1] = atom("a");
        area[at + 2] = atom("b");
        area[at + 3] = atom("c");
        return make_boxed(area + at);
    }
};

TEST(RecordEmitters, TheReuseHintGivesTheTupleItselfForAnUnchangedField)
{
    Records r;
    const ArgVal list[] = {word(2), x_reg(2)};
    size_t reuse = r.s.add([&] { r.s.t.emit_update_record(immed(am_reuse), w(3), x_reg(0), x_reg(1), w(2), list); });
    size_t copy = r.s.add([&] { r.s.t.emit_update_record(immed(am_copy), w(3), x_reg(0), x_reg(1), w(2), list); });
    r.s.generate(0);
    for (auto [snippet, value, same] : {std::tuple{reuse, "b", true}, std::tuple{reuse, "z", false},
                                        std::tuple{copy, "b", false}}) {
        Term t = r.tuple_at(0);
        r.m.proc.htop = r.area + 32;
        r.x()[0] = t;
        r.x()[2] = atom(value);
        r.s.run(snippet, r.m);
        if (same) {
            EXPECT_EQ(r.x()[1], t);
            EXPECT_EQ(r.m.proc.htop, r.area + 32) << "nothing allocated";
        } else {
            EXPECT_EQ(r.x()[1], make_boxed(r.area + 32));
            EXPECT_EQ(r.m.proc.htop, r.area + 36);
            EXPECT_EQ(r.area[34], atom(value));
            EXPECT_EQ(r.area[35], atom("c"));
        }
    }
}

TEST(RecordEmitters, InPlaceOnlyBetweenTheHighWaterMarkAndTheHeapTop)
{
    Records r;
    const ArgVal list[] = {word(2), x_reg(2)};
    size_t in_place = r.s.add([&] { r.s.t.emit_update_record_in_place(w(3), x_reg(0), x_reg(1), w(2), list); });
    r.s.generate(0);
    // Below the mark, from the mark up to the heap top, beyond the heap top.
    for (auto [at, updated_in_place] : {std::pair{4, false}, std::pair{12, false}, std::pair{16, true},
                                        std::pair{28, true}, std::pair{40, false}}) {
        SCOPED_TRACE(at);
        Term t = r.tuple_at(at);
        r.m.proc.htop = r.area + 32;
        Term* htop = r.m.proc.htop;
        r.x()[0] = t;
        r.x()[2] = make_boxed(r.area + 60);  // a young term
        r.s.run(in_place, r.m);
        if (updated_in_place) {
            EXPECT_EQ(r.x()[1], t);
            EXPECT_EQ(r.m.proc.htop, htop);
            EXPECT_EQ(r.area[at + 2], r.x()[2]);
        } else {
            EXPECT_EQ(r.x()[1], make_boxed(htop));
            EXPECT_EQ(r.m.proc.htop, htop + 4);
            EXPECT_EQ(r.area[at + 2], atom("b")) << "the old tuple is unchanged";
            EXPECT_EQ(htop[2], r.x()[2]);
        }
    }
}

}  // namespace
