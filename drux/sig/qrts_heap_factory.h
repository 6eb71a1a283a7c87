// Heap factories: building a term whose size is not known in advance,
// taking heap words from a current area and continuing in a new heap
// fragment when it is full. Afterwards a factory is closed (the unused rest
// given back), trimmed, or undone (everything built released). Where the
// words come from is the factory's mode: a process heap, a message, a given
// heap fragment, a fixed buffer or a temporary buffer.
//
// Life cycle: init (modes 1-5, or 0 for a dummy) -> any number of
// reservations -> exactly one of close, trim-and-close or undo -> mode 0. A
// process-heap factory holds the heap from init to close: the process's
// htop already points behind the area, so nothing else may allocate on that
// heap meanwhile.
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

// The whole free heap of the process (its htop moves behind it at once).
void qrts_factory_proc_init(QrtsHeapFactory* factory, process* p);
// Exactly words words of the process: on its heap when they fit, else in a
// heap fragment. Returns their start.
Term* qrts_factory_proc_prealloc_init(QrtsHeapFactory* factory, process* p, Uint words);
// The words of fragment (which the factory then owns until it is closed).
void qrts_factory_heap_frag_init(QrtsHeapFactory* factory, HeapFragment* fragment);
// A message of words words for receiver (null: none), as the local send
// builds one: on the receiver's heap when it can be had (the factory is
// then a process-heap factory, and QRTS_PROC_LOCK_MAIN is added to
// *receiver_locks), else off its heap.
qmb_mesg* qrts_factory_message_create(QrtsHeapFactory* factory, process* receiver, Uint32* receiver_locks,
                                      Uint words);
// The data fragment of message, building from hp on.
void qrts_factory_selfcontained_message_init(QrtsHeapFactory* factory, qmb_mesg* message, Term* hp);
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
// Closes a factory whose result is handed on as one block: the fragment or
// combined message shrinks to what was used (rebasing the root_count terms
// at roots when it moves); one that holds nothing is freed.
void qrts_factory_trim_and_close(QrtsHeapFactory* factory, Term* roots, int root_count);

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
