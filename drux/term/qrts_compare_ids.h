// The identity of pids, ports and references as comparison and hashing read
// it: numbers, serials, reference numbers and the node each belongs to.
//
// Local identifiers belong to the local node (qrts_this_node); external ones
// name their NodeEntry. A local pid's or port's number comes from its data
// bits through its table's coding (drux/term/qrts_local_ids.h); an external
// pid keeps its number in the low and its serial in the high 32 bits of its
// data word, an external port its 64-bit number.
#pragma once

#include "drux/bits/qrts_binary.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_local_ids.h"
#include "drux/term/qrts_node_tables.h"

QRTS_FORCE_INLINE Uint32 external_pid_number(Term pid) { return (Uint32)external_thing_ptr(pid)->data[0]; }
QRTS_FORCE_INLINE Uint32 external_pid_serial(Term pid) { return (Uint32)(external_thing_ptr(pid)->data[0] >> 32); }
QRTS_FORCE_INLINE Uint64 external_port_number(Term port) { return external_thing_ptr(port)->data[0]; }
QRTS_FORCE_INLINE NodeEntry* external_node(Term t) { return external_thing_ptr(t)->node; }

// The 32-bit reference numbers of a reference, least significant first: three
// of a RefThing or MagicRefThing, five of a PidRefThing (the pid's halves
// count as numbers), and the stored count of an external reference.
struct QrtsRefNumbers {
    const Uint32* num;
    Uint count;
};

QRTS_FORCE_INLINE QrtsRefNumbers internal_ref_numbers(Term ref)
{
    const Term* obj = boxed_val(ref);
    if (is_magic_ref_thing(obj))
        return QrtsRefNumbers{((const MagicRefThing*)obj)->mb->refn, QRTS_REF_NUMBERS};
    // The numbers follow the marker; a PidRefThing's pid halves follow them.
    const Uint32* num = (const Uint32*)(obj + 1) + 1;
    return QrtsRefNumbers{num, is_pid_ref_thing_header(obj[0]) ? (Uint)QRTS_PID_REF_NUMBERS : (Uint)QRTS_REF_NUMBERS};
}

// An external reference's data: a 32-bit count, then the numbers.
QRTS_FORCE_INLINE QrtsRefNumbers external_ref_numbers(Term ref)
{
    const Uint32* data = (const Uint32*)external_thing_ptr(ref)->data;
    return QrtsRefNumbers{data + 1, data[0]};
}

QRTS_FORCE_INLINE QrtsRefNumbers ref_numbers(Term ref)
{
    return is_internal_ref(ref) ? internal_ref_numbers(ref) : external_ref_numbers(ref);
}
