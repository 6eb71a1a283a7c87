// Local pid and port numbers from the data bits of their immediates.
//
// STAND-IN until the process and port tables exist. Those tables own the
// layouts below and set them when they are created; they choose how a
// process's or port's number is scrambled into the identifier's data bits so
// that neighbouring identifiers land on different cache lines of the table.
// Until then both layouts are all zero, under which the data is the number
// itself. Everything that needs a local pid's or port's number reads it
// through the functions here, so nothing else changes when the tables land.
#pragma once

#include "drux/qmb_term.h"

// number = (data AND NOT ix_mask) OR ((data >> cl_shift) AND cl_mask)
//          OR ((data AND cli_mask) << cli_shift)
struct QrtsPTabIdLayout {
    Uint ix_mask;
    Uint cl_shift;
    Uint cl_mask;
    Uint cli_mask;
    Uint cli_shift;
};

// Set once when the tables are created, read without synchronisation after.
extern QrtsPTabIdLayout qrts_proc_id_layout;
extern QrtsPTabIdLayout qrts_port_id_layout;

QRTS_FORCE_INLINE Uint qrts_ptab_data_to_number(const QrtsPTabIdLayout* l, Uint data)
{
    return (data & ~l->ix_mask) | ((data >> l->cl_shift) & l->cl_mask) | ((data & l->cli_mask) << l->cli_shift);
}

// A local pid's data in table order: the process number in the low 28 bits,
// the serial above.
#define QRTS_PID_NUMBER_BITS 28
#define QRTS_PID_NUMBER_MASK ((Uint(1) << QRTS_PID_NUMBER_BITS) - 1)

QRTS_FORCE_INLINE Uint internal_pid_decoded(Term pid)
{
    return qrts_ptab_data_to_number(&qrts_proc_id_layout, internal_pid_data(pid));
}
QRTS_FORCE_INLINE Uint32 internal_pid_number(Term pid) { return (Uint32)(internal_pid_decoded(pid) & QRTS_PID_NUMBER_MASK); }
QRTS_FORCE_INLINE Uint32 internal_pid_serial(Term pid) { return (Uint32)(internal_pid_decoded(pid) >> QRTS_PID_NUMBER_BITS); }

// A local port's number (at most 60 bits).
QRTS_FORCE_INLINE Uint internal_port_number(Term port)
{
    return qrts_ptab_data_to_number(&qrts_port_id_layout, internal_port_data(port));
}
