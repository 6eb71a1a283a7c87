// Yielding code: functions that run with a work budget, save their state
// when it is spent and resume later, and the driver through which a built-in
// function runs such code across scheduling rounds by trapping.
//
// Every yielding function Fun exists in three forms:
//   Fun_vyl_gen_yielding(budget, state, extra, alloc, free, alloc_ctx,
//                        frame_size, frame, <Fun's own arguments>)
//       starts Fun with *state null. It decrements *budget as it works; when
//       the budget drops below 1 it saves everything it needs in state records
//       (taken from alloc) and returns with *state pointing at them.
//       Otherwise it finishes and returns Fun's result with *state null.
//   Fun_vyl_gen_continue(budget, state, extra)
//       resumes a saved state, under the same contract. A state can be
//       resumed only while *state holds it: resuming a finished run (*state
//       null) ends the runtime with an internal error.
//   Fun_vyl_gen_destroy(state)
//       frees a saved state that will never be resumed.
// extra is an extra context (none so far: null); frame_size and frame offer
// storage that survives a yield (the runtime's yielding functions keep their
// state in their own records and take none). Any amount of work may be done
// between two budget checks, but every start and resume makes progress, so
// a run with a budget of 1 per round still ends.
#pragma once

#include <cstddef>

#include "drux/mem/qrts_alloc.h"
#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

// Every state record comes from alloc(size, alloc_ctx) and goes back through
// free(memory, alloc_ctx). Neither fails (out of memory ends the runtime).
typedef void* (*QrtsYieldAllocFn)(size_t size, void* alloc_ctx);
typedef void (*QrtsYieldFreeFn)(void* memory, void* alloc_ctx);

// The three forms of a yielding built-in function body, as the driver calls
// them: its own arguments are the process and the argument array.
typedef Term (*QrtsVylYieldingFn)(Sint* budget, void** state, void* extra, QrtsYieldAllocFn alloc,
                                  QrtsYieldFreeFn free, void* alloc_ctx, size_t frame_size, void* frame, process* p,
                                  Term* args);
typedef Term (*QrtsVylContinueFn)(Sint* budget, void** state, void* extra);
typedef void (*QrtsVylDestroyFn)(void* state);

// Upward hook into the built-in functions (drux/bif/qrts_bif.h), filled by
// start-up (sys/start/qrts_layers.cpp, the terms' step): sets p up to call
// the built-in function bif_index again, through its trap export, with the
// arity arguments at args; returns THE_NON_VALUE.
extern Term (*qrts_vyl_bif_trap_hook)(process* p, Uint bif_index, const Term* args, Uint arity);

// Upward hook into the processes (drux/proc/qrts_process.h,
// qrts_set_gc_state), filled by start-up (the terms' step): switches p's
// collector off (enable 0) while yielding code holds terms outside the heap,
// or back on (1), which requeues the system tasks held back meanwhile.
extern int (*qrts_vyl_gc_state_hook)(process* p, int enable);

// Runs yielding code for a built-in function: the first call starts it, and
// when it yields, the process is set up to trap back into the same built-in
// function (bif_index in the built-in function table) with a magic reference
// to the saved state in place of its first argument; that call continues it.
// The budget of each round is the process's remaining reductions times
// iterations_per_red, and the work done is charged back to them. State
// records are memory of alloc_type.
//
// Returns the result, or THE_NON_VALUE when the process has been set up to
// trap (or when the yielding code failed and stored its failure reason).
// A continuation that does not belong to the calling process and built-in
// function, or whose run has already finished, fails with badarg.
Term qrts_vyl_trap_driver(process* p, Term* args, int arg_count, Uint iterations_per_red, QrtsAlcType alloc_type,
                          size_t frame_size, Uint bif_index, QrtsVylContinueFn continue_fn,
                          QrtsVylDestroyFn destroy_fn, QrtsVylYieldingFn yielding_fn);
