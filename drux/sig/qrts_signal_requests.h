// Request signals (signal handling has taken the signal out of the middle
// queue): procedure calls, process-info requests and trace-state changes;
// and the change of a group leader that signal handling makes.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"

// A process-info request (memory type signal_data): the requester, its
// reference (copied into the record), the items asked for (indices stored
// behind the record) and their argument terms (the array and the copies in
// a fragment of their own, or none).
struct QrtsProcessInfoRequest {
    QrtsSignal sig;
    Term requester;
    Term* ref;           // the copy in ref_heap
    Uint reserve_size;   // words the answer is expected to need, the argument copies' words included
    Uint len;            // items
    int flags;           // PI_FLAG_* (drux/sig/qrts_process_info.h)
    int* item_ix;        // len indices, behind the record
    Term* args;          // len argument terms (0: none), or null
    HeapFragment* args_frag;  // the array and the copies of args, or null
    Term ref_heap[REF_THING_SIZE];
};

// Frees a process-info request with its argument copies.
void qrts_proc_sig_destroy_process_info_request(QrtsProcessInfoRequest* req);

// Answers req, which has left c_p's middle queue (main lock held): a
// requester that is a local process and not exiting gets {Ref, Result}
// built by the item builder about c_p; then req is freed.
void qrts_proc_sig_handle_process_info(process* c_p, QrtsProcessInfoRequest* req);

// Carries out sig for c_p within units_left count units (four to a
// reduction); returns the units used; sets *yield when c_p must be
// scheduled out after this call.
int qrts_proc_sig_handle_request(process* c_p, qmb_mesg* sig, int units_left, int* yield);

// Makes group_leader the group leader of c_p (main lock held); nonzero on
// success (an exiting process refuses).
int qrts_set_group_leader(process* c_p, Term group_leader);
