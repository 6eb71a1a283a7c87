// STAND-IN for the later operations of aux work (drux/proc/qrts_aux_work.h);
// this file goes when aux work exists.
//
// A later op needs the scheduler's later-op queue and thread-progress
// wake-ups, which only aux work provides: there is no truthful way to defer
// the function here, and running it at once could free memory that other
// threads still read.
#include "drux/proc/qrts_aux_work.h"
#include "sys/posix/qrts_exit.h"

void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, Uint size)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, __func__,
              "later operations need aux work, which is not implemented");
}
