// The index table: a hash table that also numbers its entries. Every entry
// gets a permanent index (0, 1, 2, ... in order of insertion) that finds it
// again in constant time without the hash. Atoms, modules, exports and funs
// are numbered this way.
//
// Like the hash table, the index table never locks; its owner does. Two
// guarantees let readers that hold an index go without the owner's lock:
//  - segments and the segment array are never moved or freed, so a published
//    slot stays where it is for the life of the table;
//  - index_put_entry stores the new slot before it raises entries (with
//    release order), so a thread that reads entries (with acquire order) sees
//    every slot below it complete.
#pragma once

#include <atomic>

#include "drux/term/qrts_hash.h"

#define QRTS_INDEX_SEG_BITS 10
#define QRTS_INDEX_SEG_SIZE (1 << QRTS_INDEX_SEG_BITS)  // slots per segment
#define QRTS_INDEX_SEG_MASK (QRTS_INDEX_SEG_SIZE - 1)

// The prefix of every object stored in an IndexTable. The alloc callback
// must set index to -1: index_put_entry tells a new entry from an old one by it.
struct IndexSlot {
    HashBucket bucket;
    int index;
};

// Written only under the owner's write lock: everything but entries, which
// lock-free readers also read (see above).
struct IndexTable {
    HashTable htable;  // first: every hash operation applies to an IndexTable too
    QrtsAlcType type;  // memory type of the segments and the segment array
    int size;          // slots allocated so far, a multiple of QRTS_INDEX_SEG_SIZE
    int limit;         // the most entries the table may ever hold
    std::atomic<int> entries;  // number of entries, and the next index to give
    // ceil(limit / QRTS_INDEX_SEG_SIZE) segments, allocated one at a time;
    // the entry of index i is seg_table[i >> 10][i & 0x3FF].
    IndexSlot*** seg_table;
};

IndexTable* qrts_index_init(QrtsAlcType type, IndexTable* t, const char* name, int size, int limit,
                            HashFunctions fun);
// The slot of the entry equal to the template, numbered now when it is new.
// A new entry beyond the table's limit ends the runtime.
IndexSlot* index_put_entry(IndexTable* t, void* tmpl);
// The index of the entry equal to the template, or -1.
int index_get(IndexTable* t, void* tmpl);
// Erases the entries from index ix up (through the free callback) and makes
// ix the next index to give. Used to drop what an abandoned change added.
void index_erase_latest_from(IndexTable* t, Uint ix);
// Prints the hash and index statistics.
void index_info(PrintTarget to, void* to_arg, IndexTable* t);
// Bytes used by the table structure.
int index_table_sz(IndexTable* t);

// The slot of index ix, which must be below entries. Takes no lock.
inline IndexSlot* qrts_index_lookup(IndexTable* t, Uint ix)
{
    return t->seg_table[ix >> QRTS_INDEX_SEG_BITS][ix & QRTS_INDEX_SEG_MASK];
}

// The number of entries, for a reader that then reads slots below it.
inline int qrts_index_entries(const IndexTable* t)
{
    // Acquire: pairs with the release in index_put_entry, so every slot below
    // the value read is seen complete.
    return t->entries.load(std::memory_order_acquire);
}
