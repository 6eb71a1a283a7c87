// The timer service's request of aux work, in a file of its own so that a
// test program can bring its own.
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_aux_work_internal.h"

void qrts_notify_canceled_timer(Uint no) { qrts_aux_work_post_maybe_delayed((int)no, QRTS_SSI_AUX_WORK_CNCLD_TMRS); }
