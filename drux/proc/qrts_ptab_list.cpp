// The yielding listing of a process or port table, processes_next/1, and
// the debug listings.
//
// The deleted list. While at least one listing runs, every deletion appends
// a record (slot, id, started interval, interval at deletion) under the
// write lock. Each listing of more than one chunk appends a marker when it
// starts; the records behind its marker are the deletions it must look at.
// Records in front of the first marker are needed by nobody: the listing
// whose marker is first frees the records behind it, up to the next marker,
// as it walks them. The list is empty whenever no listing runs.
#include "drux/proc/qrts_ptab_list.h"

#include "drux/bits/qrts_binary.h"
#include "drux/code/qrts_bif_table.h"
#include "drux/code/qrts_export.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"
// The listing's tuning, as qrts_debug_ptab_list_bif_info reports it.
#define PTAB_LIST_START_REDS 40          // needed to start at once
#define PTAB_LIST_CHUNK_SIZE 1000        // slots scanned under one lock
#define PTAB_LIST_SLOTS_PER_RED 25
#define PTAB_LIST_REDS_PER_FREED_EL 1
#define PTAB_LIST_DELETED_PER_RED 10     // records inspected per reduction
#define PTAB_LIST_MAX_DELETED_REDS 40    // per pass over the deleted list
#define PTAB_LIST_IDS_PER_RED 75         // identifiers consed per reduction
#define PTAB_LIST_DEBUG_LEVEL 0

enum PTabListState { PTAB_LIST_INIT, PTAB_LIST_COLLECT, PTAB_LIST_DELETED, PTAB_LIST_BUILD, PTAB_LIST_DONE };

// The state of one listing, in a magic binary whose destructor is the
// listing's clean-up, so that a listing abandoned by its process releases
// everything when its reference becomes garbage.
struct QrtsPTabListData {
    QrtsPTab* ptab;
    int state;
    Uint tab_ix;          // next slot to scan
    Uint pid_ix;          // identifiers collected (left to cons, in BUILD)
    Uint pid_sz;
    Uint64* chunk;        // the interval at which each chunk was scanned
    Term* pid;
    QrtsPTabDeletedElement* dte;  // the marker, or null
};

export_ ptab_list_continue_export;

// ---------------------------------------------------------------------------
// The deleted list (write lock held)

static void dl_unlink(QrtsPTab* t, QrtsPTabDeletedElement* el)
{
    if (el->prev)
        el->prev->next = el->next;
    else
        t->deleted_first = el->next;
    if (el->next)
        el->next->prev = el->prev;
    else
        t->deleted_last = el->prev;
}

static void dl_free_chain(QrtsPTabDeletedElement* el)
{
    while (el) {
        QrtsPTabDeletedElement* next = el->next;
        qrts_free(QRTS_ALC_T_PTAB_LIST_DELETED_EL, el);
        el = next;
    }
}

// Unlinks the marker. When it was first, the records behind it up to the
// next marker go with it (chained through next, for freeing after the lock
// is released).
static QrtsPTabDeletedElement* unlink_marker(QrtsPTab* t, QrtsPTabDeletedElement* marker)
{
    bool first = marker->prev == nullptr;
    QrtsPTabDeletedElement* freed = marker;
    QrtsPTabDeletedElement* last_freed = marker;
    dl_unlink(t, marker);
    if (first) {
        while (t->deleted_first && t->deleted_first->ix >= 0) {
            QrtsPTabDeletedElement* el = t->deleted_first;
            dl_unlink(t, el);
            last_freed->next = el;
            last_freed = el;
        }
    }
    last_freed->next = nullptr;
    return freed;
}

// ---------------------------------------------------------------------------
// The engine

static void cleanup_list_data(QrtsPTabListData* d)
{
    if (d->chunk) {
        qrts_free(QRTS_ALC_T_PTAB_LIST_CHUNK_INFO, d->chunk);
        d->chunk = nullptr;
    }
    if (d->pid) {
        qrts_free(QRTS_ALC_T_PTAB_LIST_PIDS, d->pid);
        d->pid = nullptr;
    }
    if (d->dte) {
        qthr_rwmutex_rwlock(&d->ptab->lock);
        QrtsPTabDeletedElement* freed = unlink_marker(d->ptab, d->dte);
        qthr_rwmutex_rwunlock(&d->ptab->lock);
        dl_free_chain(freed);
        d->dte = nullptr;
    }
}

static int cleanup_list_data_destructor(Binary* bin)
{
    cleanup_list_data((QrtsPTabListData*)qrts_magic_bin_data(qrts_binary_as_magic(bin)));
    return 1;
}

static void add_pid(QrtsPTabListData* d, Term id)
{
    QRTS_ASSERT(d->pid_ix < d->pid_sz);
    d->pid[d->pid_ix++] = id;
}

static void list_init(QrtsPTabListData* d)
{
    QrtsPTab* t = d->ptab;
    d->chunk = (Uint64*)qrts_alloc(QRTS_ALC_T_PTAB_LIST_CHUNK_INFO, t->chunks * sizeof(Uint64));
    qthr_rwmutex_rwlock(&t->lock);
    Sint32 count = qrts_ptab_count(t);
    if (t->fixed.max == QRTS_PTAB_MAX_SIZE)
        count--;  // the invalid element
    d->pid_sz = (Uint)count < t->fixed.max ? (Uint)count : t->fixed.max;
    d->pid = (Term*)qrts_alloc(QRTS_ALC_T_PTAB_LIST_PIDS, (d->pid_sz ? d->pid_sz : 1) * sizeof(Term));
    if (t->chunks > 1) {
        QrtsPTabDeletedElement* marker =
            (QrtsPTabDeletedElement*)qrts_alloc(QRTS_ALC_T_PTAB_LIST_DELETED_EL, sizeof(QrtsPTabDeletedElement));
        marker->ix = -1;
        marker->u.interval = qrts_step_interval_nob(&t->interval);
        marker->inserted = marker->deleted = 0;
        qrts_ptab_deleted_append(t, marker);
        d->dte = marker;
    }
    d->state = PTAB_LIST_COLLECT;
}

// Scans one chunk (write lock held on entry, released on return); the slots
// scanned.
static Uint list_collect_chunk(QrtsPTabListData* d)
{
    QrtsPTab* t = d->ptab;
    Uint max = t->fixed.max;
    Uint ix = d->tab_ix;
    Uint chunk_ix = ix / PTAB_LIST_CHUNK_SIZE;
    Uint end = ix + PTAB_LIST_CHUNK_SIZE < max ? ix + PTAB_LIST_CHUNK_SIZE : max;
    Uint64 marker_interval = d->dte ? d->dte->u.interval : 0;
    d->chunk[chunk_ix] = chunk_ix == 0 ? marker_interval : qrts_step_interval_nob(&t->interval);
    for (; ix < end; ix++) {
        // No barrier: under the write lock no element comes or goes.
        QrtsPTabElement* el = (QrtsPTabElement*)qthr_atomic_read(&t->fixed.tab[ix]);
        if (el && el != t->fixed.invalid_element && (!d->dte || el->u.started_interval < marker_interval))
            add_pid(d, el->id);
    }
    Uint scanned = ix - d->tab_ix;
    d->tab_ix = ix;
    if (ix == max)
        d->state = d->dte ? PTAB_LIST_DELETED : PTAB_LIST_BUILD;
    qthr_rwmutex_rwunlock(&t->lock);
    return scanned;
}

// One pass over the records behind the marker, at most `budget` units of
// work; the units spent.
static Sint list_deleted_pass(QrtsPTabListData* d, Sint budget)
{
    QrtsPTab* t = d->ptab;
    QrtsPTabDeletedElement* marker = d->dte;
    QrtsPTabDeletedElement* freed = nullptr;
    Uint inspected = 0, nfreed = 0;
    Sint units = 0;

    qthr_rwmutex_rwlock(&t->lock);
    bool freeing = marker->prev == nullptr;
    QrtsPTabDeletedElement* el = marker->next;
    dl_unlink(t, marker);
    while (el && units < budget) {
        QrtsPTabDeletedElement* next = el->next;
        if (el->ix < 0) {
            freeing = false;  // another listing's marker: it needs what follows
        } else if (el->inserted < marker->u.interval &&
                   el->deleted < d->chunk[(Uint)el->ix / PTAB_LIST_CHUNK_SIZE]) {
            // Existed when the listing began, deleted before its chunk was
            // scanned.
            add_pid(d, el->u.id);
        }
        if (freeing) {
            dl_unlink(t, el);
            el->next = freed;
            freed = el;
            nfreed++;
        }
        inspected++;
        units = (Sint)(inspected / PTAB_LIST_DELETED_PER_RED + nfreed * PTAB_LIST_REDS_PER_FREED_EL);
        el = next;
    }
    if (el) {
        // Stopped early: the marker goes back in front of the rest.
        marker->next = el;
        marker->prev = el->prev;
        if (el->prev)
            el->prev->next = marker;
        else
            t->deleted_first = marker;
        el->prev = marker;
    } else {
        marker->next = freed;
        freed = marker;
        d->dte = nullptr;
        d->state = PTAB_LIST_BUILD;
    }
    qthr_rwmutex_rwunlock(&t->lock);
    dl_free_chain(freed);
    return units;
}

// Runs the listing on the process's reductions; true when it is done, with
// the list in *list (the list so far on entry).
static bool ptab_list_bif_engine(process* p, Term* list, QrtsPTabListData* d)
{
    Sint reds = p->reds_left;
    Uint max = d->ptab->fixed.max;
    bool locked = false;
    for (;;) {
        switch (d->state) {
        case PTAB_LIST_INIT:
            list_init(d);
            locked = true;
            break;
        case PTAB_LIST_COLLECT: {
            if (!locked)
                qthr_rwmutex_rwlock(&d->ptab->lock);
            locked = false;
            reds -= (Sint)(list_collect_chunk(d) / PTAB_LIST_SLOTS_PER_RED);
            Sint left_slots = (Sint)((max - d->tab_ix) / PTAB_LIST_SLOTS_PER_RED);
            Sint wanted = left_slots < PTAB_LIST_START_REDS ? left_slots : PTAB_LIST_START_REDS;
            if (reds <= 0 || (d->state == PTAB_LIST_COLLECT && reds < wanted))
                goto yield;
            break;
        }
        case PTAB_LIST_DELETED: {
            Sint budget = reds < PTAB_LIST_MAX_DELETED_REDS ? reds : PTAB_LIST_MAX_DELETED_REDS;
            reds -= list_deleted_pass(d, budget);
            if (reds <= 0)
                goto yield;
            break;
        }
        case PTAB_LIST_BUILD: {
            Uint conses = (Uint)reds * PTAB_LIST_IDS_PER_RED;
            if (conses > d->pid_ix)
                conses = d->pid_ix;
            Term* hp = qrts_halloc(p, 2 * conses, 0);
            Term res = *list;
            for (Uint i = 0; i < conses; i++, hp += 2)
                res = CONS(hp, d->pid[--d->pid_ix], res);
            *list = res;
            reds -= (Sint)(conses / PTAB_LIST_IDS_PER_RED);
            if (d->pid_ix > 0) {
                d->pid = (Term*)qrts_realloc(QRTS_ALC_T_PTAB_LIST_PIDS, d->pid, d->pid_ix * sizeof(Term));
                d->pid_sz = d->pid_ix;
                goto yield;
            }
            d->state = PTAB_LIST_DONE;
            break;
        }
        case PTAB_LIST_DONE:
            cleanup_list_data(d);
            p->reds_left = reds > 0 ? (Sint32)reds : 0;
            return true;
        default:
            qrts_exit(QRTS_EXIT_ABORT, "%s:%d:ptab_list_bif_engine(): Invalid state: %d\n", "drux/qmb_ptab",
                      __LINE__, d->state);
        }
    }
yield:
    p->reds_left = 0;
    return false;
}

// Sets p up to continue the listing through the trap export.
static Term ptab_list_trap(process* p, Term list, Term ref)
{
    Term args[2] = {list, ref};
    return qrts_bif_trap(p, &ptab_list_continue_export, args, 2);
}

static Term ptab_list_continue(process* p, Term* args, QrtsCodePtr I)
{
    QrtsPTabListData* d = (QrtsPTabListData*)qrts_magic_ref_data_of(args[1], cleanup_list_data_destructor);
    if (!d) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    Term list = args[0];
    if (ptab_list_bif_engine(p, &list, d))
        return list;
    return ptab_list_trap(p, list, args[1]);
}

void qrts_ptab_init(void)
{
    qrts_init_trap_export(&ptab_list_continue_export, am_quimbo, am_ptab_list_continue, 2, ptab_list_continue);
}

Term qrts_ptab_list(process* p, QrtsPTab* t)
{
    MagicBinary* mb = qrts_create_magic_binary(sizeof(QrtsPTabListData), cleanup_list_data_destructor);
    QrtsPTabListData* d = (QrtsPTabListData*)qrts_magic_bin_data(mb);
    *d = QrtsPTabListData{};
    d->ptab = t;
    d->state = PTAB_LIST_INIT;

    Term list = NIL;
    if (p->reds_left >= PTAB_LIST_START_REDS && ptab_list_bif_engine(p, &list, d)) {
        qrts_ref_bin_free(qrts_magic_binary_as_binary(mb));  // never referenced
        return list;
    }
    Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
    Term ref = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
    p->reds_left = 0;
    return ptab_list_trap(p, list, ref);
}

// ---------------------------------------------------------------------------
// processes_next and the debug listings

Term qrts_ptab_processes_next(process* p, QrtsPTab* t, Term index)
{
    Uint max = t->fixed.max;
    if (!is_small(index) || signed_val(index) < 0 || (Uint)signed_val(index) > max) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    Uint ix = (Uint)signed_val(index);
    if (ix == max && ix != 0)
        return am_none;
    if (ix == 0)
        qthr_full_barrier();  // a new round sees every element published before the call

    Uint n = p->reds_left > 1 ? (Uint)p->reds_left : 1;
    Uint end = ix + PTAB_LIST_SLOTS_PER_RED * n;
    if (end > max)
        end = max;
    Uint need = 2 * n + 3;
    Term* hp = qrts_halloc(p, need, 0);
    Term* hp_end = hp + need;
    Term list = NIL;
    Uint found = 0;
    Uint i = ix;
    for (; i < end && found < n; i++) {
        QrtsPTabElement* el = qrts_ptab_pix2intptr_acqb(t, i);
        if (el && el != t->fixed.invalid_element) {
            list = CONS(hp, el->id, list);
            hp += 2;
            found++;
        }
    }
    Term res = qrts_bld_tuple(&hp, nullptr, 2, make_small((Sint)i), list);
    qrts_hrelease(p, hp_end, hp);
    qrts_charge_reds(p, (i - ix) / PTAB_LIST_SLOTS_PER_RED + 1);
    return res;
}

Term qrts_debug_ptab_list(process* p, QrtsPTab* t)
{
    qthr_rwmutex_rwlock(&t->lock);
    Uint count = (Uint)qrts_ptab_count(t);
    Term* hp = qrts_halloc(p, 2 * count, 0);
    Term* hp_end = hp + 2 * count;
    Term list = NIL;
    for (Uint ix = t->fixed.max; ix-- > 0;) {
        // No barrier: under the write lock.
        QrtsPTabElement* el = (QrtsPTabElement*)qthr_atomic_read(&t->fixed.tab[ix]);
        if (el && el != t->fixed.invalid_element) {
            list = CONS(hp, el->id, list);
            hp += 2;
        }
    }
    qthr_rwmutex_rwunlock(&t->lock);
    qrts_hrelease(p, hp_end, hp);
    return list;
}

Term qrts_debug_ptab_list_bif_info(process* p, QrtsPTab* t)
{
    Term* hp = qrts_halloc(p, 11, 0);
    const char name[] = "ptab_list_bif_info";
    return qrts_bld_tuple(&hp, nullptr, 10, am_atom_put(name, sizeof(name) - 1), make_small(PTAB_LIST_START_REDS),
                          make_small((Sint)t->chunks), make_small(PTAB_LIST_CHUNK_SIZE),
                          make_small(PTAB_LIST_SLOTS_PER_RED), make_small(PTAB_LIST_REDS_PER_FREED_EL),
                          make_small(PTAB_LIST_DELETED_PER_RED), make_small(PTAB_LIST_MAX_DELETED_REDS),
                          make_small(PTAB_LIST_IDS_PER_RED), make_small(PTAB_LIST_DEBUG_LEVEL));
}
