// Heap factories over messages.
#include "drux/sig/qrts_message_factory.h"

#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_term_offheap.h"

// Lets a heap factory build a message's terms and settles where they end up.
// qrts_factory_message_create chooses between the receiver's heap and a separate message, while
// qrts_factory_selfcontained_message_init goes on in an existing data fragment. Both pass through
// over_message, which ties message and factory together and hands over link_fragments and discard
// as the factory's message operations. qrts_factory_trim_and_close ends the work for a result that
// forms one block and leaves other cases to qrts_factory_close. Used sizes are measured up to the
// factory's hp.
static void link_fragments(QrtsHeapFactory* factory)
{
    // The added fragments join the message: behind the inline fragment of a
    // combined message, else as its data chain; the newest gets its used
    // size.
    qmb_mesg* m = factory->message;
    HeapFragment* frags = factory->factory_frags;
    if (m->data == QRTS_MSG_DATA_INLINE) {
        HeapFragment* inl = qrts_msg_inline_frag(m);
        if (frags)
            inl->next = frags;
        else
            inl->used_size = (Uint)(factory->hp - inl->mem);
    } else {
        m->data = frags ? (UWord)frags : QRTS_MSG_DATA_NONE;
    }
    if (frags)
        frags->used_size = (Uint)(factory->hp - frags->mem);
}

static void discard(qmb_mesg* m)
{
    // The term may still be unset or half built, so an immediate takes its place before the
    // message is cleaned up.
    qrts_msg_term(m) = NIL;
    qrts_cleanup_messages(m);
}

static const QrtsFactoryMessageOps message_ops = {link_fragments, discard};

// The factory builds into m: in its inline fragment first, else its data
// chain is where the factory's own fragments start.
static void over_message(QrtsHeapFactory* factory, qmb_mesg* m)
{
    factory->message = m;
    factory->message_ops = &message_ops;
    // A message on the receiver's heap needs just the two fields above, as its factory does not
    // work in message fragments.
    if (factory->mode != QRTS_HEAP_FACTORY_MESSAGE)
        return;
    if (m->data == QRTS_MSG_DATA_INLINE)
        factory->message_frag = qrts_msg_inline_frag(m);
    else
        factory->factory_frags = qrts_msg_data_frags(m);
}

qmb_mesg* qrts_factory_message_create(QrtsHeapFactory* factory, process* rp, Uint32* proc_locksp, Uint words)
{
    Term* hp;
    qmb_mesg* m;
    OffHeap* ohp = nullptr;
    Uint32 state = rp ? qrts_proc_read_state(rp) : 0;
    if (!rp) {
        m = qrts_alloc_message(words, &hp);
        // A message of 0 words has no inline fragment to take a list from, so ohp stays null.
        if (words)
            ohp = &qrts_msg_inline_frag(m)->off_heap;
    } else {
        int on_heap;
        m = qrts_try_alloc_message_on_heap(rp, &state, proc_locksp, words, &hp, &ohp, &on_heap);
        if (on_heap) {
            QRTS_ASSERT(*proc_locksp & QRTS_PROC_LOCK_MAIN);
            // The heap is read only now, under the main lock: the message's
            // words start at the heap top as it was before them.
            qrts_factory_proc_taken_init(factory, rp, hp, words);
            over_message(factory, m);
            return m;
        }
    }
    // This must come before over_message, which tests the mode set here.
    qrts_factory_area_init(factory, QRTS_HEAP_FACTORY_MESSAGE, hp, hp + words);
    over_message(factory, m);
    factory->off_heap = ohp;
    if (ohp)
        factory->off_heap_saved = *ohp;
    return m;
}

void qrts_factory_selfcontained_message_init(QrtsHeapFactory* factory, qmb_mesg* m, Term* hp)
{
    HeapFragment* hf = qrts_msg_data_frags(m);
    qrts_factory_area_init(factory, QRTS_HEAP_FACTORY_MESSAGE, hf->mem, hf->mem + hf->alloc_size);
    // Words below hp are already taken; the area covers the whole fragment, but building goes on
    // at hp.
    factory->hp = hp;
    over_message(factory, m);
    factory->off_heap = &hf->off_heap;
    factory->off_heap_saved = hf->off_heap;
}

void qrts_factory_trim_and_close(QrtsHeapFactory* factory, Term* roots, int root_count)
{
    qmb_mesg* m = factory->message;
    if (factory->mode == QRTS_HEAP_FACTORY_MESSAGE && m->data == QRTS_MSG_DATA_INLINE && !factory->factory_frags) {
        HeapFragment* inl = qrts_msg_inline_frag(m);
        Uint used = (Uint)(factory->hp - factory->hp_start);
        if (used == 0) {
            // Nothing written: a bare message reference does.
            qrts_cleanup_offheap(&inl->off_heap);
            qrts_free(QRTS_ALC_T_MESSAGE, m);
            // The old message is gone, so the caller must read the message from the factory
            // afterwards; the shrink below may likewise move it.
            factory->message = qrts_alloc_message_ref();
        } else if (used < inl->alloc_size - inl->alloc_size / 16) {
            // Of 160 words, 149 used is below 160 - 10 and shrinks, while 150 stays. Under 16
            // words the division gives 0, so one spare word is enough.
            factory->message = qrts_realloc_shrink_message(m, used, roots, root_count);
        } else {
            inl->used_size = used;
        }
        factory->mode = QRTS_HEAP_FACTORY_CLOSED;
        return;
    }
    bool one_fragment = factory->factory_frags && !factory->factory_frags->next;
    // m is read in message mode alone, since a fragment factory need not have a message.
    bool handed_on = factory->mode == QRTS_HEAP_FACTORY_HEAP_FRAG ||
                     (factory->mode == QRTS_HEAP_FACTORY_MESSAGE && m->data != QRTS_MSG_DATA_INLINE);
    if (!one_fragment || !handed_on) {
        qrts_factory_close(factory);
        return;
    }
    HeapFragment* hf = factory->factory_frags;
    Uint used = (Uint)(factory->hp - hf->mem);
    if (used == 0) {
        free_message_buffer(hf);
        hf = nullptr;
    } else if (used != hf->alloc_size) {
        hf = qrts_resize_message_buffer(hf, used, roots, root_count);
    }
    factory->factory_frags = hf;
    if (factory->mode == QRTS_HEAP_FACTORY_MESSAGE)
        m->data = hf ? (UWord)hf : QRTS_MSG_DATA_NONE;
    factory->mode = QRTS_HEAP_FACTORY_CLOSED;
}
