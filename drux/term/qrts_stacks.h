// Work stacks and the work queue with which term walks replace recursion.
//
// Each starts on a fixed array in the caller's frame and grows into memory
// of its own memory type (as a rule qstack) only for deep or wide terms, so a
// walk over an ordinary term allocates nothing. The owner frees the grown
// block at the end of the walk (qstack_destroy and friends), never the
// default array. A stack belongs to the one walk (one thread) that made it.
//
//   Term array[QSTACK_DEFAULT_SIZE];
//   QStack s = qstack_on(array);
//   qstack_push(&s, t);
//   while (!qstack_is_empty(&s)) { Term x = qstack_pop(&s); ... }
//   qstack_destroy(&s);
#pragma once

#include "drux/mem/qrts_alloc.h"
#include "drux/qmb_term.h"

#define QSTACK_DEFAULT_SIZE 16
#define WSTACK_DEFAULT_SIZE 16
#define QQUEUE_DEFAULT_SIZE 16

// A growable stack of terms: start, the next free entry, end, the default
// array (start equals it until the stack grows) and the memory type.
struct QStack {
    Term* start;
    Term* sp;
    Term* end;
    Term* default_stack;
    QrtsAlcType alloc_type;
};

// A WStack holds machine words: pointers, counts and operation words as well
// as terms. A Term is a machine word, so it is the same structure.
typedef QStack WStack;

template <size_t N>
QRTS_FORCE_INLINE QStack qstack_on(Term (&array)[N], QrtsAlcType type = QRTS_ALC_T_QSTACK)
{
    return QStack{array, array, array + N, array, type};
}

// Make room for at least need more entries: capacity n becomes 2n when
// need < n, else (need / n + 2) * n. Out of memory ends the runtime.
void qmb_grow_qstack(QStack* s, Uint need);
QRTS_FORCE_INLINE void qmb_grow_wstack(WStack* s, Uint need) { qmb_grow_qstack(s, need); }

QRTS_FORCE_INLINE void qstack_reserve(QStack* s, Uint n)
{
    if (QRTS_UNLIKELY((Uint)(s->end - s->sp) < n))
        qmb_grow_qstack(s, n);
}
QRTS_FORCE_INLINE void qstack_push(QStack* s, Term t)
{
    qstack_reserve(s, 1);
    *s->sp++ = t;
}
// After qstack_reserve.
QRTS_FORCE_INLINE void qstack_fast_push(QStack* s, Term t) { *s->sp++ = t; }
QRTS_FORCE_INLINE Term qstack_pop(QStack* s) { return *--s->sp; }
QRTS_FORCE_INLINE Term qstack_peek(const QStack* s) { return s->sp[-1]; }
QRTS_FORCE_INLINE bool qstack_is_empty(const QStack* s) { return s->sp == s->start; }
QRTS_FORCE_INLINE Uint qstack_count(const QStack* s) { return (Uint)(s->sp - s->start); }
QRTS_FORCE_INLINE Uint qstack_capacity(const QStack* s) { return (Uint)(s->end - s->start); }
QRTS_FORCE_INLINE void qstack_destroy(QStack* s)
{
    if (s->start != s->default_stack)
        qrts_free(s->alloc_type, s->start);
}

// Moves the entries into a block of memory type saved_qstack that the stack
// owns from then on, so that it outlives the frame of its default array (a
// walk that parks its state between calls). A saved stack stays as it is.
void qstack_save(QStack* s);

// ---------------------------------------------------------------------------
// A growable stack of fixed-size records: the start, the byte offset of the
// top record (negative when empty), the size in bytes and the memory type.
// The default array is not stored; each push passes it along.

struct PStack {
    byte* start;
    Sint offs;
    Uint size;
    QrtsAlcType alloc_type;
};

template <typename Rec, size_t N>
QRTS_FORCE_INLINE PStack pstack_on(Rec (&array)[N], QrtsAlcType type = QRTS_ALC_T_QSTACK)
{
    return PStack{(byte*)array, -(Sint)sizeof(Rec), sizeof(array), type};
}

// Make room for need more bytes, by the growth rule of qmb_grow_qstack.
void qmb_grow_pstack(PStack* s, void* default_array, Uint32 need);

// Returns the place of the new top record.
template <typename Rec>
QRTS_FORCE_INLINE Rec* pstack_push(PStack* s, void* default_array)
{
    s->offs += sizeof(Rec);
    if (QRTS_UNLIKELY((Uint)s->offs + sizeof(Rec) > s->size))
        qmb_grow_pstack(s, default_array, sizeof(Rec));
    return (Rec*)(s->start + s->offs);
}
template <typename Rec>
QRTS_FORCE_INLINE Rec* pstack_top(const PStack* s)
{
    return (Rec*)(s->start + s->offs);
}
// The top record stays readable until the next push.
template <typename Rec>
QRTS_FORCE_INLINE Rec* pstack_pop(PStack* s)
{
    Rec* r = (Rec*)(s->start + s->offs);
    s->offs -= sizeof(Rec);
    return r;
}
QRTS_FORCE_INLINE bool pstack_is_empty(const PStack* s) { return s->offs < 0; }
QRTS_FORCE_INLINE void pstack_destroy(PStack* s, void* default_array)
{
    if (s->start != default_array)
        qrts_free(s->alloc_type, s->start);
}

// ---------------------------------------------------------------------------
// A circular first-in first-out queue of terms. front is the next entry to
// take, back the next free slot; front == back means empty when
// possibly_empty is set and full when it is clear.

struct QQueue {
    Term* start;
    Term* front;
    Term* back;
    Uint32 possibly_empty;
    Term* end;
    QrtsAlcType alloc_type;
};

template <size_t N>
QRTS_FORCE_INLINE QQueue qqueue_on(Term (&array)[N], QrtsAlcType type = QRTS_ALC_T_QSTACK)
{
    return QQueue{array, array, array, 1, array + N, type};
}

// Doubles a full queue; the entries keep their order from the new start.
void qmb_grow_qqueue(QQueue* q, Term* default_array);

QRTS_FORCE_INLINE bool qqueue_is_empty(const QQueue* q) { return q->front == q->back && q->possibly_empty; }
QRTS_FORCE_INLINE void qqueue_enqueue(QQueue* q, Term* default_array, Term t)
{
    if (QRTS_UNLIKELY(q->front == q->back && !q->possibly_empty))
        qmb_grow_qqueue(q, default_array);
    *q->back++ = t;
    if (q->back == q->end)
        q->back = q->start;
    q->possibly_empty = 0;
}
QRTS_FORCE_INLINE Term qqueue_dequeue(QQueue* q)
{
    Term t = *q->front++;
    if (q->front == q->end)
        q->front = q->start;
    q->possibly_empty = 1;
    return t;
}
QRTS_FORCE_INLINE void qqueue_destroy(QQueue* q, Term* default_array)
{
    if (q->start != default_array)
        qrts_free(q->alloc_type, q->start);
}
