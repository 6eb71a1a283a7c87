// Message-queue adjustments: copying the literals of an area that is being
// released out of the queued messages, and moving the data of queued
// messages off the heap after a switch to off_heap message data. Both walk
// the message queue, up to the place of the request, in slices. Between
// slices two yield markers hold the places: one in the message queue where
// the walk stopped, so messages may be received meanwhile, and one at the
// place of the request, which waits outside the queues while the signals
// behind it are handled; the walk never goes past that second marker, so
// messages that arrived after the request are not walked.
#include "drux/sig/qrts_adjust_msgq.h"

#include "drux/proc/qrts_code_sys_task.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_signal_handling_internal.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_stacks.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/posix/qrts_exit.h"

// Units a slice gets at least, and returns at most.
#define ADJUST_MIN_UNITS 2666
#define ADJUST_MAX_UNITS 16000
// Messages walked, and words moved, per count unit.
#define MSGS_PER_UNIT 25
#define WORDS_PER_UNIT 16
// A heap check that may need more reductions than this is left to the
// requester (check_gc).
#define CHECK_GC_MAX_REDS 4000

// What an adjustment keeps between slices (memory type signal_yield_data):
// its two yield markers and whether the walk is over (a literal copy then
// only has its heap check left).
//
// walk stands in the message queue after the last message walked (in_msgq
// and retire_state 1), or in no queue. place stands where the request
// stood: in no queue (retire_state 0) until the first yield, then in the
// middle queue (retire_state 1, in_msgq 0) until handling reaches it and
// leaves it in the message stream (in_msgq 1). While place is in the middle
// queue, the request is back in the middle queue right before it, or among
// the delayed signals of the handling call with place the first element of
// the middle queue: the request is the last signal that yielded.
struct QrtsAdjustMsgqState {
    QrtsRecvMarker walk;
    QrtsRecvMarker place;
    int walk_done;
};

static QrtsAdjustMsgqState* yield_state(QrtsAdjustMsgqRecord* rec)
{
    auto* st = (QrtsAdjustMsgqState*)rec->state;
    if (!st) {
        st = (QrtsAdjustMsgqState*)qrts_alloc(QRTS_ALC_T_SIGNAL_YIELD_DATA, sizeof(QrtsAdjustMsgqState));
        qrts_recv_marker_init_detached(&st->walk, QRTS_RECV_MARKER_PASS);
        qrts_recv_marker_init_detached(&st->place, QRTS_RECV_MARKER_PASS);
        st->walk_done = 0;
        rec->state = st;
    }
    return st;
}

qmb_mesg* qrts_sig_adjust_msgq_place_holder(qmb_mesg* sig)
{
    QrtsAdjustMsgqRecord* rec = (QrtsAdjustMsgqRecord*)qrts_proc_sig_combined_record(sig);
    QrtsRecvMarker* place = &yield_state(rec)->place;
    if (place->retire_state)
        return nullptr;
    place->retire_state = 1;
    return (qmb_mesg*)place;
}

void qrts_sig_adjust_msgq_drop_state(process* c_p, qmb_mesg* sig)
{
    QrtsAdjustMsgqRecord* rec = (QrtsAdjustMsgqRecord*)qrts_proc_sig_combined_record(sig);
    auto* st = (QrtsAdjustMsgqState*)rec->state;
    if (!st)
        return;
    if (st->walk.in_msgq)
        qrts_msgq_unlink_marker(c_p, &st->walk);
    QrtsRecvMarker* place = &st->place;
    if (place->in_msgq) {
        qrts_msgq_unlink_marker(c_p, place);
    } else if (place->retire_state) {
        // Still in the middle queue, right behind the request that has
        // just left it.
        qmb_mesg** at = c_p->priv_queues.middle_nmsig_next;
        if (!at || *at != (qmb_mesg*)place)
            QRTS_INTERNAL_ERROR("Lost the place of a message-queue adjustment");
        qrts_sig_remove(c_p, at);
    }
    qrts_free(QRTS_ALC_T_SIGNAL_YIELD_DATA, st);
    rec->state = nullptr;
}

// Gives a message whose data lies on the heap a fragment of its own holding
// its term and token (literals stay shared); returns the words copied.
static Uint move_off_heap(qmb_mesg* m)
{
    if (m->data != QRTS_MSG_DATA_NONE)
        return 0;
    Term* roots = m->m;
    const LiteralPurgeRange shared{nullptr, 0};
    auto needs_copy = [](Term t) { return !is_immed(t) && !qrts_is_literal(t); };
    if (!needs_copy(roots[0]) && !needs_copy(roots[1]))
        return 0;
    Uint sz[2];
    for (int i = 0; i < 2; i++)
        sz[i] = needs_copy(roots[i]) ? size_object_x(roots[i], &shared) : 0;
    HeapFragment* hf = new_message_buffer(sz[0] + sz[1]);
    Term* hp = hf->mem;
    for (int i = 0; i < 2; i++)
        if (sz[i])
            roots[i] = copy_struct_x(roots[i], sz[i], &hp, &hf->off_heap, nullptr, &shared);
    m->data = (UWord)hf;
    return sz[0] + sz[1];
}

// The literal area being released, as word bounds.
struct AreaBounds {
    const Term* start;
    const Term* end;
    bool holds(Term t) const
    {
        if (is_immed(t))
            return false;
        const Term* p = ptr_val(t);
        return p >= start && p < end;
    }
};

// Words of a fragment that can hold a term and point into the area are
// added to found; the bodies of objects that hold no terms are skipped.
static void scan_frag(const HeapFragment* hf, AreaBounds area, WStack* found)
{
    Term* p = const_cast<Term*>(hf->mem);
    Term* end = p + hf->used_size;
    while (p < end) {
        Term w = *p;
        if (!is_header(w)) {
            if (area.holds(w))
                qstack_push(found, (Term)p);
            p++;
        } else if (is_arity_value(w)) {
            p++;  // the elements follow
        } else if (header_subtag(w) == SUB_BITS_SUBTAG) {
            p += SUB_BITS_SIZE - 1;  // only the original is a term
        } else if (header_subtag(w) == MAP_SUBTAG || header_kind(w) == FUN_SUBTAG) {
            p += 1 + header_arity(w);  // the leading words; terms follow
        } else {
            p += 1 + header_arity(w);
        }
    }
}

// Copies what message m's term and fragment words refer to in the area into
// a fragment chained behind its data, and points the words at the copies.
// Returns the units used.
static int copy_literals_out(qmb_mesg* m, AreaBounds area)
{
    Term array[WSTACK_DEFAULT_SIZE];
    WStack found = qstack_on(array);
    if (area.holds(qrts_msg_term(m)))
        qstack_push(&found, (Term)&qrts_msg_term(m));
    Uint frag_words = 0;
    for (HeapFragment* hf = qrts_msg_data_frags(m); hf; hf = hf->next) {
        scan_frag(hf, area, &found);
        frag_words += hf->used_size;
    }
    int units = (int)(frag_words / 128);
    if (qstack_is_empty(&found)) {
        qstack_destroy(&found);
        return units;
    }
    const LiteralPurgeRange range{const_cast<Term*>(area.start), (Uint)(area.end - area.start)};
    Uint words = 0;
    for (Term* e = found.start; e < found.sp; e++)
        words += size_object_x(*(Term*)*e, &range);
    HeapFragment* copy = new_message_buffer(words);
    Term* hp = copy->mem;
    while (!qstack_is_empty(&found)) {
        Term* w = (Term*)qstack_pop(&found);
        *w = copy_struct_x(*w, size_object_x(*w, &range), &hp, &copy->off_heap, nullptr, &range);
    }
    qstack_destroy(&found);
    if (m->data == QRTS_MSG_DATA_NONE) {
        m->data = (UWord)copy;
    } else {
        HeapFragment* last = qrts_msg_data_frags(m);
        while (last->next)
            last = last->next;
        last->next = copy;
    }
    return units + (int)(words / WORDS_PER_UNIT + frag_words / 128);
}

// Walks the message queue from the start, or from where the previous slice
// stopped, up to the place of the request (the end of the message queue
// while that place is not in it), within budget units. Returns the units
// used; *done tells whether the walk reached the request.
static int walk_msgq(process* c_p, QrtsAdjustMsgqRecord* rec, Uint type, int budget, bool* done)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    auto* st = (QrtsAdjustMsgqState*)rec->state;
    qmb_mesg** link = &q->msgq_first;
    if (st && st->walk.in_msgq) {
        link = st->walk.prev;
        qrts_msgq_unlink_marker(c_p, &st->walk);
    }
    const qmb_mesg* end = st && st->place.in_msgq ? (qmb_mesg*)&st->place : nullptr;
    QrtsLiteralArea* la = type == QRTS_SIG_TYPE_COPY_LITERAL_AREA ? qrts_copy_literals_area() : nullptr;
    AreaBounds area{la ? la->start : nullptr, la ? la->end : nullptr};
    int copy_units = 0;
    int units = 0;
    Uint msgs = 0;
    Uint words = 0;
    for (; *link != end; link = &(*link)->next) {
        qmb_mesg* m = *link;
        if (qrts_is_recv_marker(m))
            continue;
        msgs++;
        // A message still in external form holds no term of the heap.
        if (qrts_msg_term(m) != THE_NON_VALUE) {
            if (type == QRTS_SIG_TYPE_MOVE_MSGQ_OFF_HEAP)
                words += move_off_heap(m);
            else if (la)
                copy_units += copy_literals_out(m, area);
        }
        units = (int)(msgs / MSGS_PER_UNIT + words / WORDS_PER_UNIT) + copy_units;
        if (units >= budget && m->next != end) {
            qrts_msgq_link_marker(c_p, &yield_state(rec)->walk, &m->next);
            *done = false;
            return units;
        }
    }
    *done = true;
    return units + 1;
}

// The literal copy is answered {copy_literals, Ref, Answer}.
static void answer_cla(process* c_p, QrtsAdjustMsgqRecord* rec, Term answer)
{
    process* rp = is_internal_pid(rec->requester) ? qrts_proc_lookup_inc_refc(rec->requester) : nullptr;
    if (!rp)
        return;
    if (!(qrts_proc_read_state(rp) & QRTS_PSFLG_EXITING)) {
        Uint ref_words = qrts_sig_term_size(rec->ref);
        Term* hp;
        qmb_mesg* m = qrts_alloc_message(4 + ref_words, &hp);
        Term ref = qrts_sig_copy_term(rec->ref, &hp, &qrts_msg_inline_frag(m)->off_heap);
        hp[0] = make_arityval(3);
        hp[1] = am_copy_literals;
        hp[2] = ref;
        hp[3] = answer;
        qrts_queue_message(rp, 0, m, make_boxed(hp), c_p->id);
    }
    qrts_proc_dec_refc(rp);
}

// The heap check that ends a literal copy: the answer, or the non-value
// when it does not fit in what is left of the budget and the walk ran in
// this slice (it then comes first in the next one).
static Term cla_heap_check(process* c_p, int units_left, bool walked, int* units)
{
    QrtsLiteralArea* la = qrts_copy_literals_area();
    if (!la)
        return am_ok;  // nothing is being released
    char* start = (char*)la->start;
    Uint size = (Uint)((char*)la->end - start);
    int max_reds = qrts_check_copy_literals_gc_need_max_reds(c_p);
    if (max_reds > CHECK_GC_MAX_REDS)
        return am_check_gc;
    if (walked && 4 * max_reds > units_left)
        return THE_NON_VALUE;
    int reds = 0;
    Term answer = qrts_check_copy_literals_gc_need(c_p, &reds, start, size) ? am_need_gc : am_ok;
    *units += 4 * reds;
    return answer;
}

// The move of message data off the heap; returns the units used.
static int move_msgq_off_heap(process* c_p, qmb_mesg* sig, QrtsAdjustMsgqRecord* rec, int budget, bool* yielded)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    int units = 1;
    if ((q->sigq_flags & QRTS_SIGQ_MQ_MODE_MASK) == QRTS_SIGQ_OFF_HEAP) {
        bool done;
        units = walk_msgq(c_p, rec, QRTS_SIG_TYPE_MOVE_MSGQ_OFF_HEAP, budget, &done);
        if (!done) {
            *yielded = true;
            return units;
        }
    } else {
        // Switched back to on_heap before the move: nothing is to live off
        // the heap any more.
        // Acquire and release: as every change of the state word.
        qthr_atomic32_read_band_mb(&c_p->state, ~(Sint32)QRTS_PSFLG_OFF_HEAP_MSGQ);
    }
    qrts_sig_adjust_msgq_drop_state(c_p, sig);
    q->sigq_flags &= ~QRTS_SIGQ_CHANGING;
    return units;
}

// The literal copy and its heap check; returns the units used.
static int copy_literal_area(process* c_p, qmb_mesg* sig, QrtsAdjustMsgqRecord* rec, int budget, bool* yielded)
{
    int units = 0;
    bool walked = false;
    auto* st = (QrtsAdjustMsgqState*)rec->state;
    if (!st || !st->walk_done) {
        bool done;
        units = walk_msgq(c_p, rec, QRTS_SIG_TYPE_COPY_LITERAL_AREA, budget, &done);
        walked = true;
        if (!done) {
            *yielded = true;
            return units;
        }
    }
    Term answer = cla_heap_check(c_p, budget - units, walked, &units);
    if (is_non_value(answer)) {
        yield_state(rec)->walk_done = 1;
        *yielded = true;
        return units;
    }
    qrts_sig_adjust_msgq_drop_state(c_p, sig);
    answer_cla(c_p, rec, answer);
    return units;
}

int qrts_sig_handle_adjust_msgq(process* c_p, qmb_mesg* sig, int budget, bool* yielded)
{
    Uint type = qrts_proc_sig_type(qrts_proc_sig(sig)->tag);
    QrtsAdjustMsgqRecord* rec = (QrtsAdjustMsgqRecord*)qrts_proc_sig_combined_record(sig);
    if (budget < ADJUST_MIN_UNITS)
        budget = ADJUST_MIN_UNITS;
    *yielded = false;
    int units;
    switch (type) {
    case QRTS_SIG_TYPE_MOVE_MSGQ_OFF_HEAP:
        units = move_msgq_off_heap(c_p, sig, rec, budget, yielded);
        break;
    case QRTS_SIG_TYPE_COPY_LITERAL_AREA:
        units = copy_literal_area(c_p, sig, rec, budget, yielded);
        break;
    default:
        QRTS_INTERNAL_ERROR("Invalid adjust-message-queue signal type");
    }
    return units < ADJUST_MAX_UNITS ? units : ADJUST_MAX_UNITS;
}
