// STAND-IN for taking down a distribution connection
// (drux/term/qrts_node_tables.h); this file goes when distribution lands.
//
// No connection exists before then: reaching this ends the runtime.
#include "drux/term/qrts_node_tables.h"
#include "sys/posix/qrts_exit.h"

void qrts_kill_dist_connection(DistEntry* dep, Uint32 connection_id)
{
    QRTS_INTERNAL_ERROR("distribution connections are not implemented");
}
