// The catch table.
#include "drux/code/drux_catches.h"

#include <cstring>

#include "drux/code/qrts_code_ix.h"
#include "drux/mem/qrts_alloc.h"
#include "sys/posix/qrts_exit.h"

#define DRUX_CATCHES_INITIAL_CAPACITY 1024

// Invariants: every index below high_mark has been handed out at least
// once and is either in some module's chain or on the free list; indexes
// from high_mark to capacity have never been handed out. Only the staging
// table changes, by the holder of the code permissions (delmod changes the
// table it is given, under the modification permission); readers use the
// active table without a lock, and reused entries are ones no running code
// can hold.
struct DruxCatchTable {
    int free_list;  // head of the free list, -1 when empty
    int high_mark;
    int capacity;
    DruxCatchEntry* entries;
};

static DruxCatchTable catch_tables[QRTS_NUM_CODE_IX];

static void free_array_unless_used(DruxCatchEntry* entries)
{
    for (const DruxCatchTable& t : catch_tables)
        if (t.entries == entries)
            return;
    qrts_free(QRTS_ALC_T_CATCHES, entries);
}

void drux_catches_init(void)
{
    auto* entries =
        (DruxCatchEntry*)qrts_alloc(QRTS_ALC_T_CATCHES, sizeof(DruxCatchEntry) * DRUX_CATCHES_INITIAL_CAPACITY);
    for (DruxCatchTable& t : catch_tables) {
        t.free_list = -1;
        t.high_mark = 0;
        t.capacity = DRUX_CATCHES_INITIAL_CAPACITY;
        t.entries = entries;
    }
}

void drux_catches_start_staging(void)
{
    DruxCatchTable* staging = &catch_tables[qrts_staging_code_ix()];
    DruxCatchEntry* previous = staging->entries;
    *staging = catch_tables[qrts_active_code_ix()];
    free_array_unless_used(previous);
}

void drux_catches_end_staging(int commit) {}

int drux_catches_cons(const void* handler, int next, DruxCatchEntry** entry)
{
    DruxCatchTable* t = &catch_tables[qrts_staging_code_ix()];
    int ix = t->free_list;
    if (ix >= 0) {
        t->free_list = t->entries[ix].next;
    } else {
        ix = t->high_mark++;
        if (ix == t->capacity) {
            DruxCatchEntry* previous = t->entries;
            auto* entries =
                (DruxCatchEntry*)qrts_alloc(QRTS_ALC_T_CATCHES, sizeof(DruxCatchEntry) * 2 * (Uint)t->capacity);
            memcpy(entries, previous, sizeof(DruxCatchEntry) * (Uint)t->capacity);
            t->entries = entries;
            free_array_unless_used(previous);
            t->capacity *= 2;
        }
    }
    t->entries[ix].handler = handler;
    t->entries[ix].next = next;
    if (entry)
        *entry = &t->entries[ix];
    return ix;
}

static const void* catches_car(const DruxCatchTable* t, unsigned ix)
{
    if (ix >= (unsigned)t->capacity)
        qrts_exit(QRTS_EXIT_ERROR, "drux_catches_car: index %#x is out of range\r\n", ix);
    return t->entries[ix].handler;
}

const void* drux_catches_car(unsigned ix) { return catches_car(&catch_tables[qrts_active_code_ix()], ix); }

const void* drux_catches_car_staging(unsigned ix) { return catches_car(&catch_tables[qrts_staging_code_ix()], ix); }

void drux_catches_delmod(int head, const void* code, Uint size, unsigned code_ix)
{
    DruxCatchTable* t = &catch_tables[code_ix];
    const char* start = (const char*)code;
    const char* end = start + size;
    for (int ix = head; ix != -1;) {
        if ((unsigned)ix >= (unsigned)t->capacity)
            qrts_exit(QRTS_EXIT_ERROR, "drux_catches_delmod: index %#x is out of range\r\n", ix);
        DruxCatchEntry* e = &t->entries[ix];
        const char* handler = (const char*)e->handler;
        if (handler < start || handler >= end)
            qrts_exit(QRTS_EXIT_ERROR, "drux_catches_delmod: item %#x has cp %p which is not in module's range [%p,%p[\r\n",
                      ix, handler, start, end);
        const int next = e->next;
        e->handler = nullptr;
        e->next = t->free_list;
        t->free_list = ix;
        ix = next;
    }
}
