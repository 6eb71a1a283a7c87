// The registry of named tables: a power-of-two array of buckets, found by
// the name's atom index, each guarded by one of 256 striped read/write locks
// of the frequent-read kind.
#include <cstring>

#include "drux/db/qrts_db_internal.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

#define DB_NAME_LOCKS 256

// A bucket: empty (table null); one table (the name, the table); or several
// (the small integer n >= 2, a vector of n pairs of memory type
// db_named_table_entry). Guarded by meta_name_tab_rwlocks[index & 255].
struct DbNamedEntry {
    Term word;
    UWord data;
};
struct DbNamedPair {
    Term name;
    DbTable* tb;
};

// Written at start-up only.
static DbNamedEntry* db_named_tables QRTS_LOW_WRITE;
static Uint db_named_tables_mask QRTS_LOW_WRITE;
static qthr_rwmutex meta_name_tab_rwlocks[DB_NAME_LOCKS];

// Read by every lookup by name, written rarely: a cache line of its own.
QRTS_CACHE_ALIGNED std::atomic<Uint64> db_name_removals;
constinit thread_local DbNameCache db_name_cache = {THE_NON_VALUE, nullptr, 0};

static DbNamedEntry* db_bucket(Term name) { return &db_named_tables[atom_val(name) & db_named_tables_mask]; }
static DbNamedPair* db_vector(DbNamedEntry* b) { return (DbNamedPair*)b->data; }
static bool db_bucket_is_vector(DbNamedEntry* b) { return is_small(b->word); }

qthr_rwmutex* db_name_lock(Term name)
{
    return &meta_name_tab_rwlocks[(atom_val(name) & db_named_tables_mask) & (DB_NAME_LOCKS - 1)];
}

Uint db_named_table_buckets(void) { return db_named_tables_mask + 1; }

void db_names_init(Uint buckets)
{
    for (int i = 0; i < DB_NAME_LOCKS; i++) {
        qthr_rwmutex_opt opt = {QTHR_RWMUTEX_TYPE_FREQUENT_READ, QTHR_RWMUTEX_LONG_LIVED, qrts_qts_rwmtx_spin_count,
                                -1, QTHR_LOCK_RANK_QTS_NAME_TAB, (Uint32)i};
        int res = qthr_rwmutex_init_opt(&meta_name_tab_rwlocks[i], &opt);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize rwmutex");
    }
    db_named_tables_mask = buckets - 1;
    db_named_tables = (DbNamedEntry*)qrts_alloc(QRTS_ALC_T_DB_TABS, buckets * sizeof(DbNamedEntry));
    qrts_qts_misc_mem_add((Sint)(buckets * sizeof(DbNamedEntry)));
    for (Uint i = 0; i < buckets; i++)
        db_named_tables[i] = DbNamedEntry{NIL, 0};
}

DbTable* db_name_lookup(Term name)
{
    DbNamedEntry* b = db_bucket(name);
    if (!db_bucket_is_vector(b))
        return b->data && b->word == name ? (DbTable*)b->data : nullptr;
    DbNamedPair* v = db_vector(b);
    for (Sint i = 0; i < signed_val(b->word); i++)
        if (v[i].name == name)
            return v[i].tb;
    return nullptr;
}

static void db_name_wlock(Term name, int name_locked)
{
    if (!name_locked && db_smp)
        qthr_rwmutex_rwlock(db_name_lock(name));
}

static void db_name_wunlock(Term name, int name_locked)
{
    if (!name_locked && db_smp)
        qthr_rwmutex_rwunlock(db_name_lock(name));
}

int db_name_insert(Term name, DbTable* tb, int name_locked)
{
    db_name_wlock(name, name_locked);
    int inserted = 0;
    if (!db_name_lookup(name)) {
        DbNamedEntry* b = db_bucket(name);
        if (!b->data) {
            *b = DbNamedEntry{name, (UWord)tb};
        } else if (!db_bucket_is_vector(b)) {
            DbNamedPair* v = (DbNamedPair*)qrts_alloc(QRTS_ALC_T_DB_NAMED_TABLE_ENTRY, 2 * sizeof(DbNamedPair));
            qrts_qts_misc_mem_add(2 * sizeof(DbNamedPair));
            v[0] = DbNamedPair{name, tb};
            v[1] = DbNamedPair{b->word, (DbTable*)b->data};
            *b = DbNamedEntry{make_small(2), (UWord)v};
        } else {
            Sint n = signed_val(b->word);
            DbNamedPair* v = (DbNamedPair*)qrts_realloc(QRTS_ALC_T_DB_NAMED_TABLE_ENTRY, db_vector(b),
                                                         (Uint)(n + 1) * sizeof(DbNamedPair));
            qrts_qts_misc_mem_add(sizeof(DbNamedPair));
            v[n] = DbNamedPair{name, tb};
            *b = DbNamedEntry{make_small(n + 1), (UWord)v};
        }
        inserted = 1;
    }
    db_name_wunlock(name, name_locked);
    return inserted;
}

// Takes the name lock for writing while the table's write lock is held:
// without waiting when it can, else after letting the table lock go, so that
// the name lock is always taken before the table lock.
static void db_name_wlock_under_table(DbTable* tb, Term name)
{
    qthr_rwmutex* lock = db_name_lock(name);
    if (qthr_rwmutex_tryrwlock(lock) == 0)
        return;
    db_table_unlock(tb, DB_LOCK_WRITE);
    qthr_rwmutex_rwlock(lock);
    db_table_lock(tb, DB_LOCK_WRITE);
}

int db_name_remove(DbTable* tb, int name_locked)
{
    Term name = tb->name;
    if (!name_locked && db_smp)
        db_name_wlock_under_table(tb, name);
    DbNamedEntry* b = db_bucket(name);
    int removed = 0;
    if (!db_bucket_is_vector(b)) {
        if (b->data == (UWord)tb && b->word == name) {
            *b = DbNamedEntry{NIL, 0};
            removed = 1;
        }
    } else {
        Sint n = signed_val(b->word);
        DbNamedPair* v = db_vector(b);
        for (Sint i = 0; i < n; i++) {
            if (v[i].name != name || v[i].tb != tb)
                continue;
            if (n == 2) {
                DbNamedPair rest = v[1 - i];
                qrts_free(QRTS_ALC_T_DB_NAMED_TABLE_ENTRY, v);
                qrts_qts_misc_mem_add(-2 * (Sint)sizeof(DbNamedPair));
                *b = DbNamedEntry{rest.name, (UWord)rest.tb};
            } else {
                v[i] = v[n - 1];
                v = (DbNamedPair*)qrts_realloc(QRTS_ALC_T_DB_NAMED_TABLE_ENTRY, v, (Uint)(n - 1) * sizeof(DbNamedPair));
                qrts_qts_misc_mem_add(-(Sint)sizeof(DbNamedPair));
                *b = DbNamedEntry{make_small(n - 1), (UWord)v};
            }
            removed = 1;
            break;
        }
    }
    // Relaxed: the table's write lock, held here and released after, orders
    // the count before every later holder of the table lock.
    if (removed)
        db_name_removals.fetch_add(1, std::memory_order_relaxed);
    db_name_wunlock(name, name_locked);
    return removed;
}

Term qrts_qts_colliding_names(process* p, Term name, Uint n)
{
    Term* hp = qrts_halloc(p, 2 * n, 0);
    Term list = NIL;
    Uint own = atom_val(name);
    for (Uint ix = own & db_named_tables_mask; n > 0; ix += db_named_tables_mask + 1) {
        if (ix == own)
            continue;
        if (!qrts_atom_make_until(ix))
            return THE_NON_VALUE;
        list = qrts_bld_cons(&hp, nullptr, make_atom(ix), list);
        n--;
    }
    return list;
}
