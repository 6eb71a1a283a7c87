// The processor topology as the operating system describes it: one entry
// per logical processor, read from the system's processor directory
// (/sys/devices/system/cpu: cpuN/topology/physical_package_id and core_id,
// and the nodeM entry of cpuN for the memory node).
#pragma once

#include "threads/include/internal/qrts_cpu_info.h"

#define QRTS_SYS_CPU_DIR "/sys/devices/system/cpu"

// Reads the topology under dir (QRTS_SYS_CPU_DIR, or a copy of its shape).
// Returns the number of entries and sets *entries to an array of memory
// type cpu_data that the caller frees; 0 (and *entries null) when dir holds
// no readable topology. Entries come in the order of their logical ids;
// thread is the rank of the logical processor among those of its core,
// processor node is -1, node is -1 when no memory node is named.
int qrts_read_cpu_topology(const char* dir, QrtsCpuTopology** entries);
