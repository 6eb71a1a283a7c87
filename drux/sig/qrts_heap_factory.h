// Heap factories: building a term whose size is not known in advance, taking
// heap words from a current area and continuing in a new one when it is full.
//
// The message and garbage-collection layer owns heap factories and completes
// this module (process-heap, message, heap-fragment and temporary factories,
// closing, trimming and undoing). Until then only the static factory over a
// caller's buffer exists; the layout below is the final one.
#pragma once

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

enum QrtsHeapFactoryMode : Uint32 {
    QRTS_HEAP_FACTORY_CLOSED,
    QRTS_HEAP_FACTORY_PROC,
    QRTS_HEAP_FACTORY_MESSAGE,
    QRTS_HEAP_FACTORY_HEAP_FRAG,
    QRTS_HEAP_FACTORY_STATIC,
    QRTS_HEAP_FACTORY_TMP,
};

struct qmb_mesg;

// Lives on the caller's stack. The caller takes words at hp (after
// qrts_reserve_heap) and advances hp past what it wrote.
struct QrtsHeapFactory {
    QrtsHeapFactoryMode mode;
    process* p;
    Term* hp_start;
    Term* start_htop;
    Term* hp;
    Term* hp_end;
    qmb_mesg* message;
    HeapFragment* factory_frags;
    HeapFragment* heap_frags_saved;
    Uint heap_frags_saved_used;
    OffHeap* off_heap;  // where copied off-heap objects are linked
    OffHeap off_heap_saved;
    QrtsAlcType alloc_type;
};

// A factory over words words at buffer that never grows; off-heap objects go
// to off_heap.
void qrts_factory_static_init(QrtsHeapFactory* factory, Term* buffer, Uint words, OffHeap* off_heap);

// Undoes everything built through the factory since it was set up: the
// off-heap objects linked since then are released and the build pointer
// goes back to the start. (Static factories; the other kinds come with their
// layer.)
void qrts_factory_undo(QrtsHeapFactory* factory);

// Continues in a new area of at least words words (the slow path of
// qrts_reserve_heap); extra is the slack of a new heap fragment.
void qrts_reserve_heap__(QrtsHeapFactory* factory, Uint words, Uint extra);

// The place for words words at the factory's build pointer.
QRTS_FORCE_INLINE Term* qrts_reserve_heap(QrtsHeapFactory* factory, Uint words)
{
    if (QRTS_UNLIKELY(factory->hp + words > factory->hp_end))
        qrts_reserve_heap__(factory, words, 200);
    return factory->hp;
}
