// The I/O bytes request behind statistics(io): every normal scheduler
// answers the requesting process with the bytes its ports have received and
// sent, {Ref, {SchedulerNumber, InputBytes, OutputBytes}}.
#pragma once

#include "drux/proc/qrts_process.h"

// Posts the request for c_p (on a normal scheduler, main lock held); the
// reference the answers carry, on c_p's heap.
Term qrts_request_io_bytes(process* c_p);
