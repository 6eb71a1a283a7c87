// Message-queue adjustments (the signals of op ADJUST_MSGQ): a literal copy
// out of an area being released, answered {copy_literals, Ref, Answer}, and
// the move of queued message data off the heap after a switch to off_heap.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"

// Carries out the adjustment sig for c_p within budget count units (at
// least 2666 are used as budget). sig has left the middle queue; the
// messages before it are in the message queue, and its walk goes up to its
// place holder when that stands in the message queue. Returns the units
// used, at most 16000. Sets *yielded when it stopped before the end: sig
// then waits among the delayed signals of the handling call, its place
// kept by qrts_sig_adjust_msgq_place_holder. Otherwise its yield markers
// are gone, the request is answered and the caller frees sig.
int qrts_sig_handle_adjust_msgq(process* c_p, qmb_mesg* sig, int budget, bool* yielded);
// After a yield: the element that is to stand at sig's place in the middle
// queue (as the current non-message signal), or null when the place holder
// stands in the queues already.
qmb_mesg* qrts_sig_adjust_msgq_place_holder(qmb_mesg* sig);
// Removes what an adjustment left in the queues between slices (its yield
// markers; a place holder still in the middle queue is then the current
// non-message signal, sig having left the queue) and frees its slice state;
// sig itself stays.
void qrts_sig_adjust_msgq_drop_state(process* c_p, qmb_mesg* sig);
