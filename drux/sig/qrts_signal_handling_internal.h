// What the signal-handling loop shares with the handlers of exit, link,
// monitor and alias signals: the per-call working state and the surgery on
// the middle queue.
#pragma once

#include "drux/sig/qrts_signal_internal.h"

// The working state of one call of qrts_proc_sig_handle_incoming. Work is
// counted in units of a quarter reduction.
struct QrtsSigHandling {
    process* c_p;
    Uint32 state;      // the state word as last read
    int cnt;           // units spent
    int limit;         // units allowed; may be stretched up to abs_limit
    int abs_limit;
    int yield;         // schedule the process out after this call
    int save_in_msgq;  // 0 once a reserved marker moved the save pointer into the middle queue
    // Signals that yielded (message-queue adjustments), out of every queue
    // and chained through next in their order, until the end of the call
    // puts them back at the head of the middle queue.
    qmb_mesg* delayed_first;
    qmb_mesg** delayed_last;
};

// The non-message signal that the link `at` of the middle queue leads to
// (middle_nmsig_next) leaves the queue; the next signal becomes the current
// one. The caller owns the element.
void qrts_sig_remove(process* c_p, qmb_mesg** at);
// The message msg_elem takes the place of the signal at `at` (it may be the
// signal's own element, already turned into a message): it counts as
// received and the next signal becomes the current one. The signal's
// element, when another, is the caller's.
void qrts_sig_put_message(process* c_p, qmb_mesg** at, qmb_mesg* msg_elem);
// The signal element at `at` becomes the message msg with token (its data
// inline, in its own block).
void qrts_sig_convert_in_place(process* c_p, qmb_mesg** at, Term msg, Term token);
// Makes the group-leader change gl carries (when the sender has not taken
// it back) and answers its requester; gl has left the queue.
void qrts_sig_carry_out_group_leader(process* c_p, QrtsGroupLeaderSignal* gl);
// After a message was queued: makes the process runnable if it waits.
void qrts_sig_message_queued(QrtsSigHandling* hs);

// The handlers of exit, link, monitor and alias signals; each returns the
// count units it used. The exit handler sets *exited when the process now
// exits.
int qrts_sig_handle_exit(QrtsSigHandling* hs, qmb_mesg** at, bool* exited);
int qrts_sig_handle_monitor_down(QrtsSigHandling* hs, qmb_mesg** at);
int qrts_sig_handle_unlink(QrtsSigHandling* hs, qmb_mesg** at);
int qrts_sig_handle_unlink_ack(QrtsSigHandling* hs, qmb_mesg** at);
int qrts_sig_handle_persistent_mon_msg(QrtsSigHandling* hs, qmb_mesg** at);
int qrts_sig_handle_altact_msg(QrtsSigHandling* hs, qmb_mesg** at);
// A spawn reply from another node: a message {Tag, Ref, error, Reason} for
// a request still waiting, unless abandoned or its error message was not
// wanted.
int qrts_sig_handle_dist_spawn_reply(QrtsSigHandling* hs, qmb_mesg** at);
