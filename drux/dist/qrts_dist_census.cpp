// The node reference census: with thread progress blocked, every reference
// to every node entry and distribution entry in the system is found and
// listed with its holder, to check the entries' reference counts against.
//
// The walks are the debug walks of the layers that own the holders: the
// callback timers, the process table and the freed processes still queued,
// the signal queues, monitors and links, the system-message queue, the
// ports and their data, the connections' containers and partly received
// messages, the term tables, the BIF timers, the persistent terms and the
// node table itself. Each walk sets the referrer and the kind of reference
// it is about to find, then hands off-heap lists (or single entries) to the
// counting functions below.
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drux/db/qrts_db.h"
#include "drux/db/qrts_db_internal.h"
#include "drux/db/qrts_db_match.h"
#include "drux/db/qrts_db_ops.h"
#include "drux/dist/qrts_dist.h"
#include "drux/dist/qrts_ext.h"
#include "drux/load/qrts_persistent_term.h"
#include "drux/port/qrts_bif_port.h"
#include "drux/proc/qrts_bif_timer.h"
#include "drux/proc/qrts_proc_dump.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_timer_service.h"
#include "drux/qmb_port.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_proc_sig_exit.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "drux/trace/qrts_sys_msg.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/posix/qrts_exit.h"

namespace {

// Reference kinds, in the order the answer lists them reversed.
enum NodeKind : int { NK_HEAP, NK_LINK, NK_MONITOR, NK_QTS, NK_BINARY, NK_TIMER, NK_SYSTEM, NK_SIGNAL };
enum DistKind : int { DK_HEAP, DK_QTS, DK_NODE, DK_CONTROL, DK_SYSTEM, DK_SIGNAL, DK_SEQUENCE };
constexpr int NK_KINDS = NK_SIGNAL + 1;
constexpr int DK_KINDS = DK_SEQUENCE + 1;
static_assert(NK_KINDS >= DK_KINDS);

// The atoms of the answer, made by the first census. Censuses run one at a
// time (each blocks thread progress), so plain variables do.
const char* const node_kind_names[NK_KINDS] = {"heap", "link", "monitor", "qts", "binary", "timer", "system", "signal"};
const char* const dist_kind_names[DK_KINDS] = {"heap", "qts", "node", "control", "system", "signal", "sequence"};
Term node_kind_atoms[NK_KINDS];
Term dist_kind_atoms[DK_KINDS];
Term am_delayed_delete_timer;
Term am_node_references;
Term am_dist_references;

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

void make_atoms(void)
{
    if (am_node_references)
        return;
    for (int k = 0; k < NK_KINDS; k++)
        node_kind_atoms[k] = atom(node_kind_names[k]);
    for (int k = 0; k < DK_KINDS; k++)
        dist_kind_atoms[k] = atom(dist_kind_names[k]);
    am_delayed_delete_timer = atom("delayed_delete_timer");
    am_dist_references = atom("dist_references");
    am_node_references = atom("node_references");
}

// Who holds references: an immediate id, with the type given by the walk
// (a 2-tuple id {Type, Id} is kept as its two immediates) or 0 when the
// type follows from the id and the counters. extra: the creation of a
// referring node entry.
struct Referrer {
    Term type;
    Term id;
    Uint32 extra;
    Uint32 counts[NK_KINDS];
};

struct Row {
    Term name;
    Uint32 creation;  // node rows
    Sint64 refc;
    std::vector<Referrer> refs;
};

struct Census {
    std::vector<Row> nodes;
    std::vector<Row> dists;
    std::unordered_map<const void*, size_t> node_ix;
    std::unordered_map<const void*, size_t> dist_ix;
    // The walk's current referrer and kinds.
    Term type;
    Term id;
    Uint32 extra;
    NodeKind node_kind;
    DistKind dist_kind;
    bool in_signals;  // walking a signal queue
    // The flag words of the monitors and links counted, cleared at the end.
    std::vector<Uint32*> marked;
    // The match programs whose data was walked (each once).
    std::unordered_set<const MagicBinary*> programs;
};

// Bit 31 of a monitor's or link's flag word: counted by this census.
constexpr Uint32 CENSUS_VISITED = 0x80000000u;
static_assert((QRTS_MLF_ALIAS_PRIORITY << 1) < CENSUS_VISITED);

void referrer(Census* c, Term type, Term id)
{
    c->type = type;
    c->id = id;
    c->extra = 0;
}

void count(std::vector<Referrer>& refs, const Census* c, int kind, bool match_extra)
{
    for (Referrer& r : refs) {
        if (r.type == c->type && r.id == c->id && (!match_extra || r.extra == c->extra)) {
            r.counts[kind]++;
            return;
        }
    }
    Referrer r = {c->type, c->id, c->extra, {}};
    r.counts[kind] = 1;
    refs.push_back(r);
}

void node_ref(Census* c, const NodeEntry* ne, NodeKind kind)
{
    auto it = c->node_ix.find(ne);
    if (it == c->node_ix.end())
        qrts_exit(QRTS_EXIT_ERROR, "Reference to non-existing node table entry found!\n");
    count(c->nodes[it->second].refs, c, kind, false);
}

void dist_ref(Census* c, const DistEntry* dep, DistKind kind)
{
    auto it = c->dist_ix.find(dep);
    if (it == c->dist_ix.end())
        qrts_exit(QRTS_EXIT_ERROR, "Reference to non-existing distribution table entry found!\n");
    count(c->dists[it->second].refs, c, kind, kind != DK_CONTROL);
}

void frags(Census* c, const HeapFragment* hf);

// A compiled match program's constants, once per program, as binary
// references of the referrer that holds the program.
void match_prog(Census* c, const MagicBinary* mb)
{
    if (!c->programs.insert(mb).second)
        return;
    const MatchProg* prog = db_match_prog((MagicBinary*)mb);
    const NodeKind nk = c->node_kind;
    c->node_kind = NK_BINARY;
    frags(c, prog->literals);
    frags(c, prog->source_frag);
    c->node_kind = nk;
}

// An off-heap list: external identifiers count for their node entries,
// magic references to distribution entries (handles) for those, and magic
// references to match programs for what the programs hold; binaries and
// other magic references hold no entry.
void off_heap_list(Census* c, const QrtsOffHeapHeader* h)
{
    for (; h; h = h->next) {
        if (is_external_header(h->thing_word)) {
            node_ref(c, ((const ExternalThing*)h)->node, c->node_kind);
        } else if (is_ref_thing_header(h->thing_word)) {
            MagicBinary* mb = ((const MagicRefThing*)h)->mb;
            if (mb->destructor == qrts_dist_entry_destructor)
                dist_ref(c, (DistEntry*)mb->magic_bin_data, c->dist_kind);
            else if (mb->destructor == qrts_db_match_prog_destructor)
                match_prog(c, mb);
        }
    }
}

void off_heap(OffHeap* oh, void* arg) { off_heap_list((Census*)arg, oh->first); }

void frags(Census* c, const HeapFragment* hf)
{
    for (; hf; hf = hf->next)
        off_heap_list(c, hf->off_heap.first);
}

void kinds(Census* c, NodeKind nk, DistKind dk)
{
    c->node_kind = nk;
    c->dist_kind = dk;
}

// A monitor or link holds entries only when extended; each pair is counted
// once, however many of its halves the walks meet.
bool first_visit(Census* c, Uint32* flags)
{
    if (*flags & CENSUS_VISITED)
        return false;
    *flags |= CENSUS_VISITED;
    c->marked.push_back(flags);
    return true;
}

// The monitors and links met in signal queues count as signal references,
// the others as monitor and link references.
int count_monitor(QrtsMonitor* mon, void* arg, Sint)
{
    Census* c = (Census*)arg;
    kinds(c, c->in_signals ? NK_SIGNAL : NK_MONITOR, c->in_signals ? DK_SIGNAL : DK_HEAP);
    OffHeap* oh = qrts_monitor_off_heap(mon);
    if (oh && first_visit(c, &qrts_monitor_to_data(mon)->origin.node.flags))
        off_heap_list(c, oh->first);
    return 1;
}

int count_link(QrtsLink* lnk, void* arg, Sint)
{
    Census* c = (Census*)arg;
    kinds(c, c->in_signals ? NK_SIGNAL : NK_LINK, c->in_signals ? DK_SIGNAL : DK_HEAP);
    if (!(lnk->node.flags & QRTS_MLF_EXTENDED))
        return 1;
    QrtsELink* el = qrts_link_to_elink(lnk);
    if (first_visit(c, &el->proc.node.flags))
        off_heap_list(c, el->off_heap.first);
    return 1;
}

// ---------------------------------------------------------------------------
// The sources

// Visitors of the callback timers: (census, time-out, the timer's entry).
void node_timer(void* arg, Sint64, void* ne) { node_ref((Census*)arg, (NodeEntry*)ne, NK_SYSTEM); }
void dist_timer(void* arg, Sint64, void* dep) { dist_ref((Census*)arg, (DistEntry*)dep, DK_SYSTEM); }

void message(qmb_mesg* m, void* arg)
{
    Census* c = (Census*)arg;
    kinds(c, NK_HEAP, DK_HEAP);
    frags(c, qrts_msg_data_frags(m));
}

void signal_off_heap(QrtsOffHeapHeader* h, void* arg)
{
    Census* c = (Census*)arg;
    kinds(c, NK_SIGNAL, DK_SIGNAL);
    off_heap_list(c, h);
}

void signal_external(void*, void*) {}

void process_refs(process* p, void* arg)
{
    Census* c = (Census*)arg;
    referrer(c, 0, p->id);
    kinds(c, NK_HEAP, DK_HEAP);
    off_heap_list(c, p->off_heap.first);
    frags(c, p->heap_frags);
    c->in_signals = true;
    qrts_proc_sig_debug_foreach_sig(p, message, signal_off_heap, count_monitor, count_link, signal_external, c);
    c->in_signals = false;
    qrts_debug_proc_monitor_link_foreach(p, count_monitor, count_link, c);
    if (DistEntry* dep = (DistEntry*)qrts_psd_get(p, QRTS_PSD_DIST_ENTRY))
        dist_ref(c, dep, DK_CONTROL);
}

void processes(Census* c)
{
    for (Uint ix = 0; ix < qrts_ptab_max(&qrts_proc); ix++) {
        QrtsPTabElement* el = qrts_ptab_pix2intptr_acqb(&qrts_proc, ix);
        if (el && el != qrts_proc.fixed.invalid_element)
            process_refs((process*)el, c);
    }
    qrts_debug_free_process_foreach(process_refs, c);
}

// Messages the dispatcher has not delivered yet; the referrer is the
// receiver (a process; the logger setting for logger messages).
void sys_msg(Term to, HeapFragment* bp, void* arg)
{
    Census* c = (Census*)arg;
    referrer(c, is_internal_pid(to) ? 0 : am_process, to);
    kinds(c, NK_HEAP, DK_HEAP);
    frags(c, bp);
}

void ports(Census* c)
{
    for (Uint ix = 0; ix < qrts_ptab_max(&qrts_port); ix++) {
        QrtsPTabElement* el = qrts_ptab_pix2intptr_acqb(&qrts_port, ix);
        if (!el || el == qrts_port.fixed.invalid_element)
            continue;
        Port* prt = (Port*)el;
        if (qrts_port_state(prt) & QRTS_PORT_SFLGS_INVALID_UNLINK)
            continue;
        referrer(c, 0, prt->id);
        qrts_link_tree_foreach(prt->links, count_link, c);
        qrts_monitor_tree_foreach(prt->monitors, count_monitor, c);
        qrts_monitor_list_foreach(prt->monitored_by, count_monitor, c);
        kinds(c, NK_HEAP, DK_HEAP);
        if (const OffHeap* data = qrts_port_data_off_heap(prt))
            off_heap_list(c, data->first);
        void** psd = (void**)qthr_atomic_read(&prt->psd);
        if (psd && psd[1])
            dist_ref(c, (DistEntry*)psd[1], DK_CONTROL);
    }
}

int container_link(QrtsMonitor* half, void* arg, Sint reds) { return count_link((QrtsLink*)half, arg, reds); }

// A message received in part holds its connection's entry.
void sequence(const QrtsDistExternal* copy, void* arg)
{
    if (copy->dep)
        dist_ref((Census*)arg, copy->dep, DK_SEQUENCE);
}

// The links and monitors crossing one connection, held by its container
// (with the records of spawn requests whose requester exited), and the
// messages received in part; the referrer is the node name.
void connection(Census* c, DistEntry* dep)
{
    referrer(c, 0, dep->sysname);
    qrts_dist_debug_sequence_foreach(dep, sequence, c);
    QrtsMonLinkDist* mld = dep->mld;
    if (!mld)
        return;
    // The links list holds link halves laid out as monitor halves.
    qrts_monitor_list_foreach((QrtsMonitor*)mld->links, container_link, c);
    qrts_monitor_list_foreach((QrtsMonitor*)mld->monitors, count_monitor, c);
    qrts_monitor_tree_foreach((QrtsMonitor*)mld->dist_pend_spawn_exit, count_monitor, c);
}

void state_lists(Census* c)
{
    for (DistEntry* head : {qrts_not_connected_dist_entries, qrts_pending_dist_entries, qrts_visible_dist_entries,
                            qrts_hidden_dist_entries})
        for (DistEntry* dep = head; dep; dep = dep->next)
            connection(c, dep);
}

void table(DbTable* tb, void* arg)
{
    Census* c = (Census*)arg;
    referrer(c, 0, tb->name);
    kinds(c, NK_QTS, DK_QTS);
    tb->ops->db_foreach_offheap(tb, off_heap, c);
}

void bif_timer(Term receiver, Term, HeapFragment* bp, void* arg)
{
    Census* c = (Census*)arg;
    if (is_internal_pid(receiver))
        referrer(c, 0, receiver);
    else
        referrer(c, am_process, receiver);
    kinds(c, NK_TIMER, DK_HEAP);
    frags(c, bp);
}

void node_entry(void* obj, void* arg)
{
    Census* c = (Census*)arg;
    NodeEntry* ne = (NodeEntry*)obj;
    referrer(c, 0, ne->sysname);
    c->extra = ne->creation;
    dist_ref(c, ne->dist_entry, DK_NODE);
}

void add_node_row(void* obj, void* arg)
{
    Census* c = (Census*)arg;
    NodeEntry* ne = (NodeEntry*)obj;
    c->node_ix[ne] = c->nodes.size();
    c->nodes.push_back({ne->sysname, ne->creation, ne->refc.load(std::memory_order_relaxed), {}});
}

void add_dist_row(void* obj, void* arg)
{
    Census* c = (Census*)arg;
    DistEntry* dep = (DistEntry*)obj;
    c->dist_ix[dep] = c->dists.size();
    c->dists.push_back({dep->sysname, 0, qrts_dist_entry_refc(dep), {}});
}

void gather(Census* c)
{
    hash_foreach(&qrts_node_table, add_node_row, c);
    hash_foreach(&qrts_dist_table, add_dist_row, c);

    referrer(c, am_system, am_delayed_delete_timer);
    qrts_debug_callback_timer_foreach(qrts_try_delete_node, node_timer, c);
    qrts_debug_callback_timer_foreach(qrts_try_delete_dist_entry, dist_timer, c);

    referrer(c, am_system, am_undefined);
    node_ref(c, qrts_this_node, NK_SYSTEM);
    dist_ref(c, qrts_this_dist_entry, DK_SYSTEM);

    processes(c);
    qrts_debug_sys_msg_foreach(sys_msg, c);
    ports(c);
    state_lists(c);
    qrts_db_foreach_table(table, c, 0);
    qrts_debug_bif_timer_foreach(bif_timer, c);

    referrer(c, am_system, am_persistent_term);
    kinds(c, NK_SYSTEM, DK_SYSTEM);
    qrts_debug_foreach_persistent_term_off_heap(off_heap, c);

    hash_foreach(&qrts_node_table, node_entry, c);
}

// ---------------------------------------------------------------------------
// The answer

// The type and id of a referrer as the answer shows them.
Term referrer_type(const Referrer& r, bool node_row)
{
    if (r.type)
        return r.type;
    if (is_internal_port(r.id))
        return am_port;
    if (is_internal_pid(r.id) || (node_row && r.id == am_error_logger))
        return am_process;
    if (r.counts[node_row ? (int)NK_QTS : (int)DK_QTS])
        return am_qts;
    if (node_row)
        return r.counts[NK_BINARY] ? am_match_spec : am_dist;
    return am_node;
}

// Words of one row's referrer list.
Uint referrers_size(const Row& row, bool node_row)
{
    Uint sz = 0;
    for (const Referrer& r : row.refs) {
        sz += 2 + 3 + 3;  // list cell, {{Type, Id}, Kinds}, {Type, Id}
        if (!node_row && referrer_type(r, false) == am_node)
            sz += 3;  // {Name, Creation}
        for (int k = 0; k < (node_row ? NK_KINDS : DK_KINDS); k++)
            if (r.counts[k])
                sz += 2 + 3;
    }
    return sz;
}

Term build_referrers(Term** hpp, const Row& row, bool node_row)
{
    const int nkinds = node_row ? NK_KINDS : DK_KINDS;
    const Term* names = node_row ? node_kind_atoms : dist_kind_atoms;
    Term list = NIL;
    for (const Referrer& r : row.refs) {
        Term kinds_list = NIL;
        // Built back to front, so the list starts with the last kind.
        for (int k = 0; k < nkinds; k++) {
            if (!r.counts[k])
                continue;
            Term pair = qrts_tuple2(*hpp, names[k], make_small(r.counts[k]));
            *hpp += 3;
            kinds_list = CONS(*hpp, pair, kinds_list);
            *hpp += 2;
        }
        Term type = referrer_type(r, node_row);
        Term id = r.id;
        if (!node_row && type == am_node) {
            id = qrts_tuple2(*hpp, r.id, make_small(r.extra));
            *hpp += 3;
        }
        Term who = qrts_tuple2(*hpp, type, id);
        *hpp += 3;
        Term ref = qrts_tuple2(*hpp, who, kinds_list);
        *hpp += 3;
        list = CONS(*hpp, ref, list);
        *hpp += 2;
    }
    return list;
}

Term build(process* c_p, const Census* c)
{
    Uint sz = 3 + 3 + 3;  // the outer tuple and its two tagged halves
    for (const Row& row : c->nodes)
        sz += 2 + 4 + 3 + referrers_size(row, true);
    for (const Row& row : c->dists)
        sz += 2 + 4 + referrers_size(row, false);
    Term* hp = qrts_halloc(c_p, sz, 0);
    Term* end = hp + sz;

    Term nodes = NIL;
    for (const Row& row : c->nodes) {
        Term refs = build_referrers(&hp, row, true);
        Term key = qrts_tuple2(hp, row.name, make_small(row.creation));
        hp += 3;
        Term t = qrts_tuple3(hp, key, make_small(row.refc), refs);
        hp += 4;
        nodes = CONS(hp, t, nodes);
        hp += 2;
    }
    Term dists = NIL;
    for (const Row& row : c->dists) {
        Term refs = build_referrers(&hp, row, false);
        Term t = qrts_tuple3(hp, row.name, make_small(row.refc), refs);
        hp += 4;
        dists = CONS(hp, t, dists);
        hp += 2;
    }
    Term node_part = qrts_tuple2(hp, am_node_references, nodes);
    hp += 3;
    Term dist_part = qrts_tuple2(hp, am_dist_references, dists);
    hp += 3;
    Term res = qrts_tuple2(hp, node_part, dist_part);
    hp += 3;
    QRTS_ASSERT(hp == end);
    (void)end;
    return res;
}

}  // namespace

Term qrts_get_node_and_dist_references(process* c_p)
{
    qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
    qrts_thr_progress_block();
    qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
    make_atoms();

    Census c{};
    gather(&c);
    Term res = build(c_p, &c);
    for (Uint32* flags : c.marked)
        *flags &= ~CENSUS_VISITED;

    qrts_thr_progress_unblock();
    return res;
}
