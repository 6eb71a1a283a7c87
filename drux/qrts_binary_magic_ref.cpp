// STAND-IN until the reference module (references and magic-reference
// tables) exists.
//
// Only that module enters MagicBinaries into the magic-reference tables
// (qrts_magic_ref_save_bin__), so until it exists no table entry can exist
// and there is nothing to remove. New magic reference numbers are made as
// that module makes them on a thread without scheduler data: thread id 0 and
// a global counter (which the module starts from a wall-clock value). The
// reference module defines both functions; this file goes when it lands.
#include <atomic>

#include "drux/qrts_binary.h"

void qrts_magic_ref_remove_bin(Uint32 refn[QRTS_REF_NUMBERS]) {}

static std::atomic<Uint64> qrts_standin_ref_counter{0};

#define QRTS_REF_MAGIC_FLAG 0x20000u

void qrts_make_magic_ref_in_array(Uint32 refn[QRTS_REF_NUMBERS])
{
    // seq_cst, as every global reference counter increment: the numbers of
    // one thread's references follow its other global effects.
    Uint64 v = qrts_standin_ref_counter.fetch_add(1, std::memory_order_seq_cst) + 1;
    refn[0] = (Uint32)(v & 0x3FFFF);
    refn[1] = (Uint32)(v & 0xFFFC0000) | QRTS_REF_MAGIC_FLAG;
    refn[2] = (Uint32)(v >> 32);
}
