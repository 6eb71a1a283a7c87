// Thread queues: multi-producer, single-consumer queues of data pointers.
//
// Any thread enqueues without locks; one owner thread dequeues, cleans,
// inspects and disposes of the queue. Each data pointer travels in a small
// element. A dequeued element cannot be freed at once, because an enqueuer
// may still be about to link behind it; the owner frees dequeued elements
// only once a thread-progress value taken after they left the queue's end
// has been reached and every unmanaged enqueuer active then has left.
//
//   QrtsThrQ* q = qrts_thr_q_create(&init);   // owner
//   qrts_thr_q_enqueue(q, data);              // any thread; may notify
//   void* d = qrts_thr_q_dequeue(q);          // owner, on notification
//   switch (qrts_thr_q_clean(q)) ...          // owner, until CLEAN
//
// The list: first (the read position: the last element dequeued, or the
// marker) -> ... -> last. Elements from the unreferenced end up to, not
// including, the clean limit may be freed; the clean limit moves to the end
// candidate of a step (the last element when the step began) once the
// step's thread-progress value has been reached and the unmanaged counter
// in use before the step has drained. The marker, an element embedded in
// the queue, is appended behind the last dequeued element when nothing else
// follows it, so that element too can leave the read position and be freed.
#pragma once

#include "base/qrts_base.h"
#include "drux/thr/qrts_thr_progress.h"
#include "threads/include/internal/qthr_atomic.h"

struct QrtsSspa;

// Memory kinds of queues and elements.
#define QRTS_THR_Q_LIVE_UNDEF 0  // standard
#define QRTS_THR_Q_LIVE_SHORT 1
#define QRTS_THR_Q_LIVE_LONG 2   // queues only

// Results of cleaning and inspection.
enum QrtsThrQCleanState {
    QRTS_THR_Q_STATE_CLEAN = 0,          // nothing to free
    QRTS_THR_Q_STATE_WAIT_PROGRESS = 1,  // elements wait for thread progress or unmanaged enqueuers
    QRTS_THR_Q_STATE_DIRTY = 2,          // elements can be freed or dequeued now
};

struct QrtsThrQElement {
    qthr_atomic next;  // QrtsThrQElement*
    // The data; on a finalize-dequeue list, the element's memory kind.
    void* data;
};

// An element taken in advance of its enqueue.
typedef QrtsThrQElement QrtsThrQPrepEnQ;

// A list of elements whose freeing was postponed, chained through their own
// links.
struct QrtsThrQFinDeQ {
    QrtsThrQElement* start;
    QrtsThrQElement* end;
};

struct QrtsThrQInit {
    int live_queue;    // QRTS_THR_Q_LIVE_*
    int live_objects;  // QRTS_THR_Q_LIVE_SHORT or QRTS_THR_Q_LIVE_UNDEF
    void* arg;         // of notify
    // Called with arg after an enqueue that made its element the last one
    // (or drained an unmanaged-enqueuer counter), and when cleaning after a
    // dequeue finds more work. Null: nothing is called.
    void (*notify)(void* arg);
    // Nonzero: cleaning frees elements; zero: they collect on the queue's
    // finalize-dequeue list for the owner to free.
    int auto_finalize_dequeue;
};

// Written by enqueuers.
struct QRTS_CACHE_ALIGNED QrtsThrQTail {
    QrtsThrQElement marker;
    qthr_atomic last;          // QrtsThrQElement*; never moves backwards
    qthr_atomic um_refc[2];    // unmanaged enqueuers active, per counter
    qthr_atomic32 um_refc_ix;  // the counter new unmanaged enqueuers use
    int live;                  // element memory kind
    void* arg;
    void (*notify)(void* arg);
};

// Written by the owner only.
struct QRTS_CACHE_ALIGNED QrtsThrQHead {
    QrtsThrQElement* first;        // the read position
    int live;                      // element memory kind
    QrtsThrQElement* unref_end;    // the oldest element not yet freed
    QrtsThrQElement* clean_limit;  // freeing stops before it
    int clean_reached_head_count;  // cleans that found nothing freeable, 0..99
    int auto_finalize_dequeue;
    QrtsThrQFinDeQ deq_fini;
    struct {
        QrtsThrPrgrVal thr_progress;  // value to reach before the clean limit moves
        int thr_progress_reached;
        int um_refc_ix;               // counter that must drain first
        QrtsThrQElement* unref_end;   // end candidate
    } next;
    int used_marker;  // the marker is in the list
    void* arg;
    void (*notify)(void* arg);
    int finalizing;
    int q_live;  // queue memory kind
    void* blk;   // the allocation of a created queue; null when initialised in place
};

struct QrtsThrQ {
    QrtsThrQTail tail;
    QrtsThrQHead head;
};

// Start-up: the pre-allocator of short-lived elements (16-byte blocks, 1000
// per pool). Once, after the scheduler count is fixed.
QrtsSspa* qrts_thr_q_init(void);

QrtsThrQ* qrts_thr_q_create(const QrtsThrQInit* init);
// For a queue embedded in another object (cache-line aligned).
void qrts_thr_q_initialize(QrtsThrQ* q, const QrtsThrQInit* init);

// Any thread.
void qrts_thr_q_enqueue(QrtsThrQ* q, void* data);
QrtsThrQPrepEnQ* qrts_thr_q_prepare_enqueue(QrtsThrQ* q);
void qrts_thr_q_enqueue_prepared(QrtsThrQ* q, void* data, QrtsThrQPrepEnQ* prep);

// The owner only.
void* qrts_thr_q_dequeue(QrtsThrQ* q);  // null when empty
QrtsThrQCleanState qrts_thr_q_clean(QrtsThrQ* q);
// Like cleaning but changes nothing except stepping the read position over
// the marker; with ensure_empty, queued data counts as dirty.
QrtsThrQCleanState qrts_thr_q_inspect(QrtsThrQ* q, int ensure_empty);
// Discards the queued data; the owner then cleans after thread progress
// until CLEAN, and the cleaning that finds the queue empty frees it, with
// the postponed frees the owner has not fetched.
QrtsThrQCleanState qrts_thr_q_finalize(QrtsThrQ* q);
// As finalize, for a queue made by qrts_thr_q_create only.
QrtsThrQCleanState qrts_thr_q_destroy(QrtsThrQ* q);

// The value thread progress must reach before cleaning can go on (after a
// WAIT_PROGRESS result).
QRTS_FORCE_INLINE QrtsThrPrgrVal qrts_thr_q_need_thr_progress(QrtsThrQ* q)
{
    return q->head.next.thr_progress;
}

// Postponed frees (queues without automatic finalize).
// Moves the queue's finalize-dequeue list to *fdp; whether it had any.
int qrts_thr_q_get_finalize_dequeue_data(QrtsThrQ* q, QrtsThrQFinDeQ* fdp);
void qrts_thr_q_append_finalize_dequeue_data(QrtsThrQFinDeQ* fdp, QrtsThrQFinDeQ* append);
// Frees at most 50 elements; 1 while elements remain.
int qrts_thr_q_finalize_dequeue(QrtsThrQFinDeQ* fdp);
void qrts_thr_q_finalize_dequeue_state_init(QrtsThrQFinDeQ* fdp);
