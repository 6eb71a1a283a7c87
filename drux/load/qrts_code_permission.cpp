// The code permissions: modification and stage, each a busy flag with a
// queue of waiters that every release wakes.
#include "drux/load/qrts_code_change.h"

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_suspend.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

// One waiter: a suspended process (holding a reference on it), or a callback
// to run as aux work.
struct CodePermissionWaiter {
    CodePermissionWaiter* next;
    process* proc;  // null for a callback
    void (*func)(void*);
    void* arg;
};

// Everything but the mutex is guarded by it. Invariants: the owner fields
// name the holder while busy is set and are clear otherwise; a waiter queued
// while the permission was busy stays queued until the next release wakes it. Waiters are pushed at the
// head, so the list runs from the newest to the oldest. What the permission
// protects (the staging tables, code patched in place) is guarded by holding
// it, not by the mutex.
struct CodePermission {
    qthr_mutex lock;
    bool busy;
    process* owner;   // the holding process, null for a callback or start-up
    void* owner_arg;  // the holding callback's argument
    CodePermissionWaiter* waiters;
};

static CodePermission code_mod_permission;
static CodePermission code_stage_permission;

void qrts_code_permissions_init(void)
{
    for (CodePermission* perm : {&code_mod_permission, &code_stage_permission}) {
        // Unranked: a seizing process holds its own main lock, and the
        // holder of this lock takes the status locks of the processes it
        // parks and wakes; no rank fits between two process-lock ranks.
        int res = qthr_mutex_init(&perm->lock);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize mutex");
        perm->busy = false;
        perm->owner = nullptr;
        perm->owner_arg = nullptr;
        perm->waiters = nullptr;
    }
}

// Seizes perm for c_p, or for the callback func(arg) when c_p is null.
static bool try_seize(CodePermission* perm, process* c_p, void (*func)(void*), void* arg)
{
    qthr_mutex_lock(&perm->lock);
    const bool seized = !perm->busy;
    if (seized) {
        perm->busy = true;
        perm->owner = c_p;
        perm->owner_arg = arg;
    } else {
        auto* w = (CodePermissionWaiter*)qrts_alloc(QRTS_ALC_T_CODE_IX_LOCK_Q, sizeof(CodePermissionWaiter));
        w->proc = c_p;
        w->func = func;
        w->arg = arg;
        if (c_p)
            qrts_code_waiter_suspend(c_p);
        w->next = perm->waiters;
        perm->waiters = w;
    }
    qthr_mutex_unlock(&perm->lock);
    return seized;
}

// The aux-work index of the calling thread's scheduler; a thread that is no
// normal scheduler hands callbacks to the first aux thread (index 0).
static int own_aux_work_ix(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL ? (int)esdp->no : 0;
}

static void release(CodePermission* perm)
{
    qthr_mutex_lock(&perm->lock);
    QRTS_ASSERT(perm->busy);
    while (CodePermissionWaiter* w = perm->waiters) {
        perm->waiters = w->next;
        if (w->proc)
            qrts_code_waiter_resume(w->proc);
        else
            qrts_schedule_misc_aux_work(own_aux_work_ix(), w->func, w->arg);
        qrts_free(QRTS_ALC_T_CODE_IX_LOCK_Q, w);
    }
    perm->owner = nullptr;
    perm->owner_arg = nullptr;
    perm->busy = false;
    qthr_mutex_unlock(&perm->lock);
}

bool qrts_try_seize_code_mod_permission(process* c_p)
{
    QRTS_ASSERT(c_p);
    return try_seize(&code_mod_permission, c_p, nullptr, nullptr);
}

bool qrts_try_seize_code_mod_permission_aux(void (*func)(void*), void* arg)
{
    QRTS_ASSERT(func);
    return try_seize(&code_mod_permission, nullptr, func, arg);
}

void qrts_release_code_mod_permission(void) { release(&code_mod_permission); }

bool qrts_try_seize_code_stage_permission(process* c_p)
{
    QRTS_ASSERT(c_p);
    return try_seize(&code_stage_permission, c_p, nullptr, nullptr);
}

void qrts_release_code_stage_permission(void) { release(&code_stage_permission); }

bool qrts_try_seize_code_load_permission(process* c_p)
{
    if (!qrts_try_seize_code_stage_permission(c_p))
        return false;
    if (qrts_try_seize_code_mod_permission(c_p))
        return true;
    // Waiting for the second while holding the first would stop every
    // stager for as long as the modification lasts.
    qrts_release_code_stage_permission();
    return false;
}

void qrts_release_code_load_permission(void)
{
    qrts_release_code_mod_permission();
    qrts_release_code_stage_permission();
}
