// The map built-in functions that may run long, in yielding form
// (conventions in drux/term/qrts_yield.h): building a map from a list of
// pairs or of keys, and listing a map's keys or values. Built-in functions
// run them through qrts_vyl_trap_driver; every start form takes the process
// and the BIF's argument array.
//
// Building: the list is walked once to check and count it (badarg for an
// element that is not a 2-tuple, for from_keys any element, or a tail that
// is not []); up to MAP_SMALL_MAP_LIMIT pairs become a flatmap at once; more
// become leaves on the heap and a hashmap built in steps, turned into a
// flatmap when merging equal keys (the later pair wins) leaves 32 or fewer.
//
// Listing: a flatmap gives its keys or values in key order at once, a
// hashmap in the reverse of its hash order, one leaf per unit of work, into
// a list allocated in one piece before the walk; anything else fails with
// {badmap, Map}. The n-th value always belongs to the n-th key.
//
// While a run waits, its record points at words of the process's heap: the
// driver keeps the process's garbage collection off until it resumes.
#pragma once

#include "drux/term/qrts_yield.h"

// Work units per reduction.
#define QRTS_MAP_BUILD_UNITS_PER_RED 40
#define QRTS_MAP_LIST_UNITS_PER_RED 15

// maps:from_list(Pairs) and maps:from_keys(Keys, Value); one continue and
// one destroy form serve both.
Term maps_from_list_1_vyl_gen_yielding(Sint* budget, void** state, void* extra, QrtsYieldAllocFn alloc,
                                       QrtsYieldFreeFn free, void* alloc_ctx, size_t frame_size, void* frame,
                                       process* p, Term* args);
Term maps_from_keys_2_vyl_gen_yielding(Sint* budget, void** state, void* extra, QrtsYieldAllocFn alloc,
                                       QrtsYieldFreeFn free, void* alloc_ctx, size_t frame_size, void* frame,
                                       process* p, Term* args);
Term qrts_map_build_vyl_gen_continue(Sint* budget, void** state, void* extra);
void qrts_map_build_vyl_gen_destroy(void* state);

// maps:keys(Map) and maps:values(Map); one continue and one destroy form.
Term maps_keys_1_vyl_gen_yielding(Sint* budget, void** state, void* extra, QrtsYieldAllocFn alloc,
                                  QrtsYieldFreeFn free, void* alloc_ctx, size_t frame_size, void* frame, process* p,
                                  Term* args);
Term maps_values_1_vyl_gen_yielding(Sint* budget, void** state, void* extra, QrtsYieldAllocFn alloc,
                                    QrtsYieldFreeFn free, void* alloc_ctx, size_t frame_size, void* frame,
                                    process* p, Term* args);
Term qrts_map_list_vyl_gen_continue(Sint* budget, void** state, void* extra);
void qrts_map_list_vyl_gen_destroy(void* state);
