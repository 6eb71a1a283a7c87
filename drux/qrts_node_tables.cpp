// Node-table entries.
#include "drux/qrts_node_tables.h"

#include "sys/posix/qrts_exit.h"

NodeEntry* qrts_this_node QRTS_LOW_WRITE = nullptr;
DistEntry* qrts_this_dist_entry QRTS_LOW_WRITE = nullptr;

void qrts_deref_node_entry(NodeEntry* ne)
{
    // acq_rel: the holder's use of the entry happens before its deletion.
    if (ne->refc.fetch_sub(1, std::memory_order_acq_rel) == 1)
        qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, __func__,
                  "deleting unreferenced node entries is not implemented");
}
