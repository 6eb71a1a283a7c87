// The port record: one per open port, the runtime's handle on one instance
// of a driver. Processes address a port by its port id as they address a
// process, and the port answers with messages sent "from" it. The term
// layers and the process table see ports through this record, so it stands
// beside the process record; the operations on ports are drux/port/.
//
// Fields are grouped by who may write them:
//
//   table head     the port table, when the port enters or leaves it; the
//                  reference count and the timer word by anyone, atomically;
//   state, task_flags, connected, data
//                  atomics, any thread;
//   the incoming task queue, ns_handles, suspended
//                  under sched_mutex;
//   local and busy queues, busy_callers, reds
//                  the scheduler that runs the port (task flag EXEC) or the
//                  sender that executes a signal at once (EXEC_IMM), never
//                  both (the task flags decide who runs the port);
//   everything else
//                  whoever holds the port lock (lock): the driver's
//                  callbacks run with it, and the port's links, monitors,
//                  name, line buffer and queue change only under it (the
//                  queue and the monitors under the port data lock too when
//                  the port has one).
//
// Life: creation takes a slot of the port table in state INITIALIZING,
// fills every field and publishes the state CONNECTED with a release store;
// from then on lookups find it. An exit sets EXITING (then CLOSING while
// queued output drains); termination calls the driver's stop, leaves the
// table and sets FREE with the task flag EXIT. The record itself goes when
// the last reference (the table's, dropped after thread progress once no
// task is left, plus one per holder) is dropped.
#pragma once

#include <cstddef>

#include "drux/bits/qrts_io_queue.h"
#include "drux/qmb_term.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthr_mutex.h"

struct QrtsRegProc;
struct QrtsLink;
struct QrtsMonitor;
struct QrtsTracerRef;
struct QrtsRunQueue;
struct QrtsDriver;
struct QrtsPortTask;
struct QrtsPortTaskHandleList;
struct QrtsPortBusyCallerTable;
struct QrtsProcList;
struct QrtsLineBuf;
struct QrtsXPortsList;
struct QrtsPortAsyncOpen;
struct QmbDrvPDL_;

// Port state flags (state). ORDER MATTERS: the position is the bit; crash
// dumps print these names after "State:".
#define QRTS_PORT_STATE_LIST(X)                                                                    \
    X(CONNECTED)      /* the port is open */                                                        \
    X(EXITING)        /* the port is going away */                                                  \
    X(DISTR)          /* carries a distribution connection */                                       \
    X(BINARY_IO)      /* data is delivered as binaries */                                           \
    X(SOFT_EOF)       /* end of file sends {Port, eof} instead of closing */                        \
    X(CLOSING)        /* exit pending until the output queue is empty */                            \
    X(SEND_CLOSED)    /* {Port, closed} goes to the connected process at termination */             \
    X(LINEBUF_IO)     /* line mode */                                                               \
    X(FREE)           /* dead */                                                                    \
    X(INITIALIZING)   /* being created */                                                           \
    X(PORT_LOCK)      /* has a lock of its own */                                                   \
    X(INVALID)        /* never stored: the state aborted signals' callbacks see */                  \
    X(HALT)           /* a halt waits for this port's termination */                                \
    X(CHECK_FD_CLEANUP) /* check-I/O wants to hear of its next I/O task (unnamed in dumps) */

enum QrtsPortStateBit {
#define QRTS_PORT_STATE_X(name) QRTS_PORT_SFLG_##name##_BIT,
    QRTS_PORT_STATE_LIST(QRTS_PORT_STATE_X)
#undef QRTS_PORT_STATE_X
};
enum : Uint32 {
#define QRTS_PORT_STATE_X(name) QRTS_PORT_SFLG_##name = (Uint32)1 << QRTS_PORT_SFLG_##name##_BIT,
    QRTS_PORT_STATE_LIST(QRTS_PORT_STATE_X)
#undef QRTS_PORT_STATE_X
};
static_assert(QRTS_PORT_SFLG_FREE == 0x100 && QRTS_PORT_SFLG_INVALID == 0x800 && QRTS_PORT_SFLG_HALT == 0x1000 &&
              QRTS_PORT_SFLG_CHECK_FD_CLEANUP == 0x2000);

// Not a live port for lookups and driver calls.
#define QRTS_PORT_SFLGS_DEAD (QRTS_PORT_SFLG_FREE | QRTS_PORT_SFLG_INITIALIZING | QRTS_PORT_SFLG_INVALID)
// Takes no more signals.
#define QRTS_PORT_SFLGS_INVALID_LOOKUP (QRTS_PORT_SFLGS_DEAD | QRTS_PORT_SFLG_EXITING | QRTS_PORT_SFLG_CLOSING)
// Unlink and unlink-ack signals still run on an exiting port.
#define QRTS_PORT_SFLGS_INVALID_UNLINK (QRTS_PORT_SFLG_FREE | QRTS_PORT_SFLG_INITIALIZING)
static_assert(QRTS_PORT_SFLGS_DEAD == 0xb00 && QRTS_PORT_SFLGS_INVALID_LOOKUP == 0xb22);

// Port task flags (task_flags). ORDER MATTERS: as above ("Task Flags:").
#define QRTS_PORT_TASK_FLAG_LIST(X)                                                                \
    X(IN_RUNQ)          /* on a run queue */                                                       \
    X(EXEC)             /* a scheduler runs the port's tasks */                                    \
    X(HAVE_TASKS)       /* the incoming queue may hold tasks */                                    \
    X(EXIT)             /* being freed: no more tasks are taken */                                 \
    X(BUSY_PORT)        /* the driver said it is busy */                                           \
    X(BUSY_Q)           /* queued output passed the high limit */                                  \
    X(CHK_UNSET_BUSY_Q) /* queued output may have fallen below the low limit */                    \
    X(BUSY_TASKS)       /* tasks wait in the busy queue */                                         \
    X(NS_TASKS)         /* nosuspend tasks are queued */                                           \
    X(PARALLELISM)      /* signals that need no reply are always scheduled */                      \
    X(FORCE_SCHED)      /* every signal is scheduled */                                            \
    X(EXITING)          /* the port is exiting */                                                  \
    X(EXEC_IMM)         /* a sender executes a signal at once */

enum QrtsPortTaskFlagBit {
#define QRTS_PORT_TASK_FLAG_X(name) QRTS_PTS_FLG_##name##_BIT,
    QRTS_PORT_TASK_FLAG_LIST(QRTS_PORT_TASK_FLAG_X)
#undef QRTS_PORT_TASK_FLAG_X
        QRTS_PTS_FLG_COUNT
};
enum : Uint32 {
#define QRTS_PORT_TASK_FLAG_X(name) QRTS_PTS_FLG_##name = (Uint32)1 << QRTS_PTS_FLG_##name##_BIT,
    QRTS_PORT_TASK_FLAG_LIST(QRTS_PORT_TASK_FLAG_X)
#undef QRTS_PORT_TASK_FLAG_X
};
static_assert(QRTS_PTS_FLG_BUSY_PORT == 0x10 && QRTS_PTS_FLG_PARALLELISM == 0x200 && QRTS_PTS_FLG_EXEC_IMM == 0x1000);

// The busy message-queue limits: sizes of output signal data queued on the
// port. size changes atomically with each queued or executed output;
// high and low under sched_mutex.
struct QrtsPortBusyMsgqLimits {
    Uint high;
    Uint low;
    qthr_atomic size;
};

struct Port {
    // Table head: the layout of QrtsPTabElement (drux/proc/qrts_ptab.h).
    Term id;
    qthr_atomic refc;
    qthr_atomic timer;  // 0 none, 1 fired (a timeout task pending), else the timer
    Uint64 started_interval;

    QrtsRegProc* reg;
    QrtsLink* links;
    QrtsMonitor* monitored_by;  // circular list of target halves of monitors on the port
    QrtsMonitor* monitors;      // origin halves of the port's monitors of processes
    Uint32 trace_flags;
    QrtsTracerRef* tracer_refs;

    // Scheduling (drux/port/qrts_port_task.h).
    Port* sched_next;  // in a run queue's port queue
    QrtsPortTask* busy_queue_first;
    QrtsPortTask* busy_queue_last;
    QrtsPortBusyCallerTable* busy_callers;
    QrtsPortTaskHandleList* ns_handles;
    QrtsPortTask* local_queue;
    QrtsPortTask* in_queue_first;
    QrtsPortTask* in_queue_last;
    QrtsPortBusyMsgqLimits* busy_msgq_limits;  // null: limits off
    qthr_atomic32 task_flags;
    qthr_mutex sched_mutex;
    qthr_atomic run_queue;     // QrtsRunQueue*
    qthr_atomic timeout_task;  // the handle of the port timer's timeout task

    qthr_mutex* lock;  // the port's own (in the trailer) or its driver's
    QrtsXPortsList* xports;
    qthr_atomic connected;  // Term: where the port's messages go
    Term caller;            // the process a callback runs for; NIL between callbacks
    qthr_atomic data;       // the port data word (drux/port/qrts_bif_port.h)
    Uint bytes_in;
    Uint bytes_out;
    QrtsIOQueue ioq;
    char* name;
    QrtsDriver* drv_ptr;
    void* drv_data;
    Sint os_pid;
    QrtsProcList* suspended;
    QrtsLineBuf* linebuf;
    qthr_atomic32 state;
    int control_flags;
    QmbDrvPDL_* port_data_lock;
    qthr_atomic psd;  // void*[3]: [0] the scheduler that last ran it, [1] a DistEntry
    int reds;
    QrtsPortAsyncOpen* async_open_port;
    // The later-operation record through which the table's reference is
    // dropped after thread progress once the port is dead.
    Uint64 release_lop[4];
};
static_assert(offsetof(Port, refc) == 8 && offsetof(Port, timer) == 16 && offsetof(Port, reg) == 32,
              "the head of a port is a port-table element");

QRTS_FORCE_INLINE Uint32 qrts_port_state(const Port* prt)
{
    // Acquire: pairs with the release store that publishes a new port, so
    // that its fields are seen once its state is.
    return (Uint32)qthr_atomic32_read_acqb(const_cast<qthr_atomic32*>(&prt->state));
}

QRTS_FORCE_INLINE Uint32 qrts_port_task_flags(const Port* prt)
{
    // No barrier: the flags are decided by compare-and-swap; a reader acts
    // on them only through one.
    return (Uint32)qthr_atomic32_read(const_cast<qthr_atomic32*>(&prt->task_flags));
}

QRTS_FORCE_INLINE Term qrts_port_connected(const Port* prt)
{
    // No barrier: a pid, read whole; who sees the old value sends there.
    return (Term)qthr_atomic_read(const_cast<qthr_atomic*>(&prt->connected));
}
