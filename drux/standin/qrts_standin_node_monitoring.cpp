// STAND-IN for the subscriptions to node status messages
// (drux/dist/qrts_node_bifs.h); this file goes when node monitoring lands.
//
// A process subscribes through monitor_nodes, which is refused until then:
// there are no subscriptions.
#include "drux/dist/qrts_node_bifs.h"

Term qrts_processes_monitoring_nodes(process* c_p) { return NIL; }
