// The orders in which bind types take the logical processors, and the
// group maps shared out over a topology.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drux/proc/qrts_cpu_groups.h"
#include "drux/proc/qrts_cpu_topology.h"
#include "drux/proc/qrts_sched_bind.h"

namespace {

// The entries of a topology string, as the user-defined topology.
std::vector<QrtsCpuTopology> topology(const char* text)
{
    EXPECT_EQ(qrts_init_cpu_topology_string(text), QRTS_INIT_CPU_TOPOLOGY_OK) << text;
    int size;
    const QrtsCpuTopology* t = qrts_user_cpu_topology(&size);
    return std::vector<QrtsCpuTopology>(t, t + size);
}

std::string logical_order(const char* text, int type)
{
    std::vector<QrtsCpuTopology> t = topology(text);
    qrts_cpu_topology_order(t.data(), (int)t.size(), type);
    std::string s;
    for (const QrtsCpuTopology& e : t)
        s += std::to_string(e.logical) + " ";
    return s;
}

bool every_cpu(int) { return true; }
bool no_cpu(int) { return false; }

// {logical, group} in the map's slot order.
std::string groups(const char* text, int n, bool (*available)(int) = every_cpu)
{
    std::vector<QrtsCpuTopology> t = topology(text);
    QrtsCpuGroupsMap map = qrts_cpu_groups_map_make(t.data(), (int)t.size(), n, available);
    std::string s;
    for (int i = 0; map.pairs && i < map.size; i++)
        if (map.pairs[i].logical >= 0)
            s += "{" + std::to_string(map.pairs[i].logical) + "," + std::to_string(map.pairs[i].group) + "}";
    qrts_cpu_groups_map_free(&map);
    return s;
}

}  // namespace

// Two processors of two cores with two threads each.
#define TWO_BY_TWO "L0-3T0,1,0,1C0,0,1,1P0:L4-7T0,1,0,1C0,0,1,1P1"

TEST(CpuGroups, BindTypeOrders)
{
    const struct {
        int type;
        const char* order;
    } cases[] = {
        {QRTS_BIND_TYPE_SPREAD, "0 4 2 6 1 5 3 7 "},
        {QRTS_BIND_TYPE_PROCESSOR_SPREAD, "0 4 2 6 1 5 3 7 "},
        {QRTS_BIND_TYPE_THREAD_SPREAD, "0 2 4 6 1 3 5 7 "},
        {QRTS_BIND_TYPE_THREAD_NO_NODE_PROCESSOR_SPREAD, "0 4 2 6 1 5 3 7 "},
        {QRTS_BIND_TYPE_NO_NODE_PROCESSOR_SPREAD, "0 4 2 6 1 5 3 7 "},
        {QRTS_BIND_TYPE_NO_NODE_THREAD_SPREAD, "0 2 4 6 1 3 5 7 "},
        {QRTS_BIND_TYPE_NO_SPREAD, "0 1 2 3 4 5 6 7 "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logical_order(TWO_BY_TWO, c.type), c.order) << c.type;
    // Identifiers are renumbered first: sparse core ids order as their
    // sequence numbers, and logical ids do not matter.
    EXPECT_EQ(logical_order("L7,5,3,1T0,1,0,1C10,10,40,40", QRTS_BIND_TYPE_SPREAD), "7 3 5 1 ");
}

TEST(CpuGroups, MapsShareCoresOut)
{
    const struct {
        const char* topology;
        int groups;
        const char* map;
    } cases[] = {
        // Four cores, two groups: two cores a group.
        {"L0-3C0-3", 2, "{0,0}{1,0}{2,1}{3,1}"},
        // No more cores than groups: a group per core.
        {"L0-3C0-3", 8, "{0,0}{1,1}{2,2}{3,3}"},
        // The threads of a core share its group.
        {"L0-3T0,1,0,1C0,0,1,1", 2, "{0,0}{1,0}{2,1}{3,1}"},
        // Three groups over two processors of two cores: the first
        // processor takes the group left over.
        {"L0-1C0-1P0:L2-3C0-1P1", 3, "{0,0}{1,1}{2,2}{3,2}"},
        // Two groups over two processors: one each.
        {TWO_BY_TWO, 2, "{0,0}{1,0}{2,0}{3,0}{4,1}{5,1}{6,1}{7,1}"},
        // One group: all in it.
        {TWO_BY_TWO, 1, "{0,0}{1,0}{2,0}{3,0}{4,0}{5,0}{6,0}{7,0}"},
        // Logical ids that collide in the table probe on.
        {"L0,9,18C0-2", 3, "{0,0}{9,1}{18,2}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(groups(c.topology, c.groups), c.map) << c.topology << " in " << c.groups;
}

TEST(CpuGroups, NoMap)
{
    EXPECT_EQ(groups("L0-3C0-3", 0), "");
    EXPECT_EQ(groups("L0-3C0-3", 2, no_cpu), "");
    QrtsCpuGroupsMap map = qrts_cpu_groups_map_make(nullptr, 0, 2, every_cpu);
    EXPECT_EQ(map.pairs, nullptr);
}
