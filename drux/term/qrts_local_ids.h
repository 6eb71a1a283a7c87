// Local pid and port identifiers as the term layer reads them: the number
// and serial of a local pid, the number of a local port.
//
// An identifier's number holds the slot of its element in the process or
// port table (drux/proc/qrts_ptab.h) in place of the low bits of the
// element's data, and the slot is the data's low bits shuffled; the coding
// undoes the shuffle. Each table publishes its coding here when it is made
// at start-up, before any thread that reads identifiers starts; until then
// the codings are all zeros, the identity.
#pragma once

#include "drux/qmb_term.h"

// The slot shuffle, which the free-id ring shares. Until a table is created
// its coding is all zeros, the identity.
struct QrtsPTabIdCoding {
    Uint pix_mask;      // max - 1
    Uint line_mask;     // L - 1
    Uint in_line_mask;  // max / L - 1
    unsigned line_shift;     // 3
    unsigned in_line_shift;  // log2 L
};

extern QrtsPTabIdCoding qrts_pid_coding;
extern QrtsPTabIdCoding qrts_port_coding;

QRTS_FORCE_INLINE Uint qrts_id_data2pix(const QrtsPTabIdCoding* c, Uint64 data)
{
    return ((data & c->line_mask) << c->line_shift) | ((data >> c->in_line_shift) & c->in_line_mask);
}

// The data of an identifier's number.
QRTS_FORCE_INLINE Uint64 qrts_id_number2data(const QrtsPTabIdCoding* c, Uint number)
{
    return (number & ~c->pix_mask) | ((number >> c->line_shift) & c->line_mask) |
           ((number & c->in_line_mask) << c->in_line_shift);
}

// A local pid's data as printed: the number in the low 28 bits (<0.N.S>),
// the serial above.
#define QRTS_PID_NUMBER_BITS 28
#define QRTS_PID_NUMBER_MASK ((Uint(1) << QRTS_PID_NUMBER_BITS) - 1)

QRTS_FORCE_INLINE Uint internal_pid_decoded(Term pid) { return qrts_id_number2data(&qrts_pid_coding, internal_pid_data(pid)); }
QRTS_FORCE_INLINE Uint32 internal_pid_number(Term pid) { return (Uint32)(internal_pid_decoded(pid) & QRTS_PID_NUMBER_MASK); }
QRTS_FORCE_INLINE Uint32 internal_pid_serial(Term pid) { return (Uint32)(internal_pid_decoded(pid) >> QRTS_PID_NUMBER_BITS); }

// A local port's number (at most 60 bits).
QRTS_FORCE_INLINE Uint internal_port_number(Term port) { return qrts_id_number2data(&qrts_port_coding, internal_port_data(port)); }
