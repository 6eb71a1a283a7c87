// Exact equality and the term order: a table of pairs across all term classes
// with their edges, and random terms whose order is checked against an
// independent model of the order and to be total (antisymmetric and
// transitive) in both the language's and the exact mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_build.h"
#include "tests/support/term_support.h"
#include "tests/support/term_text.h"

namespace {

// Only the sign of a comparison result is compared in these tests, never its magnitude.
int sign(Sint v) { return (v > 0) - (v < 0); }

class Compare : public TermTextTest {};

// ---------------------------------------------------------------------------
// A table of pairs

struct PairCase {
    const char* a;
    const char* b;
    int order;  // sign of the language's order (<, ==)
    int exact;  // sign of the exact order; 0 exactly when eq holds
};

// The two columns part where an integer meets a float. 9007199254740993 is 2^53 + 1 and so above
// the float 2^53, giving 1, while the exact order puts any integer before any float, giving -1.
// Rounding the integer to a double first would wrongly give 0.
const PairCase kPairs[] = {
    // Classes: numbers < atoms < references < funs < ports < pids < tuples
    // < maps < [] < lists < bitstrings.
    {"99999999999999999999999", "a", -1, -1},
    {"1.0e300", "a", -1, -1},
    {"zzz", "ref(1, 2, 3)", -1, -1},
    {"ref(1, 2, 3)", "fun(m, 1, 1)", -1, -1},
    {"efun(m, f, 1)", "port(1)", -1, -1},
    {"xport('n@h', 1, 1)", "pid(1, 0)", -1, -1},
    {"xpid('n@h', 1, 1, 1)", "{}", -1, -1},
    {"{1, 2, 3}", "#{}", -1, -1},
    {"#{a => 1}", "[]", -1, -1},
    {"[]", "[0]", -1, -1},
    {"[1]", "<<>>", -1, -1},
    {"{1, 2}", "[1, 2]", -1, -1},
    // Integers against floats.
    {"1", "1.0", 0, -1},
    {"-1", "-1.0", 0, -1},
    {"0.0", "-0.0", 0, 1},
    {"0", "-0.0", 0, -1},
    {"9007199254740993", "9007199254740992.0", 1, -1},
    {"9007199254740993", "9007199254740994.0", -1, -1},
    {"9007199254740991", "9007199254740991.0", 0, -1},
    {"-9007199254740993", "-9007199254740992.0", -1, -1},
    {"576460752303423487", "5.764607523034235e17", -1, -1},  // MAX_SMALL against 2^59
    {"576460752303423488", "5.764607523034235e17", 0, -1},   // the smallest positive bignum
    {"-576460752303423488", "-5.764607523034235e17", 0, -1}, // MIN_SMALL
    {"-576460752303423489", "-5.764607523034235e17", -1, -1},
    {"123456789012345678901234567890", "1.0e300", -1, -1},
    {"123456789012345678901234567890", "-1.0e300", 1, -1},
    {"36893488147419103232", "3.6893488147419103e19", 0, -1},  // 2^65
    {"36893488147419103233", "3.6893488147419103e19", 1, -1},
    {"-36893488147419103233", "-3.6893488147419103e19", -1, -1},
    {"340282366920938463463374607431768211456", "3.402823669209385e38", 0, -1},  // 2^128
    {"340282366920938463463374607431768211455", "3.402823669209385e38", -1, -1},
    {"1", "0.5", 1, -1},
    {"2", "2.5", -1, -1},
    {"-3", "-2.5", -1, -1},
    // Integers and floats among themselves.
    {"576460752303423487", "576460752303423488", -1, -1},
    {"-576460752303423488", "-576460752303423489", 1, 1},
    {"18446744073709551616", "18446744073709551617", -1, -1},
    {"-18446744073709551616", "18446744073709551616", -1, -1},
    {"1.5", "1.25", 1, 1},
    {"-1.5", "-1.25", -1, -1},
    // Atoms: by their ordering keys, then by their texts.
    {"ab", "b", -1, -1},
    {"abcd", "abce", -1, -1},
    {"abcd", "abcde", -1, -1},
    {"abc", "abc", 0, 0},
    {"'h\\xC3\\xA9'", "hz", 1, 1},
    {"''", "a", -1, -1},
    // References: node, then numbers with the last most significant.
    {"ref(1, 2, 3)", "ref(1, 2, 3)", 0, 0},
    {"ref(1, 2, 3)", "pidref(1, 2, 3, 0, 0)", 0, 0},
    {"ref(1, 2, 3)", "pidref(1, 2, 3, 1, 0)", -1, -1},
    {"ref(9, 2, 3)", "ref(1, 2, 4)", -1, -1},
    {"ref(1, 2, 3)", "xref('a@h', 1, 1, 2, 3)", 1, 1},   // 'a@h' < 'nonode@nohost'
    {"ref(1, 2, 3)", "xref('z@h', 1, 1, 2, 3)", -1, -1},
    {"xref('n@h', 1, 5)", "xref('n@h', 2, 1)", -1, -1},  // creation decides
    {"xref('n@h', 1, 1, 2, 3)", "xref('n@h', 1, 1, 2, 3, 0, 0)", 0, 0},
    {"xref('n@h', 1, 1, 2, 3)", "xref('n@h', 1, 1, 2, 3, 0, 1)", -1, -1},
    // Funs.
    {"fun(m, 1, 1)", "efun(a, a, 0)", -1, -1},
    {"efun(m, f, 1)", "efun(m, f, 2)", -1, -1},
    {"efun(m, f, 2)", "efun(m, g, 1)", -1, -1},
    {"fun(m, 1, 7)", "fun(m, 2, 1)", -1, -1},
    {"fun(m, 1, 7, 1)", "fun(m, 1, 7, 2)", -1, -1},
    {"fun(m, 1, 7, 1)", "fun(m, 1, 7, 1.0)", 0, -1},
    {"fun(m, 1, 7, 1)", "fun(m, 1, 7, 1, 1)", -1, -1},
    // Ports: local by number; otherwise node, then number.
    {"port(5)", "port(6)", -1, -1},
    {"port(5)", "xport('a@h', 1, 1)", 1, 1},
    {"xport('a@h', 1, 9)", "xport('a@h', 2, 1)", -1, -1},
    // Pids: serial, number, then node.
    {"pid(5, 1)", "pid(6, 0)", 1, 1},
    {"pid(5, 1)", "xpid('a@h', 1, 6, 0)", 1, 1},
    {"pid(5, 1)", "xpid('a@h', 1, 5, 1)", 1, 1},
    {"pid(5, 1)", "xpid('z@h', 1, 5, 1)", -1, -1},
    {"xpid('a@h', 1, 5, 1)", "xpid('a@h', 2, 5, 1)", -1, -1},
    // Tuples by arity first.
    {"{2}", "{1, 1}", -1, -1},
    {"{1, a}", "{1, b}", -1, -1},
    {"{1, {2, 3.0}}", "{1, {2, 3}}", 0, 1},
    // Lists.
    {"[1, 2]", "[1, 2, 3]", -1, -1},
    {"[1, 2 | 3]", "[1, 2, 3]", -1, -1},
    {"[1, 2 | c]", "[1, 2 | b]", 1, 1},
    {"\"abc\"", "\"abd\"", -1, -1},
    {"[[1], 2]", "[[1.0], 2]", 0, -1},
    // Bitstrings: common prefix, then length.
    {"<<1:1>>", "<<1:1, 0:1>>", -1, -1},
    {"<<1, 2>>", "<<1, 3>>", -1, -1},
    {"<<1, 2, 3>>@3", "<<1, 2, 3>>", 0, 0},
    {"<<1, 2, 5:3>>@7", "<<1, 2, 4:3>>", 1, 1},
    {"<<255>>", "<<1, 0>>", 1, 1},
    // Maps: size; then the smallest key only one has; then values.
    {"#{a => 1}", "#{a => 1, b => 2}", -1, -1},
    {"#{a => 1, c => 1}", "#{a => 1, b => 1}", 1, 1},
    {"#{c => 1, a => 1}", "#{b => 1, a => 1}", 1, 1},
    {"#{1 => x}", "#{1.0 => x}", -1, -1},
    {"#{1 => 1}", "#{1 => 1.0}", 0, -1},
    {"#{a => 2, b => 1}", "#{a => 1, b => 2}", 1, 1},
    {"#{a => {1}, b => 1}", "#{a => {1.0}, b => 2}", -1, -1},
};

TEST_F(Compare, TableOfPairs)
{
    for (const PairCase& c : kPairs) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        Term a = T(c.a), b = T(c.b);
        EXPECT_EQ(sign(qrts_cmp_compound(a, b, 0, 0)), c.order);
        // Swapping the operands must flip the sign, so each row also covers its mirror image.
        EXPECT_EQ(sign(qrts_cmp_compound(b, a, 0, 0)), -c.order);
        EXPECT_EQ(sign(qrts_cmp_compound(a, b, 1, 0)), c.exact);
        EXPECT_EQ(sign(qrts_cmp_term_exact(a, b)), c.exact);
        // With the last argument set, the test relies only on zero against nonzero, not on the
        // sign.
        EXPECT_EQ(qrts_cmp_compound(a, b, 0, 1) == 0, c.order == 0);
        EXPECT_EQ(eq(a, b), c.exact == 0 ? 1 : 0);
        EXPECT_EQ(eq(b, a), c.exact == 0 ? 1 : 0);
    }
}

// {[T]} nested depth times around the leaf.
Term nest(process* p, Term leaf, int depth)
{
    Term t = leaf;
    for (int i = 0; i < depth; i++) {
        // One block of four words holds a level: the list cell in words 0 and 1, then the tuple's
        // arity word and its single element in words 2 and 3. The boxed pointer therefore refers
        // to hp + 2.
        Term* hp = qrts_halloc(p, 4, 0);
        Term cell = CONS(hp, t, NIL);
        hp[2] = make_arityval(1);
        hp[3] = cell;
        t = make_boxed(hp + 2);
    }
    return t;
}

TEST_F(Compare, DeepAndLongTermsWalkOnTheWorkStacks)
{
    // The terms differ only in the innermost leaf, so a comparison has to descend all 200000
    // levels before it can decide. Recursing in C for each level could exhaust the stack.
    Term a = nest(p, make_small(1), 200000), b = nest(p, make_small(2), 200000);
    // Built separately from a, so equality has to come from walking both terms and not from
    // identical pointers.
    Term a2 = nest(p, make_small(1), 200000);
    EXPECT_LT(qrts_cmp_compound(a, b, 0, 0), 0);
    EXPECT_EQ(qrts_cmp_compound(a, a2, 0, 0), 0);
    EXPECT_EQ(eq(a, a2), 1);
    EXPECT_EQ(eq(a, b), 0);
    // Long lists compared in step, and wide tuples of compound elements.
    Term x = T("[{a}]"), y = T("[{b}]");
    // Counting down while prepending gives [1, 2, ..., 50000, {a}] and the same with {b}: the
    // lists differ only in their last element.
    for (int i = 50000; i > 0; i--) {
        Term* hp = qrts_halloc(p, 4, 0);
        x = CONS(hp, make_small(i), x);
        y = CONS(hp + 2, make_small(i), y);
    }
    EXPECT_LT(qrts_cmp_compound(x, y, 0, 0), 0);
    EXPECT_EQ(eq(x, y), 0);
    // One header word plus the elements, which is why the elements start at index 1.
    Term* ta = qrts_halloc(p, 1 + 50000, 0);
    Term* tb = qrts_halloc(p, 1 + 50000, 0);
    ta[0] = tb[0] = make_arityval(50000);
    for (int i = 1; i <= 50000; i++) {
        ta[i] = T("{1, [2]}");
        // Only the last element differs, so the walk must return from 49999 equal nested tuples
        // and still go on with the next one.
        tb[i] = i == 50000 ? T("{1, [3]}") : T("{1, [2]}");
    }
    EXPECT_LT(qrts_cmp_compound(make_boxed(ta), make_boxed(tb), 0, 0), 0);
    EXPECT_EQ(eq(make_boxed(ta), make_boxed(tb)), 0);
}

// ---------------------------------------------------------------------------
// An independent model of the order, over terms generated with their text.

struct Model {
    // The order of the kinds matters: class_rank uses the value as an index into its table.
    enum Kind { M_INT, M_FLOAT, M_ATOM, M_REF, M_FUN, M_PORT, M_PID, M_TUPLE, M_MAP, M_NIL, M_LIST, M_BITS } kind;
    explicit Model(Kind k = M_NIL) : kind(k) {}
    // Wide enough for the bignums used here; the generator's integers stay within about 2^120,
    // which cmp_int_float relies on.
    __int128 i = 0;
    double f = 0;
    std::string text;              // atom text
    std::vector<Uint32> nums;      // reference numbers
    std::string node;              // node name of identifiers ("" local)
    Uint32 creation = 0;
    Uint64 number = 0, serial = 0; // pids and ports
    bool export_fun = false;
    std::string mod, fn;           // funs
    Uint64 index = 0, uniq = 0, arity = 0;
    std::vector<Model> el;         // tuple, fun env, cons (head, tail), map (k, v, k, v ...)
    std::vector<int> bits;
};

// Integers and floats share the number class; the other kinds each have their
// own, in the order of Model::Kind.
int class_rank(const Model& m)
{
    static const int RANK[] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Fails to compile if a kind is added before M_BITS without its rank, which would otherwise
    // shift the ranks after it.
    static_assert(sizeof RANK / sizeof RANK[0] == Model::M_BITS + 1);
    return RANK[m.kind];
}

// Taking 128 bits lets Uint64 and size_t arguments widen without changing sign, and comparing
// instead of subtracting cannot overflow.
int cmp3(__int128 a, __int128 b) { return (a > b) - (a < b); }

int cmp_texts(const std::string& a, const std::string& b)
{
    // memcmp compares unsigned bytes, so the byte C3 in "h\xC3\xA9" sorts above the z of "hz". If
    // the common part is equal the shorter text is smaller: "abcd" before "abcde".
    int c = memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c ? (c > 0) - (c < 0) : cmp3((__int128)a.size(), (__int128)b.size());
}

// Sign of i - f, exactly.
int cmp_int_float(__int128 i, double f)
{
    // 1.7e38 lies just below 2^127, the limit of __int128. From there on the cast below could
    // overflow, and since every integer of the model is far smaller, the sign of f settles the
    // result. Infinities end here too.
    if (f >= 1.7e38)
        return -1;
    if (f <= -1.7e38)
        return 1;
    // Comparing with the floor keeps the integer exact, where converting i to double could round
    // it. For 2 and 2.5 the floor is 2, equal to i, but f has a fraction left, so i is smaller.
    // For -3 and -2.5 the floor is -3, with the same outcome.
    double fl = std::floor(f);
    __int128 fi = (__int128)fl;
    if (i != fi)
        return cmp3(i, fi);
    return fl == f ? 0 : -1;
}

// Maps the bits of a double to an unsigned key in numeric order. Negative values have all bits
// inverted, since a larger magnitude must sort lower; the others get the top bit set and land
// above them. -0.0 becomes 7FFF...F and 0.0 becomes 8000...0, so the exact order tells them apart
// with -0.0 first.
Uint64 float_key(double d)
{
    Uint64 bits;
    memcpy(&bits, &d, 8);
    return (bits >> 63) ? ~bits : bits | (Uint64(1) << 63);
}

// An empty node stands for the local one and is ordered by its name's text, so it falls between
// 'a@h' and 'z@h'. The creation counts only between equal names.
int cmp_nodes(const Model& a, const Model& b)
{
    std::string na = a.node.empty() ? "nonode@nohost" : a.node;
    std::string nb = b.node.empty() ? "nonode@nohost" : b.node;
    if (na != nb)
        return cmp_texts(na, nb);
    return cmp3(a.creation, b.creation);
}

// The one place where the model asks the runtime: an atom's index cannot be derived from its text,
// so the text is looked up or entered in the real atom table.
Uint atom_index(const std::string& text)
{
    return atom_val(qrts_atom_put((const byte*)text.data(), (Sint)text.size(), QRTS_ATOM_ENC_UTF8, 0));
}

int model_cmp(const Model& a, const Model& b, bool exact);

// Key order of flatmaps: atoms by index, all else exact.
int flat_key_cmp(const Model& a, const Model& b)
{
    // Only keys that are themselves atoms go by index. Atoms inside a compound key, as in {a}
    // against {b}, are compared by text through model_cmp.
    if (a.kind == Model::M_ATOM && b.kind == Model::M_ATOM)
        return cmp3(atom_index(a.text), atom_index(b.text));
    return model_cmp(a, b, true);
}

// Returns pointers into m.el, so the model must outlive the result and stay unchanged. The keys
// are distinct in the exact order, so the sort has no ties to resolve.
std::vector<std::pair<const Model*, const Model*>> map_pairs(const Model& m, bool flat_order)
{
    std::vector<std::pair<const Model*, const Model*>> v;
    for (size_t k = 0; k < m.el.size(); k += 2)
        v.push_back({&m.el[k], &m.el[k + 1]});
    std::sort(v.begin(), v.end(), [&](auto& x, auto& y) {
        return (flat_order ? flat_key_cmp(*x.first, *y.first) : model_cmp(*x.first, *y.first, true)) < 0;
    });
    return v;
}

int model_cmp_maps(const Model& a, const Model& b, bool exact)
{
    size_t na = a.el.size() / 2, nb = b.el.size() / 2;
    if (na != nb)
        return cmp3(na, nb);
    // Exact mode on maps of up to 32 pairs: all keys are compared in flat order before any value.
    // #{a => 2, b => 1} against #{a => 1, b => 2} has equal keys, then 2 > 1 at a gives 1. Larger
    // maps and the language's order take the merge below.
    if (exact && na <= 32) {
        auto pa = map_pairs(a, true), pb = map_pairs(b, true);
        for (size_t k = 0; k < na; k++)
            if (int c = model_cmp(*pa[k].first, *pb[k].first, true))
                return c;
        for (size_t k = 0; k < na; k++)
            if (int c = model_cmp(*pa[k].second, *pb[k].second, true))
                return c;
        return 0;
    }
    // The smallest key only one map holds decides; then the values at the
    // smallest key whose values differ.
    auto pa = map_pairs(a, false), pb = map_pairs(b, false);
    size_t i = 0, j = 0;
    int differing = 0;
    while (i < na && j < nb) {
        // Keys are matched exactly in both modes, so 1 and 1.0 are different keys even where the
        // language's order calls them equal as values.
        int c = model_cmp(*pa[i].first, *pb[j].first, true);
        if (c)
            return c;  // the map holding the smaller key is the smaller
        // A value difference is kept and not returned, because a later key difference outranks it.
        // For #{a => 2, b => 1} against #{a => 1, c => 1}, a leaves 1 here, but b against c then
        // returns -1.
        if (!differing)
            differing = model_cmp(*pa[i].second, *pb[j].second, exact);
        i++;
        j++;
    }
    // Both maps have the same size and the indices advance together, so no key is left over on
    // either side when the loop ends.
    return differing;
}

int model_cmp(const Model& a, const Model& b, bool exact)
{
    int ra = class_rank(a), rb = class_rank(b);
    if (ra != rb)
        return cmp3(ra, rb);
    // From here on both models are of the same class, so the kinds can differ only as integer
    // against float. The other cases may read b's fields as if it had a's kind.
    switch (a.kind) {
    case Model::M_INT:
    case Model::M_FLOAT:
        if (a.kind == Model::M_INT && b.kind == Model::M_INT)
            return cmp3(a.i, b.i);
        if (exact && a.kind != b.kind)
            return a.kind == Model::M_INT ? -1 : 1;
        // The plain comparison makes 0.0 and -0.0 equal; the exact one goes through float_key,
        // which separates them.
        if (a.kind == Model::M_FLOAT && b.kind == Model::M_FLOAT)
            return exact ? cmp3(float_key(a.f), float_key(b.f)) : (a.f > b.f) - (a.f < b.f);
        // cmp_int_float wants the integer first, so with the float on the left the operands are
        // swapped and the sign is turned back.
        return a.kind == Model::M_INT ? cmp_int_float(a.i, b.f) : -cmp_int_float(b.i, a.f);
    case Model::M_ATOM:
        return cmp_texts(a.text, b.text);
    case Model::M_REF: {
        if (int c = cmp_nodes(a, b))
            return c;
        size_t n = std::max(a.nums.size(), b.nums.size());
        // Goes from the last number to the first, reading missing ones as 0. Numbers 1, 2, 3 equal
        // 1, 2, 3, 0, 0 but are below 1, 2, 3, 0, 1; and 9, 2, 3 is below 1, 2, 4 because 3 < 4 is
        // seen first.
        for (size_t k = n; k > 0; k--) {
            Uint32 x = k <= a.nums.size() ? a.nums[k - 1] : 0;
            Uint32 y = k <= b.nums.size() ? b.nums[k - 1] : 0;
            if (x != y)
                return x < y ? -1 : 1;
        }
        return 0;
    }
    case Model::M_FUN:
        // Every local fun sorts before every external one, whatever their modules.
        if (a.export_fun != b.export_fun)
            return a.export_fun ? 1 : -1;
        if (a.export_fun) {
            if (int c = cmp_texts(a.mod, b.mod))
                return c;
            if (int c = cmp_texts(a.fn, b.fn))
                return c;
            return cmp3(a.arity, b.arity);
        }
        if (int c = cmp_texts(a.mod, b.mod))
            return c;
        if (int c = cmp3(a.index, b.index))
            return c;
        if (int c = cmp3(a.uniq, b.uniq))
            return c;
        // The number of environment terms decides before their contents, as arity does for tuples.
        // Only these terms depend on the exact flag.
        if (a.el.size() != b.el.size())
            return cmp3(a.el.size(), b.el.size());
        for (size_t k = 0; k < a.el.size(); k++)
            if (int c = model_cmp(a.el[k], b.el[k], exact))
                return c;
        return 0;
    case Model::M_PORT:
        if (int c = cmp_nodes(a, b))
            return c;
        return cmp3(a.number, b.number);
    case Model::M_PID:
        // Reverse of ports and references: the node comes last, so pid(5, 1) is above xpid('a@h',
        // 1, 6, 0) by its serial alone.
        if (int c = cmp3(a.serial, b.serial))
            return c;
        if (int c = cmp3(a.number, b.number))
            return c;
        return cmp_nodes(a, b);
    case Model::M_TUPLE:
        if (a.el.size() != b.el.size())
            return cmp3(a.el.size(), b.el.size());
        for (size_t k = 0; k < a.el.size(); k++)
            if (int c = model_cmp(a.el[k], b.el[k], exact))
                return c;
        return 0;
    case Model::M_MAP:
        return model_cmp_maps(a, b, exact);
    case Model::M_NIL:
        return 0;
    case Model::M_LIST:
        // A list is one cell whose tail is again a model. [1, 2] against [1, 2, 3] comes down to
        // [] against [3], which the class ranks decide; improper tails work the same way.
        if (int c = model_cmp(a.el[0], b.el[0], exact))
            return c;
        return model_cmp(a.el[1], b.el[1], exact);
    case Model::M_BITS: {
        size_t n = std::min(a.bits.size(), b.bits.size());
        for (size_t k = 0; k < n; k++)
            if (a.bits[k] != b.bits[k])
                return a.bits[k] < b.bits[k] ? -1 : 1;
        return cmp3(a.bits.size(), b.bits.size());
    }
    }
    return 0;
}

std::string int_text(__int128 v)
{
    if (v == 0)
        return "0";
    bool neg = v < 0;
    // Negating in the unsigned type is defined for every value, even the most negative one, whose
    // magnitude a signed __int128 cannot hold.
    unsigned __int128 u = neg ? (unsigned __int128)0 - (unsigned __int128)v : (unsigned __int128)v;
    std::string s;
    while (u) {
        s.insert(s.begin(), (char)('0' + (int)(u % 10)));
        u /= 10;
    }
    return neg ? "-" + s : s;
}

// Declared ahead because list_text and text_of call each other for nested terms.
std::string text_of(const Model& m);

std::string list_text(const std::vector<Model>& el)
{
    std::string s;
    for (size_t k = 0; k < el.size(); k++)
        s += (k ? ", " : "") + text_of(el[k]);
    return s;
}

std::string text_of(const Model& m)
{
    char buf[64];
    switch (m.kind) {
    case Model::M_INT:
        return int_text(m.i);
    case Model::M_FLOAT:
        // One digit before the point and 17 after it make 18 significant digits, more than the 17
        // that identify any double, so the text can be read back as the same value.
        snprintf(buf, sizeof buf, "%.17e", m.f);
        return buf;
    case Model::M_ATOM:
        // The quotes are needed for texts such as the empty one, nonode@nohost or those with bytes
        // outside ASCII.
        return "'" + m.text + "'";
    case Model::M_REF: {
        std::string args;
        for (Uint32 n : m.nums)
            args += ", " + std::to_string(n);
        // Each number was added with a leading ", ". The local forms start with a number and drop
        // the first separator by substr(2); xref keeps it after the creation. Local references
        // have three numbers or five, which picks the form.
        if (m.node.empty())
            return (m.nums.size() == 3 ? "ref(" : "pidref(") + args.substr(2) + ")";
        return "xref('" + m.node + "', " + std::to_string(m.creation) + args + ")";
    }
    case Model::M_FUN:
        if (m.export_fun)
            return "efun(" + m.mod + ", " + m.fn + ", " + std::to_string(m.arity) + ")";
        return "fun(" + m.mod + ", " + std::to_string(m.index) + ", " + std::to_string(m.uniq) +
               (m.el.empty() ? "" : ", " + list_text(m.el)) + ")";
    case Model::M_PORT:
        if (m.node.empty())
            return "port(" + std::to_string(m.number) + ")";
        return "xport('" + m.node + "', " + std::to_string(m.creation) + ", " + std::to_string(m.number) + ")";
    case Model::M_PID:
        if (m.node.empty())
            return "pid(" + std::to_string(m.number) + ", " + std::to_string(m.serial) + ")";
        return "xpid('" + m.node + "', " + std::to_string(m.creation) + ", " + std::to_string(m.number) + ", " +
               std::to_string(m.serial) + ")";
    case Model::M_TUPLE:
        return "{" + list_text(m.el) + "}";
    case Model::M_MAP: {
        std::string s = "#{";
        for (size_t k = 0; k < m.el.size(); k += 2)
            s += (k ? ", " : "") + text_of(m.el[k]) + " => " + text_of(m.el[k + 1]);
        return s + "}";
    }
    case Model::M_NIL:
        return "[]";
    case Model::M_LIST:
        // Each cell is written with its tail after a bar, so one form serves proper and improper
        // lists: [1, 2] comes out as [1 | [2 | []]].
        return "[" + text_of(m.el[0]) + " | " + text_of(m.el[1]) + "]";
    case Model::M_BITS: {
        std::string s = "<<";
        for (size_t k = 0; k < m.bits.size(); k++)
            s += (k ? ", " : "") + std::to_string(m.bits[k]) + ":1";
        // Lengths of 1, 4, 7 and so on bits get a suffix that the model does not record, so the
        // runtime must order these terms just as it would without it.
        return s + ">>" + (m.bits.size() % 3 == 1 ? "@5" : "");
    }
    }
    return "";
}

struct Generator {
    std::mt19937_64 rng;
    // The seed fixes the whole sequence of terms, so a failing pair comes up again in the next
    // run.
    explicit Generator(Uint64 seed) : rng(seed) {}

    // Gives 0 to n - 1; n must not be 0.
    Uint64 below(Uint64 n) { return rng() % n; }
    template <typename T>
    const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }

    Model number()
    {
        // Values around the limits where representations change: 2^53, past which doubles skip
        // integers, 2^59, where small integers end, and 2^64.
        static const std::vector<__int128> edges = {
            0, 1, -1, 2, 255, 256, (__int128(1) << 53) + 1, __int128(1) << 53, (__int128(1) << 59) - 1,
            __int128(1) << 59, -(__int128(1) << 59), -(__int128(1) << 59) - 1, __int128(1) << 64,
            (__int128(1) << 64) + 1, -(__int128(1) << 100), (__int128(1) << 120) + 12345};
        Model m{Model::M_INT};
        switch (below(5)) {
        case 0:
            m.i = pick(edges);
            return m;
        case 1:
            // The cast applies before the shift, which keeps the sign. Shifting by 0 to 63 bits
            // spreads the magnitudes over all sizes, where unshifted draws would nearly all be
            // huge.
            m.i = (__int128)(Sint64)rng() >> below(64);
            return m;
        case 2: {
            // A float equal to, or next to, an integer of the edges.
            m.kind = Model::M_FLOAT;
            // The conversion rounds, so 2^53 + 1 becomes 2^53: close to an integer of the table
            // without always equalling it. The step to a neighbouring double then tests the
            // narrowest misses.
            m.f = (double)pick(edges);
            if (below(2))
                m.f = std::nextafter(m.f, below(2) ? INFINITY : -INFINITY);
            if (m.f == 0 && below(2))
                m.f = -0.0;
            return m;
        }
        case 3:
            m.kind = Model::M_FLOAT;
            // Exponents from -100 to 99 give magnitudes up to 2^162, past the range of __int128,
            // so the cutoffs of cmp_int_float are used as well.
            m.f = std::ldexp((double)(Sint64)rng(), (int)below(200) - 100);
            return m;
        default:
            // Integers from -2 to 2, half of the time turned into floats such as -2.0 or 2.5, so
            // that equal and nearly equal numbers meet often.
            m.i = (__int128)below(5) - 2;
            if (below(2)) {
                m.kind = Model::M_FLOAT;
                m.f = (double)m.i + (below(2) ? 0.5 : 0.0);
            }
            return m;
        }
    }

    Model leaf()
    {
        static const std::vector<std::string> atoms = {"a", "b", "ab", "abc", "abcd", "abce", "abcde", "",
                                                       "z", "h\xC3\xA9", "nonode@nohost", "foo"};
        // The local node's name is left out on purpose of the comparison: a local port and an
        // external one of that node with the same number are a fatal error, as the last test
        // shows.
        static const std::vector<std::string> nodes = {"a@h", "n@h", "z@h"};
        Model m{Model::M_NIL};
        // Two of the eleven outcomes are numbers, and 9 and 10 fall through to the default, the
        // empty list.
        switch (below(11)) {
        case 0:
        case 1:
            return number();
        case 2:
            m.kind = Model::M_ATOM;
            m.text = pick(atoms);
            return m;
        case 3:
            m.kind = Model::M_REF;
            // The tiny ranges make many references share most of their numbers, so later fields
            // get to decide too.
            m.nums = {(Uint32)below(3), (Uint32)below(3), (Uint32)below(3)};
            if (below(3) == 0) {
                m.nums.push_back((Uint32)below(2));
                m.nums.push_back(0);
            }
            if (below(2)) {
                m.node = pick(nodes);
                m.creation = (Uint32)below(2);
                // Only external references get this extra number, which leaves the local ones with
                // the three or five that text_of can write.
                if (below(2))
                    m.nums.push_back((Uint32)below(2));
            }
            return m;
        case 4:
            m.kind = Model::M_FUN;
            m.export_fun = below(2);
            // pick returns a reference into the temporary vector; the assignment copies the text
            // before the vector is destroyed at the end of the statement.
            m.mod = pick(std::vector<std::string>{"m", "n"});
            if (m.export_fun) {
                m.fn = pick(std::vector<std::string>{"f", "g"});
                m.arity = below(3);
            } else {
                m.index = below(2);
                m.uniq = below(2);
                for (Uint64 k = below(3); k > 0; k--)
                    m.el.push_back(number());
            }
            return m;
        case 5:
            m.kind = Model::M_PORT;
            m.number = below(4);
            if (below(2)) {
                m.node = pick(nodes);
                m.creation = (Uint32)below(2);
            }
            return m;
        case 6:
            m.kind = Model::M_PID;
            m.number = below(3);
            m.serial = below(2);
            if (below(2)) {
                m.node = pick(nodes);
                m.creation = (Uint32)below(2);
            }
            return m;
        case 7:
            m.kind = Model::M_BITS;
            for (Uint64 k = below(20); k > 0; k--)
                m.bits.push_back((int)below(2));
            return m;
        default:
            return m;  // []
        }
    }

    Model term(int depth)
    {
        // Depth 0 always yields a leaf, which bounds the recursion; above that one draw in three
        // stops early.
        if (depth == 0 || below(3) == 0)
            return leaf();
        Model m{Model::M_TUPLE};
        switch (below(3)) {
        case 0:
            for (Uint64 k = below(4); k > 0; k--)
                m.el.push_back(term(depth - 1));
            return m;
        case 1:
            m.kind = Model::M_LIST;
            // Half of the tails are arbitrary terms, mostly improper ones, the other half end the
            // list.
            m.el = {term(depth - 1), below(2) ? term(depth - 1) : Model{Model::M_NIL}};
            return m;
        default: {
            m.kind = Model::M_MAP;
            // One map in eight has 33 to 42 pairs, beyond the 32 up to which model_cmp_maps uses
            // the flat order; the rest have 0 to 3.
            Uint64 n = below(8) == 0 ? 33 + below(10) : below(4);
            while (m.el.size() / 2 < n) {
                Model k = n > 32 ? Model{Model::M_INT} : term(depth - 1);
                // Large maps take keys from 0 to 59. That leaves enough distinct keys for at most
                // 42 pairs, so the loop can finish, and two such maps share many keys.
                if (n > 32)
                    k.i = (__int128)below(60);
                bool dup = false;
                // Duplicates are judged in the exact order: a second 1 is drawn again, but 1 and
                // 1.0 may both stay. The model's map code needs this, as it pairs keys one to one.
                for (size_t j = 0; j < m.el.size(); j += 2)
                    dup = dup || model_cmp(m.el[j], k, true) == 0;
                if (!dup) {
                    m.el.push_back(k);
                    m.el.push_back(term(depth - 1));
                }
            }
            return m;
        }
        }
    }
};

TEST_F(Compare, RandomTermsFollowTheModelAndFormATotalOrder)
{
    for (Uint64 seed : {1u, 2u, 3u}) {
        Generator g(seed);
        std::vector<Model> models;
        std::vector<Term> terms;
        for (int k = 0; k < 160; k++) {
            // models[k] and terms[k] describe the same term: the runtime's version is built from
            // the model's text, so both loops below can use one index.
            models.push_back(g.term(3));
            terms.push_back(T(text_of(models.back())));
        }
        size_t n = terms.size();
        for (int exact = 0; exact <= 1; exact++) {
            for (size_t i = 0; i < n; i++) {
                for (size_t j = 0; j < n; j++) {
                    int got = sign(qrts_cmp_compound(terms[i], terms[j], exact, 0));
                    int want = model_cmp(models[i], models[j], exact);
                    if (got != want) {
                        // Stops at the first mismatch, since one wrong rule could otherwise report
                        // thousands of the 25600 pairs.
                        ADD_FAILURE() << "exact " << exact << ": " << text_of(models[i]) << " vs "
                                      << text_of(models[j]) << ": got " << got << ", model " << want;
                        return;
                    }
                    if (exact) {
                        // eq has to agree with the exact order only; 1 and 1.0 compare equal in
                        // the language's order without being eq.
                        ASSERT_EQ(eq(terms[i], terms[j]), got == 0);
                    }
                }
            }
            // Sort, then check every pair of the result (so the order is
            // transitive on these terms) and antisymmetry.
            std::vector<Term> sorted = terms;
            // The comparator is strict, so equal terms are not "less" either way, as std::sort
            // requires.
            std::sort(sorted.begin(), sorted.end(),
                      [&](Term a, Term b) { return qrts_cmp_compound(a, b, exact, 0) < 0; });
            for (size_t i = 0; i < n; i++)
                for (size_t j = i; j < n; j++) {
                    // Sorting settles neighbours, but only an order that is transitive also holds
                    // for distant pairs. Starting j at i includes each term against itself, where
                    // the sign must equal its own negation and so be 0. Equal terms may occur,
                    // hence the check for at most 0.
                    Sint ab = qrts_cmp_compound(sorted[i], sorted[j], exact, 0);
                    Sint ba = qrts_cmp_compound(sorted[j], sorted[i], exact, 0);
                    ASSERT_LE(ab, 0) << test_term_text(sorted[i]) << " vs " << test_term_text(sorted[j]);
                    ASSERT_EQ(sign(ab), -sign(ba));
                }
        }
    }
}

}  // namespace

namespace {

TEST_F(Compare, LocalPortAgainstAnExternalOneOfTheLocalNodeIsFatal)
{
    // Same node name, creation and number, so nothing in the port order separates the two,
    // although one is local and the other external.
    Term local = T("port(1)"), external = T("xport('nonode@nohost', 0, 1)");
    // The comparison runs in a child process, so its abort does not end the test program; the
    // child's error output must match the message.
    EXPECT_DEATH(qrts_cmp_compound(local, external, 0, 0), "Internal error: different nodes compared equal");
}

}  // namespace
