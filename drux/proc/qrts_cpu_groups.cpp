#include "drux/proc/qrts_cpu_groups.h"

#include <algorithm>
#include <vector>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_sched_bind.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// Orders

typedef int QrtsCpuTopology::*CpuField;
#define NODE &QrtsCpuTopology::node
#define PROC &QrtsCpuTopology::processor
#define PNODE &QrtsCpuTopology::processor_node
#define CORE &QrtsCpuTopology::core
#define THREAD &QrtsCpuTopology::thread

// Each bind type's comparison fields, in turn; null ends a list.
static const CpuField type_order[][6] = {
    {},                                        // not set
    {THREAD, CORE, PNODE, PROC, NODE, nullptr},  // spread
    {THREAD, PNODE, CORE, NODE, PROC, nullptr},  // processor_spread
    {THREAD, NODE, PROC, PNODE, CORE, nullptr},  // thread_spread
    {THREAD, NODE, CORE, PROC, nullptr},         // thread_no_node_processor_spread
    {NODE, THREAD, CORE, PROC, nullptr},         // no_node_processor_spread
    {NODE, THREAD, PROC, CORE, nullptr},         // no_node_thread_spread
    {NODE, PROC, PNODE, CORE, THREAD, nullptr},  // no_spread
};
static_assert(std::size(type_order) == QRTS_BIND_TYPE_UNBOUND, "one order per binding type");

// The three no_node types number processor nodes as nodes.
static bool node_less(int type)
{
    return type == QRTS_BIND_TYPE_THREAD_NO_NODE_PROCESSOR_SPREAD || type == QRTS_BIND_TYPE_NO_NODE_PROCESSOR_SPREAD ||
           type == QRTS_BIND_TYPE_NO_NODE_THREAD_SPREAD;
}

// A change at a level counts as a change at every level below it; a new
// number restarts the numbering of the levels below.
static void renumber(QrtsCpuTopology* t, int size, bool no_node)
{
    int node_no = -1, proc_no = -1, pnode_no = -1, core_no = -1, thread_no = -1;
    int node = -1, proc = -1, pnode = -1, pnode_node = -1, core = -1, thread = -1;
    QrtsCpuTopology prev = {};
    for (int i = 0; i < size; i++) {
        const QrtsCpuTopology id = t[i];
        bool new_node = i == 0 || id.node != prev.node;
        bool new_proc = new_node || id.processor != prev.processor;
        bool new_pnode = new_proc || id.processor_node != prev.processor_node;
        bool new_core = new_pnode || id.core != prev.core;
        bool new_thread = new_core || id.thread != prev.thread;
        if (new_node) {
            node = id.node < 0 ? id.node : ++node_no;
            proc_no = -1;
            if (!no_node)
                pnode_no = -1;
        }
        if (new_proc) {
            proc = ++proc_no;
            if (!no_node)
                pnode_no = -1;
        }
        if (new_pnode) {
            // A processor node also counts as a node of its own.
            if (id.processor_node >= 0) {
                pnode_node = ++node_no;
                pnode = no_node ? pnode_node : ++pnode_no;
            } else {
                pnode = -1;
            }
            core_no = -1;
        }
        if (new_core) {
            core = ++core_no;
            thread_no = -1;
        }
        if (new_thread)
            thread = ++thread_no;
        t[i].node = id.processor_node >= 0 ? pnode_node : node;
        t[i].processor = proc;
        t[i].processor_node = !no_node && pnode < 0 ? 0 : pnode;
        t[i].core = core;
        t[i].thread = thread;
        prev = id;
    }
}

void qrts_cpu_topology_order(QrtsCpuTopology* t, int size, int type)
{
    if (type <= QRTS_BIND_TYPE_NOT_SET || type >= QRTS_BIND_TYPE_UNBOUND)
        qrts_exit(QRTS_EXIT_ERROR, "Bad cpu bind type: %d\n", type);
    renumber(t, size, node_less(type));
    const CpuField* fields = type_order[type];
    std::stable_sort(t, t + size, [fields](const QrtsCpuTopology& a, const QrtsCpuTopology& b) {
        for (const CpuField* f = fields; *f; f++)
            if (a.**f != b.**f)
                return a.**f < b.**f;
        return false;
    });
}

// ---------------------------------------------------------------------------
// Group maps

// The levels a map is shared out over, highest first.
enum { LVL_NODE, LVL_PROCESSOR, LVL_PROCESSOR_NODE, LVL_CORE, LEVELS };

struct GroupRecord {
    int ix[LEVELS];  // running count of distinct entities at each level
    int logical;
    int group;
};

// The entities of the level above the one shared out: how many
// sub-entities each holds and how many groups it gets.
struct UpperEntity {
    int id;
    int subs;
    int first_sub;  // its first sub-entity's index
    int groups;
    int first_group;
};

// Shares `groups` groups out among the upper entities: evenly first (no
// entity more groups than sub-entities), then one more at a time to the
// entities with most sub-entities first.
static void share_groups(std::vector<UpperEntity>& upper, int groups)
{
    std::sort(upper.begin(), upper.end(), [](const UpperEntity& a, const UpperEntity& b) {
        return a.subs != b.subs ? a.subs > b.subs : a.id < b.id;
    });
    int left = groups;
    for (UpperEntity& u : upper) {
        u.groups = std::min(u.subs, groups / (int)upper.size());
        left -= u.groups;
    }
    // Every entity that is not full takes one more per round; the level
    // holds more sub-entities than groups, so the groups run out first.
    while (left > 0)
        for (UpperEntity& u : upper)
            if (left > 0 && u.groups < u.subs) {
                u.groups++;
                left--;
            }
    std::sort(upper.begin(), upper.end(), [](const UpperEntity& a, const UpperEntity& b) { return a.id < b.id; });
    int next = 0;
    for (UpperEntity& u : upper) {
        u.first_group = next;
        next += u.groups;
    }
}

// Gives each record its group.
static void assign_groups(std::vector<GroupRecord>& recs, int groups)
{
    int count[LEVELS];
    for (int l = 0; l < LEVELS; l++)
        count[l] = recs.back().ix[l] + 1;
    int level = 0;
    while (level < LEVELS && count[level] <= groups)
        level++;
    if (level == LEVELS) {
        // No level has more entities than groups: a group per core.
        for (GroupRecord& r : recs)
            r.group = r.ix[LVL_CORE];
        return;
    }
    // The entities of the level above (the whole machine above nodes) and
    // their sub-entities at `level`; indices ascend along the records.
    std::vector<UpperEntity> upper;
    for (const GroupRecord& r : recs) {
        int u = level == 0 ? 0 : r.ix[level - 1];
        if (upper.empty() || upper.back().id != u)
            upper.push_back({u, 0, r.ix[level], 0, 0});
        upper.back().subs = r.ix[level] - upper.back().first_sub + 1;
    }
    share_groups(upper, groups);
    size_t ui = 0;
    for (GroupRecord& r : recs) {
        int u = level == 0 ? 0 : r.ix[level - 1];
        while (upper[ui].id != u)
            ui++;
        const UpperEntity& e = upper[ui];
        // Groups take subs / groups sub-entities each, the last subs mod
        // groups of them one more.
        int sub = r.ix[level] - e.first_sub;
        int base = e.subs / e.groups, extra = e.subs % e.groups;
        int k = 0;
        for (int taken = 0;; k++) {
            taken += base + (k >= e.groups - extra ? 1 : 0);
            if (sub < taken)
                break;
        }
        r.group = e.first_group + k;
    }
}

QrtsCpuGroupsMap qrts_cpu_groups_map_make(QrtsCpuTopology* t, int size, int groups, bool (*available)(int logical))
{
    QrtsCpuGroupsMap map = {groups, 0, nullptr};
    if (groups <= 0 || size == 0)
        return map;
    qrts_cpu_topology_order(t, size, QRTS_BIND_TYPE_NO_SPREAD);
    std::vector<GroupRecord> recs;
    for (int i = 0; i < size; i++) {
        if (!available(t[i].logical))
            continue;
        GroupRecord r = {{0, 0, 0, 0}, t[i].logical, -1};
        if (recs.empty()) {
            recs.push_back(r);
        } else {
            const QrtsCpuTopology& prev = t[i - 1];
            const GroupRecord& p = recs.back();
            const int fields[LEVELS][2] = {{t[i].node, prev.node},
                                           {t[i].processor, prev.processor},
                                           {t[i].processor_node, prev.processor_node},
                                           {t[i].core, prev.core}};
            bool changed = false;
            for (int l = 0; l < LEVELS; l++) {
                changed = changed || fields[l][0] != fields[l][1];
                r.ix[l] = p.ix[l] + (changed ? 1 : 0);
            }
            recs.push_back(r);
        }
    }
    if (recs.empty())
        return map;
    assign_groups(recs, groups);
    map.size = 2 * (int)recs.size() + 1;
    map.pairs = (QrtsCpuGroupsMap::Pair*)qrts_alloc(QRTS_ALC_T_CPU_GROUPS_MAP, (Uint)map.size * sizeof(*map.pairs));
    for (int i = 0; i < map.size; i++)
        map.pairs[i] = {-1, -1};
    for (const GroupRecord& r : recs) {
        int at = r.logical % map.size;
        for (int tries = 0; map.pairs[at].logical >= 0; tries++) {
            if (tries == map.size)
                qrts_exit(QRTS_EXIT_ERROR, "Reader groups map full\n");
            at = (at + 1) % map.size;
        }
        map.pairs[at] = {r.logical, r.group};
    }
    return map;
}

void qrts_cpu_groups_map_free(QrtsCpuGroupsMap* map)
{
    if (map->pairs)
        qrts_free(QRTS_ALC_T_CPU_GROUPS_MAP, map->pairs);
    map->pairs = nullptr;
}
