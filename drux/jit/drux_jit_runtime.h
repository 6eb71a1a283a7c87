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

#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/term/qrts_code_info.h"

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
// [reg[0], ..., reg[n - 1]] on the process heap, each argument as it was
// passed (a match context gives the bitstring it was started on); NIL for
// n <= 0.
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
// A call of a fun whose entry's code is gone, with the arity arguments in
// reg and code_ix the caller's code index: the export entry the call
// continues at with X0 .. X2 = Module, Fun and the argument list (X3 = [])
// - qrts_code_purger:pending_purge_lambda/3 while a purge of the fun's
// module is pending (the process first waits for its end), else the
// process's error handler's undefined_lambda/3 when the module is not
// loaded. Null with badfun when the module is loaded (the fun belongs to
// an older version of it), with undef when the handler has no such
// function.
const export_* drux_jit_handle_unloaded_fun(process* c_p, Term* reg, Uint arity, Term fun, Uint code_ix);

// After a BIF or NIF call that started with the heap fragments
// live_frag_end: collects the fragments the call left when a collection is
// due anyway or they outgrow the free heap (the arity registers of reg are
// live). The result, moved by the collection.
Term drux_jit_collect_after_call(process* c_p, HeapFragment* live_frag_end, Term result, Term* reg, Uint arity);

// A full BIF call: runs bif on the argument array and collects the heap
// fragments it left when they call for it; the result, moved by the
// collection, or the non-value of a failure or trap.
Term drux_jit_call_bif(process* c_p, Term* reg, QrtsCodePtr I, QrtsBifFunction bif, Uint arity);

// A NIF call from a stub or NIF record at I (its MFA before it): frames an
// environment on the process, calls fn with the arity arguments of reg,
// finishes the environment and collects the heap fragments the call left
// when they call for it. The result, or the non-value after a raise or a
// reschedule.
struct qmb_module_nif;
Term drux_jit_call_nif(process* c_p, QrtsCodePtr I, Term* reg, const void* fn, qmb_module_nif* mod_nif);

// load_nif(X0, X1) called from code at I, under the code-modification
// permission: 0 with the answer in reg[0]; 1 for a path that is no file
// name (badarg set); 2 when the permission is busy: the process has been
// suspended and runs the instruction again once resumed.
int drux_jit_load_nif(process* c_p, QrtsCodePtr I, Term* reg);

// The code of the on_load function of module's pending code in the active
// code index, or null with badarg set (no such module, no pending code or
// no on_load function).
const void* drux_jit_find_on_load_function(process* c_p, Term module);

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
// A collection due when a receive takes its message happens soon, rather
// than in later work: with more than DRUX_GC_SOON_REDS reductions left the
// slice is cut to that many, the rest counted as used; returns the new
// count. The removal that generated code does itself ends here when it
// finds a collection due.
inline constexpr Sint32 DRUX_GC_SOON_REDS = 5;
Sint32 drux_jit_collect_soon(process* c_p, Sint32 reds);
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
// The timer field's value once the receive timer fired.
inline constexpr Sint DRUX_RECV_TIMER_FIRED = 1;
// Builds that check lock order: generated code took the lock itself (the
// receive loop head's fetch), or is about to let go of it (that fetch, the
// wait).
void drux_jit_note_receive_lock(process* c_p);
void drux_jit_note_receive_unlock(process* c_p);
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

// ---------------------------------------------------------------------------
// Maps (drux/jit/drux_jit_maps.cpp). An operand list is the embedded list of
// an instruction: X register n as the word 16n + 3, Y register n as 16n + 7
// (read at the process's stack top), any other word the term itself.

// The value of key in map, found with the key's map hash; THE_NON_VALUE when
// absent. Neither allocates nor looks at a process.
Term get_map_element_hash(Term map, Term key, Uint64 hash);
// The n keys of list (triples key, destination, map hash), which come in
// flatmap key order: stores each value at its destination (an X register of
// reg or a Y register at stop) and answers 1, or answers 0 at the first key
// map lacks (the values before it stored).
int drux_jit_get_map_elements(Term map, Term* reg, Term* stop, Uint n, const UWord* list);
// The map of the length / 2 pairs of list (key, value, ...: keys unique and
// sorted), collecting first with the live X registers of reg as roots when
// the heap is short.
Term qrts_gc_new_map(process* p, Term* reg, Uint live, Uint length, const UWord* list);
// The map in X register live with the pairs of list put in (=>), or updated
// (:=, every key must be in the map). Collections keep live + 1 registers.
// A failure answers THE_NON_VALUE with fail_reason and fvalue set: badmap
// when X register live holds no map, badkey with the first key it lacks.
Term qrts_gc_update_map_assoc(process* p, Term* reg, Uint live, Uint length, const UWord* list);
Term qrts_gc_update_map_exact(process* p, Term* reg, Uint live, Uint length, const UWord* list);
// One pair put in or updated, without collecting: the new map, or
// THE_NON_VALUE with badmap (or, for the update, badkey) set.
Term drux_jit_map_put(process* p, Term key, Term value, Term map);
Term drux_jit_map_update(process* p, Term key, Term value, Term map);
// A collection after a single-pair update whose words went to heap
// fragments: the first live X registers and the new map (stored in X
// register live) are the roots. Returns the moved map.
Term drux_jit_map_collect(process* p, Term* reg, Uint live, Term map);
