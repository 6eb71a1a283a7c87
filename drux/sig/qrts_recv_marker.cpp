// Receive markers: taking, planting, passing and retiring them.
#include "drux/sig/qrts_recv_marker.h"

#include "drux/sig/qrts_prio_msgq.h"

#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

static_assert(sizeof(QrtsRecvMarkerBlock) <= 520, "the fixed-size blocks of receive_marker_block");

// A fresh receive key: the process's counter less 2^59, a small integer
// until the counter passes 2^60 - 1, then a bignum on the process's heap.
static Term new_uniq_key(process* c_p)
{
    Uint64 value = c_p->unique_counter++;
    Uint64 key = value - ((Uint64)1 << 59);
    if (value <= ((Uint64)1 << 60) - 1)
        return make_small((Sint)(Sint64)key);
    Term* hp = qrts_halloc(c_p, 2, 0);
    return qrts_bld_uint64(&hp, nullptr, key);
}

// Inserts marker ix into the ring just before the oldest: as the newest.
static void ring_insert_newest(QrtsRecvMarkerBlock* blk, int ix)
{
    QrtsRecvMarker* oldest = &blk->marker[blk->used_ix];
    int newest = oldest->prev_ix;
    blk->marker[ix].next_ix = blk->used_ix;
    blk->marker[ix].prev_ix = (byte)newest;
    blk->marker[newest].next_ix = (byte)ix;
    oldest->prev_ix = (byte)ix;
}

static void ring_remove(QrtsRecvMarkerBlock* blk, int ix)
{
    QrtsRecvMarker* mk = &blk->marker[ix];
    if (blk->used_ix == ix)
        blk->used_ix = mk->next_ix;
    blk->marker[mk->prev_ix].next_ix = mk->next_ix;
    blk->marker[mk->next_ix].prev_ix = mk->prev_ix;
}

// Unlinks a marker from the message queue: a save pointer or msgq_last at
// its link moves to the link before it, as does a following marker's prev.
static void unlink_from_msgq(process* c_p, QrtsRecvMarker* mk)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    qmb_mesg** prev = mk->prev;
    qmb_mesg* next = mk->sig.next;
    *prev = next;
    if (q->save == &mk->sig.next)
        q->save = prev;
    if (q->msgq_last == &mk->sig.next)
        q->msgq_last = prev;
    if (next && qrts_is_recv_marker(next))
        ((QrtsRecvMarker*)next)->prev = prev;
    mk->sig.next = nullptr;
}

static void clear_marker_flags(QrtsRecvMarker* mk)
{
    mk->in_msgq = 0;
    mk->prio_flag = 0;
    mk->retire_state = 0;
    mk->save_reserved = 0;
}

void qrts_recv_marker_init_detached(QrtsRecvMarker* mk, byte type)
{
    mk->sig.next = nullptr;
    mk->sig.next_nmsig = nullptr;
    mk->sig.tag = QRTS_RECV_MARKER_TAG;
    mk->sig.prev_msgs = 0;
    mk->prev = nullptr;
    mk->type = type;
    mk->pass_count = 100;
    clear_marker_flags(mk);
    // -100: in no block's ring.
    mk->prev_ix = (byte)-100;
    mk->next_ix = (byte)-100;
}

void qrts_msgq_link_marker(process* c_p, QrtsRecvMarker* mk, qmb_mesg** link)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    qmb_mesg* next = *link;
    mk->sig.next = next;
    mk->prev = link;
    *link = (qmb_mesg*)mk;
    if (next && qrts_is_recv_marker(next))
        ((QrtsRecvMarker*)next)->prev = &mk->sig.next;
    if (q->msgq_last == link)
        q->msgq_last = &mk->sig.next;
    mk->in_msgq = 1;
    mk->retire_state = 1;
}

void qrts_msgq_unlink_marker(process* c_p, QrtsRecvMarker* mk)
{
    unlink_from_msgq(c_p, mk);
    clear_marker_flags(mk);
}

void qrts_recv_marker_free(process* c_p, QrtsRecvMarker* mk)
{
    QrtsRecvMarkerBlock* blk = c_p->priv_queues.recv_markers;
    int ix = qrts_recv_marker_ix(blk, mk);
    if (blk->used_ix == ix && mk->next_ix == ix) {
        qrts_free(QRTS_ALC_T_RECEIVE_MARKER_BLOCK, blk);
        c_p->priv_queues.recv_markers = nullptr;
        return;
    }
    if (blk->keys[ix] == am_undefined)
        blk->unused_count--;
    blk->keys[ix] = am_free;
    if (blk->reserved_ix == ix)
        blk->reserved_ix = QRTS_RECV_MARKER_NONE;
    ring_remove(blk, ix);
    mk->next_ix = blk->free_ix;
    blk->free_ix = (byte)ix;
}

// Takes a marker for a new receive: a new block, a free marker, or the
// reuse of a used one that lies in the message queue (preferring one whose
// receive has ended). -1 when none can be taken.
static int alloc_recv_marker(process* c_p)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    QrtsRecvMarkerBlock* blk = q->recv_markers;
    if (!blk) {
        blk = (QrtsRecvMarkerBlock*)qrts_alloc(QRTS_ALC_T_RECEIVE_MARKER_BLOCK, sizeof(QrtsRecvMarkerBlock));
        for (int i = 0; i < QRTS_RECV_MARKERS; i++) {
            blk->keys[i] = am_free;
            blk->marker[i].next_ix = (byte)(i + 1 < QRTS_RECV_MARKERS ? i + 1 : QRTS_RECV_MARKER_NONE);
            blk->marker[i].prev_ix = QRTS_RECV_MARKER_NONE;
        }
        blk->marker[0].next_ix = blk->marker[0].prev_ix = 0;
        blk->used_ix = 0;
        blk->free_ix = 1;
        blk->unused_count = 0;
        blk->reserved_ix = QRTS_RECV_MARKER_NONE;
        blk->set_save_ix = QRTS_RECV_MARKER_NONE;
        q->recv_markers = blk;
        return 0;
    }
    if (blk->free_ix != QRTS_RECV_MARKER_NONE) {
        int ix = blk->free_ix;
        blk->free_ix = blk->marker[ix].next_ix;
        ring_insert_newest(blk, ix);
        return ix;
    }

    int oldest = blk->used_ix;
    if (!blk->marker[oldest].in_msgq)
        return -1;
    int ix = oldest;
    if (blk->unused_count > 0 && blk->keys[oldest] != am_undefined) {
        for (int i = blk->marker[oldest].next_ix; i != oldest; i = blk->marker[i].next_ix) {
            if (!blk->marker[i].in_msgq)
                break;
            if (blk->keys[i] == am_undefined) {
                ix = i;
                break;
            }
        }
    }
    if (ix == oldest) {
        // The oldest becomes the newest.
        blk->used_ix = blk->marker[oldest].next_ix;
    } else {
        ring_remove(blk, ix);
        ring_insert_newest(blk, ix);
    }
    if (blk->keys[ix] == am_undefined)
        blk->unused_count--;
    QrtsRecvMarker* mk = &blk->marker[ix];
    unlink_from_msgq(c_p, mk);
    clear_marker_flags(mk);
    if (blk->reserved_ix == ix)
        blk->reserved_ix = QRTS_RECV_MARKER_NONE;
    return ix;
}

// Takes and plants a marker for key (its final key in *keyp); null when
// none could be taken.
static QrtsRecvMarker* plant(process* c_p, Term* keyp)
{
    int ix = alloc_recv_marker(c_p);
    if (ix < 0)
        return nullptr;
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    QrtsRecvMarkerBlock* blk = q->recv_markers;
    if (*keyp == am_new_uniq)
        *keyp = new_uniq_key(c_p);
    blk->keys[ix] = *keyp;

    QrtsRecvMarker* mk = &blk->marker[ix];
    mk->sig.next = nullptr;
    mk->sig.next_nmsig = nullptr;
    mk->sig.tag = QRTS_RECV_MARKER_TAG;
    mk->type = QRTS_RECV_MARKER_ORDINARY;
    mk->pass_count = 0;
    mk->save_reserved = 0;
    mk->prio_flag = 0;
    mk->retire_state = 1;
    if (q->middle_first) {
        // Behind the signals still to be handled, as a signal of its own.
        qmb_mesg** at = q->middle_last;
        *at = (qmb_mesg*)mk;
        q->middle_last = &mk->sig.next;
        if (!q->middle_nmsig_next)
            q->middle_nmsig_next = at;
        else
            qrts_proc_sig(*q->middle_nmsig_last)->next_nmsig = at;
        q->middle_nmsig_last = at;
        mk->sig.prev_msgs = q->middle_len;
        q->middle_len = 0;
        mk->in_msgq = 0;
    } else {
        mk->prev = q->msgq_last;
        *q->msgq_last = (qmb_mesg*)mk;
        q->msgq_last = &mk->sig.next;
        mk->in_msgq = 1;
    }
    return mk;
}

Term qrts_msgq_recv_marker_create_insert(process* c_p, Term key)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    bool save_at_end = q->save == q->msgq_last;
    QrtsRecvMarker* mk = plant(c_p, &key);
    if (!mk)
        return am_undefined;
    if (mk->in_msgq && save_at_end) {
        q->save = &mk->sig.next;
        mk->pass_count = 1;
    }
    return key;
}

qmb_mesg** qrts_msgq_recv_marker_create_insert_set_save(process* c_p, Term key)
{
    QrtsRecvMarker* mk = plant(c_p, &key);
    if (!mk)
        return nullptr;
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    QrtsRecvMarkerBlock* blk = q->recv_markers;
    if (blk->reserved_ix != QRTS_RECV_MARKER_NONE) {
        blk->marker[blk->reserved_ix].save_reserved = 0;
        blk->reserved_ix = QRTS_RECV_MARKER_NONE;
    }
    int ix = qrts_recv_marker_ix(blk, mk);
    // A marker that carries the save pointer is never retired by passing.
    mk->retire_state = -1;
    if (mk->in_msgq) {
        q->save = qrts_msgq_pass_recv_markers(c_p, &mk->sig.next);
    } else {
        q->save = q->msgq_last;
        mk->save_reserved = 1;
        blk->reserved_ix = (byte)ix;
    }
    q->sigq_flags = (q->sigq_flags & ~(QRTS_SIGQ_RECV_STATE | QRTS_SIGQ_PRIO_SAVE_BACK)) | 0x4000;
    blk->set_save_ix = (byte)ix;
    return q->save;
}

// The end of the priority section reached while passing: null when the walk
// passes over it, else the link the walk goes on from (it left the queue,
// or the receive goes back to where it was before the section).
static qmb_mesg** pass_prio_end(process* c_p, QrtsRecvMarker* mk, bool force)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    Uint32 recv_state = (q->sigq_flags & QRTS_SIGQ_RECV_STATE) >> 14;
    if (!force) {
        q->sigq_flags &= ~QRTS_SIGQ_PRIO_SAVE_BACK;
        if (!recv_state)
            return nullptr;
    } else if (!recv_state) {
        // The section is empty: it closes.
        q->sigq_flags &= ~(QRTS_SIGQ_RECV_STATE | QRTS_SIGQ_PRIO_SAVE_BACK | QRTS_SIGQ_PRIO_SECTION);
        qmb_mesg** prev = mk->prev;
        if (q->sigq_flags & QRTS_SIGQ_PRIO_ITEMS)
            qrts_msgq_unlink_marker(c_p, mk);
        else
            qrts_proc_sig_prio_dissolve(c_p);
        return prev;
    }
    switch (recv_state) {
    case 1: {
        // Back to the marker that set the save pointer.
        QrtsRecvMarkerBlock* blk = q->recv_markers;
        if (!blk || blk->set_save_ix >= QRTS_RECV_MARKERS)
            break;
        QrtsRecvMarker* back = &blk->marker[blk->set_save_ix];
        if (back->in_msgq)
            return &back->sig.next;
        back->save_reserved = 1;
        blk->reserved_ix = blk->set_save_ix;
        return q->msgq_last;
    }
    case 2:
        return qrts_proc_sig_prio_return(c_p);
    default:
        break;
    }
    QRTS_INTERNAL_ERROR("Invalid message queue state");
}

// Passes the markers behind link; force retires every ordinary one that may
// be retired.
static qmb_mesg** pass_recv_markers(process* c_p, qmb_mesg** link, bool force)
{
    qmb_mesg** res = link;
    bool passed_end = false;
    for (qmb_mesg* m = *res; m && qrts_is_recv_marker(m); m = *res) {
        QrtsRecvMarker* mk = (QrtsRecvMarker*)m;
        switch (mk->type) {
        case QRTS_RECV_MARKER_ORDINARY:
            if (!force)
                mk->pass_count++;
            if ((force || mk->pass_count >= QRTS_RECV_MARKER_PASSES) && mk->retire_state >= 1) {
                if (mk->in_msgq) {
                    unlink_from_msgq(c_p, mk);
                    clear_marker_flags(mk);
                    qrts_recv_marker_free(c_p, mk);
                    continue;  // the walk goes on from the same link
                }
                mk->retire_state = -1;
                mk->save_reserved = 0;
            }
            break;
        case QRTS_RECV_MARKER_PASS:
            break;
        case QRTS_RECV_MARKER_REMOVE:
            unlink_from_msgq(c_p, mk);
            clear_marker_flags(mk);
            continue;
        case QRTS_RECV_MARKER_PRIO_END:
            if (passed_end)
                QRTS_INTERNAL_ERROR("Unexpected prio msgq end marker");
            passed_end = true;
            if (qmb_mesg** next = pass_prio_end(c_p, mk, force)) {
                res = next;
                continue;
            }
            break;
        default:
            QRTS_INTERNAL_ERROR("Invalid recv marker");
        }
        res = &m->next;
    }
    return res;
}

qmb_mesg** qrts_msgq_pass_recv_markers(process* c_p, qmb_mesg** link) { return pass_recv_markers(c_p, link, false); }

qmb_mesg** qrts_msgq_remove_leading_recv_markers_set_save_first(process* c_p)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    Uint32 flags = q->sigq_flags & ~(QRTS_SIGQ_RECV_STATE | QRTS_SIGQ_PRIO_SAVE_BACK);
    if (q->sigq_flags & QRTS_SIGQ_PRIO_SECTION)
        flags |= QRTS_SIGQ_PRIO_SAVE_BACK;
    q->sigq_flags = flags;
    q->save = pass_recv_markers(c_p, &q->msgq_first, true);
    return q->save;
}
