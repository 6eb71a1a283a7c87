// The global assembler: the fragment table, its assembly, the lookup, and
// the recognition of line-breakpoint sites.
#include "drux/jit/arm/drux_asm_global.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "drux/jit/drux_jit_memory.h"

using namespace asmjit;

static const char* const label_names[DRUX_GLOBAL_LABEL_COUNT] = {
#define DRUX_GLOBAL_X(n, name) #name,
#define DRUX_GLOBAL_I(n, name, owner) #name,
    DRUX_GLOBAL_LABELS(DRUX_GLOBAL_X, DRUX_GLOBAL_I)
#undef DRUX_GLOBAL_X
#undef DRUX_GLOBAL_I
};

const DruxGlobalAssembler::Emitter DruxGlobalAssembler::emitPtrs[DRUX_GLOBAL_FRAGMENTS] = {
#define DRUX_GLOBAL_X(n, name) &DruxGlobalAssembler::emit_##name,
#define DRUX_GLOBAL_I(n, name, owner)
    DRUX_GLOBAL_LABELS(DRUX_GLOBAL_X, DRUX_GLOBAL_I)
#undef DRUX_GLOBAL_X
#undef DRUX_GLOBAL_I
};

const char* DruxGlobalAssembler::labelName(DruxGlobalLabel label) { return label_names[(int)label]; }

void DruxGlobalAssembler::runtime_call(const void* routine)
{
    // A bl to the routine's far jump, shared by its calls and emitted after
    // the fragments; once the code is placed, the bl goes to a routine
    // within its reach directly.
    auto veneer = std::find_if(runtimeVeneers.begin(), runtimeVeneers.end(),
                               [&](const auto& v) { return v.first == routine; });
    if (veneer == runtimeVeneers.end())
        veneer = runtimeVeneers.insert(veneer, {routine, a.newLabel()});
    Label call = a.newLabel();
    a.bind(call);
    a.bl(veneer->second);
    runtimeCalls.emplace_back(call, routine);
}

DruxGlobalAssembler::DruxGlobalAssembler() : DruxAssembler("drux_asm_global")
{
    for (int l = 0; l < DRUX_GLOBAL_LABEL_COUNT; l++)
        labels[l] = a.newNamedLabel((std::string("global::") + label_names[l]).c_str());
    for (int n = 0; n < DRUX_GLOBAL_FRAGMENTS; n++) {
        a.align(AlignMode::kCode, 8);
        a.bind(labels[n]);
        (this->*emitPtrs[n])();
    }
    for (const auto& [routine, veneer] : runtimeVeneers) {
        a.bind(veneer);
        mov_address(ADDR_SCRATCH, (UWord)routine);
        a.br(ADDR_SCRATCH);
    }
    // Every fragment is fixed code: an instruction that cannot be encoded is
    // a fault of this build, never of a module.
    QRTS_ASSERT_ALWAYS(firstError.empty() && "the shared fragments encode");

    const void* executable;
    void* writable;
    if (!codegen(&executable, &writable))
        qmb_assert_error("err == Error::kOk && !code.has_unresolved_fixups() && \"Could not resolve all labels\"",
                         __func__, __FILE__, __LINE__);
    // A routine within reach is called directly, not through its far jump.
    // Under an emulator an indirect call costs a lookup of its target that a
    // direct one does not.
    for (const auto& [call, routine] : runtimeCalls)
        patch_direct_branch(executable, writable, labelOffset(call), routine, true);
    drux_jit_flush_icache(executable, code.codeSize());
    drux_jit_write_access(false);

    std::vector<AsmRange> ranges;
    for (int n = 0; n < DRUX_GLOBAL_FRAGMENTS; n++) {
        const void* start = getCode(labels[n]);
        const void* stop = n + 1 < DRUX_GLOBAL_FRAGMENTS ? getCode(labels[n + 1])
                                                         : (const char*)executable + code.codeSize();
        ranges.push_back({start, stop, std::string("global::") + label_names[n], {}});
    }
    druxasm_metadata_insert("global", executable, code.codeSize(), ranges);

    for (int l = 0; l < DRUX_GLOBAL_LABEL_COUNT; l++)
        addresses[l] = getCode(labels[l]);
}

// ---------------------------------------------------------------------------
// Line-breakpoint sites

static Uint32 code_word(const char* at)
{
    Uint32 word;
    memcpy(&word, at, sizeof word);
    return word;
}

// The target of the b or bl at at (26-bit word offset).
static const char* branch_target(const char* at)
{
    Sint32 offset = (Sint32)(code_word(at) << 6) >> 6;
    return at + 4 * (Sint64)offset;
}

// Whether at holds the far jump to target (DruxAssembler::mov_address into
// the address scratch register, then a branch through it).
static bool is_far_jump_to(const char* at, UWord target)
{
    const Uint32 reg = 14;  // ADDR_SCRATCH
    bool first = true;
    for (int part = 0; part < 4; part++) {
        UWord bits = (target >> (16 * part)) & 0xFFFF;
        if (bits == 0)
            continue;
        Uint32 opcode = first ? 0xD2800000 : 0xF2800000;  // movz / movk, 64-bit
        if (code_word(at) != (opcode | (Uint32)part << 21 | (Uint32)bits << 5 | reg))
            return false;
        first = false;
        at += 4;
    }
    return code_word(at) == (0xD61F0000 | reg << 5);  // br
}

int DruxGlobalAssembler::is_line_breakpoint_trampoline(const void* address) const
{
    const char* at = (const char*)address;
    const Uint32 off = 0x14000002, on = 0x14000001;
    Uint32 word = code_word(at);
    if (word != off && word != on)
        return 0;
    int result = word == off ? 2 : 1;

    const Uint32 bl = 0x94000000, b = 0x14000000, top6 = 0xFC000000;
    if ((code_word(at + 4) & top6) != bl)
        return 0;
    const char* target = branch_target(at + 4);
    const char* fragment = (const char*)get(DruxGlobalLabel::i_line_breakpoint_trampoline_shared);
    if (target == fragment)
        return result;
    if ((code_word(target) & top6) == b && branch_target(target) == fragment)
        return result;
    if (is_far_jump_to(target, (UWord)fragment))
        return result;
    return 0;
}
