// The rest of the driver API: the port's timer, time, monitors of
// processes, ending a port from its driver, the environment and dynamic
// libraries for the driver's own use.
#include <cerrno>
#include <cstring>

#include "drux/port/qrts_ddll.h"
#include "drux/port/qrts_port.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_time_util.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_proc_timer.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_ref.h"
#include "sys/posix/qrts_exit.h"
#include "sys/unix/qrts_sys_ddll.h"
#include "sys/unix/qrts_sys_env.h"

// ---------------------------------------------------------------------------
// The port timer

int driver_set_timer(QmbDrvPort port, unsigned long ms)
{
    Port* prt = qrts_drvport2port_valid(port);
    // A driver without a timeout callback is refused, since there would be nothing to call when
    // the timer expires.
    if (!prt || !prt->drv_ptr->entry->timeout)
        return -1;
    qrts_set_port_timer(prt, (Sint64)ms);
    return 0;
}

int driver_cancel_timer(QmbDrvPort port)
{
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt)
        return -1;
    qrts_cancel_port_timer(prt);
    return 0;
}

int driver_read_timer(QmbDrvPort port, unsigned long* time_left)
{
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt)
        return -1;
    // A negative reading is reported as 0, because the result is unsigned and would otherwise
    // become a huge time.
    Sint64 left = qrts_read_port_timer(prt);
    *time_left = left < 0 ? 0 : (unsigned long)left;
    return 0;
}

// ---------------------------------------------------------------------------
// Time

int driver_get_now(QmbDrvNowData* now)
{
    if (!now)
        return -1;
    Uint mega, secs, micro;
    get_now(&mega, &secs, &micro);
    now->megasecs = mega;
    now->secs = secs;
    now->microsecs = micro;
    return 0;
}

// Nanoseconds per unit, by QmbDrvTimeUnit.
static const Sint64 unit_ns[] = {1000000000, 1000000, 1000, 1};

// Must guard every index into unit_ns, as the unit comes straight from the driver.
static bool unit_ok(QmbDrvTimeUnit u) { return u >= QMB_DRV_SEC && u <= QMB_DRV_NSEC; }

// Multiplies when going to a finer or equal unit and divides when going to a coarser one, so the
// factor is always a whole number: 3 seconds become 3 * 1000 milliseconds. An unknown unit gives
// INT64_MIN.
QmbDrvSInt64 qmb_drv_convert_time_unit(QmbDrvSInt64 value, QmbDrvTimeUnit from, QmbDrvTimeUnit to)
{
    if (!unit_ok(from) || !unit_ok(to))
        return (QmbDrvSInt64)INT64_MIN;
    if (unit_ns[from] >= unit_ns[to])
        return value * (unit_ns[from] / unit_ns[to]);
    // Rounded towards minus infinity, as the runtime's conversions are.
    Sint64 div = unit_ns[to] / unit_ns[from];
    // Plain division would round negative values towards zero. With div 1000, -1500 ms gives
    // -((1500 + 999) / 1000) = -2 s, while 1500 ms gives 1 s.
    return value >= 0 ? value / div : -((-value + div - 1) / div);
}

QmbDrvSInt64 qmb_drv_monotonic_time(QmbDrvTimeUnit unit)
{
    return qmb_drv_convert_time_unit(qrts_get_monotonic_time(nullptr), QMB_DRV_NSEC, unit);
}

QmbDrvSInt64 qmb_drv_time_offset(QmbDrvTimeUnit unit)
{
    return qmb_drv_convert_time_unit(qrts_get_time_offset(), QMB_DRV_NSEC, unit);
}

// ---------------------------------------------------------------------------
// Monitors

static_assert(sizeof(QmbDrvMonitor) == REF_THING_SIZE * sizeof(Term));

// Rebuilds the reference term from the driver's opaque bytes. The term points into buf and is
// valid only as long as buf is; the size assertion above makes the copy fill the buffer exactly.
static Term monitor_ref(const QmbDrvMonitor* mon, Term buf[REF_THING_SIZE])
{
    memcpy(buf, mon->data, sizeof(mon->data));
    return make_boxed(buf);
}

// Returns 0 when the monitor is set, 1 when the process cannot be monitored and -1 for an invalid
// port or a driver without a process_exit callback. *monitor is written only on 0.
int driver_monitor_process(QmbDrvPort port, QmbDrvTermData process, QmbDrvMonitor* monitor)
{
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt || !prt->drv_ptr->process_exit)
        return -1;
    Term buf[REF_THING_SIZE];
    Term ref = qrts_make_ref_in_buffer(buf);
    QrtsMonitorData* mdp = qrts_monitor_create(QRTS_MON_TYPE_PORT, ref, prt->id, (Term)process, NIL, 0);
    // Held from before the signal is sent until the origin half is in the tree. The process may
    // end at once, and qrts_fire_port_monitor looks in the tree under this same lock; without it
    // the monitor could be missed as inactive.
    qrts_port_pdl_lock(prt);
    int res;
    if (is_internal_pid((Term)process) && qrts_proc_sig_send_monitor(nullptr, prt->id, &mdp->target, (Term)process)) {
        qrts_monitor_tree_insert(&prt->monitors, &mdp->origin);
        memcpy(monitor->data, buf, sizeof(monitor->data));
        res = 0;
    } else {
        // Nothing was sent, so both halves are still here and the pair is destroyed as a whole.
        qrts_monitor_destroy__(mdp);
        res = 1;
    }
    qrts_port_pdl_unlock(prt);
    return res;
}

// The port's active monitor of that reference, or null.
static QrtsMonitor* port_monitor(Port* prt, const QmbDrvMonitor* monitor)
{
    // The caller must hold the port data lock, and may use the monitor returned only while it does
    // or after taking it out of the tree.
    Term buf[REF_THING_SIZE];
    QrtsMonitor* mon = qrts_monitor_tree_lookup(prt->monitors, monitor_ref(monitor, buf));
    return mon && !qrts_monitor_is_target(mon) ? mon : nullptr;
}

int driver_demonitor_process(QmbDrvPort port, const QmbDrvMonitor* monitor)
{
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt)
        return -1;
    qrts_port_pdl_lock(prt);
    QrtsMonitor* mon = port_monitor(prt, monitor);
    if (mon) {
        // Out of the tree first, because the next call hands the monitor on. After that mon is
        // only compared with null.
        qrts_monitor_tree_delete(&prt->monitors, mon);
        qrts_proc_sig_send_demonitor(nullptr, prt->id, 0, mon);
    }
    qrts_port_pdl_unlock(prt);
    return mon ? 0 : 1;
}

QmbDrvTermData driver_get_monitored_process(QmbDrvPort port, const QmbDrvMonitor* monitor)
{
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt)
        return (QmbDrvTermData)NIL;
    qrts_port_pdl_lock(prt);
    QrtsMonitor* mon = port_monitor(prt, monitor);
    // Read under the lock, since the monitor may be removed and freed by another thread once it is
    // released.
    Term pid = mon ? mon->node.other : NIL;
    qrts_port_pdl_unlock(prt);
    return (QmbDrvTermData)pid;
}

int driver_compare_monitors(const QmbDrvMonitor* a, const QmbDrvMonitor* b)
{
    for (int i = 0; i < 3; i++) {
        // Compares the 24 bytes as three unsigned words, and the first that differs decides.
        // Copying them out avoids any demand on the alignment of data. The order is good for
        // sorting and lookup and says nothing about age.
        Uint64 x, y;
        memcpy(&x, a->data + 8 * i, 8);
        memcpy(&y, b->data + 8 * i, 8);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

void qrts_fire_port_monitor(Port* prt, QrtsMonitor* target)
{
    QrtsMonitorData* mdp = qrts_monitor_to_data(target);
    Term ref = mdp->ref;
    qrts_port_pdl_lock(prt);
    QrtsMonitor* mon = qrts_monitor_tree_lookup(prt->monitors, ref);
    // A lookup that finds nothing ends up here too. This is the case when the driver demonitored
    // before the signal was handled; the callback is then not made.
    if (mon != &mdp->origin) {
        // No longer active: only the signal's half goes.
        qrts_port_pdl_unlock(prt);
        qrts_monitor_release(target);
        return;
    }
    QmbDrvMonitor dmon;
    // The callback gets a copy of its own, which stays valid whatever happens to the monitor while
    // it runs.
    memcpy(dmon.data, boxed_val(ref), sizeof(dmon.data));
    qrts_port_pdl_unlock(prt);
    // Called without the lock, because the driver may call driver_demonitor_process or
    // driver_monitor_process from it, and both take that lock.
    prt->drv_ptr->process_exit((QmbDrvData)prt->drv_data, &dmon);
    qrts_port_pdl_lock(prt);
    // The callback may have demonitored it meanwhile.
    int drop = 1;
    // Looked up again by reference, since the callback may have changed the tree. If the origin is
    // still there, this call removes it and drops both counts; otherwise the demonitor took charge
    // of that half and only the target's count is dropped here.
    if (qrts_monitor_tree_lookup(prt->monitors, ref) == mon) {
        qrts_monitor_tree_delete(&prt->monitors, mon);
        drop = 2;
    }
    qrts_port_pdl_unlock(prt);
    // Release: both halves are done with before the pair may go.
    if (qthr_atomic32_add_read_relb(&mdp->refc, -drop) == 0)
        qrts_monitor_destroy__(mdp);
    qrts_port_handle_xports(prt);
}

// ---------------------------------------------------------------------------
// Ending the port

static Term atom_of(const char* text)
{
    return qrts_atom_put((const byte*)text, (Sint)strlen(text), QRTS_ATOM_ENC_LATIN1, 1);
}

int driver_exit(QmbDrvPort port, int err)
{
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt)
        return -1;
    // The link to the connected process is taken down before the port fails. One that is already
    // being unlinked is left alone, so no second unlink signal is sent.
    QrtsLink* lnk = qrts_link_tree_lookup(prt->links, qrts_port_connected(prt));
    if (lnk && !lnk->unlinking) {
        Uint64 id = qrts_proc_sig_send_unlink(nullptr, prt->id, lnk);
        if (id) {
            // A signal went out, so the link stays in the tree marked with the signal's id.
            // Without an id nothing was sent, and the link is removed on the spot.
            lnk->unlinking = id;
        } else {
            qrts_link_tree_delete(&prt->links, lnk);
            qrts_link_release(lnk);
        }
    }
    // An err of 0 ends the port with reason normal, any other value with the atom for that errno.
    return qrts_port_failure(prt, err == 0 ? am_normal : qrts_errno_atom(err), 0);
}

int driver_failure(QmbDrvPort port, int error)
{
    // An error of 0 sets the same last argument as driver_failure_eof does; other values are
    // passed as a small integer reason.
    return qrts_port_failure(qrts_drvport2port_valid(port), make_small(error), error == 0);
}

int driver_failure_atom(QmbDrvPort port, char* string)
{
    return qrts_port_failure(qrts_drvport2port_valid(port), atom_of(string), 0);
}

int driver_failure_posix(QmbDrvPort port, int error)
{
    return qrts_port_failure(qrts_drvport2port_valid(port), qrts_errno_atom(error), 0);
}

int driver_failure_eof(QmbDrvPort port) { return qrts_port_failure(qrts_drvport2port_valid(port), NIL, 1); }

// ---------------------------------------------------------------------------
// The environment

int qmb_drv_putenv(const char* key, char* value)
{
    int res = qrts_sys_explicit_8bit_putenv(key, value);
    // Maps the environment's results to the driver's: 1 becomes 0 for success, -1 becomes 1, and
    // anything else becomes -1.
    return res == 1 ? 0 : res == -1 ? 1 : -1;
}

int qmb_drv_getenv(const char* key, char* value, size_t* value_size)
{
    // No room even for the terminating zero. This is answered before the key is looked up, so it
    // does not tell whether the variable exists.
    if (*value_size == 0)
        return 1;
    // The environment takes the buffer's whole size, the zero included.
    Uint size = *value_size;
    // On a result of 0 the caller gets -1 and *value_size keeps its value. Otherwise the size
    // reported by the environment is passed on, with 0 when the value was stored and 1 when it was
    // not.
    int res = qrts_sys_explicit_8bit_getenv(key, value, &size);
    if (res == 1) {
        *value_size = size;
        return 0;
    }
    if (res == 0)
        return -1;
    *value_size = size;
    return 1;
}

// ---------------------------------------------------------------------------
// Dynamic libraries for the driver's own use

static qthr_tsd_key last_error_key;

// Must run before any of the driver_dl functions, because they read or set the key created here.
void qrts_init_driver_dl(void)
{
    if (int res = qthr_tsd_key_create(&last_error_key, "qrts_driver_list_last_error_key"))
        qrts_thr_fatal_error(res, "create thread specific data key");
}

static void record_error(int code)
{
    // Each thread has its own slot, allocated at its first error and reused afterwards, so one
    // thread's failure does not overwrite the code another is about to read.
    int* slot = (int*)qthr_tsd_get(last_error_key);
    if (!slot) {
        slot = (int*)qrts_alloc(QRTS_ALC_T_DDLL_ERRCODES, sizeof(int));
        if (int res = qthr_tsd_set(last_error_key, slot))
            qrts_thr_fatal_error(res, "set thread specific data");
    }
    *slot = code;
}

// Runs fn under the driver-list lock unless this thread holds it already.
template <typename Fn>
static auto with_list_lock(Fn fn)
{
    // A driver callback may run with the list lock already held by this thread, and taking it
    // again would deadlock. The lock is released only if it was taken here, so the outer holder
    // keeps it.
    const bool locked = qrts_driver_list_locked_here();
    if (!locked)
        qrts_driver_list_wlock();
    auto res = fn();
    if (!locked)
        qrts_driver_list_wunlock();
    return res;
}

void* driver_dl_open(char* path)
{
    return with_list_lock([&] {
        void* handle = nullptr;
        int res = qrts_sys_ddll_open(path, &handle, nullptr);
        if (res != 0) {
            record_error(res);
            // The cast makes both returns of the lambda void*, which its deduced return type
            // requires.
            return (void*)nullptr;
        }
        return handle;
    });
}

void* driver_dl_sym(void* handle, char* name)
{
    return with_list_lock([&] {
        void* sym = nullptr;
        // A null result stands for failure; the code behind it is kept for driver_dl_error.
        int res = qrts_sys_ddll_sym2(handle, name, &sym, nullptr);
        if (res != 0) {
            record_error(res);
            return (void*)nullptr;
        }
        return sym;
    });
}

int driver_dl_close(void* handle)
{
    return with_list_lock([&] {
        int res = qrts_sys_ddll_close2(handle, nullptr);
        if (res != 0)
            record_error(res);
        // Unlike the two functions above, this returns the code itself, with 0 for success,
        // besides recording it.
        return res;
    });
}

char* driver_dl_error(void)
{
    int* slot = (int*)qthr_tsd_get(last_error_key);
    // The slot is not cleared by a success, so the text describes this thread's latest failure and
    // means something only right after one. A thread that has had none gets the unspecified error.
    return (char*)qrts_ddll_error(slot ? *slot : QRTS_DDLL_ERROR_UNSPECIFIED);
}
