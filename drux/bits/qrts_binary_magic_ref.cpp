// The magic-reference tables: from the numbers of a magic reference to its
// MagicBinary, for as long as the binary lives.
//
// A magic reference that was printed or encoded and read back has only its
// numbers; the binary is found again through the table its numbers choose.
// A binary enters its table when its reference first leaves the heap as
// numbers (qrts_magic_ref_save_bin__) and leaves it when it is freed
// (qrts_ref_bin_free calls qrts_magic_ref_remove_bin).
#include "base/qrts_print_target.h"
#include "base/qrts_printf.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_hash.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_ref_internal.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

// ---------------------------------------------------------------------------
// Tables and entries

#define MAGIC_REF_TABLE_NAME_SIZE 32

// One slot. The lock guards the hash table: lookups read, saves and removals
// write (each after a lookup under the read lock, as a separate acquisition).
// The name is written at start-up.
struct QRTS_CACHE_ALIGNED MagicRefTable {
    qthr_rwmutex lock;
    HashTable hash;
    char name[MAGIC_REF_TABLE_NAME_SIZE];
};

// An entry of a scheduler's slot (memory type nsched_magic_ref_entry): the
// slot fixes the thread id, so the counter value alone is the key.
struct MagicRefEntry {
    HashBucket hash;
    MagicBinary* bin;
    Uint64 value;
};

// An entry of slot 0 (memory type magic_ref_entry), shared by many thread
// ids: the key is the counter value and the thread id.
struct MagicRefEntry0 {
    MagicRefEntry e;
    Uint32 thr_id;
};

// Slots 0..schedulers, never freed. Written at start-up only.
static MagicRefTable* magic_ref_table;
static int magic_ref_schedulers;

#define MAGIC_REF_THR_ID_HASH_MULTIPLIER 268440163u

static HashValue magic_ref0_hash(void* tmpl)
{
    MagicRefEntry0* e = (MagicRefEntry0*)tmpl;
    return e->e.value + (Uint64)e->thr_id * MAGIC_REF_THR_ID_HASH_MULTIPLIER;
}
static int magic_ref0_cmp(void* tmpl, void* obj)
{
    MagicRefEntry0* a = (MagicRefEntry0*)tmpl;
    MagicRefEntry0* b = (MagicRefEntry0*)obj;
    return !(a->e.value == b->e.value && a->thr_id == b->thr_id);
}
static HashValue magic_ref_hash(void* tmpl) { return ((MagicRefEntry*)tmpl)->value; }
static int magic_ref_cmp(void* tmpl, void* obj) { return ((MagicRefEntry*)tmpl)->value != ((MagicRefEntry*)obj)->value; }

// The caller allocates entries and offers them as templates, and frees them.
static void* magic_ref_alloc(void* tmpl) { return tmpl; }
static void magic_ref_free(void* obj) {}
static void* magic_ref_meta_alloc(QrtsAlcType type, size_t size) { return qrts_alloc(type, size); }
static void magic_ref_meta_free(QrtsAlcType type, void* ptr) { qrts_free(type, ptr); }

void qrts_magic_ref_tables_init(int schedulers)
{
    magic_ref_schedulers = schedulers;
    Uint slots = (Uint)schedulers + 1;
    // The malloc layer aligns to 16 bytes: take one line more and round up.
    void* mem = qrts_alloc(QRTS_ALC_T_MAGIC_REF_TABLE, slots * sizeof(MagicRefTable) + QRTS_CACHE_LINE_SIZE);
    magic_ref_table = (MagicRefTable*)(((UWord)mem + QRTS_CACHE_LINE_SIZE - 1) & ~(UWord)(QRTS_CACHE_LINE_SIZE - 1));

    HashFunctions f;
    f.alloc = magic_ref_alloc;
    f.free = magic_ref_free;
    f.meta_alloc = magic_ref_meta_alloc;
    f.meta_free = magic_ref_meta_free;
    f.meta_print = qrts_print;
    for (Uint i = 0; i < slots; i++) {
        MagicRefTable* tab = &magic_ref_table[i];
        qrts_snprintf(tab->name, sizeof tab->name, "magic_ref_table_%d", (int)i);
        f.hash = i == 0 ? magic_ref0_hash : magic_ref_hash;
        f.cmp = i == 0 ? magic_ref0_cmp : magic_ref_cmp;
        hash_init(QRTS_ALC_T_MAGIC_REF_TABLE_BUCKETS, &tab->hash, tab->name, 1, f);
        qthr_rwmutex_opt opt = QTHR_RWMUTEX_OPT_DEFAULT_INITER;
        opt.rank = QTHR_LOCK_RANK_MAGIC_REF_TABLE;
        if (int err = qthr_rwmutex_init_opt(&tab->lock, &opt))
            qrts_thr_fatal_error(err, "initialize rwmutex");
    }
}

// The slot of the numbers, and a template for them that fits every slot.
static MagicRefTable* magic_ref_slot(const Uint32 num[QRTS_REF_NUMBERS], MagicRefEntry0* tmpl, int* slot_ix)
{
    QRTS_ASSERT(magic_ref_table);
    Uint32 thr_id = qrts_ref_thr_id(num);
    tmpl->e.value = qrts_ref_value(num);
    tmpl->e.bin = nullptr;
    tmpl->thr_id = thr_id;
    *slot_ix = thr_id <= (Uint32)magic_ref_schedulers ? (int)thr_id : 0;
    return &magic_ref_table[*slot_ix];
}

static QrtsAlcType magic_ref_entry_type(int slot_ix)
{
    return slot_ix == 0 ? QRTS_ALC_T_MAGIC_REF_ENTRY : QRTS_ALC_T_NSCHED_MAGIC_REF_ENTRY;
}

// ---------------------------------------------------------------------------

void qrts_magic_ref_save_bin__(Term ref)
{
    QRTS_ASSERT(is_internal_magic_ref(ref));
    MagicBinary* mb = ((MagicRefThing*)boxed_val(ref))->mb;
    MagicRefEntry0 tmpl;
    int ix;
    MagicRefTable* tab = magic_ref_slot(mb->refn, &tmpl, &ix);

    qthr_rwmutex_rlock(&tab->lock);
    bool present = hash_get(&tab->hash, &tmpl) != nullptr;
    qthr_rwmutex_runlock(&tab->lock);
    if (present)
        return;

    QrtsAlcType type = magic_ref_entry_type(ix);
    MagicRefEntry0* entry = (MagicRefEntry0*)qrts_alloc(type, ix == 0 ? sizeof(MagicRefEntry0) : sizeof(MagicRefEntry));
    entry->e.bin = mb;
    entry->e.value = tmpl.e.value;
    if (ix == 0)
        entry->thr_id = tmpl.thr_id;

    qthr_rwmutex_rwlock(&tab->lock);
    void* stored = hash_put(&tab->hash, entry);
    qthr_rwmutex_rwunlock(&tab->lock);
    // Another thread saved the same binary between the two locks.
    if (stored != entry)
        qrts_free(type, entry);
}

MagicBinary* qrts_magic_ref_lookup_bin__(const Uint32 num[QRTS_REF_NUMBERS])
{
    MagicRefEntry0 tmpl;
    int ix;
    MagicRefTable* tab = magic_ref_slot(num, &tmpl, &ix);
    MagicBinary* found = nullptr;

    qthr_rwmutex_rlock(&tab->lock);
    MagicRefEntry* entry = (MagicRefEntry*)hash_get(&tab->hash, &tmpl);
    if (entry) {
        MagicBinary* mb = entry->bin;
        // Relaxed: the read lock keeps the entry, and so the binary, from
        // being freed while we look (its freeing removes the entry under the
        // write lock first), and the binary's contents were published through
        // the lock when it was saved. A count of 0 means the binary is being
        // freed: it is not revived.
        Sint64 refc = mb->refc.load(std::memory_order_relaxed);
        while (refc != 0) {
            if (mb->refc.compare_exchange_weak(refc, refc + 1, std::memory_order_relaxed, std::memory_order_relaxed)) {
                found = mb;
                break;
            }
        }
    }
    qthr_rwmutex_runlock(&tab->lock);
    return found;
}

void qrts_magic_ref_remove_bin(Uint32 refn[QRTS_REF_NUMBERS])
{
    MagicRefEntry0 tmpl;
    int ix;
    MagicRefTable* tab = magic_ref_slot(refn, &tmpl, &ix);

    qthr_rwmutex_rlock(&tab->lock);
    bool present = hash_get(&tab->hash, &tmpl) != nullptr;
    qthr_rwmutex_runlock(&tab->lock);
    if (!present)
        return;

    qthr_rwmutex_rwlock(&tab->lock);
    void* removed = hash_remove(&tab->hash, &tmpl);
    qthr_rwmutex_rwunlock(&tab->lock);
    // Null when another thread removed it between the two locks.
    if (removed)
        qrts_free(magic_ref_entry_type(ix), removed);
}
