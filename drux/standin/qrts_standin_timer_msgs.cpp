// STAND-IN for the message delivery timers use (drux/proc/qrts_timer_owner.h);
// this file goes when messages land.
//
// A message that cannot be queued would be lost, so sending one ends the
// runtime.
#include "drux/proc/qrts_timer_owner.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_MESSAGES() QRTS_INTERNAL_ERROR("timer messages need the message layer")

void qrts_timer_send_message(process* p, Term msg, HeapFragment* bp) { QRTS_NO_MESSAGES(); }
void qrts_timer_send_copy(process* p, Term msg) { QRTS_NO_MESSAGES(); }
