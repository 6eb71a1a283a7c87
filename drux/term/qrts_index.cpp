// The index table.
#include "drux/term/qrts_index.h"

#include "drux/mem/qrts_alloc.h"
#include "sys/posix/qrts_exit.h"

IndexTable* qrts_index_init(QrtsAlcType type, IndexTable* t, const char* name, int size, int limit,
                            HashFunctions fun)
{
    hash_init(type, &t->htable, name, (int)((Sint)size * 3 / 4), fun);
    t->type = type;
    t->size = 0;
    t->limit = limit;
    t->entries.store(0, std::memory_order_relaxed);  // Relaxed: the table is not shared yet.
    const Uint nsegs = ((Uint)limit + QRTS_INDEX_SEG_MASK) >> QRTS_INDEX_SEG_BITS;
    t->seg_table = (IndexSlot***)qrts_alloc(type, sizeof(IndexSlot**) * nsegs);
    return t;
}

IndexSlot* index_put_entry(IndexTable* t, void* tmpl)
{
    IndexSlot* p = (IndexSlot*)hash_put(&t->htable, tmpl);
    if (p->index >= 0)
        return p;

    // Relaxed: only the writer (under the owner's lock) changes entries.
    const int ix = t->entries.load(std::memory_order_relaxed);
    // The limit is checked for every new entry, not only when a segment is
    // added: a limit that is not a multiple of the segment size still holds.
    if (ix >= t->limit)
        qrts_exit(QRTS_EXIT_DUMP, "no more index entries in %s (max=%d)\n", t->htable.name, t->limit);
    if (ix >= t->size) {
        t->seg_table[ix >> QRTS_INDEX_SEG_BITS] =
            (IndexSlot**)qrts_alloc(t->type, sizeof(IndexSlot*) * QRTS_INDEX_SEG_SIZE);
        t->size += QRTS_INDEX_SEG_SIZE;
    }
    p->index = ix;
    t->seg_table[ix >> QRTS_INDEX_SEG_BITS][ix & QRTS_INDEX_SEG_MASK] = p;
    // Release: the slot (and the object it points at, and a new segment)
    // must be visible before a lock-free reader can see the raised count.
    t->entries.store(ix + 1, std::memory_order_release);
    return p;
}

int index_get(IndexTable* t, void* tmpl)
{
    IndexSlot* p = (IndexSlot*)hash_get(&t->htable, tmpl);
    return p ? p->index : -1;
}

void index_erase_latest_from(IndexTable* t, Uint from)
{
    // Relaxed: called by the writer under the owner's lock.
    const Uint entries = (Uint)t->entries.load(std::memory_order_relaxed);
    if (from >= entries)
        return;
    // The stale slot pointers stay until the next entries overwrite them;
    // readers never look at or above entries.
    for (Uint ix = from; ix < entries; ix++)
        hash_erase(&t->htable, qrts_index_lookup(t, ix));
    // Relaxed: nothing newly written is published by lowering the count.
    t->entries.store((int)from, std::memory_order_relaxed);
}

void index_info(PrintTarget to, void* to_arg, IndexTable* t)
{
    hash_info(to, to_arg, &t->htable);
    qrts_print(to, to_arg, "=index_table:%s\n", t->htable.name);
    qrts_print(to, to_arg, "size: %d\n", t->size);
    qrts_print(to, to_arg, "limit: %d\n", t->limit);
    // Relaxed: statistics; the caller holds the owner's lock (or is writing a
    // crash dump and accepts a count that is a moment old).
    qrts_print(to, to_arg, "entries: %d\n", t->entries.load(std::memory_order_relaxed));
}

int index_table_sz(IndexTable* t)
{
    return hash_table_sz(&t->htable) + (int)(sizeof(IndexSlot*) * (size_t)t->size) +
           (int)(sizeof(IndexTable) - sizeof(HashTable));
}
