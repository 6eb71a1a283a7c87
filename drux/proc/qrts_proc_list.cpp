// Process lists, process intervals and process-specific data.
#include "drux/proc/qrts_proc_list.h"

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/proc/qrts_scheduler.h"

// Passed to qrts_sspa_create as the preallocation count; elements the pool can't supply come from
// qrts_alloc instead.
#define PROC_LIST_PREALLOC_PER_SCHEDULER 200

// Set by qrts_proclist_init, which must run before an element is created, copied or destroyed.
static QrtsSspa* proclist_sspa QRTS_LOW_WRITE;

// ---------------------------------------------------------------------------
// Intervals

Uint64 qrts_get_proc_interval(void) { return qrts_current_interval_nob(&qrts_proc.interval); }

Uint64 qrts_ensure_later_proc_interval(Uint64 value) { return qrts_ensure_later_interval_nob(&qrts_proc.interval, value); }

Uint64 qrts_step_proc_interval(void) { return qrts_step_interval_nob(&qrts_proc.interval); }

// ---------------------------------------------------------------------------
// Process lists

void qrts_proclist_init(void)
{
    proclist_sspa = qrts_sspa_create(sizeof(QrtsProcList), PROC_LIST_PREALLOC_PER_SCHEDULER, 0, nullptr);
}

// A negative scheduler index skips the pool, and an exhausted pool returns null; both cases fall
// back to qrts_alloc. The memory is not initialised here, so callers fill in each field.
static QrtsProcList* proclist_alloc(void)
{
    int ix = qrts_sched_sspa_ix();
    void* plp = ix >= 0 ? qrts_sspa_alloc(proclist_sspa, ix) : nullptr;
    return (QrtsProcList*)(plp ? plp : qrts_alloc(QRTS_ALC_T_PROC_LIST, sizeof(QrtsProcList)));
}

QrtsProcList* qrts_proclist_create(process* p)
{
    qrts_ensure_later_proc_interval(p->birth_interval);
    QrtsProcList* plp = proclist_alloc();
    // For a process already marked free, the field holds the record's address instead of its id,
    // so read it through qrts_proclist_pid as the dump does.
    plp->pid = (qrts_proc_read_state(p) & QRTS_PSFLG_FREE) ? (Term)(UWord)p : p->id;
    plp->started_interval = p->birth_interval;
    // The element starts outside any list; linking it is the caller's job.
    plp->next = plp->prev = nullptr;
    return plp;
}

QrtsProcList* qrts_proclist_copy(QrtsProcList* plp)
{
    QrtsProcList* copy = proclist_alloc();
    copy->pid = plp->pid;
    copy->started_interval = plp->started_interval;
    copy->next = copy->prev = nullptr;
    return copy;
}

// Takes elements from either source, hence the allocator type passed along. The neighbours are not
// touched, so unlink plp first.
void qrts_proclist_destroy(QrtsProcList* plp)
{
    qrts_sspa_free(proclist_sspa, qrts_sched_sspa_ix(), plp, QRTS_ALC_T_PROC_LIST);
}

void qrts_proclist_dump(PrintTarget to, void* arg, QrtsProcList* list)
{
    // The list is circular: the walk ends on returning to its first element, and a null next would
    // break it. An empty list prints just the newline.
    if (list) {
        QrtsProcList* plp = list;
        do {
            qrts_print(to, arg, "%T", qrts_proclist_pid(plp));
            plp = plp->next;
        } while (plp != list);
    }
    qrts_print(to, arg, "\n");
}

// ---------------------------------------------------------------------------
// Process-specific data

static QrtsPsd* psd_of(const process* p)
{
    // Acquire: pairs with the install below, so the array is seen zeroed.
    return (QrtsPsd*)qthr_atomic_read_acqb(const_cast<qthr_atomic*>(&p->proc_data));
}

// Null means either that no array exists yet or that the slot is empty.
void* qrts_psd_get(const process* p, int slot)
{
    QrtsPsd* psd = psd_of(p);
    if (!psd)
        return nullptr;
    qthr_full_barrier();  // the slot is read after the array was seen
    return psd->data[slot];
}

void* qrts_psd_set(process* p, int slot, void* value)
{
    QrtsPsd* psd = psd_of(p);
    if (!psd)
        return value ? qrts_psd_set_init(p, slot, value) : nullptr;
    // Clearing a slot before any array exists allocates nothing.
    qthr_full_barrier();  // as in qrts_psd_get
    void* old = psd->data[slot];
    psd->data[slot] = value;
    return old;
}

// If two threads find no array and set slots 1 and 2, one installs its array and the other frees
// its own and writes into the installed one, so both values survive.
void* qrts_psd_set_init(process* p, int slot, void* value)
{
    QrtsPsd* fresh = (QrtsPsd*)qrts_alloc(QRTS_ALC_T_PROCESS_SPECIFIC_DATA, sizeof(QrtsPsd));
    *fresh = QrtsPsd{};
    // Release and acquire: the winner's zeroed array is published whole, and
    // a loser sees it whole.
    QrtsPsd* found = (QrtsPsd*)qthr_atomic_cmpxchg_mb(&p->proc_data, (Sint)fresh, 0);
    QrtsPsd* psd = fresh;
    if (found) {
        qrts_free(QRTS_ALC_T_PROCESS_SPECIFIC_DATA, fresh);
        psd = found;
    }
    // Can be non-null when the array that won was already filled in at this slot.
    void* old = psd->data[slot];
    psd->data[slot] = value;
    return old;
}
