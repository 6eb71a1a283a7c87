// STAND-IN for priority messages (drux/sig/qrts_prio_msgq.h); this file goes
// when they exist.
//
// Only a priority link, monitor or alias makes a priority message, and none
// can be made yet: reaching these ends the runtime.
#include "drux/sig/qrts_prio_msgq.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_PRIO() QRTS_INTERNAL_ERROR("priority messages are not implemented")

int qrts_proc_sig_prio_insert(process* c_p, qmb_mesg* m) { QRTS_NO_PRIO(); }

void qrts_proc_sig_prio_item_added(process* c_p) { QRTS_NO_PRIO(); }

void qrts_proc_sig_prio_item_deleted(process* c_p) { QRTS_NO_PRIO(); }

void qrts_proc_sig_prio_dissolve(process* c_p) { QRTS_NO_PRIO(); }
