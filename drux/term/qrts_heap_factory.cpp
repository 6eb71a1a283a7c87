// Heap factories.
#include "drux/term/qrts_heap_factory.h"

#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/posix/qrts_exit.h"

// Gives code that builds terms a run of words, from hp up to hp_end, taken from a process, a heap
// fragment, a caller's buffer or temporary memory; the init function picks the mode. The builder
// moves hp forward, and when the words run out qrts_reserve_heap__ supplies another area, or stops
// with an internal error in the fixed modes. Closing keeps what was built, except that a temporary
// factory is released, while undoing gives it up. Both leave the factory closed, so a second call
// does nothing.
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
    factory->p = p;
    factory->start_htop = p->htop;
    factory->heap_frags_saved = p->heap_frags;
    // Later words may come from spare room in this same fragment, so undo needs its size as well
    // as its address.
    factory->heap_frags_saved_used = p->heap_frags ? p->heap_frags->used_size : 0;
    factory->off_heap = &p->off_heap;
    factory->off_heap_saved = p->off_heap;
    factory->alloc_type = (QrtsAlcType)0;
}

static Uint heap_room(process* p)
{
    if (!p->heap)
        return 0;
    // Signed, because htop may already lie inside the reserve; as a Uint, a negative room would
    // look huge.
    Sint room = (p->stop - p->htop) - QRTS_HEAP_TOP_RESERVE;
    return room < 0 ? 0 : (Uint)room;
}

void qrts_factory_proc_init(QrtsHeapFactory* factory, process* p)
{
    factory_reset(factory, QRTS_HEAP_FACTORY_PROC);
    save_proc(factory, p);
    // A process without a heap (the match programs' builder) gets an empty
    // area: everything goes to heap fragments.
    Term* end = p->htop + heap_room(p);
    set_area(factory, p->htop, end);
    // Claims all the free heap at once, so other code building on this process cannot overlap the
    // area; the unused part returns when the top is lowered again.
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

Term* qrts_factory_proc_prealloc_init(QrtsHeapFactory* factory, process* p, Uint words)
{
    factory_reset(factory, QRTS_HEAP_FACTORY_PROC);
    save_proc(factory, p);
    Term* hp = proc_words(p, words, 0);
    set_area(factory, hp, hp + words);
    return hp;
}

void qrts_factory_heap_frag_init(QrtsHeapFactory* factory, HeapFragment* fragment)
{
    factory_reset(factory, QRTS_HEAP_FACTORY_HEAP_FRAG);
    set_area(factory, fragment->mem, fragment->mem + fragment->alloc_size);
    // From here on undo, or a reserve that finds the fragment unused, frees it with type
    // QRTS_ALC_T_HEAP_FRAG.
    factory->factory_frags = fragment;
    factory->off_heap = &fragment->off_heap;
    factory->off_heap_saved = fragment->off_heap;
}

void qrts_factory_proc_taken_init(QrtsHeapFactory* factory, process* p, Term* hp, Uint words)
{
    factory_reset(factory, QRTS_HEAP_FACTORY_PROC);
    save_proc(factory, p);
    // The caller has already moved the heap top past these words, so the saved top is set back to
    // hp and undo returns them too. hp therefore has to lie on the process's main heap.
    factory->start_htop = hp;
    set_area(factory, hp, hp + words);
}

void qrts_factory_area_init(QrtsHeapFactory* factory, QrtsHeapFactoryMode mode, Term* start, Term* end)
{
    factory_reset(factory, mode);
    set_area(factory, start, end);
}

void qrts_factory_static_init(QrtsHeapFactory* factory, Term* buffer, Uint words, OffHeap* off_heap)
{
    factory_reset(factory, QRTS_HEAP_FACTORY_STATIC);
    set_area(factory, buffer, buffer + words);
    factory->off_heap = off_heap;
    factory->off_heap_saved = *off_heap;
}

void qrts_factory_tmp_init(QrtsHeapFactory* factory, Term* buffer, Uint words, QrtsAlcType alloc_type)
{
    factory_reset(factory, QRTS_HEAP_FACTORY_TMP);
    set_area(factory, buffer, buffer + words);
    // Fragments added later are allocated and freed with this type. The buffer is not among
    // factory_frags, so undo leaves it to the caller.
    factory->alloc_type = alloc_type;
    // Its own list: the pair that would hold the saved state starts empty
    // and holds the objects instead.
    factory->off_heap = &factory->off_heap_saved;
}

// Starts out closed, so close and undo do nothing and a request for more words is an internal
// error.
void qrts_factory_dummy_init(QrtsHeapFactory* factory) { factory_reset(factory, QRTS_HEAP_FACTORY_CLOSED); }

// ---------------------------------------------------------------------------
// Growing

// A process-heap factory gives back the unused rest of its area: the heap
// top, or the used size of the process's newest fragment.
static void proc_give_back(QrtsHeapFactory* factory)
{
    process* p = factory->p;
    // The area still ends at the heap top, so lowering the top is enough: with 100 words claimed
    // and 30 used, it drops by 70.
    if (factory->hp >= p->heap && factory->hp <= p->htop && factory->hp_end == p->htop) {
        p->htop = factory->hp;
        return;
    }
    HeapFragment* hf = p->heap_frags;
    QRTS_ASSERT(hf && factory->hp >= hf->mem && factory->hp <= hf->mem + hf->used_size);
    Uint used = (Uint)(factory->hp - hf->mem);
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
    return factory->factory_frags ? factory->factory_frags : factory->message_frag;
}

void qrts_reserve_heap__(QrtsHeapFactory* factory, Uint words, Uint extra)
{
    switch (factory->mode) {
    case QRTS_HEAP_FACTORY_PROC: {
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

    bool moved_list = factory->off_heap == nullptr;
    HeapFragment* cur = current_fragment(factory);
    if (cur) {
        // Building in this fragment ends here, so its used size is fixed now; in heap-fragment
        // mode close trims just the newest one.
        cur->used_size = (Uint)(factory->hp - cur->mem);
        if (cur->used_size == 0 && cur == factory->factory_frags) {
            // Nothing went into it: it goes.
            factory->factory_frags = cur->next;
            // If the list head lived in the fragment being freed, the new fragment's list has to
            // replace it.
            moved_list = factory->off_heap == &cur->off_heap;
            cur->next = nullptr;
            free_fragment(factory, cur);
        }
    }
    Uint size = words + extra;
    HeapFragment* hf = (HeapFragment*)qrts_alloc(factory->alloc_type, sizeof(HeapFragment) + size * sizeof(Term));
    qrts_heap_frag_init(hf, size);
    hf->next = factory->factory_frags;
    factory->factory_frags = hf;
    if (moved_list) {
        factory->off_heap = &hf->off_heap;
        factory->off_heap_saved = hf->off_heap;
    }
    // Unlike the process case the area includes the spare words: words 10 and extra 20 leave 20
    // for later requests without another allocation.
    set_area(factory, hf->mem, hf->mem + size);
}

// ---------------------------------------------------------------------------
// Closing, undoing, trimming

void qrts_factory_close(QrtsHeapFactory* factory)
{
    switch (factory->mode) {
    case QRTS_HEAP_FACTORY_PROC:
        if (factory->hp != factory->hp_end)
            proc_give_back(factory);
        break;
    case QRTS_HEAP_FACTORY_MESSAGE:
        factory->message_ops->link_fragments(factory);
        break;
    case QRTS_HEAP_FACTORY_HEAP_FRAG:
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
    OffHeap* oh = factory->off_heap;
    QrtsOffHeapHeader* stop = factory->off_heap_saved.first;
    QrtsOffHeapHeader* first = oh->first;
    if (first != stop) {
        // New objects go in at the head, so they end where the saved first one begins: with A
        // saved and C, B, A now, C and B are released and A stays.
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
        qrts_cleanup_offheap(factory->off_heap);
        // The list may lie in a fragment freed below, and free_fragment cleans that fragment's
        // list; emptying it here keeps the objects from being released twice.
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
        // Comes first, because the walk reads object headers that may lie in the fragments and
        // heap words given up next.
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
            // The fragment that was newest at set-up may have been filled further: grown from 30
            // to 45 words, it returns to 30 and the count drops by 15.
            p->heap_frag_words -= hf->used_size - factory->heap_frags_saved_used;
            hf->used_size = factory->heap_frags_saved_used;
        }
        p->htop = factory->start_htop;
        if (factory->message)
            factory->message_ops->discard(factory->message);
        break;
    }
    case QRTS_HEAP_FACTORY_MESSAGE:
        // Linked first, as in close, because discard is given the message and not the factory.
        factory->message_ops->link_fragments(factory);
        factory->message_ops->discard(factory->message);
        break;
    default:
        break;
    }
    factory->mode = QRTS_HEAP_FACTORY_CLOSED;
}
