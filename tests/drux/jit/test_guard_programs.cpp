// Guards and comparisons in loaded programs: every case of one table runs
// three ways, inline in a guard, inline in a body and through apply of the
// BIF, and the three must agree: the guard fails exactly where the body
// raises, and the body raises what apply of the BIF raises, naming the BIF
// and its arguments.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/qrts_printf.h"
#include "drux/code/drux_load.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/proc/qrts_stacktrace.h"
#include "sys/start/qrts_layers.h"
#include "tests/drux/jit/jit_test_support.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/gc_support.h"
#include "tests/support/load_support.h"
#include "tests/support/term_text.h"

namespace {

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// How an operation is written: a BIF that never fails (its guard form is a
// test instruction), one that may fail, or an arithmetic (gc) BIF.
enum class Kind { Compare, Bif, Gc, BodyOnly };

struct Op {
    const char* name;  // as written in the listing
    int arity;
    Kind kind;
    const char* test;  // the test instruction of a comparison
};

const Op ops[] = {
    {"'=='", 2, Kind::Compare, "is_eq"},          {"'/='", 2, Kind::Compare, "is_ne"},
    {"'=:='", 2, Kind::Compare, "is_eq_exact"},   {"'=/='", 2, Kind::Compare, "is_ne_exact"},
    {"'<'", 2, Kind::Compare, "is_lt"},           {"'>='", 2, Kind::Compare, "is_ge"},
    {"'and'", 2, Kind::Bif, nullptr},             {"'or'", 2, Kind::Bif, nullptr},
    {"'not'", 1, Kind::Bif, nullptr},             {"min", 2, Kind::Bif, nullptr},
    {"max", 2, Kind::Bif, nullptr},               {"'+'", 2, Kind::Gc, nullptr},
    {"'-'", 2, Kind::Gc, nullptr},                {"bit_size", 1, Kind::Gc, nullptr},
    {"byte_size", 1, Kind::Gc, nullptr},          {"element", 2, Kind::Bif, nullptr},
    {"tuple_size", 1, Kind::Bif, nullptr},        {"map_size", 1, Kind::Gc, nullptr},
    {"map_get", 2, Kind::Bif, nullptr},           {"node", 1, Kind::Bif, nullptr},
    {"hd", 1, Kind::BodyOnly, nullptr},           {"tl", 1, Kind::BodyOnly, nullptr},
    // From here on, operations whose results may need heap words.
    {"float", 1, Kind::Gc, nullptr},              {"abs", 1, Kind::Gc, nullptr},
    {"trunc", 1, Kind::Gc, nullptr},              {"round", 1, Kind::Gc, nullptr},
    {"floor", 1, Kind::Gc, nullptr},              {"ceil", 1, Kind::Gc, nullptr},
    {"is_map_key", 2, Kind::Bif, nullptr},
};
const size_t FIRST_BUILDING_OP = 22, END_BUILDING_OP = 28;

// The call of operation i with the given fail label, result in x0.
std::string instruction(const Op& op, const char* fail)
{
    std::string args = op.arity == 2 ? "x0 x1" : "x0";
    std::string bif = std::string("quimbo:") + op.name + "/" + std::to_string(op.arity);
    if (op.kind == Kind::Gc)
        return "gc_bif" + std::to_string(op.arity) + " " + fail + " " + std::to_string(op.arity) + " " + bif + " " +
               args + " x0";
    return "bif" + std::to_string(op.arity) + " " + fail + " " + bif + " " + args + " x0";
}

// For operation i: g<i> (the guard form: the result, or guard_failed) and
// b<i> (the body form), both taking the operation's arguments; plus the
// range test of 1 .. 10 in a guard.
std::string program()
{
    std::string text = "module gp\n";
    for (size_t i = 0; i < std::size(ops); i++)
        text += "export g" + std::to_string(i) + "/" + std::to_string(ops[i].arity) + " b" + std::to_string(i) + "/" +
                std::to_string(ops[i].arity) + "\n";
    for (size_t i = FIRST_BUILDING_OP; i < END_BUILDING_OP; i++)
        text += "export hg" + std::to_string(i) + "/1 hb" + std::to_string(i) + "/1\n";
    text += "export range/1\n";
    for (size_t i = 0; i < std::size(ops); i++) {
        const Op& op = ops[i];
        std::string n = std::to_string(i), a = std::to_string(op.arity);
        text += "function g" + n + "/" + a + "\n";
        if (op.kind == Kind::Compare)
            text += std::string("    ") + op.test + " @fail x0 x1\n    move true x0\n    return\n"
                                                    "@fail:\n    move false x0\n    return\n";
        else if (op.kind == Kind::BodyOnly)
            text += "    " + instruction(op, "@none") + "\n    return\n";
        else
            text += "    " + instruction(op, "@fail") + "\n    return\n@fail:\n    move guard_failed x0\n    return\n";
        text += "function b" + n + "/" + a + "\n    " + instruction(op, "@none") + "\n    return\n";
    }
    // hg<i> and hb<i>: the operation on x0 three times, in a guard and in a
    // body, around heap-building instructions: inside (words reserved by
    // test_heap not all filled yet), between (after one tuple, before the
    // next test_heap) and after them. Each answers
    // {{{{a,b,c},R},R},R} with R the operation's result. The live counts
    // cover x1-x4 too, which the function sets first: a collection must find
    // terms there, not what an earlier call left.
    for (size_t i = FIRST_BUILDING_OP; i < END_BUILDING_OP; i++) {
        const std::string call = "gc_bif1 @F 6 quimbo:" + std::string(ops[i].name) + "/1 x0 x6\n";
        for (const char* form : {"hg", "hb"}) {
            std::string body = std::string("function ") + form + std::to_string(i) + "/1\n"
                               "    test_heap 7 1\n"
                               "    move a x1\n    move a x2\n    move a x3\n    move a x4\n"
                               "    put_tuple2 x5 (a b c)\n    " + call +
                               "    put_tuple2 x5 (x5 x6)\n    " + call +
                               "    test_heap 3 7\n"
                               "    put_tuple2 x5 (x5 x6)\n    " + call +
                               "    test_heap 3 7\n"
                               "    put_tuple2 x0 (x5 x6)\n"
                               "    return\n";
            const bool guard = form[1] == 'g';
            body.replace(body.find("@F"), 2, guard ? "@fail" : "@none");
            for (size_t at; (at = body.find("@F")) != std::string::npos;)
                body.replace(at, 2, guard ? "@fail" : "@none");
            if (guard)
                body += "@fail:\n    move guard_failed x0\n    return\n";
            text += body;
        }
    }
    text += R"(
function range/1
    is_ge @low x0 #1
    is_ge @high #10 x0
    move in x0
    return
@low:
    move low x0
    return
@high:
    move high x0
    return
)";
    return text;
}

class GuardPrograms : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        test_boot_code_tables();
        test_register_bif_exports();
        test_terms_init();
        test_node_entry("n@h", 1);
        qrts_backtrace_depth = 8;
        load_listing(RUNNER, "drux_run");
        load_listing(program().c_str(), "gp");
        load_listing(quimbo_stubs(ops).c_str(), "quimbo");
    }

    // The text of drux_run:run(Module, Function, Args).
    static std::string run(const char* module, const std::string& function, const std::string& args)
    {
        GcTestProcess tp(4000);
        process* p = tp.p;
        p->reds_left = INT32_MAX;
        alignas(QRTS_SCHED_REGS_ALIGNMENT) static QrtsSchedulerRegisters regs;
        memset((void*)&regs, 0, sizeof regs);
        regs.x_reg_array[0] = atom(module);
        regs.x_reg_array[1] = am_atom_put(function.data(), (Sint)function.size());
        regs.x_reg_array[2] = test_term(p, args);

        const unsigned ix = qrts_active_code_ix();
        const export_* ep = qrts_find_export_entry(atom("drux_run"), atom("run"), 3, ix);
        EXPECT_NE(ep, nullptr);
        TestAssembler t("gp_snippet", 1, 0, nullptr, drux_global_assembler);
        asmjit::Label entry = t.begin_snippet();
        t.a.mov(t.CODE_IX, asmjit::imm(ix));
        t.a.mov(t.CARG1, asmjit::imm((UWord)ep));
        t.a.ldr(t.SCRATCH1, asmjit::arm::ptr(t.CARG1, t.CODE_IX, asmjit::arm::lsl(3)));
        t.a.blr(t.SCRATCH1);
        t.a.mov(t.CARG1, t.XREG[0]);
        t.end_snippet();
        t.generate();
        EXPECT_EQ(t.errors, 0) << t.last_error;
        auto fn = (UWord(*)(QrtsSchedulerRegisters*, process*))t.getCode(entry);
        Term result = fn(&regs, p);
        char text[4096];
        qrts_snprintf(text, sizeof text, "%T", result);
        return text;
    }
};

// An answer cut after the first frame's arguments: {error,Reason,[{M,F,Args
std::string first_frame(const std::string& answer)
{
    size_t frame = answer.find(",[{");
    if (frame == std::string::npos)
        return answer;
    // The arguments follow the module and the function: a list, or a
    // string when every argument is a character code ([42] is "*").
    size_t args = answer.find(',', answer.find(',', frame + 3) + 1) + 1;
    size_t end = answer[args] == '"' ? answer.find('"', args + 1) : answer.find("],", args);
    return answer.substr(0, end == std::string::npos ? std::string::npos : end + 1);
}

TEST_F(GuardPrograms, GuardBodyAndApplyAgree)
{
    struct Case {
        int op;
        const char* args;
        const char* want;  // the value, or the reason the body raises
        bool fails;
    };
    const Case cases[] = {
        {0, "[1, 1.0]", "true", false},
        {1, "[1, 1.0]", "false", false},
        {2, "[1, 1.0]", "false", false},
        {3, "[1, 1.0]", "true", false},
        {4, "[1, a]", "true", false},
        {4, "[a, 1]", "false", false},
        {5, "[a, 1]", "true", false},
        {4, "[1.5, 2]", "true", false},
        {5, "[b, a]", "true", false},
        {4, "[-1180591620717411303424, 0]", "true", false},
        {2, "[{a, [1]}, {a, [1]}]", "true", false},
        {0, "[{a, [1]}, {a, [1.0]}]", "true", false},
        {6, "[true, true]", "true", false},
        {6, "[true, 42]", "badarg", true},
        {7, "[false, 42]", "badarg", true},
        {7, "[false, true]", "true", false},
        {8, "[7]", "badarg", true},
        {8, "[false]", "true", false},
        {9, "[1.0, 1]", "1.000000e+00", false},
        {10, "[a, 1]", "a", false},
        {11, "[576460752303423487, 1]", "576460752303423488", false},
        {11, "[a, 1]", "badarith", true},
        {12, "[-576460752303423488, 1]", "-576460752303423489", false},
        {12, "[-576460752303423489, -1]", "-576460752303423488", false},
        {13, "[<<1:9>>]", "9", false},
        {14, "[<<1:9>>]", "2", false},
        {14, "[{}]", "badarg", true},
        {15, "[0, {a, b}]", "badarg", true},
        {15, "[3, {a, b}]", "badarg", true},
        {15, "[2, {a, b}]", "b", false},
        {15, "[-1, {a, b}]", "badarg", true},
        {15, "[1, {}]", "badarg", true},
        {15, "[1, [a]]", "badarg", true},
        {16, "[[]]", "badarg", true},
        {16, "[{a, b, c}]", "3", false},
        {17, "[[]]", "{badmap,[]}", true},
        {17, "[#{a => 1}]", "1", false},
        {17, "[{a, b}]", "{badmap,{a,b}}", true},
        {18, "[k, #{}]", "{badkey,k}", true},
        {18, "[k, []]", "{badmap,[]}", true},
        {18, "[k, #{k => v}]", "v", false},
        {18, "[1.0, #{1 => v}]", "{badkey,1.000000e+00}", true},
        {19, "[42]", "badarg", true},
        {19, "[xpid(n@h, 1, 2, 3)]", "'n@h'", false},
        {19, "[xref(n@h, 1, 4, 5, 6)]", "'n@h'", false},
        {19, "[pid(1, 0)]", "'nonode@nohost'", false},
        {19, "[port(3)]", "'nonode@nohost'", false},
        {19, "[ref(1, 2, 3)]", "'nonode@nohost'", false},
        {20, "[[]]", "badarg", true},
        {20, "[[a | b]]", "a", false},
        {20, "[a]", "badarg", true},
        {21, "[[]]", "badarg", true},
        {21, "[[a | b]]", "b", false},
        {22, "[a]", "badarg", true},
        {23, "[[]]", "badarg", true},
        {24, "[{1.5}]", "badarg", true},
        {25, "[<<>>]", "badarg", true},
        {26, "[a]", "badarg", true},
        {27, "[a]", "badarg", true},
        {28, "[k, #{k => v}]", "true", false},
        {28, "[j, #{k => v}]", "false", false},
        {28, "[k, notmap]", "{badmap,notmap}", true},
    };
    for (const Case& c : cases) {
        const Op& op = ops[c.op];
        std::string n = std::to_string(c.op);
        SCOPED_TRACE(std::string(op.name) + " " + c.args);
        std::string guard = run("gp", "g" + n, c.args);
        std::string body = run("gp", "b" + n, c.args);
        if (op.kind == Kind::BodyOnly)
            guard = body;
        if (!c.fails) {
            std::string ok = std::string("{ok,") + c.want + "}";
            EXPECT_EQ(guard, ok);
            EXPECT_EQ(body, ok);
        } else {
            if (op.kind != Kind::BodyOnly) {
                EXPECT_EQ(guard, "{ok,guard_failed}");
            }
            // The body raises naming the BIF with its arguments.
            std::string bif = op.name;
            if (bif.front() == '\'' && bif != "'+'" && bif != "'-'")
                bif = bif.substr(1, bif.size() - 2);
            std::string prefix = std::string("{error,") + c.want + ",[{quimbo," + bif + ",";
            EXPECT_EQ(body.substr(0, prefix.size()), prefix) << body;
        }
        std::string name = op.name;
        if (name.front() == '\'')
            name = name.substr(1, name.size() - 2);
        std::string applied = run("quimbo", name, c.args);
        if (c.fails)
            EXPECT_EQ(first_frame(applied), first_frame(body)) << applied << "\n" << body;
        else
            EXPECT_EQ(applied, body);
    }
}

// The operations whose results need heap words agree in guard, body and
// apply, also when called amid heap-building instructions: each result lies
// in its own words, whatever the code around it has reserved or built.
TEST_F(GuardPrograms, HeapBuildingBifsAgreeAmidHeapBuilding)
{
    struct Case {
        const char* op;
        const char* arg;
        const char* want;
    };
    const Case cases[] = {
        {"float", "3", "3.000000e+00"},
        {"float", "-1180591620717411303424", "-1.180592e+21"},
        {"abs", "-2.5", "2.500000e+00"},
        {"abs", "-576460752303423488", "576460752303423488"},
        {"abs", "-1180591620717411303424", "1180591620717411303424"},
        {"trunc", "1.0e20", "100000000000000000000"},
        {"trunc", "-2.7", "-2"},
        {"round", "-1.5e20", "-150000000000000000000"},
        {"round", "2.5", "3"},
        {"floor", "1.0e19", "10000000000000000000"},
        {"floor", "-0.5", "-1"},
        {"ceil", "-3.0e18", "-3000000000000000000"},
        {"ceil", "0.25", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.arg);
        size_t i = FIRST_BUILDING_OP;
        while (std::string(ops[i].name) != c.op)
            i++;
        const std::string arg = std::string("[") + c.arg + "]", r = c.want;
        const std::string built = "{ok,{{{{a,b,c}," + r + "}," + r + "}," + r + "}}";
        EXPECT_EQ(run("gp", "hg" + std::to_string(i), arg), built);
        EXPECT_EQ(run("gp", "hb" + std::to_string(i), arg), built);
        EXPECT_EQ(run("gp", "g" + std::to_string(i), arg), "{ok," + r + "}");
        EXPECT_EQ(run("gp", "b" + std::to_string(i), arg), "{ok," + r + "}");
        EXPECT_EQ(run("quimbo", c.op, arg), "{ok," + r + "}");
    }
}

// The pair of comparisons with constants becomes one range test; each
// value lands where the two comparisons through apply put it.
TEST_F(GuardPrograms, RangesAgreeWithTheComparisons)
{
    for (const char* value : {"0", "1", "5", "10", "11", "5.5", "a", "[]", "-1180591620717411303424",
                              "1180591620717411303424", "576460752303423488"}) {
        SCOPED_TRACE(value);
        std::string v = value;
        bool low = run("quimbo", ">=", "[" + v + ", 1]") == "{ok,false}";
        bool high = run("quimbo", ">=", "[10, " + v + "]") == "{ok,false}";
        EXPECT_EQ(run("gp", "range", "[" + v + "]"), low ? "{ok,low}" : high ? "{ok,high}" : "{ok,in}");
    }
}

}  // namespace
