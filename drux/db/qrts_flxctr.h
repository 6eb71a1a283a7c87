// Flexible counters: a small fixed set of signed 64-bit counters that many
// schedulers add to and that readers seldom need exactly.
//
// A plain set keeps one atomic word per counter. A decentralized set keeps
// an array of slot lines, one 64-byte cache line per decentralized counter
// group plus line 0: a scheduler adds to the line of its group (its slot,
// kept in its scheduler data), so schedulers of different groups never write
// the same line, and the value of counter j is the sum of word j over all
// lines. Reading that sum takes no lock and may be off by additions in
// flight (even negative for a moment). An exact read is a snapshot: a fresh
// array is swapped in, and once every managed thread has passed a
// thread-progress point no addition can still be writing the old one, which
// is then summed; the process that asked is suspended meanwhile and its
// built-in function traps.
//
// Layout of an array (one allocation of qrts_flxctr_nr_of_slots * 64 + 80
// bytes): the first slot line starts at ((start + 16) rounded down to 64)
// + 64; the two words before it are the header (the allocation's start, and
// the snapshot word); the set points at the header.
//
// The snapshot word of an array: 0 no snapshot pending, 1 a snapshot is
// pending on it (also the state of a new array before it is made current),
// 2 the counter was destroyed while a snapshot was pending (the snapshot's
// finishing step then frees it). Every array is replaced at most once, so at
// most one snapshot is pending on a counter.
#pragma once

#include <atomic>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/qmb_term.h"

#define QRTS_FLXCTR_MAX_COUNTERS 8  // the words of one slot line

// The header of an array; the slot lines follow it.
struct FlexibleCounterArray {
    void* alloc_start;              // what to free
    std::atomic<Sint64> snapshot;  // 0, 1 or 2 as above
};

// Embedded in its owner (a term table's DbTable). nr_of_counters and
// is_decentralized never change after qrts_flxctr_init.
struct FlexibleCounter {
    Sint32 nr_of_counters;  // 1 .. QRTS_FLXCTR_MAX_COUNTERS
    byte is_decentralized;
    // A plain set: its counters, in counter order.
    std::atomic<Sint64> counters[QRTS_FLXCTR_MAX_COUNTERS];
    // A decentralized set: its current array. Stored with release (a new
    // array is zeroed before it is published) and loaded with acquire by
    // every addition and read.
    std::atomic<FlexibleCounterArray*> array;
};

// The kinds of a snapshot's result.
#define QRTS_FLXCTR_SNAPSHOT_RETRY 0    // suspended until thread progress; repeat the call
#define QRTS_FLXCTR_SNAPSHOT_DONE 1     // values hold the counters
#define QRTS_FLXCTR_SNAPSHOT_TRAPPED 2  // suspended; trap with trap_term, then read the values through it

struct FlexibleCounterSnapshotResult {
    Sint32 kind;
    Term trap_term;  // kind 2: the magic reference of the pending snapshot
    Sint64 values[QRTS_FLXCTR_MAX_COUNTERS];  // kind 1; zero otherwise
};

// Slot lines of every decentralized array: the decentralized counter groups
// plus 1. Set once at start-up (qrts_flxctr_setup), before any counter exists.
extern Sint32 qrts_flxctr_nr_of_slots;

// Start-up, before any counter is made: `groups` decentralized counter groups.
void qrts_flxctr_setup(int groups);
// Stores the calling scheduler's slot line (its counter group + 1, 0 for
// none) in its scheduler data.
void qrts_flxctr_set_slot(int slot);

// Sets the counter up, all counters 0; a decentralized set allocates its
// array of memory type `type`.
void qrts_flxctr_init(FlexibleCounter* c, int is_decentralized, int nr_of_counters, QrtsAlcType type);
// Frees a decentralized set's array (of memory type `type`), or leaves it to
// the pending snapshot's finishing step. Nothing for a plain set.
void qrts_flxctr_destroy(FlexibleCounter* c, QrtsAlcType type);
// The bytes a decentralized set's array takes (0 for a plain set).
Uint qrts_flxctr_nr_of_allocated_bytes(const FlexibleCounter* c);

// The slot line the calling thread adds to: its scheduler's, line 0 on a
// thread without scheduler data.
QRTS_FORCE_INLINE Sint32 qrts_flxctr_current_slot(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp ? esdp->qts.flxctr_slot : 0;
}

// The words of slot line `slot` of an array.
QRTS_FORCE_INLINE std::atomic<Sint64>* qrts_flxctr_line__(FlexibleCounterArray* a, Sint32 slot)
{
    return (std::atomic<Sint64>*)((byte*)a + sizeof(FlexibleCounterArray) + 64 * (UWord)slot);
}

// Adds amount to counter ix. No lock and no barrier: relaxed additions.
QRTS_FORCE_INLINE void qrts_flxctr_add(FlexibleCounter* c, int ix, Sint64 amount)
{
    QRTS_ASSERT(ix >= 0 && ix < c->nr_of_counters);
    if (!c->is_decentralized) {
        // Relaxed: a count; no other data is published through it.
        c->counters[ix].fetch_add(amount, std::memory_order_relaxed);
        return;
    }
    // Acquire: the array's lines were zeroed before it was published.
    FlexibleCounterArray* a = c->array.load(std::memory_order_acquire);
    // Relaxed: as above; a snapshot relies on thread progress, not on this.
    qrts_flxctr_line__(a, qrts_flxctr_current_slot())[ix].fetch_add(amount, std::memory_order_relaxed);
}
// qrts_flxctr_add by the only thread that may change counter ix for now
// (its other writers are shut out, say by a lock the caller holds): a
// plain set's counter takes a read and a write instead of an atomic
// addition; a decentralized set adds as usual.
QRTS_FORCE_INLINE void qrts_flxctr_add_sole(FlexibleCounter* c, int ix, Sint64 amount)
{
    QRTS_ASSERT(ix >= 0 && ix < c->nr_of_counters);
    if (!c->is_decentralized) {
        // Relaxed: readers take an approximate count, and no other writer
        // runs meanwhile.
        c->counters[ix].store(c->counters[ix].load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
        return;
    }
    qrts_flxctr_add(c, ix, amount);
}
QRTS_FORCE_INLINE void qrts_flxctr_inc(FlexibleCounter* c, int ix) { qrts_flxctr_add(c, ix, 1); }
QRTS_FORCE_INLINE void qrts_flxctr_dec(FlexibleCounter* c, int ix) { qrts_flxctr_add(c, ix, -1); }

// Counter ix of a decentralized set summed without synchronisation.
Sint64 qrts_flxctr_sum_approx__(FlexibleCounter* c, int ix);

// Counter ix read without synchronisation (approximate). Inline: hash tables
// read it after every insert to decide on growing.
QRTS_FORCE_INLINE Sint64 qrts_flxctr_read_approx(FlexibleCounter* c, int ix)
{
    // Relaxed: a count; no other data is published through it.
    if (!c->is_decentralized)
        return c->counters[ix].load(std::memory_order_relaxed);
    return qrts_flxctr_sum_approx__(c, ix);
}
// Sets counter ix to 0 in every slot line of the current array.
void qrts_flxctr_reset(FlexibleCounter* c, int ix);

// The exact values, as the kind says (see the kinds above). A decentralized
// set suspends p (whose main lock the caller holds), uses up its reductions
// and makes a magic reference on its heap; `type` is the memory type of the
// counter's arrays.
FlexibleCounterSnapshotResult qrts_flxctr_snapshot(FlexibleCounter* c, QrtsAlcType type, process* p);
// Whether t is the trap term of a snapshot, and value ix of that snapshot.
bool qrts_flxctr_is_snapshot_result(Term t);
Sint64 qrts_flxctr_get_snapshot_result_after_trap(Term t, int ix);
// Whether a snapshot is pending on a decentralized set.
bool qrts_flxctr_is_snapshot_ongoing(FlexibleCounter* c);
// When a snapshot is pending, suspends p until thread progress and returns 1
// (the caller traps and repeats its call); otherwise 0.
int qrts_flxctr_suspend_until_thr_prg_if_snapshot_ongoing(FlexibleCounter* c, process* p);

// Always -1: the memory use of the counters is not reported.
Sint qrts_flxctr_debug_memory_usage(void);
