// Generating a module: the code header and its function table, the patching
// of catches, literals and the other slots, generation into a buffer, and the
// code ranges for external tools.
#include "drux/code/drux_catches.h"
#include "tests/drux/jit/jit_test_support.h"

using namespace asmjit;

namespace {

TEST(CodeHeader, LayoutAndFunctionTable)
{
    for (bool with_on_load : {false, true}) {
        TestAssembler t("hdr", 7, 3);
        EXPECT_EQ(t.offset(), 160 + 8 * 3);
        for (int k = 0; k < 3; k++)
            emit_function(t, k, "f", k);
        if (with_on_load)
            t.onLoad = t.rawLabels.at(4);  // function 1's entry

        drux_code_header in = {};
        in.num_functions = 3;
        in.attr_size = 11;
        in.coverage_mode = DRUX_COVERAGE_FUNCTION_COUNTERS;
        in.debugger_flags = 7;
        in.md5_ptr = (const byte*)0x1234;
        in.functions[0] = (const void*)0x5678;
        t.generate(&in);
        ASSERT_EQ(t.errors, 0) << t.last_error;

        const drux_code_header* h = t.exec_header;
        EXPECT_EQ((const void*)h, t.getBaseAddress());
        EXPECT_EQ(h, t.getCodeHeader());
        EXPECT_EQ((void*)t.rw_header, (void*)t.rw);
        EXPECT_EQ(h->num_functions, 3u);
        EXPECT_EQ(h->attr_size, 11u);
        EXPECT_EQ(h->coverage_mode, (UWord)DRUX_COVERAGE_FUNCTION_COUNTERS);
        EXPECT_EQ(h->debugger_flags, 7u);
        EXPECT_EQ(h->md5_ptr, (const byte*)0x1234);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(h->functions[k], t.getCode(2 * k + 1));
            auto entry = (UWord(*)())((const char*)h->functions[k] + 40);
            EXPECT_EQ(entry(), (UWord)k);
        }
        // The last word: the end of the text, behind the stubs that follow
        // the functions.
        EXPECT_EQ((const char*)h->functions[3], t.textEnd());
        EXPECT_GT((const char*)h->functions[3], (const char*)t.getCode(t.codeEnd));

        const void* on_load = with_on_load ? h->functions[1] : nullptr;
        EXPECT_EQ(h->on_load, on_load);
        EXPECT_EQ(t.getOnLoad(), on_load);
    }
}

// Each catch slot gets the catch term of the index the staging catch table
// gives its handler; the last index heads the module's chain, -1 without
// catches.
TEST(CodeHeader, CatchesArePatchedIntoTheirSlots)
{
    for (int catches : {0, 3}) {
        TestAssembler t("catches", 4);
        Label entry = t.begin_snippet();
        for (int i = 0; i < catches; i++)
            t.copy_to_register(x_reg(10 + i), ArgVal(ArgValKind::Catch, (UWord)(1 + i)));
        t.end_snippet();
        for (int i = 1; i < 4; i++) {
            t.bind_veneer_target(t.rawLabels.at(i));
            t.a.nop();
        }
        t.generate();
        ASSERT_EQ(t.errors, 0) << t.last_error;

        drux_catches_start_staging();
        const int head = t.patchCatches(t.rw);
        JitMachine m;
        t.run(entry, m);
        for (int i = 0; i < catches; i++) {
            const Term catch_term = m.regs.x_reg_array[10 + i];
            ASSERT_TRUE(is_catch(catch_term));
            EXPECT_EQ(drux_catches_car_staging(catch_val(catch_term)), t.getCode(1 + i));
        }
        EXPECT_EQ(head, catches ? (int)catch_val(m.regs.x_reg_array[10 + catches - 1]) : -1);
        drux_catches_end_staging(0);
    }
}

// A literal loaded in three places too far apart for one slot is patched in
// each of its slots.
TEST(CodeHeader, EverySlotOfALiteralIsPatched)
{
    const Term literal = make_small(314);
    TestAssembler t;
    Label entry = t.begin_snippet();
    for (int i = 0; i < 3; i++) {
        t.copy_to_register(x_reg(10 + i), ArgVal(ArgValKind::Literal, 4));
        t.pad(70 * 1024);
    }
    t.end_snippet();
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;
    EXPECT_EQ(t.literals.at(4).size(), 3u);
    t.patchLiteral(t.rw, 4, literal);
    JitMachine m;
    t.run(entry, m);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(m.regs.x_reg_array[10 + i], literal);
}

// Code generated straight into a buffer (a stub written over a function).
TEST(CodeHeaderDeathTest, CodeIntoABuffer)
{
    TestAssembler t;
    Label entry = t.begin_snippet();
    t.copy_to_register(x_reg(0), word(0x123456789A));
    t.end_snippet();
    t.emit_int_code_end();

    void *rx, *rw;
    ASSERT_EQ(drux_jit_alloc(4096, &rx, &rw), kErrorOk);
    EXPECT_DEATH(t.codegen(rw, t.code.codeSize() - 1), "code.codeSize\\(\\) <= len");
    t.codegen(rw, 4096);
    drux_jit_flush_icache(rx, 4096);
    EXPECT_EQ(t.getBaseAddress(), rw);
    // It runs from the buffer's executable view.
    JitMachine m;
    auto fn = (UWord(*)(QrtsSchedulerRegisters*, process*))((const char*)rx + t.labelOffset(entry));
    fn(&m.regs, &m.proc);
    EXPECT_EQ(m.regs.x_reg_array[0], 0x123456789Au);
}

// A character list of the text, on the given heap.
Term char_list(std::vector<Term>& heap, const std::u32string& text)
{
    heap.resize(2 * text.size() + 1);
    Term list = NIL;
    for (size_t i = text.size(); i-- > 0;) {
        heap[2 * i] = make_small(text[i]);
        heap[2 * i + 1] = list;
        list = make_list(&heap[2 * i]);
    }
    return list;
}

// Code ranges: the header, each function's prologue and body with its line
// records, the footer. A file name too long for a range is shortened.
TEST(CodeHeaderDeathTest, CodeRangesForTools)
{
    std::vector<Term> heap0, heap1;
    Term fnames[2] = {char_list(heap0, U"m.q"), char_list(heap1, std::u32string(1500, U'\u00e9'))};

    for (const char* module : {"meta", "qrts_druxasm"}) {
        SCOPED_TRACE(module);
        TestAssembler t(module, 5, 2);
        emit_function(t, 0, "f", 1);
        Label line_a = t.a.newLabel(), line_b = t.a.newLabel();
        t.a.bind(line_a);
        t.a.nop();
        t.a.bind(line_b);
        t.a.nop();
        emit_function(t, 1, "g", 2);
        drux_code_header in = {};
        in.num_functions = 2;
        t.generate(&in);
        ASSERT_EQ(t.errors, 0) << t.last_error;

        // Records: two in function 0 (the second without a location), one
        // in function 1, then the end.
        const void* addresses[] = {t.getCode(line_a), t.getCode(line_b), t.getCode(4), t.exec_header->functions[2]};
        Uint32 locations[] = {5, 0, (1 << 24) | 12, 0};
        alignas(8) byte table_space[sizeof(DruxLineTable) + 2 * sizeof(void*)];
        auto* lines = (DruxLineTable*)table_space;
        lines->fname_ptr = fnames;
        lines->loc_size = 4;
        lines->loc_tab.p4 = locations;
        lines->func_tab[0] = &addresses[0];
        lines->func_tab[1] = &addresses[2];
        lines->func_tab[2] = &addresses[3];
        t.rw_header->line_table = lines;

        std::vector<AsmRange> ranges = t.metadata_ranges(t.exec_header);
        const char* base = (const char*)t.getBaseAddress();
        const char* f = (const char*)t.exec_header->functions[0];
        const char* g = (const char*)t.exec_header->functions[1];
        size_t prologue = strcmp(module, "qrts_druxasm") == 0 ? 40 : 44;
        std::string m = module;
        struct Expected {
            std::string name;
            const void* start;
            const void* stop;
        } expected[] = {
            {m + "::codeHeader", base, &t.exec_header->functions[2]},
            {"mod:f/1-CodeInfoPrologue", f, f + prologue},
            {"mod:f/1", f + prologue, g},
            {"mod:g/2-CodeInfoPrologue", g, g + prologue},
            {"mod:g/2", g + prologue, t.getCode(t.codeEnd)},
            {m + "::codeFooter", t.getCode(t.codeEnd), base + t.code.codeSize()},
        };
        ASSERT_EQ(ranges.size(), std::size(expected));
        for (size_t i = 0; i < ranges.size(); i++) {
            EXPECT_EQ(ranges[i].name, expected[i].name);
            EXPECT_EQ(ranges[i].start, expected[i].start) << i;
            EXPECT_EQ(ranges[i].stop, expected[i].stop) << i;
        }
        ASSERT_EQ(ranges[2].lines.size(), 1u);
        EXPECT_EQ(ranges[2].lines[0].start, addresses[0]);
        EXPECT_EQ(ranges[2].lines[0].file, "m.q");
        EXPECT_EQ(ranges[2].lines[0].line, 5u);
        ASSERT_EQ(ranges[4].lines.size(), 1u);
        EXPECT_EQ(ranges[4].lines[0].line, 12u);
        std::string shortened;
        for (int i = 0; i < 510; i++)
            shortened += "\u00e9";
        EXPECT_EQ(ranges[4].lines[0].file, shortened);
        t.register_metadata(t.exec_header);

        // A file name that is no list at all is a corrupt line table.
        Term bad[2] = {fnames[0], make_small(1)};
        lines->fname_ptr = bad;
        EXPECT_DEATH(t.metadata_ranges(t.exec_header), "is_nil\\(fname\\) \\|\\| is_list\\(fname\\)");
    }
}

}  // namespace
