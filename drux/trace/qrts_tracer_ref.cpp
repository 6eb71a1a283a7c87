// Tracer values and the tracer references of processes and ports.
#include "drux/trace/qrts_tracer_ref.h"

#include <cstddef>

#include "drux/bits/qrts_binary.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_offheap.h"

// Keeps the tracing data that hangs on processes and ports: tracer words with memory of their own,
// and the linked references that tie an owner to a session. Each list operation is a template over
// the owner with thin overloads for process and port. Event sites test only the trace_flags
// summary, so the operations that remove references end by recomputing it; after adding a
// reference or changing its flags, the caller does that with qrts_sum_all_trace_flags. References
// are freed through free_tracer_ref, which gives back both the tracer and the session count.
QrtsTraceSession qrts_trace_session_0;

MagicBinary* qrts_trace_session_binary(QrtsTraceSession* s)
{
    // The session is the data part of its magic binary, so stepping back by the data offset finds
    // the header. This holds for created sessions only.
    return (MagicBinary*)((char*)s - offsetof(MagicBinary, magic_bin_data));
}

void qrts_ref_trace_session(QrtsTraceSession* s)
{
    // The legacy session is a static object with no binary around it, so there is no count to
    // touch.
    if (s != &qrts_trace_session_0)
        qrts_bin_inc_refc(qrts_magic_binary_as_binary(qrts_trace_session_binary(s)));
}

void qrts_deref_trace_session(QrtsTraceSession* s)
{
    if (s != &qrts_trace_session_0)
        qrts_bin_release(qrts_magic_binary_as_binary(qrts_trace_session_binary(s)));
}

Uint32 qrts_trace_flag2bit(Term atom)
{
    if (atom == am_all)
        return QRTS_TRACE_FLAGS;
// Expands to one test per listed flag: am_send returns 0x10. The sensitive atom is not in the list
// and gives 0.
#define QRTS_TRACE_FLAG_BIT(bit, name) \
    if (atom == am_##name)             \
        return bit;
    QRTS_TRACE_FLAG_LIST(QRTS_TRACE_FLAG_BIT)
#undef QRTS_TRACE_FLAG_BIT
    return 0;
}

// ---------------------------------------------------------------------------
// Tracer values

// The memory of a tracer cell: the release record, the off-heap objects of
// the copied state, the cell and the copy of the state behind it.
struct TracerBlock {
    // Embedded in the block, so scheduling the release needs no further allocation.
    QrtsThrPrgrLaterOp release;
    OffHeap off_heap;
    Uint size;  // bytes, for the release's accounting
    // The tracer word points here: module in the head, state in the tail.
    Term cell[2];
    Term state[];
};

// Valid only for a list tracer; a bare pid or NIL has no block behind it.
static TracerBlock* tracer_block(QrtsTracer tracer)
{
    return (TracerBlock*)((char*)list_val(tracer) - offsetof(TracerBlock, cell));
}

static void tracer_block_free(void* arg)
{
    TracerBlock* block = (TracerBlock*)arg;
    qrts_cleanup_offheap(&block->off_heap);
    qrts_free(QRTS_ALC_T_HEAP_FRAG, block);
}

Term qrts_tracer_module(QrtsTracer tracer) { return is_list(tracer) ? CAR(list_val(tracer)) : am_qmb_tracer; }

Term qrts_tracer_state(QrtsTracer tracer) { return is_list(tracer) ? CDR(list_val(tracer)) : tracer; }

bool qrts_tracer_equal(QrtsTracer a, QrtsTracer b)
{
    if (a == b)
        return true;
    // The word test above settles values without a cell, so from here only two cells can still be
    // equal.
    if (!is_list(a) || !is_list(b))
        return false;
    return qrts_tracer_module(a) == qrts_tracer_module(b) && qrts_eq(qrts_tracer_state(a), qrts_tracer_state(b));
}

void qrts_tracer_update(QrtsTracer* slot, QrtsTracer tracer)
{
    QrtsTracer old = *slot;
    if (is_list(old)) {
        TracerBlock* block = tracer_block(old);
        // Another thread may still be reading the old cell, so it is freed only after thread
        // progress. That also keeps tracer readable for the copy below if it is the old value
        // itself.
        qrts_schedule_thr_prgr_later_cleanup_op(tracer_block_free, block, &block->release, block->size);
    }
    if (is_list(tracer) && qrts_tracer_module(tracer) == am_qmb_tracer &&
        is_internal_pid(qrts_tracer_state(tracer)))
        tracer = qrts_tracer_state(tracer);
    if (!is_list(tracer)) {
        *slot = tracer;
        return;
    }
    Term state = qrts_tracer_state(tracer);
    // An immediate state fits in the cell's tail and needs no extra words; a two-element tuple of
    // atoms adds 3 * sizeof(Term) to the block.
    Uint words = is_immed(state) ? 0 : size_object(state);
    Uint size = sizeof(TracerBlock) + words * sizeof(Term);
    TracerBlock* block = (TracerBlock*)qrts_alloc(QRTS_ALC_T_HEAP_FRAG, size);
    block->off_heap = OffHeap{};
    block->size = size;
    Term* hp = block->state;
    block->cell[0] = qrts_tracer_module(tracer);
    block->cell[1] = words ? copy_struct(state, words, &hp, &block->off_heap) : state;
    *slot = make_list(block->cell);
}

// ---------------------------------------------------------------------------
// Tracer references

// Processes and ports keep their references in fields of the same names;
// each operation below is written once for both.

template <class T>
static QrtsTracerRef* get_ref(T* p, QrtsTraceSession* session)
{
    for (QrtsTracerRef* ref = p->tracer_refs; ref; ref = ref->next)
        if (ref->session == session)
            return ref;
    return nullptr;
}

QrtsTracerRef* qrts_get_tracer_ref(process* p, QrtsTraceSession* session) { return get_ref(p, session); }
QrtsTracerRef* qrts_get_tracer_ref(Port* p, QrtsTraceSession* session) { return get_ref(p, session); }

QrtsTracerRef* qrts_get_tracer_ref_from_weak_id(process* p, Term weak_id)
{
    // A cleared reference has a null session, so that is tested before the weak id is read.
    for (QrtsTracerRef* ref = p->tracer_refs; ref; ref = ref->next)
        if (ref->session && ref->session->weak_id == weak_id)
            return ref;
    return nullptr;
}

template <class T>
static QrtsTracerRef* new_ref(T* p, QrtsTraceSession* session)
{
    QrtsTracerRef* ref = (QrtsTracerRef*)qrts_alloc(QRTS_ALC_T_HEAP_FRAG, sizeof(QrtsTracerRef));
    ref->next = p->tracer_refs;
    ref->session = session;
    qrts_ref_trace_session(session);
    ref->tracer = NIL;
    // On a sensitive owner the new reference starts with that flag too, matching what
    // qrts_set_trace_sensitive does to existing ones.
    ref->flags = p->trace_flags & QRTS_TRACE_FLAG_SENSITIVE;
    p->tracer_refs = ref;
    return ref;
}

QrtsTracerRef* qrts_new_tracer_ref(process* p, QrtsTraceSession* session) { return new_ref(p, session); }
QrtsTracerRef* qrts_new_tracer_ref(Port* p, QrtsTraceSession* session) { return new_ref(p, session); }

template <class T>
static Uint32 sum_flags(T* p)
{
    Uint32 sum = 0;
    // The old summary is itself the record of sensitivity, so it is read before being overwritten.
    // References with 0x10 and 0x400 sum to 0x410, but to 0x8 alone on a sensitive owner.
    if (p->trace_flags & QRTS_TRACE_FLAG_SENSITIVE)
        sum = QRTS_TRACE_FLAG_SENSITIVE;
    else
        for (QrtsTracerRef* ref = p->tracer_refs; ref; ref = ref->next)
            sum |= ref->flags;
    p->trace_flags = sum;
    return sum;
}

Uint32 qrts_sum_all_trace_flags(process* p) { return sum_flags(p); }
Uint32 qrts_sum_all_trace_flags(Port* p) { return sum_flags(p); }

void qrts_set_trace_sensitive(process* p, bool on)
{
    for (QrtsTracerRef* ref = p->tracer_refs; ref; ref = ref->next)
        ref->flags = on ? ref->flags | QRTS_TRACE_FLAG_SENSITIVE : ref->flags & ~(Uint32)QRTS_TRACE_FLAG_SENSITIVE;
    // Must be set before the sum: sum_flags takes sensitivity from the old summary, so a bit left
    // here would keep the process sensitive after switching off.
    p->trace_flags = on ? QRTS_TRACE_FLAG_SENSITIVE : 0;
    qrts_sum_all_trace_flags(p);
}

static void free_tracer_ref(QrtsTracerRef* ref)
{
    qrts_tracer_update(&ref->tracer, NIL);
    if (ref->session)
        qrts_deref_trace_session(ref->session);
    qrts_free(QRTS_ALC_T_HEAP_FRAG, ref);
}

template <class T>
static void delete_ref(T* p, QrtsTracerRef* ref)
{
    // Walking the links rather than the nodes lets the head be removed like any other reference.
    for (QrtsTracerRef** link = &p->tracer_refs; *link; link = &(*link)->next)
        if (*link == ref) {
            *link = ref->next;
            break;
        }
    free_tracer_ref(ref);
    sum_flags(p);
}

void qrts_delete_tracer_ref(process* p, QrtsTracerRef* ref) { delete_ref(p, ref); }
void qrts_delete_tracer_ref(Port* p, QrtsTracerRef* ref) { delete_ref(p, ref); }

template <class T>
static Sint delete_unalive(T* p)
{
    Sint work = 0;
    // The link advances only past a kept reference; after a removal it already points at the next
    // one. Three references with one dead give 3 + 10 = 13 units of work.
    for (QrtsTracerRef** link = &p->tracer_refs; *link;) {
        QrtsTracerRef* ref = *link;
        work++;
        // Acquire: the session's state was set before it left the list.
        if (!ref->session || qthr_atomic_read_acqb(&ref->session->state) != QRTS_TRACE_SESSION_ALIVE) {
            *link = ref->next;
            free_tracer_ref(ref);
            work += 10;
        } else {
            link = &ref->next;
        }
    }
    sum_flags(p);
    return work;
}

Sint qrts_delete_unalive_trace_refs(process* p) { return delete_unalive(p); }
Sint qrts_delete_unalive_trace_refs(Port* p) { return delete_unalive(p); }

template <class T>
static void delete_all(T* p)
{
    while (QrtsTracerRef* ref = p->tracer_refs) {
        p->tracer_refs = ref->next;
        free_tracer_ref(ref);
    }
    // With the list empty the summary becomes 0, or stays the sensitive flag alone if that was
    // set.
    sum_flags(p);
}

void qrts_delete_all_trace_refs(process* p) { delete_all(p); }
void qrts_delete_all_trace_refs(Port* p) { delete_all(p); }
