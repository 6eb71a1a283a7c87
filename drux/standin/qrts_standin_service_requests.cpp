// STAND-IN for the request signals of services not built yet (see
// drux/sig/qrts_signal_requests.h): NIF selects (NIFs). This file goes
// when that service handles its own.
//
// Such a signal can be sent only by a service that handles it: reaching
// this ends the runtime.
#include "drux/sig/qrts_signal_requests.h"
#include "sys/posix/qrts_exit.h"

int qrts_proc_sig_handle_service_request(process* c_p, qmb_mesg* sig, int units_left, int* yield)
{
    QRTS_INTERNAL_ERROR("request signals of this kind are not implemented");
}
