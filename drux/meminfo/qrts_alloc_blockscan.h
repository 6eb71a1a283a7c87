// Block scans: walks over every carrier of one allocator instance that
// answer the requesting process with one reply, which the requester's side
// sends (drux/proc/qrts_alloc_requests.h sends it as a message). Allocation histograms
// count the tagged blocks by origin and memory type; carrier information
// gives per carrier its size, pool membership, blocks by allocator and a
// histogram of its free blocks.
//
// A scan runs as yielding aux work on the thread that owns the instance, in
// steps of bounded cost (8000 blocks, or one carrier under the mutex of a
// thread-safe instance), so that a large instance never stalls its thread.
// The scan's own memory comes from the C library, never from the instances
// it walks.
#pragma once

#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

struct QrtsAlcuBlockscan;

// The block scans queued on a thread, in order; its owner's alone (part of
// the thread's aux-work data, drux/proc/qrts_aux_work.h).
struct QrtsAlcuBlockscanQueue {
    QrtsAlcuBlockscan* first;
    QrtsAlcuBlockscan* last;
};

struct QrtsAuxWorkData;

// Histogram widths above this are cut to it: a size's bucket is the bit
// length of size / start, which never exceeds 63.
#define QRTS_ALCU_BLOCKSCAN_MAX_WIDTH 64

// Histogram flags.
#define QRTS_ALCU_HIST_KEEP_PIDS 1   // a process id as origin
#define QRTS_ALCU_HIST_KEEP_PORTS 2  // a port id as origin
#define QRTS_ALCU_HIST_KEEP_MFA 4    // {Module, Function, Arity} of a code address

// What a scan needs of the layers above memory, given by whoever starts it.
struct QrtsAlcuScanRequester {
    // A reply of words heap words: *hpp where to build, *ohpp the off-heap
    // list of what is built there.
    void* (*create)(Uint words, Term** hpp, OffHeap** ohpp);
    // Sends msg, built in reply, to p; the reply is consumed.
    void (*send)(process* p, void* reply, Term msg);
    // Frees a reply that is not sent.
    void (*drop)(void* reply);
    // The function a code address lies in, false when it lies in none.
    bool (*function_of)(const void* pc, Term* module, Term* function, Uint* arity);
};

// Starts a scan of the instance of allocator number alloc_no (1-12) that
// serves scheduler sched_id (0 for a kind with one instance). p gets
// {ref, UnscannedSize, [{Origin, TypeName, {C0, ..., Cwidth-1}}]}: counter i
// counts the tagged blocks whose size / start has bit length i (the last
// counter also every longer one). Returns 1 when a reply will follow, 0
// (nothing sent) when the kind is not an enabled framework kind, the
// instance does not exist or ref is not a local reference. A width beyond
// QRTS_ALCU_BLOCKSCAN_MAX_WIDTH is cut to it, a negative one taken as 0; a
// start below 1 as 1.
int qrts_alcu_gather_alloc_histograms(const QrtsAlcuScanRequester* requester, process* p, int alloc_no, int sched_id,
                                      int width, Sint start, int flags, Term ref);
// The same rules; p gets {ref, [{AllocatorName, InPool, CarrierSize,
// UnscannedSize, [{AllocatorName, Count, Size}], {F0, ..., Fwidth-1}}]}, one
// entry per carrier, where Fi counts the free blocks whose size / (2 start)
// has bit length i (at least 1, the last counter also every longer one).
int qrts_alcu_gather_carrier_info(const QrtsAlcuScanRequester* requester, process* p, int alloc_no, int sched_id,
                                  int width, Sint start, Term ref);

// The YIELD aux work: one step of the first scan queued on the calling
// thread. Returns 1 when the thread must come back at once.
int qrts_handle_yielded_alcu_blockscan(QrtsAuxWorkData* awdp);
// Empties the thread's scan queue; when its aux-work data is made.
void qrts_alcu_blockscan_init(QrtsAuxWorkData* awdp);
