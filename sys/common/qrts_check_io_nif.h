// The in-flight input handles of NIF select messages.
//
// When check-I/O hands out the input message of a NIF-owned descriptor and
// the scheduler poll set exists, the descriptor's input handle is taken
// (NIF_SELECT on its entry, one more outstanding input task): it is held
// while the message travels to its process and while that process runs on
// the scheduler that took it. A process that selects input again with the
// handle still held counts up, and its eleventh re-select in a row moves the
// descriptor's input to the scheduler poll set (drux/nif/qrts_nif_select.cpp).
// Releasing a handle clears NIF_SELECT and counts the task as done.
//
// Each take has a number, which the signal carries and the scheduler's slot
// keeps: a process can take its message on one scheduler and select again
// on another, and the slot left on the first must not release the handle
// of a later message when that scheduler next waits.
#pragma once

#include "drux/qmb_term.h"

struct qmb_mesg;
struct QrtsDrvEventState;
struct QrtsSchedulerData;

// Takes the input handle of st's descriptor for the NIF select signal sig
// (under its stripe; a handle held already serves it too) and gives sig
// the take's number, which it returns.
Uint qrts_check_io_take_nif_handle(QrtsDrvEventState* st, void* sig);
// Releases it (under its stripe): nothing when it is not held.
void qrts_check_io_release_nif_handle(QrtsDrvEventState* st);
// Releases the handle of fd, taking its stripe, when it is still the take
// numbered handle.
void qrts_check_io_release_nif_handle_of(int fd, Uint handle);

// The message term of a NIF select signal that the receiving process takes
// (signal handling, main lock held). With the scheduler poll set the
// signal's descriptor goes into a free slot of the calling normal
// scheduler's handles; with none free, or on any other thread, its handle
// is released at once.
Term qrts_io_handle_nif_select(qmb_mesg* sig);
// A NIF select signal that is dropped (its receiver exits): its handle is
// released; the caller frees the signal.
void qrts_io_drop_nif_select(qmb_mesg* sig);
// Forgets fd in the calling normal scheduler's slots (its handle was
// released by a select).
void qrts_io_forget_nif_select_handle(int fd);
// Releases every handle the slots of esdp, the calling normal scheduler,
// hold and frees the slots: the scheduler loop calls it before it looks for
// a time-out to sleep on, when the scheduler poll set exists.
void qrts_io_clear_nif_select_handles(QrtsSchedulerData* esdp);
