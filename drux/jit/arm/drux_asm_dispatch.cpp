// The dispatcher of the module assembler, the framing instructions it handles
// (labels, function information blocks, line markers, on_load, forced stub
// flushes, the instructions that must never run) and the fragment that
// raises function_clause from an information block.
#include <type_traits>
#include <utility>

#include "base/qrts_printf.h"
#include "drux/jit/arm/drux_asm_global.h"

using namespace asmjit;

// error:function_clause: index 6 of the error atoms, logged, with a stack trace.
static constexpr Uint FREASON_FUNCTION_CLAUSE = (6 << QRTS_FREASON_INDEX_SHIFT) | QRTS_FREASON_ERROR;
static_assert(FREASON_FUNCTION_CLAUSE == 0x1850);

// ---------------------------------------------------------------------------
// Dispatch

// Operand i for a parameter of type P: the typed view (checking the kind),
// or, for a trailing span, every operand from i on.
template <typename P>
static std::decay_t<P> operand(std::span<const ArgVal> args, size_t i)
{
    using T = std::decay_t<P>;
    QRTS_ASSERT_ALWAYS(i <= args.size() && "index < _size");
    if constexpr (std::is_same_v<T, std::span<const ArgVal>>) {
        return args.subspan(i);
    } else {
        QRTS_ASSERT_ALWAYS(i < args.size() && "index < _size");
        return T(args[i]);
    }
}

template <typename... Params>
void DruxModuleAssembler::dispatch(void (DruxModuleAssembler::*emitter)(Params...), std::span<const ArgVal> args)
{
    [&]<size_t... I>(std::index_sequence<I...>) {
        (this->*emitter)(operand<Params>(args, I)...);
    }(std::index_sequence_for<Params...>{});
}

bool DruxModuleAssembler::emit(unsigned specific_op, std::span<const ArgVal> args)
{
    if (specific_op >= DRUX_NUM_SPECIFIC_OPS)
        qmb_assert_error("0 && \"Invalid instruction\"", "emit", __FILE__, __LINE__);

    if (belowNatural.pending && specific_op != DRUX_OP_return)
        finish_below_natural();
    if (raInLR) {
        // Behind code that does not fall through, only labels lead on.
        if (offset() == lastNoFallthroughOffset)
            leave_leaf_path(false);
        else if (!keeps_leaf_path(specific_op, args))
            leave_leaf_path(true);
    }
    if (heldPad >= 0 && specific_op != DRUX_OP_allocate_tt && specific_op != DRUX_OP_allocate_heap_tIt &&
        specific_op != DRUX_OP_test_heap_It) {
        bind_label(heldPad);
        heldPad = -1;
    }
    if (pendingFrameBytes && specific_op != DRUX_OP_i_move_sd && specific_op != DRUX_OP_store_two_values_sdsd)
        finish_pending_frame();
    if (smallRegion.active && !keeps_small_region(specific_op, args))
        end_small_region();
    small_region_before(specific_op, args);
    check_pending_stubs();
    comment("%s", opc[specific_op].name);

    // Each instruction goes to the member named emit_ and its base name, so
    // the two variants of one instruction share their emitter.
    // Only an is_lt of its own may leave its end to the next instruction.
    deferBelowNatural = specific_op == DRUX_OP_is_lt_fss;
    // Only an allocate of its own may leave its frame to the next instruction.
    deferFrame = specific_op == DRUX_OP_allocate_tt || specific_op == DRUX_OP_allocate_heap_tIt;
    // An is_lt right behind a switch that counts the entry's reduction may
    // start a leaf function, which its return then records.
    if (specific_op == DRUX_OP_is_lt_fss) {
        Uint32 word = 0;
        const bool at_entry = raInLR && switchOffset >= 0 && offset() == switchOffset + DRUX_FUNC_PROLOGUE_SIZE;
        if (at_entry)
            memcpy(&word, code.textSection()->buffer().data() + switchOffset, sizeof word);
        isLtAtEntry = word == DRUX_BP_SWITCH_OFF_COUNTING ? switchOffset : -1;
    } else if (specific_op != DRUX_OP_return) {
        isLtAtEntry = -1;
    }
    switch (specific_op) {
#define DRUX_DISPATCH_G(num, name, arity, tr)
#define DRUX_DISPATCH_S(name, sig) \
    case DRUX_OP_##name##_##sig: \
        dispatch(&DruxModuleAssembler::emit_##name, args); \
        break;
#define DRUX_DISPATCH_S0(name) \
    case DRUX_OP_##name: \
        dispatch(&DruxModuleAssembler::emit_##name, args); \
        break;
        DRUX_OPS_LIST(DRUX_DISPATCH_G, DRUX_DISPATCH_S, DRUX_DISPATCH_S0)
#undef DRUX_DISPATCH_G
#undef DRUX_DISPATCH_S
#undef DRUX_DISPATCH_S0
    }
    deferBelowNatural = false;
    deferFrame = false;
    if (smallRegion.active && specific_op != DRUX_OP_label_L) {
        smallRegion.ops.push_back({specific_op, std::vector<ArgVal>(args.begin(), args.end())});
        note_small_facts(specific_op, args);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Labels

void DruxModuleAssembler::emit_label(const ArgLabel& label)
{
    if (leafPads.count((int)label.value) && yieldDeferred) {
        heldPad = (int)label.value;
        return;
    }
    bind_label((int)label.value);
}

void DruxModuleAssembler::bind_label(int label)
{
    if (leafPads.count(label))
        emit_leaf_pad(label);
    if (start_small_region(label))
        return;
    currLabel = rawLabels.at(label);
    bind_veneer_target(currLabel);
    cache.reset(-1);
}

void DruxModuleAssembler::emit_aligned_label(const ArgLabel& label, const ArgWord& alignment)
{
    a.align(AlignMode::kCode, (uint32_t)alignment.value);
    emit_label(label);
}

// In front of the information block, which starts 8-byte aligned: the
// yield test's ways out (12 bytes; unused by a function whose body is a
// BIF call) and the breakpoint switch's target (8 bytes).
void DruxModuleAssembler::emit_i_func_label(const ArgLabel& label)
{
    flush_last_error();
    selfReturns.clear();
    if (yieldResume.isValid() && !code.isLabelBound(yieldResume))
        a.bind(yieldResume);
    if (offset() % 8 == 0)
        a.nop();
    emit_yield_exit(rawLabels.at((int)label.value));
    emit_breakpoint_pad();
    emit_label(label);
}

void DruxModuleAssembler::emit_on_load() { onLoad = currLabel; }

// ---------------------------------------------------------------------------
// Function information blocks

void DruxModuleAssembler::emit_i_func_info(const ArgWord& label, const ArgAtom& module, const ArgAtom& function,
                                           const ArgWord& arity)
{
    functions.push_back((int)label.value);
    if (hasListing()) {
        char text[1024];
        qrts_snprintf(text, sizeof text, "%T:%T/%d", module.value, function.value, (int)arity.value);
        comment("%s", text);
    }

    // A native-function stub has no fragments to call: its block traps.
    if (codeHeader.isValid())
        a.bl(resolve_fragment(fragment(DruxGlobalLabel::i_func_info_shared), disp128MB));
    else
        a.udf(imm(0xF1F0));
    a.embedUInt32(0);  // byte 7 (the last) is the breakpoint flag byte
    a.embedUInt64(0);  // the breakpoint record while breakpoints are set
    a.embedUInt64(module.value);
    a.embedUInt64(function.value);
    a.embedUInt64(arity.value);
}

// Reached by the bl at byte 0 of an information block: the return address
// is byte 4, the MFA at byte 16.
void DruxGlobalAssembler::emit_i_func_info_shared()
{
    a.add(CARG1, a64::x30, imm(DRUX_FUNC_INFO_MFA - 4));
    a.mov(SCRATCH1, imm(FREASON_FUNCTION_CLAUSE));
    a.str(SCRATCH1, getProcRef(DRUX_PROC_FREASON_OFFSET));
    a.str(CARG1, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    // No faulting address and no MFA: raise_exception_shared takes both
    // from the process.
    a.mov(CARG2, ZERO);
    a.mov(CARG4, ZERO);
    a.b(labels[(int)DruxGlobalLabel::raise_exception_shared]);
}

// ---------------------------------------------------------------------------
// Lines, stub flushes and instructions that never run

void DruxModuleAssembler::emit_line(const ArgWord& location)
{
    // Keeps a preceding raising call's return address inside its own line.
    flush_last_error();
}

void DruxModuleAssembler::emit_executable_line(const ArgWord& location, const ArgWord& index) {}
void DruxModuleAssembler::emit_empty_func_line() {}
void DruxModuleAssembler::emit_func_line(const ArgWord& location) {}

void DruxModuleAssembler::emit_i_flush_stubs()
{
    flush_pending_stubs(8192);
    lastStubCheckOffset = offset();
}

void DruxModuleAssembler::emit_call_error_handler() { emit_nyi("call_error_handler should never be called"); }
void DruxModuleAssembler::emit_i_debug_breakpoint() { emit_nyi("i_debug_breakpoint should never be called"); }
void DruxModuleAssembler::emit_i_generic_breakpoint() { emit_nyi("i_generic_breakpoint should never be called"); }
void DruxModuleAssembler::emit_trace_jump(const ArgWord& target) { emit_nyi("trace_jump should never be called"); }
