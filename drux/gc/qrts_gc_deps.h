// What the collector needs of its neighbours: the message layer (queued
// message data, the in-queue fetch, saved messages), native-function
// records, tracing and system monitoring, and process exit. Each neighbour implements its group; until
// it exists, its stand-in in drux/standin/ does what the group does in a
// runtime that has none of its objects.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/trace/qrts_sys_monitor.h"

// ---------------------------------------------------------------------------
// Messages (drux/standin/qrts_standin_gc_msgq.cpp until they exist)

// Called with an address and a word count for every root the signal queues
// hold: the receive-marker block, and, unless the message data lives off the
// heap (and is not changing), the term, token and sender of every queued
// message whose data is on the heap and the payload of the middle queue's
// signals that carry a heap term.
typedef void (*QrtsGcRootFn)(void* arg, Term* addr, Uint words);
void qrts_gc_msgq_roots(process* p, QrtsGcRootFn fn, void* arg);

// Words of queued message data in heap fragments of their own, counted as
// young data by a collection when the message queue is on the heap, plus
// the words that decoding the queued external messages will take.
Uint qrts_gc_msgq_young_words(process* p);

// Queued messages and signals, counted for the long-collection test up to
// limit (after 1000 non-message signals the answer is limit).
Uint qrts_gc_msgq_count(process* p, Uint limit);

// Fetches the in-queue into the private queues when the message queue is
// on the heap or changing (under the message-queue lock).
void qrts_gc_fetch_signals(process* p);

// After a collection of a process whose message queue is on the heap: moves
// the queued messages' data onto the heap.
void qrts_gc_move_msgq_to_heap(process* p);

// Frees the messages saved in msg_frags (a chain of queue elements).
void qrts_gc_free_msg_frags(HeapFragment* msg_frags);

// ---------------------------------------------------------------------------
// Native-function records (drux/proc/qrts_nfunc.cpp)

// Called with the saved arguments of p's native-function record (the
// arguments of a rescheduled call, put back into the registers when it ends
// or fails), when the record holds any.
void qrts_gc_nfunc_roots(process* p, QrtsGcRootFn fn, void* arg);

// ---------------------------------------------------------------------------
// Tracing (drux/tracing/) and system monitoring
// (drux/standin/qrts_standin_gc_trace.cpp)

// Whether the process is traced for garbage_collection.
bool qrts_gc_is_traced(process* p);
// After a collection: the young words it set aside (those that were in
// heap fragments or above the high-water mark) go on counting as allocated
// for the process's call-memory measures.
void qrts_trace_gc_set_aside(process* p, Uint words);
// Those words now.
QRTS_FORCE_INLINE Uint qrts_gc_set_aside_words(const process* p)
{
    return p->heap_frag_words + (p->htop > p->high_mark ? (Uint)(p->htop - p->high_mark) : 0);
}
// A gc_minor_start, gc_minor_end, gc_major_start, gc_major_end or
// gc_max_heap_size trace event (what), with the GC information list and
// the words needed or reclaimed.
void qrts_trace_gc(process* p, Term what, Uint size);
// The system monitor's long_gc and large_heap limits and reports:
// drux/trace/qrts_sys_monitor.h.
// The report of a process that reached its max_heap_size: the logger error
// when its error_logger flag is set (drux/gc/qrts_gc_max_heap_report.cpp);
// the gc_max_heap_size trace event belongs to tracing.
void qrts_gc_report_max_heap_size(process* p, Uint total, Uint extra_young, Uint extra_old);
