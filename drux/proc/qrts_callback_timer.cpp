// Callback timers: a function the runtime calls after a time (the halt
// flush time-out, the delayed removal of node-table entries). They are never
// cancelled.
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_timer_service.h"

// A timer asked for by a thread that is not a normal scheduler, made by
// scheduler 1.
struct TimerRequest {
    int high_level;
    Sint64 timeout_pos;
    void (*callback)(void*);
    void* arg;
};

static void create_callback_timer(QrtsSchedulerData* esdp, bool high_level, Sint64 tpos, void (*callback)(void*),
                                  void* arg)
{
    if (high_level)
        create_hl_timer(esdp, tpos, 0, QRTS_TMR_KIND_CALLBACK, nullptr, NIL, NIL, nullptr, callback, arg);
    else
        create_tw_timer(esdp, tpos, 1, QRTS_TMR_KIND_CALLBACK, nullptr, NIL, NIL, nullptr, callback, arg);
}

static void start_requested_timer(void* vreq)
{
    TimerRequest* req = (TimerRequest*)vreq;
    create_callback_timer(qrts_get_scheduler_data(), req->high_level, req->timeout_pos, req->callback, req->arg);
    qrts_free(QRTS_ALC_T_TIMER_REQUEST, req);
}

void qrts_start_timer_callback(Sint64 ms, void (*callback)(void*), void* arg)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    Sint64 now = qrts_get_monotonic_time(esdp);
    Sint64 tpos = ms <= 0 ? now / 1000000 : qrts_monotonic_ms_ceil(now) + ms;
    bool high_level = ms >= QRTS_TMR_WHEEL_LIMIT;
    if (esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL) {
        create_callback_timer(esdp, high_level, tpos, callback, arg);
        return;
    }
    TimerRequest* req = (TimerRequest*)qrts_alloc(QRTS_ALC_T_TIMER_REQUEST, sizeof(TimerRequest));
    *req = TimerRequest{high_level, tpos, callback, arg};
    qrts_schedule_misc_aux_work(1, start_requested_timer, req);
}

