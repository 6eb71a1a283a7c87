// Processor information: the counts of configured, online and available
// processors and the processor quota the runtime sizes itself by, plus the
// detected processor topology. On this platform no topology or quota can be
// read and threads cannot be bound to processors: the binding operations
// exist and answer -ENOTSUP.
#pragma once

#include "base/qrts_base.h"

// One entry of a processor topology: -1 means the level is absent. The
// processor-topology code of the schedulers owns the meaning of the levels.
typedef struct {
    int node;
    int processor;
    int processor_node;
    int core;
    int thread;
    int logical;
} QrtsCpuTopology;
static_assert(sizeof(QrtsCpuTopology) == 24, "six 32-bit identifiers");

typedef struct QrtsCpuInfo {
    int configured;     // -1 unknown
    int online;         // -1 unknown
    int available;      // processors this process may use; -1 unknown
    int topology_size;  // entries in topology
    int quota;          // -1 unknown, 0 none
    QrtsCpuTopology* topology;  // null: none detected
} QrtsCpuInfo;

// A new object, updated once; null when memory runs out. Allocated with the
// platform allocator: the thread library makes one before any other exists.
QrtsCpuInfo* qrts_cpu_info_create(void);
// Re-reads the counts; 1 when anything changed, else 0.
int qrts_cpu_info_update(QrtsCpuInfo* info);
void qrts_cpu_info_destroy(QrtsCpuInfo* info);

// The counts; -EINVAL for a null object, -ENOTSUP when the value is 0 or less.
int qrts_get_cpu_configured(QrtsCpuInfo* info);
int qrts_get_cpu_online(QrtsCpuInfo* info);
int qrts_get_cpu_available(QrtsCpuInfo* info);
int qrts_get_cpu_quota(QrtsCpuInfo* info);
// The id of the n-th available processor (1-based): -EINVAL for a null
// object or n outside 1..available, otherwise -ENOTSUP (not known here).
int qrts_get_available_cpu(QrtsCpuInfo* info, int n);
// Whether the runtime may use processor `cpu`: never known here, 0.
int qrts_is_cpu_available(QrtsCpuInfo* info, int cpu);

int qrts_get_cpu_topology_size(QrtsCpuInfo* info);
// Copies every entry to `topology`; returns their number (0: none).
int qrts_get_cpu_topology(QrtsCpuInfo* info, QrtsCpuTopology* topology);

// Binding: -ENOTSUP, or -EINVAL for a null object.
int qrts_bind_to_cpu(QrtsCpuInfo* info, int cpu);
int qrts_unbind_from_cpu(QrtsCpuInfo* info);
const char* qrts_get_unbind_from_cpu_str(void);  // "true"
int qrts_unbind_from_cpu_str(const char* str);   // -ENOTSUP
