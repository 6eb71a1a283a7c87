// The composition table of file names (generated into qrts_name_compose.cpp
// by gen_name_compose.py): which sequences of a base character and one to
// three combining marks make one precomposed character, all within
// U+0000..U+FFFF.
//
// A trie keyed from the last mark of a sequence backwards to its base: the
// root level holds the marks that end a sequence, each entry's next level
// the code units that may precede it. A level of n entries (entries first
// .. first + n - 1 of qrts_compose_entries) has a hash index of 2n slots
// (from qrts_compose_hash[hash]) holding entry numbers within the level, or
// -1 for a free slot; a unit is looked for from slot unit mod 2n onwards.
// An entry's composed character is 0 when no key ends there.
#pragma once

#include "base/qrts_base.h"

struct QrtsComposeEntry {
    Uint16 unit;
    Uint16 composed;  // 0: the entry only leads further
    Uint16 count;     // entries of the next level
    Uint16 first;     // the next level's first entry
    Uint16 hash;      // the next level's hash index
};

extern const QrtsComposeEntry qrts_compose_entries[];
extern const Sint16 qrts_compose_hash[];
// A pseudo-entry whose next level is the root level.
extern const QrtsComposeEntry qrts_compose_root;

// The marks: U+3099, U+309A and those whose bit is set in the bitmap over
// QRTS_COMPOSE_MARK_FIRST onwards (bit i of word w is the code point
// QRTS_COMPOSE_MARK_FIRST + 32w + i).
#define QRTS_COMPOSE_MARK_FIRST 0x0300
#define QRTS_COMPOSE_MARK_WORDS 194
extern const Uint32 qrts_compose_mark_bits[QRTS_COMPOSE_MARK_WORDS];

QRTS_FORCE_INLINE bool qrts_compose_is_mark(Uint32 c)
{
    if (c == 0x3099 || c == 0x309A)
        return true;
    Uint32 i = c - QRTS_COMPOSE_MARK_FIRST;  // wraps below the first mark
    return i < 32 * QRTS_COMPOSE_MARK_WORDS && (qrts_compose_mark_bits[i / 32] >> (i % 32) & 1);
}

// The entry for unit in the next level of e, or null.
QRTS_FORCE_INLINE const QrtsComposeEntry* qrts_compose_step(const QrtsComposeEntry* e, Uint32 unit)
{
    const Uint32 slots = 2u * e->count;
    if (slots == 0 || unit > 0xFFFF)
        return nullptr;
    const Sint16* hash = &qrts_compose_hash[e->hash];
    for (Uint32 h = unit % slots;; h = h + 1 == slots ? 0 : h + 1) {
        Sint16 ix = hash[h];
        if (ix < 0)
            return nullptr;
        const QrtsComposeEntry* c = &qrts_compose_entries[e->first + ix];
        if (c->unit == unit)
            return c;
    }
}
