// Process information: the option bits of a request and the item builder
// that both the process_info built-in function and a process answering a
// process-info request signal call.
#pragma once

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

// Builds the answer for items (item numbers) and extras (their extra terms,
// 0 for none; may be null), count of each, about rp (rp_locks held on it)
// on behalf of c_p, in hfact; flags is the request's flag word, estimate
// the heap words the answer is expected to need. Adds its cost to
// *reductions. Returns the list of {Item, Value} pairs, or one pair with
// PI_FLAG_SINGLETON.
Term qrts_process_info(process* c_p, QrtsHeapFactory* hfact, process* rp, Uint32 rp_locks, int* items,
                       Term* extras, int count, int flags, Uint estimate, Uint* reductions);
