// Port tasks: everything a port does for the outside world runs as a task
// on a normal scheduler, within the port time slice: a ready descriptor from
// check-I/O, the port timer's expiry, queued distribution output, and every
// process signal its sender did not carry out at once.
//
// Queues of a port (fields of drux/qmb_port.h): the incoming queue, which
// any thread appends to under sched_mutex; the local queue, taken whole from
// the incoming one by the scheduler that runs the port; and the busy queue,
// where tasks that wait for a busy port stand, each caller's signals in
// their order. Only one scheduler runs a port at a time (task flag EXEC),
// and never while a sender runs a signal at once (EXEC_IMM).
//
// A task's state goes from idle to executing (run, or claimed by an abort
// path to answer its signal) or to aborted, only by compare-and-swap, so a
// handle's abort and the scheduler never both act on one. Tasks and the
// port record are freed after thread progress: a thread holding a stale
// handle can still compare-and-swap safely.
#pragma once

#include "drux/port/qrts_port_signals.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_run_queue.h"

enum QrtsPortTaskType {
    QRTS_PORT_TASK_TIMEOUT = 2,
    QRTS_PORT_TASK_DIST_CMD = 3,
    QRTS_PORT_TASK_PROC_SIG = 4,
};
static_assert(QRTS_PORT_TASK_INPUT == 0 && QRTS_PORT_TASK_OUTPUT == 1);

#define QRTS_PORT_TASK_STATE_IDLE 0
#define QRTS_PORT_TASK_STATE_ABORTED 1
#define QRTS_PORT_TASK_STATE_EXECUTING 2

#define QRTS_PORT_TASK_FLAG_WAIT_BUSY 0x1  // waits while the port is busy
#define QRTS_PORT_TASK_FLAG_SIGNAL 0x2     // a process signal
#define QRTS_PORT_TASK_FLAG_NOSUSPEND 0x4  // dropped when the port becomes busy

struct QrtsPortTask {
    qthr_atomic32 state;
    int type;
    QrtsPortTask* next;
    void* handle;  // QrtsPortTaskHandle*, or the QrtsPortTaskHandleList of a nosuspend signal
    int flags;
    union {
        struct {
            QmbDrvEvent event;
            int sched_poll;  // the event came from a scheduler's own poll set
        } io;
        struct {
            QrtsP2PSigCallback callback;
            QrtsProc2PortSigData data;
        } psig;
        QrtsThrPrgrLaterOp release;  // once the task is done with
    } u;
};

// Queues a task: 0, or -1 when the port is gone or exiting (a signal is
// then answered through its callback; a nosuspend signal on a busy port
// gets 0). Any thread.
int qrts_port_task_schedule_io(Term id, QrtsPortTaskHandle* handle, int type, QmbDrvEvent event, int sched_poll);
int qrts_port_task_schedule_timeout(Term id, QrtsPortTaskHandle* handle);
// The output task of a distribution port (drux/dist/qrts_dist.h,
// qrts_dist_command).
int qrts_port_task_schedule_dist_cmd(Term id, QrtsPortTaskHandle* handle);
int qrts_port_task_schedule_sig(Term id, QrtsPortTaskHandle* handle, QrtsProc2PortSigData* sig,
                                QrtsP2PSigCallback callback, int task_flags);
// 0 when it aborted the task, -1 when the handle was empty or the task
// already ran or was aborted.
int qrts_port_task_abort_handle(QrtsPortTaskHandle* handle);
void qrts_port_task_abort_nosuspend_tasks(Port* prt);
// Called once, by termination (port lock held): the port takes no more
// tasks. Whoever runs the port (a scheduler, or a sender executing a signal
// at once) then aborts what is left and gives up the table's reference with
// qrts_port_task_dead_port; with nobody running it, this call does.
void qrts_port_task_free_port(Port* prt);
void qrts_port_task_dead_port(Port* prt);

// A signal inside a new task (state idle, flag SIGNAL); with extra bytes
// after the task, returned in *extra.
QrtsProc2PortSigData* qrts_port_task_alloc_p2p_sig_data(void);
QrtsProc2PortSigData* qrts_port_task_alloc_p2p_sig_data_extra(Uint extra, void** extrap);
void qrts_port_task_free_p2p_sig_data(QrtsProc2PortSigData* sig);

// Tasks wait in the busy queue of a port that stopped being busy: it is
// made runnable, so that a scheduler runs them even when no new task comes.
void qrts_port_task_run_busy_queue(Port* prt);

// The busy message-queue check: under sched_mutex, BUSY_Q goes when the
// queued output fell below the low limit (and the senders are resumed).
void qrts_port_check_unset_busy_q(Port* prt);

// Counts delta more (or, negative, fewer) outstanding input tasks: the NIF
// select input messages check-I/O holds handles of.
void qrts_port_task_add_outstanding_io(int delta);

// Start-up.
void qrts_port_task_init(void);
