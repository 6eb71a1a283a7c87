// The generic hash table: a chained table of objects found by a key, its
// behaviour given by a record of callbacks. Used by the atom table, the
// magic-reference tables, the code tables, the registry, the node tables and
// others.
//
// Every stored object begins with a HashBucket. A lookup is given a
// "template": an object of the stored type (or one with the same leading
// fields) that holds the key; the callbacks read the key from templates and
// stored objects alike.
//
// The table never locks: each user guards its table with its own lock and
// calls these operations under it (lookups as readers, changes as writer).
#pragma once

#include <cstddef>

#include "base/qrts_base.h"
#include "base/qrts_print_target.h"
#include "drux/mem/qrts_alloc.h"

typedef Uint64 HashValue;

// The prefix of every stored object. hvalue is the object's hash, stored at
// insertion: chain walks compare it before calling cmp, and rehashing moves
// objects by it without calling the hash callback again.
struct HashBucket {
    HashBucket* next;  // next object of the same bucket, null at the end
    HashValue hvalue;
};

typedef HashValue (*HashFn)(void* tmpl);
// 0 when the template and the stored object are equal, anything else when not.
// Called only for stored objects whose hvalue equals the template's hash.
typedef int (*HashCmpFn)(void* tmpl, void* obj);
// Makes the stored object for a template that is not in the table yet (it may
// return the template itself when the caller allocated the object already).
typedef void* (*HashAllocFn)(void* tmpl);
typedef void (*HashFreeFn)(void* obj);
// Bucket arrays (and the table record of hash_new). The runtime's callbacks
// end the runtime when memory runs out, so the table never sees a failure.
typedef void* (*HashMetaAllocFn)(QrtsAlcType type, size_t size);
typedef void (*HashMetaFreeFn)(QrtsAlcType type, void* ptr);
// Prints statistics, as qrts_print does.
typedef int (*HashMetaPrintFn)(PrintTarget to, void* to_arg, const char* format, ...);

struct HashFunctions {
    HashFn hash;
    HashCmpFn cmp;
    HashAllocFn alloc;
    HashFreeFn free;
    HashMetaAllocFn meta_alloc;
    HashMetaFreeFn meta_free;
    HashMetaPrintFn meta_print;
};

// Invariants:
//  - the table has 2^(64 - shift) buckets, at least 2 and never fewer than at
//    initialisation (shift <= max_shift);
//  - every stored object is on the chain of the bucket of its hvalue, and on
//    no other chain; nobjs counts them;
//  - the table doubles when nobjs rises above grow_threshold (1.6 objects per
//    bucket) and halves when it drops below shrink_threshold (0.2 per
//    bucket), which is -1 while the table has its initial size.
struct HashTable {
    HashFunctions fun;
    int is_allocated;  // 1 when hash_new allocated this record
    QrtsAlcType meta_alloc_type;
    const char* name;  // static text naming the table in statistics
    int shift;
    int max_shift;
    int shrink_threshold;
    int grow_threshold;
    int nobjs;
    HashBucket** bucket;
};

struct HashInfo {
    const char* name;
    int size;   // buckets
    int used;   // non-empty buckets
    int objs;   // stored objects
    int depth;  // longest chain
};

HashTable* hash_init(QrtsAlcType type, HashTable* h, const char* name, int size, HashFunctions fun);
HashTable* hash_new(QrtsAlcType type, const char* name, int size, HashFunctions fun);
// Frees every object through the free callback, then the buckets, then the
// record when hash_new made it.
void hash_delete(HashTable* h);

void* hash_get(HashTable* h, void* tmpl);
// The stored object equal to the template, or the new object made by alloc.
void* hash_put(HashTable* h, void* tmpl);
// Unlinks and frees the object equal to the template; returns the template,
// or null when there was none.
void* hash_erase(HashTable* h, void* tmpl);
// Unlinks the object equal to the template without freeing it and returns it.
void* hash_remove(HashTable* h, void* tmpl);
// Calls func(object, arg) for every object, bucket by bucket, each chain from
// its head. func must not unlink or free the object it is given.
void hash_foreach(HashTable* h, void (*func)(void* obj, void* arg), void* arg);

void hash_get_info(HashInfo* hi, HashTable* h);
// Prints the table's statistics through its meta_print callback.
void hash_info(PrintTarget to, void* to_arg, HashTable* h);
// Bytes used by the table structure (record, name, buckets).
int hash_table_sz(HashTable* h);

// The number of buckets.
inline int hash_table_size(const HashTable* h) { return 1 << (64 - h->shift); }
