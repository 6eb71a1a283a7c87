// Process information: the option bits of a request and the item builder
// that both the process_info built-in function and a process answering a
// process-info request signal call.
#pragma once

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

struct QrtsHeapFactory;

// Bits of an item's flags and of a whole request's flag word (the OR of its
// items' flags and the bits the caller adds).
#define PI_FLAG_SINGLETON 0x01         // one item asked: the answer is its pair, not a list
#define PI_FLAG_ALWAYS_WRAP 0x02       // an unnamed process gives {registered_name, []}, not []
#define PI_FLAG_WANT_MSGS 0x04         // the messages item is asked; it is built first
#define PI_FLAG_NEED_MSGQ_LEN 0x08     // count exactly the messages that arrived before the request
#define PI_FLAG_FORCE_SIG_SEND 0x10    // another process is always asked by signal
#define PI_FLAG_REQUEST_FOR_OTHER 0x20 // built by the target on behalf of the requester
#define PI_FLAG_KEY_TUPLE2 0x40        // the pair's key is {Item, Extra}

// The items, in item-number order (ORDER MATTERS: the numbers travel in
// requests and request signals).
//   X(id, name, heap_estimate, flags, locks): name the item's atom,
//   heap_estimate the words its value needs beyond its {Item, Value} pair
//   (only to size heap blocks ahead), flags its PI_FLAG_* bits, locks the
//   locks reading it from another process directly needs. {dictionary, Key}
//   is the row dictionary_key.
#define QRTS_PI_ITEM_LIST(X)                                                          \
    X(registered_name, registered_name, 0, 0, QRTS_PROC_LOCK_MAIN)                    \
    X(current_function, current_function, 4, PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN) \
    X(initial_call, initial_call, 4, 0, QRTS_PROC_LOCK_MAIN)                          \
    X(status, status, 0, 0, 0)                                                        \
    X(messages, messages, 0, PI_FLAG_WANT_MSGS | PI_FLAG_NEED_MSGQ_LEN | PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN) \
    X(message_queue_len, message_queue_len, 0, 0, QRTS_PROC_LOCK_MAIN)                \
    X(links, links, 0, PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN)                   \
    X(monitors, monitors, 0, PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN)             \
    X(monitored_by, monitored_by, 0, PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN)     \
    X(dictionary, dictionary, 0, PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN)         \
    X(trap_exit, trap_exit, 0, 0, QRTS_PROC_LOCK_MAIN)                                \
    X(error_handler, error_handler, 0, 0, QRTS_PROC_LOCK_MAIN)                        \
    X(heap_size, heap_size, 0, 0, QRTS_PROC_LOCK_MAIN)                                \
    X(stack_size, stack_size, 0, 0, QRTS_PROC_LOCK_MAIN)                              \
    X(memory, memory, 0, PI_FLAG_NEED_MSGQ_LEN | PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN) \
    X(garbage_collection, garbage_collection, 37, 0, QRTS_PROC_LOCK_MAIN)             \
    X(group_leader, group_leader, 0, 0, QRTS_PROC_LOCK_MAIN)                          \
    X(reductions, reductions, 0, 0, QRTS_PROC_LOCK_MAIN)                              \
    X(priority, priority, 0, 0, 0)                                                    \
    X(trace, trace, 0, 0, QRTS_PROC_LOCK_MAIN)                                        \
    X(binary, binary, 0, PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN)                 \
    X(sequential_trace_token, sequential_trace_token, 0, 0, QRTS_PROC_LOCK_MAIN)      \
    X(catchlevel, catchlevel, 0, 0, QRTS_PROC_LOCK_MAIN)                              \
    X(backtrace, backtrace, 0, PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN)           \
    X(last_calls, last_calls, 0, 0, QRTS_PROC_LOCK_MAIN)                              \
    X(total_heap_size, total_heap_size, 0, PI_FLAG_NEED_MSGQ_LEN | PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN) \
    X(suspending, suspending, 0, PI_FLAG_FORCE_SIG_SEND, 0)                           \
    X(min_heap_size, min_heap_size, 0, 0, QRTS_PROC_LOCK_MAIN)                        \
    X(min_bin_vheap_size, min_bin_vheap_size, 0, 0, QRTS_PROC_LOCK_MAIN)              \
    X(max_heap_size, max_heap_size, 0, 0, QRTS_PROC_LOCK_MAIN)                        \
    X(current_location, current_location, 0, PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN) \
    X(current_stacktrace, current_stacktrace, 0, PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN) \
    X(message_queue_data, message_queue_data, 0, 0, QRTS_PROC_LOCK_MAIN)              \
    X(garbage_collection_info, garbage_collection_info, 77, 0, QRTS_PROC_LOCK_MAIN)   \
    X(magic_ref, magic_ref, 0, PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN)           \
    X(fullsweep_after, fullsweep_after, 0, 0, QRTS_PROC_LOCK_MAIN)                    \
    X(parent, parent, 0, 0, QRTS_PROC_LOCK_MAIN)                                      \
    X(async_dist, async_dist, 0, 0, QRTS_PROC_LOCK_MAIN)                              \
    X(dictionary_key, dictionary, 3, PI_FLAG_KEY_TUPLE2 | PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN) \
    X(label, label, 0, PI_FLAG_FORCE_SIG_SEND, QRTS_PROC_LOCK_MAIN)                   \
    X(priority_messages, priority_messages, 0, 0, QRTS_PROC_LOCK_MAIN)

enum QrtsPiItem : int {
#define QRTS_PI_ITEM_X(id, name, estimate, flags, locks) QRTS_PI_##id,
    QRTS_PI_ITEM_LIST(QRTS_PI_ITEM_X)
#undef QRTS_PI_ITEM_X
        QRTS_PI_ITEMS
};
static_assert(QRTS_PI_ITEMS == 41 && QRTS_PI_dictionary_key == 38);

struct ProcessInfoItem {
    Term name;
    Uint heap_estimate;
    Uint32 flags;
    Uint32 locks;
};
extern const ProcessInfoItem process_info_items[QRTS_PI_ITEMS];

// The item number of key: an atom names its row (dictionary the whole
// dictionary), {dictionary, Key} is QRTS_PI_dictionary_key with *extra =
// Key; -1 for every other term.
int qrts_process_info_item_index(Term key, Term* extra);

// Builds the answer for items (item numbers) and extras (their extra terms,
// 0 for none; may be null), count of each, about rp (rp_locks held on it)
// on behalf of c_p, in hfact; flags is the request's flag word, estimate
// the heap words the answer is expected to need. Adds its cost to
// *reductions. Returns the list of {Item, Value} pairs, or one pair with
// PI_FLAG_SINGLETON.
Term qrts_process_info(process* c_p, QrtsHeapFactory* hfact, process* rp, Uint32 rp_locks, int* items,
                       Term* extras, int count, int flags, Uint estimate, Uint* reductions);
