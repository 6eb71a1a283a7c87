// Exit signals: exit/2, exit/3 and exit_signal/2 send one to a process, an
// alias, a port or a process on another node; a process that sends itself
// one that ends it waits in qrts_internal:await_exit/0 until it does.
//
// A port gets the exit as a port signal. No connection to another node
// exists in this runtime yet: a signal to another node goes nowhere, as it
// does to a node that cannot be reached.
#include "drux/bif/qrts_bif.h"
#include "drux/dist/qrts_dist.h"
#include "drux/bif/qrts_bif_process.h"
#include "drux/port/qrts_port_signals.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_node_tables.h"

// Options: a proper list of the atom priority; -1 for anything else.
static int exit_options(Term options)
{
    int priority = 0;
    for (; is_list(options); options = CDR(list_val(options))) {
        if (CAR(list_val(options)) != am_priority)
            return -1;
        priority = 1;
    }
    return is_nil(options) ? priority : -1;
}

// The caller sent itself an exit signal that will end it: its signals are
// fetched now, and it handles them in await_exit until it is exiting.
static Term await_own_exit(process* p)
{
    qrts_proc_sig_fetch(p);
    return qrts_bif_trap(p, &await_exit_trap_export, nullptr, 0);
}

// for_self: exit/2 and exit/3 treat the caller's own pid apart.
static Term send_exit(process* p, Term to, Term reason, Term options, bool for_self)
{
    int priority = exit_options(options);
    if (priority < 0) {
        p->fail_reason = QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE;
        p->fvalue = am_badopt;
        return THE_NON_VALUE;
    }

    if (is_internal_pid(to) || is_internal_ref(to)) {
        if (!for_self || to != p->id) {
            qrts_proc_sig_send_exit(p, p->id, to, reason, NIL, 0, priority);
            return am_true;
        }
        // To itself: kill ends it whatever it does, as does any reason,
        // normal too, while it does not trap exits.
        bool traps = (p->flags & F_TRAPS_EXITS) != 0;
        if (reason != am_kill && traps) {
            qrts_proc_sig_send_exit(p, p->id, to, reason, NIL, 0, priority);
            return am_true;
        }
        qrts_proc_sig_send_exit(p, p->id, to, reason, NIL, 1, priority);
        return await_own_exit(p);
    }

    if (is_internal_port(to)) {
        Uint32 dead = qrts_port_sync_signals ? QRTS_PORT_SFLGS_DEAD : QRTS_PORT_SFLGS_INVALID_LOOKUP;
        if (Port* prt = qrts_port_lookup(to, dead)) {
            Term ref = NIL;
            int res = qrts_port_exit(p, 0, prt, p->id, reason, qrts_port_sync_signals ? &ref : nullptr);
            if (res == QRTS_PORT_SIG_RES_SCHEDULED && is_internal_ref(ref)) {
                const Term args[3] = {ref, am_true, am_true};
                return qrts_bif_trap(p, await_port_send_result_trap, args, 3);
            }
        }
        // A port that closed itself may have sent the caller its exit.
        if (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING) {
            p->catch_count = -1;
            return qrts_bif_fail(p, QRTS_FREASON_EXITED);
        }
        return am_true;
    }
    // Another node: through its connection, when it can be reached.
    if (is_external_pid(to) || is_external_ref(to)) {
        if (external_node(to)->dist_entry != qrts_this_dist_entry)
            qrts_dist_exit2(p, to, reason);
        return am_true;
    }
    // A port of another node is refused, unless that node is an earlier
    // incarnation of this one.
    if (is_external_port(to) && external_node(to)->dist_entry == qrts_this_dist_entry)
        return am_true;

    p->fail_reason = QRTS_FREASON_BADARG;
    return THE_NON_VALUE;
}

Term exit_2(process* p, Term* args, QrtsCodePtr I) { return send_exit(p, args[0], args[1], NIL, true); }

Term exit_3(process* p, Term* args, QrtsCodePtr I) { return send_exit(p, args[0], args[1], args[2], true); }

Term exit_signal_2(process* p, Term* args, QrtsCodePtr I) { return send_exit(p, args[0], args[1], NIL, false); }

// Handles the caller's signals once with its reductions left; the exit
// signal it sent itself ends it sooner or later.
Term qrts_await_exit_trap(process* p, Term* args, QrtsCodePtr I)
{
    Uint32 state = qrts_proc_read_state(p);
    int reds = p->reds_left > 0 ? p->reds_left : 1;
    (void)qrts_proc_sig_handle_incoming(p, &state, &reds, reds, 0);
    qrts_charge_reds(p, (Uint)reds);
    if (state & QRTS_PSFLG_EXITING) {
        p->catch_count = -1;
        p->fail_reason = QRTS_FREASON_EXITED;
        return THE_NON_VALUE;
    }
    qrts_bif_yield_reds(p);
    return qrts_bif_trap(p, &await_exit_trap_export, nullptr, 0);
}
