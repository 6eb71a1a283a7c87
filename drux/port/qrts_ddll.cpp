// Dynamic driver loading (see qrts_ddll.h).
#include "drux/port/qrts_ddll.h"

#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/port/qrts_port.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_filename.h"
#include "drux/term/qrts_iolist.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "sys/common/qrts_sys_text.h"
#include "sys/posix/qrts_exit.h"
#include "sys/unix/qrts_sys_ddll.h"

// Loads driver libraries at run time, tracks which processes use or wait for them, and unloads or
// replaces them once nobody holds them. A driver with a handle came from a library; the handle
// carries the library, a status and a list of process entries, which the built-in functions change
// under the driver list's write lock. They let go of the caller's main lock first and build the
// answer after taking it back. When a handle's reference count drops to 0, unload_op is scheduled;
// it closes the library and, by status, frees the handle or loads the new library into it. Waiting
// processes hear of the outcome as their entries are removed.
enum DdllStatus {
    DDLL_STATUS_LOADED = 0,
    DDLL_STATUS_UNLOAD = 1,
    DDLL_STATUS_FORCE_UNLOAD = 2,
    DDLL_STATUS_RELOAD = 3,
    DDLL_STATUS_FORCE_RELOAD = 4,
    DDLL_STATUS_PERMANENT = 5,
};

// What a process waits for, or that it uses the driver.
enum { AWAIT_NONE = 0, AWAIT_UNLOAD = 1, AWAIT_UNLOAD_ONLY = 2, AWAIT_LOAD = 3 };
#define PROC_ENTRY_NO_REF 0x1  // a user entry that holds no reference

// One use or one wait of a process, so a process that loads a driver twice has two entries. The
// process pointer is a plain one: qrts_ddll_process_exited takes the entries out when the process
// exits.
struct QrtsDdllProcEntry {
    process* proc;
    // One of the AWAIT_ values. AWAIT_NONE marks a user of the driver; the others mark a monitor
    // and are the entries that are sent a message when removed with an event.
    Uint awaiting;
    Uint flags;
    Uint32 ref[3];  // of a monitor
    QrtsDdllProcEntry* next;
};

#define HANDLE_FLAG_KILL_PORTS 0x1

// Shared by the driver's users, its monitors and a pending reload. The handle outlives the library
// during a reload: unload_op closes the old one and fills the same handle again, so user entries
// and load monitors carry over.
struct QrtsDdllHandle {
    // Null between the close of the old library and a successful reload.
    void* lib;
    QrtsDdllProcEntry* procs;
    // References, not users: an entry marked PROC_ENTRY_NO_REF is a user without one, and
    // kill_driver_ports holds one for a while. Reaching 0 schedules unload_op.
    qthr_atomic refc;
    // Kept apart from refc; it decides whether ports must be killed at an unload or reload, and it
    // is what the port_count item reports.
    qthr_atomic32 port_count;
    int flags;
    // A DdllStatus, or -1 while the very first load is still being tried.
    int status;
    char* full_path;
    // Not null exactly while a reload is pending, which is what cancel_reload tests. It is an own
    // copy, like the driver name beside it.
    char* reload_full_path;
    char* reload_driver_name;
    int reload_flags;
};

// Indexed by the negated error code, so slot 3 belongs to code -3.
static Term am_error_atoms[9];

void qrts_init_ddll(void)
{
    // The atoms are stored in the order of the list, while error_term and the error formatting
    // index by code. The list must therefore run from 0 downwards without gaps, and may not
    // outgrow the array.
    int i = 0;
#define QRTS_DDLL_ERROR_X(code, atom, text) \
    am_error_atoms[i++] = qrts_atom_put((const byte*)#atom, (Sint)strlen(#atom), QRTS_ATOM_ENC_7BIT_ASCII, 1);
    QRTS_DDLL_ERROR_LIST(QRTS_DDLL_ERROR_X)
#undef QRTS_DDLL_ERROR_X
}

// Codes of the list have their own text; any other code is passed to the system loader's error
// lookup.
const char* qrts_ddll_error(int code)
{
    switch (code) {
#define QRTS_DDLL_ERROR_X(c, atom, text) \
    case c:                              \
        return text;
        QRTS_DDLL_ERROR_LIST(QRTS_DDLL_ERROR_X)
#undef QRTS_DDLL_ERROR_X
    default:
        return qrts_sys_ddll_error(code);
    }
}

// ---------------------------------------------------------------------------
// References

static void unload_op(void* arg);

void qrts_ddll_reference_driver(QrtsDdllHandle* dh)
{
    if (!dh)
        return;
    // A count at 0 takes 2: one for the taker, one that the unload already
    // scheduled consumes. No barrier: the count decides only the unload.
    Sint old = qthr_atomic_read(&dh->refc);
    // A failed exchange returns the count it saw, and the wanted value is worked out again from
    // that. If two takers meet at 0, the first stores 2; the second sees 2 and stores 3, so the
    // extra one for the scheduled unload is added just once.
    for (;;) {
        Sint want = old == 0 ? 2 : old + 1;
        Sint seen = qthr_atomic_cmpxchg_mb(&dh->refc, want, old);
        if (seen == old)
            return;
        old = seen;
    }
}

// Only for a caller that knows the count is above 0. From 0 this would give 1, without the extra
// one that an already scheduled unload takes off.
void qrts_ddll_reference_referenced_driver(QrtsDdllHandle* dh)
{
    if (dh)
        qthr_atomic_inc(&dh->refc);  // no barrier: the caller holds one
}

// The unload is scheduled and not run here because unload_op takes the list's write lock, which
// callers such as qrts_ddll_process_exited are holding at this point.
void qrts_ddll_dereference_driver(QrtsDdllHandle* dh)
{
    // Release: the holder is done before the unload may run.
    if (dh && qthr_atomic_dec_read_relb(&dh->refc) == 0)
        qrts_schedule_misc_op(unload_op, dh);
}

void qrts_ddll_increment_port_count(QrtsDdllHandle* dh)
{
    if (dh)
        qthr_atomic32_inc(&dh->port_count);  // no barrier: a count
}

void qrts_ddll_decrement_port_count(QrtsDdllHandle* dh)
{
    if (dh)
        qthr_atomic32_dec(&dh->port_count);  // no barrier: a count
}

// False only in the two forced states, where the ports are being killed. A plain pending unload or
// reload still answers true, and so does a null handle, which is a driver linked into the system.
bool qrts_ddll_driver_ok(QrtsDdllHandle* dh)
{
    return !dh || (dh->status != DDLL_STATUS_FORCE_UNLOAD && dh->status != DDLL_STATUS_FORCE_RELOAD);
}

// ---------------------------------------------------------------------------
// Messages: {UP | DOWN, Ref, driver, Name, Event}

static void notify(process* p, const Uint32 ref[3], Term tag, Term name, Term event)
{
    Uint words = REF_THING_SIZE + 6 + (is_immed(event) ? 0 : 3);
    // Starts at 0 to say that none of the receiver's locks are held; locks that the allocation
    // reports back are released after the message is queued.
    Uint32 locks = 0;
    Term* hp;
    OffHeap* ohp;
    qmb_mesg* m = qrts_alloc_message_for(p, &locks, words, &hp, &ohp);
    RefThing* rt = (RefThing*)hp;
    rt->header = REF_THING_HEADER;
    rt->marker = QRTS_REF_MARKER;
    memcpy(rt->num, ref, sizeof(rt->num));
    Term r = make_boxed(hp);
    hp += REF_THING_SIZE;
    if (!is_immed(event)) {
        Term* ep = tuple_val(event);
        event = qrts_tuple2(hp, ep[1], ep[2]);
        hp += 3;
    }
    Term msg = qrts_bld_tuple(&hp, nullptr, 5, tag, r, am_driver, name, event);
    qrts_queue_message(p, locks, m, msg, am_system);
    if (locks)
        qrts_proc_unlock(p, locks);
}

// Pushes the entry at the head, so the list runs newest first. The ref is left unset: whoever adds
// a monitor must fill it in, and an event may only be sent to entries that have one.
static QrtsDdllProcEntry* add_entry(QrtsDdllHandle* dh, process* p, Uint awaiting, Uint flags)
{
    QrtsDdllProcEntry* pe = (QrtsDdllProcEntry*)qrts_alloc(QRTS_ALC_T_DDLL_PROCESSES, sizeof(QrtsDdllProcEntry));
    pe->proc = p;
    pe->awaiting = awaiting;
    pe->flags = flags;
    pe->next = dh->procs;
    dh->procs = pe;
    return pe;
}

// Removes the entries the predicate picks, telling each its event when one
// is given (THE_NON_VALUE: silently); returns the count removed.
template <typename Pick>
static int remove_entries(QrtsDdllHandle* dh, Pick pick, Term tag, Term name, Term event)
{
    int n = 0;
    // Walks by the address of the link, so the head needs no special case. After a removal pp
    // stays put: with A, B, C and a predicate picking A and B, the head link goes to B, then to C,
    // and only then does pp move on.
    for (QrtsDdllProcEntry** pp = &dh->procs; *pp;) {
        QrtsDdllProcEntry* pe = *pp;
        if (!pick(pe)) {
            pp = &pe->next;
            continue;
        }
        *pp = pe->next;
        if (event != THE_NON_VALUE)
            notify(pe->proc, pe->ref, tag, name, event);
        qrts_free(QRTS_ALC_T_DDLL_PROCESSES, pe);
        n++;
    }
    return n;
}

// Finds the newest of the process's user entries. An unload takes away just this one, so a process
// that loaded the driver twice has to unload it twice.
static QrtsDdllProcEntry* user_entry(QrtsDdllHandle* dh, process* p)
{
    for (QrtsDdllProcEntry* pe = dh->procs; pe; pe = pe->next)
        if (pe->proc == p && pe->awaiting == AWAIT_NONE)
            return pe;
    return nullptr;
}

// Counts entries, not processes: a single process that loaded the driver twice counts as 2.
static int users(QrtsDdllHandle* dh)
{
    int n = 0;
    for (QrtsDdllProcEntry* pe = dh->procs; pe; pe = pe->next)
        n += pe->awaiting == AWAIT_NONE;
    return n;
}

// ---------------------------------------------------------------------------
// Loading and unloading the library

static bool version_ok(const QmbDrvEntry* e)
{
    // Without the marker the version fields are not looked at. After that, major version 2 passes
    // with any minor, and major version 3 passes up to the minor version this system has: if that
    // were 3, then 3.3 would pass and 3.4 would not.
    if (e->extended_marker != (int)QMB_DRV_EXTENDED_MARKER)
        return false;
    if (e->major_version == 2)
        return true;
    return e->major_version == 3 && e->minor_version <= QMB_DRV_EXTENDED_MINOR_VERSION;
}

// The copy belongs to the handle memory type and must be freed as such.
static char* copy_text(const char* text)
{
    size_t n = strlen(text) + 1;
    char* copy = (char*)qrts_alloc(QRTS_ALC_T_DDLL_HANDLE, n);
    memcpy(copy, text, n);
    return copy;
}

// Loads path's library into dh as the driver name (list held): 0, or an
// error code.
static int load_library(QrtsDdllHandle* dh, const char* path, const char* name)
{
    void* lib = nullptr;
    int res = qrts_sys_ddll_open(path, &lib, nullptr);
    if (res != 0)
        return res;
    void* init;
    QmbDrvEntry* entry = nullptr;
    // Each step needs the one before: the init function must be found before it can be called, and
    // the entry it returns is checked for its version before its driver name is read. The name
    // inside the library must equal the requested one, or the load fails with -3.
    if (qrts_sys_ddll_load_driver_init(lib, &init) != 0)
        res = -1;
    else if (!(entry = qrts_sys_ddll_call_init(init)))
        res = -2;
    else if (!version_ok(entry))
        res = -5;
    else if (strcmp(entry->driver_name, name) != 0)
        res = -3;
    if (res == 0) {
        // The handle is filled in before it is passed on with the driver entry. The count is left
        // at 0 and the flags are cleared, so the caller has to set both afterwards.
        qthr_atomic_init(&dh->refc, 0);
        qthr_atomic32_init(&dh->port_count, 0);
        dh->full_path = copy_text(path);
        dh->flags = 0;
        dh->status = DDLL_STATUS_LOADED;
        dh->lib = lib;
        if (qrts_add_driver_entry(entry, dh, 1, 1) != 0) {
            qrts_free(QRTS_ALC_T_DDLL_HANDLE, dh->full_path);
            dh->full_path = nullptr;
            res = -2;
        }
    }
    // On failure the library is closed here, but dh stays with the caller, who must free or reuse
    // it.
    if (res != 0)
        qrts_sys_ddll_close2(lib, nullptr);
    return res;
}

static QrtsDriver* handle_driver(QrtsDdllHandle* dh)
{
    for (QrtsDriver* drv = driver_list; drv; drv = drv->next)
        if (drv->handle == dh)
            return drv;
    return nullptr;
}

static Term name_atom(const char* name)
{
    return qrts_atom_put((const byte*)name, (Sint)strlen(name), QRTS_ATOM_ENC_LATIN1, 1);
}

// hp needs room for 3 words, used only for codes outside 0 to -8. Code -3 gives the atom in slot
// 3; code 1 gives {open_error, 1}, which qmb_ddll_format_error_int_1 turns back into a text.
static Term error_term(int code, Term* hp)
{
    if (code <= 0 && code >= -8)
        return am_error_atoms[-code];
    return qrts_tuple2(hp, am_open_error, make_small(code));
}

// Frees neither the entries nor the reload texts; both must be gone before the call.
static void free_handle(QrtsDdllHandle* dh)
{
    if (dh->full_path)
        qrts_free(QRTS_ALC_T_DDLL_HANDLE, dh->full_path);
    qrts_free(QRTS_ALC_T_DDLL_HANDLE, dh);
}

// Does nothing when no reload is pending. The status is left as it was, so both callers set it to
// DDLL_STATUS_UNLOAD right after.
static void cancel_reload(QrtsDdllHandle* dh, Term name)
{
    if (!dh->reload_full_path)
        return;
    remove_entries(dh, [](QrtsDdllProcEntry* pe) { return pe->awaiting == AWAIT_LOAD; }, am_DOWN, name,
                   am_load_cancelled);
    qrts_free(QRTS_ALC_T_DDLL_HANDLE, dh->reload_full_path);
    qrts_free(QRTS_ALC_T_DDLL_HANDLE, dh->reload_driver_name);
    dh->reload_full_path = dh->reload_driver_name = nullptr;
    dh->reload_flags = 0;
}

// The last reference went: the library goes, or is loaded again.
static void unload_op(void* arg)
{
    QrtsDdllHandle* dh = (QrtsDdllHandle*)arg;
    qrts_driver_list_wlock();
    Sint refc = qthr_atomic_read_acqb(&dh->refc);
    // A count above 0 means that someone took the driver back after this unload was scheduled.
    // Taken back from 0 the count is 2; the decrement here leaves 1 and the driver stays. If that
    // taker has let go again, the count is 1, the decrement gives 0, and the unload goes on.
    if (refc > 0 && qthr_atomic_dec_read_relb(&dh->refc) != 0) {
        qrts_driver_list_wunlock();
        return;
    }
    QrtsDriver* drv = handle_driver(dh);
    Term name = drv ? drv->name_atom : am_undefined;
    if (drv) {
        // The driver leaves the list before finish runs, so that no lookup can find it any more.
        // Finish is code inside the library and therefore has to run before the library is closed.
        qrts_unlink_driver(drv);
        if (drv->finish)
            drv->finish();
        qrts_destroy_driver(drv);
    }
    qrts_sys_ddll_close2(dh->lib, nullptr);
    dh->lib = nullptr;
    // These waiters are told only after the library is closed, and also when a reload follows: for
    // them the old code is gone either way. Load waiters stay in the list until the outcome of the
    // reload is known.
    remove_entries(dh, [](QrtsDdllProcEntry* pe) { return pe->awaiting == AWAIT_UNLOAD || pe->awaiting == AWAIT_UNLOAD_ONLY; },
                   am_DOWN, name, am_unloaded);
    if (dh->status == DDLL_STATUS_RELOAD || dh->status == DDLL_STATUS_FORCE_RELOAD) {
        // The two texts are moved out of the handle, which no longer has a reload pending from
        // here on. load_library makes its own copy of the path, so they are freed once at the end,
        // whatever the result.
        char* path = dh->reload_full_path;
        char* dname = dh->reload_driver_name;
        int flags = dh->reload_flags;
        dh->reload_full_path = dh->reload_driver_name = nullptr;
        // load_library overwrites full_path without freeing it, so the old text must go first.
        if (dh->full_path) {
            qrts_free(QRTS_ALC_T_DDLL_HANDLE, dh->full_path);
            dh->full_path = nullptr;
        }
        int res = load_library(dh, path, dname);
        Term new_name = name_atom(dname);
        if (res == 0) {
            // load_library cleared the flags; the options given with the reload take effect here.
            dh->flags = flags;
            for (QrtsDdllProcEntry* pe = dh->procs; pe; pe = pe->next)
                if (pe->awaiting == AWAIT_NONE) {
                    pe->flags &= ~(Uint)PROC_ENTRY_NO_REF;
                    qrts_ddll_reference_driver(dh);
                }
            remove_entries(dh, [](QrtsDdllProcEntry* pe) { return pe->awaiting == AWAIT_LOAD; }, am_UP, new_name,
                           am_loaded);
        } else {
            Term hp[3], tup[3];
            Term event = qrts_tuple2(tup, am_load_failure, error_term(res, hp));
            remove_entries(dh, [](QrtsDdllProcEntry* pe) { return pe->awaiting == AWAIT_LOAD; }, am_DOWN,
                           new_name, event);
            // The load waiters were removed with their event just above, so the entries left get
            // no message. The handle cannot be freed while it still has entries.
            remove_entries(dh, [](QrtsDdllProcEntry*) { return true; }, am_DOWN, new_name, THE_NON_VALUE);
            free_handle(dh);
        }
        qrts_free(QRTS_ALC_T_DDLL_HANDLE, path);
        qrts_free(QRTS_ALC_T_DDLL_HANDLE, dname);
    } else {
        remove_entries(dh, [](QrtsDdllProcEntry*) { return true; }, am_DOWN, name, THE_NON_VALUE);
        free_handle(dh);
    }
    qrts_driver_list_wunlock();
}

// Fails every port of the driver with driver_unloaded (list released
// meanwhile, a reference keeping the handle).
static void kill_driver_ports(QrtsDdllHandle* dh)
{
    qrts_ddll_reference_referenced_driver(dh);
    qrts_driver_list_wunlock();
    const Uint max = qrts_ptab_max(&qrts_port);
    for (Uint i = 0; i < max; i++) {
        Port* prt = (Port*)qrts_ptab_pix2intptr_acqb(&qrts_port, i);
        if (!prt || prt == (Port*)qrts_port.fixed.invalid_element)
            continue;
        qrts_port_inc_refc(prt);
        qrts_port_lock(prt);
        // The state is tested before drv_ptr is followed, and under the port's lock: a port that
        // is free or still being set up is passed over.
        if (!(qrts_port_state(prt) & (QRTS_PORT_SFLG_FREE | QRTS_PORT_SFLG_INITIALIZING)) &&
            prt->drv_ptr->handle == dh)
            driver_failure_atom(prt, (char*)"driver_unloaded");
        qrts_port_unlock(prt);
        qrts_port_dec_refc(prt);
    }
    qrts_driver_list_wlock();
    qrts_ddll_dereference_driver(dh);
}

// Takes no lock itself. Waiters of each kind are told that the driver is permanent, and the user
// entries then go silently, since nobody can unload it any more.
void qrts_ddll_lock_driver(QrtsDdllHandle* dh, const char* name)
{
    Term n = name_atom(name);
    for (Uint a : {AWAIT_LOAD, AWAIT_UNLOAD, AWAIT_UNLOAD_ONLY})
        remove_entries(dh, [a](QrtsDdllProcEntry* pe) { return pe->awaiting == a; }, am_UP, n, am_permanent);
    remove_entries(dh, [](QrtsDdllProcEntry*) { return true; }, am_UP, n, THE_NON_VALUE);
    // Nothing here ever drops this reference, so it keeps the count above 0 from now on.
    qrts_ddll_reference_driver(dh);
    dh->status = DDLL_STATUS_PERMANENT;
}

// ---------------------------------------------------------------------------
// The built-in functions

// The name as a NUL-terminated text (memory type ddll_tmp_buf), or null.
static char* name_text(Term t)
{
    Uint size;
    if (is_atom(t)) {
        const AtomEntry* ae = atom_tab(atom_val(t));
        char* s = (char*)qrts_alloc(QRTS_ALC_T_DDLL_TMP_BUF, ae->len + 1);
        memcpy(s, qrts_atom_get_name(ae), ae->len);
        s[ae->len] = '\0';
        return s;
    }
    if (qrts_iolist_size(t, &size) != 0)
        return nullptr;
    char* s = (char*)qrts_alloc(QRTS_ALC_T_DDLL_TMP_BUF, size + 1);
    qrts_iolist_to_buf(t, (byte*)s, (Sint)size);
    s[size] = '\0';
    // A zero byte inside the name would cut it short in the string functions. For the bytes a, 0,
    // b the size is 3 but strlen gives 1, so the name is refused.
    if (strlen(s) != size) {
        qrts_free(QRTS_ALC_T_DDLL_TMP_BUF, s);
        return nullptr;
    }
    return s;
}

static QrtsDriver* find_driver(const char* name) { return qrts_lookup_driver(name, strlen(name)); }

// Runs fn with the caller's main lock released and the list held.
template <typename Fn>
static Term under_list_lock(process* p, Fn fn)
{
    // The two locks are not held together: the main lock goes before the list lock is waited for,
    // and comes back only after the list is let go.
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_driver_list_wlock();
    Term res = fn();
    qrts_driver_list_wunlock();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    return res;
}

static Term ok_answer(process* p, Term what, Term ref)
{
    // Four words cover both shapes: the pair needs 3, the triple all 4.
    Term* hp = qrts_halloc(p, 4, 0);
    return ref == THE_NON_VALUE ? qrts_tuple2(hp, am_ok, what) : qrts_tuple3(hp, am_ok, what, ref);
}

static Term error_answer(process* p, Term why)
{
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_tuple2(hp, am_error, why);
}

// Options and names are checked and converted first, while a bad argument can still fail without
// anything to undo. The decision is then made under the list lock: a success sets what, a refusal
// sets why, and if neither is set the answer comes from load_error.
Term qmb_ddll_try_load_3(process* p, Term* args, QrtsCodePtr I)
{
    int reload = 0;  // 1 pending_driver, 2 pending
    int monitor = 0;
    int kill_ports = 0;
    Term opts = args[2];
    for (; is_list(opts); opts = CDR(list_val(opts))) {
        Term o = CAR(list_val(opts));
        if (!is_tuple_arity(o, 2))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        Term* tp = tuple_val(o);
        if (tp[1] == am_reload && (tp[2] == am_pending_driver || tp[2] == am_pending)) {
            reload = tp[2] == am_pending_driver ? 1 : 2;
        } else if (tp[1] == am_monitor && (tp[2] == am_pending_driver || tp[2] == am_pending)) {
            monitor = tp[2] == am_pending_driver ? 1 : 2;
        } else if (tp[1] == am_driver_options) {
            // An empty option list is accepted and changes nothing; any element other than
            // kill_ports, or an improper tail, is a bad argument.
            Term l = tp[2];
            for (; is_list(l); l = CDR(list_val(l))) {
                if (CAR(list_val(l)) != am_kill_ports)
                    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
                kill_ports = 1;
            }
            if (!is_nil(l))
                return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        } else {
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        }
    }
    if (!is_nil(opts))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    char* name = name_text(args[1]);
    Uint used;
    char* dir = qrts_convert_filename_to_encoding(args[0], nullptr, 0, QRTS_ALC_T_DDLL_TMP_BUF, 1, 1,
                                                  qrts_get_native_filename_encoding(), &used, 0);
    // Both conversions have been tried by now, so either text may exist and need freeing when the
    // other failed.
    if (!name || !dir) {
        if (name)
            qrts_free(QRTS_ALC_T_DDLL_TMP_BUF, name);
        if (dir)
            qrts_free(QRTS_ALC_T_DDLL_TMP_BUF, dir);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    // Path/Name, without the folder's trailing slashes.
    size_t dlen = strlen(dir);
    // With the folder "/opt/d/" dlen goes from 7 to 6; with the name "x1" the buffer is 6 + 2 + 2
    // = 10 bytes, for the slash, the final zero and "/opt/d/x1". The folder "/" shrinks to nothing
    // and gives "/x1".
    while (dlen && (dir[dlen - 1] == '/' || dir[dlen - 1] == '\\'))
        dlen--;
    size_t nlen = strlen(name);
    char* path = (char*)qrts_alloc(QRTS_ALC_T_DDLL_TMP_BUF, dlen + nlen + 2);
    memcpy(path, dir, dlen);
    path[dlen] = '/';
    memcpy(path + dlen + 1, name, nlen + 1);
    qrts_free(QRTS_ALC_T_DDLL_TMP_BUF, dir);

    // The answer's parts, made under the list lock, built after.
    Term what = THE_NON_VALUE, why = THE_NON_VALUE;
    bool with_ref = false;
    int load_error = 1;
    QrtsDdllHandle* hold = nullptr;
    QrtsDdllProcEntry* monitor_slot = nullptr;
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_driver_list_wlock();
    QrtsDriver* drv = find_driver(name);
    if (!drv) {
        if (reload) {
            why = am_not_loaded;
        } else {
            QrtsDdllHandle* dh = (QrtsDdllHandle*)qrts_alloc(QRTS_ALC_T_DDLL_HANDLE, sizeof(QrtsDdllHandle));
            memset((void*)dh, 0, sizeof(*dh));
            // Zeroed memory would read as DDLL_STATUS_LOADED, which is 0; load_library sets that
            // only on success.
            dh->status = -1;
            load_error = load_library(dh, path, name);
            if (load_error == 0) {
                dh->flags = kill_ports ? HANDLE_FLAG_KILL_PORTS : 0;
                add_entry(dh, p, AWAIT_NONE, 0);
                qthr_atomic_set(&dh->refc, 1);  // the loader's; no unload is scheduled yet
                what = am_loaded;
            } else {
                qrts_free(QRTS_ALC_T_DDLL_HANDLE, dh);
            }
        }
    } else if (!drv->handle) {
        why = am_linked_in_driver;
    } else {
        QrtsDdllHandle* dh = drv->handle;
        // kill_ports is the one option compared. Processes sharing a driver must agree on it,
        // because it decides what happens to everybody's ports.
        const bool same_opts = (dh->flags & HANDLE_FLAG_KILL_PORTS) == (kill_ports ? HANDLE_FLAG_KILL_PORTS : 0);
        switch (dh->status) {
        case DDLL_STATUS_UNLOAD:
        case DDLL_STATUS_FORCE_UNLOAD:
            if (reload) {
                // The status only becomes an unload when no user entry is left, so the caller
                // cannot be a user here.
                why = am_not_loaded_by_this_process;
            } else if (strcmp(dh->full_path, path) == 0 && same_opts) {
                // Loading the same path with the same options calls off the pending unload.
                // Processes that monitor unloaded are told so, while those that monitor
                // unloaded_only get no message and keep waiting.
                dh->status = DDLL_STATUS_LOADED;
                remove_entries(dh, [](QrtsDdllProcEntry* pe) { return pe->awaiting == AWAIT_UNLOAD; }, am_UP,
                               drv->name_atom, am_unload_cancelled);
                add_entry(dh, p, AWAIT_NONE, 0);
                // The count may already be 0 with unload_op scheduled; the 2 stored then lets that
                // run pass without effect.
                qrts_ddll_reference_driver(dh);
                what = am_already_loaded;
            } else {
                why = am_inconsistent;
            }
            break;
        case DDLL_STATUS_RELOAD:
        case DDLL_STATUS_FORCE_RELOAD:
            if (reload) {
                why = am_pending_reload;
            } else if (strcmp(dh->reload_full_path, path) != 0 ||
                       dh->reload_flags != (kill_ports ? HANDLE_FLAG_KILL_PORTS : 0)) {
                why = am_inconsistent;
            } else {
                // Joining a pending reload: the caller becomes a user without a reference, like
                // the others until the new code is in. It gets a load monitor and a ref in the
                // answer even if it gave no monitor option.
                add_entry(dh, p, AWAIT_NONE, PROC_ENTRY_NO_REF);
                monitor_slot = add_entry(dh, p, AWAIT_LOAD, 0);
                what = am_pending_driver;
                with_ref = true;
            }
            break;
        case DDLL_STATUS_PERMANENT:
            why = am_permanent;
            break;
        default:
            if (!reload) {
                if (strcmp(dh->full_path, path) != 0 || !same_opts) {
                    why = am_inconsistent;
                } else {
                    add_entry(dh, p, AWAIT_NONE, 0);
                    qrts_ddll_reference_driver(dh);
                    what = am_already_loaded;
                }
                break;
            }
            // {reload, pending_driver} demands that the caller's entry be the only one. With a
            // second user entry the answer is pending_process if the caller is one of the users,
            // and not_loaded_by_this_process if it is not. {reload, pending} skips this test and
            // accepts other users.
            if (reload == 1 && (users(dh) != 1 || !user_entry(dh, p))) {
                why = user_entry(dh, p) ? am_pending_process : am_not_loaded_by_this_process;
                break;
            }
            if (!same_opts) {
                why = am_inconsistent;
                break;
            }
            if (!user_entry(dh, p)) {
                why = am_not_loaded_by_this_process;
                break;
            }
            // Every user lets go of its reference until the new code is in.
            remove_entries(dh, [p](QrtsDdllProcEntry* pe) { return pe->proc == p && pe->awaiting == AWAIT_NONE; },
                           am_DOWN, NIL, THE_NON_VALUE);
            qrts_ddll_reference_referenced_driver(dh);  // held across the drops below
            qrts_ddll_dereference_driver(dh);
            for (QrtsDdllProcEntry* pe = dh->procs; pe; pe = pe->next)
                if (pe->awaiting == AWAIT_NONE && !(pe->flags & PROC_ENTRY_NO_REF)) {
                    // The mark keeps a later unload or process exit from dropping this reference a
                    // second time.
                    pe->flags |= PROC_ENTRY_NO_REF;
                    qrts_ddll_dereference_driver(dh);
                }
            add_entry(dh, p, AWAIT_NONE, PROC_ENTRY_NO_REF);
            // Copies are needed because path and name are temporary and freed at the end of this
            // call, while the reload happens later in unload_op.
            dh->reload_full_path = copy_text(path);
            dh->reload_driver_name = copy_text(name);
            dh->reload_flags = kill_ports ? HANDLE_FLAG_KILL_PORTS : 0;
            dh->status = DDLL_STATUS_RELOAD;
            what = reload == 1 ? am_pending_driver : am_pending_process;
            if (monitor) {
                monitor_slot = add_entry(dh, p, AWAIT_LOAD, 0);
                with_ref = true;
            }
            hold = dh;
            // The forced status is set before the ports are failed, so qrts_ddll_driver_ok already
            // refuses the driver while kill_driver_ports has the list unlocked.
            if ((dh->flags & HANDLE_FLAG_KILL_PORTS) && qthr_atomic32_read(&dh->port_count) > 0) {
                dh->status = DDLL_STATUS_FORCE_RELOAD;
                kill_driver_ports(dh);
            }
            break;
        }
    }
    if (monitor_slot)
        qrts_make_ref_in_array(monitor_slot->ref);
    Uint32 ref[3];
    if (monitor_slot)
        memcpy(ref, monitor_slot->ref, sizeof(ref));
    qrts_driver_list_wunlock();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    if (hold)
        qrts_ddll_dereference_driver(hold);  // may schedule the reload
    p->flags |= F_USES_DRIVERS;
    qrts_free(QRTS_ALC_T_DDLL_TMP_BUF, path);
    qrts_free(QRTS_ALC_T_DDLL_TMP_BUF, name);
    if (what != THE_NON_VALUE) {
        Term r = THE_NON_VALUE;
        if (with_ref) {
            Term* hp = qrts_halloc(p, REF_THING_SIZE, 0);
            RefThing* rt = (RefThing*)hp;
            rt->header = REF_THING_HEADER;
            rt->marker = QRTS_REF_MARKER;
            memcpy(rt->num, ref, sizeof(ref));
            r = make_boxed(hp);
        }
        return ok_answer(p, what, r);
    }
    if (why == THE_NON_VALUE) {
        Term* hp = qrts_halloc(p, 3, 0);
        why = error_term(load_error, hp);
    }
    return error_answer(p, why);
}

// Takes back one load of the caller. The library goes only after the last user has left and the
// remaining references are dropped, so the answer says what is still pending: other processes, or
// the driver itself.
Term qmb_ddll_try_unload_2(process* p, Term* args, QrtsCodePtr I)
{
    int monitor = 0, kill_ports = 0;
    Term opts = args[1];
    for (; is_list(opts); opts = CDR(list_val(opts))) {
        Term o = CAR(list_val(opts));
        if (o == am_kill_ports) {
            kill_ports = 1;
        } else if (is_tuple_arity(o, 2) && tuple_val(o)[1] == am_monitor &&
                   (tuple_val(o)[2] == am_pending_driver || tuple_val(o)[2] == am_pending)) {
            // The two values differ only while other users remain: 2 then gets a monitor, 1 does
            // not. Once the last user is gone, both do.
            monitor = tuple_val(o)[2] == am_pending_driver ? 1 : 2;
        } else {
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        }
    }
    if (!is_nil(opts))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    char* name = name_text(args[0]);
    if (!name)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term what = THE_NON_VALUE, why = THE_NON_VALUE;
    Uint32 ref[3];
    bool with_ref = false;
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_driver_list_wlock();
    QrtsDriver* drv = find_driver(name);
    if (!drv) {
        why = am_not_loaded;
    } else if (!drv->handle) {
        why = am_linked_in_driver;
    } else if (drv->handle->status == DDLL_STATUS_PERMANENT) {
        why = am_permanent;
    } else {
        QrtsDdllHandle* dh = drv->handle;
        Term dname = drv->name_atom;
        QrtsDdllProcEntry* pe = user_entry(dh, p);
        // A caller without an entry is refused only while others use the driver. With no users
        // left an unload is already pending, and the call may still add a monitor or have the
        // ports killed.
        if (!pe && users(dh) > 0) {
            why = am_not_loaded_by_this_process;
        } else {
            qrts_ddll_reference_referenced_driver(dh);  // held until the end
            if (pe) {
                // Read before the entry is freed by the next line. A user waiting for a reload has
                // no reference to give back.
                const bool had_ref = !(pe->flags & PROC_ENTRY_NO_REF);
                remove_entries(dh, [pe](QrtsDdllProcEntry* e) { return e == pe; }, am_DOWN, NIL, THE_NON_VALUE);
                if (had_ref)
                    qrts_ddll_dereference_driver(dh);
            }
            if (users(dh) > 0) {
                what = am_pending_process;
                if (monitor == 2) {
                    QrtsDdllProcEntry* m = add_entry(dh, p, AWAIT_UNLOAD, 0);
                    qrts_make_ref_in_array(m->ref);
                    memcpy(ref, m->ref, sizeof(ref));
                    with_ref = true;
                }
            } else {
                // With the last user gone, a pending reload has nobody to serve: its waiters get
                // load_cancelled and it turns into a plain unload.
                cancel_reload(dh, dname);
                dh->status = DDLL_STATUS_UNLOAD;
                what = am_pending_driver;
                if (monitor) {
                    QrtsDdllProcEntry* m = add_entry(dh, p, AWAIT_UNLOAD, 0);
                    // The ref is made and copied out before kill_driver_ports can let go of the
                    // list; after that the entry may be removed and freed by another thread.
                    qrts_make_ref_in_array(m->ref);
                    memcpy(ref, m->ref, sizeof(ref));
                    with_ref = true;
                }
                // Either the option of this call or the one given at load time is enough, but
                // without open ports the status stays a plain unload.
                if ((kill_ports || (dh->flags & HANDLE_FLAG_KILL_PORTS)) && qthr_atomic32_read(&dh->port_count) > 0) {
                    dh->status = DDLL_STATUS_FORCE_UNLOAD;
                    kill_driver_ports(dh);
                }
            }
            qrts_driver_list_wunlock();
            qrts_ddll_dereference_driver(dh);
            qrts_driver_list_wlock();
        }
    }
    qrts_driver_list_wunlock();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    p->flags |= F_USES_DRIVERS;
    qrts_free(QRTS_ALC_T_DDLL_TMP_BUF, name);
    // The main lock was released for a while, so the process may have been told to exit in the
    // meantime; it then gets no answer.
    if (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING) {
        p->catch_count = -1;
        return qrts_bif_fail(p, QRTS_FREASON_EXITED);
    }
    if (what == THE_NON_VALUE)
        return error_answer(p, why);
    Term r = THE_NON_VALUE;
    if (with_ref) {
        Term* hp = qrts_halloc(p, REF_THING_SIZE, 0);
        RefThing* rt = (RefThing*)hp;
        rt->header = REF_THING_HEADER;
        rt->marker = QRTS_REF_MARKER;
        memcpy(rt->num, ref, sizeof(ref));
        r = make_boxed(hp);
    }
    return ok_answer(p, what, r);
}

Term qmb_ddll_loaded_drivers_0(process* p, Term* args, QrtsCodePtr I)
{
    return under_list_lock(p, [p] {
        // Three words for the outer pair, then 2 for each driver's list cell and 2 for each
        // character of its name. A single driver named "abc" needs 3 + 2 + 6 = 11.
        Uint size = 3;
        for (QrtsDriver* drv = driver_list; drv; drv = drv->next)
            size += 2 + 2 * strlen(drv->name);
        Term* hp = qrts_halloc(p, size, 0);
        // Newest first in the list, so consing from its head gives oldest first.
        Term list = NIL;
        for (QrtsDriver* drv = driver_list; drv; drv = drv->next) {
            Term s = qrts_bld_string_n(&hp, nullptr, (const byte*)drv->name, (Sint)strlen(drv->name));
            list = CONS(hp, s, list);
            hp += 2;
        }
        return qrts_tuple2(hp, am_ok, list);
    });
}

Term qmb_ddll_info_2(process* p, Term* args, QrtsCodePtr I)
{
    char* name = name_text(args[0]);
    Term item = args[1];
    if (!name || !is_atom(item)) {
        if (name)
            qrts_free(QRTS_ALC_T_DDLL_TMP_BUF, name);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    // THE_NON_VALUE stands for a bad argument, raised only after the locks are settled and the
    // name is freed.
    Term res = under_list_lock(p, [&]() -> Term {
        QrtsDriver* drv = find_driver(name);
        if (!drv)
            return THE_NON_VALUE;
        QrtsDdllHandle* dh = drv->handle;
        const bool list_item = item == am_processes || item == am_awaiting_load || item == am_awaiting_unload;
        // The order of the tests matters. linked_in_driver and permanent are answered for every
        // driver found; the other items answer the atom linked_in_driver when there is no handle,
        // and permanent for a permanent driver, except that driver_options is still shown.
        if (item == am_linked_in_driver)
            return dh ? am_false : am_true;
        if (item == am_permanent)
            return dh && dh->status == DDLL_STATUS_PERMANENT ? am_true : am_false;
        if (!list_item && item != am_driver_options && item != am_port_count)
            return THE_NON_VALUE;
        if (!dh)
            return am_linked_in_driver;
        if (dh->status == DDLL_STATUS_PERMANENT && item != am_driver_options)
            return am_permanent;
        if (item == am_driver_options) {
            if (!(dh->flags & HANDLE_FLAG_KILL_PORTS))
                return NIL;
            Term* hp = qrts_halloc(p, 2, 0);
            return CONS(hp, am_kill_ports, NIL);
        }
        if (item == am_port_count)
            return make_small(qthr_atomic32_read(&dh->port_count));
        // [{Pid, Count}] in reverse order of each pid's first entry.
        Uint n = 0;
        Term pids[64];
        Uint counts[64];
        for (QrtsDdllProcEntry* pe = dh->procs; pe; pe = pe->next) {
            bool pick = item == am_processes    ? pe->awaiting == AWAIT_NONE
                        : item == am_awaiting_load ? pe->awaiting == AWAIT_LOAD
                                                   : pe->awaiting == AWAIT_UNLOAD || pe->awaiting == AWAIT_UNLOAD_ONLY;
            if (!pick)
                continue;
            // Entries of one pid are added up. For entries of A, B, A the pids are A, B with
            // counts 2, 1, and consing from the first gives [{B,1},{A,2}].
            Uint k = 0;
            while (k < n && pids[k] != pe->proc->id)
                k++;
            if (k == n && n < 64) {
                pids[n] = pe->proc->id;
                counts[n++] = 0;
            }
            if (k < 64)
                counts[k]++;
        }
        // Each pid takes 5 words, 3 for the pair and 2 for the list cell.
        Term* hp = qrts_halloc(p, n * 5, 0);
        Term list = NIL;
        for (Uint k = 0; k < n; k++) {
            Term t = qrts_tuple2(hp, pids[k], make_small(counts[k]));
            hp += 3;
            list = CONS(hp, t, list);
            hp += 2;
        }
        return list;
    });
    qrts_free(QRTS_ALC_T_DDLL_TMP_BUF, name);
    return res == THE_NON_VALUE ? qrts_bif_fail(p, QRTS_FREASON_BADARG) : res;
}

// Either the outcome is known now and is sent at once as a message, or an entry is left to be
// answered later. Both ways the caller gets the ref that the message will carry.
Term qmb_ddll_monitor_2(process* p, Term* args, QrtsCodePtr I)
{
    if (args[0] != am_driver || !is_tuple_arity(args[1], 2))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term name_term = tuple_val(args[1])[1];
    Term event = tuple_val(args[1])[2];
    if (event != am_loaded && event != am_unloaded && event != am_unloaded_only)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    char* name = name_text(name_term);
    if (!name)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Uint32 ref[3];
    qrts_make_ref_in_array(ref);
    // The answer now (tag, event), or a monitor entry (tag THE_NON_VALUE).
    Term tag = THE_NON_VALUE, now = THE_NON_VALUE;
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_driver_list_wlock();
    QrtsDriver* drv = find_driver(name);
    // A driver that is not there counts as unloaded, whichever event was asked for.
    if (!drv) {
        tag = am_DOWN;
        now = am_unloaded;
    } else if (!drv->handle || drv->handle->status == DDLL_STATUS_PERMANENT) {
        tag = am_UP;
        now = am_permanent;
    } else {
        QrtsDdllHandle* dh = drv->handle;
        // A load can only be waited for while a reload is pending. If the driver is loaded the
        // answer is UP at once; if it is on its way out, DOWN with load_cancelled.
        if (event == am_loaded) {
            switch (dh->status) {
            case DDLL_STATUS_LOADED:
                tag = am_UP;
                now = am_loaded;
                break;
            case DDLL_STATUS_UNLOAD:
            case DDLL_STATUS_FORCE_UNLOAD:
                tag = am_DOWN;
                now = am_load_cancelled;
                break;
            case DDLL_STATUS_RELOAD:
            case DDLL_STATUS_FORCE_RELOAD:
                memcpy(add_entry(dh, p, AWAIT_LOAD, 0)->ref, ref, sizeof(ref));
                break;
            default:
                qrts_exit(QRTS_EXIT_ERROR, "Internal error, unknown state %u in dynamic driver.", (unsigned)dh->status);
            }
        } else {
            // The two kinds of wait both end with the unloaded message; they part only when an
            // unload is called off, which AWAIT_UNLOAD hears of and AWAIT_UNLOAD_ONLY does not.
            memcpy(add_entry(dh, p, event == am_unloaded ? AWAIT_UNLOAD : AWAIT_UNLOAD_ONLY, 0)->ref, ref, sizeof(ref));
        }
    }
    qrts_driver_list_wunlock();
    // Sent while the main lock is still released, because notify states that it holds none of the
    // receiver's locks.
    if (tag != THE_NON_VALUE)
        notify(p, ref, tag, name_term, now);
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    p->flags |= F_USES_DRIVERS;
    qrts_free(QRTS_ALC_T_DDLL_TMP_BUF, name);
    Term* hp = qrts_halloc(p, REF_THING_SIZE, 0);
    RefThing* rt = (RefThing*)hp;
    rt->header = REF_THING_HEADER;
    rt->marker = QRTS_REF_MARKER;
    memcpy(rt->num, ref, sizeof(ref));
    return make_boxed(hp);
}

// Answers true even if no monitor has this ref. A message that was already sent is not taken back.
Term qmb_ddll_demonitor_1(process* p, Term* args, QrtsCodePtr I)
{
    Term ref = args[0];
    if (!is_internal_ref(ref) || is_internal_magic_ref(ref))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // The functions here that add entries set this flag on the caller, so without it there is
    // nothing to look for.
    if (!(p->flags & F_USES_DRIVERS))
        return am_true;
    const Uint32* num = ((RefThing*)boxed_val(ref))->num;
    return under_list_lock(p, [p, num] {
        for (QrtsDriver* drv = driver_list; drv; drv = drv->next) {
            QrtsDdllHandle* dh = drv->handle;
            if (!dh || dh->status == DDLL_STATUS_PERMANENT)
                continue;
            int n = remove_entries(dh, [p, num](QrtsDdllProcEntry* pe) {
                // User entries have no ref set and must be ruled out before the comparison.
                return pe->proc == p && pe->awaiting != AWAIT_NONE && memcmp(pe->ref, num, sizeof(pe->ref)) == 0;
            }, am_DOWN, NIL, THE_NON_VALUE);
            if (n)
                break;
        }
        return am_true;
    });
}

Term qmb_ddll_format_error_int_1(process* p, Term* args, QrtsCodePtr I)
{
    static const struct {
        Term atom;
        const char* text;
    } reasons[] = {
        {am_already_loaded, "DDLL driver is already loaded successfully"},
        {am_inconsistent, "Driver name and/or driver options are inconsistent with currently loaded driver"},
        {am_linked_in_driver, "Driver is statically linked and cannot be loaded/unloaded"},
        {am_not_loaded, "DDLL driver is not loaded"},
        {am_not_loaded_by_this_process, "DDLL driver was not loaded by this process"},
        {am_not_pending, "DDLL load not pending for this driver name"},
        {am_pending_process, "Driver is loaded by others when attempting option {reload, pending_driver}"},
        {am_pending_reload, "Driver reloading is already pending"},
        {am_permanent, "DDLL driver is permanent an cannot be unloaded/loaded"},
    };
    // The reasons of the table are tried first, then the load error atoms, whose slot i stands for
    // code -i, and last {open_error, Code}.
    Term r = args[0];
    const char* text = nullptr;
    for (const auto& e : reasons)
        if (e.atom == r)
            text = e.text;
    for (int i = 0; i < 9 && !text; i++)
        if (am_error_atoms[i] == r)
            text = qrts_ddll_error(-i);
    if (!text && is_tuple_arity(r, 2) && tuple_val(r)[1] == am_open_error && is_small(tuple_val(r)[2]))
        text = qrts_ddll_error((int)signed_val(tuple_val(r)[2]));
    if (!text)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // A string takes 2 words per character; an empty text still asks for one word.
    Uint size = 2 * strlen(text);
    Term* hp = qrts_halloc(p, size ? size : 1, 0);
    return qrts_bld_string_n(&hp, nullptr, (const byte*)text, (Sint)strlen(text));
}

// ---------------------------------------------------------------------------
// Process exit

void qrts_ddll_process_exited(process* p, Uint32 plocks)
{
    qrts_proc_unlock(p, plocks);
    qrts_driver_list_wlock();
    for (QrtsDriver* drv = driver_list; drv;) {
        QrtsDriver* next = drv->next;
        QrtsDdllHandle* dh = drv->handle;
        if (dh && dh->status != DDLL_STATUS_PERMANENT) {
            Term name = drv->name_atom;
            int drops = 0;
            // Counted before the entries are freed. Monitors and users marked PROC_ENTRY_NO_REF
            // hold no reference, so a process with two plain loads and one monitor gives 2.
            for (QrtsDdllProcEntry* pe = dh->procs; pe; pe = pe->next)
                drops += pe->proc == p && pe->awaiting == AWAIT_NONE && !(pe->flags & PROC_ENTRY_NO_REF);
            int removed = remove_entries(dh, [p](QrtsDdllProcEntry* pe) { return pe->proc == p; }, am_DOWN, NIL,
                                         THE_NON_VALUE);
            // A handle where this process had no entry is left alone. If it was the last user, its
            // exit works like an unload, with the ports killed only if that was asked for at load
            // time.
            if (removed && users(dh) == 0) {
                cancel_reload(dh, name);
                dh->status = DDLL_STATUS_UNLOAD;
                if ((dh->flags & HANDLE_FLAG_KILL_PORTS) && qthr_atomic32_read(&dh->port_count) > 0) {
                    dh->status = DDLL_STATUS_FORCE_UNLOAD;
                    kill_driver_ports(dh);
                }
            }
            // Dropped last, so that the references still keep the handle while kill_driver_ports
            // runs. The one that brings the count to 0 schedules the unload.
            while (drops--)
                qrts_ddll_dereference_driver(dh);
        }
        drv = next;
    }
    qrts_driver_list_wunlock();
    qrts_proc_lock(p, plocks);
}
