// Message-queue adjustments (the signals of op ADJUST_MSGQ): a literal copy
// out of an area being released, answered {copy_literals, Ref, Answer}, and
// the move of queued message data off the heap after a switch to off_heap.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"

// Carries out the adjustment sig (out of every queue, the messages before
// it in the message queue; sig may still stand in the middle queue) for c_p
// within budget count units (at least 2666 are used as budget). Returns the
// units used, at most 16000. Sets *yielded when it stopped before the end,
// to go on with sig in a later call; otherwise the request is answered and
// the caller frees sig.
int qrts_sig_handle_adjust_msgq(process* c_p, qmb_mesg* sig, int budget, bool* yielded);
// Removes what an adjustment left in the queues between slices (its yield
// marker) and frees its slice state; sig itself stays.
void qrts_sig_adjust_msgq_drop_state(process* c_p, qmb_mesg* sig);
