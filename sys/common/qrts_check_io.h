// Check-I/O: which thread waits for which descriptors, and how a ready
// descriptor becomes work for its owner.
//
// Poll sets (sys/common/qrts_poll.h):
//   kernel poll sets 0 .. qrts_no_pollsets - 1   waited in by the poll
//       threads (poll thread k in set k % qrts_no_pollsets); one-shot;
//       descriptor fd lives in set fd % qrts_no_pollsets;
//   the scheduler poll set (unless -IOs false)   polled by the schedulers;
//       level-triggered; takes the input of busy descriptors;
//   the fallback poll set                        waited in by the aux-work
//       thread; takes every descriptor the kernel sets refuse.
//
// A driver watches a descriptor with driver_select; when it is ready,
// check-I/O schedules an input or output task for the owning port, and
// port-task execution reports back with qrts_io_notify_port_task_executed
// so that the descriptor is armed again.
#pragma once

#include "base/qrts_base.h"
#include "sys/common/qrts_check_io_port.h"
#include "sys/common/qrts_poll.h"

struct QrtsThrPrgrData;

// Settings, written once by qrts_init_check_io.
extern int qrts_no_poll_threads;
extern int qrts_no_pollsets;
extern int qrts_check_io_have_sched_pollset;

// The waiting role of one thread: the poll set it waits in (`ps`, or `flbk`
// for the fallback poll set), its result array and the waiter's
// thread-progress record. The records are one array: fallback, scheduler
// poll set (when there is one), poll thread 0, 1, ...
struct QrtsPollThreadState {
    QrtsPollSet* ps;
    QrtsPollSetFlbk* flbk;
    QrtsPollResult* results;
    QrtsThrPrgrData* tpd;
    int capacity;  // records in `results`; 512 at start, only grows
};

// What the check-I/O flags decide (sys/start/qrts_flags.h reads them),
// with their defaults.
struct QrtsCheckIoSettings {
    int poll_threads = 1;   // -IOt, or -IOPt percent of the normal schedulers
    int pollsets = 1;       // -IOp, or -IOPp percent of the poll threads
    int sched_pollset = 1;  // -IOs
};

// Once at start-up, before the main flags are read: the poll sets, the
// waiting roles and the descriptor table for the settings start-up read.
void qrts_init_check_io(const QrtsCheckIoSettings* settings);

// The waiting role at index, with the waiter's thread-progress record:
// poll thread k passes k; the schedulers -1 when the scheduler poll set
// exists; the aux-work thread -2 then, else -1 (the fallback poll set).
QrtsPollThreadState* qrts_create_pollset_thread(int index, QrtsThrPrgrData* tpd);

// Waits once in the role's poll set (timeout: a monotonic time, or
// QRTS_POLL_NO_BLOCK / QRTS_POLL_NO_TIMEOUT) and turns what is ready into
// work. poll_only: called by a poll thread.
void qrts_check_io(QrtsPollThreadState* psi, Sint64 timeout, int poll_only);
// Interrupts (set = 1) or resets (set = 0) the role's poll set; nothing for
// null.
void qrts_check_io_interrupt(QrtsPollThreadState* psi, int set);
int qrts_check_io_max_files(void);

// Mode bits of driver_select.
#define QMB_DRV_READ 1
#define QMB_DRV_WRITE 2
#define QMB_DRV_USE 4
#define QMB_DRV_USE_NO_CALLBACK (QMB_DRV_USE | 8)

// Selects (on = 1) or deselects (on = 0) the events of a descriptor for the
// port: 0, or -1 for a dead port or a descriptor out of range. Deselecting
// with QMB_DRV_USE (without _NO_CALLBACK) releases the descriptor: the
// driver's stop_select is called once no poll set uses it any more.
// Called by drivers, holding the port lock.
// Part of the driver API: exported under its C name (drux/include/qmb_driver.h
// declares it for drivers).
extern "C" __attribute__((visibility("default"))) int driver_select(QmbDrvPort port, QmbDrvEvent event, int mode,
                                                                    int on);

// Called by port-task execution after an input or output task ran, with
// the task's handle and the function that resets it.
void qrts_io_notify_port_task_executed(int type, QrtsPortTaskHandle* handle,
                                       void (*reset)(QrtsPortTaskHandle* handle));
