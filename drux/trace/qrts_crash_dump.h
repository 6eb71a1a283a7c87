// The crash dump as processes know it: whether a dump is being written,
// and the listings of processes, modules and tables that the dump, the
// break menu and system_info print.
//
// The listings print through a print target. On the thread that writes a
// crash dump (qrts_is_crash_dumping()) they wait for no lock and print what
// a dump reader needs; elsewhere they take the locks a living system needs.
#pragma once

#include "base/qrts_print_target.h"
#include "drux/print/qrts_crash_dumping.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/qmb_process.h"
#include "threads/include/internal/qthread.h"

// 1 once a crash dump has begun (a release store and a full barrier).
extern int qrts_writing_qmb_crash_dump;
// 1 on the thread that writes the dump ("qrts_is_crash_dumping_key").
extern qthr_tsd_key qrts_is_crash_dumping_key;

// The state word's status name, the extended state's names, and the return
// addresses of p's stack (its ends only, for a deep stack), each ending
// with a newline.
void qrts_dump_process_state(PrintTarget to, void* arg, Uint32 state);
void qrts_dump_extended_process_state(PrintTarget to, void* arg, Uint32 state);
void qrts_limited_stack_trace(PrintTarget to, void* arg, process* p);

// One process's "=proc:" section; plocks: the caller's locks on p (at most
// the main lock).
void print_process_info(PrintTarget to, void* arg, process* p, Uint32 plocks);
// The "=proc:" section of every process in the process table.
void qrts_list_processes(PrintTarget to, void* arg);
// The slots of a table that listings visit, and the process in a slot (or
// null).
Uint qrts_listing_ptab_slots(const QrtsPTab* t);
process* qrts_listing_proc(Uint ix);
// A process's memory in bytes, its message queue included when
// with_messages.
Uint qrts_process_memory(process* p, int with_messages);

// The module listing: a line per module, or on the dumping thread a "=mod:"
// section per module.
void loaded(PrintTarget to, void* arg);
// Memory, hash and index tables, allocated areas and allocators.
void info(PrintTarget to, void* arg);

// The bytes in base64 (RFC 4648 alphabet, "=" padding, no line breaks).
void qrts_print_base64(PrintTarget to, void* arg, const byte* bytes, Uint size);
