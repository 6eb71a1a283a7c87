// Rescheduled and dirty BIF execution.
#include "drux/bif/qrts_bif_dirty.h"

#include "drux/code/drux_ops.h"
#include "drux/proc/qrts_nfunc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_scheduler.h"
#include "sys/posix/qrts_exit.h"

static const void* const RESCHEDULE_MARKER = (const void*)1;

static constexpr Uint32 DIRTY_FLAGS = QRTS_PSFLG_DIRTY_CPU_PROC | QRTS_PSFLG_DIRTY_IO_PROC;

Term qrts_schedule_bif(process* c_p, Term* argv, QrtsCodePtr I, const QrtsCodeMFA_* mfa, QrtsBifFunction dfunc,
                       int sched_type, Term module, Term function, int argc)
{
    process* shadow = nullptr;
    process* p = c_p;
    if (c_p->fixed_flags & QRTS_PROC_FIXED_DIRTY_SHADOW) {
        shadow = c_p;
        p = c_p->real_proc;
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    }

    if (!(qrts_proc_read_state(p) & QRTS_PSFLG_EXITING)) {
        Uint32 dirty = 0;
        if (sched_type == QRTS_SCHED_TYPE_DIRTY_CPU)
            dirty = QRTS_PSFLG_DIRTY_CPU_PROC;
        else if (sched_type == QRTS_SCHED_TYPE_DIRTY_IO)
            dirty = QRTS_PSFLG_DIRTY_IO_PROC;
        // No barrier: the scheduler reads the flags under the run-queue lock
        // when the process is scheduled out, which orders them after this.
        Uint32 state = (Uint32)qthr_atomic32_read(&p->state);
        for (;;) {
            Uint32 act = (Uint32)qthr_atomic32_cmpxchg(&p->state, (Sint32)((state & ~DIRTY_FLAGS) | dirty), (Sint32)state);
            if (act == state)
                break;
            state = act;
        }

        if (!I)
            QRTS_INTERNAL_ERROR("Missing instruction pointer");
        if (argc < 0) {
            module = mfa->module;
            function = mfa->function;
            argc = (int)mfa->arity;
        }
        bool normal = sched_type == QRTS_SCHED_TYPE_NORMAL;
        qrts_nfunc_schedule(p, shadow, mfa, I, DRUX_OP_call_bif_W, normal ? schedule_bif_callback : dfunc,
                            normal ? (const void*)dfunc : nullptr, module, function, argc, argv);
    }

    if (shadow)
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    return THE_NON_VALUE;
}

// Ends a rescheduled call: the process is back in the function it called
// from, and the record is free.
static void restore_nfunc(process* p, QrtsNativeFunc* nep)
{
    p->current_mfa = nep->saved_current;
    nep->saved_argc = -1;
}

Term schedule_bif_callback(process* c_p, Term* reg, QrtsCodePtr I)
{
    QrtsNativeFunc* nep = qrts_proc_nfunc(c_p);
    auto bif = (QrtsBifFunction)nep->trampoline.ifunc;
    nep->trampoline.ifunc = RESCHEDULE_MARKER;
    Term result = bif(c_p, reg, I);
    if (result == THE_NON_VALUE && c_p->fail_reason != QRTS_FREASON_TRAP) {
        c_p->fail_reason |= QRTS_FREASON_F_RESTORE_NFUNC;
        return THE_NON_VALUE;
    }
    if (result != THE_NON_VALUE || nep->trampoline.ifunc == RESCHEDULE_MARKER)
        restore_nfunc(c_p, nep);
    return result;
}

Term dirty_bif_result_callback(process* c_p, Term* reg, QrtsCodePtr I)
{
    restore_nfunc(c_p, qrts_proc_nfunc(c_p));
    return reg[0];
}

Term dirty_bif_exception_callback(process* c_p, Term* reg, QrtsCodePtr I)
{
    c_p->fail_reason = (Uint)unsigned_val(reg[0]) | QRTS_FREASON_F_RESTORE_NFUNC;
    c_p->fvalue = reg[1];
    return THE_NON_VALUE;
}

Term dirty_bif_trap_callback(process* c_p, Term* reg, QrtsCodePtr I)
{
    QrtsNativeFunc* nep = qrts_proc_nfunc(c_p);
    restore_nfunc(c_p, nep);
    c_p->pc = nep->trampoline.ifunc;
    c_p->fail_reason = QRTS_FREASON_TRAP;
    return THE_NON_VALUE;
}

// Puts the list that starts at first and ends at last in front of *head.
template <typename T>
static void prepend_list(T** head, T* first)
{
    if (!first)
        return;
    T* last = first;
    while (last->next)
        last = last->next;
    last->next = *head;
    *head = first;
}

process* qrts_dirty_shadow_enter(QrtsSchedulerData* esdp, process* c_p)
{
    // Full barrier (release and acquire): the flags' clearing is seen after
    // everything the process did before, and comes before the reads of the
    // process below, which other threads may change once it is clear.
    qthr_atomic32_read_band_mb(&c_p->state, ~(Sint32)DIRTY_FLAGS);

    process* shadow = esdp->shadow_process;
    shadow->real_proc = c_p;
    shadow->id = c_p->id;
    shadow->heap = c_p->heap;
    shadow->htop = c_p->htop;
    shadow->stop = c_p->stop;
    shadow->old_heap = c_p->old_heap;
    shadow->old_top = c_p->old_top;
    shadow->old_end = c_p->old_end;
    shadow->fail_reason = c_p->fail_reason;
    shadow->fvalue = c_p->fvalue;
    shadow->ftrace = c_p->ftrace;
    shadow->pc = c_p->pc;
    shadow->heap_frags = nullptr;
    shadow->heap_frag_words = 0;
    shadow->off_heap = OffHeap{};
    return shadow;
}

void qrts_dirty_shadow_leave(process* c_p, process* shadow)
{
    c_p->htop = shadow->htop;
    c_p->heap_frag_words += shadow->heap_frag_words;
    prepend_list(&c_p->heap_frags, shadow->heap_frags);
    c_p->off_heap.overhead += shadow->off_heap.overhead;
    prepend_list(&c_p->off_heap.first, shadow->off_heap.first);
    shadow->heap_frags = nullptr;
    shadow->off_heap = OffHeap{};
    shadow->real_proc = nullptr;
}

int qrts_call_dirty_bif(QrtsSchedulerData* esdp, process* c_p, QrtsCodePtr I, Term* reg)
{
    QrtsNativeFunc* nep = qrts_proc_nfunc(c_p);
    nep->trampoline.ifunc = RESCHEDULE_MARKER;
    QrtsBifFunction bf = nep->trampoline.dfunc;
    process* shadow = qrts_dirty_shadow_enter(esdp, c_p);

    qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
    Term result = bf(shadow, reg, I);
    qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);

    Uint32 state = qrts_proc_read_state(c_p);
    if (!(state & QRTS_PSFLG_EXITING)) {
        // The outcome goes back to a normal scheduler as the call of a
        // callback of the record.
        auto hand_back = [&](QrtsBifFunction callback, const void* extra, Term name, int argc, Term* argv) {
            qrts_nfunc_schedule(c_p, shadow, nullptr, nullptr, DRUX_OP_call_bif_W, callback, extra,
                                am_qrts_internal, name, argc, argv);
        };
        if (result != THE_NON_VALUE) {
            hand_back(dirty_bif_result_callback, nullptr, am_dirty_bif_result, 1, &result);
        } else if (shadow->fail_reason != QRTS_FREASON_TRAP) {
            Term argv[2] = {make_small(shadow->fail_reason), shadow->fvalue};
            hand_back(dirty_bif_exception_callback, nullptr, am_dirty_bif_exception, 2, argv);
        } else if (nep->trampoline.ifunc == RESCHEDULE_MARKER) {
            // Continues where the BIF trapped to, with the X registers as it
            // left them.
            hand_back(dirty_bif_trap_callback, shadow->pc, am_dirty_bif_trap, shadow->live_args, reg);
        }
        c_p->fail_reason = shadow->fail_reason;
        c_p->fvalue = shadow->fvalue;
        c_p->ftrace = shadow->ftrace;
        c_p->pc = shadow->pc;
        c_p->live_args = shadow->live_args;
    }
    qrts_dirty_shadow_leave(c_p, shadow);
    return (state & QRTS_PSFLG_EXITING) != 0;
}
