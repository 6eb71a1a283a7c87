// Registered names over the generic hash table, guarded by one read/write
// lock taken before any process or port lock.
#include "drux/proc/qrts_register.h"

#include <atomic>

#include "drux/proc/qrts_proc_lock.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"
#include "drux/trace/qrts_crash_dump.h"
#include "drux/trace/qrts_trace.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

#define REG_TABLE_INITIAL_SIZE 10

static HashTable process_reg;
static qthr_rwmutex regtab_rwmtx;

qthr_atomic32 qrts_logger_registered;
// The table's size in bytes, stored after each change under the write lock:
// the memory statistics read it while their caller holds process locks,
// which come after the table lock.
static std::atomic<Uint> process_reg_bytes;

// ---------------------------------------------------------------------------
// The table

static HashValue reg_hash(void* tmpl) { return (HashValue)atom_val(((QrtsRegProc*)tmpl)->name); }

static int reg_cmp(void* tmpl, void* obj) { return ((QrtsRegProc*)tmpl)->name != ((QrtsRegProc*)obj)->name; }

static void* reg_alloc(void* tmpl)
{
    QrtsRegProc* t = (QrtsRegProc*)tmpl;
    QrtsRegProc* r = (QrtsRegProc*)qrts_alloc(QRTS_ALC_T_REG_PROC, sizeof(QrtsRegProc));
    r->p = t->p;
    r->pt = t->pt;
    r->name = t->name;
    return r;
}

static void reg_free(void* obj) { qrts_free(QRTS_ALC_T_REG_PROC, obj); }

static void* reg_meta_alloc(QrtsAlcType type, size_t size) { return qrts_alloc(type, size); }

static void reg_meta_free(QrtsAlcType type, void* ptr) { qrts_free(type, ptr); }

void init_register_table(void)
{
    qthr_rwmutex_opt opt = QTHR_RWMUTEX_OPT_DEFAULT_INITER;
    opt.type = QTHR_RWMUTEX_TYPE_FREQUENT_READ;
    opt.lived = QTHR_RWMUTEX_LONG_LIVED;
    opt.rank = QTHR_LOCK_RANK_REG_TAB;
    if (int err = qthr_rwmutex_init_opt(&regtab_rwmtx, &opt))
        qrts_thr_fatal_error(err, "initialize rwmutex");
    const HashFunctions f = {.hash = reg_hash,
                             .cmp = reg_cmp,
                             .alloc = reg_alloc,
                             .free = reg_free,
                             .meta_alloc = reg_meta_alloc,
                             .meta_free = reg_meta_free,
                             .meta_print = qrts_print};
    hash_init(QRTS_ALC_T_REG_TAB, &process_reg, "process_reg", REG_TABLE_INITIAL_SIZE, f);
    // Relaxed: start-up, before any other thread exists.
    process_reg_bytes.store((Uint)hash_table_sz(&process_reg), std::memory_order_relaxed);
}

static QrtsRegProc* reg_lookup(Term name)
{
    QrtsRegProc tmpl;
    tmpl.name = name;
    return (QrtsRegProc*)hash_get(&process_reg, &tmpl);
}

// ---------------------------------------------------------------------------
// The lock dance: the table lock for a caller holding c_p_locks on c_p (c_p
// may be null) and possibly the lock of port `held`: the table comes before
// both, so a caller that holds them takes it only by trylock, and when it is
// busy lets them go, waits, and takes them back (process locks, then the
// port). Returns the process locks let go and taken back on the way; the
// caller must read again what they guard.

static Uint32 reg_read_lock(process* c_p, Uint32 c_p_locks)
{
    if (!c_p || !c_p_locks) {
        qthr_rwmutex_rlock(&regtab_rwmtx);
        return 0;
    }
    if (qthr_rwmutex_tryrlock(&regtab_rwmtx) == 0)
        return 0;
    qrts_proc_unlock(c_p, c_p_locks);
    qthr_rwmutex_rlock(&regtab_rwmtx);
    qrts_proc_lock(c_p, c_p_locks);
    return c_p_locks;
}

static Uint32 reg_write_lock(process* c_p, Uint32 c_p_locks, Port* held = nullptr)
{
    if (!c_p)
        c_p_locks = 0;
    if (!c_p_locks && !held) {
        qthr_rwmutex_rwlock(&regtab_rwmtx);
        return 0;
    }
    if (qthr_rwmutex_tryrwlock(&regtab_rwmtx) == 0)
        return 0;
    if (held)
        qrts_reg_port_unlock(held);
    if (c_p_locks)
        qrts_proc_unlock(c_p, c_p_locks);
    qthr_rwmutex_rwlock(&regtab_rwmtx);
    if (c_p_locks)
        qrts_proc_lock(c_p, c_p_locks);
    if (held)
        qrts_reg_port_lock(held);
    return c_p_locks;
}

static void reg_read_unlock(void) { qthr_rwmutex_runlock(&regtab_rwmtx); }

static void reg_write_unlock(void)
{
    // Relaxed: a statistic; readers want a recent value, not an ordering.
    process_reg_bytes.store((Uint)hash_table_sz(&process_reg), std::memory_order_relaxed);
    qthr_rwmutex_rwunlock(&regtab_rwmtx);
}

// ---------------------------------------------------------------------------
// Registration

static int register_port(process* c_p, Term name, Term id)
{
    // The port's state is checked before the table lock is taken: a closing
    // port never waits for it.
    if (!qrts_reg_port_lookup_open(id))
        return 0;
    qthr_rwmutex_rwlock(&regtab_rwmtx);
    Port* pt = qrts_reg_port_lookup_lock_open(id);
    int res = 0;
    if (!pt) {
        // Closed meanwhile.
    } else if (*qrts_reg_port_name_field(pt)) {
        c_p->fvalue = am_registered_name;
    } else {
        QrtsRegProc tmpl = {{nullptr, 0}, nullptr, pt, name};
        QrtsRegProc* r = (QrtsRegProc*)hash_put(&process_reg, &tmpl);
        if (r->pt == pt) {
            qrts_reg_port_trace(pt, am_register, name);
            *qrts_reg_port_name_field(pt) = r;
            res = 1;
        }
    }
    reg_write_unlock();
    if (pt)
        qrts_reg_port_unlock(pt);
    return res;
}

int qrts_register_name(process* c_p, Term name, Term id)
{
    c_p->fvalue = am_none;
    if (!is_atom(name) || name == am_undefined)
        return 0;

    process* rp;
    if (c_p->id == id) {
        reg_write_lock(c_p, QRTS_PROC_LOCK_MAIN);
        rp = c_p;
    } else if (is_internal_port(id)) {
        qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
        int res = register_port(c_p, name, id);
        qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
        return res;
    } else if (is_internal_pid(id)) {
        qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
        qthr_rwmutex_rwlock(&regtab_rwmtx);
        rp = qrts_pid2proc(nullptr, 0, id, QRTS_PROC_LOCK_MAIN);
        if (!rp) {
            c_p->fvalue = am_notalive;
            reg_write_unlock();
            qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
            return 0;
        }
    } else {
        return 0;
    }

    int res = 0;
    if (rp->reg_name) {
        c_p->fvalue = am_registered_name;
    } else {
        QrtsRegProc tmpl = {{nullptr, 0}, rp, nullptr, name};
        QrtsRegProc* r = (QrtsRegProc*)hash_put(&process_reg, &tmpl);
        if (r->p == rp) {
            if (rp->trace_flags & QRTS_TRACE_FLAG_PROCS)
                trace_proc(c_p, QRTS_PROC_LOCK_MAIN, rp, am_register, name);
            rp->reg_name = r;
            if (name == am_logger)
                qthr_atomic32_inc(&qrts_logger_registered);
            res = 1;
        }
    }
    reg_write_unlock();
    if (rp != c_p) {
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
        qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
    }
    return res;
}

// ---------------------------------------------------------------------------
// Lookup

Term qrts_whereis_name_to_id(process* c_p, Term name)
{
    reg_read_lock(c_p, c_p ? QRTS_PROC_LOCK_MAIN : 0);
    QrtsRegProc* r = reg_lookup(name);
    Term res = am_undefined;
    if (r)
        res = r->p ? r->p->id : qrts_reg_port_id(r->pt);
    reg_read_unlock();
    return res;
}

// The process of entry r (or null) with need_locks taken as
// qrts_whereis_name gives it; the table lock is held.
static process* whereis_locked_process(process* c_p, Uint32 c_p_locks, QrtsRegProc* r, Uint32 need_locks, int flags)
{
    process* rp = r ? r->p : nullptr;
    if (!rp)
        return nullptr;
    Uint32 taken = 0;
    if (need_locks) {
        taken = rp == c_p ? need_locks & ~c_p_locks : need_locks;
        qrts_proc_safelock(c_p, c_p_locks, c_p_locks, rp, rp == c_p ? c_p_locks : 0, need_locks);
    }
    if (!(flags & QRTS_REG_FLG_ALLOW_EXITING) && (qrts_proc_read_state(rp) & QRTS_PSFLG_EXITING)) {
        if (taken)
            qrts_proc_unlock(rp, taken);
        return nullptr;
    }
    if (flags & QRTS_REG_FLG_INC_REFC)
        qrts_proc_inc_refc(rp);
    return rp;
}

void qrts_whereis_name(process* c_p, Uint32 c_p_locks, Term name, process** proc, Uint32 need_locks, int flags,
                       Port** port, int lock_port)
{
    reg_read_lock(c_p, c_p_locks);
    QrtsRegProc* r = reg_lookup(name);
    if (proc)
        *proc = whereis_locked_process(c_p, c_p_locks, r, need_locks, flags);
    if (port) {
        // The port comes after the table and the process locks: it may be
        // waited for here, and the table keeps it named meanwhile.
        *port = r ? r->pt : nullptr;
        if (*port && lock_port)
            qrts_reg_port_lock(*port);
    }
    reg_read_unlock();
}

process* qrts_whereis_process(process* c_p, Uint32 c_p_locks, Term name, Uint32 need_locks, int flags)
{
    process* rp;
    qrts_whereis_name(c_p, c_p_locks, name, &rp, need_locks, flags, nullptr, 0);
    return rp;
}

// ---------------------------------------------------------------------------
// Unregistration

int qrts_unregister_name(process* c_p, Uint32 c_p_locks, Port* port, Term name)
{
    reg_write_lock(c_p, c_p_locks, port);
    Port* locked = port;  // the port this call holds locked now: one at a time
    Term key = name;
    if (key == THE_NON_VALUE)
        key = c_p->reg_name ? c_p->reg_name->name : NIL;
    QrtsRegProc* r = key != NIL ? reg_lookup(key) : nullptr;
    if (r) {
        if (Port* pt = r->pt) {
            if (pt != locked) {
                if (locked)
                    qrts_reg_port_unlock(locked);
                qrts_reg_port_lock(pt);
                locked = pt;
            }
            *qrts_reg_port_name_field(pt) = nullptr;
            qrts_reg_port_trace(pt, am_unregister, key);
        } else {
            // Process locks come before a port's.
            if (locked) {
                qrts_reg_port_unlock(locked);
                locked = nullptr;
            }
            process* rp = r->p;
            qrts_proc_safelock(c_p, c_p_locks, c_p_locks, rp, rp == c_p ? c_p_locks : 0, QRTS_PROC_LOCK_MAIN);
            rp->reg_name = nullptr;
            if (key == am_logger)
                qthr_atomic32_dec(&qrts_logger_registered);
            if (rp->trace_flags & QRTS_TRACE_FLAG_PROCS)
                trace_proc(c_p, c_p_locks, rp, am_unregister, key);
            if (rp != c_p)
                qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
        }
        QrtsRegProc tmpl;
        tmpl.name = key;
        hash_erase(&process_reg, &tmpl);
    }
    reg_write_unlock();
    if (locked != port) {
        if (locked)
            qrts_reg_port_unlock(locked);
        if (port)
            qrts_reg_port_lock(port);
    }
    return r != nullptr;
}

// ---------------------------------------------------------------------------
// Listing and statistics

struct NameList {
    Term* hp;
    Term list;
};

static void cons_name(void* obj, void* arg)
{
    NameList* nl = (NameList*)arg;
    nl->list = CONS(nl->hp, ((QrtsRegProc*)obj)->name, nl->list);
    nl->hp += 2;
}

Term registered_0(process* c_p, Term* args, QrtsCodePtr I)
{
    reg_read_lock(c_p, QRTS_PROC_LOCK_MAIN);
    NameList nl = {nullptr, NIL};
    if (process_reg.nobjs > 0) {
        nl.hp = qrts_halloc(c_p, 2 * (Uint)process_reg.nobjs, 0);
        hash_foreach(&process_reg, cons_name, &nl);
    }
    reg_read_unlock();
    return nl.list;
}

Uint process_reg_sz(void)
{
    // Relaxed: as where it is stored.
    return process_reg_bytes.load(std::memory_order_relaxed);
}

void register_info(PrintTarget to, void* to_arg)
{
    bool lock = !qrts_is_crash_dumping();
    if (lock)
        qthr_rwmutex_rlock(&regtab_rwmtx);
    hash_info(to, to_arg, &process_reg);
    if (lock)
        reg_read_unlock();
}
