// The send side of distribution: preparing a send for an entry, the control
// message of each signal, encoding with the distribution header into one
// buffer per fragment, and queueing with the busy limit.
//
// A send is encoded in one go, whatever its size: the sizing pass counts
// the control message and the payload, one driver binary takes the buffer
// records, the I/O vectors, the header room, the continuation headers of
// the fragments and the data, and the encoder writes straight into it.
// (Rejected: encoding in slices of reductions with the context saved in a
// magic binary between them. It keeps a scheduler free during a huge send,
// but needs a trap continuation in every signal sender; a 10 MB message
// encodes in well under a time slice's worth of copying.)
#include <cstring>

#include "drux/dist/qrts_dist.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_term_build.h"
#include "drux/trace/qrts_sys_monitor.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// Preparing

QrtsDistPrepare qrts_dsig_prepare(QrtsDSigSendContext* ctx, DistEntry* dep, process* c_p, Uint32 c_p_locks,
                                  int no_suspend, int connect)
{
    if (!qrts_is_alive)
        return QRTS_DPREP_NOT_ALIVE;
    if (!dep)
        return QRTS_DPREP_NO_CONNECTION;
    for (;;) {
        qthr_rwmutex_rlock(&dep->rwmtx);
        const QrtsDistEntryState state = dep->state;
        if (state == QRTS_DE_STATE_PENDING || state == QRTS_DE_STATE_CONNECTED) {
            ctx->c_p = c_p;
            ctx->dep = dep;
            ctx->cid = dep->cid;
            ctx->connection_id = dep->connection_id;
            ctx->no_suspend = no_suspend || !c_p;
            ctx->ignore_busy = !c_p || (c_p->flags & F_ASYNC_DIST_SEND);
            ctx->dflags = dep->dflags;
            ctx->msg = THE_NON_VALUE;
            ctx->from = c_p ? c_p->id : am_undefined;
            qthr_rwmutex_runlock(&dep->rwmtx);
            return state == QRTS_DE_STATE_PENDING ? QRTS_DPREP_PENDING : QRTS_DPREP_CONNECTED;
        }
        qthr_rwmutex_runlock(&dep->rwmtx);
        if (state == QRTS_DE_STATE_EXITING || !connect)
            return QRTS_DPREP_NO_CONNECTION;
        if (!qrts_auto_connect(dep, c_p, c_p_locks))
            return QRTS_DPREP_NOT_ALIVE;
    }
}

// ---------------------------------------------------------------------------
// Buffers

void qrts_dist_free_out_buf(QrtsDistOutBuf* obuf)
{
    Binary* data = obuf->data;
    for (Sint i = 1; i < obuf->ob.vsize; i++)
        if (obuf->ob.bin[i])
            qrts_bin_release(obuf->ob.bin[i]);
    qrts_bin_release(data);
}

// The memory a buffer stands for in the queue sizes: its bytes and its
// bookkeeping.
static Uint accounted_size(const QrtsDistOutBuf* obuf)
{
    return obuf->ob.size + sizeof(QrtsDistOutBuf) +
           (Uint)obuf->ob.vsize * (sizeof(struct iovec) + sizeof(Binary*));
}

// The atom-cache map of the thread's sends (one per thread, reset for every
// message).
static QrtsAtomCacheMap* thread_acmp(void)
{
    static thread_local QrtsAtomCacheMap* acmp = nullptr;
    if (!acmp) {
        acmp = (QrtsAtomCacheMap*)qrts_alloc(QRTS_ALC_T_DCACHE, sizeof(QrtsAtomCacheMap));
        qrts_atom_cache_map_init(acmp);
    }
    return acmp;
}

// Encodes ctl and msg (THE_NON_VALUE: none) for dflags into buffers, one per
// fragment, linked in order at *first; false when a term is too large.
static bool encode_message(QrtsDSigSendContext* ctx, QrtsDistOutBuf** first, QrtsDistOutBuf** last)
{
    const Uint64 dflags = ctx->dflags;
    QrtsAtomCacheMap* acmp = (dflags & QRTS_DFLAG_ATOM_CACHE) ? thread_acmp() : nullptr;
    if (acmp)
        qrts_atom_cache_map_reset(acmp);

    // Sizing: the control message, then the payload, in the same context.
    TtbSizeContext sc;
    qrts_ttb_size_context_init(&sc, dflags, 0, 1, 0);
    Uint data_size = 0;
    Sint vlen = 0;
    Uint fragments = 1;
    Sint reds = ~(Uint)0 >> 2;
    if (qrts_encode_dist_ext_size(ctx->ctl, acmp, &sc, &data_size, &reds, &vlen, &fragments) != QRTS_EXT_SIZE_OK)
        return false;
    if (is_value(ctx->msg) &&
        qrts_encode_dist_ext_size(ctx->msg, acmp, &sc, &data_size, &reds, &vlen, &fragments) != QRTS_EXT_SIZE_OK)
        return false;
    if (acmp)
        qrts_finalize_atom_cache_map(acmp, dflags);

    TtbEncodeContext ec;
    qrts_ttb_encode_context_init(&ec, dflags, 0);
    const Uint hdr_size = qrts_encode_ext_dist_header_size(&ec, acmp, fragments);
    const Uint records = fragments * sizeof(QrtsDistOutBuf);
    const Uint iov_bytes = qrts_ttb_iov_size(0, vlen, fragments);
    const Uint frag_hdrs = (fragments - 1) * QRTS_DIST_FRAG_CONT_SIZE;
    const Uint total = records + iov_bytes + hdr_size + frag_hdrs + data_size;
    if (total >> 61)
        qrts_exit(QRTS_EXIT_ERROR, "dist send: a message of %lu bytes\n", (unsigned long)total);

    // One reference per fragment; the entries of the I/O vectors that point
    // into it take their own.
    Binary* bin = qrts_bin_drv_alloc(total);
    bin->refc.store((Sint64)fragments, std::memory_order_relaxed);
    byte* base = (byte*)bin->orig_bytes;
    QrtsDistOutBuf* bufs = (QrtsDistOutBuf*)base;
    byte* iov_block = base + records;
    // The header is written backwards from the data, into its room.
    byte* frag_hdr = iov_block + iov_bytes;
    byte* data = frag_hdr + frag_hdrs + hdr_size;

    ec.iovec = 1;
    ec.result_bin = bin;
    qrts_ttb_iov_init(&ec, 0, iov_block, vlen, fragments,
                      fragments > 1 ? (Uint)QRTS_DIST_FRAGMENT_SIZE : QRTS_TTB_FRAGMENT_UNLIMITED);
    const Uint64 seq_id = (Uint64)ctx->from;
    byte* hdr = qrts_encode_ext_dist_header_setup(&ec, data, acmp, fragments, seq_id);
    byte* ep = data;
    reds = ~(Uint)0 >> 2;
    if (qrts_encode_dist_ext(ctx->ctl, &ep, dflags, acmp, &ec, nullptr, &reds) != 0)
        QRTS_INTERNAL_ERROR("dist send: the control message did not encode");
    Uint used = 1;
    if (is_value(ctx->msg) && qrts_encode_dist_ext(ctx->msg, &ep, dflags, acmp, &ec, &used, &reds) != 0)
        QRTS_INTERNAL_ERROR("dist send: the payload did not encode");
    if (is_non_value(ctx->msg))
        used = (Uint)ec.frag_ix + 1;

    // The fragments: the first carries the header, the others a
    // continuation header each, counting down to 1.
    if (fragments > 1) {
        for (int i = 0; i < 8; i++)
            hdr[10 + i] = (byte)(used >> (56 - 8 * i));
    }
    QrtsDistOutBuf* prev = nullptr;
    byte* fh = frag_hdr;
    for (Uint i = 0; i < used; i++) {
        QrtsTtbFragment* f = &ec.fragments[i];
        QrtsDistOutBuf* ob = &bufs[i];
        byte* h;
        Uint hlen;
        if (i == 0) {
            h = hdr;
            hlen = (Uint)(data - hdr);
        } else {
            h = qrts_encode_ext_dist_header_fragment(&fh, used - i, seq_id);
            hlen = QRTS_DIST_FRAG_CONT_SIZE;
        }
        f->iov[0] = iovec{nullptr, 0};
        f->binv[0] = nullptr;
        f->iov[1] = iovec{h, hlen};
        f->binv[1] = nullptr;
        ob->next = nullptr;
        ob->data = bin;
        ob->ob = QrtsDistObuf{f->iov, f->binv, (Sint)f->vsize, f->size + hlen};
        ob->ignore_busy = ctx->ignore_busy;
        ob->accounted = accounted_size(ob);
        if (prev)
            prev->next = ob;
        prev = ob;
    }
    // Fragments the encoder did not need (a payload of referenced binaries
    // sized larger than it came out) give back their share.
    for (Uint i = used; i < fragments; i++)
        qrts_bin_release(bin);
    *first = &bufs[0];
    *last = prev;
    return true;
}

// Queues the buffers of one message on the entry when it is still the
// prepared connection; frees them otherwise. Returns whether the sender is
// to be suspended (busy).
static bool enqueue(QrtsDSigSendContext* ctx, QrtsDistOutBuf* first, QrtsDistOutBuf* last)
{
    DistEntry* dep = ctx->dep;
    qthr_rwmutex_rlock(&dep->rwmtx);
    if ((dep->state != QRTS_DE_STATE_PENDING && dep->state != QRTS_DE_STATE_CONNECTED) ||
        dep->connection_id != ctx->connection_id) {
        qthr_rwmutex_runlock(&dep->rwmtx);
        while (first) {
            QrtsDistOutBuf* next = first->next;
            qrts_dist_free_out_buf(first);
            first = next;
        }
        return false;
    }
    Sint64 size = 0;
    for (QrtsDistOutBuf* b = first; b; b = b->next)
        size += (Sint64)b->accounted;
    bool suspend = false;
    qthr_mutex_lock(&dep->qlock);
    const bool was_empty = dep->qsize == 0;
    if (dep->out_last)
        dep->out_last->next = first;
    else
        dep->out_first = first;
    dep->out_last = last;
    dep->qsize += size;
    if (!ctx->ignore_busy) {
        dep->qsize_busy += size;
        if (dep->qsize_busy >= (Sint64)qrts_dist_buf_busy_limit) {
            // Relaxed: qlock orders the flag with the sizes and the list.
            dep->qflgs.fetch_or(QRTS_DE_QFLG_BUSY, std::memory_order_relaxed);
            if (!ctx->no_suspend) {
                qrts_proclist_store_last(&dep->suspended, qrts_proclist_create(ctx->c_p));
                suspend = true;
            }
        }
    }
    qthr_mutex_unlock(&dep->qlock);
    const bool connected = dep->state == QRTS_DE_STATE_CONNECTED;
    const Term controller = dep->cid;
    const bool port = is_internal_port(controller);
    qthr_rwmutex_runlock(&dep->rwmtx);
    if (was_empty && connected) {
        if (port)
            qrts_dist_schedule_port_output(dep);
        else
            qrts_dist_notify_controller(dep, ctx->c_p);
    }
    if (suspend) {
        qrts_suspend(ctx->c_p, QRTS_PROC_LOCK_MAIN, nullptr);
        if (qrts_system_monitor_busy_dist_port)
            monitor_busy_dist_port(ctx->c_p, controller);
    }
    return suspend;
}

static int dsig_send(QrtsDSigSendContext* ctx)
{
    QrtsDistOutBuf *first, *last;
    if (!encode_message(ctx, &first, &last))
        return QRTS_DSEND_TOO_LARGE;
    return enqueue(ctx, first, last) ? QRTS_DSEND_SUSPENDED : QRTS_DSEND_DONE;
}

// ---------------------------------------------------------------------------
// The senders

// Builds the control tuple {Elements...} in ctx->ctl_heap.
static void ctl(QrtsDSigSendContext* ctx, std::initializer_list<Term> elements)
{
    Term* hp = ctx->ctl_heap;
    hp[0] = make_arityval(elements.size());
    Uint i = 1;
    for (Term t : elements)
        hp[i++] = t;
    ctx->ctl = make_boxed(hp);
}

// A 64-bit id as a term; a bignum needs room that the ctl heap lacks, so it
// lives in a small buffer of the caller.
static Term id_term(Uint64 id, Term* buf)
{
    if (id <= (Uint64)MAX_SMALL)
        return make_small((Sint)id);
    Term* hp = buf;
    return qrts_uint64_to_big(id, &hp);
}

int qrts_dsig_send_link(QrtsDSigSendContext* ctx, Term from, Term to)
{
    ctl(ctx, {make_small(CTRL_LINK), from, to});
    return dsig_send(ctx);
}

int qrts_dsig_send_unlink(QrtsDSigSendContext* ctx, Term from, Term to, Uint64 id)
{
    Term buf[3];
    ctl(ctx, {make_small(CTRL_UNLINK_ID), id_term(id, buf), from, to});
    return dsig_send(ctx);
}

int qrts_dsig_send_unlink_ack(QrtsDSigSendContext* ctx, Term from, Term to, Uint64 id)
{
    Term buf[3];
    ctl(ctx, {make_small(CTRL_UNLINK_ID_ACK), id_term(id, buf), from, to});
    return dsig_send(ctx);
}

int qrts_dsig_send_group_leader(QrtsDSigSendContext* ctx, Term leader, Term to)
{
    ctl(ctx, {make_small(CTRL_GROUP_LEADER), leader, to});
    return dsig_send(ctx);
}

int qrts_dsig_send_monitor(QrtsDSigSendContext* ctx, Term watcher, Term watched, Term ref)
{
    if (!qrts_dflags_monitors(ctx->dflags))
        return QRTS_DSEND_DONE;
    ctl(ctx, {make_small(CTRL_MONITOR), watcher, watched, ref});
    return dsig_send(ctx);
}

int qrts_dsig_send_demonitor(QrtsDSigSendContext* ctx, Term watcher, Term watched, Term ref)
{
    if (!qrts_dflags_monitors(ctx->dflags))
        return QRTS_DSEND_DONE;
    ctl(ctx, {make_small(CTRL_DEMONITOR), watcher, watched, ref});
    return dsig_send(ctx);
}

int qrts_dsig_send_m_exit(QrtsDSigSendContext* ctx, Term watcher, Term watched, Term ref, Term reason)
{
    const QrtsDistCtrlChoice c = qrts_dist_choose_monitor_exit(ctx->dflags);
    if (c.code == 0)
        return QRTS_DSEND_DONE;
    if (c.code == CTRL_PAYLOAD_MONITOR_EXIT) {
        ctl(ctx, {make_small(c.code), watched, watcher, ref});
        ctx->msg = reason;
    } else {
        ctl(ctx, {make_small(c.code), watched, watcher, ref, reason});
    }
    return dsig_send(ctx);
}

int qrts_dsig_send_msg(QrtsDSigSendContext* ctx, Term to, Term message)
{
    const QrtsDistTarget target = is_atom(to) ? QRTS_DIST_TO_NAME : is_ref(to) ? QRTS_DIST_TO_ALIAS : QRTS_DIST_TO_PID;
    const QrtsDistCtrlChoice c = qrts_dist_choose_send(ctx->dflags, target, false, false);
    const Term code = make_small(c.code);
    switch (c.code) {
    case CTRL_ALTACT_SIG_SEND:
        ctl(ctx, {code, make_small(c.altact_flags), ctx->from, to});
        break;
    case CTRL_REG_SEND:
        ctl(ctx, {code, ctx->from, am_empty, to});
        break;
    case CTRL_ALIAS_SEND:
        ctl(ctx, {code, ctx->from, to});
        break;
    case CTRL_SEND_SENDER:
        ctl(ctx, {code, ctx->from, to});
        break;
    case CTRL_SEND:
        ctl(ctx, {code, am_empty, to});
        break;
    default:
        return QRTS_DSEND_DONE;
    }
    ctx->msg = message;
    return dsig_send(ctx);
}

int qrts_dsig_send_exit(QrtsDSigSendContext* ctx, Term from, Term to, Term reason)
{
    const QrtsDistCtrlChoice c = qrts_dist_choose_link_exit(ctx->dep->dflags, false);
    if (c.code == CTRL_PAYLOAD_EXIT) {
        ctl(ctx, {make_small(c.code), from, to});
        ctx->msg = reason;
    } else {
        ctl(ctx, {make_small(c.code), from, to, reason});
    }
    return dsig_send(ctx);
}

int qrts_dsig_send_exit2(QrtsDSigSendContext* ctx, Term from, Term to, Term reason)
{
    const QrtsDistTarget target = is_ref(to) ? QRTS_DIST_TO_ALIAS : QRTS_DIST_TO_PID;
    const QrtsDistCtrlChoice c = qrts_dist_choose_exit2(ctx->dep->dflags, target, false);
    switch (c.code) {
    case CTRL_ALTACT_SIG_SEND:
        ctl(ctx, {make_small(c.code), make_small(c.altact_flags), from, to});
        ctx->msg = reason;
        break;
    case CTRL_PAYLOAD_EXIT2:
        ctl(ctx, {make_small(c.code), from, to});
        ctx->msg = reason;
        break;
    case CTRL_EXIT2:
        ctl(ctx, {make_small(c.code), from, to, reason});
        break;
    default:
        return QRTS_DSEND_DONE;
    }
    return dsig_send(ctx);
}

int qrts_dsig_send_spawn_request(QrtsDSigSendContext* ctx, Term ref, Term from, Term gl, Term mfa, Term opts,
                                 Term args)
{
    ctl(ctx, {make_small(CTRL_SPAWN_REQUEST), ref, from, gl, mfa, opts});
    ctx->msg = args;
    return dsig_send(ctx);
}

int qrts_dsig_send_spawn_reply(QrtsDSigSendContext* ctx, Term ref, Term to, Term flags, Term result)
{
    ctl(ctx, {make_small(CTRL_SPAWN_REPLY), ref, to, flags, result});
    return dsig_send(ctx);
}

// ---------------------------------------------------------------------------
// Messages from the send BIFs

int qrts_dist_send_message(process* p, Term to, Term node, Term message, int connect, int suspend)
{
    DistEntry* dep = qrts_find_or_insert_dist_entry(node);
    QrtsDSigSendContext ctx;
    int res;
    switch (qrts_dsig_prepare(&ctx, dep, p, QRTS_PROC_LOCK_MAIN, !suspend, connect)) {
    case QRTS_DPREP_CONNECTED:
    case QRTS_DPREP_PENDING:
        switch (qrts_dsig_send_msg(&ctx, to, message)) {
        case QRTS_DSEND_SUSPENDED:
            res = 1;
            break;
        case QRTS_DSEND_TOO_LARGE:
            res = -2;
            break;
        default:
            res = 0;
        }
        break;
    case QRTS_DPREP_NOT_ALIVE:
        res = -1;
        break;
    default:
        // Not connected and not to be connected: dropped.
        res = 0;
    }
    qrts_deref_dist_entry(dep);
    return res;
}
