// The emitters of heap tests, frames, fresh Y slots, moves and swaps, lists
// and tuples, run as generated code: each case is a snippet whose effect on
// the X registers, the frame, the heap and the process is checked. The
// shared fragments they call are the test's own: the collector's entry
// records what it was asked, the raise and schedule entries end the snippet.
#include <functional>

#include "drux/jit/arm/drux_asm_global.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_node_tables.h"
#include "tests/drux/jit/jit_test_support.h"
#include "tests/support/gc_support.h"

using namespace asmjit;

namespace {

// What a snippet ends with when it left through a fragment.
constexpr UWord RAISED = 0xE11, SCHEDULED = 0xD05;

// The test's fragments, built once.
struct Fragments {
    TestAssembler t{"jit_fragments"};
    Label gc, raise, schedule;
    Fragments()
    {
        // The collector's entry: TMP_MEM1 = the heap top asked for, TMP_MEM2
        // = the live count, TMP_MEM3 counts the calls.
        gc = t.a.newLabel();
        t.a.bind(gc);
        t.a.str(t.CARG3, t.TMP_MEM1);
        t.a.str(t.CARG4, t.TMP_MEM2);
        t.a.ldr(t.SCRATCH1, t.TMP_MEM3);
        t.a.add(t.SCRATCH1, t.SCRATCH1, imm(1));
        t.a.str(t.SCRATCH1, t.TMP_MEM3);
        // A collection keeps no scratch register.
        for (const a64::Gp& r : {t.SCRATCH1, t.SCRATCH2, t.SCRATCH3, t.SCRATCH4, t.SCRATCH5, t.SCRATCH6})
            t.a.mov(r, imm(0xBAD));
        t.a.ret(a64::x30);
        for (auto [label, mark] : {std::pair{&raise, RAISED}, std::pair{&schedule, SCHEDULED}}) {
            *label = t.a.newLabel();
            t.a.bind(*label);
            t.a.mov(t.CARG1, imm(mark));
            t.end_snippet();
        }
        t.generate();
    }
    void provide(TestAssembler& m)
    {
        m.fragments[DruxGlobalLabel::garbage_collect] = t.getCode(gc);
        m.fragments[DruxGlobalLabel::raise_exception_null_exp] = t.getCode(raise);
        m.fragments[DruxGlobalLabel::do_schedule] = t.getCode(schedule);
    }
};

Fragments& fragments()
{
    static Fragments f;
    return f;
}


// A module of snippets, one per case, run on fresh machines.
struct Snippets {
    TestAssembler t;
    std::vector<Label> entries;
    Snippets() { fragments().provide(t); }
    void add(const std::function<void(TestAssembler&)>& emit)
    {
        entries.push_back(t.begin_snippet());
        emit(t);
        t.end_snippet();
    }
    void generate()
    {
        t.generate();
        ASSERT_EQ(t.errors, 0) << t.last_error;
    }
    UWord run(size_t i, JitMachine& m) { return t.run(entries.at(i), m); }
};

Term* x(JitMachine& m) { return m.regs.x_reg_array; }

// ---------------------------------------------------------------------------
// Heap tests and frames

TEST(HeapEmitters, TheHeapTestCollectsOnlyWhenShort)
{
    struct Case {
        UWord stack_need, heap_need, live;
        Sint64 free_words;  // between the heap top and the stack top
        bool collects;
    } cases[] = {
        {0, 10, 0, 14, false}, {0, 10, 0, 13, true},  {0, 10, 3, 13, true},  {0, 0, 0, 4, false},
        {0, 0, 2, 3, true},    {3, 0, 1, 7, false},   {3, 0, 1, 6, true},    {2, 5, 6, 10, true},
        {2, 5, 6, 11, false},  {0, 600, 1, 603, true}, {0, 600, 1, 604, false},
    };
    Snippets s;
    for (const Case& c : cases)
        s.add([&](TestAssembler& t) { t.emit_gc_test(w(c.stack_need), w(c.heap_need), w(c.live)); });
    s.generate();
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        JitMachine m;
        m.proc.htop = m.stack;
        m.proc.stop = m.stack + c.free_words;
        s.run(i, m);
        EXPECT_EQ(m.regs.tmp_mem[2], (UWord)c.collects);
        if (c.collects) {
            // The collector is asked for the need alone.
            Sint64 asked = ((Term*)m.regs.tmp_mem[0] - m.stack) - 4;
            EXPECT_EQ(asked, (Sint64)(c.stack_need + c.heap_need));
            EXPECT_EQ(m.regs.tmp_mem[1], c.live);
        }
        EXPECT_EQ(m.proc.htop, m.stack);
    }
}

// A value held in a machine register across a heap test survives the
// collection: in a dead X register made live for it, or reloaded from its home.
TEST(HeapEmitters, APreservedValueSurvivesTheCollection)
{
    struct Case {
        ArgVal preserve;
        UWord live, live_passed;
    } cases[] = {
        {x_reg(3), 3, 4},   // the first dead register: passed as live
        {x_reg(2), 3, 3},   // a live one: reloaded from it
        {x_reg(9), 2, 3},   // dead and in memory: kept in X2
        {y_reg(1), 2, 2},
    };
    Snippets s;
    for (const Case& c : cases) {
        s.add([&](TestAssembler& t) {
            FetchedArg held = t.fetch_arg_into(c.preserve, t.SCRATCH4);
            if (held.reg != t.SCRATCH4)
                t.a.mov(t.SCRATCH4, held.reg);
            t.emit_gc_test_preserve(w(6), w(c.live), ArgSource(c.preserve), t.SCRATCH4);
            t.a.mov(t.CARG1, t.SCRATCH4);
        });
    }
    s.generate();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        JitMachine m;
        m.proc.htop = m.stack + 100;  // short
        m.proc.stop = m.stack + 100;
        x(m)[cases[i].preserve.regNumber()] = am_ok;
        m.stack[101] = am_ok;  // Y1
        EXPECT_EQ(s.run(i, m), am_ok);
        EXPECT_EQ(m.regs.tmp_mem[1], cases[i].live_passed);
    }
}

TEST(HeapEmitters, FramesComeAndGo)
{
    Snippets s;
    // allocate 3, store X0 into Y2 and X1 into Y0, deallocate 3.
    s.add([](TestAssembler& t) {
        t.emit_allocate(w(3), w(2));
        t.emit_i_move(x_reg(0), y_reg(2));
        t.emit_i_move(x_reg(1), y_reg(0));
        t.emit_deallocate(w(3));
    });
    // allocate_heap 2 + 4 with a short heap: collects, then the frame.
    s.add([](TestAssembler& t) {
        t.emit_allocate_heap(w(2), w(4), w(1));
        t.emit_i_move(immed(am_true), y_reg(1));
    });
    // allocate 0, deallocate 0 and trim 0 move nothing.
    s.add([](TestAssembler& t) {
        t.emit_allocate(w(0), w(0));
        t.emit_deallocate(w(0));
        t.emit_trim(w(0), w(0));
    });
    // trim 2 of a frame of 4: Y2 becomes Y0.
    s.add([](TestAssembler& t) {
        t.emit_trim(w(2), w(2));
        t.emit_i_move(y_reg(0), x_reg(0));
    });
    s.generate();

    JitMachine m;
    m.proc.htop = m.stack;
    m.proc.stop = m.stack + 100;
    x(m)[0] = make_small(7);
    x(m)[1] = make_small(8);
    s.run(0, m);
    EXPECT_EQ(m.proc.stop, m.stack + 100);
    EXPECT_EQ(m.stack[99], make_small(7));
    EXPECT_EQ(m.stack[97], make_small(8));
    EXPECT_EQ(m.regs.tmp_mem[2], 0u);

    JitMachine m2;
    m2.proc.htop = m2.stack;
    m2.proc.stop = m2.stack + 9;
    s.run(1, m2);
    EXPECT_EQ(m2.regs.tmp_mem[2], 1u);
    EXPECT_EQ(m2.regs.tmp_mem[1], 1u);
    EXPECT_EQ(m2.proc.stop, m2.stack + 7);
    EXPECT_EQ(m2.stack[8], am_true);

    JitMachine m3;
    m3.proc.stop = m3.stack + 50;
    s.run(2, m3);
    EXPECT_EQ(m3.proc.stop, m3.stack + 50);

    JitMachine m4;
    m4.proc.stop = m4.stack + 10;
    m4.stack[12] = am_false;
    s.run(3, m4);
    EXPECT_EQ(m4.proc.stop, m4.stack + 12);
    EXPECT_EQ(x(m4)[0], am_false);
}

// An allocate and the instruction after it, as the dispatcher emits them:
// stores of Y0 (and Y1) from no Y register take the frame with them; every
// other instruction, and a frame beyond a store's reach, takes it first.
TEST(HeapEmitters, TheNextInstructionTakesTheFrame)
{
    const Term none = am_none, seven = make_small(7), eight = make_small(8);
    struct Case {
        UWord slots;
        unsigned op;
        std::vector<ArgVal> operands;
        Term y0, y1;  // the slots afterwards (none: left alone)
    };
    const Case cases[] = {
        {2, DRUX_OP_store_two_values_sdsd, {x_reg(0), y_reg(0), x_reg(1), y_reg(1)}, seven, eight},
        {2, DRUX_OP_store_two_values_sdsd, {x_reg(7), y_reg(0), immed(NIL), y_reg(1)}, am_ok, NIL},
        {2, DRUX_OP_store_two_values_sdsd, {x_reg(1), y_reg(0), x_reg(0), x_reg(2)}, eight, none},
        {1, DRUX_OP_i_move_sd, {x_reg(1), y_reg(0)}, eight, none},
        {32, DRUX_OP_i_move_sd, {x_reg(7), y_reg(0)}, am_ok, none},
        {33, DRUX_OP_i_move_sd, {x_reg(0), y_reg(0)}, seven, none},
        {2, DRUX_OP_i_move_sd, {x_reg(0), y_reg(1)}, none, seven},
        {2, DRUX_OP_i_move_sd, {x_reg(0), x_reg(3)}, none, none},
    };
    Snippets s;
    for (const Case& c : cases) {
        s.add([&](TestAssembler& t) {
            const ArgVal allocate[] = {word(c.slots), word(8)};
            t.emit(DRUX_OP_allocate_tt, allocate);
            t.emit(c.op, c.operands);
        });
    }
    s.generate();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        JitMachine m;
        m.proc.htop = m.stack;
        m.proc.stop = m.stack + 100;
        for (Term& slot : m.stack)
            slot = none;
        x(m)[0] = seven;
        x(m)[1] = eight;
        x(m)[7] = am_ok;
        s.run(i, m);
        ASSERT_EQ(m.proc.stop, m.stack + 100 - cases[i].slots);
        EXPECT_EQ(m.proc.stop[0], cases[i].y0);
        EXPECT_EQ(m.proc.stop[1], cases[i].y1);
    }
}

TEST(HeapEmitters, FreshYSlotsGetImmediates)
{
    const Term ONES = ~(Term)0;
    struct Case {
        std::vector<int> slots;
        std::vector<Term> values;  // per listed slot: NIL or all ones; one for all
    } cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7}, {ONES}},
        {{1, 2, 3, 4, 5}, {NIL}},
        {{2, 3, 4}, {NIL}},
        {{0, 1, 2, 3, 4, 10}, {ONES}},
        {{128, 129, 130}, {NIL}},
        {{64, 65, 66, 67, 68}, {ONES}},
        {{70, 71, 72}, {NIL}},
        {{5}, {NIL}},
        // An odd run from 32 on: NIL pairs, then the vector's low half.
        {{0, 1, 2, 3, 33, 34, 35}, {ONES, ONES, ONES, ONES, NIL, NIL, ONES}},
        {{0, 1, 2, 3, 9, 10, 11}, {ONES}},
    };
    Snippets s;
    for (const Case& c : cases) {
        s.add([&](TestAssembler& t) {
            std::vector<ArgVal> regs;
            for (int n : c.slots)
                regs.push_back(y_reg(n));
            t.emit_init_yregs(w(regs.size()), regs);
        });
    }
    s.generate();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        JitMachine m;
        for (Term& t : m.stack)
            t = make_small(5);
        s.run(i, m);
        const Case& c = cases[i];
        for (int n = 0; n < 200; n++) {
            auto at = std::find(c.slots.begin(), c.slots.end(), n);
            Term want = make_small(5);
            if (at != c.slots.end())
                want = c.values.size() == 1 ? c.values[0] : c.values[at - c.slots.begin()];
            EXPECT_EQ(m.stack[n], want) << "Y" << n;
        }
    }
}

// ---------------------------------------------------------------------------
// Moves and swaps

// A register and the value it holds afterwards: X registers by number, Y
// registers by number in the frame as it is afterwards.
struct Holds {
    char kind;  // 'x' or 'y'
    int n;
    Sint value;
};

struct MoveCase {
    const char* name;
    std::function<void(TestAssembler&)> emit;
    std::vector<Holds> holds;  // what changed; everything else is as before
    int trimmed;               // slots dropped from the frame
};

// The machine before every case: Xn = n, Yn = 100 + n, in a frame of 40.
void run_move_cases(const std::vector<MoveCase>& cases)
{
    Snippets s;
    for (const MoveCase& c : cases)
        s.add(c.emit);
    s.generate();
    for (size_t i = 0; i < cases.size(); i++) {
        const MoveCase& c = cases[i];
        SCOPED_TRACE(c.name);
        JitMachine m;
        for (int n = 0; n < 12; n++)
            x(m)[n] = make_small(n);
        for (int n = 0; n < 40; n++)
            m.stack[n] = make_small(100 + n);
        s.run(i, m);
        EXPECT_EQ(m.proc.stop, m.stack + c.trimmed);
        for (int n = 0; n < 12; n++) {
            Sint want = n;
            for (const Holds& h : c.holds)
                if (h.kind == 'x' && h.n == n)
                    want = h.value;
            EXPECT_EQ(signed_val(x(m)[n]), want) << "X" << n;
        }
        for (int n = 0; n + c.trimmed < 40; n++) {
            Sint want = 100 + n + c.trimmed;
            for (const Holds& h : c.holds)
                if (h.kind == 'y' && h.n == n)
                    want = h.value;
            EXPECT_EQ(signed_val(m.proc.stop[n]), want) << "Y" << n;
        }
    }
}

TEST(MoveEmitters, MovesAmongXAndY)
{
    run_move_cases({
        {"move X0 Y3", [](TestAssembler& t) { t.emit_i_move(x_reg(0), y_reg(3)); }, {{'y', 3, 0}}, 0},
        {"move Y3 X7", [](TestAssembler& t) { t.emit_i_move(y_reg(3), x_reg(7)); }, {{'x', 7, 103}}, 0},
        {"move X8 X2", [](TestAssembler& t) { t.emit_i_move(x_reg(8), x_reg(2)); }, {{'x', 2, 8}}, 0},
        {"move 42 X9", [](TestAssembler& t) { t.emit_i_move(immed(make_small(42)), x_reg(9)); }, {{'x', 9, 42}}, 0},
        {"move Y1 Y2", [](TestAssembler& t) { t.emit_i_move(y_reg(1), y_reg(2)); }, {{'y', 2, 101}}, 0},
        {"move_trim Y0 X0 3", [](TestAssembler& t) { t.emit_move_trim(y_reg(0), x_reg(0), w(3)); },
         {{'x', 0, 100}}, 3},
        {"move_trim Y0 X0 32", [](TestAssembler& t) { t.emit_move_trim(y_reg(0), x_reg(0), w(32)); },
         {{'x', 0, 100}}, 32},
        {"move_trim X7 Y3 3", [](TestAssembler& t) { t.emit_move_trim(x_reg(7), y_reg(3), w(3)); },
         {{'y', 0, 7}}, 3},
        {"move_trim Y0 Y5 2", [](TestAssembler& t) { t.emit_move_trim(y_reg(0), y_reg(5), w(2)); },
         {{'y', 3, 100}}, 2},
        {"move_trim Y0 X8 2", [](TestAssembler& t) { t.emit_move_trim(y_reg(0), x_reg(8), w(2)); },
         {{'x', 8, 100}}, 2},
        {"move_trim X1 Y4 2", [](TestAssembler& t) { t.emit_move_trim(x_reg(1), y_reg(4), w(2)); },
         {{'y', 2, 1}}, 2},
        {"move_two_trim Y0 X0 Y1 X1 2",
         [](TestAssembler& t) { t.emit_move_two_trim(y_reg(0), x_reg(0), y_reg(1), x_reg(1), w(2)); },
         {{'x', 0, 100}, {'x', 1, 101}}, 2},
        {"move_two_trim Y4 Y6 Y5 X2 6",
         [](TestAssembler& t) { t.emit_move_two_trim(y_reg(4), y_reg(6), y_reg(5), x_reg(2), w(6)); },
         {{'y', 0, 104}, {'x', 2, 105}}, 6},
        {"move_two_trim Y2 X7 Y3 Y5 5",
         [](TestAssembler& t) { t.emit_move_two_trim(y_reg(2), x_reg(7), y_reg(3), y_reg(5), w(5)); },
         {{'x', 7, 102}, {'y', 0, 103}}, 5},
        {"move_two_trim Y2 X7 Y3 X9 40",
         [](TestAssembler& t) { t.emit_move_two_trim(y_reg(2), x_reg(7), y_reg(3), x_reg(9), w(36)); },
         {{'x', 7, 102}, {'x', 9, 103}}, 36},
        {"store_two_values 1 Y2 2 Y3",
         [](TestAssembler& t) { t.emit_store_two_values(immed(make_small(1)), y_reg(2), immed(make_small(2)), y_reg(3)); },
         {{'y', 2, 1}, {'y', 3, 2}}, 0},
        {"store_two_values 1 Y3 2 Y2",
         [](TestAssembler& t) { t.emit_store_two_values(immed(make_small(1)), y_reg(3), immed(make_small(2)), y_reg(2)); },
         {{'y', 3, 1}, {'y', 2, 2}}, 0},
        {"store_two_values X0 X1 X1 X0 (crossed)",
         [](TestAssembler& t) { t.emit_store_two_values(x_reg(0), x_reg(1), x_reg(1), x_reg(0)); },
         {{'x', 1, 0}, {'x', 0, 1}}, 0},
        {"store_two_values X0 Y0 X1 X0",
         [](TestAssembler& t) { t.emit_store_two_values(x_reg(0), y_reg(0), x_reg(1), x_reg(0)); },
         {{'y', 0, 0}, {'x', 0, 1}}, 0},
        {"load_two_xregs Y4 X0 Y5 X7",
         [](TestAssembler& t) { t.emit_load_two_xregs(y_reg(4), x_reg(0), y_reg(5), x_reg(7)); },
         {{'x', 0, 104}, {'x', 7, 105}}, 0},
        {"load_two_xregs X8 X1 X9 X2",
         [](TestAssembler& t) { t.emit_load_two_xregs(x_reg(8), x_reg(1), x_reg(9), x_reg(2)); },
         {{'x', 1, 8}, {'x', 2, 9}}, 0},
    });
}

TEST(MoveEmitters, SwapsAndRotations)
{
    run_move_cases({
        {"swap X0 Y7", [](TestAssembler& t) { t.emit_swap(x_reg(0), y_reg(7)); }, {{'x', 0, 107}, {'y', 7, 0}}, 0},
        {"swap Y7 X0", [](TestAssembler& t) { t.emit_swap(y_reg(7), x_reg(0)); }, {{'x', 0, 107}, {'y', 7, 0}}, 0},
        {"swap Y1 Y2", [](TestAssembler& t) { t.emit_swap(y_reg(1), y_reg(2)); }, {{'y', 1, 102}, {'y', 2, 101}}, 0},
        {"swap X1 X2", [](TestAssembler& t) { t.emit_swap(x_reg(1), x_reg(2)); }, {{'x', 1, 2}, {'x', 2, 1}}, 0},
        {"swap X8 X6", [](TestAssembler& t) { t.emit_swap(x_reg(8), x_reg(6)); }, {{'x', 8, 6}, {'x', 6, 8}}, 0},
        {"swap X9 Y30", [](TestAssembler& t) { t.emit_swap(x_reg(9), y_reg(30)); }, {{'x', 9, 130}, {'y', 30, 9}}, 0},
        {"swap2 X0 X1 X2", [](TestAssembler& t) { t.emit_swap2(x_reg(0), x_reg(1), x_reg(2)); },
         {{'x', 0, 1}, {'x', 1, 2}, {'x', 2, 0}}, 0},
        {"swap2 Y0 X7 Y1", [](TestAssembler& t) { t.emit_swap2(y_reg(0), x_reg(7), y_reg(1)); },
         {{'y', 0, 7}, {'x', 7, 101}, {'y', 1, 100}}, 0},
        {"swap3 X0 Y0 X8 Y1",
         [](TestAssembler& t) { t.emit_swap3(x_reg(0), y_reg(0), x_reg(8), y_reg(1)); },
         {{'x', 0, 100}, {'y', 0, 8}, {'x', 8, 101}, {'y', 1, 0}}, 0},
        {"swap4 Y2 Y3 X3 X4 X10",
         [](TestAssembler& t) { t.emit_swap4(y_reg(2), y_reg(3), x_reg(3), x_reg(4), x_reg(10)); },
         {{'y', 2, 103}, {'y', 3, 3}, {'x', 3, 4}, {'x', 4, 10}, {'x', 10, 102}}, 0},
    });
}

// ---------------------------------------------------------------------------
// Lists and tuples

std::vector<Term> list_elements(Term list, Term* tail)
{
    std::vector<Term> v;
    while (is_list(list)) {
        v.push_back(list_val(list)[0]);
        list = list_val(list)[1];
    }
    *tail = list;
    return v;
}

TEST(ListEmitters, BuildAndTakeApart)
{
    Snippets s;
    // 0: X2 = [X0 | X1]; X3, X4 = head and tail of X2; Y0 = hd X2, X9 = tl X2.
    s.add([](TestAssembler& t) {
        t.emit_test_heap(w(2), w(2));
        t.emit_put_list(x_reg(0), x_reg(1), x_reg(2));
        t.emit_get_list(x_reg(2), x_reg(3), x_reg(4));
        t.emit_get_hd(x_reg(2), y_reg(0));
        t.emit_get_tl(x_reg(2), x_reg(9));
    });
    // 1: X8 = [Y1, Y0 | X0] (put_list2 of Y0, Y1 and tail X0); get_list X8
    //    into Y5 and Y6; get_list with both destinations X0 keeps the tail.
    s.add([](TestAssembler& t) {
        t.emit_put_list2(y_reg(0), y_reg(1), x_reg(0), x_reg(8));
        t.emit_get_list(x_reg(8), y_reg(5), y_reg(6));
        t.emit_get_list(x_reg(8), x_reg(0), x_reg(0));
    });
    // 2: put_list_deallocate Y0, X1 -> X0, 2 (fused); 3: the same with 40.
    s.add([](TestAssembler& t) { t.emit_put_list_deallocate(y_reg(0), x_reg(1), x_reg(0), w(2)); });
    s.add([](TestAssembler& t) { t.emit_put_list_deallocate(y_reg(0), x_reg(1), x_reg(0), w(40)); });
    // 4: tail Y0 fused, head an immediate; destination in memory.
    s.add([](TestAssembler& t) { t.emit_put_list_deallocate(immed(am_true), y_reg(0), x_reg(7), w(3)); });
    s.generate();

    JitMachine m;
    x(m)[0] = make_small(1);
    x(m)[1] = NIL;
    s.run(0, m);
    Term tail;
    EXPECT_EQ(list_elements(x(m)[2], &tail), std::vector<Term>{make_small(1)});
    EXPECT_EQ(tail, NIL);
    EXPECT_EQ(list_val(x(m)[2]), m.heap);
    EXPECT_EQ(m.proc.htop, m.heap + 2);
    EXPECT_EQ(x(m)[3], make_small(1));
    EXPECT_EQ(x(m)[4], NIL);
    EXPECT_EQ(m.stack[0], make_small(1));
    EXPECT_EQ(x(m)[9], NIL);

    JitMachine m1;
    x(m1)[0] = am_nil;
    m1.stack[0] = am_false;  // a
    m1.stack[1] = am_true;   // b
    s.run(1, m1);
    EXPECT_EQ(list_elements(x(m1)[8], &tail), (std::vector<Term>{am_true, am_false}));
    EXPECT_EQ(tail, am_nil);
    EXPECT_EQ(m1.stack[5], am_true);
    EXPECT_TRUE(is_list(m1.stack[6]));
    EXPECT_EQ(x(m1)[0], m1.stack[6]);

    for (int i : {2, 3}) {
        SCOPED_TRACE(i);
        JitMachine m2;
        m2.stack[0] = am_ok;
        x(m2)[1] = NIL;
        s.run(i, m2);
        EXPECT_EQ(m2.proc.stop, m2.stack + (i == 2 ? 2 : 40));
        EXPECT_EQ(list_elements(x(m2)[0], &tail), std::vector<Term>{am_ok});
    }
    JitMachine m4;
    m4.stack[0] = NIL;
    s.run(4, m4);
    EXPECT_EQ(m4.proc.stop, m4.stack + 3);
    EXPECT_EQ(list_elements(x(m4)[7], &tail), std::vector<Term>{am_true});
}

TEST(ListEmitters, IsNonemptyListBranchesForEverythingElse)
{
    TestAssembler t("jit_lists", 2);
    fragments().provide(t);
    Label entry = t.begin_snippet();
    t.a.mov(t.CARG1, imm(1));
    t.emit_is_nonempty_list(ArgLabel(ArgVal(ArgValKind::Label, 1)), x_reg(0));
    t.a.mov(t.CARG1, imm(0));
    t.bind_veneer_target(t.rawLabels.at(1));
    t.end_snippet();
    t.generate();

    Term words[4] = {make_arityval(1), am_ok, make_small(1), NIL};
    struct Case {
        Term term;
        UWord branched;
    } cases[] = {{NIL, 1}, {am_ok, 1}, {make_small(-1), 1}, {make_boxed(words), 1}, {make_list(words + 2), 0}};
    for (const Case& c : cases) {
        JitMachine m;
        x(m)[0] = c.term;
        EXPECT_EQ(t.run(entry, m), c.branched) << std::hex << c.term;
    }
}

TEST(TupleEmitters, BuildReadAndSetElements)
{
    Snippets s;
    // 0: X1 = {a, a, a, a}.
    s.add([](TestAssembler& t) {
        ArgVal e[] = {immed(am_y), immed(am_y), immed(am_y), immed(am_y)};
        t.emit_put_tuple2(x_reg(1), w(make_arityval(4)), e);
    });
    // 1: Y2 = {X0, Y1, 5, X8, X9}; then read it back: X2 = element 1 (via
    //    the pointer), X10 = element 3, X3/X4 = elements 4 and 5, X5 <- X0
    //    swapped with element 2 into X0; element 3 set to ok.
    s.add([](TestAssembler& t) {
        ArgVal e[] = {x_reg(0), y_reg(1), immed(make_small(5)), x_reg(8), x_reg(9)};
        t.emit_put_tuple2(y_reg(2), w(make_arityval(5)), e);
        t.emit_load_tuple_ptr(y_reg(2));
        t.emit_i_get_tuple_element(y_reg(2), w(8), x_reg(2));
        t.emit_i_get_tuple_element(y_reg(2), w(24), x_reg(10));
        t.emit_get_two_tuple_elements(y_reg(2), w(32), x_reg(3), x_reg(4));
        t.emit_get_tuple_element_swap(y_reg(2), w(16), x_reg(5), x_reg(0));
        t.emit_set_tuple_element(immed(am_ok), y_reg(2), w(24));
    });
    s.generate();

    JitMachine m;
    s.run(0, m);
    ASSERT_TRUE(is_tuple_arity(x(m)[1], 4));
    EXPECT_EQ(boxed_val(x(m)[1]), m.heap);
    EXPECT_EQ(m.proc.htop, m.heap + 5);
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(tuple_val(x(m)[1])[i], am_y);

    JitMachine m1;
    x(m1)[0] = am_true;
    m1.stack[1] = am_false;
    x(m1)[8] = make_small(8);
    x(m1)[9] = NIL;
    s.run(1, m1);
    Term tuple = m1.stack[2];
    ASSERT_TRUE(is_tuple_arity(tuple, 5));
    EXPECT_EQ(m1.proc.htop, m1.heap + 6);
    const Term* e = tuple_val(tuple);
    EXPECT_EQ(e[1], am_true);
    EXPECT_EQ(e[2], am_false);
    EXPECT_EQ(e[3], am_ok);  // set
    EXPECT_EQ(e[4], make_small(8));
    EXPECT_EQ(e[5], NIL);
    EXPECT_EQ(x(m1)[2], am_true);
    EXPECT_EQ(x(m1)[10], make_small(5));
    EXPECT_EQ(x(m1)[3], make_small(8));
    EXPECT_EQ(x(m1)[4], NIL);
    EXPECT_EQ(x(m1)[5], am_true);
    EXPECT_EQ(x(m1)[0], am_false);
}

TEST(ProcessEmitters, SelfNodeAndTheDictionary)
{
    NodeEntry this_node{};
    this_node.sysname = am_nonode_at_nohost;
    NodeEntry* saved = qrts_this_node;
    qrts_this_node = &this_node;
    Snippets s;
    s.add([](TestAssembler& t) {
        t.emit_self(x_reg(0));
        t.emit_self(x_reg(7));
        t.emit_node(y_reg(0));
        t.emit_node(x_reg(1));
        t.emit_i_get(immed(am_keys), x_reg(4));
        t.emit_i_get_hash(immed(am_keys), w(12345), x_reg(8));
    });
    s.generate();
    JitMachine m;
    m.proc.id = make_internal_pid_data(77);
    x(m)[5] = make_small(5);
    s.run(0, m);
    EXPECT_EQ(x(m)[0], m.proc.id);
    EXPECT_EQ(x(m)[7], m.proc.id);
    EXPECT_EQ(m.stack[0], am_nonode_at_nohost);
    EXPECT_EQ(x(m)[1], am_nonode_at_nohost);
    EXPECT_EQ(x(m)[4], am_undefined);  // no dictionary: no key
    EXPECT_EQ(x(m)[8], am_undefined);
    EXPECT_EQ(x(m)[5], make_small(5));  // survives the call
    qrts_this_node = saved;
}

TEST(HeapEmitters, ErrorsRaise)
{
    Snippets s;
    s.add([](TestAssembler& t) { t.emit_error(QRTS_FREASON_BADARG); });
    s.add([](TestAssembler& t) { t.emit_error(QRTS_FREASON_ERROR, immed(am_badopt)); });
    s.generate();
    JitMachine m;
    EXPECT_EQ(s.run(0, m), RAISED);
    EXPECT_EQ(m.proc.fail_reason, (Uint)QRTS_FREASON_BADARG);
    JitMachine m1;
    EXPECT_EQ(s.run(1, m1), RAISED);
    EXPECT_EQ(m1.proc.fail_reason, (Uint)QRTS_FREASON_ERROR);
    EXPECT_EQ(m1.proc.fvalue, am_badopt);
}

// A heap test short of room runs the collector through the shared fragment:
// the live X registers are its roots (a list in X0 moves with the heap), it
// is asked for the need, and the code goes on with that much room.
TEST(HeapEmitters, AShortHeapCollects)
{
    GcTestProcess tp(40);
    tp.take(30);  // garbage
    Term* cell = tp.take(2);
    Term list = CONS(cell, make_small(42), NIL);
    TestAssembler t("jit_gc", 1, 0, nullptr, test_global_assembler());
    Label entry = t.begin_snippet();
    t.emit_test_heap(w(10), w(1));
    t.a.mov(t.CARG1, t.XREG[0]);
    t.end_snippet();
    t.generate();
    alignas(QRTS_SCHED_REGS_ALIGNMENT) static QrtsSchedulerRegisters regs;
    memset((void*)&regs, 0, sizeof regs);
    regs.x_reg_array[0] = list;
    auto fn = (UWord(*)(QrtsSchedulerRegisters*, process*))t.getCode(entry);
    Term moved = fn(&regs, tp.p);
    ASSERT_TRUE(is_list(moved));
    EXPECT_NE(moved, list);
    EXPECT_EQ(CAR(list_val(moved)), make_small(42));
    EXPECT_GE(tp.free_words(), 10u + 4u);
    EXPECT_TRUE(gc_heap_ok(tp.p, &moved, 1));
}

}  // namespace

namespace {

// The listing of a module shows the forms the emitters choose.
TEST(DataEmitterListing, ShowsTheChosenForms)
{
    ScratchDirectory dir;
    drux_jit_set_asm_dump(true);
    {
        TestAssembler t("listed");
        fragments().provide(t);
        t.begin_snippet();
        t.emit_test_heap(w(10), w(0));
        t.emit_allocate(w(3), w(2));
        t.emit_init_yregs(w(8), std::vector<ArgVal>{y_reg(0), y_reg(1), y_reg(2), y_reg(3), y_reg(4), y_reg(5),
                                                    y_reg(6), y_reg(7)});
        t.emit_move_trim(y_reg(0), x_reg(0), w(3));
        t.emit_move_trim(x_reg(7), y_reg(3), w(3));
        t.emit_move_two_trim(y_reg(0), x_reg(0), y_reg(1), x_reg(1), w(2));
        t.emit_swap(x_reg(0), y_reg(7));
        t.emit_put_list(x_reg(0), x_reg(1), x_reg(2));
        t.emit_get_list(x_reg(2), x_reg(3), x_reg(4));
        t.emit_load_tuple_ptr(x_reg(1));
        t.emit_get_two_tuple_elements(x_reg(1), w(8), x_reg(2), x_reg(3));
        t.emit_deallocate(w(3));
        const ArgVal allocate[] = {word(2), word(2)}, store[] = {x_reg(0), y_reg(0), x_reg(1), y_reg(1)};
        t.emit(DRUX_OP_allocate_tt, allocate);
        t.emit(DRUX_OP_store_two_values_sdsd, store);
        t.end_snippet();
        t.generate();
    }
    drux_jit_set_asm_dump(false);
    std::string listing = read_file("listed.asm");
    // STOP is x20, HTOP x23, X0..X4 x25..x28 and x15, SCRATCH1 x8, CARG1
    // x0, CARG3 and CARG4 x2 and x3, ADDR_SCRATCH x14.
    const char* forms[] = {
        "add x2, x23, 112\n    sub x14, x20, x2\n    tbz x14, 63",  // test_heap 10
        "mov x3, xzr\n    bl",                         // live 0
        "sub x20, x20, 24\n",                          // allocate 3
        "movi v0.2d, -1\n    stp q0, q0, [x20]\n    stp q0, q0, [x20, 32]\n",  // init_yregs Y0..Y7
        "ldr x25, [x20], 24\n",                        // move_trim Y0 -> X0, 3
        "str x8, [x20, 24]!\n",                        // move_trim X7 -> Y3, 3
        "ldp x25, x26, [x20], 16\n",                   // move_two_trim Y0 X0 Y1 X1, 2
        "ldr x8, [x20, 56]\n    str x25, [x20, 56]\n    mov x25, x8\n",  // swap X0 Y7
        "stp x25, x26, [x23], 16\n    sub x27, x23, 15\n",  // put_list
        "and x8, x27, -8\n    ldp x28, x15, [x8]\n",  // get_list
        "and x0, x26, -8\n    ldp x27, x28, [x0, 8]\n",  // load_tuple_ptr, get_two_tuple_elements
        "add x20, x20, 24\n",                          // deallocate 3
        "# store_two_values_sdsd\n    stp x25, x26, [x20, -16]!\n",  // allocate 2, Y0 and Y1
    };
    for (const char* form : forms)
        EXPECT_NE(listing.find(form), std::string::npos) << form << "\nin\n" << listing;
}

}  // namespace
