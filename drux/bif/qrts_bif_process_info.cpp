// process_info/1 and process_info/2: data about the caller or another
// process of this node.
//
// Another process's data belongs to it: it is read here only when the
// target is idle, has no unhandled signals and its locks can be taken at
// once. Otherwise the target gets a process-info request signal, builds the
// answer itself when it reaches that signal and sends it back, so the
// answer reflects every signal the caller sent it before asking.
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_atoms.h"
#include "drux/bif/qrts_bif_info.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/sig/qrts_process_info.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_ref.h"

// The answer's cost charged at most, in reductions.
#define PI_MAX_REDS 0x3FFFFFFF

// The items of one call: on the stack for up to QRTS_PI_ITEMS, in temporary
// memory beyond.
struct PiItems {
    int items_buf[QRTS_PI_ITEMS];
    Term extras_buf[QRTS_PI_ITEMS];
    int* items;
    Term* extras;
    int count;
    int size;
    int flags;
    Uint32 locks;
    Uint estimate;
};

static void pi_items_add(PiItems* it, int item, Term extra)
{
    if (it->count == it->size) {
        int size = it->count + QRTS_PI_ITEMS + 1;
        int* items = (int*)qrts_alloc(QRTS_ALC_T_TMP, size * sizeof(int));
        Term* extras = (Term*)qrts_alloc(QRTS_ALC_T_TMP, size * sizeof(Term));
        memcpy(items, it->items, it->count * sizeof(int));
        memcpy(extras, it->extras, it->count * sizeof(Term));
        if (it->items != it->items_buf) {
            qrts_free(QRTS_ALC_T_TMP, it->items);
            qrts_free(QRTS_ALC_T_TMP, it->extras);
        }
        it->items = items;
        it->extras = extras;
        it->size = size;
    }
    it->items[it->count] = item;
    it->extras[it->count] = extra;
    it->count++;
    it->flags |= process_info_items[item].flags;
    it->locks |= process_info_items[item].locks;
}

static void pi_items_free(PiItems* it)
{
    if (it->items != it->items_buf) {
        qrts_free(QRTS_ALC_T_TMP, it->items);
        qrts_free(QRTS_ALC_T_TMP, it->extras);
    }
}

// The item numbers of spec: one item (an atom or a 2-tuple), or a proper
// list of items. False for anything else.
static bool pi_parse(Term spec, PiItems* it)
{
    it->items = it->items_buf;
    it->extras = it->extras_buf;
    it->count = 0;
    it->size = QRTS_PI_ITEMS;
    it->flags = 0;
    it->locks = 0;
    it->estimate = 0;
    Term extra = 0;
    if (is_atom(spec) || is_tuple(spec)) {
        int item = qrts_process_info_item_index(spec, &extra);
        if (item < 0)
            return false;
        pi_items_add(it, item, extra);
        it->flags |= PI_FLAG_SINGLETON;
        it->estimate = process_info_items[item].heap_estimate + 3;
        return true;
    }
    for (; is_list(spec); spec = CDR(list_val(spec))) {
        extra = 0;
        int item = qrts_process_info_item_index(CAR(list_val(spec)), &extra);
        if (item < 0) {
            pi_items_free(it);
            return false;
        }
        pi_items_add(it, item, extra);
        it->estimate += process_info_items[item].heap_estimate + 5;
    }
    if (is_not_nil(spec)) {
        pi_items_free(it);
        return false;
    }
    return true;
}

// Brings the caller's own signals up to date: the effects of the signals it
// received and of those it sent itself are in the answer. Returns 0 when
// done, else the BIF's result (a yield trap or the exit).
static Term pi_own_signals(process* c_p, Term* args, QrtsBifIndex row)
{
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    if (!(q->sigq_flags & (QRTS_SIGQ_FLUSHED | QRTS_SIGQ_FLUSHING))) {
        if (qthr_atomic32_read(&c_p->ext_state) & QRTS_XSFLG_SELF_SIGNAL) {
            qrts_proc_sig_init_flush_signals(c_p, QRTS_PROC_SIG_FLUSH_ID, c_p->id);
        } else {
            if (qrts_proc_read_state(c_p) & QRTS_PSFLG_MSG_SIG_IN_Q)
                qrts_proc_sig_fetch(c_p);
            return 0;
        }
    }
    return qrts_bif_await_flush(c_p, &bif_trap_exports__[row], args, row == BIF_quimbo_process_info_1 ? 1 : 2);
}

// The answer built here about rp (its item locks held, or the caller).
static Term pi_build(process* c_p, process* rp, Uint32 rp_locks, PiItems* it)
{
    QrtsHeapFactory hfact;
    qrts_factory_proc_init(&hfact, c_p);
    Uint reds = 0;
    Term res = qrts_process_info(c_p, &hfact, rp, rp_locks, it->items, it->extras, it->count, it->flags,
                                 it->estimate, &reds);
    qrts_factory_close(&hfact);
    qrts_charge_reds(c_p, reds > PI_MAX_REDS ? PI_MAX_REDS : reds);
    return res;
}

// The signal road: the target answers {Ref, Answer}, which
// qrts_internal:await_result/1 receives.
static Term pi_send_request(process* c_p, Term pid, PiItems* it)
{
    Term ref = qrts_make_ref(c_p);
    QrtsProcReplyPrep prep = qrts_proc_sig_prepare_reply(c_p, ref);
    if (qrts_proc_sig_send_process_info_request(c_p, pid, it->items, it->extras, it->count,
                                                it->flags | PI_FLAG_REQUEST_FOR_OTHER, it->estimate, ref))
        return qrts_bif_trap(c_p, qrts_await_result, &ref, 1);
    qrts_proc_sig_undo_reply_prep(c_p, prep);
    return am_undefined;
}

static bool pi_caller_has_signals(process* c_p)
{
    return qrts_proc_read_state(c_p) & (QRTS_PSFLG_MSG_SIG_IN_Q | QRTS_PSFLG_NMSG_SIG_IN_Q | QRTS_PSFLG_SIG_Q);
}

static Term process_info_bif(process* c_p, Term* args, Term pid, Term spec, bool always_wrap, QrtsBifIndex row)
{
    PiItems it;
    if (!pi_parse(spec, &it))
        return qrts_bif_fail(c_p, QRTS_FREASON_BADARG);
    if (always_wrap)
        it.flags |= PI_FLAG_ALWAYS_WRAP;
    Term res;
    if (pid == c_p->id) {
        if (Term r = pi_own_signals(c_p, args, row)) {
            pi_items_free(&it);
            return r;
        }
        res = pi_build(c_p, c_p, QRTS_PROC_LOCK_MAIN, &it);
    } else if (is_external_pid(pid) && external_thing_ptr(pid)->node->dist_entry == qrts_this_dist_entry) {
        res = am_undefined;  // a pid of an earlier incarnation of this node
    } else if (!is_internal_pid(pid)) {
        pi_items_free(&it);
        return qrts_bif_fail(c_p, QRTS_FREASON_BADARG);
    } else if (it.flags & PI_FLAG_FORCE_SIG_SEND) {
        res = pi_send_request(c_p, pid, &it);
    } else {
        Uint32 state = QRTS_PSFLG_RUNNING;
        process* rp = qrts_try_lock_sig_free_proc(pid, it.locks, &state);
        if (!rp) {
            res = am_undefined;
        } else if (rp == &qrts_invalid_process) {
            res = pi_send_request(c_p, pid, &it);
        } else if (state & QRTS_PSFLG_EXITING) {
            if (it.locks)
                qrts_proc_unlock(rp, it.locks);
            res = pi_send_request(c_p, pid, &it);
        } else {
            res = pi_build(c_p, rp, it.locks, &it);
            state = qrts_proc_read_state(rp);
            if (it.locks)
                qrts_proc_unlock(rp, it.locks);
            if (state & QRTS_PSFLG_FREE) {
                res = am_undefined;
            } else if (state & QRTS_PSFLG_EXITING) {
                res = pi_send_request(c_p, pid, &it);  // what was built is left as garbage
            } else if (pi_caller_has_signals(c_p)) {
                Term targs[2] = {pid, res};
                res = qrts_bif_trap(c_p, &qrts_bif_handle_signals_return_export, targs, 2);
            }
        }
    }
    pi_items_free(&it);
    return res;
}

Term process_info_1(process* p, Term* args, QrtsCodePtr I)
{
    return process_info_bif(p, args, args[0], qrts_process_info_default_items, false, BIF_quimbo_process_info_1);
}

Term process_info_2(process* p, Term* args, QrtsCodePtr I)
{
    return process_info_bif(p, args, args[0], args[1], !is_atom(args[1]), BIF_quimbo_process_info_2);
}
