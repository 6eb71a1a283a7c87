// Sending: !/2, send/2 and send/3 resolve the destination (a local pid, a
// registered name, an alias, a port, {Name, Node}, a remote pid or alias),
// hand the message to the local message code, and turn the outcome into a
// value, a yield or a failure.
//
// A message to another node goes through its connection (drux/dist/); when
// this node is not alive it is dropped as for an unreachable node. A
// process cannot be traced for sends nor record its
// calls yet, so neither happens here.
#include "base/qrts_printf.h"
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_process.h"
#include "drux/dist/qrts_dist.h"
#include "drux/port/qrts_port_signals.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_term_build.h"
#include "drux/trace/qrts_trace_flags.h"
#include "drux/tracing/qrts_trace_events.h"
#include "sys/posix/qrts_exit.h"

// The outcomes of do_send that this runtime can reach; the callers act on
// each as the table of the send BIFs says.
enum SendResult : int {
    SEND_OK = 0,            // sent, or dropped: the destination does not exist
    SEND_UNREACHABLE = -1,  // another node that cannot be reached
    SEND_BUSY = -2,         // a busy port; the sender was suspended unless nosuspend
    SEND_BUSY_SENT = -3,    // on its way, but the sender was suspended on a busy port
    SEND_BADARG = -4,       // not a destination
    SEND_EXITING = -5,      // the sender turned out to be exiting
    SEND_PORT_REPLY = -7,   // the port answers the command later
};

struct SendOptions {
    bool connect = true;
    bool suspend = true;
    bool priority = false;
};

// Delivers msg to the local process rp (found alive a moment ago). Inline,
// as send_to_pid: the send instruction's path is one call.
static QRTS_FORCE_INLINE SendResult send_local(process* p, process* rp, Term msg, const SendOptions& opts)
{
    if (QRTS_UNLIKELY(p->trace_flags & QRTS_TRACE_FLAG_SEND))
        qrts_trace_send(p, rp->id, msg, true);
    if (opts.priority) {
        qrts_proc_sig_send_altact_msg(p, p->id, rp->id, msg, p->seq_token, 1);
        return SEND_OK;
    }
    // The sender holds its own main lock: a message to itself goes straight
    // onto its heap.
    Uint32 locks = rp == p ? QRTS_PROC_LOCK_MAIN : 0;
    qrts_send_message(p, rp, &locks, msg);
    if (Uint32 taken = locks & ~(rp == p ? QRTS_PROC_LOCK_MAIN : 0))
        qrts_proc_unlock(rp, taken);
    return SEND_OK;
}

static QRTS_FORCE_INLINE SendResult send_to_pid(process* p, Term to, Term msg, const SendOptions& opts)
{
    if (opts.priority) {
        qrts_proc_sig_send_altact_msg(p, p->id, to, msg, p->seq_token, 1);
        return SEND_OK;
    }
    // The scheduler thread is managed: the process cannot be freed while
    // this call runs.
    process* rp = qrts_proc_lookup_raw(to);
    if (!rp) {
        if (QRTS_UNLIKELY(p->trace_flags & QRTS_TRACE_FLAG_SEND))
            qrts_trace_send(p, to, msg, false);
        return SEND_OK;
    }
    return send_local(p, rp, msg, opts);
}

// A port that takes messages.
static Port* live_port(Term port)
{
    return qrts_port_lookup(port, qrts_port_sync_signals ? QRTS_PORT_SFLGS_DEAD : QRTS_PORT_SFLGS_INVALID_LOOKUP);
}

// The message form of port signals ({Pid, {command, Data}} and the rest);
// *refp the reference the port answers later with synchronous signals.
static int send_to_port(process* p, Port* prt, Term msg, const SendOptions& opts, Term* refp)
{
    Term ref = NIL;
    int res = qrts_port_command(p, opts.suspend ? 0 : QRTS_P2P_FLAG_NOSUSPEND, prt, msg, &ref);
    int answer = SEND_OK;
    switch (res) {
    case QRTS_PORT_SIG_RES_BADARG:
    case QRTS_PORT_SIG_RES_DROPPED:
    case QRTS_PORT_SIG_RES_DONE:
        break;
    case QRTS_PORT_SIG_RES_BUSY:
        if (opts.suspend)
            qrts_suspend(p, QRTS_PROC_LOCK_MAIN, prt);
        answer = SEND_BUSY;
        break;
    case QRTS_PORT_SIG_RES_BUSY_SCHEDULED:
        if (opts.suspend) {
            qrts_suspend(p, QRTS_PROC_LOCK_MAIN, prt);
            answer = SEND_BUSY_SENT;
            break;
        }
        [[fallthrough]];
    case QRTS_PORT_SIG_RES_SCHEDULED:
        if (is_internal_ref(ref)) {
            *refp = ref;
            answer = SEND_PORT_REPLY;
        }
        break;
    default:
        QRTS_INTERNAL_ERROR("Unexpected qrts_port_command() result");
    }
    if (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING) {
        p->catch_count = -1;
        return SEND_EXITING;
    }
    return answer;
}

// The message goes to `to` (a pid, alias or registered name) on another
// node, through its connection.
static SendResult send_remote(process* p, Term to, Term node, Term msg, const SendOptions& opts)
{
    switch (qrts_dist_send_message(p, to, node, msg, opts.connect, opts.suspend)) {
    case 0:
        return SEND_OK;
    case 1:
        return SEND_BUSY_SENT;
    case -1:
        return SEND_UNREACHABLE;
    default:
        return SEND_BADARG;
    }
}

// A remote identifier whose node entry is an earlier incarnation of this
// node: the message is dropped with a note to the logger.
static bool old_incarnation(process* p, Term to, Term msg)
{
    NodeEntry* node = external_node(to);
    if (node->dist_entry != qrts_this_dist_entry)
        return false;
    DsBuf* ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds, "Discarding message %T from %T to %T in an old incarnation (%u) of this node (%u)\n", msg,
                  p->id, to, (unsigned)node->creation, (unsigned)qrts_this_node->creation);
    qrts_send_error_to_logger(p->group_leader, ds);
    return true;
}

// The send routine: where To leads, and what became of the message.
static int do_send(process* p, Term to, Term msg, const SendOptions& opts, Term* refp)
{
    if (is_internal_pid(to))
        return send_to_pid(p, to, msg, opts);

    if (is_atom(to)) {
        Term id = qrts_whereis_name_to_id(p, to);
        if (is_internal_pid(id)) {
            process* rp = qrts_proc_lookup_raw(id);
            return rp ? send_local(p, rp, msg, opts) : SEND_BADARG;
        }
        if (Port* prt = is_internal_port(id) ? live_port(id) : nullptr)
            return send_to_port(p, prt, msg, opts, refp);
        return SEND_BADARG;
    }

    if (is_internal_port(to)) {
        if (Port* prt = live_port(to))
            return send_to_port(p, prt, msg, opts, refp);
        if (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING) {
            p->catch_count = -1;
            return SEND_EXITING;
        }
        return SEND_OK;
    }

    if (is_internal_ref(to)) {
        qrts_proc_sig_send_altact_msg(p, p->id, to, msg, p->seq_token, opts.priority);
        return SEND_OK;
    }

    if (is_external_pid(to) || is_external_ref(to)) {
        if (old_incarnation(p, to, msg))
            return SEND_OK;
        return send_remote(p, to, external_node(to)->sysname, msg, opts);
    }
    if (is_external_port(to))
        return old_incarnation(p, to, msg) ? SEND_OK : SEND_BADARG;

    if (is_tuple_arity(to, 2)) {
        Term name = tuple_val(to)[1], node = tuple_val(to)[2];
        if (!is_atom(name) || !is_atom(node))
            return SEND_BADARG;
        if (node != qrts_this_node->sysname)
            return send_remote(p, name, node, msg, opts);
        Term id = qrts_whereis_name_to_id(p, name);
        if (is_internal_pid(id)) {
            if (process* rp = qrts_proc_lookup_raw(id))
                return send_local(p, rp, msg, opts);
        } else if (Port* prt = is_internal_port(id) ? live_port(id) : nullptr) {
            return send_to_port(p, prt, msg, opts, refp);
        }
        // Nobody under that name here: dropped.
        return SEND_OK;
    }
    return SEND_BADARG;
}

// A sent message costs 4 reductions; true when that leaves the sender
// none, so that it yields right after the send.
static bool charge_send_reds(process* p)
{
    QrtsSchedulerData* esdp = qrts_proc_sched_data(p);
    if (p->reds_left > 3) {
        p->reds_left -= 4;
        esdp->virtual_reds += 4;
        if (p->reds_left > 0)
            return false;
    } else {
        esdp->virtual_reds += p->reds_left;
    }
    p->reds_left = 0;
    return true;
}

static Term charge_send(process* p, Term value)
{
    if (!charge_send_reds(p))
        return value;
    const Term args[2] = {value, am_undefined};
    return qrts_bif_trap(p, &bif_return_trap_export, args, 2);
}

int qrts_send_to_local_pid(process* p, Term to, Term msg)
{
    send_to_pid(p, to, msg, SendOptions{});
    return charge_send_reds(p);
}

// The answer of a send that did not deliver: a failure, or the value.
// retry: the export that sends again once a busy port let the sender go;
// nosuspend: the value of a refused nosuspend send (THE_NON_VALUE: retry).
static Term send_outcome(process* p, int result, Term value, Term unreachable, const char* invalid, Term ref,
                         const export_* retry, const Term* args, Uint arity, Term nosuspend)
{
    switch (result) {
    case SEND_OK:
        return charge_send(p, value);
    case SEND_UNREACHABLE:
        return unreachable;
    case SEND_BUSY:
        if (nosuspend != THE_NON_VALUE)
            return nosuspend;
        return qrts_bif_yield_trap(p, retry, args, arity);
    case SEND_BUSY_SENT: {
        if (nosuspend != THE_NON_VALUE)
            return nosuspend;
        const Term trap_args[2] = {value, am_undefined};
        return qrts_bif_yield_trap(p, &bif_return_trap_export, trap_args, 2);
    }
    case SEND_PORT_REPLY: {
        const Term trap_args[3] = {ref, nosuspend != THE_NON_VALUE ? am_nosuspend : value, value};
        return qrts_bif_trap(p, await_port_send_result_trap, trap_args, 3);
    }
    case SEND_EXITING:
        p->fail_reason = QRTS_FREASON_EXITED;
        return THE_NON_VALUE;
    case SEND_BADARG:
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    default:
        qrts_exit(QRTS_EXIT_ERROR, invalid, result);
    }
}

Term send_2(process* p, Term* args, QrtsCodePtr I)
{
    Term to = args[0], msg = args[1];
    Term ref = NIL;
    int res = do_send(p, to, msg, SendOptions{}, &ref);
    return send_outcome(p, res, msg, msg, "invalid send result %d\n", ref, &bif_trap_exports__[BIF_quimbo_send_2],
                        args, 2, THE_NON_VALUE);
}

// send(To, Msg, Options): Options a proper list of noconnect, nosuspend and
// priority.
Term send_3(process* p, Term* args, QrtsCodePtr I)
{
    Term to = args[0], msg = args[1], options = args[2];
    SendOptions opts;
    for (; is_list(options); options = CDR(list_val(options))) {
        Term option = CAR(list_val(options));
        if (option == am_noconnect)
            opts.connect = false;
        else if (option == am_nosuspend)
            opts.suspend = false;
        else if (option == am_priority)
            opts.priority = true;
        else
            break;
    }
    if (!is_nil(options)) {
        p->fail_reason = QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE;
        p->fvalue = am_badopt;
        return THE_NON_VALUE;
    }
    Term ref = NIL;
    int res = do_send(p, to, msg, opts, &ref);
    return send_outcome(p, res, am_ok, opts.connect ? am_ok : am_noconnect, "send_3 invalid result %d\n", ref,
                        &bif_trap_exports__[BIF_quimbo_send_3], args, 3,
                        opts.suspend ? THE_NON_VALUE : am_nosuspend);
}
