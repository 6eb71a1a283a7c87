// Scheduler bind types: the order in which normal schedulers would be bound
// to logical processors. Binding a thread to a processor is not available on
// this system, so every bind type but unbound is refused.
#pragma once

#include "base/qrts_base.h"
#include "drux/proc/qrts_process.h"

struct QrtsSchedulerData;

#define QRTS_BIND_TYPE_LIST(X)                                  \
    X(SPREAD, spread, "s")                                      \
    X(PROCESSOR_SPREAD, processor_spread, "ps")                 \
    X(THREAD_SPREAD, thread_spread, "ts")                       \
    X(THREAD_NO_NODE_PROCESSOR_SPREAD, thread_no_node_processor_spread, "tnnps") \
    X(NO_NODE_PROCESSOR_SPREAD, no_node_processor_spread, "nnps") \
    X(NO_NODE_THREAD_SPREAD, no_node_thread_spread, "nnts")     \
    X(NO_SPREAD, no_spread, "ns")                               \
    X(UNBOUND, unbound, "u")

enum QrtsBindType {
    QRTS_BIND_TYPE_NOT_SET = 0,
#define QRTS_BIND_X(CONST, atom, flag) QRTS_BIND_TYPE_##CONST,
    QRTS_BIND_TYPE_LIST(QRTS_BIND_X)
#undef QRTS_BIND_X
};

// Results of qrts_init_scheduler_bind_type_string.
#define QRTS_INIT_SCHED_BIND_TYPE_SUCCESS 0
#define QRTS_INIT_SCHED_BIND_TYPE_NOT_SUPPORTED 1
#define QRTS_INIT_SCHED_BIND_TYPE_ERROR_NO_CPU_TOPOLOGY 2
#define QRTS_INIT_SCHED_BIND_TYPE_ERROR_BAD_TYPE 3

// The bind type set at start-up (-sbt); QRTS_BIND_TYPE_NOT_SET until set.
extern int qrts_sched_bind_type;

// Parses a -sbt value: "u" sets unbound; the other types ("db" is
// "tnnps") need binding support and a topology; anything else is a bad type.
int qrts_init_scheduler_bind_type_string(const char* text);

// The bind type's atom; unbound while none is set.
Term qrts_bound_schedulers_term(void);
// system_flag(scheduler_bind_type, How): binding is not supported here, so
// How = unbound while the type is unbound answers unbound, and anything
// else fails the BIF with notsup (the non-value).
Term qrts_bind_schedulers(process* p, Term how);
// A tuple on p's heap with one element per normal scheduler: the logical
// processor it is bound to, or unbound.
Term qrts_get_schedulers_binds(process* p);
// The logical ids of the topology, in a tuple on p's heap, in the order in
// which bind type how (an atom of the list, or default_bind) would bind
// the schedulers; false for unbound or without a topology; 0 for an
// unknown how.
Term qrts_fake_scheduler_bindings(process* p, Term how);

// A normal scheduler's binding and groups (drux/proc/qrts_cpu_topology.h),
// each called on the scheduler's own thread. Binding is refused here, so a
// check only puts the scheduler into its groups.
//   init: when the thread starts; a main-thread scheduler also becomes main
//     thread number no of the thread library.
//   check: from the scheduler loop, its run queue locked (released
//     meanwhile), when the queue carries CHK_CPU_BIND.
//   prep_suspend / post_suspend: around a suspension: group 0 and no
//     main-thread status while parked; afterwards CHK_CPU_BIND, so that the
//     loop checks again.
void qrts_sched_init_check_cpu_bind(QrtsSchedulerData* esdp);
void qrts_sched_check_cpu_bind(QrtsSchedulerData* esdp);
void qrts_sched_check_cpu_bind_prep_suspend(QrtsSchedulerData* esdp);
void qrts_sched_check_cpu_bind_post_suspend(QrtsSchedulerData* esdp);
// Asks every normal scheduler to check its binding and groups (after the
// topology or the bind type changed): CHK_CPU_BIND on its run queue and a
// wake-up.
void qrts_sched_notify_check_cpu_bind(void);

// Fork hooks for a driver that forks (the spawn driver): a scheduler bound
// to a processor holds the topology's read lock across the fork and the
// child unbinds itself. Binding is refused here, so no scheduler is bound:
// prepare answers 0 and the others have nothing to undo.
int qrts_sched_bind_atfork_prepare(void);
void qrts_sched_bind_atfork_parent(int bound);
void qrts_sched_bind_atfork_child(int bound);

// Thread-creation hooks, which start-up gives the system layer for the
// thread library (qrts_thr_create_bind_hooks): a thread created by a scheduler bound to a processor must not keep
// that binding, so the creator notes whether it is bound (prepare, on the
// creator) and the new thread unbinds itself (child). Binding is refused on
// this system, so no creator is ever bound.
int qrts_sched_bind_atthrcreate_prepare(void);
void qrts_sched_bind_atthrcreate_parent(int creator_bound);
void qrts_sched_bind_atthrcreate_child(int creator_bound);
