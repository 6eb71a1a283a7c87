// Loading assembled listings into generated code: what an installed module
// looks like (its code header, exports, funs, catches, code range, line
// table, literals, coverage), and the load errors of the back end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drux/code/drux_load.h"
#include "drux/code/drux_load_settings.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_fun.h"
#include "drux/code/qrts_module.h"
#include "drux/code/qrts_ranges.h"
#include "drux/term/qrts_atom.h"
#include "sys/start/qrts_layers.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tools/qasm/qasm.h"

namespace {

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// The data of a chunk of a module file.
uint8_t* chunk_of(std::vector<uint8_t>& bytes, const char* id)
{
    for (size_t i = 12; i + 8 <= bytes.size();) {
        uint32_t s = (uint32_t)bytes[i + 4] << 24 | bytes[i + 5] << 16 | bytes[i + 6] << 8 | bytes[i + 7];
        if (memcmp(&bytes[i], id, 4) == 0)
            return &bytes[i + 8];
        i += 8 + ((s + 3) & ~3u);
    }
    return nullptr;
}

void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (24 - 8 * i));
}

class LoadBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        test_boot_code_tables();
        test_register_bif_exports();
    }

    static std::vector<uint8_t> assemble(const std::string& text)
    {
        std::vector<uint8_t> out;
        std::string error;
        EXPECT_TRUE(qasm::assemble(text, "t.qasm", out, error)) << error;
        return out;
    }

    // Loads a module file into a staging period that is then committed:
    // the loader's answer, and its report.
    static Term load(const std::vector<uint8_t>& bytes, const char* module, std::string* report = nullptr)
    {
        Term mod = atom(module);
        qrts_start_staging_code_ix(1);
        testing::internal::CaptureStderr();
        Term result = qrts_preload_module(nullptr, 0, NIL, &mod, bytes.data(), bytes.size());
        std::string err = load_report_text(testing::internal::GetCapturedStderr());
        qrts_end_staging_code_ix();
        qrts_commit_staging_code_ix();
        if (report)
            *report = err;
        else
            EXPECT_EQ(err, "");
        return result;
    }

    // Prepares only, then drops the prepared code: the answer and the report.
    static Term prepare(const std::vector<uint8_t>& bytes, const char* module, std::string* report)
    {
        MagicBinary* mb = qrts_alloc_loader_state();
        Term mod = atom(module);
        testing::internal::CaptureStderr();
        Term result = qrts_prepare_loading(mb, nullptr, NIL, &mod, bytes.data(), bytes.size());
        *report = load_report_text(testing::internal::GetCapturedStderr());
        if (result == NIL)
            drux_load_prepared_free(mb);
        return result;
    }

    static const QrtsModuleInstance& current(const char* module)
    {
        const QrtsModule* m = qrts_get_module(atom(module), qrts_active_code_ix());
        EXPECT_NE(m, nullptr);
        return m->curr;
    }

    static const void* export_address(const char* module, const char* function, Uint arity)
    {
        const unsigned ix = qrts_active_code_ix();
        const export_* ep = qrts_find_export_entry(atom(module), atom(function), arity, ix);
        return ep ? ep->addresses[ix] : nullptr;
    }

    // The entry of function i: behind its 40-byte information block.
    static const void* function_entry(const drux_code_header* hdr, int i)
    {
        return (const char*)hdr->functions[i] + 40;
    }
};

// A module of two functions with a literal, strings, attributes and
// locations. Every instruction's emitter that is not built yet is a
// stand-in, which fails only when reached: loading works.
TEST_F(LoadBackendTest, AModuleIsInstalledInGeneratedCode)
{
    const Uint size_before = qrts_total_code_size;
    std::vector<uint8_t> bytes = assemble(R"(module lb_main
export f/1 g/0
attributes [{vsn, [7]}]
compile_info [{options, []}]
strings "hello"

function f/1 loc("lb.q", 7)
    allocate 1 1
    init_yregs (y0)
    move {point, 1, 2} x0
    line loc("lb.q", 9)
    call_ext 1 lists:reverse/1
    deallocate 1
    return

function g/0 loc("lb.q", 20)
    move ok x0
    return
)");
    ASSERT_EQ(load(bytes, "lb_main"), NIL);

    const QrtsModuleInstance& inst = current("lb_main");
    const drux_code_header* hdr = inst.code_hdr;
    ASSERT_NE(hdr, nullptr);
    EXPECT_EQ(inst.executable_region, (const void*)hdr);
    EXPECT_EQ(inst.unsealed, 0);
    EXPECT_EQ(qrts_total_code_size - size_before, (Uint)inst.code_length);
    ASSERT_EQ(hdr->num_functions, 2u);
    const char *start = (const char*)hdr, *end = start + inst.code_length;

    // Exports point at their functions' entries in the generated code, and
    // the code range maps them back to their functions.
    const char* names[] = {"f", "g"};
    for (int i = 0; i < 2; i++) {
        const void* address = export_address("lb_main", names[i], 1 - i);
        EXPECT_EQ(address, function_entry(hdr, i)) << names[i];
        EXPECT_TRUE(start < (const char*)address && (const char*)address < end);
        const QrtsCodeMFA_* mfa = qrts_find_function_from_pc(address);
        ASSERT_NE(mfa, nullptr);
        EXPECT_EQ(mfa->module, atom("lb_main"));
        EXPECT_EQ(mfa->function, atom(names[i]));
        EXPECT_EQ(mfa->arity, (Uint)(1 - i));
    }

    // The import became an export stub.
    EXPECT_NE(qrts_find_export_entry(atom("lists"), atom("reverse"), 1, qrts_active_code_ix()), nullptr);

    // The tables copied into the code, and the literal in the literal area.
    ASSERT_NE(hdr->attr_ptr, nullptr);
    EXPECT_GT(hdr->attr_size, 0u);
    EXPECT_GT(hdr->attr_size_on_heap, 0u);
    EXPECT_EQ(memcmp(hdr->attr_ptr, chunk_of(bytes, "Attr"), hdr->attr_size), 0);
    ASSERT_NE(hdr->compile_ptr, nullptr);
    EXPECT_GT(hdr->compile_size_on_heap, 0u);
    ASSERT_NE(hdr->md5_ptr, nullptr);
    DruxFile file;
    ASSERT_EQ(druxfile_read(bytes.data(), bytes.size(), &file), DRUXFILE_READ_SUCCESS);
    EXPECT_EQ(memcmp(hdr->md5_ptr, file.checksum, 16), 0);
    druxfile_free(&file);
    ASSERT_NE(hdr->literal_area, nullptr);
    bool found = false;
    for (const Term* p = hdr->literal_area->start; p + 3 <= hdr->literal_area->end; p++)
        found |= p[0] == make_arityval(3) && p[1] == atom("point") && p[2] == make_small(1) && p[3] == make_small(2);
    EXPECT_TRUE(found) << "the tuple literal lives in the literal area";

    // The line table gives each function's entry the location of its head,
    // and the code after the call its own line.
    ASSERT_NE(hdr->line_table, nullptr);
    for (int i = 0; i < 2; i++) {
        FunctionInfo fi;
        qrts_lookup_function_info(&fi, function_entry(hdr, i), 1);
        EXPECT_EQ(qrts_loc_line(fi.loc), i == 0 ? 7u : 20u) << names[i];
    }
    unsigned pos = 0;
    const void* line9 = qrts_find_next_code_for_line(hdr, 9, &pos);
    ASSERT_NE(line9, nullptr);
    FunctionInfo fi;
    qrts_lookup_function_info(&fi, line9, 1);
    EXPECT_EQ(qrts_loc_line(fi.loc), 9u);
    EXPECT_EQ(fi.mfa->function, atom("f"));
    EXPECT_EQ(hdr->coverage_mode, (UWord)DRUX_COVERAGE_NONE);
    EXPECT_EQ(hdr->coverage, nullptr);
}

// A fun without free variables: its entry gets the lambda's code (the
// function's entry) and the fun literal names the entry.
TEST_F(LoadBackendTest, FunEntriesGetTheirCode)
{
    std::vector<uint8_t> bytes = assemble(R"(module lb_fun
export f/0

function f/0
    make_fun3 lambda(g/1, 0) x0 ()
    return

function g/1
    return
)");
    ASSERT_EQ(load(bytes, "lb_fun"), NIL);
    const drux_code_header* hdr = current("lb_fun").code_hdr;
    ASSERT_NE(hdr, nullptr);
    DruxFile file;
    ASSERT_EQ(druxfile_read(bytes.data(), bytes.size(), &file), DRUXFILE_READ_SUCCESS);
    ASSERT_EQ(file.lambdas.count, 1);
    const DruxFileLambda& l = file.lambdas.entries[0];
    qmb_fun_entry* fe = qrts_fun_entry_put(atom("lb_fun"), (Sint32)l.old_uniq, 0, file.checksum, l.index, 1);
    druxfile_free(&file);
    EXPECT_EQ(fe->addresses[qrts_active_code_ix()], function_entry(hdr, 1));

    bool named = false;
    for (const Term* p = hdr->literal_area->start; p < hdr->literal_area->end; p++)
        named |= is_header(*p) && (*p & _HEADER_SUBTAG_MASK) == FUN_SUBTAG && ((const FunThing*)p)->entry.fe == fe;
    EXPECT_TRUE(named);
}

// A fun with free variables: its entry gets the code of its lambda's
// trampoline, which unpacks the environment before the body.
TEST_F(LoadBackendTest, AFunWithFreeVariablesLoads)
{
    std::vector<uint8_t> bytes = assemble(R"(module lb_closure
export f/1

function f/1
    make_fun3 lambda(g/2, 1) x0 (x0)
    return

function g/2
    return
)");
    ASSERT_EQ(load(bytes, "lb_closure"), NIL);
    const QrtsModuleInstance& inst = current("lb_closure");
    ASSERT_NE(inst.code_hdr, nullptr);
    DruxFile file;
    ASSERT_EQ(druxfile_read(bytes.data(), bytes.size(), &file), DRUXFILE_READ_SUCCESS);
    const DruxFileLambda& l = file.lambdas.entries[0];
    qmb_fun_entry* fe = qrts_fun_entry_put(atom("lb_closure"), (Sint32)l.old_uniq, 0, file.checksum, l.index, 1);
    druxfile_free(&file);
    const char* code = (const char*)fe->addresses[qrts_active_code_ix()];
    const char* start = (const char*)inst.executable_region;
    EXPECT_TRUE(start <= code && code < start + inst.code_length);
    EXPECT_NE((const void*)code, function_entry(inst.code_hdr, 1)) << "a trampoline of its own";
}

// A module with an on_load function: its exports wait in their trampolines.
TEST_F(LoadBackendTest, OnLoadCodeDefersItsExports)
{
    std::vector<uint8_t> bytes = assemble(R"(module lb_onload
export f/0

function f/0
    return

function init/0
    on_load
    return
)");
    ASSERT_EQ(load(bytes, "lb_onload"), am_on_load);
    const QrtsModule* m = qrts_get_module(atom("lb_onload"), qrts_active_code_ix());
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->on_load, nullptr);
    const drux_code_header* hdr = m->on_load->code_hdr;
    ASSERT_NE(hdr, nullptr);
    EXPECT_EQ(hdr->on_load, hdr->functions[1]);
    const export_* ep = qrts_find_export_entry(atom("lb_onload"), atom("f"), 0, qrts_active_code_ix());
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->trampoline.address, function_entry(hdr, 0));
    EXPECT_NE(ep->addresses[qrts_active_code_ix()], function_entry(hdr, 0));
}

// Coverage: a file can ask for line counters whatever the runtime's mode;
// function counting follows the runtime's mode. Repeated line instructions
// for one location make one record, function heads always one each.
TEST_F(LoadBackendTest, CoverageAndLineRecords)
{
    const std::string body = R"(
function f/0 loc("c.q", 3)
    executable_line loc("c.q", 4) 4
    executable_line loc("c.q", 4) 4
    executable_line loc("c.q", 5) 5
    return

function g/0 loc("c.q", 3)
    return
)";
    std::vector<uint8_t> counted = assemble("module lb_cov\nexport f/0\nline_flags 3\n" + body);
    ASSERT_EQ(load(counted, "lb_cov"), NIL);
    const drux_code_header* hdr = current("lb_cov").code_hdr;
    ASSERT_NE(hdr, nullptr);
    EXPECT_EQ(hdr->coverage_mode, (UWord)DRUX_COVERAGE_LINE_COUNTERS);
    // Records: f's head, line 4 once, line 5, g's head.
    ASSERT_NE(hdr->line_table, nullptr);
    const DruxLineTable* lt = hdr->line_table;
    EXPECT_EQ(lt->func_tab[2] - lt->func_tab[0], 4);
    EXPECT_EQ(lt->func_tab[1] - lt->func_tab[0], 3);
    EXPECT_EQ(hdr->line_coverage_len, 4u);
    ASSERT_NE(hdr->line_coverage_valid, nullptr);
    ASSERT_NE(hdr->line_coverage_lines, nullptr);
    const byte valid[] = {0, 1, 1, 0};
    const Uint32 lines[] = {0, 4, 5, 0};
    for (int r = 0; r < 4; r++) {
        EXPECT_EQ(hdr->line_coverage_valid[r], valid[r]) << r;
        EXPECT_EQ(hdr->line_coverage_lines[r], lines[r]) << r;
    }

    const int mode = qrts_coverage_mode;
    qrts_coverage_mode = DRUX_COVERAGE_FUNCTION_COUNTERS;
    std::vector<uint8_t> functions = assemble("module lb_fcov\nexport f/0\n" + body);
    Term result = load(functions, "lb_fcov");
    qrts_coverage_mode = mode;
    ASSERT_EQ(result, NIL);
    hdr = current("lb_fcov").code_hdr;
    EXPECT_EQ(hdr->coverage_mode, (UWord)DRUX_COVERAGE_FUNCTION_COUNTERS);
    EXPECT_NE(hdr->coverage, nullptr);
    EXPECT_EQ(hdr->line_coverage_valid, nullptr);
}

// Faults the back end finds in a module file: each load fails with its
// report, and the prepared code (with any generated code) is released.
TEST_F(LoadBackendTest, LoadErrors)
{
    struct Case {
        const char* what;
        const char* listing;
        void (*craft)(std::vector<uint8_t>&);
        const char* report;
    };
    // Long enough for a function count of 3 to be believable.
    const std::string two = "module t\nexport f/0\nfunction f/0\nmove ok x0\nmove ok x1\nmove ok x2\nreturn\n"
                            "function g/0\nreturn\n";
    const std::vector<Case> cases = {
        {"a function of 256 arguments", "module t\nexport f/0\nfunction f/0\nreturn\nfunction g/256\nreturn\n",
         nullptr,
         "drux/drux_load(637): Error loading function t:g/256: op i_func_info: IaaI:\n  too many "
         "arguments: 256\n"},
        {"more functions than the header says", two.c_str(),
         [](std::vector<uint8_t>& b) { put_u32(chunk_of(b, "Code") + 16, 1); },
         "drux/drux_load(627): Error loading function t:f/0: op i_func_info: IaaI:\n  too many functions "
         "in module (header said 1)\n"},
        {"fewer functions than the header says", two.c_str(),
         [](std::vector<uint8_t>& b) { put_u32(chunk_of(b, "Code") + 16, 3); },
         "drux/drux_load(737): Error loading function t:g/0: op int_code_end: :\n  too few functions (2) in module (header said 3)\n"},
        {"attributes that do not decode", "module t\nexport f/0\nattributes [{a, b}]\nfunction f/0\nreturn\n",
         [](std::vector<uint8_t>& b) { chunk_of(b, "Attr")[0] = 0; },
         "drux/drux_load(1080): Error loading module t:\n  bad external term representation of module "
         "attributes\n"},
        {"more line instructions than the line table counts",
         "module t\nexport f/0\nfunction f/0 loc(1)\nline loc(2)\nreturn\n",
         [](std::vector<uint8_t>& b) { put_u32(chunk_of(b, "Line") + 8, 1); },
         "drux/drux_load(339): Error loading function t:f/0: op line: I:\n  line instruction table overflow "
         "(1/1)\n"},
        {"an export whose label is never placed", "module t\nexport f/0\nfunction f/0\nreturn\n",
         [](std::vector<uint8_t>& b) {
             uint8_t* exports = chunk_of(b, "ExpT");
             put_u32(exports + 4 + 8, 3);
             put_u32(chunk_of(b, "Code") + 12, 4);
         },
         "drux/drux_load(1004): Error loading module t:\n  label 3 is used but never defined\n"},
        {"a lambda at a label beyond the label table",
         "module t\nexport f/0\nfunction f/0\nmake_fun3 lambda(f/0, 0) x0 ()\nreturn\n",
         [](std::vector<uint8_t>& b) { put_u32(chunk_of(b, "FunT") + 4 + 8, 99); },
         "drux/drux_load(521): Error loading module t:\n  invalid label num 99 (0 < label < 3)\n"},
        {"two lambdas at one label",
         "module t\nexport f/0\nfunction f/0\nmake_fun3 lambda(f/0, 0) x0 ()\n"
         "make_fun3 lambda(g/0, 0) x0 ()\nreturn\nfunction g/0\nreturn\n",
         [](std::vector<uint8_t>& b) { put_u32(chunk_of(b, "FunT") + 4 + 24 + 8, 2); },
         "drux/drux_load(156): Error loading module t:\n  lambda already defined for label 2. To fix this, please "
         "recompile this module with an KIV 28 compiler.\n"},
        {"a lambda of arity 256 (its fun header's arity byte would overflow)",
         "module t\nexport f/0\nfunction f/0\nmake_fun3 lambda(g/1, 1) x0 (x1)\nreturn\nfunction g/1\nreturn\n",
         [](std::vector<uint8_t>& b) { put_u32(chunk_of(b, "FunT") + 4 + 4, 256); },
         "drux/drux_load(166): Error loading module t:\n  corrupt lambda table\n"},
        {"a lambda with free variables whose label is no function's entry",
         "module t\nexport f/0\nfunction f/0\nmake_fun3 lambda(g/1, 1) x0 (x1)\nreturn\nfunction g/1\nreturn\n",
         [](std::vector<uint8_t>& b) { put_u32(chunk_of(b, "FunT") + 4 + 8, 1); },
         "drux/drux_load(1106): Error loading module t:\n  code generation failed: lambda 0 has no entry\n"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = assemble(c.listing);
        if (c.craft)
            c.craft(bytes);
        std::string report;
        EXPECT_EQ(prepare(bytes, "t", &report), am_badfile) << c.what;
        EXPECT_EQ(report, std::string(c.report)) << c.what;
    }
}

}  // namespace
