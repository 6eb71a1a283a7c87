// Trace events that the services raise themselves (the processes' own
// events are declared in drux/trace/qrts_trace.h): sends of processes,
// and the events of ports. Each port event is called with the port locked
// and its trace_flags having the event's flag.
#pragma once

#include <sys/uio.h>

#include "drux/proc/qrts_process.h"
#include "drux/qmb_port.h"
#include "drux/trace/qrts_trace_flags.h"

// p, traced for send, sent msg to the pid to: {trace, P, send, Msg, To}, or
// send_to_non_existing_process when no such process exists.
void qrts_trace_send(process* p, Term to, Term msg, bool exists);

// ---------------------------------------------------------------------------
// Ports (drux/tracing/qrts_trace_port_events.cpp)

// prt was opened by opener for the driver named driver (an atom): {trace,
// Port, open, Opener, Driver} (flag ports).
void qrts_trace_port_open(Port* prt, Term opener, Term driver);
// A port event tag (closed, link, unlink, getting_linked,
// getting_unlinked, register, unregister) with data: {trace, Port, Tag,
// Data} to the references with every flag of mask.
void qrts_trace_port(Port* prt, Term tag, Term data, Uint32 mask);
// An operation from reached the port (flag receive): {trace, Port,
// receive, {From, {Op, Payload}}}; payload THE_NON_VALUE for close, which
// gives {From, close}.
void qrts_trace_port_receive(Port* prt, Term from, Term op, Term payload);
// The bytes of a command, and of a control or call with its command
// number, as the receive event's payload.
void qrts_trace_port_receive_bytes(Port* prt, Term from, Term op, const byte* bytes, Uint size);
void qrts_trace_port_receive_numbered(Port* prt, Term from, Term op, unsigned int command, const byte* bytes,
                                      Uint size);
// The command of an I/O vector: one binary for each part that is not empty.
void qrts_trace_port_receive_iov(Port* prt, Term from, const struct iovec* iov, int n);
// The port sent msg to the process to (flag send): {trace, Port, send,
// Msg, To}, or send_to_non_existing_process.
void qrts_trace_port_send(Port* prt, Term to, Term msg, bool exists);
// The port was scheduled in or out (tag), running the operation where (0
// when none) (flag running_ports): {trace, Port, Tag, Where}.
void qrts_trace_sched_ports(Port* prt, Term tag, Term where);
