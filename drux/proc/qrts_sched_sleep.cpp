// Waking the dirty schedulers of a dirty run queue.
#include "drux/proc/qrts_sched_sleep.h"

#include "drux/proc/qrts_run_queue.h"

void wake_dirty_scheduler(QrtsRunQueue* rq)
{
    qthr_mutex_lock(&rq->sleepers.lock);
    QrtsSchedulerSleepInfo* ssi = rq->sleepers.list;
    if (ssi) {
        // The sleeper after the head leaves the ring.
        ssi = ssi->next;
        if (ssi == rq->sleepers.list) {
            rq->sleepers.list = nullptr;
        } else {
            ssi->prev->next = ssi->next;
            ssi->next->prev = ssi->prev;
        }
        ssi->next = ssi->prev = nullptr;
    }
    qthr_mutex_unlock(&rq->sleepers.lock);
    qrts_sched_poke(ssi ? ssi : rq->scheduler->ssi);
}
