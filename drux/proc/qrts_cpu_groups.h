// Orders of the processor topology and the group maps drawn from it: the
// renumbering and sorting by which schedulers are bound in a bind type's
// order, and the maps that give each logical processor its reader group
// and its decentralized-counter slot.
#pragma once

#include "base/qrts_base.h"
#include "threads/include/internal/qrts_cpu_info.h"

// Replaces the identifiers of t (in their current order) by sequence
// numbers for bind type `type` (QrtsBindType other than unbound), then
// sorts t in that type's order.
void qrts_cpu_topology_order(QrtsCpuTopology* t, int size, int type);

// A group map: each logical processor's group (from 0) in a map of
// `groups` groups. The pairs live in an open-addressing table of
// 2 × processors + 1 slots keyed by logical id; logical -1 marks an empty
// slot.
struct QrtsCpuGroupsMap {
    int groups;
    int size;  // slots
    struct Pair {
        int logical;
        int group;
    } * pairs;
};

// The map of `groups` groups over the logical processors of t (in any
// order; t is reordered) for which available(logical) holds; pairs null
// when no processor is taken or groups is 0. The pairs are of memory type
// cpu_groups_map; free them with qrts_cpu_groups_map_free.
QrtsCpuGroupsMap qrts_cpu_groups_map_make(QrtsCpuTopology* t, int size, int groups, bool (*available)(int logical));
void qrts_cpu_groups_map_free(QrtsCpuGroupsMap* map);
