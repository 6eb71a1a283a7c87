// Heap factories.
#include "drux/sig/qrts_heap_factory.h"

#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/posix/qrts_exit.h"

// Gives code that builds terms one way to get words, whether they lie on a process's heap, in heap
// fragments, in a message or in a caller's buffer. A set-up function picks the mode, records what
// an undo needs and opens an area; the builder writes at hp and moves it towards hp_end. When the
// area is too small, qrts_reserve_heap__ opens another in the modes that can grow. Closing,
// undoing or trimming ends the work and leaves the mode at QRTS_HEAP_FACTORY_CLOSED, so that a
// further close or undo does nothing.
static void factory_reset(QrtsHeapFactory* factory, QrtsHeapFactoryMode mode)
{
    *factory = QrtsHeapFactory{};
    factory->mode = mode;
    factory->alloc_type = QRTS_ALC_T_HEAP_FRAG;
}

static void set_area(QrtsHeapFactory* factory, Term* start, Term* end)
{
    factory->hp = factory->hp_start = start;
    factory->hp_end = end;
}

// What a process-heap factory must restore when it is undone.
static void save_proc(QrtsHeapFactory* factory, process* p)
{
    // Runs before the factory takes words; qrts_factory_message_create, which calls it afterwards,
    // corrects start_htop itself. The used size is kept beside the newest fragment because that
    // fragment may gain words without a new one being linked.
    factory->p = p;
    factory->start_htop = p->htop;
    factory->heap_frags_saved = p->heap_frags;
    factory->heap_frags_saved_used = p->heap_frags ? p->heap_frags->used_size : 0;
    factory->off_heap = &p->off_heap;
    factory->off_heap_saved = p->off_heap;
    factory->alloc_type = (QrtsAlcType)0;
}

// The difference is signed because a gap smaller than the reserve gives a negative number, which
// as Uint would look like a huge room. Without a heap the answer is 0, so a request for words goes
// to a fragment.
static Uint heap_room(process* p)
{
    if (!p->heap)
        return 0;
    Sint room = (p->stop - p->htop) - QRTS_HEAP_TOP_RESERVE;
    return room < 0 ? 0 : (Uint)room;
}

// Takes the whole free heap below the reserve by moving htop to its end; closing must give the
// rest back before the heap top is of use to others. If the gap lies within the reserve, the area
// is empty and the first words come through qrts_reserve_heap__.
void qrts_factory_proc_init(QrtsHeapFactory* factory, process* p)
{
    factory_reset(factory, QRTS_HEAP_FACTORY_PROC);
    save_proc(factory, p);
    Term* end = p->stop - QRTS_HEAP_TOP_RESERVE;
    if (end < p->htop)
        end = p->htop;
    set_area(factory, p->htop, end);
    p->htop = end;
}

// words words of the process: at its heap top when they fit, else in a
// heap fragment with extra spare words.
static Term* proc_words(process* p, Uint words, Uint extra)
{
    if (heap_room(p) >= words) {
        Term* hp = p->htop;
        p->htop += words;
        return hp;
    }
    return qrts_heap_alloc(p, words, extra);
}

// The state is saved before the words are taken, so an undo takes these back too, whether they
// came from the heap top or from a fragment.
Term* qrts_factory_proc_prealloc_init(QrtsHeapFactory* factory, process* p, Uint words)
{
    factory_reset(factory, QRTS_HEAP_FACTORY_PROC);
    save_proc(factory, p);
    Term* hp = proc_words(p, words, 0);
    set_area(factory, hp, hp + words);
    return hp;
}

// The factory takes the fragment over: an undo frees it, and so does growth when nothing was
// written to it. After growth the newest fragment heads the chain, so the result is factory_frags
// rather than the fragment passed in.
void qrts_factory_heap_frag_init(QrtsHeapFactory* factory, HeapFragment* fragment)
{
    factory_reset(factory, QRTS_HEAP_FACTORY_HEAP_FRAG);
    set_area(factory, fragment->mem, fragment->mem + fragment->alloc_size);
    factory->factory_frags = fragment;
    factory->off_heap = &fragment->off_heap;
    factory->off_heap_saved = fragment->off_heap;
}

// Without a receiver, or with an off-heap queue, the words lie in the message's own block.
// Otherwise the allocation decides between the receiver's heap, that block and a separate
// fragment. On the heap the factory works as a process-heap one but still keeps the message, so
// that an undo can release it.
qmb_mesg* qrts_factory_message_create(QrtsHeapFactory* factory, process* rp, Uint32* proc_locksp, Uint words)
{
    factory_reset(factory, QRTS_HEAP_FACTORY_MESSAGE);
    Term* hp;
    qmb_mesg* m;
    Uint32 state = rp ? qrts_proc_read_state(rp) : 0;
    if (!rp || (state & QRTS_PSFLG_OFF_HEAP_MSGQ)) {
        m = qrts_alloc_message(words, &hp);
        factory->off_heap = words ? &qrts_msg_inline_frag(m)->off_heap : nullptr;
    } else {
        OffHeap* ohp;
        int on_heap;
        m = qrts_try_alloc_message_on_heap(rp, &state, proc_locksp, words, &hp, &ohp, &on_heap);
        if (on_heap) {
            QRTS_ASSERT(*proc_locksp & QRTS_PROC_LOCK_MAIN);
            // The heap is read only now, under the main lock: the message's
            // words start at the heap top as it was before them.
            factory->mode = QRTS_HEAP_FACTORY_PROC;
            save_proc(factory, rp);
            factory->start_htop = hp;
        } else {
            // An inline fragment is part of the message's allocation and must not be freed by
            // itself, so factory_frags lists only fragments with a block of their own.
            factory->factory_frags = qrts_msg_data_frags(m) == qrts_msg_inline_frag(m) ? nullptr
                                                                                          : qrts_msg_data_frags(m);
            factory->off_heap = ohp;
        }
    }
    factory->message = m;
    factory->alloc_type = QRTS_ALC_T_HEAP_FRAG;
    if (factory->off_heap && factory->mode == QRTS_HEAP_FACTORY_MESSAGE)
        factory->off_heap_saved = *factory->off_heap;
    set_area(factory, hp, hp + words);
    return m;
}

// Continues in a message that already has a data fragment, with hp as the next free word. hp_start
// stays at the fragment's first word, so the words before hp count as used when the message is
// trimmed.
void qrts_factory_selfcontained_message_init(QrtsHeapFactory* factory, qmb_mesg* m, Term* hp)
{
    factory_reset(factory, QRTS_HEAP_FACTORY_MESSAGE);
    HeapFragment* hf = qrts_msg_data_frags(m);
    if (m->data != QRTS_MSG_DATA_INLINE)
        factory->factory_frags = hf;
    factory->message = m;
    set_area(factory, hf->mem, hf->mem + hf->alloc_size);
    factory->hp = hp;
    factory->off_heap = &hf->off_heap;
    factory->off_heap_saved = hf->off_heap;
}

// The buffer stays the caller's and cannot grow. Closing changes nothing in it; an undo releases
// the objects linked since set-up and moves hp back to the start.
void qrts_factory_static_init(QrtsHeapFactory* factory, Term* buffer, Uint words, OffHeap* off_heap)
{
    factory_reset(factory, QRTS_HEAP_FACTORY_STATIC);
    set_area(factory, buffer, buffer + words);
    factory->off_heap = off_heap;
    factory->off_heap_saved = *off_heap;
}

// Fragments added by growth are allocated as alloc_type, while the buffer itself is not freed
// here. As off_heap points into the factory structure, an open factory must not be copied
// elsewhere.
void qrts_factory_tmp_init(QrtsHeapFactory* factory, Term* buffer, Uint words, QrtsAlcType alloc_type)
{
    factory_reset(factory, QRTS_HEAP_FACTORY_TMP);
    set_area(factory, buffer, buffer + words);
    factory->alloc_type = alloc_type;
    // Its own list: the pair that would hold the saved state starts empty
    // and holds the objects instead.
    factory->off_heap = &factory->off_heap_saved;
}

void qrts_factory_dummy_init(QrtsHeapFactory* factory) { factory_reset(factory, QRTS_HEAP_FACTORY_CLOSED); }

// ---------------------------------------------------------------------------
// Growing

// A process-heap factory gives back the unused rest of its area: the heap
// top, or the used size of the process's newest fragment.
static void proc_give_back(QrtsHeapFactory* factory)
{
    process* p = factory->p;
    // An area ending at htop was the last one taken from the heap, so lowering htop returns its
    // rest. Otherwise the area must lie in the newest fragment.
    if (factory->hp >= p->heap && factory->hp <= p->htop && factory->hp_end == p->htop) {
        p->htop = factory->hp;
        return;
    }
    HeapFragment* hf = p->heap_frags;
    QRTS_ASSERT(hf && factory->hp >= hf->mem && factory->hp <= hf->mem + hf->used_size);
    Uint used = (Uint)(factory->hp - hf->mem);
    // heap_frag_words drops by the same amount as used_size: with 50 words used and 30 written,
    // both lose 20. The subtraction comes first because it needs the old used_size.
    p->heap_frag_words -= hf->used_size - used;
    hf->used_size = used;
}

static void free_fragment(QrtsHeapFactory* factory, HeapFragment* hf)
{
    qrts_cleanup_offheap(&hf->off_heap);
    qrts_free(factory->alloc_type, hf);
}

// The fragment the factory builds in now, or null (a caller's buffer, or a
// message reference without data).
static HeapFragment* current_fragment(QrtsHeapFactory* factory)
{
    // Added fragments are newer than the inline one, so they are looked at first.
    if (factory->factory_frags)
        return factory->factory_frags;
    if (factory->mode == QRTS_HEAP_FACTORY_MESSAGE && factory->message->data == QRTS_MSG_DATA_INLINE)
        return qrts_msg_inline_frag(factory->message);
    return nullptr;
}

// The new area need not adjoin the old one, so the builder must go on from factory->hp. In the
// fragment modes it holds words + extra, in process mode just words.
void qrts_reserve_heap__(QrtsHeapFactory* factory, Uint words, Uint extra)
{
    switch (factory->mode) {
    case QRTS_HEAP_FACTORY_PROC: {
        // Giving back first lets the new area reuse the rest: with an area from 80 to 100 and hp
        // at 90, htop falls to 90 and the next words start there.
        proc_give_back(factory);
        Term* hp = proc_words(factory->p, words, extra);
        set_area(factory, hp, hp + words);
        return;
    }
    case QRTS_HEAP_FACTORY_MESSAGE:
    case QRTS_HEAP_FACTORY_HEAP_FRAG:
    case QRTS_HEAP_FACTORY_TMP:
        break;
    default:
        // These never grow: the caller sized the buffer for everything.
        QRTS_INTERNAL_ERROR("a fixed heap factory ran out of words");
    }

    // The off-heap list normally stays with the fragment that first held it, and objects in later
    // fragments join it. It has to move only if there is none yet or its fragment is freed below.
    bool moved_list = factory->off_heap == nullptr;
    HeapFragment* cur = current_fragment(factory);
    if (cur) {
        // Closing sets the size of just the fragment in use at that time, so this one's must be
        // recorded before the factory leaves it.
        cur->used_size = (Uint)(factory->hp - cur->mem);
        if (cur->used_size == 0 && cur == factory->factory_frags) {
            // Nothing went into it: it goes.
            factory->factory_frags = cur->next;
            moved_list = factory->off_heap == &cur->off_heap;
            if (factory->message && factory->message->data == (UWord)cur)
                factory->message->data = QRTS_MSG_DATA_NONE;
            cur->next = nullptr;
            free_fragment(factory, cur);
        }
    }
    Uint size = words + extra;
    HeapFragment* hf = (HeapFragment*)qrts_alloc(factory->alloc_type, sizeof(HeapFragment) + size * sizeof(Term));
    qrts_heap_frag_init(hf, size);
    hf->next = factory->factory_frags;
    factory->factory_frags = hf;
    // off_heap would otherwise still be null or point into the fragment just freed.
    if (moved_list) {
        factory->off_heap = &hf->off_heap;
        factory->off_heap_saved = hf->off_heap;
    }
    if (factory->message && factory->message->data == QRTS_MSG_DATA_NONE)
        factory->message->data = (UWord)hf;
    set_area(factory, hf->mem, hf->mem + size);
}

// ---------------------------------------------------------------------------
// Closing, undoing, trimming

// The added fragments join the message: behind the inline fragment of a
// combined message, else as its data chain; the newest gets its used size.
static void message_link_fragments(QrtsHeapFactory* factory)
{
    qmb_mesg* m = factory->message;
    HeapFragment* frags = factory->factory_frags;
    if (m->data == QRTS_MSG_DATA_INLINE) {
        HeapFragment* inl = qrts_msg_inline_frag(m);
        // With added fragments hp no longer points into the inline one, whose used size was
        // recorded when the factory grew out of it.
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

void qrts_factory_close(QrtsHeapFactory* factory)
{
    switch (factory->mode) {
    case QRTS_HEAP_FACTORY_PROC:
        if (factory->hp != factory->hp_end)
            proc_give_back(factory);
        break;
    case QRTS_HEAP_FACTORY_MESSAGE:
        message_link_fragments(factory);
        break;
    case QRTS_HEAP_FACTORY_HEAP_FRAG:
        // Older fragments in the chain got their used size in qrts_reserve_heap__.
        factory->factory_frags->used_size = (Uint)(factory->hp - factory->factory_frags->mem);
        break;
    case QRTS_HEAP_FACTORY_TMP:
        // The caller has copied out what it needed.
        qrts_factory_undo(factory);
        break;
    default:
        break;
    }
    factory->mode = QRTS_HEAP_FACTORY_CLOSED;
}

// Cuts the objects linked since set-up off the list and releases them; the
// list is as it was then.
static void roll_back_off_heap(QrtsHeapFactory* factory)
{
    // New objects are linked at the front, so the walk stops at the saved first one. If A, B was
    // saved and the list is now D, C, A, B, the cut comes after C: D and C are released and A, B
    // remains.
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
}

void qrts_factory_undo(QrtsHeapFactory* factory)
{
    switch (factory->mode) {
    case QRTS_HEAP_FACTORY_HEAP_FRAG:
    case QRTS_HEAP_FACTORY_TMP: {
        // The list is cleaned and then emptied because it may belong to one of the fragments freed
        // next, and free_fragment would release the same objects again.
        qrts_cleanup_offheap(factory->off_heap);
        factory->off_heap->first = nullptr;
        factory->off_heap->overhead = 0;
        for (HeapFragment* hf = factory->factory_frags; hf;) {
            HeapFragment* next = hf->next;
            free_fragment(factory, hf);
            hf = next;
        }
        factory->factory_frags = nullptr;
        break;
    }
    case QRTS_HEAP_FACTORY_STATIC:
        roll_back_off_heap(factory);
        factory->hp = factory->hp_start;
        break;
    case QRTS_HEAP_FACTORY_PROC: {
        // This comes before memory is given up, as the walk reads object headers that lie in the
        // words about to be freed.
        roll_back_off_heap(factory);
        process* p = factory->p;
        while (p->heap_frags != factory->heap_frags_saved) {
            HeapFragment* hf = p->heap_frags;
            p->heap_frags = hf->next;
            p->heap_frag_words -= hf->used_size;
            hf->next = nullptr;
            free_message_buffer(hf);
        }
        if (HeapFragment* hf = p->heap_frags) {
            // The fragment that was newest at set-up stays but loses what was added: if it had 40
            // words used and now has 65, both counts drop by 25.
            p->heap_frag_words -= hf->used_size - factory->heap_frags_saved_used;
            hf->used_size = factory->heap_frags_saved_used;
        }
        p->htop = factory->start_htop;
        if (factory->message) {
            // The term may refer to heap words that were just taken back, so it is replaced before
            // the message is cleaned up.
            qrts_msg_term(factory->message) = NIL;
            qrts_cleanup_messages(factory->message);
        }
        break;
    }
    case QRTS_HEAP_FACTORY_MESSAGE:
        // Linking first makes the added fragments part of the message, so they go with it.
        message_link_fragments(factory);
        qrts_msg_term(factory->message) = NIL;
        qrts_cleanup_messages(factory->message);
        break;
    default:
        break;
    }
    factory->mode = QRTS_HEAP_FACTORY_CLOSED;
}

// Like closing, but returns unused space where the result is a single block. The message or
// fragment may be replaced, so afterwards the caller must take it from the factory; roots goes
// along to the calls that resize.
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
            factory->message = qrts_alloc_message_ref();
        } else if (used < inl->alloc_size - inl->alloc_size / 16) {
            // Shrinking is worth it only when more than a sixteenth is unused: of 160 words, 149
            // used are shrunk, while at 150 only used_size is set.
            factory->message = qrts_realloc_shrink_message(m, used, roots, root_count);
        } else {
            inl->used_size = used;
        }
        factory->mode = QRTS_HEAP_FACTORY_CLOSED;
        return;
    }
    bool one_fragment = factory->factory_frags && !factory->factory_frags->next;
    bool handed_on = factory->mode == QRTS_HEAP_FACTORY_HEAP_FRAG ||
                     (factory->mode == QRTS_HEAP_FACTORY_MESSAGE && m->data != QRTS_MSG_DATA_INLINE);
    // Longer chains, process heaps and temporary buffers are just closed.
    if (!one_fragment || !handed_on) {
        qrts_factory_close(factory);
        return;
    }
    HeapFragment* hf = factory->factory_frags;
    Uint used = (Uint)(factory->hp - hf->mem);
    // An empty fragment is freed, which leaves factory_frags null and a message without data.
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
