#include "drux/proc/qrts_io_bytes_request.h"

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_sched_deps.h"
#include "drux/proc/qrts_sched_request.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_term_build.h"

struct IoBytes {
    Uint no;
    Uint64 in;
    Uint64 out;
};

// {SchedulerNumber, InputBytes, OutputBytes}; sizes with szp, builds with
// hpp.
static Term build_io_bytes(Term** hpp, Uint* szp, const IoBytes* b)
{
    return qrts_bld_tuple(hpp, szp, 3, make_small(b->no), qrts_bld_uint64(hpp, szp, b->in),
                          qrts_bld_uint64(hpp, szp, b->out));
}

static Term build_io_bytes_value(Term** hpp, void* arg) { return build_io_bytes(hpp, nullptr, (const IoBytes*)arg); }

// Runs on each normal scheduler: the answer of this scheduler.
static void reply_io_bytes(void* vreq)
{
    QrtsSchedRequest* req = (QrtsSchedRequest*)vreq;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    IoBytes b = {esdp->no, 0, 0};
    qrts_port_io_bytes(esdp, &b.in, &b.out);
    Uint sz = 0;
    build_io_bytes(nullptr, &sz, &b);
    if (qrts_sched_request_answer(req, sz, build_io_bytes_value, &b))
        qrts_free(QRTS_ALC_T_IO_BYTES_REQUEST, req);
}

Term qrts_request_io_bytes(process* c_p)
{
    Term ref;
    QrtsSchedRequest* req =
        qrts_sched_request_make(c_p, nullptr, QRTS_ALC_T_IO_BYTES_REQUEST, sizeof(QrtsSchedRequest), &ref);
    qrts_sched_request_post(req, reply_io_bytes);
    return ref;
}
