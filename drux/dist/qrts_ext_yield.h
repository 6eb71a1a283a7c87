// term_to_binary and binary_to_term in slices of the caller's reductions, so
// that a large term never blocks a scheduler. A slice that runs out of
// reductions leaves the call's state in a magic binary, whose reference the
// caller passes to the next slice; the first such slice turns the process's
// garbage collection off, and the caller turns it on again when the call
// ends (the state holds raw pointers into the term being encoded and into
// the heap being built). Encoding compresses when asked and keeps the
// compressed form only when it is not larger; decoding inflates in slices
// too, never trusting the declared size.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

// How a slice ended.
enum QrtsExtSlice {
    QRTS_EXT_DONE,          // the result is returned
    QRTS_EXT_YIELD,         // continue with the state's reference
    QRTS_EXT_BADARG,        // bad data (binary_to_term) or a stale reference
    QRTS_EXT_SYSTEM_LIMIT,  // a bitstring too large to encode
};

// Work units per reduction: encoding charges one unit per term (or per byte
// of byte lists and binaries), decoding the same at a quarter of the cost.
#define QRTS_TTB_UNITS_PER_RED 32
#define QRTS_B2T_UNITS_PER_RED 128

// ---------------------------------------------------------------------------
// term_to_binary

struct QrtsTtbOptions {
    int level;  // 0 none, -1 zlib's default, 1..9
    Uint64 dflags;
    // An I/O vector is wanted (term_to_iovec): without compression the
    // result is a list of binaries whose concatenation is the encoding, in
    // which large binaries of the term appear as themselves; with
    // compression it is the compressed binary itself.
    bool iovec;
    // Largest fragment of an I/O vector in bytes (QRTS_TTB_FRAGMENT_UNLIMITED
    // by default): the vector's entries are cut at fragment boundaries.
    Uint fragment_size;
};

// Reads one option that the standard ones are not (the debug entry's
// own); false refuses it.
typedef bool (*QrtsTtbExtraOption)(Term opt, QrtsTtbOptions* o);

// The options of term_to_binary/2 and external_size/2, read left to right
// (later ones override earlier ones): compressed, {compressed, 0..9},
// deterministic, local, {minor_version, 0..2}, and what extra (when not
// null) accepts. False for anything else, an improper list, or
// deterministic together with local. iovec is cleared and the fragment
// size unlimited unless extra sets them.
bool qrts_ttb_options(Term opts, QrtsTtbOptions* o, QrtsTtbExtraOption extra);

// One slice. *ref is NIL on the first call (o gives the options) and the
// state's reference afterwards (o is then unused); on QRTS_EXT_YIELD it
// holds the reference to continue with. Returns the binary on
// QRTS_EXT_DONE, else THE_NON_VALUE.
Term qrts_ttb_slice(process* p, Term term, const QrtsTtbOptions* o, Term* ref, QrtsExtSlice* how);

// ---------------------------------------------------------------------------
// binary_to_term

// The function called and its arguments, kept for reporting a failure found
// after a yield (arg1 NIL for an arity-1 function).
struct QrtsExtCaller {
    int bif;
    Term arg0;  // the binary
    Term arg1;
};

// Decoding flags: QRTS_EXT_DEC_SAFE. With want_used the result is {Term,
// Used}, Used the bytes of the argument the term took. Returns the term on
// QRTS_EXT_DONE, the state's reference on QRTS_EXT_YIELD, else
// THE_NON_VALUE.
Term qrts_b2t_start(process* p, const QrtsExtCaller* caller, Uint32 flags, bool want_used, QrtsExtSlice* how);
// The next slice; *caller gets what the first call was given.
Term qrts_b2t_continue(process* p, Term ref, QrtsExtSlice* how, QrtsExtCaller* caller);
