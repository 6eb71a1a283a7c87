// Priority messages: messages through a priority link, monitor or alias go
// to the end of a priority section at the head of the message queue.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"

// Inserts the message m (out of every queue) into c_p's priority section;
// returns the count units used.
int qrts_proc_sig_prio_insert(process* c_p, qmb_mesg* m);
// The count of c_p's priority items (links, monitors, aliases).
void qrts_proc_sig_prio_item_added(process* c_p);
void qrts_proc_sig_prio_item_deleted(process* c_p);
// Dissolves c_p's priority state: the priority section becomes part of
// the ordinary message queue (the last priority item went, or c_p exits).
void qrts_proc_sig_prio_dissolve(process* c_p);
