// The loader's code loop and the load-time transformations, run over
// assembled listings with a back end that records each specific instruction
// it is given, and the loader's error reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/qrts_printf.h"
#include "drux/code/drux_load.h"
#include "drux/code/drux_transform.h"
#include "drux/code/qrts_export.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tools/qasm/qasm.h"

// ---------------------------------------------------------------------------
// A recording back end: the bookkeeping the transformations read (labels
// with their lambdas, BIF rows of imports, the header's flags), and a text
// line per emitted instruction.

static std::vector<std::string> emitted;
// Copied into the code header by drux_load_prepare_emit, so a test has to set it before it calls
// prepare. SetUp puts it back to 0.
static UWord test_debugger_flags;

// Writes an operand as its kind letter followed by its value, the notation the expected listings
// use: x3, f1, u12. A change of format here changes the expected strings of the tests below.
static std::string operand_text(const DruxOpArg& a)
{
    char buf[256];
    switch (a.type) {
    case DRUX_TAG_x:
    case DRUX_TAG_y:
        // The register number is the low ten bits of the value; higher bits are dropped from the
        // text. The largest number that can appear is therefore x1023, which the utf32 case
        // expects.
        qrts_snprintf(buf, sizeof buf, "%c%lu", DRUX_TAG_LETTERS[a.type], (unsigned long)(a.val & 1023));
        break;
    case DRUX_TAG_a:
        // %T is the runtime's own directive for printing a term, which the standard snprintf does
        // not know. The atom ok comes out as aok.
        qrts_snprintf(buf, sizeof buf, "a%T", (Term)a.val);
        break;
    case DRUX_TAG_n:
        return "n";
    case DRUX_TAG_i:
    case DRUX_TAG_q:
        // Printed as signed, because literal indices can be negative: the fun literal cases expect
        // q-1, which an unsigned format would turn into a huge number.
        qrts_snprintf(buf, sizeof buf, "%c%ld", DRUX_TAG_LETTERS[a.type], (long)a.val);
        break;
    case DRUX_TAG_v:
        // Hexadecimal keeps tuple header words readable. The arity stands above the low six bits,
        // so arity 1 is v0x40 and arity 3 is v0xc0.
        qrts_snprintf(buf, sizeof buf, "v0x%lx", (unsigned long)a.val);
        break;
    default:
        qrts_snprintf(buf, sizeof buf, "%c%lu", DRUX_TAG_LETTERS[a.type], (unsigned long)a.val);
        break;
    }
    return buf;
}

// Sets up, before any instruction is emitted, the tables that the transformations consult. They
// belong to the loader state and are released by drux_load_prepared_dtor.
bool drux_load_prepare_emit(DruxPreparedCode* stp)
{
    DruxFile* f = &stp->file;
    stp->labels = (DruxLoadLabel*)calloc((size_t)f->code.label_count, sizeof(DruxLoadLabel));
    // calloc leaves 0, which is a valid lambda index, so labels that start no lambda need -1 to be
    // told apart from the label of lambda 0.
    for (int i = 0; i < f->code.label_count; i++)
        stp->labels[i].lambda = -1;
    for (int i = 0; i < f->lambdas.count; i++)
        stp->labels[f->lambdas.entries[i].label].lambda = i;
    // The extra element keeps the request above zero bytes when the module has no lambdas; the
    // import table below does the same.
    stp->lambda_literals = (Sint*)calloc((size_t)f->lambdas.count + 1, sizeof(Sint));
    stp->bif_imports = (const BifEntry**)calloc((size_t)f->imports.count + 1, sizeof(BifEntry*));
    for (int i = 0; i < f->imports.count; i++) {
        const DruxFileImport& imp = f->imports.entries[i];
        export_* ep = qrts_find_export_entry(imp.module, imp.function, imp.arity, qrts_active_code_ix());
        // An import that has no export entry, or whose entry is no BIF, keeps the null row from
        // calloc. That is how quimbo:error/1 and lists:reverse/1 come to be told apart in the rule
        // cases.
        if (ep && ep->bif_number >= 0) {
            stp->bif_imports[i] = &bif_table[ep->bif_number];
            // Accumulated with |= so that a later import cannot clear the flag once load_nif/2 has
            // been seen.
            stp->may_load_nif |= ep->bif_number == BIF_quimbo_load_nif_2;
        }
    }
    // The header is zeroed and has only its debugger flags filled in; no function table is built
    // for it, as no code is generated.
    stp->load_hdr = (drux_code_header*)calloc(1, sizeof(drux_code_header));
    stp->load_hdr->debugger_flags = test_debugger_flags;
    return true;
}

// Expects stp->specific to hold the row already chosen for op, since the name comes from there and
// the operands from op. The line for a move reads "i_move_sd x6 x1".
bool drux_load_emit_op(DruxPreparedCode* stp, DruxOp* op)
{
    std::string line = opc[stp->specific].name;
    for (int i = 0; i < op->arity; i++)
        line += " " + operand_text(op->a[i]);
    emitted.push_back(line);
    // For f/1 of module t the operands are u1, at, af, u1, so operand 2 is the function's name and
    // operand 3 its arity. They are stored in the state because a real back end keeps the current
    // function there, and later instructions no longer carry it.
    if (stp->specific == DRUX_OP_i_func_info_IaaI) {
        stp->function_number++;
        stp->function = op->a[2].val;
        stp->arity = (int)op->a[3].val;
    }
    // The stream is over, so no row is current any more; -1 is no valid index into opc.
    if (stp->specific == DRUX_OP_int_code_end)
        stp->specific = -1;
    return true;
}

bool drux_load_finish_emit(DruxPreparedCode* stp) { return true; }

// The tests stop after preparation, so there is no generated code to place or link.
int drux_load_finalize_code(DruxPreparedCode* stp, QrtsModuleInstance* inst) { return 0; }

// Releases what drux_load_prepare_emit allocated together with the parsed file and the pending
// operations. The pointers are cleared and the allocator is initialised again, so the state is
// left empty and not dangling should the destructor run once more.
int drux_load_prepared_dtor(Binary* bin)
{
    DruxPreparedCode* stp = drux_load_state(qrts_binary_as_magic(bin));
    free(stp->labels);
    free(stp->lambda_literals);
    free(stp->bif_imports);
    free(stp->load_hdr);
    stp->labels = nullptr;
    stp->lambda_literals = nullptr;
    stp->bif_imports = nullptr;
    stp->load_hdr = nullptr;
    druxfile_free(&stp->file);
    druxopallocator_dtor(&stp->op_allocator);
    druxopallocator_init(&stp->op_allocator);
    return 1;
}

void drux_load_prepared_free(MagicBinary* mb)
{
    drux_load_prepared_dtor(qrts_magic_binary_as_binary(mb));
    // The contents go first, whatever the count is. fetch_sub returns the count before the
    // subtraction, so 1 means that this was the last reference; with 2 the binary stays, holding
    // an emptied state.
    if (mb->refc.fetch_sub(1) == 1)
        qrts_ref_bin_free(qrts_magic_binary_as_binary(mb));
}

// Nothing is installed, so nothing is purged.
void drux_load_purge_aux(const drux_code_header* hdr) { ADD_FAILURE() << "no purge expected"; }
void drux_load_release_code(const void* executable) { ADD_FAILURE() << "no purge expected"; }
// Nothing is installed, so there is no code to seal.
void qrts_unseal_module(QrtsModuleInstance* inst) {}
void qrts_seal_module(QrtsModuleInstance* inst) {}

namespace {

// Fixture that takes assembler text through qrts_prepare_loading and back out as the recorded
// lines. The helpers build on each other: body_of calls module_with and prepare, and prepare
// leaves its instructions in the global emitted.
class LoaderTest : public ::testing::Test {
protected:
    // The atom, export and BIF tables are global, so they are set up once for the suite. The BIF
    // exports must be registered before a module is prepared, or its imports would look like
    // ordinary functions.
    static void SetUpTestSuite()
    {
        test_boot_code_tables();
        test_register_bif_exports();
    }

    void SetUp() override
    {
        emitted.clear();
        test_debugger_flags = 0;
    }

    static std::vector<uint8_t> assemble(const std::string& text)
    {
        std::vector<uint8_t> out;
        std::string error;
        // A failed assembly is recorded without ending the test, and the bytes produced so far are
        // still returned. The assembler's message is added to the failure.
        EXPECT_TRUE(qasm::assemble(text, "t.qasm", out, error)) << error;
        return out;
    }

    // A module t whose function f/1 has the body given.
    static std::vector<uint8_t> module_with(const std::string& body, const std::string& more = "")
    {
        // f/1 takes label 1 for its function information, written @info, and label 2 for its
        // entry, written @f/1. The first label a body defines is therefore 3, which is why @a
        // shows up as f3 in the expected lines. Further functions in more follow the body.
        return assemble("module t\nexport f/1\nfunction f/1\n" + body + "\n" + more);
    }

    // Prepares the module as `module`; the result and the error report.
    static Term prepare(const std::vector<uint8_t>& bytes, std::string* report = nullptr, const char* module = "t")
    {
        MagicBinary* mb = qrts_alloc_loader_state();
        Term mod = am_atom_put(module, (Sint)strlen(module));
        // The loader writes its error report to stderr, so the capture has to surround the call.
        // It must be ended on each path, as gtest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        Term result = qrts_prepare_loading(mb, nullptr, NIL, &mod, bytes.data(), bytes.size());
        std::string err = load_report_text(testing::internal::GetCapturedStderr());
        // A caller that passes no report pointer expects a silent load, so unexpected text fails
        // the test here.
        if (report)
            *report = err;
        else
            EXPECT_EQ(err, "");
        // The state is released here after a success only; after an error result this helper does
        // not touch mb again.
        if (result == NIL)
            drux_load_prepared_free(mb);
        return result;
    }

    // What f/1's body became: the instructions after its entry's yield
    // test, up to the next function or the end.
    static std::vector<std::string> body_of(const std::string& body, const std::string& more = "")
    {
        // One test calls this for many bodies in a row, and SetUp runs just once per test, so
        // lines of the previous body have to be dropped here.
        emitted.clear();
        EXPECT_EQ(prepare(module_with(body, more)), NIL);
        std::vector<std::string> out;
        bool in = false;
        for (const std::string& line : emitted) {
            // The yield test is the last instruction of a function's head, as FunctionFraming
            // checks, so the body starts after it.
            if (line == "i_test_yield") {
                in = true;
                continue;
            }
            // i_flush_stubs opens the next function and int_code_end closes the module. rfind with
            // position 0 is a test for a prefix, which matches the padding whatever operands
            // follow its name.
            if (in && (line == "i_flush_stubs" || line == "int_code_end" || line.rfind("i_nif_padding", 0) == 0))
                break;
            if (in)
                out.push_back(line);
        }
        return out;
    }
};

// One body with the complete, ordered list of instructions it must become. An extra, missing or
// reordered instruction fails the case.
struct RuleCase {
    const char* what;
    const char* body;
    std::vector<std::string> expected;
    // Further functions for the module, needed when the body names a lambda such as g/0. Rows that
    // need none can leave it out.
    const char* more = "";
};

// Many rows guard a fusion against changing the result. After "move x6 x1", "move x1 x2" reads the
// new x1, while a paired load would read the old one. When div writes its quotient into x1, the
// rem that follows takes that quotient as its operand, so the two cannot share one division. In
// the utf32 row the destination is also the context, so the value waits in x1023 until it is
// validated and x0 can still be retracted.
TEST_F(LoaderTest, TransformationRules)
{
    // The dense select spans 10 to 22, giving 13 table entries: 15 to 21 are gaps and go to the
    // fail label f1. With 23 in place of 22 the span is 14 for the same six values, and the select
    // is searched instead; its u12 counts six values plus six labels. The string "abc" becomes one
    // big-endian integer, 97 * 65536 + 98 * 256 + 99 = 6382179.
    const std::vector<RuleCase> cases = {
        {"neighbouring X registers load as a pair", "move x6 x1\nmove x7 x2\nreturn",
         {"load_two_xregs_dxdx x6 x1 x7 x2", "return"}},
        {"X registers below 6 are never paired", "move x5 x1\nmove x6 x2\nreturn",
         {"i_move_sd x5 x1", "i_move_sd x6 x2", "return"}},
        {"the same destination twice is no pair", "move x6 x1\nmove x7 x1\nreturn",
         {"i_move_sd x6 x1", "i_move_sd x7 x1", "return"}},
        {"a second move from the first destination", "move x6 x1\nmove x1 x2\nreturn",
         {"i_move_sd x6 x1", "i_move_sd x1 x2", "return"}},
        {"neighbouring Y slots store as a pair", "move x1 y4\nmove x2 y3\nreturn",
         {"store_two_values_sdsd x2 y3 x1 y4", "return"}},
        {"move, deallocate 1, return fuse", "allocate 1 1\nmove y0 x0\ndeallocate 1\nreturn",
         {"allocate_tt u1 u1", "move_deallocate_return"}},
        {"with another deallocation the move stays", "allocate 2 1\nmove y0 x0\ndeallocate 2\nreturn",
         {"allocate_tt u2 u1", "i_move_sd y0 x0", "deallocate_t u2", "return"}},
        {"the line before a tail call into x0 is dropped", "move x3 x0\nline loc(12)\ncall_only 1 @f/1",
         {"i_move_sd x3 x0", "i_call_only_f f2"}},
        {"the line stays for a move elsewhere", "move x3 x1\nline loc(12)\ncall_only 1 @f/1",
         {"i_move_sd x3 x1", "line_I u1", "i_call_only_f f2"}},
        {"equality tests: same operands, constants second, nil",
         "is_eq_exact @info x3 x3\nis_ne_exact @info x3 x3\nis_eq_exact @info ok x3\nis_eq_exact @info x3 []\nreturn",
         {"jump_f f1", "is_eq_exact_fss f1 x3 aok", "is_nil_fS f1 x3", "return"}},
        {"range tests fuse", "is_integer @info x0\nis_ge @info x0 #1\nis_ge @info #9 x0\nreturn",
         {"is_int_in_range_fScc f1 x0 i1 i9", "return"}},
        {"division and remainder fuse",
         "gc_bif2 @info 3 quimbo:div/2 x1 x2 x3\ngc_bif2 @info 3 quimbo:rem/2 x1 x2 x4\nreturn",
         {"i_div_rem_jIssdd f1 u3 x1 x2 x3 x4", "return"}},
        {"a quotient that overwrites an operand does not fuse",
         "gc_bif2 @info 3 quimbo:div/2 x1 x2 x1\ngc_bif2 @info 3 quimbo:rem/2 x1 x2 x4\nreturn",
         {"i_int_div_jIssd f1 u3 x1 x2 x1", "i_rem_jIssd f1 u3 x1 x2 x4", "return"}},
        {"multiplication then addition into the product",
         "gc_bif2 @info 3 quimbo:'*'/2 x1 x2 x3\ngc_bif2 @info 3 quimbo:'+'/2 x3 x4 x3\nreturn",
         {"i_mul_add_jssssd f1 x1 x2 x3 x4 x3", "return"}},
        {"an addend equal to the product does not fuse",
         "gc_bif2 @info 3 quimbo:'*'/2 x1 x2 x3\ngc_bif2 @info 3 quimbo:'+'/2 x3 x3 x3\nreturn",
         {"i_mul_add_jssssd f1 x1 x2 x3 i0 x3", "i_plus_jIssd f1 u3 x3 x3 x3", "return"}},
        {"a tail call of a raising BIF", "call_ext_only 1 quimbo:error/1",
         {"allocate_tt u0 u1", "call_light_bif_be u0 u0", "mark_unreachable"}},
        {"a call of apply/3", "call_ext 3 quimbo:apply/3\nreturn", {"i_apply", "return"}},
        {"a call of a function that is no BIF", "call_ext 1 lists:reverse/1\nreturn",
         {"i_call_ext_e u0", "return"}},
        {"guard hd/1 with a fail label", "bif1 @info quimbo:hd/1 x0 x1\nreturn",
         {"is_nonempty_list_fS f1 x0", "get_hd_Sd x0 x1", "return"}},
        {"a BIF that never fails", "bif1 @info quimbo:is_atom/1 x0 x1\nreturn",
         {"nofail_bif1_sbd x0 u0 x1", "return"}},
        {"tuple test, arity and two elements",
         "is_tuple @info x0\ntest_arity @info x0 2\nget_tuple_element x0 0 x1\nget_tuple_element x0 1 x2\nreturn",
         {"i_is_tuple_of_arity_fsA f1 x0 u2", "get_two_tuple_elements_sPSS x0 u0 x1 x2", "return"}},
        {"an element without a tuple test loads the tuple", "get_tuple_element x0 3 x1\nreturn",
         {"load_tuple_ptr_s x0", "i_get_tuple_element_sPS x0 u3 x1", "return"}},
        {"a dense integer select becomes a jump table",
         "select_val x0 @info (#10 @a #11 @a #12 @b #13 @a #14 @b #22 @b)\n@a:\nreturn\n@b:\nreturn",
         {"i_jump_on_val_sfWI x0 f1 u10 u13 f3 f3 f4 f3 f4 f1 f1 f1 f1 f1 f1 f1 f4", "label_L u3", "return",
          "label_L u4", "return"}},
        {"a sparser one is searched, values sorted",
         "select_val x0 @info (#23 @b #11 @a #12 @b #13 @a #14 @b #10 @a)\n@a:\nreturn\n@b:\nreturn",
         {"i_select_val_lins_sfI x0 f1 u12 i10 i11 i12 i13 i14 i23 f3 f3 f4 f3 f4 f4", "label_L u3", "return",
          "label_L u4", "return"}},
        {"a select of tuple arities holds header words",
         "is_tuple @info x0\nselect_tuple_arity x0 @info (3 @a 1 @b)\n@a:\nreturn\n@b:\nreturn",
         {"i_select_tuple_arity_SfI x0 f1 u4 v0x40 v0xc0 f4 f3", "label_L u3", "return", "label_L u4", "return"}},
        {"a receive loop: its wait label is locked",
         "@loop:\nloop_rec @wait x0\nremove_message\nreturn\n@wait:\nwait @loop",
         {"aligned_label_Lt u3 u4", "i_loop_rec_f f4", "remove_message", "return", "aligned_label_Lt u4 u4",
          "wait_locked_f f3"}},
        {"a wait that no loop_rec names is unlocked", "@w:\nwait @w", {"aligned_label_Lt u3 u4", "wait_unlocked_f f3"}},
        {"fun literals: one literal per lambda", "make_fun3 lambda(g/0, 0) x0 ()\nmake_fun3 lambda(g/0, 0) x1 ()\nreturn",
         {"i_move_sd q-1 x0", "i_move_sd q-1 x1", "return"}, "function g/0\nreturn"},
        {"a fun with free variables", "make_fun3 lambda(g/2, 1) x0 (x3)\nreturn",
         {"i_make_fun3_FStt u0 x0 u1 u1 x3", "return"}, "function g/2\nreturn"},
        {"swaps fuse", "swap x1 x2\nswap x2 x3\nreturn", {"swap2_ddd x1 x2 x3", "return"}},
        {"float arithmetic", "fadd @none fr1 fr2 fr3\nreturn", {"i_fadd_lll l1 l2 l3", "return"}},
        {"utf32 into its own context", "bs_get_utf32 @info x0 1 0 x0\nreturn",
         {"bs_get_integer2_fStsttd f1 x0 u1 i32 u1 u0 x1023", "i_bs_validate_unicode_retract_jsS f1 x1023 x0",
          "i_move_sd x1023 x0", "return"}},
        {"bs_match passes its commands on", "bs_match @info x0 (ensure_at_least 8 1 integer 1 [] 8 1 x1)\nreturn",
         {"i_bs_match_fS f1 x0 aensure_at_least u8 u1 ainteger u1 n u8 u1 x1", "return"}},
        {"a short string segment becomes an integer",
         "bs_create_bin @info 0 1 8 x0 (string 0 8 nil string(\"abc\") 3)\nreturn",
         {"i_bs_create_bin_jItd f1 u0 u1 x0 ainteger u0 u8 u0 i6382179 u3", "return"}},
        {"a longer string segment stays",
         "bs_create_bin @info 0 1 8 x0 (string 0 8 nil string(\"abcde\") 5)\nreturn",
         {"i_bs_create_bin_jItd f1 u0 u1 x0 astring u0 u8 u0 u0 u5", "return"}},
        {"init_yregs of one slot", "init_yregs (y3)\nreturn", {"i_move_sd n y3", "return"}},
    };
    // EXPECT lets the remaining rows run after a mismatch, and what identifies the row that
    // failed.
    for (const RuleCase& c : cases)
        EXPECT_EQ(body_of(c.body, c.more), c.expected) << c.what;
}

// The function head and end as the generic instructions make them.
TEST_F(LoaderTest, FunctionFraming)
{
    // The shortest body leaves nothing but the frame: label 1 stands before the function
    // information and label 2 after it, at the entry. body_of depends on i_test_yield closing this
    // head.
    EXPECT_EQ(prepare(module_with("return")), NIL);
    const std::vector<std::string> expected = {"i_flush_stubs", "i_func_label_L u1", "empty_func_line",
                                               "i_func_info_IaaI u1 at af u1", "aligned_label_Lt u2 u4",
                                               "i_breakpoint_trampoline", "i_test_yield", "return",
                                               "int_code_end"};
    EXPECT_EQ(emitted, expected);
}

// A body that assembles but must not load, with the exact report. The text is compared as a whole,
// including the number after drux/drux_load and the closing newlines.
struct ErrorCase {
    const char* what;
    const char* body;
    const char* report;
};

TEST_F(LoaderTest, ErrorReports)
{
    // The op part of a report lists the operand kinds, one letter each. An empty bs_create_bin
    // list ends in a single u, the list's length; one segment of six items adds six more letters,
    // as in "u a u u a u u". Reports name t:f/1 because the function information was emitted
    // before the faulty instruction.
    const std::vector<ErrorCase> cases = {
        {"no rule and no specific form", "loop_rec @info x1\nreturn",
         "drux/drux_load(632): Error loading function t:f/1: op loop_rec f x:\n  no specific operation found\n"},
        {"an unknown bs_match command", "bs_match @info x0 (foo 1)\nreturn",
         "drux/drux_load(626): Error loading function t:f/1:\n  bs_match: invalid sub instruction 'foo' (is "
         "this DRUX file generated by a future version of Quimbo/KIV?)\n\n"},
        {"a bs_match command cut short", "bs_match @info x0 (ensure_at_least 8)\nreturn",
         "drux/drux_load(628): Error loading function t:f/1:\n  bs_match: invalid operands (corrupt DRUX "
         "file?)\n\n"},
        {"a bs_match compare of more than 64 bits", "bs_match @info x0 (ensure_at_least 72 1 '=:=' nil 72 1)\nreturn",
         "drux/drux_load(628): Error loading function t:f/1:\n  bs_match: invalid operands (corrupt DRUX "
         "file?)\n\n"},
        {"a bs_match size that is no word", "bs_match @info x0 (ensure_at_least 8 1 integer 1 [] x2 1 x1)\nreturn",
         "drux/drux_load(628): Error loading function t:f/1:\n  bs_match: invalid operands (corrupt DRUX "
         "file?)\n\n"},
        {"a bs_match destination that is no register", "bs_match @info x0 (get_tail 1 1 foo)\nreturn",
         "drux/drux_load(628): Error loading function t:f/1:\n  bs_match: invalid operands (corrupt DRUX "
         "file?)\n\n"},
        {"an empty construction", "bs_create_bin @info 0 1 8 x0 ()\nreturn",
         "drux/drux_load(632): Error loading function t:f/1: op bs_create_bin f u u u x u:\n  no specific "
         "operation found\n"},
        {"a string segment outside the string table", "bs_create_bin @info 0 1 8 x0 (string 0 8 nil 100 2)\nreturn",
         "drux/drux_load(632): Error loading function t:f/1: op bs_create_bin f u u u x u a u u a u u:\n  no "
         "specific operation found\n"},
        {"a long string segment outside the string table",
         "bs_create_bin @info 0 1 8 x0 (string 0 8 nil 100 6)\nreturn",
         "drux/drux_load(632): Error loading function t:f/1: op bs_create_bin f u u u x u a u u a u u:\n  no "
         "specific operation found\n"},
        {"an integer segment of unit 0", "bs_create_bin @info 0 1 8 x0 (integer 0 0 nil x0 x1)\nreturn",
         "drux/drux_load(632): Error loading function t:f/1: op bs_create_bin f u u u x u a u u a x x:\n  no "
         "specific operation found\n"},
        {"an obsolete instruction", "bs_init2 @info 0 0 0 [] x0\nreturn",
         "drux/drux_load(596): Error loading function t:f/1: op bs_init2 f u u u n x:\n  please re-compile this "
         "module with an Quimbo/KIV 28 compiler or update your Quimbo/KIV version\n"},
    };
    for (const ErrorCase& c : cases) {
        std::string report;
        EXPECT_EQ(prepare(module_with(c.body), &report), am_badfile) << c.what;
        EXPECT_EQ(report, std::string(c.report)) << c.what;
    }
}

// The code chunk's header: its maximal opcode, and the stream's last byte.
static uint8_t* code_chunk(std::vector<uint8_t>& bytes, uint32_t* size)
{
    // The file header takes the first 12 bytes. After it each chunk has a four-byte name, a
    // four-byte size and its data; the bound keeps the eight header bytes inside the vector.
    for (size_t i = 12; i + 8 <= bytes.size();) {
        // The size is stored with its most significant byte first, whatever the byte order of the
        // machine.
        uint32_t s = (uint32_t)bytes[i + 4] << 24 | bytes[i + 5] << 16 | bytes[i + 6] << 8 | bytes[i + 7];
        if (memcmp(&bytes[i], "Code", 4) == 0) {
            *size = s;
            // Points into the caller's vector, so that the caller can patch the chunk in place. It
            // is valid until the vector is resized or destroyed.
            return &bytes[i + 8];
        }
        // Chunk data is padded to a multiple of four, but the stored size leaves the padding out:
        // a size of 5 advances by 8 + 8 = 16 bytes.
        i += 8 + ((s + 3) & ~3u);
    }
    // size is left unset in this case, so callers must check the pointer before they read it.
    return nullptr;
}

TEST_F(LoaderTest, FileErrorReports)
{
    struct Case {
        const char* what;
        int max_opcode;  // 0: unchanged
        bool cut_end;    // the stream loses its int_code_end
        const char* report;
    };
    // The rows sit on both sides of each limit: 169 and 184 load, 168 and 185 are refused. An
    // empty report marks a row that must load.
    const std::vector<Case> cases = {
        {"an opcode beyond this runtime", 185, false,
         "drux/drux_load(194): Error loading module t:\n  This DRUX file was compiled for a later version of the "
         "runtime system than the current (Quimbo/KIV 28).\n  To fix this, please re-compile this module with an "
         "Quimbo/KIV 28 compiler or update your Quimbo/KIV version.\n  (Use of opcode 185; this emulator supports "
         "only up to 184.)\n"},
        {"an old instruction set", 168, false,
         "drux/drux_load(219): Error loading module t:\n  This DRUX file was compiled for an old version of the "
         "runtime system.\n  To fix this, please re-compile this module with Quimbo/KIV 25 or later.\n\n"},
        {"the newest opcode loads", 184, false, ""},
        {"the oldest opcode loads", 169, false, ""},
        {"a stream without its end", 0, true,
         "drux/drux_load(431): Error loading function t:f/1:\n  invalid opcode\n"},
    };
    for (const Case& c : cases) {
        // Assembled anew for each row, so a patched byte does not carry over to the next one.
        std::vector<uint8_t> bytes = module_with("return");
        uint32_t size;
        uint8_t* code = code_chunk(bytes, &size);
        ASSERT_NE(code, nullptr);
        // The maximal opcode is a big-endian word in bytes 8 to 11 of the chunk. Replacing its low
        // byte is enough for values up to 255 while the upper bytes are zero.
        if (c.max_opcode)
            code[11] = (uint8_t)c.max_opcode;
        if (c.cut_end) {
            // Makes sure that the byte about to be overwritten is the end instruction and not an
            // operand of something else.
            ASSERT_EQ(code[size - 1], DRUX_GENOP_int_code_end_0);
            // Opcode 0 is the nameless placeholder row of the generic table, so the loop meets an
            // invalid opcode where the end should be.
            code[size - 1] = 0;
        }
        std::string report;
        Term result = prepare(bytes, &report);
        // The first character of the expected report decides: an empty string means that the load
        // must return NIL.
        EXPECT_EQ(result, *c.report ? am_badfile : NIL) << c.what;
        EXPECT_EQ(report, *c.report ? std::string(c.report) : "") << c.what;
    }
}

TEST_F(LoaderTest, ModuleNameReport)
{
    std::string report;
    // The object code names its module t while the caller asks for other. The report speaks of a
    // module and not of a function, and names the one that was asked for.
    EXPECT_EQ(prepare(module_with("return"), &report, "other"), am_badfile);
    EXPECT_EQ(report, "drux/drux_load(184): Error loading module other:\n  module name "
                      "in object code is t\n");
}

TEST_F(LoaderTest, PreparedCodeQueries)
{
    // A state into which nothing has been loaded is still a loader state: it answers am_false to
    // the on_load question, where the foreign binary below gets NIL.
    MagicBinary* mb = qrts_alloc_loader_state();
    EXPECT_EQ(qrts_has_code_on_load(mb), am_false);
    EXPECT_EQ(qrts_module_for_prepared_code(mb), NIL);
    drux_load_prepared_free(mb);
    // A magic binary with eight bytes of its own and a different destructor, which the queries
    // must not read as loader state.
    MagicBinary* other = qrts_create_magic_binary(8, [](Binary*) { return 1; });
    EXPECT_EQ(qrts_has_code_on_load(other), NIL);
    EXPECT_EQ(qrts_module_for_prepared_code(other), NIL);
    // Freed directly, because drux_load_prepared_free would take the contents for a loader state
    // and release its pointers.
    qrts_ref_bin_free(qrts_magic_binary_as_binary(other));
}

}  // namespace
