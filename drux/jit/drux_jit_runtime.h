// Runtime routines that generated code and its shared fragments call by
// address: turning a failure into the exception the program sees (stack
// traces, the search for a catch, the end of a process that has none), and
// resolving calls that cannot be bound when a module is assembled (apply,
// functions that are not loaded, full BIF calls).
//
// Every routine runs on the scheduler thread that runs the process and
// touches only that process. The argument array is the X-register array of
// the scheduler's register block, into which the caller has spilled the X
// registers that live in machine registers.
#pragma once

#include "drux/code/qrts_code_info.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_stacktrace.h"

struct qmb_mesg;

// The raw stack trace of an exception (ftrace, and X2 at a catch handler):
// {Record, Args, Location}, Args the argument list of the failing call or
// the atom true (show the arity), Location [] or [{error_info, Map}]. The
// record slot may hold a null boxed pointer (no trace recorded). NIL stands
// for no trace at all.

// Handles the exception described by the process's fail_reason and fvalue,
// raised at pc (0: none) in the function mfa (null: the process's current
// one). With a catch on the stack: cuts the stack back to the catch's frame,
// sets X0 .. X3 of reg to the non-value, the exception value, the raw trace
// and the class atom, and returns the handler's code address. Without one:
// makes the process exit and returns null.
QrtsCodePtr handle_error(process* c_p, QrtsCodePtr pc, Term* reg, const QrtsCodeMFA_* bif_mfa);

// The exception term of a reason word and its value: the value itself,
// {ErrorAtom, Value}, or the bare error atom.
Term expand_error_value(process* c_p, Uint freason, Term value);
// {Value, Stacktrace} with the stack trace built from the raw trace.
Term add_stacktrace(process* c_p, Term value, Term exc);
// The list of {Module, Function, ArityOrArgs, Location} of a raw trace.
Term build_stacktrace(process* c_p, Term exc);
// fail_reason from a raw trace: the primary part of its record's reason, or
// an error when there is no record.
void qrts_sanitize_freason(process* c_p, Term exc);
// raise/3: for the classes error, exit and throw stores the exception to
// raise (returning 0); any other class changes nothing and returns 1.
int raw_raise(Term stacktrace, Term exc_class, Term value, process* c_p);
// The innermost return address on the stack at or above ptr that is not a
// trace frame's.
QrtsCodePtr qrts_printable_return_address(process* c_p, const Term* ptr);
// [reg[0], ..., reg[n - 1]] on the process heap; NIL for n <= 0.
Term make_arg_list(process* c_p, const Term* reg, int n);

// apply/3 with Module, Function and the argument list in X0 .. X2: moves
// the arguments into X0 onwards and returns the export entry to call (a
// stub for a function that does not exist). I is the return address a tail
// apply leaves behind (0 for a body apply) and stack_offset the bytes of
// the frame the instruction drops next. On failure sets fail_reason, leaves
// X0 .. X2 as the failing call and returns null.
const export_* apply(process* p, Term* reg, QrtsCodePtr I, Uint stack_offset);
// apply with arity arguments in X0 onwards, Module and Function behind them.
const export_* fixed_apply(process* p, Term* reg, Uint arity, QrtsCodePtr I, Uint stack_offset);
// A call of mfa, which is not loaded: rewrites X0 .. X2 for a call of the
// process's error handler Handler:func(Module, Function, Args) and returns
// that function's export entry; null with undef when the handler has no
// such function.
const export_* call_error_handler(process* p, const QrtsCodeMFA_* mfa, Term* reg, Term func);
// Prepares the process to hibernate with the arity arguments (at most 6)
// of reg: they become its argument registers; with no message or signal to
// handle, its heap is compacted to its live data and it sleeps until a
// signal arrives. Sets F_HIBERNATING, so that the caller leaves the
// scheduler.
void qrts_hibernate(process* c_p, Term* reg, int arity);

// A full BIF call: runs bif on the argument array and collects the heap
// fragments it left when they call for it; the result, moved by the
// collection, or the non-value of a failure or trap.
Term drux_jit_call_bif(process* c_p, Term* reg, QrtsCodePtr I, QrtsBifFunction bif, Uint arity);

// The bignum of a 128-bit magnitude (high:low, high 0 for one digit) with
// the sign (1 negative), in a heap fragment of the process.
Term drux_jit_int128_to_big(process* c_p, Uint sign, Uint64 low, Uint64 high);

// ---------------------------------------------------------------------------
// Receive (drux/jit/drux_jit_receive.cpp). The process runs, its main lock
// held; "the lock" is its message-queue lock.

// Takes the message at the save pointer out of the queue (its data now the
// process's), cancels a receive timer, resets the save pointer; returns
// the reductions left, cut to 5 when a collection is due (htop and stop
// are the process's heap and stack tops).
Sint32 drux_jit_remove_message(process* c_p, Sint32 reds, Term* htop, Term* stop, Uint32 code_ix);
// Steps the save pointer past the message there and the markers behind it.
void receive_step_past_message(process* c_p);
// The element at the save pointer, its message decoded from external form;
// null when it does not decode (it is dropped).
qmb_mesg* drux_jit_decode_dist(process* c_p, qmb_mesg* m);
void drux_jit_take_receive_lock(process* c_p);
// Makes the process wait (inactive, unless its timer fired) and continue
// at resume; the lock is held on entry (taken first by the unlocked form)
// and let go.
void drux_jit_wait_locked(process* c_p, QrtsCodePtr resume);
void drux_jit_wait_unlocked(process* c_p, QrtsCodePtr resume);
// With the lock held: 1 wait (a receive timer set, or none needed), 0 time
// out now, 2 not a valid time-out (error timeout_value stored); the lock
// is let go unless the answer is 1. resume: where the after clause starts.
int drux_jit_wait_timeout(process* c_p, Term timeout, QrtsCodePtr resume);
// Entry into the after clause: the next receive starts at the head of the
// queue. The locked form lets go of the lock first.
void drux_jit_timeout(process* c_p);
void drux_jit_timeout_locked(process* c_p);
// Receive markers: a new marker at the end of the queues and its key (an
// integer), or undefined when nothing is queued; the marker's key becomes
// the reference (or, not given one, the marker is given up); the marker is
// given up; the next receive starts at the marker of the reference.
Term receive_marker_reserve(process* c_p);
void receive_marker_bind(process* c_p, Term marker, Term reference);
void receive_marker_clear(process* c_p, Term term);
void receive_marker_use(process* c_p, Term reference);
