// Priority messages: messages through a priority link, monitor or alias go
// to the end of a priority section at the head of the message queue.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"

// Inserts the message m (out of every queue, its data, term and token
// filled in) into c_p's priority section; a receive marker whose key m
// holds gets its scan flag set. Returns the count units used.
int qrts_proc_sig_prio_insert(process* c_p, qmb_mesg* m);
// The count of c_p's priority items (links, monitors, aliases): the first
// makes the priority state, the last one gone dissolves it unless a section
// still stands in the message queue.
void qrts_proc_sig_prio_item_added(process* c_p);
void qrts_proc_sig_prio_item_deleted(process* c_p);
// Dissolves c_p's priority state: the priority section becomes part of
// the ordinary message queue (the last priority item went, or c_p exits).
void qrts_proc_sig_prio_dissolve(process* c_p);
// A receive that was moved into the section has passed it: the receive
// state it had comes back and the return marker leaves the queue. Returns
// the link where the receive goes on.
qmb_mesg** qrts_proc_sig_prio_return(process* c_p);
