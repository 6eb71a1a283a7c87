// Messages and heap fragments.
#include "drux/sig/qrts_message.h"

#include "drux/code/qrts_code_deps.h"
#include "drux/gc/qrts_gc_offset.h"
#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/sig/qrts_sig_queue_buffers.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_copy.h"
#include "drux/trace/qrts_trace.h"
#include "sys/posix/qrts_exit.h"

#define MSG_REF_PREALLOC_PER_SCHEDULER 500

static QrtsSspa* msg_ref_sspa QRTS_LOW_WRITE;

// Sizes and copies share every literal: no literal area is being released
// while nothing releases them.
static const LiteralPurgeRange no_purge_range = {nullptr, 0};

void init_message(void)
{
    msg_ref_sspa = qrts_sspa_create(sizeof(qmb_mesg), MSG_REF_PREALLOC_PER_SCHEDULER, 0, nullptr);
}

// Inline in the local send, whose every message takes one.
static QRTS_FORCE_INLINE qmb_mesg* alloc_message_ref(void)
{
    int ix = qrts_sched_sspa_ix();
    void* blk = ix >= 0 ? qrts_sspa_alloc(msg_ref_sspa, ix) : nullptr;
    qmb_mesg* m = (qmb_mesg*)(blk ? blk : qrts_alloc(QRTS_ALC_T_MSG_REF, sizeof(qmb_mesg)));
    m->next = nullptr;
    m->data = QRTS_MSG_DATA_NONE;
    return m;
}

qmb_mesg* qrts_alloc_message_ref(void) { return alloc_message_ref(); }

void qrts_free_message_ref(qmb_mesg* m)
{
    qrts_sspa_free(msg_ref_sspa, qrts_sched_sspa_ix(), m, QRTS_ALC_T_MSG_REF);
}

void qrts_message_ref_pool(int ix, char** first, char** end)
{
    // Without the pre-allocator (a program that runs no messages), or for a
    // scheduler it has no pool for, the empty range.
    if (!msg_ref_sspa || ix < 0 || ix >= msg_ref_sspa->nthreads) {
        *first = *end = nullptr;
        return;
    }
    *first = (char*)qrts_sspa_pool(msg_ref_sspa, ix);
    *end = *first + msg_ref_sspa->size;
}

static Uint combined_bytes(Uint words) { return sizeof(qmb_mesg) + sizeof(HeapFragment) + words * sizeof(Term); }

qmb_mesg* qrts_alloc_message(Uint words, Term** hpp)
{
    if (words == 0) {
        *hpp = nullptr;
        return qrts_alloc_message_ref();
    }
    qmb_mesg* m = (qmb_mesg*)qrts_alloc(QRTS_ALC_T_MESSAGE, combined_bytes(words));
    m->next = nullptr;
    m->data = QRTS_MSG_DATA_INLINE;
    HeapFragment* hf = qrts_msg_inline_frag(m);
    qrts_heap_frag_init(hf, words);
    *hpp = hf->mem;
    return m;
}

// Rebases what lies in the words of a fragment that moved from old_mem.
static void rebase_fragment(HeapFragment* hf, const Term* old_mem, Uint old_words, Term* roots, int root_count)
{
    Sint offs = (Sint)((UWord)hf->mem - (UWord)old_mem);
    const Term* high = old_mem + old_words;
    qrts_offset_off_heap(&hf->off_heap, offs, old_mem, high);
    qrts_offset_heap(hf->mem, hf->used_size, offs, old_mem, high);
    qrts_offset_heap_ptr(roots, (Uint)root_count, offs, old_mem, high);
}

// Whether a used size of `words` is worth a reallocation: more than a
// sixteenth below the current one.
static bool worth_shrinking(Uint used, Uint words) { return words < used - used / 16; }

HeapFragment* qrts_resize_message_buffer(HeapFragment* hf, Uint words, Term* roots, int root_count)
{
    Uint used = hf->used_size;
    hf->used_size = words;
    if (!worth_shrinking(used, words))
        return hf;
    const Term* old_mem = hf->mem;
    Term* old_end = hf->mem + used;
    HeapFragment* nhf =
        (HeapFragment*)qrts_realloc(QRTS_ALC_T_HEAP_FRAG, hf, sizeof(HeapFragment) + words * sizeof(Term));
    nhf->alloc_size = words;
    if (nhf != hf)
        rebase_fragment(nhf, old_mem, (Uint)(old_end - old_mem), roots, root_count);
    return nhf;
}

qmb_mesg* qrts_realloc_shrink_message(qmb_mesg* m, Uint words, Term* roots, int root_count)
{
    HeapFragment* hf = qrts_msg_inline_frag(m);
    Uint used = hf->used_size;
    const Term* old_mem = hf->mem;
    qmb_mesg* nm = (qmb_mesg*)qrts_realloc(QRTS_ALC_T_MESSAGE, m, combined_bytes(words));
    HeapFragment* nhf = qrts_msg_inline_frag(nm);
    nhf->alloc_size = nhf->used_size = words;
    if (nm != m)
        rebase_fragment(nhf, old_mem, used, roots, root_count);
    return nm;
}

void qrts_free_message(qmb_mesg* m)
{
    if (qrts_proc_sig_is_non_msg(m)) {
        // Its data is released by the signal's own clean-up, which leaves in
        // the data word how the element itself is freed.
        qrts_proc_sig_cleanup_non_msg_signal(m);
    }
    if (m->data == QRTS_MSG_DATA_INLINE) {
        HeapFragment* hf = qrts_msg_inline_frag(m);
        qrts_cleanup_offheap(&hf->off_heap);
        free_message_buffer(hf->next);
        qrts_free(QRTS_ALC_T_MESSAGE, m);
        return;
    }
    if (m->data != QRTS_MSG_DATA_NONE)
        free_message_buffer((HeapFragment*)m->data);
    qrts_free_message_ref(m);
}

void qrts_cleanup_messages(qmb_mesg* first)
{
    while (first) {
        qmb_mesg* next = first->next;
        qrts_free_message(first);
        first = next;
    }
}

// ---------------------------------------------------------------------------
// Where a message is built

// Free words between the heap top and the stack top, less the reserve.
static Uint heap_room(process* p)
{
    Sint room = (p->stop - p->htop) - QRTS_HEAP_TOP_RESERVE;
    return room < 0 ? 0 : (Uint)room;
}

// A process that keeps its message data off its heap never gets a message
// built there: its collector takes no roots from the queues, so the queued
// term would point into a freed heap after the next collection.
static bool may_build_on_heap(Uint32 state)
{
    return !(state & (QRTS_PSFLG_OFF_HEAP_MSGQ | QRTS_PSFLG_EXITING | QRTS_PSFLG_DIRTY_RUNNING |
                      QRTS_PSFLG_DIRTY_RUNNING_SYS));
}

// A message off the receiver's heap: combined when it keeps its message
// data off the heap, else a message reference with a fragment of its own.
static qmb_mesg* alloc_off_heap(Uint32 state, Uint words, Term** hpp, OffHeap** ohpp)
{
    if (state & QRTS_PSFLG_OFF_HEAP_MSGQ) {
        qmb_mesg* m = qrts_alloc_message(words, hpp);
        *ohpp = words ? &qrts_msg_inline_frag(m)->off_heap : nullptr;
        return m;
    }
    qmb_mesg* m = alloc_message_ref();
    if (words == 0) {
        *hpp = nullptr;
        *ohpp = nullptr;
        return m;
    }
    HeapFragment* hf = new_message_buffer(words);
    m->data = (UWord)hf;
    *hpp = hf->mem;
    *ohpp = &hf->off_heap;
    return m;
}

// Takes the receiver's main lock without waiting, with the message-queue
// lock too when `with_queue` and both are free (one compare-and-swap where
// the enqueue would take the second itself). Returns the locks taken, 0 when
// the main lock is busy.
static QRTS_FORCE_INLINE Uint32 try_main_lock(process* rp, bool with_queue)
{
    if (with_queue) {
        if (qrts_proc_trylock(rp, QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_MSGQ) == 0) {
            qrts_proc_sig_queue_lock_uncontended(rp);
            return QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_MSGQ;
        }
    }
    return qrts_proc_trylock(rp, QRTS_PROC_LOCK_MAIN) == 0 ? QRTS_PROC_LOCK_MAIN : 0;
}

// qrts_try_alloc_message_on_heap, inline in the local send, which may ask
// for the message-queue lock along with the main lock (with_queue).
static QRTS_FORCE_INLINE qmb_mesg* try_alloc_on_heap(process* rp, Uint32* state, Uint32* rp_locks, Uint words,
                                                     Term** hpp, OffHeap** ohpp, int* on_heap, bool with_queue)
{
    if (may_build_on_heap(*state)) {
        Uint32 taken = 0;
        if (!(*rp_locks & QRTS_PROC_LOCK_MAIN)) {
            taken = try_main_lock(rp, with_queue && !(*rp_locks & QRTS_PROC_LOCK_MSGQ));
            if (taken) {
                *rp_locks |= taken;
                // No barrier: read after the lock's acquisition, and only
                // the flags are used; the heap is the lock's.
                *state = (Uint32)qthr_atomic32_read(&rp->state);
            }
        }
        if (*rp_locks & QRTS_PROC_LOCK_MAIN) {
            // The room must be strictly larger: an exact fit is left alone.
            // A process that a scheduler runs (on this thread or another)
            // and whose main lock was free to take has let it go for a
            // moment inside a built-in function (to wait for a port's lock,
            // while a driver on any thread answers it): the function keeps
            // its own heap top, so nobody else builds there. A sender that
            // came with the main lock (the process itself) may.
            // Rejected: only the process running on the sender's own thread
            // (a driver called by the waiting function); a driver on another
            // scheduler or an async thread raced the function's heap top.
            if (may_build_on_heap(*state) && !(taken && (*state & QRTS_PSFLG_RUNNING_MASK)) &&
                !(rp->flags & F_DISABLE_GC) && words < heap_room(rp)) {
                *hpp = rp->htop;
                rp->htop += words;
                *ohpp = &rp->off_heap;
                *on_heap = 1;
                return alloc_message_ref();
            }
            if (taken) {
                qrts_proc_unlock(rp, taken);
                *rp_locks &= ~taken;
            }
        }
    }
    *on_heap = 0;
    return alloc_off_heap(*state, words, hpp, ohpp);
}

qmb_mesg* qrts_try_alloc_message_on_heap(process* rp, Uint32* state, Uint32* rp_locks, Uint words, Term** hpp,
                                         OffHeap** ohpp, int* on_heap)
{
    return try_alloc_on_heap(rp, state, rp_locks, words, hpp, ohpp, on_heap, false);
}

// ---------------------------------------------------------------------------
// Enqueue

void qrts_queue_message(process* rp, Uint32 rp_locks, qmb_mesg* m, Term msg, Term from)
{
    qrts_queue_message_token(rp, rp_locks, m, msg, from, am_undefined);
}

void qrts_queue_message_token(process* rp, Uint32 rp_locks, qmb_mesg* m, Term msg, Term from, Term token)
{
    qrts_msg_term(m) = msg;
    qrts_msg_token(m) = token;
    qrts_msg_from(m) = from;
    m->next = nullptr;
    enqueue_messages(from, rp, rp_locks, m, m, 1);
}

// A monitor signal that the sender's scheduler holds back for rp goes in
// first, ahead of first..last; returns the new head.
static qmb_mesg* prepend_pending_monitor(process* rp, qmb_mesg* first)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (!esdp || esdp->type != QRTS_SCHED_TYPE_NORMAL || !esdp->pending_signal.sig ||
        esdp->pending_signal.to != rp->id)
        return first;
    QrtsSignal* sig = esdp->pending_signal.sig;
    esdp->pending_signal.sig = nullptr;
    esdp->pending_signal.to = 0;
    sig->next = first;
    sig->next_nmsig = nullptr;
    return qrts_proc_sig_mesg(sig);
}

// What the enqueue of messages from a process does before the common
// enqueue; returns the chain's (new) head.
static QRTS_FORCE_INLINE qmb_mesg* prepare_proc_messages(process* sender, process* rp, qmb_mesg* first,
                                                         qmb_mesg* last)
{
    if (sender == rp) {
        // Relaxed OR: the flag is read by the process itself.
        qthr_atomic32_read_bor(&sender->ext_state, QRTS_XSFLG_SELF_SIGNAL);
    }
    for (qmb_mesg* m = first;; m = m->next) {
        qrts_msg_from(m) = sender->id;
        if (m == last)
            break;
    }
    last->next = nullptr;
    return prepend_pending_monitor(rp, first);
}

void qrts_queue_proc_messages(process* sender, process* rp, Uint32 rp_locks, qmb_mesg* first, qmb_mesg* last,
                              Uint count)
{
    first = prepare_proc_messages(sender, rp, first, last);
    enqueue_messages(sender->id, rp, rp_locks, first, last, count);
}

void qrts_queue_proc_message(process* sender, process* rp, Uint32 rp_locks, qmb_mesg* m, Term msg)
{
    qrts_msg_term(m) = msg;
    qrts_queue_proc_messages(sender, rp, rp_locks, m, m, 1);
}

// ---------------------------------------------------------------------------
// Sending

#define MSG_REDS_WORDS 64    // one reduction per this many words above it
#define MSG_REDS_MAX 4000    // at most one full time slice

static QRTS_FORCE_INLINE qmb_mesg* alloc_message_for(process* rp, Uint32* rp_locks, Uint sz, Term** hpp,
                                                     OffHeap** ohpp, bool with_queue = false)
{
    // No barrier: only the flags are used, to choose where to build; the
    // receiver's heap is read only under its main lock, which is read again
    // after the lock is taken.
    Uint32 state = (Uint32)qthr_atomic32_read(&rp->state);
    int on_heap;
    return try_alloc_on_heap(rp, &state, rp_locks, sz, hpp, ohpp, &on_heap, with_queue);
}

qmb_mesg* qrts_alloc_message_for(process* rp, Uint32* rp_locks, Uint sz, Term** hpp, OffHeap** ohpp)
{
    return alloc_message_for(rp, rp_locks, sz, hpp, ohpp);
}

void qrts_send_message(process* sender, process* rp, Uint32* rp_locks, Term msg)
{
    const Uint32 held = *rp_locks;
    const LiteralPurgeRange* range = &no_purge_range;
    Term token = sender->seq_token;
    Uint msize;
    qmb_mesg* m;

    if (token == NIL) {
        if (is_immed(msg) || (sender == rp && !(qrts_proc_read_state(rp) & QRTS_PSFLG_OFF_HEAP_MSGQ))) {
            // Nothing to copy: an immediate needs no heap (nor the
            // receiver's main lock to build on it), and a message to
            // oneself already lives on the receiver's heap.
            msize = 0;
            m = alloc_message_ref();
        } else if ((msize = qrts_immed_tuple_size(msg)) != 0) {
            // The common small message: sized and copied without the
            // general walk. Built on the receiver's heap, it takes the
            // message-queue lock for the enqueue along with the main lock,
            // which saves the queue lock an atomic operation of its own; a
            // copy of at most 64 words holds the queue lock only briefly
            // longer.
            Term* hp;
            OffHeap* ohp;
            m = alloc_message_for(rp, rp_locks, msize, &hp, &ohp, msize <= MSG_REDS_WORDS);
            msg = qrts_copy_immed_tuple(msg, msize, &hp);
        } else {
            msize = size_object_x(msg, range);
            Term* hp;
            OffHeap* ohp;
            m = alloc_message_for(rp, rp_locks, msize, &hp, &ohp);
            msg = copy_struct_x(msg, msize, &hp, ohp, nullptr, range);
        }
        qrts_msg_token(m) = NIL;
    } else {
        seq_trace_update_serial(sender);
        token = sender->seq_token;
        seq_trace_output_generic(token, msg, QRTS_SEQ_TRACE_SEND, rp->id, sender, NIL);
        msize = size_object_x(msg, range);
        Uint tsize = is_immed(token) ? 0 : size_object_x(token, range);
        Term* hp;
        OffHeap* ohp;
        m = alloc_message_for(rp, rp_locks, msize + tsize, &hp, &ohp);
        if (!is_immed(msg))
            msg = copy_struct_x(msg, msize, &hp, ohp, nullptr, range);
        if (tsize)
            token = copy_struct_x(token, tsize, &hp, ohp, nullptr, range);
        qrts_msg_token(m) = token;
    }
    if (msize > MSG_REDS_WORDS) {
        Uint reds = msize / MSG_REDS_WORDS;
        qrts_charge_reds(sender, reds > MSG_REDS_MAX ? MSG_REDS_MAX : reds);
    }
    // qrts_queue_proc_message, with the common enqueue inline and last, so
    // that its wake-up of the receiver can be a tail call. The locks taken
    // here for the build are released together with the queue lock.
    qrts_msg_term(m) = msg;
    qmb_mesg* first = prepare_proc_messages(sender, rp, m, m);
    Uint32 locks = *rp_locks;
    Uint32 taken = locks & ~held;
    *rp_locks = locks & ~taken;
    qrts_enqueue_messages_inline(sender->id, rp, locks, first, m, 1, taken);
}

void qrts_deliver_exit_message(Term from, process* rp, Uint32* rp_locks, Term reason, Term token)
{
    Uint from_size = is_immed(from) ? 0 : size_object(from);
    Uint reason_size = is_immed(reason) ? 0 : size_object(reason);
    Uint token_size = token == NIL || is_immed(token) ? 0 : size_object(token);
    Uint need = from_size + reason_size + 4 + token_size;
    Term* hp;
    OffHeap* ohp;
    qmb_mesg* m = qrts_alloc_message_for(rp, rp_locks, need, &hp, &ohp);

    Term r = reason_size ? copy_struct(reason, reason_size, &hp, ohp) : reason;
    Term f = from_size ? copy_struct(from, from_size, &hp, ohp) : from;
    Term* tuple = hp;
    tuple[0] = make_arityval(3);
    tuple[1] = am_EXIT;
    tuple[2] = f;
    tuple[3] = r;
    hp += 4;
    Term msg = make_boxed(tuple);
    Term msg_token = am_undefined;
    if (token != NIL) {
        msg_token = token_size ? copy_struct(token, token_size, &hp, ohp) : token;
        seq_trace_output_generic(msg_token, msg, QRTS_SEQ_TRACE_SEND, rp->id, nullptr, NIL);
    }
    qrts_msg_term(m) = msg;
    qrts_msg_token(m) = msg_token;
    qrts_msg_from(m) = am_system;
    m->next = nullptr;
    enqueue_messages(am_system, rp, *rp_locks, m, m, 1);
}

// ---------------------------------------------------------------------------
// Message data and the process

// Moves a fragment's off-heap objects and overhead to the process and
// counts its words as the process's.
static void adopt_fragment(process* p, HeapFragment* hf)
{
    if (hf->off_heap.first) {
        QrtsOffHeapHeader* last = hf->off_heap.first;
        while (last->next)
            last = last->next;
        last->next = p->off_heap.first;
        p->off_heap.first = hf->off_heap.first;
        hf->off_heap.first = nullptr;
    }
    p->off_heap.overhead += hf->off_heap.overhead;
    hf->off_heap.overhead = 0;
    p->heap_frag_words += hf->used_size;
}

void qrts_save_message_in_proc(process* p, qmb_mesg* m)
{
    HeapFragment* frags = qrts_msg_data_frags(m);
    if (!frags) {
        qrts_free_message_ref(m);
        return;
    }
    for (HeapFragment* hf = frags; hf; hf = hf->next)
        adopt_fragment(p, hf);
    // msg_frags chains elements through their first word, which is the
    // element's next link.
    m->next = (qmb_mesg*)p->msg_frags;
    p->msg_frags = (HeapFragment*)m;
}

void qrts_link_mbuf_to_proc(process* p, HeapFragment* hf)
{
    if (!hf)
        return;
    HeapFragment* last = hf;
    for (;; last = last->next) {
        adopt_fragment(p, last);
        if (!last->next)
            break;
    }
    last->next = p->heap_frags;
    p->heap_frags = hf;
}

Uint qrts_mbuf_size(process* p)
{
    Uint words = 0;
    for (HeapFragment* hf = p->heap_frags; hf; hf = hf->next)
        words += hf->used_size;
    for (qmb_mesg* m = (qmb_mesg*)p->msg_frags; m; m = m->next)
        for (HeapFragment* hf = qrts_msg_data_frags(m); hf; hf = hf->next)
            words += hf->used_size;
    return words;
}

// ---------------------------------------------------------------------------
// Message queue data mode

// The record of a pending switch to off_heap, run once every sender that
// read the old state has finished its on-heap allocation.
struct QrtsMsgqChangeNotice {
    Term pid;
    QrtsThrPrgrLaterOp lop;
};

static void msgq_change_notice_run(void* arg)
{
    QrtsMsgqChangeNotice* notice = (QrtsMsgqChangeNotice*)arg;
    qrts_proc_sig_send_move_msgq_off_heap(notice->pid);
    qrts_free(QRTS_ALC_T_MESSAGES_QUEUE_CHANGE, notice);
}

Term qrts_change_message_queue_management(process* p, Term value)
{
    Uint32 mode = p->priv_queues.sigq_flags & QRTS_SIGQ_MQ_MODE_MASK;
    if (mode != QRTS_SIGQ_ON_HEAP && mode != QRTS_SIGQ_OFF_HEAP)
        QRTS_INTERNAL_ERROR("Inconsistent message queue management state");
    Term old = mode == QRTS_SIGQ_ON_HEAP ? am_on_heap : am_off_heap;
    if (value != am_on_heap && value != am_off_heap)
        return THE_NON_VALUE;
    if (value == old)
        return old;

    if (value == am_on_heap) {
        qrts_proc_lock(p, QRTS_PROC_LOCK_MSGQ);
        qrts_proc_sig_queue_flush_and_deinstall_buffers(p);
        p->priv_queues.sigq_flags = (p->priv_queues.sigq_flags & ~QRTS_SIGQ_MQ_MODE_MASK) | QRTS_SIGQ_ON_HEAP;
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
        if (!(p->priv_queues.sigq_flags & QRTS_SIGQ_CHANGING)) {
            // Acquire and release: as every change of the state word.
            qthr_atomic32_read_band_mb(&p->state, ~(Sint32)QRTS_PSFLG_OFF_HEAP_MSGQ);
        }
        return old;
    }

    p->priv_queues.sigq_flags = (p->priv_queues.sigq_flags & ~QRTS_SIGQ_MQ_MODE_MASK) | QRTS_SIGQ_OFF_HEAP;
    if (!(p->priv_queues.sigq_flags & QRTS_SIGQ_CHANGING)) {
        // Acquire and release: as every change of the state word.
        qthr_atomic32_read_bor_mb(&p->state, (Sint32)QRTS_PSFLG_OFF_HEAP_MSGQ);
        p->priv_queues.sigq_flags |= QRTS_SIGQ_CHANGING;
        QrtsMsgqChangeNotice* notice =
            (QrtsMsgqChangeNotice*)qrts_alloc(QRTS_ALC_T_MESSAGES_QUEUE_CHANGE, sizeof(QrtsMsgqChangeNotice));
        notice->pid = p->id;
        qrts_schedule_thr_prgr_later_op(msgq_change_notice_run, notice, &notice->lop);
    }
    return old;
}
