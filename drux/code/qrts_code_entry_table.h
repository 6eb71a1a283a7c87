// What the export table and the fun table share: three copies of an index
// table over entries that the copies share (each entry lists itself in a
// copy through one of its three slots), a staging lock, the byte count of
// the entries, and the operations on them. Included only by
// drux/code/qrts_export.cpp and drux/code/qrts_fun.cpp, each for its own
// entry type, which defines (found when the templates are instantiated):
//   HashValue code_entry_hash(const Entry* key);
//   bool code_entry_equal(const Entry* a, const Entry* b);
//   void code_entry_init(Entry* entry, const Entry* key);  // a new entry
// Entries are allocated with memory type export_entry, tables with
// export_tab.
//
// A lookup template is a slot whose entry holds the key. A template that is
// a slot in use (its position is not -1) is an entry being listed by another
// copy: the table then stores one of the entry's unused slots instead of a
// new entry.
#pragma once

#include <atomic>

#include "base/qrts_print_target.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/print/qrts_crash_dumping.h"
#include "drux/term/qrts_code_info.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

template <typename Entry>
struct CodeEntryTable {
    IndexTable copies[QRTS_NUM_CODE_IX];
    // Guards the staging copy: written under it in write mode by the holder
    // of the code permissions and by the stub path, read under it in read
    // mode by the stub path. The commit takes it too.
    qthr_rwmutex staging_lock;
    // Bytes of all entries; a statistic.
    std::atomic<Uint> entry_bytes;
};

// The one table of each entry type.
template <typename Entry>
inline CodeEntryTable<Entry> code_entry_table;

template <typename Entry>
using CodeEntrySlot = QrtsCodeTableSlot<Entry>;

template <typename Entry>
HashValue code_entry_table_hash(void* tmpl)
{
    return code_entry_hash(((CodeEntrySlot<Entry>*)tmpl)->entry);
}

template <typename Entry>
int code_entry_table_cmp(void* tmpl, void* obj)
{
    return !code_entry_equal(((CodeEntrySlot<Entry>*)tmpl)->entry, ((CodeEntrySlot<Entry>*)obj)->entry);
}

template <typename Entry>
void* code_entry_table_alloc(void* tmpl)
{
    auto* from = (CodeEntrySlot<Entry>*)tmpl;
    if (from->slot.index != -1) {
        // An entry another copy lists: a copy that does not list it yet has
        // one of its three slots free.
        for (CodeEntrySlot<Entry>& s : from->entry->slots)
            if (s.slot.index == -1)
                return &s;
        QRTS_INTERNAL_ERROR("a code table entry is listed by more copies than it has slots");
    }
    auto* entry = (Entry*)qrts_alloc(QRTS_ALC_T_EXPORT_ENTRY, sizeof(Entry));
    // Relaxed: a statistic.
    code_entry_table<Entry>.entry_bytes.fetch_add(sizeof(Entry), std::memory_order_relaxed);
    code_entry_init(entry, from->entry);
    for (CodeEntrySlot<Entry>& s : entry->slots) {
        s.slot.index = -1;
        s.entry = entry;
    }
    return &entry->slots[0];
}

// A copy dropped the entry: it is freed once no copy lists it.
template <typename Entry>
void code_entry_table_free(void* obj)
{
    auto* slot = (CodeEntrySlot<Entry>*)obj;
    slot->slot.index = -1;
    Entry* entry = slot->entry;
    for (const CodeEntrySlot<Entry>& s : entry->slots)
        if (s.slot.index != -1)
            return;
    // Relaxed: a statistic.
    code_entry_table<Entry>.entry_bytes.fetch_sub(sizeof(Entry), std::memory_order_relaxed);
    qrts_free(QRTS_ALC_T_EXPORT_ENTRY, entry);
}

inline void* code_entry_table_meta_alloc(QrtsAlcType type, size_t size) { return qrts_alloc(type, size); }

inline void code_entry_table_meta_free(QrtsAlcType type, void* ptr) { qrts_free(type, ptr); }

template <typename Entry>
void code_entry_table_init(const char* name, int size, int limit)
{
    CodeEntryTable<Entry>& t = code_entry_table<Entry>;
    qthr_rwmutex_opt opt = QTHR_RWMUTEX_OPT_DEFAULT_INITER;
    opt.type = QTHR_RWMUTEX_TYPE_FREQUENT_READ;
    opt.lived = QTHR_RWMUTEX_LONG_LIVED;
    int res = qthr_rwmutex_init_opt(&t.staging_lock, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize rwmutex");
    const HashFunctions f = {.hash = code_entry_table_hash<Entry>,
                             .cmp = code_entry_table_cmp<Entry>,
                             .alloc = code_entry_table_alloc<Entry>,
                             .free = code_entry_table_free<Entry>,
                             .meta_alloc = code_entry_table_meta_alloc,
                             .meta_free = code_entry_table_meta_free,
                             .meta_print = qrts_print};
    for (IndexTable& copy : t.copies)
        qrts_index_init(QRTS_ALC_T_EXPORT_TAB, &copy, name, size, limit, f);
    // Relaxed: start-up, before any other thread exists.
    t.entry_bytes.store(0, std::memory_order_relaxed);
}

// A template for the key held by key.
template <typename Entry>
CodeEntrySlot<Entry> code_entry_template(Entry* key)
{
    CodeEntrySlot<Entry> tmpl;
    tmpl.slot.index = -1;
    tmpl.entry = key;
    return tmpl;
}

// The entry with key's key that copy code_ix lists, or null.
template <typename Entry>
Entry* code_entry_find(Entry* key, unsigned code_ix)
{
    CodeEntrySlot<Entry> tmpl = code_entry_template(key);
    auto* s = (CodeEntrySlot<Entry>*)hash_get(&code_entry_table<Entry>.copies[code_ix].htable, &tmpl);
    return s ? s->entry : nullptr;
}

// The entry listed at position i of copy code_ix.
template <typename Entry>
Entry* code_entry_list(int i, unsigned code_ix)
{
    return ((CodeEntrySlot<Entry>*)qrts_index_lookup(&code_entry_table<Entry>.copies[code_ix], (Uint)i))->entry;
}

template <typename Entry>
int code_entry_list_size(unsigned code_ix)
{
    return qrts_index_entries(&code_entry_table<Entry>.copies[code_ix]);
}

// Lists an entry with key's key in the staging copy, making it when no
// entry has the key. The caller holds the staging lock in write mode.
template <typename Entry>
Entry* code_entry_put_locked(Entry* key)
{
    CodeEntrySlot<Entry> tmpl = code_entry_template(key);
    IndexTable* staging = &code_entry_table<Entry>.copies[qrts_staging_code_ix()];
    return ((CodeEntrySlot<Entry>*)index_put_entry(staging, &tmpl))->entry;
}

template <typename Entry>
Entry* code_entry_put(Entry* key)
{
    CodeEntryTable<Entry>& t = code_entry_table<Entry>;
    qthr_rwmutex_rwlock(&t.staging_lock);
    Entry* entry = code_entry_put_locked(key);
    qthr_rwmutex_rwunlock(&t.staging_lock);
    return entry;
}

// The entry some copy lists, or a new stub in the staging copy; safe from
// any process at any time, also while a change of code is staged.
template <typename Entry>
Entry* code_entry_get_or_make_stub(Entry* key)
{
    CodeEntryTable<Entry>& t = code_entry_table<Entry>;
    for (;;) {
        const unsigned active = qrts_active_code_ix();
        if (Entry* entry = code_entry_find(key, active))
            return entry;
        qthr_rwmutex_rlock(&t.staging_lock);
        if (active != qrts_active_code_ix()) {
            // A commit moved the copies meanwhile: what was staging may be
            // active now.
            qthr_rwmutex_runlock(&t.staging_lock);
            continue;
        }
        Entry* entry = code_entry_find(key, qrts_staging_code_ix());
        qthr_rwmutex_runlock(&t.staging_lock);
        if (entry)
            return entry;
        break;
    }
    for (;;) {
        const unsigned active = qrts_active_code_ix();
        if (Entry* entry = code_entry_find(key, active))
            return entry;
        qthr_rwmutex_rwlock(&t.staging_lock);
        if (active == qrts_active_code_ix()) {
            Entry* entry = code_entry_put_locked(key);
            qthr_rwmutex_rwunlock(&t.staging_lock);
            return entry;
        }
        qthr_rwmutex_rwunlock(&t.staging_lock);
    }
}

// The staging copy lists every active entry, with the active address as its
// staging address.
template <typename Entry>
void code_entry_start_staging(void)
{
    CodeEntryTable<Entry>& t = code_entry_table<Entry>;
    qthr_rwmutex_rwlock(&t.staging_lock);
    const unsigned src_ix = qrts_active_code_ix();
    const unsigned dst_ix = qrts_staging_code_ix();
    IndexTable* src = &t.copies[src_ix];
    IndexTable* dst = &t.copies[dst_ix];
    const int entries = qrts_index_entries(src);
    for (int i = 0; i < entries; i++) {
        auto* slot = (CodeEntrySlot<Entry>*)qrts_index_lookup(src, (Uint)i);
        Entry* entry = slot->entry;
        entry->addresses[dst_ix] = entry->addresses[src_ix];
        index_put_entry(dst, slot);
    }
    qthr_rwmutex_rwunlock(&t.staging_lock);
}

// A thread that writes a crash dump reads the statistics below without the
// staging lock, which a crashed thread may hold.

template <typename Entry>
int code_entry_table_sz(void)
{
    CodeEntryTable<Entry>& t = code_entry_table<Entry>;
    const bool lock = !qrts_is_crash_dumping();
    if (lock)
        qthr_rwmutex_rlock(&t.staging_lock);
    int bytes = 0;
    for (IndexTable& copy : t.copies)
        bytes += index_table_sz(&copy);
    if (lock)
        qthr_rwmutex_runlock(&t.staging_lock);
    return bytes;
}

template <typename Entry>
int code_entry_entries_sz(void)
{
    // Relaxed: a statistic.
    return (int)code_entry_table<Entry>.entry_bytes.load(std::memory_order_relaxed);
}

// Statistics of the active copy and of the staging hash table.
template <typename Entry>
void code_entry_info(PrintTarget to, void* to_arg)
{
    CodeEntryTable<Entry>& t = code_entry_table<Entry>;
    const bool lock = !qrts_is_crash_dumping();
    if (lock)
        qthr_rwmutex_rwlock(&t.staging_lock);
    index_info(to, to_arg, &t.copies[qrts_active_code_ix()]);
    hash_info(to, to_arg, &t.copies[qrts_staging_code_ix()].htable);
    if (lock)
        qthr_rwmutex_rwunlock(&t.staging_lock);
}

template <typename Entry>
void code_entry_staged_write_lock(void)
{
    qthr_rwmutex_rwlock(&code_entry_table<Entry>.staging_lock);
}

template <typename Entry>
void code_entry_staged_write_unlock(void)
{
    qthr_rwmutex_rwunlock(&code_entry_table<Entry>.staging_lock);
}
