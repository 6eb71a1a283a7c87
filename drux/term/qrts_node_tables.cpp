// Node tables: distribution entries and node entries.
#include "drux/term/qrts_node_tables.h"

#include <time.h>

#include <cstring>
#include <new>

#include "drux/mem/qrts_alloc.h"
#include "drux/print/qrts_crash_dumping.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_term_build.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/posix/qrts_exit.h"

void (*qrts_node_tab_timer_hook)(Sint64 ms, void (*callback)(void*), void* arg) QRTS_LOW_WRITE;
QrtsMonLinkDist* (*qrts_node_tab_mld_create_hook)(Term sysname, Uint32 connection_id) QRTS_LOW_WRITE;
void (*qrts_node_tab_abort_pending_hook)(DistEntry* dep) QRTS_LOW_WRITE;

HashTable qrts_dist_table;
HashTable qrts_node_table;
qthr_rwmutex qrts_dist_table_rwmtx;
qthr_rwmutex qrts_node_table_rwmtx;

DistEntry* qrts_not_connected_dist_entries;
DistEntry* qrts_pending_dist_entries;
DistEntry* qrts_visible_dist_entries;
DistEntry* qrts_hidden_dist_entries;
int qrts_no_of_not_connected_dist_entries;
int qrts_no_of_pending_dist_entries;
int qrts_no_of_visible_dist_entries;
int qrts_no_of_hidden_dist_entries;

// Written at start-up and by qrts_set_this_node (thread progress blocked).
Uint qrts_dist_buf_busy_limit QRTS_LOW_WRITE;
NodeEntry* qrts_this_node QRTS_LOW_WRITE = nullptr;
DistEntry* qrts_this_dist_entry QRTS_LOW_WRITE = nullptr;
char qrts_this_node_sysname_BUFFER[QRTS_THIS_NODE_SYSNAME_SIZE];
char* qrts_this_node_sysname = qrts_this_node_sysname_BUFFER;

Sint64 qrts_node_tab_delete_delay;
Sint64 qrts_node_tab_delete_delay_default;

#define NODE_TABLE_HASH_MULTIPLIER 268438039u  // 0x10000a17
#define NODE_TABLES_INITIAL_BUCKETS 11

// ---------------------------------------------------------------------------
// Locks

static void rwmutex_init(qthr_rwmutex* m, int lived, qthr_lock_rank rank)
{
    const qthr_rwmutex_opt opt = {QTHR_RWMUTEX_TYPE_FREQUENT_READ, lived, -1, -1, rank};
    if (int err = qthr_rwmutex_init_opt(m, &opt))
        qrts_thr_fatal_error(err, "initialize rwmutex");
}

static void rlock(qthr_rwmutex* m) { qthr_rwmutex_rlock(m); }
static void runlock(qthr_rwmutex* m) { qthr_rwmutex_runlock(m); }
static void rwlock(qthr_rwmutex* m) { qthr_rwmutex_rwlock(m); }
static void rwunlock(qthr_rwmutex* m) { qthr_rwmutex_rwunlock(m); }

// The statistics and the node listing are read without the table locks on
// the thread that writes a crash dump, so that a dump taken while another
// thread holds a lock still completes.
static bool stats_take_lock(void) { return !qrts_is_crash_dumping(); }

// ---------------------------------------------------------------------------
// Reference counts of DistEntries: the count of the entry's MagicBinary.

// +1, and +1 more when the result is at most 1 (from -1 or 0). Relaxed: the
// table lock held by the caller orders the change against a deletion.
static void dist_entry_take_ref(DistEntry* dep)
{
    std::atomic<Sint64>& refc = qrts_dist_entry_binary(dep)->refc;
    if (refc.fetch_add(1, std::memory_order_relaxed) + 1 <= 1)
        refc.fetch_add(1, std::memory_order_relaxed);
}

// An unreferenced entry (count 0) gets count 1, so that its scheduled
// deletion only drops that one again. Under a table lock.
static void dist_entry_revive(DistEntry* dep)
{
    Sint64 zero = 0;
    // Relaxed: the table lock orders it against the deletion.
    qrts_dist_entry_binary(dep)->refc.compare_exchange_strong(zero, 1, std::memory_order_relaxed);
}

DistEntry* qrts_ref_dist_entry(DistEntry* dep)
{
    std::atomic<Sint64>& refc = qrts_dist_entry_binary(dep)->refc;
    // Relaxed: the caller holds a reference or the entry's deletion is
    // scheduled, so it cannot go away meanwhile.
    if (refc.fetch_add(1, std::memory_order_relaxed) == 0)
        refc.fetch_add(1, std::memory_order_relaxed);
    return dep;
}

void qrts_deref_dist_entry(DistEntry* dep) { qrts_bin_release(qrts_dist_entry_binary(dep)); }

struct DistEntryKey {
    Term sysname;
};

// The deletion of an unreferenced DistEntry runs the delayed node-table GC
// time after its count reached 0 (at once, through the timer, when the
// delay is 0 or never: an entry holds memory that nothing names any more).
static void schedule_delete_dist_entry(DistEntry* dep)
{
    const Sint64 delay = qrts_node_tab_delete_delay > 0 ? qrts_node_tab_delete_delay : 0;
    qrts_node_tab_timer_hook(delay, qrts_try_delete_dist_entry, dep);
}

void qrts_try_delete_dist_entry(void* arg)
{
    DistEntry* dep = (DistEntry*)arg;
    // A connection left pending by everyone is given up first.
    rwlock(&dep->rwmtx);
    if (dep->state == QRTS_DE_STATE_PENDING && qrts_node_tab_abort_pending_hook)
        qrts_node_tab_abort_pending_hook(dep);  // unlocks
    else
        rwunlock(&dep->rwmtx);

    std::atomic<Sint64>& refc = qrts_dist_entry_binary(dep)->refc;
    rwlock(&qrts_dist_table_rwmtx);
    // Relaxed: the table's write lock orders it against every lookup that
    // could take a new reference.
    Sint64 old = refc.fetch_sub(1, std::memory_order_relaxed);
    bool again = old == 1;
    if (old == 0 && dep->state != QRTS_DE_STATE_IDLE) {
        // Still in use by a connection: kept, and looked at again later.
        refc.store(0, std::memory_order_relaxed);
        again = true;
    } else if (old == 0) {
        DistEntryKey key{dep->sysname};
        hash_erase(&qrts_dist_table, &key);  // frees the entry
    }
    rwunlock(&qrts_dist_table_rwmtx);
    if (again)
        schedule_delete_dist_entry(dep);
}

int qrts_dist_entry_destructor(Binary* bin)
{
    // Acquire: pairs with the release of the last qrts_bin_release.
    if (bin->refc.load(std::memory_order_acquire) == -1)
        return 1;
    schedule_delete_dist_entry(qrts_binary_to_dist_entry(bin));
    return 0;
}

// ---------------------------------------------------------------------------
// State lists, under qrts_dist_table_rwmtx's write lock.

static void state_list_push(DistEntry** head, int* count, DistEntry* dep)
{
    dep->prev = nullptr;
    dep->next = *head;
    if (*head)
        (*head)->prev = dep;
    *head = dep;
    ++*count;
}

static void state_list_remove(DistEntry** head, int* count, DistEntry* dep)
{
    if (dep->prev)
        dep->prev->next = dep->next;
    else
        *head = dep->next;
    if (dep->next)
        dep->next->prev = dep->prev;
    dep->next = dep->prev = nullptr;
    --*count;
}

// ---------------------------------------------------------------------------
// The dist table

// The low 24 bits of the monotonic clock start an entry's connection ids.
// STAND-IN: reads the platform's monotonic clock until the time layer's
// qrts_get_monotonic_time exists.
static Uint32 first_connection_id(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (Uint32)((Uint64)ts.tv_sec * 1000000000u + (Uint64)ts.tv_nsec) & 0xFFFFFF;
}

static HashValue atom_hash_value(Term atom) { return atom_tab(atom_val(atom))->slot.bucket.hvalue; }

// Lookup templates of both tables: only the key. The hash callbacks see
// templates only (the table rehashes by the stored hash values).
struct NodeEntryKey {
    Term sysname;
    Uint32 creation;
};

static HashValue dist_table_hash(void* tmpl) { return atom_hash_value(((DistEntryKey*)tmpl)->sysname); }

static int dist_table_cmp(void* tmpl, void* obj)
{
    return ((DistEntryKey*)tmpl)->sysname != ((DistEntry*)obj)->sysname;
}

// Under the table's write lock.
static void* dist_table_alloc(void* tmpl)
{
    const Uint payload = sizeof(DistEntry);
    MagicBinary* mb = (MagicBinary*)qrts_alloc(QRTS_ALC_T_DIST_ENTRY,
                                               offsetof(MagicBinary, magic_bin_data) + payload);
    mb->flags = QRTS_BIN_MAGIC;
    mb->apparent_size = payload;
    // Never referenced yet; the table's lock publishes the entry.
    mb->refc.store(-1, std::memory_order_relaxed);
    mb->orig_size = QRTS_MAGIC_BIN_EXTRA + payload;
    mb->destructor = qrts_dist_entry_destructor;
    qrts_make_magic_ref_in_array(mb->refn);
    mb->alloc_type = QRTS_ALC_T_DIST_ENTRY;

    DistEntry* dep = new (mb->magic_bin_data) DistEntry{};
    rwmutex_init(&dep->rwmtx, QTHR_RWMUTEX_UNKNOWN_LIVED, QTHR_LOCK_RANK_DIST_ENTRY);
    const qthr_mutex_opt qlock_opt = {QTHR_LOCK_RANK_DIST_ENTRY_QUEUE};
    if (int err = qthr_mutex_init_opt(&dep->qlock, &qlock_opt))
        qrts_thr_fatal_error(err, "initialize mutex");
    dep->sysname = ((DistEntryKey*)tmpl)->sysname;
    dep->creation = 0;
    // Relaxed: not yet visible to other threads.
    dep->input_handler.store(NIL, std::memory_order_relaxed);
    dep->cid = NIL;
    dep->connection_id = first_connection_id();
    dep->state = QRTS_DE_STATE_IDLE;
    state_list_push(&qrts_not_connected_dist_entries, &qrts_no_of_not_connected_dist_entries, dep);
    return dep;
}

// Under the table's write lock, for an entry whose count is -1.
static void dist_table_free(void* obj)
{
    DistEntry* dep = (DistEntry*)obj;
    QRTS_ASSERT(dep->state == QRTS_DE_STATE_IDLE);
    state_list_remove(&qrts_not_connected_dist_entries, &qrts_no_of_not_connected_dist_entries, dep);
    if (dep->cache)
        qrts_free(QRTS_ALC_T_DCACHE, dep->cache);
    Binary* bin = qrts_dist_entry_binary(dep);
    if (int err = qthr_rwmutex_destroy(&dep->rwmtx))
        qrts_thr_fatal_error(err, "destroy rwmutex");
    if (int err = qthr_mutex_destroy(&dep->qlock))
        qrts_thr_fatal_error(err, "destroy mutex");
    dep->~DistEntry();
    qrts_ref_bin_free(bin);
}

static void* table_meta_alloc(QrtsAlcType type, size_t size) { return qrts_alloc(type, size); }
static void table_meta_free(QrtsAlcType type, void* p) { qrts_free(type, p); }

DistEntry* qrts_find_or_insert_dist_entry(Term sysname)
{
    DistEntryKey tmpl{sysname};
    rlock(&qrts_dist_table_rwmtx);
    DistEntry* dep = (DistEntry*)hash_get(&qrts_dist_table, &tmpl);
    if (dep)
        dist_entry_take_ref(dep);
    runlock(&qrts_dist_table_rwmtx);
    if (dep)
        return dep;
    rwlock(&qrts_dist_table_rwmtx);
    // Another thread may have inserted it since: hash_put then finds it.
    dep = (DistEntry*)hash_put(&qrts_dist_table, &tmpl);
    dist_entry_take_ref(dep);
    rwunlock(&qrts_dist_table_rwmtx);
    return dep;
}

DistEntry* qrts_find_dist_entry(Term sysname)
{
    DistEntryKey tmpl{sysname};
    rlock(&qrts_dist_table_rwmtx);
    DistEntry* dep = (DistEntry*)hash_get(&qrts_dist_table, &tmpl);
    if (dep)
        dist_entry_revive(dep);
    runlock(&qrts_dist_table_rwmtx);
    return dep;
}

DistEntry* qrts_channel_no_to_dist_entry(Uint cno)
{
    if (cno == 0)
        return qrts_this_dist_entry;
    if (cno >= (Uint)atom_table_size())
        return nullptr;
    return qrts_find_dist_entry(make_atom(cno));
}

DistEntry* qrts_sysname_to_connected_dist_entry(Term sysname)
{
    if (sysname == qrts_this_dist_entry->sysname)
        return qrts_this_dist_entry;
    DistEntryKey tmpl{sysname};
    rlock(&qrts_dist_table_rwmtx);
    DistEntry* dep = (DistEntry*)hash_get(&qrts_dist_table, &tmpl);
    if (dep && is_nil(dep->cid))
        dep = nullptr;
    if (dep)
        dist_entry_revive(dep);
    runlock(&qrts_dist_table_rwmtx);
    return dep;
}

// ---------------------------------------------------------------------------
// State transitions, under the entry's write lock.

// The list an entry of that state and word is on.
static void state_list_of(QrtsDistEntryState state, Uint64 dflags, DistEntry*** head, int** count)
{
    switch (state) {
    case QRTS_DE_STATE_IDLE:
        *head = &qrts_not_connected_dist_entries;
        *count = &qrts_no_of_not_connected_dist_entries;
        return;
    case QRTS_DE_STATE_PENDING:
        *head = &qrts_pending_dist_entries;
        *count = &qrts_no_of_pending_dist_entries;
        return;
    case QRTS_DE_STATE_CONNECTED:
    case QRTS_DE_STATE_EXITING:
        break;
    }
    if (dflags & QRTS_DFLAG_VISIBLE) {
        *head = &qrts_visible_dist_entries;
        *count = &qrts_no_of_visible_dist_entries;
    } else {
        *head = &qrts_hidden_dist_entries;
        *count = &qrts_no_of_hidden_dist_entries;
    }
}

// Moves the entry from the list of its current state and word to that of
// the new ones, and sets them; under the dist table's write lock.
static void move_state(DistEntry* dep, QrtsDistEntryState state, Uint64 dflags)
{
    DistEntry** head;
    int* count;
    rwlock(&qrts_dist_table_rwmtx);
    state_list_of(dep->state, dep->dflags, &head, &count);
    state_list_remove(head, count, dep);
    dep->state = state;
    dep->dflags = dflags;
    state_list_of(state, dflags, &head, &count);
    state_list_push(head, count, dep);
    rwunlock(&qrts_dist_table_rwmtx);
}

void qrts_set_dist_entry_pending(DistEntry* dep)
{
    QRTS_ASSERT(dep->state == QRTS_DE_STATE_IDLE);
    dep->connection_id = (dep->connection_id + 1) & 0xFFFFFF;
    dep->mld = qrts_node_tab_mld_create_hook(dep->sysname, dep->connection_id);
    move_state(dep, QRTS_DE_STATE_PENDING, QRTS_DFLAGS_PENDING);
}

void qrts_set_dist_entry_connected(DistEntry* dep, Term cid, Uint64 dflags)
{
    QRTS_ASSERT(dep->state == QRTS_DE_STATE_PENDING);
    dflags &= ~QRTS_DFLAG_PENDING;
    if (dflags & QRTS_DFLAG_ATOM_CACHE) {
        if (!dep->cache)
            dep->cache = (Term*)qrts_alloc(QRTS_ALC_T_DCACHE, QRTS_DIST_CACHE_WORDS * sizeof(Term));
        // Both directions start empty on every connection.
        memset(dep->cache, 0, QRTS_DIST_CACHE_WORDS * sizeof(Term));
    }
    // Relaxed: the counters are statistics; the input handler is published
    // with the state by the locks.
    dep->in.store(0, std::memory_order_relaxed);
    dep->out.store(0, std::memory_order_relaxed);
    dep->input_handler.store(cid, std::memory_order_relaxed);
    // cid changes with both write locks held (see the structure).
    rwlock(&qrts_dist_table_rwmtx);
    dep->cid = cid;
    rwunlock(&qrts_dist_table_rwmtx);
    move_state(dep, QRTS_DE_STATE_CONNECTED, dflags);
}

void qrts_set_dist_entry_not_connected(DistEntry* dep)
{
    QRTS_ASSERT(dep->state == QRTS_DE_STATE_PENDING || dep->state == QRTS_DE_STATE_EXITING);
    rwlock(&qrts_dist_table_rwmtx);
    dep->cid = NIL;
    rwunlock(&qrts_dist_table_rwmtx);
    dep->opts = 0;
    move_state(dep, QRTS_DE_STATE_IDLE, 0);
}

// ---------------------------------------------------------------------------
// Distribution handles

Term qrts_build_dhandle(Term** hpp, OffHeap* off_heap, DistEntry* dep, Uint32 connection_id)
{
    MagicBinary* mb = qrts_binary_as_magic(qrts_dist_entry_binary(dep));
    // The entry's count follows its own scheme (a count of 0 means a
    // deletion is scheduled): take the reference that way and give back the
    // plain one qrts_mk_magic_ref adds. Relaxed: the caller holds a
    // reference, so the count stays above 1 meanwhile.
    qrts_ref_dist_entry(dep);
    const Term ref = qrts_mk_magic_ref(hpp, off_heap, mb);
    mb->refc.fetch_sub(1, std::memory_order_relaxed);
    off_heap->overhead += mb->orig_size / sizeof(Uint);
    Term* hp = *hpp;
    hp[0] = make_arityval(2);
    hp[1] = make_small(connection_id);
    hp[2] = ref;
    *hpp = hp + 3;
    return make_boxed(hp);
}

Term qrts_make_dhandle(process* p, DistEntry* dep, Uint32 connection_id)
{
    Term* hp = qrts_halloc(p, QRTS_DHANDLE_SIZE, 0);
    return qrts_build_dhandle(&hp, &p->off_heap, dep, connection_id);
}

DistEntry* qrts_dhandle_to_dist_entry(Term dhandle, Uint32* connection_id)
{
    if (!is_tuple_arity(dhandle, 2))
        return nullptr;
    const Term* t = tuple_val(dhandle);
    if (!is_small(t[1]))
        return nullptr;
    DistEntry* dep = (DistEntry*)qrts_magic_ref_data_of(t[2], qrts_dist_entry_destructor);
    if (!dep)
        return nullptr;
    *connection_id = (Uint32)unsigned_val(t[1]);
    return dep;
}

// ---------------------------------------------------------------------------
// The node table

static HashValue node_table_hash(void* tmpl)
{
    const NodeEntryKey* key = (const NodeEntryKey*)tmpl;
    return (atom_hash_value(key->sysname) + key->creation) * NODE_TABLE_HASH_MULTIPLIER;
}

static int node_table_cmp(void* tmpl, void* obj)
{
    const NodeEntryKey* key = (const NodeEntryKey*)tmpl;
    const NodeEntry* ne = (const NodeEntry*)obj;
    return key->sysname != ne->sysname || key->creation != ne->creation;
}

// Under the node table's write lock; takes the dist table's lock to find or
// insert the DistEntry (the one allowed nesting).
static void* node_table_alloc(void* tmpl)
{
    const NodeEntryKey* t = (const NodeEntryKey*)tmpl;
    NodeEntry* ne = new (qrts_alloc(QRTS_ALC_T_NODE_ENTRY, sizeof(NodeEntry))) NodeEntry{};
    // Relaxed: the table's lock publishes the entry.
    ne->refc.store(-1, std::memory_order_relaxed);
    ne->sysname = t->sysname;
    ne->creation = t->creation;
    ne->dist_entry = qrts_find_or_insert_dist_entry(t->sysname);
    return ne;
}

static void node_table_free(void* obj)
{
    NodeEntry* ne = (NodeEntry*)obj;
    DistEntry* dep = ne->dist_entry;
    ne->~NodeEntry();
    qrts_free(QRTS_ALC_T_NODE_ENTRY, ne);
    qrts_deref_dist_entry(dep);
}

NodeEntry* qrts_find_node(Term sysname, Uint32 creation)
{
    NodeEntryKey tmpl{sysname, creation};
    rlock(&qrts_node_table_rwmtx);
    NodeEntry* ne = (NodeEntry*)hash_get(&qrts_node_table, &tmpl);
    runlock(&qrts_node_table_rwmtx);
    return ne;
}

// The entry of the pair with a reference taken, this node's included.
static NodeEntry* find_or_insert_node_ref(Term sysname, Uint32 creation)
{
    NodeEntryKey tmpl{sysname, creation};
    rlock(&qrts_node_table_rwmtx);
    NodeEntry* ne = (NodeEntry*)hash_get(&qrts_node_table, &tmpl);
    if (ne)
        qrts_ref_node_entry(ne);
    runlock(&qrts_node_table_rwmtx);
    if (ne)
        return ne;
    rwlock(&qrts_node_table_rwmtx);
    ne = (NodeEntry*)hash_put(&qrts_node_table, &tmpl);
    qrts_ref_node_entry(ne);
    rwunlock(&qrts_node_table_rwmtx);
    return ne;
}

NodeEntry* qrts_find_or_insert_node(Term sysname, Uint32 creation)
{
    NodeEntry* self = qrts_this_node;
    if (self->sysname == sysname && self->creation == creation)
        return self;
    return find_or_insert_node_ref(sysname, creation);
}

static void schedule_delete_node(NodeEntry* ne)
{
    if (ne == qrts_this_node)
        return;
    const Sint64 delay = qrts_node_tab_delete_delay;
    if (delay == 0)
        qrts_try_delete_node(ne);
    else if (delay > 0)
        qrts_node_tab_timer_hook(delay, qrts_try_delete_node, ne);
}

void qrts_deref_node_entry(NodeEntry* ne)
{
    // acq_rel: the holder's use of the entry happens before its deletion.
    if (ne->refc.fetch_sub(1, std::memory_order_acq_rel) == 1)
        schedule_delete_node(ne);
}

void qrts_try_delete_node(void* arg)
{
    NodeEntry* ne = (NodeEntry*)arg;
    rwlock(&qrts_node_table_rwmtx);
    // Relaxed: the table's write lock orders it against every lookup that
    // could take a new reference.
    const Sint64 old = ne->refc.fetch_sub(1, std::memory_order_relaxed);
    if (old == 0) {
        NodeEntryKey key{ne->sysname, ne->creation};
        hash_erase(&qrts_node_table, &key);  // frees ne and drops its DistEntry reference
    }
    rwunlock(&qrts_node_table_rwmtx);
    // Referenced and released again during the delay: a new delay starts.
    if (old == 1)
        schedule_delete_node(ne);
}

Uint qrts_delayed_node_table_gc(void)
{
    const Sint64 ms = qrts_node_tab_delete_delay;
    if (ms < 0)
        return QRTS_NODE_TAB_DELAY_GC_INFINITY;
    return (Uint)((ms + 999) / 1000);
}

// ---------------------------------------------------------------------------
// This node

// Writes the name into the sysname buffer as the term printer writes it.
static void print_this_node_sysname(Term sysname)
{
    qrts_snprintf(qrts_this_node_sysname_BUFFER, QRTS_THIS_NODE_SYSNAME_SIZE, "%T", sysname);
}

Sint64 qrts_node_tab_delay_ms(int dd_sec)
{
    return dd_sec == QRTS_NODE_TAB_DELAY_GC_INFINITY ? -1 : (Sint64)dd_sec * 1000;
}

void qrts_debug_test_node_tab_delayed_delete(Sint64 ms)
{
    qrts_thr_progress_block();
    qrts_node_tab_delete_delay = ms < 0 ? qrts_node_tab_delete_delay_default : ms;
    qrts_thr_progress_unblock();
}

void qrts_init_node_tables(int dd_sec)
{
    qrts_node_tab_delete_delay = qrts_node_tab_delay_ms(dd_sec);
    qrts_node_tab_delete_delay_default = qrts_node_tab_delete_delay;
    rwmutex_init(&qrts_dist_table_rwmtx, QTHR_RWMUTEX_LONG_LIVED, QTHR_LOCK_RANK_DIST_TABLE);
    rwmutex_init(&qrts_node_table_rwmtx, QTHR_RWMUTEX_LONG_LIVED, QTHR_LOCK_RANK_NODE_TABLE);

    HashFunctions f;
    f.hash = dist_table_hash;
    f.cmp = dist_table_cmp;
    f.alloc = dist_table_alloc;
    f.free = dist_table_free;
    f.meta_alloc = table_meta_alloc;
    f.meta_free = table_meta_free;
    f.meta_print = qrts_print;
    hash_init(QRTS_ALC_T_DIST_TAB, &qrts_dist_table, "dist_table", NODE_TABLES_INITIAL_BUCKETS, f);

    f.hash = node_table_hash;
    f.cmp = node_table_cmp;
    f.alloc = node_table_alloc;
    f.free = node_table_free;
    hash_init(QRTS_ALC_T_NODE_TAB, &qrts_node_table, "node_table", NODE_TABLES_INITIAL_BUCKETS, f);

    qrts_not_connected_dist_entries = qrts_pending_dist_entries = nullptr;
    qrts_visible_dist_entries = qrts_hidden_dist_entries = nullptr;
    qrts_no_of_not_connected_dist_entries = qrts_no_of_pending_dist_entries = 0;
    qrts_no_of_visible_dist_entries = qrts_no_of_hidden_dist_entries = 0;

    // Single-threaded: no locks.
    NodeEntryKey tmpl{am_nonode_at_nohost, 0};
    qrts_this_node = (NodeEntry*)hash_put(&qrts_node_table, &tmpl);
    qrts_this_node->refc.store(1, std::memory_order_relaxed);
    qrts_this_dist_entry = qrts_ref_dist_entry(qrts_this_node->dist_entry);
    print_this_node_sysname(am_nonode_at_nohost);
}

void qrts_set_this_node(Term sysname, Uint32 creation)
{
    NodeEntry* old = qrts_this_node;
    // The old entry goes at once when nothing else refers to it (the old
    // incarnation's identifiers are gone).
    if (old->refc.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        rwlock(&qrts_node_table_rwmtx);
        // Relaxed: under the write lock; erasing wants the count -1.
        old->refc.store(-1, std::memory_order_relaxed);
        NodeEntryKey key{old->sysname, old->creation};
        hash_erase(&qrts_node_table, &key);
        rwunlock(&qrts_node_table_rwmtx);
    }
    qrts_deref_dist_entry(qrts_this_dist_entry);

    NodeEntry* ne = find_or_insert_node_ref(sysname, creation);
    qrts_this_node = ne;
    qrts_this_dist_entry = qrts_ref_dist_entry(ne->dist_entry);
    qrts_this_dist_entry->creation = creation;
    print_this_node_sysname(sysname);
}

// ---------------------------------------------------------------------------
// Sizes and listings

struct CacheCount {
    Uint caches;
};

static void count_cache(void* obj, void* arg)
{
    if (((DistEntry*)obj)->cache)
        ((CacheCount*)arg)->caches++;
}

Uint qrts_dist_table_size(void)
{
    const bool lock = stats_take_lock();
    if (lock)
        rlock(&qrts_dist_table_rwmtx);
    CacheCount cc{0};
    hash_foreach(&qrts_dist_table, count_cache, &cc);
    const Uint size = (Uint)qrts_dist_table.nobjs * sizeof(DistEntry) + (Uint)hash_table_sz(&qrts_dist_table) +
                      cc.caches * QRTS_DIST_CACHE_WORDS * sizeof(Term);
    if (lock)
        runlock(&qrts_dist_table_rwmtx);
    return size;
}

Uint qrts_node_table_size(void)
{
    const bool lock = stats_take_lock();
    if (lock)
        rlock(&qrts_node_table_rwmtx);
    const Uint size = (Uint)qrts_node_table.nobjs * sizeof(NodeEntry) + (Uint)hash_table_sz(&qrts_node_table);
    if (lock)
        runlock(&qrts_node_table_rwmtx);
    return size;
}

static void table_info(PrintTarget to, void* arg, HashTable* table, qthr_rwmutex* mtx)
{
    const bool lock = stats_take_lock();
    if (lock)
        rlock(mtx);
    hash_info(to, arg, table);
    if (lock)
        runlock(mtx);
}

void qrts_dist_table_info(PrintTarget to, void* arg) { table_info(to, arg, &qrts_dist_table, &qrts_dist_table_rwmtx); }

void qrts_node_table_info(PrintTarget to, void* arg) { table_info(to, arg, &qrts_node_table, &qrts_node_table_rwmtx); }

struct NodeInfoWalk {
    PrintTarget to;
    void* arg;
    Term sysname;
    int printed;
    int walked;
};

static void print_node_entry(void* obj, void* warg)
{
    const NodeEntry* ne = (const NodeEntry*)obj;
    NodeInfoWalk* w = (NodeInfoWalk*)warg;
    w->walked++;
    if (!is_nil(w->sysname) && ne->sysname != w->sysname)
        return;
    if (w->printed == 0)
        qrts_print(w->to, w->arg, "Creation:");
    if (is_nil(w->sysname))
        qrts_print(w->to, w->arg, "Name: %T ", ne->sysname);
    qrts_print(w->to, w->arg, " %u", (unsigned)ne->creation);
    w->printed++;
}

void qrts_print_node_info(PrintTarget to, void* arg, Term sysname, int* no_sysname, int* no_total)
{
    NodeInfoWalk w{to, arg, sysname, 0, 0};
    const bool lock = stats_take_lock();
    if (lock)
        rlock(&qrts_node_table_rwmtx);
    hash_foreach(&qrts_node_table, print_node_entry, &w);
    if (lock)
        runlock(&qrts_node_table_rwmtx);
    if (w.printed)
        qrts_print(to, arg, "\n");
    if (no_sysname)
        *no_sysname = w.printed;
    if (no_total)
        *no_total = w.walked;
}
