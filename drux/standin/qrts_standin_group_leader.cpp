// STAND-IN for setting a group leader (drux/sig/qrts_signal_requests.h); this
// file goes when the built-in functions on group leaders exist.
//
// Only those functions ask for a change: reaching this ends the runtime.
#include "drux/sig/qrts_signal_requests.h"
#include "sys/posix/qrts_exit.h"

int qrts_set_group_leader(process* c_p, Term group_leader)
{
    QRTS_INTERNAL_ERROR("group leaders are not implemented");
}
