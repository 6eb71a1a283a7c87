// What a framework instance tells about itself, as text for a print target
// (crash dumps, the break menu) and as a term built in two passes (a sizing
// pass with szp, then a building pass with hpp) for the system-information
// functions, in one call. With neither hpp nor szp no term is built and the
// result means nothing.
//
// Each function holds a thread-safe instance's mutex for its whole run; the
// atoms it needs are made first, before the mutex. Call counters go out as
// two numbers, the count divided by 10^9 and the rest, so both stay small.
#pragma once

#include "drux/mem/qrts_alloc_util.h"
#include "drux/qmb_term.h"

// Full information (versions, options, fixed-size types, carriers, pool,
// calls). internal: show the fixed-size lists of a pool-enabled instance.
// begin_max_per: afterwards, the maxima since reset start again from the
// current values. A null instance prints "false" and gives false.
Term qrts_alcu_info(QrtsAllctr* allctr, int internal, int begin_max_per, void* print_to, void* print_arg,
                    Uint** hpp, Uint* szp);
// Sizes only.
Term qrts_alcu_sz_info(QrtsAllctr* allctr, int internal, int begin_max_per, void* print_to, void* print_arg,
                       Uint** hpp, Uint* szp);
// The options of one instance: the framework's, then the strategy's.
Term qrts_alcu_info_options(QrtsAllctr* allctr, void* print_to, void* print_arg, Uint** hpp, Uint* szp);
// The framework-wide options (mmc, ycs, sac).
Term qrts_alcu_au_info_options(void* print_to, void* print_arg, Uint** hpp, Uint* szp);

// The instance's own memory: the carrier sizes of both carrier kinds, and
// the pool's carriers it created. With fix (len entries, by fixed-size type
// index), adds each type's allocated and used bytes into fix[i][0] and [1].
void qrts_alcu_current_size(QrtsAllctr* allctr, UWord* size, UWord (*fix)[2], int len);
// Memory of allocator number alloc_no held by this instance of another kind
// (carriers that came through a shared pool): block bytes and carrier bytes.
void qrts_alcu_foreign_size(QrtsAllctr* allctr, int alloc_no, UWord* blocks_size, UWord* carriers_size);


// The framework's atoms (once per process) and the instance's atoms, its
// call names and its strategy's options (once per instance, into
// QrtsAllctr::info_atoms; null: the framework's only).
void qrts_alcu_init_atoms(QrtsAllctr* allctr);
// The atom of an allocator name (1-12).
Term qrts_alcu_alloc_name_atom(int alloc_no);
// The atom of a memory-type name (1-237).
Term qrts_alcu_type_name_atom(unsigned number);

// Once, at start-up with the allocators (the memory's step): the mutex of
// the atom initialisation.
void qrts_alcu_info_init(void);
