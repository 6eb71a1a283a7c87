// The receive side of distribution: one packet of a connection is checked
// against the header and the connection's atom cache, fragments are
// gathered until the message is whole, and the control message becomes a
// local signal or message. Everything that breaks the protocol kills the
// connection; nothing of such a packet reaches a process.
//
// The payload of a message is decoded here, on the controller's thread,
// into a message of its own, rather than kept in external form until the
// receiver looks at it.
#include <cstring>

#include "drux/dist/qrts_dist_internal.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_register.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_message_factory.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/posix/qrts_exit.h"

// A message whose fragments are still coming: a copy of its first packet's
// descriptor, to which the later fragments are added.
#define QRTS_DIST_MAX_FRAGMENTS ((Uint64)1 << 17)

struct QrtsDistSeq {
    QrtsDistSeq* next;
    Uint64 seq_id;
    Uint64 expected;  // the fragment number of the next packet
    QrtsDistExternal* copy;
};

static void free_seq(QrtsDistSeq* s)
{
    qrts_free_dist_ext_copy(s->copy);
    qrts_free(QRTS_ALC_T_TMP, s->copy);
    qrts_free(QRTS_ALC_T_TMP, s);
}

void qrts_dist_free_sequences(QrtsDistSeq* seq)
{
    while (seq) {
        QrtsDistSeq* next = seq->next;
        free_seq(seq);
        seq = next;
    }
}

// ---------------------------------------------------------------------------
// Decoding

// A term decoded on a temporary heap, released with it.
struct TmpTerm {
    Term term = THE_NON_VALUE;
    Term* heap = nullptr;
    OffHeap off_heap{};
    ~TmpTerm()
    {
        if (heap) {
            qrts_cleanup_offheap(&off_heap);
            qrts_free(QRTS_ALC_T_TMP, heap);
        }
    }
};

// The next term of the message into t; false for bad data (reported, and
// the connection killed).
static bool decode_tmp(QrtsDistExternal* edep, TmpTerm* t)
{
    const Sint words = qrts_decode_dist_ext_size(edep, 1, 1);
    if (words < 0)
        return false;
    t->heap = (Term*)qrts_alloc(QRTS_ALC_T_TMP, ((Uint)words + 1) * sizeof(Term));
    QrtsHeapFactory factory;
    qrts_factory_static_init(&factory, t->heap, (Uint)words, &t->off_heap);
    t->term = qrts_decode_dist_ext(&factory, edep, 1);
    if (is_non_value(t->term))
        return false;
    qrts_factory_close(&factory);
    return true;
}

// The payload as a message to rp from `from`; false for bad data.
static bool deliver_payload(process* rp, Term from, QrtsDistExternal* edep)
{
    const Sint words = qrts_decode_dist_ext_size(edep, 1, 1);
    if (words < 0)
        return false;
    QrtsHeapFactory factory;
    Uint32 locks = 0;
    // Built off the receiver's heap first: bad data is found before the
    // receiver is touched.
    qmb_mesg* m = qrts_factory_message_create(&factory, nullptr, &locks, (Uint)words);
    Term msg = qrts_decode_dist_ext(&factory, edep, 1);
    if (is_non_value(msg)) {
        qrts_free_message(m);
        return false;
    }
    qrts_factory_close(&factory);
    qrts_queue_message(rp, 0, m, msg, is_pid(from) ? from : am_system);
    return true;
}

// ---------------------------------------------------------------------------
// Dispatch

// A pid of the peer of this connection.
static bool peer_pid(DistEntry* dep, Term t) { return is_external_pid(t) && qrts_dist_entry_of(t) == dep; }

// A pid, port or reference of an earlier incarnation of this node.
static bool old_incarnation(Term t) { return is_external(t) && qrts_dist_entry_of(t) == qrts_this_dist_entry; }

static void log_invalid(Term ctl)
{
    DsBuf* ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds, "Invalid distribution message: %.200T", ctl);
    qrts_send_error_to_logger_nogl(ds);
}

// The local process of a pid, or null.
static process* local(Term pid) { return is_internal_pid(pid) ? qrts_proc_lookup_raw(pid) : nullptr; }

enum Verdict { OK, INVALID, BAD_DATA };

// LINK: the external link enters the container and goes to the process;
// a missing process answers with an exit noproc.
static Verdict on_link(DistEntry* dep, QrtsMonLinkDist* dist, Uint32 cid, Term from, Term to)
{
    if (!peer_pid(dep, from) || (is_external_pid(to) && !old_incarnation(to)))
        return INVALID;
    if (is_internal_pid(to)) {
        QrtsELink* elink = qrts_link_external_create(QRTS_LINK_TYPE_DIST_PROCESS, to, from);
        const bool entered = qrts_dist_enter_link(dist, elink);
        if (qrts_proc_sig_send_link(nullptr, from, to, &elink->proc)) {
            if (!entered)
                qrts_proc_sig_send_link_exit_noconnection(&elink->dist);
            return OK;
        }
        if (!entered || qrts_dist_leave_link(elink))
            qrts_link_release(&elink->dist);
        qrts_link_release(&elink->proc);
    }
    qrts_dsig_send_system(dep, cid, [&](QrtsDSigSendContext* ctx) { qrts_dsig_send_exit(ctx, to, from, am_noproc); });
    return OK;
}

// MONITOR: the target half goes to the monitored process, the origin half
// into the container; a missing process answers with a monitor down noproc.
static Verdict on_monitor(DistEntry* dep, QrtsMonLinkDist* dist, Uint32 cid, Term from, Term item, Term ref)
{
    if (!peer_pid(dep, from) || !is_ref(ref) || !(is_internal_pid(item) || is_atom(item) || old_incarnation(item)))
        return INVALID;
    Term target = is_atom(item) ? qrts_whereis_name_to_id(nullptr, item) : item;
    if (is_internal_pid(target)) {
        QrtsMonitorData* md =
            qrts_monitor_create(QRTS_MON_TYPE_DIST_PROCESS, ref, from, target, is_atom(item) ? item : NIL, 0);
        if (qrts_dist_enter_monitor(dist, &md->origin)) {
            if (qrts_proc_sig_send_monitor(nullptr, from, &md->target, target))
                return OK;
            qrts_dist_leave_monitor(&md->origin);
        }
        qrts_monitor_release(&md->target);
        qrts_monitor_release(&md->origin);
    }
    qrts_dsig_send_system(dep, cid, [&](QrtsDSigSendContext* ctx) {
        qrts_dsig_send_m_exit(ctx, from, item, ref, am_noproc);
    });
    return OK;
}

// DEMONITOR: the origin half leaves the container and travels to the
// monitored process, which drops its target half.
static Verdict on_demonitor(DistEntry* dep, QrtsMonLinkDist* dist, Term from, Term item, Term ref)
{
    if (!peer_pid(dep, from) || !is_ref(ref) || !(is_internal_pid(item) || is_atom(item) || old_incarnation(item)))
        return INVALID;
    if (QrtsMonitor* origin = qrts_dist_take_monitor(dist, ref))
        qrts_proc_sig_send_demonitor(nullptr, from, 0, origin);
    return OK;
}

// MONITOR_EXIT and its payload form: the watcher's target half leaves the
// container and comes back to it as the monitor down.
static Verdict on_monitor_exit(QrtsMonLinkDist* dist, Term from, Term to, Term ref, Term reason)
{
    if (!is_ref(ref) || !(is_atom(from) || is_external_pid(from)) || !(is_internal_pid(to) || old_incarnation(to)))
        return INVALID;
    if (QrtsMonitor* target = qrts_dist_take_monitor(dist, ref))
        qrts_proc_sig_send_monitor_down(nullptr, from, target, reason);
    return OK;
}

static Verdict dispatch(process* c_p, DistEntry* dep, QrtsMonLinkDist* dist, Uint32 cid, QrtsDistExternal* edep,
                        Term ctl)
{
    const int code = qrts_dist_ctrl_code(ctl);
    if (code == 0)
        return INVALID;
    const Term* t = tuple_val(ctl);
    const int arity = (int)arityval(t[0]);
    switch (code) {
    case CTRL_LINK:
        return on_link(dep, dist, cid, t[2], t[3]);
    case CTRL_SEND:
    case CTRL_SEND_SENDER:
    case CTRL_SEND_TT:
    case CTRL_SEND_SENDER_TT: {
        if (!is_pid(t[3]))
            return INVALID;
        process* rp = local(t[3]);
        if (!rp)
            return OK;
        return deliver_payload(rp, t[2], edep) ? OK : BAD_DATA;
    }
    case CTRL_REG_SEND:
    case CTRL_REG_SEND_TT: {
        if (!is_pid(t[2]) || !is_atom(t[4]))
            return INVALID;
        process* rp = local(qrts_whereis_name_to_id(nullptr, t[4]));
        if (!rp)
            return OK;
        return deliver_payload(rp, t[2], edep) ? OK : BAD_DATA;
    }
    case CTRL_ALIAS_SEND:
    case CTRL_ALIAS_SEND_TT: {
        if (!is_ref(t[3]))
            return INVALID;
        TmpTerm msg;
        if (!decode_tmp(edep, &msg))
            return BAD_DATA;
        qrts_proc_sig_send_altact_msg(nullptr, t[2], t[3], msg.term, NIL, 0);
        return OK;
    }
    case CTRL_GROUP_LEADER:
        if (!is_pid(t[2]) || !is_pid(t[3]))
            return INVALID;
        if (is_internal_pid(t[3]))
            qrts_proc_sig_send_group_leader(nullptr, t[3], t[2], NIL);
        return OK;
    case CTRL_EXIT:
    case CTRL_EXIT_TT:
    case CTRL_PAYLOAD_EXIT:
    case CTRL_PAYLOAD_EXIT_TT:
    case CTRL_EXIT2:
    case CTRL_EXIT2_TT:
    case CTRL_PAYLOAD_EXIT2:
    case CTRL_PAYLOAD_EXIT2_TT: {
        const bool link_exit = code == CTRL_EXIT || code == CTRL_EXIT_TT || code == CTRL_PAYLOAD_EXIT ||
                               code == CTRL_PAYLOAD_EXIT_TT;
        const Term from = t[2], to = t[3];
        if (!peer_pid(dep, from) || !(is_internal_pid(to) || (!link_exit && old_incarnation(to))))
            return INVALID;
        TmpTerm payload;
        Term reason;
        if (code == CTRL_PAYLOAD_EXIT || code == CTRL_PAYLOAD_EXIT_TT || code == CTRL_PAYLOAD_EXIT2 ||
            code == CTRL_PAYLOAD_EXIT2_TT) {
            if (!decode_tmp(edep, &payload))
                return BAD_DATA;
            reason = payload.term;
        } else {
            reason = t[arity];
        }
        if (!local(to))
            return OK;
        if (link_exit)
            qrts_proc_sig_send_dist_link_exit(from, to, reason);
        else
            qrts_proc_sig_send_exit(nullptr, from, to, reason, NIL, 0, 0);
        return OK;
    }
    case CTRL_MONITOR:
        return on_monitor(dep, dist, cid, t[2], t[3], t[4]);
    case CTRL_DEMONITOR:
        return on_demonitor(dep, dist, t[2], t[3], t[4]);
    case CTRL_MONITOR_EXIT:
        return on_monitor_exit(dist, t[2], t[3], t[4], t[5]);
    case CTRL_PAYLOAD_MONITOR_EXIT: {
        TmpTerm reason;
        if (!decode_tmp(edep, &reason))
            return BAD_DATA;
        return on_monitor_exit(dist, t[2], t[3], t[4], reason.term);
    }
    case CTRL_UNLINK_ID:
    case CTRL_UNLINK_ID_ACK: {
        Uint64 id;
        if (!term_to_Uint64(t[2], &id) || (code == CTRL_UNLINK_ID && id == 0) || !peer_pid(dep, t[3]) ||
            !(is_internal_pid(t[4]) || old_incarnation(t[4])))
            return INVALID;
        // An unlink from the peer: acknowledged. The local half stays until
        // an exit or the connection's end removes it.
        if (code == CTRL_UNLINK_ID)
            qrts_dsig_send_system(dep, cid, [&](QrtsDSigSendContext* ctx) {
                qrts_dsig_send_unlink_ack(ctx, t[4], t[3], id);
            });
        return OK;
    }
    case CTRL_SPAWN_REQUEST:
    case CTRL_SPAWN_REQUEST_TT: {
        TmpTerm args;
        if (!decode_tmp(edep, &args))
            return BAD_DATA;
        return qrts_dist_spawn_request_received(dep, dist, cid, t, args.term) == 0 ? OK : INVALID;
    }
    case CTRL_SPAWN_REPLY:
    case CTRL_SPAWN_REPLY_TT: {
        const Term ref = t[2], to = t[3], flags = t[4], result = t[5];
        if (old_incarnation(to) || old_incarnation(ref))
            return OK;
        if (!is_internal_pid(to) || !is_internal_ref(ref) || !is_small(flags) || signed_val(flags) < 0 ||
            !(is_atom(result) || peer_pid(dep, result)))
            return INVALID;
        qrts_dist_spawn_reply_received(dep, dist, cid, ref, to, unsigned_val(flags), result);
        return OK;
    }
    case CTRL_ALTACT_SIG_SEND: {
        Uint64 flags64;
        if (!term_to_Uint64(t[2], &flags64) || !is_pid(t[3]))
            return INVALID;
        const int flags = (int)(flags64 & 0xff);
        if ((flags & QRTS_ALTACT_TOKEN) && arity < 5)
            return INVALID;
        if ((flags & QRTS_ALTACT_TO_ALIAS) && ((flags & QRTS_ALTACT_TO_NAME) || !is_ref(t[4])))
            return INVALID;
        if ((flags & QRTS_ALTACT_TO_NAME) && !is_atom(t[4]))
            return INVALID;
        if (!(flags & (QRTS_ALTACT_TO_ALIAS | QRTS_ALTACT_TO_NAME)) && !is_pid(t[4]))
            return INVALID;
        TmpTerm payload;
        if (!decode_tmp(edep, &payload))
            return BAD_DATA;
        Term to = t[4];
        if (flags & QRTS_ALTACT_TO_NAME) {
            to = qrts_whereis_name_to_id(nullptr, to);
            if (!is_internal_pid(to))
                return OK;
        }
        if (flags & QRTS_ALTACT_EXIT)
            qrts_proc_sig_send_exit(nullptr, t[3], to, payload.term, NIL, 0, flags & QRTS_ALTACT_PRIO);
        else
            qrts_proc_sig_send_altact_msg(nullptr, t[3], to, payload.term, NIL, flags & QRTS_ALTACT_PRIO);
        return OK;
    }
    default:
        return INVALID;
    }
}

// A whole message: its control tuple decoded and acted on. -1 when the
// connection was killed.
static int handle_message(process* c_p, DistEntry* dep, Uint32 cid, QrtsDistExternal* edep)
{
    TmpTerm ctl;
    if (!decode_tmp(edep, &ctl))
        return -1;
    Uint32 dist_cid;
    QrtsMonLinkDist* dist = qrts_dist_container(dep, &dist_cid);
    Verdict v = dist && dist_cid == cid ? dispatch(c_p, dep, dist, cid, edep, ctl.term) : OK;
    if (dist)
        qrts_mon_link_dist_dec_refc(dist);
    if (v == INVALID) {
        log_invalid(ctl.term);
        qrts_kill_dist_connection(dep, cid);
    }
    return v == OK ? 0 : -1;
}

void qrts_dist_debug_sequence_foreach(DistEntry* dep, void (*fn)(const QrtsDistExternal* copy, void* arg), void* arg)
{
    for (const QrtsDistSeq* s = dep->sequences; s; s = s->next)
        fn(s->copy, arg);
}

// ---------------------------------------------------------------------------
// Packets

static QrtsDistSeq** find_seq(DistEntry* dep, Uint64 seq_id)
{
    QrtsDistSeq** at = &dep->sequences;
    while (*at && (*at)->seq_id != seq_id)
        at = &(*at)->next;
    return at;
}

// A packet that breaks the order of fragments.
static int bad_sequence(DistEntry* dep, Uint32 cid)
{
    qrts_kill_dist_connection(dep, cid);
    return -1;
}

int qrts_net_message(process* c_p, DistEntry* dep, Uint32 cid, Binary* bin, const byte* data, Uint len)
{
    if (len == 0 || !qrts_is_alive)
        return 0;
    QrtsDistExternalData frag;
    QrtsDistExternal ext{};
    ext.data = &frag;
    const QrtsDistExtPrepare res =
        qrts_prepare_dist_ext(&ext, data, len, bin, dep, cid, dep->cache ? qrts_dist_in_cache(dep) : nullptr);
    switch (res) {
    case QRTS_DIST_EXT_BAD:
        return -1;
    case QRTS_DIST_EXT_STALE:
        return 0;
    case QRTS_DIST_EXT_FIRST:
        if (frag.frag_id <= 1)
            return handle_message(c_p, dep, cid, &ext);
        {
            // The first of several fragments: kept until the last comes.
            // A count beyond any message this runtime sends (8 GiB) is a
            // broken peer, not a reason to reserve room for it.
            if (frag.frag_id > QRTS_DIST_MAX_FRAGMENTS)
                return bad_sequence(dep, cid);
            qthr_rwmutex_rlock(&dep->rwmtx);
            const bool current = dep->state == QRTS_DE_STATE_CONNECTED && dep->connection_id == cid;
            const bool dup = current && *find_seq(dep, frag.seq_id);
            if (!current || dup) {
                qthr_rwmutex_runlock(&dep->rwmtx);
                return bad_sequence(dep, cid);
            }
            QrtsDistSeq* s = (QrtsDistSeq*)qrts_alloc(QRTS_ALC_T_TMP, sizeof(QrtsDistSeq));
            s->copy = qrts_make_dist_ext_copy(&ext, qrts_alloc(QRTS_ALC_T_TMP, qrts_dist_ext_size(&ext)));
            s->seq_id = frag.seq_id;
            s->expected = frag.frag_id - 1;
            s->next = dep->sequences;
            dep->sequences = s;
            qthr_rwmutex_runlock(&dep->rwmtx);
            return 0;
        }
    case QRTS_DIST_EXT_CONT: {
        qthr_rwmutex_rlock(&dep->rwmtx);
        QrtsDistSeq** at = dep->state == QRTS_DE_STATE_CONNECTED && dep->connection_id == cid
                               ? find_seq(dep, frag.seq_id)
                               : nullptr;
        QrtsDistSeq* s = at ? *at : nullptr;
        if (!s || frag.frag_id != s->expected || !qrts_dist_ext_frag(&frag, s->copy)) {
            qthr_rwmutex_runlock(&dep->rwmtx);
            return bad_sequence(dep, cid);
        }
        s->expected--;
        if (frag.frag_id > 1) {
            qthr_rwmutex_runlock(&dep->rwmtx);
            return 0;
        }
        *at = s->next;
        qthr_rwmutex_runlock(&dep->rwmtx);
        const int r = handle_message(c_p, dep, cid, s->copy);
        free_seq(s);
        return r;
    }
    default:
        qrts_exit(QRTS_EXIT_ERROR, "%s:%d:%s(): Internal error: %s\n", "drux/dist", __LINE__, "qrts_net_message",
                  "Unexpected result from qrts_prepare_dist_ext()");
    }
}
