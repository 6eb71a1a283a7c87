#include "sys/unix/qrts_cpu_topology_read.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drux/mem/qrts_alloc.h"

// The non-negative number in the file dir/cpuN/name; -1 when it cannot be
// read.
static int read_id(const char* dir, int cpu, const char* name)
{
    char path[512];
    snprintf(path, sizeof path, "%s/cpu%d/%s", dir, cpu, name);
    FILE* f = fopen(path, "r");
    if (!f)
        return -1;
    long v = -1;
    if (fscanf(f, "%ld", &v) != 1 || v < 0 || v > 65535)
        v = -1;
    fclose(f);
    return (int)v;
}

// The M of the entry nodeM in dir/cpuN; -1 when there is none.
static int read_node(const char* dir, int cpu)
{
    char path[512];
    snprintf(path, sizeof path, "%s/cpu%d", dir, cpu);
    DIR* d = opendir(path);
    if (!d)
        return -1;
    int node = -1;
    while (struct dirent* e = readdir(d)) {
        char* end;
        if (strncmp(e->d_name, "node", 4) != 0 || !e->d_name[4])
            continue;
        long v = strtol(e->d_name + 4, &end, 10);
        if (*end == '\0' && v >= 0 && v <= 65535) {
            node = (int)v;
            break;
        }
    }
    closedir(d);
    return node;
}

// The logical ids of dir's entries cpuN, ascending.
static int read_logical_ids(const char* dir, int** ids)
{
    DIR* d = opendir(dir);
    if (!d)
        return 0;
    int n = 0, cap = 0;
    *ids = nullptr;
    while (struct dirent* e = readdir(d)) {
        char* end;
        if (strncmp(e->d_name, "cpu", 3) != 0 || e->d_name[3] < '0' || e->d_name[3] > '9')
            continue;
        long v = strtol(e->d_name + 3, &end, 10);
        if (*end != '\0' || v > 65535)
            continue;
        if (n == cap) {
            cap = cap ? 2 * cap : 16;
            *ids = (int*)qrts_realloc(QRTS_ALC_T_TMP_CPU_IDS, *ids, (Uint)cap * sizeof(int));
        }
        (*ids)[n++] = (int)v;
    }
    closedir(d);
    std::sort(*ids, *ids + n);
    return n;
}

int qrts_read_cpu_topology(const char* dir, QrtsCpuTopology** entries)
{
    *entries = nullptr;
    int* ids;
    int n = read_logical_ids(dir, &ids);
    if (n == 0)
        return 0;
    QrtsCpuTopology* t = (QrtsCpuTopology*)qrts_alloc(QRTS_ALC_T_CPU_DATA, (Uint)n * sizeof(QrtsCpuTopology));
    int size = 0;
    for (int i = 0; i < n; i++) {
        int processor = read_id(dir, ids[i], "topology/physical_package_id");
        int core = read_id(dir, ids[i], "topology/core_id");
        // A processor that is offline has no topology: it is left out.
        if (processor < 0 || core < 0)
            continue;
        // The thread is the rank among the logical processors of the same
        // core seen so far (ids ascend, so the first one is thread 0).
        int thread = 0;
        for (int j = 0; j < size; j++)
            if (t[j].processor == processor && t[j].core == core)
                thread++;
        t[size++] = {read_node(dir, ids[i]), processor, -1, core, thread, ids[i]};
    }
    qrts_free(QRTS_ALC_T_TMP_CPU_IDS, ids);
    if (size == 0) {
        qrts_free(QRTS_ALC_T_CPU_DATA, t);
        return 0;
    }
    *entries = t;
    return size;
}
