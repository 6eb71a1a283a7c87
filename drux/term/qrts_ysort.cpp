// The runtime's sort, one-shot and yielding.
//
// Both forms are built from the same steps (choosing the pivot, examining one
// element of a partition scan, closing a partition, the selection sort), so
// they visit the same parts with the same seeds and leave the same order.
//
// The yielding form is a hand-written state machine rather than a C++20
// coroutine: its whole state is a cursor into one partition scan plus a stack
// of the parts still to sort, so a plain record that the allocation callbacks
// provide holds it, the budget is charged and checked exactly at the steps
// above, and no compiler-made frame of unknown size, allocated behind the
// callbacks' back, has to be resumed or destroyed. The recursion of the
// one-shot form (sort the smaller-than-pivot part, then loop on the greater
// part) becomes that stack of pending greater parts.
#include "drux/term/qrts_ysort.h"

#include <cstring>

#include "drux/term/qrts_term_sched.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_atomic.h"

// Parts of at most this many elements are finished by selection sort.
#define QSORT_SELECTION_MAX 16
// Arrays of at most this many elements are sorted with the seed 1: the same
// array at the same address is partitioned the same way every time.
#define QSORT_FIXED_SEED_MAX 128

// ---------------------------------------------------------------------------
// Seeds and pivots

// The 64-bit integer mix that spreads a counter or an address over all bits.
static Uint64 qsort_hash64(Uint64 x)
{
    x = ~x + (x << 18);
    x ^= x >> 31;
    x *= 21;
    x ^= x >> 11;
    x += x << 6;
    x ^= x >> 22;
    return x;
}

// The counter of sorts started on threads without scheduler data.
static qthr_atomic qsort_global_counter;

static Uint32 qsort_first_seed(size_t count)
{
    if (count <= QSORT_FIXED_SEED_MAX)
        return 1;
    Uint64 counter;
    if (QrtsTermSchedData* sd = qrts_term_sched_data()) {
        counter = sd->sort_counter++;
    } else {
        // No barrier: the counter only varies the seed; no other data hangs
        // on it.
        counter = (Uint64)qthr_atomic_inc_read(&qsort_global_counter);
    }
    return (Uint32)qsort_hash64(counter);
}

// A part of the array still to sort, with the seed of its pivots.
struct QsortPart {
    byte* base;
    size_t count;
    Uint32 seed;
};

// Exchanges two elements of size bytes, word by word.
static void qsort_swap(byte* a, byte* b, size_t size)
{
    if (a == b)
        return;
    for (size_t off = 0; off < size; off += sizeof(Uint64)) {
        Uint64 x, y;
        memcpy(&x, a + off, sizeof x);
        memcpy(&y, b + off, sizeof y);
        memcpy(a + off, &y, sizeof y);
        memcpy(b + off, &x, sizeof x);
    }
}

// ---------------------------------------------------------------------------
// Partitioning in three parts: less than, equal to and greater than the
// pivot. The scan keeps, for the part's elements:
//   [0, eq)    less than the pivot
//   [eq, i)    equal to the pivot (only once an equal element was met;
//              before that the pivot waits at 0 and [1, i) is less)
//   [i, gt)    not examined yet
//   [gt, n)    greater than the pivot

struct QsortScan {
    size_t i;
    size_t gt;
    size_t eq;
    bool equal_phase;
};

#define QSORT_EL(part, k, size) ((part)->base + (k) * (size))

// Moves the pivot to the front and starts the scan.
static void qsort_scan_start(const QsortPart* part, size_t size, QrtsQsortCompareFn compare, QsortScan* s)
{
    Uint64 x = (Uint64)(UWord)compare + (Uint64)(UWord)part->base + part->seed - part->count;
    size_t pivot = (Uint32)qsort_hash64(x) % part->count;
    qsort_swap(QSORT_EL(part, 0, size), QSORT_EL(part, pivot, size), size);
    s->i = 1;
    s->gt = part->count;
    s->eq = 0;
    s->equal_phase = false;
}

// Examines element i. Before the first equal element each one is compared
// with the pivot at 0; afterwards with its predecessor, which is always an
// element equal to the pivot.
static void qsort_scan_step(const QsortPart* part, size_t size, QrtsQsortCompareFn compare, QsortScan* s)
{
    byte* el = QSORT_EL(part, s->i, size);
    if (!s->equal_phase) {
        int c = compare(el, QSORT_EL(part, 0, size));
        if (c < 0) {
            s->i++;
        } else if (c > 0) {
            s->gt--;
            qsort_swap(el, QSORT_EL(part, s->gt, size), size);  // examine the newcomer next
        } else {
            // The pivot moves to i - 1 and opens the run of equal elements.
            qsort_swap(QSORT_EL(part, 0, size), QSORT_EL(part, s->i - 1, size), size);
            s->eq = s->i - 1;
            s->i++;
            s->equal_phase = true;
        }
        return;
    }
    int c = compare(el, el - size);
    if (c == 0) {
        s->i++;
    } else if (c < 0) {
        qsort_swap(el, QSORT_EL(part, s->eq, size), size);  // the equal run moves one on
        s->eq++;
        s->i++;
    } else {
        s->gt--;
        qsort_swap(el, QSORT_EL(part, s->gt, size), size);
    }
}

// After the scan: without an equal element the pivot goes behind the last
// less element. Then [0, eq) is less and [gt, n) is greater.
static void qsort_scan_finish(const QsortPart* part, size_t size, QsortScan* s)
{
    if (!s->equal_phase) {
        qsort_swap(QSORT_EL(part, 0, size), QSORT_EL(part, s->i - 1, size), size);
        s->eq = s->i - 1;
    }
}

// The smallest remaining element (the first of equal ones) into each
// position in turn.
static void qsort_selection(const QsortPart* part, size_t size, QrtsQsortCompareFn compare)
{
    for (size_t k = 0; k + 1 < part->count; k++) {
        size_t min = k;
        for (size_t j = k + 1; j < part->count; j++) {
            if (compare(QSORT_EL(part, j, size), QSORT_EL(part, min, size)) < 0)
                min = j;
        }
        qsort_swap(QSORT_EL(part, k, size), QSORT_EL(part, min, size), size);
    }
}

static Sint qsort_selection_cost(size_t n) { return 2 * (Sint)n * qrts_fit_in_bits_uint(n); }

// ---------------------------------------------------------------------------
// One-shot

static void qrts_qsort_helper(QsortPart part, size_t size, QrtsQsortCompareFn compare)
{
    while (part.count > QSORT_SELECTION_MAX) {
        QsortScan s;
        qsort_scan_start(&part, size, compare, &s);
        while (s.i < s.gt)
            qsort_scan_step(&part, size, compare, &s);
        qsort_scan_finish(&part, size, &s);
        part.seed++;
        qrts_qsort_helper(QsortPart{part.base, s.eq, part.seed}, size, compare);
        part.base += s.gt * size;
        part.count -= s.gt;
    }
    qsort_selection(&part, size, compare);
}

void qrts_qsort(void* base, size_t count, size_t size, QrtsQsortCompareFn compare)
{
    QRTS_ASSERT(size % sizeof(Uint64) == 0);
    qrts_qsort_helper(QsortPart{(byte*)base, count, qsort_first_seed(count)}, size, compare);
}

// ---------------------------------------------------------------------------
// Yielding
//
// The machine works on the current part: scanning it when it is larger than
// the selection limit, else finishing it by selection sort. A closed
// partition pushes its greater part and continues with its less part; a
// finished part pops the next pending one. That is the one-shot recursion's
// order exactly.

struct QsortMachine {
    size_t size;
    QrtsQsortCompareFn compare;
    QrtsYieldAllocFn alloc;
    QrtsYieldFreeFn free;
    void* alloc_ctx;

    QsortPart cur;
    bool scanning;  // a partition scan of cur is under way
    QsortScan scan;

    // The greater parts still to sort, the latest last.
    QsortPart* pending;
    size_t pending_count;
    size_t pending_size;
};

static void qsort_push(QsortMachine* m, QsortPart part)
{
    if (m->pending_count == m->pending_size) {
        size_t n = m->pending_size ? 2 * m->pending_size : 16;
        QsortPart* grown = (QsortPart*)m->alloc(n * sizeof(QsortPart), m->alloc_ctx);
        if (m->pending_count)
            memcpy(grown, m->pending, m->pending_count * sizeof(QsortPart));
        if (m->pending)
            m->free(m->pending, m->alloc_ctx);
        m->pending = grown;
        m->pending_size = n;
    }
    m->pending[m->pending_count++] = part;
}

// Runs until the sort is done (true) or the budget dropped below 1 with work
// left (false). The first step of every run is taken whatever the budget, so
// each run makes progress.
static bool qsort_run(QsortMachine* m, Sint* budget)
{
    bool may_stop = false;
    for (;;) {
        if (m->scanning) {
            while (m->scan.i < m->scan.gt) {
                if (may_stop && *budget < 1)
                    return false;
                qsort_scan_step(&m->cur, m->size, m->compare, &m->scan);
                *budget -= 1;
                may_stop = true;
            }
            qsort_scan_finish(&m->cur, m->size, &m->scan);
            m->scanning = false;
            Uint32 seed = m->cur.seed + 1;
            qsort_push(m, QsortPart{m->cur.base + m->scan.gt * m->size, m->cur.count - m->scan.gt, seed});
            m->cur = QsortPart{m->cur.base, m->scan.eq, seed};
        }
        if (m->cur.count > QSORT_SELECTION_MAX) {
            qsort_scan_start(&m->cur, m->size, m->compare, &m->scan);
            m->scanning = true;
            continue;
        }
        if (m->cur.count > 0) {
            if (may_stop && *budget < 1)
                return false;
            qsort_selection(&m->cur, m->size, m->compare);
            *budget -= qsort_selection_cost(m->cur.count);
            may_stop = true;
            m->cur.count = 0;
        }
        if (m->pending_count == 0)
            return true;
        m->cur = m->pending[--m->pending_count];
    }
}

// The state record of a yielded sort.
struct QsortYieldState {
    QsortMachine m;
};

static void qsort_machine_release(QsortMachine* m)
{
    if (m->pending)
        m->free(m->pending, m->alloc_ctx);
    m->pending = nullptr;
}

void qrts_qsort_vyl_gen_yielding(Sint* budget, void** state, void* extra, QrtsYieldAllocFn alloc,
                                 QrtsYieldFreeFn free, void* alloc_ctx, size_t frame_size, void* frame, void* base,
                                 size_t count, size_t size, QrtsQsortCompareFn compare)
{
    QRTS_ASSERT(size % sizeof(Uint64) == 0);
    QRTS_ASSERT(*state == nullptr);
    QsortMachine m = {};
    m.size = size;
    m.compare = compare;
    m.alloc = alloc;
    m.free = free;
    m.alloc_ctx = alloc_ctx;
    m.cur = QsortPart{(byte*)base, count, qsort_first_seed(count)};
    if (qsort_run(&m, budget)) {
        qsort_machine_release(&m);
        return;
    }
    QsortYieldState* st = (QsortYieldState*)alloc(sizeof(QsortYieldState), alloc_ctx);
    st->m = m;
    *state = st;
}

void qrts_qsort_vyl_gen_continue(Sint* budget, void** state, void* extra)
{
    QsortYieldState* st = (QsortYieldState*)*state;
    if (!st)
        QRTS_INTERNAL_ERROR("resuming a yielding sort that has finished");
    if (!qsort_run(&st->m, budget))
        return;
    *state = nullptr;
    qrts_qsort_vyl_gen_destroy(st);
}

void qrts_qsort_vyl_gen_destroy(void* state)
{
    QsortYieldState* st = (QsortYieldState*)state;
    QsortMachine m = st->m;
    qsort_machine_release(&m);
    m.free(st, m.alloc_ctx);
}
