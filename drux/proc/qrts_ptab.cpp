// The process and port tables: creation, insertion, deletion and the debug
// operations on identifiers. The listings are in drux/proc/qrts_ptab_list.cpp.
//
// The slot array and the free-id ring are one mapping of fresh pages, which
// read as zero: an empty slot array, and (each ring entry being stored XOR
// its position) a ring that holds data i at position i. So a table costs
// memory only as its slots and ring entries are used; one sized for 2^27
// elements does not commit its 2 GiB at start. (Allocating and filling the
// arrays would touch every page at once.)
#include "drux/proc/qrts_ptab.h"

#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_mmap.h"
#include "sys/posix/qrts_exit.h"

QrtsPTab qrts_proc QRTS_LOW_WRITE;
QrtsPTab qrts_port QRTS_LOW_WRITE;

// Tries of a counter-mode insertion under the read lock before it takes the
// write lock and searches without limit.
#define PTAB_COUNTER_TRIES 1000

// ---------------------------------------------------------------------------
// The free-id ring

static qthr_atomic* ring_entry(QrtsPTab* t, Uint32 pos)
{
    return &t->fixed.free_id_data[qrts_ptab_data2pix(t, pos & t->fixed.id.pix_mask)];
}

static Uint64 ring_key(QrtsPTab* t, Uint32 pos) { return pos & t->fixed.id.pix_mask; }

// The data at ring position pos, leaving it empty.
static Uint64 ring_take(QrtsPTab* t, Uint32 pos)
{
    Uint64 key = ring_key(t, pos);
    // No barrier: the exchange hands over a number; the element is published
    // by its slot store.
    return (Uint64)qthr_atomic_xchg(ring_entry(t, pos), (Sint)(t->fixed.invalid_data ^ key)) ^ key;
}

// Puts data at ring position pos when that position is empty.
static bool ring_refill(QrtsPTab* t, Uint32 pos, Uint64 data)
{
    Uint64 key = ring_key(t, pos);
    Sint empty = (Sint)(t->fixed.invalid_data ^ key);
    // No barrier: as in ring_take.
    return qthr_atomic_cmpxchg(ring_entry(t, pos), (Sint)(data ^ key), empty) == empty;
}

static void ring_store(QrtsPTab* t, Uint32 pos, Uint64 data)
{
    // No barrier: written under the write lock.
    qthr_atomic_set(ring_entry(t, pos), (Sint)(data ^ ring_key(t, pos)));
}

static Uint64 ring_read(QrtsPTab* t, Uint32 pos)
{
    // No barrier: read under the write lock.
    return (Uint64)qthr_atomic_read(ring_entry(t, pos)) ^ ring_key(t, pos);
}

// The data after data that may be handed out: masked to 60 bits, stepping
// over the invalid data to the same slot's next serial.
static Uint64 valid_data(QrtsPTab* t, Uint64 data)
{
    data &= QRTS_PTAB_DATA_MASK;
    if (data == t->fixed.invalid_data)
        data = (data + t->fixed.max) & QRTS_PTAB_DATA_MASK;
    return data;
}

// ---------------------------------------------------------------------------
// Creation

Uint32 qrts_ptab_size_to_max(Sint size)
{
    Uint32 max = 1;
    while ((Sint)max < size && max < QRTS_PTAB_MAX_SIZE)
        max <<= 1;
    return max;
}

static unsigned log2_of(Uint32 v)
{
    unsigned bits = 0;
    while (((Uint32)1 << bits) < v)
        bits++;
    return bits;
}

void qrts_ptab_init_table(QrtsPTab* t, QrtsAlcType type, void (*release_element)(void*),
                          QrtsPTabElement* invalid_element, Sint size, Uint element_size, const char* name,
                          int legacy, int atomic_refc, QrtsPTabIdCoding* published)
{
    const qthr_rwmutex_opt opt = {QTHR_RWMUTEX_TYPE_EXTREMELY_FREQUENT_READ, QTHR_RWMUTEX_LONG_LIVED, -1, -1,
                                  QTHR_LOCK_RANK_PTAB};
    int res = qthr_rwmutex_init_opt(&t->lock, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize rwmutex");

    Uint32 max = qrts_ptab_size_to_max(size);
    Uint32 lines = max < 8 ? 1 : max / 8;
    t->fixed.max = max;
    t->fixed.id.pix_mask = max - 1;
    t->fixed.id.line_mask = lines - 1;
    t->fixed.id.in_line_mask = max / lines - 1;
    t->fixed.id.line_shift = 3;
    t->fixed.id.in_line_shift = log2_of(lines);
    if (published)
        *published = t->fixed.id;
    t->fixed.invalid_element = invalid_element;
    t->fixed.invalid_data = QRTS_PTAB_INVALID_DATA;
    t->fixed.release_element = release_element;
    t->fixed.element_size = (Uint32)element_size;
    t->fixed.atomic_refc = atomic_refc;

    Uint bytes = (Uint)max * sizeof(qthr_atomic) * (legacy ? 1 : 2);
    Uint got = bytes;
    void* mem = qrts_mmap(&qrts_dflt_mmapper, QRTS_MMAPFLG_OS_ONLY, &got);
    if (!mem)
        qrts_alloc_n_enomem(qrts_alc_type_number(type), bytes);
    t->fixed.tab = (qthr_atomic*)mem;
    t->fixed.free_id_data = legacy ? nullptr : t->fixed.tab + max;

    // No barriers: the table is shared only after start-up has created it.
    qthr_atomic32_init(&t->counters.count, 0);
    qthr_atomic_init(&t->counters.last_data, -1);  // the first data tried is 0
    qthr_atomic32_init(&t->counters.aidx, -1);
    qthr_atomic32_init(&t->counters.fidx, -1);
    qrts_interval_init(&t->interval);
    t->deleted_first = t->deleted_last = nullptr;
    t->chunks = (max - 1) / 1000 + 1;

    if (max == QRTS_PTAB_MAX_SIZE) {
        // The invalid data's slot is the last one; the invalid element holds
        // it for good, and the ring never offers the data of that slot.
        Uint pix = qrts_ptab_data2pix(t, t->fixed.invalid_data);
        qthr_atomic_init(&t->fixed.tab[pix], (Sint)invalid_element);
        qthr_atomic32_init(&t->counters.count, 1);
        if (!legacy)
            ring_store(t, max - 1, t->fixed.invalid_data);
    }
}

// ---------------------------------------------------------------------------
// Insertion and deletion

// Counter mode: reserves the first free slot after the last data handed out
// (by storing the invalid element in it); up to `tries` attempts, no limit
// when tries is 0. The data, or the invalid data when none was found.
static Uint64 counter_reserve(QrtsPTab* t, int tries)
{
    // Acquire: slots reserved for data up to the value read are seen taken.
    Uint64 ld = (Uint64)qthr_atomic_read_acqb(&t->counters.last_data);
    for (int n = 0; tries == 0 || n < tries; n++) {
        ld++;
        Uint64 data = ld & QRTS_PTAB_DATA_MASK;
        qthr_atomic* slot = &t->fixed.tab[qrts_ptab_data2pix(t, data)];
        // No barrier on the first look; the reservation is a plain swap
        // (the element is published later with a release store).
        if (qthr_atomic_read(slot) != 0 || qthr_atomic_cmpxchg(slot, (Sint)t->fixed.invalid_element, 0) != 0)
            continue;
        if (data == t->fixed.invalid_data) {
            ld += t->fixed.max;
            data = ld & QRTS_PTAB_DATA_MASK;
        }
        // Advance last data unless another insertion moved it further
        // (compared over half the 64-bit range).
        Uint64 act = (Uint64)qthr_atomic_read(&t->counters.last_data);
        while ((Sint64)(ld - act) > 0) {
            // Release: the reservation is seen by whoever reads this value.
            Uint64 found = (Uint64)qthr_atomic_cmpxchg_relb(&t->counters.last_data, (Sint)ld, (Sint)act);
            if (found == act)
                break;
            act = found;
        }
        return data;
    }
    return t->fixed.invalid_data;
}

int qrts_ptab_new_element(QrtsPTab* t, QrtsPTabElement* el, void* arg, QrtsPTabElementInit init)
{
    qthr_rwmutex_rlock(&t->lock);
    bool write_locked = false;

    // No barrier: the count only bounds the number of elements.
    Sint32 count = qthr_atomic32_inc_read(&t->counters.count);
    while (count > (Sint32)t->fixed.max) {
        Sint32 act = qthr_atomic32_cmpxchg(&t->counters.count, count - 1, count);
        if (act == count) {
            qthr_rwmutex_runlock(&t->lock);
            return 0;
        }
        count = act;
    }

    el->u.started_interval = qrts_current_interval_nob(&t->interval);

    Uint64 data;
    if (t->fixed.free_id_data) {
        do {
            // No barrier: positions are handed out; the ring entry decides.
            Uint32 pos = (Uint32)qthr_atomic32_inc_read(&t->counters.aidx);
            data = ring_take(t, pos);
        } while (data == t->fixed.invalid_data);
    } else {
        data = counter_reserve(t, PTAB_COUNTER_TRIES);
        if (data == t->fixed.invalid_data) {
            qthr_rwmutex_runlock(&t->lock);
            qthr_rwmutex_rwlock(&t->lock);
            write_locked = true;
            data = counter_reserve(t, 0);
        }
    }

    init(arg, data);
    if (t->fixed.atomic_refc)
        qthr_atomic_init(&el->refc.atmc, 1);  // published by the release below
    else
        el->refc.sint = 1;
    // Release: the element is complete before anyone can find it.
    qthr_atomic_set_relb(&t->fixed.tab[qrts_ptab_data2pix(t, data)], (Sint)el);

    if (write_locked)
        qthr_rwmutex_rwunlock(&t->lock);
    else
        qthr_rwmutex_runlock(&t->lock);
    return 1;
}

void qrts_ptab_delete_element(QrtsPTab* t, QrtsPTabElement* el)
{
    Uint pix = qrts_ptab_id2pix(t, el->id);
    Uint64 data = qrts_ptab_number2data(t, el->id >> TAG_IMMED1_SIZE);

    // A listing in progress wants a record of the deletion, which needs the
    // write lock.
    qthr_rwmutex_rlock(&t->lock);
    bool write_locked = t->deleted_first != nullptr;
    if (write_locked) {
        qthr_rwmutex_runlock(&t->lock);
        qthr_rwmutex_rwlock(&t->lock);
    }

    // Release: what the owner did with the element stays before the slot
    // can be reused.
    qthr_atomic_set_relb(&t->fixed.tab[pix], 0);

    if (t->fixed.free_id_data) {
        Uint64 next = valid_data(t, data + t->fixed.max);
        Uint32 pos;
        do {
            // No barrier: as in the insertion.
            pos = (Uint32)qthr_atomic32_inc_read(&t->counters.fidx);
        } while (!ring_refill(t, pos, next));
    }

    qthr_atomic32_dec(&t->counters.count);  // no barrier: a count

    QrtsPTabDeletedElement* rec = nullptr;
    if (write_locked && t->deleted_first) {
        rec = (QrtsPTabDeletedElement*)qrts_alloc(QRTS_ALC_T_PTAB_LIST_DELETED_EL, sizeof(*rec));
        rec->ix = (Sint32)pix;
        rec->u.id = el->id;
        rec->inserted = el->u.started_interval;
        rec->deleted = qrts_current_interval_nob(&t->interval);
        qrts_ptab_deleted_append(t, rec);
    }

    if (write_locked)
        qthr_rwmutex_rwunlock(&t->lock);
    else
        qthr_rwmutex_runlock(&t->lock);

    if (t->fixed.release_element)
        qrts_schedule_thr_prgr_later_cleanup_op(t->fixed.release_element, el, &el->u.release,
                                                t->fixed.element_size);
}

// ---------------------------------------------------------------------------
// Debug support and statistics

static bool slot_free(QrtsPTab* t, Uint64 data)
{
    // No barrier: under the write lock.
    return qthr_atomic_read(&t->fixed.tab[qrts_ptab_data2pix(t, data)]) == 0;
}

Sint64 qrts_ptab_test_next_id(QrtsPTab* t, int set, Uint64 data)
{
    Sint64 res;
    qthr_rwmutex_rwlock(&t->lock);
    Uint32 max = t->fixed.max;
    if (t->fixed.free_id_data) {
        Uint32 aidx = (Uint32)qthr_atomic32_read(&t->counters.aidx);
        if (set) {
            // The candidates from data + 1 whose slots are free go to the
            // positions the next insertions take; the rest of the ring up to
            // the allocation index is emptied.
            Uint32 pos = aidx;
            Uint64 cand = data;
            for (Uint32 n = 0; n < max; n++) {
                cand = valid_data(t, cand + 1);
                if (slot_free(t, cand))
                    ring_store(t, ++pos, cand);
            }
            qthr_atomic32_set(&t->counters.fidx, (Sint32)pos);
            for (Uint32 p = pos + 1; p != aidx + 1 + max; p++)
                ring_store(t, p, t->fixed.invalid_data);
        }
        Uint64 next = ring_read(t, aidx + 1);
        res = next == t->fixed.invalid_data ? -1 : (Sint64)next;
    } else {
        if (set)
            qthr_atomic_set(&t->counters.last_data, (Sint)valid_data(t, data));
        Uint64 ld = (Uint64)qthr_atomic_read(&t->counters.last_data);
        res = -1;
        for (Uint32 n = 0; n < max; n++) {
            ld++;
            Uint64 cand = valid_data(t, ld);
            if (slot_free(t, cand)) {
                res = (Sint64)cand;
                break;
            }
        }
    }
    qthr_rwmutex_rwunlock(&t->lock);
    return res;
}

Uint qrts_ptab_mem_size(QrtsPTab* t) { return (Uint)t->fixed.max * (t->fixed.free_id_data ? 12 : 8); }

int qrts_ptab_initialized(QrtsPTab* t) { return t->fixed.tab != nullptr; }
