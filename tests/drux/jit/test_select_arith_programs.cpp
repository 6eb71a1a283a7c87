// Multi-way branches and the multiplicative and bitwise arithmetic in
// loaded programs run by real schedulers. Each value of a select reaches
// its own label; each arithmetic case runs three ways, in a guard, in a
// body and through apply of the BIF, and the three agree: the guard fails
// exactly where the body raises, and the body raises what apply raises,
// naming the BIF and its arguments.
//
// The cases of a test go in one list to drux_run:tell_all/2, which sends
// what drux_run:run/3 gives for each to a collector.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "drux/code/qrts_code_ix.h"
#include "drux/proc/qrts_stacktrace.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/drux/jit/run_all.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/program_runner.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

// A select's answer for label i: the atom li; none when nothing matches.
std::string select_function(const std::string& name, const std::vector<std::string>& values, const char* before = "")
{
    // The text before goes between the function header and the select, so a type test placed there
    // can jump to the same @fail label that the select uses. The label names repeat in each
    // generated function, as they are written per function.
    std::string text = "function " + name + "/1\n" + before + "    select_val x0 @fail (";
    // A label's number is the position of its value in the list, not the value itself. With values
    // a1 and a2 the table reads a1 @l0 a2 @l1, so reordering or inserting values shifts the
    // answers the test expects.
    for (size_t i = 0; i < values.size(); i++)
        text += values[i] + " @l" + std::to_string(i) + " ";
    text += ")\n";
    for (size_t i = 0; i < values.size(); i++)
        text += "@l" + std::to_string(i) + ":\n    move l" + std::to_string(i) + " x0\n    return\n";
    return text + "@fail:\n    move none x0\n    return\n";
}

// Both ends are included: range(10, 16) gives seven entries, #10 to #16. The prefix # writes an
// integer constant of the listing, while the prefix a turns 1 to 20 into the atoms a1 to a20. When
// from is greater than to the list is empty.
std::vector<std::string> range(Sint from, Sint to, const char* prefix = "#")
{
    std::vector<std::string> out;
    for (Sint v = from; v <= to; v++)
        out.push_back(prefix + std::to_string(v));
    return out;
}

// The select programs: atoms a1..a20 (contiguous atom indexes, compared
// untagged), integers 100000..100019 with -1, 0 and 1 (rebased on the
// middle), 11 values (one pivot) and 10 (linear), a jump table of 10..16,
// tuple arities, a select of integers with a bignum, whose part of
// small integers falls through to the bignum's compare, and selects of
// floats (a boxed literal each, compared by value), few and many.
std::string select_module()
{
    // The long run comes first and takes l0 to l19; -1, 0 and 1 are appended after it and take
    // l20, l21 and l22, although they are the smaller values.
    std::vector<std::string> ints = range(100000, 100019);
    for (const char* v : {"#-1", "#0", "#1"})
        ints.push_back(v);
    std::vector<std::string> atoms = range(1, 20, "a");
    // Each function below must also be named in this export list, since the test calls them from
    // outside the module by name with one argument.
    std::string text = "module sel\nexport atoms/1 ints/1 eleven/1 ten/1 jump/1 arity/1 mixed/1 floats/1 many_floats/1 int_float/1 atom_float/1 atoms_only/1\n";
    text += select_function("atoms", atoms);
    text += select_function("ints", ints);
    text += select_function("eleven", {"#0", "#10", "#20", "#30", "#40", "#50", "#60", "#70", "#80", "#90", "#100"});
    text += select_function("ten", {"#5", "#15", "#25", "#35", "#45", "#55", "#65", "#75", "#85", "#95"});
    // The type test sends atoms and floats to @fail before the select sees them, so the select is
    // reached by integers alone, bignums included.
    text += select_function("jump", range(10, 16), "    is_integer @fail x0\n");
    // The last value is 2 to the power 70, far beyond the largest small integer, 2 to the power 59
    // less 1, so the table mixes immediate words with a boxed term.
    text += select_function("mixed", {"#1", "#2", "#3", "#1180591620717411303424"}, "    is_integer @fail x0\n");
    text += select_function("floats", {"1.5", "-0.0", "2.0e10"});
    std::vector<std::string> many_floats;
    // The values run from 0.25 to 11.25. A quarter has an exact binary form, so the constant in
    // the listing and the argument of the call are the same float without any rounding.
    for (int i = 0; i < 12; i++)
        many_floats.push_back(std::to_string(i) + ".25");
    text += select_function("many_floats", many_floats);
    text += select_function("int_float", {"#1", "1.5", "#2", "2.5", "#1180591620717411303424"});
    text += select_function("atom_float", {"a", "1.5", "b"});
    // This is the table of atom_float behind an atom test. The entry 1.5 @l1 can no longer be
    // reached, but it still takes its place in the numbering, so b stays at l2.
    text += select_function("atoms_only", {"a", "1.5", "b"}, "    is_atom @fail x0\n");
    text += R"(
function arity/1
    select_tuple_arity x0 @fail (0 @t0 1 @t1 2 @t2 3 @t3 5 @t5)
@t0:
    move t0 x0
    return
@t1:
    move t1 x0
    return
@t2:
    move t2 x0
    return
@t3:
    move t3 x0
    return
@t5:
    move t5 x0
    return
@fail:
    move none x0
    return
)";
    return text;
}

// The arithmetic operations: name as written, arity, whether their guard
// and body forms exist (a fused one has only its own functions).
struct Op {
    // The name is pasted as it stands into listings and call terms, and compared with the printed
    // stack frame, so '*' and '/' carry their quotes.
    const char* name;
    int arity;
};
// The op of each Case must be spelled exactly as one of these names: Forms::of looks the arity up
// here and uses the entry it finds without a further check. The same array gives the stubs of the
// quimbo module that start loads.
const Op ops[] = {{"'*'", 2}, {"div", 2}, {"rem", 2}, {"band", 2}, {"bor", 2},
                  {"bxor", 2}, {"bsl", 2},  {"bsr", 2}, {"bnot", 1}, {"'/'", 2}};

// A case: Op A B, B either an argument or (with #) a constant of the
// instruction; want, when given, is the value or the reason of the error.
struct Case {
    const char* op;
    const char* a;
    // An empty string marks the one-operand form, and a leading # a constant built into the
    // instruction. Code that tests b[0] relies on this: the first character of an empty string is
    // the terminating zero.
    const char* b;
    // This is compared as printed text, so a float result must be written the way the runner
    // prints it, such as 3.000000e+00 for 1.5 * 2.
    const char* want;
};

// The functions of an operation with a register or a constant right-hand
// side: gN (the guard form: the value, or guard_failed) and bN (the body
// form). N numbers the distinct forms.
struct Forms {
    // Register forms have nothing after the bar. The key "div|" therefore serves each div case
    // with two registers, while "div|#2" and "div|#4" get functions of their own.
    std::map<std::string, int> numbers;  // op|constant -> N
    std::string exports;
    std::string text;

    // The first call for a form appends its two functions to exports and text; later calls just
    // return the number. Each case must have passed through here before the module text is put
    // together, or its functions will not be in the loaded module.
    int of(const Case& c)
    {
        std::string key = std::string(c.op) + "|" + (c.b[0] == '#' ? c.b : "");
        auto it = numbers.find(key);
        if (it != numbers.end())
            return it->second;
        // The size is taken before the insertion, so the numbers run 0, 1, 2 and on without gaps.
        int n = (int)numbers.size();
        numbers[key] = n;
        const Op* op = nullptr;
        for (const Op& o : ops)
            if (c.op == std::string(o.name))
                op = &o;
        bool constant = c.b[0] == '#';
        // This one count serves as the arity of the generated function and as the live register
        // count of the instruction. A constant operand takes no register: div by #2 becomes a
        // function of one argument, though the BIF it names is still div/2.
        int args = op->arity == 1 || constant ? 1 : 2;
        std::string operands = op->arity == 1 ? "x0" : constant ? std::string("x0 ") + c.b : "x0 x1";
        std::string call = std::string("gc_bif") + std::to_string(op->arity) + " FAIL " + std::to_string(args) +
                           " quimbo:" + op->name + "/" + std::to_string(op->arity) + " " + operands + " x0";
        // Both forms come from one text and differ only in the fail label. With @fail the
        // instruction branches on an error, with @none it raises, so any difference in their
        // results comes from the error handling and not from the operands.
        std::string g = call, b = call;
        g.replace(g.find("FAIL"), 4, "@fail");
        b.replace(b.find("FAIL"), 4, "@none");
        std::string ns = std::to_string(n), as = std::to_string(args);
        exports += "export g" + ns + "/" + as + " b" + ns + "/" + as + "\n";
        text += "function g" + ns + "/" + as + "\n    " + g +
                "\n    return\n@fail:\n    move guard_failed x0\n    return\n";
        // The body form has no @fail block, because an error leaves the function as an exception
        // instead of reaching a label.
        text += "function b" + ns + "/" + as + "\n    " + b + "\n    return\n";
        return n;
    }
};

// Multiplication fused with an addition (A * B + C), and div fused with
// rem ({A div B, A rem B}), in guards and bodies.
const char* const FUSED = R"(
function ma_g/3
    gc_bif2 @fail 3 quimbo:'*'/2 x0 x1 x3
    gc_bif2 @fail 4 quimbo:'+'/2 x3 x2 x3
    move x3 x0
    return
@fail:
    move guard_failed x0
    return

function ma_b/3
    gc_bif2 @none 3 quimbo:'*'/2 x0 x1 x3
    gc_bif2 @none 4 quimbo:'+'/2 x3 x2 x3
    move x3 x0
    return

function dr_g/2
    gc_bif2 @fail 2 quimbo:div/2 x0 x1 x2
    gc_bif2 @fail 3 quimbo:rem/2 x0 x1 x3
    test_heap 3 4
    put_tuple2 x0 (x2 x3)
    return
@fail:
    move guard_failed x0
    return

function dr_b/2
    gc_bif2 @none 2 quimbo:div/2 x0 x1 x2
    gc_bif2 @none 3 quimbo:rem/2 x0 x1 x3
    test_heap 3 4
    put_tuple2 x0 (x2 x3)
    return
)";

// This changes state of the whole process, such as the backtrace depth, which is why both tests
// call it inside drux_test_in_own_process. The tables are set up first, then the runner, the stubs
// and the tested module are loaded, and the schedulers start last, when the code they will run is
// in place.
void start(const std::string& module, const char* name)
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    qrts_backtrace_depth = 8;
    load_listing(RUNNER, "drux_run");
    load_listing(quimbo_stubs(ops).c_str(), "quimbo");
    load_listing(module.c_str(), name);
    program_engine_start(2, 4096);
}

// Searching backwards from position 0 can match only at the start, so the rest of a long answer is
// not scanned. An empty prefix matches any text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// An error answer cut after its first stack frame: {error,R,[{M,F,Args,Loc}
std::string first_frame(const std::string& answer)
{
    // The first ",[{" marks the start of the stack list. An answer without one, such as {ok,14},
    // comes back unchanged.
    size_t at = answer.find(",[{");
    if (at == std::string::npos)
        return answer;
    int depth = 0;
    // Counting starts at the brace of the first frame, two characters past the match, and ends
    // where that brace closes, so the argument list inside the frame is kept whole. The result
    // leaves the outer brackets open; it is meant for comparing with another cut answer, not for
    // parsing.
    for (size_t i = at + 2; i < answer.size(); i++) {
        if (answer[i] == '{' || answer[i] == '[')
            depth++;
        else if ((answer[i] == '}' || answer[i] == ']') && --depth == 0)
            return answer.substr(0, i + 1);
    }
    return answer;
}

TEST(SelectArithPrograms, EachValueReachesItsLabel)
{
    drux_test_in_own_process([] {
        start(select_module(), "sel");
        // This local type hides the arithmetic Case of the namespace. The argument and the answer
        // are strings with their own storage, because many of them are built in loops.
        struct Case {
            const char* function;
            std::string arg;
            std::string want;
        };
        std::vector<Case> cases;
        auto add = [&](const char* f, const std::string& arg, const std::string& want) {
            cases.push_back({f, arg, want});
        };
        // The atoms count from 1 and the labels from 0, so a1 answers l0 and a20 answers l19.
        for (int i = 1; i <= 20; i++)
            add("atoms", "a" + std::to_string(i), "l" + std::to_string(i - 1));
        // a21 lies outside the listed names, and the other terms are not atoms at all: a compare
        // that drops the tag must not take any of them for a listed atom.
        for (const char* other : {"a21", "b", "1", "[]", "{a1}"})
            add("atoms", other, "none");
        for (int i = 0; i < 20; i++)
            add("ints", std::to_string(100000 + i), "l" + std::to_string(i));
        add("ints", "-1", "l20");
        add("ints", "0", "l21");
        add("ints", "1", "l22");
        // These are the neighbours of both groups of values, a bignum, an atom and a float. 1.0
        // must miss although 1 is in the table, since a select matches exactly and does not
        // convert between integer and float.
        for (const char* other : {"2", "-2", "99999", "100020", "1180591620717411303424", "a", "1.0"})
            add("ints", other, "none");
        for (int i = 0; i <= 10; i++)
            add("eleven", std::to_string(10 * i), "l" + std::to_string(i));
        // 5 falls between two entries, while 110 and -10 lie above and below all of them, so the
        // search must fail inside the table as well as past either end.
        for (const char* other : {"5", "110", "-10"})
            add("eleven", other, "none");
        for (int i = 0; i < 10; i++)
            add("ten", std::to_string(10 * i + 5), "l" + std::to_string(i));
        for (const char* other : {"0", "100", "a"})
            add("ten", other, "none");
        for (int i = 10; i <= 16; i++)
            add("jump", std::to_string(i), "l" + std::to_string(i - 10));
        // 9 and 17 are one step outside the table on each side. The bignum passes the integer test
        // in front, so the select itself has to turn it away; a and 10.0 are stopped by that test.
        for (const char* other : {"9", "17", "-1", "1180591620717411303424", "a", "10.0"})
            add("jump", other, "none");
        add("arity", "{}", "t0");
        add("arity", "{a}", "t1");
        add("arity", "{a, b}", "t2");
        add("arity", "{a, b, c}", "t3");
        add("arity", "{a, b, c, d, e}", "t5");
        // Arity 4 is the gap in the list 0, 1, 2, 3, 5. The float and the map are boxed like a
        // tuple, so they must be told apart by their headers.
        for (const char* other : {"{a, b, c, d}", "[a]", "a", "1.5", "#{}"})
            add("arity", other, "none");
        add("mixed", "1", "l0");
        add("mixed", "3", "l2");
        add("mixed", "1180591620717411303424", "l3");
        add("mixed", "4", "none");
        add("mixed", "a", "none");
        add("floats", "1.5", "l0");
        add("floats", "-0.0", "l1");
        add("floats", "2.0e10", "l2");
        // 0.0 must miss although -0.0 is in the table: the two differ in their sign bit, so an
        // ordinary numeric compare, which finds them equal, would give l1.
        for (const char* other : {"0.0", "2.5", "1", "a"})
            add("floats", other, "none");
        for (int i = 0; i < 12; i++)
            add("many_floats", std::to_string(i) + ".25", "l" + std::to_string(i));
        for (const char* other : {"12.25", "0.5", "3"})
            add("many_floats", other, "none");
        add("int_float", "1", "l0");
        add("int_float", "1.5", "l1");
        add("int_float", "2", "l2");
        add("int_float", "2.5", "l3");
        add("int_float", "1180591620717411303424", "l4");
        // 1.0 and the listed integer 1 are different terms here, and the integer 3 is beyond both
        // listed small integers.
        for (const char* other : {"1.0", "3", "a"})
            add("int_float", other, "none");
        add("atom_float", "a", "l0");
        add("atom_float", "1.5", "l1");
        add("atom_float", "b", "l2");
        for (const char* other : {"c", "2.5"})
            add("atom_float", other, "none");
        add("atoms_only", "b", "l2");
        add("atoms_only", "1.5", "none");

        std::vector<std::string> calls;
        // A call reads {sel, atoms, [a1]} and its answer {ok,l0}. Answers are matched to cases by
        // index alone, so calls must keep the order of cases.
        for (const Case& c : cases)
            calls.push_back(std::string("{sel, ") + c.function + ", [" + c.arg + "]}");
        std::vector<std::string> got = program_run_all(calls);
        for (size_t i = 0; i < cases.size(); i++)
            EXPECT_EQ(got[i], std::string("{ok,") + cases[i].want + "}") << cases[i].function << "(" << cases[i].arg
                                                                          << ")";
    });
}

// MAX and MIN are the ends of the small integer range, 2 to the power 59 less 1 and minus 2 to the
// power 59. The range is lopsided: MIN times or div -1 gives 576460752303423488, one more than
// MAX, and must become a bignum, whereas bnot swaps the two ends and stays small.
const char* const MAX = "576460752303423487";
const char* const MIN = "-576460752303423488";

TEST(SelectArithPrograms, GuardBodyAndApplyAgree)
{
    // Smalls at and beyond the edges, bignums, a float and an atom, with
    // registers and constants on the right.
    const Case cases[] = {
        {"'*'", MAX, "2", "1152921504606846974"},
        {"'*'", MIN, "-1", "576460752303423488"},
        {"'*'", MAX, MAX, "332306998946228967073030260463239169"},
        {"'*'", "3", "-5", "-15"},
        {"'*'", "0", "1180591620717411303424", "0"},
        {"'*'", "1.5", "2", "3.000000e+00"},
        {"'*'", "a", "1", "badarith"},
        {"'*'", "7", "#2", "14"},
        {"'*'", MAX, "#2", "1152921504606846974"},
        {"'*'", MIN, "#8", "-4611686018427387904"},
        {"'*'", MAX, "#1", MAX},
        {"'*'", MIN, "#-3", "1729382256910270464"},
        {"'*'", "5", "#0", "0"},
        {"'*'", "a", "#8", "badarith"},
        {"div", MIN, "-1", "576460752303423488"},
        {"div", "-7", "2", "-3"},
        {"div", "-7", "#2", "-3"},
        {"div", "-8", "#4", "-2"},
        {"div", "-7", "#-4", "1"},
        {"div", "7", "#3", "2"},
        {"div", "7", "0", "badarith"},
        {"div", "7", "#0", "badarith"},
        {"div", MIN, "#-1", "576460752303423488"},
        {"div", "1180591620717411303424", "#4", "295147905179352825856"},
        {"div", "a", "#2", "badarith"},
        {"div", "1.0", "1", "badarith"},
        {"rem", "-7", "2", "-1"},
        {"rem", "-7", "#2", "-1"},
        {"rem", "7", "-2", "1"},
        {"rem", "7", "#-2", "1"},
        {"rem", "-13", "#4", "-1"},
        {"rem", "13", "#3", "1"},
        {"rem", MIN, "-1", "0"},
        {"rem", "7", "0", "badarith"},
        {"rem", "1180591620717411303424", "#7", "2"},
        {"band", "-6", "-1", "-6"},
        {"band", "1023", "#255", "255"},
        {"band", "-1", "#-1", "-1"},
        {"band", "1180591620717411303425", "#3", "1"},
        {"band", "a", "#3", "badarith"},
        {"bor", "5", "#0", "5"},
        {"bor", "5", "#8", "13"},
        {"bor", "-8", "3", "-5"},
        {"bor", "5", "1.0", "badarith"},
        {"bxor", "5", "3", "6"},
        {"bxor", "-1", MAX, MIN},
        {"bxor", "1180591620717411303424", "1", "1180591620717411303425"},
        {"bsl", "1", "58", "288230376151711744"},
        {"bsl", "1", "59", "576460752303423488"},
        {"bsl", "-1", "59", MIN},
        {"bsl", "-1", "60", "-1152921504606846976"},
        {"bsl", "1", "#58", "288230376151711744"},
        {"bsl", "1", "#59", "576460752303423488"},
        {"bsl", "3", "#2", "12"},
        {"bsl", "8", "-2", "2"},
        {"bsl", "8", "#-2", "2"},
        {"bsl", "1", "1180591620717411303424", "system_limit"},
        {"bsl", "a", "1", "badarith"},
        {"bsl", "1", "a", "badarith"},
        {"bsr", "5", "64", "0"},
        {"bsr", "-5", "64", "-1"},
        {"bsr", "5", "1000", "0"},
        {"bsr", "-5", "1000", "-1"},
        {"bsr", "5", "#64", "0"},
        {"bsr", "-5", "#1000", "-1"},
        {"bsr", "-5", "#1", "-3"},
        {"bsr", "1", "-3", "8"},
        {"bsr", "1", "#-3", "8"},
        {"bsr", "1180591620717411303424", "#70", "1"},
        {"bsr", "5", "1180591620717411303424", "0"},
        {"bsr", "a", "#1", "badarith"},
        {"bnot", "1.5", "", "badarith"},
        {"bnot", MIN, "", MAX},
        {"bnot", MAX, "", MIN},
        {"bnot", "1180591620717411303424", "", "-1180591620717411303425"},
        {"bnot", "a", "", "badarith"},
        {"'/'", "3", "2", "1.500000e+00"},
        {"'/'", "1", "0", "badarith"},
        {"'/'", "a", "2", "badarith"},
    };
    drux_test_in_own_process([&] {
        Forms forms;
        // This pass is for its side effect of filling exports and text, which the next statement
        // reads. The calls to of further down then find each form already numbered.
        for (const Case& c : cases)
            forms.of(c);
        start("module ar\nexport ma_g/3 ma_b/3 dr_g/2 dr_b/2\n" + forms.exports + forms.text + FUSED, "ar");

        std::vector<std::string> calls;
        for (const Case& c : cases) {
            bool unary = c.b[0] == 0, constant = c.b[0] == '#';
            std::string n = std::to_string(forms.of(c));
            std::string args = unary || constant ? std::string("[") + c.a + "]" : std::string("[") + c.a + ", " + c.b + "]";
            // Apply takes the full argument list, so a constant is passed as an ordinary argument
            // without its #. The case 7 * #2 has form number 1 and gives {ar, g1, [7]}, {ar, b1,
            // [7]} and {quimbo, '*', [7, 2]}.
            std::string all = unary ? std::string("[") + c.a + "]"
                                    : std::string("[") + c.a + ", " + (constant ? c.b + 1 : c.b) + "]";
            calls.push_back("{ar, g" + n + ", " + args + "}");
            calls.push_back("{ar, b" + n + ", " + args + "}");
            calls.push_back(std::string("{quimbo, ") + c.op + ", " + all + "}");
        }
        std::vector<std::string> got = program_run_all(calls);
        for (size_t i = 0; i < std::size(cases); i++) {
            const Case& c = cases[i];
            // Each case pushed three calls, so its answers sit at 3i, 3i + 1 and 3i + 2 in the
            // order guard, body, apply.
            const std::string &guard = got[3 * i], &body = got[3 * i + 1], &applied = got[3 * i + 2];
            SCOPED_TRACE(std::string(c.a) + " " + c.op + " " + c.b);
            // The body's answer picks the branch, but want is checked in both: a body that returns
            // where an error is expected fails the value compare, and one that raises where a
            // value is expected fails the reason check.
            if (starts_with(body, "{ok,")) {
                EXPECT_EQ(body, std::string("{ok,") + c.want + "}");
                EXPECT_EQ(guard, body);
                EXPECT_EQ(applied, body);
            } else {
                EXPECT_TRUE(starts_with(body, std::string("{error,") + c.want + ",[{quimbo," + c.op + ","))
                    << body;
                // The guard function handles the failure itself and returns an atom, so the runner
                // reports success with guard_failed as the value.
                EXPECT_EQ(guard, "{ok,guard_failed}");
                // Only the first frame is compared, as it holds the BIF and its arguments; the
                // frames under it depend on the caller, which is bN in one case and the apply in
                // the other.
                EXPECT_EQ(first_frame(applied), first_frame(body));
            }
        }

        // The fused forms: a multiplication whose addition fails names the
        // addition with the product; a failed multiplication names itself.
        const char* const fused[][3] = {
            {"ma", "[3, 4, 5]", "{ok,17}"},
            {"ma", "[576460752303423487, 2, 1]", "{ok,1152921504606846975}"},
            {"ma", "[-576460752303423488, 1, -1]", "{ok,-576460752303423489}"},
            {"ma", "[2, 3, a]", "{error,badarith,[{quimbo,'+',[6,a],"},
            {"ma", "[a, 3, 1]", "{error,badarith,[{quimbo,'*',[a,3],"},
            {"dr", "[-7, 2]", "{ok,{-3,-1}}"},
            {"dr", "[-576460752303423488, -1]", "{ok,{576460752303423488,0}}"},
            {"dr", "[7, 0]", "{error,badarith,[{quimbo,div,[7,0],"},
        };
        calls.clear();
        for (const auto& f : fused) {
            calls.push_back(std::string("{ar, ") + f[0] + "_g, " + f[1] + "}");
            calls.push_back(std::string("{ar, ") + f[0] + "_b, " + f[1] + "}");
        }
        got = program_run_all(calls);
        for (size_t i = 0; i < std::size(fused); i++) {
            SCOPED_TRACE(std::string(fused[i][0]) + fused[i][1]);
            const std::string want = fused[i][2];
            // An error text stops after the arguments of the first frame, so the body is checked
            // by prefix. The guard's answer is known in full, either the same value or
            // guard_failed, and is compared whole.
            EXPECT_TRUE(starts_with(got[2 * i + 1], want)) << got[2 * i + 1];
            EXPECT_EQ(got[2 * i], starts_with(want, "{ok,") ? want : "{ok,guard_failed}");
        }
    });
}

}  // namespace
