// Signal senders: every non-message signal is built by one function here
// and handed to the common enqueue (drux/sig/qrts_signal_queue.h).
//
// A sender picks the signal's memory form: the monitor or link half itself
// (it travels with its first four words as the signal head), a small record
// of memory type signal_data, or a combined message whose data words hold
// the signal's terms with a fixed record of the op right behind them
// (mem + used_size of the inline fragment). Only the combined-message form
// is ever freed by the message clean-up (qrts_cleanup_messages).
//
// When the receiver does not exist, a request is answered at once on its
// behalf (is-alive, sync suspend, literal copy, group leader), and other
// signals are freed silently; the functions returning bool leave that
// decision to their caller.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"
#include "threads/include/internal/qthr_atomic.h"

struct QrtsMonitor;
struct QrtsLink;

// ---------------------------------------------------------------------------
// Records

// The record behind the terms of an exit, link-exit or monitor-down signal
// (signal type QRTS_SIG_TYPE_EXIT_DATA).
struct QrtsExitSignalData {
    Term message;  // {'EXIT', From, Reason} (ops 0, 1) or {'DOWN', Ref, Type, From, Reason} (op 2)
    Term from;
    Term reason;
    // Which of the two a record holds: a monitor-down always has its
    // reference, an exit or link exit has an alias only when the signal's
    // extra bits say so (QRTS_SIG_EXTRA_ALIAS).
    union {
        Term ref;  // the monitor reference, or the alias the signal went to
        struct {
            Uint32 flags;          // QRTS_EXIT_SIG_F_*, when ref is NIL
            Uint32 connection_id;  // the connection a noconnection exit was caused by
        } u;
    };
    Term token;  // only with QRTS_SIG_EXTRA_TOKEN
};
static_assert(sizeof(QrtsExitSignalData) == 5 * sizeof(Term));

#define QRTS_EXIT_SIG_F_NORMAL_KILLS 0x1  // the exit kills even with reason normal
#define QRTS_EXIT_SIG_F_CONNECTION_ID 0x2 // a link exit caused by a lost connection

// Extra bits of exit-data and altact signals.
#define QRTS_SIG_EXTRA_PRIORITY 0x1
#define QRTS_SIG_EXTRA_TOKEN 0x2
#define QRTS_SIG_EXTRA_ALIAS 0x4

// An unlink request; the acknowledgement reuses it.
struct QrtsUnlinkOp {
    qmb_mesg* next;
    qmb_mesg** next_nmsig;
    Term tag;
    Sint prev_msgs;
    Term from;   // the unlinked party (the acknowledging party in an ack)
    Uint64 id;   // the unlink id
};

// The record of a signal that travels as a combined message, found behind
// its terms.
QRTS_FORCE_INLINE Term* qrts_proc_sig_combined_record(qmb_mesg* sig)
{
    HeapFragment* hf = qrts_msg_inline_frag(sig);
    return hf->mem + hf->used_size;
}
QRTS_FORCE_INLINE QrtsExitSignalData* qrts_proc_sig_exit_data(qmb_mesg* sig)
{
    return (QrtsExitSignalData*)qrts_proc_sig_combined_record(sig);
}

// ---------------------------------------------------------------------------
// Exits, links and monitors

// An exit signal from `from` (a pid or port) to `to` (a pid, or an alias
// reference). normal_kills: reason normal kills too; priority: the message
// is a priority message where the receiver allows one. token NIL: none.
void qrts_proc_sig_send_exit(process* sender, Term from, Term to, Term reason, Term token, int normal_kills,
                             int priority);
// The link-exit over link (other = the receiver); releases the link entry.
void qrts_proc_sig_send_link_exit(process* sender, Term from, QrtsLink* link, Term reason, Term token);
// The exit over a link that a process of another node (from) sent to the
// local process `to`, received by its connection; reason is copied.
void qrts_proc_sig_send_dist_link_exit(Term from, Term to, Term reason);
// The link exit noconnection of an external link whose connection went down;
// releases the link entry.
void qrts_proc_sig_send_link_exit_noconnection(QrtsLink* link);
// Sends the monitor-down signal of monitor (a half whose other party is
// the receiver) with reason, from `from`.
void qrts_proc_sig_send_monitor_down(process* sender, Term from, QrtsMonitor* monitor, Term reason);
// The monitor signal carrying the target half to `to`; false when `to` does
// not exist (the caller still owns the half).
bool qrts_proc_sig_send_monitor(process* sender, Term from, QrtsMonitor* monitor, Term to);
// The demonitor signal to the monitored process: origin, the half the
// caller took out of its tree, travels with the caller's reference; the
// receiver finds its target half through the pair (flag: bypass the
// outer-queue buffers; callers pass 0).
void qrts_proc_sig_send_demonitor(process* sender, Term from, int flag, QrtsMonitor* monitor);
// The link signal carrying link (other = from) to `to`; false when `to` does
// not exist (the caller still owns the link).
bool qrts_proc_sig_send_link(process* sender, Term from, Term to, QrtsLink* link);
// The unlink signal to link's other party; returns the unlink id, 0 when the
// party does not exist.
Uint64 qrts_proc_sig_send_unlink(process* sender, Term from, QrtsLink* link);
// Acknowledges unlink_op (a received unlink) to its sender; the op is reused.
void qrts_proc_sig_send_unlink_ack(process* sender, Term from, QrtsUnlinkOp* unlink_op);
// A new unlink id of sender (a process), from its counter: never 0.
Uint64 qrts_proc_sig_new_unlink_id(process* sender);
// A new unlink request of sender (a process, or a port when sender is null
// and other the port) and its release.
QrtsUnlinkOp* qrts_proc_sig_make_unlink_op(process* sender, Term other);
void qrts_proc_sig_destroy_unlink_op(QrtsUnlinkOp* op);

// ---------------------------------------------------------------------------
// Requests

// is_process_alive: the receiver answers {Ref, true}; a missing one gets
// {Ref, false} from here. False when answered here.
bool qrts_proc_sig_send_is_alive_request(process* sender, Term to, Term ref);
// A synchronous suspend: the suspendee answers {Tag, Reply} (Reply =
// reply, or suspended when reply is 0) once the suspend took effect; a
// missing one gets {Tag, exited} (reply given) or {Tag, badarg} from here.
void qrts_proc_sig_send_sync_suspend(process* sender, Term to, Term tag, Term reply);

// The reply to a spawn request made on another node, for the requester
// `to`: result is the new process's pid or an error atom (notsup, when the
// connection turned out not to take spawn requests); token is the request's
// trace token or NIL. The requester turns it into {Tag, Ref, ok | error,
// Result} if it still waits for that reference. False when `to` does not
// exist.
bool qrts_proc_sig_send_dist_spawn_reply(Term ref, Term to, Term result, Term token);

// The receive of a reply: prepares the requester's queue so that the
// receive starts behind what is queued now (a receive marker for ref when
// signals still wait to be handled, else the end of the message queue);
// the undo gives that back when no request was sent.
struct QrtsProcReplyPrep {
    qmb_mesg** save;
    Uint32 flags;
};
QrtsProcReplyPrep qrts_proc_sig_prepare_reply(process* c_p, Term ref);
void qrts_proc_sig_undo_reply_prep(process* c_p, const QrtsProcReplyPrep& prep);

// A process-info request: `to` answers {Ref, Result} to the sender, Result
// built about itself for count items (item numbers in items, their extra
// terms in extras, 0 for none; extras may be null) with flags (PI_FLAG_*)
// in about reserve words. Copies what it keeps. False, and nothing sent,
// when `to` does not exist; an exiting process answers {Ref, undefined}.
bool qrts_proc_sig_send_process_info_request(process* sender, Term to, int* items, Term* extras, int count,
                                             int flags, Uint reserve, Term ref);

// A procedure call run in the receiver's context: func gets the receiver,
// arg, the reductions (in: offered, out: used, negative to ask for a yield)
// and a fragment for its result's terms; with a reply the result goes back
// to the requester as {Ref, Result}.
typedef Term (*QrtsRpcFunc)(process* c_p, void* arg, int* redsp, HeapFragment** bpp);
struct QrtsRpcSignal {
    qmb_mesg* next;
    qmb_mesg** next_nmsig;
    Term tag;
    Sint prev_msgs;
    Term requester;  // NIL when no reply is wanted
    QrtsRpcFunc func;
    void* arg;
    Term ref;  // the reply reference (a copy in ref_heap), or ok without a reply
    Term ref_heap[REF_THING_SIZE];
};
// Sends the call to `to`; reply: answer the sender. Returns the reply
// reference (ok without a reply), or the non-value when `to` does not
// exist. With a reply the sender's queue is prepared so that a receive of
// the answer skips the messages queued before. prio: the priority at which
// the receiver is to handle it, -1 the sender's own.
Term qrts_proc_sig_send_rpc_request_prio(process* sender, Term to, int reply, QrtsRpcFunc func, void* arg,
                                         int prio);
Term qrts_proc_sig_send_rpc_request(process* sender, Term to, int reply, QrtsRpcFunc func, void* arg);

// A group-leader change, shared by its sender and its receiver through the
// flags word; whoever clears the last bit frees it.
#define QRTS_GL_FLG_ACTIVE 0x1    // the change is still to be made and answered
#define QRTS_GL_FLG_RECEIVER 0x2  // queued at the receiver
#define QRTS_GL_FLG_SENDER 0x4    // held by the sender
struct QrtsGroupLeaderSignal {
    qmb_mesg* next;
    qmb_mesg** next_nmsig;
    Term tag;
    Sint prev_msgs;
    qthr_atomic32 flags;
    Term group_leader;
    Term reply_to;  // the requester's pid, or NIL
    Term ref;
    OffHeap off_heap;  // of the copies in heap
    Term heap[];
};
// Makes group_leader the group leader of `to`; a requester (sender not
// null) is answered {Ref, true}, or {Ref, badarg} when the change cannot be
// made (also when `to` does not exist). False when answered here.
bool qrts_proc_sig_send_group_leader(process* sender, Term to, Term group_leader, Term ref);
// The answer {Ref, Result} from system to the requester `to`.
void qrts_proc_sig_send_group_leader_reply(Term to, Term ref, Term result);
// Drops one holder's bits of a group-leader signal; frees it when none is
// left.
void qrts_proc_sig_group_leader_release(QrtsGroupLeaderSignal* gl, Uint32 bits);

// ---------------------------------------------------------------------------
// Messages that travel as signals

// A message sent with priority or to an alias: it takes an alternative
// action on receipt (an alias may be used up, a priority message is
// queued ahead of ordinary ones).
void qrts_proc_sig_send_altact_msg(process* sender, Term from, Term to, Term message, Term token, int priority);
// The persistent messages of nodes and time-offset monitors (key: the
// monitor's key); the message (size words) is copied.
void qrts_proc_sig_send_monitor_nodes_msg(Term key, Term to, Term message, Uint size);
// Sends the persistent message of a time-offset monitor (key: the monitor
// reference) to the process `to`; the message (size words) is copied.
void qrts_proc_sig_send_monitor_time_offset_msg(Term key, Term to, Term message, Uint size);
// The select message of a NIF select, prepared by the caller; false when
// `to` does not exist (the caller still owns it).
bool qrts_proc_sig_send_nif_select(Term to, qmb_mesg* signal);

// ---------------------------------------------------------------------------
// Message-queue adjustments and flushes

// Sends the process with that pid the signal that moves its queued message
// data off its heap.
void qrts_proc_sig_send_move_msgq_off_heap(Term pid);
// Asks `to` to copy literals out of its queued messages; a missing one gets
// {copy_literals, Ref, ok} from here.
void qrts_proc_sig_send_cla_request(process* sender, Term to, Term ref);

// Flushes of one's own signals: from every sender, or from one (id).
#define QRTS_PROC_SIG_FLUSH_ALL 2
#define QRTS_PROC_SIG_FLUSH_ID 4
// Sends p a flush signal and starts waiting for it (QRTS_SIGQ_FLUSHING;
// QRTS_SIGQ_FLUSHED once signal handling reached it; garbage collection is
// off meanwhile).
void qrts_proc_sig_init_flush_signals(process* p, int type, Term id);

// Sends {notify, Signal} from system to the process registered as
// qmb_signal_server (the signal dispatcher's delivery of an operating-system
// signal, from outside any process); false when no live process is
// registered under that name.
bool qrts_notify_signal_server(Term signal);

// ---------------------------------------------------------------------------
// Signal data

// Releases the data of a non-message signal being dropped and leaves in
// its data word how the element itself is freed (QRTS_MSG_DATA_INLINE: a
// combined message).
void qrts_proc_sig_cleanup_non_msg_signal(qmb_mesg* sig);
