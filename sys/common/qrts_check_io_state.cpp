// The descriptor table of check-I/O and the operations on its entries that
// the driver side and the wait loop share.
#include "sys/common/qrts_check_io_state.h"

#include <cstring>
#include <initializer_list>

#include "drux/mem/qrts_alloc.h"
#include "drux/print/qrts_logger.h"
#include "sys/common/qrts_check_io_nif.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

// Keeps one entry per descriptor in a growing table and turns changes of an entry into poll set
// operations. A caller makes sure the entry exists, locks it, changes it through forgetting,
// scheduling, routing or cleanup, and unlocks it. Whatever calls out to drivers, native code or
// the logger, or frees memory, is noted in a QrtsCheckIoWork meanwhile. qrts_check_io_do_work
// carries that out after the unlock, since it may take a stripe itself.
QrtsPollSet** qrts_check_io_pollsets;
// Null when there is none. qrts_check_io_route uses it unchecked for an entry with SCHD, so that
// flag may be set only while this set exists.
QrtsPollSet* qrts_check_io_sched_pollset;
// While this is null, qrts_check_io_size takes check-I/O as not started and returns 0.
QrtsPollSetFlbk* qrts_check_io_flbk_pollset;

// Each stripe on a cache line of its own.
struct QRTS_CACHE_ALIGNED CheckIoStripe {
    qthr_mutex mtx;
};

// The table of entries by descriptor.
//
// Invariant: entry fd (fd < length) is read and written only under stripe
// fd % 128. The table only grows; growing moves it, under the growth mutex
// and all 128 stripes taken in ascending order, so a thread holding any
// stripe sees a stable table.
static struct {
    // Null until the first growth. An entry pointer goes stale once the lock that kept the table
    // in place is released.
    QrtsDrvEventState* v;  // read under a stripe
    // Release on growth after the new entries are set up; acquire by the
    // lock-free check "fd < length".
    qthr_atomic32 len;
    // The limit for accepted descriptors and for the table's length.
    int max_fds;  // written once at start-up
    CheckIoStripe stripes[QRTS_CHECK_IO_STRIPES];
    // Taken before any stripe, not after one.
    qthr_mutex grow_mtx;
} drv_ev_state;

// Must finish before another thread uses the table: it sets up the very locks that guard it.
void qrts_check_io_init_state(int max_fds)
{
    drv_ev_state.v = nullptr;
    qthr_atomic32_init(&drv_ev_state.len, 0);
    drv_ev_state.max_fds = max_fds;
    // The growth takes every stripe in ascending order: their keys.
    for (Uint32 i = 0; i < QRTS_CHECK_IO_STRIPES; i++) {
        const qthr_mutex_opt stripe_opt = {QTHR_LOCK_RANK_CHECK_IO_STRIPE, i};
        int res = qthr_mutex_init_opt(&drv_ev_state.stripes[i].mtx, &stripe_opt);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize mutex");
    }
    const qthr_mutex_opt grow_opt = {QTHR_LOCK_RANK_CHECK_IO_GROW};
    int res = qthr_mutex_init_opt(&drv_ev_state.grow_mtx, &grow_opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
}

int qrts_check_io_max_files(void)
{
    return drv_ev_state.max_fds;
}

// Descriptors 128 apart share a mutex: 2 and 130 both map to stripe 2. A negative fd would index
// outside the array, so it must have passed qrts_check_io_ensure_entry.
static qthr_mutex* stripe_of(int fd)
{
    return &drv_ev_state.stripes[fd % QRTS_CHECK_IO_STRIPES].mtx;
}

// Returns false just for a descriptor outside the limit. After true the entry exists for good,
// because the table does not shrink, and qrts_check_io_lock_entry may be called. The caller must
// hold no stripe, as growth takes them all.
bool qrts_check_io_ensure_entry(int fd)
{
    if (fd < 0 || fd >= drv_ev_state.max_fds)
        return false;
    if (fd < qthr_atomic32_read_acqb(&drv_ev_state.len))
        return true;
    qthr_mutex_lock(&drv_ev_state.grow_mtx);
    int old_len = qthr_atomic32_read(&drv_ev_state.len);  // only changed under grow_mtx
    // Checked again under the mutex: another thread may have grown the table since the unlocked
    // look.
    if (fd >= old_len) {
        // With all stripes held nobody has an entry pointer in use while the reallocation moves
        // the table.
        for (CheckIoStripe& s : drv_ev_state.stripes)
            qthr_mutex_lock(&s.mtx);
        int new_len = qrts_poll_new_table_len(old_len, fd + 1);
        // The cut still leaves room for fd, which is below the limit: with a limit of 1024, a
        // proposed 2048 becomes 1024 and covers fd 1023.
        if (new_len > drv_ev_state.max_fds)
            new_len = drv_ev_state.max_fds;
        drv_ev_state.v = (QrtsDrvEventState*)qrts_realloc(QRTS_ALC_T_DRIVER_EVENT_STATE, drv_ev_state.v,
                                                          (Uint)new_len * sizeof(QrtsDrvEventState));
        // The reallocation keeps the old entries and leaves the added ones unset.
        for (int i = old_len; i < new_len; i++) {
            QrtsDrvEventState* st = &drv_ev_state.v[i];
            *st = QrtsDrvEventState{};
            st->fd = i;
            st->last_select_pid = NIL;
        }
        // Release: the new entries are set up before anyone sees them.
        qthr_atomic32_set_relb(&drv_ev_state.len, new_len);
        for (int i = QRTS_CHECK_IO_STRIPES - 1; i >= 0; i--)
            qthr_mutex_unlock(&drv_ev_state.stripes[i].mtx);
    }
    qthr_mutex_unlock(&drv_ev_state.grow_mtx);
    return true;
}

// A growth may follow at once, so the result is a lower bound; entries below it remain valid
// indexes.
int qrts_check_io_table_len(void)
{
    return qthr_atomic32_read_acqb(&drv_ev_state.len);
}

// The entry must exist already. The table pointer is read after the lock is taken, since a growth
// before that may have moved the table. The result is good until the unlock.
QrtsDrvEventState* qrts_check_io_lock_entry(int fd)
{
    qthr_mutex_lock(stripe_of(fd));
    return &drv_ev_state.v[fd];
}

void qrts_check_io_unlock_entry(int fd)
{
    qthr_mutex_unlock(stripe_of(fd));
}

// These four serve walks over the whole table, which take the growth mutex first and then the
// stripes.
void qrts_check_io_lock_growth(void) { qthr_mutex_lock(&drv_ev_state.grow_mtx); }
void qrts_check_io_unlock_growth(void) { qthr_mutex_unlock(&drv_ev_state.grow_mtx); }
void qrts_check_io_lock_stripe(int stripe) { qthr_mutex_lock(&drv_ev_state.stripes[stripe].mtx); }
void qrts_check_io_unlock_stripe(int stripe) { qthr_mutex_unlock(&drv_ev_state.stripes[stripe].mtx); }

// Takes no lock. The growth mutex or a stripe keeps the address valid, but the entry's contents
// need its own stripe, or other threads held still.
QrtsDrvEventState* qrts_check_io_entry(int fd)
{
    return &drv_ev_state.v[fd];
}

// The caller fills the buffer; it is sent by qrts_check_io_do_work, after the entry is unlocked.
DsBuf* qrts_check_io_log(QrtsCheckIoWork* work)
{
    QRTS_ASSERT_ALWAYS(work->no_logs < (int)(sizeof(work->logs) / sizeof(work->logs[0])));
    DsBuf* ds = qrts_create_logger_dsbuf();
    work->logs[work->no_logs++] = ds;
    return ds;
}

void qrts_check_io_print_port_names(DsBuf* ds, Term id, Port* prt)
{
    QrtsPortNames* names = qrts_get_port_names(id, prt);
    const char* name = names ? names->name : nullptr;
    const char* driver = names ? names->driver_name : nullptr;
    // Equal names are printed once; different ones as the driver followed by the port name in
    // brackets.
    if (name && driver && strcmp(name, driver) != 0)
        qrts_dsprintf(ds, "%s (%s) ", driver, name);
    else if (driver || name)
        qrts_dsprintf(ds, "%s ", driver ? driver : name);
    else
        qrts_dsprintf(ds, "<unknown> ");
    if (names)
        qrts_free_port_names(names);
}

// Called without a null check, so the hooks must be filled in before a NIF message or stop can be
// noted as work.
QrtsCheckIoNifHooks qrts_check_io_nif_hooks;

void qrts_check_io_nif_discard(QrtsNifSelectSlot* slot, QrtsCheckIoWork* work)
{
    if (!slot->msg)
        return;
    // The message changes hands here: emptying the slot keeps it from being delivered or discarded
    // a second time.
    work->discard[work->no_discard++] = slot->msg;
    *slot = QrtsNifSelectSlot{NIL, nullptr};
}

void qrts_check_io_nif_deliver(QrtsDrvEventState* st, int direction, QrtsCheckIoWork* work)
{
    // Cleared before the slot is looked at, so the direction is deselected even if no message
    // waits. The entry's nif_select must not be null.
    st->events &= ~direction;
    QrtsNifSelectSlot* slot = direction == QRTS_POLL_EV_IN ? &st->nif_select->in : &st->nif_select->out;
    if (!slot->msg)
        return;
    if (direction == QRTS_POLL_EV_IN) {
        work->deliver_in = *slot;
        work->deliver_in_fd = st->fd;
        // Taken while the stripe is held. The number is kept so that a failed delivery can give
        // back exactly this take.
        if (qrts_check_io_sched_pollset)
            work->deliver_in_handle = qrts_check_io_take_nif_handle(st, slot->msg);
    } else {
        work->deliver_out = *slot;
    }
    *slot = QrtsNifSelectSlot{NIL, nullptr};
}

// The caller holds no stripe: giving back an input handle locks one.
void qrts_check_io_do_work(QrtsCheckIoWork* work)
{
    if (work->nif_stop)
        qrts_check_io_nif_hooks.stop(work->nif_stop, work->nif_stop_fd, work->nif_stop_direct);
    // Input first, then output.
    if (work->deliver_in.msg && !qrts_check_io_nif_hooks.deliver_select(work->deliver_in.pid, work->deliver_in.msg)) {
        qrts_check_io_nif_hooks.discard(work->deliver_in.msg);
        // By number, because the descriptor may have been taken anew meanwhile: if take 7 was
        // refused and the entry is at 8, nothing is released.
        qrts_check_io_release_nif_handle_of(work->deliver_in_fd, work->deliver_in_handle);
    }
    if (work->deliver_out.msg)
        qrts_check_io_nif_hooks.deliver(work->deliver_out.pid, work->deliver_out.msg);
    for (int i = 0; i < work->no_discard; i++)
        qrts_check_io_nif_hooks.discard(work->discard[i]);
    if (work->nif_release)
        qrts_check_io_nif_hooks.release(work->nif_release);
    if (work->free_nif_select)
        qrts_free(QRTS_ALC_T_QNIF_SELECT_DATA_STATE, work->free_nif_select);
    // Before the dereference below, which may let a pending unload of the driver proceed and so
    // remove the callback's code.
    if (work->stop_select)
        qrts_driver_stop_select(work->stop_select, work->stop_fd);
    if (work->deref)
        qrts_ddll_dereference_driver(work->deref);
    if (work->free_select)
        qrts_free(QRTS_ALC_T_DRIVER_SELECT_DATA_STATE, work->free_select);
    for (int i = 0; i < work->no_logs; i++)
        qrts_send_error_to_logger_nogl(work->logs[i]);
    *work = QrtsCheckIoWork{};
}

// Sends one operation to the poll sets that hold the descriptor. Callers update active_events
// first, as the assertion below compares it with IN_SCHD. The stripe must be held, since flags
// change here.
int qrts_check_io_route(QrtsDrvEventState* st, int op, int events, int* wake)
{
    int fd = st->fd;
    if (st->flags & QRTS_EV_FLG_FLBK)
        return qrts_poll_control_flbk(qrts_check_io_flbk_pollset, fd, op, events, wake);

    int res = 0;
    // The input bit may be stripped from events below, but the fallback needs the full set.
    int wanted = events;
    // A MOD reaches the scheduler poll set just when input has to be armed or disarmed there:
    // input wanted and armed, or neither, needs no call. ADD and DEL go through regardless.
    if (st->flags & QRTS_EV_FLG_SCHD) {
        if ((events & QRTS_POLL_EV_IN) && (st->flags & QRTS_EV_FLG_IN_SCHD) && op == QRTS_POLL_OP_MOD) {
            res = QRTS_POLL_EV_IN;  // armed there already: level-triggered
        } else if (op != QRTS_POLL_OP_MOD || (st->flags & QRTS_EV_FLG_IN_SCHD) || (events & QRTS_POLL_EV_IN)) {
            res = qrts_poll_control(qrts_check_io_sched_pollset, fd, op, events & QRTS_POLL_EV_IN, wake);
            if (op == QRTS_POLL_OP_DEL)
                st->flags &= ~(QRTS_EV_FLG_SCHD | QRTS_EV_FLG_IN_SCHD);
            else if (events & QRTS_POLL_EV_IN)
                st->flags |= QRTS_EV_FLG_IN_SCHD;
            else
                st->flags &= ~QRTS_EV_FLG_IN_SCHD;
        }
        // Input of such a descriptor is never armed in its own poll set.
        events &= ~QRTS_POLL_EV_IN;
        QRTS_ASSERT(!(st->flags & QRTS_EV_FLG_IN_SCHD) == !(st->active_events & QRTS_POLL_EV_IN) ||
                    op == QRTS_POLL_OP_DEL);
    }
    res |= qrts_poll_control(qrts_check_io_pollsets[fd % qrts_no_pollsets], fd, op, events, wake);
    // The kernel poll set refused the descriptor. It moves to the fallback, whose answer replaces
    // the refusal, and FLBK sends later operations straight there.
    if (op == QRTS_POLL_OP_ADD && res == QRTS_POLL_EV_NVAL) {
        st->flags |= QRTS_EV_FLG_FLBK;
        res = qrts_poll_control_flbk(qrts_check_io_flbk_pollset, fd, op, wanted, wake);
    }
    return res;
}

// Takes a single direction, not a mask: whatever is not exactly IN selects output.
static QrtsIoTask* io_task(QrtsDrvSelectDataState* dsdsp, int direction)
{
    return direction == QRTS_POLL_EV_IN ? &dsdsp->iready : &dsdsp->oready;
}

static Term* io_port(QrtsDrvSelectDataState* dsdsp, int direction)
{
    return direction == QRTS_POLL_EV_IN ? &dsdsp->inport : &dsdsp->outport;
}

void qrts_check_io_schedule_task(QrtsDrvEventState* st, int direction, QrtsCheckIoWork* work)
{
    QrtsDrvSelectDataState* dsdsp = st->driver_select;
    QrtsIoTask* task = io_task(dsdsp, direction);
    // One task per direction at a time; the scheduled one will serve this event too.
    if (qrts_port_task_is_scheduled(&task->task))
        return;
    Term port = *io_port(dsdsp, direction);
    int type = direction == QRTS_POLL_EV_IN ? QRTS_PORT_TASK_INPUT : QRTS_PORT_TASK_OUTPUT;
    int flags = direction == QRTS_POLL_EV_IN ? (st->flags & QRTS_EV_FLG_IN_SCHD) : 0;
    task->fd = st->fd;
    if (qrts_port_task_schedule(port, &task->task, type, st->fd, flags) != 0) {
        // The port is gone. Deselect is 0 because the next call clears the direction under the
        // stripe already held. That call may come back here for the other direction, but ends
        // there: a second failure leaves no events.
        qrts_stale_drv_select(port, nullptr, st->fd, direction, 0);
        qrts_check_io_forget(st, direction, work);
    }
}

void qrts_check_io_forget(QrtsDrvEventState* st, int directions, QrtsCheckIoWork* work)
{
    // 0 stands for both directions.
    int mask = directions == 0 ? (QRTS_POLL_EV_IN | QRTS_POLL_EV_OUT) : directions;
    // A structure left over from a former driver owner is not touched while the entry has another
    // type.
    QrtsDrvSelectDataState* dsdsp = st->type == QRTS_EV_TYPE_DRIVER_SELECT ? st->driver_select : nullptr;
    if (dsdsp) {
        for (int dir : {QRTS_POLL_EV_OUT, QRTS_POLL_EV_IN}) {
            if (!(mask & dir))
                continue;
            QrtsIoTask* task = io_task(dsdsp, dir);
            if (qrts_port_task_is_scheduled(&task->task))
                qrts_port_task_abort(&task->task);
            *io_port(dsdsp, dir) = NIL;
        }
    }
    // Both masks shrink before the routing, which checks and arms by what is left.
    st->events &= ~mask;
    st->active_events &= ~mask;
    int wake = 0;
    if (st->events == 0) {
        // Must precede the reset of flags, which tell the routing which poll sets hold the
        // descriptor.
        qrts_check_io_route(st, QRTS_POLL_OP_DEL, 0, &wake);
        if (dsdsp)
            dsdsp->inport = dsdsp->outport = NIL;
        st->type = QRTS_EV_TYPE_NONE;
        // Also before the reset: with NIF_SELECT already gone this would do nothing, and the
        // outstanding input task would stay counted.
        qrts_check_io_release_nif_handle(st);
        st->flags = 0;
        st->count = 0;
        st->last_select_pid = NIL;
    } else if (qrts_check_io_route(st, QRTS_POLL_OP_MOD, st->active_events, &wake) & QRTS_POLL_EV_NVAL) {
        // The descriptor cannot be armed: the owner learns it from a task.
        int active = st->active_events;
        // Nothing is armed any more, though the events stay selected.
        st->active_events = 0;
        for (int dir : {QRTS_POLL_EV_IN, QRTS_POLL_EV_OUT})
            if ((active & dir) && st->driver_select && st->type == QRTS_EV_TYPE_DRIVER_SELECT)
                qrts_check_io_schedule_task(st, dir, work);
    }
}

void qrts_check_io_cleanup(QrtsDrvEventState* st, QrtsCheckIoWork* work)
{
    QrtsDrvSelectDataState* dsdsp = st->driver_select;
    // The task handles lie inside the structure, so it must outlive a scheduled task; a later
    // cleanup frees it.
    if (dsdsp && st->type != QRTS_EV_TYPE_DRIVER_SELECT && !qrts_port_task_is_scheduled(&dsdsp->iready.task) &&
        !qrts_port_task_is_scheduled(&dsdsp->oready.task)) {
        work->free_select = dsdsp;
        st->driver_select = nullptr;
    }
    // Undelivered messages are handed over for discarding before the structure that holds them is
    // given up.
    if (QrtsNifSelectDataState* nsdsp = st->nif_select; nsdsp && st->type != QRTS_EV_TYPE_NIF_SELECT) {
        qrts_check_io_nif_discard(&nsdsp->in, work);
        qrts_check_io_nif_discard(&nsdsp->out, work);
        work->free_nif_select = nsdsp;
        st->nif_select = nullptr;
    }
    // An entry no NIF owns holds no input handle.
    if (st->type != QRTS_EV_TYPE_NIF_SELECT)
        qrts_check_io_release_nif_handle(st);
    // While a structure waits for its task, the flags are kept as well.
    if (st->type == QRTS_EV_TYPE_NONE && !st->driver_select)
        st->flags = 0;
}
