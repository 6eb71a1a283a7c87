// The built-in functions qrts_internal:request_system_task/3,4: a garbage
// collection, a check for old code or a test task, run by the target
// process and answered with {ReplyTag, RequestId, Result}.
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/proc/qrts_sys_task_internal.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_node_tables.h"
#include "sys/posix/qrts_exit.h"

static Term badarg(process* c_p)
{
    c_p->fail_reason = QRTS_FREASON_BADARG;
    return THE_NON_VALUE;
}

static bool on_normal_scheduler(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL;
}

// The priority of a request's priority atom, -1 for anything else.
static int request_prio(process* c_p, Term prio)
{
    int p = qrts_sys_task_prio_of_atom(prio);
    if (p >= 0)
        return p;
    if (prio == am_inherit)
        return qrts_psflgs_get_usr_prio(qrts_proc_read_state(c_p));
    return -1;
}

// Copies term onto the task's heap at *hpp.
static Term copy_into_task(QrtsProcSysTask* st, Term term, Term** hpp)
{
    return is_immed(term) ? term : copy_struct(term, size_object(term), hpp, &st->off_heap);
}

// A check_process_code request to a process running dirty: handed to the
// dirty-process signal handler of the task's priority, which runs the
// check on the target's behalf. Returns the built-in function's result.
static Term dispatch_system_task(process* c_p, QrtsProcSysTask* st, Term target, Term request)
{
    if (st->type != QRTS_SYS_TASK_CHECK_PROCESS_CODE)
        QRTS_INTERNAL_ERROR("Non-dispatchable system task");
    process* handler = st->prio == am_max    ? qrts_dirty_process_signal_handler_max
                       : st->prio == am_high ? qrts_dirty_process_signal_handler_high
                                             : qrts_dirty_process_signal_handler;
    if (c_p == handler)
        return am_dirty_execution;
    if (!handler)
        QRTS_INTERNAL_ERROR("no dirty-process signal handler");

    Uint rsz = size_object(request);
    Uint tsz = is_immed(target) ? 0 : size_object(target);
    Uint32 state = qrts_proc_read_state(handler);
    Uint32 locks = 0;
    Term* hp;
    OffHeap* ohp;
    int on_heap;
    qmb_mesg* m = qrts_try_alloc_message_on_heap(handler, &state, &locks, 5 + rsz + tsz, &hp, &ohp, &on_heap);
    Term req = copy_struct(request, rsz, &hp, ohp);
    Term tgt = tsz ? copy_struct(target, tsz, &hp, ohp) : target;
    hp[0] = make_arityval(4);
    hp[1] = st->requester;
    hp[2] = tgt;
    hp[3] = st->prio;
    hp[4] = req;
    qrts_queue_message(handler, locks, m, make_boxed(hp), am_system);
    if (locks)
        qrts_proc_unlock(handler, locks);
    return am_ok;
}

static Term request_system_task(process* c_p, Term requester, Term target, Term prio_atom, Term request)
{
    process* rp = nullptr;
    if (is_internal_pid(target)) {
        rp = qrts_proc_lookup_raw(target);
    } else if (!is_external_pid(target) || external_thing_ptr(target)->node != qrts_this_node) {
        // Pids of this node that came back from another node name no live
        // process; any other term, or a pid of another node, is refused.
        return badarg(c_p);
    }
    int prio = request_prio(c_p, prio_atom);
    if (prio < 0 || !is_tuple(request))
        return badarg(c_p);
    Term* tp = tuple_val(request);
    Uint arity = arityval(tp[0]);
    if (arity < 2 || arity > 4)
        return badarg(c_p);

    Term tag = tp[1];
    Uint32 type;
    Uint32 fail = QRTS_PSFLG_EXITING;
    if (tag == am_check_process_code) {
        if (arity < 3 || !is_atom(tp[3]))
            return badarg(c_p);
        type = QRTS_SYS_TASK_CHECK_PROCESS_CODE;
        fail |= QRTS_PSFLG_DIRTY_RUNNING;
    } else if (tag == am_garbage_collect) {
        if (arity < 3 || (tp[3] != am_minor && tp[3] != am_major))
            return badarg(c_p);
        type = tp[3] == am_major ? QRTS_SYS_TASK_GC_MAJOR : QRTS_SYS_TASK_GC_MINOR;
    } else if (tag == qrts_am_system_task_test) {
        type = QRTS_SYS_TASK_TEST;
    } else {
        return badarg(c_p);
    }

    Uint words = 0;
    for (Uint i = 2; i <= arity; i++)
        words += is_immed(tp[i]) ? 0 : size_object(tp[i]);
    QrtsProcSysTask* st = qrts_sys_task_alloc(type, prio, words);
    Term* hp = st->heap;
    st->requester = requester;
    st->reply_tag = tag;
    st->req_id = copy_into_task(st, tp[2], &hp);
    st->req_id_sz = (Uint64)(hp - st->heap);
    for (Uint i = 3; i <= arity; i++)
        st->arg[i - 3] = copy_into_task(st, tp[i], &hp);

    const bool on_normal = on_normal_scheduler();
    if (!rp) {
        qrts_sys_task_reply(c_p, st, am_false, on_normal);
        return am_ok;
    }
    Uint32 fail_state = fail;
    if (schedule_sys_task_unless(rp, prio, st, &fail_state))
        return am_ok;
    if (fail_state & (QRTS_PSFLG_EXITING | QRTS_PSFLG_FREE)) {
        qrts_sys_task_reply(c_p, st, am_false, on_normal);
        return am_ok;
    }
    if (fail_state & QRTS_PSFLG_DIRTY_RUNNING) {
        Term res = dispatch_system_task(c_p, st, target, request);
        qrts_sys_task_free(st);
        return res;
    }
    QRTS_INTERNAL_ERROR("Unknown failure schedule_process_sys_task()");
}

Term qrts_internal_request_system_task_3(process* c_p, Term* args, QrtsCodePtr)
{
    return request_system_task(c_p, c_p->id, args[0], args[1], args[2]);
}

Term qrts_internal_request_system_task_4(process* c_p, Term* args, QrtsCodePtr)
{
    return request_system_task(c_p, args[0], args[1], args[2], args[3]);
}
