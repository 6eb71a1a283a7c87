// Signal handling and receive support: where a process carries out the
// non-message signals sent to it, hands the messages behind them over to
// its message queue, and where receive gets more messages.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"

// Handles c_p's incoming signals (main lock held, no other lock of c_p).
// *statep: in the caller's copy of the state word, out the state as last
// seen. *redsp: in the reductions allowed, out those used; the allowance
// stretches up to max_reds while a waiting receive has nothing to look at.
// local_only: do not fetch the in-queue. Nonzero when the middle queue is
// empty at return; 0 when signals remain or the process exits.
int qrts_proc_sig_handle_incoming(process* c_p, Uint32* statep, int* redsp, int max_reds, int local_only);

// Called by receive once it has looked at every message of the message
// queue. Returns the reductions used; *msgpp the next message to look at
// (or null); *get_outp: 0 look at the message, or, without one, wait (the
// message-queue lock is then held); negative yield; positive the process
// exits.
int qrts_proc_sig_receive_helper(process* c_p, int fcalls, int neg_o_reds, qmb_mesg** msgpp, int* get_outp);
// What one fetch from the in-queue costs a receive, in reductions.
#define QRTS_RECV_FETCH_REDS 4

// One message of an inspected queue: the heap words a copy of its term
// needs (0 when none is needed), and the element.
struct QrtsMessageInfo {
    Uint size;
    qmb_mesg* msgp;
};
// Lists rp's messages for process_info (rp's main lock held; rp_locks the
// locks held on it): *count entries into infos (room for msgq_len);
// returns the sum of their sizes. info_on_self: rp is c_p.
Uint qrts_proc_sig_prep_msgq_for_inspection(process* c_p, process* rp, Uint32 rp_locks, int info_on_self,
                                            QrtsMessageInfo* infos, Sint* count);

// Moves the data of every queued message that lives in heap fragments onto
// the heap (the collector made room for it).
void qrts_proc_sig_move_msgs_to_heap(process* c_p);
// Whether the private queues hold only plain messages and receive markers
// (a walk: what QRTS_SIGQ_GC_VISIT clear promises, for assertions).
bool qrts_proc_sig_queues_plain(process* c_p);
