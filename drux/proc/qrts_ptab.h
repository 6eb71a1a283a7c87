// The process and port tables, as far as terms use them: how the identifier
// data of a local pid or port word give the process or port number.
//
// The process subsystem owns both tables and completes this header (slots,
// allocation of identifiers, lookup). Terms need only the identifier coding,
// which each table fixes when it is created.
#pragma once

#include "drux/qmb_term.h"

// Bits 4-63 of a local pid or port word hold the identifier data d; the
// number is (d & ~mask1) | ((d >> shift1) & mask2) | ((d & mask3) << shift2).
// Until a table is created its coding is all zeros, the identity.
struct QrtsPTabIdCoding {
    Uint mask1;
    Uint mask2;
    Uint mask3;
    unsigned shift1;
    unsigned shift2;
};

struct QrtsPTab {
    QrtsPTabIdCoding id;
};

// Written when the tables are created at start-up, read without locks after.
extern QrtsPTab qrts_proc;
extern QrtsPTab qrts_port;

QRTS_FORCE_INLINE Uint qrts_ptab_data2num(const QrtsPTab* t, Uint d)
{
    const QrtsPTabIdCoding* c = &t->id;
    return (d & ~c->mask1) | ((d >> c->shift1) & c->mask2) | ((d & c->mask3) << c->shift2);
}

// A local pid's data in table order: the process number in the low 28 bits,
// the serial above.
#define QRTS_PID_NUMBER_BITS 28
#define QRTS_PID_NUMBER_MASK ((Uint(1) << QRTS_PID_NUMBER_BITS) - 1)

QRTS_FORCE_INLINE Uint internal_pid_decoded(Term pid) { return qrts_ptab_data2num(&qrts_proc, internal_pid_data(pid)); }
QRTS_FORCE_INLINE Uint32 internal_pid_number(Term pid) { return (Uint32)(internal_pid_decoded(pid) & QRTS_PID_NUMBER_MASK); }
QRTS_FORCE_INLINE Uint32 internal_pid_serial(Term pid) { return (Uint32)(internal_pid_decoded(pid) >> QRTS_PID_NUMBER_BITS); }

// A local port's number (at most 60 bits).
QRTS_FORCE_INLINE Uint internal_port_number(Term port) { return qrts_ptab_data2num(&qrts_port, internal_port_data(port)); }
