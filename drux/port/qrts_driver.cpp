// The driver list: registering and removing drivers, their default
// callbacks, and what a driver learns of the runtime (see qrts_driver.h).
#include "drux/port/qrts_driver.h"

#include <cstring>

#include "drux/bif/qrts_bif_info.h"
#include "drux/nif/qrts_nif_taint.h"
#include "drux/port/qrts_ddll.h"
#include "drux/port/qrts_port.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_atom.h"
#include "drux/thr/qrts_sched_counts.h"
#include "sys/common/qrts_check_io.h"
#include "sys/posix/qrts_exit.h"

// Keeps the registered drivers as a doubly linked list of records and answers the calls by which
// drivers register, remove or lock themselves and ask about the runtime. Registering links a new
// record, fills it from the driver's entry and runs init last; a non-zero result takes the record
// off again. Functions that driver code may call first ask whether their own thread already holds
// the list for writing, and lock and unlock only if it does not. qrts_init_driver_list must have
// run before the lock, the list or the thread-specific word is used.
qthr_rwmutex qrts_driver_list_lock;
QrtsDriver* driver_list;
// Set (1) on the thread that holds qrts_driver_list_lock for writing.
static qthr_tsd_key list_lock_status_key;

void qrts_init_driver_list(void)
{
    qthr_rwmutex_opt opt = QTHR_RWMUTEX_OPT_DEFAULT_INITER;
    // Tuned for lookups, which only read the list; registering and removing take it for writing.
    opt.type = QTHR_RWMUTEX_TYPE_FREQUENT_READ;
    opt.lived = QTHR_RWMUTEX_LONG_LIVED;
    if (int res = qthr_rwmutex_init_opt(&qrts_driver_list_lock, &opt))
        qrts_thr_fatal_error(res, "initialize rwmutex");
    if (int res = qthr_tsd_key_create(&list_lock_status_key, "qrts_driver_list_lock_status_key"))
        qrts_thr_fatal_error(res, "create thread specific data key");
    driver_list = nullptr;
}

// Tells of the calling thread's write lock only: a thread that holds the list for reading gets
// false too, since just qrts_driver_list_wlock sets the word.
bool qrts_driver_list_locked_here(void) { return qthr_tsd_get(list_lock_status_key) != nullptr; }

static void set_locked_here(bool on)
{
    // The 1 is never followed as a pointer; it only has to differ from null, which is what the
    // test looks for.
    if (int res = qthr_tsd_set(list_lock_status_key, on ? (void*)1 : nullptr))
        qrts_thr_fatal_error(res, "set thread specific data");
}

// Does not check for a lock already held, so code that may run inside a driver's init must ask
// qrts_driver_list_locked_here first.
void qrts_driver_list_wlock(void)
{
    qthr_rwmutex_rwlock(&qrts_driver_list_lock);
    set_locked_here(true);
}

void qrts_driver_list_wunlock(void)
{
    // Cleared while the lock is still held, so the thread never claims a lock it has given up.
    set_locked_here(false);
    qthr_rwmutex_rwunlock(&qrts_driver_list_lock);
}

// ---------------------------------------------------------------------------
// Default callbacks

static void no_output(QmbDrvData, char*, QmbDrvSizeT) {}
static void no_timeout(QmbDrvData) {}

// A ready callback the driver lacks: reported, and the event dropped
// without a stop_select call.
static void missing_ready(QmbDrvEvent event, const char* dir, const char* callback, int mode)
{
    // The callback is given no port, so the port is taken from the scheduler thread's data;
    // without one there is nothing to name or deselect.
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    Port* prt = esdp ? esdp->current_port : nullptr;
    if (!prt)
        return;
    QrtsPortNames* pnp = qrts_get_port_names(prt->id, prt);
    DsBuf* ds = qrts_create_logger_dsbuf();
    const char* drv_name = pnp->driver_name ? pnp->driver_name : "<unknown>";
    qrts_dsprintf(ds, "%T: %s driver '%s' ", prt->id, dir, drv_name);
    // The port's name is added only when it tells more than the driver's name, which is already in
    // the text.
    if (pnp->name && strcmp(pnp->name, drv_name) != 0)
        qrts_dsprintf(ds, "(%s) ", pnp->name);
    qrts_dsprintf(ds, "does not implement the %s callback!\n", callback);
    qrts_free_port_names(pnp);
    qrts_send_error_to_logger_nogl(ds);
    // The 0 turns the selection off; an event left selected could come straight back here and be
    // logged again.
    driver_select(prt, event, mode, 0);
}

static void no_ready_input(QmbDrvData, QmbDrvEvent event)
{
    missing_ready(event, "Input", "ready_input()", QMB_DRV_READ | QMB_DRV_USE_NO_CALLBACK);
}

static void no_ready_output(QmbDrvData, QmbDrvEvent event)
{
    missing_ready(event, "Output", "ready_output()", QMB_DRV_WRITE | QMB_DRV_USE_NO_CALLBACK);
}

static void no_stop_select(QmbDrvEvent event, void* reserved)
{
    DsBuf* ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds, "Driver does not implement stop_select callback (event=%ld, private=%p)!\n", (long)event,
                  reserved);
    qrts_send_error_to_logger_nogl(ds);
}

// ---------------------------------------------------------------------------
// Registering

int qrts_setup_driver(QrtsDriver* drv, QmbDrvEntry* entry, QrtsDdllHandle* handle)
{
    drv->name_atom = qrts_atom_put((const byte*)entry->driver_name, (Sint)strlen(entry->driver_name),
                                   QRTS_ATOM_ENC_LATIN1, 1);
    drv->name = entry->driver_name;
    drv->major_version = entry->major_version;
    drv->minor_version = entry->minor_version;
    drv->flags = entry->driver_flags;
    drv->handle = handle;
    if (entry->driver_flags & QMB_DRV_FLAG_PORT_LOCKING) {
        drv->lock = nullptr;
    } else {
        // The record owns this mutex. A null lock is how qrts_destroy_driver knows that there is
        // none to destroy.
        drv->lock = (qthr_mutex*)qrts_alloc(QRTS_ALC_T_DRIVER_LOCK, sizeof(qthr_mutex));
        if (int res = qthr_mutex_init(drv->lock))
            qrts_thr_fatal_error(res, "initialize mutex");
    }
    drv->entry = entry;
    drv->start = entry->start;
    drv->stop = entry->stop;
    drv->finish = entry->finish;
    drv->flush = entry->flush;
    // Callbacks with a default can be called without a test. Those copied plainly, such as flush,
    // outputv or control, stay null when the driver lacks them.
    drv->output = entry->output ? entry->output : no_output;
    drv->outputv = entry->outputv;
    drv->control = entry->control;
    drv->call = entry->call;
    drv->ready_input = entry->ready_input ? entry->ready_input : no_ready_input;
    drv->ready_output = entry->ready_output ? entry->ready_output : no_ready_output;
    drv->timeout = entry->timeout ? entry->timeout : no_timeout;
    drv->ready_async = entry->ready_async;
    drv->process_exit = entry->process_exit;
    drv->stop_select = entry->stop_select ? entry->stop_select : no_stop_select;
    // The slot exists from version 3.2 on; older entries end before it.
    const bool has_emergency_close =
        entry->major_version > 3 || (entry->major_version == 3 && entry->minor_version >= 2);
    // Version 3.1 gives null without touching the slot, while 3.2 and 4.0 read it; reading it from
    // an older entry would run past the entry's end.
    drv->emergency_close = has_emergency_close ? entry->emergency_close : nullptr;
    // Init comes last so that it runs with every field of the record set.
    return entry->init ? entry->init() : 0;
}

void qrts_destroy_driver(QrtsDriver* drv)
{
    if (drv->lock) {
        if (int res = qthr_mutex_destroy(drv->lock))
            qrts_thr_fatal_error(res, "destroy mutex");
        qrts_free(QRTS_ALC_T_DRIVER_LOCK, drv->lock);
    }
    qrts_free(QRTS_ALC_T_DRIVER, drv);
}

void qrts_unlink_driver(QrtsDriver* drv)
{
    // A null prev means drv is the head, so the list start moves instead. With A, B, C, unlinking
    // B sets A's next to C and C's prev to A.
    if (drv->prev)
        drv->prev->next = drv->next;
    else
        driver_list = drv->next;
    if (drv->next)
        drv->next->prev = drv->prev;
}

int qrts_add_driver_entry(QmbDrvEntry* entry, QrtsDdllHandle* handle, int list_locked, int taint)
{
    // The two links are set here and all other fields in qrts_setup_driver; a new field needs a
    // value in one of them.
    QrtsDriver* drv = (QrtsDriver*)qrts_alloc(QRTS_ALC_T_DRIVER, sizeof(QrtsDriver));
    if (!list_locked)
        qrts_driver_list_wlock();
    // Linked before init runs: init may add drivers, or remove this one.
    drv->next = driver_list;
    drv->prev = nullptr;
    if (driver_list)
        driver_list->prev = drv;
    driver_list = drv;
    int res = qrts_setup_driver(drv, entry, handle);
    // Done before the result is looked at, so the name joins the taint list even when init fails.
    if (taint)
        qrts_add_taint(drv->name_atom);
    if (res != 0) {
        qrts_unlink_driver(drv);
        qrts_destroy_driver(drv);
    }
    if (!list_locked)
        qrts_driver_list_wunlock();
    return res;
}

QrtsDriver* qrts_lookup_driver(const char* name, size_t len)
{
    // Comparing the length first means name needs no terminating zero: "ab" with length 2 does not
    // match a driver "abc". Among drivers of equal name the newest is found, as it is nearest the
    // head.
    for (QrtsDriver* drv = driver_list; drv; drv = drv->next)
        if (strlen(drv->name) == len && memcmp(drv->name, name, len) == 0)
            return drv;
    return nullptr;
}

// ---------------------------------------------------------------------------
// The driver API

void add_driver_entry(QmbDrvEntry* entry) { qrts_add_driver_entry(entry, nullptr, qrts_driver_list_locked_here(), 0); }

int remove_driver_entry(QmbDrvEntry* entry)
{
    const bool locked = qrts_driver_list_locked_here();
    if (!locked)
        qrts_driver_list_wlock();
    // Stays 0 when no record was made from this entry.
    int res = 0;
    for (QrtsDriver* drv = driver_list; drv; drv = drv->next) {
        if (drv->entry != entry)
            continue;
        if (drv->handle) {
            res = -1;  // a loaded driver leaves with its library only
        } else {
            qrts_unlink_driver(drv);
            qrts_destroy_driver(drv);
            res = 1;
        }
        // The record may be freed by now, so the loop must not go on to read its next. An entry
        // registered twice loses only its newest record per call.
        break;
    }
    if (!locked)
        qrts_driver_list_wunlock();
    return res;
}

int driver_lock_driver(QmbDrvPort port)
{
    Port* prt = qrts_drvport2port_valid(port);
    // A built-in driver has no library to keep loaded, so it is answered like an invalid port.
    if (!prt || !prt->drv_ptr->handle)
        return -1;
    const bool locked = qrts_driver_list_locked_here();
    if (!locked)
        qrts_driver_list_wlock();
    qrts_ddll_lock_driver(prt->drv_ptr->handle, prt->drv_ptr->name);
    if (!locked)
        qrts_driver_list_wunlock();
    return 0;
}

void driver_system_info(QmbDrvSysInfo* sip, size_t si_size)
{
    // The fields before async_threads are written unconditionally below, so a smaller structure
    // ends the runtime.
    if (!sip || si_size < offsetof(QmbDrvSysInfo, async_threads))
        qrts_exit(QRTS_EXIT_ERROR, "driver_system_info(%p, %ld) called with invalid arguments\n", (void*)sip,
                  (long)si_size);
    // Static, because the caller keeps pointers to these texts after the return.
    static char runtime_version[] = "16.3.1";
    static char release[] = "28";
    sip->driver_major_version = QMB_DRV_EXTENDED_MAJOR_VERSION;
    sip->driver_minor_version = QMB_DRV_EXTENDED_MINOR_VERSION;
    sip->runtime_version = runtime_version;
    sip->release = release;
    sip->thread_support = 1;
    sip->smp_support = 1;
    // Each later field is written only when it fits whole.
    if (si_size >= offsetof(QmbDrvSysInfo, async_threads) + sizeof(int))
        sip->async_threads = qrts_info_async_threads;
    if (si_size >= offsetof(QmbDrvSysInfo, scheduler_threads) + sizeof(int))
        sip->scheduler_threads = qrts_no_schedulers;
    // One test on the minor number covers the pair, so both are written or neither.
    if (si_size >= offsetof(QmbDrvSysInfo, nif_minor_version) + sizeof(int)) {
        sip->nif_major_version = 2;
        sip->nif_minor_version = 17;
    }
    if (si_size >= offsetof(QmbDrvSysInfo, dirty_scheduler_support) + sizeof(int))
        sip->dirty_scheduler_support = 1;
}

int null_func(void) { return 0; }
