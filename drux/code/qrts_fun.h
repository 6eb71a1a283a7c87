// The fun table: a qmb_fun_entry (drux/term/qrts_code_info.h) for every
// lambda of every module that was loaded or that a decoded fun referred to,
// listed by three copies of the table like the export entries
// (drux/code/qrts_export.h), with the same rules for lookups, staging and
// the staging lock.
#pragma once

#include "base/qrts_print_target.h"
#include "drux/term/qrts_code_info.h"

// The staging lock and the three copies, at start-up.
void qrts_init_fun_table(void);

// The entry of the lambda (module, uniq, arity, index are the key; old_uniq
// and old_index are recorded in a new entry): the one a copy lists, or a new
// one in the staging copy, which the active copy lists after the next
// commit. Safe from any process at any time; the loader uses it while it
// stages a module, the decoder of the external term format for funs of
// modules that may not be loaded. The two are the same operation.
qmb_fun_entry* qrts_fun_entry_put(Term module, Sint32 old_uniq, Sint32 old_index, const byte* uniq, Uint32 index,
                                  Uint arity);
qmb_fun_entry* qrts_fun_entry_get_or_make_stub(Term module, Sint32 old_uniq, Sint32 old_index, const byte* uniq,
                                               Uint32 index, Uint arity);

// The lambda's code in a copy; whether it is loaded there (its code is not
// the unloaded-fun code); the MFA of the function that contains its code,
// or null when it is not loaded.
void qrts_set_fun_code(qmb_fun_entry* fe, unsigned code_ix, QrtsCodePtr address);
bool qrts_is_fun_loaded(const qmb_fun_entry* fe, unsigned code_ix);
const QrtsCodeMFA_* qrts_get_fun_mfa(const qmb_fun_entry* fe, unsigned code_ix);

// Whether a purge of the fun's module is pending: prepared, not yet
// completed or aborted.
bool qrts_is_fun_purge_pending(qmb_fun_entry* fe);

// The purge of a module's old code, [start, start + size), in three phases.
// Prepare: every entry of the active copy whose active code lies there gets
// it saved as its pending purge address and runs the unloaded-fun code
// instead; each is handed to qrts_purge_state_add_fun. Abort: the prepare
// step restores the saved addresses, the finalize step clears them.
// Complete: the saved addresses are cleared. The caller holds the code stage
// permission.
void qrts_fun_purge_prepare(QrtsCodePtr start, Uint size);
void qrts_fun_purge_abort_prepare(qmb_fun_entry** funs, Uint count);
void qrts_fun_purge_abort_finalize(qmb_fun_entry** funs, Uint count);
void qrts_fun_purge_complete(qmb_fun_entry** funs, Uint count);

// The crash dump's section of the active copy's entries.
void qrts_dump_fun_entries(PrintTarget to, void* to_arg);

// The staging lock in write mode (the commit holds it).
void fun_staged_write_lock(void);
void fun_staged_write_unlock(void);

// Staging (from qrts_start_staging_code_ix and its end), as for exports.
void qrts_fun_start_staging(void);
void qrts_fun_end_staging(int commit);

// Bytes of the three tables, and of all entries; statistics of the active
// copy and of the staging hash table.
int qrts_fun_table_sz(void);
int qrts_fun_entries_sz(void);
void qrts_fun_info(PrintTarget to, void* to_arg);
