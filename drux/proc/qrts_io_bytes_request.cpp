/*
 * Gathers the port byte counts of the normal schedulers: one shared request is posted, each
 * scheduler answers with its own input and output counts, and the answer for which
 * qrts_sched_request_answer_counts returns true frees the request for them all.
 */
#include "drux/proc/qrts_io_bytes_request.h"

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_sched_deps.h"
#include "drux/proc/qrts_sched_request.h"
#include "drux/proc/qrts_scheduler.h"

// Runs on each normal scheduler: the answer of this scheduler.
static void reply_io_bytes(void* vreq)
{
    QrtsSchedRequest* req = (QrtsSchedRequest*)vreq;
    Uint64 in, out;
    qrts_port_io_bytes(qrts_get_scheduler_data(), &in, &out);
    if (qrts_sched_request_answer_counts(req, in, out))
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
