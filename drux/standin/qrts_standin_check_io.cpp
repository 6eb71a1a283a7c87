// STAND-IN for check-I/O's interruption of a poll set
// (drux/proc/qrts_sched_sleep.h); this file goes when check-I/O exists.
//
// Only a thread that sleeps in a poll set can be interrupted, and only
// check-I/O makes poll sets: no sleep record can name one before it exists.
#include "drux/proc/qrts_sched_sleep.h"
#include "sys/posix/qrts_exit.h"

void qrts_check_io_interrupt(QrtsPollSet* ps, int set)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, __func__,
              "poll sets need check-I/O, which is not implemented");
}
