// The module table.
#include "drux/code/qrts_module.h"

#include <atomic>

#include "drux/code/qrts_code_ix.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

#define MODULE_TABLE_SIZE 50
#define MODULE_TABLE_LIMIT 65536

static IndexTable module_tables[QRTS_NUM_CODE_IX];
// Read with module_table_sz from any thread; changed by the alloc and free
// callbacks.
static std::atomic<Uint> total_entry_bytes;
static qthr_rwmutex old_code_locks[QRTS_NUM_CODE_IX];
// The staging copy's size once staging started: an abort erases from here.
static int entries_at_start_staging;

// The counters and pointers are plain overwrites: whatever the instance referred to before is
// neither freed nor closed, so its owner must have dealt with that first. The catch chain head
// becomes -1 rather than 0 because 0 can be a real position.
void qrts_module_instance_init(QrtsModuleInstance* inst)
{
    inst->code_hdr = nullptr;
    inst->code_length = 0;
    inst->catches = -1;
    inst->nif = nullptr;
    inst->num_breakpoints = 0;
    inst->num_traced_exports = 0;
    inst->executable_region = nullptr;
    inst->writable_region = nullptr;
    inst->metadata = nullptr;
    inst->unsealed = 0;
}

// The atom index serves directly as the hash value. Equal modules therefore hash alike in every
// copy, as module_cmp requires.
static HashValue module_hash(void* tmpl) { return ((QrtsModule*)tmpl)->module; }

// Zero means equal, as the hash table expects of a comparison.
static int module_cmp(void* tmpl, void* obj) { return ((QrtsModule*)tmpl)->module != ((QrtsModule*)obj)->module; }

// Runs when a put finds no entry for the template's key. Only the key is taken from the template,
// whose other fields are not set; everything else starts empty here.
static void* module_alloc(void* tmpl)
{
    auto* mod = (QrtsModule*)qrts_alloc(QRTS_ALC_T_MODULE_ENTRY, sizeof(QrtsModule));
    // Relaxed: a statistic.
    total_entry_bytes.fetch_add(sizeof(QrtsModule), std::memory_order_relaxed);
    // No position yet; the index table assigns it when it lists the entry.
    mod->slot.index = -1;
    mod->module = ((QrtsModule*)tmpl)->module;
    mod->seen = 0;
    qrts_module_instance_init(&mod->curr);
    qrts_module_instance_init(&mod->old);
    mod->on_load = nullptr;
    return mod;
}

// Frees the entry alone. The code, NIF library and on_load instance it points to may also be
// referenced by the entries of other copies, so they must not be released here.
static void module_free(void* obj)
{
    // Relaxed: a statistic.
    total_entry_bytes.fetch_sub(sizeof(QrtsModule), std::memory_order_relaxed);
    qrts_free(QRTS_ALC_T_MODULE_ENTRY, obj);
}

static void* module_meta_alloc(QrtsAlcType type, size_t size) { return qrts_alloc(type, size); }

static void module_meta_free(QrtsAlcType type, void* ptr) { qrts_free(type, ptr); }

void init_module_table(void)
{
    const HashFunctions f = {.hash = module_hash,
                             .cmp = module_cmp,
                             .alloc = module_alloc,
                             .free = module_free,
                             .meta_alloc = module_meta_alloc,
                             .meta_free = module_meta_free,
                             .meta_print = qrts_print};
    for (int ix = 0; ix < QRTS_NUM_CODE_IX; ix++) {
        qrts_index_init(QRTS_ALC_T_MODULE_TAB, &module_tables[ix], "module_code", MODULE_TABLE_SIZE,
                        MODULE_TABLE_LIMIT, f);
        qthr_rwmutex_opt opt = QTHR_RWMUTEX_OPT_DEFAULT_INITER;
        opt.lived = QTHR_RWMUTEX_LONG_LIVED;
        int res = qthr_rwmutex_init_opt(&old_code_locks[ix], &opt);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize rwmutex");
    }
    // Relaxed: start-up, before any other thread exists.
    total_entry_bytes.store(0, std::memory_order_relaxed);
}

// Builds a search key on the stack. Only slot.index and module are set, so the hash callbacks must
// not read any other field of a template.
static QrtsModule module_template(Term module)
{
    QrtsModule tmpl;
    tmpl.slot.index = -1;
    tmpl.module = (Uint32)atom_val(module);
    return tmpl;
}

QrtsModule* qrts_get_module(Term module, unsigned code_ix)
{
    QrtsModule tmpl = module_template(module);
    return (QrtsModule*)hash_get(&module_tables[code_ix].htable, &tmpl);
}

QrtsModule* qrts_put_module(Term module)
{
    QRTS_ASSERT(is_atom(module));
    QrtsModule tmpl = module_template(module);
    return (QrtsModule*)index_put_entry(&module_tables[qrts_staging_code_ix()], &tmpl);
}

QrtsModule* module_code(int i, unsigned code_ix) { return (QrtsModule*)qrts_index_lookup(&module_tables[code_ix], (Uint)i); }

int module_code_size(unsigned code_ix) { return qrts_index_entries(&module_tables[code_ix]); }

// A module listed in all three copies counts three times, since each copy has its own entry.
int module_table_sz(void)
{
    int bytes = 0;
    for (IndexTable& t : module_tables)
        bytes += index_table_sz(&t);
    // Relaxed: a statistic.
    return bytes + (int)total_entry_bytes.load(std::memory_order_relaxed);
}

void module_info(PrintTarget to, void* to_arg) { index_info(to, to_arg, &module_tables[qrts_active_code_ix()]); }

// Both regions have the same layout, so an offset in one holds in the other: an exec 64 bytes into
// executable_region gives writable_region + 64. The address must belong to this same instance.
void* qrts_writable_code_ptr(const QrtsModuleInstance* inst, const void* exec)
{
    return (char*)inst->writable_region + ((const char*)exec - (const char*)inst->executable_region);
}

// Release with the same code_ix that was locked; the active index may change at a commit in
// between, so don't fetch it again for the unlock.
void qrts_rlock_old_code(unsigned code_ix) { qthr_rwmutex_rlock(&old_code_locks[code_ix]); }

void qrts_runlock_old_code(unsigned code_ix) { qthr_rwmutex_runlock(&old_code_locks[code_ix]); }

void qrts_rwlock_old_code(unsigned code_ix) { qthr_rwmutex_rwlock(&old_code_locks[code_ix]); }

void qrts_rwunlock_old_code(unsigned code_ix) { qthr_rwmutex_rwunlock(&old_code_locks[code_ix]); }

// A shallow copy: both entries then share the code, NIF and on_load pointers. The slot and the
// seen mark stay the destination's own.
static void copy_contents(QrtsModule* dst, const QrtsModule* src)
{
    QRTS_ASSERT(dst->module == src->module);
    dst->curr = src->curr;
    dst->old = src->old;
    dst->on_load = src->on_load;
}

void module_start_staging(void)
{
    IndexTable* src = &module_tables[qrts_active_code_ix()];
    IndexTable* dst = &module_tables[qrts_staging_code_ix()];
    const int src_entries = qrts_index_entries(src);
    const int dst_entries = qrts_index_entries(dst);
    QRTS_ASSERT(dst_entries <= src_entries);
    // Copies list modules in the order they were first staged, so position
    // i names the same module in both.
    for (int i = 0; i < dst_entries; i++)
        copy_contents((QrtsModule*)qrts_index_lookup(dst, (Uint)i), (QrtsModule*)qrts_index_lookup(src, (Uint)i));
    // Adds the modules the staging copy lacks, in order. With 12 active and 10 staging entries,
    // the loop above refreshes 0 to 9 and this one appends 10 and 11.
    for (int i = dst_entries; i < src_entries; i++) {
        const auto* src_mod = (const QrtsModule*)qrts_index_lookup(src, (Uint)i);
        QrtsModule tmpl = module_template(make_atom(src_mod->module));
        auto* dst_mod = (QrtsModule*)index_put_entry(dst, &tmpl);
        // A different position would break the pairing by index that the next staging start relies
        // on.
        QRTS_ASSERT(dst_mod->slot.index == i);
        copy_contents(dst_mod, src_mod);
    }
    entries_at_start_staging = src_entries;
}

// If staging began with 12 entries and a load added 2, an abort erases positions 12 and 13.
// Changes made to entries 0 to 11 stay in the staging copy until the next module_start_staging
// overwrites them from the active one. A commit needs no work here, as the entries are already in
// place.
void module_end_staging(int commit)
{
    if (!commit)
        index_erase_latest_from(&module_tables[qrts_staging_code_ix()], (Uint)entries_at_start_staging);
}
