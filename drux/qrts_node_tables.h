// Node-table entries, as far as terms use them.
//
// The distribution subsystem owns the node table and completes this header
// (the table itself, creation and lookup of entries, the delayed deletion of
// unreferenced ones, DistEntry). Terms need only the entry's layout and its
// reference count: every ExternalThing holds one count of its NodeEntry.
#pragma once

#include <atomic>

#include "drux/qmb_term.h"

// The connection entry of a node, as far as terms use it (the distribution
// subsystem completes it).
struct DistEntry {
    Term sysname;  // the node-name atom
};

// The local node's connection entry: the term printer shows the channel of
// identifiers that belong to it as 0. Null until the node tables exist; set
// once at start-up.
extern DistEntry* qrts_this_dist_entry;

struct NodeEntry {
    void* hash_link[2];
    std::atomic<Sint64> refc;
    Term sysname;  // the node-name atom
    Uint32 creation;
    DistEntry* dist_entry;
};

// The entry of the local node: local pids, ports and references belong to it
// in the term order. Set by the node tables' start-up before any process
// runs, read without synchronisation after.
extern NodeEntry* qrts_this_node;

// One more holder. Relaxed: the caller already holds a count (it copies an
// ExternalThing that holds one), so the entry cannot go away meanwhile.
QRTS_FORCE_INLINE void qrts_ref_node_entry(NodeEntry* ne) { ne->refc.fetch_add(1, std::memory_order_relaxed); }

// One holder less. The node table schedules an entry whose count reaches 0
// for deletion.
void qrts_deref_node_entry(NodeEntry* ne);
