// STAND-IN for the handling of request signals (drux/sig/qrts_signal_requests.h);
// this file goes when tracing, process info, procedure calls,
// spawns over distribution and message-queue adjustments handle their own.
//
// Such a signal can be sent only by a service that handles it: reaching
// this ends the runtime.
#include "drux/sig/qrts_signal_requests.h"
#include "sys/posix/qrts_exit.h"

int qrts_proc_sig_handle_request(process* c_p, qmb_mesg* sig, int units_left, int* yield)
{
    QRTS_INTERNAL_ERROR("request signals are not implemented");
}
