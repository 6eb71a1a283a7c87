// Request signals (signal handling has taken the signal out of the middle
// queue): procedure calls, carried out here, and those whose handling
// belongs to other services: trace-state changes, process-info requests,
// spawn replies from other nodes and NIF selects; and the change of a
// group leader that signal handling makes.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"

// A process-info request (memory type signal_data): the requester, its
// reference (copied into the record), the items asked for (indices stored
// behind the record) and their argument terms (copied into a fragment of
// their own, or none).
struct QrtsProcessInfoRequest {
    QrtsSignal sig;
    Term requester;
    Term* ref;           // the copy in ref_heap
    Uint reserve_size;   // bytes, plus the argument terms' words
    Uint len;            // items
    int flags;
    int* item_ix;        // len indices
    Term* args;          // len argument terms, or null
    HeapFragment* args_frag;  // their copies, or null
    Term ref_heap[REF_THING_SIZE];
};

// Frees a process-info request with its argument copies.
void qrts_proc_sig_destroy_process_info_request(QrtsProcessInfoRequest* req);

// Carries out sig for c_p within units_left count units (four to a
// reduction); returns the units used; sets *yield when c_p must be
// scheduled out after this call.
int qrts_proc_sig_handle_request(process* c_p, qmb_mesg* sig, int units_left, int* yield);
// The same for the requests of the other services.
int qrts_proc_sig_handle_service_request(process* c_p, qmb_mesg* sig, int units_left, int* yield);

// Makes group_leader the group leader of c_p (main lock held); nonzero on
// success (an exiting process refuses).
int qrts_set_group_leader(process* c_p, Term group_leader);
