// The generic chained hash table.
#include "drux/term/qrts_hash.h"

#include <cstring>

// Fibonacci hashing of a hash value into one of 2^(64 - shift) buckets: the
// xor folds the high bits down first, so that hash functions whose entropy
// sits in the low bits still spread over the buckets.
static inline Uint hash_bucket_ix(const HashTable* h, HashValue hval)
{
    // The product is 64 bits wide, so shifting by s leaves 64 - s bits, just enough to number the
    // buckets: with s = 57 the index runs from 0 to 127.
    const int s = h->shift;
    return ((hval ^ (hval >> s)) * UINT64_C(0x9E3779B97F4A7C15)) >> s;
}

static HashBucket** hash_alloc_buckets(HashTable* h, int nbuckets)
{
    const size_t sz = sizeof(HashBucket*) * (size_t)nbuckets;
    HashBucket** b = (HashBucket**)h->fun.meta_alloc(h->meta_alloc_type, sz);
    memset((void*)b, 0, sz);
    return b;
}

static void hash_set_thresholds(HashTable* h)
{
    const int nbuckets = hash_table_size(h);
    // 128 buckets grow above 204 objects and, if the table started smaller, shrink below 25. After
    // growth to 256 the shrink limit is 51, far under the 205 objects present, so one insertion
    // and removal cannot make the table flip back and forth.
    h->shrink_threshold = h->shift < h->max_shift ? nbuckets / 5 : -1;
    h->grow_threshold = (int)((8 * (Sint)nbuckets) / 5);
}

HashTable* hash_init(QrtsAlcType type, HashTable* h, const char* name, int size, HashFunctions fun)
{
    // Each step down doubles the table until it has at least size buckets: size 100 ends at shift
    // 57, 128 buckets. A zero or negative size keeps 2.
    int shift = 63;  // 2 buckets
    while (shift > 1 && (Uint(1) << (64 - shift)) < (Uint)(size < 0 ? 0 : size))
        shift--;

    h->fun = fun;
    h->is_allocated = 0;
    h->meta_alloc_type = type;
    h->name = name;
    h->shift = shift;
    h->max_shift = shift;
    h->nobjs = 0;
    hash_set_thresholds(h);
    h->bucket = hash_alloc_buckets(h, hash_table_size(h));
    return h;
}

HashTable* hash_new(QrtsAlcType type, const char* name, int size, HashFunctions fun)
{
    HashTable* h = (HashTable*)fun.meta_alloc(type, sizeof(HashTable));
    hash_init(type, h, name, size, fun);
    // hash_init cleared the flag, so it is set afterwards; hash_delete reads it to decide whether
    // to free the record.
    h->is_allocated = 1;
    return h;
}

void hash_delete(HashTable* h)
{
    const int nbuckets = hash_table_size(h);
    for (int i = 0; i < nbuckets; i++) {
        HashBucket* b = h->bucket[i];
        while (b) {
            HashBucket* next = b->next;
            h->fun.free(b);
            b = next;
        }
    }
    h->fun.meta_free(h->meta_alloc_type, h->bucket);
    if (h->is_allocated)
        h->fun.meta_free(h->meta_alloc_type, h);
}

// Doubles (grow) or halves the bucket array and moves every object to the
// head of its new chain by its stored hash value.
static void hash_rehash(HashTable* h, bool grow)
{
    if (!grow && h->shift == h->max_shift)
        return;
    const int old_nbuckets = hash_table_size(h);
    HashBucket** old = h->bucket;

    h->shift += grow ? -1 : 1;
    h->bucket = hash_alloc_buckets(h, hash_table_size(h));
    for (int i = 0; i < old_nbuckets; i++) {
        HashBucket* b = old[i];
        while (b) {
            HashBucket* next = b->next;
            Uint ix = hash_bucket_ix(h, b->hvalue);
            b->next = h->bucket[ix];
            h->bucket[ix] = b;
            b = next;
        }
    }
    h->fun.meta_free(h->meta_alloc_type, old);
    hash_set_thresholds(h);
}

void* hash_get(HashTable* h, void* tmpl)
{
    const HashValue hval = h->fun.hash(tmpl);
    for (HashBucket* b = h->bucket[hash_bucket_ix(h, hval)]; b; b = b->next) {
        if (b->hvalue == hval && h->fun.cmp(tmpl, b) == 0)
            return b;
    }
    return nullptr;
}

void* hash_put(HashTable* h, void* tmpl)
{
    const HashValue hval = h->fun.hash(tmpl);
    HashBucket** head = &h->bucket[hash_bucket_ix(h, hval)];
    for (HashBucket* b = *head; b; b = b->next) {
        if (b->hvalue == hval && h->fun.cmp(tmpl, b) == 0)
            return b;
    }

    // head still points into the bucket array, so the alloc callback must not change this table: a
    // rehash would free that array.
    HashBucket* obj = (HashBucket*)h->fun.alloc(tmpl);
    obj->hvalue = hval;
    obj->next = *head;
    *head = obj;
    // Checked after linking, so the new object moves with the rest. Rehashing changes links but
    // not addresses, so obj stays valid. A table of 2 buckets has a limit of 3 and grows at its
    // fourth object.
    if (++h->nobjs > h->grow_threshold)
        hash_rehash(h, true);
    return obj;
}

// Unlinks the object equal to the template and returns it (null when absent).
static HashBucket* hash_unlink(HashTable* h, void* tmpl)
{
    const HashValue hval = h->fun.hash(tmpl);
    // link addresses the pointer that leads to the object, the bucket head or a next field, so the
    // first object needs no special case.
    for (HashBucket** link = &h->bucket[hash_bucket_ix(h, hval)]; *link; link = &(*link)->next) {
        HashBucket* b = *link;
        if (b->hvalue == hval && h->fun.cmp(tmpl, b) == 0) {
            *link = b->next;
            h->nobjs--;
            return b;
        }
    }
    return nullptr;
}

void* hash_erase(HashTable* h, void* tmpl)
{
    HashBucket* b = hash_unlink(h, tmpl);
    if (!b)
        return nullptr;
    // If the caller passed the stored object itself as the template, the pointer returned below is
    // a mere sign of success and must not be read once the callback has released it.
    h->fun.free(b);
    if (h->nobjs < h->shrink_threshold)
        hash_rehash(h, false);
    return tmpl;
}

void* hash_remove(HashTable* h, void* tmpl)
{
    // The object keeps its old next and hvalue; freeing it is now the caller's job.
    HashBucket* b = hash_unlink(h, tmpl);
    if (b && h->nobjs < h->shrink_threshold)
        hash_rehash(h, false);
    return b;
}

void hash_foreach(HashTable* h, void (*func)(void* obj, void* arg), void* arg)
{
    const int nbuckets = hash_table_size(h);
    for (int i = 0; i < nbuckets; i++) {
        // next is read after func returns. func must not add or remove other objects either, since
        // a rehash would move chains and change the bucket count under the loop.
        for (HashBucket* b = h->bucket[i]; b; b = b->next)
            func(b, arg);
    }
}

void hash_get_info(HashInfo* hi, HashTable* h)
{
    const int nbuckets = hash_table_size(h);
    int used = 0, objs = 0, depth = 0;
    for (int i = 0; i < nbuckets; i++) {
        int len = 0;
        for (HashBucket* b = h->bucket[i]; b; b = b->next)
            len++;
        used += len > 0;
        objs += len;
        if (len > depth)
            depth = len;
    }
    hi->name = h->name;
    hi->size = nbuckets;
    hi->used = used;
    hi->objs = objs;
    hi->depth = depth;
}

void hash_info(PrintTarget to, void* to_arg, HashTable* h)
{
    HashInfo hi;
    hash_get_info(&hi, h);
    h->fun.meta_print(to, to_arg, "=hash_table:%s\n", hi.name);
    h->fun.meta_print(to, to_arg, "size: %d\n", hi.size);
    h->fun.meta_print(to, to_arg, "used: %d\n", hi.used);
    h->fun.meta_print(to, to_arg, "objs: %d\n", hi.objs);
    h->fun.meta_print(to, to_arg, "depth: %d\n", hi.depth);
}

int hash_table_sz(HashTable* h)
{
    return (int)(sizeof(HashTable) + strlen(h->name) + 1 + sizeof(HashBucket*) * (size_t)hash_table_size(h));
}
