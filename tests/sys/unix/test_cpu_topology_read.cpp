// The processor topology read from a directory shaped like the system's
// processor directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drux/mem/qrts_alloc.h"
#include "sys/unix/qrts_cpu_topology_read.h"

namespace {

struct Cpu {
    int logical;
    const char* package;  // null: no topology directory (an offline processor)
    const char* core;
    int node;  // -1: no nodeM entry
};

// A fresh directory holding cpuN/topology/{physical_package_id,core_id}
// and cpuN/nodeM for each cpu, plus the files the system keeps beside them.
std::string make_fixture(const std::vector<Cpu>& cpus)
{
    char dir[] = "/tmp/cpu_topology_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string root = dir;
    auto write = [](const std::string& path, const char* text) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fputs(text, f);
        fclose(f);
    };
    write(root + "/online", "0-3\n");
    mkdir((root + "/cpufreq").c_str(), 0700);
    for (const Cpu& c : cpus) {
        std::string cpu = root + "/cpu" + std::to_string(c.logical);
        mkdir(cpu.c_str(), 0700);
        if (c.node >= 0)
            mkdir((cpu + "/node" + std::to_string(c.node)).c_str(), 0700);
        if (!c.package)
            continue;
        mkdir((cpu + "/topology").c_str(), 0700);
        write(cpu + "/topology/physical_package_id", c.package);
        write(cpu + "/topology/core_id", c.core);
    }
    return root;
}

std::string text(const QrtsCpuTopology* t, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "{" + std::to_string(t[i].node) + "," + std::to_string(t[i].processor) + "," +
             std::to_string(t[i].processor_node) + "," + std::to_string(t[i].core) + "," +
             std::to_string(t[i].thread) + "," + std::to_string(t[i].logical) + "}";
    return s;
}

}  // namespace

// Two packages of two cores with two threads each, numbered as Linux does
// (siblings far apart), one processor offline, cpu10 after cpu9 by number.
TEST(CpuTopologyRead, EntriesFromTheProcessorDirectory)
{
    std::string root = make_fixture({
        {0, "0\n", "0\n", 0},
        {1, "0\n", "1\n", 0},
        {2, "1\n", "0\n", 1},
        {3, "1\n", "1\n", 1},
        {4, "0\n", "0\n", 0},
        {9, "0\n", "1\n", 0},
        {10, "1\n", "0\n", 1},
        {11, nullptr, nullptr, -1},
    });
    QrtsCpuTopology* t;
    int n = qrts_read_cpu_topology(root.c_str(), &t);
    ASSERT_EQ(n, 7);
    EXPECT_EQ(text(t, n), "{0,0,-1,0,0,0}{0,0,-1,1,0,1}{1,1,-1,0,0,2}{1,1,-1,1,0,3}"
                          "{0,0,-1,0,1,4}{0,0,-1,1,1,9}{1,1,-1,0,1,10}");
    qrts_free(QRTS_ALC_T_CPU_DATA, t);
    std::string rm = "rm -rf " + root;
    EXPECT_EQ(system(rm.c_str()), 0);
}

// No processor directory, no processor with a topology, or ids that are
// not numbers: no topology.
TEST(CpuTopologyRead, NoTopology)
{
    QrtsCpuTopology* t;
    EXPECT_EQ(qrts_read_cpu_topology("/nonexistent/cpu", &t), 0);
    EXPECT_EQ(t, nullptr);
    const std::vector<std::vector<Cpu>> fixtures = {
        {{0, nullptr, nullptr, 0}, {1, nullptr, nullptr, -1}},
        {{0, "x\n", "0\n", -1}, {1, "0\n", "-1\n", -1}},
    };
    for (const auto& cpus : fixtures) {
        std::string root = make_fixture(cpus);
        EXPECT_EQ(qrts_read_cpu_topology(root.c_str(), &t), 0) << root;
        EXPECT_EQ(t, nullptr);
        std::string rm = "rm -rf " + root;
        EXPECT_EQ(system(rm.c_str()), 0);
    }
}
