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
#include "drux/term/qrts_term_build.h"

#define GC_INFO_REQUESTS_PER_SCHEDULER 5

static QrtsSspa* gc_info_request_sspa;

void qrts_init_gc_info_request(void)
{
    gc_info_request_sspa =
        qrts_sspa_create(sizeof(QrtsSchedRequest), GC_INFO_REQUESTS_PER_SCHEDULER, 0, nullptr);
}

struct GcInfo {
    Uint no;
    Uint64 collections;
    Uint64 reclaimed;
};

// {SchedulerNumber, Collections, WordsReclaimed}; sizes with szp, builds
// with hpp.
static Term build_gc_info(Term** hpp, Uint* szp, const GcInfo* info)
{
    return qrts_bld_tuple(hpp, szp, 3, make_small(info->no), qrts_bld_uint64(hpp, szp, info->collections),
                          qrts_bld_uint64(hpp, szp, info->reclaimed));
}

static Term build_gc_info_value(Term** hpp, void* arg) { return build_gc_info(hpp, nullptr, (const GcInfo*)arg); }

// Runs on each normal scheduler: the answer of this scheduler.
static void reply_gc_info(void* vreq)
{
    QrtsSchedRequest* req = (QrtsSchedRequest*)vreq;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    GcInfo info = {esdp->no, esdp->gc_stats.collections, esdp->gc_stats.reclaimed};
    if ((int)esdp->no == req->req_sched) {
        Uint64 dirty_collections, dirty_reclaimed;
        qrts_gc_dirty_statistics(&dirty_collections, &dirty_reclaimed);
        info.collections += dirty_collections;
        info.reclaimed += dirty_reclaimed;
    }
    Uint sz = 0;
    build_gc_info(nullptr, &sz, &info);
    if (qrts_sched_request_answer(req, sz, build_gc_info_value, &info))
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
