// Match specifications as programs use them through match_spec_test/3 and
// qts:match_spec_compile/1 and run_r/3: what specifications give on fixed
// objects, the messages of bad ones, the trace dialect's forms, the code a
// small specification compiles to, renumbered variables, the trace control
// word, and which select_replace bodies keep an object's key.
#include <gtest/gtest.h>

#include <string>

#include "drux/db/qrts_db_match.h"
#include "drux/db/qrts_db_match_internal.h"
#include "tests/drux/db/db_test_support.h"

namespace {

// A failed call returns a non-value, which is no term to print, so it gets a fixed text instead.
std::string text(Term t) { return is_value(t) ? test_term_text(t) : "<failed>"; }

// googletest builds a new fixture for each test, so each test has its own caller c, whose heap
// holds the terms that test parses. The tables underneath are shared: db_test_init does its work
// only on the first SetUp of the program, and later calls find it done.
class MatchSpec : public ::testing::Test {
protected:
    DbCaller c{1};
    void SetUp() override { db_test_init(); }

    // Whether match_spec_test(Term, Spec, Type) gives `want`.
    ::testing::AssertionResult test(const std::string& term, const std::string& spec, const std::string& type,
                                    const std::string& want)
    {
        // The three texts are parsed into terms on c's heap before the call, so the specification
        // arrives as a program would pass it.
        Term r = c.callt(match_spec_test_3, {term, spec, type});
        // is_value comes first so that qrts_eq is not handed a non-value. Comparing terms rather
        // than texts means that spacing and quoting in want do not matter.
        if (is_value(r) && qrts_eq(r, c.T(want)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << spec << " gave " << text(r) << ", not " << want;
    }
};

// One object, many specifications: {Spec, Result} where the table dialect
// returns {ok, Result, [], []}.
TEST_F(MatchSpec, ResultsOnAFixedObject)
{
    // Six elements, so a tuple head must have six parts to match. $N in a row is whatever that
    // row's own head binds; most guards test the 7 in the second place.
    const char* object = "{k, 7, [1, 2], {x, y}, <<\"bin\">>, 2.5}";
    struct Row {
        const char* spec;
        // What stands inside {ok, ..., [], []}; false when no clause matches. Of several body
        // expressions the last gives the result: the row with rem computes (7 + 10) rem 4 = 1 and
        // drops it, then 7 div 2 = 3 is returned. Guards are tried at their edge too: 7 * 2 = 14
        // passes > 13 and fails > 14.
        const char* result;
    } rows[] = {
        // Literal keys, '_' and bound variables.
        {"[{{k, '_', '_', '_', '_', '_'}, [], [yes]}]", "yes"},
        {"[{{other, '_', '_', '_', '_', '_'}, [], [yes]}]", "false"},
        {"[{{'$1', '$2', '_', '_', '_', '_'}, [], ['$2']}]", "7"},
        {"[{{'$1', '_', ['$2' | '_'], '_', '_', '_'}, [], [{{'$2', '$1'}}]}]", "{1, k}"},
        {"[{{'_', '$1', '_', {'$2', '$2'}, '_', '_'}, [], ['$2']}]", "false"},
        {"[{{'_', '_', '_', {'$1', '$2'}, '$3', '$4'}, [], ['$$']}]", "[x, y, <<\"bin\">>, 2.5]"},
        {"[{'$1', [], ['$_']}]", object},
        {"[{'_', [], [{element, 1, '$_'}]}]", "k"},
        // Guards: arithmetic, type tests, comparisons, andalso/orelse.
        {"[{{'_', '$1', '_', '_', '_', '_'}, [{'>', {'*', '$1', 2}, 13}], [big]}]", "big"},
        {"[{{'_', '$1', '_', '_', '_', '_'}, [{'>', {'*', '$1', 2}, 14}], [big]}]", "false"},
        {"[{{'_', '$1', '_', '_', '$2', '$3'}, [{is_integer, '$1'}, {is_binary, '$2'}, {is_float, '$3'}], [types]}]",
         "types"},
        {"[{{'_', '$1', '_', '_', '_', '_'}, [{is_atom, '$1'}], [no]}, {'_', [], [second]}]", "second"},
        {"[{{'_', '$1', '_', '_', '_', '_'}, [{orelse, {'==', '$1', 1}, {'==', '$1', 7}}], [or]}]", "or"},
        {"[{{'_', '$1', '_', '_', '_', '_'}, [{andalso, {'<', '$1', 10}, {'>', '$1', 5}}], [and]}]", "and"},
        {"[{{'_', '$1', '_', '_', '_', '_'}, [{'and', true, {'=:=', '$1', 7.0}}], [exact]}]", "false"},
        {"[{{'_', '$1', '_', '_', '_', '_'}, [{'==', '$1', 7.0}], [equal]}]", "equal"},
        {"[{{'_', '_', '$1', '_', '_', '_'}, [{'==', {length, '$1'}, 2}, {'==', {hd, '$1'}, 1}], [len]}]", "len"},
        {"[{{'_', '$1', '_', '_', '_', '_'}, [], [{'rem', {'+', '$1', 10}, 4}, {'div', '$1', 2}]}]", "3"},
        {"[{'_', [{'==', {size, {element, 5, '$_'}}, 3}], [{tuple_size, '$_'}]}]", "6"},
        // Bodies: constants, tuples, lists, maps, self-evaluating forms.
        {"[{'_', [], [{const, '$1'}]}]", "'$1'"},
        {"[{'_', [], [{{}}]}]", "{}"},
        {"[{'_', [], [{{a, {{b}}, [c]}}]}]", "{a, {b}, [c]}"},
        {"[{{'$1', '$2', '_', '_', '_', '_'}, [], [#{'$1' => '$2', n => 1}]}]", "#{k => 7, n => 1}"},
        {"[{{'$1', '_', '_', '_', '_', '_'}, [], [['$1' | tail]]}]", "[k | tail]"},
        // A map built in a guard, before the body's results go to the caller.
        {"[{{'$1', '$2', '_', '_', '_', '_'}, [{'==', #{'$1' => '$2'}, #{k => 7}}], [same]}]", "same"},
        // Catch mode: a failing body call gives 'EXIT'; in a guard it fails.
        {"[{'_', [], [{element, 9, '$_'}]}]", "'EXIT'"},
        {"[{'_', [{element, 9, '$_'}], [x]}]", "false"},
        {"[{'_', [], [{andalso, true, foo}]}]", "foo"},
        {"[{'_', [], [{andalso, foo, true}]}]", "'EXIT'"},
        {"[{'_', [{andalso, foo, true}], [x]}]", "false"},
        // Maps in heads.
        {"[{'_', [], [{is_map_key, a, #{a => 1}}]}]", "true"},
    };
    for (const Row& row : rows)
        EXPECT_TRUE(test(object, row.spec, "table", std::string("{ok, ") + row.result + ", [], []}"));
    // A map head names only the keys it needs: the object's extra key b does not stop the match,
    // and $1 is bound to the 1 inside the tuple under a.
    EXPECT_TRUE(test("#{a => {1, 2}, b => 3}", "[{#{a => {'$1', '_'}}, [], ['$1']}]", "table", "{ok, 1, [], []}"));
    // A key missing from the object is no match, even when its value pattern is '_'.
    EXPECT_TRUE(test("#{b => 3}", "[{#{a => '_'}, [], [x]}]", "table", "{ok, false, [], []}"));
}

// The messages of specifications that do not compile.
TEST_F(MatchSpec, BadSpecificationsSayWhy)
{
    struct Row {
        const char* spec;
        const char* type;
        // The exact text, which is pasted between double quotes and parsed as a string, so a
        // message containing a double quote or a backslash would have to be escaped here.
        const char* message;
    } rows[] = {
        {"[]", "table", "Match programs are not in a list."},
        {"x", "table", "Match programs are not in a list."},
        {"[{'_', [], [x]} | y]", "table", "Match programs are not in a proper list."},
        {"[{'_', []}]", "table", "Match program part is not a tuple of arity 3."},
        {"[{'_', [], []}]", "table", "Body clause does not return anything."},
        {"[{'_', [], ['$1']}]", "table", "Variable $1 is unbound."},
        {"[{{'$100'}, [], ['$7']}]", "table", "Variable $7 is unbound."},
        {"[{'_', [], [{}]}]", "table", "{} is neither a function call, nor a tuple (tuples are written {{ ... }})."},
        {"[{'_', [], [{foo, 1}]}]", "table", "Function foo/1 does_not_exist."},
        {"[{'_', [], [{get_tcw}]}]", "table", "Function get_tcw/0 cannot be called in this context."},
        {"[{'_', [], [{const, a, b}]}]", "table", "Special form 'const' called with more than one argument in {const,a,b}."},
        {"[{'_', [], [{'and'}]}]", "table", "Special form 'and' called without arguments in {and}."},
        {"[{'_', [], [{message, a}]}]", "table", "Special form 'message' used in wrong dialect."},
        {"[{'_', [{return_trace}], [a]}]", "trace", "Special form 'return_trace' called in guard context."},
        {"[{foo, [], [a]}]", "trace", "Match head is invalid in this context."},
        {"[{#{'$1' => a}, [], [a]}]", "table", "Variable found in map key."},
        {"[{['$1' | x], [], [a]}]", "trace", "Match expression part ['$1'|x] is not a proper list."},
    };
    for (const Row& row : rows) {
        // The expected list has one element, so a specification that reported a second error would
        // fail its row.
        std::string want = std::string("{error, [{error, \"") + row.message + "\"}]}";
        // The trace dialect matches argument lists, so its rows pass [] as the term; the table
        // rows can pass any term, since none of these specifications gets as far as matching.
        Term r = c.callt(match_spec_test_3, {row.type == std::string("trace") ? "[]" : "x", row.spec, row.type});
        // A specification that does not compile is still a normal answer, an error tuple, and not
        // a failed call.
        ASSERT_TRUE(is_value(r)) << row.spec;
        EXPECT_TRUE(qrts_eq(r, c.T(want))) << row.spec << ": " << text(r);
    }
    // A bad type, or a trace term that is no list.
    EXPECT_TRUE(is_non_value(c.callt(match_spec_test_3, {"x", "[{'_', [], [a]}]", "other"})));
    // The specification is bad as well, but the call fails outright instead of returning an error
    // tuple.
    EXPECT_TRUE(is_non_value(c.callt(match_spec_test_3, {"x", "[{'_', [], [{foo}]}]", "trace"})));
}

// The trace dialect on argument lists. Without a session (match_spec_test)
// the flag-changing forms change nothing; process_dump fails ('EXIT').
TEST_F(MatchSpec, TraceDialect)
{
    // The message's value becomes the second element of the answer, and return_trace shows up in
    // the list of flags after it.
    EXPECT_TRUE(test("[1, 2]", "[{['$1', '_'], [], [{message, '$1'}, {return_trace}]}]", "trace", "{ok, 1, [return_trace], []}"));
    EXPECT_TRUE(test("[]", "[{[], [], [{message, {caller}}]}]", "trace", "{ok, undefined, [], []}"));
    // The head [] matches only an empty argument list, so one argument is enough to give false.
    EXPECT_TRUE(test("[a]", "[{[], [], []}]", "trace", "{ok, false, [], []}"));
    // A bare variable as the head takes the whole argument list, not its first element.
    EXPECT_TRUE(test("[a, b]", "[{'$1', [], [{message, '$1'}]}]", "trace", "{ok, [a, b], [], []}"));
    // With no message form in the body the second element is plain true.
    EXPECT_TRUE(test("[a]", "[{'_', [], [{exception_trace}]}]", "trace", "{ok, true, [exception_trace], []}"));
    EXPECT_TRUE(test("[a]", "[{'_', [], [{message, {{'$_'}}}]}]", "trace", "{ok, {[a]}, [], []}"));
    EXPECT_TRUE(test("[a]", "[{'_', [], [{message, {enable_trace, call}}]}]", "trace", "{ok, true, [], []}"));
    EXPECT_TRUE(test("[a]", "[{'_', [], [{message, {enable_trace, no_such_flag}}]}]", "trace", "{ok, 'EXIT', [], []}"));
    EXPECT_TRUE(test("[a]", "[{'_', [], [{message, {process_dump}}]}]", "trace", "{ok, 'EXIT', [], []}"));
    // The control word is global to the program, so this 0 depends on TraceControlWord putting it
    // back when it ends.
    EXPECT_TRUE(test("[a]", "[{'_', [], [{message, {get_tcw}}]}]", "trace", "{ok, 0, [], []}"));
}

// The code of a small specification, instruction by instruction.
TEST_F(MatchSpec, CompilesToFlatCode)
{
    Uint freason;
    MagicBinary* mb = db_match_set_compile(c.p, c.T("[{{'$1', '$2'}, [{'>', '$2', 3}], ['$1']}]"), DMC_DIALECT_TABLE,
                                           &freason);
    ASSERT_NE(mb, nullptr);
    // The program lives inside the magic binary, so prog and pc may be used only until mb is
    // released below.
    MatchProg* prog = db_match_prog(mb);
    const UWord* pc = prog->text;
    std::vector<MsOpcode> ops;
    // Operand words that follow each opcode, indexed by the opcode's number. The order must follow
    // MsOpcode: one wrong entry makes the walk below take an operand for an opcode, and every
    // later instruction is misread.
    const int operands[] = {1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1,
                            1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    while (pc < prog->text + prog->text_words) {
        MsOpcode op = (MsOpcode)*pc++;
        ops.push_back(op);
        pc += operands[op];
    }
    // The head gives the tuple match and two binds. The guard pushes its arguments last first, the
    // constant 3 and then $2, calls the comparison and tests its result. The body switches the
    // catch mode, pushes a copy of $1 and returns it.
    std::vector<MsOpcode> want = {ms_match_tuple, ms_bind,       ms_bind,           ms_push_const,   ms_push_var,
                                  ms_call_bif2,   ms_test_true,  ms_catch_mode,     ms_push_var_copy, ms_return_value,
                                  ms_halt};
    EXPECT_EQ(ops, want);
    // $1 and $2 keep their numbers as slots, so slot 0 counts as well: 2 + 1 = 3.
    EXPECT_EQ(prog->num_vars, 3);
    EXPECT_EQ(prog->work_size, 8u * (2 + 3));
    qrts_bin_release(qrts_magic_binary_as_binary(mb));
    // Sparse numbers are renumbered: two slots, not 101.
    mb = db_match_set_compile(c.p, c.T("[{{'$100', '$7'}, [], [{{'$7', '$100'}}]}]"), DMC_DIALECT_TABLE, &freason);
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(db_match_prog(mb)->num_vars, 2);
    // Running the program shows that renumbering kept the variables apart: a is bound to $100 and
    // b to $7, so the swapped body must give {b, a}.
    Term r = db_prog_match(c.p, c.p, mb, c.T("{a, b}"), nullptr, nullptr, 0, MS_RUN_COPY_RESULT, nullptr);
    EXPECT_TRUE(qrts_eq(r, c.T("{b, a}"))) << text(r);
    qrts_bin_release(qrts_magic_binary_as_binary(mb));
}

// Nesting deeper than the stack allows is system_limit, not a crash.
TEST_F(MatchSpec, DeepNestingIsSystemLimit)
{
    Term e = am_ok;
    // Wraps e from the inside out as {hd, e}. At 3 words a level this takes 600 000 words, far
    // more than the 65 536 the caller's heap was made with, so the memory is asked for with
    // qrts_halloc.
    for (int i = 0; i < 200000; i++) {
        Term* hp = qrts_halloc(c.p, 3, 0);
        e = qrts_tuple2(hp, am_hd, e);
    }
    // One block for the outer terms: the body's list cell at 0, the clause tuple of four words at
    // 2, the specification's list cell at 6.
    Term* hp = qrts_halloc(c.p, 4 + 4 + 2, 0);
    Term body = CONS(hp, e, NIL);
    Term clause = qrts_tuple3(hp + 2, am_underscore, NIL, body);
    Term spec = CONS(hp + 6, clause, NIL);
    // Starts at 0 so that the check below proves the compiler set the reason.
    Uint freason = 0;
    EXPECT_EQ(db_match_set_compile(c.p, spec, DMC_DIALECT_TABLE, &freason), nullptr);
    EXPECT_EQ(freason, (Uint)QRTS_FREASON_SYSTEM_LIMIT);
}

// Compiled specifications over lists, with traps every 4000 elements.
TEST_F(MatchSpec, RunOverAList)
{
    Term ms = c.callt(qts_match_spec_compile_1, {"[{{'$1', '$2'}, [{'<', '$2', 3}], ['$1']}]"});
    ASSERT_TRUE(is_value(ms));
    EXPECT_EQ(c.call(qts_is_compiled_ms_1, {ms}), am_true);
    EXPECT_EQ(c.call(qts_is_compiled_ms_1, {am_ok}), am_false);
    // The last argument is the list the results are put in front of, so they come out reversed: a
    // passes (1 < 3), b does not (5), c passes (2), giving [c, a].
    Term run = c.call(qts_match_spec_run_r_3, {c.T("[{a, 1}, {b, 5}, {c, 2}]"), ms, NIL});
    EXPECT_TRUE(is_value(run) && qrts_eq(run, c.T("[c, a]"))) << text(run);
    // The improper tail fails the whole call, although its first element matched.
    EXPECT_TRUE(is_non_value(c.call(qts_match_spec_run_r_3, {c.T("[{a, 1} | x]"), ms, NIL})));
    // Unlike match_spec_test/3, which answers with the messages, compiling a bad specification
    // here fails the call.
    EXPECT_TRUE(is_non_value(c.callt(qts_match_spec_compile_1, {"[{'_', [], [{foo}]}]"})));
    // 10 000 elements: two traps, every result.
    Term list = NIL;
    // The second elements run through 0, 1, 2, 3, and the guard < 3 lets three of every four pass:
    // 7500 of 10 000.
    for (int i = 0; i < 10000; i++) {
        Term* hp = qrts_halloc(c.p, 5, 0);
        list = CONS(hp + 3, qrts_tuple2(hp, make_small(i), make_small(i % 4)), list);
    }
    std::vector<Term> args = {list, ms, NIL};
    int traps = 0;
    Term r;
    for (;;) {
        r = c.call(qts_match_spec_run_r_3, args);
        // Only a trap means that there is more to do; a value or any other failure ends the loop.
        if (is_value(r) || c.p->fail_reason != QRTS_FREASON_TRAP)
            break;
        traps++;
        // A trap leaves the arguments of the next call in the scheduler's x registers. All three
        // must be taken over: starting again with the old ones would run the list from its
        // beginning each time.
        Term* x = qrts_get_scheduler_data()->registers->x_reg_array;
        args = {x[0], x[1], x[2]};
    }
    // The calls cover 4000, 4000 and the last 2000 elements, and only the first two end in a trap.
    EXPECT_EQ(traps, 2);
    EXPECT_EQ(qrts_list_length(r), 7500);
}

// The word is an unsigned 32-bit value: 4294967295 is the largest accepted, and one more, a
// negative number and an atom are refused.
TEST_F(MatchSpec, TraceControlWord)
{
    // set_tcw answers the word it replaced; set_tcw_fake checks and reads.
    Term top = c.T("4294967295");
    Term old = db_set_trace_control_word_1(c.p, &top);
    EXPECT_TRUE(is_value(old));
    EXPECT_EQ(db_get_trace_control_word(), 4294967295u);
    for (const char* bad : {"4294967296", "-1", "x"}) {
        Term t = c.T(bad);
        EXPECT_TRUE(is_non_value(db_set_trace_control_word_1(c.p, &t))) << bad;
    }
    Term seven = make_small(7);
    EXPECT_TRUE(qrts_eq(db_set_trace_control_word_fake_1(c.p, &seven), top));
    // Still the first value: neither the refused words nor the 7 given to the fake call were
    // stored.
    EXPECT_TRUE(qrts_eq(db_get_trace_control_word_0(c.p, nullptr), top));
    // Other tests in this program read the same word and expect 0.
    db_set_trace_control_word(0);
}

// Which select_replace bodies keep the key (key position 1).
TEST_F(MatchSpec, KeepsKey)
{
    struct Row {
        const char* head;
        const char* body;
        // True only if the body surely gives an object with the same key: the whole object, or a
        // tuple whose first element is $1, element 1 of '$_' or the head's own literal key. Inside
        // const, '$1' is just an atom, so that row is false, and so is a body of two expressions.
        bool keeps;
    } rows[] = {
        {"{'$1', '$2'}", "['$_']", true},
        {"{'$1', '$2'}", "[{{'$1', '$2'}}]", true},
        {"{'$1', '$2'}", "[{{{element, 1, '$_'}, x}}]", true},
        {"{'$1', '$2'}", "[{{x, '$2'}}]", false},
        {"{'$1', '$2'}", "['$_', '$_']", false},
        {"{'$1', y}", "[{const, {'$1', x}}]", false},
        {"{k, y}", "[{const, {k, x}}]", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(db_match_keeps_key(1, c.T(row.head), NIL, c.T(row.body)), row.keeps) << row.head << " " << row.body;
}

}  // namespace
