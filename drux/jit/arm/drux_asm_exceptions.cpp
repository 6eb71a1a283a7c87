// Raising and catching: the fragments through which generated code enters
// the runtime's error handling (and the collector and process exit, which
// can also end a process), the instructions that raise, set up and tear down
// catch and try handlers, raise again or build a stack trace, the yield
// test at function entries, and a few small instructions of the same group.
//
// The unwinding itself is handle_error's: these fragments push the faulting
// address as a call would, hand over the registers, and continue where it
// says, at a catch handler or in the scheduler.
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/gc/qrts_gc.h"
#include "drux/term/qrts_atom_list.h"
#include "sys/posix/qrts_os_clocks.h"

using namespace asmjit;

// Reason words of the error instructions: the error atom's index << 10,
// class error, logged, with a stack trace.
static constexpr Uint error_reason(Uint index) { return (index << QRTS_FREASON_INDEX_SHIFT) | QRTS_FREASON_ERROR; }
static constexpr Uint FREASON_BADMATCH = error_reason(5);
static constexpr Uint FREASON_CASE_CLAUSE = error_reason(7);
static constexpr Uint FREASON_IF_CLAUSE = error_reason(8);
static constexpr Uint FREASON_TRY_CLAUSE = error_reason(16);
static constexpr Uint FREASON_BADRECORD = error_reason(20);
static_assert(FREASON_BADMATCH == 5200 && FREASON_CASE_CLAUSE == 7248 && FREASON_IF_CLAUSE == 8272 &&
              FREASON_TRY_CLAUSE == 16464 && FREASON_BADRECORD == 20560 && QRTS_FREASON_SYSTEM_LIMIT == 15440);

// The raw stack-trace record's arity sits behind module and function.
static_assert(offsetof(QrtsCodeMFA_, arity) == 16);

// ---------------------------------------------------------------------------
// The collector, process exit and the raise fragments

void DruxGlobalAssembler::emit_garbage_collect()
{
    Label alive = a.newLabel();
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    // CARG3 is the heap top the caller needs, 4 words of slack included.
    a.sub(CARG2, CARG3, HTOP);
    a.lsr(CARG2, CARG2, imm(3));
    a.sub(CARG2, CARG2, imm(4));
    // Where the process stands, for the collector and anyone inspecting it.
    a.str(a64::x30, getProcRef(DRUX_PROC_PC_OFFSET));
    spill_for_runtime_call(DRUX_X_REGS_IN_MACHINE);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG3, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    a.mov(CARG5.w(), REDS_LEFT);
    a.sxtw(CARG5, CARG5.w());
    runtime_call((const void*)qrts_garbage_collect_nobump);
    a.sub(REDS_LEFT, REDS_LEFT, CARG1.w());
    reload_after_runtime_call(DRUX_X_REGS_IN_MACHINE);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    // A collection can end the process (over its maximum heap size).
    a.ldr(SCRATCH1.w(), getProcRef(DRUX_PROC_STATE_OFFSET));
    a.tbz(SCRATCH1, Support::ctz(QRTS_PSFLG_EXITING), alive);
    a.b(labels[(int)DruxGlobalLabel::do_schedule]);
    a.bind(alive);
    a.ret(a64::x30);
}

void DruxGlobalAssembler::emit_process_exit()
{
    Label none = a.newLabel();
    a.stp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.str(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    a.stp(XREG4, XREG5, getXRef(4));
    a.mov(CARG1, CUR_PROC);
    a.mov(CARG2, ZERO);
    add_imm(CARG3, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    a.mov(CARG4, ZERO);
    runtime_call((const void*)handle_error);
    a.ldp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.ldr(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    a.ldp(XREG4, XREG5, getXRef(4));
    a.cbz(CARG1, none);
    // An exiting process never has a handler.
    a.udf(imm(0xdead));
    a.bind(none);
    a.b(labels[(int)DruxGlobalLabel::do_schedule]);
}

void DruxGlobalAssembler::emit_raise_exception()
{
    a.mov(CARG2, a64::x30);
    a.b(labels[(int)DruxGlobalLabel::raise_exception_shared]);
}

void DruxGlobalAssembler::emit_raise_exception_null_exp()
{
    a.mov(CARG2, a64::x30);
    a.mov(CARG4, ZERO);
    a.b(labels[(int)DruxGlobalLabel::raise_exception_shared]);
}

void DruxGlobalAssembler::emit_raise_exception_shared()
{
    Label code_address = a.newLabel(), none = a.newLabel();
    // The faulting address goes onto the stack as a call would push it.
    a.str(CARG2, arm::ptr_pre(STOP, -8));
    spill_for_runtime_call(DRUX_X_REGS_IN_MACHINE);
    a.tst(CARG2, imm(3));
    a.b_eq(code_address);
    a.udf(imm(0xbad));
    a.bind(code_address);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG3, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    runtime_call((const void*)handle_error);
    reload_after_runtime_call(DRUX_X_REGS_IN_MACHINE);
    a.cbz(CARG1, none);
    a.br(CARG1);
    a.bind(none);
    a.b(labels[(int)DruxGlobalLabel::do_schedule]);
}

// ---------------------------------------------------------------------------
// Exports without code of their own, and the continuation of a BIF that
// trapped to an export

void DruxGlobalAssembler::emit_export_trampoline()
{
    Label bif = a.newLabel(), bif_yield = a.newLabel(), error_handler = a.newLabel(), raise = a.newLabel();
    const int op = offsetof(export_, trampoline.op), operand = offsetof(export_, trampoline.bif);
    const int mfa = offsetof(export_, info);

    a.ldr(SCRATCH1, arm::ptr(CARG1, op));
    a.cmp(SCRATCH1, imm(DRUX_OP_call_bif_W));
    a.b_eq(bif);
    a.cmp(SCRATCH1, imm(DRUX_OP_call_error_handler));
    a.b_eq(error_handler);
    a.cmp(SCRATCH1, imm(DRUX_OP_i_generic_breakpoint));
    a.b_eq(labels[(int)DruxGlobalLabel::generic_bp_global]);
    a.udf(imm(0xffff));

    // A BIF: called like any function, so its return address goes onto the
    // process stack. The call costs a reduction and is a scheduling point,
    // as a function's entry is: a full BIF returns straight to its caller,
    // so a loop of its calls would otherwise never be switched out.
    a.bind(bif);
    a.add(CARG2, CARG1, imm(mfa));
    a.str(a64::x30, arm::ptr_pre(STOP, -8));
    a.subs(REDS_LEFT, REDS_LEFT, imm(1));
    a.b_le(bif_yield);
    a.ldr(CARG3, getProcRef(DRUX_PROC_PC_OFFSET));
    a.ldr(CARG4, arm::ptr(CARG1, operand));
    a.b(labels[(int)DruxGlobalLabel::call_bif_shared]);

    // Out of reductions: switched out with the export's MFA as current
    // function, to call it again through bif_export_trap, which pops the
    // return address pushed above.
    a.bind(bif_yield);
    a.str(CARG2, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    a.ldr(SCRATCH1.w(), arm::ptr(CARG2, offsetof(QrtsCodeMFA_, arity)));
    a.strb(SCRATCH1.w(), getProcRef(DRUX_PROC_ARITY_OFFSET));
    a.adr(CARG3, labels[(int)DruxGlobalLabel::bif_export_trap]);
    a.b(labels[(int)DruxGlobalLabel::context_switch_simplified]);

    // Not loaded: the process's error handler runs in its place.
    a.bind(error_handler);
    a.add(CARG2, CARG1, imm(mfa));
    a.str(CARG2, TMP_MEM1);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    spill_for_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG3, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    a.mov(CARG4, imm(am_undefined_function));
    runtime_call((const void*)call_error_handler);
    reload_after_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.ldr(CARG4, TMP_MEM1);
    a.cbz(CARG1, raise);
    a.ldr(ADDR_SCRATCH, arm::ptr(CARG1, CODE_IX, arm::lsl(3)));
    a.br(ADDR_SCRATCH);
    a.bind(raise);
    a.b(labels[(int)DruxGlobalLabel::raise_exception]);
}

void DruxGlobalAssembler::emit_bif_export_trap()
{
    a.ldr(CARG1, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    a.sub(CARG1, CARG1, imm(offsetof(export_, info)));
    a.ldr(a64::x30, arm::ptr_post(STOP, 8));
    a.ldr(ADDR_SCRATCH, arm::ptr(CARG1, CODE_IX, arm::lsl(3)));
    a.br(ADDR_SCRATCH);
}

// ---------------------------------------------------------------------------
// Catch values, raising again and yielding

// Entered with the registers of a handler entry: X1 the value, X2 the raw
// trace, X3 the class. X0 becomes the value of the catch expression.
void DruxGlobalAssembler::emit_catch_end_shared()
{
    Label not_error = a.newLabel(), heap_ok = a.newLabel();
    a.mov(XREG0, XREG1);
    a.cmp(XREG3, imm(am_throw));
    Label not_throw = a.newLabel();
    a.b_ne(not_throw);
    a.ret(a64::x30);

    a.bind(not_throw);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.mov(CARG1, XREG0);
    a.cmp(XREG3, imm(am_error));
    a.b_ne(not_error);
    // An error's value carries its stack trace: {Value, Stacktrace}.
    a.mov(CARG2, XREG0);
    a.mov(CARG3, XREG2);
    a.stp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.stp(XREG4, XREG5, getXRef(4));
    a.mov(CARG1, CUR_PROC);
    runtime_call((const void*)add_stacktrace);
    a.ldp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.ldp(XREG4, XREG5, getXRef(4));

    // {'EXIT', Reason}: 3 words, plus the heap test's 4-word reserve.
    a.bind(not_error);
    a.add(SCRATCH1, HTOP, imm(3 * 8 + 32));
    a.cmp(SCRATCH1, STOP);
    a.b_ls(heap_ok);
    a.mov(XREG0, CARG1);
    a.mov(CARG3, SCRATCH1);
    a.mov(CARG4, imm(1));
    a.bl(labels[(int)DruxGlobalLabel::garbage_collect]);
    a.mov(CARG1, XREG0);
    a.bind(heap_ok);
    a.add(XREG0, HTOP, imm(TAG_PRIMARY_BOXED));
    a.mov(SCRATCH1, imm(make_arityval(2)));
    a.mov(SCRATCH2, imm(am_EXIT));
    a.stp(SCRATCH1, SCRATCH2, arm::ptr_post(HTOP, 16));
    a.str(CARG1, arm::ptr_post(HTOP, 8));
    a.mov(a64::sp, a64::x29);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.ret(a64::x30);
}

// CARG1 the value, CARG2 the raw trace; LR the address after the raise.
void DruxGlobalAssembler::emit_raise_shared()
{
    a.str(CARG1, getProcRef(DRUX_PROC_FVALUE_OFFSET));
    a.str(CARG2, getProcRef(DRUX_PROC_FTRACE_OFFSET));
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(XREG4, XREG5, getXRef(4));
    a.mov(CARG1, CUR_PROC);
    runtime_call((const void*)qrts_sanitize_freason);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.mov(CARG4, ZERO);
    a.mov(CARG2, a64::x30);
    a.b(labels[(int)DruxGlobalLabel::raise_exception_shared]);
}

// CARG2 the function's information block, CARG3 where it goes on: switched
// out with the function's arity and MFA.
void DruxGlobalAssembler::emit_i_test_yield_shared()
{
    a.add(CARG2, CARG2, imm(DRUX_FUNC_INFO_MFA));
    a.str(CARG2, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    a.ldr(SCRATCH1.w(), arm::ptr(CARG2, offsetof(QrtsCodeMFA_, arity)));
    a.strb(SCRATCH1.w(), getProcRef(DRUX_PROC_ARITY_OFFSET));
    a.b(labels[(int)DruxGlobalLabel::context_switch_simplified]);
}

// ---------------------------------------------------------------------------
// Module emitters: raising

void DruxModuleAssembler::emit_raise_exception(const QrtsCodeMFA_* mfa)
{
    if (!mfa) {
        emit_raise_exception();
        return;
    }
    load_pooled_word(CARG4, embed_constant(ArgVal(ArgValKind::Word, (UWord)mfa), disp32K));
    emit_fragment_call(fragment(DruxGlobalLabel::raise_exception));
    lastErrorOffset = offset();
}

void DruxModuleAssembler::emit_raise_exception(Label label, const QrtsCodeMFA_* mfa)
{
    a.adr(CARG2, label);
    if (mfa)
        load_pooled_word(CARG4, embed_constant(ArgVal(ArgValKind::Word, (UWord)mfa), disp32K));
    else
        a.mov(CARG4, ZERO);
    emit_fragment_jump(fragment(DruxGlobalLabel::raise_exception_shared));
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_badmatch(const ArgSource& value)
{
    emit_error(FREASON_BADMATCH, value);
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_case_end(const ArgSource& value)
{
    emit_error(FREASON_CASE_CLAUSE, value);
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_if_end()
{
    emit_error(FREASON_IF_CLAUSE);
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_try_case_end(const ArgSource& value) { emit_error(FREASON_TRY_CLAUSE, value); }

void DruxModuleAssembler::emit_system_limit_body()
{
    emit_error(QRTS_FREASON_SYSTEM_LIMIT);
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_badrecord(const ArgSource& value)
{
    emit_error(FREASON_BADRECORD, value);
    lastNoFallthroughOffset = offset();
}

// ---------------------------------------------------------------------------
// Catch and try handlers. The count of active handlers rises at catch and
// falls on every way out of the protected code, the handler's own first
// instruction included: the error handling leaves it as it found it.

static void count_catches(asmjit::a64::Assembler& a, const asmjit::arm::Mem& catches, const asmjit::a64::GpX& reg,
                          int delta)
{
    a.ldr(reg, catches);
    if (delta > 0)
        a.add(reg, reg, imm(delta));
    else
        a.sub(reg, reg, imm(-delta));
    a.str(reg, catches);
}

void DruxModuleAssembler::emit_catch(const ArgYRegister& y, const ArgCatch& handler)
{
    count_catches(a, getProcRef(DRUX_PROC_CATCHES_OFFSET), SCRATCH1, 1);
    copy_to_register(y, handler);
}

void DruxModuleAssembler::emit_try_end(const ArgYRegister& y)
{
    count_catches(a, getProcRef(DRUX_PROC_CATCHES_OFFSET), SCRATCH1, -1);
    // Overwritten, so that a later stack scan does not see the marker.
    copy_to_register(y, ArgVal(ArgValKind::Immediate, NIL));
}

void DruxModuleAssembler::emit_catch_end(const ArgYRegister& y)
{
    Label done = a.newLabel();
    emit_try_end(y);
    // A normal completion leaves its value in X0, never the non-value (0).
    a.cbnz(XREG0, done);
    emit_fragment_call(fragment(DruxGlobalLabel::catch_end_shared));
    a.bind(done);
}

void DruxModuleAssembler::emit_try_end_deallocate(const ArgWord& deallocate)
{
    count_catches(a, getProcRef(DRUX_PROC_CATCHES_OFFSET), SCRATCH1, -1);
    emit_deallocate(deallocate);
}

void DruxModuleAssembler::emit_try_end_move_deallocate(const ArgSource& src, const ArgRegister& dst,
                                                       const ArgWord& deallocate)
{
    count_catches(a, getProcRef(DRUX_PROC_CATCHES_OFFSET), SCRATCH1, -1);
    copy_to_register(dst, src);
    emit_deallocate(deallocate);
}

void DruxModuleAssembler::emit_try_case(const ArgYRegister& y)
{
    count_catches(a, getProcRef(DRUX_PROC_CATCHES_OFFSET), SCRATCH1, -1);
    // The class of the exception caught.
    copy_to_register(ArgVal(ArgValKind::XReg, 0), ArgVal(ArgValKind::XReg, 3));
}

// ---------------------------------------------------------------------------
// Raising again, stack traces

void DruxModuleAssembler::emit_raise(const ArgSource& trace, const ArgSource& value)
{
    auto [v, t] = fetch_two_args(value, CARG1, trace, CARG2);
    if (v.reg != CARG1)
        mov_and_forget(CARG1, v.reg);
    if (t.reg != CARG2)
        mov_and_forget(CARG2, t.reg);
    emit_fragment_call(fragment(DruxGlobalLabel::raise_shared));
    lastErrorOffset = offset();
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_raw_raise()
{
    Label bad_class = a.newLabel();
    a.mov(CARG1, XREG2);
    a.mov(CARG2, XREG0);
    a.mov(CARG3, XREG1);
    a.mov(CARG4, CUR_PROC);
    call_light_runtime((const void*)raw_raise);
    a.cbnz(CARG1, bad_class);
    emit_raise_exception();
    a.bind(bad_class);
    mov_small_imm(XREG0, am_badarg);
}

void DruxModuleAssembler::emit_build_stacktrace()
{
    a.mov(CARG2, XREG0);
    a.stp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.mov(CARG1, CUR_PROC);
    call_light_runtime((const void*)build_stacktrace);
    a.ldp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.mov(XREG0, CARG1);
}

// ---------------------------------------------------------------------------
// Yielding, the performance counter and markers

// The ways out of a function's yield test, in front of its information
// block: where it goes on, yieldResume or the address in CARG3, and the
// information block go to the fragment. Only a yield sets them up, not
// every call.
void DruxModuleAssembler::emit_yield_exit(const Label& info)
{
    yieldExit = a.newLabel();
    yieldExitAt = a.newLabel();
    yieldResume = a.newLabel();
    a.bind(yieldExit);
    a.adr(CARG3, yieldResume);
    a.bind(yieldExitAt);
    a.adr(CARG2, info);
    emit_fragment_jump(fragment(DruxGlobalLabel::i_test_yield_shared));
}

// Counts the entry's reduction. On a leaf path the test waits for the
// path's end (leave_leaf_path, emit_leaf_pad); a return tests the count
// itself.
void DruxModuleAssembler::emit_i_test_yield()
{
    if (raInLR && switchOffset >= 0 && offset() == switchOffset + 4) {
        // Right behind the switch: the count becomes the switch's word.
        CodeBuffer& text = code.textSection()->buffer();
        const Uint32 counting = DRUX_BP_SWITCH_OFF_COUNTING;
        memcpy(text.data() + switchOffset, &counting, sizeof counting);
        text.data()[switchOffset - DRUX_FUNC_INFO_SIZE + DRUX_FUNC_INFO_COUNTING_BYTE] = 1;
    } else {
        a.sub(REDS_LEFT, REDS_LEFT, imm(1));
    }
    if (raInLR) {
        yieldDeferred = true;
        return;
    }
    emit_yield_check(yieldExit);
    if (!code.isLabelBound(yieldResume))
        a.bind(yieldResume);
}

// Yields when the count has dropped to 0 or below, tested as the sign of
// the count less one, without setting flags (an emulator pays for each
// flag an instruction sets). Only argument registers are live.
void DruxModuleAssembler::emit_yield_check(const Label& exit)
{
    cache.forget(SCRATCH1);
    a.sub(SCRATCH1.w(), REDS_LEFT, imm(1));
    a.tbnz(SCRATCH1.w(), 31, resolve_label(exit, disp32K, nullptr));
}

void DruxModuleAssembler::emit_i_yield()
{
    mov_small_imm(XREG0, am_true);
    emit_fragment_call(fragment(DruxGlobalLabel::dispatch_return));
}

void DruxModuleAssembler::emit_i_perf_counter()
{
    Label small = a.newLabel(), done = a.newLabel();
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(XREG4, XREG5, getXRef(4));
    if (qrts_sys_time_data__)
        mov_address(SCRATCH1, (UWord)qrts_sys_time_data__);
    else
        a.mov(SCRATCH1, ZERO);
    a.blr(SCRATCH1);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.mov(a64::sp, a64::x29);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));

    // Small when the top five bits are all equal (the value fits 60 bits).
    a.asr(SCRATCH1, CARG1, imm(59));
    a.add(SCRATCH1, SCRATCH1, imm(1));
    a.cmp(SCRATCH1, imm(1));
    a.b_ls(small);
    a.mov(XREG0, CARG1);
    emit_gc_test(ArgWord(ArgVal(ArgValKind::Word, 0)), ArgWord(ArgVal(ArgValKind::Word, 2)),
                 ArgWord(ArgVal(ArgValKind::Word, 0)));
    a.mov(SCRATCH1, imm(make_pos_bignum_header(1)));
    a.stp(SCRATCH1, XREG0, arm::ptr_post(HTOP, 16));
    a.sub(XREG0, HTOP, imm(16 - TAG_PRIMARY_BOXED));
    a.b(done);
    a.bind(small);
    a.lsl(XREG0, CARG1, imm(TAG_IMMED1_SIZE));
    a.orr(XREG0, XREG0, imm(TAG_IMMED1_SMALL));
    a.bind(done);
}

void DruxModuleAssembler::emit_mark_unreachable() { lastNoFallthroughOffset = offset(); }

void DruxModuleAssembler::emit_i_debug_line(const ArgWord& location, const ArgWord& index, const ArgWord& live)
{
    // The line-breakpoint site behind it takes the live count in SCRATCH1.
    if (live.value)
        mov_small_imm(SCRATCH1, live.value);
    else
        a.mov(SCRATCH1, ZERO);
    a.align(AlignMode::kCode, 8);
}
