// Type tests, comparisons, range tests and the guard BIFs compiled inline,
// run as generated code. One table of guard and comparison cases runs each
// case inline in a guard (a test instruction, or the BIF with a fail label)
// and inline in a body (the BIF's value), with operands in machine
// registers, memory registers and as immediates; every form must give the
// table's result, which must also be the native BIF's where that exists.
// A failure in a body raises, which the exception support covers; here a
// failing case runs in its guard form only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_guard.h"
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/num/qrts_arith.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/drux/jit/jit_test_support.h"
#include "tests/support/term_text.h"

using namespace asmjit;

namespace {

// A raw marker rather than a term: the tests compare the answer with it before they read that
// answer as a term, and a test that took its fail label is turned into am_false by hand.
constexpr UWord FAILED = 0xFA11;

// The index counts into the static literals of the DruxFile given to the assembler, so a snippet
// using it needs a module made with a file.
ArgVal literal(Sint index) { return ArgVal(ArgValKind::Literal, (UWord)index); }
// Passes the C function's address as a plain word operand, the way the emitters that call a BIF
// expect it.
ArgWord bif_word(QrtsBifFunction f) { return ArgWord(word((UWord)f)); }
Term* x(JitMachine& m) { return m.regs.x_reg_array; }

// How a case's operation is emitted: as a test that falls through (giving
// true) or takes label 1 (false), or as a BIF whose value lands in dst, a
// fail label of 1 in a guard and 0 in a body.
enum class Form { Test, Guard, Body };

using Emit = std::function<void(TestAssembler&, Form, std::span<const ArgVal>, const ArgVal& dst)>;

// One row per operation. The flags limit which forms the table test builds: a form whose flag is
// off must not be asked for, as the lambda would either ignore the fail label or emit a body
// instead.
struct Op {
    const char* name;
    // Without a value the table's result is checked against the generated code alone.
    std::optional<QrtsBifIndex> native;  // the native BIF, where it is built
    Emit emit;
    // A bit mask by operand position: bit 0 is the first operand, bit 1 the second. The value 1
    // keeps the first operand in a register even in the placement that emits immediates.
    unsigned registers_only = 0;  // operand positions that must be registers
    bool has_test = false;        // Form::Test exists
    bool has_guard = true;        // Form::Guard exists
};

// Label 0 stands for no fail label, so a failing body raises, while a guard jumps to label 1,
// where the module's fail exit is bound.
ArgLabel fail_of(Form f) { return label(f == Form::Body ? 0 : 1); }

// The table is built on the first call and lives until the program ends, so the references op()
// hands out stay valid while a test holds them.
const std::vector<Op>& ops()
{
    static const std::vector<Op> table = {
        {"<", BIF_quimbo_lt_2,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             // The value form takes no fail label, since a comparison cannot fail. That is why the
             // comparisons have has_guard off and run as Test and Body only.
             f == Form::Test ? t.emit_is_lt(label(1), a[0], a[1]) : t.emit_bif_is_lt(a[0], a[1], d);
         },
         0, true, false},
        {">=", BIF_quimbo_ge_2,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             f == Form::Test ? t.emit_is_ge(label(1), a[0], a[1]) : t.emit_bif_is_ge(a[0], a[1], d);
         },
         0, true, false},
        {"==", BIF_quimbo_eq_2,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             // The value form goes through the general emitter for BIFs that cannot fail, which
             // gets the C function as a word; the test form has an emitter of its own.
             f == Form::Test ? t.emit_is_eq(label(1), a[0], a[1])
                             : t.emit_nofail_bif2(a[0], a[1], bif_word(seqeq_2), d);
         },
         0, true, false},
        {"/=", BIF_quimbo_ne_2,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             f == Form::Test ? t.emit_is_ne(label(1), a[0], a[1])
                             : t.emit_nofail_bif2(a[0], a[1], bif_word(sneqeq_2), d);
         },
         0, true, false},
        {"=:=", BIF_quimbo_eq_exact_2,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             // Both forms want the first operand in a register, hence the mask of 1 in this row;
             // the second may be an immediate.
             f == Form::Test ? t.emit_is_eq_exact(label(1), a[0], a[1]) : t.emit_bif_is_eq_exact(a[0], a[1], d);
         },
         1, true, false},
        {"=/=", BIF_quimbo_ne_exact_2,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             f == Form::Test ? t.emit_is_ne_exact(label(1), a[0], a[1]) : t.emit_bif_is_ne_exact(a[0], a[1], d);
         },
         1, true, false},
        {"and", BIF_quimbo_and_2,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             // Both operands have to be booleans whatever the first one says: the cases want false
             // with 42 to fail just as true with 42 does.
             t.emit_bif_and(fail_of(f), a[0], a[1], d);
         }},
        {"or", BIF_quimbo_or_2,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             t.emit_bif_or(fail_of(f), a[0], a[1], d);
         }},
        {"not", BIF_quimbo_not_1,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             // A single operand, kept in a register by the mask of 1. Anything but true and false
             // fails, as the case with [] shows.
             t.emit_bif_not(fail_of(f), a[0], d);
         },
         1},
        {"min", BIF_quimbo_min_2,
         [](TestAssembler& t, Form, std::span<const ArgVal> a, const ArgVal& d) { t.emit_bif_min(a[0], a[1], d); }, 0,
         false, false},
        {"max", BIF_quimbo_max_2,
         [](TestAssembler& t, Form, std::span<const ArgVal> a, const ArgVal& d) { t.emit_bif_max(a[0], a[1], d); }, 0,
         false, false},
        {"+", BIF_quimbo_plus_2,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             // The cases step over 576460752303423487 in both directions, which is 2^59 - 1:
             // adding 1 to it has to give 576460752303423488, and adding -1 to that has to lead
             // back.
             t.emit_i_plus(fail_of(f), ArgWord(word(3)), a[0], a[1], d);
         }},
        {"element", std::nullopt,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             // Positions count from 1: for {a, b, c} position 3 gives c, while 0, -1 and 4 fail. A
             // position that is no integer, or a second operand that is no tuple, takes the same
             // fail path.
             t.emit_bif_element(fail_of(f), a[0], a[1], d);
         }},
        {"tuple_size", std::nullopt,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             t.emit_bif_tuple_size(fail_of(f), a[0], d);
         },
         1},
        {"map_size", std::nullopt,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             t.emit_bif_map_size(fail_of(f), a[0], d);
         }},
        {"bit_size", BIF_quimbo_bit_size_1,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             t.emit_bif_bit_size(fail_of(f), a[0], d);
         }},
        {"byte_size", BIF_quimbo_byte_size_1,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             // The size is rounded up to whole bytes: <<1:9>> has 9 bits and gives 2, where
             // bit_size gives 9.
             t.emit_bif_byte_size(fail_of(f), a[0], d);
         }},
        {"hd", std::nullopt,
         [](TestAssembler& t, Form, std::span<const ArgVal> a, const ArgVal& d) { t.emit_bif_hd(a[0], d); }, 0,
         false, false},
        {"tl", std::nullopt,
         [](TestAssembler& t, Form, std::span<const ArgVal> a, const ArgVal& d) { t.emit_bif_tl(a[0], d); }, 0,
         false, false},
        {"map_get", std::nullopt,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             // The key is the first operand and the map the second. A missing key and a second
             // operand that is no map both end at the same fail label, so the guard form does not
             // tell them apart.
             t.emit_bif_map_get(fail_of(f), a[0], a[1], d);
         }},
        {"node", std::nullopt,
         [](TestAssembler& t, Form f, std::span<const ArgVal> a, const ArgVal& d) {
             // Pids and references of this node answer nonode@nohost, and xpid(n@h, 1, 2, 3)
             // answers the node in its text. Other kinds of term fail.
             t.emit_bif_node(fail_of(f), a[0], d);
         },
         1},
    };
    return table;
}

// Looks the row up by comparing text, so a case names its operation exactly as the table does.
const Op& op(const std::string& name)
{
    for (const Op& o : ops())
        if (name == o.name)
            return o;
    // ADD_FAILURE marks the test as failed but does not leave the function, so a row still has to
    // be returned. The first one serves, and the failure recorded here explains any odd results
    // that follow.
    ADD_FAILURE() << "no operation " << name;
    return ops()[0];
}

// The operands are term text, parsed anew for each placement. Their number has to suit the
// operation, because its lambda reads a[0] and a[1] without a check.
struct Case {
    const char* op;
    std::vector<const char*> args;
    // A null also keeps the case out of the body form, and the native BIF, where there is one,
    // must then return THE_NON_VALUE.
    const char* want;  // null: the guard fails (badarg, badmap, ...)
};

// The cases, with the operands as text.
const std::vector<Case> cases = {
    {"==", {"1", "1.0"}, "true"},
    {"/=", {"1", "1.0"}, "false"},
    {"=:=", {"1", "1.0"}, "false"},
    {"=/=", {"1", "1.0"}, "true"},
    {"==", {"a", "b"}, "false"},
    {"==", {"{a, 2}", "{a, 2.0}"}, "true"},
    {"=:=", {"{a, 2}", "{a, 2}"}, "true"},
    {"=:=", {"[a]", "{a}"}, "false"},
    {"=:=", {"1180591620717411303424", "1180591620717411303424"}, "true"},
    {"=:=", {"1180591620717411303424", "1"}, "false"},
    {"=:=", {"0.0", "-0.0"}, "false"},
    {"==", {"0.0", "-0.0"}, "true"},
    {"=/=", {"a", "a"}, "false"},
    {"<", {"1", "a"}, "true"},
    {"<", {"a", "1"}, "false"},
    {"<", {"1", "2"}, "true"},
    {"<", {"5", "5"}, "false"},
    {">=", {"5", "5"}, "true"},
    {"<", {"1", "1.5"}, "true"},
    {">=", {"2", "1.5"}, "true"},
    {"<", {"1.5", "2.5"}, "true"},
    {"<", {"a", "b"}, "true"},
    {">=", {"b", "a"}, "true"},
    {"<", {"abcd", "abce"}, "true"},
    {"<", {"abc", "abcd"}, "true"},
    {"<", {"-1180591620717411303424", "-576460752303423488"}, "true"},
    {">=", {"576460752303423488", "576460752303423487"}, "true"},
    {">=", {"576460752303423487", "576460752303423487"}, "true"},
    {"<", {"1180591620717411303424", "0"}, "false"},
    {">=", {"-1180591620717411303424", "0"}, "false"},
    {"<", {"-0.5", "0"}, "true"},
    {">=", {"2.0", "2"}, "true"},
    {">=", {"a", "0"}, "true"},
    {"<", {"{a}", "[]"}, "true"},
    {">=", {"[a]", "[]"}, "true"},
    {"and", {"true", "true"}, "true"},
    {"and", {"true", "false"}, "false"},
    {"and", {"true", "42"}, nullptr},
    {"and", {"false", "42"}, nullptr},
    {"or", {"false", "false"}, "false"},
    {"or", {"true", "false"}, "true"},
    {"or", {"true", "42"}, nullptr},
    {"not", {"false"}, "true"},
    {"not", {"true"}, "false"},
    {"not", {"[]"}, nullptr},
    {"min", {"1.0", "1"}, "1.0"},
    {"max", {"1", "1.0"}, "1"},
    {"max", {"a", "1"}, "a"},
    {"min", {"3", "-7"}, "-7"},
    {"max", {"-1180591620717411303424", "-5"}, "-5"},
    {"+", {"576460752303423487", "1"}, "576460752303423488"},
    {"+", {"-576460752303423488", "-1"}, "-576460752303423489"},
    {"+", {"576460752303423488", "-1"}, "576460752303423487"},
    {"+", {"a", "1"}, nullptr},
    {"element", {"0", "{a, b, c}"}, nullptr},
    {"element", {"-1", "{a, b, c}"}, nullptr},
    {"element", {"1", "{}"}, nullptr},
    {"element", {"3", "{a, b, c}"}, "c"},
    {"element", {"4", "{a, b, c}"}, nullptr},
    {"element", {"1", "[a]"}, nullptr},
    {"element", {"a", "{a}"}, nullptr},
    {"element", {"1180591620717411303424", "{a}"}, nullptr},
    {"tuple_size", {"{}"}, "0"},
    {"tuple_size", {"{a, b}"}, "2"},
    {"tuple_size", {"[a]"}, nullptr},
    {"map_size", {"[]"}, nullptr},
    {"map_size", {"#{}"}, "0"},
    {"map_size", {"#{a => 1, b => 2}"}, "2"},
    {"bit_size", {"<<1:9>>"}, "9"},
    {"byte_size", {"<<1:9>>"}, "2"},
    {"byte_size", {"<<1, 2, 3>>@3"}, "3"},
    {"bit_size", {"{}"}, nullptr},
    {"hd", {"[a | b]"}, "a"},
    {"tl", {"[a | b]"}, "b"},
    {"map_get", {"k", "#{k => v}"}, "v"},
    {"map_get", {"{k}", "#{{k} => v}"}, "v"},
    {"map_get", {"k", "#{}"}, nullptr},
    {"map_get", {"k", "[]"}, nullptr},
    {"node", {"pid(1, 0)"}, "nonode@nohost"},
    {"node", {"ref(1, 2, 3)"}, "nonode@nohost"},
    {"node", {"xpid(n@h, 1, 2, 3)"}, "n@h"},
    {"node", {"42"}, nullptr},
    {"node", {"{a}"}, nullptr},
};

// Where a snippet's operands and result live.
struct Placement {
    const char* name;
    // Operand i lives in args[i], unless it is emitted as an immediate. An operation with one
    // operand uses the first entry only.
    ArgVal args[2];
    ArgVal dst;
    bool immediates;  // immediate operands are emitted as such
};
// In each placement dst differs from both operand registers, so a changed operand is a real
// clobber and not the result. The last one also swaps the registers, so that the first operand is
// in X1 and the second in X0.
const Placement placements[] = {
    {"machine registers", {x_reg(0), x_reg(1)}, x_reg(2), false},
    {"memory registers", {x_reg(7), y_reg(1)}, y_reg(0), false},
    {"immediates", {x_reg(1), x_reg(0)}, x_reg(8), true},
};

// The base class supplies T, which turns text into a term, and the process p that the native BIFs
// run on. Generated code runs against a JitMachine instead, so the two sides share the operand
// terms but not the process.
class GuardEmitters : public TermTextTest {
protected:
    // A module of snippets, one per (case, form), whose guard failures end
    // at label 1 answering FAILED.
    struct Module {
        TestAssembler t;
        // Entry labels in the order of add(); the index add() returns selects the snippet to run.
        std::vector<Label> entries;
        // The label count includes label 0, so 2 leaves just label 1 to bind. The tests that tell
        // two fail labels apart make their own assembler with a count of 3.
        explicit Module(const DruxFile* file = nullptr) : t("guards", 2, 0, file, test_global_assembler()) {}
        // Wraps one operation as a function: the entry label, the operation, then its answer in
        // CARG1. When the operation takes label 1 the code after it is skipped and the fail exit
        // answers instead. The return value is the snippet's index in entries.
        size_t add(const Emit& emit, Form form, std::vector<ArgVal> args, const ArgVal& dst)
        {
            entries.push_back(t.begin_snippet());
            emit(t, form, args, dst);
            if (form == Form::Test) {
                t.a.mov(t.CARG1, imm(am_true));
            } else {
                // The fetch may answer with the register the value is already in instead of
                // filling CARG1, so the move is needed just when the two differ.
                FetchedArg r = t.fetch_arg_into(dst, t.CARG1);
                if (r.reg != t.CARG1)
                    t.a.mov(t.CARG1, r.reg);
            }
            t.end_snippet();
            return entries.size() - 1;
        }
        // Comes after the last add() and before the first run, since it binds label 1 and turns
        // the collected snippets into runnable code. It returns void because ASSERT_EQ can only be
        // used in such a function.
        void generate()
        {
            t.generate_with_fail_exit(FAILED);
            ASSERT_EQ(t.errors, 0) << t.last_error;
        }
    };

    // Puts an operand where the snippet will look for it. An immediate is part of the code already
    // and matches neither branch, so callers can pass each operand without asking what it is.
    static void place(JitMachine& m, const ArgVal& where, Term value)
    {
        if (where.isYRegister())
            m.stack[where.regNumber()] = value;
        else if (where.isXRegister())
            x(m)[where.regNumber()] = value;
    }
};

// Works in two passes for each placement: the first emits a snippet for every case and form into
// one module, the second runs them. The code can run only after generate(), so what the second
// pass needs is kept in runs.
TEST_F(GuardEmitters, OneTableInGuardsAndBodies)
{
    // The case with xpid(n@h, 1, 2, 3) names this node, so its entry is made before any operand
    // text is parsed.
    test_node_entry("n@h", 1);
    for (const Placement& pl : placements) {
        SCOPED_TRACE(pl.name);
        // Joins a case with one emitted snippet. The operands are kept as terms because the native
        // BIF, the generated code and the check for clobbered registers must all see the same
        // words.
        struct Run {
            const Case* c;
            Form form;
            std::vector<Term> in;
            std::vector<ArgVal> args;
            size_t snippet;
        };
        std::vector<Run> runs;
        Module mod;
        for (const Case& c : cases) {
            const Op& o = op(c.op);
            std::vector<Term> in;
            std::vector<ArgVal> args;
            for (size_t i = 0; i < c.args.size(); i++) {
                Term v = T(c.args[i]);
                in.push_back(v);
                // With a mask of 1, position 0 gives 1 & 1, so a register is forced; position 1
                // gives 1 & 2, which is 0, so an immediate is allowed.
                bool register_only = o.registers_only & (1u << i);
                // For =/= on a and a in the immediates placement, the first a stays in X1 because
                // of the mask and the second is emitted into the code. Operands that are not
                // immediate terms use the placement's registers there too.
                args.push_back(pl.immediates && is_immed(v) && !register_only ? immed(v) : pl.args[i]);
            }
            // The forms follow from the operation's flags and the wanted result: < with 1 and 2
            // runs as test and body, and with true and false as guard and body, and with 42 as
            // guard only, and hd as body only.
            std::vector<Form> forms;
            if (o.has_test)
                forms.push_back(Form::Test);
            if (o.has_guard)
                forms.push_back(Form::Guard);
            // A body that fails raises: not run here.
            if (c.want)
                forms.push_back(Form::Body);
            // The index of the new snippet is stored with its operands, which ties the run to its
            // code.
            for (Form f : forms)
                runs.push_back({&c, f, in, args, mod.add(o.emit, f, args, pl.dst)});
        }
        mod.generate();

        for (const Run& r : runs) {
            const Case& c = *r.c;
            std::string text = c.op;
            for (const char* a : c.args)
                text += std::string(" ") + a;
            SCOPED_TRACE(text + (r.form == Form::Test ? " (test)" : r.form == Form::Guard ? " (guard)" : " (body)"));

            // The table against the native BIF.
            const Op& o = op(c.op);
            // This check is repeated for each form of a case, which is harmless: the operands are
            // the same terms and the wanted result does not depend on the form.
            if (o.native) {
                // A BIF with one argument reads only the first entry; NIL merely fills the second.
                Term args[2] = {r.in[0], r.in.size() > 1 ? r.in[1] : NIL};
                // Cleared so that the reason left by an earlier failing case is not carried into
                // this call.
                p->fail_reason = 0;
                Term native = bif_table[*o.native].f(p, args, nullptr);
                if (c.want)
                    EXPECT_TRUE(native != THE_NON_VALUE && eq(native, T(c.want))) << test_term_text(native);
                else
                    EXPECT_EQ(native, THE_NON_VALUE);
            }

            // A new machine for each run, so that no register or stack slot keeps a value from the
            // run before and hides an operand read from the wrong place.
            JitMachine m;
            for (size_t i = 0; i < r.in.size(); i++)
                place(m, r.args[i], r.in[i]);
            UWord got = mod.t.run(mod.entries.at(r.snippet), m);
            // A test has no value of its own: falling through answers am_true and the fail exit
            // answers FAILED, which counts as false. The result wanted must therefore be given for
            // each case of an operation with has_test.
            if (r.form == Form::Test) {
                ASSERT_TRUE(c.want);
                EXPECT_EQ(got == FAILED ? am_false : got, T(c.want));
            } else if (!c.want) {
                EXPECT_EQ(got, FAILED);
            } else {
                // Stops the test before eq() below could take the marker for a term and follow it
                // as a pointer.
                ASSERT_NE(got, FAILED);
                // Compared by value, because a boxed result and the term T makes from the wanted
                // text need not be the same word.
                EXPECT_TRUE(eq(got, T(c.want))) << test_term_text(got);
                // The operands are where they were.
                for (size_t i = 0; i < r.in.size(); i++)
                    if (r.args[i].isRegister() && !(r.args[i] == pl.dst)) {
                        // Compared as words with what place() stored: the emitted code may use
                        // scratch registers but must leave its sources alone. An operand that
                        // shares its register with dst would be left out, having been overwritten
                        // on purpose.
                        Term now = r.args[i].isYRegister() ? m.stack[r.args[i].regNumber()]
                                                            : x(m)[r.args[i].regNumber()];
                        EXPECT_EQ(now, r.in[i]);
                    }
            }
            // Heap fragments a snippet left on the machine's process are released here and not
            // sooner, since the result compared above may lie in them.
            free_message_buffer(m.proc.heap_frags);
        }
    }
}

// Every type test on every kind of term, from a machine register and a
// memory register, gives what the native type-test BIF gives.
TEST_F(GuardEmitters, TypeTestsAgreeWithTheBifs)
{
    // Needed for the texts xpid, xport and xref below, which all name this node.
    test_node_entry("n@h", 1);
    using TypeTest = void (TestAssembler::*)(const ArgLabel&, const ArgSource&);
    // Pairs the emitter of a type test with the native BIF that decides what is right, so no
    // expected results are written down in this test.
    struct Test {
        const char* name;
        std::function<void(TestAssembler&, const ArgVal&)> emit;
        QrtsBifIndex native;
    };
    // Turns a member function pointer into an emitter that fails to label 1. The pointer is
    // captured by value, so the closure outlives this call.
    auto plain = [](TypeTest test) {
        return [test](TestAssembler& t, const ArgVal& src) { (t.*test)(label(1), src); };
    };
    const Test tests[] = {
        {"atom", plain(&TestAssembler::emit_is_atom), BIF_quimbo_is_atom_1},
        {"boolean", plain(&TestAssembler::emit_is_boolean), BIF_quimbo_is_boolean_1},
        {"bitstring", plain(&TestAssembler::emit_is_bitstring), BIF_quimbo_is_bitstring_1},
        {"binary", plain(&TestAssembler::emit_is_binary), BIF_quimbo_is_binary_1},
        {"float", plain(&TestAssembler::emit_is_float), BIF_quimbo_is_float_1},
        {"function", [](TestAssembler& t, const ArgVal& s) { t.emit_is_function(label(1), s); },
         BIF_quimbo_is_function_1},
        {"integer", plain(&TestAssembler::emit_is_integer), BIF_quimbo_is_integer_1},
        {"list", plain(&TestAssembler::emit_is_list), BIF_quimbo_is_list_1},
        {"map", plain(&TestAssembler::emit_is_map), BIF_quimbo_is_map_1},
        {"number", plain(&TestAssembler::emit_is_number), BIF_quimbo_is_number_1},
        {"pid", plain(&TestAssembler::emit_is_pid), BIF_quimbo_is_pid_1},
        {"port", plain(&TestAssembler::emit_is_port), BIF_quimbo_is_port_1},
        {"reference", plain(&TestAssembler::emit_is_reference), BIF_quimbo_is_reference_1},
        {"tuple", plain(&TestAssembler::emit_i_is_tuple), BIF_quimbo_is_tuple_1},
    };
    // Chosen to separate tests that are close to each other: true and false against a for boolean
    // and atom, <<1:7>> with no whole number of bytes for bitstring and binary, integers inside
    // and outside the range of small numbers, and [a | b], whose tail is no list.
    const char* const terms[] = {
        "0", "-5", "576460752303423488", "-1180591620717411303424", "1.5", "a", "true", "false", "[]", "[a | b]",
        "{}", "{a, b}", "#{}", "#{a => 1}", "<<>>", "<<1:7>>", "<<1, 2>>", "<<1, 2, 3>>@3", "<<1, 2:1>>@5",
        "pid(1, 0)", "port(3)", "xpid(n@h, 1, 2, 3)", "xport(n@h, 1, 2)", "ref(1, 2, 3)", "xref(n@h, 1, 2, 3)",
        "efun(m, f, 2)",
    };

    Module mod;
    std::vector<std::pair<const Test*, ArgVal>> snippets;
    for (const Test& t : tests)
        for (ArgVal src : {x_reg(3), y_reg(2)}) {
            // The operand list is empty and src goes in as dst, which the test form does not
            // fetch; the lambda takes src from its capture. Capturing by reference is enough
            // because add() calls the lambda at once.
            mod.add([&](TestAssembler& as, Form, std::span<const ArgVal>, const ArgVal&) { t.emit(as, src); },
                    Form::Test, {}, src);
            // Pushed in step with mod.add(), so that snippets[i] describes mod.entries[i]. An
            // extra add() without a push here would pair every later snippet with the wrong test.
            snippets.push_back({&t, src});
        }
    mod.generate();

    for (const char* text : terms) {
        Term v = T(text);
        for (size_t i = 0; i < snippets.size(); i++) {
            auto [test, src] = snippets[i];
            SCOPED_TRACE(std::string("is_") + test->name + " " + text);
            Term args[1] = {v};
            Term want = bif_table[test->native].f(p, args, nullptr);
            JitMachine m;
            place(m, src, v);
            UWord got = mod.t.run(mod.entries.at(i), m);
            // The native BIF answers am_true or am_false, which are immediates, so comparing words
            // is enough.
            EXPECT_EQ(got == FAILED ? am_false : got, want);
        }
    }
}

// The range tests against 1 .. 10 (and their variants), with both fail
// labels told apart.
TEST_F(GuardEmitters, RangeTests)
{
    // Three raw markers, one for each way out of a range test; none of them is read as a term.
    constexpr UWord LOW = 0x10, HIGH = 0x20, PASSED = 0x30;
    // Selects the emitter and its bounds in the switch below; the bounds are not part of the
    // table.
    enum Range { InRange, InRangeOneLabel, GeLt, GeGe, IntInRange, IntGe };
    struct Case {
        Range range;
        const char* value;
        UWord want;
    };
    // 1 .. 10; GeLt: >= 1 and 5 < Src; GeGe: >= 1 and >= 5; IntGe: >= -3.
    const Case table[] = {
        {InRange, "0", LOW}, {InRange, "1", PASSED}, {InRange, "10", PASSED}, {InRange, "11", HIGH},
        {InRange, "5.5", PASSED}, {InRange, "0.5", LOW}, {InRange, "10.5", HIGH}, {InRange, "a", HIGH},
        {InRange, "[]", HIGH}, {InRange, "{a}", HIGH}, {InRange, "-1180591620717411303424", LOW},
        {InRange, "1180591620717411303424", HIGH},
        {InRangeOneLabel, "0", LOW}, {InRangeOneLabel, "5", PASSED}, {InRangeOneLabel, "11", LOW},
        {InRangeOneLabel, "5.5", PASSED}, {InRangeOneLabel, "a", LOW}, {InRangeOneLabel, "-1180591620717411303424", LOW},
        {GeLt, "0", LOW}, {GeLt, "5", HIGH}, {GeLt, "3", HIGH}, {GeLt, "6", PASSED}, {GeLt, "5.5", PASSED},
        {GeLt, "a", PASSED}, {GeLt, "-1180591620717411303424", LOW}, {GeLt, "1180591620717411303424", PASSED},
        {GeGe, "0", LOW}, {GeGe, "3", HIGH}, {GeGe, "5", PASSED}, {GeGe, "a", PASSED}, {GeGe, "4.5", HIGH},
        {IntInRange, "0", LOW}, {IntInRange, "1", PASSED}, {IntInRange, "10", PASSED}, {IntInRange, "11", LOW},
        {IntInRange, "1180591620717411303424", LOW},
        {IntGe, "-3", PASSED}, {IntGe, "-4", LOW}, {IntGe, "1180591620717411303424", PASSED},
        {IntGe, "-1180591620717411303424", LOW},
    };

    // Labels 1 (low) and 2 (high) end in snippet exits answering LOW and
    // HIGH; a test that holds answers PASSED.
    TestAssembler t("ranges", 3, 0, nullptr, test_global_assembler());
    // The bounds are emitted as immediates, while the value tested comes from X0.
    const ArgVal one = immed(make_small(1)), five = immed(make_small(5)), ten = immed(make_small(10));
    std::vector<Label> entries;
    for (const Case& c : table) {
        entries.push_back(t.begin_snippet());
        const ArgVal src = x_reg(0);
        switch (c.range) {
        // Values that are no integers follow the term order: 5.5 lies between the bounds and
        // passes, 0.5 is too low, and a, [] and {a} sort after all numbers and so break the upper
        // bound.
        case InRange: t.emit_is_in_range(label(1), label(2), src, one, ten); break;
        // The same label serves both bounds, so 11 and a answer LOW here where the form above
        // answers HIGH.
        case InRangeOneLabel: t.emit_is_in_range(label(1), label(1), src, one, ten); break;
        // The second half is 5 < Src, so 5 itself takes label 2 and 5.5 passes. The value 3 meets
        // the first half, 3 >= 1, and fails the second, which gives HIGH; 0 already fails the
        // first and gives LOW.
        case GeLt: t.emit_is_ge_lt(label(1), label(2), src, one, five); break;
        // The second half includes its bound: 5 passes where the form above refuses it, and 4.5 is
        // at least 1 but below 5 and gives HIGH.
        case GeGe: t.emit_is_ge_ge(label(1), label(2), src, one, five); break;
        // There is one fail label, so values below 1 and above 10 both answer LOW, and so does an
        // integer too big to be a small.
        case IntInRange: t.emit_is_int_in_range(label(1), src, one, ten); break;
        // With no upper bound the sign decides for a big integer: 1180591620717411303424 passes
        // and its negative fails.
        case IntGe: t.emit_is_int_ge(label(1), src, immed(make_small(-3))); break;
        }
        t.a.mov(t.CARG1, imm(PASSED));
        t.end_snippet();
    }
    // Label 2 gets its exit by hand, while label 1 gets one from generate_with_fail_exit. This has
    // to be emitted before generating, or the branches to label 2 would have no target.
    t.bind_veneer_target(t.rawLabels.at(2));
    t.a.mov(t.CARG1, HIGH);
    t.end_snippet();
    t.generate_with_fail_exit(LOW);
    ASSERT_EQ(t.errors, 0) << t.last_error;

    for (size_t i = 0; i < std::size(table); i++) {
        SCOPED_TRACE(testing::Message() << "range " << table[i].range << " value " << table[i].value);
        JitMachine m;
        x(m)[0] = T(table[i].value);
        EXPECT_EQ(t.run(entries[i], m), table[i].want);
    }
}

// What the operand types and literal operands prove removes code: each
// case writes its listing comment and still computes right on the values
// its types allow. Results: true when a test holds (or the BIF's value),
// FAILED at label 1, OTHER at label 2.
TEST_F(GuardEmitters, TypesAndLiteralsShortenTheCode)
{
    constexpr UWord OTHER = 0x0B2;
    // Marks both bounds of an integer type as known; with one flag or none the matching bound in
    // the entry does not count.
    const Uint16 both = DRUX_TYPE_FLAG_LOWER | DRUX_TYPE_FLAG_UPPER;
    // These are indexes into types[] below, so the order of the two has to stay the same. A new
    // type goes into both at the same place.
    enum TypeIx { ANY, SMALL_0_100, SMALL_M10_10, FLOAT, FLOAT_ATOM, CONS_NIL, INT_LOWER, INT_UPPER, INT, INT_TUPLE,
                  TUPLE, MAP, ATOM, SMALL_1_3, BITS };
    DruxFileType types[] = {
        {DRUX_TYPE_ANY, 0, DRUX_TYPE_MIN_DEFAULT, DRUX_TYPE_MAX_DEFAULT, 1},
        {DRUX_TYPE_INTEGER, both, 0, 100, 1},
        {DRUX_TYPE_INTEGER, both, -10, 10, 1},
        {DRUX_TYPE_FLOAT, 0, 0, 0, 1},
        {DRUX_TYPE_FLOAT | DRUX_TYPE_ATOM, 0, 0, 0, 1},
        {DRUX_TYPE_CONS | DRUX_TYPE_NIL, 0, 0, 0, 1},
        {DRUX_TYPE_INTEGER, DRUX_TYPE_FLAG_LOWER, 0, 0, 1},
        {DRUX_TYPE_INTEGER, DRUX_TYPE_FLAG_UPPER, 0, 0, 1},
        {DRUX_TYPE_INTEGER, 0, 0, 0, 1},
        {DRUX_TYPE_INTEGER | DRUX_TYPE_TUPLE, 0, 0, 0, 1},
        {DRUX_TYPE_TUPLE, 0, 0, 0, 1},
        {DRUX_TYPE_MAP, 0, 0, 0, 1},
        {DRUX_TYPE_ATOM, 0, 0, 0, 1},
        {DRUX_TYPE_INTEGER, both, 1, 3, 1},
        {DRUX_TYPE_BITSTRING, 0, 0, 0, 1},
    };
    const char* const literal_texts[] = {"[a]", "[a, b, c]", "{}", "<<>>", "#{}", "{a, b, c}",
                                         "1180591620717411303424", "<<1, 2>>@8"};
    // The values are set before the file is given the address of the elements; growing the vector
    // after that could move them.
    std::vector<DruxFileLiteral> lits;
    for (const char* text : literal_texts)
        lits.push_back({nullptr, T(text)});
    // A sub-bitstring of length 0 from the middle of a binary.
    lits.back().value = test_bitstring(p, (const byte*)"\x01\x02", 0, 8);
    // Holds pointers into types and lits, and the assembler is given a pointer to the file, so all
    // three have to live until the last snippet has been emitted.
    DruxFile file{};
    file.types.count = (Sint32)std::size(types);
    file.types.entries = types;
    file.static_literals.count = (Sint32)lits.size();
    file.static_literals.entries = lits.data();
    // Indexes into literal_texts in the same order. The last one names the entry whose parsed
    // value is replaced by the empty sub-bitstring.
    enum LitIx { L_A, L_ABC_LIST, L_EMPTY_TUPLE, L_EMPTY_BITS, L_EMPTY_MAP, L_ABC_TUPLE, L_BIG, L_EMPTY_SUB };

    using E = std::function<void(TestAssembler&)>;
    const ArgVal dst = x_reg(2);
    // The register stays X0 whatever the type; only what the emitter is told about its contents
    // changes. The values in runs have to agree with that claim, as the shortened code no longer
    // checks it.
    auto x0 = [&](int type) { return typed_x(0, type); };
    auto x1 = [&](int type) { return typed_x(1, type); };
    struct Case {
        // Text that must occur in this case's part of the listing. It shows that the short form
        // was chosen, which the results alone could not tell from the general code.
        const char* comment;
        E emit;
        bool test;  // a test (true or FAILED) rather than a value in dst
        std::vector<std::pair<const char*, const char*>> runs;  // X0 text (X1 after " ; "), result
    };
    const std::vector<Case> table = {
        {"skipped test for boxed since the value is always immediate",
         [&](TestAssembler& t) { t.emit_is_integer(label(1), x0(SMALL_M10_10)); }, true, {{"7", "true"}}},
        {"skipped header test since we know it's a float when boxed",
         [&](TestAssembler& t) { t.emit_is_float(label(1), x0(FLOAT)); }, true, {{"1.5", "true"}}},
        {"skipped header test since we know it's a float when boxed",
         [&](TestAssembler& t) { t.emit_is_float(label(1), x0(FLOAT_ATOM)); }, true,
         {{"1.5", "true"}, {"a", "FAILED"}}},
        {"", [&](TestAssembler& t) { t.emit_is_nil(label(1), x0(CONS_NIL)); }, true,
         {{"[]", "true"}, {"[a]", "FAILED"}}},
        {"", [&](TestAssembler& t) { t.emit_is_function2(label(1), x0(ANY), immed(make_small(256))); }, true,
         {{"efun(m, f, 2)", "FAILED"}}},
        {"", [&](TestAssembler& t) { t.emit_is_function2(label(1), x0(ANY), immed(make_small(-1))); }, true,
         {{"efun(m, f, 2)", "FAILED"}}},
        {"", [&](TestAssembler& t) { t.emit_is_function2(label(1), x0(ANY), immed(make_small(2))); }, true,
         {{"efun(m, f, 2)", "true"}, {"efun(m, f, 1)", "FAILED"}, {"a", "FAILED"}}},
        {"", [&](TestAssembler& t) { t.emit_is_function2(label(1), x0(ANY), x1(ANY)); }, true,
         {{"efun(m, f, 2) ; 2", "true"}, {"efun(m, f, 2) ; a", "FAILED"}, {"efun(m, f, 2) ; -1", "FAILED"}}},
        {"", [&](TestAssembler& t) {
             // Label 1 is for what is no tuple, label 2 for a tuple of another arity or tag: {foo,
             // 1} has arity 2 instead of 3 and {bar, 1, 2} another first element, so both answer
             // OTHER, while #{} and the bare atom foo answer FAILED.
             t.emit_i_is_tagged_tuple_ff(label(1), label(2), x0(ANY), ArgWord(word(make_arityval(3))),
                                         immed(am_atom_put("foo", 3)));
         },
         true, {{"{foo, 1}", "OTHER"}, {"{foo, 1, 2}", "true"}, {"{bar, 1, 2}", "OTHER"}, {"#{}", "FAILED"},
                {"foo", "FAILED"}}},
        {"", [&](TestAssembler& t) {
             // With a single label a wrong arity, such as {foo}, and a list cell, such as [foo |
             // a], answer alike.
             t.emit_i_is_tagged_tuple(label(1), x0(ANY), ArgWord(word(make_arityval(2))), immed(am_atom_put("foo", 3)));
         },
         true, {{"{foo, 1}", "true"}, {"{foo}", "FAILED"}, {"[foo | a]", "FAILED"}}},
        {"", [&](TestAssembler& t) {
             // Here {a} is a tuple with the wrong arity and takes label 2, whereas 1.5 is no tuple
             // at all and takes label 1.
             t.emit_i_is_tuple_of_arity_ff(label(1), label(2), x0(ANY), ArgWord(word(make_arityval(2))));
         },
         true, {{"{a, b}", "true"}, {"{a}", "OTHER"}, {"1.5", "FAILED"}}},
        {"skipped test for small operands since they are always small",
         [&](TestAssembler& t) { t.emit_is_lt(label(1), x0(SMALL_0_100), x1(SMALL_0_100)); }, true,
         {{"1 ; 2", "true"}, {"2 ; 2", "FAILED"}}},
        {"simplified test because it always succeeds when LHS is a bignum",
         [&](TestAssembler& t) { t.emit_is_ge(label(1), x0(INT_LOWER), immed(make_small(10))); }, true,
         {{"1180591620717411303424", "true"}, {"10", "true"}, {"9", "FAILED"}}},
        {"simplified small test for known integer",
         [&](TestAssembler& t) { t.emit_is_ge(label(1), x0(INT), immed(make_small(0))); }, true,
         {{"1180591620717411303424", "true"}, {"-1180591620717411303424", "FAILED"}, {"0", "true"},
          {"-1", "FAILED"}}},
        {"simplified test because it always fails when RHS is a bignum",
         [&](TestAssembler& t) { t.emit_is_lt(label(1), immed(make_small(3)), x1(INT_UPPER)); }, true,
         {{"0 ; -1180591620717411303424", "FAILED"}, {"0 ; 4", "true"}}},
        {"simplified small test since all other types are boxed",
         [&](TestAssembler& t) { t.emit_is_lt(label(1), x0(INT_TUPLE), x1(INT_TUPLE)); }, true,
         {{"1 ; 2", "true"}, {"{a} ; 2", "FAILED"}, {"1180591620717411303424 ; {a}", "true"}}},
        {"simplified compare because one operand is an immediate small",
         [&](TestAssembler& t) { t.emit_bif_is_ge(x0(SMALL_0_100), immed(make_small(10)), dst); }, false,
         {{"10", "true"}, {"9", "false"}}},
        {"simplified compare because one operand is an immediate small",
         [&](TestAssembler& t) { t.emit_bif_is_ge(immed(make_small(10)), x0(SMALL_0_100), dst); }, false,
         {{"10", "true"}, {"11", "false"}}},
        {"skipped test for small operands since they are always small",
         [&](TestAssembler& t) { t.emit_bif_max(x0(SMALL_0_100), x1(SMALL_0_100), dst); }, false,
         {{"3 ; 4", "4"}, {"4 ; 3", "4"}}},
        {"simplified test for small operands",
         [&](TestAssembler& t) { t.emit_bif_min(x0(INT_TUPLE), x1(INT_TUPLE), dst); }, false,
         {{"3 ; {a}", "3"}, {"1180591620717411303424 ; 4", "4"}}},
        {"simplified type check because operands are atoms",
         [&](TestAssembler& t) { t.emit_bif_and(label(1), x0(ATOM), x1(ATOM), dst); }, false,
         {{"true ; true", "true"}, {"true ; false", "false"}, {"true ; foo", "FAILED"}}},
        {"simplified check since one argument is an immediate",
         [&](TestAssembler& t) { t.emit_bif_is_eq_exact(x0(ATOM), x1(ANY), dst); }, false,
         {{"a ; a", "true"}, {"a ; {a}", "false"}}},
        {"skipped check for known safe position",
         [&](TestAssembler& t) { t.emit_bif_element(label(1), x0(SMALL_1_3), literal(L_ABC_TUPLE), dst); }, false,
         {{"1", "a"}, {"3", "c"}}},
        {"simplified test for small position since it is an integer",
         [&](TestAssembler& t) { t.emit_bif_element(label(1), x0(INT), literal(L_ABC_TUPLE), dst); }, false,
         {{"2", "b"}, {"4", "FAILED"}, {"0", "FAILED"}, {"1180591620717411303424", "FAILED"}}},
        {"simplified element/2 because arguments are known types",
         [&](TestAssembler& t) { t.emit_bif_element(label(1), immed(make_small(2)), x0(TUPLE), dst); }, false,
         {{"{a, b}", "b"}, {"{a}", "FAILED"}}},
        {"", [&](TestAssembler& t) { t.emit_bif_element(label(0), x1(SMALL_1_3), x0(TUPLE), dst); }, false,
         {{"{a, b, c} ; 3", "c"}}},
        {"", [&](TestAssembler& t) { t.emit_bif_element(label(1), immed(make_small(40)), x0(ANY), dst); }, false,
         {{"{a}", "FAILED"}}},
        {"simplifed tuple_size/1 because the argument is always a tuple",
         [&](TestAssembler& t) { t.emit_bif_tuple_size(label(0), x0(TUPLE), dst); }, false, {{"{a, b, c}", "3"}}},
        {"skipped type check because the argument is always a map",
         [&](TestAssembler& t) { t.emit_bif_map_size(label(0), x0(MAP), dst); }, false, {{"#{a => 1}", "1"}}},
        {"inlined BIF is_map_key/2",
         [&](TestAssembler& t) {
             // The function handed over is qrts_bif_notsup and no map lookup, so the true and
             // false wanted here have to come from the inlined code. The key is in X1 and the map
             // in X0, which is why the runs give the map first.
             t.emit_bif_is_map_key(bif_word(qrts_bif_notsup), label(1), x1(ANY), x0(MAP), dst);
         },
         false, {{"#{a => 1} ; a", "true"}, {"#{a => 1} ; b", "false"}}},
        {"skipped header test since we know it's a bitstring when boxed",
         [&](TestAssembler& t) { t.emit_bif_byte_size(label(0), x0(BITS), dst); }, false, {{"<<1:9>>", "2"}}},
        {"inlined equality test with [a]",
         [&](TestAssembler& t) { t.emit_is_eq_exact(label(1), x0(ANY), literal(L_A)); }, true,
         {{"[a]", "true"}, {"[a, b]", "FAILED"}, {"[]", "FAILED"}, {"a", "FAILED"}, {"[b]", "FAILED"}}},
        {"inlined non-equality test with [a]",
         [&](TestAssembler& t) { t.emit_is_ne_exact(label(1), x0(ANY), literal(L_A)); }, true,
         {{"{a}", "true"}, {"[a]", "FAILED"}, {"[a | b]", "true"}}},
        {"optimized equality test with [a,b,c]",
         [&](TestAssembler& t) { t.emit_is_eq_exact(label(1), x0(ANY), literal(L_ABC_LIST)); }, true,
         {{"[a, b, c]", "true"}, {"[a, b]", "FAILED"}, {"[a, b, c, d]", "FAILED"}, {"[a, b | c]", "FAILED"}}},
        {"optimized equality test with {}",
         [&](TestAssembler& t) { t.emit_is_eq_exact(label(1), x0(ANY), literal(L_EMPTY_TUPLE)); }, true,
         {{"{}", "true"}, {"{a}", "FAILED"}, {"[]", "FAILED"}}},
        {"optimized equality test with 1180591620717411303424",
         [&](TestAssembler& t) { t.emit_is_eq_exact(label(1), x0(ANY), literal(L_BIG)); }, true,
         {{"1180591620717411303424", "true"}, {"1180591620717411303425", "FAILED"}, {"1", "FAILED"}}},
        {"simplified non-equality test with empty binary",
         [&](TestAssembler& t) { t.emit_is_eq_exact(label(1), x0(ANY), literal(L_EMPTY_BITS)); }, true,
         {{"<<>>", "true"}, {"<<1, 2>>@8", "FAILED"}, {"<<1:1>>", "FAILED"}, {"{}", "FAILED"}, {"a", "FAILED"}}},
        {"simplified non-equality test with empty binary",
         [&](TestAssembler& t) { t.emit_is_ne_exact(label(1), x0(ANY), literal(L_EMPTY_SUB)); }, true,
         {{"<<>>", "FAILED"}, {"<<1:1>>", "true"}, {"a", "true"}}},
        {"optimized equality test with empty map",
         [&](TestAssembler& t) { t.emit_is_eq_exact(label(1), x0(ANY), literal(L_EMPTY_MAP)); }, true,
         {{"#{}", "true"}, {"#{a => 1}", "FAILED"}, {"{}", "FAILED"}}},
        {"skipped tag test since they are always equal",
         [&](TestAssembler& t) { t.emit_is_eq_exact(label(1), x0(TUPLE), x1(TUPLE)); }, true,
         {{"{a, 1} ; {a, 1}", "true"}, {"{a, 1} ; {a, 2}", "FAILED"}}},
        {"skipped generic comparison because it is not needed",
         [&](TestAssembler& t) {
             // As both bounds share label 1, it does not matter which of them a value breaks: the
             // tuple {a} and the number 11 both answer FAILED.
             t.emit_is_in_range(label(1), label(1), x0(INT_TUPLE), immed(make_small(1)), immed(make_small(10)));
         },
         true, {{"5", "true"}, {"{a}", "FAILED"}, {"11", "FAILED"}}},
    };

    // The listing is written and read back by a bare file name, so this object has to stay alive
    // until read_file below is done.
    ScratchDirectory dir;
    // A setting shared by all assemblers. It is on from before this one is made until its code is
    // generated, then switched off so that later tests write no listings.
    drux_jit_set_asm_dump(true);
    TestAssembler t("typed", 3, 0, &file, test_global_assembler());
    std::vector<Label> entries;
    for (const Case& c : table) {
        entries.push_back(t.begin_snippet());
        // Marks where the case begins in the listing. The loop below cuts the listing at these
        // marks, so exactly one is written per case, before its code.
        t.comment("case");
        c.emit(t);
        if (c.test) {
            t.a.mov(t.CARG1, imm(am_true));
        } else {
            FetchedArg r = t.fetch_arg_into(dst, t.CARG1);
            if (r.reg != t.CARG1)
                t.a.mov(t.CARG1, r.reg);
        }
        t.end_snippet();
    }
    // The exit for label 2, needed by the cases with two fail labels; all cases share it, as they
    // share the one at label 1.
    t.bind_veneer_target(t.rawLabels.at(2));
    t.a.mov(t.CARG1, OTHER);
    t.end_snippet();
    t.generate_with_fail_exit(FAILED);
    drux_jit_set_asm_dump(false);
    ASSERT_EQ(t.errors, 0) << t.last_error;
    // The generated code refers to literals by index only. Their values are written through the
    // writable view of the code, so this has to come after generating and before the first run.
    for (size_t i = 0; i < lits.size(); i++)
        t.patchLiteral(t.rw, (Sint)i, lits[i].value);
    // Has to follow the last write to the code and come before any of it runs.
    t.flush();
    std::string listing = read_file("typed.asm");

    // Position in the listing; it only moves forward, so table order and listing order must agree.
    size_t at = 0;
    for (size_t i = 0; i < table.size(); i++) {
        const Case& c = table[i];
        SCOPED_TRACE(testing::Message() << "case " << i << " " << c.comment);
        at = listing.find("# case", at);
        ASSERT_NE(at, std::string::npos);
        // The part of a case ends where the next mark begins. For the last case there is none, and
        // the part runs to the end of the listing.
        size_t end = listing.find("# case", at + 1);
        std::string part = listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_NE(part.find(c.comment), std::string::npos) << part;
        // Steps past the current mark. Without it the next search would find the same mark again,
        // and each case would be checked against the code of the first.
        at++;
        for (auto [in, want] : c.runs) {
            SCOPED_TRACE(in);
            std::string text = in;
            // For "1 ; 2" the separator is found at 1, so X0 gets "1" and X1 the text from
            // position 4, which is "2". Without a separator the whole text goes to X0 and X1 is
            // not set.
            size_t bar = text.find(" ; ");
            JitMachine m;
            x(m)[0] = T(text.substr(0, bar));
            if (bar != std::string::npos)
                x(m)[1] = T(text.substr(bar + 3));
            UWord got = t.run(entries[i], m);
            std::string w = want;
            // FAILED and OTHER in the table are names of markers and must be told apart before the
            // text goes to T. In the last branch the markers are ruled out first, so that eq() is
            // given terms only.
            if (w == "FAILED")
                EXPECT_EQ(got, FAILED);
            else if (w == "OTHER")
                EXPECT_EQ(got, OTHER);
            else
                EXPECT_TRUE(got != FAILED && got != OTHER && eq(got, T(w))) << test_term_text(got);
        }
    }
}

}  // namespace
