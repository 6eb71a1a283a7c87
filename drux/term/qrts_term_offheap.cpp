// Releasing off-heap lists and heap fragments.
#include "drux/term/qrts_term_offheap.h"

#include "drux/bits/qrts_binary.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_node_tables.h"
#include "sys/posix/qrts_exit.h"

// Gives back the counts that heap data holds on objects outside the heap, and frees heap
// fragments. The list walk picks the release by the kind in each object's header word, and drops
// counts without freeing the list objects themselves. Freeing a fragment chain runs that walk on
// each fragment first, since the list head lies inside the memory about to go.
void qrts_cleanup_offheap_list(QrtsOffHeapHeader* first)
{
    for (QrtsOffHeapHeader* u = first; u;) {
        QrtsOffHeapHeader* next = u->next;  // read before the object may go
        switch (header_kind(u->thing_word)) {
        case BIN_REF_SUBTAG:
            qrts_bin_release(((BinRef*)u)->val);
            break;
        case REF_SUBTAG:
            qrts_bin_release(qrts_magic_binary_as_binary(((MagicRefThing*)u)->mb));
            break;
        case EXTERNAL_PID_SUBTAG:
        case EXTERNAL_PORT_SUBTAG:
        case EXTERNAL_REF_SUBTAG:
            qrts_deref_node_entry(((ExternalThing*)u)->node);
            break;
        default:
            QRTS_INTERNAL_ERROR("bad object in an off-heap list");
        }
        u = next;
    }
}

// The head keeps its old pointer, so cleaning the same list twice would drop every count twice.
void qrts_cleanup_offheap(OffHeap* oh) { qrts_cleanup_offheap_list(oh->first); }

HeapFragment* new_message_buffer(Uint words)
{
    HeapFragment* hf =
        (HeapFragment*)qrts_alloc(QRTS_ALC_T_HEAP_FRAG, sizeof(HeapFragment) + words * sizeof(Term));
    qrts_heap_frag_init(hf, words);
    return hf;
}

void free_message_buffer(HeapFragment* hf)
{
    while (hf) {
        HeapFragment* next = hf->next;
        qrts_cleanup_offheap(&hf->off_heap);
        qrts_free(QRTS_ALC_T_HEAP_FRAG, hf);
        hf = next;
    }
}
