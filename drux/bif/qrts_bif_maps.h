// The map BIFs that may run long and continue by trapping: maps:merge/2
// (through the trap export maps:merge_trap/1) and maps:from_list/1,
// maps:from_keys/2, maps:keys/1 and maps:values/1 (through their own rows,
// running the yielding code of drux/term/qrts_map_yield.h). The others are
// in drux/term/qrts_map_bifs.h.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// maps:merge(Map1, Map2): Map2's values win; badmap names Map1 when both
// fail.
Term maps_merge_2(process* p, Term* args, QrtsCodePtr I);
// maps:from_list(Pairs) and maps:from_keys(Keys, Value): badarg for anything
// but a proper list (of 2-tuples).
Term maps_from_list_1(process* p, Term* args, QrtsCodePtr I);
Term maps_from_keys_2(process* p, Term* args, QrtsCodePtr I);
// maps:keys(Map) and maps:values(Map).
Term maps_keys_1(process* p, Term* args, QrtsCodePtr I);
Term maps_values_1(process* p, Term* args, QrtsCodePtr I);

// Makes the trap export maps:merge_trap/1; at start-up, from qrts_init_bif.
void qrts_init_bif_maps(void);
