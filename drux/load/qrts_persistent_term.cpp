// Persistent terms: the table, the update permission, the table updater that
// runs after thread progress, the release of old tables and pairs, and the
// BIFs.
#include "drux/load/qrts_persistent_term.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/code/drux_load.h"
#include "drux/code/qrts_bif_table.h"
#include "drux/code/qrts_export.h"
#include "drux/load/qrts_literal_area.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/proc/qrts_proc_dump.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_hash.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

// ---------------------------------------------------------------------------
// Tables and release entries

// An entry of the release list: a table with the pairs it takes along
// (kind 1), or one pair (kind 0, in a PairRelease block).
struct PersistentRelease {
    Uint32 kind;
    PersistentRelease* next;
    QrtsThrPrgrLaterOp lop;
    Uint32 pending;  // until thread progress has passed; under the list's mutex
};

// The slots hold [] or a boxed {Key, Value} that begins its literal area.
// Readers load the slots and the current-table word without a lock; only
// the table updater stores into a published table.
struct PersistentTermTable {
    Uint allocated;  // a power of two
    Uint num_entries;
    Uint mask;
    // When released: the slots from first_to_delete whose pairs go with it.
    Uint first_to_delete;
    Uint num_to_delete;
    PersistentRelease release;
    Term slots[];
};
static_assert(offsetof(PersistentTermTable, slots) == 96);

struct PairRelease {
    Term pair;
    PersistentRelease entry;
};

#define INITIAL_SLOTS 8
#define SLOT_OPS_PER_RED 32

static std::atomic<PersistentTermTable*> current_table;

// Slot loads and stores: acquire pairs with the updater's release, so a
// reader that sees a pair sees the literal area's words written before.
QRTS_FORCE_INLINE static Term load_slot(const PersistentTermTable* t, Uint i)
{
    return __atomic_load_n(&t->slots[i], __ATOMIC_ACQUIRE);
}
QRTS_FORCE_INLINE static void store_slot(PersistentTermTable* t, Uint i, Term v)
{
    __atomic_store_n(&t->slots[i], v, __ATOMIC_RELEASE);
}

QRTS_FORCE_INLINE static Uint table_bytes(Uint slots) { return offsetof(PersistentTermTable, slots) + slots * sizeof(Term); }

static PersistentTermTable* table_alloc(Uint slots, QrtsAlcType type)
{
    auto* t = (PersistentTermTable*)qrts_alloc(type, table_bytes(slots));
    memset((void*)t, 0, offsetof(PersistentTermTable, slots));
    t->allocated = slots;
    t->mask = slots - 1;
    return t;
}

static PersistentTermTable* empty_table(void)
{
    PersistentTermTable* t = table_alloc(INITIAL_SLOTS, QRTS_ALC_T_PERSISTENT_TERM);
    for (Uint i = 0; i < INITIAL_SLOTS; i++)
        t->slots[i] = NIL;
    return t;
}

QRTS_FORCE_INLINE static QrtsLiteralArea* area_of(Term pair)
{
    return (QrtsLiteralArea*)((char*)tuple_val(pair) - offsetof(QrtsLiteralArea, start));
}

QRTS_FORCE_INLINE static bool same_term(Term a, Term b) { return a == b || (!(is_immed(a) && is_immed(b)) && eq(a, b)); }

// The slot of key: the pair's, or the empty slot where it would go (*pair
// then []).
static Uint table_lookup(const PersistentTermTable* t, Term key, Term* pair)
{
    Uint64 h = qrts_internal_hash(key);
    for (;;) {
        Uint i = h & t->mask;
        Term s = load_slot(t, i);
        if (s == NIL || same_term(tuple_val(s)[1], key)) {
            *pair = s;
            return i;
        }
        h++;
    }
}

// The pair {key, value} copied, sharing and literals included, into a new
// literal area.
static Term pair_to_literal_area(Term key, Term value)
{
    Term tuple[3] = {make_arityval(2), key, value};
    Term pair = make_boxed(tuple);
    SharedCopyInfo info;
    copy_shared_init_info(&info, nullptr, true);
    Uint size = copy_shared_calculate(pair, &info);
    auto* area = (QrtsLiteralArea*)qrts_alloc(QRTS_ALC_T_LITERAL, sizeof(QrtsLiteralArea) + size * sizeof(Term));
    Term* hp = area->start;
    OffHeap oh = {};
    Term copy = copy_shared_perform_x(pair, size, &info, &hp, &oh);
    copy_shared_destroy_info(&info);
    area->end = hp;
    area->off_heap = oh.first;
    QRTS_ASSERT(tuple_val(copy) == area->start);
    return copy;
}

// A pair no process can reach any more through the table: freed at once
// when no process can hold a part of it (an immediate value; keys are
// only ever handed out as copies), else by the literal area collector.
static void release_pair(Term pair)
{
    if (pair == NIL)
        return;
    if (is_immed(tuple_val(pair)[2]))
        qrts_release_literal_area(area_of(pair));
    else
        qrts_queue_release_literals(nullptr, area_of(pair));
}

// ---------------------------------------------------------------------------
// The release list: drained strictly in order, each entry once thread
// progress has passed for it and for every entry before it.

static qthr_mutex release_lock;
static PersistentRelease* release_head;  // guarded by release_lock
static PersistentRelease** release_tail;

static void release_entry_free(PersistentRelease* e)
{
    if (e->kind == 1) {
        auto* t = (PersistentTermTable*)((char*)e - offsetof(PersistentTermTable, release));
        for (Uint i = 0; i < t->num_to_delete; i++)
            release_pair(t->slots[t->first_to_delete + i]);
        qrts_free(QRTS_ALC_T_PERSISTENT_TERM, t);
    } else {
        auto* b = (PairRelease*)((char*)e - offsetof(PairRelease, entry));
        release_pair(b->pair);
        qrts_free(QRTS_ALC_T_RELEASE_LITERAL_AREA, b);
    }
}

static void release_done(void* arg)
{
    auto* entry = (PersistentRelease*)arg;
    qthr_mutex_lock(&release_lock);
    entry->pending = 0;
    if (entry != release_head) {
        qthr_mutex_unlock(&release_lock);
        return;
    }
    PersistentRelease* first = release_head;
    PersistentRelease* last = first;
    while (last->next && !last->next->pending)
        last = last->next;
    release_head = last->next;
    if (!release_head)
        release_tail = &release_head;
    last->next = nullptr;
    qthr_mutex_unlock(&release_lock);
    for (PersistentRelease* e = first; e;) {
        PersistentRelease* next = e->next;
        release_entry_free(e);
        e = next;
    }
}

static void release_append(PersistentRelease* e, Uint32 kind)
{
    e->kind = kind;
    e->next = nullptr;
    e->pending = 1;
    qthr_mutex_lock(&release_lock);
    *release_tail = e;
    release_tail = &e->next;
    qthr_mutex_unlock(&release_lock);
}

// ---------------------------------------------------------------------------
// The update permission: one holder; waiters are suspended and all woken
// by the release, to compete again.

struct PermissionWaiter {
    PermissionWaiter* next;
    process* proc;
};

static struct {
    qthr_mutex lock;
    bool busy;
    process* holder;
    PermissionWaiter* waiters;
} permission;

// Seizes the permission for c_p (its main lock held); otherwise c_p waits
// suspended and runs its call again when woken.
static bool permission_seize(process* c_p)
{
    qthr_mutex_lock(&permission.lock);
    const bool seized = !permission.busy;
    if (seized) {
        permission.busy = true;
        permission.holder = c_p;
    } else {
        auto* w = (PermissionWaiter*)qrts_alloc(QRTS_ALC_T_PERSISTENT_LOCK_Q, sizeof(PermissionWaiter));
        w->proc = c_p;
        w->next = permission.waiters;
        permission.waiters = w;
        qrts_code_waiter_suspend(c_p);
    }
    qthr_mutex_unlock(&permission.lock);
    return seized;
}

// resume_holder: the table updater ends an update, and the holder waits
// suspended for it.
static void permission_release(bool resume_holder)
{
    qthr_mutex_lock(&permission.lock);
    QRTS_ASSERT(permission.busy);
    if (resume_holder)
        qrts_code_waiter_resume(permission.holder);
    permission.holder = nullptr;
    permission.busy = false;
    while (PermissionWaiter* w = permission.waiters) {
        permission.waiters = w->next;
        qrts_code_waiter_resume(w->proc);
        qrts_free(QRTS_ALC_T_PERSISTENT_LOCK_Q, w);
    }
    qthr_mutex_unlock(&permission.lock);
}

// ---------------------------------------------------------------------------
// The table updater: runs after thread progress, with the permission that
// the updating process handed over.

static struct {
    Uint index;
    Term content;  // a pair, or [] to clear the slot
} pending_update;
static QrtsThrPrgrLaterOp update_lop;

static void table_updater(void* arg)
{
    auto* t = (PersistentTermTable*)arg;
    PersistentTermTable* old = current_table.load(std::memory_order_relaxed);
    if (t == old) {
        Term before = t->slots[pending_update.index];
        store_slot(t, pending_update.index, pending_update.content);
        if (before != NIL) {
            auto* b = (PairRelease*)qrts_alloc(QRTS_ALC_T_RELEASE_LITERAL_AREA, sizeof(PairRelease));
            b->pair = before;
            release_append(&b->entry, 0);
            Uint size = (Uint)((char*)area_of(before)->end - (char*)area_of(before));
            qrts_schedule_thr_prgr_later_cleanup_op(release_done, &b->entry, &b->entry.lop, size + sizeof(PairRelease));
        }
    } else {
        // Release: a reader that loads the new table sees its slots.
        current_table.store(t, std::memory_order_release);
        release_append(&old->release, 1);
        if (old->num_to_delete > 1) {
            qrts_schedule_thr_prgr_later_op(release_done, &old->release, &old->release.lop);
        } else {
            Uint size = table_bytes(old->allocated);
            if (old->num_to_delete == 1) {
                Term pair = old->slots[old->first_to_delete];
                size += (Uint)((char*)area_of(pair)->end - (char*)area_of(pair));
            }
            qrts_schedule_thr_prgr_later_cleanup_op(release_done, &old->release, &old->release.lop, size);
        }
    }
    permission_release(true);
}

// Hands the change to the updater and parks the caller until it has run;
// the call answers result when the caller runs again.
static Term schedule_update(process* p, PersistentTermTable* t, Term result)
{
    qrts_code_waiter_suspend(p);
    qrts_schedule_thr_prgr_later_op(table_updater, t, &update_lop);
    qrts_bif_yield_reds(p);
    Term args[2] = {result, result};
    return qrts_bif_trap(p, &bif_return_trap_export, args, 2);
}

// ---------------------------------------------------------------------------
// Table copies, in slices of slot operations

enum CopyType : Uint { COPY_GROW, COPY_REHASH, COPY_TEMPORARY };
enum CopyLocation : Uint { COPY_START, COPY_SLOTS, COPY_CLEAR, COPY_REHASH_SLOTS };

struct TableCopy {
    PersistentTermTable* old_table;
    Uint new_size;
    CopyType copy_type;
    Uint max_iterations;
    CopyLocation location;
    Uint position;
    Uint iterations_done;
    PersistentTermTable* new_table;
};

static QrtsAlcType copy_alloc_type(CopyType type)
{
    return type == COPY_TEMPORARY ? QRTS_ALC_T_PERSISTENT_TERM_TMP_TABLE : QRTS_ALC_T_PERSISTENT_TERM;
}

static void copy_begin(TableCopy* c, PersistentTermTable* old, Uint new_size, CopyType type)
{
    *c = TableCopy{};
    c->old_table = old;
    c->new_size = new_size;
    c->copy_type = type;
}

// The new table when finished; null when the slice ran out first.
static PersistentTermTable* copy_table(TableCopy* c)
{
    PersistentTermTable* old = c->old_table;
    c->iterations_done = 0;
    if (c->location == COPY_START) {
        c->position = 0;
        c->new_table = table_alloc(c->new_size, copy_alloc_type(c->copy_type));
        c->new_table->num_entries = old->num_entries;
        c->location = c->new_size == old->allocated && c->copy_type != COPY_REHASH ? COPY_SLOTS : COPY_CLEAR;
    }
    PersistentTermTable* t = c->new_table;
    if (c->location == COPY_SLOTS) {
        for (; c->position < t->allocated; c->position++, c->iterations_done++) {
            if (c->iterations_done >= c->max_iterations)
                return nullptr;
            t->slots[c->position] = old->slots[c->position];
        }
    } else {
        if (c->location == COPY_CLEAR) {
            for (; c->position < t->allocated; c->position++, c->iterations_done++) {
                if (c->iterations_done >= c->max_iterations)
                    return nullptr;
                t->slots[c->position] = NIL;
            }
            c->location = COPY_REHASH_SLOTS;
            c->position = 0;
        }
        for (; c->position < old->allocated; c->position++, c->iterations_done++) {
            if (c->iterations_done >= c->max_iterations)
                return nullptr;
            Term pair = old->slots[c->position];
            if (pair == NIL)
                continue;
            Term found;
            t->slots[table_lookup(t, tuple_val(pair)[1], &found)] = pair;
        }
    }
    t->first_to_delete = t->num_to_delete = 0;
    c->new_table = nullptr;
    return t;
}

// Runs a slice of the copy within the caller's reductions and charges it.
static PersistentTermTable* copy_slice(process* p, TableCopy* c)
{
    c->max_iterations = p->reds_left > 0 ? (Uint)p->reds_left * SLOT_OPS_PER_RED : 1;
    PersistentTermTable* t = copy_table(c);
    qrts_charge_reds(p, c->iterations_done / SLOT_OPS_PER_RED);
    return t;
}

// A copy given up: its table (not yet the new one of any table) is freed.
static void copy_abandon(TableCopy* c)
{
    if (c->new_table)
        qrts_free(copy_alloc_type(c->copy_type), c->new_table);
    c->new_table = nullptr;
}

// ---------------------------------------------------------------------------
// Continuation states, kept in magic binaries whose destructors give back
// what a process that dies mid-operation holds.

struct PutState {
    bool holds_permission;
    bool put_new;
    Term pair;  // the pair's literal copy, until it is in a table
    TableCopy copy;
};

struct EraseState {
    bool holds_permission;
    Uint32 location;  // 0 in the first copy, 1 in the second
    Uint index;
    PersistentTermTable* tmp_table;
    bool must_shrink;
    TableCopy copy;
};

struct IterState {
    bool holds_permission;
    PersistentTermTable* table;
    Uint next;
    Uint remaining;
    Uint memory;
};

static int put_state_dtor(Binary* bin)
{
    auto* s = (PutState*)qrts_magic_bin_data(qrts_binary_as_magic(bin));
    if (s->holds_permission) {
        copy_abandon(&s->copy);
        if (s->pair != NIL)
            qrts_release_literal_area(area_of(s->pair));
        permission_release(false);
    }
    return 1;
}

static int erase_state_dtor(Binary* bin)
{
    auto* s = (EraseState*)qrts_magic_bin_data(qrts_binary_as_magic(bin));
    if (s->holds_permission) {
        copy_abandon(&s->copy);
        if (s->tmp_table)
            qrts_free(QRTS_ALC_T_PERSISTENT_TERM_TMP_TABLE, s->tmp_table);
        permission_release(false);
    }
    return 1;
}

static int iter_state_dtor(Binary* bin)
{
    auto* s = (IterState*)qrts_magic_bin_data(qrts_binary_as_magic(bin));
    if (s->holds_permission)
        permission_release(false);
    return 1;
}

// A new state of size bytes and its reference on p's heap.
static void* new_state(process* p, Uint size, QrtsMagicBinDestructor dtor, Term* ref)
{
    MagicBinary* mb = qrts_create_magic_binary(size, dtor);
    void* s = qrts_magic_bin_data(mb);
    memset(s, 0, size);
    Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
    *ref = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
    p->off_heap.overhead += mb->orig_size / sizeof(Uint);
    return s;
}

static Term trap_to(process* p, const export_* ep, Term a0, Term a1, Term a2, Uint arity)
{
    Term args[3] = {a0, a1, a2};
    return qrts_bif_trap(p, ep, args, arity);
}

static Term fail_badarg(process* p)
{
    p->fail_reason = QRTS_FREASON_BADARG;
    return THE_NON_VALUE;
}

// ---------------------------------------------------------------------------
// put/2 and put_new/2

static export_ put_common_trap_export;  // persistent_term:put_common_trap/3
static export_ get_all_trap_export;     // persistent_term:get_all_trap/2
static export_ info_trap_export;        // persistent_term:info_trap/1

// Publishes s's pair at index of table t.
static Term put_publish(process* p, PutState* s, PersistentTermTable* t, Uint index)
{
    if (t == current_table.load(std::memory_order_relaxed)) {
        pending_update.index = index;
        pending_update.content = s->pair;
    } else {
        t->slots[index] = s->pair;
    }
    s->pair = NIL;
    s->holds_permission = false;
    return schedule_update(p, t, am_ok);
}

static Term put_common(process* p, Term key, Term value, Term put_new)
{
    Term ref = key;
    auto* s = (PutState*)qrts_magic_ref_data_of(key, put_state_dtor);
    if (!s) {
        if (!permission_seize(p)) {
            qrts_bif_yield_reds(p);
            return trap_to(p, &put_common_trap_export, key, value, put_new, 3);
        }
        PersistentTermTable* t = current_table.load(std::memory_order_relaxed);
        Term found;
        Uint index = table_lookup(t, key, &found);
        if (found != NIL) {
            if (same_term(tuple_val(found)[2], value) || put_new == am_true) {
                permission_release(false);
                return put_new == am_true && !same_term(tuple_val(found)[2], value) ? fail_badarg(p) : am_ok;
            }
        }
        s = (PutState*)new_state(p, sizeof(PutState), put_state_dtor, &ref);
        s->holds_permission = true;
        s->put_new = put_new == am_true;
        s->pair = pair_to_literal_area(key, value);
        if (found != NIL)
            return put_publish(p, s, t, index);
        if (t->num_entries * 100 < t->allocated * 50) {
            t->num_entries++;
            return put_publish(p, s, t, index);
        }
        copy_begin(&s->copy, t, 2 * t->allocated, COPY_GROW);
    }
    PersistentTermTable* t = copy_slice(p, &s->copy);
    if (!t) {
        qrts_bif_yield_reds(p);
        return trap_to(p, &put_common_trap_export, ref, value, put_new, 3);
    }
    Term found;
    Uint index = table_lookup(t, tuple_val(s->pair)[1], &found);
    t->num_entries++;
    return put_publish(p, s, t, index);
}

Term persistent_term_put_2(process* p, Term* args, QrtsCodePtr I) { return put_common(p, args[0], args[1], am_false); }

Term persistent_term_put_new_2(process* p, Term* args, QrtsCodePtr I)
{
    return put_common(p, args[0], args[1], am_true);
}

static Term put_common_trap(process* p, Term* args, QrtsCodePtr I) { return put_common(p, args[0], args[1], args[2]); }

// ---------------------------------------------------------------------------
// get/1, get/2

Term qrts_persistent_term_get(Term key)
{
    // Acquire: the table's slots as the updater published them.
    PersistentTermTable* t = current_table.load(std::memory_order_acquire);
    Term pair;
    table_lookup(t, key, &pair);
    return pair == NIL ? THE_NON_VALUE : tuple_val(pair)[2];
}

Term persistent_term_get_1(process* p, Term* args, QrtsCodePtr I)
{
    Term value = qrts_persistent_term_get(args[0]);
    return value == THE_NON_VALUE ? fail_badarg(p) : value;
}

Term persistent_term_get_2(process* p, Term* args, QrtsCodePtr I)
{
    Term value = qrts_persistent_term_get(args[0]);
    return value == THE_NON_VALUE ? args[1] : value;
}

// ---------------------------------------------------------------------------
// erase/1

Term persistent_term_erase_1(process* p, Term* args, QrtsCodePtr I)
{
    const export_* self = &bif_trap_exports__[BIF_persistent_term_erase_1];
    Term ref = args[0];
    auto* s = (EraseState*)qrts_magic_ref_data_of(args[0], erase_state_dtor);
    if (!s) {
        if (!permission_seize(p)) {
            qrts_bif_yield_reds(p);
            return trap_to(p, self, args[0], NIL, NIL, 1);
        }
        PersistentTermTable* t = current_table.load(std::memory_order_relaxed);
        Term found;
        Uint index = table_lookup(t, args[0], &found);
        if (found == NIL) {
            permission_release(false);
            return am_false;
        }
        bool must_shrink = t->allocated > INITIAL_SLOTS && t->num_entries * 200 <= t->allocated * 50;
        if (!must_shrink && t->slots[(index + 1) & t->mask] == NIL) {
            pending_update.index = index;
            pending_update.content = NIL;
            t->num_entries--;
            return schedule_update(p, t, am_true);
        }
        s = (EraseState*)new_state(p, sizeof(EraseState), erase_state_dtor, &ref);
        s->holds_permission = true;
        s->index = index;
        s->must_shrink = must_shrink;
        copy_begin(&s->copy, t, t->allocated, COPY_TEMPORARY);
    }
    if (s->location == 0) {
        PersistentTermTable* tmp = copy_slice(p, &s->copy);
        if (!tmp) {
            qrts_bif_yield_reds(p);
            return trap_to(p, self, ref, NIL, NIL, 1);
        }
        tmp->slots[s->index] = NIL;
        tmp->num_entries--;
        s->tmp_table = tmp;
        s->location = 1;
        copy_begin(&s->copy, tmp, s->must_shrink ? tmp->allocated / 2 : tmp->allocated, COPY_REHASH);
    }
    PersistentTermTable* t = copy_slice(p, &s->copy);
    if (!t) {
        qrts_bif_yield_reds(p);
        return trap_to(p, self, ref, NIL, NIL, 1);
    }
    qrts_free(QRTS_ALC_T_PERSISTENT_TERM_TMP_TABLE, s->tmp_table);
    s->tmp_table = nullptr;
    PersistentTermTable* old = current_table.load(std::memory_order_relaxed);
    old->first_to_delete = s->index;
    old->num_to_delete = 1;
    s->holds_permission = false;
    return schedule_update(p, t, am_true);
}

// ---------------------------------------------------------------------------
// get/0 and info/0: walks holding the permission, in steps bounded by the
// caller's reductions.

static IterState* iter_start(process* p, const export_* retry, Term* ref)
{
    if (!permission_seize(p)) {
        qrts_bif_yield_reds(p);
        qrts_bif_trap(p, retry, nullptr, 0);
        return nullptr;
    }
    auto* s = (IterState*)new_state(p, sizeof(IterState), iter_state_dtor, ref);
    s->holds_permission = true;
    s->table = current_table.load(std::memory_order_relaxed);
    s->remaining = s->table->num_entries;
    return s;
}

// The pairs of the next step (at most one per reduction left, at least
// one), their count in *n; a tmp array the caller frees.
static Term* iter_step(process* p, IterState* s, Uint* n)
{
    Uint quota = p->reds_left > 0 ? (Uint)p->reds_left : 1;
    if (quota > s->remaining)
        quota = s->remaining;
    Term* pairs = (Term*)qrts_alloc(QRTS_ALC_T_TMP, (quota ? quota : 1) * sizeof(Term));
    Uint k = 0;
    for (; k < quota; s->next++) {
        Term pair = s->table->slots[s->next];
        if (pair != NIL)
            pairs[k++] = pair;
    }
    s->remaining -= k;
    *n = k;
    return pairs;
}

// Ends a walk: the permission goes back; the reductions are charged.
static void iter_end(process* p, IterState* s, Uint handled)
{
    permission_release(false);
    s->holds_permission = false;
    qrts_charge_reds(p, handled);
}

static Term get_all(process* p, IterState* s, Term ref, Term list)
{
    Uint n;
    Term* pairs = iter_step(p, s, &n);
    Uint words = 0;
    for (Uint i = 0; i < n; i++)
        words += 5 + size_object(tuple_val(pairs[i])[1]);
    Term* hp = qrts_halloc(p, words, 0);
    for (Uint i = 0; i < n; i++) {
        Term key = tuple_val(pairs[i])[1];
        Term copy = copy_struct(key, size_object(key), &hp, &p->off_heap);
        hp[0] = make_arityval(2);
        hp[1] = copy;
        hp[2] = tuple_val(pairs[i])[2];
        list = CONS(hp + 3, make_boxed(hp), list);
        hp += 5;
    }
    qrts_free(QRTS_ALC_T_TMP, pairs);
    if (s->remaining) {
        qrts_bif_yield_reds(p);
        return trap_to(p, &get_all_trap_export, ref, list, NIL, 2);
    }
    iter_end(p, s, n);
    return list;
}

Term persistent_term_get_0(process* p, Term* args, QrtsCodePtr I)
{
    Term ref;
    IterState* s = iter_start(p, &bif_trap_exports__[BIF_persistent_term_get_0], &ref);
    return s ? get_all(p, s, ref, NIL) : THE_NON_VALUE;
}

static Term get_all_trap(process* p, Term* args, QrtsCodePtr I)
{
    auto* s = (IterState*)qrts_magic_ref_data_of(args[0], iter_state_dtor);
    if (!s || !s->holds_permission)
        return fail_badarg(p);
    return get_all(p, s, args[0], args[1]);
}

static Term info_step(process* p, IterState* s, Term ref)
{
    Uint n;
    Term* pairs = iter_step(p, s, &n);
    for (Uint i = 0; i < n; i++)
        s->memory += (Uint)((char*)area_of(pairs[i])->end - (char*)area_of(pairs[i]));
    qrts_free(QRTS_ALC_T_TMP, pairs);
    if (s->remaining) {
        qrts_bif_yield_reds(p);
        return trap_to(p, &info_trap_export, ref, NIL, NIL, 1);
    }
    Uint entries = s->table->num_entries;
    Uint memory = s->memory + table_bytes(s->table->allocated);
    iter_end(p, s, n);
    Term ks[2] = {am_count, am_memory}, vs[2];
    Uint words = 0;
    qrts_bld_uint(nullptr, &words, entries);
    qrts_bld_uint(nullptr, &words, memory);
    Term* hp = qrts_halloc(p, words, 0);
    vs[0] = qrts_bld_uint(&hp, nullptr, entries);
    vs[1] = qrts_bld_uint(&hp, nullptr, memory);
    QrtsHeapFactory factory;
    qrts_factory_proc_init(&factory, p);
    Term map = qrts_map_from_ks_and_vs(&factory, ks, vs, 2);
    qrts_factory_close(&factory);
    return map;
}

Term persistent_term_info_0(process* p, Term* args, QrtsCodePtr I)
{
    Term ref;
    IterState* s = iter_start(p, &bif_trap_exports__[BIF_persistent_term_info_0], &ref);
    return s ? info_step(p, s, ref) : THE_NON_VALUE;
}

static Term info_trap(process* p, Term* args, QrtsCodePtr I)
{
    auto* s = (IterState*)qrts_magic_ref_data_of(args[0], iter_state_dtor);
    if (!s || !s->holds_permission)
        return fail_badarg(p);
    return info_step(p, s, args[0]);
}

// ---------------------------------------------------------------------------
// Erasing everything, start-up and statistics

Term qrts_internal_erase_persistent_terms_0(process* p, Term* args, QrtsCodePtr I)
{
    if (!permission_seize(p)) {
        qrts_bif_yield_reds(p);
        return qrts_bif_trap(p, &bif_trap_exports__[BIF_qrts_internal_erase_persistent_terms_0], nullptr, 0);
    }
    PersistentTermTable* old = current_table.load(std::memory_order_relaxed);
    old->first_to_delete = 0;
    old->num_to_delete = old->allocated;
    return schedule_update(p, empty_table(), am_true);
}

Term qrts_debug_persistent_term_xtra_info(process* c_p)
{
    Term k = am_table;
    Uint words = 0;
    Uint slots = current_table.load(std::memory_order_acquire)->allocated;
    qrts_bld_uint(nullptr, &words, slots);
    Term* hp = qrts_halloc(c_p, words, 0);
    Term v = qrts_bld_uint(&hp, nullptr, slots);
    QrtsHeapFactory factory;
    qrts_factory_proc_init(&factory, c_p);
    Term map = qrts_map_from_ks_and_vs(&factory, &k, &v, 1);
    qrts_factory_close(&factory);
    return map;
}

// ---------------------------------------------------------------------------
// Walks for the census and the crash dump

// The areas the debug walk under way has visited (memory type tmp), and the
// room for them; a walk runs with thread progress blocked, so one at a time.
static const QrtsLiteralArea** accessed_areas;
static Uint accessed_count, accessed_size;

bool qrts_debug_have_accessed_literal_area(const QrtsLiteralArea* area)
{
    for (Uint i = 0; i < accessed_count; i++)
        if (accessed_areas[i] == area)
            return true;
    return false;
}

void qrts_debug_save_accessed_literal_area(const QrtsLiteralArea* area)
{
    if (accessed_count == accessed_size) {
        accessed_size *= 2;
        accessed_areas = (const QrtsLiteralArea**)qrts_realloc(QRTS_ALC_T_TMP, accessed_areas,
                                                                accessed_size * sizeof *accessed_areas);
    }
    accessed_areas[accessed_count++] = area;
}

struct AreaWalk {
    QrtsLiteralAreaOffHeapFn fn;
    void* arg;
};

static void walk_pair(const AreaWalk* w, Term pair)
{
    if (pair == NIL)
        return;
    const QrtsLiteralArea* area = area_of(pair);
    if (qrts_debug_have_accessed_literal_area(area))
        return;
    qrts_debug_save_accessed_literal_area(area);
    OffHeap oh = {area->off_heap, 0};
    w->fn(&oh, w->arg);
}

static void walk_table(const AreaWalk* w, const PersistentTermTable* t)
{
    for (Uint i = 0; i < t->allocated; i++)
        walk_pair(w, t->slots[i]);
}

// A table-updater operation still waiting for thread progress: the table it
// will publish, or, when that is the current table, the pair it will store
// into a slot, which no table holds yet.
static void walk_pending_table(void* table, QrtsThrPrgrVal, void* arg)
{
    auto* w = (const AreaWalk*)arg;
    auto* t = (const PersistentTermTable*)table;
    if (t == current_table.load(std::memory_order_relaxed))
        walk_pair(w, pending_update.content);
    else
        walk_table(w, t);
}

void qrts_debug_foreach_persistent_term_off_heap(QrtsLiteralAreaOffHeapFn fn, void* arg)
{
    AreaWalk w = {fn, arg};
    accessed_size = 10;
    accessed_count = 0;
    accessed_areas = (const QrtsLiteralArea**)qrts_alloc(QRTS_ALC_T_TMP, accessed_size * sizeof *accessed_areas);
    // Relaxed: thread progress is blocked; the updater stands still.
    walk_table(&w, current_table.load(std::memory_order_relaxed));
    qthr_mutex_lock(&release_lock);
    for (const PersistentRelease* e = release_head; e; e = e->next) {
        if (e->kind == 1)
            walk_table(&w, (const PersistentTermTable*)((const char*)e - offsetof(PersistentTermTable, release)));
        else
            walk_pair(&w, ((const PairRelease*)((const char*)e - offsetof(PairRelease, entry)))->pair);
    }
    qthr_mutex_unlock(&release_lock);
    qrts_debug_later_op_foreach(table_updater, walk_pending_table, &w);
    qrts_debug_foreach_release_literal_area_off_heap(fn, arg);
    qrts_free(QRTS_ALC_T_TMP, accessed_areas);
    accessed_areas = nullptr;
    accessed_count = accessed_size = 0;
}

QrtsLiteralArea** qrts_persistent_areas;
Uint qrts_num_persistent_areas;

void qrts_init_persistent_dumping(void)
{
    // The table's own slot array takes the areas, from its start: each pair
    // is read before its slot or any later one is written.
    PersistentTermTable* t = current_table.load(std::memory_order_acquire);
    auto** areas = (QrtsLiteralArea**)t->slots;
    Uint n = 0;
    for (Uint i = 0; i < t->allocated; i++) {
        Term pair = t->slots[i];
        if (pair != NIL)
            areas[n++] = area_of(pair);
    }
    qrts_persistent_areas = areas;
    qrts_num_persistent_areas = n;
}

void qrts_init_bif_persistent_term(void)
{
    for (qthr_mutex* m : {&release_lock, &permission.lock}) {
        // Unranked: a seizing process holds its own main lock, and the
        // permission's holder takes the status locks of the processes it
        // parks and wakes.
        int res = qthr_mutex_init(m);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize mutex");
    }
    release_head = nullptr;
    release_tail = &release_head;
    permission.busy = false;
    permission.holder = nullptr;
    permission.waiters = nullptr;
    current_table.store(empty_table(), std::memory_order_release);
    qrts_init_trap_export(&put_common_trap_export, am_persistent_term, am_put_common_trap, 3, put_common_trap);
    qrts_init_trap_export(&get_all_trap_export, am_persistent_term, am_get_all_trap, 2, get_all_trap);
    qrts_init_trap_export(&info_trap_export, am_persistent_term, am_info_trap, 1, info_trap);
}
