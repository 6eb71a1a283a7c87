// Trace flags: one 32-bit word per tracer reference, the atoms trace/3
// takes and trace_info answers, and the masks that say which flags a
// process or a port keeps.
#pragma once

#include "drux/term/qrts_atom_list.h"

// X(bit, atom), in the order trace_info lists them (reversed: the list is
// built by putting each set flag in front). sensitive is set only by the
// process flag of that name, never by trace/3, and never listed.
#define QRTS_TRACE_FLAG_LIST(X)                                                                                  \
    X(0x1, timestamp) X(0x2, strict_monotonic_timestamp) X(0x4, monotonic_timestamp) X(0x10, send)             \
        X(0x20, receive) X(0x40, set_on_spawn) X(0x400, call) X(0x800, procs) X(0x80, set_on_first_spawn)      \
            X(0x100, set_on_link) X(0x200, set_on_first_link) X(0x2000, running) X(0x1000000, exiting)        \
                X(0x4000, garbage_collection) X(0x8000, arity) X(0x10000, return_to) X(0x20000, silent)       \
                    X(0x800000, scheduler_id) X(0x400000, ports) X(0x100000, running_ports)                   \
                        X(0x200000, running_procs)

#define QRTS_TRACE_FLAG_TIMESTAMP 0x1
#define QRTS_TRACE_FLAG_STRICT_MONOTONIC_TIMESTAMP 0x2
#define QRTS_TRACE_FLAG_MONOTONIC_TIMESTAMP 0x4
#define QRTS_TRACE_FLAG_SENSITIVE 0x8
#define QRTS_TRACE_FLAG_SEND 0x10
#define QRTS_TRACE_FLAG_RECEIVE 0x20
#define QRTS_TRACE_FLAG_SET_ON_SPAWN 0x40
#define QRTS_TRACE_FLAG_SET_ON_FIRST_SPAWN 0x80
#define QRTS_TRACE_FLAG_SET_ON_LINK 0x100
#define QRTS_TRACE_FLAG_SET_ON_FIRST_LINK 0x200
#define QRTS_TRACE_FLAG_CALL 0x400
#define QRTS_TRACE_FLAG_PROCS 0x800
#define QRTS_TRACE_FLAG_RUNNING 0x2000
#define QRTS_TRACE_FLAG_GC 0x4000
#define QRTS_TRACE_FLAG_ARITY 0x8000
#define QRTS_TRACE_FLAG_RETURN_TO 0x10000
#define QRTS_TRACE_FLAG_SILENT 0x20000
#define QRTS_TRACE_FLAG_RUNNING_PORTS 0x100000
#define QRTS_TRACE_FLAG_RUNNING_PROCS 0x200000
#define QRTS_TRACE_FLAG_PORTS 0x400000
#define QRTS_TRACE_FLAG_SCHEDULER_ID 0x800000
#define QRTS_TRACE_FLAG_EXITING 0x1000000

// Every tracee flag (the value of the atom all); those a process keeps;
// those a port keeps; the ones both keep; port-only and process-only flags.
#define QRTS_TRACE_FLAGS 0x1F3EFF7u
#define QRTS_TRACE_PROC_FLAGS 0x1A3EFF7u
#define QRTS_TRACE_PORT_FLAGS 0xD20037u
#define QRTS_TRACE_COMMON_FLAGS 0x820037u
#define QRTS_TRACE_PORT_ONLY_FLAGS 0x500000u
#define QRTS_TRACE_PROC_ONLY_FLAGS 0x121EFC0u
// Any timestamp flag.
#define QRTS_TRACE_TIMESTAMP_FLAGS 0x7u

// The bit of a trace flag atom (all: every tracee flag); 0 for any other
// atom.
Uint32 qrts_trace_flag2bit(Term atom);
