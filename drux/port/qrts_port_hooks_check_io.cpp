// What check-I/O needs of ports and drivers (sys/common/qrts_check_io_port.h).
// A test of check-I/O defines these itself, so they stand alone here.
#include <cstring>

#include "drux/port/qrts_ddll.h"
#include "drux/port/qrts_port.h"
#include "drux/port/qrts_port_task.h"
#include "drux/print/qrts_logger.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/common/qrts_check_io.h"

// Thin adapters let check-I/O reach ports, drivers and port tasks without knowing their records;
// most forward to one call or read one field. The larger part reports a driver that left a
// descriptor selected: the names are copied out of the port under a thread-progress delay, the
// descriptor is deselected if asked, and the copy feeds the log message before being freed.
Port* qrts_drvport2port(QmbDrvPort port) { return qrts_drvport2port_valid(port); }

Term qrts_port_id(const Port* prt) { return prt->id; }

QrtsDriver* qrts_port_driver(const Port* prt) { return prt->drv_ptr; }

void qrts_port_set_check_fd_cleanup(Port* prt)
{
    // No barrier: read by the port's next I/O task under the port lock.
    qthr_atomic32_read_bor(&prt->state, (Sint32)QRTS_PORT_SFLG_CHECK_FD_CLEANUP);
}

Port* qrts_port_lookup_alive(Term id) { return qrts_port_lookup(id, QRTS_PORT_SFLGS_DEAD); }

int qrts_port_task_schedule(Term id, QrtsPortTaskHandle* handle, int type, int fd, int flags)
{
    // Any nonzero flags value becomes true, so individual bits are not passed on.
    return qrts_port_task_schedule_io(id, handle, type, fd, flags != 0);
}

void qrts_port_task_abort(QrtsPortTaskHandle* handle) { qrts_port_task_abort_handle(handle); }

void qrts_port_task_count_io_handle(int delta) { qrts_port_task_add_outstanding_io(delta); }

const char* qrts_driver_name(const QrtsDriver* drv) { return drv->name; }

void qrts_driver_stop_select(QrtsDriver* drv, int fd) { drv->stop_select(fd, nullptr); }

void qrts_ddll_reference_referenced_driver(QrtsDriver* drv) { qrts_ddll_reference_referenced_driver(drv->handle); }

void qrts_ddll_dereference_driver(QrtsDriver* drv) { qrts_ddll_dereference_driver(drv->handle); }

// ---------------------------------------------------------------------------
// Names

QrtsPortNames* qrts_get_port_names(Term id, Port* prt)
{
    // The delay keeps a port found by the raw lookup from being freed until its names are copied.
    QrtsThrPrgrDelayHandle dh = qrts_thr_progress_unmanaged_delay();
    if (!prt)
        prt = qrts_port_lookup_raw(id);
    const char* name = prt ? prt->name : nullptr;
    const char* drv_name = prt && prt->drv_ptr ? prt->drv_ptr->name : nullptr;
    // Counting the terminator keeps an empty name (1) distinct from a missing one (0).
    size_t nlen = name ? strlen(name) + 1 : 0;
    size_t dlen = drv_name ? strlen(drv_name) + 1 : 0;
    // One block holds the record and both strings, so a single free releases all. With name "ab"
    // and driver "xyz", the driver's text starts at offset 3.
    QrtsPortNames* pn = (QrtsPortNames*)qrts_alloc(QRTS_ALC_T_PORT_NAMES, sizeof(QrtsPortNames) + nlen + dlen);
    char* text = (char*)(pn + 1);
    pn->name = nlen ? (char*)memcpy(text, name, nlen) : nullptr;
    pn->driver_name = dlen ? (char*)memcpy(text + nlen, drv_name, dlen) : nullptr;
    qrts_thr_progress_unmanaged_continue(dh);
    return pn;
}

void qrts_free_port_names(QrtsPortNames* names) { qrts_free(QRTS_ALC_T_PORT_NAMES, names); }

void qrts_stale_drv_select(Term id, Port* prt, int fd, int mode, int deselect)
{
    // Copied before the deselect, so the message below needs neither port nor driver.
    QrtsPortNames* pn = qrts_get_port_names(id, prt);
    // The extra flag goes only into this argument; the comparisons below still see the caller's
    // mode.
    if (deselect && prt)
        driver_select(prt, fd, mode | QMB_DRV_USE_NO_CALLBACK, 0);
    DsBuf* ds = qrts_create_logger_dsbuf();
    const char* dir = mode == QMB_DRV_READ ? "Input" : mode == QMB_DRV_WRITE ? "Output"
                    : mode == (QMB_DRV_READ | QMB_DRV_WRITE) ? "Input/Output" : "";
    qrts_dsprintf(ds, "%T: %s: %s driver gone away without deselecting!\n", id, pn->name ? pn->name : "<unknown>",
                  dir);
    qrts_send_error_to_logger_nogl(ds);
    qrts_free_port_names(pn);
}

