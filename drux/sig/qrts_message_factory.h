// Heap factories over messages (drux/term/qrts_heap_factory.h): building a
// message whose size is not known in advance, and handing a built message
// or fragment on trimmed to what was used.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_heap_factory.h"

// A message of words words for receiver (null: none), as the local send
// builds one: on the receiver's heap when it can be had (the factory is
// then a process-heap factory, and QRTS_PROC_LOCK_MAIN is added to
// *receiver_locks), else off its heap.
qmb_mesg* qrts_factory_message_create(QrtsHeapFactory* factory, process* receiver, Uint32* receiver_locks,
                                      Uint words);
// The data fragment of message, building from hp on.
void qrts_factory_selfcontained_message_init(QrtsHeapFactory* factory, qmb_mesg* message, Term* hp);

// Closes a factory whose result is handed on as one block: the fragment or
// combined message shrinks to what was used (rebasing the root_count terms
// at roots when it moves); one that holds nothing is freed.
void qrts_factory_trim_and_close(QrtsHeapFactory* factory, Term* roots, int root_count);
