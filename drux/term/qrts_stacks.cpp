// Growth of the work stacks and the work queue.
#include "drux/term/qrts_stacks.h"

#include <cstring>

// Capacity after growing a stack of capacity n that needs need more entries
// (or bytes): doubled when that is enough, else the next multiple of n with
// a spare n.
static Uint qrts_stack_new_capacity(Uint n, Uint need)
{
    return need < n ? 2 * n : (need / n + 2) * n;
}

void qmb_grow_qstack(QStack* s, Uint need)
{
    Uint cap = (Uint)(s->end - s->start);
    Uint used = (Uint)(s->sp - s->start);
    Uint new_cap = qrts_stack_new_capacity(cap, need);
    Term* block;
    if (s->start == s->default_stack) {
        block = (Term*)qrts_alloc(s->alloc_type, new_cap * sizeof(Term));
        memcpy(block, s->start, used * sizeof(Term));
    } else {
        block = (Term*)qrts_realloc(s->alloc_type, s->start, new_cap * sizeof(Term));
    }
    s->start = block;
    s->sp = block + used;
    s->end = block + new_cap;
}

void qstack_save(QStack* s)
{
    if (!s->default_stack)
        return;
    Uint used = qstack_count(s);
    Term* block = (Term*)qrts_alloc(QRTS_ALC_T_SAVED_QSTACK, (used ? used : 1) * sizeof(Term));
    memcpy(block, s->start, used * sizeof(Term));
    qstack_destroy(s);
    s->start = block;
    s->sp = block + used;
    s->end = block + (used ? used : 1);
    s->default_stack = nullptr;
    s->alloc_type = QRTS_ALC_T_SAVED_QSTACK;
}

void qmb_grow_pstack(PStack* s, void* default_array, Uint32 need)
{
    Uint new_size = qrts_stack_new_capacity(s->size, need);
    byte* block;
    if (s->start == default_array) {
        block = (byte*)qrts_alloc(s->alloc_type, new_size);
        memcpy(block, s->start, s->size);
    } else {
        block = (byte*)qrts_realloc(s->alloc_type, s->start, new_size);
    }
    s->start = block;
    s->size = new_size;
}

void qmb_grow_qqueue(QQueue* q, Term* default_array)
{
    Uint cap = (Uint)(q->end - q->start);
    Term* block = (Term*)qrts_alloc(q->alloc_type, 2 * cap * sizeof(Term));
    // The queue is full: its entries run from front to end, then from start
    // to back (== front).
    Uint first = (Uint)(q->end - q->front);
    Uint second = (Uint)(q->back - q->start);
    memcpy(block, q->front, first * sizeof(Term));
    memcpy(block + first, q->start, second * sizeof(Term));
    if (q->start != default_array)
        qrts_free(q->alloc_type, q->start);
    q->start = block;
    q->front = block;
    q->back = block + first + second;
    q->end = block + 2 * cap;
}
