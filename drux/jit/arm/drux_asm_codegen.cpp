// Generating a module: its code header, the patching of what is known only
// after code generation (catches, imports, lambdas, literals, strings, far
// jumps and fragment calls within a branch's reach) and
// the code ranges handed to external tools.
#include <cstring>

#include "base/qrts_printf.h"
#include "drux/code/drux_catches.h"
#include "drux/jit/arm/drux_asm.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_utils.h"

using namespace asmjit;

bool DruxModuleAssembler::codegen(const void** executable, void** writable, const drux_code_header* in_header,
                                  const drux_code_header** out_exec_header, drux_code_header** out_rw_header)
{
    // Every fun entry needs its code: a lambda with free variables whose
    // trampoline no instruction placed (its label is not a function's
    // entry) has none.
    for (const auto& [index, lambda] : lambdas) {
        if (!code.isLabelBound(lambda.trampoline) && firstError.empty())
            firstError = "lambda " + std::to_string(index) + " has no entry";
    }
    if (!DruxAssemblerCommon::codegen(executable, writable))
        return false;
    relax_far_jumps(*executable, *writable);

    size_t at = labelOffset(codeHeader);
    auto* rw_header = (drux_code_header*)((char*)*writable + at);
    *out_exec_header = (const drux_code_header*)((const char*)*executable + at);
    *out_rw_header = rw_header;

    memcpy(rw_header, in_header, sizeof(drux_code_header));
    rw_header->on_load = getOnLoad();
    for (size_t i = 0; i < functions.size(); i++)
        rw_header->functions[i] = getCode(functions[i]);
    // The end of the text: the functions and the stubs behind them.
    rw_header->functions[functions.size()] =
        (const char*)getBaseAddress() + code.textSection()->offset() + code.textSection()->realSize();
    return true;
}

bool DruxAssembler::patch_direct_branch(const void* executable, void* writable, size_t at, const void* target,
                                        bool link)
{
    Sint64 disp = (const char*)target - ((const char*)executable + at);
    // The reach of b and bl: a signed 26-bit count of instructions.
    if (disp < -(Sint64)0x8000000 || disp > (Sint64)0x7fffffc)
        return false;
    Uint32 insn = (link ? 0x94000000u : 0x14000000u) | ((Uint32)(disp >> 2) & 0x03FFFFFF);
    memcpy((char*)writable + at, &insn, sizeof insn);
    return true;
}

void DruxModuleAssembler::relax_far_jumps(const void* executable, void* writable)
{
    // A far jump whose target lies within a branch's reach of where the
    // code landed starts with that branch instead: every call of a shared
    // fragment (or of a runtime routine, when the code lies near the
    // runtime's own) then takes a direct branch where the far jump's is
    // indirect. The rest of the far jump stays, never reached.
    for (const auto& [target, label] : fragmentLabels) {
        if (code.isLabelBound(label))
            patch_direct_branch(executable, writable, labelOffset(label), target, false);
    }
    // A call or jump within reach of its target goes there itself, saving
    // the far jump's branch on every pass; the others keep going through
    // their far jump. Only the far jump's scratch register tells the two
    // ways apart, and no site keeps a value in it; a call returns behind
    // itself either way.
    const Sint64 text = (Sint64)code.textSection()->offset();
    for (const FragmentBranch& site : fragmentBranches)
        patch_direct_branch(executable, writable, (size_t)(text + site.at), site.target, site.link);
}

void DruxModuleAssembler::codegen(void* buf, size_t len)
{
    // A stub is made of fixed instructions: nothing of it can fail but the
    // runtime's own code.
    QRTS_ASSERT_ALWAYS(flatten_and_resolve() && "Could not resolve all labels");
    QRTS_ASSERT_ALWAYS(code.codeSize() <= len);
    Error err = code.relocateToBase((uint64_t)buf);
    QRTS_ASSERT_ALWAYS(err == kErrorOk && "Could not relocate code");
    err = code.copyFlattenedData(buf, code.codeSize(), CopySectionFlags::kPadSectionBuffer);
    QRTS_ASSERT_ALWAYS(err == kErrorOk && "Could not copy code");
}

const drux_code_header* DruxModuleAssembler::getCodeHeader()
{
    return (const drux_code_header*)DruxAssemblerCommon::getCode(codeHeader);
}

const void* DruxModuleAssembler::getOnLoad()
{
    if (!onLoad.isValid())
        return nullptr;
    return (const char*)DruxAssemblerCommon::getCode(onLoad) - DRUX_FUNC_INFO_SIZE;
}

int DruxModuleAssembler::patchCatches(char* rw_base)
{
    int index = -1;
    for (const CatchPatch& c : catches) {
        index = drux_catches_cons(DruxAssemblerCommon::getCode(c.handler), index, nullptr);
        // The slot's high half is zero already; the catch term must fit the
        // low 32 bits that a 32-bit load reads.
        Uint64 catch_term = make_catch((Uint)index);
        QRTS_ASSERT_ALWAYS(catch_term >> 31 == 0);
        Uint32 low = (Uint32)catch_term;
        memcpy(rw_base + labelOffset(c.slot), &low, sizeof low);
    }
    return index;
}

void DruxModuleAssembler::patchSlot(char* rw_base, Label slot, UWord value)
{
    memcpy(rw_base + labelOffset(slot), &value, sizeof value);
}

void DruxModuleAssembler::patchImport(char* rw_base, int index, const void* export_entry)
{
    for (Label slot : imports[index])
        patchSlot(rw_base, slot, (UWord)export_entry);
}

void DruxModuleAssembler::patchLambda(char* rw_base, int index, const void* fun_entry)
{
    for (Label slot : lambdas.at(index).patches)
        patchSlot(rw_base, slot, (UWord)fun_entry);
}

void DruxModuleAssembler::patchLiteral(char* rw_base, Sint index, Term literal)
{
    for (Label slot : literals[index])
        patchSlot(rw_base, slot, literal);
}

void DruxModuleAssembler::patchStrings(char* rw_base, const byte* string_table)
{
    for (const StringPatch& s : strings)
        patchSlot(rw_base, s.slot, (UWord)(string_table + s.offset));
}

// ---------------------------------------------------------------------------
// Code ranges

// A file name of the line table as UTF-8. Names longer than the limit are
// cut at a character boundary rather than refused: a range for a tool is
// worth having with a shortened name.
static std::string file_name_text(Term fname)
{
    QRTS_ASSERT_ALWAYS(is_nil(fname) || is_list(fname));
    byte text[MAX_ATOM_SZ_LIMIT];
    Sint written = 0;
    int res = qrts_unicode_list_to_buf(fname, text, sizeof text, sizeof text, &written);
    QRTS_ASSERT_ALWAYS(res != -1);
    return std::string((const char*)text, (size_t)written);
}

std::vector<AsmRange> DruxModuleAssembler::metadata_ranges(const drux_code_header* header)
{
    std::vector<AsmRange> ranges;
    std::string module(drux_atom_text(mod));
    const char* base = (const char*)getBaseAddress();
    size_t n = header->num_functions;

    ranges.push_back({base, &header->functions[n], module + "::codeHeader", {}});

    // The internal module's functions have no breakpoint prologue.
    size_t prologue = DRUX_FUNC_INFO_SIZE + (module == "qrts_druxasm" ? 0 : DRUX_FUNC_PROLOGUE_SIZE);
    const DruxLineTable* lines = header->line_table;
    for (size_t i = 0; i < n; i++) {
        const char* info = (const char*)header->functions[i];
        const auto* mfa = (const QrtsCodeMFA_*)(info + DRUX_FUNC_INFO_MFA);
        const char* stop = i + 1 < n ? (const char*)header->functions[i + 1]
                                     : (const char*)DruxAssemblerCommon::getCode(codeEnd);
        char name[MAX_ATOM_SZ_LIMIT * 2 + 64];
        qrts_snprintf(name, sizeof name, "%T:%T/%d-CodeInfoPrologue", mfa->module, mfa->function,
                      (int)mfa->arity);
        ranges.push_back({info, info + prologue, name, {}});

        qrts_snprintf(name, sizeof name, "%T:%T/%d", mfa->module, mfa->function, (int)mfa->arity);
        AsmRange range{info + prologue, stop, name, {}};
        if (lines) {
            const void** first = lines->func_tab[0];
            for (const void** rec = lines->func_tab[i]; rec < lines->func_tab[i + 1] && *rec < (const void*)stop;
                 rec++) {
                size_t r = rec - first;
                Uint32 loc = lines->loc_size == 2 ? lines->loc_tab.p2[r] : lines->loc_tab.p4[r];
                if (loc == 0)
                    continue;
                range.lines.push_back({*rec, file_name_text(lines->fname_ptr[loc >> 24]), loc & 0xFFFFFF});
            }
        }
        ranges.push_back(std::move(range));
    }

    ranges.push_back({ranges.back().stop, base + code.codeSize(), module + "::codeFooter", {}});
    return ranges;
}

void DruxModuleAssembler::register_metadata(const drux_code_header* header)
{
    druxasm_metadata_insert(drux_atom_text(mod), getBaseAddress(), code.codeSize(), metadata_ranges(header));
}
