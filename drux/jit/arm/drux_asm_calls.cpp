// Calls and returns: local calls to labels, remote calls through export
// entries, apply, returns with their reduction check, the tail forms that
// reuse the caller's return address, and the fragment that switches a
// process out at a return made without reductions left.
//
// A function enters with the return address in LR. Along its leaf path it
// stays there and a return is a plain ret; where the path ends the
// address is pushed onto the process stack, so that from there on the
// word at STOP is the return address, Y registers sit below it, and a
// return pops it back into LR.
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/trace/qrts_trace.h"

using namespace asmjit;

// ---------------------------------------------------------------------------
// Returns

void DruxModuleAssembler::pop_return_address()
{
    if (!raInLR)
        a.ldr(a64::x30, arm::ptr_post(STOP, 8));
}

void DruxModuleAssembler::push_return_address() { a.str(a64::x30, arm::ptr_pre(STOP, -8)); }

// ---------------------------------------------------------------------------
// Leaf paths

// The entry's reduction count, line markers, an is_lt of a register against
// a natural literal (a forward branch: a pad can still be put in front of
// its target) and a return.
bool DruxModuleAssembler::keeps_leaf_path(unsigned specific_op, std::span<const ArgVal> args)
{
    switch (specific_op) {
    case DRUX_OP_i_test_yield:
    case DRUX_OP_line_I:
    case DRUX_OP_executable_line_II:
    case DRUX_OP_func_line_I:
    case DRUX_OP_empty_func_line:
    case DRUX_OP_return:
        return true;
    case DRUX_OP_is_lt_fss:
        return !code.isLabelBound(rawLabels.at((int)args[0].value)) && against_natural(ArgSource(args[1]), ArgSource(args[2]));
    default:
        return false;
    }
}

void DruxModuleAssembler::leave_leaf_path(bool push)
{
    raInLR = false;
    if (push) {
        push_return_address();
        cache.rebase(STOP, -8);
        if (yieldDeferred)
            emit_yield_check(yieldExit);
    }
    if (yieldResume.isValid() && !code.isLabelBound(yieldResume))
        a.bind(yieldResume);
}

Label DruxModuleAssembler::leaf_target(const ArgLabel& label)
{
    auto [it, fresh] = leafPads.try_emplace((int)label.value);
    if (fresh)
        it->second = a.newLabel();
    return it->second;
}

// In front of a label that a leaf path branches to: the push, and the
// entry's deferred yield test, whose way out resumes at the label (only
// the arguments are live on a leaf path).
void DruxModuleAssembler::emit_leaf_pad(int label)
{
    const Label exit = open_leaf_pad(label);
    if (exit.isValid())
        emit_yield_check(exit);
}

// The pad up to its push: code falling through jumps over it to the label;
// the yield test's way out, returned when the entry deferred its test
// (else invalid), comes first.
Label DruxModuleAssembler::open_leaf_pad(int label)
{
    const Label pad = leafPads.at(label), target = rawLabels.at(label);
    leafPads.erase(label);
    if (offset() != lastNoFallthroughOffset)
        a.b(target);
    Label exit;
    if (yieldDeferred) {
        exit = a.newLabel();
        a.bind(exit);
        a.adr(CARG3, target);
        a.b(resolve_label(yieldExitAt, disp128MB, nullptr));
    }
    bind_veneer_target(pad);
    push_return_address();
    return exit;
}

void DruxModuleAssembler::emit_dispatch_return(bool store_resume)
{
    if (store_resume)
        a.str(a64::x30, getProcRef(DRUX_PROC_PC_OFFSET));
    // The branch is taken when the count becomes negative: a return made
    // with one reduction left still returns. The sign bit is tested rather
    // than flags set: an emulator pays for every flag an instruction sets.
    a.sub(REDS_LEFT, REDS_LEFT, imm(1));
    return_to_self_calls();
    a.tbnz(REDS_LEFT, 31, resolve_fragment(fragment(DruxGlobalLabel::dispatch_return), disp32K));
    a.ret(a64::x30);
    lastNoFallthroughOffset = offset();
}

// An emulator ends a translation block at every ret and looks its target
// up, while it chains a direct branch to its target once: a recursive
// function's return into one of its own calls goes there by a direct
// branch, the same address that ret would take. SCRATCH1 = LR less the
// first return point, with the count's sign in bit 0 (the upper half of
// the count's register is clear after its 32-bit decrement), is zero only
// for that point with reductions left; it equals another point's distance
// from the first (a multiple of 4, within an immediate's reach) only for
// that point with reductions left.
void DruxModuleAssembler::return_to_self_calls()
{
    if (selfReturns.empty())
        return;
    const Sint64 first = (Sint64)code.labelEntry(selfReturns[0])->offset();
    if (offset() + 4 * (Sint64)(2 + 2 * selfReturns.size()) - first >= disp1MB)
        return;
    a.adr(SCRATCH1, selfReturns[0]);
    a.sub(SCRATCH1, a64::x30, SCRATCH1);
    a.orr(SCRATCH1, SCRATCH1, REDS_LEFT.x(), arm::lsr(31));
    a.cbz(SCRATCH1, selfReturns[0]);
    for (size_t i = 1; i < selfReturns.size(); i++) {
        const Sint64 distance = (Sint64)code.labelEntry(selfReturns[i])->offset() - first;
        if (distance >= 4096)
            break;
        a.cmp(SCRATCH1, imm(distance));
        a.b_eq(selfReturns[i]);
    }
    cache.forget(SCRATCH1);
}

void DruxModuleAssembler::emit_return_do(bool store_resume)
{
    pop_return_address();
    emit_dispatch_return(store_resume);
}

void DruxModuleAssembler::emit_return()
{
    if (belowNatural.pending)
        emit_return_below_natural();
    else
        emit_return_do(false);
}

// Behind an is_lt against a natural literal: a small below the literal with
// reductions left returns after one branch, which is taken by a term that
// is no small (its tag bits in SCRATCH1 are not all clear) or by the count
// turning negative (its sign shifted into bit 0; the upper half of the
// count's register is clear after a 32-bit write). The slow path tells
// them apart: the count first, then the general comparison with the
// return's reduction given back.
void DruxModuleAssembler::emit_return_below_natural()
{
    Label slow = a.newLabel(), not_small = a.newLabel();
    belowNatural.pending = false;
    if (isLtAtEntry >= 0 && raInLR && belowNatural.arg.isXRegister())
        leafEntries.insert_or_assign(isLtAtEntry,
                                     LeafEntry{ArgVal(ArgValKind::XReg, (UWord)belowNatural.arg.regNumber()),
                                               belowNatural.literal});
    isLtAtEntry = -1;
    a.and_(SCRATCH2, SCRATCH1, imm(TAG_IMMED1_MASK));
    a.sub(REDS_LEFT, REDS_LEFT, imm(1));
    a.orr(SCRATCH2, SCRATCH2, REDS_LEFT.x(), arm::lsr(31));
    a.cbnz(SCRATCH2, slow);
    pop_return_address();
    a.ret(a64::x30);

    a.bind(slow);
    a.and_(SCRATCH2, SCRATCH1, imm(TAG_IMMED1_MASK));
    a.cbnz(SCRATCH2, not_small);
    pop_return_address();
    emit_fragment_jump(fragment(DruxGlobalLabel::dispatch_return));
    a.bind(not_small);
    a.add(REDS_LEFT, REDS_LEFT, imm(1));
    if (raInLR && belowNatural.soleLabel >= 0 && belowNatural.arg.isXRegister()) {
        // The failure label may start a fast region: the general
        // comparison's failure goes to the region's slow entry.
        smallRegion.candidate = true;
        smallRegion.label = belowNatural.soleLabel;
        smallRegion.yieldTest = yieldDeferred;
        smallRegion.slowEntry = a.newLabel();
        smallRegion.reg = belowNatural.arg;
        smallRegion.min = signed_val(belowNatural.literal);
        belowNatural.fails = resolve_label(smallRegion.slowEntry, disp1MB, nullptr);
    }
    compare_below_natural();
    emit_return_do(false);
}

void DruxModuleAssembler::emit_move_deallocate_return()
{
    // Y0 into X0, one Y slot dropped and the return address popped at once.
    a.ldp(XREG0, a64::x30, arm::ptr_post(STOP, 16));
    cache.forget(XREG0);
    emit_dispatch_return(false);
}

// ---------------------------------------------------------------------------
// Local calls

void DruxModuleAssembler::emit_i_call(const ArgLabel& target)
{
    const Label entry = rawLabels.at((int)target.value);
    if (code.isLabelBound(entry)) {
        const Sint64 at = (Sint64)code.labelEntry(entry)->offset();
        const auto leaf = leafEntries.find(at);
        // The entry's switch word is read with a literal load.
        if (leaf != leafEntries.end() && offset() + 64 - at < disp1MB) {
            emit_leaf_call(target, entry, leaf->second);
            return;
        }
    }
    call_local(target, entry);
}

void DruxModuleAssembler::call_local(const ArgLabel& target, Label entry)
{
    a.bl(resolve_drux_label(target, disp128MB));
    if (selfReturns.size() < SELF_RETURNS && code.isLabelBound(entry) &&
        (Sint64)code.labelEntry(entry)->offset() == switchOffset) {
        selfReturns.push_back(a.newLabel());
        a.bind(selfReturns.back());
    }
}

// A leaf function's switch holds one of three words: its entry's count
// (off), a nop (off, after a native function has taken the body's place,
// whose entry then counts nothing) and a branch to the breakpoint pad (on:
// breakpoints, tracing, an early native call). Bit 26 is clear in the
// first alone.
static constexpr int COUNTING_SWITCH_BIT = 26;
static_assert((DRUX_BP_SWITCH_OFF_COUNTING >> COUNTING_SWITCH_BIT & 1) == 0 &&
              (DRUX_BP_SWITCH_OFF >> COUNTING_SWITCH_BIT & 1) == 1 &&
              (DRUX_BP_SWITCH_ON >> COUNTING_SWITCH_BIT & 1) == 1);

// The call of a leaf function with its argument a small integer below its
// literal is done here, as the function would do it: the entry's and the
// return's reductions counted and the argument left as the result. One
// branch takes that way, when SCRATCH1's sign bit ends up set: the
// argument's difference with the literal is negative (or the argument
// negative, where the difference may overflow), the argument is small
// (else a bit below the sign clears it), the count has not turned
// negative and the switch still counts (its word read as data: a change
// reaches this code as it reaches the function's entry, at the code
// barrier that follows it). Otherwise the count is given back and the
// function is called, to return, yield, trace or compare in general as
// always.
void DruxModuleAssembler::emit_leaf_call(const ArgLabel& target, Label entry, const LeafEntry& leaf)
{
    const Sint64 literal = signed_val(leaf.literal), min = getIntRange(leaf.reg).first;
    if (always_small(leaf.reg) && min >= literal) {
        comment("the argument is never below the leaf's literal");
        call_local(target, entry);
        return;
    }
    const Label done = a.newLabel();
    const FetchedArg arg = fetch_arg_into(leaf.reg, CARG1);
    cache.forget(SCRATCH1);
    cache.forget(SCRATCH2);
    cache.forget(SCRATCH3);
    a.ldr(SCRATCH2.w(), arm::ptr(entry));
    sub_imm(SCRATCH1, arg.reg, (Sint64)leaf.literal);
    if (!always_small(leaf.reg) || (__int128)min - literal < MIN_SMALL) {
        comment("a small argument below the literal: the difference's low nibble clear, and it or the argument negative");
        a.and_(SCRATCH3, SCRATCH1, imm(TAG_IMMED1_MASK));
        a.add(SCRATCH3, SCRATCH3, imm(TAG_IMMED1_MASK));
        a.orr(SCRATCH1, SCRATCH1, arg.reg);
        a.bic(SCRATCH1, SCRATCH1, SCRATCH3, arm::lsl(59));
    }
    a.sub(REDS_LEFT, REDS_LEFT, imm(2));
    a.bic(SCRATCH1, SCRATCH1, REDS_LEFT.x(), arm::lsl(32));
    a.bic(SCRATCH1, SCRATCH1, SCRATCH2, arm::lsl(63 - COUNTING_SWITCH_BIT));
    a.tbnz(SCRATCH1, 63, done);
    a.add(REDS_LEFT, REDS_LEFT, imm(2));
    call_local(target, entry);
    a.bind(done);
}

void DruxModuleAssembler::emit_i_call_last(const ArgLabel& target, const ArgWord& deallocate)
{
    emit_deallocate(deallocate);
    emit_i_call_only(target);
}

void DruxModuleAssembler::emit_i_call_only(const ArgLabel& target)
{
    pop_return_address();
    a.b(resolve_drux_label(target, disp128MB));
    lastNoFallthroughOffset = offset();
}

// Loads Y register src into dst while the frame of n slots goes and the
// return address is popped, in the shortest form the frame's shape allows,
// then jumps. prepare runs before the Y slot is read in the forms that read
// it together with the return address, after it in the others.
void DruxModuleAssembler::move_and_drop_frame(const ArgYRegister& src, const ArgRegister& dst,
                                              const ArgWord& deallocate, const std::function<void()>& prepare,
                                              const std::function<void()>& jump)
{
    UWord s = (UWord)src.regNumber(), n = deallocate.value;
    FetchedArg d = value_register(dst, SCRATCH1);
    auto settle = [&] {
        if (d.hasHome())
            store_and_remember(d.reg, d.home);
        else
            cache.forget(d.reg);
    };

    if (s == 0 && n == 1) {
        prepare();
        a.ldp(d.reg, a64::x30, arm::ptr_post(STOP, 16));
        settle();
    } else if (s == 0 && 8 * n < 255) {
        a.ldr(d.reg, arm::ptr_post(STOP, 8 * (Sint64)n));
        settle();
        pop_return_address();
        prepare();
    } else if (s + 1 == n) {
        prepare();
        load_pair(d.reg, a64::x30, getYRef((int)s));
        settle();
        add_imm(STOP, STOP, 8 * (Sint64)n + 8);
    } else {
        copy_to_register(dst, src);
        emit_deallocate(deallocate);
        pop_return_address();
        prepare();
    }
    jump();
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_move_call_last(const ArgYRegister& src, const ArgRegister& dst,
                                              const ArgLabel& target, const ArgWord& deallocate)
{
    move_and_drop_frame(src, dst, deallocate, [] {}, [&] { a.b(resolve_drux_label(target, disp128MB)); });
}

// ---------------------------------------------------------------------------
// Remote calls: the export entry travels in CARG1 to whatever its code
// address for the current code index is.

void DruxModuleAssembler::load_export_entry(const ArgExport& exp)
{
    FetchedArg e = fetch_arg_into(exp, CARG1);
    if (e.reg != CARG1)
        mov_and_forget(CARG1, e.reg);
}

void DruxModuleAssembler::branch_through_export()
{
    a.ldr(ADDR_SCRATCH, arm::ptr(CARG1, CODE_IX, arm::lsl(3)));
    a.br(ADDR_SCRATCH);
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_i_call_ext(const ArgExport& exp)
{
    load_export_entry(exp);
    call_through_export();
}

void DruxModuleAssembler::emit_i_call_ext_only(const ArgExport& exp)
{
    load_export_entry(exp);
    pop_return_address();
    branch_through_export();
}

void DruxModuleAssembler::emit_i_call_ext_last(const ArgExport& exp, const ArgWord& deallocate)
{
    emit_deallocate(deallocate);
    emit_i_call_ext_only(exp);
}

void DruxModuleAssembler::emit_move_call_ext_last(const ArgYRegister& src, const ArgRegister& dst,
                                                  const ArgExport& exp, const ArgWord& deallocate)
{
    move_and_drop_frame(src, dst, deallocate, [&] { load_export_entry(exp); }, [&] { branch_through_export(); });
}

// ---------------------------------------------------------------------------
// Apply: the runtime resolves the call into an export entry in CARG1 (the
// arguments moved into X0 onwards), or stores an exception, which is
// reported at the start of the apply naming apply/3. The tail forms pass
// the start of the apply, which the runtime may leave on the stack as a
// return address; they pop LR only afterwards, so such a push lies on top
// of the caller's own return address.

static const QrtsCodeMFA_ apply_mfa = {am_quimbo, am_apply, 3};

void DruxModuleAssembler::emit_apply_call(const void* routine, int live, const std::function<void(Label)>& arguments)
{
    Label entry = a.newLabel(), dispatch = a.newLabel();
    a.bind(entry);
    arguments(entry);
    spill_for_runtime_call_with_reductions(live);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    comment("apply()");
    emit_fragment_call(routine);
    reload_after_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.cbnz(CARG1, dispatch);
    emit_raise_exception(entry, &apply_mfa);
    a.bind(dispatch);
}

void DruxModuleAssembler::emit_variable_apply(bool with_return_address)
{
    emit_apply_call((const void*)::apply, 3, [&](Label entry) {
        if (with_return_address)
            a.adr(CARG3, entry);
        else
            a.mov(CARG3, ZERO);
        a.mov(CARG4, ZERO);
    });
}

void DruxModuleAssembler::emit_fixed_apply(const ArgWord& arity, bool with_return_address)
{
    emit_apply_call((const void*)::fixed_apply, (int)arity.value + 2, [&](Label entry) {
        mov_small_imm(CARG3, arity.value);
        if (with_return_address)
            a.adr(CARG4, entry);
        else
            a.mov(CARG4, ZERO);
        a.mov(CARG5, ZERO);
    });
}

void DruxModuleAssembler::call_through_export()
{
    a.ldr(SCRATCH1, arm::ptr(CARG1, CODE_IX, arm::lsl(3)));
    a.blr(SCRATCH1);
}

void DruxModuleAssembler::emit_i_apply()
{
    emit_variable_apply(false);
    call_through_export();
}

void DruxModuleAssembler::emit_i_apply_last(const ArgWord& deallocate)
{
    emit_deallocate(deallocate);
    emit_i_apply_only();
}

void DruxModuleAssembler::emit_i_apply_only()
{
    emit_variable_apply(true);
    pop_return_address();
    branch_through_export();
}

void DruxModuleAssembler::emit_apply(const ArgWord& arity)
{
    emit_fixed_apply(arity, false);
    call_through_export();
}

void DruxModuleAssembler::emit_apply_last(const ArgWord& arity, const ArgWord& deallocate)
{
    emit_deallocate(deallocate);
    emit_fixed_apply(arity, true);
    pop_return_address();
    branch_through_export();
}

// ---------------------------------------------------------------------------
// The switch at a return without reductions: entered with LR holding the
// resume address; only X0, the returned value, is live.

void DruxGlobalAssembler::emit_dispatch_return()
{
    a.mov(CARG3, a64::x30);
    a.str(ZERO, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    a.mov(SCRATCH1, imm(1));
    a.strb(SCRATCH1.w(), getProcRef(DRUX_PROC_ARITY_OFFSET));
    a.b(labels[(int)DruxGlobalLabel::context_switch_simplified]);
}

// The code address of every export entry for the save-calls code index:
// records the call, then continues at the export's address for the active
// code index with CARG1 and LR as the caller left them. X0 .. X3 live in
// registers the call preserves, the other arguments in the X array.
void DruxGlobalAssembler::emit_dispatch_save_calls_export()
{
    a.str(CARG1, TMP_MEM1);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(XREG4, XREG5, getXRef(4));
    a.mov(CARG2, CARG1);
    a.mov(CARG1, CUR_PROC);
    runtime_call((const void*)save_calls);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.mov(a64::sp, a64::x29);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.ldr(CARG1, TMP_MEM1);
    load_active_code_index(SCRATCH1);
    a.ldr(ADDR_SCRATCH, arm::ptr(CARG1, SCRATCH1, arm::lsl(3)));
    a.br(ADDR_SCRATCH);
}
