// Requests answered by every normal scheduler: the requester's own
// scheduler answers at once, the others as misc aux work between their
// processes, each with one message to the requesting process tagged with
// the request's reference. Each answer to come holds one reference on the
// requester and one count on the request; the last answer frees the
// request. A request type embeds QrtsSchedRequest first.
#pragma once

#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_ref.h"

struct QrtsSchedRequest {
    process* proc;  // one reference held per answer to come
    Term ref;       // in ref_heap
    Term ref_heap[REF_THING_SIZE];
    int req_sched;     // the number of the requesting scheduler
    qthr_atomic refc;  // answers still to come
};

// A request block of `size` bytes (from the calling scheduler's pool of
// sspa, else, or without sspa, of memory type `type`) for c_p (running on a normal scheduler,
// main lock held), each normal scheduler to answer; *refp: the reference
// on c_p's heap. The caller fills its own fields, then posts it.
QrtsSchedRequest* qrts_sched_request_make(process* c_p, QrtsSspa* sspa, QrtsAlcType type, Uint size, Term* refp);

// Runs answer(req) on every normal scheduler, the caller's own here and
// now. The request may be gone when it returns.
void qrts_sched_request_post(QrtsSchedRequest* req, void (*answer)(void*));

// In an answer, on the answering scheduler: sends the requester the bare
// reference (build null) or {Ref, Value} with Value made by build from
// `words` heap words, and drops this answer's hold on the requester and on
// the request. True for the last answer: the caller then frees the
// request (qrts_sspa_free with the calling scheduler's pool index).
bool qrts_sched_request_answer(QrtsSchedRequest* req, Uint words, Term (*build)(Term** hpp, void* arg), void* arg);
// The same with the value {SchedulerNumber, A, B} of the answering
// scheduler and two of its counters.
bool qrts_sched_request_answer_counts(QrtsSchedRequest* req, Uint64 a, Uint64 b);
