// Thread queues.
//
// Appends link an element behind the element they found last and swing
// `last` afterwards; a thread that finds `last` behind follows the links.
// `last` never moves backwards: an appender checks that nobody has linked
// behind its element before each attempt to swing `last` to it, and a later
// appender links before it swings. Unmanaged enqueuers count themselves on
// one of two counters while they touch the list; managed enqueuers are
// covered by thread progress, since they confirm only between operations.
#include "drux/proc/qrts_thr_queue.h"

#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "sys/posix/qrts_exit.h"

// Cleaning work per call.
#define THR_Q_CLEAN_AFTER_DEQ_AUTO 3
#define THR_Q_CLEAN_AFTER_DEQ 50
#define THR_Q_CLEAN 50
#define THR_Q_FINALIZE_DEQUEUE 50
// While nothing is freeable, progress is looked at on every 100th clean.
#define THR_Q_EMPTY_CLEANS 100

static QrtsSspa* thr_q_pre_alloc QRTS_LOW_WRITE;

QrtsSspa* qrts_thr_q_init(void)
{
    thr_q_pre_alloc = qrts_sspa_create(sizeof(QrtsThrQElement), 1000, 0, nullptr);
    return thr_q_pre_alloc;
}

// ---------------------------------------------------------------------------
// Elements and queue memory

static QrtsThrQElement* element_alloc(int live)
{
    if (live == QRTS_THR_Q_LIVE_SHORT) {
        int ix = qrts_sched_sspa_ix();
        if (ix >= 0) {
            void* e = qrts_sspa_alloc(thr_q_pre_alloc, ix);
            if (e)
                return (QrtsThrQElement*)e;
        }
        return (QrtsThrQElement*)qrts_alloc(QRTS_ALC_T_SL_THR_Q_ELEMENT, sizeof(QrtsThrQElement));
    }
    return (QrtsThrQElement*)qrts_alloc(QRTS_ALC_T_THR_Q_ELEMENT, sizeof(QrtsThrQElement));
}

static void element_free(int live, QrtsThrQElement* e)
{
    if (live == QRTS_THR_Q_LIVE_SHORT)
        qrts_sspa_free(thr_q_pre_alloc, qrts_sched_sspa_ix(), e, QRTS_ALC_T_SL_THR_Q_ELEMENT);
    else
        qrts_free(QRTS_ALC_T_THR_Q_ELEMENT, e);
}

// Frees a chain of elements linked through their next words. Pooled
// short-lived elements go back to their pools; the others are freed by
// their memory type as one chain, so that a thread sharing an allocator
// instance locks it once for all of them.
static void elements_free(int live, QrtsThrQElement* e)
{
    if (live != QRTS_THR_Q_LIVE_SHORT) {
        qrts_free_list(QRTS_ALC_T_THR_Q_ELEMENT, e);
        return;
    }
    const int ix = qrts_sched_sspa_ix();
    QrtsThrQElement* rest = nullptr;
    while (e) {
        // Relaxed: a freeable element is the owner's alone.
        QrtsThrQElement* next = (QrtsThrQElement*)qthr_atomic_read(&e->next);
        if (qrts_sspa_owns(thr_q_pre_alloc, e)) {
            qrts_sspa_free(thr_q_pre_alloc, ix, e, QRTS_ALC_T_SL_THR_Q_ELEMENT);
        } else {
            qthr_atomic_set(&e->next, (Sint)rest);
            rest = e;
        }
        e = next;
    }
    qrts_free_list(QRTS_ALC_T_SL_THR_Q_ELEMENT, rest);
}

static QrtsAlcType queue_type(int live)
{
    switch (live) {
    case QRTS_THR_Q_LIVE_SHORT:
        return QRTS_ALC_T_SHORT_LIVED_THR_QUEUE;
    case QRTS_THR_Q_LIVE_LONG:
        return QRTS_ALC_T_LONG_LIVED_THR_QUEUE;
    default:
        return QRTS_ALC_T_THR_QUEUE;
    }
}

static void notify(void (*fn)(void*), void* arg)
{
    if (fn)
        fn(arg);
}

// ---------------------------------------------------------------------------
// Creation

void qrts_thr_q_initialize(QrtsThrQ* q, const QrtsThrQInit* init)
{
    QRTS_ASSERT(((UWord)q & (QRTS_CACHE_LINE_SIZE - 1)) == 0);
    QrtsThrQElement* marker = &q->tail.marker;
    qthr_atomic_init(&marker->next, 0);
    marker->data = nullptr;
    qthr_atomic_init(&q->tail.last, (Sint)marker);
    qthr_atomic_init(&q->tail.um_refc[0], 0);
    qthr_atomic_init(&q->tail.um_refc[1], 0);
    qthr_atomic32_init(&q->tail.um_refc_ix, 0);
    q->tail.live = init->live_objects;
    q->tail.arg = init->arg;
    q->tail.notify = init->notify;

    QrtsThrQHead* h = &q->head;
    h->first = marker;
    h->live = init->live_objects;
    h->unref_end = marker;
    h->clean_limit = marker;
    h->clean_reached_head_count = 0;
    h->auto_finalize_dequeue = init->auto_finalize_dequeue;
    h->deq_fini.start = nullptr;
    h->deq_fini.end = nullptr;
    h->next.thr_progress = qrts_thr_progress_current();
    h->next.thr_progress_reached = 1;
    h->next.um_refc_ix = 1;
    h->next.unref_end = marker;
    h->used_marker = 1;
    h->arg = init->arg;
    h->notify = init->notify;
    h->finalizing = 0;
    h->q_live = init->live_queue;
    h->blk = nullptr;
}

QrtsThrQ* qrts_thr_q_create(const QrtsThrQInit* init)
{
    void* blk = qrts_alloc(queue_type(init->live_queue), sizeof(QrtsThrQ) + QRTS_CACHE_LINE_SIZE - 1);
    QrtsThrQ* q =
        (QrtsThrQ*)(((UWord)blk + QRTS_CACHE_LINE_SIZE - 1) & ~(UWord)(QRTS_CACHE_LINE_SIZE - 1));
    qrts_thr_q_initialize(q, init);
    q->head.blk = blk;
    return q;
}

static void free_queue(QrtsThrQ* q)
{
    // The postponed frees are listed in the queue itself: once the block is
    // gone nobody could fetch them. Every element on the list is freeable.
    QrtsThrQFinDeQ fd;
    if (qrts_thr_q_get_finalize_dequeue_data(q, &fd))
        while (qrts_thr_q_finalize_dequeue(&fd))
            ;
    if (q->head.blk)
        qrts_free(queue_type(q->head.q_live), q->head.blk);
}

// ---------------------------------------------------------------------------
// Enqueue

// Links `e` at the end of the list; nonzero when it ended as last.
//
// No full barrier is needed: the element is published by release and every
// pointer followed is read with acquire, which is all the list needs.
// Unmanaged enqueuers are ordered against the owner by their counter (its
// increment carries the full barrier), managed ones by thread progress. The
// compare-and-swaps are release only; when one fails, the value it found is
// read again with acquire, since only a failure leads to following it.
static int append_element(QrtsThrQ* q, QrtsThrQElement* e)
{
    qthr_atomic_set(&e->next, 0);
    // Acquire: the links written before this element became last are seen,
    // so the search for the end starts from a valid element.
    QrtsThrQElement* ilast = (QrtsThrQElement*)qthr_atomic_read_acqb(&q->tail.last);
    // Release: the element's data and null link are written before anyone
    // can reach it through the link.
    while (qthr_atomic_cmpxchg_wb(&ilast->next, (Sint)e, 0) != 0) {
        // Acquire: the element found was published by release; its link is
        // followed next.
        ilast = (QrtsThrQElement*)qthr_atomic_read_acqb(&ilast->next);
    }
    for (;;) {
        // Acquire: whoever linked behind e moves last past it. Read after
        // an acquire read of last, this sees every link made before last
        // moved to the value read, so last never moves backwards.
        if (qthr_atomic_read_acqb(&e->next) != 0)
            return 0;
        // Release: enqueuers and the owner that read the new last with
        // acquire see every link up to it.
        if (qthr_atomic_cmpxchg_wb(&q->tail.last, (Sint)e, (Sint)ilast) == (Sint)ilast)
            return 1;
        // Acquire: the links up to the last element are seen before e's
        // link is looked at again.
        ilast = (QrtsThrQElement*)qthr_atomic_read_acqb(&q->tail.last);
    }
}

QrtsThrQPrepEnQ* qrts_thr_q_prepare_enqueue(QrtsThrQ* q)
{
    return element_alloc(q->tail.live);
}

void qrts_thr_q_enqueue_prepared(QrtsThrQ* q, void* data, QrtsThrQPrepEnQ* prep)
{
    QrtsThrQElement* e = prep;
    e->data = data;

    int um_refc_ix = qrts_thr_progress_um_enter(q->tail.um_refc, &q->tail.um_refc_ix);

    int notify_owner = append_element(q, e);

    if (um_refc_ix >= 0) {
        // Release: the element is linked before the owner sees the count
        // drop; a drained counter may be what the owner waits for.
        if (qthr_atomic_dec_read_relb(&q->tail.um_refc[um_refc_ix]) == 0)
            notify_owner = 1;
    }
    if (notify_owner)
        notify(q->tail.notify, q->tail.arg);
}

void qrts_thr_q_enqueue(QrtsThrQ* q, void* data)
{
    qrts_thr_q_enqueue_prepared(q, data, qrts_thr_q_prepare_enqueue(q));
}

// ---------------------------------------------------------------------------
// The owner's side

// Puts the marker back at the end of the list; when it became the read
// position's successor the read position moves onto it (nonzero returned).
// Otherwise the owner is notified when the marker ended as last, as after
// an enqueue.
static int append_marker(QrtsThrQ* q)
{
    QrtsThrQHead* h = &q->head;
    QrtsThrQElement* marker = &q->tail.marker;
    int ended_last = append_element(q, marker);
    h->used_marker = 1;
    // Acquire: the marker's link, if any, is followed by the next dequeue.
    if ((QrtsThrQElement*)qthr_atomic_read_acqb(&h->first->next) == marker) {
        h->first = marker;
        return 1;
    }
    if (ended_last)
        notify(h->notify, h->arg);
    return 0;
}

// Releases the element at the unreferenced end: onto the chain *freed,
// which the cleaning frees before it returns, or onto the finalize-dequeue
// list.
static void release_element(QrtsThrQHead* h, QrtsThrQElement* e, QrtsThrQElement** freed)
{
    if (h->auto_finalize_dequeue) {
        // Relaxed: the element is the owner's alone now.
        qthr_atomic_set(&e->next, (Sint)*freed);
        *freed = e;
        return;
    }
    e->data = (void*)(UWord)h->live;
    if (!h->deq_fini.start) {
        h->deq_fini.start = e;
    } else if ((QrtsThrQElement*)qthr_atomic_read(&h->deq_fini.end->next) != e) {
        // The marker sat between: link past it.
        qthr_atomic_set(&h->deq_fini.end->next, (Sint)e);
    }
    h->deq_fini.end = e;
}

static int next_step_done(QrtsThrQ* q)
{
    // Acquire: every unmanaged enqueuer counted there has finished linking.
    return q->head.next.thr_progress_reached &&
           qthr_atomic_read_acqb(&q->tail.um_refc[q->head.next.um_refc_ix]) == 0;
}

static QrtsThrQCleanState clean_steps(QrtsThrQ* q, int max_ops, int after_deq, QrtsThrQElement** freed)
{
    QrtsThrQHead* h = &q->head;
    QrtsThrQElement* marker = &q->tail.marker;
    QrtsThrQElement* ilast;

    // 1. Free what may be freed, up to max_ops elements.
    for (int ops = 0; ops < max_ops;) {
        if (h->unref_end == h->first) {
            // Nothing freeable until the read position moves; look at
            // progress only now and then.
            if (++h->clean_reached_head_count < THR_Q_EMPTY_CLEANS)
                goto result;
            h->clean_reached_head_count = 0;
            break;
        }
        if (h->unref_end == h->clean_limit)
            break;
        QrtsThrQElement* e = h->unref_end;
        // Relaxed: elements before the clean limit are the owner's alone.
        h->unref_end = (QrtsThrQElement*)qthr_atomic_read(&e->next);
        if (e == marker) {
            h->used_marker = 0;
            continue;
        }
        release_element(h, e, freed);
        ops++;
    }

    // 2. Progress: move the clean limit when the step is done, start the
    // next one.
    // Acquire: the links up to the last element are seen.
    ilast = (QrtsThrQElement*)qthr_atomic_read_acqb(&q->tail.last);
    if (h->unref_end == ilast && ilast == marker) {
        // Nothing queued, nothing to free.
        if (h->finalizing)
            free_queue(q);
        return QRTS_THR_Q_STATE_CLEAN;
    }
    if (!h->next.thr_progress_reached) {
        if (!qrts_thr_progress_has_reached(h->next.thr_progress))
            goto result;
        h->next.thr_progress_reached = 1;
    }
    if (!next_step_done(q))
        goto result;
    h->clean_reached_head_count = 0;
    h->clean_limit = h->next.unref_end;
    if (!h->used_marker && h->next.unref_end == ilast)
        append_marker(q);
    ilast = (QrtsThrQElement*)qthr_atomic_read_acqb(&q->tail.last);
    if (h->clean_limit == ilast) {
        qthr_full_barrier();
    } else {
        h->next.unref_end = ilast;
        h->next.thr_progress = qrts_thr_progress_later(nullptr);
        // Release: new unmanaged enqueuers count themselves on the counter
        // just seen at zero; the step waits for the other one to drain.
        qthr_atomic32_set_relb(&q->tail.um_refc_ix, h->next.um_refc_ix);
        h->next.thr_progress_reached = 0;
        h->next.um_refc_ix ^= 1;
    }

result:
    // 3. What is left to do.
    if (h->unref_end == h->first) {
        if (!h->used_marker && qthr_atomic_read_acqb(&h->first->next) == 0) {
            // Let the last dequeued element leave the read position.
            if (append_marker(q))
                goto wait_or_dirty;
        }
        if (!h->finalizing)
            return QRTS_THR_Q_STATE_CLEAN;
        ilast = (QrtsThrQElement*)qthr_atomic_read_acqb(&q->tail.last);
        if (h->unref_end == ilast && ilast == marker) {
            free_queue(q);
            return QRTS_THR_Q_STATE_CLEAN;
        }
    } else if (h->unref_end != h->clean_limit) {
        goto dirty;
    }
wait_or_dirty:
    if (!next_step_done(q))
        return QRTS_THR_Q_STATE_WAIT_PROGRESS;
dirty:
    if (after_deq)
        notify(h->notify, h->arg);
    return QRTS_THR_Q_STATE_DIRTY;
}

// Cleans with at most max_ops elements freed; the elements released go
// together at the end (the queue itself may be gone by then).
static QrtsThrQCleanState clean(QrtsThrQ* q, int max_ops, int after_deq)
{
    const int live = q->head.live;
    QrtsThrQElement* freed = nullptr;
    QrtsThrQCleanState res = clean_steps(q, max_ops, after_deq, &freed);
    if (freed)
        elements_free(live, freed);
    return res;
}

void* qrts_thr_q_dequeue(QrtsThrQ* q)
{
    QrtsThrQHead* h = &q->head;
    // Acquire: the element's data was written before it was linked.
    QrtsThrQElement* e = (QrtsThrQElement*)qthr_atomic_read_acqb(&h->first->next);
    if (!e)
        return nullptr;
    if (e == &q->tail.marker) {
        h->first = e;
        e = (QrtsThrQElement*)qthr_atomic_read_acqb(&e->next);
        if (!e)
            return nullptr;
    }
    h->first = e;
    void* data = e->data;
    clean(q, h->auto_finalize_dequeue ? THR_Q_CLEAN_AFTER_DEQ_AUTO : THR_Q_CLEAN_AFTER_DEQ, 1);
    return data;
}

QrtsThrQCleanState qrts_thr_q_clean(QrtsThrQ* q)
{
    return clean(q, THR_Q_CLEAN, 0);
}

QrtsThrQCleanState qrts_thr_q_inspect(QrtsThrQ* q, int ensure_empty)
{
    QrtsThrQHead* h = &q->head;
    QrtsThrQElement* marker = &q->tail.marker;
    if (ensure_empty) {
        // Acquire: as in dequeue.
        QrtsThrQElement* next = (QrtsThrQElement*)qthr_atomic_read_acqb(&h->first->next);
        if (next == marker) {
            h->first = marker;
            next = (QrtsThrQElement*)qthr_atomic_read_acqb(&marker->next);
        }
        if (next)
            return QRTS_THR_Q_STATE_DIRTY;
    }
    if (h->unref_end == h->first) {
        if (h->used_marker || qthr_atomic_read_acqb(&h->first->next) != 0)
            return QRTS_THR_Q_STATE_CLEAN;
        return QRTS_THR_Q_STATE_DIRTY;
    }
    if (h->unref_end == h->clean_limit) {
        int reached = h->next.thr_progress_reached || qrts_thr_progress_has_reached(h->next.thr_progress);
        // Acquire: as in cleaning.
        if (!reached || qthr_atomic_read_acqb(&q->tail.um_refc[h->next.um_refc_ix]) != 0)
            return QRTS_THR_Q_STATE_WAIT_PROGRESS;
    }
    return QRTS_THR_Q_STATE_DIRTY;
}

QrtsThrQCleanState qrts_thr_q_finalize(QrtsThrQ* q)
{
    q->head.finalizing = 1;
    while (qrts_thr_q_dequeue(q))
        ;
    return qrts_thr_q_clean(q);
}

QrtsThrQCleanState qrts_thr_q_destroy(QrtsThrQ* q)
{
    if (!q->head.blk)
        qrts_exit(QRTS_EXIT_ABORT, "Trying to destroy not created thread queue\n");
    return qrts_thr_q_finalize(q);
}

// ---------------------------------------------------------------------------
// Postponed frees

int qrts_thr_q_get_finalize_dequeue_data(QrtsThrQ* q, QrtsThrQFinDeQ* fdp)
{
    QrtsThrQFinDeQ* own = &q->head.deq_fini;
    if (!own->start)
        return 0;
    *fdp = *own;
    // The end still links into the queue.
    qthr_atomic_set(&fdp->end->next, 0);
    own->start = nullptr;
    own->end = nullptr;
    return 1;
}

void qrts_thr_q_append_finalize_dequeue_data(QrtsThrQFinDeQ* fdp, QrtsThrQFinDeQ* append)
{
    if (!append->start)
        return;
    if (fdp->end)
        qthr_atomic_set(&fdp->end->next, (Sint)append->start);
    else
        fdp->start = append->start;
    fdp->end = append->end;
}

int qrts_thr_q_finalize_dequeue(QrtsThrQFinDeQ* fdp)
{
    QrtsThrQElement* e = fdp->start;
    for (int i = 0; e && i < THR_Q_FINALIZE_DEQUEUE; i++) {
        QrtsThrQElement* next = (QrtsThrQElement*)qthr_atomic_read(&e->next);
        element_free((int)(UWord)e->data, e);
        e = next;
    }
    fdp->start = e;
    if (!e)
        fdp->end = nullptr;
    return e != nullptr;
}

void qrts_thr_q_finalize_dequeue_state_init(QrtsThrQFinDeQ* fdp)
{
    fdp->start = nullptr;
    fdp->end = nullptr;
}
