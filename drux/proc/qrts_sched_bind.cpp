#include "drux/proc/qrts_sched_bind.h"

#include <cerrno>
#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_cpu_groups.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/proc/qrts_cpu_topology.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_engine.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

int qrts_sched_bind_type QRTS_LOW_WRITE = QRTS_BIND_TYPE_NOT_SET;

struct BindTypeFlag {
    const char* flag;
    int type;
};

static const BindTypeFlag bind_type_flags[] = {
#define QRTS_BIND_X(CONST, atom, flag) {flag, QRTS_BIND_TYPE_##CONST},
    QRTS_BIND_TYPE_LIST(QRTS_BIND_X)
#undef QRTS_BIND_X
    {"db", QRTS_BIND_TYPE_THREAD_NO_NODE_PROCESSOR_SPREAD},
};

int qrts_init_scheduler_bind_type_string(const char* text)
{
    const BindTypeFlag* found = nullptr;
    for (const BindTypeFlag& f : bind_type_flags)
        if (strcmp(f.flag, text) == 0)
            found = &f;
    if (!found)
        return QRTS_INIT_SCHED_BIND_TYPE_ERROR_BAD_TYPE;
    if (found->type == QRTS_BIND_TYPE_UNBOUND) {
        qrts_sched_bind_type = QRTS_BIND_TYPE_UNBOUND;
        return QRTS_INIT_SCHED_BIND_TYPE_SUCCESS;
    }
    // Binding a thread to a processor answers ENOTSUP on this system, so no
    // type that binds can be set, topology or not.
    return QRTS_INIT_SCHED_BIND_TYPE_NOT_SUPPORTED;
}

int qrts_sched_bind_atthrcreate_prepare(void)
{
    // Only a scheduler that binding succeeded for is bound, and binding
    // answers ENOTSUP here.
    return 0;
}

void qrts_sched_bind_atthrcreate_parent(int creator_bound)
{
    // The creator's own binding is left as it is: nothing to undo.
    (void)creator_bound;
}

void qrts_sched_bind_atthrcreate_child(int creator_bound)
{
    if (!creator_bound)
        return;
    // Unbinding is not supported either; that leaves the new thread unbound,
    // which is what is asked. Any other answer is a broken platform layer.
    int res = qrts_unbind_from_cpu(qrts_cpu_topology_info());
    if (res != 0 && res != -ENOTSUP)
        qrts_thr_fatal_error(-res, "unbind thread from processor");
}

static void set_main_thread_status(QrtsSchedulerData* esdp, int on)
{
    const int no = (int)esdp->no;
    if (!qrts_cpu_topology_main_thread(no))
        return;
    if (int err = qthr_set_main_thr_status(on, on ? no : 0))
        qrts_thr_fatal_error(err, "set thread main status");
}

void qrts_sched_init_check_cpu_bind(QrtsSchedulerData* esdp)
{
    qrts_cpu_groups_set_scheduler((int)esdp->no, 0);
    set_main_thread_status(esdp, 1);
}

void qrts_sched_check_cpu_bind(QrtsSchedulerData* esdp)
{
    QrtsRunQueue* rq = esdp->run_queue;
    // No barrier: the run-queue mutex orders the flag with its setter.
    qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLG_CHK_CPU_BIND);
    qrts_runq_unlock(rq);
    // The wanted processor is always none here, and unbinding answers
    // ENOTSUP, which is what an unbound scheduler asks for.
    qrts_cpu_groups_set_scheduler((int)esdp->no, 0);
    qrts_runq_lock(rq);
}

void qrts_sched_check_cpu_bind_prep_suspend(QrtsSchedulerData* esdp)
{
    qrts_cpu_groups_set_scheduler((int)esdp->no, 1);
    set_main_thread_status(esdp, 0);
}

void qrts_sched_check_cpu_bind_post_suspend(QrtsSchedulerData* esdp)
{
    set_main_thread_status(esdp, 1);
    // No barrier: the scheduler's own queue, read by its own loop next.
    qthr_atomic32_read_bor(&esdp->run_queue->flags, (Sint32)QRTS_RUNQ_FLG_CHK_CPU_BIND);
}

void qrts_sched_notify_check_cpu_bind(void)
{
    for (int ix = 0; ix < qrts_no_run_queues; ix++) {
        QrtsRunQueue* rq = qrts_schedid2runq(ix + 1);
        qrts_runq_lock(rq);
        // No barrier: the mutex orders the flag with the scheduler's read.
        qthr_atomic32_read_bor(&rq->flags, (Sint32)QRTS_RUNQ_FLG_CHK_CPU_BIND);
        qrts_runq_unlock(rq);
        qrts_notify_inc_runq(rq);
    }
}

int qrts_sched_bind_atfork_prepare(void)
{
    // Only a scheduler that binding succeeded for is bound, and binding
    // answers ENOTSUP here.
    return 0;
}

void qrts_sched_bind_atfork_parent(int bound)
{
    // No read lock was taken for an unbound scheduler.
    (void)bound;
}

void qrts_sched_bind_atfork_child(int bound)
{
    // As for a new thread: the child of a bound scheduler unbinds itself.
    qrts_sched_bind_atthrcreate_child(bound);
}

// The atom names of the bind types, by number from 1.
static const char* const bind_type_names[] = {
#define QRTS_BIND_X(CONST, atom, flag) #atom,
    QRTS_BIND_TYPE_LIST(QRTS_BIND_X)
#undef QRTS_BIND_X
};

Term qrts_bound_schedulers_term(void)
{
    const char* const* names = bind_type_names;
    int type = qrts_sched_bind_type == QRTS_BIND_TYPE_NOT_SET ? QRTS_BIND_TYPE_UNBOUND : qrts_sched_bind_type;
    const char* name = names[type - 1];
    return am_atom_put(name, (Sint)strlen(name));
}

Term qrts_bind_schedulers(process* p, Term how)
{
    // The test bind of the calling thread answers ENOTSUP on this system:
    // the type stays unbound (as start-up leaves it, since -sbt refuses every
    // other type), and asking for it again is all that succeeds.
    QRTS_ASSERT(qrts_bind_to_cpu(qrts_cpu_topology_info(), -1) == -ENOTSUP);
    Term unbound = qrts_bound_schedulers_term();
    if (how == am_atom_put("unbound", 7) && how == unbound)
        return unbound;
    return qrts_bif_fail(p, QRTS_FREASON_NOTSUP);
}

Term qrts_get_schedulers_binds(process* p)
{
    // Binding is refused on this system: no scheduler is ever bound.
    Term unbound = am_atom_put("unbound", 7);
    Uint n = (Uint)qrts_no_schedulers;
    Term* hp = qrts_halloc(p, n + 1, 0);
    hp[0] = make_arityval(n);
    for (Uint i = 1; i <= n; i++)
        hp[i] = unbound;
    return make_boxed(hp);
}

Term qrts_fake_scheduler_bindings(process* p, Term how)
{
    int type = how == am_atom_put("default_bind", 12) ? QRTS_BIND_TYPE_THREAD_NO_NODE_PROCESSOR_SPREAD : 0;
    for (int i = 0; !type && i < (int)std::size(bind_type_names); i++)
        if (how == am_atom_put(bind_type_names[i], (Sint)strlen(bind_type_names[i])))
            type = i + 1;
    if (!type)
        return 0;
    QrtsCpuTopology* t;
    int size = qrts_cpu_topology_copy(&t);
    if (type == QRTS_BIND_TYPE_UNBOUND || size == 0) {
        if (t)
            qrts_free(QRTS_ALC_T_TMP, t);
        return am_false;
    }
    qrts_cpu_topology_order(t, size, type);
    Term* hp = qrts_halloc(p, (Uint)size + 1, 0);
    hp[0] = make_arityval((Uint)size);
    for (int i = 0; i < size; i++)
        hp[i + 1] = make_small(t[i].logical);
    qrts_free(QRTS_ALC_T_TMP, t);
    return make_boxed(hp);
}
