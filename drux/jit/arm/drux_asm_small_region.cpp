// Fast regions: the code behind a leaf path's is_lt against a natural
// literal that only the test's fast path enters, emitted with the proof
// that the tested register holds a small integer at or above the literal,
// and the copy of the same instructions without the proof that every
// other way to the test's label takes (see smallRegion).
#include "drux/jit/arm/drux_asm.h"

using namespace asmjit;

// The most instructions a region holds: its copy stays short.
static constexpr size_t SMALL_REGION_OPS = 16;

bool DruxModuleAssembler::keeps_small_region(unsigned specific_op, std::span<const ArgVal> args) const
{
    if (provenRanges.empty() || smallRegion.ops.size() >= SMALL_REGION_OPS)
        return false;
    switch (specific_op) {
    case DRUX_OP_allocate_tt:
    case DRUX_OP_allocate_heap_tIt:
    case DRUX_OP_test_heap_It:
    case DRUX_OP_init_yregs_I:
    case DRUX_OP_i_move_sd:
    case DRUX_OP_store_two_values_sdsd:
    case DRUX_OP_i_call_f:
    case DRUX_OP_i_plus_jIssd:
    case DRUX_OP_i_minus_jIssd:
        return true;
    default:
        return false;
    }
}

// The proofs after an instruction of the region (the proven ranges of
// registers): a store passes its source's proof to its destination (or
// ends the destination's), so does an addition or subtraction whose
// operands' ranges keep it small, a call ends the X registers' proofs, a
// new frame the Y registers'.
void DruxModuleAssembler::note_small_facts(unsigned specific_op, std::span<const ArgVal> args)
{
    auto store = [&](const ArgVal& src, const ArgVal& dst) {
        const Sint64 key = proven_key(src);
        const auto from = std::find_if(provenRanges.begin(), provenRanges.end(),
                                       [key](const ProvenRange& r) { return r.key == key; });
        if (key < 0 || from == provenRanges.end()) {
            dropProvenRange(dst);
            return;
        }
        const DruxFileType type = from->type;
        setProvenRange(dst, type.min, type.max);
    };
    switch (specific_op) {
    case DRUX_OP_allocate_tt:
    case DRUX_OP_allocate_heap_tIt:
        dropProvenRanges(true);
        break;
    case DRUX_OP_init_yregs_I:
        for (const ArgVal& reg : args.subspan(1))
            dropProvenRange(reg);
        break;
    case DRUX_OP_i_move_sd:
        store(args[0], args[1]);
        break;
    case DRUX_OP_store_two_values_sdsd:
        store(args[0], args[1]);
        store(args[2], args[3]);
        break;
    case DRUX_OP_i_call_f:
        dropProvenRanges(false);
        break;
    case DRUX_OP_i_plus_jIssd:
    case DRUX_OP_i_minus_jIssd: {
        // Proven operands whose bounds keep the result small prove it.
        const ArgVal &lhs = args[2], &rhs = args[3];
        const bool plus = specific_op == DRUX_OP_i_plus_jIssd;
        if (always_small(lhs) && always_small(rhs) &&
            (plus ? sum_always_small(lhs, rhs) : difference_always_small(lhs, rhs))) {
            const auto [lmin, lmax] = getIntRange(lhs);
            const auto [rmin, rmax] = getIntRange(rhs);
            setProvenRange(args[4], plus ? lmin + rmin : lmin - rmax, plus ? lmax + rmax : lmax - rmin);
        } else {
            dropProvenRange(args[4]);
        }
        break;
    }
    default:
        break;
    }
}

// Behind the pad of the candidate's label: the label itself is left for
// the copy.
bool DruxModuleAssembler::start_small_region(int label)
{
    if (!smallRegion.candidate || label != smallRegion.label)
        return false;
    smallRegion.candidate = false;
    smallRegion.active = true;
    smallRegion.join = a.newLabel();
    smallRegion.lineItem = lineItem;
    smallRegion.ops.clear();
    setProvenRange(smallRegion.reg, smallRegion.min, MAX_SMALL);
    cache.reset(-1);
    return true;
}

// A region without instructions needs no copy: the label is bound here,
// and the slow entry's pad alone goes to it.
void DruxModuleAssembler::end_small_region()
{
    smallRegion.active = false;
    dropProvenRanges(false);
    dropProvenRanges(true);
    smallRegion.copyPending = true;
    if (smallRegion.ops.empty()) {
        currLabel = rawLabels.at(smallRegion.label);
        bind_veneer_target(currLabel);
    } else {
        a.bind(smallRegion.join);
    }
    cache.reset(-1);
}

// The slow entry: the push and the entry's deferred yield test of a leaf
// pad (its way out resumes at the label), then the label and the region's
// instructions as any other code emits them, back to the join.
void DruxModuleAssembler::place_small_copy(bool force)
{
    smallRegion.copyPending = false;
    Label over;
    if (offset() != lastNoFallthroughOffset) {
        QRTS_ASSERT(force);
        over = a.newLabel();
        a.b(over);
    }
    const Label target = rawLabels.at(smallRegion.label);
    Label exit;
    if (smallRegion.yieldTest) {
        exit = a.newLabel();
        a.bind(exit);
        a.adr(CARG3, target);
        a.b(resolve_label(yieldExitAt, disp128MB, nullptr));
    }
    bind_veneer_target(smallRegion.slowEntry);
    push_return_address();
    if (exit.isValid())
        emit_yield_check(exit);
    if (smallRegion.ops.empty()) {
        a.b(target);
    } else {
        // The instructions run as at a label of their own: no pad held, no
        // frame pending.
        const int held = heldPad;
        const Sint64 frame = pendingFrameBytes;
        heldPad = -1;
        pendingFrameBytes = 0;
        currLabel = target;
        bind_veneer_target(target);
        cache.reset(-1);
        std::vector<SmallOp> ops = std::move(smallRegion.ops);
        smallRegion.ops.clear();
        for (const SmallOp& op : ops)
            emit(op.op, op.args);
        if (pendingFrameBytes)
            finish_pending_frame();
        a.b(smallRegion.join);
        heldPad = held;
        pendingFrameBytes = frame;
    }
    // Code falls through past a copy placed behind a branch.
    lastNoFallthroughOffset = over.isValid() ? -1 : offset();
    if (over.isValid())
        a.bind(over);
    cache.reset(-1);
}

void DruxModuleAssembler::small_region_before(unsigned specific_op, std::span<const ArgVal> args)
{
    if (smallRegion.candidate && heldPad != smallRegion.label &&
        !(specific_op == DRUX_OP_label_L && (int)args[0].value == smallRegion.label)) {
        // No region: the slow entry goes to the label's pad.
        smallRegion.candidate = false;
        Label over;
        if (offset() != lastNoFallthroughOffset) {
            over = a.newLabel();
            a.b(over);
        }
        bind_veneer_target(smallRegion.slowEntry);
        a.b(leafPads.at(smallRegion.label));
        lastNoFallthroughOffset = over.isValid() ? -1 : offset();
        if (over.isValid()) {
            a.bind(over);
            cache.reset(-1);
        }
    }

    const bool line = specific_op == DRUX_OP_line_I || specific_op == DRUX_OP_func_line_I ||
                      specific_op == DRUX_OP_executable_line_II || specific_op == DRUX_OP_i_debug_line_IIt;
    if (smallRegion.copyPending) {
        // A copy with instructions goes before a line record of another
        // item, and before the next function in any case.
        const bool other_line = line && (Sint64)args[0].value != smallRegion.lineItem && !smallRegion.ops.empty();
        const bool last_chance = other_line || specific_op == DRUX_OP_i_func_label_L ||
                                 specific_op == DRUX_OP_int_code_end;
        if (offset() == lastNoFallthroughOffset || last_chance)
            place_small_copy(last_chance);
    }
    if (line)
        lineItem = (Sint64)args[0].value;
}
