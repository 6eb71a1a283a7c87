// Processor topology at start-up: the counts, the group limits and the
// user-defined topology string.
#include "drux/proc/qrts_cpu_topology.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_cpu_groups.h"
#include "drux/proc/qrts_sched_bind.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"
#include "sys/unix/qrts_cpu_topology_read.h"
#include "threads/include/internal/qthr_mutex.h"

#define QRTS_CPU_TOPOLOGY_MAX_ID 65535

// Written on the main thread during start-up, before any other thread reads
// it.
static QrtsCpuInfo* cpu_info QRTS_LOW_WRITE;
// Set by -sct at start-up, single-threaded; afterwards changed only by
// system_flag(cpu_topology, ...) under the write lock of cpuinfo_rwmtx and
// read under its read lock.
static QrtsCpuTopology* user_cpu_topology;
static int user_cpu_topology_size;

// Guards cpu_info's counts and the detected topology after start-up.
static qthr_rwmutex cpuinfo_rwmtx;
static QrtsCpuTopology* detected_cpu_topology;  // validated, sorted; null: none
static int detected_cpu_topology_size;
// The group counts of the two maps and the number of schedulers that are
// main threads of the thread library, fixed by early initialisation.
static int reader_groups_count QRTS_LOW_WRITE;
static int dcg_count QRTS_LOW_WRITE;
static int main_threads_count QRTS_LOW_WRITE;

void (*qrts_cpu_groups_dcg_slot_hook)(int slot) QRTS_LOW_WRITE;

static int verify_topology(QrtsCpuTopology* t, int size);

// Replaces the detected topology with the system's current one, dropped
// when it fails validation. Under the write lock (or single-threaded at
// start-up).
static void read_detected_topology(void)
{
    if (detected_cpu_topology)
        qrts_free(QRTS_ALC_T_CPU_DATA, detected_cpu_topology);
    QrtsCpuTopology* t;
    int size = qrts_read_cpu_topology(QRTS_SYS_CPU_DIR, &t);
    if (size > 0 && verify_topology(t, size) != QRTS_INIT_CPU_TOPOLOGY_OK) {
        qrts_free(QRTS_ALC_T_CPU_DATA, t);
        t = nullptr;
        size = 0;
    }
    detected_cpu_topology = t;
    detected_cpu_topology_size = size;
}

const char* qrts_cpu_topology_error_text(int code)
{
    static const char* const texts[] = {
        nullptr,
#define QRTS_CPU_TOPOLOGY_X(name, text) text,
        QRTS_CPU_TOPOLOGY_ERROR_LIST(QRTS_CPU_TOPOLOGY_X)
#undef QRTS_CPU_TOPOLOGY_X
    };
    if (code <= 0 || code >= (int)(sizeof(texts) / sizeof(texts[0])))
        return "undefined error";
    return texts[code];
}

void qrts_pre_early_init_cpu_topology(int* max_dcg, int* max_reader_groups, int* configured,
                                      int* online, int* available, int* quota)
{
    // The allocators do not exist yet: the information is made with the
    // platform's allocator, and without it start-up cannot size anything.
    cpu_info = qrts_cpu_info_create();
    if (!cpu_info)
        qrts_thr_fatal_error(ENOMEM, "create processor information");
    const qthr_rwmutex_opt opt = {QTHR_RWMUTEX_TYPE_NORMAL, QTHR_RWMUTEX_LONG_LIVED, -1, -1,
                                  QTHR_LOCK_RANK_CPU_INFO};
    if (int err = qthr_rwmutex_init_opt(&cpuinfo_rwmtx, &opt))
        qrts_thr_fatal_error(err, "initialize rwmutex");
    *max_dcg = 256;
    *max_reader_groups = 64;
    *configured = qrts_get_cpu_configured(cpu_info);
    *online = qrts_get_cpu_online(cpu_info);
    *available = qrts_get_cpu_available(cpu_info);
    *quota = qrts_get_cpu_quota(cpu_info);
}

int qrts_early_init_cpu_topology(int wanted_main_threads, int* main_threads,
                                 int max_reader_groups, int* reader_groups, int max_dcg,
                                 int* dcg, int skip_read_topology)
{
    qrts_cpu_info_update(cpu_info);
    if (!skip_read_topology)
        read_detected_topology();
    int configured = qrts_get_cpu_configured(cpu_info);
    int mains = wanted_main_threads;
    if (configured > 0 && configured < mains)
        mains = configured;
    *main_threads = mains;
    *dcg = (mains > 1 && max_dcg > 1) ? std::min(mains, max_dcg) : std::min(1, max_dcg);
    *reader_groups = (mains > 1 && max_reader_groups > 1) ? std::min(mains, max_reader_groups) : 0;
    reader_groups_count = *reader_groups;
    dcg_count = *dcg;
    main_threads_count = mains;
    return configured;
}

QrtsCpuInfo* qrts_cpu_topology_info(void)
{
    return cpu_info;
}

// Levels of the topology string, highest first in a valid group.
enum TopologyLevel { LVL_NODE, LVL_PROCESSOR, LVL_PROCESSOR_NODE, LVL_CORE, LVL_THREAD, LVL_LOGICAL, LVL_COUNT };

struct IdList {
    int count;
    int capacity;
    Sint32* ids;
};

static void id_list_push(IdList* list, Sint32 id)
{
    if (list->count == list->capacity) {
        list->capacity = list->capacity ? 2 * list->capacity : 16;
        list->ids = (Sint32*)qrts_realloc(QRTS_ALC_T_TMP_CPU_IDS, list->ids,
                                          (Uint)list->capacity * sizeof(Sint32));
    }
    list->ids[list->count++] = id;
}

// Reads a number of at most QRTS_CPU_TOPOLOGY_MAX_ID; false when there is no
// digit or the number is larger.
static bool read_id(const char** s, Sint32* id)
{
    const char* p = *s;
    if (*p < '0' || *p > '9')
        return false;
    Sint64 value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > QRTS_CPU_TOPOLOGY_MAX_ID)
            return false;
        p++;
    }
    *id = (Sint32)value;
    *s = p;
    return true;
}

// An identifier list: numbers and ranges A-B separated by ",".
static int read_id_list(const char** s, IdList* list)
{
    for (;;) {
        Sint32 first;
        if (!read_id(s, &first))
            return QRTS_INIT_CPU_TOPOLOGY_INVALID_ID;
        if (**s == '-') {
            (*s)++;
            Sint32 last;
            if (!read_id(s, &last))
                return QRTS_INIT_CPU_TOPOLOGY_INVALID_ID_RANGE;
            int step = first <= last ? 1 : -1;
            for (Sint32 id = first;; id += step) {
                id_list_push(list, id);
                if (id == last)
                    break;
            }
        } else {
            id_list_push(list, first);
        }
        if (**s != ',')
            return QRTS_INIT_CPU_TOPOLOGY_OK;
        (*s)++;
    }
}

// Whether a processor kind (P or p) follows in the same group.
static bool processor_follows(const char* s)
{
    for (; *s && *s != ':'; s++)
        if (*s == 'P' || *s == 'p')
            return true;
    return false;
}

static int level_of(char letter, const char* rest)
{
    switch (letter) {
    case 'L':
        return LVL_LOGICAL;
    case 'T':
    case 't':
        return LVL_THREAD;
    case 'C':
    case 'c':
        return LVL_CORE;
    case 'P':
    case 'p':
        return LVL_PROCESSOR;
    case 'N':
    case 'n':
        return processor_follows(rest) ? LVL_PROCESSOR_NODE : LVL_NODE;
    default:
        return -1;
    }
}

struct TopologyBuild {
    QrtsCpuTopology* entries;
    int size;
    int capacity;
};

static void topology_push(TopologyBuild* b, const QrtsCpuTopology* entry)
{
    if (b->size == b->capacity) {
        b->capacity = b->capacity ? 2 * b->capacity : 16;
        b->entries = (QrtsCpuTopology*)qrts_realloc(QRTS_ALC_T_CPU_DATA, b->entries,
                                                    (Uint)b->capacity * sizeof(QrtsCpuTopology));
    }
    b->entries[b->size++] = *entry;
}

// One group: kinds in strictly decreasing level, each with its identifiers.
static int read_group(const char** s, TopologyBuild* b)
{
    IdList lists[LVL_COUNT] = {};
    int result = QRTS_INIT_CPU_TOPOLOGY_OK;
    int last_level = LVL_COUNT;
    while (**s && **s != ':') {
        char letter = **s;
        int level = level_of(letter, *s + 1);
        if (level < 0) {
            result = QRTS_INIT_CPU_TOPOLOGY_INVALID_ID_TYPE;
            break;
        }
        if (level >= last_level) {
            result = QRTS_INIT_CPU_TOPOLOGY_INVALID_HIERARCHY;
            break;
        }
        last_level = level;
        (*s)++;
        result = read_id_list(s, &lists[level]);
        if (result != QRTS_INIT_CPU_TOPOLOGY_OK)
            break;
    }
    int n = lists[LVL_LOGICAL].count;
    if (result == QRTS_INIT_CPU_TOPOLOGY_OK && n == 0)
        result = QRTS_INIT_CPU_TOPOLOGY_MISSING_LID;
    for (int level = 0; result == QRTS_INIT_CPU_TOPOLOGY_OK && level < LVL_LOGICAL; level++)
        if (lists[level].count != 0 && lists[level].count != 1 && lists[level].count != n)
            result = QRTS_INIT_CPU_TOPOLOGY_INVALID_ID_RANGE;
    if (result == QRTS_INIT_CPU_TOPOLOGY_OK) {
        // Absent kinds: core 0, processor 0, no processor node, no node. An
        // absent thread kind makes the logical processors of the group
        // threads 0, 1, ... of their core, so that "L0-3" describes four
        // logical processors on one core rather than four equal entities.
        static const Sint32 absent[LVL_LOGICAL] = {-1, 0, -1, 0, 0};
        for (int i = 0; i < n; i++) {
            Sint32 v[LVL_COUNT];
            for (int level = 0; level < LVL_LOGICAL; level++) {
                const IdList& l = lists[level];
                v[level] = l.count == 0 ? absent[level] : l.count == 1 ? l.ids[0] : l.ids[i];
            }
            if (lists[LVL_THREAD].count == 0)
                v[LVL_THREAD] = i;
            QrtsCpuTopology entry = {v[LVL_NODE],        v[LVL_PROCESSOR],      v[LVL_PROCESSOR_NODE],
                                     v[LVL_CORE],        v[LVL_THREAD],         lists[LVL_LOGICAL].ids[i]};
            topology_push(b, &entry);
        }
    }
    for (IdList& l : lists)
        if (l.ids)
            qrts_free(QRTS_ALC_T_TMP_CPU_IDS, l.ids);
    return result;
}

static bool cpu_sort_less(const QrtsCpuTopology& a, const QrtsCpuTopology& b)
{
    if (a.processor != b.processor)
        return a.processor < b.processor;
    if (a.node != b.node)
        return a.node < b.node;
    if (a.processor_node != b.processor_node)
        return a.processor_node < b.processor_node;
    if (a.core != b.core)
        return a.core < b.core;
    return a.thread < b.thread;
}

// Validates a topology and leaves it sorted; returns a result code.
static int verify_topology(QrtsCpuTopology* t, int size)
{
    if (size == 0)
        return QRTS_INIT_CPU_TOPOLOGY_MISSING;
    Sint32* lids = (Sint32*)qrts_alloc(QRTS_ALC_T_TMP_CPU_IDS, (Uint)size * sizeof(Sint32));
    for (int i = 0; i < size; i++)
        lids[i] = t[i].logical;
    std::sort(lids, lids + size);
    bool unique = std::adjacent_find(lids, lids + size) == lids + size;
    qrts_free(QRTS_ALC_T_TMP_CPU_IDS, lids);
    if (!unique)
        return QRTS_INIT_CPU_TOPOLOGY_NOT_UNIQUE_LIDS;

    std::stable_sort(t, t + size, cpu_sort_less);
    for (int i = 1; i < size; i++)
        if (!cpu_sort_less(t[i - 1], t[i]))
            return QRTS_INIT_CPU_TOPOLOGY_NOT_UNIQUE_ENTITIES;

    if (t[0].node < 0 && t[0].processor_node < 0) {
        for (int i = 1; i < size; i++)
            if (t[i].node >= 0 || t[i].processor_node >= 0)
                return QRTS_INIT_CPU_TOPOLOGY_INVALID_NODES;
    } else {
        for (int i = 0; i < size; i++) {
            if ((t[i].node >= 0) == (t[i].processor_node >= 0))
                return QRTS_INIT_CPU_TOPOLOGY_INVALID_NODES;
            if (i > 0 && t[i].processor == t[i - 1].processor && t[i].node != t[i - 1].node)
                return QRTS_INIT_CPU_TOPOLOGY_INVALID_NODES;
        }
    }
    return QRTS_INIT_CPU_TOPOLOGY_OK;
}

int qrts_init_cpu_topology_string(const char* text)
{
    if (user_cpu_topology) {
        qrts_free(QRTS_ALC_T_CPU_DATA, user_cpu_topology);
        user_cpu_topology = nullptr;
        user_cpu_topology_size = 0;
    }
    TopologyBuild b = {nullptr, 0, 0};
    int result = QRTS_INIT_CPU_TOPOLOGY_OK;
    const char* s = text;
    if (*s == '\0')
        result = QRTS_INIT_CPU_TOPOLOGY_MISSING;
    while (result == QRTS_INIT_CPU_TOPOLOGY_OK && *s) {
        result = read_group(&s, &b);
        if (result == QRTS_INIT_CPU_TOPOLOGY_OK && *s == ':')
            s++;
    }
    if (result == QRTS_INIT_CPU_TOPOLOGY_OK)
        result = verify_topology(b.entries, b.size);
    if (result != QRTS_INIT_CPU_TOPOLOGY_OK) {
        if (b.entries)
            qrts_free(QRTS_ALC_T_CPU_DATA, b.entries);
        return result;
    }
    user_cpu_topology = b.entries;
    user_cpu_topology_size = b.size;
    return QRTS_INIT_CPU_TOPOLOGY_OK;
}

const QrtsCpuTopology* qrts_user_cpu_topology(int* size)
{
    *size = user_cpu_topology_size;
    return user_cpu_topology;
}

// The topology list of t, or undefined for none.
static Term topology_term(process* p, const QrtsCpuTopology* t, int size)
{
    if (size == 0)
        return am_undefined;
    Term* hp = qrts_halloc(p, (Uint)size * (8 + 2), 0);
    Term list = NIL;
    for (int i = size; i-- > 0;) {
        const QrtsCpuTopology& e = t[i];
        Term cpu = qrts_bld_tuple(&hp, nullptr, 7, am_cpu, make_small(e.node), make_small(e.processor),
                                  make_small(e.processor_node), make_small(e.core), make_small(e.thread),
                                  make_small(e.logical));
        list = qrts_bld_cons(&hp, nullptr, cpu, list);
    }
    return list;
}

Term qrts_get_cpu_topology_term(process* p, Term which)
{
    const bool detected = which == am_atom_put("detected", 8);
    if (which != am_used && !detected && which != am_atom_put("defined", 7))
        return 0;
    qthr_rwmutex_rlock(&cpuinfo_rwmtx);
    Term res;
    if (detected || (which == am_used && !user_cpu_topology))
        res = topology_term(p, detected_cpu_topology, detected_cpu_topology_size);
    else
        res = topology_term(p, user_cpu_topology, user_cpu_topology_size);
    qthr_rwmutex_runlock(&cpuinfo_rwmtx);
    return res;
}

// The entries of a topology term: a proper list of {cpu, Node, Processor,
// ProcessorNode, Core, Thread, Logical} with every identifier -1 or 0 ...
// 65535. Returns the count (entries in *out, memory type cpu_data), or -1
// for any other term.
static int topology_from_term(Term list, QrtsCpuTopology** out)
{
    int size = 0;
    Term l = list;
    for (; is_list(l); l = CDR(list_val(l)))
        size++;
    if (is_not_nil(l))
        return -1;
    QrtsCpuTopology* t = (QrtsCpuTopology*)qrts_alloc(QRTS_ALC_T_CPU_DATA, (Uint)(size ? size : 1) * sizeof *t);
    int i = 0;
    for (l = list; is_list(l); l = CDR(list_val(l)), i++) {
        Term cpu = CAR(list_val(l));
        const Term* tp = is_tuple(cpu) ? tuple_val(cpu) : nullptr;
        if (!tp || arityval(tp[0]) != 7 || tp[1] != am_cpu) {
            qrts_free(QRTS_ALC_T_CPU_DATA, t);
            return -1;
        }
        Sint32 ids[6];
        for (int k = 0; k < 6; k++) {
            Term id = tp[2 + k];
            if (!is_small(id) || signed_val(id) < -1 || signed_val(id) > QRTS_CPU_TOPOLOGY_MAX_ID) {
                qrts_free(QRTS_ALC_T_CPU_DATA, t);
                return -1;
            }
            ids[k] = (Sint32)signed_val(id);
        }
        t[i] = QrtsCpuTopology{ids[0], ids[1], ids[2], ids[3], ids[4], ids[5]};
    }
    *out = t;
    return size;
}

bool qrts_cpu_topology_main_thread(int no)
{
    return no >= 1 && no <= main_threads_count;
}

void qrts_cpu_groups_set_scheduler(int no, int suspended)
{
    // An unbound scheduler's group in a map of G groups is (no - 1) mod G,
    // whatever the topology; no scheduler is ever bound here.
    if (reader_groups_count > 0 && qrts_cpu_topology_main_thread(no)) {
        int group = suspended ? 0 : (no - 1) % reader_groups_count + 1;
        if (int err = qthr_rwmutex_set_reader_group(group))
            qrts_thr_fatal_error(err, "set reader group");
    }
    if (dcg_count > 0 && qrts_cpu_groups_dcg_slot_hook)
        qrts_cpu_groups_dcg_slot_hook(suspended ? 0 : (no - 1) % dcg_count + 1);
}

Term qrts_set_cpu_topology(process* p, Term term)
{
    QrtsCpuTopology* t = nullptr;
    int size = 0;
    if (term != am_undefined) {
        size = topology_from_term(term, &t);
        if (size < 0)
            return 0;
        if (verify_topology(t, size) != QRTS_INIT_CPU_TOPOLOGY_OK) {
            qrts_free(QRTS_ALC_T_CPU_DATA, t);
            return 0;
        }
    }
    qthr_rwmutex_rwlock(&cpuinfo_rwmtx);
    Term previous = topology_term(p, user_cpu_topology, user_cpu_topology_size);
    if (user_cpu_topology)
        qrts_free(QRTS_ALC_T_CPU_DATA, user_cpu_topology);
    user_cpu_topology = t;
    user_cpu_topology_size = size;
    qthr_rwmutex_rwunlock(&cpuinfo_rwmtx);
    // The group maps and the scheduler orders are computed from the
    // topology whenever they are asked for; the schedulers check their
    // binding and groups again.
    qrts_sched_notify_check_cpu_bind();
    return previous;
}

void qrts_get_logical_processors(int* configured, int* online, int* available, int* quota)
{
    qthr_rwmutex_rlock(&cpuinfo_rwmtx);
    if (configured)
        *configured = qrts_get_cpu_configured(cpu_info);
    if (online)
        *online = qrts_get_cpu_online(cpu_info);
    if (available)
        *available = qrts_get_cpu_available(cpu_info);
    if (quota)
        *quota = qrts_get_cpu_quota(cpu_info);
    qthr_rwmutex_runlock(&cpuinfo_rwmtx);
}

int qrts_update_cpu_info(void)
{
    qthr_rwmutex_rwlock(&cpuinfo_rwmtx);
    int changed = qrts_cpu_info_update(cpu_info);
    if (changed)
        read_detected_topology();
    qthr_rwmutex_rwunlock(&cpuinfo_rwmtx);
    return changed;
}

int qrts_cpu_topology_copy(QrtsCpuTopology** copy)
{
    qthr_rwmutex_rlock(&cpuinfo_rwmtx);
    const QrtsCpuTopology* t = user_cpu_topology ? user_cpu_topology : detected_cpu_topology;
    int size = user_cpu_topology ? user_cpu_topology_size : detected_cpu_topology_size;
    *copy = nullptr;
    if (size > 0) {
        *copy = (QrtsCpuTopology*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)size * sizeof(QrtsCpuTopology));
        memcpy(*copy, t, (size_t)size * sizeof(QrtsCpuTopology));
    }
    qthr_rwmutex_runlock(&cpuinfo_rwmtx);
    return size;
}

// The map of `groups` groups over the processors that available takes, as
// a list of {LogicalId, Group} with groups numbered from 1, in the map's
// slot order.
static Term groups_map_term(process* p, int groups, bool (*available)(int logical))
{
    QrtsCpuTopology* t;
    int size = qrts_cpu_topology_copy(&t);
    QrtsCpuGroupsMap map = qrts_cpu_groups_map_make(t, size, groups, available);
    if (t)
        qrts_free(QRTS_ALC_T_TMP, t);
    Term list = NIL;
    if (map.pairs) {
        Uint n = 0;
        for (int i = 0; i < map.size; i++)
            n += map.pairs[i].logical >= 0;
        Term* hp = qrts_halloc(p, n * (3 + 2), 0);
        for (int i = map.size; i-- > 0;) {
            if (map.pairs[i].logical < 0)
                continue;
            Term pair = qrts_bld_tuple(&hp, nullptr, 2, make_small(map.pairs[i].logical),
                                       make_small(map.pairs[i].group + 1));
            list = qrts_bld_cons(&hp, nullptr, pair, list);
        }
    }
    qrts_cpu_groups_map_free(&map);
    return list;
}

// Whether the runtime may use a logical processor, as the processor
// information says; this system never says so for any processor, which
// leaves both maps empty.
static bool cpu_available(int logical) { return qrts_is_cpu_available(cpu_info, logical) != 0; }
static bool any_cpu(int logical) { return true; }

Term qrts_get_reader_groups_map(process* p) { return groups_map_term(p, reader_groups_count, cpu_available); }
Term qrts_get_decentralized_counter_groups_map(process* p) { return groups_map_term(p, dcg_count, cpu_available); }
Term qrts_debug_reader_groups_map(process* p, int groups) { return groups_map_term(p, groups, any_cpu); }
