// qnif_select: a resource watches a file descriptor through check-I/O. It
// selects read or write readiness (a one-shot message to a process when the
// descriptor is ready), cancels a selection, or stops using the descriptor,
// after which its type's stop callback runs: at once, or from the poll
// thread once the poll set has let go of the descriptor.
//
// Every change happens under the descriptor's stripe; callbacks, message
// delivery and frees run after it is released (QrtsCheckIoWork).
#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/nif/qrts_nif_resource.h"
#include "drux/nif/qrts_nif_send.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_nif_select_signal.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_copy.h"
#include "drux/nif/qrts_nif_select.h"
#include "sys/common/qrts_check_io_nif.h"
#include "sys/common/qrts_check_io_state.h"

static_assert(sizeof(QrtsNifSelectDataState) == 48, "the fixed-size blocks of qnif_select_data_state");

#define SELECT_FAILED ((int)0x80000000u)

static void print_call_header(DsBuf* ds, int fd, int mode, void* obj, Term ref)
{
    Term module, name;
    qrts_nif_resource_type_names(obj, &module, &name);
    qrts_dsprintf(ds, "qnif_select(_, %bpd,%s%s%s, %T:%T, %T) ", (Sint)fd,
                  (mode & QMB_NIF_SELECT_READ) ? " READ" : "", (mode & QMB_NIF_SELECT_WRITE) ? " WRITE" : "",
                  (mode & QMB_NIF_SELECT_STOP) ? " STOP" : (mode & QMB_NIF_SELECT_CANCEL) ? " CANCEL" : "", module,
                  name, ref);
}

// Words an input message keeps free behind its terms: the record of the
// NIF select signal it travels as (filled in by qnif_select_x).
static Uint record_words(int dir) { return dir == QRTS_POLL_EV_IN ? QRTS_NIF_SELECT_SIGNAL_WORDS : 0; }

// A message element of the NIF layer holding the term: from the message
// environment when one is given, else copied; `record` words free behind
// the terms.
static qmb_mesg* message_of(Term msg, qnif_environment_t* msg_env, Uint record)
{
    if (msg_env) {
        qmb_mesg* m = qrts_create_message_from_nif_env(msg_env, record);
        if (record)
            qrts_msg_inline_frag(m)->used_size = 0;
        qrts_msg_term(m) = msg;
        return m;
    }
    Uint sz = is_immed(msg) ? 0 : size_object(msg);
    Term* hp;
    qmb_mesg* m = qrts_alloc_message(sz + record, &hp);
    if (sz + record)
        qrts_msg_inline_frag(m)->used_size = sz;
    OffHeap* oh = sz ? &qrts_msg_inline_frag(m)->off_heap : nullptr;
    qrts_msg_term(m) = sz ? copy_struct(msg, sz, &hp, oh) : msg;
    return m;
}

// {select, Resource, Ref, ready_input | ready_output}; an internal
// reference goes in as an ordinary one with its three numbers; `record`
// words free behind the terms.
static qmb_mesg* default_message(void* obj, Term ref, Term ready, Uint record)
{
    bool refd = is_internal_ref(ref);
    Uint words = 5 + MAGIC_REF_THING_SIZE + (refd ? REF_THING_SIZE : 0);
    Term* hp;
    qmb_mesg* m = qrts_alloc_message(words + record, &hp);
    qrts_msg_inline_frag(m)->used_size = words;
    OffHeap* oh = &qrts_msg_inline_frag(m)->off_heap;
    Term res = qrts_bld_resource_ref(&hp, oh, obj);
    Term r = ref;
    if (refd) {
        const Uint32* num = is_internal_magic_ref(ref) ? qrts_magic_ref_binary(ref)->refn
                                                       : ((const RefThing*)boxed_val(ref))->num;
        RefThing* rt = (RefThing*)hp;
        rt->header = REF_THING_HEADER;
        rt->marker = QRTS_REF_MARKER;
        memcpy(rt->num, num, sizeof rt->num);
        r = make_boxed(hp);
        hp += REF_THING_SIZE;
    }
    hp[0] = make_arityval(4);
    hp[1] = am_select;
    hp[2] = res;
    hp[3] = r;
    hp[4] = ready;
    qrts_msg_term(m) = make_boxed(hp);
    return m;
}

// The NIF owner gives the descriptor up: its selection, its messages and
// its reference.
static void forget_nif_owner(QrtsDrvEventState* st, QrtsCheckIoWork* work)
{
    if (st->nif_select) {
        qrts_check_io_nif_discard(&st->nif_select->in, work);
        qrts_check_io_nif_discard(&st->nif_select->out, work);
    }
    work->nif_release = st->nif_resource;
    st->nif_resource = nullptr;
    st->type = QRTS_EV_TYPE_NONE;
}

// Re-selects before the descriptor's busy input moves to the scheduler
// poll set.
#define RESELECTS_TO_SCHED_POLLSET 11

// A read select. While an input message of the descriptor is in flight
// (its handle held, the scheduler poll set not yet used), the selecting
// process has handled the last message and selects again while its
// scheduler is busy: the same process doing so RESELECTS_TO_SCHED_POLLSET
// times in a row moves the descriptor's input to the scheduler poll set,
// which the schedulers poll themselves between processes. The handle is
// released in any case. Returns the poll set's answer to the move (0
// without one).
static int count_reselect(QrtsDrvEventState* st, Term pid, int* wake)
{
    if (!qrts_check_io_sched_pollset)
        return 0;
    const int flags = QRTS_EV_FLG_SCHD | QRTS_EV_FLG_NIF_SELECT | QRTS_EV_FLG_FLBK;
    bool in_flight = (st->flags & flags) == QRTS_EV_FLG_NIF_SELECT;
    int res = 0;
    if (in_flight && st->last_select_pid != pid) {
        st->count = 0;
        st->last_select_pid = pid;
    } else if (in_flight && ++st->count == RESELECTS_TO_SCHED_POLLSET) {
        res = qrts_poll_control(qrts_check_io_sched_pollset, st->fd, QRTS_POLL_OP_ADD, QRTS_POLL_EV_IN, wake);
        st->flags |= QRTS_EV_FLG_SCHD | QRTS_EV_FLG_IN_SCHD;
        st->events |= QRTS_POLL_EV_IN;
        st->active_events |= QRTS_POLL_EV_IN;
    }
    qrts_check_io_release_nif_handle(st);
    qrts_io_forget_nif_select_handle(st->fd);
    return res;
}

int qnif_select_x(qnif_environment_t* env, QmbNifEvent event, int mode, void* obj, const QmbNifPid* pid, Term msg,
                  qnif_environment_t* msg_env)
{
    int fd = (int)event;
    Term to = pid ? pid->pid : (env && !qrts_nif_env_is_independent(env) ? env->proc->id : am_undefined);
    if (fd < 0)
        return SELECT_FAILED | QMB_NIF_SELECT_INVALID_EVENT;
    if (!qrts_check_io_ensure_entry(fd)) {
        DsBuf* ds = qrts_create_logger_dsbuf();
        print_call_header(ds, fd, mode, obj, msg);
        qrts_dsprintf(ds, "failed: fd=%d is larger than the largest allowed fd=%d\n", fd,
                      qrts_check_io_max_files() - 1);
        qrts_send_error_to_logger_nogl(ds);
        return SELECT_FAILED | QMB_NIF_SELECT_INVALID_EVENT;
    }

    QrtsCheckIoWork work = {};
    int result = 0, op, req, wake = 0;
    bool select = false, stop = (mode & QMB_NIF_SELECT_STOP) != 0;
    QrtsDrvEventState* st = qrts_check_io_lock_entry(fd);
    if (stop) {
        if (st->type == QRTS_EV_TYPE_NONE) {
            qrts_check_io_unlock_entry(fd);
            qrts_resource_stop(obj, fd, 1);
            return QMB_NIF_SELECT_STOP_CALLED;
        }
        req = QRTS_POLL_EV_IN | QRTS_POLL_EV_OUT;
        op = QRTS_POLL_OP_DEL;
    } else if (mode & QMB_NIF_SELECT_ERROR) {
        qrts_check_io_unlock_entry(fd);
        return SELECT_FAILED | QMB_NIF_SELECT_NOTSUP;
    } else {
        req = ((mode & QMB_NIF_SELECT_READ) ? QRTS_POLL_EV_IN : 0) | ((mode & QMB_NIF_SELECT_WRITE) ? QRTS_POLL_EV_OUT : 0);
        op = QRTS_POLL_OP_MOD;
        select = !(mode & QMB_NIF_SELECT_CANCEL);
    }

    // Another owner: the caller wins, and the log says so.
    switch (st->type) {
    case QRTS_EV_TYPE_DRIVER_SELECT:
    case QRTS_EV_TYPE_DRIVER_STOP: {
        DsBuf* ds = qrts_check_io_log(&work);
        print_call_header(ds, fd, mode, obj, msg);
        if (st->type == QRTS_EV_TYPE_DRIVER_STOP) {
            qrts_dsprintf(ds, "called before stop_select was called for driver '%s'\n",
                          qrts_driver_name(st->stop_target));
            work.deref = st->stop_target;
            st->stop_target = nullptr;
            st->type = QRTS_EV_TYPE_NONE;
        } else {
            qrts_dsprintf(ds, "stealing control of fd=%bpd from a driver\n", (Sint)fd);
            qrts_check_io_forget(st, 0, &work);
        }
        break;
    }
    case QRTS_EV_TYPE_NIF_SELECT:
        if (st->nif_resource != obj) {
            Term module, name;
            qrts_nif_resource_type_names(st->nif_resource, &module, &name);
            Term in_pid = st->nif_select && st->nif_select->in.msg ? st->nif_select->in.pid : am_undefined;
            DsBuf* ds = qrts_check_io_log(&work);
            print_call_header(ds, fd, mode, obj, msg);
            qrts_dsprintf(ds, "stealing control of fd=%bpd from resource %T:%T (in-pid %T)\n", (Sint)fd, module, name,
                          in_pid);
            // The descriptor stays registered; the caller takes it over.
            forget_nif_owner(st, &work);
        }
        break;
    case QRTS_EV_TYPE_NIF_STOP: {
        DsBuf* ds = qrts_check_io_log(&work);
        print_call_header(ds, fd, mode, obj, msg);
        if (select || (stop && st->nif_resource != obj)) {
            Term module, name;
            qrts_nif_resource_type_names(st->nif_resource, &module, &name);
            qrts_dsprintf(ds, "called before stop was called for NIF resource %T:%T\n", module, name);
            work.nif_release = st->nif_resource;
            st->nif_resource = nullptr;
            st->type = QRTS_EV_TYPE_NONE;
        } else {
            qrts_dsprintf(ds, "ignored repeated call\n");
        }
        result = QMB_NIF_SELECT_STOP_SCHEDULED;
        goto end;
    }
    default:
        break;
    }

    {
        int selected_before = st->events;
        int res = 0;
        if (select) {
            if (st->type == QRTS_EV_TYPE_NONE && st->events == 0)
                op = QRTS_POLL_OP_ADD;
            if (req & QRTS_POLL_EV_IN)
                res = count_reselect(st, to, &wake);
            int added = req & ~st->events;
            st->events |= req;
            st->active_events |= req;
            if (added || op == QRTS_POLL_OP_DEL)
                res |= qrts_check_io_route(st, op, st->active_events, &wake);
        } else {
            int sel = st->events & req;
            st->events &= ~req;
            st->active_events &= ~sel;
            if (stop && (st->flags & QRTS_EV_FLG_IN_SCHD))
                st->active_events &= ~QRTS_POLL_EV_IN;
            if (sel || op == QRTS_POLL_OP_DEL)
                res = qrts_check_io_route(st, op, st->active_events, &wake);
        }

        if (res & QRTS_POLL_EV_NVAL) {
            if (st->type == QRTS_EV_TYPE_NIF_SELECT && selected_before == 0) {
                forget_nif_owner(st, &work);
                qrts_check_io_release_nif_handle(st);
                st->flags = 0;
                st->count = 0;
                st->last_select_pid = NIL;
            }
            st->events &= ~req;
            st->active_events &= ~req;
            result = SELECT_FAILED | QMB_NIF_SELECT_FAILED;
            goto end;
        }

        if (select) {
            if (!st->nif_select) {
                QrtsNifSelectDataState* nsdsp = (QrtsNifSelectDataState*)qrts_alloc(
                    QRTS_ALC_T_QNIF_SELECT_DATA_STATE, sizeof(QrtsNifSelectDataState));
                nsdsp->in = nsdsp->out = nsdsp->err = QrtsNifSelectSlot{NIL, nullptr};
                st->nif_select = nsdsp;
            }
            if (st->type == QRTS_EV_TYPE_NONE) {
                st->type = QRTS_EV_TYPE_NIF_SELECT;
                st->nif_resource = obj;
                qnif_keep_resource(obj);
            }
            // The message environment serves the first message built.
            qnif_environment_t* first_env = msg_env;
            for (int dir : {QRTS_POLL_EV_IN, QRTS_POLL_EV_OUT}) {
                if (!(req & dir))
                    continue;
                QrtsNifSelectSlot* slot = dir == QRTS_POLL_EV_IN ? &st->nif_select->in : &st->nif_select->out;
                qrts_check_io_nif_discard(slot, &work);
                qmb_mesg* m;
                if (mode & QMB_NIF_SELECT_CUSTOM_MSG) {
                    m = message_of(msg, first_env, record_words(dir));
                    first_env = nullptr;
                } else {
                    m = default_message(obj, msg, dir == QRTS_POLL_EV_IN ? am_ready_input : am_ready_output,
                                        record_words(dir));
                }
                if (dir == QRTS_POLL_EV_IN) {
                    // It goes to its process as a NIF select signal for fd.
                    QrtsNifSelectSignalData* data = qrts_proc_sig_nif_select_data(m);
                    data->message = qrts_msg_term(m);
                    data->fd = fd;
                }
                slot->pid = to;
                slot->msg = m;
            }
        } else if (st->type == QRTS_EV_TYPE_NIF_SELECT && st->nif_resource == obj) {
            if ((req & QRTS_POLL_EV_IN) && st->nif_select->in.msg) {
                qrts_check_io_nif_discard(&st->nif_select->in, &work);
                result |= QMB_NIF_SELECT_READ_CANCELLED;
            }
            if ((req & QRTS_POLL_EV_OUT) && st->nif_select->out.msg) {
                qrts_check_io_nif_discard(&st->nif_select->out, &work);
                result |= QMB_NIF_SELECT_WRITE_CANCELLED;
            }
        }
        if (stop) {
            bool owned = st->type == QRTS_EV_TYPE_NIF_SELECT && st->nif_resource == obj;
            st->last_select_pid = NIL;
            st->count = 0;
            st->flags &= ~QRTS_EV_FLG_WANT_ERROR;
            if (wake) {
                // The poller applies the removal and then calls stop.
                if (!owned)
                    qnif_keep_resource(obj);
                st->type = QRTS_EV_TYPE_NIF_STOP;
                st->nif_resource = obj;
                result |= QMB_NIF_SELECT_STOP_SCHEDULED;
            } else {
                st->type = QRTS_EV_TYPE_NONE;
                st->nif_resource = nullptr;
                work.nif_stop = obj;
                work.nif_stop_fd = fd;
                work.nif_stop_direct = 1;
                if (owned)
                    work.nif_release = obj;
                result |= QMB_NIF_SELECT_STOP_CALLED;
            }
        }
    }

end:
    qrts_check_io_cleanup(st, &work);
    qrts_check_io_unlock_entry(fd);
    qrts_check_io_do_work(&work);
    return result;
}

int qnif_select(qnif_environment_t* env, QmbNifEvent event, int mode, void* obj, const QmbNifPid* pid, Term ref)
{
    return qnif_select_x(env, event, mode, obj, pid, ref, nullptr);
}

// ---------------------------------------------------------------------------
// What check-I/O calls

static void deliver_message(Term pid, void* msg)
{
    qmb_mesg* m = (qmb_mesg*)msg;
    process* rp = qrts_proc_lookup_inc_refc(pid);
    if (!rp) {
        qrts_free_message(m);
        return;
    }
    qrts_queue_message(rp, 0, m, qrts_msg_term(m), am_system);
    qrts_proc_dec_refc(rp);
}

static bool deliver_select_signal(Term pid, void* msg) { return qrts_proc_sig_send_nif_select(pid, (qmb_mesg*)msg); }

static void discard_message(void* msg) { qrts_free_message((qmb_mesg*)msg); }

void qrts_nif_select_init(void)
{
    qrts_check_io_nif_hooks = {deliver_select_signal, deliver_message, discard_message, qrts_resource_stop,
                               qnif_release_resource};
}
