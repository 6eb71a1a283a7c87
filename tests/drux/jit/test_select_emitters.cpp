// The multi-way branch emitters run as generated code: each value of a
// table reaches its own label and every other term the fail label (or,
// without one, the code behind the select), through untagged and rebased
// compares, the patterns for pairs and runs with one label, binary search
// and jump tables; the listing names the form taken.
#include <vector>

#include "drux/jit/arm/drux_asm_global.h"
#include "tests/drux/jit/jit_test_support.h"
#include "tests/support/term_support.h"

using namespace asmjit;

namespace {

constexpr UWord FAILED = 0xFA11;
constexpr UWord FELL_THROUGH = 0xFA12;
constexpr int LABELS = 64;

Term atom_index(Uint i) { return make_atom(i); }

// Label k (2 .. LABELS - 1) answers k; label 1 answers FAILED.
struct SelectModule : SnippetModule {
    explicit SelectModule(const DruxFile* file = nullptr) : SnippetModule("select", file, LABELS) {}

    // A snippet of the select emitted by emit (X0 holds the term); when it
    // falls through, it answers FELL_THROUGH.
    template <typename Emit>
    size_t add(Emit emit)
    {
        return SnippetModule::add([&] {
            emit();
            t.a.mov(t.CARG1, FELL_THROUGH);
        });
    }
    void generate()
    {
        for (int k = 2; k < LABELS; k++) {
            t.bind_veneer_target(t.rawLabels.at(k));
            t.a.mov(t.CARG1, k);
            t.end_snippet();
        }
        SnippetModule::generate(FAILED);
    }
    UWord run(size_t i, Term x)
    {
        JitMachine m;
        m.regs.x_reg_array[0] = x;
        return SnippetModule::run(i, m);
    }
};

// A table: the values, then their labels.
std::vector<ArgVal> table(const std::vector<Term>& values, const std::vector<int>& labels)
{
    std::vector<ArgVal> out;
    for (Term v : values)
        out.push_back(immed(v));
    for (int l : labels)
        out.push_back(label((UWord)l));
    return out;
}

TEST(SelectEmitters, UntagDecision)
{
    auto decide = [](const std::vector<Term>& values) {
        std::vector<ArgVal> args;
        for (Term v : values)
            args.push_back(immed(v));
        return select_untag_decision(args);
    };
    auto smalls = [](Sint from, Sint to) {
        std::vector<Term> v;
        for (Sint i = from; i <= to; i++)
            v.push_back(make_small(i));
        return v;
    };
    auto atoms = [](Uint from, Uint to) {
        std::vector<Term> v;
        for (Uint i = from; i <= to; i++)
            v.push_back(atom_index(i));
        return v;
    };
    // Tagged words that are immediates already: nothing to do.
    SelectUntag d = decide(smalls(0, 20));
    EXPECT_EQ(d.shift, 0);
    // Fewer than 8 close values: nothing.
    d = decide(smalls(100000, 100006));
    EXPECT_EQ(d.shift, 0);
    // Untagged they fit immediates: untag only.
    d = decide(smalls(1000, 1019));
    EXPECT_EQ(d.shift, 4);
    EXPECT_EQ(d.base, 0u);
    d = decide(atoms(100, 119));
    EXPECT_EQ(d.shift, 6);
    EXPECT_EQ(d.base, 0u);
    // Far from 0 even untagged: rebased on the middle of the run.
    d = decide(smalls(100000, 100019));
    EXPECT_EQ(d.shift, 4);
    EXPECT_EQ(d.base, make_small(100009));
    // The run is found among values outside it.
    std::vector<Term> mixed = {make_small(-1), make_small(0), make_small(1)};
    for (Term t : smalls(100000, 100019))
        mixed.push_back(t);
    d = decide(mixed);
    EXPECT_EQ(d.shift, 4);
    EXPECT_NE(d.base, 0u);
    // A literal in the table: its value is not known when the code is made.
    std::vector<ArgVal> with_literal = {immed(make_small(100000)), ArgVal(ArgValKind::Literal, 0)};
    EXPECT_EQ(select_untag_decision(with_literal).shift, 0);
}

TEST(SelectEmitters, PairsRunsAndSearches)
{
    ScratchDirectory dir;
    drux_jit_set_asm_dump(true);
    SelectModule s;

    // Atoms of indexes up to 70, compared untagged (their tagged words are
    // beyond the immediates): the indexes themselves are compared.
    // 4 and 5 share a label (subtract and compare), 20 and 22 (one bit
    // apart: or and compare), 40 and 45 and 2 and 7 (a conditional
    // compare), 60 .. 63 (one range test).
    const std::vector<Uint> idx = {0, 1, 2, 7, 4, 5, 20, 22, 40, 45, 60, 61, 62, 63, 70};
    const std::vector<int> lbl = {10, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 16, 16, 17};
    std::vector<Term> atoms;
    for (Uint i : idx)
        atoms.push_back(atom_index(i));
    s.t.comment("atoms");
    size_t lins = s.add([&] { s.t.emit_i_select_val_lins(x_reg(0), label(1), w(2 * atoms.size()), table(atoms, lbl)); });
    // The same without a fail label: no match falls through.
    s.t.comment("no fail");
    size_t fall = s.add([&] {
        s.t.emit_i_select_val_lins(x_reg(0), immed(NIL), w(2 * atoms.size()), table(atoms, lbl));
    });
    // Small integers 0 .. 15 compared tagged: 4 and 5 are the words 79 and
    // 95, one bit apart.
    std::vector<Term> small_values;
    std::vector<int> small_labels;
    for (int i = 0; i < 16; i++) {
        small_values.push_back(make_small(i));
        small_labels.push_back(i == 5 ? 24 : 20 + i);
    }
    s.t.comment("tagged");
    size_t tagged = s.add([&] {
        s.t.emit_i_select_val_lins(x_reg(0), label(1), w(32), table(small_values, small_labels));
    });
    // Binary search: 11 entries take one pivot, 10 are searched linearly.
    std::vector<Term> spread;
    std::vector<int> spread_labels;
    for (int i = 0; i < 11; i++) {
        spread.push_back(make_small(1000 * i));
        spread_labels.push_back(30 + i);
    }
    s.t.comment("eleven");
    size_t eleven = s.add([&] { s.t.emit_i_select_val_bins(x_reg(0), label(1), w(22), table(spread, spread_labels)); });
    spread.pop_back();
    spread_labels.pop_back();
    s.t.comment("ten");
    size_t ten = s.add([&] { s.t.emit_i_select_val_bins(x_reg(0), label(1), w(20), table(spread, spread_labels)); });
    // Jump tables based at 10: 6 entries inline, 7 in read-only data.
    std::vector<ArgVal> six, seven;
    for (int i = 0; i < 7; i++) {
        if (i < 6)
            six.push_back(label((UWord)(50 + i)));
        seven.push_back(label((UWord)(50 + i)));
    }
    size_t jump6 = s.add([&] { s.t.emit_i_jump_on_val(x_reg(0), label(1), w(10), w(6), six); });
    size_t jump7 = s.add([&] { s.t.emit_i_jump_on_val(x_reg(0), label(1), w(10), w(7), seven); });
    s.t.comment("end");
    s.generate();
    drux_jit_set_asm_dump(false);
    std::string listing = read_file("select.asm");

    for (size_t i = 0; i < idx.size(); i++) {
        EXPECT_EQ(s.run(lins, atom_index(idx[i])), (UWord)lbl[i]) << idx[i];
        EXPECT_EQ(s.run(fall, atom_index(idx[i])), (UWord)lbl[i]) << idx[i];
    }
    TestHeap heap(8);
    for (Term other : {atom_index(3), atom_index(64), atom_index(71), make_small(4), NIL, heap.flt(1.0)}) {
        EXPECT_EQ(s.run(lins, other), FAILED);
        EXPECT_EQ(s.run(fall, other), FELL_THROUGH);
    }
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(s.run(tagged, make_small(i)), (UWord)small_labels[i]) << i;
    EXPECT_EQ(s.run(tagged, make_small(16)), FAILED);
    EXPECT_EQ(s.run(tagged, make_small(-1)), FAILED);
    for (int i = 0; i < 11; i++) {
        EXPECT_EQ(s.run(eleven, make_small(1000 * i)), (UWord)(30 + i));
        if (i < 10) {
            EXPECT_EQ(s.run(ten, make_small(1000 * i)), (UWord)(30 + i));
        }
        EXPECT_EQ(s.run(eleven, make_small(1000 * i + 1)), FAILED);
        EXPECT_EQ(s.run(eleven, make_small(-1000 * i - 1)), FAILED);
    }
    for (int v = 8; v <= 18; v++) {
        bool in6 = v >= 10 && v < 16, in7 = v >= 10 && v < 17;
        EXPECT_EQ(s.run(jump6, make_small(v)), in6 ? (UWord)(50 + v - 10) : FAILED) << v;
        EXPECT_EQ(s.run(jump7, make_small(v)), in7 ? (UWord)(50 + v - 10) : FAILED) << v;
    }
    for (Term other : {heap.bignum((Uint)1 << 62), atom_index(10), make_small(-10)}) {
        EXPECT_EQ(s.run(jump6, other), FAILED);
        EXPECT_EQ(s.run(jump7, other), FAILED);
    }

    // Each form where it belongs in the listing.
    auto part = [&](const char* from, const char* to) {
        size_t a = listing.find(std::string("# ") + from);
        size_t b = listing.find(std::string("# ") + to, a);
        return listing.substr(a, b - a);
    };
    std::string atoms_part = part("atoms", "no fail");
    for (const char* form : {"(comparing untagged+rebased values)", "(Src == 4 || Src == 5) <=> (Src - 4) < 2",
                             "(Src == 0x14 || Src == 0x16) <=> (Src | 0x2) == 0x16", "ccmp", "ccmp"})
        EXPECT_NE(atoms_part.find(form), std::string::npos) << form << "\n" << atoms_part;
    EXPECT_NE(part("tagged", "eleven").find("(Src == 0x4f || Src == 0x5f) <=> (Src | 0x10) == 0x5f"),
              std::string::npos);
    EXPECT_NE(part("eleven", "ten").find("Subtree [0..10], pivot 5"), std::string::npos);
    EXPECT_EQ(part("ten", "end").find("Subtree"), std::string::npos);
    EXPECT_NE(part("ten", "end").find("Linear search in [0..9], 10 elements"), std::string::npos);
}

// Tuple arities: a test of boxed terms and headers unless the types say so.
TEST(SelectEmitters, TupleArities)
{
    DruxFileType types[] = {
        {DRUX_TYPE_ANY, 0, DRUX_TYPE_MIN_DEFAULT, DRUX_TYPE_MAX_DEFAULT, 1},
        {DRUX_TYPE_TUPLE, 0, 0, 0, 1},
    };
    DruxFile file{};
    file.types.count = 2;
    file.types.entries = types;
    ScratchDirectory dir;
    drux_jit_set_asm_dump(true);
    SelectModule s(&file);
    std::vector<ArgVal> arities;
    for (Uint a : {0, 1, 2, 3, 5, 64, 100})
        arities.push_back(immed(make_arityval(a)));
    for (int l = 0; l < 7; l++)
        arities.push_back(label((UWord)(10 + l)));
    size_t any = s.add([&] { s.t.emit_i_select_tuple_arity(x_reg(0), label(1), w(14), arities); });
    s.t.comment("typed");
    ArgVal typed = ArgVal(ArgValKind::XReg, 0 | (UWord)1 << DRUX_REG_TYPE_SHIFT);
    size_t tuple = s.add([&] { s.t.emit_i_select_tuple_arity(typed, label(1), w(14), arities); });
    s.generate();
    drux_jit_set_asm_dump(false);
    std::string listing = read_file("select.asm");

    TestHeap heap(512);
    const Uint sizes[] = {0, 1, 2, 3, 5, 64, 100};
    for (int i = 0; i < 7; i++) {
        std::vector<Term> elements(sizes[i], am_true);
        Term t = heap.tuplev(elements);
        EXPECT_EQ(s.run(any, t), (UWord)(10 + i)) << sizes[i];
        EXPECT_EQ(s.run(tuple, t), (UWord)(10 + i)) << sizes[i];
    }
    for (Term other : {heap.tuplev({am_true, am_true, am_true, am_true}), heap.flt(1.0), make_small(2), NIL,
                       heap.cons(am_true, NIL)})
        EXPECT_EQ(s.run(any, other), FAILED);
    size_t typed_part = listing.find("# typed");
    EXPECT_NE(listing.find("skipped box test since argument is always boxed", typed_part), std::string::npos);
    EXPECT_NE(listing.find("simplified tuple test since the source is always a tuple when boxed", typed_part),
              std::string::npos);
}

}  // namespace
