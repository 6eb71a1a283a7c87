// The delayed-dealloc queue (see drux/mem/qrts_alloc_dd.h).
#include "drux/mem/qrts_alloc_dd.h"

void qrts_alc_dd_queue_init(QrtsAlcDdQueue* q)
{
    QrtsAlcDdElement* marker = &q->tail.marker;
    qthr_atomic_init(&marker->next, 0);
    marker->type = 0;
    marker->flags = 0;
    qthr_atomic_init(&q->tail.last, (Sint)marker);
    qthr_atomic_init(&q->tail.um_refc[0], 0);
    qthr_atomic_init(&q->tail.um_refc[1], 0);
    qthr_atomic32_init(&q->tail.um_refc_ix, 0);
    q->head.first = marker;
    q->head.unref_end = marker;
    q->head.next.thr_progress = qrts_thr_progress_current();
    q->head.next.thr_progress_reached = 1;
    q->head.next.um_refc_ix = 1;
    q->head.next.unref_end = marker;
    q->head.used_marker = 1;
}

int qrts_alc_dd_enqueue(QrtsAlcDdQueue* q, QrtsAlcDdElement* e, int cinit)
{
    // A thread that thread progress does not track counts itself on the
    // counter in use, so that the owner does not take what it may still link
    // behind.
    int um_refc_ix = qrts_thr_progress_um_enter(q->tail.um_refc, &q->tail.um_refc_ix);
    int became_last = 0;

    qthr_atomic_set(&e->next, 0);
    // Acquire: the link of the element found is seen.
    QrtsAlcDdElement* last = (QrtsAlcDdElement*)qthr_atomic_read_acqb(&q->tail.last);
    // Full barrier: the element (its type, flags and link) is written before
    // it can be found.
    Sint found = qthr_atomic_cmpxchg_mb(&last->next, (Sint)e, 0);
    if (found == 0) {
        // Release: an enqueuer that reads the new last sees its link.
        qthr_atomic_set_relb(&q->tail.last, (Sint)e);
        became_last = 1;
    } else {
        // Something follows last: insert right behind it, moving along the
        // chain on every other failed attempt (by phase, so that two
        // enqueuers do not keep colliding at the same link).
        int cnt = cinit;
        Sint exp = found;
        for (;;) {
            qthr_atomic_set(&e->next, exp);
            // Full barrier, as above.
            found = qthr_atomic_cmpxchg_mb(&last->next, (Sint)e, exp);
            if (found == exp)
                break;
            exp = found;
            if (cnt++ & 1) {
                last = (QrtsAlcDdElement*)exp;
                // Acquire: the link of the element stepped onto.
                exp = qthr_atomic_read_acqb(&last->next);
            }
        }
    }

    if (um_refc_ix >= 0) {
        // Release: linked before the owner sees the count drop.
        qthr_atomic_dec_relb(&q->tail.um_refc[um_refc_ix]);
    }
    return became_last;
}

QrtsAlcDdElement* qrts_alc_dd_dequeue(QrtsAlcDdQueue* q)
{
    QrtsAlcDdHead* h = &q->head;
    if (h->first == h->unref_end)
        return nullptr;
    if (h->first == &q->tail.marker) {
        h->used_marker = 0;
        // Acquire: the element behind the marker is seen whole.
        h->first = (QrtsAlcDdElement*)qthr_atomic_read_acqb(&q->tail.marker.next);
        if (h->first == h->unref_end)
            return nullptr;
    }
    QrtsAlcDdElement* e = h->first;
    // Acquire: the link was written before the element was linked in.
    h->first = (QrtsAlcDdElement*)qthr_atomic_read_acqb(&e->next);
    return e;
}

int qrts_alc_dd_check_incoming(QrtsAlcDdQueue* q)
{
    QrtsAlcDdHead* h = &q->head;
    QrtsAlcDdElement* marker = &q->tail.marker;
    // Acquire: the links up to the last element are seen.
    QrtsAlcDdElement* last = (QrtsAlcDdElement*)qthr_atomic_read_acqb(&q->tail.last);
    if (last == marker && h->first == marker)
        return 0;
    if (!h->next.thr_progress_reached) {
        if (!qrts_thr_progress_has_reached(h->next.thr_progress))
            return 1;
        h->next.thr_progress_reached = 1;
    }
    // Acquire: every unmanaged enqueuer counted there has finished linking.
    if (qthr_atomic_read_acqb(&q->tail.um_refc[h->next.um_refc_ix]) != 0)
        return 1;
    h->unref_end = h->next.unref_end;

    if (!h->used_marker && last == h->unref_end) {
        qthr_atomic_set(&marker->next, 0);
        // Full barrier: the marker's link is written before it is linked in.
        if (qthr_atomic_cmpxchg_mb(&last->next, (Sint)marker, 0) == 0) {
            h->used_marker = 1;
            // Release: as for an enqueued element.
            qthr_atomic_set_relb(&q->tail.last, (Sint)marker);
        }
    }

    // Acquire: as above.
    last = (QrtsAlcDdElement*)qthr_atomic_read_acqb(&q->tail.last);
    if (last != h->unref_end) {
        h->next.unref_end = last;
        h->next.thr_progress = qrts_thr_progress_later(nullptr);
        // Release: new unmanaged enqueuers count themselves on the counter
        // just seen at zero; the step waits for the other one to drain.
        qthr_atomic32_set_relb(&q->tail.um_refc_ix, h->next.um_refc_ix);
        h->next.thr_progress_reached = 0;
        h->next.um_refc_ix ^= 1;
    }
    return 1;
}
