// The life of a port: start-up of the subsystem, creation (open_port and
// driver_create_port), the delayed start acknowledgement, exits, the final
// teardown and the release of the record, busy ports and the senders they
// suspend, lookups, and the bookkeeping around them (names, byte counts,
// the crash-dump section). The record is drux/qmb_port.h.
#pragma once

#include "base/qrts_print_target.h"
#include "drux/include/qmb_driver.h"
#include "drux/port/qrts_driver.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_port.h"
#include "sys/common/qrts_check_io_port.h"

struct QrtsOpenPortOpts;

// Start-up, once after the process table: the driver list, the port table
// of table_size slots (unless size_given, raised to the open-files limit;
// at least 1024), port tasks; sync_signals and schedule_all are the -n
// settings (message-form signals answered; every signal scheduled).
void qrts_init_io(Uint table_size, int size_given, int legacy, int sync_signals, int schedule_all);
// Whether ports answer message-form signals (-n s) and schedule every one.
extern int qrts_port_sync_signals;
extern int qrts_port_schedule_all_signals;

// ---------------------------------------------------------------------------
// Lookups

// The port with that id in the port table, whatever its state; null when
// the slot holds another. The caller keeps it from being freed (thread
// progress on a managed thread, else a delay or a reference).
Port* qrts_port_lookup_raw(Term id);
// The same, null also when its state intersects mask.
Port* qrts_port_lookup(Term id, Uint32 mask);
// The open port of id (not exiting or closing), locked; null when there is
// none.
Port* qrts_port_lookup_lock_open(Term id);
// The port behind a driver's handle when valid (not -1, no bit of 0xb00).
Port* qrts_drvport2port_valid(QmbDrvPort port);

QRTS_FORCE_INLINE void qrts_port_inc_refc(Port* prt)
{
    // No barrier: the caller already holds the port by a reference, a lock
    // or thread progress.
    qthr_atomic_inc(&prt->refc);
}
// Drops a reference; the last one frees the port.
void qrts_port_dec_refc(Port* prt);
// Drops the table's reference of a dead port after thread progress, so
// that threads that found it in the table are done with it first.
void qrts_port_release_table_ref(Port* prt);

QRTS_FORCE_INLINE void qrts_port_lock(Port* prt) { qthr_mutex_lock(prt->lock); }
QRTS_FORCE_INLINE void qrts_port_unlock(Port* prt) { qthr_mutex_unlock(prt->lock); }
QRTS_FORCE_INLINE int qrts_port_trylock(Port* prt) { return qthr_mutex_trylock(prt->lock); }

// ---------------------------------------------------------------------------
// Creation

// Opens a port for open_port/2: driver null looks the name up (the spawn
// kinds are chosen by the built-in drivers, which do not exist yet). The
// port comes back locked, or null with *error_kind -1 (refused), -2 (errno
// in *error_value) or -3 (*error_value badarg or system_limit).
Port* qrts_open_driver(QrtsDriver* driver, Term pid, char* name, QrtsOpenPortOpts* opts, int* error_kind,
                       int* error_value);
// Records the opener's reference of a port whose driver acknowledges its
// start later (qmb_drv_init_ack answers {Ref, Port | Error}).
void qrts_port_set_async_open(Port* prt, Term opener, const Uint32 ref[3]);
// The atom of an errno value's name.
Term qrts_errno_atom(int err);
// A finished async job's data for the port (port lock held): the driver's
// ready_async gets it, and a CLOSING port whose queue is empty then ends.
// false when the driver has no ready_async (the data is not taken).
bool qrts_port_async_ready(Port* prt, void* data);
// Unlocks the ports made by driver_create_port during the callback that
// ran for prt; returns the reductions to charge.
int qrts_port_handle_xports(Port* prt);

// ---------------------------------------------------------------------------
// Exits

// Ends a port on a driver failure or end of file: 0, or -1 for an invalid
// port.
int qrts_port_failure(Port* prt, Term reason, int eof);
// The exit of a port: 1 when it took effect, 0 when ignored.
int qrts_deliver_port_exit(Port* prt, Term from, Term reason, int send_closed, int drop_normal);
// The final teardown, with the port lock held.
void qrts_terminate_port(Port* prt);
// Terminates a CLOSING port whose queue is empty: the extra reductions (80
// when it did).
int qrts_port_check_closing(Port* prt);
// A process that the port monitors died: the driver's process_exit runs
// (port lock held).
void qrts_fire_port_monitor(Port* prt, QrtsMonitor* target);
// Halting: every live port but the heart port exits with reason killed; the
// halt waits for them.
void qrts_port_halt_all(void);

// ---------------------------------------------------------------------------
// Busy ports and suspended senders

// The busy port's waiting senders are resumed (qrts_suspend adds them,
// drux/proc/qrts_suspend.h).
void qrts_port_resume_procs(Port* prt);

// ---------------------------------------------------------------------------
// The output queue

Uint qrts_port_ioq_size(Port* prt);
QRTS_FORCE_INLINE bool qrts_is_port_ioq_empty(Port* prt) { return qrts_port_ioq_size(prt) == 0; }
// Sets the queue's size to 0 (an exit that does not wait for it).
void qrts_port_ioq_forget(Port* prt);
// Clears the queue for good and drops the port's hold on its data lock.
void qrts_port_release_ioq(Port* prt);
// The port data lock around the queue and the monitors, when the port has
// one (drux/port/qrts_driver_ioq.cpp).
void qrts_port_pdl_lock(Port* prt);
void qrts_port_pdl_unlock(Port* prt);

// ---------------------------------------------------------------------------
// Line buffers

enum QrtsLineBufState { LINEBUF_NORMAL = 0, LINEBUF_FULL = 1, LINEBUF_CR = 2, LINEBUF_FULL_CR = 3 };
struct QrtsLineBuf {
    Sint ovsiz;  // the longest line
    Sint bufsiz;
    Sint ovlen;  // bytes held
    int state;
    char* data;
};
QrtsLineBuf* qrts_allocate_linebuf(Sint max_line);
void qrts_free_linebuf(QrtsLineBuf* lb);

// ---------------------------------------------------------------------------
// Statistics and dumps

// Adds bytes to the calling scheduler's count of input or output bytes
// (a global count on other threads).
void qrts_port_count_input(Uint bytes);
void qrts_port_count_output(Uint bytes);

// ---------------------------------------------------------------------------
// What the port's exit needs of the other parts

// Frees the port data (drux/port/qrts_bif_port.h).
void qrts_cleanup_port_data(Port* prt);
