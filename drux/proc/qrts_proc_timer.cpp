// Receive timers of processes and driver timers of ports.
//
// The holder's timer field is where firing and cancelling meet: 0 no timer,
// 1 timed out (the effect is pending), else the timer (for a process also a
// paused-timer record). The firing scheduler changes it only by
// compare-and-swap from its own timer to 1; the holder by exchange (cancel)
// or store (set). Exactly one wins; the loser only drops references.
#include "drux/proc/qrts_proc_timer.h"

#include <sched.h>

#include "drux/num/qrts_big_conv.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_timer_kinds.h"
#include "drux/proc/qrts_timer_owner.h"
#include "sys/posix/qrts_exit.h"

#define TIMED_OUT ((Sint)1)
#define MAX_RECEIVE_TIMEOUT_MS ((Sint64)4294967295)

static bool is_timer(Sint v)
{
    return v != 0 && v != TIMED_OUT;
}

// Creates a timer of the kind for the holder at position tpos.
static QrtsTmrHead* create_timer(int kind, void* holder, Sint64 ms, Sint64 tpos)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (ms < QRTS_TMR_WHEEL_LIMIT)
        return create_tw_timer(esdp, tpos, 1, kind, holder, NIL, NIL, nullptr, nullptr, nullptr);
    return create_hl_timer(esdp, tpos, 0, kind, holder, NIL, NIL, nullptr, nullptr, nullptr);
}

// Drops the holder's reference of a detached timer or paused record.
static void release_detached(QrtsTmrHead* tmr)
{
    if (tmr->flags & QRTS_TMR_PAUSED) {
        QrtsPausedProcTimer* pt = (QrtsPausedProcTimer*)tmr;
        if (qthr_atomic32_dec_read_relb(&pt->head.refc) == 0) {
            qrts_timer_proc_dec_refc(pt->head.receiver.proc);
            qrts_free(QRTS_ALC_T_PAUSED_TIMER, pt);
        }
        return;
    }
    qrts_tmr_cancel(qrts_get_scheduler_data(), tmr);
}

// ---------------------------------------------------------------------------
// Receive timers

static void start_proc_timer(process* p, Sint64 ms, Sint64 tpos)
{
    p->flags = (p->flags | F_TIMER_SET) & ~F_TIMEOUT_DONE;
    QrtsTmrHead* tmr = create_timer(QRTS_TMR_KIND_PROC, p, ms, tpos);
    // Release: the timer is complete before the field names it.
    qthr_atomic_set_relb(qrts_timer_proc_timer_field(p), (Sint)tmr);
}

int qrts_set_proc_timer_term(process* p, Term tmo)
{
    Sint64 ms;
    if (!is_integer(tmo) || !term_to_Sint64(tmo, &ms))
        return is_big(tmo) && !big_sign(tmo) ? 1 : -1;
    if (ms < 0)
        return -1;
    // Too large before the sum, which a time-out near the largest could
    // overflow.
    if (ms > MAX_RECEIVE_TIMEOUT_MS)
        return 1;
    Sint64 now = qrts_get_monotonic_time(qrts_proc_sched_data(p));
    Sint64 tpos = ms + qrts_monotonic_ms_ceil(now);
    if (tpos < 1000 || tpos > QRTS_MONOTONIC_END / 1000000)
        return 1;
    if (ms == 0) {
        p->flags |= F_TIMEOUT_DONE;
        return 0;
    }
    start_proc_timer(p, ms, tpos);
    return 0;
}

void qrts_set_proc_timer_uword(process* p, Sint64 ms)
{
    if (ms == 0) {
        p->flags |= F_TIMEOUT_DONE;
        return;
    }
    Sint64 now = qrts_get_monotonic_time(qrts_proc_sched_data(p));
    start_proc_timer(p, ms, ms <= 0 ? now / 1000000 : qrts_monotonic_ms_ceil(now) + ms);
}

void qrts_proc_timer_timeout(QrtsTmrHead* tmr)
{
    process* p = tmr->receiver.proc;
    // Full barrier: the process that sees 1 also sees why.
    if (qthr_atomic_cmpxchg_mb(qrts_timer_proc_timer_field(p), TIMED_OUT, (Sint)tmr) != (Sint)tmr)
        return;
    qrts_timer_proc_timed_out(p);
    qrts_tmr_dec_refc(tmr);  // the field's
}

void qrts_cancel_proc_timer(process* p)
{
    p->flags &= ~(F_TIMER_SET | F_TIMEOUT_DONE);
    // Full barrier: decides against a concurrent time-out.
    Sint v = qthr_atomic_xchg_mb(qrts_timer_proc_timer_field(p), 0);
    if (is_timer(v))
        release_detached((QrtsTmrHead*)v);
}

int qrts_proc_timer_take_timeout(process* p)
{
    // Acquire: pairs with the firing's full barrier. Only the holder changes
    // the field once it is 1.
    if (qthr_atomic_read_acqb(qrts_timer_proc_timer_field(p)) != TIMED_OUT)
        return 0;
    qthr_atomic_set(qrts_timer_proc_timer_field(p), 0);
    p->flags = (p->flags & ~F_TIMER_SET) | F_TIMEOUT_DONE;
    return 1;
}

void qrts_pause_proc_timer(process* p)
{
    qthr_atomic* field = qrts_timer_proc_timer_field(p);
    // Acquire: a timer read here was complete when stored.
    Sint v = qthr_atomic_read_acqb(field);
    if (!is_timer(v))
        return;
    QrtsTmrHead* tmr = (QrtsTmrHead*)v;
    if (tmr->flags & QRTS_TMR_PAUSED) {
        ((QrtsPausedProcTimer*)tmr)->count++;
        return;
    }
    QrtsPausedProcTimer* pt = (QrtsPausedProcTimer*)qrts_alloc(QRTS_ALC_T_PAUSED_TIMER, sizeof(QrtsPausedProcTimer));
    pt->head.flags = tmr->flags | QRTS_TMR_PAUSED;
    qthr_atomic32_init(&pt->head.refc, 1);
    pt->head.cb_arg = nullptr;
    pt->head.receiver.proc = p;
    qrts_timer_proc_inc_refc(p);
    Sint64 left = qrts_tmr_timeout_pos(tmr) - qrts_monotonic_ms_ceil(qrts_get_monotonic_time(qrts_proc_sched_data(p)));
    pt->time_left = left < 0 ? 0 : left;
    pt->count = 1;
    if (p->flags & F_TIMER_SET)
        qrts_cancel_proc_timer(p);
    else if (p->flags & F_TIMEOUT_DONE)
        p->flags &= ~(F_TIMER_SET | F_TIMEOUT_DONE);
    qthr_atomic_set_relb(field, (Sint)pt);
}

int qrts_resume_paused_proc_timer(process* p)
{
    qthr_atomic* field = qrts_timer_proc_timer_field(p);
    Sint v = qthr_atomic_read_acqb(field);
    if (!is_timer(v))
        return 0;
    QrtsPausedProcTimer* pt = (QrtsPausedProcTimer*)v;
    if (--pt->count > 0)
        return 0;
    qthr_atomic_set(field, 0);
    qrts_set_proc_timer_uword(p, pt->time_left > 0 ? pt->time_left : 0);
    release_detached(&pt->head);
    return 1;
}

// ---------------------------------------------------------------------------
// Port timers

void qrts_set_port_timer(Port* prt, Sint64 ms)
{
    qthr_atomic* field = qrts_timer_port_timer_field(prt);
    if (qthr_atomic_read(field) != 0)
        qrts_cancel_port_timer(prt);
    if (ms == 0) {
        qthr_atomic_set(field, TIMED_OUT);
        qrts_timer_port_schedule_timeout(prt);
        return;
    }
    Sint64 now = qrts_get_monotonic_time(nullptr);
    Sint64 tpos = ms < 0 ? now / 1000000 : qrts_monotonic_ms_ceil(now) + ms;
    QrtsTmrHead* tmr = create_timer(QRTS_TMR_KIND_PORT, prt, ms, tpos);
    // Release: the timer is complete before the field names it.
    qthr_atomic_set_relb(field, (Sint)tmr);
}

void qrts_port_timer_timeout(QrtsTmrHead* tmr)
{
    Port* prt = tmr->receiver.port;
    // Full barrier: decides against a concurrent cancel.
    if (qthr_atomic_cmpxchg_mb(qrts_timer_port_timer_field(prt), TIMED_OUT, (Sint)tmr) != (Sint)tmr)
        return;
    qrts_timer_port_schedule_timeout(prt);
    qrts_tmr_dec_refc(tmr);  // the field's
}

Sint64 qrts_read_port_timer(Port* prt)
{
    // Acquire: a timer read here was complete when stored.
    Sint v = qthr_atomic_read_acqb(qrts_timer_port_timer_field(prt));
    if (v == 0)
        return -1;
    if (v == TIMED_OUT)
        return 0;
    Sint64 left = qrts_tmr_timeout_pos((QrtsTmrHead*)v) - qrts_monotonic_ms_ceil(qrts_get_monotonic_time(nullptr));
    return left < 0 ? 0 : left;
}

void qrts_cancel_port_timer(Port* prt)
{
    qthr_atomic* field = qrts_timer_port_timer_field(prt);
    // Full barrier: decides against a concurrent time-out.
    Sint v = qthr_atomic_xchg_mb(field, 0);
    if (v == 0)
        return;
    if (v != TIMED_OUT) {
        release_detached((QrtsTmrHead*)v);
        return;
    }
    // The timer fired: its timeout task is scheduled or about to be.
    qrts_timer_port_abort_timeout(prt);
}
