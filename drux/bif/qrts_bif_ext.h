// term_to_binary/1,2, term_to_iovec/1,2, binary_to_term/1,2 and
// external_size/1,2: the encoder and decoder of the external term format
// (drux/dist/qrts_ext.h) driven in slices of the caller's reductions, so
// that a large term never blocks a scheduler. A call whose slice is spent keeps its state in a magic binary
// and traps to qrts_internal:term_to_binary_trap/1 or
// qrts_internal:binary_to_term_trap/1, with the process's garbage collection
// off until it ends (the state holds raw pointers into the term being
// encoded and the heap being built). A failure found after a trap is
// reported against the function first called and its arguments.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

Term term_to_binary_1(process* p, Term* args, QrtsCodePtr I);
Term term_to_binary_2(process* p, Term* args, QrtsCodePtr I);
// A list of binaries whose concatenation is term_to_binary's result, the
// term's large binaries appearing as themselves; with compression the
// compressed binary itself.
Term term_to_iovec_1(process* p, Term* args, QrtsCodePtr I);
Term term_to_iovec_2(process* p, Term* args, QrtsCodePtr I);
// qrts_debug:get_internal_state({term_to_binary, Term, Options}):
// term_to_binary/2 that also takes the options iovec (an I/O vector as
// term_to_iovec/2 gives) and {fragment, N} (the vector's entries cut every
// N bytes). It traps and fails as term_to_binary/2.
Term qrts_debug_term_to_binary(process* p, Term term, Term opts);
Term binary_to_term_1(process* p, Term* args, QrtsCodePtr I);
Term binary_to_term_2(process* p, Term* args, QrtsCodePtr I);
Term external_size_1(process* p, Term* args, QrtsCodePtr I);
Term external_size_2(process* p, Term* args, QrtsCodePtr I);

// Makes the two trap exports; once at start-up, with the other BIF exports.
void qrts_init_external(void);
