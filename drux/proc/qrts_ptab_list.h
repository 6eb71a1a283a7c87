// Listing the process or port table for the language (processes/0, ports/0,
// processes_next/1) and for debugging.
//
// A listing gives exactly the elements that existed when it began, those
// that ended meanwhile included and those created after it began left out,
// without stopping the system: it scans the table a chunk of 1000 slots at a
// time under the write lock, yielding between chunks, and learns of the
// elements deleted meanwhile from the table's deleted list, where a marker
// of its own records where it began. Elements created later carry a later
// started interval than the marker and are skipped.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/term/qrts_code_info.h"

// quimbo:ptab_list_continue/2, the trap export through which a listing
// continues (arguments: the list so far and the listing's state), and its
// making at start-up.
extern export_ ptab_list_continue_export;
void qrts_ptab_init(void);

// processes/0 (process table) and ports/0 (port table): the list of the
// identifiers, or THE_NON_VALUE after setting p up to trap to the rest.
Term qrts_ptab_list(process* p, QrtsPTab* t);

// processes_next/1 of qrts_internal: {NextIndex, Identifiers} for slots from
// index on (as many as the process's reductions allow), none when index is
// the table size, badarg for anything but a small integer from 0 to it.
Term qrts_ptab_processes_next(process* p, QrtsPTab* t, Term index);

// Every identifier in the table, in slot order (get_internal_state).
Term qrts_debug_ptab_list(process* p, QrtsPTab* t);
// The listing's tuning: {ptab_list_bif_info, 40, Chunks, 1000, 25, 1, 10,
// 40, 75, 0}.
Term qrts_debug_ptab_list_bif_info(process* p, QrtsPTab* t);
