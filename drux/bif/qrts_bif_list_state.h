// The continuation states of append and subtract (drux/bif/qrts_bif_lists.h):
// a magic binary whose payload starts with QrtsListStateHead. A state is
// parked while its process waits to continue: the process holds it through
// a magic reference in its first argument, and its garbage collection is off,
// since the state points into its heap. Only the process that parked it may
// resume it, once per park; any other call sees the reference as the plain
// term it is.
#pragma once

#include "drux/bif/qrts_bif.h"
#include "drux/bits/qrts_binary.h"

struct QrtsListStateHead {
    Term lhs;    // the call's arguments, for a failure's report
    Term rhs;
    Term owner;  // parked: the process's pid; NIL while it runs and after
    Term result;      // the first cell of the result built so far
    Term* tail_slot;  // where the next cell goes: result, then the tail word of the last cell
};

// The payload of the state t refers to when p parked it with dtor, taken
// out of its park (owner NIL); null for any other term.
void* qrts_list_state_of(process* p, Term t, QrtsMagicBinDestructor dtor);

// Parks the state and yields: p continues in the BIF of row with (ref, []).
// A state that ran from the native stack (parked false; size bytes that
// start with head) is first copied into a new magic binary with dtor, whose
// reference goes on p's heap, and p's garbage collection is turned off; a
// tail slot at the copy's result field then points at the binary's. A
// parked state is the one args[0] refers to.
Term qrts_list_state_yield(process* p, const Term* args, QrtsListStateHead* head, bool parked, Uint size,
                           QrtsMagicBinDestructor dtor, QrtsBifIndex row);

// Walks *it along its list cells, at most per_red cells per reduction left,
// and charges one reduction per per_red cells walked; the cells walked.
Uint qrts_list_walk(process* p, Term* it, Uint per_red);

// Ends an operation: garbage collection back on when the state was parked;
// the result, or for the non-value a badarg with the call's arguments back
// in args.
Term qrts_list_state_end(process* p, Term* args, QrtsListStateHead* head, bool parked, Term result);
