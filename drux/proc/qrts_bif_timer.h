// BIF timers: timers started by send_after and start_timer that send a
// message when they expire, found by their reference for cancel_timer and
// read_timer, and cancelled together when their receiver exits.
#pragma once

#include "base/qrts_print_target.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_rbtree.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_code_info.h"

struct HeapFragment;

Term send_after_3(process* p, Term* args, QrtsCodePtr I = nullptr);
Term send_after_4(process* p, Term* args, QrtsCodePtr I = nullptr);
Term start_timer_3(process* p, Term* args, QrtsCodePtr I = nullptr);
Term start_timer_4(process* p, Term* args, QrtsCodePtr I = nullptr);
Term cancel_timer_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term cancel_timer_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term read_timer_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term read_timer_2(process* p, Term* args, QrtsCodePtr I = nullptr);

// Cancels the timers of an exiting process's tree (root), charging 80
// reductions each. Returns the reductions left (at least 1) when done, or 0
// when the budget ran out; then *yield holds where to go on, and the next
// call continues there.
Sint qrts_cancel_bif_timers(process* p, QrtsRbLinks** root, void** yield, Sint reds);

// Calls fn(receiver pid or name, message, its fragment, arg) for every
// active BIF timer. Only while thread progress is blocked.
void qrts_debug_bif_timer_foreach(void (*fn)(Term receiver, Term msg, HeapFragment* bp, void* arg), void* arg);

// The crash dump's timer section: for every active BIF timer its receiver,
// message and milliseconds left. Only while writing a crash dump.
void qrts_print_bif_timer_info(PrintTarget to, void* arg);
