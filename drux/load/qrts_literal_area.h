// The release of literal areas. Purging frees a module's code but not at
// once its literals, which processes may still refer to: the area is
// queued for release and handed to the literal area collector, a system
// process written in the language. For each area the collector asks every
// process to copy what it uses out of it (a message-queue pass, then a
// check and a copying collection where needed), and then switches the area
// out: it flips the phase of the per-scheduler reader blocks and frees the
// area once every block of the old phase has ended.
//
// An area passes through: queued (a FIFO under the release mutex) -> copy
// area (processes copy out of it) -> switched out (readers that started in
// the old phase may still use it) -> released. The copy area may be refilled
// from the queue while the switch waits for blocks to drain, so copying the
// next area overlaps with draining the previous one; the phase flips only
// when no switch is in progress, so one area at a time is switched out.
#pragma once

#include <atomic>

#include "drux/qmb_process.h"
#include "drux/term/qrts_code_info.h"

// The literal area collector; set by start-up when it spawns it, null
// before. Only it may call the built-in functions below.
extern process* qrts_literal_area_collector;

// The area whose literals processes are copying out, or null. Written only
// by the collector, read by processes and system tasks without a lock:
// after every change the collector waits for thread progress before it
// asks anyone to copy, so every scheduler sees the new value first.
extern std::atomic<QrtsLiteralArea*> qrts_copy_literal_area__;

// The release state, with one pair of reader-block counters for each of
// the normal schedulers; once at start-up, with the schedulers' data.
void qrts_init_release_literal_areas(int schedulers);
// The export the collector waits in for copy_literals between scans
// (qrts_internal:wait_release_literal_area_switch/1); once the export
// table exists.
void qrts_init_release_literal_area_switch(void);

// Queues an area for release and tells the collector (copy_literals, from
// c_p or, without one, from system). Any thread.
void qrts_queue_release_literals(process* c_p, QrtsLiteralArea* area);

// Debug walks over the literal areas that terms outside process heaps may
// still refer into (the census of node and distribution references), run
// while thread progress is blocked. One walk visits each area once: the
// walker records each area it passes to fn and asks before passing one
// (qrts_debug_have_accessed_literal_area / _save_, kept by the walker that
// started the walk, drux/load/qrts_persistent_term.h).
typedef void (*QrtsLiteralAreaOffHeapFn)(OffHeap* off_heap, void* arg);
// Calls fn with a temporary off-heap head (the area's first object,
// overhead 0) of every area on its way out: queued, being copied out of,
// being switched out; areas already visited in the walk are skipped.
void qrts_debug_foreach_release_literal_area_off_heap(QrtsLiteralAreaOffHeapFn fn, void* arg);
// Whether the walk under way has passed area already; records that it has.
bool qrts_debug_have_accessed_literal_area(const QrtsLiteralArea* area);
void qrts_debug_save_accessed_literal_area(const QrtsLiteralArea* area);

// A reader block: while one lasts, no literal area that is switched out
// after it began is freed. The token (scheduler number - 1 | phase << 16 |
// 0xFED00000) ends it. Blocks are taken on normal scheduler threads; any
// other thread counts on the first scheduler's counters.
UWord qrts_block_release_literal_area(void);
void qrts_unblock_release_literal_area(UWord token);

// qrts_literal_area_collector:send_copy_request/3 (To, ReqId, Action), which
// asks To to copy out of the copy area (init: its message queue, then the
// answer whether its heap needs a collection; check_gc and need_gc: that
// collection, checked first or not), and release_area_switch/0, the
// collector's state machine: true when a new copy area was taken (ask every
// process to copy, then call again), false when nothing is left to
// release.
Term qrts_literal_area_collector_send_copy_request_3(process* c_p, Term* args, QrtsCodePtr I);
Term qrts_literal_area_collector_release_area_switch_0(process* c_p, Term* args, QrtsCodePtr I);
