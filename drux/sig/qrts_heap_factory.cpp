// Heap factories: the static factory.
#include "drux/sig/qrts_heap_factory.h"

#include "drux/term/qrts_term_offheap.h"
#include "sys/posix/qrts_exit.h"

void qrts_factory_static_init(QrtsHeapFactory* factory, Term* buffer, Uint words, OffHeap* off_heap)
{
    *factory = QrtsHeapFactory{};
    factory->mode = QRTS_HEAP_FACTORY_STATIC;
    factory->hp_start = buffer;
    factory->hp = buffer;
    factory->hp_end = buffer + words;
    factory->off_heap = off_heap;
    factory->off_heap_saved = *off_heap;
}

void qrts_reserve_heap__(QrtsHeapFactory* factory, Uint words, Uint extra)
{
    switch (factory->mode) {
    case QRTS_HEAP_FACTORY_CLOSED:
    case QRTS_HEAP_FACTORY_STATIC:
        // These never grow: the caller sized the buffer for everything.
        QRTS_INTERNAL_ERROR("a fixed heap factory ran out of words");
    default:
        QRTS_INTERNAL_ERROR("growing heap factories is not implemented");
    }
}

void qrts_factory_undo(QrtsHeapFactory* factory)
{
    if (factory->mode != QRTS_HEAP_FACTORY_STATIC)
        QRTS_INTERNAL_ERROR("undoing this kind of heap factory is not implemented");
    // The objects linked since set-up are those in front of the saved head.
    OffHeap* oh = factory->off_heap;
    QrtsOffHeapHeader* stop = factory->off_heap_saved.first;
    QrtsOffHeapHeader* first = oh->first;
    if (first != stop) {
        QrtsOffHeapHeader* last = first;
        while (last->next != stop)
            last = last->next;
        last->next = nullptr;
        qrts_cleanup_offheap_list(first);
    }
    *oh = factory->off_heap_saved;
    factory->hp = factory->hp_start;
}
