// Process-to-port signals (see qrts_port_signals.h).
#include "drux/port/qrts_port_signals.h"

#include <cstring>

#include "drivers/unix/qrts_forker_drv.h"
#include "drux/bits/qrts_bits.h"
#include "drux/dist/qrts_ext.h"
#include "drux/port/qrts_bif_port.h"
#include "drux/port/qrts_driver_output.h"
#include "drux/port/qrts_port_task.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_iolist.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/tracing/qrts_trace_events.h"
#include "sys/posix/qrts_exit.h"

// Reductions of each signal.
#define OUTPUT_REDS 40
// The task callbacks return these values as their cost, and the immediate paths take the same
// amounts from the calling process through charge.
#define EXIT_REDS 40
#define CONTROL_REDS 40
#define INFO_REDS 40
#define CALL_REDS 80
#define SMALL_REDS 20  // connect, link, unlink, unlink-ack, monitor, demonitor, bad signals

// What forces a signal to be scheduled whatever it is.
#define FORCE_SCHED_MASK                                                                                      \
    (QRTS_PTS_FLG_EXEC_IMM | QRTS_PTS_FLG_EXITING | QRTS_PTS_FLG_FORCE_SCHED | QRTS_PTS_FLG_BUSY_TASKS |     \
     QRTS_PTS_FLG_EXIT | QRTS_PTS_FLG_HAVE_TASKS | QRTS_PTS_FLG_EXEC)
// Pins the mask's value, seven flags and seven set bits, so that renumbering a task flag stops the
// build here instead of silently changing which signals are scheduled.
static_assert(FORCE_SCHED_MASK == 0x1c8e);

// ---------------------------------------------------------------------------
// Carrying a signal out at once

enum ImmResult { IMM_EXECUTE, IMM_BUSY_LOCK, IMM_INVALID, IMM_SCHEDULE };

// One attempt to run a signal in the sender's own thread, filled by the sender and passed from
// try_immediate to finalize_immediate. Both masks are overwritten whatever the outcome, so a
// sender that needs the original later keeps its own copy, as qrts_port_output does with busy.
struct ImmCall {
    process* c_p;
    Port* prt;
    Uint32 state_mask;  // in: the states that refuse it; out: the state seen
    Uint32 flags_mask;  // in: task flags that make it be scheduled; out: the flags seen
    bool async;         // no reply wanted
    // Test the task flags before trying the port lock, which spares the lock when the signal would
    // be scheduled anyway. Without it the flags are still tested, but once the lock is held.
    bool pre_check;
    // The caller's reductions when the run began, or 400 without a caller; finalize_immediate
    // works out from it what the run used.
    int reds_left;
    // The operation, as a port traced for running_ports reports it when
    // it runs the operation at once: scheduled in and out around it.
    Term where = am_undefined;
};

// On IMM_EXECUTE the port lock is held, EXEC_IMM is set in the task flags and the caller's main
// lock has been released, so finalize_immediate must follow. On the other results the port lock is
// not held and the caller's main lock was not touched.
static ImmResult try_immediate(ImmCall* ic)
{
    Port* prt = ic->prt;
    // A signal that wants no reply also gives way to the PARALLELISM flag; one with a reply
    // reference ignores that flag and may still run at once.
    Uint32 mask = FORCE_SCHED_MASK | ic->flags_mask | (ic->async ? (Uint32)QRTS_PTS_FLG_PARALLELISM : 0u);
    Uint32 flags = qrts_port_task_flags(prt);
    if (ic->pre_check && (flags & mask)) {
        ic->flags_mask = flags;
        ic->state_mask = qrts_port_state(prt);
        return IMM_SCHEDULE;
    }
    // A trylock, so a sender holding its main lock does not wait for the port. The senders treat
    // IMM_BUSY_LOCK like IMM_SCHEDULE and queue the signal.
    if (qrts_port_trylock(prt) != 0) {
        ic->flags_mask = flags;
        ic->state_mask = qrts_port_state(prt);
        return IMM_BUSY_LOCK;
    }
    // Judged with the port lock held, and the value seen here is the one the operation is later
    // given as its state.
    Uint32 state = qrts_port_state(prt);
    if (state & ic->state_mask) {
        qrts_port_unlock(prt);
        ic->state_mask = state;
        ic->flags_mask = flags;
        return IMM_INVALID;
    }
    ic->state_mask = state;
    Sint32 old = (Sint32)flags;
    // Task flags can change while the port lock is held, for example when a task is queued. The
    // swap therefore succeeds only on the value that was tested, and a failed swap tests the new
    // value against the mask again. Without that, this signal could overtake one queued a moment
    // earlier.
    for (;;) {
        if ((Uint32)old & mask) {
            qrts_port_unlock(prt);
            ic->flags_mask = (Uint32)old;
            return IMM_SCHEDULE;
        }
        // Acquire: what the last run of the port did is seen here.
        Sint32 seen = qthr_atomic32_cmpxchg_mb(&prt->task_flags, old | (Sint32)QRTS_PTS_FLG_EXEC_IMM, old);
        if (seen == old)
            break;
        old = seen;
    }
    ic->flags_mask = (Uint32)old;
    // The caller's main lock is released before the driver runs, and its reductions are read
    // first, while the lock still covers them.
    if (process* c_p = ic->c_p) {
        ic->reds_left = c_p->reds_left;
        qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
    } else {
        ic->reds_left = 400;
    }
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (esdp)
        esdp->current_port = prt;
    // The port counts up towards 4000: a caller with 1000 reductions left starts it at 3000, as if
    // the other 3000 were already spent.
    prt->reds = 4000 - ic->reds_left;
    if (prt->trace_flags & QRTS_TRACE_FLAG_RUNNING_PORTS)
        qrts_trace_sched_ports(prt, am_in, ic->where);
    return IMM_EXECUTE;
}

// Ends a run begun by try_immediate: finishes the port's pending work, clears EXEC_IMM, unlocks
// the port and takes the caller's main lock back. Results that go on the caller's heap must wait
// until after this call.
static void finalize_immediate(ImmCall* ic)
{
    Port* prt = ic->prt;
    // Both calls run while the port is locked and still marked EXEC_IMM, so another sender cannot
    // start a run in between. What they return is added to the reductions used.
    int extra = qrts_port_check_closing(prt);
    extra += qrts_port_handle_xports(prt);
    // Read after the two calls above, so that a port freed by them counts as dead too.
    const bool dead = qrts_port_state(prt) & QRTS_PORT_SFLG_FREE;
    // Release: what the signal did is seen by the next one to run the port.
    Uint32 flags = (Uint32)qthr_atomic32_read_band(&prt->task_flags, ~(Sint32)QRTS_PTS_FLG_EXEC_IMM);
    // Taken while the port is still locked; prt is not touched after the unlock below.
    const int used = prt->reds + extra;
    if (prt->trace_flags & QRTS_TRACE_FLAG_RUNNING_PORTS)
        qrts_trace_sched_ports(prt, am_out, ic->where);
    // A port that died here, with nobody queued to run it, gives back what
    // it held now (the termination left that to this call).
    if (dead && !(flags & (QRTS_PTS_FLG_IN_RUNQ | QRTS_PTS_FLG_EXEC)))
        qrts_port_task_dead_port(prt);
    qrts_port_unlock(prt);
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (esdp)
        esdp->current_port = nullptr;
    if (process* c_p = ic->c_p) {
        qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
        // With 1000 left the port started at 3000. If it ends at 3050 with extra at 10, used is
        // 3060 and over is 60, so the caller goes from 1000 to 940. The count stops at zero. The
        // fixed cost of the signal is taken separately by charge.
        int over = used - (4000 - ic->reds_left);
        if (over > 0)
            c_p->reds_left = c_p->reds_left > over ? c_p->reds_left - over : 0;
    }
}

// Stops at zero: 30 reductions charged with 40 leave 0. It changes the caller's count, so the
// senders call it after finalize_immediate has taken the main lock back.
static void charge(process* c_p, int reds)
{
    if (c_p)
        c_p->reds_left = c_p->reds_left > reds ? c_p->reds_left - reds : 0;
}

// ---------------------------------------------------------------------------
// Scheduling a signal

static Term caller_id(process* c_p) { return c_p ? c_p->id : QRTS_P2P_NO_CALLER; }

// The reply reference on the caller's heap, its numbers in the signal; the
// caller's queue is prepared so that the reply's receive skips what is
// queued now.
static Term make_reply_ref(process* c_p, QrtsProc2PortSigData* sig)
{
    sig->flags |= QRTS_P2P_FLAG_REPLY;
    // The same numbers go into the signal and into the term below, which is how the reply is
    // matched to the reference the caller waits for.
    qrts_make_ref_in_array(sig->ref);
    Term* hp = qrts_halloc(c_p, REF_THING_SIZE, 0);
    RefThing* rt = (RefThing*)hp;
    rt->header = REF_THING_HEADER;
    rt->marker = QRTS_REF_MARKER;
    memcpy(rt->num, sig->ref, sizeof(rt->num));
    Term ref = make_boxed(hp);
    qrts_proc_sig_prepare_reply(c_p, ref);
    return ref;
}

// Expects the caller's main lock to be held when there is a caller, and holds it again on return.
// With refp set, a null c_p gets no reference, since there is no heap to build it on.
static int schedule_signal(process* c_p, Port* prt, QrtsProc2PortSigData* sig, Term* refp, QrtsP2PSigCallback cb,
                           int task_flags, QrtsPortTaskHandle* handle)
{
    // Done before the signal is queued: the port may run it on another thread at once, and a reply
    // must not arrive before the caller's queue is prepared for it.
    if (refp && c_p)
        *refp = make_reply_ref(c_p, sig);
    // The main lock is not held while the task is queued, so anything it guards may have changed
    // when this function returns.
    if (c_p)
        qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
    int res = qrts_port_task_schedule_sig(prt->id, handle, sig, cb, task_flags);
    if (c_p)
        qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
    return res;
}

// The flags word carries both the signal type and the option bits. The sender fills the matching
// union member before scheduling.
static QrtsProc2PortSigData* new_sig(int flags, Term caller)
{
    QrtsProc2PortSigData* sig = qrts_port_task_alloc_p2p_sig_data();
    sig->flags = flags;
    sig->caller = caller;
    return sig;
}

// Does nothing unless a reply was asked for and the caller is a local process, so callbacks can
// call it without testing for either.
static void reply(QrtsProc2PortSigData* sig, Term result, Port* prt)
{
    if ((sig->flags & QRTS_P2P_FLAG_REPLY) && is_internal_pid(sig->caller))
        qrts_port_send_reply(sig->caller, sig->ref, result, prt);
}

// A signal that needs no data of its own prepared: carried out at once when
// the port lets the sender (exec, given the port's state; its result), else
// scheduled as a task with the callback, the signal filled by fill. A port
// that refuses it (its state in invalid_mask) gets on_invalid's answer.
template <typename OnInvalid, typename Exec, typename Fill>
static int send_signal(process* c_p, Port* prt, int type, Uint32 invalid_mask, int reds, QrtsP2PSigCallback callback,
                       Term* refp, OnInvalid on_invalid, Exec exec, Fill fill)
{
    // The absence of a reply reference is what makes a signal asynchronous here. The operation is
    // traced as undefined, since this helper is not told a name for it.
    ImmCall ic = {c_p, prt, invalid_mask, 0, refp == nullptr, true, 0, am_undefined};
    switch (try_immediate(&ic)) {
    // Nothing has been consumed yet: on_invalid either just returns a result, leaving the link or
    // monitor with the caller, or first disposes of what the signal carries, as the unlink and
    // demonitor senders do.
    case IMM_INVALID:
        return on_invalid();
    case IMM_EXECUTE: {
        int res = exec(ic.state_mask);
        finalize_immediate(&ic);
        charge(c_p, reds);
        return res;
    }
    // A busy lock and a flag that forces scheduling both end here and continue to the task below.
    default:
        break;
    }
    QrtsProc2PortSigData* sig = new_sig(type, caller_id(c_p));
    // Fill must store everything the callback needs in the signal, because the sender's locals are
    // gone by the time the task runs.
    fill(sig);
    schedule_signal(c_p, prt, sig, refp, callback, 0, nullptr);
    return QRTS_PORT_SIG_RES_SCHEDULED;
}

// ---------------------------------------------------------------------------
// Output

static void badsig_connected(Port* prt)
{
    // The exit signal goes from the port to the process it is connected to, not to the one that
    // sent the bad message, which may be a different process.
    qrts_proc_sig_send_exit(nullptr, prt->id, qrts_port_connected(prt), am_badsig, NIL, 0, 0);
}

// Only the message form has its sender checked; other forms pass whatever from is.
static bool from_connected(int flags, Term from, Port* prt)
{
    return !(flags & QRTS_P2P_FLAG_MESSAGE_FORM) || from == qrts_port_connected(prt);
}

// The port's own total and the system-wide one are raised together, so that they agree on what was
// output.
static void count_output(Port* prt, Uint size)
{
    prt->bytes_out += size;
    qrts_port_count_output(size);
}

static void call_driver_output(int flags, Term caller, Term from, Port* prt, byte* buf, Uint size)
{
    // A refused sender leaves before the driver, the trace and the byte count are reached.
    if (!from_connected(flags, from, prt)) {
        badsig_connected(prt);
        return;
    }
    if (prt->trace_flags & QRTS_TRACE_FLAG_RECEIVE)
        qrts_trace_port_receive_bytes(prt, from, am_command, buf, size);
    QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_PORT);
    // Names the sender for the length of the driver call only, and is NIL again afterwards.
    prt->caller = caller;
    prt->drv_ptr->output((QmbDrvData)prt->drv_data, (char*)buf, (QmbDrvSizeT)size);
    prt->caller = NIL;
    qrts_msacc_set_state(prev);
    count_output(prt, size);
}

static void call_driver_outputv(int flags, Term caller, Term from, Port* prt, QmbIOVec* evp)
{
    if (!from_connected(flags, from, prt)) {
        badsig_connected(prt);
        return;
    }
    if (prt->trace_flags & QRTS_TRACE_FLAG_RECEIVE)
        qrts_trace_port_receive_iov(prt, from, evp->iov, evp->vsize);
    QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_PORT);
    prt->caller = caller;
    prt->drv_ptr->outputv((QmbDrvData)prt->drv_data, evp);
    prt->caller = NIL;
    qrts_msacc_set_state(prev);
    // The byte total is size; vsize counts vector elements and is 2 for the vectors built here.
    count_output(prt, evp->size);
}

// Output data as one byte range: a binary's own off-heap Binary when it
// has one (referenced, one count taken); else the bytes copied into buf
// when they fit its size (bin null), or into a new driver binary. False
// for data that is neither a binary nor an I/O list.
struct OutputBytes {
    Binary* bin;  // holds the bytes, one reference belonging to the holder; or null
    // Points into bin or, when bin is null, into the buffer given to output_bytes, and is valid no
    // longer than that holder.
    byte* bytes;
    Uint size;
};

// On success a non-null bin carries a reference that output_bytes_release or a signal must take
// over. On failure nothing has been allocated or referenced, so the caller has nothing to undo.
static bool output_bytes(Term data, OutputBytes* ob, byte* buf, Uint buf_size)
{
    Uint size;
    byte* base = nullptr;
    Uint offset = 0, bits = 0;
    if (is_bitstring(data)) {
        qrts_get_bitstring(data, &base, &offset, &bits);
        // Only whole bytes can be output: 12 bits fail, 16 bits give 2 bytes.
        if (bits % 8)
            return false;
        Term orig = qrts_bitstring_orig(data);
        // The bytes can be shared in place when they start on a byte boundary of an off-heap
        // binary: bit offset 24 starts at byte 3, while offset 4 needs a shifted copy.
        if (offset % 8 == 0 && header_subtag(*boxed_val(orig)) == BIN_REF_SUBTAG) {
            Binary* bin = bin_ref_val(orig)->val;
            // A binary flagged writable or appending is not shared; its bytes are copied below, so
            // that later changes to it cannot reach the driver's data.
            if (!(bin->flags & (QRTS_BIN_WRITABLE | QRTS_BIN_APPENDING))) {
                qrts_bin_inc_refc(bin);
                ob->bin = bin;
                ob->bytes = base + offset / 8;
                ob->size = bits / 8;
                return true;
            }
        }
        size = bits / 8;
    } else if (qrts_iolist_size(data, &size) != 0) {
        return false;
    }
    // An exact fit still uses the buffer: with 8192 bytes of room, 8192 bytes are copied there and
    // 8193 get a driver binary.
    if (size <= buf_size) {
        ob->bin = nullptr;
        ob->bytes = buf;
    } else {
        ob->bin = qrts_bin_drv_alloc(size);
        ob->bytes = ob->bin->orig_bytes;
    }
    ob->size = size;
    // base is set on the bitstring path alone, so it selects between a bit copy, which copes with
    // any offset, and flattening the I/O list.
    if (base)
        qrts_copy_bits_fwd(base, offset, ob->bytes, 0, bits);
    else
        qrts_iolist_to_buf(data, ob->bytes, (Sint)size);
    return true;
}

// The bytes in a binary of their own (for a vector that outlives buf).
static void output_bytes_own(OutputBytes* ob)
{
    // A shared or newly made binary already outlives the sender's buffer, so a second copy is not
    // needed.
    if (ob->bin)
        return;
    ob->bin = qrts_bin_drv_alloc(ob->size);
    memcpy(ob->bin->orig_bytes, ob->bytes, ob->size);
    ob->bytes = ob->bin->orig_bytes;
}

// Drops the holder's one reference; bytes in the caller's buffer need no release.
static void output_bytes_release(OutputBytes* ob)
{
    if (ob->bin)
        qrts_bin_release(ob->bin);
}

// The I/O vector a driver with outputv gets: element 0 empty, element 1
// the data.
struct OutputVec {
    // Its iov and binv pointers lead to the arrays below in the same struct, so a filled OutputVec
    // must not be copied or moved.
    QmbIOVec ev;
    SysIOVec iov[2];
    QmbDrvBinary* binv[2];
};

static void make_output_vec(OutputVec* ov, const OutputBytes* ob)
{
    ov->iov[0].iov_base = nullptr;
    ov->iov[0].iov_len = 0;
    ov->binv[0] = nullptr;
    ov->iov[1].iov_base = ob->bytes;
    ov->iov[1].iov_len = ob->size;
    // A driver sees a binary from its orig_size field on; output_callback subtracts the same
    // offset to get back to the Binary. Null says that the bytes have no binary behind them, as
    // with data in the sender's stack buffer.
    ov->binv[1] = ob->bin ? (QmbDrvBinary*)&ob->bin->orig_size : nullptr;
    ov->ev.vsize = 2;
    ov->ev.size = ob->size;
    ov->ev.iov = ov->iov;
    ov->ev.binv = ov->binv;
}

// Runs or aborts a scheduled output. It owns the signal's data and releases it on both ways, so
// the sender must not touch it after scheduling.
static int output_callback(Port* prt, Uint32 state, int op, QrtsProc2PortSigData* sig)
{
    // Taken from the signal and not from the driver, because it tells which union member
    // output_signal filled.
    const bool vec = (sig->flags & QRTS_P2P_TYPE_MASK) == QRTS_P2P_OUTPUTV;
    Term result;
    if (op == QRTS_P2P_OP_EXECUTE && !(state & QRTS_PORT_SFLGS_INVALID_LOOKUP)) {
        if (vec)
            call_driver_outputv(sig->flags, sig->caller, sig->u.outputv.from, prt, sig->u.outputv.evp);
        else
            call_driver_output(sig->flags, sig->caller, sig->u.output.from, prt, sig->u.output.buffer,
                               sig->u.output.size);
        result = am_true;
    } else {
        // A nosuspend signal given up because the port became busy is answered false; other
        // aborts, and a port whose state refuses lookups, are answered badarg.
        result = op == QRTS_P2P_OP_ABORT_NOSUSPEND ? am_false : am_badarg;
    }
    reply(sig, result, prt);
    // The vector has a binary even for small data, because output_signal calls output_bytes_own
    // first. The vector itself lies in the task's extra room and is not freed here.
    if (vec)
        qrts_bin_release((Binary*)((char*)sig->u.outputv.evp->binv[1] - offsetof(Binary, orig_size)));
    else
        qrts_free(QRTS_ALC_T_DRIVER_COMMAND_DATA, sig->u.output.buffer);
    return OUTPUT_REDS;
}

// The two effects are independent: the log entry is for bad data, the badsig for the message form.
// Bad data in a message causes both, a malformed message only the second.
static void bad_output_execute(int flags, Port* prt)
{
    if (qrts_port_state(prt) & QRTS_PORT_SFLGS_INVALID_LOOKUP)
        return;
    if (flags & QRTS_P2P_FLAG_BAD_OUTPUT) {
        DsBuf* ds = qrts_create_logger_dsbuf();
        qrts_dsprintf(ds, "Bad value on output port '%s'\n", prt->name);
        qrts_send_error_to_logger_nogl(ds);
    }
    if (flags & QRTS_P2P_FLAG_MESSAGE_FORM)
        badsig_connected(prt);
}

static int bad_signal_callback(Port* prt, Uint32 state, int op, QrtsProc2PortSigData* sig)
{
    // An aborted task may come without a port, so prt is tested first. The answer is badarg either
    // way.
    if (op == QRTS_P2P_OP_EXECUTE && prt)
        bad_output_execute(sig->flags, prt);
    reply(sig, am_badarg, prt);
    return SMALL_REDS;
}

static int bad_signal(process* c_p, int flags, Port* prt, Term* refp)
{
    // A port can pass this mask and still be refused by the lookup states that bad_output_execute
    // tests. Then nothing is logged or sent, but the result is still BADARG.
    ImmCall ic = {c_p, prt, QRTS_PORT_SFLGS_DEAD, 0, refp == nullptr, false, 0, am_command};
    switch (try_immediate(&ic)) {
    case IMM_INVALID:
        return QRTS_PORT_SIG_RES_DROPPED;
    case IMM_EXECUTE:
        bad_output_execute(flags, prt);
        finalize_immediate(&ic);
        charge(c_p, SMALL_REDS);
        return QRTS_PORT_SIG_RES_BADARG;
    default:
        break;
    }
    // No signal type is added to the flags, as bad_signal_callback looks at the option bits alone.
    QrtsProc2PortSigData* sig = new_sig(flags, caller_id(c_p));
    schedule_signal(c_p, prt, sig, refp, bad_signal_callback, 0, nullptr);
    return QRTS_PORT_SIG_RES_SCHEDULED;
}

// The output signal of the bytes, which it takes over: a vector in the
// task's extra room for a driver with outputv, else a copy of the bytes.
static QrtsProc2PortSigData* output_signal(Port* prt, OutputBytes* ob, Term from)
{
    QrtsProc2PortSigData* sig;
    if (prt->drv_ptr->outputv) {
        void* extra;
        sig = qrts_port_task_alloc_p2p_sig_data_extra(sizeof(OutputVec), &extra);
        OutputVec* ov = (OutputVec*)extra;
        // The task runs after the sender's stack buffer is gone, so bytes lying there are first
        // moved into a binary.
        output_bytes_own(ob);
        make_output_vec(ov, ob);
        sig->flags = QRTS_P2P_OUTPUTV;
        sig->u.outputv.from = from;
        sig->u.outputv.evp = &ov->ev;
        sig->u.outputv.cbin = nullptr;
    } else {
        sig = qrts_port_task_alloc_p2p_sig_data();
        sig->flags = QRTS_P2P_OUTPUT;
        sig->u.output.from = from;
        // At least one byte is requested, so empty data still gets a buffer of its own for
        // output_callback to free.
        sig->u.output.buffer = (byte*)qrts_alloc(QRTS_ALC_T_DRIVER_COMMAND_DATA, ob->size ? ob->size : 1);
        memcpy(sig->u.output.buffer, ob->bytes, ob->size);
        sig->u.output.size = ob->size;
        // The bytes have been copied, so the reference ends here. In the vector branch it passes
        // to the signal instead, and output_callback drops it.
        output_bytes_release(ob);
    }
    return sig;
}

// Cheap refusals come first, then the data is turned into bytes, and then the driver is run at
// once or the output is scheduled. However it ends, the bytes are either released here or handed
// to output_signal, so a new way out must do one of the two.
int qrts_port_output(process* c_p, int flags, Port* prt, Term from, Term data, Term* refp)
{
    // A forced output ignores both busy flags, here and in try_immediate, which gets the same
    // value as its flags mask.
    const Uint32 busy = (flags & QRTS_P2P_FLAG_FORCE) ? 0 : (QRTS_PTS_FLG_BUSY_PORT | QRTS_PTS_FLG_BUSY_Q);
    Uint32 tflags = qrts_port_task_flags(prt);
    // Tested before busy, so that a port on its way out gives DROPPED and not BUSY.
    if (tflags & QRTS_PTS_FLG_EXIT)
        return QRTS_PORT_SIG_RES_DROPPED;
    if (tflags & busy)
        return QRTS_PORT_SIG_RES_BUSY;
    const bool vec = prt->drv_ptr->outputv != nullptr;
    // Small data executed at once needs no allocation.
    byte small[8192];
    OutputBytes ob;
    if (!output_bytes(data, &ob, small, sizeof(small)))
        return bad_signal(c_p, flags | QRTS_P2P_FLAG_BAD_OUTPUT, prt, refp);
    const bool nosuspend_noreply =
        (flags & QRTS_P2P_FLAG_NOSUSPEND) && (flags & QRTS_P2P_FLAG_NO_REPLY);

    if (flags & QRTS_P2P_FLAG_BAD_OUTPUT) {
        // The caller holds the port lock already.
        if (qrts_port_state(prt) & QRTS_PORT_SFLGS_INVALID_LOOKUP) {
            output_bytes_release(&ob);
            return QRTS_PORT_SIG_RES_DROPPED;
        }
        if (vec) {
            OutputVec ov;
            make_output_vec(&ov, &ob);
            call_driver_outputv(flags, caller_id(c_p), from, prt, &ov.ev);
        } else {
            call_driver_output(flags, caller_id(c_p), from, prt, ob.bytes, ob.size);
        }
        output_bytes_release(&ob);
        return QRTS_PORT_SIG_RES_DONE;
    }

    // The flags were read above, so the early test is off; try_immediate tests them again once it
    // holds the lock.
    ImmCall ic = {c_p, prt, QRTS_PORT_SFLGS_INVALID_LOOKUP, busy, refp == nullptr, false, 0, am_command};
    switch (try_immediate(&ic)) {
    case IMM_INVALID:
        output_bytes_release(&ob);
        return QRTS_PORT_SIG_RES_DROPPED;
    case IMM_EXECUTE:
        if (vec) {
            // The vector can live on the stack here, since the driver call returns before this
            // block ends.
            OutputVec ov;
            make_output_vec(&ov, &ob);
            call_driver_outputv(flags, caller_id(c_p), from, prt, &ov.ev);
        } else {
            call_driver_output(flags, caller_id(c_p), from, prt, ob.bytes, ob.size);
        }
        finalize_immediate(&ic);
        output_bytes_release(&ob);
        charge(c_p, OUTPUT_REDS);
        return QRTS_PORT_SIG_RES_DONE;
    default:
        // flags_mask now holds the flags try_immediate saw, which may be newer than tflags. A
        // sender that neither waits nor wants a reply could not be told later that the port had
        // become busy or was exiting, so it is told now.
        if (nosuspend_noreply && (ic.flags_mask & busy)) {
            output_bytes_release(&ob);
            return QRTS_PORT_SIG_RES_BUSY;
        }
        if (nosuspend_noreply && (ic.flags_mask & QRTS_PTS_FLG_EXIT)) {
            output_bytes_release(&ob);
            return QRTS_PORT_SIG_RES_DROPPED;
        }
        break;
    }

    QrtsProc2PortSigData* sig = output_signal(prt, &ob, from);
    // Added to the type that output_signal has already set, so this must not be a plain
    // assignment.
    sig->flags |= flags;
    sig->caller = caller_id(c_p);
    // A nosuspend signal is dropped (answered false) when the port becomes
    // busy before it runs; any other waits for the busy port to let it go.
    int task_flags;
    if (flags & QRTS_P2P_FLAG_FORCE) {
        task_flags = 0;
        sig->flags &= ~QRTS_P2P_FLAG_NOSUSPEND;
    } else if (flags & QRTS_P2P_FLAG_NOSUSPEND) {
        task_flags = QRTS_PORT_TASK_FLAG_NOSUSPEND;
    } else {
        task_flags = QRTS_PORT_TASK_FLAG_WAIT_BUSY;
    }
    schedule_signal(c_p, prt, sig, refp, output_callback, task_flags, nullptr);
    if (flags & QRTS_P2P_FLAG_FORCE)
        return QRTS_PORT_SIG_RES_SCHEDULED;
    // Read again after queueing: when the port is busy now, a sender that can wait learns that its
    // signal is queued but the port is busy.
    if (qrts_port_task_flags(prt) & QRTS_PTS_FLG_BUSY_PORT)
        return nosuspend_noreply ? QRTS_PORT_SIG_RES_BUSY : QRTS_PORT_SIG_RES_BUSY_SCHEDULED;
    return QRTS_PORT_SIG_RES_SCHEDULED;
}

// Output without a calling process: there is no busy test, no reduction charge and no reply. The
// flags carry just the signal type, so from is not checked against the connected process. True
// means that the data was valid and the output was handed to the scheduler, not that the driver
// has seen it.
bool qrts_port_output_async(Port* prt, Term from, Term data)
{
    OutputBytes ob;
    // Without a buffer, non-empty data is shared or put in a binary at once, as it has to outlive
    // this call.
    if (!output_bytes(data, &ob, nullptr, 0)) {
        DsBuf* ds = qrts_create_logger_dsbuf();
        qrts_dsprintf(ds, "Bad value on output port '%s'\n", prt->name);
        qrts_send_error_to_logger_nogl(ds);
        return false;
    }
    QrtsProc2PortSigData* sig = output_signal(prt, &ob, from);
    sig->caller = QRTS_P2P_NO_CALLER;
    qrts_port_task_schedule_sig(prt->id, nullptr, sig, output_callback, 0);
    return true;
}

// ---------------------------------------------------------------------------
// Exit and connect

static int exit_execute(int flags, Term from, Port* prt, Uint32 state, Term reason)
{
    // Tested here as well as in try_immediate, because a scheduled signal may find that the port
    // has changed since it was sent.
    if (state & QRTS_PORT_SFLGS_INVALID_LOOKUP)
        return QRTS_PORT_SIG_RES_DROPPED;
    const bool message_form = flags & QRTS_P2P_FLAG_MESSAGE_FORM;
    if (message_form && from != qrts_port_connected(prt)) {
        badsig_connected(prt);
        return QRTS_PORT_SIG_RES_DROPPED;
    }
    const bool from_link = flags & QRTS_P2P_FLAG_FROM_LINK;
    // A close asked for ({Pid, close} or port_close/1), not an exit signal.
    if (!from_link && reason == am_normal && (prt->trace_flags & QRTS_TRACE_FLAG_RECEIVE))
        qrts_trace_port_receive(prt, from, am_close, THE_NON_VALUE);
    if (from_link) {
        // An exit over a link counts only while the link exists, so one that arrives after an
        // unlink is dropped. The link is removed before delivery; if the port then exits, it has
        // no link left to send an exit back along.
        QrtsLink* lnk = qrts_link_tree_lookup(prt->links, from);
        if (!lnk)
            return QRTS_PORT_SIG_RES_DROPPED;
        qrts_link_tree_delete(&prt->links, lnk);
        qrts_link_release(lnk);
    }
    return qrts_deliver_port_exit(prt, from, reason, message_form, from_link) ? QRTS_PORT_SIG_RES_DONE
                                                                             : QRTS_PORT_SIG_RES_DROPPED;
}

static int exit_callback(Port* prt, Uint32 state, int op, QrtsProc2PortSigData* sig)
{
    // A dropped exit is answered badarg just as an aborted one is; only DONE gives true.
    Term result = am_badarg;
    if (op == QRTS_P2P_OP_EXECUTE &&
        exit_execute(sig->flags, sig->u.exit.from, prt, state, sig->u.exit.reason) == QRTS_PORT_SIG_RES_DONE)
        result = am_true;
    reply(sig, result, prt);
    // Freed last, since the reason may lie in this fragment while the exit is carried out.
    if (sig->u.exit.bp)
        free_message_buffer(sig->u.exit.bp);
    return EXIT_REDS;
}

int qrts_port_exit(process* c_p, int flags, Port* prt, Term from, Term reason, Term* refp)
{
    // The forker port lives as long as the runtime.
    if (qrts_is_forker_port(prt))
        return QRTS_PORT_SIG_RES_DROPPED;
    // With SCHEDULE set the immediate attempt is skipped, so the port's exit does not run inside
    // the caller. The bit matters only here and is taken out of the signal's flags below.
    if (!(flags & QRTS_P2P_FLAG_SCHEDULE)) {
        ImmCall ic = {c_p, prt, QRTS_PORT_SFLGS_INVALID_LOOKUP, 0, refp == nullptr, true, 0, am_close};
        switch (try_immediate(&ic)) {
        case IMM_INVALID:
            return QRTS_PORT_SIG_RES_DROPPED;
        case IMM_EXECUTE: {
            int res = exit_execute(flags, from, prt, ic.state_mask, reason);
            finalize_immediate(&ic);
            if (res == QRTS_PORT_SIG_RES_DONE)
                charge(c_p, EXIT_REDS);
            return res;
        }
        default:
            break;
        }
    }
    // Without a calling process, from is recorded as the caller.
    QrtsProc2PortSigData* sig = new_sig((flags & ~QRTS_P2P_FLAG_SCHEDULE) | QRTS_P2P_EXIT, c_p ? c_p->id : from);
    sig->u.exit.from = from;
    sig->u.exit.bp = nullptr;
    // An immediate fits in the term word itself. Any other reason lies in memory the sender may
    // reuse before the task runs, so it is copied into a fragment that exit_callback frees.
    if (is_immed(reason)) {
        sig->u.exit.reason = reason;
    } else {
        Uint sz = size_object(reason);
        HeapFragment* bp = new_message_buffer(sz);
        Term* hp = bp->mem;
        sig->u.exit.reason = copy_struct(reason, sz, &hp, &bp->off_heap);
        sig->u.exit.bp = bp;
    }
    schedule_signal(c_p, prt, sig, refp, exit_callback, 0, nullptr);
    return QRTS_PORT_SIG_RES_SCHEDULED;
}

static int connect_execute(int flags, Term from, Port* prt, Uint32 state, Term new_pid)
{
    if (state & QRTS_PORT_SFLGS_INVALID_LOOKUP)
        return QRTS_PORT_SIG_RES_DROPPED;
    if (flags & QRTS_P2P_FLAG_MESSAGE_FORM) {
        // In the message form only the connected process may hand the port over, and only to a
        // local process; either mistake costs the connected process a badsig.
        if (!is_internal_pid(new_pid) || from != qrts_port_connected(prt)) {
            badsig_connected(prt);
            return QRTS_PORT_SIG_RES_DROPPED;
        }
        // Release: a sender that reads the new value sees the port's state.
        qthr_atomic_set_relb(&prt->connected, (Sint)new_pid);
        // The answer goes to from, the old owner. Unlike the other form, this one makes no link to
        // the new owner.
        qrts_port_send_result(prt, prt->id, from, am_connected);
        return QRTS_PORT_SIG_RES_DONE;
    }
    if (!is_internal_pid(new_pid))
        return QRTS_PORT_SIG_RES_DROPPED;
    int created;
    // An existing link to the new process is reused, so connecting to a linked process does not
    // link it twice.
    QrtsLink* lnk = qrts_link_internal_tree_lookup_create(&prt->links, &created, QRTS_LINK_TYPE_PROCESS, new_pid);
    if (created) {
        QrtsLink* other = qrts_link_internal_create(QRTS_LINK_TYPE_PORT, prt->id);
        // The process could not be reached, so both halves of the new link are undone and the port
        // keeps its present owner.
        if (!qrts_proc_sig_send_link(nullptr, prt->id, new_pid, other)) {
            qrts_link_tree_delete(&prt->links, lnk);
            qrts_link_release(lnk);
            qrts_link_release(other);
            return QRTS_PORT_SIG_RES_DROPPED;
        }
    }
    // Set last, so that a failed link leaves the connected process as it was.
    qthr_atomic_set_relb(&prt->connected, (Sint)new_pid);
    return QRTS_PORT_SIG_RES_DONE;
}

static int connect_callback(Port* prt, Uint32 state, int op, QrtsProc2PortSigData* sig)
{
    Term result = am_badarg;
    if (op == QRTS_P2P_OP_EXECUTE &&
        connect_execute(sig->flags, sig->u.connect.from, prt, state, sig->u.connect.connected) ==
            QRTS_PORT_SIG_RES_DONE)
        result = am_true;
    reply(sig, result, prt);
    return SMALL_REDS;
}

int qrts_port_connect(process* c_p, int flags, Port* prt, Term from, Term new_pid, Term* refp)
{
    // A bad pid is not refused here but sent on as NIL, so that connect_execute refuses it in turn
    // with the port's other signals and, for the message form, sends the badsig.
    if (!is_internal_pid(new_pid))
        new_pid = NIL;
    return send_signal(
        c_p, prt, flags | QRTS_P2P_CONNECT, QRTS_PORT_SFLGS_INVALID_LOOKUP, SMALL_REDS, connect_callback, refp,
        [] { return QRTS_PORT_SIG_RES_DROPPED; },
        [&](Uint32 state) { return connect_execute(flags, from, prt, state, new_pid); },
        [&](QrtsProc2PortSigData* sig) {
            sig->u.connect.from = from;
            sig->u.connect.connected = new_pid;
        });
}

// Takes apart a message sent to a port: {From, close}, {From, {connect, Pid}} and {From, {command,
// Data}}, with From a local process. Anything else ends in bad_signal.
int qrts_port_command(process* c_p, int flags, Port* prt, Term msg, Term* refp)
{
    flags |= QRTS_P2P_FLAG_MESSAGE_FORM;
    // Clearing refp makes the signal asynchronous further down, so the sender of a message is not
    // given a reference to wait for.
    if (!qrts_port_sync_signals) {
        flags |= QRTS_P2P_FLAG_NO_REPLY;
        refp = nullptr;
    }
    if (is_tuple_arity(msg, 2)) {
        Term* tp = tuple_val(msg);
        Term from = tp[1], what = tp[2];
        if (is_internal_pid(from)) {
            // NOSUSPEND is cleared for close and connect, as the busy state of the port matters to
            // output alone.
            if (what == am_close)
                return qrts_port_exit(c_p, flags & ~QRTS_P2P_FLAG_NOSUSPEND, prt, from, am_normal, refp);
            if (is_tuple_arity(what, 2)) {
                Term* wp = tuple_val(what);
                if (wp[1] == am_connect)
                    return qrts_port_connect(c_p, flags & ~QRTS_P2P_FLAG_NOSUSPEND, prt, from, wp[2], refp);
                if (wp[1] == am_command)
                    return qrts_port_output(c_p, flags, prt, from, wp[2], refp);
            }
        }
    }
    // BAD_OUTPUT is not added here, so a message of the wrong shape is not logged as bad output;
    // the connected process just gets badsig.
    return bad_signal(c_p, flags, prt, refp);
}

// ---------------------------------------------------------------------------
// Links and monitors

static void link_execute(Port* prt, Uint32 state, QrtsLink* lnk)
{
    // A port that cannot be linked to answers through the link itself, with an exit of reason
    // noproc, and the link goes with that signal.
    if (state & QRTS_PORT_SFLGS_INVALID_LOOKUP) {
        qrts_proc_sig_send_link_exit(nullptr, prt ? prt->id : lnk->node.other, lnk, am_noproc, NIL);
        return;
    }
    // When the port is already linked to this process the existing link stays and the new half is
    // released.
    if (qrts_link_tree_lookup_insert(&prt->links, lnk))
        qrts_link_release(lnk);
}

static int link_callback(Port* prt, Uint32 state, int op, QrtsProc2PortSigData* sig)
{
    // An aborted signal takes the port's id from the signal, as prt may be null then. The reply is
    // true in both cases, because a failed link is reported by the link exit and not by the reply.
    if (op == QRTS_P2P_OP_EXECUTE)
        link_execute(prt, state, sig->u.link.link);
    else
        qrts_proc_sig_send_link_exit(nullptr, sig->u.link.port, sig->u.link.link, am_noproc, NIL);
    reply(sig, am_true, prt);
    return SMALL_REDS;
}

int qrts_port_link(process* c_p, Port* prt, QrtsLink* lnk, Term* refp)
{
    return send_signal(
        c_p, prt, QRTS_P2P_LINK, QRTS_PORT_SFLGS_INVALID_LOOKUP, SMALL_REDS, link_callback, refp,
        [] { return QRTS_PORT_SIG_RES_BADARG; },
        [&](Uint32 state) {
            link_execute(prt, state, lnk);
            return QRTS_PORT_SIG_RES_DONE;
        },
        [&](QrtsProc2PortSigData* sig) {
            sig->u.link.port = prt->id;
            sig->u.link.link = lnk;
        });
}

static void unlink_execute(Port* prt, Uint32 state, QrtsUnlinkOp* op, Term port_id)
{
    if (prt && !(state & QRTS_PORT_SFLGS_INVALID_LOOKUP)) {
        QrtsLink* lnk = qrts_link_tree_lookup(prt->links, op->from);
        // A link whose own unlink is under way is left alone; its removal belongs to the
        // acknowledgement that unlink_ack_execute waits for.
        if (lnk && !lnk->unlinking) {
            qrts_link_tree_delete(&prt->links, lnk);
            qrts_link_release(lnk);
        }
    }
    // Sent whether or not a link was found, since the process needs the acknowledgement to finish
    // its side. It carries op along, so op must not be used afterwards.
    qrts_proc_sig_send_unlink_ack(nullptr, port_id, op);
}

static int unlink_callback(Port* prt, Uint32 state, int op, QrtsProc2PortSigData* sig)
{
    // An aborted signal passes a null port: nothing is removed, and the acknowledgement names the
    // port by the id stored in the signal.
    unlink_execute(op == QRTS_P2P_OP_EXECUTE ? prt : nullptr, state, sig->u.unlink.op, sig->u.unlink.port);
    reply(sig, am_true, prt);
    return SMALL_REDS;
}

int qrts_port_unlink(process* c_p, Port* prt, QrtsUnlinkOp* op, Term* refp)
{
    return send_signal(
        c_p, prt, QRTS_P2P_UNLINK, QRTS_PORT_SFLGS_INVALID_UNLINK, SMALL_REDS, unlink_callback, refp,
        [&] {
            qrts_proc_sig_send_unlink_ack(nullptr, prt->id, op);
            return QRTS_PORT_SIG_RES_DROPPED;
        },
        [&](Uint32 state) {
            unlink_execute(prt, state, op, prt->id);
            return QRTS_PORT_SIG_RES_DONE;
        },
        [&](QrtsProc2PortSigData* sig) {
            sig->u.unlink.port = prt->id;
            sig->u.unlink.op = op;
        });
}

static void unlink_ack_execute(Port* prt, Uint32 state, QrtsUnlinkOp* op)
{
    if (prt && !(state & QRTS_PORT_SFLGS_INVALID_LOOKUP)) {
        QrtsLink* lnk = qrts_link_tree_lookup(prt->links, op->from);
        // The ids must match. If the pending unlink has id 7, a late acknowledgement of id 5
        // belongs to an earlier one and must not remove the link.
        if (lnk && lnk->unlinking == op->id) {
            qrts_link_tree_delete(&prt->links, lnk);
            qrts_link_release(lnk);
        }
    }
    // The operation ends here whether a link was removed or not, so it is freed exactly once per
    // acknowledgement.
    qrts_proc_sig_destroy_unlink_op(op);
}

static int unlink_ack_callback(Port* prt, Uint32 state, int op, QrtsProc2PortSigData* sig)
{
    unlink_ack_execute(op == QRTS_P2P_OP_EXECUTE ? prt : nullptr, state, sig->u.unlink.op);
    return SMALL_REDS;
}

int qrts_port_unlink_ack_sig(process* c_p, Port* prt, QrtsUnlinkOp* op)
{
    return send_signal(
        c_p, prt, QRTS_P2P_UNLINK_ACK, QRTS_PORT_SFLGS_INVALID_UNLINK, SMALL_REDS, unlink_ack_callback, nullptr,
        [&] {
            qrts_proc_sig_destroy_unlink_op(op);
            return QRTS_PORT_SIG_RES_DROPPED;
        },
        [&](Uint32 state) {
            unlink_ack_execute(prt, state, op);
            return QRTS_PORT_SIG_RES_DONE;
        },
        [&](QrtsProc2PortSigData* sig) {
            sig->u.unlink.port = prt->id;
            sig->u.unlink.op = op;
        });
}

static void monitor_execute(Port* prt, Uint32 state, QrtsMonitor* mon, Term port_id)
{
    // A monitor on a port that is gone fires at once with noproc, which also hands mon over to
    // that signal.
    if (!prt || (state & QRTS_PORT_SFLGS_INVALID_LOOKUP)) {
        qrts_proc_sig_send_monitor_down(nullptr, port_id, mon, am_noproc);
        return;
    }
    // This lock covers the list and the IN_TREE flag together. demonitor_execute takes it before
    // testing the flag, so it cannot see a monitor that is only half inserted.
    qrts_port_pdl_lock(prt);
    qrts_monitor_list_insert(&prt->monitored_by, mon);
    mon->node.flags |= QRTS_MLF_IN_TREE;
    qrts_port_pdl_unlock(prt);
}

static int monitor_callback(Port* prt, Uint32 state, int op, QrtsProc2PortSigData* sig)
{
    monitor_execute(op == QRTS_P2P_OP_EXECUTE ? prt : nullptr, state, sig->u.monitor.monitor, sig->u.monitor.port);
    return SMALL_REDS;
}

int qrts_port_monitor(process* c_p, Port* prt, QrtsMonitor* mon)
{
    return send_signal(
        c_p, prt, QRTS_P2P_MONITOR, QRTS_PORT_SFLGS_INVALID_LOOKUP, SMALL_REDS, monitor_callback, nullptr,
        [] { return QRTS_PORT_SIG_RES_DROPPED; },
        [&](Uint32 state) {
            monitor_execute(prt, state, mon, prt->id);
            return QRTS_PORT_SIG_RES_DONE;
        },
        [&](QrtsProc2PortSigData* sig) {
            sig->u.monitor.port = prt->id;
            sig->u.monitor.monitor = mon;
        });
}

// The origin's half goes; the target's too when the port still lists it.
static void demonitor_execute(Port* prt, QrtsMonitor* origin)
{
    QrtsMonitorData* mdp = qrts_monitor_to_data(origin);
    QrtsMonitor* target = &mdp->target;
    // Each half holds one count of the pair. If the port still lists the target, both go in one
    // step, from 2 to 0, and the pair is destroyed. If not, 2 goes to 1 and whoever took the
    // target off the list drops the last count.
    int refs = 1;
    if (prt) {
        qrts_port_pdl_lock(prt);
        if (target->node.flags & QRTS_MLF_IN_TREE) {
            qrts_monitor_list_delete(&prt->monitored_by, target);
            target->node.flags &= ~(Uint32)QRTS_MLF_IN_TREE;
            refs = 2;
        }
        qrts_port_pdl_unlock(prt);
    }
    // Release: the halves are done with before the pair may go.
    if (qthr_atomic32_add_read_relb(&mdp->refc, -refs) == 0)
        qrts_monitor_destroy__(mdp);
}

static int demonitor_callback(Port* prt, Uint32 state, int op, QrtsProc2PortSigData* sig)
{
    // An aborted signal has no port list to search, so it gives up the origin's count alone.
    demonitor_execute(op == QRTS_P2P_OP_EXECUTE ? prt : nullptr, sig->u.monitor.monitor);
    return SMALL_REDS;
}

int qrts_port_demonitor_sig(process* c_p, Port* prt, QrtsMonitor* mon)
{
    return send_signal(
        c_p, prt, QRTS_P2P_DEMONITOR, QRTS_PORT_SFLGS_INVALID_LOOKUP, SMALL_REDS, demonitor_callback, nullptr,
        [&] {
            // A port in a refused state is treated as no longer listing the target, so only the
            // origin's count is dropped here.
            demonitor_execute(nullptr, mon);
            return QRTS_PORT_SIG_RES_DROPPED;
        },
        [&](Uint32) {
            demonitor_execute(prt, mon);
            return QRTS_PORT_SIG_RES_DONE;
        },
        [&](QrtsProc2PortSigData* sig) {
            sig->u.monitor.port = prt->id;
            sig->u.monitor.monitor = mon;
        });
}

// ---------------------------------------------------------------------------
// Control and call

// The driver's control: the reply length, -1 on failure; *rbufp the reply
// (the given buffer, one the driver allocated, or a driver binary).
static QmbDrvSSizeT call_driver_control(Term caller, Port* prt, unsigned int command, byte* buf, Uint size,
                                        char** rbufp, QmbDrvSizeT rsize)
{
    if (prt->trace_flags & QRTS_TRACE_FLAG_RECEIVE)
        qrts_trace_port_receive_numbered(prt, caller, am_control, command, buf, size);
    // A driver without a control routine counts as a failure, the same as a negative answer.
    if (!prt->drv_ptr->control)
        return -1;
    QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_PORT);
    prt->caller = caller;
    // Kept because the driver may point *rbufp at memory of its own; comparing the two afterwards
    // tells whether the reply still lies in the given buffer.
    char* given = *rbufp;
    QmbDrvSSizeT res = prt->drv_ptr->control((QmbDrvData)prt->drv_data, command, (char*)buf, (QmbDrvSizeT)size,
                                             rbufp, rsize);
    prt->caller = NIL;
    qrts_msacc_set_state(prev);
    // A reply longer than the buffer it was given, left in that buffer,
    // would be read past its end: a failure, as a negative answer is.
    if (res > rsize && *rbufp == given)
        return -1;
    // Zero stays a valid, empty reply; negative answers are all folded into -1.
    return res < 0 ? -1 : res;
}

// The result term of a control reply, built in hp (sized by
// control_result_words); frees a reply the driver allocated.
static Uint control_result_words(Port* prt, char* rbuf, char* own, QmbDrvSSizeT len)
{
    // A list cell takes two words, so a 3-byte reply sent as a list needs 6. The branches must
    // match those of control_result, which writes into the space sized here.
    if (!(prt->control_flags & PORT_CONTROL_FLAG_BINARY))
        return 2 * (Uint)len;
    if (!rbuf)
        return 0;
    return (Uint)len <= QRTS_HEAP_BITS_LIMIT_BYTES ? heap_bits_size((Uint)len * 8) : QRTS_REFC_BITS_SIZE;
}

// rbuf is compared with own to find out who holds the reply, so own must be the very buffer rbuf
// points to when the driver supplied none. Passing another one would have stack memory freed as if
// the driver had allocated it.
static Term control_result(Port* prt, char* rbuf, char* own, QmbDrvSSizeT len, Term** hpp, OffHeap* ohp)
{
    Term t;
    if (!(prt->control_flags & PORT_CONTROL_FLAG_BINARY)) {
        t = buf_to_intlist(hpp, (const byte*)rbuf, (size_t)len, NIL);
        if (rbuf && rbuf != own)
            driver_free(rbuf);
        return t;
    }
    if (!rbuf)
        return NIL;
    // With binary control flags a reply other than the given buffer is a
    // driver binary.
    const byte* bytes = (const byte*)rbuf;
    Binary* dbin = nullptr;
    if (rbuf != own) {
        QmbDrvBinary* drvbin = (QmbDrvBinary*)rbuf;
        dbin = (Binary*)((char*)drvbin - offsetof(Binary, orig_size));
        bytes = (const byte*)drvbin->orig_bytes;
    }
    // Small replies are copied to the heap, after which the driver's binary is no longer needed
    // and its reference is dropped.
    if ((Uint)len <= QRTS_HEAP_BITS_LIMIT_BYTES) {
        HeapBits* hb = qrts_heap_bits_copy(*hpp, bytes, 0, (Uint)len * 8);
        *hpp += heap_bits_size((Uint)len * 8);
        t = make_boxed((Term*)hb);
        if (dbin)
            qrts_bin_release(dbin);
        return t;
    }
    // A reply in the given buffer has no binary to refer to, so one is made and the bytes copied
    // in.
    if (!dbin) {
        dbin = qrts_bin_nrml_alloc((Uint)len);
        memcpy(dbin->orig_bytes, bytes, (size_t)len);
        bytes = dbin->orig_bytes;
    }
    // The driver's reference becomes the term's.
    return qrts_wrap_refc_bitstring(&ohp->first, &ohp->overhead, hpp, dbin, (byte*)bytes, 0, (Uint)len * 8);
}

// Control data in one buffer: a binary's bytes in place (off-heap: *binp
// referenced when scheduled), else an I/O list flattened.
struct ControlData {
    byte* bytes;
    Uint size;
    Binary* bin;  // of bytes in place, or null
    byte* owned;  // a buffer to free
    // bytes may point here, so a filled ControlData must not be copied or moved.
    byte small[256];
};

static bool control_data(Term data, ControlData* cd)
{
    cd->bin = nullptr;
    cd->owned = nullptr;
    if (is_bitstring(data)) {
        byte* base;
        Uint offset, bits;
        qrts_get_bitstring(data, &base, &offset, &bits);
        if (bits % 8)
            return false;
        cd->size = bits / 8;
        // Aligned data is used where it lies, without a copy. The binary behind it is only noted:
        // its count is not raised here, so the bytes are good for no longer than the caller's
        // term.
        if (offset % 8 == 0) {
            cd->bytes = base + offset / 8;
            Term orig = qrts_bitstring_orig(data);
            if (header_subtag(*boxed_val(orig)) == BIN_REF_SUBTAG)
                cd->bin = bin_ref_val(orig)->val;
            return true;
        }
        // Unaligned bits are shifted into a buffer: 256 bytes fit in small, 257 are allocated and
        // recorded in owned for the sender to free.
        cd->bytes = cd->size <= sizeof(cd->small) ? cd->small : (cd->owned = (byte*)qrts_alloc(QRTS_ALC_T_DRIVER_CONTROL_DATA, cd->size));
        qrts_copy_bits_fwd(base, offset, cd->bytes, 0, bits);
        return true;
    }
    Uint size;
    if (qrts_iolist_size(data, &size) != 0)
        return false;
    cd->size = size;
    cd->bytes = size <= sizeof(cd->small) ? cd->small : (cd->owned = (byte*)qrts_alloc(QRTS_ALC_T_DRIVER_CONTROL_DATA, size));
    qrts_iolist_to_buf(data, cd->bytes, (Sint)size);
    return true;
}

// Frees a reply the driver allocated itself.
static void free_control_reply(Port* prt, char* rbuf, char* own)
{
    if (!rbuf || rbuf == own)
        return;
    // The control flags decide what kind of memory the reply is: a driver binary with the binary
    // flag, plain driver memory without it.
    if (prt->control_flags & PORT_CONTROL_FLAG_BINARY)
        driver_free_binary((QmbDrvBinary*)rbuf);
    else
        driver_free(rbuf);
}

static int control_callback(Port* prt, Uint32 state, int op, QrtsProc2PortSigData* sig)
{
    // Without a process to answer, the driver is still run, but its reply is freed unread.
    const bool answer = (sig->flags & QRTS_P2P_FLAG_REPLY) && is_internal_pid(sig->caller);
    bool answered = false;
    if (op == QRTS_P2P_OP_EXECUTE && !(state & QRTS_PORT_SFLGS_INVALID_LOOKUP)) {
        char own[64];
        char* rbuf = own;
        QmbDrvSSizeT len = call_driver_control(is_internal_pid(sig->caller) ? sig->caller : NIL, prt,
                                               sig->u.control.command, sig->u.control.buffer, sig->u.control.size,
                                               &rbuf, sizeof(own));
        if (len >= 0 && answer) {
            // Built in a fragment of its own, then copied into the reply.
            Uint words = control_result_words(prt, rbuf, own, len);
            // An empty reply needs no words, so at least one is asked for to get a fragment.
            HeapFragment* bp = new_message_buffer(words ? words : 1);
            Term* hp = bp->mem;
            Term result = control_result(prt, rbuf, own, len, &hp, &bp->off_heap);
            qrts_port_send_reply(sig->caller, sig->ref, result, prt);
            free_message_buffer(bp);
            answered = true;
        } else if (len >= 0) {
            free_control_reply(prt, rbuf, own);
            answered = true;
        }
    }
    // Covers an aborted signal, a port that refuses it and a driver that failed, so a waiting
    // caller gets an answer in each case.
    if (!answered && answer)
        qrts_port_send_reply(sig->caller, sig->ref, am_badarg, prt);
    // The data is either a referenced binary or a buffer copied for the signal, and binp tells
    // which.
    if (sig->u.control.binp)
        qrts_bin_release(sig->u.control.binp);
    else
        qrts_free(QRTS_ALC_T_DRIVER_CONTROL_DATA, sig->u.control.buffer);
    return CONTROL_REDS;
}

// Needs a calling process and a non-null refp, which receives the result when DONE and the reply
// reference when SCHEDULED.
int qrts_port_control(process* c_p, Port* prt, unsigned int command, Term data, Term* refp)
{
    if (qrts_port_task_flags(prt) & QRTS_PTS_FLG_EXIT)
        return QRTS_PORT_SIG_RES_BADARG;
    ControlData cd;
    if (!control_data(data, &cd))
        return QRTS_PORT_SIG_RES_BADARG;
    ImmCall ic = {c_p, prt, QRTS_PORT_SFLGS_INVALID_LOOKUP, 0, false, true, 0, am_control};
    int res = QRTS_PORT_SIG_RES_SCHEDULED;
    switch (try_immediate(&ic)) {
    case IMM_INVALID:
        res = QRTS_PORT_SIG_RES_BADARG;
        break;
    case IMM_EXECUTE: {
        char own[64];
        char* rbuf = own;
        QmbDrvSSizeT len = call_driver_control(c_p->id, prt, command, cd.bytes, cd.size, &rbuf, sizeof(own));
        // Sized and built on the caller's heap once its lock is back.
        char copy[64];
        if (len >= 0 && rbuf == own) {
            memcpy(copy, own, (size_t)(len < 64 ? len : 64));
            rbuf = copy;
        }
        finalize_immediate(&ic);
        if (len < 0) {
            res = QRTS_PORT_SIG_RES_BADARG;
            break;
        }
        // rbuf was redirected to copy, so copy and not own is passed as the given buffer;
        // otherwise control_result would take the stack bytes for driver memory.
        Uint words = control_result_words(prt, rbuf, copy, len);
        Term* hp = qrts_halloc(c_p, words ? words : 1, 0);
        *refp = control_result(prt, rbuf, copy, len, &hp, &c_p->off_heap);
        charge(c_p, CONTROL_REDS);
        res = QRTS_PORT_SIG_RES_DONE;
        break;
    }
    default: {
        QrtsProc2PortSigData* sig = new_sig(QRTS_P2P_CONTROL, caller_id(c_p));
        sig->u.control.command = command;
        sig->u.control.size = cd.size;
        // An off-heap binary is shared by taking a reference. Bytes on the caller's heap or in cd
        // do not last until the task runs, so they are copied.
        if (cd.bin && !cd.owned) {
            qrts_bin_inc_refc(cd.bin);
            sig->u.control.binp = cd.bin;
            sig->u.control.buffer = cd.bytes;
        } else {
            sig->u.control.binp = nullptr;
            sig->u.control.buffer = (byte*)qrts_alloc(QRTS_ALC_T_DRIVER_CONTROL_DATA, cd.size ? cd.size : 1);
            memcpy(sig->u.control.buffer, cd.bytes, cd.size);
        }
        schedule_signal(c_p, prt, sig, refp, control_callback, 0, nullptr);
        break;
    }
    }
    // Freed on all the ways through the switch, since a scheduled signal has its own copy by now.
    if (cd.owned)
        qrts_free(QRTS_ALC_T_DRIVER_CONTROL_DATA, cd.owned);
    return res;
}

// The driver's call: the reply length, -1 on failure (no call, a negative
// answer, or a reply not in the external format).
static QmbDrvSSizeT call_driver_call(Term caller, Port* prt, unsigned int command, byte* buf, Uint size,
                                     char** rbufp, QmbDrvSizeT rsize, unsigned int* ret_flags)
{
    if (prt->trace_flags & QRTS_TRACE_FLAG_RECEIVE)
        qrts_trace_port_receive_numbered(prt, caller, am_call, command, buf, size);
    if (!prt->drv_ptr->call)
        return -1;
    QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_PORT);
    prt->caller = caller;
    char* given = *rbufp;
    QmbDrvSSizeT res = prt->drv_ptr->call((QmbDrvData)prt->drv_data, command, (char*)buf, (QmbDrvSizeT)size,
                                          rbufp, rsize, ret_flags);
    prt->caller = NIL;
    qrts_msacc_set_state(prev);
    // As for control: a reply that overruns the given buffer fails.
    if (res <= 0 || (res > rsize && *rbufp == given) || (unsigned char)(*rbufp)[0] != 131)
        return -1;
    // The length is at least 1 here. Unlike control, an empty reply fails, because the first byte
    // has to be the 131 that opens the external format.
    return res;
}

// With KEEP_BUFFER set the driver keeps its reply memory; without it, a reply outside the given
// buffer was allocated for this call and is freed.
static void free_call_reply(char* rbuf, char* own, unsigned int ret_flags)
{
    if (rbuf != own && !(ret_flags & DRIVER_CALL_KEEP_BUFFER))
        driver_free(rbuf);
}

// {ok, Term} of a call reply built through the factory, or THE_NON_VALUE.
static Term call_result(QrtsHeapFactory* f, const byte* rbuf, Uint len)
{
    const byte* p = rbuf;
    Term t = qrts_decode_ext(f, &p, 0);
    if (t == THE_NON_VALUE)
        return t;
    // A pair takes three words, the header and two elements, which is why both callers ask for
    // words + 3.
    Term* hp = qrts_reserve_heap(f, 3);
    f->hp = hp + 3;
    return qrts_tuple2(hp, am_ok, t);
}

static int call_callback(Port* prt, Uint32 state, int op, QrtsProc2PortSigData* sig)
{
    Term result = am_badarg;
    HeapFragment* bp = nullptr;
    if (op == QRTS_P2P_OP_EXECUTE && !(state & QRTS_PORT_SFLGS_INVALID_LOOKUP)) {
        char own[256];
        char* rbuf = own;
        unsigned int ret_flags = 0;
        QmbDrvSSizeT len = call_driver_call(is_internal_pid(sig->caller) ? sig->caller : NIL, prt,
                                            sig->u.call.command, sig->u.call.buffer, sig->u.call.size, &rbuf,
                                            sizeof(own) - 1, &ret_flags);
        if (len > 0) {
            Sint words = qrts_decode_ext_size((const byte*)rbuf, (Uint)len);
            // A negative size means that the reply cannot be decoded, and the answer stays badarg.
            if (words >= 0) {
                bp = new_message_buffer((Uint)words + 3);
                QrtsHeapFactory f;
                qrts_factory_heap_frag_init(&f, bp);
                Term t = call_result(&f, (const byte*)rbuf, (Uint)len);
                if (t == THE_NON_VALUE) {
                    qrts_factory_undo(&f);
                    // After the undo the fragment is no longer this function's to free, so the
                    // release at the end is turned off.
                    bp = nullptr;
                } else {
                    qrts_factory_close(&f);
                    result = t;
                }
            }
        }
        // Also reached when the call failed after the driver had set a buffer of its own, which
        // would otherwise leak. It comes after decoding, which reads from rbuf.
        if (len > 0 || rbuf != own)
            free_call_reply(rbuf, own, ret_flags);
    }
    reply(sig, result, prt);
    if (bp)
        free_message_buffer(bp);
    qrts_free(QRTS_ALC_T_DRIVER_CALL_DATA, sig->u.call.buffer);
    return CALL_REDS;
}

int qrts_port_call(process* c_p, Port* prt, unsigned int command, Term data, Term* refp)
{
    Uint size;
    if ((qrts_port_task_flags(prt) & QRTS_PTS_FLG_EXIT) || qrts_encode_ext_size(data, &size) != 0)
        return QRTS_PORT_SIG_RES_BADARG;
    byte small[256];
    byte* buf = size <= sizeof(small) ? small : (byte*)qrts_alloc(QRTS_ALC_T_DRIVER_CALL_DATA, size);
    byte* end = buf;
    // The size worked out first is an upper limit, and the encoding may end earlier, so size is
    // shortened below to what was written. Going past the limit has already damaged memory, hence
    // the fatal error.
    qrts_encode_ext(data, &end);
    if ((Uint)(end - buf) > size)
        QRTS_INTERNAL_ERROR("qrts_internal:port_call() - Buffer overflow");
    size = (Uint)(end - buf);
    ImmCall ic = {c_p, prt, QRTS_PORT_SFLGS_INVALID_LOOKUP, 0, false, true, 0, am_call};
    int res = QRTS_PORT_SIG_RES_SCHEDULED;
    switch (try_immediate(&ic)) {
    case IMM_INVALID:
        res = QRTS_PORT_SIG_RES_BADARG;
        break;
    case IMM_EXECUTE: {
        char own[256];
        char* rbuf = own;
        unsigned int ret_flags = 0;
        QmbDrvSSizeT len = call_driver_call(c_p->id, prt, command, buf, size, &rbuf, sizeof(own) - 1, &ret_flags);
        // The result is built on the caller's heap, so the run is ended and the main lock taken
        // back before decoding.
        finalize_immediate(&ic);
        res = QRTS_PORT_SIG_RES_BADARG;
        if (len > 0) {
            Sint words = qrts_decode_ext_size((const byte*)rbuf, (Uint)len);
            if (words >= 0) {
                QrtsHeapFactory f;
                qrts_factory_proc_prealloc_init(&f, c_p, (Uint)words + 3);
                Term t = call_result(&f, (const byte*)rbuf, (Uint)len);
                if (t == THE_NON_VALUE) {
                    qrts_factory_undo(&f);
                } else {
                    qrts_factory_close(&f);
                    *refp = t;
                    res = QRTS_PORT_SIG_RES_DONE;
                }
            }
        }
        if (len > 0 || rbuf != own)
            free_call_reply(rbuf, own, ret_flags);
        // Charged even when the reply is unusable, unlike control, which leaves before its charge
        // when the driver fails.
        charge(c_p, CALL_REDS);
        break;
    }
    default: {
        QrtsProc2PortSigData* sig = new_sig(QRTS_P2P_CALL, caller_id(c_p));
        sig->u.call.command = command;
        sig->u.call.size = size;
        // The task gets its own copy, since buf may be the stack array and is freed below if it is
        // not.
        sig->u.call.buffer = (byte*)qrts_alloc(QRTS_ALC_T_DRIVER_CALL_DATA, size ? size : 1);
        memcpy(sig->u.call.buffer, buf, size);
        schedule_signal(c_p, prt, sig, refp, call_callback, 0, nullptr);
        break;
    }
    }
    if (buf != small)
        qrts_free(QRTS_ALC_T_DRIVER_CALL_DATA, buf);
    return res;
}

// ---------------------------------------------------------------------------
// Info

static int info_callback(Port* prt, Uint32 state, int op, QrtsProc2PortSigData* sig)
{
    // The answer for a port that has gone or a signal that was aborted; an unknown item on a live
    // port gives badarg instead.
    Term result = am_undefined;
    HeapFragment* bp = nullptr;
    if (op == QRTS_P2P_OP_EXECUTE && !(state & QRTS_PORT_SFLGS_INVALID_LOOKUP)) {
        bp = qrts_port_info_build(prt, sig->u.info.item, &result);
        // An unknown item is answered badarg, as at once: a caller left
        // without an answer would wait for good.
        if (result == THE_NON_VALUE)
            result = am_badarg;
    }
    reply(sig, result, prt);
    // The result may lie in this fragment, so it is freed after the reply has been sent.
    if (bp)
        free_message_buffer(bp);
    return INFO_REDS;
}

int qrts_port_info(process* c_p, Port* prt, Term item, Term* refp)
{
    ImmCall ic = {c_p, prt, QRTS_PORT_SFLGS_INVALID_LOOKUP, 0, false, true, 0, am_info};
    switch (try_immediate(&ic)) {
    case IMM_INVALID:
        return QRTS_PORT_SIG_RES_DROPPED;
    case IMM_EXECUTE: {
        Term result;
        // Built while the port is locked, in a fragment of its own, because the caller's main lock
        // is not held at this point. It is copied to the caller's heap once finalize_immediate has
        // taken that lock back.
        HeapFragment* bp = qrts_port_info_build(prt, item, &result);
        finalize_immediate(&ic);
        charge(c_p, INFO_REDS);
        if (result == THE_NON_VALUE)
            return QRTS_PORT_SIG_RES_BADARG;
        // A result without a fragment can be returned as it is.
        if (bp) {
            Uint sz = size_object(result);
            Term* hp = qrts_halloc(c_p, sz, 0);
            result = copy_struct(result, sz, &hp, &c_p->off_heap);
            free_message_buffer(bp);
        }
        *refp = result;
        return QRTS_PORT_SIG_RES_DONE;
    }
    default:
        break;
    }
    QrtsProc2PortSigData* sig = new_sig(QRTS_P2P_INFO, caller_id(c_p));
    // The item travels as a bare term with no copy of its data, so it must be an immediate.
    sig->u.info.item = item;
    schedule_signal(c_p, prt, sig, refp, info_callback, 0, nullptr);
    return QRTS_PORT_SIG_RES_SCHEDULED;
}

// ---------------------------------------------------------------------------
// From drivers and the tracer

static int driver_control_callback(Port* prt, Uint32 state, int op, QrtsProc2PortSigData* sig)
{
    // Tested here so that a driver without a control routine is skipped before anything is traced.
    if (op == QRTS_P2P_OP_EXECUTE && !(state & QRTS_PORT_SFLGS_INVALID_LOOKUP) && prt->drv_ptr->control) {
        char own[64];
        char* rbuf = own;
        call_driver_control(NIL, prt, sig->u.control.command, sig->u.control.buffer, sig->u.control.size, &rbuf,
                            sizeof(own));
        // Nobody is waiting for the reply, so its length is ignored and memory the driver
        // allocated for it is freed.
        free_control_reply(prt, rbuf, own);
    }
    // The signal took this buffer over from qmb_drv_port_control, so it is freed even when the
    // control was not carried out.
    driver_free(sig->u.control.buffer);
    return CONTROL_REDS;
}

// Schedules a control on a port named by its id, without running it at once or checking the port
// first. The buffer passes to the signal uncopied and is freed with driver_free, so it must come
// from the driver's allocator and must not be used after the call.
int qmb_drv_port_control(QmbDrvTermData port_id, unsigned int command, char* buf, QmbDrvSizeT size)
{
    QrtsProc2PortSigData* sig = new_sig(QRTS_P2P_CONTROL | QRTS_P2P_FLAG_REPLY, QRTS_P2P_NO_CALLER);
    sig->u.control.binp = nullptr;
    sig->u.control.command = command;
    sig->u.control.buffer = (byte*)buf;
    sig->u.control.size = (Uint)size;
    return qrts_port_task_schedule_sig((Term)port_id, nullptr, sig, driver_control_callback, 0);
}
