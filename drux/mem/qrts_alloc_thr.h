// Binding threads to allocator instances.
//
// A thread of the runtime that has instances of its own (a scheduler, or a
// thread registered as delayed-dealloc handler) keeps a QrtsThrAllocData
// under the key "qrts_alc_data_key": its instance index, and per allocator
// number its own instance of each thread-preferred kind. Every other thread
// uses instance index 0.
//
// Blocks that other threads free into this thread's instances travel through
// the instances' delayed-dealloc queues. The owner frees them a few at a time
// inside its own allocator calls and in bulk in
// qrts_alloc_handle_delayed_dealloc, the entry its scheduler calls from the
// DD aux work.
#pragma once

#include "drux/mem/qrts_alloc.h"
#include "drux/thr/qrts_thr_progress.h"
#include "threads/include/internal/qthread.h"

struct QrtsThrAllocData {
    QrtsAllctr* pref_allctr[QRTS_ALC_A_COUNT];  // own thread-preferred instances; 0 unused
    int delayed_dealloc_handler;  // frees what others queue on its instances
    int pref_ix;                  // index into every kind's instance array
};

extern qthr_tsd_key qrts_thr_alloc_data_key;
// The same record as the key's value, read on every allocator call without
// the key lookup; set with the key, by the binding functions below only.
extern constinit thread_local QrtsThrAllocData* qrts_thr_alloc_data_fast;
// Its pref_ix (0 without a record), which every thread-preferred allocator
// call reads: one load instead of a test and two; set with the record.
extern constinit thread_local int qrts_thr_alloc_ix_fast;

// Creates the key; once, by qrts_alloc_init.
void qrts_alloc_thr_init(void);

QRTS_FORCE_INLINE QrtsThrAllocData* qrts_thr_alloc_data(void)
{
    return qrts_thr_alloc_data_fast;
}

// The calling thread's instance index: 0 without allocator data.
QRTS_FORCE_INLINE int qrts_thr_alloc_ix(void)
{
    return qrts_thr_alloc_ix_fast;
}

// Binds the calling thread to instance index ix: as the delayed-dealloc
// handler of its instances when handler is set, with its thread-preferred
// instances when own_instances is set; keeps tad under the key.
void qrts_alloc_bind_thread(QrtsThrAllocData* tad, int ix, int handler, int own_instances);

// Binds the calling thread as the delayed-dealloc handler of instance index
// ix of every thread-preferred kind, and keeps tad under the key.
void qrts_alloc_register_delayed_dealloc_handler_thread(QrtsThrAllocData* tad, int ix);

// The delayed-dealloc aux work: frees a bounded number of blocks queued on
// each of the thread's instances and releases the carriers whose thread
// progress has come. Returns whether anything was done. *need_thr_prgr is set
// when work waits for thread progress to reach *thr_prgr_p (the earliest
// such value), *more_work when the bound stopped it; the caller comes back
// then (DD_THR_PRGR and DD aux work).
int qrts_alloc_handle_delayed_dealloc(QrtsThrAllocData* tad, int* need_thr_prgr, QrtsThrPrgrVal* thr_prgr_p,
                                      int* more_work);

// The fixed-size shrink aux work of instance index ix of fix_alloc (of its
// single instance only for ix 0); returns the aux-work flags still needed.
unsigned qrts_alloc_fix_alloc_shrink(int ix, unsigned flags);

// The check that the calling thread's temp_alloc instance holds no block:
// stores the instance and returns the check when temp_alloc has an instance
// per thread, else stores null and returns a check that does nothing.
typedef void (*QrtsAlcuVerifyUnusedFn)(QrtsAllctr*);
QrtsAlcuVerifyUnusedFn qrts_alloc_get_verify_unused_temp_alloc(QrtsAllctr** allctr);
