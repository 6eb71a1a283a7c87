// Messages: the queue element every message and signal travels in, the heap
// fragments that hold message data, the choice between building a copy on
// the receiver's heap and building it off the heap, the local send with its
// reduction charge, exit messages, taking a received message's data into the
// process, and the switch between on_heap and off_heap message data.
//
// A queue element (qmb_mesg) has one of three allocation forms:
//   message reference  the five words alone (memory type msg_ref, from the
//                      calling scheduler's pre-allocator); data 0 (nothing
//                      outside the receiver's heap) or the first heap
//                      fragment of a separately allocated chain;
//   combined message   the five words, a HeapFragment head and its data
//                      words in one block (memory type message); data 1.
// Which form an element has is read from its data word alone, so the
// element is freed without knowing who made it.
#pragma once

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_term_offheap.h"

// A message or a non-message signal in a queue. For a non-message signal
// (drux/sig/qrts_signal_queue.h) the same words are the QrtsSignal head:
// data is the nmsig link, m[0] the tag word, m[1] the preceding message
// count.
struct qmb_mesg {
    qmb_mesg* next;
    // Where the message's heap data lives: QRTS_MSG_DATA_NONE, QRTS_MSG_DATA_INLINE,
    // or the address of the first HeapFragment of its chain.
    UWord data;
    Term m[3];  // term, sequential-trace token, sender
};
#define QRTS_MSG_DATA_NONE ((UWord)0)    // on the receiver's own heap, an immediate, or a self-send
#define QRTS_MSG_DATA_INLINE ((UWord)1)  // the fragment behind the element (a combined message)

#define QRTS_MESSAGE_WORDS (sizeof(qmb_mesg) / sizeof(Term))
static_assert(QRTS_MESSAGE_WORDS == 5);

QRTS_FORCE_INLINE Term& qrts_msg_term(qmb_mesg* m) { return m->m[0]; }
QRTS_FORCE_INLINE Term& qrts_msg_token(qmb_mesg* m) { return m->m[1]; }
QRTS_FORCE_INLINE Term& qrts_msg_from(qmb_mesg* m) { return m->m[2]; }

// A message of three immediates with no data (an atom from a local process,
// say): nothing in it for a collection to visit or move. Signals (a header
// tag in m[0]) and messages holding data are not plain.
QRTS_FORCE_INLINE bool qrts_msg_is_plain(const qmb_mesg* m)
{
    return m->data == QRTS_MSG_DATA_NONE && is_immed(m->m[0]) && is_immed(m->m[1]) && is_immed(m->m[2]);
}

// The heap fragment inside a combined message.
QRTS_FORCE_INLINE HeapFragment* qrts_msg_inline_frag(qmb_mesg* m) { return (HeapFragment*)(m + 1); }

// The first fragment holding a message's data, or null.
QRTS_FORCE_INLINE HeapFragment* qrts_msg_data_frags(qmb_mesg* m)
{
    if (m->data == QRTS_MSG_DATA_NONE)
        return nullptr;
    return m->data == QRTS_MSG_DATA_INLINE ? qrts_msg_inline_frag(m) : (HeapFragment*)m->data;
}

// ---------------------------------------------------------------------------
// Elements and message buffers

// Start-up: the pre-allocator of message references, 500 per scheduler.
// Runs after the scheduler count is known.
void init_message(void);

// A message reference, data 0. Out of memory ends the runtime.
qmb_mesg* qrts_alloc_message_ref(void);
// Gives a message reference back: to the calling scheduler's pool when it
// owns the block, to the owner's remote-free list when another scheduler
// does, else to the fixed-size allocator.
void qrts_free_message_ref(qmb_mesg* m);
// The pool of message references of normal scheduler ix (its number less
// 1), from its first byte to past its last: an element inside it is freed
// by that scheduler onto the pool's own list. Both null when there is no
// such pool.
void qrts_message_ref_pool(int ix, char** first, char** end);

// A combined message of `words` data words (used and allocated size words,
// empty off-heap list), or a message reference when words is 0.
qmb_mesg* qrts_alloc_message(Uint words, Term** hpp);

// The fragment's used size becomes `words`; when that is below used -
// used/16 the block shrinks to it too (alloc_size = words) and, when it
// moved, its off-heap list, the terms in it and the root_count terms at
// roots are rebased. Returns the fragment's (new) address.
HeapFragment* qrts_resize_message_buffer(HeapFragment* hf, Uint words, Term* roots, int root_count);
// The same for a combined message: the block is reallocated to hold
// exactly `words` data words. Returns the message's (new) address.
qmb_mesg* qrts_realloc_shrink_message(qmb_mesg* m, Uint words, Term* roots, int root_count);

// Frees a chain of queue elements with their data: messages, and the
// non-message signals built as combined messages.
void qrts_cleanup_messages(qmb_mesg* first);

// Frees one message element with its data (no chain).
void qrts_free_message(qmb_mesg* m);

// ---------------------------------------------------------------------------
// Building and sending

// Where a message of `words` words is built for receiver (whose state word
// the caller read); every sender of a message lets it decide: in a combined
// message when the receiver keeps message data off its heap; on its heap
// when its main lock can be had without waiting (it is then added to
// *receiver_locks unless held already; the caller releases it), it is not
// exiting or running dirty, its garbage collection is enabled and more than
// `words` words are free; else in a message reference with a heap fragment
// of its own. *hpp: where to build; *ohpp: the off-heap list to link copies
// into; *on_heap: whether the data went onto the receiver's heap.
qmb_mesg* qrts_try_alloc_message_on_heap(process* receiver, Uint32* state, Uint32* receiver_locks, Uint words,
                                         Term** hpp, OffHeap** ohpp, int* on_heap);

// The same for a sender that needs neither the state nor where the data
// went.
qmb_mesg* qrts_alloc_message_for(process* receiver, Uint32* receiver_locks, Uint words, Term** hpp, OffHeap** ohpp);

// Enqueue of prepared messages; each consumes its elements. The first two
// are the runtime's own messages (token undefined, or the given token);
// the proc forms come from sender_process (the sender slot becomes its
// pid; the caller set the token slot).
void qrts_queue_message(process* receiver, Uint32 receiver_locks, qmb_mesg* m, Term msg, Term from);
void qrts_queue_message_token(process* receiver, Uint32 receiver_locks, qmb_mesg* m, Term msg, Term from,
                              Term token);
void qrts_queue_proc_message(process* sender, process* receiver, Uint32 receiver_locks, qmb_mesg* m, Term msg);
void qrts_queue_proc_messages(process* sender, process* receiver, Uint32 receiver_locks, qmb_mesg* first,
                              qmb_mesg* last, Uint count);

// The local send of msg from sender to receiver (receiver_locks: what the
// caller holds on the receiver; a lock the send takes there it releases
// itself, so the caller finds receiver_locks as it was). Charges the sender
// size/64 reductions for a message above 64 words, at most 4000.
void qrts_send_message(process* sender, process* receiver, Uint32* receiver_locks, Term msg);

// Builds {'EXIT', From, Reason} for the receiver and enqueues it as a
// message from system.
void qrts_deliver_exit_message(Term from, process* receiver, Uint32* receiver_locks, Term reason, Term token);

// ---------------------------------------------------------------------------
// Message data and the process

// Takes the data of a received message (which has left the queue) into
// process: its fragments' off-heap objects and sizes join the process and
// the element waits in msg_frags for the next garbage collection; a
// message without data outside the heap is freed at once.
void qrts_save_message_in_proc(process* p, qmb_mesg* m);
// Puts a fragment chain in front of the process's heap fragments, moving
// its off-heap objects and sizes to the process.
void qrts_link_mbuf_to_proc(process* p, HeapFragment* hf);
// Words in the process's heap fragments and in its saved messages' data.
Uint qrts_mbuf_size(process* p);

// Switches the process's message data to `value` (the atom on_heap or
// off_heap) and returns the previous setting, or the non-value for any
// other value. The process's main lock is held.
Term qrts_change_message_queue_management(process* p, Term value);
