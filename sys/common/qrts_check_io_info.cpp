// Check-I/O's information lists, memory figure and consistency dump.
#include "sys/common/qrts_check_io_info.h"

#include <sys/stat.h>

#include "drux/mem/qrts_alloc.h"
#include "drux/print/qrts_logger.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/common/qrts_check_io_state.h"

// ---------------------------------------------------------------------------
// Information lists

// The keys of one poll set's list, in their order.
static const char* const info_keys[] = {
    "name",         "primary",         "kernel_poll",   "memory_size",        "total_poll_set_size",
    "lazy_updates", "pending_updates", "batch_updates", "concurrent_updates", "fallback",
    "max_fds",      "active_fds",      "poll_threads",
};
// Taken from the table, 13 here, so that the keys and values arrays in bld_info follow it. The two
// are paired by position: a new key needs its value at the same index, and a value left out at the
// end would be zero-filled without a compile error.
#define INFO_KEYS ((int)(sizeof(info_keys) / sizeof(info_keys[0])))

// One poll set's figures, gathered before the terms are built.
struct PollSetInfo {
    // What the poll set reports about itself. For kernel poll set 0 the memory figure later grows
    // by the descriptor table's bytes.
    QrtsPollInfo poll;
    // Descriptors with a scheduled driver task, not those merely selected.
    Uint active_fds;
    // Stays 0 for the fallback and the scheduler poll set; qrts_check_io_info sets it for kernel
    // poll sets.
    Uint poll_threads;
};

// Counts the entries themselves. The select structures that entries point to are separate
// allocations and are not included.
static Uint table_bytes(int len)
{
    return (Uint)len * sizeof(QrtsDrvEventState);
}

// Both the type and the pointer are tested because a select structure can outlive its owner:
// qrts_check_io_cleanup leaves it on the entry while a task in it is scheduled, whatever the type
// has become. A descriptor with both tasks scheduled still counts once.
static bool has_pending_task(const QrtsDrvEventState* st)
{
    QrtsDrvSelectDataState* dsdsp = st->driver_select;
    return st->type == QRTS_EV_TYPE_DRIVER_SELECT && dsdsp &&
           (qrts_port_task_is_scheduled(&dsdsp->iready.task) || qrts_port_task_is_scheduled(&dsdsp->oready.task));
}

// Counts the active descriptors into the fallback's record (flbk) and the
// kernel poll sets' records (kernel[0 .. qrts_no_pollsets)), and adds the
// descriptor table's bytes to kernel poll set 0's memory.
static void count_active_fds(PollSetInfo* flbk, PollSetInfo* kernel)
{
    // Holding the growth mutex for the whole walk keeps the length and the table's address fixed
    // between stripes. It comes before the stripes, the order qrts_check_io_ensure_entry uses; the
    // reverse could deadlock against a growing thread.
    qrts_check_io_lock_growth();
    int len = qrts_check_io_table_len();
    for (int s = 0; s < QRTS_CHECK_IO_STRIPES; s++) {
        qrts_check_io_lock_stripe(s);
        // Visits the descriptors this stripe guards. With 128 stripes, a length of 300 and s = 3
        // these are 3, 131 and 259; a stripe at or above the length has none.
        for (int fd = s; fd < len; fd += QRTS_CHECK_IO_STRIPES) {
            const QrtsDrvEventState* st = qrts_check_io_entry(fd);
            // A fallback descriptor counts there, another one in the kernel poll set it maps to by
            // remainder. The scheduler poll set's count stays 0, even for descriptors with SCHD.
            if (has_pending_task(st))
                ((st->flags & QRTS_EV_FLG_FLBK) ? flbk : &kernel[fd % qrts_no_pollsets])->active_fds++;
        }
        // One stripe is held at a time, so the counts are not a picture of a single moment.
        qrts_check_io_unlock_stripe(s);
    }
    // Needs at least one kernel poll set, as the remainder above does.
    kernel[0].poll.memory_size += table_bytes(len);
    qrts_check_io_unlock_growth();
}

static Term bld_bool(int value)
{
    return value ? am_true : am_false;
}

// Runs twice over the same infos: first with a null hpp, adding up the heap words in szp, then
// with a null szp, writing at hpp. Both passes must make the same builder calls, so no branch here
// may depend on which pass it is. The caller lends entries, scratch space for count terms.
static Term bld_info(Term** hpp, Uint* szp, const PollSetInfo* infos, int count, Term* entries)
{
    for (int i = 0; i < count; i++) {
        const PollSetInfo* in = &infos[i];
        const QrtsPollInfo* pi = &in->poll;
        Term keys[INFO_KEYS];
        for (int k = 0; k < INFO_KEYS; k++)
            keys[k] = qrts_bld_atom(hpp, szp, info_keys[k]);
        // In the order of info_keys. A null kernel_poll name becomes the atom false.
        Term values[INFO_KEYS] = {
            qrts_bld_atom(hpp, szp, "qrts_poll"),
            qrts_bld_atom(hpp, szp, pi->primary),
            pi->kernel_poll ? qrts_bld_atom(hpp, szp, pi->kernel_poll) : am_false,
            qrts_bld_uint(hpp, szp, pi->memory_size),
            qrts_bld_uint(hpp, szp, pi->poll_set_size),
            bld_bool(pi->lazy_updates),
            qrts_bld_uint(hpp, szp, pi->pending_updates),
            bld_bool(pi->batch_updates),
            bld_bool(pi->concurrent_updates),
            bld_bool(pi->is_fallback),
            qrts_bld_uint(hpp, szp, pi->max_fds),
            qrts_bld_uint(hpp, szp, in->active_fds),
            qrts_bld_uint(hpp, szp, in->poll_threads),
        };
        entries[i] = qrts_bld_2tup_list(hpp, szp, INFO_KEYS, keys, values);
    }
    return qrts_bld_list(hpp, szp, count, entries);
}

// Gathers the figures into infos first and builds the terms afterwards, so that the sizing pass
// and the building pass see the same numbers while descriptors go on changing.
Term qrts_check_io_info(process* p)
{
    int sched = qrts_check_io_sched_pollset ? 1 : 0;
    // With a scheduler poll set and 4 kernel poll sets this is 6: index 0 is the fallback, 1 the
    // scheduler poll set, and the kernel records start at 2. Without the scheduler poll set they
    // start at 1.
    int count = 1 + sched + qrts_no_pollsets;
    PollSetInfo* infos = (PollSetInfo*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)count * sizeof(PollSetInfo));
    Term* entries = (Term*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)count * sizeof(Term));
    // The records must start at zero: active_fds is only ever incremented, and the first records
    // get no poll_threads.
    for (int i = 0; i < count; i++)
        infos[i] = PollSetInfo{};
    qrts_poll_info_flbk(qrts_check_io_flbk_pollset, &infos[0].poll);
    if (sched)
        qrts_poll_info(qrts_check_io_sched_pollset, &infos[1].poll);
    PollSetInfo* kernel = &infos[1 + sched];
    for (int i = 0; i < qrts_no_pollsets; i++) {
        qrts_poll_info(qrts_check_io_pollsets[i], &kernel[i].poll);
        // Shares out the threads, the remainder going to the lowest-numbered sets: 5 threads over
        // 2 sets give 3 and 2.
        kernel[i].poll_threads = (Uint)(qrts_no_poll_threads / qrts_no_pollsets) +
                                 (i < qrts_no_poll_threads % qrts_no_pollsets ? 1 : 0);
    }
    // Comes after the poll sets have filled in their figures, because it adds to the memory size
    // of kernel poll set 0.
    count_active_fds(&infos[0], kernel);

    Uint sz = 0;
    // Sizing pass: the terms left in entries have no use and are overwritten by the second pass.
    bld_info(nullptr, &sz, infos, count, entries);
    Term* hp = qrts_halloc(p, sz, 0);
    Term* end = hp + sz;
    Term res = bld_info(&hp, nullptr, infos, count, entries);
    // The heap block was requested at exactly the computed size, so a difference means that the
    // two passes diverged.
    QRTS_ASSERT(hp == end);
    (void)end;
    qrts_free(QRTS_ALC_T_TMP, entries);
    qrts_free(QRTS_ALC_T_TMP, infos);
    return res;
}

Uint qrts_check_io_size(void)
{
    // Before check-I/O starts there are no poll sets and no table.
    if (!qrts_check_io_flbk_pollset)
        return 0;
    // One record serves the poll sets in turn, so its memory size is added up before the next call
    // refills it.
    QrtsPollInfo pi;
    qrts_poll_info_flbk(qrts_check_io_flbk_pollset, &pi);
    Uint size = pi.memory_size;
    if (qrts_check_io_sched_pollset) {
        qrts_poll_info(qrts_check_io_sched_pollset, &pi);
        size += pi.memory_size;
    }
    for (int i = 0; i < qrts_no_pollsets; i++) {
        qrts_poll_info(qrts_check_io_pollsets[i], &pi);
        size += pi.memory_size;
    }
    // The length is read without a lock; a growth at the same moment may or may not be included.
    // The sum covers the same parts as the memory_size values of the information list together.
    return size + table_bytes(qrts_check_io_table_len());
}

// ---------------------------------------------------------------------------
// The dump

struct DumpState {
    DsBuf* ds;
    int errors;
    // Descriptors with events selected or reported by their poll set, unless they are internal.
    int used_fds;
    // Descriptors for which the poll set reports NVAL.
    int internal_fds;
    int driver_select_structs;
    int nif_select_structs;  // none can exist until native libraries select
};

// The names of the flag values besides WANT_ERROR.
static const struct {
    // Compared with the whole flag value, not bit by bit, so each legal combination needs a row of
    // its own.
    int flags;
    const char* name;
} flag_names[] = {
    {0, "CLEAR"},
    {QRTS_EV_FLG_USED, "USED"},
    {QRTS_EV_FLG_SCHD, "SCHD"},
    {QRTS_EV_FLG_USED | QRTS_EV_FLG_SCHD, "USED|SCHD"},
    {QRTS_EV_FLG_SCHD | QRTS_EV_FLG_IN_SCHD, "IN_SCHD"},
    {QRTS_EV_FLG_USED | QRTS_EV_FLG_SCHD | QRTS_EV_FLG_IN_SCHD, "USED|IN_SCHD"},
    {QRTS_EV_FLG_NIF_SELECT, "NIF_SELECT"},
    {QRTS_EV_FLG_USED | QRTS_EV_FLG_NIF_SELECT, "USED|NIF_SELECT"},
    {QRTS_EV_FLG_SCHD | QRTS_EV_FLG_NIF_SELECT, "SCHD|NIF_SELECT"},
    {QRTS_EV_FLG_SCHD | QRTS_EV_FLG_IN_SCHD | QRTS_EV_FLG_NIF_SELECT, "IN_SCHD|NIF_SELECT"},
    {QRTS_EV_FLG_FLBK, "FLBK"},
    {QRTS_EV_FLG_USED | QRTS_EV_FLG_FLBK, "USED|FLBK"},
};

// The order here is the order in which names are printed.
static const struct {
    int bit;
    const char* name;
} event_names[] = {
    {QRTS_POLL_EV_IN, "IN"},
    {QRTS_POLL_EV_OUT, "OUT"},
    {QRTS_POLL_EV_NVAL, "NVAL"},
    {QRTS_POLL_EV_ERR, "ERR"},
};

// Prints the events; returns whether bits other than IN and OUT were set.
static bool print_events(DsBuf* ds, int events)
{
    // NONE means that the poll set cannot tell, which differs from 0, no events: 0 prints nothing
    // at all. Neither is reported as odd.
    if (events == QRTS_POLL_EV_NONE) {
        qrts_dsprintf(ds, "N/A");
        return false;
    }
    const char* sep = "";
    for (const auto& e : event_names)
        if (events & e.bit) {
            qrts_dsprintf(ds, "%s%s", sep, e.name);
            sep = "|";
        }
    // NVAL and ERR are left in on purpose of the return value, so they show twice: IN with ERR
    // prints IN|ERR| followed by the value of ERR in hex. Bits without a name show in the hex part
    // alone.
    int rest = events & ~(QRTS_POLL_EV_IN | QRTS_POLL_EV_OUT);
    if (rest)
        qrts_dsprintf(ds, "%s0x%b32x", sep, rest);
    return rest != 0;
}

static void print_flags(DsBuf* ds, int flags)
{
    qrts_dsprintf(ds, " flags=");
    // Taken off first, so that the table needs no second row with WANT_ERROR for each combination.
    if (flags & QRTS_EV_FLG_WANT_ERROR) {
        qrts_dsprintf(ds, "WANTERR|");
        flags &= ~QRTS_EV_FLG_WANT_ERROR;
    }
    for (const auto& f : flag_names)
        if (f.flags == flags) {
            qrts_dsprintf(ds, "%s", f.name);
            return;
        }
    // A combination without a row. The number lacks WANT_ERROR, and the word ERROR here does not
    // add to the dump's error count.
    qrts_dsprintf(ds, "ERROR(%d)", flags);
}

// The texts end in a space because dump_fd prints the next word straight after them. A descriptor
// that fstat rejects, such as a closed one, is "unknown ".
static const char* file_type(int fd)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0)
        return "unknown ";
    switch (sb.st_mode & S_IFMT) {
    case S_IFSOCK:
        return "sock ";
    case S_IFIFO:
        return "fifo ";
    case S_IFCHR:
        return "chr ";
    case S_IFDIR:
        return "dir ";
    case S_IFBLK:
        return "blk ";
    case S_IFREG:
        return "reg ";
    case S_IFLNK:
        return "lnk ";
    default:
        return "unknown ";
    }
}

// " inport=... " or " outport=... " for one selected direction of a
// driver owner; returns true (an error) when no port holds it.
static bool print_driver_port(DsBuf* ds, const char* dir, Term port)
{
    if (port == NIL) {
        qrts_dsprintf(ds, "%sport=none %sname=none %sdrv=none ", dir, dir, dir);
        return true;
    }
    // The names are copies that are freed below. A port that has died yields "unknown" texts but
    // is not counted as an error; only NIL is.
    QrtsPortNames* names = qrts_get_port_names(port, nullptr);
    const char* name = names && names->name ? names->name : "unknown";
    const char* driver = names && names->driver_name ? names->driver_name : "unknown";
    qrts_dsprintf(ds, " %sport=%T %sname=%s %sdrv=%s ", dir, port, dir, name, dir, driver);
    if (names)
        qrts_free_port_names(names);
    return false;
}

// The part of a driver owner's line after "driver_select "; returns
// whether it found an inconsistency.
static bool print_driver_select(DsBuf* ds, const QrtsDrvEventState* st, int ep_events)
{
    bool err = false;
    // What the driver asked for, against what is meant to be armed at the moment. The two differ,
    // for example, after an event has been disarmed while it stays selected.
    int selected = st->events;
    int active = st->active_events;
    bool ep_known = ep_events != QRTS_POLL_EV_NONE;
    if (selected == active) {
        // All three views agree, so the one thing left to object to is a bit other than IN and
        // OUT.
        if (ep_events == selected) {
            qrts_dsprintf(ds, "ev=");
            err |= print_events(ds, selected);
        } else {
            qrts_dsprintf(ds, "cio_ev=");
            print_events(ds, selected);
            qrts_dsprintf(ds, " ep_ev=");
            print_events(ds, ep_events);
            // A kernel set cannot say what it holds; the fallback and
            // scheduler sets may still hold what was just deselected.
            if (ep_known)
                err |= !(st->flags & (QRTS_EV_FLG_SCHD | QRTS_EV_FLG_FLBK)) || (ep_events & ~selected);
        }
    } else {
        qrts_dsprintf(ds, "cio_ev=");
        print_events(ds, selected);
        qrts_dsprintf(ds, " aio_ev=");
        print_events(ds, active);
        if (ep_known ? ep_events != active : active != 0) {
            qrts_dsprintf(ds, " ep_ev=");
            print_events(ds, ep_events);
            err = true;
        }
    }
    qrts_dsprintf(ds, " ");
    // A selected direction needs a port. An entry without a select structure passes NIL, which
    // prints "none" and counts as an error.
    if (selected & QRTS_POLL_EV_IN)
        err |= print_driver_port(ds, "in", st->driver_select ? st->driver_select->inport : NIL);
    if (selected & QRTS_POLL_EV_OUT)
        err |= print_driver_port(ds, "out", st->driver_select ? st->driver_select->outport : NIL);
    return err;
}

// One descriptor's line, when it has one; ep_events: what its poll set
// reports for it.
static void dump_fd(DumpState* d, const QrtsDrvEventState* st, int ep_events, int pollset)
{
    DsBuf* ds = d->ds;
    bool has_select_data = st->driver_select != nullptr;
    // The bool adds 0 or 1. A structure by itself is enough for a line, so one kept back for a
    // pending task still shows up.
    d->driver_select_structs += has_select_data;
    bool has_ep_events = ep_events != QRTS_POLL_EV_NONE && ep_events != 0;
    bool internal = false;
    if (st->events != 0 || has_ep_events) {
        // NVAL from the poll set is what marks a descriptor as internal here; it then counts as
        // internal instead of used.
        internal = has_ep_events && (ep_events & QRTS_POLL_EV_NVAL);
        if (internal)
            d->internal_fds++;
        else
            d->used_fds++;
    } else if (!has_select_data) {
        // Nothing selected, nothing reported and no structure: the descriptor gets no line and no
        // count.
        return;
    }

    bool err = false;
    qrts_dsprintf(ds, "pollset=%d fd=%bpd type=%s", pollset, (Sint)st->fd, file_type(st->fd));
    if (st->type == QRTS_EV_TYPE_DRIVER_SELECT) {
        qrts_dsprintf(ds, "driver_select %s", internal ? "internal " : "");
        err = print_driver_select(ds, st, ep_events);
    } else if (internal) {
        // An internal descriptor without a driver is normal as long as nothing is selected on it;
        // a selection is the inconsistency.
        qrts_dsprintf(ds, "internal ");
        if (st->events) {
            qrts_dsprintf(ds, "cio_ev=");
            print_events(ds, st->events);
            err = true;
        }
        qrts_dsprintf(ds, "%sep_ev=", st->events ? " " : "");
        print_events(ds, ep_events);
    } else {
        qrts_dsprintf(ds, "control_type=%d ", st->type);
        if (st->events == ep_events) {
            qrts_dsprintf(ds, "ev=");
            print_events(ds, st->events);
        } else {
            qrts_dsprintf(ds, "cio_ev=");
            print_events(ds, st->events);
            qrts_dsprintf(ds, " ep_ev=");
            print_events(ds, ep_events);
        }
        err = true;
    }
    print_flags(ds, st->flags);
    qrts_dsprintf(ds, "%s\r\n", err ? " ERROR" : "");
    d->errors += err;
}

static bool qrts_sched_poll_enabled(void)
{
    return qrts_check_io_sched_pollset != nullptr;
}

static void dump(DumpState* d)
{
    DsBuf* ds = d->ds;
    int len = qrts_check_io_table_len();
    int max_fds = qrts_check_io_max_files();
    int n = qrts_no_pollsets;
    // The fallback set's events of every descriptor below the limit (those
    // beyond the table can only be its own pipe's), and a kernel set's
    // events of the table's descriptors.
    int* flbk_ep = (int*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)max_fds * sizeof(int));
    // One element at least, so that an empty table does not ask for zero bytes.
    int* ep = (int*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)(len ? len : 1) * sizeof(int));

    qrts_dsprintf(ds, "--- fds in flbk pollset ---------------------------------\n");
    qrts_poll_get_selected_events_flbk(qrts_check_io_flbk_pollset, flbk_ep, max_fds);
    for (int fd = 0; fd < len; fd++) {
        const QrtsDrvEventState* st = qrts_check_io_entry(fd);
        // The fallback has no index among the kernel poll sets; its lines say pollset=-1.
        if (st->flags & QRTS_EV_FLG_FLBK)
            dump_fd(d, st, flbk_ep[fd], -1);
    }

    if (qrts_check_io_sched_pollset) {
        qrts_dsprintf(ds, "--- fds in scheduler pollset ----------------------------\n");
        qrts_poll_get_selected_events(qrts_check_io_sched_pollset, ep, len);
        for (int fd = 0; fd < len; fd++) {
            const QrtsDrvEventState* st = qrts_check_io_entry(fd);
            if (!(st->flags & QRTS_EV_FLG_SCHD))
                continue;
            int events = ep[fd];
            // Only input lives there.
            if (st->events && events != QRTS_POLL_EV_NONE)
                events &= ~QRTS_POLL_EV_OUT;
            // The number printed is that of the descriptor's kernel poll set, although the events
            // come from the scheduler poll set.
            dump_fd(d, st, events, fd % n);
        }
    }

    qrts_dsprintf(ds, "--- fds in pollset --------------------------------------\n");
    for (int j = 0; j < n; j++) {
        // Refills ep for the whole table, of which the loop reads the set's own descriptors: with
        // 4 sets and j = 1 these are 1, 5, 9 and so on.
        qrts_poll_get_selected_events(qrts_check_io_pollsets[j], ep, len);
        for (int fd = j; fd < len; fd += n) {
            const QrtsDrvEventState* st = qrts_check_io_entry(fd);
            // Printed in the first section already.
            if (st->flags & QRTS_EV_FLG_FLBK)
                continue;
            int events = ep[fd];
            // Its input is armed in the scheduler poll set.
            if ((st->flags & QRTS_EV_FLG_IN_SCHD) && events != QRTS_POLL_EV_NONE) {
                // qrts_check_io_route sets IN_SCHD when it arms input in the scheduler poll set,
                // so the flag without such a set means a corrupt entry.
                QRTS_ASSERT_ALWAYS(qrts_sched_poll_enabled());
                events |= QRTS_POLL_EV_IN;
            }
            dump_fd(d, st, events, j);
        }
    }

    // A blank entry stands in for descriptors beyond the table. With no events and no structure of
    // its own, dump_fd prints a line just for those on which the fallback reports events.
    QrtsDrvEventState unknown = {};
    unknown.last_select_pid = NIL;
    for (int fd = len; fd < max_fds; fd++) {
        unknown.fd = fd;
        dump_fd(d, &unknown, flbk_ep[fd], fd % n);
    }
    qrts_free(QRTS_ALC_T_TMP, ep);
    qrts_free(QRTS_ALC_T_TMP, flbk_ep);

    qrts_dsprintf(ds, "\n");
    qrts_dsprintf(ds, "used fds=%d\n", d->used_fds);
    qrts_dsprintf(ds, "Number of driver_select() structures=%d\n", d->driver_select_structs);
    qrts_dsprintf(ds, "Number of qnif_select() structures=%d\n", d->nif_select_structs);
    qrts_dsprintf(ds, "internal fds=%d\n", d->internal_fds);
    qrts_dsprintf(ds, "---------------------------------------------------------\n");
}

int qrts_check_io_dump(DsBuf* ds, QrtsCheckIoDebugCounts* counts)
{
    // The counters start at zero and are copied out once the dump is complete.
    DumpState d = {};
    d.ds = ds;
    dump(&d);
    if (counts) {
        counts->used_fds = (Uint)d.used_fds;
        counts->driver_select_structs = (Uint)d.driver_select_structs;
        counts->nif_select_structs = (Uint)d.nif_select_structs;
    }
    return d.errors;
}

int qrts_check_io_debug(QrtsCheckIoDebugCounts* counts)
{
    // With null counts nothing is blocked here, and keeping the table still is left to the caller.
    if (counts)
        qrts_thr_progress_block();
    DsBuf* ds = qrts_create_logger_dsbuf();
    int errors = qrts_check_io_dump(ds, counts);
    if (counts)
        qrts_thr_progress_unblock();
    // Sent after the unblock, so that the other threads are held up for the dump but not for the
    // logging.
    qrts_send_error_to_logger_nogl(ds);
    return errors;
}
