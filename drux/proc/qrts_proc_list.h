// Process lists and process-specific data.
//
// A process list remembers processes without keeping them alive: each
// element holds a pid and the process's birth interval, so that a later
// process that gets the same pid is not taken for the remembered one. Lists
// are circular and doubly linked (the head points at the first element, the
// last is the first's prev) and have no lock of their own: each is guarded
// by its owner's lock.
//
// Process-specific data: an array of QRTS_PSD_SIZE pointer slots that a
// process gets on first use, each slot owned by one layer, which reads and
// writes it under the locks it documents.
#pragma once

#include "base/qrts_print_target.h"
#include "drux/proc/qrts_process.h"

// ---------------------------------------------------------------------------
// Process intervals: the process table's interval counter, with which the
// table stamps each new process as its birth interval.

Uint64 qrts_get_proc_interval(void);
// Steps the counter once when value is not below it; the counter afterwards.
Uint64 qrts_ensure_later_proc_interval(Uint64 value);
Uint64 qrts_step_proc_interval(void);

// ---------------------------------------------------------------------------
// Process lists

struct QrtsProcList {
    // The pid; for a process already leaving the table (FREE) when the
    // element was made, the address of its record (told apart by the tag).
    Term pid;
    Uint64 started_interval;
    QrtsProcList* next;
    QrtsProcList* prev;
};
static_assert(sizeof(QrtsProcList) == 32, "a block of the process-list pre-allocator");

// Start-up: the pre-allocator of elements, 200 per normal scheduler.
void qrts_proclist_init(void);

// An element for p; every process created from now on has a later birth
// interval. Not linked.
QrtsProcList* qrts_proclist_create(process* p);
QrtsProcList* qrts_proclist_copy(QrtsProcList* plp);
// Back to the pool of the scheduler that made it, or to the allocator.
void qrts_proclist_destroy(QrtsProcList* plp);

// Whether the element stands for p (same pid or record, same birth).
QRTS_FORCE_INLINE bool qrts_proclist_same(QrtsProcList* plp, process* p)
{
    return (plp->pid == p->id || plp->pid == (Term)(UWord)p) && plp->started_interval == p->birth_interval;
}

// The pid an element prints as.
QRTS_FORCE_INLINE Term qrts_proclist_pid(QrtsProcList* plp)
{
    return is_internal_pid(plp->pid) || is_external_pid(plp->pid) ? plp->pid : ((process*)(UWord)plp->pid)->id;
}

QRTS_FORCE_INLINE void qrts_proclist_store_last(QrtsProcList** list, QrtsProcList* plp)
{
    QrtsProcList* first = *list;
    if (!first) {
        plp->next = plp->prev = plp;
        *list = plp;
    } else {
        plp->next = first;
        plp->prev = first->prev;
        first->prev->next = plp;
        first->prev = plp;
    }
}

QRTS_FORCE_INLINE QrtsProcList* qrts_proclist_peek_first(QrtsProcList* list) { return list; }

QRTS_FORCE_INLINE void qrts_proclist_delete(QrtsProcList** list, QrtsProcList* plp)
{
    if (plp->next == plp) {
        *list = nullptr;
    } else {
        plp->next->prev = plp->prev;
        plp->prev->next = plp->next;
        if (*list == plp)
            *list = plp->next;
    }
    plp->next = plp->prev = nullptr;
}

// Prints the pids of the list in order, then "\n".
void qrts_proclist_dump(PrintTarget to, void* arg, QrtsProcList* list);

// ---------------------------------------------------------------------------
// Process-specific data

#define QRTS_PSD_LIST(X)   \
    X(ERROR_HANDLER)       \
    X(SAVED_CALLS_BUF)     \
    X(SCHED_ID)            \
    X(CALL_TIME_BP)        \
    X(DELAYED_GC_TASK_QS)  \
    X(NFUNC_TRAP_WRAPPER)  \
    X(QTS_OWNED_TABLES)    \
    X(QTS_FIXED_TABLES)    \
    X(DIST_ENTRY)          \
    X(CALL_MEMORY_BP)      \
    X(DIRTY_SCHED_WAIT)    \
    X(LONG_MSGQ_TRACE)     \
    X(PRIO_Q_INFO)         \
    X(SIG_DATA)

enum QrtsPsdSlot {
#define QRTS_PSD_X(name) QRTS_PSD_##name,
    QRTS_PSD_LIST(QRTS_PSD_X)
#undef QRTS_PSD_X
    QRTS_PSD_SIZE
};
static_assert(QRTS_PSD_SIZE == 14 && QRTS_PSD_DIST_ENTRY == 8 && QRTS_PSD_SIG_DATA == 13);

struct QrtsPsd {
    void* data[QRTS_PSD_SIZE];
};

// The slot's value; null when the process has no data yet.
void* qrts_psd_get(const process* p, int slot);
// Stores value and returns the slot's old value; makes the array when
// value is not null and there is none.
void* qrts_psd_set(process* p, int slot, void* value);
// Makes the array (one wins when threads race) and stores value.
void* qrts_psd_set_init(process* p, int slot, void* value);
