// STAND-IN for the services of ports, port tasks and drivers that check-I/O
// calls (see sys/common/qrts_check_io_port.h); this file goes when the
// ports land. No port can exist before then, so every call here is a fault.
#include "sys/common/qrts_check_io_port.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_PORTS()                                                                         \
    QRTS_INTERNAL_ERROR("ports are not implemented")

Port* qrts_drvport2port(QmbDrvPort port) { QRTS_NO_PORTS(); }
Term qrts_port_id(const Port* prt) { QRTS_NO_PORTS(); }
QrtsDriver* qrts_port_driver(const Port* prt) { QRTS_NO_PORTS(); }
void qrts_port_set_check_fd_cleanup(Port* prt) { QRTS_NO_PORTS(); }
Port* qrts_port_lookup_alive(Term id) { QRTS_NO_PORTS(); }
int qrts_port_task_schedule(Term id, QrtsPortTaskHandle* handle, int type, int fd, int flags) { QRTS_NO_PORTS(); }
void qrts_port_task_abort(QrtsPortTaskHandle* handle) { QRTS_NO_PORTS(); }
void qrts_stale_drv_select(Term id, Port* prt, int fd, int mode, int deselect) { QRTS_NO_PORTS(); }
QrtsPortNames* qrts_get_port_names(Term id, Port* prt) { QRTS_NO_PORTS(); }
void qrts_free_port_names(QrtsPortNames* names) { QRTS_NO_PORTS(); }
const char* qrts_driver_name(const QrtsDriver* drv) { QRTS_NO_PORTS(); }
void qrts_driver_stop_select(QrtsDriver* drv, int fd) { QRTS_NO_PORTS(); }
void qrts_ddll_reference_referenced_driver(QrtsDriver* drv) { QRTS_NO_PORTS(); }
void qrts_ddll_dereference_driver(QrtsDriver* drv) { QRTS_NO_PORTS(); }
