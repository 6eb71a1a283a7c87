// The functions of a controller process: it takes the connection's output
// one buffer at a time, asks to be told when output waits, and hands in
// what arrived from the network.
#include <cstring>

#include "drux/bits/qrts_bin_bytes.h"
#include "drux/bits/qrts_bits.h"
#include "drux/dist/qrts_dist_internal.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_term_build.h"

// The entry of a handle when the caller controls it and the handle is
// current: null with fail_reason set (notsup: the caller controls no
// connection; badarg: another one, or an earlier connection). Returns with
// the entry read-locked.
static DistEntry* controlled_entry(process* p, Term handle, Uint32* id)
{
    DistEntry* own = (p->flags & F_DIST_CONTROLLER) ? (DistEntry*)qrts_psd_get(p, QRTS_PSD_DIST_ENTRY) : nullptr;
    if (!own) {
        p->fail_reason = QRTS_FREASON_NOTSUP;
        return nullptr;
    }
    DistEntry* dep = qrts_dhandle_to_dist_entry(handle, id);
    if (dep != own) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return nullptr;
    }
    qthr_rwmutex_rlock(&dep->rwmtx);
    if (dep->connection_id != *id) {
        qthr_rwmutex_runlock(&dep->rwmtx);
        p->fail_reason = QRTS_FREASON_BADARG;
        return nullptr;
    }
    return dep;
}

// The bytes of a buffer as one binary on the caller's heap.
static Term buffer_binary(process* p, const QrtsDistOutBuf* ob)
{
    byte* data;
    Term bin = qrts_new_binary(p, ob->ob.size, &data);
    for (Sint i = 1; i < ob->ob.vsize; i++) {
        const struct iovec* v = &ob->ob.iov[i];
        memcpy(data, v->iov_base, v->iov_len);
        data += v->iov_len;
    }
    return bin;
}

Term dist_ctrl_get_data_1(process* p, Term* args, QrtsCodePtr I)
{
    Uint32 id;
    DistEntry* dep = controlled_entry(p, args[0], &id);
    if (!dep)
        return THE_NON_VALUE;
    QrtsDistOutBuf* ob = nullptr;
    // Senders waiting for the busy limit, resumed once the entry is
    // unlocked (their run queues' locks rank below it).
    QrtsProcList* resume = nullptr;
    for (;;) {
        if (dep->state == QRTS_DE_STATE_EXITING)
            break;
        qthr_mutex_lock(&dep->qlock);
        if (!dep->tmp_first && dep->out_first) {
            dep->tmp_first = dep->out_first;
            dep->tmp_last = dep->out_last;
            dep->out_first = dep->out_last = nullptr;
        }
        ob = dep->tmp_first;
        if (ob) {
            dep->tmp_first = ob->next;
            if (!ob->next)
                dep->tmp_last = nullptr;
        }
        qthr_mutex_unlock(&dep->qlock);
        if (!ob)
            break;
        // Buffers are finalised in queue order by the one controller.
        qrts_encode_ext_dist_header_finalize(&ob->ob, dep, dep->dflags, ~(Uint)0 >> 2);
        qthr_mutex_lock(&dep->qlock);
        dep->qsize -= (Sint64)ob->accounted;
        if (!ob->ignore_busy)
            dep->qsize_busy -= (Sint64)ob->accounted;
        // Relaxed: qlock orders the flag with the sizes and the list.
        if ((dep->qflgs.load(std::memory_order_relaxed) & QRTS_DE_QFLG_BUSY) &&
            dep->qsize_busy < (Sint64)qrts_dist_buf_busy_limit / 2) {
            dep->qflgs.fetch_and(~(Uint32)QRTS_DE_QFLG_BUSY, std::memory_order_relaxed);
            resume = dep->suspended;
            dep->suspended = nullptr;
        }
        qthr_mutex_unlock(&dep->qlock);
        if (ob->ob.size != 0)
            break;
        // A message the peer cannot take, dropped by the finalisation.
        qrts_dist_free_out_buf(ob);
        ob = nullptr;
    }
    const bool get_size = dep->opts & QRTS_DIST_CTRL_OPT_GET_SIZE;
    qthr_rwmutex_runlock(&dep->rwmtx);
    if (resume)
        qrts_charge_reds(p, (Uint)qrts_dist_resume_suspended(resume));
    if (!ob)
        return am_none;
    // Relaxed: a statistic.
    dep->out.fetch_add(1, std::memory_order_relaxed);
    const Uint size = ob->ob.size;
    Term bin = buffer_binary(p, ob);
    qrts_dist_free_out_buf(ob);
    Term* hp = qrts_halloc(p, 2 + (get_size ? 3 : 0), 0);
    Term list = CONS(hp, bin, NIL);
    if (!get_size)
        return list;
    return qrts_tuple2(hp + 2, make_small(size), list);
}

Term dist_ctrl_get_data_notification_1(process* p, Term* args, QrtsCodePtr I)
{
    Uint32 id;
    DistEntry* dep = controlled_entry(p, args[0], &id);
    if (!dep)
        return THE_NON_VALUE;
    // acq_rel on notify: pairs with the sender's exchange, which sees the
    // request or leaves the queued data for this check.
    bool send = false;
    if (dep->notify.load(std::memory_order_acquire) == 0) {
        qthr_mutex_lock(&dep->qlock);
        bool empty = dep->qsize <= 0 && !dep->tmp_first;
        qthr_mutex_unlock(&dep->qlock);
        if (empty) {
            dep->notify.exchange(1, std::memory_order_acq_rel);
            qthr_mutex_lock(&dep->qlock);
            empty = dep->qsize <= 0 && !dep->tmp_first;
            qthr_mutex_unlock(&dep->qlock);
            // Data came meanwhile: take the request back, unless a sender
            // took it (and sent dist_data) first.
            if (!empty)
                send = dep->notify.exchange(0, std::memory_order_acq_rel) == 1;
        } else {
            send = true;
        }
    }
    qthr_rwmutex_runlock(&dep->rwmtx);
    if (send) {
        Term* hp;
        qmb_mesg* m = qrts_alloc_message(0, &hp);
        qrts_queue_message(p, QRTS_PROC_LOCK_MAIN, m, am_dist_data, am_system);
    }
    return am_ok;
}

Term dist_ctrl_put_data_2(process* p, Term* args, QrtsCodePtr I)
{
    Uint32 id;
    DistEntry* dep = qrts_dhandle_to_dist_entry(args[0], &id);
    if (!dep)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // Relaxed: the handler changes only by the controller's own request.
    if (dep->input_handler.load(std::memory_order_relaxed) != p->id)
        return qrts_bif_fail(p, QRTS_FREASON_NOTSUP);
    dep->in.fetch_add(1, std::memory_order_relaxed);
    Term data = args[1];
    if (is_nil(data))
        return am_ok;
    if (!is_bitstring(data) || (qrts_bitstring_size(data) & 7))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Uint size;
    byte* tmp;
    const byte* bytes = qrts_get_aligned_binary_bytes(data, &size, &tmp);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    (void)qrts_net_message(p, dep, id, nullptr, bytes, size);
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    qrts_free_aligned_binary_bytes(tmp);
    qrts_charge_reds(p, 5);
    return am_ok;
}

Term dist_ctrl_input_handler_2(process* p, Term* args, QrtsCodePtr I)
{
    Uint32 id;
    DistEntry* dep = qrts_dhandle_to_dist_entry(args[0], &id);
    if (!dep)
        return qrts_bif_fail(p, QRTS_FREASON_NOTSUP);
    if (qrts_psd_get(p, QRTS_PSD_DIST_ENTRY) != dep || !is_internal_pid(args[1]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    qthr_rwmutex_rlock(&dep->rwmtx);
    const bool current = dep->connection_id == id;
    if (current)
        dep->input_handler.store(args[1], std::memory_order_relaxed);
    qthr_rwmutex_runlock(&dep->rwmtx);
    return current ? am_ok : qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

// The get_size option: set (value true or false) or read (value
// THE_NON_VALUE); the old setting.
static Term ctrl_opt(process* p, Term handle, Term opt, Term value)
{
    Uint32 id;
    DistEntry* dep = controlled_entry(p, handle, &id);
    if (!dep)
        return THE_NON_VALUE;
    if (opt != am_get_size || (is_value(value) && value != am_true && value != am_false)) {
        qthr_rwmutex_runlock(&dep->rwmtx);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    const bool old = dep->opts & QRTS_DIST_CTRL_OPT_GET_SIZE;
    // opts is written only by its controller, under the read lock.
    if (value == am_true)
        dep->opts |= QRTS_DIST_CTRL_OPT_GET_SIZE;
    else if (value == am_false)
        dep->opts &= ~QRTS_DIST_CTRL_OPT_GET_SIZE;
    qthr_rwmutex_runlock(&dep->rwmtx);
    return old ? am_true : am_false;
}

Term dist_ctrl_set_opt_3(process* p, Term* args, QrtsCodePtr I) { return ctrl_opt(p, args[0], args[1], args[2]); }

Term dist_ctrl_get_opt_2(process* p, Term* args, QrtsCodePtr I)
{
    return ctrl_opt(p, args[0], args[1], THE_NON_VALUE);
}

Term dist_get_stat_1(process* p, Term* args, QrtsCodePtr I)
{
    Uint32 id;
    DistEntry* dep = qrts_dhandle_to_dist_entry(args[0], &id);
    if (!dep)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    qthr_rwmutex_rlock(&dep->rwmtx);
    if (dep->connection_id != id) {
        qthr_rwmutex_runlock(&dep->rwmtx);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    // Relaxed: statistics.
    const Uint64 in = dep->in.load(std::memory_order_relaxed);
    const Uint64 out = dep->out.load(std::memory_order_relaxed);
    qthr_mutex_lock(&dep->qlock);
    const Sint64 qsize = dep->qsize;
    qthr_mutex_unlock(&dep->qlock);
    qthr_rwmutex_runlock(&dep->rwmtx);
    Term* hp = qrts_halloc(p, 5, 0);
    hp[0] = make_arityval(4);
    hp[1] = am_ok;
    hp[2] = make_small((Sint)in);
    hp[3] = make_small((Sint)out);
    hp[4] = make_small((Sint)qsize);
    return make_boxed(hp);
}
