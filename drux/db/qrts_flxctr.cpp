// Flexible counters: plain and decentralized sets, approximate reads and
// snapshots through thread progress.
#include "drux/db/qrts_flxctr.h"

#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/bits/qrts_binary.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

Sint32 qrts_flxctr_nr_of_slots QRTS_LOW_WRITE = 1;

#define FLXCTR_LINE_BYTES 64

static_assert(QRTS_FLXCTR_MAX_COUNTERS * sizeof(Sint64) == FLXCTR_LINE_BYTES, "one slot line holds every counter");
static_assert(sizeof(FlexibleCounterArray) == 16, "the header is the two words before the first line");

static Uint flxctr_array_bytes(void)
{
    return (Uint)qrts_flxctr_nr_of_slots * FLXCTR_LINE_BYTES + 80;
}

void qrts_flxctr_setup(int groups)
{
    qrts_flxctr_nr_of_slots = groups + 1;
}

void qrts_flxctr_set_slot(int slot)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    QRTS_ASSERT(esdp && slot >= 0 && slot < qrts_flxctr_nr_of_slots);
    esdp->qts.flxctr_slot = slot;
}

// A new array with its snapshot word at 1 and counters 0 .. n - 1 zeroed
// in every line (the other words of a line are never used).
static FlexibleCounterArray* flxctr_new_array(QrtsAlcType type, int n)
{
    byte* start = (byte*)qrts_alloc(type, flxctr_array_bytes());
    byte* first_line = (byte*)(((UWord)start + 16) & ~(UWord)(FLXCTR_LINE_BYTES - 1)) + FLXCTR_LINE_BYTES;
    FlexibleCounterArray* a = (FlexibleCounterArray*)(first_line - sizeof(FlexibleCounterArray));
    a->alloc_start = start;
    a->snapshot.store(1, std::memory_order_relaxed);
    for (Sint32 s = 0; s < qrts_flxctr_nr_of_slots; s++)
        for (int j = 0; j < n; j++)
            qrts_flxctr_line__(a, s)[j].store(0, std::memory_order_relaxed);
    return a;
}

static void flxctr_free_array(FlexibleCounterArray* a, QrtsAlcType type)
{
    qrts_free(type, a->alloc_start);
}

void qrts_flxctr_init(FlexibleCounter* c, int is_decentralized, int nr_of_counters, QrtsAlcType type)
{
    QRTS_ASSERT(nr_of_counters >= 1 && nr_of_counters <= QRTS_FLXCTR_MAX_COUNTERS);
    c->nr_of_counters = nr_of_counters;
    c->is_decentralized = (byte)(is_decentralized != 0);
    for (std::atomic<Sint64>& w : c->counters)
        w.store(0, std::memory_order_relaxed);
    if (is_decentralized) {
        FlexibleCounterArray* a = flxctr_new_array(type, nr_of_counters);
        a->snapshot.store(0, std::memory_order_relaxed);
        // Release: the zeroed lines before the pointer (the owner is
        // published later, but the pointer is what additions load).
        c->array.store(a, std::memory_order_release);
    } else {
        c->array.store(nullptr, std::memory_order_relaxed);
    }
}

Uint qrts_flxctr_nr_of_allocated_bytes(const FlexibleCounter* c)
{
    return c->is_decentralized ? flxctr_array_bytes() : 0;
}

Sint64 qrts_flxctr_sum_approx__(FlexibleCounter* c, int ix)
{
    // Acquire: as in qrts_flxctr_add; the lines are then read relaxed, an
    // approximation by definition.
    FlexibleCounterArray* a = c->array.load(std::memory_order_acquire);
    Sint64 sum = 0;
    for (Sint32 s = 0; s < qrts_flxctr_nr_of_slots; s++)
        sum += qrts_flxctr_line__(a, s)[ix].load(std::memory_order_relaxed);
    return sum;
}

void qrts_flxctr_reset(FlexibleCounter* c, int ix)
{
    if (!c->is_decentralized) {
        c->counters[ix].store(0, std::memory_order_relaxed);
        return;
    }
    FlexibleCounterArray* a = c->array.load(std::memory_order_acquire);
    for (Sint32 s = 0; s < qrts_flxctr_nr_of_slots; s++)
        qrts_flxctr_line__(a, s)[ix].store(0, std::memory_order_relaxed);
}

bool qrts_flxctr_is_snapshot_ongoing(FlexibleCounter* c)
{
    return c->is_decentralized && c->array.load(std::memory_order_acquire)->snapshot.load(std::memory_order_acquire) != 0;
}

void qrts_flxctr_destroy(FlexibleCounter* c, QrtsAlcType type)
{
    if (!c->is_decentralized)
        return;
    FlexibleCounterArray* a = c->array.load(std::memory_order_acquire);
    Sint64 word = a->snapshot.load(std::memory_order_acquire);
    while (word != 0) {
        if (word != 1)
            QRTS_INTERNAL_ERROR("!qrts_flxctr_is_snapshot_ongoing(c)");
        // Full barrier (seq_cst): the pending finishing step either sees 2
        // and frees the array, or has set 0 first and leaves it to us.
        if (a->snapshot.compare_exchange_strong(word, 2, std::memory_order_seq_cst))
            return;
    }
    flxctr_free_array(a, type);
}

// ---------------------------------------------------------------------------
// Suspending a process until thread progress

// The payload of a wait record's MagicBinary.
struct FlxctrWait {
    QrtsThrPrgrLaterOp lop;
    process* p;
};

static int flxctr_wait_destructor(Binary* bin) { return 1; }

// Resumes the process unless it is exiting; its status lock guards the
// suspension.
static void flxctr_resume(process* p)
{
    qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    if (!(qrts_proc_read_state(p) & QRTS_PSFLG_EXITING))
        qrts_resume(p, QRTS_PROC_LOCK_STATUS);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
}

static void flxctr_wait_finish(void* arg)
{
    MagicBinary* mb = (MagicBinary*)arg;
    FlxctrWait* w = (FlxctrWait*)qrts_magic_bin_data(mb);
    flxctr_resume(w->p);
    qrts_proc_dec_refc(w->p);
    qrts_bin_release(qrts_magic_binary_as_binary(mb));
}

// p (main lock held) leaves the scheduler at once and runs again once every
// managed thread has passed a thread-progress point.
static void flxctr_wait_for_thr_prgr(process* p)
{
    MagicBinary* mb = qrts_create_magic_binary(sizeof(FlxctrWait), flxctr_wait_destructor);
    qrts_bin_inc_refc(qrts_magic_binary_as_binary(mb));
    FlxctrWait* w = (FlxctrWait*)qrts_magic_bin_data(mb);
    w->p = p;
    qrts_suspend(p, QRTS_PROC_LOCK_MAIN, nullptr);
    // The later operation holds the process until it has resumed it.
    qrts_proc_inc_refc(p);
    qrts_bif_yield_reds(p);
    qrts_schedule_thr_prgr_later_op(flxctr_wait_finish, mb, &w->lop);
}

int qrts_flxctr_suspend_until_thr_prg_if_snapshot_ongoing(FlexibleCounter* c, process* p)
{
    if (!qrts_flxctr_is_snapshot_ongoing(c))
        return 0;
    flxctr_wait_for_thr_prgr(p);
    return 1;
}

// ---------------------------------------------------------------------------
// Snapshots

// The payload of a snapshot's MagicBinary. The binary lives while the trap
// term or the pending finishing step refers to it.
struct FlexibleCounterSnapshot {
    QrtsThrPrgrLaterOp lop;
    process* p;
    FlexibleCounterArray* old_array;
    FlexibleCounterArray* new_array;
    Sint32 type;
    Sint32 nr_of_counters;
    Sint64 values[QRTS_FLXCTR_MAX_COUNTERS];
};

static int qrts_flxctr_snapshot_destructor(Binary* bin) { return 1; }

// Runs once no addition can still be writing the old array: sums it, moves
// the sums into line 0 of the new array (so that the counters keep their
// values), lets the new array go live, resumes the process and frees the
// old array. Touches only the two arrays, never the counter record, which
// may be gone.
static void flxctr_snapshot_finish(void* arg)
{
    MagicBinary* mb = (MagicBinary*)arg;
    FlexibleCounterSnapshot* s = (FlexibleCounterSnapshot*)qrts_magic_bin_data(mb);
    for (int j = 0; j < s->nr_of_counters; j++)
        s->values[j] = 0;
    for (Sint32 slot = 0; slot < qrts_flxctr_nr_of_slots; slot++)
        for (int j = 0; j < s->nr_of_counters; j++)
            s->values[j] += qrts_flxctr_line__(s->old_array, slot)[j].load(std::memory_order_relaxed);
    for (int j = 0; j < s->nr_of_counters; j++)
        qrts_flxctr_line__(s->new_array, 0)[j].fetch_add(s->values[j], std::memory_order_relaxed);
    Sint64 pending = 1;
    // Full barrier (seq_cst): the sums are in before the array counts as
    // settled; a destroy that got in first left 2 and the array is ours.
    if (!s->new_array->snapshot.compare_exchange_strong(pending, 0, std::memory_order_seq_cst))
        flxctr_free_array(s->new_array, (QrtsAlcType)s->type);
    qrts_proc_lock(s->p, QRTS_PROC_LOCK_STATUS);
    if (!(qrts_proc_read_state(s->p) & QRTS_PSFLG_EXITING))
        qrts_resume(s->p, QRTS_PROC_LOCK_STATUS);
    flxctr_free_array(s->old_array, (QrtsAlcType)s->type);
    qrts_proc_unlock(s->p, QRTS_PROC_LOCK_STATUS);
    qrts_proc_dec_refc(s->p);
    qrts_bin_release(qrts_magic_binary_as_binary(mb));
}

FlexibleCounterSnapshotResult qrts_flxctr_snapshot(FlexibleCounter* c, QrtsAlcType type, process* p)
{
    FlexibleCounterSnapshotResult res;
    memset(&res, 0, sizeof(res));
    res.trap_term = THE_NON_VALUE;
    if (!c->is_decentralized) {
        res.kind = QRTS_FLXCTR_SNAPSHOT_DONE;
        for (int j = 0; j < c->nr_of_counters; j++)
            res.values[j] = c->counters[j].load(std::memory_order_relaxed);
        return res;
    }
    FlexibleCounterArray* old_array = c->array.load(std::memory_order_acquire);
    if (old_array->snapshot.load(std::memory_order_acquire) != 0) {
        flxctr_wait_for_thr_prgr(p);
        res.kind = QRTS_FLXCTR_SNAPSHOT_RETRY;
        return res;
    }
    FlexibleCounterArray* new_array = flxctr_new_array(type, c->nr_of_counters);
    // Full barrier (seq_cst): the new array is zeroed before it is
    // published; exactly one of two racing snapshots wins the swap.
    FlexibleCounterArray* expected = old_array;
    if (!c->array.compare_exchange_strong(expected, new_array, std::memory_order_seq_cst)) {
        flxctr_wait_for_thr_prgr(p);
        flxctr_free_array(new_array, type);
        res.kind = QRTS_FLXCTR_SNAPSHOT_RETRY;
        return res;
    }
    MagicBinary* mb = qrts_create_magic_binary(sizeof(FlexibleCounterSnapshot), qrts_flxctr_snapshot_destructor);
    FlexibleCounterSnapshot* s = (FlexibleCounterSnapshot*)qrts_magic_bin_data(mb);
    Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
    res.trap_term = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
    p->off_heap.overhead += mb->orig_size / sizeof(Uint);
    s->type = (Sint32)type;
    s->old_array = old_array;
    s->new_array = new_array;
    s->p = p;
    s->nr_of_counters = c->nr_of_counters;
    memset(s->values, 0, sizeof(s->values));
    // The finishing step holds the process and the binary until it is done.
    qrts_proc_inc_refc(p);
    qrts_bin_inc_refc(qrts_magic_binary_as_binary(mb));
    qrts_suspend(p, QRTS_PROC_LOCK_MAIN, nullptr);
    qrts_bif_yield_reds(p);
    qrts_schedule_thr_prgr_later_op(flxctr_snapshot_finish, mb, &s->lop);
    res.kind = QRTS_FLXCTR_SNAPSHOT_TRAPPED;
    return res;
}

bool qrts_flxctr_is_snapshot_result(Term t)
{
    return qrts_magic_ref_data_of(t, qrts_flxctr_snapshot_destructor) != nullptr;
}

Sint64 qrts_flxctr_get_snapshot_result_after_trap(Term t, int ix)
{
    FlexibleCounterSnapshot* s =
        (FlexibleCounterSnapshot*)qrts_magic_ref_data_of(t, qrts_flxctr_snapshot_destructor);
    QRTS_ASSERT(s && ix >= 0 && ix < s->nr_of_counters);
    return s->values[ix];
}

Sint qrts_flxctr_debug_memory_usage(void) { return -1; }
