// Internal references: making them, their reference numbers, and the
// magic-reference tables that turn the numbers of a magic reference back into
// its MagicBinary.
//
// Reference numbers. Every internal reference carries three 32-bit numbers
// made from a 64-bit counter value v and a 16-bit thread id t:
//   number 0  v bits 0-17                          (bits 18-31 zero)
//   number 1  t in bits 0-15, the pid-reference flag in bit 16, the
//             magic-reference flag in bit 17, v bits 18-31 in bits 18-31
//   number 2  v bits 32-63
// Each scheduler thread counts v by itself and puts its thread id in t, so
// references are unique within a run without a shared counter; threads
// without scheduler data share one atomic counter and have t = 0.
//
// Magic-reference tables. One table per normal scheduler (slot k for thread
// id k) and slot 0 for every other thread id (threads without scheduler data,
// dirty schedulers). A table is chosen by the thread id inside the numbers,
// not by the calling thread, so any thread may read or change any slot; each
// slot's read/write mutex guards its hash table.
#pragma once

#include "drux/bits/qrts_binary.h"
#include "drux/qmb_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_term_sched.h"

#define QRTS_REF_NUM0_MASK 0x3FFFFu         // v bits kept in number 0
#define QRTS_REF_NUM1_VALUE_MASK 0xFFFC0000u  // v bits kept in number 1
#define QRTS_REF_THR_ID_MASK 0xFFFFu
#define QRTS_REF_PID_FLAG 0x10000u
#define QRTS_REF_MAGIC_FLAG 0x20000u

QRTS_FORCE_INLINE void qrts_ref_set_numbers(Uint32 num[QRTS_REF_NUMBERS], Uint64 v, Uint32 thr_id, Uint32 flags)
{
    num[0] = (Uint32)v & QRTS_REF_NUM0_MASK;
    num[1] = ((Uint32)v & QRTS_REF_NUM1_VALUE_MASK) | flags | (thr_id & QRTS_REF_THR_ID_MASK);
    num[2] = (Uint32)(v >> 32);
}
QRTS_FORCE_INLINE Uint64 qrts_ref_value(const Uint32 num[QRTS_REF_NUMBERS])
{
    return ((Uint64)num[2] << 32) | (num[1] & QRTS_REF_NUM1_VALUE_MASK) | (num[0] & QRTS_REF_NUM0_MASK);
}
QRTS_FORCE_INLINE Uint32 qrts_ref_thr_id(const Uint32 num[QRTS_REF_NUMBERS]) { return num[1] & QRTS_REF_THR_ID_MASK; }

// ---------------------------------------------------------------------------
// Start-up

// Once, for the scheduler counts start-up fixed (at least one normal
// scheduler), before any scheduler data exists: the reference start value
// (from the wall clock), the magic-reference tables (one per normal
// scheduler plus slot 0), the unique-integer layout and the global counters.
void qrts_bif_unique_init(int schedulers, int dirty_cpu_schedulers, int dirty_io_schedulers);

// When a scheduler's data is built: its unique counter starts at 0 and its
// reference counter at the reference start value.
void qrts_sched_bif_unique_init(QrtsTermSchedData* sd);

// ---------------------------------------------------------------------------
// Making references

// New reference numbers for the calling thread; the second form with the
// magic-reference flag, for a new MagicBinary.
void qrts_make_ref_in_array(Uint32 num[QRTS_REF_NUMBERS]);
void qrts_make_magic_ref_in_array(Uint32 num[QRTS_REF_NUMBERS]);

// A new RefThing written in the caller's REF_THING_SIZE words; its term.
Term qrts_make_ref_in_buffer(Term buffer[REF_THING_SIZE]);

// A new RefThing on the process's heap; its term.
Term qrts_make_ref(process* p);
// A new PidRefThing on the process's heap holding the process's identifier.
Term qrts_make_pid_ref(process* p);

// The built-in function make_ref/0.
Term make_ref_0(process* p, Term* args, QrtsCodePtr I = nullptr);

// ---------------------------------------------------------------------------
// Magic-reference tables

// Enters the MagicBinary of a magic reference term in its table unless it is
// there already.
void qrts_magic_ref_save_bin__(Term ref);
// The MagicBinary of the numbers with one more reference taken (the caller
// releases it), or null when it is not in its table or is being freed.
MagicBinary* qrts_magic_ref_lookup_bin__(const Uint32 num[QRTS_REF_NUMBERS]);
// qrts_magic_ref_remove_bin (declared with the binaries) removes the entry.
