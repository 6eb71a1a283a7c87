// The GC information request: every normal scheduler answers the requesting
// process with its own collection statistics, {Ref, {SchedulerNumber,
// Collections, WordsReclaimed}}; the requester's scheduler adds those of the
// dirty schedulers.
#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_gc_internal.h"
#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_request.h"
#include "drux/proc/qrts_scheduler.h"

#define GC_INFO_REQUESTS_PER_SCHEDULER 5

static QrtsSspa* gc_info_request_sspa;

void qrts_init_gc_info_request(void)
{
    gc_info_request_sspa =
        qrts_sspa_create(sizeof(QrtsSchedRequest), GC_INFO_REQUESTS_PER_SCHEDULER, 0, nullptr);
}

// Runs on each normal scheduler: the answer of this scheduler.
static void reply_gc_info(void* vreq)
{
    QrtsSchedRequest* req = (QrtsSchedRequest*)vreq;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    Uint64 collections = esdp->gc_stats.collections, reclaimed = esdp->gc_stats.reclaimed;
    if ((int)esdp->no == req->req_sched) {
        Uint64 dirty_collections, dirty_reclaimed;
        qrts_gc_dirty_statistics(&dirty_collections, &dirty_reclaimed);
        collections += dirty_collections;
        reclaimed += dirty_reclaimed;
    }
    if (qrts_sched_request_answer_counts(req, collections, reclaimed))
        qrts_sspa_free(gc_info_request_sspa, qrts_sched_sspa_ix(), req, QRTS_ALC_T_GC_INFO_REQUEST);
}

Term qrts_gc_info_request(process* c_p)
{
    Term ref;
    QrtsSchedRequest* req = qrts_sched_request_make(c_p, gc_info_request_sspa, QRTS_ALC_T_GC_INFO_REQUEST,
                                                    sizeof(QrtsSchedRequest), &ref);
    qrts_sched_request_post(req, reply_gc_info);
    return ref;
}
