// Processes that receive messages and signals, for tests of the message and
// signal layer: a process in the process table with a heap, and the queue
// elements it received.
#pragma once

#include <functional>
#include <vector>

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"

// A process in the table (drux_test_spawn) with a heap of heap_words words
// (stack top at its end) and message data mode sigq_mode
// (QRTS_SIGQ_ON_HEAP or QRTS_SIGQ_OFF_HEAP; the state word gets
// QRTS_PSFLG_OFF_HEAP_MSGQ with the latter), belonging to rq (may be null).
process* drux_test_spawn_receiver(Uint32 state, Uint heap_words, Uint32 sigq_mode = 0x2, QrtsRunQueue* rq = nullptr);

// A receiver the collector can collect: as drux_test_spawn_receiver, with
// the start-up heap settings (minimum heap 233 words, no forced full
// sweeps) and its argument registers in place. Its unspawn frees an old
// heap too.
process* drux_test_spawn_collectable(Uint32 state, Uint heap_words, Uint32 sigq_mode = 0x2,
                                     QrtsRunQueue* rq = nullptr);
void drux_test_unspawn_collectable(process* p);

// Fetches the in-queue (main lock taken here) and takes every element out of
// the middle queue and the message queue, in queue order (middle first),
// leaving the private queues empty.
std::vector<qmb_mesg*> drux_test_take_received(process* p);
// The same, handing each element to each while p's main lock is still held:
// message data on p's heap may be read only there, since a collection of p
// (on its scheduler) moves or frees what the queue no longer holds.
void drux_test_take_received_locked(process* p, const std::function<void(qmb_mesg*)>& each);

// The message terms of p's message queue, receive markers left out.
std::vector<Term> drux_test_queued_terms(process* p);
// Expects them to be terms equal to want, in order.
void drux_test_expect_messages(process* p, const std::vector<Term>& want);

// Handles the signals that reached p as its scheduler would (main lock
// taken here, the in-queue fetched): reds allowed, at most max_reds;
// returns what the handling returned and stores the reductions it used in
// *used (when given).
int drux_test_handle_signals(process* p, int reds, int max_reds, int* used = nullptr);

// A local send of msg from sender to receiver; the receiver's locks the
// send took are let go.
void drux_test_send_message(process* sender, process* receiver, Term msg);

// Takes every receive marker out of p's message queue and frees p's marker
// block, as the end of a process does (main lock held); the save pointer
// goes to the head of the queue.
void drux_test_drop_recv_markers(process* p);

// Frees what a receiver holds (queued messages, heap fragments, saved
// message data, off-heap objects, heap) and unspawns it. Non-message signals
// must have been taken out by the test.
void drux_test_unspawn_receiver(process* p);
