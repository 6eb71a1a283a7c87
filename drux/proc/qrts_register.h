// Registered names: the one table of atoms under which processes and ports
// are registered, with registration, lookup, unregistration and the listing.
//
// Every name is one entry of a hash table keyed by the name's atom index,
// guarded by one frequent-read read/write lock. The table lock comes before
// every process and port lock in the lock order. A caller that already holds
// process locks takes it only by trylock; when it is busy the caller lets go
// of its own locks, waits for the table lock and takes them back (the "lock
// dance"), so that what those locks guard must be read again afterwards.
#pragma once

#include "base/qrts_print_target.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_hash.h"

struct Port;

// One registered name. Exactly one of p and pt is set; the owner's name
// field (process reg_name, or the port's) points back at the entry. The
// entry and the owner's field change only with the table's write lock and
// the owner's main lock (process) or port lock held.
struct QrtsRegProc {
    HashBucket bucket;
    process* p;
    Port* pt;
    Term name;
};

// Once at start-up: the table and its lock.
void init_register_table(void);

// Registers name for the local pid or port id. c_p holds exactly its main
// lock, and holds it again on return. 1 when registered; 0 when not, with
// c_p->fvalue telling why: none (not an atom, undefined, taken by another
// process or port, or no such port), registered_name (id already has a
// name) or notalive (no such process).
int qrts_register_name(process* c_p, Term name, Term id);

// The pid or port id registered under name, or the atom undefined. c_p: the
// calling process holding its main lock, or null outside a process.
Term qrts_whereis_name_to_id(process* c_p, Term name);

// Whether a process is registered as logger: 1 while one is, 0 otherwise.
// Read without the table's lock by the system messages, as a hint: a
// registration racing with a report may miss it.
extern qthr_atomic32 qrts_logger_registered;

// Options of qrts_whereis_name.
#define QRTS_REG_FLG_ALLOW_EXITING 1  // return an exiting process too
#define QRTS_REG_FLG_INC_REFC 4       // take a reference on the process returned

// The full lookup. c_p (may be null) holds c_p_locks. When proc is given it
// receives the process registered under name, with need_locks taken on it
// (null when none, or when it is exiting without QRTS_REG_FLG_ALLOW_EXITING).
// When port is given it receives the port registered under name, locked
// when lock_port is set. c_p's locks may have been let go and retaken.
void qrts_whereis_name(process* c_p, Uint32 c_p_locks, Term name, process** proc, Uint32 need_locks, int flags,
                       Port** port, int lock_port);
// The process part of qrts_whereis_name.
process* qrts_whereis_process(process* c_p, Uint32 c_p_locks, Term name, Uint32 need_locks, int flags);

// Removes name (THE_NON_VALUE: c_p's own name) from the table and from its
// owner. c_p holds c_p_locks (at least its main lock); port is a port the
// caller has locked, or null, and is locked again on return. 1 removed, 0
// not found.
int qrts_unregister_name(process* c_p, Uint32 c_p_locks, Port* port, Term name);

// registered/0: the list of every registered name.
Term registered_0(process* c_p, Term* args, QrtsCodePtr I = nullptr);

// Bytes the table uses, as of its last change: callers may hold process
// locks, so this takes no lock.
Uint process_reg_sz(void);
// Prints the table's hash statistics to the target; without the table lock
// while the calling thread writes a crash dump.
void register_info(PrintTarget to, void* to_arg);

// ---------------------------------------------------------------------------
// What the table needs of ports.

// The port with that id when it is open: neither exiting, closing, free,
// initialising nor invalid (read under its lock, which is released again);
// null otherwise.
Port* qrts_reg_port_lookup_open(Term id);
// The port with that id, locked, when it is open (as above); null otherwise.
Port* qrts_reg_port_lookup_lock_open(Term id);
Term qrts_reg_port_id(Port* pt);
QrtsRegProc** qrts_reg_port_name_field(Port* pt);
void qrts_reg_port_lock(Port* pt);
void qrts_reg_port_unlock(Port* pt);
// Emits the port trace event what (register, unregister) with name when
// the port is traced for ports.
void qrts_reg_port_trace(Port* pt, Term what, Term name);
