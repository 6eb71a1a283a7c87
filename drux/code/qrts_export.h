// The export table: an export_ entry (drux/term/qrts_code_info.h) for every
// Module:Function/Arity that anything ever referred to, listed by three
// copies of the table, one per code index (drux/code/qrts_code_ix.h). The
// copies share the entries and differ only in which entries they list and
// in each entry's address for their index. Entries are only ever appended,
// so an entry has the same position in every copy that lists it.
//
// Lookups in the active copy take no lock: an entry is never freed while a
// copy lists it, positions never change and the active index moves only by
// commit. The staging copy is written by the holder of the code permissions
// under the staging lock, which also serialises it with the stub path that
// any process may take.
#pragma once

#include "base/qrts_print_target.h"
#include "drux/term/qrts_code_info.h"

// The staging lock and the three copies, at start-up.
void init_export_table(void);

// Fills a trap export: calling it runs bif with the X registers as its
// arguments. The caller owns the entry (static storage, never freed).
void qrts_init_trap_export(export_* ep, Term module, Term function, Uint arity, QrtsBifFunction bif);

// The entry of Module:Function/Arity listed by the given copy, or null.
export_* qrts_find_export_entry(Term module, Term function, Uint arity, unsigned code_ix);
// The entry when the function is loaded in the given copy: its address
// there is not the export trampoline, unless the trampoline holds a
// breakpoint. Otherwise null.
export_* qrts_find_function(Term module, Term function, Uint arity, unsigned code_ix);
// The entry of mfa listed by the active copy, or null.
export_* export_get(const QrtsCodeMFA_* mfa);

// The entry of Module:Function/Arity in the staging copy, created (not
// loaded) when missing.
export_* qrts_export_put(Term module, Term function, Uint arity);
// The entry of Module:Function/Arity from any process: the one a copy
// lists, or a new stub in the staging copy, which the active copy lists
// after the next commit. Callers use the answered entry directly.
export_* qrts_export_get_or_make_stub(Term module, Term function, Uint arity);

// Whether Module:Function/Arity is a built-in function (1) or not (0):
// quimbo:apply/2,3 and quimbo:yield/0, and every export with a BIF number in
// the active copy.
int qrts_is_builtin(Term module, Term function, int arity);

// The entry at position i of a copy, and the number of entries.
export_* export_list(int i, unsigned code_ix);
int export_list_size(unsigned code_ix);

// Bytes of the three tables, and of all entries.
int export_table_sz(void);
int export_entries_sz(void);
// Statistics of the active copy and of the staging hash table.
void export_info(PrintTarget to, void* to_arg);

// The staging lock in write mode (the commit holds it).
void export_staged_write_lock(void);
void export_staged_write_unlock(void);

// Staging (from qrts_start_staging_code_ix and its end): the staging copy
// lists every active entry, with the active address as its staging address.
void export_start_staging(void);
void export_end_staging(int commit);
