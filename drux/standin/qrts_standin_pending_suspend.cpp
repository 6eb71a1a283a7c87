// STAND-IN for suspend requests in the signal queues; this file goes when the
// signal queues exist.
//
// Only a suspend signal leaves a request pending, and none can be sent
// before the signal queues exist: there is never one to complete.
#include "drux/sig/qrts_proc_sig_suspend.h"

void qrts_proc_sig_handle_pending_suspend(process* p) {}
