// The fun table.
#include "drux/code/qrts_fun.h"

#include <atomic>
#include <cstring>

#include "drux/code/drux_shared_code.h"
#include "drux/code/qrts_code_entry_table.h"
#include "drux/code/qrts_purge_internal.h"
#include "drux/code/qrts_ranges.h"

#define FUN_TABLE_SIZE 512
#define FUN_TABLE_LIMIT 524288

// The key: module, checksum, arity and index.
static HashValue code_entry_hash(const qmb_fun_entry* key)
{
    Uint64 halves[2];
    memcpy(halves, key->uniq, sizeof halves);
    return halves[0] ^ halves[1] ^ key->index;
}

static bool code_entry_equal(const qmb_fun_entry* a, const qmb_fun_entry* b)
{
    return a->module == b->module && a->arity == b->arity && a->index == b->index &&
           memcmp(a->uniq, b->uniq, sizeof a->uniq) == 0;
}

// A new entry: its identity from the key, no code in any copy.
static void code_entry_init(qmb_fun_entry* fe, const qmb_fun_entry* key)
{
    for (int ix = 0; ix < QRTS_NUM_CODE_IX; ix++)
        fe->addresses[ix] = drux_shared_code.unloaded_fun;
    fe->addresses[QRTS_SAVE_CALLS_CODE_IX] = drux_shared_code.save_calls_fun;
    fe->pending_purge_address = nullptr;
    fe->module = key->module;
    memcpy(fe->uniq, key->uniq, sizeof fe->uniq);
    fe->arity = key->arity;
    fe->index = key->index;
    fe->old_uniq = key->old_uniq;
    fe->old_index = key->old_index;
}

// The address words that a purge changes in the active copy while other
// threads read them (running code, and the functions below) are accessed
// through atomic views.
static std::atomic_ref<QrtsCodePtr> fun_address(const qmb_fun_entry* fe, unsigned code_ix)
{
    return std::atomic_ref<QrtsCodePtr>(const_cast<QrtsCodePtr&>(fe->addresses[code_ix]));
}

static std::atomic_ref<QrtsCodePtr> pending_purge_address(qmb_fun_entry* fe)
{
    return std::atomic_ref<QrtsCodePtr>(fe->pending_purge_address);
}

void qrts_init_fun_table(void)
{
    code_entry_table_init<qmb_fun_entry>("fun_staged_index", FUN_TABLE_SIZE, FUN_TABLE_LIMIT);
}

qmb_fun_entry* qrts_fun_entry_put(Term module, Sint32 old_uniq, Sint32 old_index, const byte* uniq, Uint32 index,
                                  Uint arity)
{
    QRTS_ASSERT(is_atom(module));
    qmb_fun_entry key;
    key.module = module;
    memcpy(key.uniq, uniq, sizeof key.uniq);
    key.arity = (Uint32)arity;
    key.index = index;
    key.old_uniq = (Uint32)old_uniq;
    key.old_index = old_index;
    return code_entry_get_or_make_stub(&key);
}

qmb_fun_entry* qrts_fun_entry_get_or_make_stub(Term module, Sint32 old_uniq, Sint32 old_index, const byte* uniq,
                                               Uint32 index, Uint arity)
{
    return qrts_fun_entry_put(module, old_uniq, old_index, uniq, index, arity);
}

void qrts_set_fun_code(qmb_fun_entry* fe, unsigned code_ix, QrtsCodePtr address)
{
    // Relaxed: the commit publishes a staged address; in the active copy
    // only a purge writes, with its own barriers.
    fun_address(fe, code_ix).store(address, std::memory_order_relaxed);
}

bool qrts_is_fun_loaded(const qmb_fun_entry* fe, unsigned code_ix)
{
    // Relaxed: either value is a correct answer while a purge runs.
    return fun_address(fe, code_ix).load(std::memory_order_relaxed) != drux_shared_code.unloaded_fun;
}

const QrtsCodeMFA_* qrts_get_fun_mfa(const qmb_fun_entry* fe, unsigned code_ix)
{
    // Relaxed: as in qrts_is_fun_loaded.
    QrtsCodePtr address = fun_address(fe, code_ix).load(std::memory_order_relaxed);
    if (address == drux_shared_code.unloaded_fun)
        return nullptr;
    return qrts_find_function_from_pc(address);
}

bool qrts_is_fun_purge_pending(qmb_fun_entry* fe)
{
    // Acquire: pairs with the release fence of the preparation, for a
    // caller that found the fun redirected.
    return pending_purge_address(fe).load(std::memory_order_acquire) != nullptr;
}

void qrts_fun_purge_prepare(QrtsCodePtr start, Uint size)
{
    const unsigned ix = qrts_active_code_ix();
    const int entries = code_entry_list_size<qmb_fun_entry>(ix);
    for (int i = 0; i < entries; i++) {
        qmb_fun_entry* fe = code_entry_list<qmb_fun_entry>(i, ix);
        // Relaxed: only purging writes the active address, and the stage
        // permission serialises purges.
        QrtsCodePtr address = fun_address(fe, ix).load(std::memory_order_relaxed);
        if (address < start || (const char*)address >= (const char*)start + size)
            continue;
        // Relaxed: ordered before the redirection by the fence.
        pending_purge_address(fe).store(address, std::memory_order_relaxed);
        // Release fence: a thread that finds the fun redirected (and then
        // acquires) finds the saved address too.
        std::atomic_thread_fence(std::memory_order_release);
        // Relaxed: ordered by the fence above.
        fun_address(fe, ix).store(drux_shared_code.unloaded_fun, std::memory_order_relaxed);
        qrts_purge_state_add_fun(fe);
    }
}

void qrts_fun_purge_abort_prepare(qmb_fun_entry** funs, Uint count)
{
    const unsigned ix = qrts_active_code_ix();
    for (Uint i = 0; i < count; i++) {
        // Relaxed: the saved address was written by this purge's prepare,
        // under the same permission.
        QrtsCodePtr address = pending_purge_address(funs[i]).load(std::memory_order_relaxed);
        // Relaxed: the purge makes every scheduler see the restored code
        // through thread progress before it goes on.
        fun_address(funs[i], ix).store(address, std::memory_order_relaxed);
    }
}

static void clear_pending_purge_addresses(qmb_fun_entry** funs, Uint count)
{
    for (Uint i = 0; i < count; i++)
        // Relaxed: the final fence of the caller, or thread progress,
        // orders it for other threads.
        pending_purge_address(funs[i]).store(nullptr, std::memory_order_relaxed);
}

void qrts_fun_purge_abort_finalize(qmb_fun_entry** funs, Uint count) { clear_pending_purge_addresses(funs, count); }

void qrts_fun_purge_complete(qmb_fun_entry** funs, Uint count)
{
    clear_pending_purge_addresses(funs, count);
    // Seq_cst fence: the cleared addresses are visible before the purge
    // frees the code they pointed into.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void qrts_dump_fun_entries(PrintTarget to, void* to_arg)
{
    const unsigned ix = qrts_active_code_ix();
    const int entries = code_entry_list_size<qmb_fun_entry>(ix);
    for (int i = 0; i < entries; i++) {
        const qmb_fun_entry* fe = code_entry_list<qmb_fun_entry>(i, ix);
        qrts_print(to, to_arg, "=fun\n");
        qrts_print(to, to_arg, "Module: %T\n", fe->module);
        qrts_print(to, to_arg, "Uniq: %d\n", (int)fe->old_uniq);
        qrts_print(to, to_arg, "Index: %d\n", (int)fe->old_index);
        // Relaxed: a crash dump prints what it finds.
        qrts_print(to, to_arg, "Address: %p\n", fun_address(fe, ix).load(std::memory_order_relaxed));
        qrts_print(to, to_arg, "Refc: 1\n");
    }
}

void fun_staged_write_lock(void) { code_entry_staged_write_lock<qmb_fun_entry>(); }

void fun_staged_write_unlock(void) { code_entry_staged_write_unlock<qmb_fun_entry>(); }

void qrts_fun_start_staging(void) { code_entry_start_staging<qmb_fun_entry>(); }

void qrts_fun_end_staging(int commit) {}

int qrts_fun_table_sz(void) { return code_entry_table_sz<qmb_fun_entry>(); }

int qrts_fun_entries_sz(void) { return code_entry_entries_sz<qmb_fun_entry>(); }

void qrts_fun_info(PrintTarget to, void* to_arg) { code_entry_info<qmb_fun_entry>(to, to_arg); }
