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
#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/trace/qrts_trace.h"

using namespace asmjit;

// The queue and process fields that generated code reads and writes itself.
inline constexpr int DRUX_PROC_QUEUES_OFFSET = offsetof(process, priv_queues);
inline constexpr int DRUX_PROC_SAVE_OFFSET = DRUX_PROC_QUEUES_OFFSET + offsetof(QrtsSigPrivQueues, save);
inline constexpr int DRUX_PROC_MSGQ_FIRST_OFFSET = DRUX_PROC_QUEUES_OFFSET + offsetof(QrtsSigPrivQueues, msgq_first);
inline constexpr int DRUX_PROC_MSGQ_LAST_OFFSET = DRUX_PROC_QUEUES_OFFSET + offsetof(QrtsSigPrivQueues, msgq_last);
inline constexpr int DRUX_PROC_MSGQ_LEN_OFFSET = DRUX_PROC_QUEUES_OFFSET + offsetof(QrtsSigPrivQueues, msgq_len);
inline constexpr int DRUX_PROC_MARKERS_OFFSET = DRUX_PROC_QUEUES_OFFSET + offsetof(QrtsSigPrivQueues, recv_markers);
inline constexpr int DRUX_PROC_SIGQ_FLAGS_OFFSET = DRUX_PROC_QUEUES_OFFSET + offsetof(QrtsSigPrivQueues, sigq_flags);
inline constexpr int DRUX_PROC_MIDDLE_FIRST_OFFSET = DRUX_PROC_QUEUES_OFFSET + offsetof(QrtsSigPrivQueues, middle_first);
inline constexpr int DRUX_PROC_INQ_FIRST_OFFSET = offsetof(process, in_queue) + offsetof(QrtsSigInQueue, first);
inline constexpr int DRUX_PROC_INQ_LAST_OFFSET = offsetof(process, in_queue) + offsetof(QrtsSigInQueue, last);
inline constexpr int DRUX_PROC_INQ_LEN_OFFSET = offsetof(process, in_queue) + offsetof(QrtsSigInQueue, len);
inline constexpr int DRUX_PROC_INQ_NMSIG_NEXT_OFFSET = offsetof(process, in_queue) + offsetof(QrtsSigInQueue, nmsig_next);
inline constexpr int DRUX_PROC_INQ_CONTENTION_OFFSET = offsetof(process, inq_contention);
inline constexpr int DRUX_PROC_INQ_BUFFERS_OFFSET = offsetof(process, in_queue_buffers);
inline constexpr int DRUX_PROC_TRACE_FLAGS_OFFSET = offsetof(process, trace_flags);
inline constexpr int DRUX_PROC_SEQ_TOKEN_OFFSET = offsetof(process, seq_token);
inline constexpr int DRUX_PROC_MSG_FRAGS_OFFSET = offsetof(process, msg_frags);
inline constexpr int DRUX_PROC_LOCK_FLAGS_OFFSET = offsetof(process, lock) + offsetof(QrtsProcLock, flags);
static_assert(sizeof(((process*)nullptr)->trace_flags) == 4 && sizeof(((process*)nullptr)->inq_contention) == 8 &&
                  sizeof(((QrtsSigInQueue*)nullptr)->len) == 8 && sizeof(((QrtsSigPrivQueues*)nullptr)->msgq_len) == 8,
              "the 32-bit trace flags, the word-sized counts");
static_assert(sizeof(((process*)nullptr)->state) == 4 && sizeof(((QrtsProcLock*)nullptr)->flags) == 4 &&
                  sizeof(((QrtsSigPrivQueues*)nullptr)->sigq_flags) == 4 && sizeof(((process*)nullptr)->flags) == 4,
              "the words generated code changes with 32-bit accesses");
static_assert(offsetof(qmb_mesg, next) == 0 && offsetof(qmb_mesg, data) == 8 && offsetof(qmb_mesg, m) == 16,
              "an element: its next link, data word, message term, token");
// The local free list of a pre-allocator pool, which its owner changes
// without atomics; a block's link word is a relaxed atomic, a plain store.
inline constexpr int DRUX_POOL_FIRST_OFFSET = offsetof(QrtsSspaPool, local) + offsetof(QrtsSspaLocalFreeList, first);
inline constexpr int DRUX_POOL_LAST_OFFSET = offsetof(QrtsSspaPool, local) + offsetof(QrtsSspaLocalFreeList, last);
inline constexpr int DRUX_POOL_COUNT_OFFSET = offsetof(QrtsSspaPool, local) + offsetof(QrtsSspaLocalFreeList, cnt);
static_assert(sizeof(((QrtsSspaLocalFreeList*)nullptr)->cnt) == 4 && sizeof(QrtsSspaBlock) == 8,
              "the count is a 32-bit word, the link one word");
// The fragment of a combined message, right behind its element.
inline constexpr int DRUX_MSG_INLINE_FRAG_OFFSET = sizeof(qmb_mesg);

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
// The message-queue lock

void DruxAssembler::emit_release_receive_lock(const GpX& addr, const GpX& word, const GpX& status, const GpX& want,
                                              const Label& handoff)
{
    // Release: the queues were read and written under the lock. A lock
    // whose waiter flag is set stays set, for the hand-over.
    Label release = a.newLabel();
    add_imm(addr, CUR_PROC, DRUX_PROC_LOCK_FLAGS_OFFSET);
    a.bind(release);
    a.ldxr(word.w(), arm::ptr(addr));
    a.lsr(want.w(), word.w(), imm(QRTS_PROC_LOCK_WAITER_SHIFT));
    a.orr(want.w(), want.w(), imm(~(Uint32)QRTS_PROC_LOCK_MSGQ));
    a.and_(want.w(), want.w(), word.w());
    a.stlxr(status.w(), want.w(), arm::ptr(addr));
    a.cbnz(status.w(), release);
    a.tbnz(want.w(), Support::ctz(QRTS_PROC_LOCK_MSGQ), handoff);
}

// The fetch of qrts_proc_sig_receive_helper when the middle queue is empty
// and the in-queue holds messages alone (or nothing), without buffers,
// receive tracing or long-queue monitoring: under the message-queue lock,
// taken only when free, the in-queue joins the end of the message queue
// and its flags leave the state word. Continues at fetched with the lock
// let go and the first new message (the one the save pointer, which was at
// the end, now links) in first, a register that survives calls; at none
// with the lock held and nothing new (the wait follows); at slow with it
// let go when a fetch needs more (or the lock is busy). The fetch's
// reductions are counted at fetched and none. No X register is live.
void DruxModuleAssembler::emit_inline_fetch(const Label& slow, const Label& fetched, const Label& none,
                                            const GpX& first)
{
    Label contention = a.newLabel(), empty = a.newLabel(), give_up = a.newLabel(), handoff = a.newLabel(),
          handoff_give_up = a.newLabel();
    const GpX addr = SCRATCH1, word = SCRATCH2, status = SCRATCH3, tmp = SCRATCH5, tmp2 = SCRATCH6;
    const Uint32 in_q_flags = QRTS_PSFLG_MSG_SIG_IN_Q | QRTS_PSFLG_NMSG_SIG_IN_Q;
    // The lock-order check's notes.
    auto note_unlock = [&] {
        if (QTHR_LOCK_CHECK) {
            a.mov(CARG1, CUR_PROC);
            emit_fragment_call((const void*)drux_jit_note_receive_unlock);
        }
    };

    a.ldr(tmp, getProcRef(DRUX_PROC_MIDDLE_FIRST_OFFSET));
    a.cbnz(tmp, slow);
    // Taken only when free, as qrts_proc_sig_queue_lock's first try: one
    // atomic OR of the lock bit, which leaves a held lock as it was (its
    // holder and waiters see the same word); acquire: the queues are read
    // after it.
    add_imm(addr, CUR_PROC, DRUX_PROC_LOCK_FLAGS_OFFSET);
    a.mov(word.w(), imm(QRTS_PROC_LOCK_MSGQ));
    a.ldseta(word.w(), word.w(), arm::ptr(addr));
    a.tbnz(word.w(), Support::ctz(QRTS_PROC_LOCK_MSGQ), slow);
    if (QTHR_LOCK_CHECK) {
        a.mov(CARG1, CUR_PROC);
        emit_fragment_call((const void*)drux_jit_note_receive_lock);
    }
    // An uncontended take lowers the contention count.
    a.ldr(tmp, getProcRef(DRUX_PROC_INQ_CONTENTION_OFFSET));
    a.cbz(tmp, contention);
    a.sub(tmp, tmp, imm(1));
    a.str(tmp, getProcRef(DRUX_PROC_INQ_CONTENTION_OFFSET));
    a.bind(contention);

    // Senders install buffers under this lock: a plain load sees them. A
    // signal other than a message in the in-queue (which an empty one has
    // none of) needs the full fetch too: one test for both.
    a.ldr(tmp, getProcRef(DRUX_PROC_INQ_BUFFERS_OFFSET));
    a.ldr(tmp2, getProcRef(DRUX_PROC_INQ_NMSIG_NEXT_OFFSET));
    a.orr(tmp, tmp, tmp2);
    a.cbnz(tmp, give_up);
    a.ldr(tmp.w(), getProcRef(DRUX_PROC_SIGQ_FLAGS_OFFSET));
    a.and_(tmp.w(), tmp.w(), imm(~(Uint32)QRTS_SIGQ_DEFERRED_FETCHES));
    a.ldr(first, getProcRef(DRUX_PROC_INQ_FIRST_OFFSET));
    a.cbz(first, empty);
    // Long-queue monitoring and receive tracing, one bit of each word
    // brought to bit 0 and tested at once.
    a.ldr(tmp2.w(), getProcRef(DRUX_PROC_TRACE_FLAGS_OFFSET));
    a.lsr(tmp2.w(), tmp2.w(), imm(Support::ctz(QRTS_TRACE_FLAG_RECEIVE)));
    a.orr(tmp2.w(), tmp2.w(), tmp.w(), arm::lsr(Support::ctz(QRTS_SIGQ_LONG_MSGQ_ON)));
    a.tbnz(tmp2.w(), 0, give_up);
    // The joined messages are not looked at here: the queue is marked for
    // the collector's walk, which clears the mark when they hold nothing.
    a.orr(tmp.w(), tmp.w(), imm(QRTS_SIGQ_GC_VISIT));
    a.str(tmp.w(), getProcRef(DRUX_PROC_SIGQ_FLAGS_OFFSET));

    // The in-queue joins the end of the message queue and starts empty.
    a.ldr(tmp, getProcRef(DRUX_PROC_MSGQ_LAST_OFFSET));
    a.str(first, arm::ptr(tmp));
    a.ldr(tmp, getProcRef(DRUX_PROC_INQ_LAST_OFFSET));
    a.str(tmp, getProcRef(DRUX_PROC_MSGQ_LAST_OFFSET));
    a.ldr(tmp, getProcRef(DRUX_PROC_INQ_LEN_OFFSET));
    a.ldr(tmp2, getProcRef(DRUX_PROC_MSGQ_LEN_OFFSET));
    a.add(tmp2, tmp2, tmp);
    a.str(tmp2, getProcRef(DRUX_PROC_MSGQ_LEN_OFFSET));
    a.str(ZERO, getProcRef(DRUX_PROC_INQ_FIRST_OFFSET));
    a.str(ZERO, getProcRef(DRUX_PROC_INQ_LEN_OFFSET));
    add_imm(tmp, CUR_PROC, DRUX_PROC_INQ_FIRST_OFFSET);
    a.str(tmp, getProcRef(DRUX_PROC_INQ_LAST_OFFSET));
    // Acquire and release, as the fetch's change of the state word without
    // buffers: the in-queue is read and written under the lock. (The old
    // word goes to a register: one discarded into the zero register would
    // drop the acquire.)
    add_imm(tmp, CUR_PROC, DRUX_PROC_STATE_OFFSET);
    a.mov(tmp2.w(), imm(in_q_flags));
    a.ldclral(tmp2.w(), word.w(), arm::ptr(tmp));
    a.sub(REDS_LEFT, REDS_LEFT, imm(QRTS_RECV_FETCH_REDS));
    note_unlock();
    emit_release_receive_lock(addr, word, status, tmp, handoff);
    a.b(fetched);

    // Nothing new (the full fetch too leaves the state word alone then).
    a.bind(empty);
    a.str(tmp.w(), getProcRef(DRUX_PROC_SIGQ_FLAGS_OFFSET));
    a.sub(REDS_LEFT, REDS_LEFT, imm(QRTS_RECV_FETCH_REDS));
    a.b(none);

    a.bind(handoff);
    emit_receive_lock_hand_over();
    a.b(fetched);

    // The full fetch takes the lock itself.
    a.bind(give_up);
    note_unlock();
    emit_release_receive_lock(addr, word, status, tmp, handoff_give_up);
    a.b(slow);
    a.bind(handoff_give_up);
    emit_receive_lock_hand_over();
    a.b(slow);
}

void DruxModuleAssembler::emit_receive_lock_hand_over()
{
    a.mov(CARG1, CUR_PROC);
    a.mov(CARG2, ZERO);
    a.mov(CARG3.w(), imm(QRTS_PROC_LOCK_MSGQ));
    emit_fragment_call((const void*)qrts_proc_unlock_failed);
}

// ---------------------------------------------------------------------------
// The loop

// The common cases inline, with direct branches only: a decoded message
// already at the save pointer, or one the inline fetch brings, goes on to
// the patterns; nothing new goes to Fail with the message-queue lock held.
// Everything else (reductions used up, a message still in external form, a
// fetch that needs the runtime) runs the shared fragment, which starts the
// loop head over.
void DruxModuleAssembler::emit_i_loop_rec(const ArgLabel& fail)
{
    // The process runs this instruction again when it yields in the loop.
    // The element found goes to X0's register, which holds the message
    // itself from the patterns on.
    Label here = a.newLabel(), slow = a.newLabel(), got = a.newLabel(), none = a.newLabel(), body = a.newLabel();
    const Mem flags = getProcRef(DRUX_PROC_FLAGS_OFFSET);
    const GpX elem = XREG0;
    a.bind(here);
    a.sub(SCRATCH1.w(), REDS_LEFT, imm(1));
    a.tbnz(SCRATCH1.w(), 31, slow);
    a.ldr(SCRATCH1, getProcRef(DRUX_PROC_SAVE_OFFSET));
    a.ldr(elem, arm::ptr(SCRATCH1));
    a.cbnz(elem, got);
    emit_inline_fetch(slow, got, none, elem);

    // Nothing new: the receive ends here for now, and with it the deferral
    // of collections that looking at earlier messages set.
    a.bind(none);
    a.ldr(SCRATCH1.w(), flags);
    a.and_(SCRATCH1.w(), SCRATCH1.w(), imm(~(Uint32)F_GC_POSTPONED));
    a.str(SCRATCH1.w(), flags);
    a.b(resolve_drux_label(fail, disp128MB));

    a.bind(slow);
    a.adr(CARG1, here);
    load_pooled_word(CARG2, embed_constant(fail, disp32K));
    emit_fragment_call(fragment(DruxGlobalLabel::i_loop_rec_shared));
    a.b(body);

    a.bind(got);
    a.ldr(SCRATCH1, arm::ptr(elem, offsetof(qmb_mesg, m)));
    a.cbz(SCRATCH1, slow);
    // Collections wait while the patterns look at the message.
    a.ldr(SCRATCH2.w(), flags);
    a.orr(SCRATCH2.w(), SCRATCH2.w(), imm(F_GC_POSTPONED));
    a.str(SCRATCH2.w(), flags);
    a.mov(XREG0, SCRATCH1);
    a.bind(body);
}

// CARG1 the address of the i_loop_rec instruction, CARG2 where to go
// without a message; no X register is live. Returns with X0 the message at
// the save pointer; without one, continues at CARG2 with the
// message-queue lock held; yields or ends the process as signal handling
// decides. The loop head tried the inline fetch already: an empty message
// queue here takes the full one.
void DruxGlobalAssembler::emit_i_loop_rec_shared()
{
    Label restart = a.newLabel(), got = a.newLabel(), decoded = a.newLabel(), yield = a.newLabel(),
          nothing = a.newLabel();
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
    a.bind(nothing);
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

void DruxModuleAssembler::branch_if_recv_marker(const GpX& elem, const GpX& tag, const GpX& tmp, const Label& marker)
{
    a.ldr(tmp, arm::ptr(elem, offsetof(qmb_mesg, m)));
    a.cmp(tmp, tag);
    a.b_eq(marker);
}

void DruxModuleAssembler::emit_loop_rec_end(const ArgLabel& loop)
{
    // The save pointer moves to the next link of the message there; only
    // a receive marker behind it needs the runtime, which passes it.
    Label step = a.newLabel(), markers = a.newLabel(), next = a.newLabel();
    a.ldr(SCRATCH1, getProcRef(DRUX_PROC_SAVE_OFFSET));
    a.ldr(SCRATCH2, arm::ptr(SCRATCH1));
    a.ldr(SCRATCH3, arm::ptr(SCRATCH2));
    a.cbz(SCRATCH3, step);
    a.mov(SCRATCH4, imm(QRTS_RECV_MARKER_TAG));
    branch_if_recv_marker(SCRATCH3, SCRATCH4, SCRATCH5, markers);
    a.bind(step);
    a.str(SCRATCH2, getProcRef(DRUX_PROC_SAVE_OFFSET));
    a.b(next);
    a.bind(markers);
    a.mov(CARG1, CUR_PROC);
    emit_fragment_call((const void*)receive_step_past_message);
    a.bind(next);
    a.sub(REDS_LEFT, REDS_LEFT, imm(1));
    a.b(resolve_drux_label(loop, disp128MB));
    lastNoFallthroughOffset = offset();
}

// Taking the matched message out of the queue is done here when nothing
// but the queue, the flags and the message data need changing: no
// recording of calls, no sequential-trace token, no receive timer, no
// system monitor waiting for the queue to shrink, no marker waiting to carry the save pointer, no marker beside the message
// or at the head of the queue, no priority section, and data on the heap
// or in one fragment (the element's own or one of its own) without
// off-heap objects.
// Anything else goes through drux_jit_remove_message, which does it all.
void DruxModuleAssembler::emit_remove_message()
{
    Label slow = a.newLabel(), no_block = a.newLabel(), next_ok = a.newLabel(), data_ok = a.newLabel(),
          has_next = a.newLabel(), free_ref = a.newLabel(), gc_check = a.newLabel(), gc = a.newLabel(),
          done = a.newLabel(), linked = a.newLabel(), free_call = a.newLabel(), frag_known = a.newLabel();
    const GpX link = SCRATCH1, msg = SCRATCH2, token = SCRATCH3, flags = SCRATCH4, sigq = SCRATCH5,
              offset = SCRATCH6;
    const GpX next = CARG2, tag = CARG3, data = CARG4, tmp = CARG5, tmp2 = CARG6;

    a.ldr(link, getProcRef(DRUX_PROC_SAVE_OFFSET));
    a.ldr(msg, arm::ptr(link));
    a.cmp(CODE_IX, imm(QRTS_SAVE_CALLS_CODE_IX));
    a.b_eq(slow);
    a.ldr(token, arm::ptr(msg, offsetof(qmb_mesg, m) + sizeof(Term)));
    a.cmp(token, imm(NIL));
    a.b_ne(slow);
    // A receive timer, a priority section, a monitor waiting for the queue
    // to shrink: the three bits brought to bit 0 and tested at once.
    a.ldr(flags.w(), getProcRef(DRUX_PROC_FLAGS_OFFSET));
    a.ldr(sigq.w(), getProcRef(DRUX_PROC_SIGQ_FLAGS_OFFSET));
    a.lsr(tmp.w(), flags.w(), imm(Support::ctz(F_TIMER_SET)));
    a.orr(tmp.w(), tmp.w(), sigq.w(), arm::lsr(Support::ctz(QRTS_SIGQ_PRIO_SECTION)));
    a.orr(tmp.w(), tmp.w(), sigq.w(), arm::lsr(Support::ctz(QRTS_SIGQ_LONG_MSGQ_OFF)));
    a.tbnz(tmp.w(), 0, slow);
    a.ldr(tmp, getProcRef(DRUX_PROC_MARKERS_OFFSET));
    a.cbz(tmp, no_block);
    a.ldrb(tmp.w(), arm::ptr(tmp, offsetof(QrtsRecvMarkerBlock, reserved_ix)));
    a.cmp(tmp.w(), imm(QRTS_RECV_MARKER_NONE));
    a.b_ne(slow);
    a.bind(no_block);
    a.mov(tag, imm(QRTS_RECV_MARKER_TAG));
    a.ldr(next, arm::ptr(msg));
    a.cbz(next, next_ok);
    branch_if_recv_marker(next, tag, tmp, slow);
    a.bind(next_ok);
    // The queue's head stays where it is when the message is not it.
    a.ldr(tmp2, getProcRef(DRUX_PROC_MSGQ_FIRST_OFFSET));
    branch_if_recv_marker(tmp2, tag, tmp, slow);
    // data: 0 for none, else the address of the one fragment (the one
    // behind the element of a combined message).
    static_assert(QRTS_MSG_DATA_NONE == 0 && QRTS_MSG_DATA_INLINE == 1);
    a.ldr(data, arm::ptr(msg, offsetof(qmb_mesg, data)));
    a.cbz(data, data_ok);
    a.cmp(data, imm(QRTS_MSG_DATA_INLINE));
    a.b_ne(frag_known);
    add_imm(data, msg, DRUX_MSG_INLINE_FRAG_OFFSET);
    a.bind(frag_known);
    static_assert(offsetof(HeapFragment, next) + 8 == offsetof(HeapFragment, off_heap.first));
    a.ldp(tmp, tmp2, arm::ptr(data, offsetof(HeapFragment, next)));
    a.orr(tmp, tmp, tmp2);
    a.cbnz(tmp, slow);
    a.bind(data_ok);

    // Unlink: the save link takes the next element; the last link follows
    // when the message was the last.
    a.str(next, arm::ptr(link));
    a.ldr(tmp, getProcRef(DRUX_PROC_MSGQ_LEN_OFFSET));
    a.sub(tmp, tmp, imm(1));
    a.str(tmp, getProcRef(DRUX_PROC_MSGQ_LEN_OFFSET));
    a.cbnz(next, has_next);
    a.str(link, getProcRef(DRUX_PROC_MSGQ_LAST_OFFSET));
    a.bind(has_next);
    // The next receive starts at the head; the receive state ends.
    add_imm(tmp, CUR_PROC, DRUX_PROC_MSGQ_FIRST_OFFSET);
    a.str(tmp, getProcRef(DRUX_PROC_SAVE_OFFSET));
    a.and_(sigq.w(), sigq.w(), imm(~(Uint32)(QRTS_SIGQ_RECV_STATE | QRTS_SIGQ_PRIO_SAVE_BACK)));
    a.str(sigq.w(), getProcRef(DRUX_PROC_SIGQ_FLAGS_OFFSET));
    // No timer runs: the wait's note of one goes, and collections may run.
    a.mov(tmp.w(), imm(F_TIMER_SET | F_TIMEOUT_DONE | F_GC_POSTPONED));
    a.bic(flags.w(), flags.w(), tmp.w());
    a.str(flags.w(), getProcRef(DRUX_PROC_FLAGS_OFFSET));
    a.str(token, getProcRef(DRUX_PROC_SEQ_TOKEN_OFFSET));

    // The message data becomes the process's: the element with its
    // fragment joins its message fragments; an element whose data is on
    // the heap already is freed.
    a.cbz(data, free_ref);
    a.ldr(tmp, arm::ptr(data, offsetof(HeapFragment, off_heap.overhead)));
    a.ldr(tmp2, getProcRef(DRUX_PROC_OVERHEAD_OFFSET));
    a.add(tmp2, tmp2, tmp);
    a.str(tmp2, getProcRef(DRUX_PROC_OVERHEAD_OFFSET));
    a.str(ZERO, arm::ptr(data, offsetof(HeapFragment, off_heap.overhead)));
    a.ldr(tmp, arm::ptr(data, offsetof(HeapFragment, used_size)));
    a.ldr(tmp2, getProcRef(DRUX_PROC_MBUF_WORDS_OFFSET));
    a.add(tmp2, tmp2, tmp);
    a.str(tmp2, getProcRef(DRUX_PROC_MBUF_WORDS_OFFSET));
    a.ldr(tmp, getProcRef(DRUX_PROC_MSG_FRAGS_OFFSET));
    a.str(tmp, arm::ptr(msg));
    a.str(msg, getProcRef(DRUX_PROC_MSG_FRAGS_OFFSET));
    a.b(gc_check);
    a.bind(free_ref);
    // An element of this scheduler's own pool goes onto the pool's list
    // with plain stores, as the pool's owner frees; any other (another
    // scheduler's, or from the ordinary allocator) through the runtime.
    // In the pool: its offset from the pool's start, which wraps to a large
    // number below it, is less than the pool's size.
    a.ldr(tmp, Mem(SCHED_REGS, QRTS_SCHED_REGS_MSG_REF_POOL_OFFSET));
    a.ldr(tmp2, Mem(SCHED_REGS, QRTS_SCHED_REGS_MSG_REF_POOL_END_OFFSET));
    a.sub(tmp2, tmp2, tmp);
    a.sub(offset, msg, tmp);
    a.cmp(offset, tmp2);
    a.b_hs(free_call);
    a.ldr(tmp2, arm::ptr(tmp, DRUX_POOL_FIRST_OFFSET));
    a.str(tmp2, arm::ptr(msg, offsetof(QrtsSspaBlock, next)));
    a.cbnz(tmp2, linked);
    a.str(msg, arm::ptr(tmp, DRUX_POOL_LAST_OFFSET));
    a.bind(linked);
    a.str(msg, arm::ptr(tmp, DRUX_POOL_FIRST_OFFSET));
    a.ldr(tmp2.w(), arm::ptr(tmp, DRUX_POOL_COUNT_OFFSET));
    a.add(tmp2.w(), tmp2.w(), imm(1));
    a.str(tmp2.w(), arm::ptr(tmp, DRUX_POOL_COUNT_OFFSET));
    a.b(gc_check);
    a.bind(free_call);
    a.mov(CARG1, msg);
    call_light_runtime((const void*)qrts_free_message_ref);

    // A collection due now happens soon (as drux_jit_remove_message
    // decides): the fragments outgrow the free heap, the binaries their
    // limit, or one is pending.
    a.bind(gc_check);
    a.cmp(REDS_LEFT, imm(DRUX_GC_SOON_REDS + 1));
    a.b_lt(done);
    a.ldr(tmp.w(), getProcRef(DRUX_PROC_FLAGS_OFFSET));
    a.tbnz(tmp.w(), Support::ctz(F_GC_PENDING), gc);
    a.ldr(tmp, getProcRef(DRUX_PROC_OVERHEAD_OFFSET));
    a.ldr(tmp2, getProcRef(DRUX_PROC_VHEAP_LIMIT_OFFSET));
    a.cmp(tmp, tmp2);
    a.b_hi(gc);
    a.sub(tmp, STOP, HTOP);
    a.lsr(tmp, tmp, imm(3));
    a.ldr(tmp2, getProcRef(DRUX_PROC_MBUF_WORDS_OFFSET));
    a.cmp(tmp2, tmp);
    a.b_ls(done);
    a.bind(gc);
    a.mov(CARG1, CUR_PROC);
    a.mov(CARG2.w(), REDS_LEFT);
    call_light_runtime((const void*)drux_jit_collect_soon);
    a.mov(REDS_LEFT, CARG1.w());
    a.b(done);

    // The heap and stack tops only tell whether a collection is due: they
    // are passed, not stored.
    a.bind(slow);
    a.mov(CARG3, HTOP);
    a.mov(CARG4, STOP);
    a.stp(XREG4, XREG5, getXRef(4));
    a.mov(CARG1, CUR_PROC);
    a.mov(CARG2.w(), REDS_LEFT);
    a.mov(CARG5, CODE_IX);
    emit_fragment_call((const void*)drux_jit_remove_message);
    a.mov(REDS_LEFT, CARG1.w());
    a.ldp(XREG4, XREG5, getXRef(4));
    a.bind(done);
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
    emit_fragment_jump(fragment(DruxGlobalLabel::do_schedule));
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_wait_unlocked(const ArgLabel& loop) { emit_wait((const void*)drux_jit_wait_unlocked, loop); }

// The wait of drux_jit_wait_locked done here: no live arguments; unless
// the receive timer fired, ACTIVE goes from the state word; the
// message-queue lock is let go (to a waiter for it through the runtime);
// the process continues at the loop head.
void DruxModuleAssembler::emit_wait_locked(const ArgLabel& loop)
{
    Label unlock = a.newLabel(), handoff = a.newLabel(), released = a.newLabel();
    const GpX addr = SCRATCH1, word = SCRATCH2, status = SCRATCH3, want = SCRATCH4;
    a.strb(a64::wzr, getProcRef(DRUX_PROC_ARITY_OFFSET));
    // No barrier: nothing the firing wrote is read here (the schedule-in
    // reads the fired timer again, with acquire, when it takes the
    // time-out), and a firing that this load misses makes the process
    // active again under the lock held here.
    a.ldr(word, getProcRef(offsetof(process, proc_timer)));
    a.cmp(word, imm(DRUX_RECV_TIMER_FIRED));
    a.b_eq(unlock);
    // Acquire and release, as every change of the state word; a sender
    // that queues a message after the lock is let go sees the process
    // inactive and makes it active again. (The old word goes to a
    // register: one discarded into the zero register would drop the
    // acquire.)
    add_imm(addr, CUR_PROC, DRUX_PROC_STATE_OFFSET);
    a.mov(word.w(), imm(QRTS_PSFLG_ACTIVE));
    a.ldclral(word.w(), word.w(), arm::ptr(addr));

    a.bind(unlock);
    if (QTHR_LOCK_CHECK) {
        a.mov(CARG1, CUR_PROC);
        emit_fragment_call((const void*)drux_jit_note_receive_unlock);
    }
    emit_release_receive_lock(addr, word, status, want, handoff);
    a.bind(released);
    a.str(ZERO, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    load_pooled_word(SCRATCH1, embed_constant(loop, disp32K));
    a.str(SCRATCH1, getProcRef(DRUX_PROC_PC_OFFSET));
    emit_fragment_jump(fragment(DruxGlobalLabel::do_schedule));

    a.bind(handoff);
    emit_receive_lock_hand_over();
    a.b(released);
    lastNoFallthroughOffset = offset();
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
