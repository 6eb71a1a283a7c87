// The export table.
#include "drux/code/qrts_export.h"

#include "drux/code/drux_ops.h"
#include "drux/code/drux_shared_code.h"
#include "drux/code/qrts_code_entry_table.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_global_literals.h"

#define EXPORT_TABLE_SIZE 4000
#define EXPORT_TABLE_LIMIT 524288

// The key: module, function and arity.
static HashValue code_entry_hash(const export_* key)
{
    // The product is the same with module and function swapped, so a:b/1 and b:a/1 share a hash
    // value; code_entry_equal compares the fields one by one and tells them apart.
    return (HashValue)(atom_val(key->info.module) * atom_val(key->info.function)) ^ key->info.arity;
}

static bool code_entry_equal(const export_* a, const export_* b)
{
    return a->info.module == b->info.module && a->info.function == b->info.function &&
           a->info.arity == b->info.arity;
}

// A new entry: no code in any copy, not a BIF, not traced, its export fun.
static void code_entry_init(export_* ep, const export_* key)
{
    // The copies share the entry, so every index needs a callable address from the start: until
    // code is loaded for an index, a call through it reaches the trampoline and its
    // call_error_handler instruction.
    for (int ix = 0; ix < QRTS_NUM_CODE_IX; ix++)
        ep->addresses[ix] = drux_shared_code.export_trampoline;
    ep->addresses[QRTS_SAVE_CALLS_CODE_IX] = drux_shared_code.save_calls_export;
    ep->bif_number = -1;
    ep->is_bif_traced = 0;
    ep->code_info[0] = 0;
    ep->code_info[1] = 0;
    ep->info = key->info;
    ep->trampoline.zero = 0;
    ep->trampoline.op = DRUX_OP_call_error_handler;
    ep->trampoline.address = nullptr;

    QrtsOffHeapHeader** ohp;
    Term* hp = qrts_global_literal_allocate(FUN_HEADER_SIZE, &ohp);
    hp[0] = make_export_fun_header(key->info.arity);
    // The fun's second word points back at the entry, which is what makes equal export funs share
    // one entry.
    hp[1] = (Term)ep;
    ep->lambda = make_boxed(hp);
    qrts_global_literal_register(&ep->lambda);
}

static export_ export_key(Term module, Term function, Uint arity)
{
    // Only info is filled in; the other fields stay indeterminate. That is enough because hashing,
    // comparison and code_entry_init read nothing else from a key.
    export_ key;
    key.info = QrtsCodeMFA_{module, function, arity};
    return key;
}

void init_export_table(void)
{
    code_entry_table_init<export_>("export_staged_index", EXPORT_TABLE_SIZE, EXPORT_TABLE_LIMIT);
}

export_* qrts_find_export_entry(Term module, Term function, Uint arity, unsigned code_ix)
{
    export_ key = export_key(module, function, arity);
    return code_entry_find(&key, code_ix);
}

export_* qrts_find_function(Term module, Term function, Uint arity, unsigned code_ix)
{
    export_* ep = qrts_find_export_entry(module, function, arity, code_ix);
    // The trampoline is shared by all code indices, so its op matters only when this index's
    // address leads there. A fresh stub (call_error_handler) gives null, while the same stub with
    // i_generic_breakpoint is returned.
    if (ep && ep->addresses[code_ix] == drux_shared_code.export_trampoline && ep->trampoline.op != DRUX_OP_i_generic_breakpoint)
        return nullptr;
    return ep;
}

export_* export_get(const QrtsCodeMFA_* mfa)
{
    // The result may be a stub without code; qrts_find_function is the lookup that filters those
    // out.
    return qrts_find_export_entry(mfa->module, mfa->function, mfa->arity, qrts_active_code_ix());
}

export_* qrts_export_put(Term module, Term function, Uint arity)
{
    QRTS_ASSERT(is_atom(module) && is_atom(function));
    export_ key = export_key(module, function, arity);
    return code_entry_put(&key);
}

export_* qrts_export_get_or_make_stub(Term module, Term function, Uint arity)
{
    QRTS_ASSERT(is_atom(module) && is_atom(function));
    export_ key = export_key(module, function, arity);
    return code_entry_get_or_make_stub(&key);
}

export_* export_list(int i, unsigned code_ix) { return code_entry_list<export_>(i, code_ix); }

int export_list_size(unsigned code_ix) { return code_entry_list_size<export_>(code_ix); }

int export_table_sz(void) { return code_entry_table_sz<export_>(); }

int export_entries_sz(void) { return code_entry_entries_sz<export_>(); }

void export_info(PrintTarget to, void* to_arg) { code_entry_info<export_>(to, to_arg); }

// The commit takes this lock before the fun table's, so code that needs both must keep that order
// to avoid a deadlock.
void export_staged_write_lock(void) { code_entry_staged_write_lock<export_>(); }

void export_staged_write_unlock(void) { code_entry_staged_write_unlock<export_>(); }

void export_start_staging(void) { code_entry_start_staging<export_>(); }

// Nothing to undo on abort: entries added meanwhile stay as stubs, and the next start of staging
// sets the staging addresses again.
void export_end_staging(int commit) {}

int qrts_is_builtin(Term module, Term function, int arity)
{
    // Answered before the lookup, so these hold whether or not the table lists them.
    if (module == am_quimbo && ((function == am_apply && (arity == 2 || arity == 3)) ||
                                (function == am_yield && arity == 0)))
        return 1;
    // Cast to the unsigned Uint, -1 would become a huge arity.
    if (arity < 0)
        return 0;
    const export_* ep = qrts_find_export_entry(module, function, (Uint)arity, qrts_active_code_ix());
    return ep && ep->bif_number != -1;
}

// The entry is filled in place and not added to the table, and its lambda stays 0. With the
// trampoline at every code index, a call reaches call_bif_W whichever index is active.
void qrts_init_trap_export(export_* ep, Term module, Term function, Uint arity, QrtsBifFunction bif)
{
    *ep = export_{};
    for (int ix = 0; ix < QRTS_NUM_CODE_IX; ix++)
        ep->addresses[ix] = drux_shared_code.export_trampoline;
    ep->addresses[QRTS_SAVE_CALLS_CODE_IX] = drux_shared_code.save_calls_export;
    ep->bif_number = -1;
    ep->info = QrtsCodeMFA_{module, function, arity};
    ep->trampoline.op = DRUX_OP_call_bif_W;
    ep->trampoline.bif = bif;
}
