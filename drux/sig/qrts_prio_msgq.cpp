// Priority messages: the section at the head of the message queue that
// messages of priority links, monitors and aliases join, so that a receive
// sees them before ordinary messages.
//
// The section is everything from the head of the message queue up to the
// end marker; a new priority message goes right before the end marker
// (after the last priority message). When a message arrives while a receive
// is scanning behind the section, the save pointer moves to the section and
// a return marker, planted where the save pointer was, brings the receive
// back once it has passed the section.
//
// Only the holder of the process's main lock touches the state, the
// section and the markers.
#include "drux/sig/qrts_prio_msgq.h"

#include "drux/proc/qrts_proc_list.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_stacks.h"
#include "sys/posix/qrts_exit.h"

#define RECV_STATE_SHIFT 14
#define RECV_STATE_MARKER 1  // a receive marker set the save pointer
#define RECV_STATE_PRIO 2    // the save pointer was moved into the section

// The priority state (process-specific data slot PRIO_Q_INFO), made with
// the first priority item.
struct QrtsPrioQueueState {
    Uint32 saved_recv_state;  // the receive state bits when the save pointer moved
    Uint count;               // priority items
    QrtsRecvMarker end;       // stands right after the section
    QrtsRecvMarker back;      // where the save pointer returns to
};

static QrtsPrioQueueState* prio_state(process* c_p)
{
    return (QrtsPrioQueueState*)qrts_psd_get(c_p, QRTS_PSD_PRIO_Q_INFO);
}

void qrts_proc_sig_prio_item_added(process* c_p)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    if (!(q->sigq_flags & QRTS_SIGQ_PRIO_ITEMS)) {
        q->sigq_flags |= QRTS_SIGQ_PRIO_ITEMS;
        if (!(q->sigq_flags & QRTS_SIGQ_PRIO_SECTION)) {
            auto* st = (QrtsPrioQueueState*)qrts_alloc(QRTS_ALC_T_SIGNAL_DATA, sizeof(QrtsPrioQueueState));
            st->saved_recv_state = 0;
            st->count = 0;
            qrts_recv_marker_init_detached(&st->end, QRTS_RECV_MARKER_PRIO_END);
            qrts_recv_marker_init_detached(&st->back, QRTS_RECV_MARKER_REMOVE);
            qrts_psd_set(c_p, QRTS_PSD_PRIO_Q_INFO, st);
        }
    }
    prio_state(c_p)->count++;
}

void qrts_proc_sig_prio_item_deleted(process* c_p)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    QrtsPrioQueueState* st = prio_state(c_p);
    if (--st->count > 0)
        return;
    q->sigq_flags &= ~QRTS_SIGQ_PRIO_ITEMS;
    if (!(q->sigq_flags & QRTS_SIGQ_PRIO_SECTION))
        qrts_proc_sig_prio_dissolve(c_p);
}

void qrts_proc_sig_prio_dissolve(process* c_p)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    if (QrtsPrioQueueState* st = prio_state(c_p)) {
        if (st->end.in_msgq)
            qrts_msgq_unlink_marker(c_p, &st->end);
        if (st->back.in_msgq)
            qrts_msgq_unlink_marker(c_p, &st->back);
        qrts_psd_set(c_p, QRTS_PSD_PRIO_Q_INFO, nullptr);
        qrts_free(QRTS_ALC_T_SIGNAL_DATA, st);
    }
    if (((q->sigq_flags & QRTS_SIGQ_RECV_STATE) >> RECV_STATE_SHIFT) == RECV_STATE_PRIO)
        q->sigq_flags &= ~QRTS_SIGQ_RECV_STATE;
    q->sigq_flags &= ~(QRTS_SIGQ_PRIO_ITEMS | QRTS_SIGQ_PRIO_SECTION | QRTS_SIGQ_PRIO_SAVE_BACK);
    if (QrtsRecvMarkerBlock* blk = q->recv_markers)
        for (QrtsRecvMarker& mk : blk->marker)
            mk.prio_flag = 0;
}

qmb_mesg** qrts_proc_sig_prio_return(process* c_p)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    QrtsPrioQueueState* st = prio_state(c_p);
    q->sigq_flags = (q->sigq_flags & ~QRTS_SIGQ_RECV_STATE) | st->saved_recv_state;
    qmb_mesg** link = st->back.prev;
    qrts_msgq_unlink_marker(c_p, &st->back);
    return link;
}

// Internal references in term t equal to a candidate's key get that
// marker's scan flag set (and leave the candidates); returns the hits.
static int mark_referenced(Term t, QrtsRecvMarkerBlock* blk, QrtsRecvMarker** cand, int ncand)
{
    int hits = 0;
    Term array[QSTACK_DEFAULT_SIZE];
    QStack s = qstack_on(array);
    qstack_push(&s, t);
    while (ncand > 0 && !qstack_is_empty(&s)) {
        Term x = qstack_pop(&s);
        switch (primary_tag(x)) {
        case TAG_PRIMARY_IMMED1:
            break;
        case TAG_PRIMARY_LIST:
            qstack_push(&s, CAR(list_val(x)));
            qstack_push(&s, list_val(x)[1]);
            break;
        case TAG_PRIMARY_BOXED: {
            Term* p = boxed_val(x);
            Term h = p[0];
            if (is_arity_value(h)) {
                for (Uint i = 1; i <= arityval(h); i++)
                    qstack_push(&s, p[i]);
            } else if (header_subtag(h) == FUN_SUBTAG) {
                for (Uint i = 0; i < fun_header_env_size(h); i++)
                    qstack_push(&s, fun_val(x)->env[i]);
            } else if (is_flatmap_header(h)) {
                Flatmap* fm = flatmap_val(x);
                qstack_push(&s, fm->keys);
                for (Uint i = 0; i < fm->size; i++)
                    qstack_push(&s, fm->values[i]);
            } else if (is_map_header(h)) {
                // A hashmap head has a size word before its children.
                Uint first = is_hashmap_node_header(h) ? 1 : 2;
                Uint n = map_header_kind_subtag(h) == HAMT_SUBTAG_HEAD_ARRAY ? 16 : hashmap_header_children(h);
                for (Uint i = 0; i < n; i++)
                    qstack_push(&s, p[first + i]);
            } else if (header_subtag(h) == REF_SUBTAG) {
                for (int i = 0; i < ncand; i++) {
                    if (eq(x, blk->keys[qrts_recv_marker_ix(blk, cand[i])])) {
                        cand[i]->prio_flag = 1;
                        cand[i] = cand[--ncand];
                        hits++;
                        break;
                    }
                }
            }
            break;
        }
        default:
            qrts_exit(QRTS_EXIT_ABORT, "prio_queue_check_recv_marks(): bad tag for %#lx\n", (unsigned long)x);
        }
    }
    qstack_destroy(&s);
    return hits;
}

// Whether the save pointer moves into the section for the new message.
static bool save_moves(QrtsSigPrivQueues* q)
{
    if (q->sigq_flags & QRTS_SIGQ_PRIO_SAVE_BACK)
        return false;
    switch ((q->sigq_flags & QRTS_SIGQ_RECV_STATE) >> RECV_STATE_SHIFT) {
    case 0:
        return true;
    case RECV_STATE_MARKER: {
        QrtsRecvMarkerBlock* blk = q->recv_markers;
        if (!blk || blk->set_save_ix >= QRTS_RECV_MARKERS)
            break;
        return blk->marker[blk->set_save_ix].prio_flag != 0;
    }
    default:
        break;
    }
    QRTS_INTERNAL_ERROR("Invalid message queue state");
}

int qrts_proc_sig_prio_insert(process* c_p, qmb_mesg* m)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    QrtsPrioQueueState* st = prio_state(c_p);

    // Receive markers whose receive may wait for this message.
    int units = 1;
    if (QrtsRecvMarkerBlock* blk = q->recv_markers) {
        QrtsRecvMarker* cand[QRTS_RECV_MARKERS];
        int ncand = 0;
        for (int i = 0; i < QRTS_RECV_MARKERS; i++) {
            QrtsRecvMarker* mk = &blk->marker[i];
            if (!(q->sigq_flags & QRTS_SIGQ_PRIO_SECTION))
                mk->prio_flag = 0;
            if (is_internal_ref(blk->keys[i]) && mk->retire_state != 0 && !mk->prio_flag)
                cand[ncand++] = mk;
        }
        if (ncand)
            units += 4 * mark_referenced(qrts_msg_term(m), blk, cand, ncand);
    }

    bool move = save_moves(q);
    if (q->save == &q->middle_first)
        q->save = q->msgq_last;
    if (!(q->sigq_flags & QRTS_SIGQ_PRIO_SECTION)) {
        bool save_at_head = q->save == &q->msgq_first;
        qrts_msgq_link_marker(c_p, &st->end, &q->msgq_first);
        if (save_at_head)
            q->save = &st->end.sig.next;
        q->sigq_flags |= QRTS_SIGQ_PRIO_SECTION;
    }
    if (move) {
        if (st->back.in_msgq)
            qrts_msgq_unlink_marker(c_p, &st->back);
        qmb_mesg** at = q->save;
        qrts_msgq_link_marker(c_p, &st->back, at);
        st->saved_recv_state = q->sigq_flags & QRTS_SIGQ_RECV_STATE;
        q->sigq_flags = (q->sigq_flags & ~QRTS_SIGQ_RECV_STATE) | (RECV_STATE_PRIO << RECV_STATE_SHIFT) |
                        QRTS_SIGQ_PRIO_SAVE_BACK;
        q->save = st->end.prev;
    }

    // After the last priority message, before the end marker.
    qmb_mesg** ins = st->end.prev;
    m->next = *ins;
    *ins = m;
    st->end.prev = &m->next;
    q->msgq_len++;
    q->sigq_flags |= QRTS_SIGQ_GC_VISIT;
    return units;
}
