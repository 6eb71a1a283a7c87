// The signals whose handling belongs to other services: trace-state
// changes, process-info requests, procedure calls, spawn replies from other
// nodes, message-queue adjustments and NIF selects (signal handling has
// taken the signal out of the middle queue); and the change of a group
// leader that signal handling makes.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"

// Carries out sig for c_p within units_left count units (four to a
// reduction); returns the units used; sets *yield when c_p must be
// scheduled out after this call.
int qrts_proc_sig_handle_request(process* c_p, qmb_mesg* sig, int units_left, int* yield);

// Makes group_leader the group leader of c_p (main lock held); nonzero on
// success (an exiting process refuses).
int qrts_set_group_leader(process* c_p, Term group_leader);
