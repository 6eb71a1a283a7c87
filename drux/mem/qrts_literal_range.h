// The literal range: every literal (the constants of loaded modules,
// persistent terms, the global literals) lies in the one address range that
// the literal mapper reserved at start-up, so "is this a literal" is two
// comparisons. Set once by the literal mapper's start, before any literal
// exists; an empty range (start null, size 0) holds nothing.
#pragma once

#include "base/qrts_base.h"

extern byte* qrts_literals_start;
extern Uint qrts_literals_size;

// Whether p points into the literal range. The unsigned difference makes an
// address below the start wrap to a huge value, so one compare covers both
// ends.
QRTS_FORCE_INLINE bool qrts_is_literal_ptr(const void* p)
{
    return (UWord)p - (UWord)qrts_literals_start < qrts_literals_size;
}
