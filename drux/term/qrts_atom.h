// The atom table: every atom of the system is an entry of one index table,
// and an atom term is its entry's index with the atom tag, so an atom's index
// is fixed for the life of the runtime. Atoms are never removed.
//
// The table starts with the built-in atoms (drux/term/qrts_atom_list.h) in their
// fixed order; later atoms are added on demand by conversions from text.
// Texts are stored as UTF-8 of at most 255 characters (1020 bytes).
//
// Each atom's text is a bitstring term in the global literal area, shared
// with every process that asks for the text as a binary.
//
// Locking: lookups by text take the atom table lock (a frequent-read
// read/write mutex) for reading, insertions for writing. Reading an atom by
// index (atom_tab, qrts_atom_get_name and the entry's fields) takes no lock:
// an entry never changes once published, and the index table never moves
// its slots.
#pragma once

#include "base/qrts_base.h"
#include "drux/bits/qrts_bits.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_index.h"

#define MAX_ATOM_CHARACTERS 255
#define MAX_ATOM_SZ_LIMIT (4 * MAX_ATOM_CHARACTERS)  // the longest UTF-8 text, in bytes

// Results of qrts_atom_put_index that are not an index.
#define ATOM_BAD_ENCODING_ERROR (-1)  // invalid UTF-8, or it ends inside a character
#define ATOM_MAX_CHARS_ERROR (-2)     // too long without truncation, or a negative length

// How the bytes given to the conversions are to be read.
enum QrtsAtomEncoding {
    QRTS_ATOM_ENC_7BIT_ASCII = 0,  // every byte below 0x80 (the caller guarantees it)
    QRTS_ATOM_ENC_LATIN1 = 1,      // one byte per character, U+0000..U+00FF
    QRTS_ATOM_ENC_UTF8 = 2,
};

// One per atom (memory type atom_entry). Immutable once published.
//
// A lookup template has the same fields, but its name holds the address of
// the caller's text bytes instead of a term. The table's callbacks read a
// template's text through that address and an entry's through
// qrts_atom_get_name.
struct AtomEntry {
    IndexSlot slot;       // slot.bucket.hvalue is the atom hash (also read by the portable term hash)
    Sint16 len;           // bytes of UTF-8 text
    Sint16 latin1_chars;  // characters when all are below 256, else -1
    // The ordering key: the first 31 bits of the text, (b0 << 23) | (b1 << 15)
    // | (b2 << 7) | (b3 >> 1), missing bytes 0. The term order compares atoms
    // by it first and by their texts only when the keys are equal.
    int ord0;
    // The UTF-8 text as a bitstring term in the global literal area: a
    // HeapBits up to 64 bytes, else a SubBits over a BinRef of a Binary of
    // its own (8 words in the area).
    Term name;
};

// The table's limit, read by init_atom_table; start-up sets it from its flag.
extern int qrts_atom_table_size;
extern IndexTable qrts_atom_table;
// The texts of the built-in atoms, in index order, null-terminated.
extern const char* const qmb_atom_names[];

// Creates the lock and the table and enters the built-in atoms. Called once
// at start-up, while it is single-threaded.
void init_atom_table(void);

// The index of the atom of the text, added when missing, or
// ATOM_BAD_ENCODING_ERROR or ATOM_MAX_CHARS_ERROR. With truncate set, a text
// too long is cut to its first 255 characters and a negative length is 0.
// A new atom when the table is full ends the runtime.
int qrts_atom_put_index(const byte* text, Sint len, QrtsAtomEncoding enc, int truncate);
// The same as an atom term, or THE_NON_VALUE when the index is an error.
Term qrts_atom_put(const byte* text, Sint len, QrtsAtomEncoding enc, int truncate);
// For names written in the runtime's own code: 7-bit ASCII, truncated.
Term am_atom_put(const char* text, Sint len);
// For the test hooks: makes atoms named "am<atom count in hex>" (another
// name when that one is taken, so that each round adds an atom) until the
// table holds index ix; false, making none, when ix lies at or beyond the
// atom limit.
bool qrts_atom_make_until(Uint ix);
// True and the atom in *result when the text is an atom; never adds one.
bool qrts_atom_get(const byte* text, Sint len, Term* result, QrtsAtomEncoding enc);

// The address of an atom's UTF-8 text (ae->len bytes).
QRTS_FORCE_INLINE const byte* qrts_atom_get_name(const AtomEntry* ae)
{
    byte* base;
    Uint offset, size;
    qrts_get_bitstring(ae->name, &base, &offset, &size);
    return base + offset / 8;
}

// The entry of an atom index (below atom_table_size()). Takes no lock.
inline AtomEntry* atom_tab(Uint ix) { return (AtomEntry*)qrts_index_lookup(&qrts_atom_table, ix); }

// Statistics.
int atom_table_size(void);  // number of atoms
int atom_table_sz(void);    // bytes used by the table structure
void qrts_atom_get_text_space_sizes(Uint* reserved, Uint* used);
int qrts_get_atom_limit(void);
// Prints the table statistics.
void atom_info(PrintTarget to, void* to_arg);
// Prints every atom, newest first, for the crash dump. Takes no lock.
void dump_atoms(PrintTarget to, void* to_arg);

// The character list of an atom's name in front of tail, built at *hpp (two
// words per character), and the number of characters of the name.
Term qrts_atom_to_string(Term** hpp, Term atom, Term tail);
Uint qrts_atom_to_string_length(Term atom);
