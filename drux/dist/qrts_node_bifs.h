// The native function of node/1: the name of the node a pid, port or
// reference belongs to. Generated code compiles most calls inline; calls
// through exports land here with the same results.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// node(Id): this node's name for a local pid, port or reference, the name of
// an external one's node entry; badarg for any other term.
Term node_1(process* p, Term* args, QrtsCodePtr I);

// [{Pid, Options}] on c_p's heap: one element per subscription of a process
// to the status messages of nodes.
Term qrts_processes_monitoring_nodes(process* c_p);
