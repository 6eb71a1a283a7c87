// Heap factories: building a term whose size is not known in advance,
// taking heap words from a current area and continuing in a new heap
// fragment when it is full. Afterwards a factory is closed (the unused rest
// given back), trimmed, or undone (everything built released). Where the
// words come from is the factory's mode: a process heap, a message, a given
// heap fragment, a fixed buffer or a temporary buffer. Factories over a
// message are made by the message layer (drux/sig/qrts_message_factory.h),
// which alone knows a message's layout: it gives such a factory the
// operations that close and undo it.
//
// Life cycle: init (modes 1-5, or 0 for a dummy) -> any number of
// reservations -> exactly one of close, trim-and-close or undo -> mode 0. A
// process-heap factory holds the heap from init to close: the process's
// htop already points behind the area, so nothing else may allocate on that
// heap meanwhile.
#pragma once

#include "drux/mem/qrts_alloc.h"
#include "drux/qmb_process.h"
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
struct QrtsHeapFactory;

// What closing and undoing a factory over a message need of the message:
// set with the message by its constructor, null in every other factory.
struct QrtsFactoryMessageOps {
    // The fragments the factory added join the message (closing).
    void (*link_fragments)(QrtsHeapFactory* factory);
    // Frees the message with everything built in it (undoing).
    void (*discard)(qmb_mesg* message);
};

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
    const QrtsFactoryMessageOps* message_ops;  // with message
    // The message's own fragment the factory starts in (a combined
    // message's), null when none; the factory's fragments follow it.
    HeapFragment* message_frag;
    HeapFragment* factory_frags;
    HeapFragment* heap_frags_saved;
    Uint heap_frags_saved_used;
    OffHeap* off_heap;  // where copied off-heap objects are linked
    OffHeap off_heap_saved;
    QrtsAlcType alloc_type;
};

// The whole free heap of the process (its htop moves behind it at once).
void qrts_factory_proc_init(QrtsHeapFactory* factory, process* p);
// Exactly words words of the process: on its heap when they fit, else in a
// heap fragment. Returns their start.
Term* qrts_factory_proc_prealloc_init(QrtsHeapFactory* factory, process* p, Uint words);
// The words of fragment (which the factory then owns until it is closed).
void qrts_factory_heap_frag_init(QrtsHeapFactory* factory, HeapFragment* fragment);
// A process-heap factory whose first words words, at hp, the caller took
// from p's heap top: undoing it gives them back.
void qrts_factory_proc_taken_init(QrtsHeapFactory* factory, process* p, Term* hp, Uint words);
// For the constructors of other layers: a factory of mode building at
// start..end, every other field cleared.
void qrts_factory_area_init(QrtsHeapFactory* factory, QrtsHeapFactoryMode mode, Term* start, Term* end);
// A factory over words words at buffer that never grows; off-heap objects go
// to off_heap.
void qrts_factory_static_init(QrtsHeapFactory* factory, Term* buffer, Uint words, OffHeap* off_heap);
// The buffer first, then fragments of alloc_type; off-heap objects go to the
// factory's own list. Closing a temporary factory undoes it.
void qrts_factory_tmp_init(QrtsHeapFactory* factory, Term* buffer, Uint words, QrtsAlcType alloc_type);
// Builds nothing.
void qrts_factory_dummy_init(QrtsHeapFactory* factory);

// Gives back the unused rest and hands the added fragments to the process,
// the message or the caller.
void qrts_factory_close(QrtsHeapFactory* factory);
// Releases everything built through the factory since it was set up.
void qrts_factory_undo(QrtsHeapFactory* factory);

// Continues in a new area of at least words words (the slow path of
// qrts_reserve_heap); extra is the slack of a new heap fragment.
void qrts_reserve_heap__(QrtsHeapFactory* factory, Uint words, Uint extra);

// The place for words words at the factory's build pointer.
QRTS_FORCE_INLINE Term* qrts_reserve_heap(QrtsHeapFactory* factory, Uint words)
{
    if (QRTS_UNLIKELY((Uint)(factory->hp_end - factory->hp) < words))
        qrts_reserve_heap__(factory, words, 200);
    return factory->hp;
}
