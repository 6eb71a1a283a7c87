// Selective receive: the loop head that fetches the next message to look at
// (and its shared fragment), the step past a message that did not match,
// taking the matched one out of the queue, the waits with and without a
// time-out, the entry into an after clause, and the receive markers that
// let a receive skip every message older than a fresh reference.
//
// A receive compiles to
//     [recv_marker_reserve, recv_marker_bind, recv_marker_use]
//   Loop: i_loop_rec Fail      X0 = the message at the save pointer
//     ...patterns...           a match: remove_message [recv_marker_clear]
//     loop_rec_end Loop        no match: step past it, look at the next
//   Fail: wait Loop | wait_timeout Loop T; timeout
// The queues belong to the process alone; the message-queue lock is taken
// only to fetch new signals and across the decision to wait, which the
// fragment leaves held when it finds nothing (the "locked" forms).
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/sig/qrts_signal_handling.h"

using namespace asmjit;

// The queue fields the fragment reads: the save pointer, and an element's
// message term.
inline constexpr int DRUX_PROC_SAVE_OFFSET = offsetof(process, priv_queues) + offsetof(QrtsSigPrivQueues, save);
static_assert(offsetof(qmb_mesg, m) == 16, "the message term of an element");

// ---------------------------------------------------------------------------
// Receive markers

void DruxModuleAssembler::emit_recv_marker_reserve(const ArgRegister& dst)
{
    // The marker's key may be a bignum built on the heap.
    a.stp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.mov(CARG1, CUR_PROC);
    call_light_runtime((const void*)receive_marker_reserve);
    a.ldp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    store_to_register(dst, CARG1);
}

// A marker routine of the process with one or two terms in CARG2, CARG3.
void DruxModuleAssembler::emit_marker_call(const void* routine, const ArgSource& first, const ArgSource* second)
{
    if (second) {
        auto [f, s] = fetch_two_args(first, CARG2, *second, CARG3);
        move_pair(CARG2, CARG3, f.reg, s.reg);
    } else {
        FetchedArg f = fetch_arg_into(first, CARG2);
        if (f.reg != CARG2)
            mov_and_forget(CARG2, f.reg);
    }
    a.mov(CARG1, CUR_PROC);
    call_light_runtime(routine);
}

void DruxModuleAssembler::emit_recv_marker_bind(const ArgSource& marker, const ArgSource& reference)
{
    emit_marker_call((const void*)receive_marker_bind, marker, &reference);
}

void DruxModuleAssembler::emit_recv_marker_clear(const ArgSource& reference)
{
    emit_marker_call((const void*)receive_marker_clear, reference, nullptr);
}

void DruxModuleAssembler::emit_recv_marker_use(const ArgSource& reference)
{
    emit_marker_call((const void*)receive_marker_use, reference, nullptr);
}

// ---------------------------------------------------------------------------
// The loop

void DruxModuleAssembler::emit_i_loop_rec(const ArgLabel& fail)
{
    // The process runs this instruction again when it yields in the loop.
    Label here = a.newLabel();
    a.bind(here);
    a.adr(CARG1, here);
    load_pooled_word(CARG2, embed_constant(fail, disp32K));
    emit_fragment_call(fragment(DruxGlobalLabel::i_loop_rec_shared));
}

// CARG1 the address of the i_loop_rec instruction, CARG2 where to go
// without a message; no X register is live. Returns with X0 the message at
// the save pointer; without one, continues at CARG2 with the
// message-queue lock held; yields or ends the process as signal handling
// decides.
void DruxGlobalAssembler::emit_i_loop_rec_shared()
{
    Label restart = a.newLabel(), fetch = a.newLabel(), got = a.newLabel(), decoded = a.newLabel(),
          yield = a.newLabel();
    const Mem flags = getProcRef(DRUX_PROC_FLAGS_OFFSET);
    const Mem save = getProcRef(DRUX_PROC_SAVE_OFFSET);

    // X1 keeps the return address across the calls below.
    a.mov(XREG1, a64::x30);
    a.ldr(SCRATCH1.w(), flags);
    a.orr(SCRATCH1.w(), SCRATCH1.w(), imm(F_GC_POSTPONED));
    a.str(SCRATCH1.w(), flags);
    a.str(CARG1, getProcRef(DRUX_PROC_PC_OFFSET));
    a.str(CARG2, TMP_MEM1);

    a.bind(restart);
    a.tst(REDS_LEFT, REDS_LEFT);
    a.b_le(yield);

    comment("Peek next message");
    a.ldr(SCRATCH1, save);
    a.ldr(CARG1, arm::ptr(SCRATCH1));
    a.cbnz(CARG1, got);

    a.bind(fetch);
    comment("Inner queue empty, fetch more from outer/middle queues");
    a.stp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.str(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    a.str(ZERO, TMP_MEM2);
    a.mov(CARG1, CUR_PROC);
    a.mov(CARG2.w(), REDS_LEFT);
    a.mov(CARG3, ZERO);
    add_imm(CARG4, SCHED_REGS, QRTS_SCHED_REGS_TMP_MEM_OFFSET + 8);
    add_imm(CARG5, SCHED_REGS, QRTS_SCHED_REGS_TMP_MEM_OFFSET + 16);
    runtime_call((const void*)qrts_proc_sig_receive_helper);
    a.ldp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    refresh_code_index();
    a.sub(REDS_LEFT, REDS_LEFT, CARG1.w());

    a.ldr(CARG1, TMP_MEM2);
    a.cbnz(CARG1, got);
    a.ldr(SCRATCH1.w(), TMP_MEM3);
    a.cbnz(SCRATCH1.w(), yield);
    // Nothing to look at: on to the wait, the message-queue lock held.
    a.ldr(SCRATCH1.w(), flags);
    a.and_(SCRATCH1.w(), SCRATCH1.w(), imm(~(Uint32)F_GC_POSTPONED));
    a.str(SCRATCH1.w(), flags);
    a.ldr(SCRATCH1, TMP_MEM1);
    a.br(SCRATCH1);

    a.bind(got);
    comment("Check if message is distributed");
    a.ldr(SCRATCH1, arm::ptr(CARG1, offsetof(qmb_mesg, m)));
    a.cbnz(SCRATCH1, decoded);
    // Decoding costs 10 reductions; a message that does not decode is gone.
    a.sub(REDS_LEFT, REDS_LEFT, imm(10));
    a.mov(CARG2, CARG1);
    a.mov(CARG1, CUR_PROC);
    a.stp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    runtime_call((const void*)drux_jit_decode_dist);
    a.ldp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.cbz(CARG1, restart);
    a.ldr(SCRATCH1, arm::ptr(CARG1, offsetof(qmb_mesg, m)));

    a.bind(decoded);
    a.mov(XREG0, SCRATCH1);
    a.ret(XREG1);

    // Out of reductions, or signal handling wants the process out: it runs
    // the i_loop_rec instruction again when scheduled.
    a.bind(yield);
    a.ldr(SCRATCH1.w(), flags);
    a.and_(SCRATCH1.w(), SCRATCH1.w(), imm(~(Uint32)F_GC_POSTPONED));
    a.str(SCRATCH1.w(), flags);
    a.strb(a64::wzr, getProcRef(DRUX_PROC_ARITY_OFFSET));
    a.str(ZERO, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    a.b(labels[(int)DruxGlobalLabel::do_schedule]);
}

void DruxModuleAssembler::emit_loop_rec_end(const ArgLabel& loop)
{
    a.mov(CARG1, CUR_PROC);
    emit_fragment_call((const void*)receive_step_past_message);
    a.sub(REDS_LEFT, REDS_LEFT, imm(1));
    a.b(resolve_drux_label(loop, disp128MB));
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_remove_message()
{
    // The heap and stack tops only tell whether a collection is due: they
    // are passed, not stored.
    a.mov(CARG3, HTOP);
    a.mov(CARG4, STOP);
    a.stp(XREG4, XREG5, getXRef(4));
    a.mov(CARG1, CUR_PROC);
    a.mov(CARG2.w(), REDS_LEFT);
    a.mov(CARG5, CODE_IX);
    emit_fragment_call((const void*)drux_jit_remove_message);
    a.mov(REDS_LEFT, CARG1.w());
    a.ldp(XREG4, XREG5, getXRef(4));
}

// ---------------------------------------------------------------------------
// Waiting and timing out

// A wait through routine (the locked or the unlocked one), after which the
// process leaves the scheduler; it runs the loop head again when a signal
// makes it active.
void DruxModuleAssembler::emit_wait(const void* routine, const ArgLabel& loop)
{
    a.mov(CARG1, CUR_PROC);
    load_pooled_word(CARG2, embed_constant(loop, disp32K));
    emit_fragment_call(routine);
    a.b(resolve_fragment(fragment(DruxGlobalLabel::do_schedule), disp128MB));
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_wait_unlocked(const ArgLabel& loop) { emit_wait((const void*)drux_jit_wait_unlocked, loop); }

void DruxModuleAssembler::emit_wait_locked(const ArgLabel& loop)
{
    emit_wait((const void*)drux_jit_wait_locked, loop);
    check_pending_stubs();
}

void DruxModuleAssembler::emit_wait_timeout_unlocked(const ArgSource& timeout, const ArgLabel& loop)
{
    // The time-out may be in X4 or X5, which the call does not preserve.
    a.mov(CARG1, CUR_PROC);
    call_light_runtime((const void*)drux_jit_take_receive_lock);
    emit_wait_timeout_locked(timeout, loop);
}

void DruxModuleAssembler::emit_wait_timeout_locked(const ArgSource& timeout, const ArgLabel& loop)
{
    Label wait = a.newLabel(), next = a.newLabel();
    FetchedArg t = fetch_arg_into(timeout, CARG2);
    if (t.reg != CARG2)
        mov_and_forget(CARG2, t.reg);
    a.mov(CARG1, CUR_PROC);
    a.adr(CARG3, next);
    emit_fragment_call((const void*)drux_jit_wait_timeout);
    a.cmp(CARG1, imm(1));
    a.b_eq(wait);
    // A time-out of 0 goes on with the after clause.
    a.b_lt(next);
    // Not a valid time-out: the error is reported at the function's entry.
    emit_raise_exception(rawLabels.at(functions.back() + 1), nullptr);
    a.bind(wait);
    emit_wait_locked(loop);
    a.bind(next);
}

void DruxModuleAssembler::emit_timeout()
{
    a.mov(CARG1, CUR_PROC);
    emit_fragment_call((const void*)drux_jit_timeout);
}

void DruxModuleAssembler::emit_timeout_locked()
{
    a.mov(CARG1, CUR_PROC);
    emit_fragment_call((const void*)drux_jit_timeout_locked);
}
