// Processor information read from the operating system.
#include "threads/include/internal/qrts_cpu_info.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Keeps a snapshot of processor counts in a heap record that the caller creates, refreshes and
// destroys. Creation fills the record through the update function, and the count getters read only
// what the last update stored. Binding to a processor is unsupported, and those calls report it
// with negative errno values.
QrtsCpuInfo* qrts_cpu_info_create(void)
{
    QrtsCpuInfo* info = (QrtsCpuInfo*)malloc(sizeof(QrtsCpuInfo));
    if (!info)
        return nullptr;
    // The -1 marks a count not yet read; the quota's -1 also makes the first update report a
    // change.
    info->configured = -1;
    info->online = -1;
    info->available = -1;
    info->topology_size = 0;
    info->quota = -1;
    info->topology = nullptr;
    qrts_cpu_info_update(info);
    return info;
}

void qrts_cpu_info_destroy(QrtsCpuInfo* info)
{
    if (!info)
        return;
    free(info->topology);
    free(info);
}

int qrts_cpu_info_update(QrtsCpuInfo* info)
{
    long c = sysconf(_SC_NPROCESSORS_CONF);
    // A failed query counts as 0, which the getters later turn into -ENOTSUP.
    int configured = c < 0 ? 0 : (int)c;
    long o = sysconf(_SC_NPROCESSORS_ONLN);
    int online = o < 0 ? 0 : (int)o;
    // Keeps online no higher than configured; if the configured query failed, online becomes 0
    // too.
    if (online > configured)
        online = configured;

    // Everything online may be used; there is no quota to read here. No
    // topology is read either: it stays as it was.
    int changed = info->quota != 0 || info->available != online || info->online != online ||
                  info->configured != configured;
    // The old values are overwritten only after the comparison above has used them.
    info->configured = configured;
    info->online = online;
    info->available = online;
    info->quota = 0;
    return changed;
}

static int qrts_cpu_count(QrtsCpuInfo* info, int QrtsCpuInfo::*field)
{
    if (!info)
        return -EINVAL;
    int n = info->*field;
    // Zero and negative both mean unknown, so after an update the quota getter always yields
    // -ENOTSUP.
    return n <= 0 ? -ENOTSUP : n;
}

int qrts_get_cpu_configured(QrtsCpuInfo* info)
{
    return qrts_cpu_count(info, &QrtsCpuInfo::configured);
}

int qrts_get_cpu_online(QrtsCpuInfo* info)
{
    return qrts_cpu_count(info, &QrtsCpuInfo::online);
}

int qrts_get_cpu_available(QrtsCpuInfo* info)
{
    return qrts_cpu_count(info, &QrtsCpuInfo::available);
}

int qrts_get_cpu_quota(QrtsCpuInfo* info)
{
    return qrts_cpu_count(info, &QrtsCpuInfo::quota);
}

int qrts_get_available_cpu(QrtsCpuInfo* info, int n)
{
    // With 6 available, n = 7 gives -EINVAL while n = 6 passes the check and gives -ENOTSUP.
    if (!info || n < 1 || n > info->available)
        return -EINVAL;
    return -ENOTSUP;
}

int qrts_is_cpu_available(QrtsCpuInfo* info, int cpu)
{
    (void)info;
    (void)cpu;
    return 0;
}

int qrts_get_cpu_topology_size(QrtsCpuInfo* info)
{
    return info->topology_size;
}

int qrts_get_cpu_topology(QrtsCpuInfo* info, QrtsCpuTopology* topology)
{
    if (!info->topology)
        return 0;
    // The caller's array must have room for topology_size entries.
    memcpy(topology, info->topology, sizeof(QrtsCpuTopology) * info->topology_size);
    return info->topology_size;
}

int qrts_bind_to_cpu(QrtsCpuInfo* info, int cpu)
{
    (void)cpu;
    return info ? -ENOTSUP : -EINVAL;
}

int qrts_unbind_from_cpu(QrtsCpuInfo* info)
{
    return info ? -ENOTSUP : -EINVAL;
}

const char* qrts_get_unbind_from_cpu_str(void)
{
    return "true";
}

int qrts_unbind_from_cpu_str(const char* str)
{
    (void)str;
    return -ENOTSUP;
}
