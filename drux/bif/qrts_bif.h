// The frame every built-in function (BIF) lives in: the table of rows that
// bind each BIF to its module, name and arity (drux/code/qrts_bif_table.h),
// the failure reasons' atoms, the trap exports through which a BIF continues
// later, and the one function that stands for every BIF not built yet.
//
// A BIF is a QrtsBifFunction (drux/term/qrts_code_info.h). It returns its result,
// or THE_NON_VALUE with fail_reason set: a failure (QRTS_FREASON_*, with
// fvalue where the word needs one), or QRTS_FREASON_TRAP when the process
// is to continue at its next instruction with the arguments in the X
// registers (qrts_bif_trap). The argument array is the X-register array of
// the running scheduler. A BIF builds its result on the caller's heap (a
// heap fragment when short, qrts_halloc) and never collects garbage, except
// a full BIF.
#pragma once

#include <cstddef>

#include "drux/code/qrts_bif_table.h"
#include "drux/code/qrts_export.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_code_info.h"

#define MAX_BIF_ARITY 4

// The atoms of the error index of a failure reason word (bits 10-14); for
// the indexes that QRTS_ERROR_ATOM_TUPLE_MASK has the reason is
// {Atom, fvalue}. The exception classes of bits 0-1, as atoms.
#define QRTS_ERROR_ATOM_COUNT 21
#define QRTS_ERROR_ATOM_TUPLE_MASK \
    ((1u << 5) | (1u << 7) | (1u << 10) | (1u << 11) | (1u << 16) | (1u << 18) | (1u << 19) | (1u << 20))
extern const Term qrts_error_atom[QRTS_ERROR_ATOM_COUNT];
extern const Term qrts_exception_tag[3];

// The BIF of every row whose function is not built yet: fails with notsup.
Term qrts_bif_notsup(process* p, Term* args, QrtsCodePtr I);

// At start-up, for each of the rows in order: refuses a row of arity above
// MAX_BIF_ARITY (the runtime stops with "entry->arity <= MAX_BIF_ARITY"),
// then makes trap_exports[n] the row's trap export.
void qrts_init_bif_exports(const BifEntry* table, size_t rows, export_* trap_exports);

// The core trap exports that many BIFs share.
extern export_ qrts_bif_handle_signals_return_export;  // quimbo:bif_handle_signals_return/2
extern export_ dsend_continue_trap_export;             // qrts_internal:dsend_continue_trap/1
extern export_ await_exit_trap_export;                 // qrts_internal:await_exit/0

// The functions of the boot modules that BIFs continue in, found (or made as
// stubs) in the export table by qrts_init_bif.
extern const export_* qrts_await_result;                         // qrts_internal:await_result/1
extern const export_* flush_monitor_messages_trap;               // qrts_internal:flush_monitor_messages/3
extern const export_* qrts_convert_time_unit_trap;               // quimbo:convert_time_unit/3
extern const export_* set_cpu_topology_trap;                     // quimbo:set_cpu_topology/1
extern const export_* qrts_format_cpu_topology_trap;             // quimbo:format_cpu_topology/1
extern const export_* await_port_send_result_trap;               // qrts_internal:await_port_send_result/3
extern const export_* system_flag_scheduler_wall_time_trap;      // qrts_internal:system_flag_scheduler_wall_time/1
extern const export_* await_sched_wall_time_modifications_trap;  // qrts_internal:await_sched_wall_time_modifications/2
extern const export_* await_msacc_modifications_trap;  // qrts_internal:await_microstate_accounting_modifications/3
extern const export_* qrts_delay_trap;                 // quimbo:delay_trap/2

// Makes the core trap exports and looks up the functions above, then makes
// the trap exports of the BIF modules (guards, binaries, I/O lists,
// checksums, the binary module, unicode); once at start-up, after the atom
// and export tables and before any process runs.
void qrts_init_bif(void);

// Handles c_p's incoming signals until the flush of its signals under way
// is complete, then clears the flush state and enables garbage collection
// again: returns 0. Returns the non-value when the process turned out to be
// exiting (fail_reason EXITED), or when its reductions ran out: it then
// yields and traps to ep with arity args, to go on when it runs next.
Term qrts_bif_await_flush(process* c_p, const export_* ep, const Term* args, Uint arity);

// A failure found by a continuation after a trap, reported against the BIF
// first called (the row's function) and the arguments it was called with:
// they become the process's current function and X registers 0 onwards.
// fail_reason is set already. Returns THE_NON_VALUE.
Term qrts_bif_fail_as(process* p, QrtsBifIndex row, const Term* args);
