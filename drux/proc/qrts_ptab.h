// The process and port tables: one fixed array of 2^B slots (B at most 27)
// per table, identifiers handed out so that the slot of an identifier is in
// its low bits, lookup by identifier without a lock, and listings of the
// whole table that yield (drux/proc/qrts_ptab_list.h).
//
// Words used throughout:
//   data    an element's 60-bit sequence value. Its low B bits, shuffled,
//           give its slot; the bits above are a serial that grows each time
//           the slot is reused.
//   number  bits 4-63 of the element's identifier term (internal_pid_data
//           and internal_port_data read them): the data with its low B bits
//           replaced by the slot index, so that slot = number & (max - 1).
// The shuffle spreads consecutive data over different cache lines (8 slots
// share one): slot = (data mod L) * 8 + (data / L) mod (max / L), with L =
// max / 8 lines (1 when max < 8).
//
// Lookups read a slot with acquire order and compare the element's id with
// the identifier sought; any other content means the identifier is dead.
// Insertions and deletions run in parallel under the table lock taken for
// reading and change slots, counters and the free-id ring only atomically;
// listings, deletions while a listing runs, and the debug operations take it
// for writing.
#pragma once

#include "drux/code/qrts_code_deps.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_local_ids.h"
#include "drux/term/qrts_utils.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthr_mutex.h"

#define QRTS_PTAB_MAX_SIZE ((Uint)1 << 27)
#define QRTS_PTAB_DATA_MASK ((Uint64(1) << 60) - 1)
// Never given to a live element: the invalid element's data.
#define QRTS_PTAB_INVALID_DATA QRTS_PTAB_DATA_MASK

// The common head of a process and a port.
struct QrtsPTabElement {
    Term id;
    union {
        qthr_atomic atmc;  // tables with atomic counts (the process table)
        Sint sint;
    } refc;
    qthr_atomic timer;
    union {
        // While in the table: the table's interval at insertion, followed in
        // the element by fields of its owner.
        Uint64 started_interval;
        // After deletion: the record through which its release is scheduled.
        QrtsThrPrgrLaterOp release;
    } u;
};

// A record of an element deleted while a listing runs, or (ix -1) the
// marker of a listing, in the table's deleted list.
struct QrtsPTabDeletedElement {
    QrtsPTabDeletedElement* next;
    QrtsPTabDeletedElement* prev;
    Sint32 ix;
    union {
        Term id;          // a deleted element's identifier
        Uint64 interval;  // a marker: the interval at which its listing started
    } u;
    Uint64 inserted;  // the element's started interval
    Uint64 deleted;   // the table's interval at the deletion
};

typedef void (*QrtsPTabElementInit)(void* arg, Uint64 data);

struct QrtsPTab {
    // Extremely-frequent-read kind: insertions and deletions read-lock it.
    qthr_rwmutex lock;
    QrtsInterval interval;  // stepped by listings; elements are stamped with it
    // Kept while a listing runs (write lock); empty otherwise.
    QrtsPTabDeletedElement* deleted_first;
    QrtsPTabDeletedElement* deleted_last;
    Uint32 chunks;  // (max - 1) / 1000 + 1

    // Written by every insertion and deletion.
    struct QRTS_CACHE_ALIGNED {
        qthr_atomic last_data;  // counter mode: the last data handed out
        qthr_atomic32 count;    // elements (and the invalid element of a full-size table)
        qthr_atomic32 aidx;     // free-list mode: ring position last taken from
        qthr_atomic32 fidx;     // free-list mode: ring position last refilled
    } counters;

    // Fixed at creation.
    struct QRTS_CACHE_ALIGNED {
        qthr_atomic* tab;  // max element pointers; 0 = empty
        // Free-list mode: max data values, ring position i at the shuffled
        // position of i; null in counter mode. Each entry holds its data XOR
        // i, so that the fresh all-zero ring reads as data i at position i.
        qthr_atomic* free_id_data;
        Uint32 max;
        QrtsPTabIdCoding id;
        QrtsPTabElement* invalid_element;
        Uint64 invalid_data;
        void (*release_element)(void*);  // null: the owner frees deleted elements
        Uint32 element_size;
        int atomic_refc;
    } fixed;
};

// Appends a record (a deletion or a listing's marker) to the deleted list;
// the write lock is held.
QRTS_FORCE_INLINE void qrts_ptab_deleted_append(QrtsPTab* t, QrtsPTabDeletedElement* rec)
{
    rec->next = nullptr;
    rec->prev = t->deleted_last;
    if (t->deleted_last)
        t->deleted_last->next = rec;
    else
        t->deleted_first = rec;
    t->deleted_last = rec;
}

// Written when the tables are created at start-up, read without locks after.
extern QrtsPTab qrts_proc;
extern QrtsPTab qrts_port;

QRTS_FORCE_INLINE Uint qrts_ptab_data2pix(const QrtsPTab* t, Uint64 data) { return qrts_id_data2pix(&t->fixed.id, data); }

// The data of an identifier's number, and back.
QRTS_FORCE_INLINE Uint64 qrts_ptab_number2data(const QrtsPTab* t, Uint number)
{
    return qrts_id_number2data(&t->fixed.id, number);
}

QRTS_FORCE_INLINE Uint qrts_ptab_data2number(const QrtsPTab* t, Uint64 data)
{
    return (data & ~t->fixed.id.pix_mask) | qrts_ptab_data2pix(t, data);
}

// The slot of a pid or port identifier.
QRTS_FORCE_INLINE Uint qrts_ptab_id2pix(const QrtsPTab* t, Term id)
{
    return (id >> TAG_IMMED1_SIZE) & t->fixed.id.pix_mask;
}

QRTS_FORCE_INLINE QrtsPTabElement* qrts_ptab_pix2intptr_acqb(const QrtsPTab* t, Uint pix)
{
    // Acquire: an element is published with a release store only after its
    // owner initialised it.
    return (QrtsPTabElement*)qthr_atomic_read_acqb(&t->fixed.tab[pix]);
}

// The live element with identifier id, or null.
QRTS_FORCE_INLINE QrtsPTabElement* qrts_ptab_lookup(const QrtsPTab* t, Term id)
{
    QrtsPTabElement* el = qrts_ptab_pix2intptr_acqb(t, qrts_ptab_id2pix(t, id));
    return el && el->id == id ? el : nullptr;
}

QRTS_FORCE_INLINE Uint32 qrts_ptab_max(const QrtsPTab* t) { return t->fixed.max; }

QRTS_FORCE_INLINE Sint32 qrts_ptab_count(QrtsPTab* t)
{
    // No barrier: a count, ordered with nothing.
    return qthr_atomic32_read(&t->counters.count);
}

// The table's size: size rounded up to a power of two, at most
// QRTS_PTAB_MAX_SIZE.
Uint32 qrts_ptab_size_to_max(Sint size);

// Creates the table: max slots for `size`, all empty; counter mode
// ("legacy") or the free-id ring; with max = QRTS_PTAB_MAX_SIZE the invalid
// element occupies the slot of the invalid data and counts as one element.
// release_element, when given, frees deleted elements after thread progress.
// The coding is copied to *published when given (the term layer's copy,
// drux/term/qrts_local_ids.h). Failing to get the table's memory is
// reported as out of memory of `type`.
void qrts_ptab_init_table(QrtsPTab* t, QrtsAlcType type, void (*release_element)(void*),
                          QrtsPTabElement* invalid_element, Sint size, Uint element_size, const char* name,
                          int legacy, int atomic_refc, QrtsPTabIdCoding* published);

// Inserts el: init(arg, data) must write its identifier (the number of the
// data, tagged) and initialise it; the table then sets the count to 1 and
// publishes it. 1 when inserted, 0 when the table is full (nothing changed).
int qrts_ptab_new_element(QrtsPTab* t, QrtsPTabElement* el, void* arg, QrtsPTabElementInit init);

// Removes el; its slot is empty on return.
void qrts_ptab_delete_element(QrtsPTab* t, QrtsPTabElement* el);

// Debug support of next_pid/next_port: with set, makes data the next one
// handed out where possible. Returns the data the next insertion takes, or
// -1 when the table is full.
Sint64 qrts_ptab_test_next_id(QrtsPTab* t, int set, Uint64 data);

// Bytes counted for the table in memory statistics.
Uint qrts_ptab_mem_size(QrtsPTab* t);
int qrts_ptab_initialized(QrtsPTab* t);
