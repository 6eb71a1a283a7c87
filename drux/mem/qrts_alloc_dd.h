// The delayed-dealloc queue of an allocator instance: a lock-free list that
// any thread appends to and only the instance's owner (its thread, or the
// holder of its mutex) takes from.
//
// Elements are freed blocks (the element is written over the first 16 bytes
// of the payload) and homecoming carriers (the carrier's homecoming element).
//
// Invariants:
// - Enqueuers link an element behind `last`, a hint that may lag: elements
//   may be inserted anywhere after it, and nobody waits for anybody.
// - The owner takes elements from `first` up to, not including, the
//   unreferenced end. The end moves to an end candidate (the last element
//   when the candidate was taken) only once thread progress has reached the
//   later value taken with it and the counter of unmanaged enqueuers in use
//   then has drained: no enqueuer can still be linking behind an element the
//   owner takes (and frees).
// - The marker, an element of the queue itself, is appended behind the last
//   element when the owner needs an end point beyond it, so that the last
//   real element can be taken too.
#pragma once

#include "base/qrts_base.h"
#include "drux/thr/qrts_thr_progress.h"
#include "threads/include/internal/qthr_atomic.h"

// Element flags.
#define QRTS_ALC_DD_FIX_SHRINK 1
#define QRTS_ALC_DD_REDIRECTED 2

struct QrtsAlcDdElement {
    qthr_atomic next;  // QrtsAlcDdElement*
    Uint32 type;       // the block's memory type (not written for carriers)
    Uint32 flags;
};

// Written by every enqueuer.
struct QRTS_CACHE_ALIGNED QrtsAlcDdTail {
    QrtsAlcDdElement marker;
    qthr_atomic last;         // QrtsAlcDdElement*
    qthr_atomic um_refc[2];   // unmanaged enqueuers active, per counter
    qthr_atomic32 um_refc_ix; // the counter new unmanaged enqueuers use
};

// Written by the owner only.
struct QRTS_CACHE_ALIGNED QrtsAlcDdHead {
    QrtsAlcDdElement* first;
    QrtsAlcDdElement* unref_end;
    struct {
        QrtsThrPrgrVal thr_progress;
        int thr_progress_reached;
        int um_refc_ix;
        QrtsAlcDdElement* unref_end;  // the end candidate
    } next;
    int used_marker;
};

struct QrtsAlcDdQueue {
    QrtsAlcDdTail tail;
    QrtsAlcDdHead head;
};

void qrts_alc_dd_queue_init(QrtsAlcDdQueue* q);

// Appends an element; returns 1 when it became the last element, which
// obliges the caller to notify the owner. `cinit` spreads contending
// enqueuers (the owner's instance index minus the enqueuer's).
int qrts_alc_dd_enqueue(QrtsAlcDdQueue* q, QrtsAlcDdElement* e, int cinit);

// The owner: the next takeable element, or null.
QrtsAlcDdElement* qrts_alc_dd_dequeue(QrtsAlcDdQueue* q);

// The owner, after a dequeue found nothing: advances the unreferenced end as
// far as thread progress and the unmanaged enqueuers allow. 0: nothing is
// queued; 1: elements wait (the owner must come back, after thread progress
// has reached head.next.thr_progress when that is not reached yet).
int qrts_alc_dd_check_incoming(QrtsAlcDdQueue* q);

// Whether the queue is empty: nothing taken and nothing enqueued since (the
// state in which dequeue and check_incoming both find nothing to do).
QRTS_FORCE_INLINE int qrts_alc_dd_is_empty(QrtsAlcDdQueue* q)
{
    const QrtsAlcDdHead* h = &q->head;
    const QrtsAlcDdElement* marker = &q->tail.marker;
    // Both head words tested at once (no branch between their reads).
    if (!((h->first == marker) & (h->unref_end == marker)))
        return 0;
    // Acquire: as in check_incoming, which reads the same word first.
    return (QrtsAlcDdElement*)qthr_atomic_read_acqb(&q->tail.last) == marker;
}

// Whether takeable elements remain before the unreferenced end.
QRTS_FORCE_INLINE int qrts_alc_dd_has_takeable(const QrtsAlcDdQueue* q)
{
    const QrtsAlcDdHead* h = &q->head;
    if (h->first == h->unref_end)
        return 0;
    if (h->first != &q->tail.marker)
        return 1;
    return (QrtsAlcDdElement*)qthr_atomic_read((qthr_atomic*)&q->tail.marker.next) != h->unref_end;
}

// Whether the owner has nothing to do on the queue now: it is empty, or
// nothing is takeable and the end candidate still waits for its
// thread-progress value. A dequeue and a check would then find nothing and
// change nothing that a later pass would not do the same way, so the owner
// may skip the pass; elements wait so while the owner's thread passes no
// safe point, which holds thread progress back.
QRTS_FORCE_INLINE int qrts_alc_dd_waits(QrtsAlcDdQueue* q)
{
    if (qrts_alc_dd_is_empty(q))
        return 1;
    const QrtsAlcDdHead* h = &q->head;
    return !h->next.thr_progress_reached && !qrts_alc_dd_has_takeable(q) &&
           !qrts_thr_progress_has_reached(h->next.thr_progress);
}
