// The code ranges: the address range of every loaded module's code, sorted,
// in one copy per code index (drux/code/qrts_code_ix.h), so that any code
// address maps to its module, function and source line (stack traces, error
// reports, tracing). A module's range starts at its code header (the code
// begins with its drux_code_header) and ends after its last byte.
//
// Readers use the active copy without a lock: a copy's array is replaced at
// a commit, never changed, except that removing a module empties its range
// in place by one store of its end.
#pragma once

#include "drux/code/drux_code_header.h"
#include "drux/term/qrts_code_info.h"

// Empty copies, no ranges counted, the crash dump's literal-area list with
// room for 8.
void qrts_init_ranges(void);

// Staging (from qrts_start_staging_code_ix and its end): room for the active
// copy's ranges and num_new more. A commit adds the active copy's non-empty
// ranges to the new ones, sorts and publishes them.
void qrts_start_staging_ranges(int num_new);
void qrts_end_staging_ranges(int commit);

// Adds the range of newly loaded code, [header, header + size), to the
// staging copy: no more than the number of modules staging made room for
// (128 during start-up, when no staging was opened).
void qrts_update_ranges(const drux_code_header* header, Uint size);
// Empties the range that contains code in the active copy.
void qrts_remove_from_ranges(const void* code);

// The function that contains pc and, when want_loc is set and the module has
// line information, its location; the heap words needed for a stack-trace
// entry. No function: mfa is null.
void qrts_lookup_function_info(FunctionInfo* fi, const void* pc, int want_loc);
// The information of a known function: no location.
void qrts_set_current_function(FunctionInfo* fi, const QrtsCodeMFA_* mfa);
// The {Module, Function, Arity} stored before the code of the loaded
// function that contains pc in the active code index, or null.
const QrtsCodeMFA_* qrts_find_function_from_pc(const void* pc);
// The code address of the next line record of the module with location
// line at or after record *pos, or null; *pos then names the record after
// it (0 when none is found).
const void* qrts_find_next_code_for_line(const drux_code_header* header, unsigned line, unsigned* pos);

// Bytes of all range arrays.
Uint qrts_ranges_sz(void);

// Room for one literal area per loaded module, so that the crash dump can
// list them without allocating (memory type crash_dump).
extern QrtsLiteralArea** qrts_dump_lit_areas;
extern Uint qrts_dump_num_lit_areas;
