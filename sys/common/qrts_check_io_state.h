// The per-descriptor state of check-I/O, its table, and the operations the
// driver side and the wait loop share: routing a change to the right poll
// set, forgetting a selection, and the work deferred until a descriptor's
// lock is released.
#pragma once

#include "base/qrts_printf.h"
#include "drux/qmb_term.h"
#include "sys/common/qrts_check_io.h"

// The owner of a descriptor (the values are fixed: they appear in logs).
#define QRTS_EV_TYPE_LIST(X)                                                   \
    X(NONE, 0)          /* nobody */                                           \
    X(DRIVER_SELECT, 1) /* a port's driver */                                  \
    X(DRIVER_STOP, 2)   /* deselected; stop_select waits for the poller */     \
    X(NIF_SELECT, 3)    /* a native library's resource (set by its side) */    \
    X(NIF_STOP, 4)      /* deselected by it; its stop waits for the poller */

enum QrtsEvType {
#define QRTS_EV_TYPE_ENUM__(name, value) QRTS_EV_TYPE_##name = value,
    QRTS_EV_TYPE_LIST(QRTS_EV_TYPE_ENUM__)
#undef QRTS_EV_TYPE_ENUM__
};

// Flags of an entry.
#define QRTS_EV_FLG_USED 0x1        // the driver declared the descriptor in use (QMB_DRV_USE)
#define QRTS_EV_FLG_SCHD 0x2        // registered in the scheduler poll set
#define QRTS_EV_FLG_IN_SCHD 0x4     // its input is armed there
#define QRTS_EV_FLG_NIF_SELECT 0x8  // an input select message is in flight
#define QRTS_EV_FLG_FLBK 0x10       // lives in the fallback poll set
#define QRTS_EV_FLG_WANT_ERROR 0x20

// An I/O task of a port for a descriptor: the task handle and its
// descriptor, so that port-task execution's report finds the entry.
struct QrtsIoTask {
    QrtsPortTaskHandle task;
    int fd;
};

// A driver owner's ports and tasks. Freed when the entry has no driver
// owner and neither task is scheduled.
struct QrtsDrvSelectDataState {
    Term inport;  // NIL when none
    Term outport;
    QrtsIoTask iready;
    QrtsIoTask oready;
};

// A NIF owner's prepared messages for input, output and error (the error
// slot is never filled): each the receiver and the message, an element of
// the NIF layer that check-I/O only hands on (NIL and null when empty).
struct QrtsNifSelectSlot {
    Term pid;
    void* msg;
};
struct QrtsNifSelectDataState {
    QrtsNifSelectSlot in, out, err;
};

// One descriptor. Every field is read and written under the descriptor's
// stripe lock (fd % 128); the task handles are also reset by port-task
// execution and read with acquire.
struct QrtsDrvEventState {
    int fd;  // set when the entry is created, never changed
    QrtsDrvSelectDataState* driver_select;
    QrtsDriver* stop_target;  // DRIVER_STOP: the driver whose stop_select waits
    int events;         // selected by the owner: QRTS_POLL_EV_IN | _OUT
    int active_events;  // armed in a poll set now (one-shot: gone once fired)
    int type;           // QrtsEvType
    int flags;          // QRTS_EV_FLG_*
    // Input tasks run since the entry was reset; from the 12th on, input
    // moves to the scheduler poll set.
    int count;
    Term last_select_pid;  // NIL when none
    // The number of the input handle's latest take (NIF_SELECT): a release
    // that names an earlier take finds it over and leaves the handle held.
    Uint nif_handle;
    QrtsNifSelectDataState* nif_select;
    // NIF_SELECT and NIF_STOP: the owning resource, on which the entry holds
    // a reference.
    void* nif_resource;
};

// What must wait until the stripe lock is released: a stop_select call,
// a driver reference to drop, select data to free, log texts to send.
struct QrtsCheckIoWork {
    QrtsDriver* stop_select;  // call its stop_select(fd)
    int stop_fd;
    QrtsDriver* deref;  // drop a library reference
    QrtsDrvSelectDataState* free_select;
    DsBuf* logs[4];
    int no_logs;
    // The NIF owner's: the input message to deliver (as a NIF select
    // signal, for the descriptor deliver_in_fd) and the output message,
    // messages to discard, a stop callback (direct: called by the thread
    // that asked for the stop), a resource reference to drop, select data
    // to free.
    QrtsNifSelectSlot deliver_in;
    int deliver_in_fd;
    Uint deliver_in_handle;  // the number of the input handle it holds
    QrtsNifSelectSlot deliver_out;
    void* discard[3];
    int no_discard;
    void* nif_stop;
    int nif_stop_fd;
    int nif_stop_direct;
    void* nif_release;
    QrtsNifSelectDataState* free_nif_select;
};

// What check-I/O needs of the NIF layer (start-up fills it): delivering an
// input message as a NIF select signal (false when pid is no process; the
// message is still the caller's), delivering an output message and
// discarding prepared messages, the stop callback of a resource, and
// dropping the entry's reference on it.
struct QrtsCheckIoNifHooks {
    bool (*deliver_select)(Term pid, void* msg);
    void (*deliver)(Term pid, void* msg);
    void (*discard)(void* msg);
    void (*stop)(void* resource, int fd, int direct);
    void (*release)(void* resource);
};
extern QrtsCheckIoNifHooks qrts_check_io_nif_hooks;

// Empties a slot: its message goes to work, to be discarded.
void qrts_check_io_nif_discard(QrtsNifSelectSlot* slot, QrtsCheckIoWork* work);
// The direction (QRTS_POLL_EV_IN or _OUT) is ready: it leaves the selected
// events, and its slot's message goes to work to be delivered. An input
// message takes the descriptor's input handle when the scheduler poll set
// exists (sys/common/qrts_check_io_nif.h).
void qrts_check_io_nif_deliver(QrtsDrvEventState* st, int direction, QrtsCheckIoWork* work);

// Start-up: the stripes and the growth mutex; the table starts empty.
void qrts_check_io_init_state(int max_fds);
// The table's length now (entries below it exist).
int qrts_check_io_table_len(void);
// The entry of fd exists after this returns true (the table grows as
// needed); false for fd < 0 or fd >= the descriptor limit.
bool qrts_check_io_ensure_entry(int fd);
// Locks fd's stripe and returns its entry (which must exist).
QrtsDrvEventState* qrts_check_io_lock_entry(int fd);
void qrts_check_io_unlock_entry(int fd);

// For readers of the whole table. The entries guarded by stripe s are
// those with fd % QRTS_CHECK_IO_STRIPES == s; holding the growth mutex
// keeps the table's length and place fixed.
#define QRTS_CHECK_IO_STRIPES 128
void qrts_check_io_lock_growth(void);
void qrts_check_io_unlock_growth(void);
void qrts_check_io_lock_stripe(int stripe);
void qrts_check_io_unlock_stripe(int stripe);
// The entry of fd (below the table's length), for a caller that holds its
// stripe or has blocked thread progress.
QrtsDrvEventState* qrts_check_io_entry(int fd);
// Does the deferred work, after the stripe lock is released.
void qrts_check_io_do_work(QrtsCheckIoWork* work);

// Changes the poll registration of an entry: the fallback set for FLBK
// entries; input in the scheduler poll set for SCHD entries; otherwise the
// kernel poll set fd % qrts_no_pollsets, moving a descriptor it refuses on
// ADD to the fallback set. Returns the poll set's result; *wake is set when
// the change waits for the poller to apply it (the fallback set).
int qrts_check_io_route(QrtsDrvEventState* st, int op, int events, int* wake);
// Drops the IN (1), OUT (2) or both (3) directions, or everything (0), of
// a driver owner's selection: aborts their tasks, re-arms what is left,
// or removes the descriptor from its poll set.
void qrts_check_io_forget(QrtsDrvEventState* st, int directions, QrtsCheckIoWork* work);
// Schedules an input (QRTS_POLL_EV_IN) or output task for the owning port
// unless one is scheduled; a port that is gone is reported and its
// direction forgotten.
void qrts_check_io_schedule_task(QrtsDrvEventState* st, int direction, QrtsCheckIoWork* work);
// The common end of every change: takes off select data no longer needed
// (into work) and clears the flags of an unowned entry.
void qrts_check_io_cleanup(QrtsDrvEventState* st, QrtsCheckIoWork* work);

// A logger buffer in work, to be sent as an error after unlocking.
DsBuf* qrts_check_io_log(QrtsCheckIoWork* work);
// Writes the port's names as "driver (port) ", "name " or "<unknown> ".
void qrts_check_io_print_port_names(DsBuf* ds, Term id, Port* prt);

// The poll sets, for the driver side and the wait loop.
extern QrtsPollSet** qrts_check_io_pollsets;
extern QrtsPollSet* qrts_check_io_sched_pollset;  // null when off
extern QrtsPollSetFlbk* qrts_check_io_flbk_pollset;
