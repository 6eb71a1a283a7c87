// Check-I/O's configuration, the waiting roles, and the wait loop that
// turns ready descriptors into port tasks.
#include "sys/common/qrts_check_io.h"

#include <cerrno>

#include "drux/mem/qrts_alloc.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/term/qrts_atom.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/common/qrts_check_io_state.h"
#include "sys/posix/qrts_errno_id.h"

// Waits in poll sets and turns each ready descriptor into work for its owner: a port task, a NIF
// message or a stop callback. qrts_init_check_io must run first, as it builds the poll sets, the
// waiting roles and the descriptor table. A waiting thread then takes its role by index and calls
// qrts_check_io, which waits once and hands the records one by one to handle_record. That function
// changes the descriptor's entry under its lock, collects the effects in a QrtsCheckIoWork and
// carries them out after unlocking.
#define QRTS_CHECK_IO_RESULTS 512  // records per wait at start

int qrts_no_poll_threads QRTS_LOW_WRITE;
int qrts_no_pollsets QRTS_LOW_WRITE;
int qrts_check_io_have_sched_pollset QRTS_LOW_WRITE;

// The waiting roles: fallback, scheduler poll set (when there is one), then
// the poll threads; poll_thread_states points at poll thread 0's.
static QrtsPollThreadState* poll_thread_states QRTS_LOW_WRITE;

// Callers pass exactly one of ps and flbk. The wait and interrupt code tests flbk to choose
// between the two families of poll calls.
static void init_state(QrtsPollThreadState* psi, QrtsPollSet* ps, QrtsPollSetFlbk* flbk)
{
    psi->ps = ps;
    psi->flbk = flbk;
    psi->capacity = QRTS_CHECK_IO_RESULTS;
    psi->results = (QrtsPollResult*)qrts_alloc(QRTS_ALC_T_POLLSET, QRTS_CHECK_IO_RESULTS * sizeof(QrtsPollResult));
    psi->tpd = nullptr;
}

void qrts_init_check_io(const QrtsCheckIoSettings* s)
{
    int concurrent;
    qrts_poll_init(&concurrent);
    qrts_poll_init_flbk(&concurrent);

    const QrtsCheckIoSettings settings = *s;
    qrts_no_poll_threads = settings.poll_threads;
    qrts_no_pollsets = settings.pollsets;
    qrts_check_io_have_sched_pollset = settings.sched_pollset;

    qrts_check_io_pollsets =
        (QrtsPollSet**)qrts_alloc(QRTS_ALC_T_POLLSET, (Uint)qrts_no_pollsets * sizeof(QrtsPollSet*));
    for (int i = 0; i < qrts_no_pollsets; i++)
        qrts_check_io_pollsets[i] = qrts_poll_create_pollset(i);
    qrts_check_io_sched_pollset = settings.sched_pollset ? qrts_poll_create_pollset(-1) : nullptr;
    // The numbers given to these two sets match the role indexes of qrts_create_pollset_thread: -1
    // is the scheduler poll set and -2 the fallback, or -1 the fallback when there is no scheduler
    // poll set.
    qrts_check_io_flbk_pollset = qrts_poll_create_pollset_flbk(settings.sched_pollset ? -2 : -1);

    int before = settings.sched_pollset ? 2 : 1;
    QrtsPollThreadState* states = (QrtsPollThreadState*)qrts_alloc(
        QRTS_ALC_T_POLLSET, (Uint)(before + qrts_no_poll_threads) * sizeof(QrtsPollThreadState));
    init_state(&states[0], nullptr, qrts_check_io_flbk_pollset);
    if (settings.sched_pollset)
        init_state(&states[1], qrts_check_io_sched_pollset, nullptr);
    // Negative indexes reach the roles in front of poll thread 0. With a scheduler poll set,
    // before is 2, so index -1 is states[1] and -2 is states[0]; without one, before is 1 and
    // index -1 is the fallback in states[0].
    poll_thread_states = states + before;
    // Threads are dealt out round robin: with 4 threads and 2 poll sets, threads 0 and 2 wait in
    // set 0, threads 1 and 3 in set 1. The remainder needs at least one poll set whenever there
    // are poll threads.
    for (int k = 0; k < qrts_no_poll_threads; k++)
        init_state(&poll_thread_states[k], qrts_check_io_pollsets[k % qrts_no_pollsets], nullptr);

    qrts_check_io_init_state(qrts_poll_max_fds());
}

QrtsPollThreadState* qrts_create_pollset_thread(int index, QrtsThrPrgrData* tpd)
{
    // The index is not checked, so it must name a role that qrts_init_check_io laid out.
    QrtsPollThreadState* psi = &poll_thread_states[index];
    // The schedulers share the scheduler poll set's role and all pass null:
    // they only read the record then.
    if (psi->tpd != tpd)
        psi->tpd = tpd;
    return psi;
}

void qrts_check_io_interrupt(QrtsPollThreadState* psi, int set)
{
    if (!psi)
        return;
    if (psi->flbk)
        qrts_poll_interrupt_flbk(psi->flbk, set);
    else
        qrts_poll_interrupt(psi->ps, set);
}

// "Bad ... fd in qrts_poll()!" for a driver owner's descriptor that the
// poll set reports invalid.
static void report_bad_fd(QrtsDrvEventState* st, QrtsCheckIoWork* work)
{
    DsBuf* ds = qrts_check_io_log(work);
    int fd = st->fd;
    int ev = st->events & (QRTS_POLL_EV_IN | QRTS_POLL_EV_OUT);
    if (ev == 0 || !st->driver_select) {
        qrts_dsprintf(ds, "Bad fd in qrts_poll()! fd=%bpd\n", (Sint)fd);
        return;
    }
    const char* what = ev == QRTS_POLL_EV_IN ? "input" : ev == QRTS_POLL_EV_OUT ? "output" : "input/output";
    qrts_dsprintf(ds, "Bad %s fd in qrts_poll()! fd=%bpd, ", what, (Sint)fd);
    // NIL marks a direction that is not selected; its names are not looked up, and the frees at
    // the end skip it.
    Term in = (ev & QRTS_POLL_EV_IN) ? st->driver_select->inport : NIL;
    Term out = (ev & QRTS_POLL_EV_OUT) ? st->driver_select->outport : NIL;
    QrtsPortNames* in_names = in != NIL ? qrts_get_port_names(in, nullptr) : nullptr;
    QrtsPortNames* out_names = out != NIL ? qrts_get_port_names(out, nullptr) : nullptr;
    auto name = [](QrtsPortNames* n) { return n && n->name ? n->name : "<unknown>"; };
    auto driver = [](QrtsPortNames* n) { return n && n->driver_name ? n->driver_name : "<unknown>"; };
    // Both ports are named only when input and output belong to different ones; a port that
    // selected both directions gets the single-port line.
    if (ev == (QRTS_POLL_EV_IN | QRTS_POLL_EV_OUT) && in != out) {
        qrts_dsprintf(ds, "ports=%T/%T, drivers=%s/%s, names=%s/%s\n", in == NIL ? am_undefined : in,
                      out == NIL ? am_undefined : out, driver(in_names), driver(out_names), name(in_names),
                      name(out_names));
    } else {
        Term port = in != NIL ? in : out;
        QrtsPortNames* names = in != NIL ? in_names : out_names;
        qrts_dsprintf(ds, "port=%T, driver=%s, name=%s\n", port == NIL ? am_undefined : port, driver(names),
                      name(names));
    }
    if (in_names)
        qrts_free_port_names(in_names);
    if (out_names)
        qrts_free_port_names(out_names);
}

// Turns one result record into work for the descriptor's owner.
static void handle_record(QrtsPollThreadState* psi, int fd, int revents)
{
    if (fd >= qrts_check_io_table_len())
        return;
    QrtsCheckIoWork work = {};
    QrtsDrvEventState* st = qrts_check_io_lock_entry(fd);
    // Events that are no longer armed are dropped, while NVAL passes regardless: IN and OUT
    // reported with only OUT active leaves OUT.
    int ready = revents & (st->active_events | QRTS_POLL_EV_NVAL);
    int wake = 0;
    // The first test matters when there is no scheduler poll set: the fallback role's null ps
    // would otherwise equal the null scheduler set.
    bool sched_set = psi->ps && psi->ps == qrts_check_io_sched_pollset;
    if (!sched_set) {
        if (st->flags & QRTS_EV_FLG_SCHD)
            ready &= ~QRTS_POLL_EV_IN;  // its input is the scheduler poll set's
        // One-shot: re-arm what is still wanted but did not fire.
        st->active_events &= ~ready;
        // If IN and OUT were active and IN fired, OUT alone is armed again here.
        if (st->active_events != 0 &&
            (qrts_check_io_route(st, QRTS_POLL_OP_MOD, st->active_events, &wake) & QRTS_POLL_EV_NVAL)) {
            // A refused re-arm counts as the wanted events being ready, not as NVAL, so a driver
            // gets its tasks rather than a bad-descriptor report.
            ready |= st->active_events;
            st->active_events = 0;
        }
    } else if (!(st->events & QRTS_POLL_EV_IN) && (st->flags & QRTS_EV_FLG_SCHD)) {
        // Input is no longer selected, and this level-triggered set would keep reporting it, so
        // the descriptor leaves the set now. The IN bit may still be in ready; the driver case
        // tests st->events again for that reason.
        qrts_poll_control(qrts_check_io_sched_pollset, fd, QRTS_POLL_OP_DEL, 0, &wake);
        st->active_events &= ~QRTS_POLL_EV_IN;
        st->flags &= ~(QRTS_EV_FLG_SCHD | QRTS_EV_FLG_IN_SCHD);
        st->count = 0;
        st->last_select_pid = NIL;
    }

    switch (st->type) {
    case QRTS_EV_TYPE_NONE:
        break;
    case QRTS_EV_TYPE_DRIVER_SELECT:
        if (ready & (QRTS_POLL_EV_IN | QRTS_POLL_EV_OUT)) {
            if (ready & QRTS_POLL_EV_OUT)
                qrts_check_io_schedule_task(st, QRTS_POLL_EV_OUT, &work);
            if ((ready & QRTS_POLL_EV_IN) && (st->events & QRTS_POLL_EV_IN) &&
                st->type == QRTS_EV_TYPE_DRIVER_SELECT)
                qrts_check_io_schedule_task(st, QRTS_POLL_EV_IN, &work);
        } else if (ready & QRTS_POLL_EV_NVAL) {
            report_bad_fd(st, &work);
            qrts_check_io_forget(st, 0, &work);
        }
        break;
    case QRTS_EV_TYPE_NIF_SELECT:
        // Each selection is one-shot: its message goes out and it is gone.
        if (ready & QRTS_POLL_EV_NVAL)
            ready |= st->events;
        // After NVAL, ready covers all that was selected, so a selection gets its message even if
        // its own event was not reported.
        if (ready & QRTS_POLL_EV_IN)
            qrts_check_io_nif_deliver(st, QRTS_POLL_EV_IN, &work);
        if (ready & QRTS_POLL_EV_OUT)
            qrts_check_io_nif_deliver(st, QRTS_POLL_EV_OUT, &work);
        break;
    case QRTS_EV_TYPE_NIF_STOP:
        if (!sched_set) {
            // The poller has applied the removal: the stop callback runs now.
            st->type = QRTS_EV_TYPE_NONE;
            st->flags &= ~QRTS_EV_FLG_FLBK;
            // The entry's resource pointer moves into the work record and is cleared below, so the
            // entry can't hand it over a second time.
            work.nif_stop = work.nif_release = st->nif_resource;
            work.nif_stop_fd = fd;
            work.nif_stop_direct = 0;
            st->nif_resource = nullptr;
        }
        break;
    case QRTS_EV_TYPE_DRIVER_STOP:
        if (!sched_set) {
            st->type = QRTS_EV_TYPE_NONE;
            st->flags &= ~QRTS_EV_FLG_FLBK;
            work.stop_select = st->stop_target;
            work.stop_fd = fd;
            work.deref = st->stop_target;
            st->stop_target = nullptr;
        }
        break;
    default: {
        DsBuf* ds = qrts_check_io_log(&work);
        qrts_dsprintf(ds, "Invalid event request type for fd in qrts_poll()! fd=%bpd, event request type=%d\n",
                      (Sint)fd, st->type);
        qrts_check_io_forget(st, 0, &work);
        break;
    }
    }
    if (st->type == QRTS_EV_TYPE_NONE)
        st->flags &= ~QRTS_EV_FLG_FLBK;
    // Cleanup needs the entry and so comes before the unlock; the collected work runs after it,
    // without the entry's lock, and st must not be used from there on.
    qrts_check_io_cleanup(st, &work);
    qrts_check_io_unlock_entry(fd);
    qrts_check_io_do_work(&work);
}

static void check_io(QrtsPollThreadState* psi, Sint64 timeout, int poll_only)
{
    int count, res;
    do {
        // count goes in as the room in the array and comes back as the number of records, so each
        // retry sets it anew.
        count = psi->capacity;
        // A poll thread is marked inactive while it may block, so that thread progress need not
        // wait for it, and active again before it handles records.
        if (poll_only && psi->tpd)
            qrts_thr_progress_active(psi->tpd, 0);
        res = psi->flbk ? qrts_poll_wait_flbk(psi->flbk, psi->results, &count, psi->tpd, timeout)
                        : qrts_poll_wait(psi->ps, psi->results, &count, psi->tpd, timeout);
        if (poll_only && psi->tpd)
            qrts_thr_progress_active(psi->tpd, 1);
    } while (res == EAGAIN);
    if (res == ETIMEDOUT || res == EINTR)
        return;
    if (res != 0) {
        DsBuf* ds = qrts_create_logger_dsbuf();
        qrts_dsprintf(ds, "qrts_poll_wait() failed: %s (%d)\n", qmb_errno_id(res), res);
        qrts_send_error_to_logger_nogl(ds);
        return;
    }
    for (int i = 0; i < count; i++) {
        int fd = qrts_poll_result_fd(&psi->results[i]);
        if (fd != -1)
            handle_record(psi, fd, qrts_poll_result_events(&psi->results[i]));
    }
    if (count == psi->capacity) {
        // A full array: the next wait may get more.
        int len = qrts_check_io_table_len();
        // Doubling is capped at the table length: from 512, a table of 800 entries gives 800, and
        // a table of 512 or fewer leaves the array alone. The old records have been handled, so
        // they are freed without copying.
        int want = 2 * psi->capacity < len ? 2 * psi->capacity : len;
        if (want > psi->capacity) {
            qrts_free(QRTS_ALC_T_POLLSET, psi->results);
            psi->results = (QrtsPollResult*)qrts_alloc(QRTS_ALC_T_POLLSET, (Uint)want * sizeof(QrtsPollResult));
            psi->capacity = want;
        }
    }
}

void qrts_check_io(QrtsPollThreadState* psi, Sint64 timeout, int poll_only)
{
    // The wait sits in its own function so that its early returns still pass through the restoring
    // call below.
    QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_CHECK_IO);
    check_io(psi, timeout, poll_only);
    qrts_msacc_set_state(prev);
}
