// Trace events of ports: opened and closed, operations that reach a port,
// messages it sends and its scheduling, each delivered through every
// tracer reference of the port whose flags ask for it, after the tracer's
// gate. The port is locked throughout, so its references stay as they are.
#include <sys/uio.h>

#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/bits/qrts_bits.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/tracing/qrts_trace_events.h"
#include "drux/tracing/qrts_tracing.h"

// Calls the event's tracer for every reference of prt whose flags have
// flag (with all_of, every bit of it) and whose gate lets it through. Send
// events also need the session's send pattern on; match specifications
// of the pattern are for processes and not run here.
static void port_event(Port* prt, Uint32 flag, bool all_of, int kind, Term tag, Term msg, Term extra)
{
    for (QrtsTracerRef *ref = prt->tracer_refs, *next; ref; ref = next) {
        next = ref->next;  // the gate may drop ref
        if (all_of ? (ref->flags & flag) != flag : !(ref->flags & flag))
            continue;
        if (ref->tracer == NIL)
            continue;
        // Relaxed: see the session's patterns_off.
        if (kind == QRTS_TRACE_EV_SEND && ref->session &&
            (qthr_atomic_read(&ref->session->patterns_off) & QRTS_TRACE_PATTERN_SEND_OFF))
            continue;
        if (!qrts_is_tracer_ref_enabled(prt, ref, kind, tag))
            continue;
        qrts_send_to_tracer(nullptr, ref->tracer, ref->flags, kind, tag, prt->id, msg, extra);
    }
}

void qrts_trace_port_open(Port* prt, Term opener, Term driver)
{
    port_event(prt, QRTS_TRACE_FLAG_PORTS, false, QRTS_TRACE_EV_PORTS, am_open, opener, driver);
}

void qrts_trace_port(Port* prt, Term tag, Term data, Uint32 mask)
{
    port_event(prt, mask, true, QRTS_TRACE_EV_PORTS, tag, data, THE_NON_VALUE);
}

void qrts_trace_port_receive(Port* prt, Term from, Term op, Term payload)
{
    Term hp[3 + 3];
    Term what = payload == THE_NON_VALUE ? op : qrts_tuple2(hp + 3, op, payload);
    port_event(prt, QRTS_TRACE_FLAG_RECEIVE, false, QRTS_TRACE_EV_RECEIVE, am_receive, qrts_tuple2(hp, from, what),
               THE_NON_VALUE);
}

// Binaries of the bytes of an operation, built in a temporary area: on it
// when short, else a reference to a copy in a Binary of its own, which the
// area's off-heap list holds until the area goes.
struct BytesArea {
    Term* words;
    Term* hp;
    OffHeap off_heap;
};

static Uint binary_words(Uint size)
{
    return size <= QRTS_HEAP_BITS_LIMIT_BYTES ? heap_bits_size(size * 8) : QRTS_REFC_BITS_SIZE;
}

static void bytes_area_init(BytesArea* area, Uint words)
{
    area->words = area->hp = (Term*)qrts_alloc(QRTS_ALC_T_TMP, (words ? words : 1) * sizeof(Term));
    area->off_heap = OffHeap{};
}

static Term put_binary(BytesArea* area, const byte* bytes, Uint size)
{
    if (size <= QRTS_HEAP_BITS_LIMIT_BYTES) {
        Term bin = make_boxed((Term*)qrts_heap_bits_copy(area->hp, bytes, 0, size * 8));
        area->hp += heap_bits_size(size * 8);
        return bin;
    }
    Binary* bin = qrts_bin_nrml_alloc(size);
    memcpy(bin->orig_bytes, bytes, size);
    return qrts_wrap_refc_bitstring(&area->off_heap.first, &area->off_heap.overhead, &area->hp, bin,
                                    (byte*)bin->orig_bytes, 0, size * 8);
}

static void bytes_area_free(BytesArea* area)
{
    qrts_cleanup_offheap(&area->off_heap);
    qrts_free(QRTS_ALC_T_TMP, area->words);
}

void qrts_trace_port_receive_bytes(Port* prt, Term from, Term op, const byte* bytes, Uint size)
{
    BytesArea area;
    bytes_area_init(&area, binary_words(size));
    qrts_trace_port_receive(prt, from, op, put_binary(&area, bytes, size));
    bytes_area_free(&area);
}

void qrts_trace_port_receive_iov(Port* prt, Term from, const struct iovec* iov, int n)
{
    Uint words = 0;
    for (int i = 0; i < n; i++)
        if (iov[i].iov_len)
            words += binary_words(iov[i].iov_len) + 2;
    BytesArea area;
    bytes_area_init(&area, words);
    Term list = NIL;
    for (int i = n - 1; i >= 0; i--) {
        if (!iov[i].iov_len)
            continue;
        Term bin = put_binary(&area, (const byte*)iov[i].iov_base, iov[i].iov_len);
        list = CONS(area.hp, bin, list);
        area.hp += 2;
    }
    qrts_trace_port_receive(prt, from, am_command, list);
    bytes_area_free(&area);
}

void qrts_trace_port_receive_numbered(Port* prt, Term from, Term op, unsigned int command, const byte* bytes,
                                      Uint size)
{
    BytesArea area;
    bytes_area_init(&area, binary_words(size) + 3);
    Term bin = put_binary(&area, bytes, size);
    qrts_trace_port_receive(prt, from, op, qrts_tuple2(area.hp, make_small((Sint)command), bin));
    bytes_area_free(&area);
}

void qrts_trace_port_send(Port* prt, Term to, Term msg, bool exists)
{
    port_event(prt, QRTS_TRACE_FLAG_SEND, false, QRTS_TRACE_EV_SEND, exists ? am_send : am_send_to_non_existing_process,
               msg, to);
}

void qrts_trace_sched_ports(Port* prt, Term tag, Term where)
{
    port_event(prt, QRTS_TRACE_FLAG_RUNNING_PORTS, false, QRTS_TRACE_EV_RUNNING_PORTS, tag, where, THE_NON_VALUE);
}
