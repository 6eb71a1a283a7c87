// What check-I/O needs of ports, port tasks and drivers, a layer above it.
// Each declaration is the interface that layer offers; the definitions are
// drux/port/qrts_port_hooks_check_io.cpp, which holds nothing else. A test
// program that drives check-I/O defines every function below itself: the
// linker then takes its definitions and never pulls that file out of the
// library.
#pragma once

#include "drux/qmb_term.h"
#include "threads/include/internal/qthr_atomic.h"

struct Port;        // a port, the record the ports subsystem owns
struct QrtsDriver;  // a registered driver

// The driver API's handle of a port (the port's own address; -1 for none)
// and of a descriptor.
typedef struct Port* QmbDrvPort;
typedef SWord QmbDrvEvent;

// A port task's handle: non-zero while a task is scheduled. Port-task
// execution resets it, concurrently with check-I/O's reads.
typedef qthr_atomic QrtsPortTaskHandle;

QRTS_FORCE_INLINE bool qrts_port_task_is_scheduled(QrtsPortTaskHandle* h)
{
    // Acquire: pairs with the reset by port-task execution, so that what
    // the task did is seen once it is seen as done.
    return qthr_atomic_read_acqb(h) != 0;
}

// The types of the I/O tasks.
#define QRTS_PORT_TASK_INPUT 0
#define QRTS_PORT_TASK_OUTPUT 1

// The port behind a driver's handle, or null for -1 and for a port that is
// free, initialising or invalid.
Port* qrts_drvport2port(QmbDrvPort port);
Term qrts_port_id(const Port* prt);
QrtsDriver* qrts_port_driver(const Port* prt);
// Sets the port's check-fd-cleanup state bit: port-task execution then
// tells check-I/O about its next I/O task.
void qrts_port_set_check_fd_cleanup(Port* prt);
// The port with this id while it is alive, else null.
Port* qrts_port_lookup_alive(Term id);

// Schedules an I/O task for the port and records it in the handle: 0, or
// non-zero when the port is gone (nothing scheduled). flags: the IN_SCHD
// bit of the descriptor's check-I/O state for input tasks.
int qrts_port_task_schedule(Term id, QrtsPortTaskHandle* handle, int type, int fd, int flags);
void qrts_port_task_abort(QrtsPortTaskHandle* handle);
// One more (delta 1) or one less (-1) outstanding input task: a NIF select
// input message whose handle is held keeps the schedulers off their poll
// set, as a scheduled input task does.
void qrts_port_task_count_io_handle(int delta);

// Logs that the port went away without deselecting fd (mode 1 input, 2
// output, 3 both); prt may be null (looked up by id). With deselect set it
// also deselects.
void qrts_stale_drv_select(Term id, Port* prt, int fd, int mode, int deselect);

// Copies of a port's name and of its driver's name; either may be null.
struct QrtsPortNames {
    const char* name;
    const char* driver_name;
};
// prt may be null (looked up by id; a dead port has no names).
QrtsPortNames* qrts_get_port_names(Term id, Port* prt);
void qrts_free_port_names(QrtsPortNames* names);

const char* qrts_driver_name(const QrtsDriver* drv);
// The driver's stop_select callback for fd (with no reserved data).
void qrts_driver_stop_select(QrtsDriver* drv, int fd);
// One more reference on a dynamically loaded driver's library, and one less
// (when the last goes, a pending unload proceeds). Nothing for a driver
// built into the runtime.
void qrts_ddll_reference_referenced_driver(QrtsDriver* drv);
void qrts_ddll_dereference_driver(QrtsDriver* drv);
