// Sending from native code, registered names and liveness. A call finds out
// first where it runs: on a normal scheduler the calling process holds its
// main lock and the process table may be read without references; anywhere
// else every receiver is pinned by a reference for the call.
#include "drux/nif/qrts_nif_send.h"

#include "drux/nif/qrts_nif_env.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/posix/qrts_exit.h"

static bool on_normal_scheduler(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL;
}

// The process a call runs for, or null (no environment, or one without a
// process).
static process* calling_process(qnif_environment_t* env)
{
    if (!env || qrts_nif_env_is_independent(env))
        return nullptr;
    return env->proc;
}

static bool is_exiting(process* p) { return (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING) != 0; }

qmb_mesg* qrts_create_message_from_nif_env(qnif_environment_t* env, Uint extra)
{
    QRTS_ASSERT(qrts_nif_env_is_independent(env));
    qrts_nif_env_flush(env);
    process* p = env->proc;
    HeapFragment* frags = p->heap_frags;
    if (frags) {
        // The fragments take the environment's off-heap objects with them.
        QRTS_ASSERT(!frags->off_heap.first);
        frags->off_heap = p->off_heap;
        p->off_heap = OffHeap{};
        p->heap_frags = nullptr;
        p->heap_frag_words = 0;
    }
    qmb_mesg* m;
    if (extra > 0) {
        Term* hp;
        m = qrts_alloc_message(extra, &hp);
        qrts_msg_inline_frag(m)->next = frags;
    } else {
        m = qrts_alloc_message_ref();
        m->data = frags ? (UWord)frags : QRTS_MSG_DATA_NONE;
    }
    env->heap_frag = nullptr;
    env->hp = env->hp_end = p->htop;
    qrts_msg_token(m) = NIL;
    return m;
}

int qnif_send(qnif_environment_t* env, const QmbNifPid* to, qnif_environment_t* msg_env, Term msg)
{
    process* c_p = calling_process(env);
    bool normal = on_normal_scheduler();
    Term pid = to->pid;
    if (!is_internal_pid(pid))
        return 0;
    // The caller's own main lock counts as held when it sends to itself.
    const Uint32 held = 0;
    process* rp;
    if (normal) {
        rp = qrts_proc_lookup_raw(pid);
        if (rp && is_exiting(rp))
            rp = nullptr;
    } else {
        if (c_p && is_exiting(c_p))
            return 0;
        rp = qrts_proc_lookup_inc_refc(pid);
    }
    if (!rp)
        return 0;
    Uint32 rp_locks = rp == c_p ? QRTS_PROC_LOCK_MAIN : held;
    const Uint32 own = rp_locks;

    if (msg_env) {
        qmb_mesg* m = qrts_create_message_from_nif_env(msg_env, 0);
        if (c_p)
            qrts_queue_proc_message(c_p, rp, rp_locks, m, msg);
        else
            qrts_queue_message(rp, rp_locks, m, msg, am_undefined);
    } else if (c_p && normal) {
        qrts_nif_env_flush(env);
        qrts_send_message(c_p, rp, &rp_locks, msg);
        qrts_nif_env_recache(env);
    } else {
        Uint sz = size_object(msg);
        Term* hp;
        OffHeap* ohp;
        qmb_mesg* m = qrts_alloc_message_for(rp, &rp_locks, sz, &hp, &ohp);
        Term copy = copy_struct(msg, sz, &hp, ohp);
        // A message from native code carries no sequential-trace token.
        qrts_msg_token(m) = am_undefined;
        if (c_p)
            qrts_queue_proc_message(c_p, rp, rp_locks, m, copy);
        else
            qrts_queue_message(rp, rp_locks, m, copy, am_undefined);
    }
    if (Uint32 taken = rp_locks & ~own)
        qrts_proc_unlock(rp, taken);
    if (!normal)
        qrts_proc_dec_refc(rp);
    return 1;
}

QmbNifPid* qnif_self(qnif_environment_t* env, QmbNifPid* pid)
{
    process* c_p = calling_process(env);
    if (!c_p)
        return nullptr;
    pid->pid = c_p->id;
    return pid;
}

// The id registered under name, or undefined.
static Term whereis(qnif_environment_t* env, Term name)
{
    process* c_p = calling_process(env);
    if (!on_normal_scheduler() && c_p && is_exiting(c_p))
        return am_undefined;
    if (!c_p || !on_normal_scheduler())
        return qrts_whereis_name_to_id(nullptr, name);
    qrts_nif_env_flush(env);
    Term id = qrts_whereis_name_to_id(c_p, name);
    qrts_nif_env_recache(env);
    return id;
}

int qnif_whereis_pid(qnif_environment_t* env, Term name, QmbNifPid* pid)
{
    if (!is_atom(name))
        return 0;
    Term id = whereis(env, name);
    if (!is_internal_pid(id))
        return 0;
    pid->pid = id;
    return 1;
}

int qnif_whereis_port(qnif_environment_t* env, Term name, QmbNifPort* port)
{
    if (!is_atom(name))
        return 0;
    Term id = whereis(env, name);
    if (!is_internal_port(id))
        return 0;
    port->port_id = id;
    return 1;
}

int qnif_is_current_process_alive(qnif_environment_t* env)
{
    if (!env || qrts_nif_env_is_independent(env) || !env->proc)
        qrts_exit(-2, "qnif_is_current_process_alive: Invalid environment");
    if (!qrts_get_scheduler_data())
        qrts_exit(-2, "qnif_is_current_process_alive: called from non-scheduler thread");
    return !is_exiting(env->proc);
}

int qnif_is_process_alive(qnif_environment_t*, const QmbNifPid* pid)
{
    if (on_normal_scheduler()) {
        process* rp = qrts_proc_lookup_raw(pid->pid);
        return rp && !is_exiting(rp);
    }
    process* rp = qrts_proc_lookup_inc_refc(pid->pid);
    if (!rp)
        return 0;
    qrts_proc_dec_refc(rp);
    return 1;
}
