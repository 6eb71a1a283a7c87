// The fallback poll set, over poll(2).
//
// Control calls only record what is wanted and queue the descriptor; the
// waiting thread applies the queue to the set (the status table's `events`)
// before it waits and when it harvests, builds the descriptor array from
// the set, and waits in poll() without the mutex. A descriptor reported
// ready leaves the set (one-shot) until a MOD arms it again.
//
// poll() rather than select(): it takes descriptors of any number, and a
// descriptor closed while it is in the set comes back marked invalid in its
// own entry instead of failing the whole call.
#include <cerrno>
#include <poll.h>
#include <ctime>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/common/qrts_poll.h"
#include "sys/common/qrts_poll_common.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

#define FLBK_QUEUED 0x1  // the descriptor is in the update queue
#define FLBK_REMOVE 0x2  // a DEL is queued: report the removal when it is applied

// One descriptor's status, 12 bytes.
struct FlbkFdStatus {
    Sint32 events;  // the events the descriptor has in the set now
    Sint32 wanted;  // the events asked for by the last control call
    Uint16 flags;   // FLBK_*
};

#define FLBK_UPDATE_BLOCK_LEN 128

// A block of the update queue. Blocks are pushed in front of the chain
// when the front block is full; the last block is the one built into the
// poll set.
struct FlbkUpdateBlock {
    FlbkUpdateBlock* next;
    int len;
    int fds[FLBK_UPDATE_BLOCK_LEN];
};

// The longest wait in one call: 31 days less one second.
#define FLBK_MAX_WAIT_US ((Sint64)2678399 * 1000000)

struct QrtsPollSetFlbk {
    int id;
    int internal_fd_limit;
    // Descriptors in the set (the pipe not counted). Relaxed: changed under
    // the mutex, read by the statistics without it.
    qthr_atomic no_of_fds;

    // Guarded by mtx: everything from here to the mutex.
    int next_poll_res;  // where the next harvest begins
    int max_fd;         // the largest descriptor in the set, -1 when empty
    FlbkFdStatus* fds_status;
    int fds_status_len;
    FlbkUpdateBlock* curr_upd_req_block;  // the front of the queue
    FlbkUpdateBlock update_requests;      // the built-in last block

    // Set whenever the queue is not empty. Written under the mutex; read
    // by the waiter without it to skip taking the mutex when nothing waits.
    qthr_atomic32 have_update_requests;
    qthr_mutex mtx;

    // The waiter's own: the array handed to poll(), rebuilt from the set
    // before each wait (memory type select_fds).
    struct pollfd* pollfds;
    int pollfds_cap;
    int pollfds_len;

    QrtsPollWakeup wakeup;
};

void qrts_poll_init_flbk(int* concurrent_updates)
{
    qrts_poll_read_max_fds();
    *concurrent_updates = 0;
}

int qrts_poll_max_fds_flbk(void)
{
    return qrts_poll_max_fds__;
}

static void grow_fds_status(QrtsPollSetFlbk* ps, int fd)
{
    if (fd < ps->fds_status_len)
        return;
    int new_len = qrts_poll_new_table_len(ps->fds_status_len, fd + 1);
    if (new_len > qrts_poll_max_fds__)
        new_len = qrts_poll_max_fds__;
    ps->fds_status = (FlbkFdStatus*)qrts_realloc(QRTS_ALC_T_FD_STATUS, ps->fds_status,
                                                  (Uint)new_len * sizeof(FlbkFdStatus));
    for (int i = ps->fds_status_len; i < new_len; i++)
        ps->fds_status[i] = FlbkFdStatus{};
    ps->fds_status_len = new_len;
}

static bool is_own_fd(const QrtsPollSetFlbk* ps, int fd)
{
    return fd == ps->wakeup.read_fd || fd == ps->wakeup.write_fd;
}

// Records what is wanted of fd and queues it. Mutex held.
static int control_locked(QrtsPollSetFlbk* ps, int fd, int op, int events)
{
    grow_fds_status(ps, fd);
    FlbkFdStatus* st = &ps->fds_status[fd];
    if (op == QRTS_POLL_OP_DEL) {
        st->flags |= FLBK_REMOVE;
        events = 0;
    }
    st->wanted = events;
    if (!(st->flags & FLBK_QUEUED)) {
        FlbkUpdateBlock* block = ps->curr_upd_req_block;
        if (block->len == FLBK_UPDATE_BLOCK_LEN) {
            FlbkUpdateBlock* fresh =
                (FlbkUpdateBlock*)qrts_alloc(QRTS_ALC_T_POLLSET_UPDATE_REQ, sizeof(FlbkUpdateBlock));
            fresh->next = block;
            fresh->len = 0;
            ps->curr_upd_req_block = block = fresh;
        }
        block->fds[block->len++] = fd;
        st->flags |= FLBK_QUEUED;
        // Relaxed: read by the waiter only as a hint; it takes the mutex
        // before it looks at the queue.
        qthr_atomic32_set(&ps->have_update_requests, 1);
    }
    return events;
}

// Takes fd out of the set. Mutex held.
static void remove_from_set(QrtsPollSetFlbk* ps, int fd)
{
    FlbkFdStatus* st = &ps->fds_status[fd];
    if (st->events != 0)
        qthr_atomic_dec(&ps->no_of_fds);
    st->events = 0;
    if (fd == ps->max_fd) {
        int max = fd - 1;
        while (max >= 0 && ps->fds_status[max].events == 0)
            max--;
        ps->max_fd = max;
    }
}

// Applies the update queue to the set, writing a {fd, NONE} record for each
// removal, after the `written` records already in results. Stops when the
// array is full, leaving the rest queued. Mutex held. Returns the records
// now written.
static int apply_updates(QrtsPollSetFlbk* ps, QrtsPollResult* results, int capacity, int written)
{
    FlbkUpdateBlock* block = ps->curr_upd_req_block;
    while (block) {
        for (int i = 0; i < block->len; i++) {
            if (written >= capacity) {
                // Keep what is left of this block, and the blocks after it.
                int left = block->len - i;
                for (int j = 0; j < left; j++)
                    block->fds[j] = block->fds[i + j];
                block->len = left;
                ps->curr_upd_req_block = block;  // the blocks before it are freed
                return written;
            }
            int fd = block->fds[i];
            FlbkFdStatus* st = &ps->fds_status[fd];
            st->flags &= ~FLBK_QUEUED;
            if (st->flags & FLBK_REMOVE) {
                st->flags &= ~FLBK_REMOVE;
                if (st->wanted == 0) {
                    qrts_poll_result_set(&results[written++], fd, QRTS_POLL_EV_NONE);
                    remove_from_set(ps, fd);
                    continue;
                }
            }
            if (st->wanted == st->events)
                continue;
            if (st->wanted == 0) {
                remove_from_set(ps, fd);
            } else {
                if (st->events == 0)
                    qthr_atomic_inc(&ps->no_of_fds);
                st->events = st->wanted;
                if (fd > ps->max_fd)
                    ps->max_fd = fd;
            }
        }
        FlbkUpdateBlock* next = block->next;
        if (block != &ps->update_requests)
            qrts_free(QRTS_ALC_T_POLLSET_UPDATE_REQ, block);
        block = next;
    }
    ps->update_requests.len = 0;
    ps->curr_upd_req_block = &ps->update_requests;
    qthr_atomic32_set(&ps->have_update_requests, 0);  // relaxed: see control_locked
    return written;
}

static int apply_updates_locked(QrtsPollSetFlbk* ps, QrtsPollResult* results, int capacity, int written)
{
    qthr_mutex_lock(&ps->mtx);
    written = apply_updates(ps, results, capacity, written);
    qthr_mutex_unlock(&ps->mtx);
    return written;
}

QrtsPollSetFlbk* qrts_poll_create_pollset_flbk(int id)
{
    QrtsPollSetFlbk* ps = (QrtsPollSetFlbk*)qrts_alloc(QRTS_ALC_T_POLLSET, sizeof(QrtsPollSetFlbk));
    ps->id = id;
    ps->internal_fd_limit = 0;
    qthr_atomic_init(&ps->no_of_fds, 0);
    ps->next_poll_res = 0;
    ps->max_fd = -1;
    ps->fds_status = nullptr;
    ps->fds_status_len = 0;
    ps->update_requests.next = nullptr;
    ps->update_requests.len = 0;
    ps->curr_upd_req_block = &ps->update_requests;
    qthr_atomic32_init(&ps->have_update_requests, 0);
    const qthr_mutex_opt opt = {QTHR_LOCK_RANK_POLLSET};
    int res = qthr_mutex_init_opt(&ps->mtx, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
    ps->pollfds = nullptr;
    ps->pollfds_cap = 0;
    ps->pollfds_len = 0;

    qrts_poll_wakeup_init_pipe(&ps->wakeup);
    int rfd = ps->wakeup.read_fd, wfd = ps->wakeup.write_fd;
    qthr_mutex_lock(&ps->mtx);
    control_locked(ps, rfd, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN);
    QrtsPollResult unused[1];  // an ADD writes no record
    apply_updates(ps, unused, 1, 0);
    qthr_mutex_unlock(&ps->mtx);
    ps->internal_fd_limit = (rfd > wfd ? rfd : wfd) + 1;
    qrts_poll_wakeup_drain(&ps->wakeup);
    qthr_atomic_set(&ps->no_of_fds, 0);
    return ps;
}

int qrts_poll_control_flbk(QrtsPollSetFlbk* ps, int fd, int op, int events, int* wake)
{
    if (fd < 0 || fd >= qrts_poll_max_fds__ || is_own_fd(ps, fd))
        return QRTS_POLL_EV_NVAL;
    qthr_mutex_lock(&ps->mtx);
    int res = control_locked(ps, fd, op, events);
    qthr_mutex_unlock(&ps->mtx);
    *wake = 1;
    qrts_poll_wakeup_wake(&ps->wakeup, 0);
    return res;
}

Sint64 qrts_poll_wait_time_us_flbk(Sint64 timeout, Sint64 now)
{
    if (timeout == QRTS_POLL_NO_BLOCK)
        return 0;
    if (timeout == QRTS_POLL_NO_TIMEOUT)
        return -1;
    Sint64 d = timeout - now - 1;
    if (d < 0)
        return 0;
    Sint64 us = d / 1000 + 1;
    if (d >= 19999000)
        us -= 15000;
    else if (d >= 4999000)
        us -= 3000;
    else if (d >= 999000)
        us -= 500;
    return us < FLBK_MAX_WAIT_US ? us : FLBK_MAX_WAIT_US;
}

// Builds the waiter's descriptor array from the set, in descriptor order.
// Mutex held.
static void build_pollfds(QrtsPollSetFlbk* ps)
{
    int need = (int)qthr_atomic_read(&ps->no_of_fds) + 1;  // and the pipe
    if (need > ps->pollfds_cap) {
        int cap = qrts_poll_new_table_len(ps->pollfds_cap, need);
        ps->pollfds = (struct pollfd*)qrts_realloc(QRTS_ALC_T_SELECT_FDS, ps->pollfds,
                                                   (Uint)cap * sizeof(struct pollfd));
        ps->pollfds_cap = cap;
    }
    int n = 0;
    for (int fd = 0; fd <= ps->max_fd; fd++) {
        int events = ps->fds_status[fd].events;
        if (events == 0)
            continue;
        short want = 0;
        if (events & QRTS_POLL_EV_IN)
            want |= POLLIN;
        if (events & QRTS_POLL_EV_OUT)
            want |= POLLOUT;
        ps->pollfds[n++] = {fd, want, 0};
    }
    ps->pollfds_len = n;
}

// The events a poll() entry reports, in poll-set bits. A hang-up or an
// error counts as ready in the directions the descriptor waits for, so
// that its owner meets it.
static int ready_events(const struct pollfd* p)
{
    if (p->revents & POLLNVAL)
        return QRTS_POLL_EV_NVAL;
    int ready = 0;
    if ((p->events & POLLIN) && (p->revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)))
        ready |= QRTS_POLL_EV_IN;
    if ((p->events & POLLOUT) && (p->revents & (POLLOUT | POLLHUP | POLLERR)))
        ready |= QRTS_POLL_EV_OUT;
    return ready;
}

static void rebuild_pollfds(QrtsPollSetFlbk* ps)
{
    qthr_mutex_lock(&ps->mtx);
    build_pollfds(ps);
    qthr_mutex_unlock(&ps->mtx);
}

static int do_poll(QrtsPollSetFlbk* ps, Sint64 wait_us)
{
    struct timespec ts, *tsp = nullptr;
    if (wait_us >= 0) {
        ts.tv_sec = (time_t)(wait_us / 1000000);
        ts.tv_nsec = (long)(wait_us % 1000000) * 1000;
        tsp = &ts;
    }
    return ppoll(ps->pollfds, (nfds_t)ps->pollfds_len, tsp, nullptr);
}

// Reports the ready entries from the scan start on, wrapping once, until
// the array is full. Each reported descriptor leaves the set at the next
// application of the queue. Mutex held.
static int harvest(QrtsPollSetFlbk* ps, QrtsPollResult* results, int capacity, int written)
{
    int n = ps->pollfds_len;
    int start = 0;
    while (start < n && ps->pollfds[start].fd < ps->next_poll_res)
        start++;
    int last = -1;
    for (int k = 0; k < n && written < capacity; k++) {
        const struct pollfd* p = &ps->pollfds[(start + k) % n];
        last = p->fd;
        if (p->revents == 0)
            continue;
        if (p->fd == ps->wakeup.read_fd) {
            qrts_poll_wakeup_drain(&ps->wakeup);
            continue;
        }
        int ready = ready_events(p);
        FlbkFdStatus* st = &ps->fds_status[p->fd];
        // Closed while the queue removed it: the removal is its report.
        if (ready == QRTS_POLL_EV_NVAL && st->events == 0)
            continue;
        if (ready == 0)
            continue;
        qrts_poll_result_set(&results[written++], p->fd, ready);
        control_locked(ps, p->fd, QRTS_POLL_OP_MOD, 0);
    }
    if (last >= 0)
        ps->next_poll_res = last + 1;
    return written;
}

static bool any_invalid(const QrtsPollSetFlbk* ps)
{
    for (int i = 0; i < ps->pollfds_len; i++)
        if (ps->pollfds[i].revents & POLLNVAL)
            return true;
    return false;
}

int qrts_poll_wait_flbk(QrtsPollSetFlbk* ps, QrtsPollResult* results, int* count, QrtsThrPrgrData* tpd,
                        Sint64 timeout)
{
    int capacity = *count;
    *count = 0;
    int written = 0;
    // Relaxed: a hint only; the queue itself is read under the mutex.
    if (qthr_atomic32_read(&ps->have_update_requests)) {
        written = apply_updates_locked(ps, results, capacity, 0);
        if (written == capacity) {
            *count = capacity;
            return 0;
        }
    }
    if (timeout != QRTS_POLL_NO_BLOCK && (written > 0 || !qrts_poll_wakeup_may_sleep(&ps->wakeup)))
        timeout = QRTS_POLL_NO_BLOCK;
    // The table may grow, and a thread may allocate only while it confirms
    // thread progress: an allocation handles the frees queued to the
    // thread's allocators, which may ask for a call once progress is made.
    rebuild_pollfds(ps);
    bool sleeping = timeout != QRTS_POLL_NO_BLOCK;
    QrtsThrPrgrData* sleeper = sleeping ? qrts_poll_sleeper_tpd(tpd) : nullptr;
    if (sleeper) {
        qrts_thr_progress_prepare_wait(sleeper);
        qrts_msacc_set_state(QRTS_MSACC_STATE_SLEEP);
    }

    int n;
    for (;;) {
        Sint64 now = timeout == QRTS_POLL_NO_BLOCK || timeout == QRTS_POLL_NO_TIMEOUT
                         ? 0
                         : qrts_get_monotonic_time(nullptr);
        n = do_poll(ps, qrts_poll_wait_time_us_flbk(timeout, now));
        if (n != 0 || timeout == QRTS_POLL_NO_BLOCK)
            break;
        if (timeout != QRTS_POLL_NO_TIMEOUT && qrts_get_monotonic_time(nullptr) >= timeout)
            break;
    }
    int err = n < 0 ? errno : 0;
    if (sleeper) {
        qrts_thr_progress_finalize_wait(sleeper);
        qrts_msacc_set_state(QRTS_MSACC_STATE_CHECK_IO);
    }
    // A descriptor may have been closed after its owner let it go: apply
    // what the owners asked for meanwhile, then look once more at once
    // (after the wait: both allocate).
    bool looked_again = n > 0 && any_invalid(ps) && qthr_atomic32_read(&ps->have_update_requests);
    if (looked_again) {
        written = apply_updates_locked(ps, results, capacity, written);
        if (written < capacity) {
            rebuild_pollfds(ps);
            n = do_poll(ps, 0);
            err = n < 0 ? errno : 0;
        }
    }
    qrts_poll_wakeup_end_wait(&ps->wakeup);

    if (written == capacity) {
        *count = capacity;
        return 0;
    }
    if (n < 0) {
        // The records of the queue (removals, whose owners wait for them to
        // finish a stop) are reported whatever the wait's error.
        if (written > 0) {
            *count = written;
            return 0;
        }
        return err;
    }
    if (n == 0) {
        if (written > 0) {
            *count = written;
            return 0;
        }
        return looked_again ? EAGAIN : ETIMEDOUT;
    }
    qthr_mutex_lock(&ps->mtx);
    written = harvest(ps, results, capacity, written);
    qthr_mutex_unlock(&ps->mtx);
    if (written == 0)
        return qrts_poll_wakeup_nothing_found(&ps->wakeup);
    *count = written;
    return 0;
}

void qrts_poll_interrupt_flbk(QrtsPollSetFlbk* ps, int set)
{
    qrts_poll_wakeup_interrupt(&ps->wakeup, set);
}

void qrts_poll_info_flbk(QrtsPollSetFlbk* ps, QrtsPollInfo* info)
{
    qthr_mutex_lock(&ps->mtx);
    Uint pending = 0, extra_blocks = 0;
    for (FlbkUpdateBlock* b = ps->curr_upd_req_block; b; b = b->next) {
        pending += (Uint)b->len;
        if (b != &ps->update_requests)
            extra_blocks++;
    }
    info->primary = "select";
    info->kernel_poll = nullptr;
    info->memory_size = (Uint)ps->pollfds_cap * sizeof(struct pollfd) +
                        (Uint)ps->fds_status_len * sizeof(FlbkFdStatus) + sizeof(QrtsPollSetFlbk) +
                        extra_blocks * sizeof(FlbkUpdateBlock);
    info->poll_set_size = (Uint)qthr_atomic_read(&ps->no_of_fds) + 1;
    info->lazy_updates = 1;
    info->pending_updates = pending;
    info->batch_updates = 0;
    info->concurrent_updates = 0;
    info->is_fallback = 1;
    info->max_fds = (Uint)qrts_poll_max_fds__;
    qthr_mutex_unlock(&ps->mtx);
}

void qrts_poll_get_selected_events_flbk(QrtsPollSetFlbk* ps, int* events, int length)
{
    qthr_mutex_lock(&ps->mtx);
    for (int fd = 0; fd < length; fd++) {
        events[fd] = fd < ps->fds_status_len ? ps->fds_status[fd].wanted : 0;
        if (is_own_fd(ps, fd))
            events[fd] |= QRTS_POLL_EV_NVAL;
    }
    qthr_mutex_unlock(&ps->mtx);
}
